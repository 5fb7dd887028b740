// The joint-following law of the joint teleoperation controllers, as free
// functions over small records, so that the controllers' 1 ms steps, the
// tests and the benchmarks run the same code. JointTeleopLAN runs it for
// both robots of a pair (each follows the other: StepPair), JointTeleopWAN
// for its one robot, which follows the peer's newest sample (StepWithPeer).
// Nothing here allocates, locks or logs.
//
// One robot R following a sample L (the other robot's, or the peer's), one
// cycle (Follow):
//   coupled (activated): joint j follows L (target := L.q[j], velocity :=
//     L.dq[j]) unless the soft limit holds it, or a value of L is not a
//     finite number; a held joint keeps its target with velocity 0. The
//     soft limit, where it applies, lets joint j follow only while
//     q_min[j] + margin < q[j] < q_max[j] - margin (strict).
//   uncoupled: targets keep their values, velocities are 0.
//   inertia shaping (every cycle): acceleration := tau_ext[j] / w[j] for a
//     shaped joint, 0 otherwise.
// Velocity guard (coupled cycles only): a joint counts when a robot's
// measured velocity is not within kSpeedGuardRatio of its limit; a velocity
// that is not a finite number counts too. The caller ends the coupling on a
// count above 0 (the remaining joints are still coupled in that cycle).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vyt_client/fault_guards.h"
#include "vyt_client/sample_check.h"
#include "zum/realtime.h"

