// Type support of korvel_hyb_msgs::msg::AllBasicStreamData, registered as "korvel_hyb_msgs::msg::dds_::AllBasicStreamData_".
#pragma once

#include "msgs/type_support.h"
#include "msgs/korvel_hyb_msgs/msg/AllBasicStreamData.h"

namespace korvel_hyb_msgs {
namespace msg {

KORVEL_PUBSUBTYPE_DECLARE(AllBasicStreamData)

}  // namespace msg
}  // namespace korvel_hyb_msgs
