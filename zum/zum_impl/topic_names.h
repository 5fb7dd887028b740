// Topic-name prefixes of a robot's DDS endpoints, the robot link's domain and
// the topic suffix of a serial number, as the client's endpoints name them.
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

}  // namespace zum_impl
}  // namespace korvel
