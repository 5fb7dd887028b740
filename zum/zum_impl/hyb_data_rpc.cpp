/*
 * Fetches robot data on request over a request/reply pair separate from the operations pair. Init
 * must create the client first; until then each request fails and WaitForServer returns false.
 * Requests pass through Exchange, which sends an id and vets the reply, and the callers then check
 * the payload's size before unpacking it. Failures come back as a fault status.
 */
#include "zum/zum_impl/hyb_data_rpc.h"

#include <spdlog/spdlog.h>

#include <iterator>
#include <string>

#include "zum/wire/protocol.h"
#include "zum/zum_impl/topic_names.h"

namespace korvel {
namespace zum_impl {

namespace {
using zum_wire::DataRequest;
using zum_wire::Id;
// Six texts, then a number and a flag, both sent as text.
constexpr std::size_t kPlanInfoSize = 8;
constexpr std::size_t kManipulabilitySize = 8;
}  // namespace

QelSt HYBDataRpc::Init(const korvel::middleware2::DefaultNode& node, const std::string& suffix) {
  const std::string name = kTopicNonStreamRPC + suffix;
  spdlog::debug("[korvel::zum::Robot] Creating RPC client on topic: {}", name);
  client = std::make_shared<RpcClient>(node.participant, name);
  return StatusOk();
}

bool HYBDataRpc::WaitForServer(double timeout_sec) const {
  return client && client->WaitForMatch(timeout_sec);
}

QelSt HYBDataRpc::Exchange(uint16_t request_id, korvel_hyb_msgs::msg::RPCReply& reply) {
  korvel_hyb_msgs::msg::RPCRequest request;
  request.request_id(request_id);
  // The null test comes first, so a call before Init returns a fault instead of dereferencing an
  // empty pointer.
  if (!client || !client->SendRequestAndGetReply(request, reply, kRpcReplyTimeoutSec)) {
    spdlog::debug("Failed to send remote call or server reply timeout");
    return StatusFault();
  }
  // The echoed id must match too, so a reply to another request is not taken for this one's.
  if (!reply.success() || reply.request_id() != request_id) {
    spdlog::debug("Remote procedure failed");
    return StatusFault();
  }
  return StatusOk();
}

// On failure `out` keeps its old contents, since it is assigned only after Exchange succeeds.
QelSt HYBDataRpc::RequestStringList(uint16_t request_id, std::vector<std::string>& out) {
  korvel_hyb_msgs::msg::RPCReply reply;
  const QelSt st = Exchange(request_id, reply);
  if (st.code != kStatusOk) return st;
  out = reply.string_container();
  return st;
}

QelSt HYBDataRpc::RequestPtStates(std::vector<std::string>& out) {
  return RequestStringList(Id(DataRequest::RequestPtStates), out);
}

QelSt HYBDataRpc::RequestPlanInfo(korvel::zum::PlanInfo& info) {
  std::vector<std::string> texts;
  const QelSt st = RequestStringList(Id(DataRequest::RequestPlanInfo), texts);
  if (st.code != kStatusOk) return st;
  // An exact match is required, and `info` is untouched on a mismatch.
  if (texts.size() != kPlanInfoSize) {
    spdlog::error("[korvel::zum::Robot] Size of plan info container is incorrect");
    return StatusFault();
  }
  std::string* const text_fields[] = {&info.text_1, &info.text_2, &info.text_3,
                                       &info.text_4, &info.text_5, &info.text_6};
  for (std::size_t i = 0; i < std::size(text_fields); ++i) *text_fields[i] = texts[i];
  info.number = std::stod(texts[6]);
  // "0" gives false; any other integer, such as "1" or "-1", gives true.
  info.flag = std::stoi(texts[7]) != 0;
  return StatusOk();
}

QelSt HYBDataRpc::RequestManipulability(std::array<double, 3>& translational,
                                        std::array<double, 3>& rotational) {
  korvel_hyb_msgs::msg::RPCReply reply;
  const QelSt st = Exchange(Id(DataRequest::RequestManipulability), reply);
  if (st.code != kStatusOk) return st;
  const auto& floats = reply.float_container();
  // A reply shorter than what is read here is a failed request, never an
  // out-of-range read.
  if (floats.size() < kManipulabilitySize) {
    spdlog::debug("Remote procedure failed");
    return StatusFault();
  }
  for (std::size_t i = 0; i < 3; ++i) {
    // Elements 0 and 1 are skipped: 2 to 4 are translational, 5 to 7 rotational, so the last read
    // is index 7 of at least 8.
    translational[i] = static_cast<double>(floats[2 + i]);
    rotational[i] = static_cast<double>(floats[5 + i]);
  }
  return StatusOk();
}

}  // namespace zum_impl
}  // namespace korvel
