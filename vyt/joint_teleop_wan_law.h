// The joint WAN control law as free functions over small fixed-size records,
// so that tests and benchmarks can step it without DDS or a scheduler.
//
// One cycle for this side's robot R and the peer's newest message P:
//   coupled (activated): each joint j follows P (target := P.q[j],
//     velocity := P.dq[j]) unless the soft limit holds it: with the soft
//     limit on, R follows on joint j only while
//     q_min[j] + margin < q[j] < q_max[j] - margin (strict); a held joint
//     keeps its last target with velocity 0. A peer entry that is not a
//     finite number is never followed: that joint holds as well.
//   velocity guard (only while coupled): every joint with
//     |dq[j]| > 0.9 * dq_max[j] counts; the caller deactivates on a count > 0
//     (the remaining joints are still coupled in that cycle).
//   uncoupled: targets keep their values, velocities are 0.
//   inertia shaping (every cycle): a[j] := tau_ext[j] / w[j] for each shaped
//     joint, 0 otherwise.
//
// Checks on a coupled cycle's command (WanCommandOutOfReach), made after the
// law and before anything is streamed; the caller deactivates the coupling
// as the velocity guard does and streams the last sound targets instead:
//   - a target further from the robot's position than the robot travels in
//     kTargetHorizonSec at 90 % of its joint velocity limit
//     (vyt_client::JointTargetJump): a peer that starts far away, jumps, or
//     comes back after a stall somewhere else;
//   - a velocity above 90 % of the joint velocity limit;
//   - a peer value that is not a finite number (never followed: see above).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#include "vyt/joint_wan_link.h"
#include "vyt_client/fault_guards.h"

