// korvel_hyb_msgs::msg::RPCRequest.
// A numbered data request (primitive states, plan information, manipulability).
// Fields in declaration order, which is also the CDR wire order.
#pragma once

#include "msgs/message.h"

#define KORVEL_MSG_FIELDS_korvel_hyb_msgs_RPCRequest(VALUE, OBJECT) \
  VALUE(uint16_t, request_id)

namespace korvel_hyb_msgs {
namespace msg {

class RPCRequest {
  KORVEL_MESSAGE_BODY(RPCRequest, KORVEL_MSG_FIELDS_korvel_hyb_msgs_RPCRequest)
};

}  // namespace msg
}  // namespace korvel_hyb_msgs

#undef KORVEL_MSG_FIELDS_korvel_hyb_msgs_RPCRequest
