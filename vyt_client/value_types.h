// Small value types of the kit, shared by the transparent clients, the
// teleoperation controllers and the Python module: the WAN link settings,
// the WAN role, the axis-lock frame selector and command, the device command
// record, and the kit's size constants. They sit below both the clients and
// the controllers and keep the public names of the kit (korvel::vyt);
// vyt/value_types.h forwards here.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "zum/realtime.h"

namespace korvel {
namespace vyt {

// Lengths used across the kit.
constexpr std::size_t kCartDoF = 6;       // Cartesian vector: velocity, wrench, stiffness
constexpr std::size_t kPoseSize = 7;      // x, y, z, qw, qx, qy, qz
constexpr std::size_t kIOPorts = 18;      // digital inputs per robot
constexpr double kMaxWrenchFeedbackScale = 3.0;
constexpr std::size_t kMaxRobotPairsNum = 2;  // pairs per transparent controller

// The one tolerance of an orientation quaternion, for the poses the kit is
// given and for the robots' state samples it follows (zum/realtime.h), and
// its test: whether (qw, qx, qy, qz) is a unit quaternion within it (a NaN
// or infinite component is not).
using korvel::zum::IsUnitQuaternion;
using korvel::zum::kQuaternionNormTolerance;
// The orientation of a pose (x, y, z, qw, qx, qy, qz).
inline bool PoseHasUnitQuaternion(const std::array<double, kPoseSize>& pose) noexcept {
  return IsUnitQuaternion(pose[3], pose[4], pose[5], pose[6]);
}

// Settings of one side of a WAN link. Value-initialised it holds false, an
// empty address, port 0 and two empty lists, which do not pass
// korvel::vyt_client::validateNetworkConfig.
struct NetworkCfg {
  bool is_tcp_server = false;
  std::string public_ipv4_address;  // the server's address (own on the server, peer's on the client)
  uint32_t listening_port = 0;      // [1, 65535]
  std::vector<std::string> lan_interface_whitelist;  // interfaces towards the robots
  std::vector<std::string> wan_interface_whitelist;  // interfaces the WAN link may use
};

// The part one process plays in teleoperation. Both this enumeration and
// CoordType have a value shown as "UNKNOWN"; their native enumerators carry
// a suffix so that they can share the namespace.
enum Role : uint32_t {
  UNKNOWN_ROLE = 0,  // shown as "UNKNOWN"
  LAN_TELEOP = 1,
  WAN_TELEOP_LEADER = 2,
  WAN_TELEOP_FOLLOWER = 3,
};

// Frame in which an axis lock acts. Not the robot client's
// korvel::zum::CoordType (WORLD 0, TCP 1); never converted by value.
enum CoordType : uint32_t {
  UNKNOWN_COORD = 0,  // shown as "UNKNOWN"
  TCP = 1,
  WORLD = 2,
};

// Names of the CoordType values, indexed by value (0 to 2 only).
static const std::array<std::string, 3> CoordTypeStr = {"UNKNOWN", "TCP", "WORLD"};

// The CoordType whose name equals `name` (whole string, case-sensitive);
// UNKNOWN_COORD when none does.
inline CoordType GetCoordType(const std::string& name) {
  for (std::size_t i = 0; i < CoordTypeStr.size(); ++i) {
    if (CoordTypeStr[i] == name) return static_cast<CoordType>(i);
  }
  return UNKNOWN_COORD;
}

// Name of any CoordType value for messages: its CoordTypeStr entry, or
// "UNKNOWN" for a value outside 0 to 2 (a record filled from outside may
// hold any 32-bit number). Never indexes out of range.
inline const std::string& CoordTypeName(CoordType coord) {
  const auto v = static_cast<uint32_t>(coord);
  return v < CoordTypeStr.size() ? CoordTypeStr[v] : CoordTypeStr[0];
}

// Which motions of the operator's virtual body are locked, and in which
// frame. Value-initialised: UNKNOWN_COORD, nothing locked.
struct AxisLock {
  CoordType coord = UNKNOWN_COORD;
  std::array<bool, 3> lock_trans_axis{};  // X, Y, Z
  std::array<bool, 3> lock_ori_axis{};    // Rx, Ry, Rz
};

// What a motion command's values may not be, in the order they are looked
// at: a NaN or infinite value (pose, then velocity, then acceleration), or
// an orientation that is not a unit quaternion (IsUnitQuaternion). The one
// rule of the command record, kept by MotionControlCmds::write and by the
// device controller's step (korvel::vyt::CheckDeviceCommand).
enum class MotionValuesFault {
  kNone,
  kNonFinite,
  kQuaternionNorm,
};
struct MotionValuesCheck {
  MotionValuesFault fault = MotionValuesFault::kNone;
  const char* field = nullptr;  // "pose", "velocity" or "acceleration"; nullptr when kNone
};
inline MotionValuesCheck CheckMotionValues(const std::array<double, kPoseSize>& pose,
                                           const std::array<double, kCartDoF>& velocity,
                                           const std::array<double, kCartDoF>& acceleration) noexcept {
  const auto finite = [](const double* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(v[i])) return false;
    }
    return true;
  };
  if (!finite(pose.data(), pose.size())) return {MotionValuesFault::kNonFinite, "pose"};
  if (!finite(velocity.data(), velocity.size())) return {MotionValuesFault::kNonFinite, "velocity"};
  if (!finite(acceleration.data(), acceleration.size())) return {MotionValuesFault::kNonFinite, "acceleration"};
  if (!PoseHasUnitQuaternion(pose)) return {MotionValuesFault::kQuaternionNorm, "pose"};
  return {};
}