namespace korvel {
namespace vyt {
namespace detail {

constexpr std::size_t kWanJoints = kJointWanMaxDoF;
constexpr double kWanVelocityGuardRatio = 0.9;  // shown as 90 in the warning

using WanJointArray = std::array<double, kWanJoints>;

// A peer whose messages stop for longer than this (counted in step time, as
// vyt_client::SampleAgeWatch does) has stalled: the robot holds, the
// coupling is switched off on both sides and comes back only by an
// activation. Why 250 ms:
//   - the peer sends every 1 ms; a steady one-way latency, however long,
//     opens no gap between messages, so only a link that stops counts;
//   - a lost TCP segment holds back everything behind it for about one
//     round trip (the stream is in order): a link of up to ~100 ms one way
//     bridges a loss without a deactivation;
//   - when messages come back, what was queued arrives at once: the target
//     leaps by the peer's motion during the gap. At an operator's normal
//     0.4 rad/s, 250 ms is 0.1 rad, about the target-jump reach (0.09 rad
//     for a 2 rad/s joint), which refuses any larger leap anyway: a longer
//     bound would bridge nothing more for a moving peer, a shorter one
//     would deactivate on routine retransmissions;
//   - during the gap the robot holds its target (the peer's velocity is
//     dropped after kWanPeerVelocityAgeNs), so it travels a few mm at most.
constexpr int64_t kWanPeerStallBoundNs = 250'000'000;
// The peer's velocity is followed only while its newest message is at most
// this old (the robots' own stale-sample bound); older, the target is held
// at rest.
constexpr int64_t kWanPeerVelocityAgeNs = korvel::vyt_client::kStaleSampleBoundNs;
// Coupled cycles with a sound command after which a refused command is
// logged again (1 s): a peer that keeps sending refused values logs once.
constexpr int64_t kWanRefusalEpisodeCycles = 1000;

// This side's robot in one cycle (first n entries used).
struct WanRobotInput {
  std::size_t n = 0;
  WanJointArray q{};        // link_position, rad
  WanJointArray dq{};       // link_velocity, rad/s
  WanJointArray tau_ext{};  // torque_ext, Nm
};

// The robot's fixed limits, copied once from its RobotInfo.
struct WanJointLimits {
  WanJointArray q_min{};
  WanJointArray q_max{};
  WanJointArray dq_max{};
};

// Settings and persistent targets of the law.
struct WanLawState {
  WanJointArray targets{};  // rad, streamed every cycle
  bool soft_limit_on = false;
  double soft_limit_margin = 0.0;  // rad, sign kept
  std::array<std::pair<bool, double>, kWanJoints> shaping{};  // (on, apparent inertia)
};

// What one cycle streams besides the targets.
struct WanLawOutput {
  WanJointArray v{};
  WanJointArray a{};
  int joints_over_guard = 0;
};

// Whether joint j of R may follow the peer under the soft limit.
inline bool WanJointFollows(const WanLawState& s, const WanJointLimits& lim, double q, std::size_t j) {
  if (!s.soft_limit_on) return true;
  return lim.q_min[j] + s.soft_limit_margin < q && q < lim.q_max[j] - s.soft_limit_margin;
}

// One cycle of the law (see the file comment). Writes s.targets and out.
inline void WanLawStep(const WanRobotInput& in, const WanJointLimits& lim, const PeerSample& peer,
                       bool activated, WanLawState& s, WanLawOutput& out) {
  out.joints_over_guard = 0;
  for (std::size_t j = 0; j < in.n; ++j) {
    out.v[j] = 0.0;
    if (activated) {
      const double pq = peer.positions[j];
      const double pdq = peer.velocities[j];
      if (WanJointFollows(s, lim, in.q[j], j) && std::isfinite(pq) && std::isfinite(pdq)) {
        s.targets[j] = pq;
        out.v[j] = pdq;
      }
      if (std::fabs(in.dq[j]) > kWanVelocityGuardRatio * lim.dq_max[j]) ++out.joints_over_guard;
    }
    out.a[j] = s.shaping[j].first ? in.tau_ext[j] / s.shaping[j].second : 0.0;
  }
}

// Why a coupled cycle's command was refused.
enum class WanRefusal { kNone, kTargetJump, kVelocity, kNotFinite };

struct WanCommandCheck {
  WanRefusal why = WanRefusal::kNone;
  int joint = -1;
  double value = 0.0;  // the refused target's distance (rad) or velocity (rad/s)
  double limit = 0.0;  // what it may be at most
};

// Checks the command of a coupled cycle (see the file comment): the first
// refused joint, or why == kNone.
inline WanCommandCheck WanCommandOutOfReach(const WanRobotInput& in, const WanJointLimits& lim,
                                            const PeerSample& peer, const WanLawState& s,
                                            const WanLawOutput& out) {
  WanCommandCheck c;
  for (std::size_t j = 0; j < in.n; ++j) {
    if (!std::isfinite(peer.positions[j]) || !std::isfinite(peer.velocities[j])) {
      c.why = WanRefusal::kNotFinite;
      c.joint = static_cast<int>(j);
      return c;
    }
  }
  const int jump = korvel::vyt_client::JointTargetJump(s.targets.data(), in.q.data(), lim.dq_max.data(), in.n);
  if (jump >= 0) {
    const auto j = static_cast<std::size_t>(jump);
    c.why = WanRefusal::kTargetJump;
    c.joint = jump;
    c.value = std::fabs(s.targets[j] - in.q[j]);
    c.limit = korvel::vyt_client::kSpeedGuardRatio * lim.dq_max[j] * korvel::vyt_client::kTargetHorizonSec;
    return c;
  }
  for (std::size_t j = 0; j < in.n; ++j) {
    const double limit = korvel::vyt_client::kSpeedGuardRatio * lim.dq_max[j];
    if (!(std::fabs(out.v[j]) <= limit)) {
      c.why = WanRefusal::kVelocity;
      c.joint = static_cast<int>(j);
      c.value = out.v[j];
      c.limit = limit;
      return c;
    }
  }
  return c;
}

}  // namespace detail
}  // namespace vyt
}  // namespace korvel
