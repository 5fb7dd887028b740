// std_msgs::msg::Bool.
// A single flag; the robot client's heartbeat sends it with its default value.
// Fields in declaration order, which is also the CDR wire order.
#pragma once

#include "msgs/message.h"

#define KORVEL_MSG_FIELDS_std_msgs_Bool(VALUE, OBJECT) \
  VALUE(bool, data)

namespace std_msgs {
namespace msg {

class Bool {
  KORVEL_MESSAGE_BODY(Bool, KORVEL_MSG_FIELDS_std_msgs_Bool)
};

}  // namespace msg
}  // namespace std_msgs

#undef KORVEL_MSG_FIELDS_std_msgs_Bool
