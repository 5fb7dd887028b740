// The robot's data requests over the second request/reply pair
// (kTopicNonStreamRPC + suffix): primitive states (2), plan information (3),
// manipulability (8). One exchange at a time, 2 s per exchange.
#pragma once

#include <memory>
#include <string>

#include "middleware2/participant_nodes.h"
#include "middleware2/fastdds_rpc_client.h"
#include "msgs/korvel_hyb_msgs/msg/RPCReply.h"
#include "msgs/korvel_hyb_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/korvel_hyb_msgs/msg/RPCRequest.h"
#include "msgs/korvel_hyb_msgs/msg/RPCRequestPubSubTypes.h"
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

 protected:
  std::shared_ptr<RpcClient> client;
};

}  // namespace zum_impl
}  // namespace korvel