namespace korvel {
namespace zum {
struct RobotInfo;
}
namespace vyt {
namespace joint_law {

constexpr std::size_t kMaxJoints = korvel::zum::kRtMaxJoints;
// The velocity guard's share of a joint's velocity limit as the warnings
// show it (90).
constexpr int kVelocityGuardPercent =
    static_cast<int>(korvel::vyt_client::kSpeedGuardRatio * 100.0 + 0.5);
// The oldest sample the LAN coupling follows. A robot publishes every 1 ms;
// in a cycle whose newest sample of either robot is older than this, the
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

// The limits of `info`'s first DoF joints (at most kMaxJoints; a value the
// info lacks is 0).
JointLimits LimitsOf(const korvel::zum::RobotInfo& info);

// Tuning of a pair as the step sees it in one cycle. Plain data.
struct PairSettings {
  bool soft_limit_on = false;
  double soft_limit_margin = 0.0;  // rad; may be negative
  std::array<bool, kMaxJoints> shaping_on{};
  std::array<double, kMaxJoints> shaping_value{};  // apparent inertia of a shaped joint
};

// The command of one robot. The target persists from cycle to cycle; the
// velocity and the acceleration are rebuilt each cycle. All three hold n
// values (sized once by Resize, never resized by the law), so that they are
// streamed as they are.
struct RobotCommand {
  std::vector<double> target, vel, acc;
  void Resize(std::size_t n);
};

// The commands of a LAN pair (a: first robot, b: second).
struct PairCommands {
  RobotCommand a, b;
  // The targets are where coupling left them (set by a coupled cycle, kept
  // by holding and pausing cycles that leave them as they are). Cleared when
  // a target is set to its robot's own position, and by whoever sets the
  // targets outside the law (Init, SyncPose).
  bool coupled = false;
  // After a coupled step (paused steps aside): when the samples the kept
  // targets came from arrived (B's for A's targets, A's for B's); 0 after
  // any other step. A's next target may lie further on by B's velocity
  // times the time from that arrival to the next sample's (see StepPair).
  int64_t a_from_ns = 0;
  int64_t b_from_ns = 0;
  void Resize(std::size_t n);
};

// The sample a robot follows: positions (rad) and velocities (rad/s) of at
// least as many joints as the robot has.
struct LeaderSample {
  const double* q = nullptr;
  const double* dq = nullptr;
};

// The other robot of a pair as the sample one robot follows.
inline LeaderSample SampleOf(const RobotInput& r) noexcept {
  return {r.link_position.data(), r.link_velocity.data()};
}

// True when a measured joint velocity is over the velocity guard: not
// within kSpeedGuardRatio of the joint's limit. A velocity that is not a
// finite number is over it as well.
inline bool OverVelocityGuard(double dq, double dq_max) noexcept {
  return !(std::fabs(dq) <= korvel::vyt_client::kSpeedGuardRatio * dq_max);
}

// True when the soft limit of `s` lets joint j of a robot at `q` follow: the
// limit is off, or q lies strictly inside its joint range narrowed by the
// margin on both sides.
inline bool SoftLimitLetsFollow(const PairSettings& s, const JointLimits& lim, double q,
                                std::size_t j) noexcept {
  return !s.soft_limit_on ||
         (lim.q_min[j] + s.soft_limit_margin < q && q < lim.q_max[j] - s.soft_limit_margin);
}

// One cycle of robot `r` following `leader` (see the file comment) for the
// cmd.target.size() joints of `cmd`; the soft limit of `s` applies when
// `soft_limit` is set.
void Follow(const RobotInput& r, LeaderSample leader, const JointLimits& lim,
            const PairSettings& s, bool soft_limit, bool activated, RobotCommand& cmd) noexcept;

// Velocity guard of the first n joints of one robot, and of a pair (a joint
// counts once when either robot is over the guard on it).
std::size_t GuardHits(const RobotInput& r, const JointLimits& lim, std::size_t n) noexcept;
std::size_t GuardHits(const RobotInput& a, const JointLimits& lim_a, const RobotInput& b,
                      const JointLimits& lim_b, std::size_t n) noexcept;

struct StepOutcome {
  std::size_t guard_hits = 0;  // joints over the velocity guard this cycle
  // A coupled LAN cycle that would have made a robot's target jump (see
  // StepPair): the robot (0: first, 1: second; -1: none), its first such
  // joint and the jump (rad). Both robots were then commanded to hold where
  // they are; the caller ends the coupling as the velocity guard does.
  int jump_robot = -1;
  int jump_joint = -1;
  double jump_gap = 0.0;
};

// ---------------------------------------------------------------------------
// JointTeleopLAN: a pair on one network, each robot following the other

// The first fault of a pair's samples (kind kOk: none).
using RobotCheck = korvel::vyt_client::SampleFault;

// What a joint step needs of a robot of `n` joints: RT_JOINT_IMPEDANCE, and
// its positions, velocities and external torques, n finite values each
// (nothing of a sample a robot could not have measured is passed on, to the
// other robot or to the peer, or fed forward as an acceleration).
korvel::vyt_client::SampleNeeds JointSampleNeeds(std::size_t n) noexcept;

// The checks of both robots' samples before a pair's step
// (vyt_client::CheckRobotSamples with JointSampleNeeds(n)): each robot's
// mode, A before B, then each one operational, then A's fields, then B's.
RobotCheck CheckRobots(const RobotInput& a, const RobotInput& b, std::size_t n) noexcept;

// JointTeleopLAN's step before anything is computed: std::runtime_error
// "[korvel::vyt::JointTeleopLAN]" + vyt_client::SampleHaltText (naming the
// robot of the fault, `sn_a` or `sn_b`) unless CheckRobots finds none.
void CheckPairSamples(const RobotInput& a, const RobotInput& b, std::size_t n, const std::string& sn_a,
                      const std::string& sn_b);

// One cycle of a pair's law: A follows B under the soft limit, B follows A on
// every joint, while `activated`; holding otherwise; inertia shaping always;
// the velocity guard of both robots. Needs CheckRobots == kOk and commands
// sized n.
//
// No cycle commands a target jump. A step's reach is what a joint travels
// at kSpeedGuardRatio of its velocity limit in vyt_client::kTargetHorizonSec
// (vyt_client::JointTargetJump). While coupled, a robot's new target is a
// jump when it lies beyond reach of its kept target, the one it was last
// streamed (the other robot's samples jumped: a sample from a robot that
// stalled and came back, or an absurd one); right after a coupled step the
// reach is widened by what the other robot's measured velocity (the larger
// of now and then) explains over the time between the arrivals of its two
// samples, at most vyt_client::kMaxExplainedLagNs (this process or the
// samples held up for a while by a slow host: the other robot went on at
// its pace meanwhile, which is no jump). When the kept targets are not
// where coupling left them (`cmd.coupled` false: set by Init or SyncPose,
// or a hold at the robot's own position), beyond reach of the robot's own
// position instead (activation with the arms apart). Then both robots hold
// at their own positions, and the jump is reported. A gap that grows while
// the pair stays coupled (an arm held by a contact, or by the soft limit,
// while the other is pushed on) is not a jump: it is the force each
// operator feels, and the velocity guard watches the motion it may cause.
// While holding, a robot whose kept target lies beyond reach of its own
// position (pushed away by hand, or overshooting after the velocity guard)
// keeps its own position as its target instead, so that a holding robot
// never runs to a far target.
StepOutcome StepPair(const RobotInput& a, const RobotInput& b, const JointLimits& lim_a,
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

// ---------------------------------------------------------------------------
// JointTeleopWAN: one robot following the peer's newest sample

// JointTeleopWAN's step before anything is computed or sent to the peer:
// std::runtime_error "[korvel::vyt::JointTeleopWAN]" +
// vyt_client::SampleHaltText naming robot `sn` unless its sample passes the
// check with JointSampleNeeds(n).
void CheckSideSample(const RobotInput& r, std::size_t n, const std::string& sn);

// This side's robot follows the peer under the soft limit while
// `activated`, with the velocity guard on its own robot. Needs the robot's
// sample checked by the caller (CheckSideSample) and `cmd` sized to its
// joints.
StepOutcome StepWithPeer(const RobotInput& r, LeaderSample peer, const JointLimits& lim,
                         const PairSettings& settings, bool activated, RobotCommand& cmd);

// Why a coupled cycle's command was refused.
enum class Refusal { kNone, kTargetJump, kVelocity, kNotFinite };

struct CommandCheck {
  Refusal why = Refusal::kNone;
  int joint = -1;
  double value = 0.0;  // the refused target's distance (rad) or velocity (rad/s)
  double limit = 0.0;  // what it may be at most
  // A refused target was measured from the target streamed last (else from
  // the robot's position).
  bool from_last_target = false;
};

// What a coupled cycle's targets are measured from. After a coupled cycle
// whose command was sound, the targets it streamed (`last_target`, the peer
// sample it followed), with that sample's velocities and the time from its
// arrival to the arrival of the sample followed now (`lag_ns`); otherwise
// (`last_target` null: an activation, or the cycle after a refusal) the
// robot's position.
struct PeerTrail {
  const double* last_target = nullptr;
  const double* last_velocity = nullptr;
  int64_t lag_ns = 0;
};

// Checks the command of a coupled cycle that follows a sample this side
// does not measure (the peer's), made after the law and before anything is
// streamed; the first refused joint, or why == kNone:
//   - a value of the sample that is not a finite number (never followed);
//   - a target that jumps (vyt_client::JointTargetJump). Measured from the
//     robot's position with the horizon alone when the pair was not coupled
//     until now: a peer that starts far away, or comes back after a stall
//     somewhere else. Measured from the target streamed last while coupled,
//     with the reach widened by what the peer's reported velocity (the
//     larger of the two samples') explains over the lag between the two
//     samples (at most vyt_client::kMaxExplainedLagNs): a healthy peer's
//     samples that a slow link or host held back arrive where its motion
//     took it, while a jump, a foreign client's zeros or a peer that moved
//     without saying so do not. A target the soft limit holds (not the
//     peer's) is checked as well, from the robot's position. A gap that grows while the pair stays coupled (the robot held by
//     a contact, or trailing its target on a slow host) is not a jump: the
//     velocity guard watches the motion it may cause;
//   - a velocity above kSpeedGuardRatio of the joint's limit.
CommandCheck CheckPeerCommand(const RobotInput& r, LeaderSample peer, const JointLimits& lim,
                              const RobotCommand& cmd, const PeerTrail& trail);

}  // namespace joint_law
}  // namespace vyt
}  // namespace korvel
