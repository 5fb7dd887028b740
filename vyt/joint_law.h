// Joint teleoperation law of one robot pair (A: first robot, B: second), as
// free functions over small records, so that the controller's 1 ms step,
// the tests and the benchmarks run the same code. Nothing here allocates,
// locks or logs.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "zum/zum_impl/realtime_states_sub.h"

namespace korvel {
namespace vyt {
namespace joint_law {

constexpr std::size_t kMaxJoints = korvel::zum_impl::kRtMaxJoints;
// A joint faster than this share of its velocity limit ends the coupling.
constexpr double kVelocityGuardRatio = 0.9;

// What a step reads of one robot (the robot client's real-time record).
using RobotInput = korvel::zum_impl::RtRobotStates;

// Joint limits of one robot, copied from its RobotInfo once.
struct JointLimits {
  std::size_t n = 0;
  std::array<double, kMaxJoints> q_min{};
  std::array<double, kMaxJoints> q_max{};
  std::array<double, kMaxJoints> dq_max{};
};

// Tuning of a pair as the step sees it in one cycle.
struct PairSettings {
  bool soft_limit_on = false;
  double soft_limit_margin = 0.0;  // rad; may be negative
  std::array<bool, kMaxJoints> shaping_on{};
  std::array<double, kMaxJoints> shaping_value{};
};

// Commands of one cycle. Targets persist from cycle to cycle; velocities
// and accelerations are rebuilt each cycle. All vectors hold n values
// (sized once, never resized by the law).
struct PairCommands {
  std::vector<double> target_a, target_b;
  std::vector<double> vel_a, vel_b;
  std::vector<double> acc_a, acc_b;
  void Resize(std::size_t n);
};

enum class RobotCheck {
  kOk,
  kModeMismatch,     // a robot is not in RT_JOINT_IMPEDANCE
  kNotOperational,   // a robot is not operational
  kShortSample,      // a state vector's length is not n
};

// L2 and the length check: A before B, mode before operational; the
// lengths of link_position, link_velocity and torque_ext must be n.
RobotCheck CheckRobots(const RobotInput& a, const RobotInput& b, std::size_t n);

struct StepOutcome {
  std::size_t guard_hits = 0;  // joints over the velocity guard this cycle
};

// L3 to L5: coupling while `activated` (soft limit on A, velocity guard),
// holding otherwise, inertia shaping always. Needs CheckRobots == kOk and
// commands sized n.
StepOutcome Compute(const RobotInput& a, const RobotInput& b, const JointLimits& lim_a,
                    const JointLimits& lim_b, const PairSettings& settings, bool activated,
                    PairCommands& cmd);

}  // namespace joint_law
}  // namespace vyt
}  // namespace korvel
