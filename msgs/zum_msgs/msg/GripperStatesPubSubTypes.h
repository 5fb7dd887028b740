// Type support of zum_msgs::msg::GripperStates, registered as "zum_msgs::msg::dds_::GripperStates_".
#pragma once

#include "msgs/type_support.h"
#include "msgs/zum_msgs/msg/GripperStates.h"

namespace zum_msgs {
namespace msg {

KORVEL_PUBSUBTYPE_DECLARE(GripperStates)

}  // namespace msg
}  // namespace zum_msgs
