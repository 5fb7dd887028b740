/*
 * Defines the streamed record, whose two fields are messages themselves, and its type support.
 */
#include "msgs/zum_msgs/msg/RealtimeStates.h"
#include "msgs/zum_msgs/msg/RealtimeStatesPubSubTypes.h"

namespace zum_msgs {
namespace msg {

KORVEL_MESSAGE_DEFINE(RealtimeStates)

KORVEL_PUBSUBTYPE_DEFINE(RealtimeStates, "zum_msgs::msg::dds_::RealtimeStates_")

}  // namespace msg
}  // namespace zum_msgs
