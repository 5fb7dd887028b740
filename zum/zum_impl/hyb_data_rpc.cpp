#include "zum/zum_impl/hyb_data_rpc.h"

#include <spdlog/spdlog.h>

#include "zum/zum_impl/topic_names.h"

namespace korvel {
namespace zum_impl {

QelSt HYBDataRpc::Init(const korvel::middleware2::DefaultNode& node, const std::string& suffix) {
  const std::string name = kTopicNonStreamRPC + suffix;
  spdlog::debug("[korvel::zum::Robot] Creating RPC client on topic: {}", name);
  client = std::make_shared<RpcClient>(node.participant, name);
  return StatusOk();
}

}  // namespace zum_impl
}  // namespace korvel
