// zum_msgs::msg::CartesianCommands.
// The Cartesian part of a motion command: pose (x, y, z, qw, qx, qy, qz), wrench, velocity,
// acceleration and the limits of non-real-time motion.
// Fields in declaration order, which is also the CDR wire order.
#pragma once

#include "msgs/message.h"

#define KORVEL_MSG_FIELDS_zum_msgs_CartesianCommands(VALUE, OBJECT) \
  OBJECT(KORVEL_ARRAY(float, 7), pose)         \
  OBJECT(KORVEL_ARRAY(float, 6), wrench)       \
  OBJECT(KORVEL_ARRAY(float, 6), velocity)     \
  OBJECT(KORVEL_ARRAY(float, 6), acceleration) \
  VALUE(float, max_linear_vel)                 \
  VALUE(float, max_angular_vel)                \
  VALUE(float, max_linear_acc)                 \
  VALUE(float, max_angular_acc)

namespace zum_msgs {
namespace msg {

class CartesianCommands {
  KORVEL_MESSAGE_BODY(CartesianCommands, KORVEL_MSG_FIELDS_zum_msgs_CartesianCommands)
};

}  // namespace msg
}  // namespace zum_msgs

#undef KORVEL_MSG_FIELDS_zum_msgs_CartesianCommands
