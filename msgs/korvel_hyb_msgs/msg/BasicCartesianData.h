// korvel_hyb_msgs::msg::BasicCartesianData.
// Cartesian data: poses (x, y, z, qw, qx, qy, qz), velocity and wrenches (linear part first).
// Fields in declaration order, which is also the CDR wire order.
#pragma once

#include "msgs/message.h"

#define KORVEL_MSG_FIELDS_korvel_hyb_msgs_BasicCartesianData(VALUE, OBJECT) \
  OBJECT(KORVEL_ARRAY(float, 7), tcp_pose)              \
  OBJECT(KORVEL_ARRAY(float, 6), tcp_velocity)          \
  OBJECT(KORVEL_ARRAY(float, 7), flange_pose)           \
  OBJECT(KORVEL_ARRAY(float, 6), ft_sensor_raw)         \
  OBJECT(KORVEL_ARRAY(float, 6), ext_wrench_in_tcp)     \
  OBJECT(KORVEL_ARRAY(float, 6), ext_wrench_in_tcp_raw)

namespace korvel_hyb_msgs {
namespace msg {

class BasicCartesianData {
  KORVEL_MESSAGE_BODY(BasicCartesianData, KORVEL_MSG_FIELDS_korvel_hyb_msgs_BasicCartesianData)
};

}  // namespace msg
}  // namespace korvel_hyb_msgs

#undef KORVEL_MSG_FIELDS_korvel_hyb_msgs_BasicCartesianData
