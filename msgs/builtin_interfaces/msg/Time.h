// builtin_interfaces::msg::Time.
// A time stamp: seconds and nanoseconds within the second.
// Fields in declaration order, which is also the CDR wire order.
#pragma once

#include "msgs/message.h"

#define KORVEL_MSG_FIELDS_builtin_interfaces_Time(VALUE, OBJECT) \
  VALUE(int32_t, sec)      \
  VALUE(uint32_t, nanosec)

namespace builtin_interfaces {
namespace msg {

class Time {
  KORVEL_MESSAGE_BODY(Time, KORVEL_MSG_FIELDS_builtin_interfaces_Time)
};

}  // namespace msg
}  // namespace builtin_interfaces

#undef KORVEL_MSG_FIELDS_builtin_interfaces_Time
