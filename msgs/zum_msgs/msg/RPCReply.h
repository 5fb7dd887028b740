// zum_msgs::msg::RPCReply.
// Robot to client: the outcome and results of a remote procedure. About 1 MB in memory: the
// bounded string lives inside the record.
// Fields in declaration order, which is also the CDR wire order.
#pragma once

#include "msgs/message.h"
#include "msgs/zum_msgs/msg/ToolParams.h"

#define KORVEL_MSG_FIELDS_zum_msgs_RPCReply(VALUE, OBJECT) \
  VALUE(uint32_t, procedure_id)                            \
  VALUE(bool, success)                                     \
  OBJECT(KORVEL_SEQUENCE(int32_t), int_container)          \
  OBJECT(KORVEL_SEQUENCE(float), float_container)          \
  OBJECT(KORVEL_SEQUENCE(::std::string), string_container) \
  OBJECT(KORVEL_BOUNDED_STRING(1000000), file_container)   \
  OBJECT(::zum_msgs::msg::ToolParams, tool_params)

namespace zum_msgs {
namespace msg {

class RPCReply {
  KORVEL_MESSAGE_BODY(RPCReply, KORVEL_MSG_FIELDS_zum_msgs_RPCReply)
};

}  // namespace msg
}  // namespace zum_msgs

#undef KORVEL_MSG_FIELDS_zum_msgs_RPCReply
