/*
 * Expands the request message's definition and its type support's, whose declarations the headers
 * hold.
 */
#include "msgs/zum_msgs/msg/RPCRequest.h"
#include "msgs/zum_msgs/msg/RPCRequestPubSubTypes.h"

namespace zum_msgs {
namespace msg {

KORVEL_MESSAGE_DEFINE(RPCRequest)

KORVEL_PUBSUBTYPE_DEFINE(RPCRequest, "zum_msgs::msg::dds_::RPCRequest_")

}  // namespace msg
}  // namespace zum_msgs
