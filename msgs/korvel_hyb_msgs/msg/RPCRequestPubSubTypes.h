// Type support of korvel_hyb_msgs::msg::RPCRequest, registered as "korvel_hyb_msgs::msg::dds_::RPCRequest_".
#pragma once

#include "msgs/type_support.h"
#include "msgs/korvel_hyb_msgs/msg/RPCRequest.h"

namespace korvel_hyb_msgs {
namespace msg {

KORVEL_PUBSUBTYPE_DECLARE(RPCRequest)

}  // namespace msg
}  // namespace korvel_hyb_msgs
