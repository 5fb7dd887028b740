// korvel_hyb_msgs::msg::SystemStatus.
// The robot's system and safety state codes, safety inputs and digital inputs.
// Fields in declaration order, which is also the CDR wire order.
#pragma once

#include "msgs/message.h"

#define KORVEL_MSG_FIELDS_korvel_hyb_msgs_SystemStatus(VALUE, OBJECT) \
  VALUE(uint16_t, system_state)                  \
  VALUE(int16_t, safety_state)                   \
  OBJECT(KORVEL_ARRAY(bool, 8), safety_inputs)   \
  OBJECT(KORVEL_ARRAY(bool, 18), digital_inputs)

namespace korvel_hyb_msgs {
namespace msg {

class SystemStatus {
  KORVEL_MESSAGE_BODY(SystemStatus, KORVEL_MSG_FIELDS_korvel_hyb_msgs_SystemStatus)
};

}  // namespace msg
}  // namespace korvel_hyb_msgs

#undef KORVEL_MSG_FIELDS_korvel_hyb_msgs_SystemStatus
