// teleop_msgs::msg::JointTeleopData.
// The joint WAN link message: the sender's joint positions and velocities (index = joint) and its
// activation flags.
// Fields in declaration order, which is also the CDR wire order.
#pragma once

#include "msgs/message.h"

#define KORVEL_MSG_FIELDS_teleop_msgs_JointTeleopData(VALUE, OBJECT) \
  OBJECT(KORVEL_ARRAY(float, 7), positions)  \
  OBJECT(KORVEL_ARRAY(float, 7), velocities) \
  VALUE(bool, activated)                     \
  VALUE(bool, pending_activation_sync)

namespace teleop_msgs {
namespace msg {

class JointTeleopData {
  KORVEL_MESSAGE_BODY(JointTeleopData, KORVEL_MSG_FIELDS_teleop_msgs_JointTeleopData)
};

}  // namespace msg
}  // namespace teleop_msgs

#undef KORVEL_MSG_FIELDS_teleop_msgs_JointTeleopData
