/*
 * Defines the reply record's code and its type support in one source file.
 */
#include "msgs/zum_msgs/msg/RPCReply.h"
#include "msgs/zum_msgs/msg/RPCReplyPubSubTypes.h"

namespace zum_msgs {
namespace msg {

KORVEL_MESSAGE_DEFINE(RPCReply)

KORVEL_PUBSUBTYPE_DEFINE(RPCReply, "zum_msgs::msg::dds_::RPCReply_")

}  // namespace msg
}  // namespace zum_msgs
