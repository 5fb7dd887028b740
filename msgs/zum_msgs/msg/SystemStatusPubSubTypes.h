// Type support of zum_msgs::msg::SystemStatus, registered as "zum_msgs::msg::dds_::SystemStatus_".
#pragma once

#include "msgs/type_support.h"
#include "msgs/zum_msgs/msg/SystemStatus.h"

namespace zum_msgs {
namespace msg {

KORVEL_PUBSUBTYPE_DECLARE(SystemStatus)

}  // namespace msg
}  // namespace zum_msgs
