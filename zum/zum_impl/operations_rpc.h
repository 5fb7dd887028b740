// The robot's numbered remote procedures over the operations request/reply
// pair (kTopicRPC + suffix). One exchange at a time, 2 s per exchange; every
// call reports OK (100000) or FAULT (300000).
//
// Procedure ids used by the robot client:
//   1 enable, 2 clear fault, 3 protocol version, 5 robot description,
//   6 robot information, 7 control-mode switch, 8 digital outputs, 9 brake,
//   10 reachability, 11 global variables, 12 set global variables,
//   13 lock external axes, 14 sync with positioner, 20 velocity scale,
//   21 primitive, 22 plan, 23 plan list, 24 pause plan, 25 resume plan,
//   26 stop plan, 27 breakpoint mode, 28 step breakpoint, 34 current tool,
//   35 named tool, 37 payload calibration, 40 device list, 43 device
//   parameter names, 44 device parameter, 53 work coordinate, 70 Cartesian
//   impedance, 71 joint impedance, 72 max contact wrench, 73 null-space
//   posture, 74 null-space objectives, 75 joint inertia scale, 76 max
//   contact torque, 80 force-control axes, 81 force-control frame,
//   82 passive force control.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "middleware2/participant_nodes.h"
#include "middleware2/fastdds_rpc_client.h"
#include "msgs/zum_msgs/msg/RPCReply.h"
#include "msgs/zum_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/zum_msgs/msg/RPCRequest.h"
#include "msgs/zum_msgs/msg/RPCRequestPubSubTypes.h"
#include "zum/robot.h"
#include "zum/robot_types.h"
#include "zum/zum_impl/status.h"

namespace korvel {
namespace zum_impl {

// Longest texts the request's bounded fields carry.
constexpr std::size_t kMaxLongStringSize = 10000;
constexpr std::size_t kMaxFileSize = 1000000;

class OperationsRPC {
 public:
  using RpcClient = korvel::middleware2::FastDDSRpcClient<zum_msgs::msg::RPCRequestPubSubType,
                                                         zum_msgs::msg::RPCReplyPubSubType>;

  OperationsRPC() = default;
  virtual ~OperationsRPC() = default;

  OperationsRPC(const OperationsRPC&) = delete;
  OperationsRPC& operator=(const OperationsRPC&) = delete;

  QelSt Init(const korvel::middleware2::DefaultNode& node, const std::string& suffix);

  // Waits at most timeout_sec until the request writer and the reply reader
  // see the robot's ends; false when they don't (or before Init).
  bool WaitForServer(double timeout_sec) const;

  // Whether `text` fits a bounded text field of the request whole: at most
  // `max_size` characters and no NUL.
  static bool TextFits(const std::string& text, std::size_t max_size);

  // One procedure with the given arguments. A text that does not fit its
  // field whole is never cut: the call fails (FAULT) without sending.
  QelSt GeneralCall(uint16_t procedure_id, const std::string& long_string,
                    const std::vector<int32_t>& ints, const std::vector<float>& floats,
                    const std::vector<std::string>& strings, const std::string& file);

  QelSt SwitchCtrlMode(qel::ExtCtrlMode mode);

  QelSt RequestStringList(uint16_t procedure_id, std::vector<std::string>& out);

  QelSt RequestServerVersion(std::string& version);

  QelSt RequestRobotInfo(korvel::zum::RobotInfo& info);

  // Plans, primitives and global variables (operations_rpc_plans.cpp).
  QelSt ExecutePrimitive(const std::string& command);                   // 21
  QelSt ExecutePlan(const std::string& plan_name, bool exec_flag);     // 22
  QelSt RequestPlanList(std::vector<std::string>& names);              // 23
  QelSt RequestGlobalVariables(std::vector<std::string>& lines);       // 11
  QelSt SetGlobalVariables(const std::string& assignments);            // 12

  // Tools, devices, files, work coordinates, reachability (operations_rpc_tools.cpp).
  // Names (tool, device, work coordinate) travel in unbounded texts; a name
  // holding a NUL, or a file name over the long-text bound or holding a NUL,
  // is not sent: FAULT (the wire would cut it to another name).
  // Replies missing a field that is read are FAULT, never an out-of-range
  // read.

  // The tool in use (procedure 34, `name` empty) or a named tool (35).
  QelSt RequestToolParams(const std::string& name, std::string& reported_name,
                          korvel::zum::ToolParams& params);
  // Sends a tool record (name and values) with the caller's procedure id.
  QelSt UpdateTool(uint16_t procedure_id, const std::string& name,
                   const korvel::zum::ToolParams& params);
  // Mass, centre of mass and inertia of the last payload calibration (37);
  // `params.tcp_location` is left as it was.
  QelSt RequestToolPayloadCaliResult(korvel::zum::ToolParams& params);
  // Pose of a work coordinate (53): exactly 7 values, else FAULT, untouched.
  QelSt RequestWorkCoordPose(const std::string& name, std::array<double, 7>& pose);
  // A text file by name with the caller's procedure id, checked against the
  // IEEE CRC-32 the robot sends along; `content` is written only on success.
  QelSt RequestFile(uint16_t procedure_id, const std::string& file_name, std::string& content);
  // Device names and on/off states (40).
  QelSt RequestDeviceList(std::map<std::string, bool>& devices);
  // A device's parameter names (43), then each parameter (44).
  QelSt RequestDeviceParams(const std::string& device,
                            std::map<std::string, korvel::zum::DeviceParamValue>& params);
  // Whether `pose` is reachable from `seed_positions` (10).
  QelSt RequestReachability(const std::array<double, 7>& pose,
                            const std::vector<double>& seed_positions, bool query_flag,
                            std::pair<bool, std::vector<double>>& result);

 protected:
  // One exchange: writes `request` (its procedure_id already set), waits up
  // to 2 s for the reply and checks success and the echoed id.
  QelSt Exchange(zum_msgs::msg::RPCRequest& request, zum_msgs::msg::RPCReply& reply);

 private:
  std::shared_ptr<RpcClient> client;
};


}  // namespace zum_impl
}  // namespace korvel
