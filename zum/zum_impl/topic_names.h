// Topic-name prefixes of a robot's DDS endpoints. Each endpoint appends the
// robot's serial number with every "-" turned into "_" (see TopicSuffix);
// the middleware puts "rt/" in front of the whole name. A request/reply pair
// built on a prefix uses prefix + suffix + "_request" and "_reply".
#pragma once

#include <string>

namespace korvel {
namespace zum_impl {

static const std::string kTopicRtStates = "korvel_zum/rt_states/";
static const std::string kTopicHeartbeat = "korvel_zum/heartbeat/";
static const std::string kTopicRPC = "korvel_zum/RPC/";
static const std::string kTopicMotionCommands = "korvel_zum/motion_commands/";
static const std::string kTopicRobotLog = "korvel_hyb/robot_log/";
static const std::string kTopicBasicStreamData = "korvel_hyb/basic_stream_data/";
static const std::string kTopicNonStreamRPC = "korvel_hyb/non_stream_rpc/";

// DDS domain of every robot link.
constexpr int kRobotDomainId = 10;

// The topic suffix of a (normalised) serial number: every "-" becomes "_".
inline std::string TopicSuffix(const std::string& serial_number) {
  std::string s = serial_number;
  for (auto& c : s) {
    if (c == '-') c = '_';
  }
  return s;
}

}  // namespace zum_impl
}  // namespace korvel
