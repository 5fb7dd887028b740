// zum_msgs::msg::JointCommands.
// The joint part of a motion command: one value per joint in each sequence, or none.
// Fields in declaration order, which is also the CDR wire order.
#pragma once

#include "msgs/message.h"

#define KORVEL_MSG_FIELDS_zum_msgs_JointCommands(VALUE, OBJECT) \
  OBJECT(KORVEL_SEQUENCE(float), torque)       \
  OBJECT(KORVEL_SEQUENCE(float), position)     \
  OBJECT(KORVEL_SEQUENCE(float), velocity)     \
  OBJECT(KORVEL_SEQUENCE(float), acceleration) \
  OBJECT(KORVEL_SEQUENCE(float), max_vel)      \
  OBJECT(KORVEL_SEQUENCE(float), max_acc)      \
  VALUE(bool, disable_gravity_comp)            \
  VALUE(bool, disable_soft_limit)

namespace zum_msgs {
namespace msg {

class JointCommands {
  KORVEL_MESSAGE_BODY(JointCommands, KORVEL_MSG_FIELDS_zum_msgs_JointCommands)
};

}  // namespace msg
}  // namespace zum_msgs

#undef KORVEL_MSG_FIELDS_zum_msgs_JointCommands
