// zum_msgs::msg::ToolParams.
// A tool record: name, mass, centre of mass, inertia and tool centre point (x, y, z, qw, qx, qy,
// qz).
// Fields in declaration order, which is also the CDR wire order.
#pragma once

#include "msgs/message.h"

#define KORVEL_MSG_FIELDS_zum_msgs_ToolParams(VALUE, OBJECT) \
  OBJECT(::std::string, name)                  \
  VALUE(float, mass)                           \
  OBJECT(KORVEL_ARRAY(float, 3), CoM)          \
  OBJECT(KORVEL_ARRAY(float, 6), inertia)      \
  OBJECT(KORVEL_ARRAY(float, 7), tcp_location)

namespace zum_msgs {
namespace msg {

class ToolParams {
  KORVEL_MESSAGE_BODY(ToolParams, KORVEL_MSG_FIELDS_zum_msgs_ToolParams)
};

}  // namespace msg
}  // namespace zum_msgs

#undef KORVEL_MSG_FIELDS_zum_msgs_ToolParams
