/*
 * Generates CDR coding and DDS type support for the gripper message.
 */
#include "msgs/zum_msgs/msg/GripperStates.h"
#include "msgs/zum_msgs/msg/GripperStatesPubSubTypes.h"

namespace zum_msgs {
namespace msg {

// Body is 4+4+1=9 bytes, unpadded.
KORVEL_MESSAGE_DEFINE(GripperStates)

KORVEL_PUBSUBTYPE_DEFINE(GripperStates, "zum_msgs::msg::dds_::GripperStates_")

}  // namespace msg
}  // namespace zum_msgs
