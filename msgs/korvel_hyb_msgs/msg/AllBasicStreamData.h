// korvel_hyb_msgs::msg::AllBasicStreamData.
// The robot's basic state stream.
// Fields in declaration order, which is also the CDR wire order.
#pragma once

#include "msgs/message.h"
#include "msgs/korvel_hyb_msgs/msg/SystemStatus.h"
#include "msgs/korvel_hyb_msgs/msg/BasicJointData.h"
#include "msgs/korvel_hyb_msgs/msg/BasicCartesianData.h"
#include "msgs/builtin_interfaces/msg/Time.h"

#define KORVEL_MSG_FIELDS_korvel_hyb_msgs_AllBasicStreamData(VALUE, OBJECT) \
  OBJECT(::korvel_hyb_msgs::msg::SystemStatus, system_status)   \
  OBJECT(::korvel_hyb_msgs::msg::BasicJointData, joint)         \
  OBJECT(::korvel_hyb_msgs::msg::BasicCartesianData, cartesian) \
  OBJECT(::builtin_interfaces::msg::Time, server_time)

namespace korvel_hyb_msgs {
namespace msg {

class AllBasicStreamData {
  KORVEL_MESSAGE_BODY(AllBasicStreamData, KORVEL_MSG_FIELDS_korvel_hyb_msgs_AllBasicStreamData)
};

}  // namespace msg
}  // namespace korvel_hyb_msgs

#undef KORVEL_MSG_FIELDS_korvel_hyb_msgs_AllBasicStreamData
