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
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#include "vyt/joint_wan_link.h"

namespace korvel {
namespace vyt {
namespace detail {

constexpr std::size_t kWanJoints = kJointWanMaxDoF;
constexpr double kWanVelocityGuardRatio = 0.9;  // shown as 90 in the warning

using WanJointArray = std::array<double, kWanJoints>;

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

}  // namespace detail
}  // namespace vyt
}  // namespace korvel
