// One cycle of korvel::vyt::DeviceTeleopLan for one robot, as free functions:
// the robot checks, the copy of the caller's command record, its validation
// and the target-jump guard. The robot's 1 ms step, the tests and the benchmarks run the
// same code. Nothing here allocates, blocks beyond the record's own mutex, or
// logs on the normal path; failures are std::runtime_error.
#pragma once

#include <array>
#include <cstddef>

#include "vyt/cartesian_law.h"
#include "vyt/value_types.h"
#include "zum/robot.h"

namespace korvel {
namespace vyt {

// kNone; kNonFinite: a pose, velocity or acceleration value is NaN or
// infinite; kQuaternionNorm: the orientation is not a unit quaternion
// (IsUnitQuaternion; a record that was never written, all zeros, is far from
// one). The record's own rule (CheckMotionValues).
using DeviceCommandFault = MotionValuesFault;

// Copies the three arrays of `record` into `cmd` under the record's mutex,
// all from the same write; the wrench is set to zero.
void CopyMotionControlCmds(MotionControlCmds& record, CartesianCommand& cmd);

// Whether `cmd` may be streamed to a robot.
DeviceCommandFault CheckDeviceCommand(const CartesianCommand& cmd);

// One cycle of robot `index` (serial number `sn`, `dof` joints): its input
// must pass the Cartesian steps' check (CartesianSampleNeeds: the mode
// RT_CARTESIAN_MOTION_FORCE, operational, whole and finite joint velocities,
// TCP pose, velocity and wrench, the TCP orientation a rotation); then the
// record is copied and checked. Fills `cmd` with what is to be streamed or
// throws std::runtime_error with the controller's texts (a robot's fault:
// "[korvel::vyt::DeviceTeleopLan]" + vyt_client::SampleHaltText naming it).
void PrepareDeviceCommand(const CartesianRobotInput& robot, std::size_t dof, MotionControlCmds& record,
                          std::size_t index, const std::string& sn, CartesianCommand& cmd);

// A robot held where it stood while its record is one it may not follow.
struct DeviceHold {
  bool holding = false;
  bool too_fast = false;                 // held for the record's velocity, not its pose
  std::array<double, kPoseSize> pose{};  // the TCP pose held
};

enum class DeviceHoldChange {
  kNone,     // following the record, or still holding
  kStarted,  // this cycle's record may not be followed: holding from now on
  kEnded,    // the record may be followed again
};

// What a record asks of its robot, for the hold's log lines.
struct DeviceRecordGap {
  double distance_m = 0.0;   // record pose to TCP
  double angle_rad = 0.0;
  double speed_mps = 0.0;    // record's feed-forward velocity
  double speed_rads = 0.0;
};

// The guard of the device step, after PrepareDeviceCommand. A record is never
// streamed when its pose lies further from the robot's TCP pose `tcp` than
// the robot may travel in 50 ms (korvel::vyt_client::CartesianTargetJump:
// 45 mm or 0.09 rad; a zero()'d record, the world origin, is one), or when
// its feed-forward velocity asks for more than the guarded TCP speeds
// (korvel::vyt_client::CartesianSpeedTooHigh: 0.9 m/s or 1.8 rad/s). The
// robot holds instead at the TCP pose it had when the record first could not
// be followed (zero velocity and acceleration; taken again should the arm be
// pushed further than a step from it), until a record near the TCP and
// within those speeds comes. `gap` receives what the record asks. A TCP pose
// that is not finite cannot be judged: std::runtime_error with the
// controller's text.
DeviceHoldChange HoldIfTargetJumps(const std::array<double, kPoseSize>& tcp, DeviceHold& hold,
                                   CartesianCommand& cmd, DeviceRecordGap* gap = nullptr);

}  // namespace vyt
}  // namespace korvel