// One robot's Cartesian motion command, written by the caller and read by the
// device controller's real-time task. Every reader and writer takes `mtx`
// while it copies all three arrays at once, so a reader never mixes two
// writes. Held only through std::shared_ptr (the mutex makes it neither
// copyable nor movable). A new record is all zeros, quaternion included.
//
// Before the device controller's Start, write the robot's current TCP pose
// (its robot_states(i).tcp_pose) with zero velocity and acceleration: the
// controller never streams a pose that lies further from the robot's TCP
// than the robot may travel in 50 ms, nor a velocity above 0.9 m/s or
// 1.8 rad/s, and holds the robot where it is instead.
struct MotionControlCmds {
  std::array<double, kPoseSize> pose{};          // x, y, z, qw, qx, qy, qz
  std::array<double, kCartDoF> velocity{};       // linear, angular
  std::array<double, kCartDoF> acceleration{};   // linear, angular
  std::mutex mtx;

  // Stores all three arrays at once. Values that CheckMotionValues refuses
  // (a NaN or infinite value, a pose whose quaternion is not of unit length)
  // are refused with std::invalid_argument "[korvel::vyt::MotionControlCmds::
  // write] Input parameter [<pose|velocity|acceleration>] contains value
  // outside the valid range", naming the field at fault, before anything is
  // stored.
  void write(const std::array<double, kPoseSize>& in_pose,
             const std::array<double, kCartDoF>& in_velocity,
             const std::array<double, kCartDoF>& in_acceleration) {
    const MotionValuesCheck check = CheckMotionValues(in_pose, in_velocity, in_acceleration);
    if (check.fault != MotionValuesFault::kNone) {
      throw std::invalid_argument(std::string("[korvel::vyt::MotionControlCmds::write] Input parameter [") +
                                  check.field + "] contains value outside the valid range");
    }
    std::lock_guard<std::mutex> lock(mtx);
    pose = in_pose;
    velocity = in_velocity;
    acceleration = in_acceleration;
  }

  // Command at rest: the world origin with identity orientation, zero
  // velocity and acceleration. Not a pose to start from: the origin is far
  // from any arm's TCP, and the device controller holds a robot whose
  // record is there (see above).
  void zero() {
    std::lock_guard<std::mutex> lock(mtx);
    pose = {0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0};
    velocity.fill(0.0);
    acceleration.fill(0.0);
  }
};

}  // namespace vyt
}  // namespace korvel
