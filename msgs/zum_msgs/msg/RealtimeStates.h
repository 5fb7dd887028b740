// zum_msgs::msg::RealtimeStates.
// Robot to client, streamed: system status and gripper states.
// Fields in declaration order, which is also the CDR wire order.
#pragma once

#include "msgs/message.h"
#include "msgs/zum_msgs/msg/SystemStatus.h"
#include "msgs/zum_msgs/msg/GripperStates.h"

#define KORVEL_MSG_FIELDS_zum_msgs_RealtimeStates(VALUE, OBJECT) \
  OBJECT(::zum_msgs::msg::SystemStatus, system_status)   \
  OBJECT(::zum_msgs::msg::GripperStates, gripper_states)

namespace zum_msgs {
namespace msg {

class RealtimeStates {
  KORVEL_MESSAGE_BODY(RealtimeStates, KORVEL_MSG_FIELDS_zum_msgs_RealtimeStates)
};

}  // namespace msg
}  // namespace zum_msgs

#undef KORVEL_MSG_FIELDS_zum_msgs_RealtimeStates
