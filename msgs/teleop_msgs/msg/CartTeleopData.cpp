/*
 * Gives the wrench link message its CDR functions and DDS type name.
 */
#include "msgs/teleop_msgs/msg/CartTeleopData.h"
#include "msgs/teleop_msgs/msg/CartTeleopDataPubSubTypes.h"

namespace teleop_msgs {
namespace msg {

// Seven pad bytes follow engage: 24+1+7+8=40.
KORVEL_MESSAGE_DEFINE(CartTeleopData)

KORVEL_PUBSUBTYPE_DEFINE(CartTeleopData, "teleop_msgs::msg::dds_::CartTeleopData_")

}  // namespace msg
}  // namespace teleop_msgs
