// Type support of korvel_hyb_msgs::msg::EventLog, registered as "korvel_hyb_msgs::msg::dds_::EventLog_".
#pragma once

#include "msgs/type_support.h"
#include "msgs/korvel_hyb_msgs/msg/EventLog.h"

namespace korvel_hyb_msgs {
namespace msg {

KORVEL_PUBSUBTYPE_DECLARE(EventLog)

}  // namespace msg
}  // namespace korvel_hyb_msgs
