// Type support of zum_msgs::msg::CartesianCommands, registered as "zum_msgs::msg::dds_::CartesianCommands_".
#pragma once

#include "msgs/type_support.h"
#include "msgs/zum_msgs/msg/CartesianCommands.h"

namespace zum_msgs {
namespace msg {

KORVEL_PUBSUBTYPE_DECLARE(CartesianCommands)

}  // namespace msg
}  // namespace zum_msgs
