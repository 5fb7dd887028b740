/*
 * Defines the reply message and, under its mangled DDS name, the matching type support.
 */
#include "msgs/korvel_hyb_msgs/msg/RPCReply.h"
#include "msgs/korvel_hyb_msgs/msg/RPCReplyPubSubTypes.h"

namespace korvel_hyb_msgs {
namespace msg {

KORVEL_MESSAGE_DEFINE(RPCReply)

KORVEL_PUBSUBTYPE_DEFINE(RPCReply, "korvel_hyb_msgs::msg::dds_::RPCReply_")

}  // namespace msg
}  // namespace korvel_hyb_msgs
