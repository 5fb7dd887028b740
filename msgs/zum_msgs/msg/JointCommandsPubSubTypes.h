// Type support of zum_msgs::msg::JointCommands, registered as "zum_msgs::msg::dds_::JointCommands_".
#pragma once

#include "msgs/type_support.h"
#include "msgs/zum_msgs/msg/JointCommands.h"

namespace zum_msgs {
namespace msg {

KORVEL_PUBSUBTYPE_DECLARE(JointCommands)

}  // namespace msg
}  // namespace zum_msgs
