// Type support of teleop_msgs::msg::CartTeleopData, registered as "teleop_msgs::msg::dds_::CartTeleopData_".
#pragma once

#include "msgs/type_support.h"
#include "msgs/teleop_msgs/msg/CartTeleopData.h"

namespace teleop_msgs {
namespace msg {

KORVEL_PUBSUBTYPE_DECLARE(CartTeleopData)

}  // namespace msg
}  // namespace teleop_msgs
