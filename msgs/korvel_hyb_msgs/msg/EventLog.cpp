/*
 * Defines the event log entry and its DDS type support, each through one macro.
 */
#include "msgs/korvel_hyb_msgs/msg/EventLog.h"
#include "msgs/korvel_hyb_msgs/msg/EventLogPubSubTypes.h"

namespace korvel_hyb_msgs {
namespace msg {

KORVEL_MESSAGE_DEFINE(EventLog)

KORVEL_PUBSUBTYPE_DEFINE(EventLog, "korvel_hyb_msgs::msg::dds_::EventLog_")

}  // namespace msg
}  // namespace korvel_hyb_msgs
