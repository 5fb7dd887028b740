// zum_msgs::msg::MotionCommands.
// Client to robot: one numbered motion command with its joint and Cartesian parts.
// Fields in declaration order, which is also the CDR wire order.
#pragma once

#include "msgs/message.h"
#include "msgs/zum_msgs/msg/JointCommands.h"
#include "msgs/zum_msgs/msg/CartesianCommands.h"

#define KORVEL_MSG_FIELDS_zum_msgs_MotionCommands(VALUE, OBJECT) \
  VALUE(uint64_t, sequence_num)                                  \
  OBJECT(::zum_msgs::msg::JointCommands, joint_commands)         \
  OBJECT(::zum_msgs::msg::CartesianCommands, cartesian_commands)

namespace zum_msgs {
namespace msg {

class MotionCommands {
  KORVEL_MESSAGE_BODY(MotionCommands, KORVEL_MSG_FIELDS_zum_msgs_MotionCommands)
};

}  // namespace msg
}  // namespace zum_msgs

#undef KORVEL_MSG_FIELDS_zum_msgs_MotionCommands
