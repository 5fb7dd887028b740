// korvel_hyb_msgs::msg::RPCReply.
// The reply to a data request: text and numeric results.
// Fields in declaration order, which is also the CDR wire order.
#pragma once

#include "msgs/message.h"

#define KORVEL_MSG_FIELDS_korvel_hyb_msgs_RPCReply(VALUE, OBJECT) \
  VALUE(uint16_t, request_id)                              \
  VALUE(bool, success)                                     \
  OBJECT(KORVEL_SEQUENCE(::std::string), string_container) \
  OBJECT(KORVEL_SEQUENCE(float), float_container)

namespace korvel_hyb_msgs {
namespace msg {

class RPCReply {
  KORVEL_MESSAGE_BODY(RPCReply, KORVEL_MSG_FIELDS_korvel_hyb_msgs_RPCReply)
};

}  // namespace msg
}  // namespace korvel_hyb_msgs

#undef KORVEL_MSG_FIELDS_korvel_hyb_msgs_RPCReply
