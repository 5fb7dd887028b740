// zum_msgs::msg::GripperStates.
// The gripper's width, force and motion flag.
// Fields in declaration order, which is also the CDR wire order.
#pragma once

#include "msgs/message.h"

#define KORVEL_MSG_FIELDS_zum_msgs_GripperStates(VALUE, OBJECT) \
  VALUE(float, width)    \
  VALUE(float, force)    \
  VALUE(bool, is_moving)

namespace zum_msgs {
namespace msg {

class GripperStates {
  KORVEL_MESSAGE_BODY(GripperStates, KORVEL_MSG_FIELDS_zum_msgs_GripperStates)
};

}  // namespace msg
}  // namespace zum_msgs

#undef KORVEL_MSG_FIELDS_zum_msgs_GripperStates
