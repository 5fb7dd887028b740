#include "zum/zum_impl/operations_rpc.h"

#include <spdlog/spdlog.h>

#include <memory>

#include "zum/wire/protocol.h"
#include "zum/zum_impl/topic_names.h"

namespace korvel {
namespace zum_impl {

bool OperationsRPC::TextFits(const std::string& text, std::size_t max_size) {
  return text.size() <= max_size && text.find('\0') == std::string::npos;
}

QelSt OperationsRPC::Init(const korvel::middleware2::DefaultNode& node,
                          const std::string& suffix) {
  const std::string name = kTopicRPC + suffix;
  spdlog::debug("[korvel::zum::Robot] Creating RPC client on topic: {}", name);
  client = std::make_shared<RpcClient>(node.participant, name);
  return StatusOk();
}

bool OperationsRPC::WaitForServer(double timeout_sec) const {
  return client && client->WaitForMatch(timeout_sec);
}

QelSt OperationsRPC::Exchange(zum_msgs::msg::RPCRequest& request,
                              zum_msgs::msg::RPCReply& reply) {
  if (!client || !client->SendRequestAndGetReply(request, reply, kRpcReplyTimeoutSec)) {
    spdlog::debug("Failed to send remote call or server reply timeout");
    return StatusFault();
  }
  if (!reply.success() ||
      reply.procedure_id() != static_cast<uint32_t>(request.procedure_id())) {
    spdlog::debug("Remote procedure failed");
    return StatusFault();
  }
  return StatusOk();
}

QelSt OperationsRPC::GeneralCall(uint16_t procedure_id, const std::string& long_string,
                                 const std::vector<int32_t>& ints,
                                 const std::vector<float>& floats,
                                 const std::vector<std::string>& strings,
                                 const std::string& file) {
  // A text is never cut to fit its bounded field: a cut plan name or command
  // could select another one.
  if (!TextFits(long_string, kMaxLongStringSize) || !TextFits(file, kMaxFileSize)) {
    spdlog::debug("Text argument does not fit the request: {} / {} characters, limits {} / {}",
                  long_string.size(), file.size(), kMaxLongStringSize, kMaxFileSize);
    return StatusFault();
  }
  // The request holds its bounded text fields in place (about 1 MB), so it
  // lives on the heap for the duration of the call.
  auto request = std::make_unique<zum_msgs::msg::RPCRequest>();
  auto reply = std::make_unique<zum_msgs::msg::RPCReply>();
  request->procedure_id(procedure_id);
  // Assigned in place: a temporary of the bounded type would put a
  // megabyte on the caller's stack.
  request->long_string_arg() = long_string;
  request->file_arg() = file;
  request->int_args(ints);
  request->float_args(floats);
  request->string_args(strings);
  return Exchange(*request, *reply);
}

QelSt OperationsRPC::SwitchCtrlMode(qel::ExtCtrlMode mode) {
  return GeneralCall(zum_wire::Id(zum_wire::Procedure::SwitchCtrlMode), "", {static_cast<int32_t>(mode)}, {}, {}, "");
}

QelSt OperationsRPC::RequestStringList(uint16_t procedure_id, std::vector<std::string>& out) {
  auto request = std::make_unique<zum_msgs::msg::RPCRequest>();
  auto reply = std::make_unique<zum_msgs::msg::RPCReply>();
  request->procedure_id(procedure_id);
  const QelSt st = Exchange(*request, *reply);
  if (st.code != kStatusOk) return st;
  out = reply->string_container();
  return st;
}

QelSt OperationsRPC::RequestServerVersion(std::string& version) {
  std::vector<std::string> list;
  if (RequestStringList(zum_wire::Id(zum_wire::Procedure::RequestServerVersion), list).code != kStatusOk) {
    return StatusFault();
  }
  if (list.empty()) {
    // A reply without the version text is a failed request, never an
    // out-of-range read.
    spdlog::debug("Remote procedure failed");
    return StatusFault();
  }
  version = list[0];
  spdlog::debug("Received ZUM version = {}", version);
  spdlog::debug("[korvel::zum::Robot] Synced server version");
  return StatusOk();
}

QelSt OperationsRPC::RequestRobotInfo(korvel::zum::RobotInfo& info) {
  auto request = std::make_unique<zum_msgs::msg::RPCRequest>();
  auto reply = std::make_unique<zum_msgs::msg::RPCReply>();
  request->procedure_id(zum_wire::Id(zum_wire::Procedure::RequestRobotInfo));
  const QelSt st = Exchange(*request, *reply);
  if (st.code != kStatusOk) return st;

  const auto& ints = reply->int_container();
  const auto& strings = reply->string_container();
  const auto& floats = reply->float_container();
  // A reply shorter than what is read here is a failed request.
  if (strings.empty() || ints.size() < 4) {
    spdlog::debug("Remote procedure failed");
    return StatusFault();
  }
  // Negative joint counts would wrap into huge sizes.
  if (ints[0] < 0 || ints[1] < 0 || ints[2] < 0) {
    spdlog::debug("Remote procedure failed");
    return StatusFault();
  }
  info.software_version = strings[0];
  info.DoF_e = static_cast<std::size_t>(ints[0]);
  info.DoF_m = static_cast<std::size_t>(ints[1]);
  info.DoF = static_cast<std::size_t>(ints[2]);
  info.has_FT_sensor = ints[3] != 0;
  if (info.DoF_e + info.DoF_m != info.DoF) {
    spdlog::debug("DoF_e + DoF_m != DoF");
    return StatusFault();
  }
  const std::size_t dof = info.DoF;
  // The limit vectors take the joint count before the float count is
  // checked, except for a count that no robot has: a reply claiming billions
  // of joints must not make the client allocate gigabytes.
  constexpr std::size_t kMaxPlausibleDoF = 1024;
  const bool floats_match = floats.size() == 4 * dof;
  if (floats_match || dof <= kMaxPlausibleDoF) {
    info.q_max.resize(dof);
    info.q_min.resize(dof);
    info.dq_max.resize(dof);
    info.tau_max.resize(dof);
  }
  if (!floats_match) {
    spdlog::error("[korvel::zum::Robot] Concatenated float container has invalid total size");
    return StatusFault();
  }
  for (std::size_t i = 0; i < dof; ++i) {
    info.q_max[i] = static_cast<double>(floats[i]);
    info.q_min[i] = static_cast<double>(floats[dof + i]);
    info.dq_max[i] = static_cast<double>(floats[2 * dof + i]);
    info.tau_max[i] = static_cast<double>(floats[3 * dof + i]);
  }
  return StatusOk();
}

}  // namespace zum_impl
}  // namespace korvel
