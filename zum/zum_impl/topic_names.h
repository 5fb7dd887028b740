// Topic-name prefixes of a robot's DDS endpoints, the robot link's domain and
// the topic suffix of a serial number, as the client's endpoints name them,
// and how long the client waits for a remote call's reply.
// They are defined once, for the client and the simulated robot alike, in
// zum/wire/protocol.h.
#pragma once

#include "zum/wire/protocol.h"

namespace korvel {
namespace zum_impl {

using zum_wire::kRobotDomainId;
using zum_wire::kTopicBasicStreamData;
using zum_wire::kTopicHeartbeat;
using zum_wire::kTopicMotionCommands;
using zum_wire::kTopicNonStreamRPC;
using zum_wire::kTopicRobotLog;
using zum_wire::kTopicRPC;
using zum_wire::kTopicRtStates;
using zum_wire::TopicSuffix;

// How long the client waits for the robot's reply to one remote call.
constexpr double kRpcReplyTimeoutSec = 2.0;

}  // namespace zum_impl
}  // namespace korvel
