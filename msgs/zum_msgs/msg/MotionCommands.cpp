/*
 * Generates CDR coding and type support for the combined motion command.
 */
#include "msgs/zum_msgs/msg/MotionCommands.h"
#include "msgs/zum_msgs/msg/MotionCommandsPubSubTypes.h"

namespace zum_msgs {
namespace msg {

// Nested parts continue the running alignment, so field order affects padding.
KORVEL_MESSAGE_DEFINE(MotionCommands)

KORVEL_PUBSUBTYPE_DEFINE(MotionCommands, "zum_msgs::msg::dds_::MotionCommands_")

}  // namespace msg
}  // namespace zum_msgs
