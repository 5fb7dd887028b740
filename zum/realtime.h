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
#include <cmath>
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

// How far the norm of an orientation quaternion may lie from 1 for the
// orientation to count as a rotation: in a robot's state samples (a sample
// whose TCP or flange orientation lies further is not recorded, see
// RtRobotStates::refused_samples) and in every pose the teleoperation kit is
// given. A quaternion that was normalised in double or float is within 1e-7
// of 1 (a robot sends its poses as 32-bit floats); one printed or typed with
// four decimals per component within 2e-4, and with three decimals, a
// caller's rounding at its coarsest, it may come close to 1e-3 (each
// component off by up to 5e-4). What lies further is plainly not a rotation:
// a zero quaternion, a record that was never written, a scaled or summed
// quaternion, a tiny one whose direction is noise. A robot normalises what
// it is given and refuses a pose whose quaternion is not finite or has a
// norm below 1e-3, so a pose within the tolerance is never refused and
// turns the arm as meant.
constexpr double kQuaternionNormTolerance = 1e-3;

// Whether (qw, qx, qy, qz) is a rotation: its norm lies within
// kQuaternionNormTolerance of 1. A NaN or infinite component is not.
inline bool IsUnitQuaternion(double qw, double qx, double qy, double qz) noexcept {
  const double norm = std::sqrt(qw * qw + qx * qx + qy * qy + qz * qz);
  return std::fabs(norm - 1.0) <= kQuaternionNormTolerance;
}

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
  // State-stream samples that arrived after the newest recorded one and were
  // not recorded: a TCP or flange pose with a value that is not finite, or
  // whose orientation is no rotation (IsUnitQuaternion). Such a sample counts
  // as a missing one: it leaves every other field as it was (the sample
  // count and arrival time included, so a robot that sends nothing else
  // goes stale), and a robot's step never follows or streams its pose.
  uint64_t refused_samples = 0;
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
