// zum_msgs::msg::RPCRequest.
// Client to robot: a numbered remote procedure with its arguments. About 1 MB in memory: the
// bounded strings live inside the record.
// Fields in declaration order, which is also the CDR wire order.
#pragma once

#include "msgs/message.h"
#include "msgs/zum_msgs/msg/ToolParams.h"

#define KORVEL_MSG_FIELDS_zum_msgs_RPCRequest(VALUE, OBJECT) \
  VALUE(uint16_t, procedure_id)                         \
  OBJECT(KORVEL_SEQUENCE(int32_t), int_args)            \
  OBJECT(KORVEL_SEQUENCE(float), float_args)            \
  OBJECT(KORVEL_SEQUENCE(::std::string), string_args)   \
  OBJECT(KORVEL_BOUNDED_STRING(10000), long_string_arg) \
  OBJECT(KORVEL_BOUNDED_STRING(1000000), file_arg)      \
  OBJECT(::zum_msgs::msg::ToolParams, tool_params)

namespace zum_msgs {
namespace msg {

class RPCRequest {
  KORVEL_MESSAGE_BODY(RPCRequest, KORVEL_MSG_FIELDS_zum_msgs_RPCRequest)
};

}  // namespace msg
}  // namespace zum_msgs

#undef KORVEL_MSG_FIELDS_zum_msgs_RPCRequest
