// Type support of std_msgs::msg::Bool, registered as "std_msgs::msg::dds_::Bool_".
#pragma once

#include "msgs/type_support.h"
#include "msgs/std_msgs/msg/Bool.h"

namespace std_msgs {
namespace msg {

KORVEL_PUBSUBTYPE_DECLARE(Bool)

}  // namespace msg
}  // namespace std_msgs
