// Type support of zum_msgs::msg::RPCReply, registered as "zum_msgs::msg::dds_::RPCReply_".
#pragma once

#include "msgs/type_support.h"
#include "msgs/zum_msgs/msg/RPCReply.h"

namespace zum_msgs {
namespace msg {

KORVEL_PUBSUBTYPE_DECLARE(RPCReply)

}  // namespace msg
}  // namespace zum_msgs
