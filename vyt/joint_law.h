// Joint teleoperation law of one robot pair (A: first robot, B: second), as
// free functions over small records, so that the controller's 1 ms step,
// the tests and the benchmarks run the same code. Nothing here allocates,
// locks or logs.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "zum/realtime.h"

namespace korvel {
namespace vyt {
namespace joint_law {

constexpr std::size_t kMaxJoints = korvel::zum::kRtMaxJoints;
// A joint faster than this share of its velocity limit ends the coupling.
constexpr double kVelocityGuardRatio = 0.9;
// The oldest sample the coupling follows. A robot publishes every 1 ms; in a
// cycle whose newest sample of either robot is older than this, the
// controller pauses the coupling (PauseCoupling) instead of passing on a
// position and a velocity that may no longer be true: a robot whose samples
// stopped leaves the other holding at its last position (not going on at
// its last velocity), and a robot that stalled is not streamed targets to
// catch up on when it comes back. Well above the delays of a healthy link.
constexpr int64_t kRecentSampleNs = 10'000'000;

// What a step reads of one robot (the robot client's real-time record).
using RobotInput = korvel::zum::RtRobotStates;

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

// Inertia shaping of a pair as the caller sets it and the step reads it: one
// word per joint holding the apparent inertia when enabled and 0 when not
// (an enabled value is positive and finite), so that a step always reads a
// joint's flag and value from the same setting, never the flag of one and
// the value of another. Lock-free; Set on the caller's thread, Load on the
// step's.
class InertiaShaping {
 public:
  InertiaShaping() noexcept;
  // Entry j of `entries` (enabled, value) becomes joint j's setting (at most
  // kMaxJoints entries are taken). An enabled value must be positive and
  // finite (the caller checks it).
  void Set(const std::vector<std::pair<bool, double>>& entries) noexcept;
  // Fills the shaping of `settings` for joints 0 .. n-1.
  void Load(PairSettings& settings, std::size_t n) const noexcept;

 private:
  std::array<std::atomic<double>, kMaxJoints> value_;
};

// Commands of one cycle. Targets persist from cycle to cycle; velocities
// and accelerations are rebuilt each cycle. All vectors hold n values
// (sized once, never resized by the law).
struct PairCommands {
  std::vector<double> target_a, target_b;
  std::vector<double> vel_a, vel_b;
  std::vector<double> acc_a, acc_b;
  // The targets are where coupling left them (set by a coupled cycle, kept
  // by holding and pausing cycles that leave them as they are). Cleared when
  // a target is set to its robot's own position, and by whoever sets the
  // targets outside the law (Init, SyncPose).
  bool coupled = false;
  void Resize(std::size_t n);
};

enum class RobotCheck {
  kOk,
  kModeMismatch,     // a robot is not in RT_JOINT_IMPEDANCE
  kNotOperational,   // a robot is not operational
  kShortSample,      // a state vector's length is not n
  kNotFinite,        // a position, velocity or external torque is NaN or infinite
};

// L2 and the sample checks: A before B, mode before operational; the
// lengths of link_position, link_velocity and torque_ext must be n, and
// their values finite (nothing of a sample a robot could not have measured
// is passed on to the other robot).
RobotCheck CheckRobots(const RobotInput& a, const RobotInput& b, std::size_t n);

struct StepOutcome {
  std::size_t guard_hits = 0;  // joints over the velocity guard this cycle
  // A coupled cycle that would have made a robot's target jump (see
  // Compute): the robot (0: first, 1: second; -1: none), its first such
  // joint and the jump (rad). Both robots were then commanded to hold where
  // they are; the caller ends the coupling as the velocity guard does.
  int jump_robot = -1;
  int jump_joint = -1;
  double jump_gap = 0.0;
};

// L3 to L5: coupling while `activated` (soft limit on A, velocity guard),
// holding otherwise, inertia shaping always. Needs CheckRobots == kOk and
// commands sized n.
//
// No cycle commands a target jump. A step's reach is what a joint travels
// at kSpeedGuardRatio of its velocity limit in vyt_client::kTargetHorizonSec
// (vyt_client::JointTargetJump). While coupled, a robot's new target is a
// jump when it lies beyond reach of its kept target, the one it was last
// streamed (the other robot's samples jumped: a sample from a robot that
// stalled and came back, or an absurd one); when the kept targets are not
// where coupling left them (`cmd.coupled` false: set by Init or SyncPose,
// or a hold at the robot's own position), beyond reach of the robot's own
// position instead (activation with the arms apart). Then both robots hold
// at their own positions, and the jump is reported. A gap that grows while the pair stays coupled (an arm
// held by a contact, or by the soft limit, while the other is pushed on) is
// not a jump: it is the force each operator feels, and the velocity guard
// watches the motion it may cause. While holding, a robot whose kept target
// lies beyond reach of its own position (pushed away by hand, or overshooting
// after the velocity guard) keeps its own position as its target instead,
// so that a holding robot never runs to a far target.
StepOutcome Compute(const RobotInput& a, const RobotInput& b, const JointLimits& lim_a,
                    const JointLimits& lim_b, const PairSettings& settings, bool activated,
                    PairCommands& cmd);

// A cycle in which a robot's sample is too old to follow (kRecentSampleNs):
// both robots keep the targets they were streamed last, with no velocity and
// no acceleration (nothing of a sample that may be stale is passed on, and
// nothing is computed from it), whether coupled or not. The targets and the
// coupling state stay as they are, so that a cycle with recent samples goes
// on from them: a gap that the coupling held (a contact) is not taken for a
// jump, while a robot that moved on meanwhile by more than a step's reach
// is.
void PauseCoupling(PairCommands& cmd);

}  // namespace joint_law
}  // namespace vyt
}  // namespace korvel
