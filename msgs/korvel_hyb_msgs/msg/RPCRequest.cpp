/*
 * Generates the CDR functions and the DDS type-support constructor for the numbered request.
 */
#include "msgs/korvel_hyb_msgs/msg/RPCRequest.h"
#include "msgs/korvel_hyb_msgs/msg/RPCRequestPubSubTypes.h"

namespace korvel_hyb_msgs {
namespace msg {

KORVEL_MESSAGE_DEFINE(RPCRequest)

KORVEL_PUBSUBTYPE_DEFINE(RPCRequest, "korvel_hyb_msgs::msg::dds_::RPCRequest_")

}  // namespace msg
}  // namespace korvel_hyb_msgs
