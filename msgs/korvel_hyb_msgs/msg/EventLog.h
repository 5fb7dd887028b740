// korvel_hyb_msgs::msg::EventLog.
// One entry of the robot's event log.
// Fields in declaration order, which is also the CDR wire order.
#pragma once

#include "msgs/message.h"

#define KORVEL_MSG_FIELDS_korvel_hyb_msgs_EventLog(VALUE, OBJECT) \
  VALUE(uint16_t, level)                     \
  VALUE(int32_t, id)                         \
  OBJECT(::std::string, description)         \
  OBJECT(::std::string, consequences)        \
  OBJECT(::std::string, probable_causes)     \
  OBJECT(::std::string, recommended_actions)

namespace korvel_hyb_msgs {
namespace msg {

class EventLog {
  KORVEL_MESSAGE_BODY(EventLog, KORVEL_MSG_FIELDS_korvel_hyb_msgs_EventLog)
};

}  // namespace msg
}  // namespace korvel_hyb_msgs

#undef KORVEL_MSG_FIELDS_korvel_hyb_msgs_EventLog
