// The Cartesian teleoperation law of korvel::vyt::CartesianTeleopLAN, as free
// functions over small records, so that the pair's 1 ms step, the tests and
// the benchmarks run exactly the same code.
//
// While a pair is coupled each robot's target is the other robot's TCP pose,
// with the other robot's TCP velocity as velocity feed-forward; a velocity
// guard uncouples the pair when a joint of either robot moves faster than
// 90 % of its limit. No target further from a robot's own TCP than it may
// travel in 50 ms (korvel::vyt_client::CartesianTargetJump: 45 mm or
// 0.09 rad, plus, while coupled, what the robots' relative velocity explains
// since the previous cycle) is ever streamed: that robot holds at its TCP pose instead and
// the pair is uncoupled. Inertia shaping feeds the measured external wrench,
// divided by a chosen apparent mass or inertia, forward as acceleration on
// the axes where it is on. Nothing here allocates, blocks or logs on the
// normal path; the failures of a cycle are std::runtime_error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/base/seqlock_box.h"
#include "vyt/value_types.h"
#include "vyt_client/fault_guards.h"
#include "vyt_client/sample_check.h"
#include "zum/robot.h"

namespace korvel {
namespace vyt {

// Fraction of a joint's velocity limit above which the coupling is cut.
constexpr double kVelocityGuardRatio = korvel::vyt_client::kSpeedGuardRatio;

// Per Cartesian axis x, y, z, rx, ry, rz: shaping on, and its apparent mass
// (kg) or inertia (kg m^2).
using InertiaShaping = std::array<std::pair<bool, double>, kCartDoF>;

// Z-Y-X Euler angles (degrees, rotations about X, Y and Z in this order) of
// the orientation of `pose` (x, y, z, qw, qx, qy, qz; the quaternion is used
// as given, not normalised), R = Rz(a) Ry(b) Rx(g) with a within [0, 180].
// This is the orientation that the "MovePTP" primitive takes.
std::array<double, 3> PoseToEulerZYXDegrees(const std::array<double, kPoseSize>& pose);

// Joints a step handles per robot at most (the robot client's real-time
// record holds as many).
constexpr std::size_t kMaxCartesianJoints = 16;

// What a step reads from one robot in one cycle: plain data of fixed size,
// refilled in place, so reading never allocates.
struct CartesianRobotInput {
  zum::Mode mode = zum::Mode::UNKNOWN;
  bool operational = false;
  std::size_t n_link_velocity = 0;  // values received; must equal the robot's DoF
  std::array<double, kMaxCartesianJoints> link_velocity{};  // rad/s
  std::array<double, kPoseSize> tcp_pose{};                 // x, y, z, qw, qx, qy, qz
  std::array<double, kCartDoF> tcp_velocity{};              // linear, angular
  std::array<double, kCartDoF> ext_wrench_in_world{};       // force, moment
  uint64_t samples = 0;   // state samples the robot client recorded so far
  int64_t arrival_ns = 0; // CLOCK_MONOTONIC arrival of the newest one
  int64_t read_ns = 0;    // CLOCK_MONOTONIC time of this read
};

// What a step needs of a robot's description, fixed from construction.
struct CartesianRobotLimits {
  std::string sn;  // its serial number, named in a halt
  std::size_t dof = 0;
  std::vector<double> dq_max;  // rad/s, dof values
};

// One Cartesian motion command: pose, wrench, velocity, acceleration.
struct CartesianCommand {
  std::array<double, kPoseSize> pose{};
  std::array<double, kCartDoF> wrench{};
  std::array<double, kCartDoF> velocity{};
  std::array<double, kCartDoF> acceleration{};
};

// Targets of one pair, kept from cycle to cycle: first robot's, second's,
// and when the cycle that set them read its robots (0: none yet).
struct CartesianPairTargets {
  std::array<double, kPoseSize> first{};
  std::array<double, kPoseSize> second{};
  int64_t read_ns = 0;
};

// Result of one cycle besides the two commands.
struct CartesianStepOutcome {
  // Joint indices at which the velocity guard tripped in this cycle; the
  // caller logs one warning for each and uncouples the pair when non-zero.
  std::size_t guard_trips = 0;
  // Target-jump guard: the target of the first / second robot (the other
  // robot's TCP while coupled, its kept target otherwise) lay further from
  // its own TCP pose than it may travel in 50 ms. That robot's target
  // became its own TCP pose (it holds where it is), both velocities are
  // zero; the caller uncouples the pair and logs once.
  bool first_jump = false;
  bool second_jump = false;
  // The gaps of the first robot that jumped (m, rad).
  double jump_distance_m = 0.0;
  double jump_angle_rad = 0.0;
  bool jumped() const { return first_jump || second_jump; }
};

// What a Cartesian step needs of a robot of `dof` joints: the mode
// RT_CARTESIAN_MOTION_FORCE, `dof` finite joint velocities (the velocity
// guard), a finite TCP pose, TCP velocity and external wrench (the targets,
// their feed-forward and the shaped acceleration). The TCP orientation may
// be scaled: the step decides on the rotation it stands for and streams it
// as reported (the robot normalises it), and the robot client records none
// that lies further than kQuaternionNormTolerance from a unit one.
korvel::vyt_client::SampleNeeds CartesianSampleNeeds(std::size_t dof) noexcept;

// The input record as vyt_client::CheckRobotSamples reads it (its joint
// velocities, TCP pose and velocity, and external wrench).
korvel::vyt_client::SampleView ViewOf(const CartesianRobotInput& in) noexcept;

// Checks both robots' inputs (vyt_client::CheckRobotSamples with
// CartesianSampleNeeds of each robot's DoF): modes first, then operational,
// then the first robot's fields, then the second's; limits whose dq_max does
// not hold their DoF values count as a short sample. Throws
// std::runtime_error "[korvel::vyt::CartesianTeleopLAN]" +
// vyt_client::SampleHaltText naming the robot.
void CheckCartesianPairInputs(const CartesianRobotInput& first, const CartesianRobotInput& second,
                              const CartesianRobotLimits& first_limits,
                              const CartesianRobotLimits& second_limits);

// Velocity guard: the number of joint indices j (each robot over its own
// joints) at which |link_velocity[j]| of the first robot, or else of the
// second, is not within 90 % of its dq_max[j]. A non-finite velocity trips.
std::size_t CountVelocityGuardTrips(const CartesianRobotInput& first,
                                    const CartesianRobotInput& second,
                                    const CartesianRobotLimits& first_limits,
                                    const CartesianRobotLimits& second_limits);

// Acceleration feed-forward of inertia shaping from an external wrench in the
// world frame: wrench[k] / value on every axis whose entry is on, 0 elsewhere.
void ShapeAcceleration(const InertiaShaping& shaping, const std::array<double, kCartDoF>& wrench,
                       std::array<double, kCartDoF>& acceleration);

// One cycle of a pair that passed its gate (initialized, every pair synced):
// checks the inputs, couples the targets while `activated`, shapes, and
// fills both commands (zero wrench). `targets` is updated while coupled.
// Throws std::runtime_error (CheckCartesianPairInputs, a non-finite value in
// a command); nothing is to be streamed then. Last, the target-jump
// guard: a robot whose TCP pose (finite, as checked) lies too far from its
// command's pose gets its TCP pose as target and command pose (see
// CartesianStepOutcome). While coupled, "too far" also
// allows what the two robots' relative TCP velocity explains over the time
// since the previous cycle read them (at most 250 ms): a cycle that comes
// late (a host that held this process up) finds the robots that much
// further apart, which is trailing, not a jump.
CartesianStepOutcome StepCartesianPair(const CartesianRobotInput& first, const CartesianRobotInput& second,
                                       const CartesianRobotLimits& first_limits,
                                       const CartesianRobotLimits& second_limits, bool activated,
                                       const InertiaShaping& shaping, CartesianPairTargets& targets,
                                       CartesianCommand& first_cmd, CartesianCommand& second_cmd);

// A pair's inertia-shaping setting, written by the caller's thread and read
// by the pair's real-time step without a lock: one whole setting per Store
// in a sequence-locked box, so the step never waits and never mixes the
// entries of two writes.
class SharedInertiaShaping {
 public:
  SharedInertiaShaping();
  void Store(const InertiaShaping& shaping);
  // Refreshes `copy` with the newest complete setting. Returns true (a
  // load never fails).
  bool TryLoad(InertiaShaping& copy) const;
  // Refreshes `copy` only when a setting newer than version `seen` was
  // stored since; `seen` becomes the version copied. Returns whether it did.
  bool LoadIfNewer(InertiaShaping& copy, uint64_t& seen) const;

 private:
  struct Record {
    std::array<bool, kCartDoF> on{};
    std::array<double, kCartDoF> value{};
  };
  static void Fill(const Record& r, InertiaShaping& copy);
  korvel::base::SeqlockBox<Record> box_;
};

}  // namespace vyt
}  // namespace korvel
