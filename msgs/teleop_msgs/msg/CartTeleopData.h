// teleop_msgs::msg::CartTeleopData.
// The transparent WAN link message: the wrench sent to the peer (force, then moment), the engage
// flag and the send time in wall-clock milliseconds since the Unix epoch.
// Fields in declaration order, which is also the CDR wire order.
#pragma once

#include "msgs/message.h"

#define KORVEL_MSG_FIELDS_teleop_msgs_CartTeleopData(VALUE, OBJECT) \
  OBJECT(KORVEL_ARRAY(float, 6), effort_wrench) \
  VALUE(bool, engage)                           \
  VALUE(int64_t, milliseconds_since_epoch)

namespace teleop_msgs {
namespace msg {

class CartTeleopData {
  KORVEL_MESSAGE_BODY(CartTeleopData, KORVEL_MSG_FIELDS_teleop_msgs_CartTeleopData)
};

}  // namespace msg
}  // namespace teleop_msgs

#undef KORVEL_MSG_FIELDS_teleop_msgs_CartTeleopData
