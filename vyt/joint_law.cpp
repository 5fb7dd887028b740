#include "vyt/joint_law.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "zum/robot.h"

namespace korvel {
namespace vyt {
namespace joint_law {

JointLimits LimitsOf(const korvel::zum::RobotInfo& info) {
  JointLimits lim;
  lim.n = info.DoF;
  for (std::size_t j = 0; j < info.DoF && j < kMaxJoints; ++j) {
    lim.q_min[j] = j < info.q_min.size() ? info.q_min[j] : 0.0;
    lim.q_max[j] = j < info.q_max.size() ? info.q_max[j] : 0.0;
    lim.dq_max[j] = j < info.dq_max.size() ? info.dq_max[j] : 0.0;
  }
  return lim;
}

void RobotCommand::Resize(std::size_t n) {
  target.assign(n, 0.0);
  vel.assign(n, 0.0);
  acc.assign(n, 0.0);
}

void PairCommands::Resize(std::size_t n) {
  a.Resize(n);
  b.Resize(n);
  coupled = false;
  a_from_ns = b_from_ns = 0;
}

// ---------------------------------------------------------------------------
// The law of one robot

void Follow(const RobotInput& r, LeaderSample leader, const JointLimits& lim,
            const PairSettings& s, bool soft_limit, bool activated, RobotCommand& cmd) noexcept {
  const std::size_t n = cmd.target.size();
  for (std::size_t j = 0; j < n; ++j) {
    cmd.vel[j] = 0.0;
    if (activated) {
      const double q = leader.q[j];
      const double dq = leader.dq[j];
      if ((!soft_limit || SoftLimitLetsFollow(s, lim, r.link_position[j], j)) &&
          std::isfinite(q) && std::isfinite(dq)) {
        cmd.target[j] = q;
        cmd.vel[j] = dq;
      }
    }
    cmd.acc[j] = s.shaping_on[j] ? r.torque_ext[j] / s.shaping_value[j] : 0.0;
  }
}

std::size_t GuardHits(const RobotInput& r, const JointLimits& lim, std::size_t n) noexcept {
  std::size_t hits = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (OverVelocityGuard(r.link_velocity[j], lim.dq_max[j])) ++hits;
  }
  return hits;
}

std::size_t GuardHits(const RobotInput& a, const JointLimits& lim_a, const RobotInput& b,
                      const JointLimits& lim_b, std::size_t n) noexcept {
  std::size_t hits = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (OverVelocityGuard(a.link_velocity[j], lim_a.dq_max[j]) ||
        OverVelocityGuard(b.link_velocity[j], lim_b.dq_max[j])) {
      ++hits;
    }
  }
  return hits;
}

// ---------------------------------------------------------------------------
// JointTeleopLAN

namespace {

// The robot holds where it is: its own position as the target, at rest.
void HoldHere(const RobotInput& r, RobotCommand& cmd) {
  for (std::size_t j = 0; j < cmd.target.size(); ++j) {
    cmd.target[j] = r.link_position[j];
    cmd.vel[j] = 0.0;
  }
}

// True when a kept target of `cmd` lies beyond a step's reach of the robot.
bool TargetFarFromRobot(const RobotCommand& cmd, const RobotInput& r, const JointLimits& lim) {
  return korvel::vyt_client::JointTargetJump(cmd.target.data(), r.link_position.data(),
                                             lim.dq_max.data(), cmd.target.size()) >= 0;
}

// True when `target` for joint j lies beyond a step's reach of `from`,
// widened by `speed` over `lag_ns`.
bool JointJumps(double target, double from, const JointLimits& lim, std::size_t j, double speed = 0.0,
                int64_t lag_ns = 0) {
  return korvel::vyt_client::JointTargetJump(&target, &from, &lim.dq_max[j], 1, &speed, lag_ns) >= 0;
}

// The time between the arrival of the sample a kept target came from and
// the arrival of `leader`'s newest one (0: no coupled step before).
int64_t LagSince(int64_t from_ns, const RobotInput& leader) {
  return from_ns > 0 ? leader.arrival_ns - from_ns : 0;
}

// The first joint of a coupled cycle whose new target would jump (see
// StepPair), A before B on each joint; measured before the targets move.
void FindJump(const RobotInput& a, const RobotInput& b, const JointLimits& lim_a,
              const JointLimits& lim_b, const PairSettings& s, const PairCommands& cmd,
              StepOutcome& out) {
  const int64_t lag_a = cmd.coupled ? LagSince(cmd.a_from_ns, b) : 0;
  const int64_t lag_b = cmd.coupled ? LagSince(cmd.b_from_ns, a) : 0;
  for (std::size_t j = 0; j < cmd.a.target.size(); ++j) {
    const double qa = a.link_position[j];
    const double qb = b.link_position[j];
    // A new target is measured from the last one streamed, or from the
    // robot itself when the pair was holding until now. A joint the soft
    // limit holds gets no new target.
    const double from_a = cmd.coupled ? cmd.a.target[j] : qa;
    const double from_b = cmd.coupled ? cmd.b.target[j] : qb;
    // What the other robot's own motion explains of the leap.
    const double speed_a = std::max(std::fabs(b.link_velocity[j]), std::fabs(cmd.a.vel[j]));
    const double speed_b = std::max(std::fabs(a.link_velocity[j]), std::fabs(cmd.b.vel[j]));
    if (SoftLimitLetsFollow(s, lim_a, qa, j) && JointJumps(qb, from_a, lim_a, j, speed_a, lag_a)) {
      out.jump_robot = 0;
      out.jump_joint = static_cast<int>(j);
      out.jump_gap = std::fabs(qb - from_a);
      return;
    }
    if (JointJumps(qa, from_b, lim_b, j, speed_b, lag_b)) {
      out.jump_robot = 1;
      out.jump_joint = static_cast<int>(j);
      out.jump_gap = std::fabs(qa - from_b);
      return;
    }
  }
}

}  // namespace

korvel::vyt_client::SampleNeeds JointSampleNeeds(std::size_t n) noexcept {
  return {korvel::zum::Mode::RT_JOINT_IMPEDANCE, n, korvel::vyt_client::kJointSampleFields};
}

RobotCheck CheckRobots(const RobotInput& a, const RobotInput& b, std::size_t n) noexcept {
  using korvel::vyt_client::ViewOf;
  const korvel::vyt_client::RobotUnderCheck pair[] = {{ViewOf(a), JointSampleNeeds(n)},
                                                       {ViewOf(b), JointSampleNeeds(n)}};
  return korvel::vyt_client::CheckRobotSamples(pair, 2);
}

void CheckPairSamples(const RobotInput& a, const RobotInput& b, std::size_t n, const std::string& sn_a,
                      const std::string& sn_b) {
  const RobotCheck f = CheckRobots(a, b, n);
  if (!f) return;
  throw std::runtime_error(korvel::vyt_client::SampleHaltText("[korvel::vyt::JointTeleopLAN]",
                                                              korvel::vyt_client::kStepHaltTexts, f,
                                                              f.robot == 0 ? sn_a : sn_b));
}

void CheckSideSample(const RobotInput& r, std::size_t n, const std::string& sn) {
  const RobotCheck f = korvel::vyt_client::CheckRobotSample(korvel::vyt_client::ViewOf(r), JointSampleNeeds(n));
  if (!f) return;
  throw std::runtime_error(korvel::vyt_client::SampleHaltText("[korvel::vyt::JointTeleopWAN]",
                                                              korvel::vyt_client::kStepHaltTexts, f, sn));
}

StepOutcome StepPair(const RobotInput& a, const RobotInput& b, const JointLimits& lim_a,
                     const JointLimits& lim_b, const PairSettings& s, bool activated,
                     PairCommands& cmd) {
  StepOutcome out;
  if (activated) FindJump(a, b, lim_a, lim_b, s, cmd, out);
  // A follows B under the soft limit; B follows A on every joint.
  Follow(a, SampleOf(b), lim_a, s, true, activated, cmd.a);
  Follow(b, SampleOf(a), lim_b, s, false, activated, cmd.b);
  if (activated) {
    out.guard_hits = GuardHits(a, lim_a, b, lim_b, cmd.a.target.size());
    cmd.coupled = true;
    cmd.a_from_ns = b.arrival_ns;
    cmd.b_from_ns = a.arrival_ns;
    if (out.jump_robot >= 0) {
      // Neither robot runs to a far target: the pair holds where it is.
      HoldHere(a, cmd.a);
      HoldHere(b, cmd.b);
      cmd.coupled = false;
      cmd.a_from_ns = cmd.b_from_ns = 0;
    }
  } else {
    cmd.a_from_ns = cmd.b_from_ns = 0;
    // Holding: a kept target that the robot is far away from is given up
    // for the robot's own position.
    if (TargetFarFromRobot(cmd.a, a, lim_a)) {
      HoldHere(a, cmd.a);
      cmd.coupled = false;
    }
    if (TargetFarFromRobot(cmd.b, b, lim_b)) {
      HoldHere(b, cmd.b);
      cmd.coupled = false;
    }
  }
  return out;
}

void PauseCoupling(PairCommands& cmd) {
  for (RobotCommand* c : {&cmd.a, &cmd.b}) {
    for (std::size_t j = 0; j < c->target.size(); ++j) {
      c->vel[j] = 0.0;
      c->acc[j] = 0.0;
    }
  }
}

// ---------------------------------------------------------------------------
// JointTeleopWAN

StepOutcome StepWithPeer(const RobotInput& r, LeaderSample peer, const JointLimits& lim,
                         const PairSettings& s, bool activated, RobotCommand& cmd) {
  StepOutcome out;
  Follow(r, peer, lim, s, true, activated, cmd);
  if (activated) out.guard_hits = GuardHits(r, lim, cmd.target.size());
  return out;
}

CommandCheck CheckPeerCommand(const RobotInput& r, LeaderSample peer, const JointLimits& lim,
                              const RobotCommand& cmd, const PeerTrail& trail) {
  CommandCheck c;
  const std::size_t n = cmd.target.size();
  for (std::size_t j = 0; j < n; ++j) {
    if (!std::isfinite(peer.q[j]) || !std::isfinite(peer.dq[j])) {
      c.why = Refusal::kNotFinite;
      c.joint = static_cast<int>(j);
      return c;
    }
  }
  const bool coupled = trail.last_target != nullptr && trail.last_velocity != nullptr;
  for (std::size_t j = 0; j < n; ++j) {
    // A joint that follows the peer goes on from its last target; one the
    // soft limit holds (its target is not the peer's) is measured from the
    // robot, which may have been pushed away from it.
    const bool trails = coupled && cmd.target[j] == peer.q[j];
    const double from = trails ? trail.last_target[j] : r.link_position[j];
    const double speed = trails ? std::max(std::fabs(peer.dq[j]), std::fabs(trail.last_velocity[j])) : 0.0;
    const int64_t lag = trails ? trail.lag_ns : 0;
    if (korvel::vyt_client::JointTargetJump(&cmd.target[j], &from, &lim.dq_max[j], 1, &speed, lag) >= 0) {
      c.why = Refusal::kTargetJump;
      c.joint = static_cast<int>(j);
      c.value = std::fabs(cmd.target[j] - from);
      c.limit = korvel::vyt_client::JointTargetReach(lim.dq_max[j], speed, lag);
      c.from_last_target = trails;
      return c;
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (OverVelocityGuard(cmd.vel[j], lim.dq_max[j])) {
      c.why = Refusal::kVelocity;
      c.joint = static_cast<int>(j);
      c.value = cmd.vel[j];
      c.limit = korvel::vyt_client::kSpeedGuardRatio * lim.dq_max[j];
      return c;
    }
  }
  return c;
}

}  // namespace joint_law
}  // namespace vyt
}  // namespace korvel
