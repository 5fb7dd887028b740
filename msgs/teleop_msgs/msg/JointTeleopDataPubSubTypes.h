// Type support of teleop_msgs::msg::JointTeleopData, registered as "teleop_msgs::msg::dds_::JointTeleopData_".
#pragma once

#include "msgs/type_support.h"
#include "msgs/teleop_msgs/msg/JointTeleopData.h"

namespace teleop_msgs {
namespace msg {

KORVEL_PUBSUBTYPE_DECLARE(JointTeleopData)

}  // namespace msg
}  // namespace teleop_msgs
