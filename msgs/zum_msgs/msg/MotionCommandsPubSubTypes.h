// Type support of zum_msgs::msg::MotionCommands, registered as "zum_msgs::msg::dds_::MotionCommands_".
#pragma once

#include "msgs/type_support.h"
#include "msgs/zum_msgs/msg/MotionCommands.h"

namespace zum_msgs {
namespace msg {

KORVEL_PUBSUBTYPE_DECLARE(MotionCommands)

}  // namespace msg
}  // namespace zum_msgs
