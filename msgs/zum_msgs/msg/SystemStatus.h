// zum_msgs::msg::SystemStatus.
// The robot's program and timeliness flags and its control mode.
// Fields in declaration order, which is also the CDR wire order.
#pragma once

#include "msgs/message.h"

#define KORVEL_MSG_FIELDS_zum_msgs_SystemStatus(VALUE, OBJECT) \
  VALUE(bool, program_running)   \
  VALUE(bool, timeliness_failed) \
  VALUE(uint16_t, ctrl_mode)

namespace zum_msgs {
namespace msg {

class SystemStatus {
  KORVEL_MESSAGE_BODY(SystemStatus, KORVEL_MSG_FIELDS_zum_msgs_SystemStatus)
};

}  // namespace msg
}  // namespace zum_msgs

#undef KORVEL_MSG_FIELDS_zum_msgs_SystemStatus
