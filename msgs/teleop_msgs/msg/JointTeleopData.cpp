/*
 * Gives the joint link message its CDR functions and DDS type name.
 */
#include "msgs/teleop_msgs/msg/JointTeleopData.h"
#include "msgs/teleop_msgs/msg/JointTeleopDataPubSubTypes.h"

namespace teleop_msgs {
namespace msg {

// Fixed body: 28+28+1+1=58 bytes.
KORVEL_MESSAGE_DEFINE(JointTeleopData)

KORVEL_PUBSUBTYPE_DEFINE(JointTeleopData, "teleop_msgs::msg::dds_::JointTeleopData_")

}  // namespace msg
}  // namespace teleop_msgs
