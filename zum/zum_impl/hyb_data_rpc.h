// The robot's data requests over the second request/reply pair
// (kTopicNonStreamRPC + suffix): primitive states (2), plan information (3),
// manipulability (8). One exchange at a time, 2 s per exchange; every call
// reports OK (100000) or FAULT (300000).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "middleware2/participant_nodes.h"
#include "middleware2/fastdds_rpc_client.h"
#include "msgs/korvel_hyb_msgs/msg/RPCReply.h"
#include "msgs/korvel_hyb_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/korvel_hyb_msgs/msg/RPCRequest.h"
#include "msgs/korvel_hyb_msgs/msg/RPCRequestPubSubTypes.h"
#include "zum/robot_types.h"
#include "zum/zum_impl/status.h"

namespace korvel {
namespace zum_impl {

class HYBDataRpc {
 public:
  using RpcClient =
      korvel::middleware2::FastDDSRpcClient<korvel_hyb_msgs::msg::RPCRequestPubSubType,
                                            korvel_hyb_msgs::msg::RPCReplyPubSubType>;

  HYBDataRpc() = default;
  virtual ~HYBDataRpc() = default;

  HYBDataRpc(const HYBDataRpc&) = delete;
  HYBDataRpc& operator=(const HYBDataRpc&) = delete;

  QelSt Init(const korvel::middleware2::DefaultNode& node, const std::string& suffix);

  // Waits at most timeout_sec until the request writer and the reply reader
  // see the robot's ends; false when they don't (or before Init).
  bool WaitForServer(double timeout_sec) const;

  // One exchange; on success `out` becomes the reply's texts, on failure it
  // is left as it was.
  QelSt RequestStringList(uint16_t request_id, std::vector<std::string>& out);

  // The running primitive's state lines (request 2), one request.
  QelSt RequestPtStates(std::vector<std::string>& out);

  // The running plan's status (request 3): exactly 8 texts, else FAULT with
  // `info` untouched. A number text that does not read as a number throws
  // std::invalid_argument or std::out_of_range ("stod", "stoi").
  QelSt RequestPlanInfo(korvel::zum::PlanInfo& info);

  // Manipulability (request 8): floats 2 to 4 and 5 to 7 of the reply. A
  // reply of fewer than 8 floats is a FAULT and leaves both untouched.
  QelSt RequestManipulability(std::array<double, 3>& translational,
                              std::array<double, 3>& rotational);

 protected:
  // One exchange: writes a request with `request_id`, waits up to 2 s for the
  // reply and checks success and the echoed id.
  QelSt Exchange(uint16_t request_id, korvel_hyb_msgs::msg::RPCReply& reply);

  std::shared_ptr<RpcClient> client;
};

}  // namespace zum_impl
}  // namespace korvel
