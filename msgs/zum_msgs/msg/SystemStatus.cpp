/*
 * Defines the status message, which RealtimeStates embeds as its first field, and its type
 * support.
 */
#include "msgs/zum_msgs/msg/SystemStatus.h"
#include "msgs/zum_msgs/msg/SystemStatusPubSubTypes.h"

namespace zum_msgs {
namespace msg {

KORVEL_MESSAGE_DEFINE(SystemStatus)

KORVEL_PUBSUBTYPE_DEFINE(SystemStatus, "zum_msgs::msg::dds_::SystemStatus_")

}  // namespace msg
}  // namespace zum_msgs
