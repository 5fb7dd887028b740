// The topic types that the fuzzer feeds, in a fixed order: the first byte of
// a fuzz input (mod the count) selects the type, the rest is the payload.
#pragma once

#include "msgs_samples.h"

#define KORVEL_FUZZ_TYPES(X)                               \
  X(std_msgs::msg::BoolPubSubType)                         \
  X(zum_msgs::msg::SystemStatusPubSubType)                 \
  X(zum_msgs::msg::GripperStatesPubSubType)                \
  X(zum_msgs::msg::RealtimeStatesPubSubType)               \
  X(zum_msgs::msg::RPCRequestPubSubType)                   \
  X(zum_msgs::msg::RPCReplyPubSubType)                     \
  X(zum_msgs::msg::JointCommandsPubSubType)                \
  X(zum_msgs::msg::CartesianCommandsPubSubType)            \
  X(zum_msgs::msg::MotionCommandsPubSubType)               \
  X(korvel_hyb_msgs::msg::AllBasicStreamDataPubSubType)    \
  X(korvel_hyb_msgs::msg::EventLogPubSubType)              \
  X(korvel_hyb_msgs::msg::RPCRequestPubSubType)            \
  X(korvel_hyb_msgs::msg::RPCReplyPubSubType)              \
  X(teleop_msgs::msg::JointTeleopDataPubSubType)           \
  X(teleop_msgs::msg::CartTeleopDataPubSubType)

namespace korvel_msgs_fuzz {
#define KORVEL_FUZZ_COUNT(T) +1
constexpr unsigned kTypeCount = 0 KORVEL_FUZZ_TYPES(KORVEL_FUZZ_COUNT);
#undef KORVEL_FUZZ_COUNT
}  // namespace korvel_msgs_fuzz
