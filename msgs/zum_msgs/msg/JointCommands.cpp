/*
 * Generates CDR coding and type support for variable-length joint commands.
 */
#include "msgs/zum_msgs/msg/JointCommands.h"
#include "msgs/zum_msgs/msg/JointCommandsPubSubTypes.h"

namespace zum_msgs {
namespace msg {

// Empty sequences still write counts: 6*4+2=26 bytes.
KORVEL_MESSAGE_DEFINE(JointCommands)

KORVEL_PUBSUBTYPE_DEFINE(JointCommands, "zum_msgs::msg::dds_::JointCommands_")

}  // namespace msg
}  // namespace zum_msgs
