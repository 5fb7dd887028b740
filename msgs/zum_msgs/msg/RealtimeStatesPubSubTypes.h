// Type support of zum_msgs::msg::RealtimeStates, registered as "zum_msgs::msg::dds_::RealtimeStates_".
#pragma once

#include "msgs/type_support.h"
#include "msgs/zum_msgs/msg/RealtimeStates.h"

namespace zum_msgs {
namespace msg {

KORVEL_PUBSUBTYPE_DECLARE(RealtimeStates)

}  // namespace msg
}  // namespace zum_msgs
