/*
 * Defines the message and its type support; the registered name follows ROS 2's DDS type naming.
 */
#include "msgs/korvel_hyb_msgs/msg/AllBasicStreamData.h"
#include "msgs/korvel_hyb_msgs/msg/AllBasicStreamDataPubSubTypes.h"

namespace korvel_hyb_msgs {
namespace msg {

KORVEL_MESSAGE_DEFINE(AllBasicStreamData)

KORVEL_PUBSUBTYPE_DEFINE(AllBasicStreamData, "korvel_hyb_msgs::msg::dds_::AllBasicStreamData_")

}  // namespace msg
}  // namespace korvel_hyb_msgs
