#include "vyt/cartesian_robot_io.h"

namespace korvel {
namespace vyt {

void PrepareCartesianInput(const zum::RobotInfo& info, CartesianRobotInput& input) {
  auto& s = input.states;
  for (auto* v : {&s.link_position, &s.motor_position, &s.link_velocity, &s.motor_velocity,
                  &s.torque, &s.torque_des, &s.torque_dot, &s.torque_ext, &s.torque_interact,
                  &s.temperature}) {
    v->assign(info.DoF, 0.0);
  }
}

void ReadCartesianInput(const zum::Robot& robot, CartesianRobotInput& input) {
  input.mode = robot.mode();
  input.operational = robot.operational();
  input.states = robot.states();
}

}  // namespace vyt
}  // namespace korvel
