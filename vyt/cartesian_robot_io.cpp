/*
 * Copies one real-time read of a robot into the step's input record and stamps it with the current
 * monotonic time.
 */
#include "vyt/cartesian_robot_io.h"

#include "vyt_client/fault_guards.h"
#include "vyt_client/state_fields.h"
#include "zum/realtime.h"

namespace korvel {
namespace vyt {

static_assert(kMaxCartesianJoints == zum::kRtMaxJoints,
              "the step's joint capacity follows the robot client's real-time record");

void ReadCartesianInput(const zum::Robot& robot, zum::RtRobotStates& rt, CartesianRobotInput& input) noexcept {
  zum::ReadRealtimeStates(robot, rt);
  input.mode = rt.mode;
  input.operational = rt.operational;
  input.n_link_velocity = rt.n_link_velocity;
  input.link_velocity = rt.link_velocity;
  vyt_client::CopyTcpMotionAndWrench(rt, input);
  input.samples = rt.samples;
  input.arrival_ns = rt.arrival_ns;
  // Stamped after the read; StepCartesianPair subtracts successive stamps of the first robot to
  // get its lag.
  input.read_ns = vyt_client::MonotonicNowNs();
}

}  // namespace vyt
}  // namespace korvel
