// Type support of zum_msgs::msg::RPCRequest, registered as "zum_msgs::msg::dds_::RPCRequest_".
#pragma once

#include "msgs/type_support.h"
#include "msgs/zum_msgs/msg/RPCRequest.h"

namespace zum_msgs {
namespace msg {

KORVEL_PUBSUBTYPE_DECLARE(RPCRequest)

}  // namespace msg
}  // namespace zum_msgs
