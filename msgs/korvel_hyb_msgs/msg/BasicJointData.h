// korvel_hyb_msgs::msg::BasicJointData.
// Per-joint data: each sequence holds one value per joint.
// Fields in declaration order, which is also the CDR wire order.
#pragma once

#include "msgs/message.h"

#define KORVEL_MSG_FIELDS_korvel_hyb_msgs_BasicJointData(VALUE, OBJECT) \
  OBJECT(KORVEL_SEQUENCE(float), link_position)      \
  OBJECT(KORVEL_SEQUENCE(float), motor_position)     \
  OBJECT(KORVEL_SEQUENCE(float), link_velocity)      \
  OBJECT(KORVEL_SEQUENCE(float), motor_velocity)     \
  OBJECT(KORVEL_SEQUENCE(float), torque)             \
  OBJECT(KORVEL_SEQUENCE(float), torque_dot)         \
  OBJECT(KORVEL_SEQUENCE(float), torque_ext)         \
  OBJECT(KORVEL_SEQUENCE(float), torque_interact)    \
  OBJECT(KORVEL_SEQUENCE(float), torque_des)         \
  OBJECT(KORVEL_SEQUENCE(float), temperature)        \
  OBJECT(KORVEL_SEQUENCE(float), link_contact_force) \
  OBJECT(KORVEL_SEQUENCE(float), link_contact_pos)

namespace korvel_hyb_msgs {
namespace msg {

class BasicJointData {
  KORVEL_MESSAGE_BODY(BasicJointData, KORVEL_MSG_FIELDS_korvel_hyb_msgs_BasicJointData)
};

}  // namespace msg
}  // namespace korvel_hyb_msgs

#undef KORVEL_MSG_FIELDS_korvel_hyb_msgs_BasicJointData
