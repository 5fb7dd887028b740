#include "vyt/cartesian_robot_io.h"

#include "zum/realtime.h"

namespace korvel {
namespace vyt {

static_assert(kMaxCartesianJoints == zum::kRtMaxJoints,
              "the step's joint capacity follows the robot client's real-time record");

void ReadCartesianInput(const zum::Robot& robot, CartesianRobotInput& input) noexcept {
  zum::RtRobotStates rt;
  zum::ReadRealtimeStates(robot, rt);
  input.mode = rt.mode;
  input.operational = rt.operational;
  input.n_link_velocity = rt.n_link_velocity;
  input.link_velocity = rt.link_velocity;
  input.tcp_pose = rt.tcp_pose;
  input.tcp_velocity = rt.tcp_velocity;
  input.ext_wrench_in_world = rt.ext_wrench_in_world;
  input.samples = rt.samples;
  input.arrival_ns = rt.arrival_ns;
}

}  // namespace vyt
}  // namespace korvel
