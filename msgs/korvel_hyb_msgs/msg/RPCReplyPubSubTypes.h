// Type support of korvel_hyb_msgs::msg::RPCReply, registered as "korvel_hyb_msgs::msg::dds_::RPCReply_".
#pragma once

#include "msgs/type_support.h"
#include "msgs/korvel_hyb_msgs/msg/RPCReply.h"

namespace korvel_hyb_msgs {
namespace msg {

KORVEL_PUBSUBTYPE_DECLARE(RPCReply)

}  // namespace msg
}  // namespace korvel_hyb_msgs
