// The real-time read of a robot: what a 1 ms control step needs of one
// robot's newest states, copied into a record the caller owns.
//
//   korvel::zum::RtRobotStates rt;          // once, outside the loop
//   ...
//   if (korvel::zum::ReadRealtimeStates(robot, rt)) {   // every cycle
//     ... rt.link_position[i], rt.tcp_pose, rt.fault ...
//   }
//
// The read never allocates, locks, waits or throws: the robot's state-stream
// receive thread fills one of two slots while readers copy the other, and a
// reader retries only when a whole new sample was completed during its copy.
// It is therefore safe on a real-time thread, at any rate, from any number of
// threads at once (each with its own record).
//
// This header needs only the standard library and zum/robot_types.h, so a
// control law that reads robots through it stays free of the middleware.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "zum/robot_types.h"

namespace korvel {
namespace zum {

class Robot;

// Joints a real-time record holds at most; a sample with more joints is
// recorded with its true length and its first kRtMaxJoints values.
constexpr std::size_t kRtMaxJoints = 16;

// Motion command writes over which RtRobotStates::longest_command_write_ns
// is taken (64 ms of 1 ms steps: longer than a stale-sample bound).
constexpr std::size_t kRtWriteHistory = 64;

// What a control step reads of one robot, copied from the newest samples.
// Plain data of fixed size: filling it never allocates. Joint values list
// the external axes first, then the arm joints (as RobotStates does); poses
// are x, y, z, qw, qx, qy, qz in the world frame; wrenches are force, then
// moment.
struct RtRobotStates {
  Mode mode = Mode::UNKNOWN;  // as Robot::mode() reads it
  OperationalStatus operational_status = OperationalStatus::UNKNOWN;
  bool operational = false;     // READY or REDUCED
  bool fault = false;
  bool estop_released = false;
  uint64_t samples = 0;         // state-stream samples recorded so far (0: none yet)
  int64_t server_time_ns = 0;   // the robot's clock when it sent the sample
  int64_t arrival_ns = 0;       // CLOCK_MONOTONIC when this client recorded it
  // This client's motion command writes to the robot: when the last one
  // returned (CLOCK_MONOTONIC, 0: none yet), how long it took, and the
  // longest of the last kRtWriteHistory writes (ns). A halt's cause line
  // reports them.
  int64_t command_write_end_ns = 0;
  int64_t command_write_ns = 0;
  int64_t longest_command_write_ns = 0;
  // Lengths as received (may differ from the robot's DoF in a bad sample);
  // only the first min(length, kRtMaxJoints) values are valid.
  std::size_t n_link_position = 0;
  std::size_t n_link_velocity = 0;
  std::size_t n_torque_ext = 0;
  std::array<double, kRtMaxJoints> link_position{};
  std::array<double, kRtMaxJoints> link_velocity{};
  std::array<double, kRtMaxJoints> torque_ext{};
  std::array<double, 7> tcp_pose{};
  std::array<double, 6> tcp_velocity{};
  std::array<double, 7> flange_pose{};
  std::array<double, 6> ext_wrench_in_world{};      // ext_wrench_in_tcp rotated by tcp_pose
  std::array<double, 6> ext_wrench_in_world_raw{};  // ext_wrench_in_tcp_raw rotated by tcp_pose
  std::array<double, 6> ext_wrench_in_tcp_raw{};
};

// Fills `out` with `robot`'s newest real-time states, without allocating,
// locking, waiting or throwing. Every field is written on every call. Returns
// true when the record holds a sample of the robot's state stream (samples
// > 0), false while none has arrived yet (the mode is read either way).
bool ReadRealtimeStates(const Robot& robot, RtRobotStates& out) noexcept;

}  // namespace zum
}  // namespace korvel
