// The joint-following law stepped on its own (no DDS, no scheduler), as
// both joint controllers run it: JointTeleopLAN for a pair whose robots
// follow each other (StepPair), JointTeleopWAN for one robot that follows
// the peer's newest sample (StepWithPeer, CheckPeerCommand). Coupling,
// holding, soft limit, velocity guard and inertia shaping are checked for
// both from one table each; then the target-jump guard, the paused
// coupling and the sample checks of the pair, and the command checks of
// the WAN side.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vyt/joint_law.h"

namespace jl = korvel::vyt::joint_law;
using korvel::zum::Mode;

namespace {

constexpr std::size_t kN = 7;
constexpr double kDeg = M_PI / 180.0;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

jl::RobotInput Robot(double q0, double dq0 = 0.0) {
  jl::RobotInput r;
  r.mode = Mode::RT_JOINT_IMPEDANCE;
  r.operational = true;
  r.n_link_position = r.n_link_velocity = r.n_torque_ext = kN;
  for (std::size_t j = 0; j < kN; ++j) {
    r.link_position[j] = q0 + 0.1 * j;
    r.link_velocity[j] = dq0;
  }
  return r;
}

jl::JointLimits Limits(double dq_max) {
  jl::JointLimits l;
  l.n = kN;
  for (std::size_t j = 0; j < kN; ++j) {
    l.q_min[j] = -2.0;
    l.q_max[j] = 2.0;
    l.dq_max[j] = dq_max;
  }
  return l;
}

// Within reach of a pair's robot (1 rad/s): a target up to 0.9 * 1.0 rad/s
// * 50 ms = 0.045 rad from its robot's position is streamed; further is a
// jump.
constexpr double kReach = 0.045;

// A LAN pair: two arms a little apart, as a coupled pair is.
struct Pair {
  jl::RobotInput a = Robot(0.0), b = Robot(0.02);
  jl::JointLimits lim = Limits(1.0);
  jl::PairSettings s;
  jl::PairCommands cmd;
  Pair() {
    cmd.Resize(kN);
    for (std::size_t j = 0; j < kN; ++j) {
      // Last coupled (or initial) targets, near each robot.
      cmd.a.target[j] = a.link_position[j] + 0.01;
      cmd.b.target[j] = b.link_position[j] - 0.01;
    }
  }
  jl::StepOutcome Step(bool activated) { return jl::StepPair(a, b, lim, lim, s, activated, cmd); }
};

// One WAN side: its robot, and the peer's newest sample far from it (the
// law itself does not look at the distance; CheckPeerCommand does).
struct Side {
  jl::RobotInput r = Robot(0.0);
  jl::JointLimits lim = Limits(2.0);
  std::array<double, kN> peer_q{}, peer_dq{};
  jl::PairSettings s;
  jl::RobotCommand cmd;
  Side() {
    cmd.Resize(kN);
    for (std::size_t j = 0; j < kN; ++j) {
      peer_q[j] = 1.0 + static_cast<double>(j);
      peer_dq[j] = -0.5 * static_cast<double>(j);
      cmd.target[j] = -1.0;
    }
  }
  jl::LeaderSample Peer() const { return {peer_q.data(), peer_dq.data()}; }
  jl::StepOutcome Step(bool activated) { return jl::StepWithPeer(r, Peer(), lim, s, activated, cmd); }
  // Where the targets are measured from (empty: the robot's position).
  jl::PeerTrail trail;
  jl::CommandCheck Check() const { return jl::CheckPeerCommand(r, Peer(), lim, cmd, trail); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Both controllers

TEST(JointLaw, CoupledFollowsUncoupledHolds) {
  // LAN: each robot follows the other.
  Pair p;
  p.a.link_velocity[2] = 0.3;
  p.b.link_velocity[4] = -0.2;
  EXPECT_EQ(p.Step(true).guard_hits, 0u);
  for (std::size_t j = 0; j < kN; ++j) {
    EXPECT_EQ(p.cmd.a.target[j], p.b.link_position[j]);
    EXPECT_EQ(p.cmd.b.target[j], p.a.link_position[j]);
    EXPECT_EQ(p.cmd.a.vel[j], p.b.link_velocity[j]);
    EXPECT_EQ(p.cmd.b.vel[j], p.a.link_velocity[j]);
    EXPECT_EQ(p.cmd.a.acc[j], 0.0);
  }
  // Uncoupled, the kept targets stay, at rest; even a fast joint trips
  // nothing.
  Pair h;
  h.a.link_velocity[1] = 5.0;
  EXPECT_EQ(h.Step(false).guard_hits, 0u);
  for (std::size_t j = 0; j < kN; ++j) {
    EXPECT_EQ(h.cmd.a.target[j], h.a.link_position[j] + 0.01);
    EXPECT_EQ(h.cmd.b.target[j], h.b.link_position[j] - 0.01);
    EXPECT_EQ(h.cmd.a.vel[j], 0.0);
    EXPECT_EQ(h.cmd.b.vel[j], 0.0);
  }

  // WAN: the robot follows the peer's sample.
  Side w;
  EXPECT_EQ(w.Step(true).guard_hits, 0u);
  for (std::size_t j = 0; j < kN; ++j) {
    EXPECT_EQ(w.cmd.target[j], w.peer_q[j]);
    EXPECT_EQ(w.cmd.vel[j], w.peer_dq[j]);
    EXPECT_EQ(w.cmd.acc[j], 0.0);
  }
  // Uncoupled: the targets stay where the last coupled cycle left them.
  for (std::size_t j = 0; j < kN; ++j) w.peer_q[j] = 9.0;
  w.r.link_velocity[1] = 5.0;
  EXPECT_EQ(w.Step(false).guard_hits, 0u);
  for (std::size_t j = 0; j < kN; ++j) {
    EXPECT_EQ(w.cmd.target[j], 1.0 + static_cast<double>(j));
    EXPECT_EQ(w.cmd.vel[j], 0.0);
  }
}

// The velocity guard, one rule for both controllers: a joint whose measured
// velocity is not within 90 % of its limit counts, and so does a velocity
// that is not a finite number; only coupled cycles count. JointTeleopLAN
// watches both robots of the pair, JointTeleopWAN its own robot. The cycle
// that counts still couples every joint whose values are finite.
TEST(JointLaw, VelocityGuardOfBothControllers) {
  struct Row {
    const char* what;
    double ratio5;  // joint 5's velocity as a share of its limit
    double ratio1;  // joint 1's
    bool activated;
    std::size_t hits;
  };
  const std::vector<Row> rows = {
      {"at 90 %", 0.9, 0.0, true, 0},
      {"at -90 %", -0.9, 0.0, true, 0},
      {"above 90 %", 0.91, 0.0, true, 1},
      {"below -90 %", -0.91, 0.0, true, 1},
      {"NaN", kNaN, 0.0, true, 1},
      {"infinite", kInf, 0.0, true, 1},
      {"minus infinite", -kInf, 0.0, true, 1},
      {"two joints, one count each", 0.95, -0.99, true, 2},
      {"NaN and above on two joints", kNaN, 0.95, true, 2},
      {"uncoupled: nothing counts", 5.0, kNaN, false, 0},
  };
  enum Who { kLanFirst, kLanSecond, kWan };
  for (const Row& row : rows) {
    for (const Who who : {kLanFirst, kLanSecond, kWan}) {
      SCOPED_TRACE(std::string(row.what) +
                   (who == kLanFirst ? " (LAN, first robot)" : who == kLanSecond ? " (LAN, second robot)" : " (WAN)"));
      if (who == kWan) {
        Side w;
        w.r.link_velocity[5] = row.ratio5 * w.lim.dq_max[5];
        w.r.link_velocity[1] = row.ratio1 * w.lim.dq_max[1];
        EXPECT_EQ(w.Step(row.activated).guard_hits, row.hits);
        EXPECT_EQ(w.cmd.target[6], row.activated ? w.peer_q[6] : -1.0);
      } else {
        Pair p;
        jl::RobotInput& r = who == kLanFirst ? p.a : p.b;
        r.link_velocity[5] = row.ratio5 * p.lim.dq_max[5];
        r.link_velocity[1] = row.ratio1 * p.lim.dq_max[1];
        const jl::PairCommands kept = p.cmd;
        EXPECT_EQ(p.Step(row.activated).guard_hits, row.hits);
        EXPECT_EQ(p.cmd.a.target[6], row.activated ? p.b.link_position[6] : kept.a.target[6]);
        EXPECT_EQ(p.cmd.b.target[6], row.activated ? p.a.link_position[6] : kept.b.target[6]);
      }
    }
  }
  // A joint on which both robots of a pair are over the guard counts once.
  for (const double second : {0.95, kNaN}) {
    Pair p;
    p.a.link_velocity[5] = 0.95;
    p.b.link_velocity[5] = second;
    EXPECT_EQ(p.Step(true).guard_hits, 1u) << second;
  }
}

// The soft limit holds a joint inside the margin of its limits (strict
// comparisons; a negative margin widens the band): the first robot of a LAN
// pair (the second follows on every joint), and a WAN side's robot.
TEST(JointLaw, SoftLimitHoldsJointsInsideTheMargin) {
  struct Row {
    const char* what;
    double margin_deg;
    double q3;  // the held robot's joint 3
    bool follows;
  };
  const std::vector<Row> rows = {
      {"inside the band", 10.0, 2.0 - 11 * kDeg, true},
      {"just inside the band", 10.0, 2.0 - 10 * kDeg - 1e-3, true},
      {"within 10 deg of the upper limit", 10.0, 2.0 - 9 * kDeg, false},
      {"just within the margin", 10.0, 2.0 - 10 * kDeg + 1e-6, false},
      {"exactly at the upper band edge (strict)", 10.0, 2.0 - 10 * kDeg, false},
      {"exactly at the lower band edge (strict)", 10.0, -2.0 + 10 * kDeg, false},
      {"within 10 deg of the lower limit", 10.0, -2.0 + 9 * kDeg, false},
      {"negative margin widens the band", -5.0, 2.0 + 4 * kDeg, true},
      {"negative margin, just beyond the limit", -5.0, 2.0 + 0.01, true},
      {"off", 0.0, 1.99, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    jl::PairSettings s;
    s.soft_limit_on = std::fabs(row.margin_deg) > 2.220446049250313e-16;
    s.soft_limit_margin = row.margin_deg * kDeg;

    Pair p;
    p.s = s;
    p.a.link_position[3] = row.q3;
    p.b.link_position[3] = row.q3 + 0.01;  // B leads A a little
    p.cmd.a.target[3] = row.q3 - 0.01;     // where A was last coupled
    p.b.link_velocity[3] = 0.2;
    EXPECT_EQ(p.Step(true).jump_robot, -1);
    EXPECT_EQ(p.cmd.a.target[3], row.follows ? p.b.link_position[3] : row.q3 - 0.01);
    EXPECT_EQ(p.cmd.a.vel[3], row.follows ? 0.2 : 0.0);
    EXPECT_EQ(p.cmd.b.target[3], row.q3) << "B follows whatever the soft limit";
    EXPECT_EQ(p.cmd.a.target[2], p.b.link_position[2]) << "other joints follow";

    Side w;
    w.s = s;
    w.r.link_position[3] = row.q3;
    w.Step(true);
    EXPECT_EQ(w.cmd.target[3], row.follows ? w.peer_q[3] : -1.0);
    EXPECT_EQ(w.cmd.vel[3], row.follows ? w.peer_dq[3] : 0.0);
    EXPECT_EQ(w.cmd.target[2], w.peer_q[2]) << "other joints follow";
  }
}

TEST(JointLaw, InertiaShapingInEveryCycle) {
  for (const bool activated : {true, false}) {
    SCOPED_TRACE(activated ? "coupled" : "uncoupled");
    jl::PairSettings s;
    s.shaping_on[1] = true;
    s.shaping_value[1] = 2.0;

    Pair p;
    p.s = s;
    p.a.torque_ext[1] = 3.0;
    p.b.torque_ext[1] = -1.0;
    p.a.torque_ext[2] = 3.0;  // shaping off: no acceleration
    p.Step(activated);
    EXPECT_EQ(p.cmd.a.acc[1], 1.5);
    EXPECT_EQ(p.cmd.b.acc[1], -0.5);
    EXPECT_EQ(p.cmd.a.acc[2], 0.0);

    Side w;
    w.s = s;
    w.r.torque_ext[1] = 3.0;
    w.r.torque_ext[2] = 5.0;
    w.Step(activated);
    EXPECT_EQ(w.cmd.acc[1], 1.5);
    EXPECT_EQ(w.cmd.acc[2], 0.0) << "shaping off";
  }
}

// ---------------------------------------------------------------------------
// JointTeleopLAN: the pair

// No target jump is streamed; a target moves by at most a step's reach
// (0.045 rad here) from the last one streamed, or, in the first coupled
// cycle after holding, lies within reach of its robot. On a jump both robots
// hold where they are and the jump is reported (the controller ends the
// coupling). Holding, a robot far from its kept target keeps its own position
// instead. Hand-made records, as after a stall of one robot while the
// operator moved the other.
TEST(JointLaw, PairTargetJumpGuard) {
  struct Case {
    const char* what;
    bool activated;
    bool was_coupled;   // the last cycle coupled the pair
    double gap_b3;      // B's joint 3 ahead of A's (A's is 0.3) ...
    double moved_b3;    // ... and how far it moved since the last cycle
    double push_a5;     // A's joint 5 moved away from its kept target
    double dq_max_b;    // B's velocity limit on every joint
    int jump_robot;     // reported (coupled cycles only)
    bool holds_here_a;  // A's target is A's own position
    bool holds_here_b;  // B's target is B's own position
  } cases[] = {
      {"coupled, following", true, true, 0.02, 0.001, 0.0, 1.0, -1, false, false},
      // An arm held by a contact while the other is pushed on: the gap grew
      // while coupled; it is the force both operators feel.
      {"coupled, held apart by a contact", true, true, 0.4, 0.001, 0.0, 1.0, -1, false, false},
      {"coupled, B's sample moved on by a step's reach", true, true, 0.4, kReach - 1e-9, 0.0, 1.0, -1,
       false, false},
      // The follower stalled (or sent an absurd sample) while the leader
      // moved: its sample came back 0.6 rad further on.
      {"coupled, B's sample jumped", true, true, 0.6, 0.6, 0.0, 1.0, 0, true, true},
      {"coupled, B's sample just beyond a step's reach", true, true, 0.4, kReach + 1e-6, 0.0, 1.0, 0,
       true, true},
      // A jump of A's sample matters to B by B's own reach (0.5 rad/s:
      // 0.0225 rad) although it is within A's.
      {"coupled, A's sample jumped for the slower B", true, true, 0.02, -0.03, 0.0, 0.5, 1, true,
       true},
      {"activation with the arms close", true, false, kReach - 1e-9, 0.0, 0.0, 1.0, -1, false, false},
      {"activation with the arms apart", true, false, kReach + 1e-6, 0.0, 0.0, 1.0, 0, true, true},
      // A's kept target is 0.01 rad ahead of it; pushing A on by x leaves
      // it |0.01 - x| away.
      {"holding, within reach", false, false, 0.0, 0.0, kReach + 0.01 - 1e-9, 1.0, -1, false, false},
      {"holding, A pushed far from its kept target", false, true, 0.0, 0.0, 0.3, 1.0, -1, true, false},
  };
  for (const auto& c : cases) {
    Pair f;
    jl::JointLimits lim_b = Limits(c.dq_max_b);
    // Last cycle's records and the targets streamed in it.
    f.a.link_position[3] = 0.3;
    f.b.link_position[3] = 0.3 + c.gap_b3 - c.moved_b3;
    if (c.was_coupled) {
      for (std::size_t j = 0; j < kN; ++j) {
        f.cmd.a.target[j] = f.b.link_position[j];
        f.cmd.b.target[j] = f.a.link_position[j];
      }
    }
    f.cmd.coupled = c.was_coupled;
    // This cycle's records.
    if (c.moved_b3 < 0) {
      f.a.link_position[3] -= c.moved_b3;  // A's sample moved on instead
      f.b.link_position[3] -= c.moved_b3;
    } else {
      f.b.link_position[3] += c.moved_b3;
    }
    f.a.link_position[5] += c.push_a5;
    f.a.link_velocity[2] = 0.3;
    f.b.link_velocity[2] = -0.2;
    f.s.shaping_on[1] = true;
    f.s.shaping_value[1] = 2.0;
    f.a.torque_ext[1] = 3.0;
    const auto kept = f.cmd;
    const auto out = jl::StepPair(f.a, f.b, f.lim, lim_b, f.s, c.activated, f.cmd);
    EXPECT_EQ(out.jump_robot, c.jump_robot) << c.what;
    if (c.jump_robot >= 0) {
      EXPECT_EQ(out.jump_joint, 3) << c.what;
      EXPECT_GT(out.jump_gap, c.jump_robot == 0 ? kReach : 0.0225) << c.what;
    }
    EXPECT_EQ(f.cmd.coupled, c.activated && c.jump_robot < 0) << c.what;
    for (std::size_t j = 0; j < kN; ++j) {
      if (c.holds_here_a) {
        EXPECT_EQ(f.cmd.a.target[j], f.a.link_position[j]) << c.what << " joint " << j;
        EXPECT_EQ(f.cmd.a.vel[j], 0.0) << c.what;
      } else if (c.activated) {
        EXPECT_EQ(f.cmd.a.target[j], f.b.link_position[j]) << c.what;
      } else {
        EXPECT_EQ(f.cmd.a.target[j], kept.a.target[j]) << c.what;
      }
      if (c.holds_here_b) {
        EXPECT_EQ(f.cmd.b.target[j], f.b.link_position[j]) << c.what << " joint " << j;
        EXPECT_EQ(f.cmd.b.vel[j], 0.0) << c.what;
      } else if (c.activated) {
        EXPECT_EQ(f.cmd.b.target[j], f.a.link_position[j]) << c.what;
      } else {
        EXPECT_EQ(f.cmd.b.target[j], kept.b.target[j]) << c.what;
      }
      // A target never moved by more than a step's reach.
      EXPECT_LE(std::fabs(f.cmd.a.target[j] - kept.a.target[j]),
                c.holds_here_a ? 1e9 : kReach) << c.what;
    }
    EXPECT_EQ(f.cmd.a.acc[1], 1.5) << c.what;  // shaping goes on
  }

  // After a jump the pair holds, however far the other robot stays, until
  // it is activated again (the controller's part); activated again with the
  // arms still apart, it holds again.
  Pair f;
  f.Step(true);
  f.b.link_position[0] += 1.0;
  EXPECT_EQ(f.Step(true).jump_robot, 0);
  const auto held = f.cmd;
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(f.Step(false).jump_robot, -1);
    EXPECT_EQ(f.cmd.a.target, held.a.target);
    EXPECT_EQ(f.cmd.b.target, held.b.target);
  }
  EXPECT_EQ(f.Step(true).jump_robot, 0);
  EXPECT_EQ(f.cmd.a.target, held.a.target);
  // A kept target that is not a number is never streamed either.
  f.cmd.b.target[2] = kNaN;
  f.Step(false);
  EXPECT_EQ(f.cmd.b.target[2], f.b.link_position[2]);
}

// A cycle whose samples are too old to follow pauses the coupling: the
// kept targets, no velocity, no acceleration. The next cycle with recent
// samples goes on from the kept targets: a gap the coupling held (a
// contact) stays coupled, a robot that moved on meanwhile beyond a step's
// reach is a jump. Holding keeps where the coupling left the targets too,
// unless a target had to be set to its robot's position.
TEST(JointLaw, PausedCouplingGoesOnFromTheKeptTargets) {
  for (double moved_meanwhile : {0.0, kReach - 1e-6, 0.3}) {
    Pair f;
    f.b.link_position[2] += 0.4;  // B held 0.4 rad away by a contact ...
    f.cmd.a.target[2] = f.b.link_position[2];
    f.cmd.b.target[2] = f.a.link_position[2];
    f.cmd.coupled = true;  // ... while coupled
    f.s.shaping_on[0] = true;
    f.s.shaping_value[0] = 2.0;
    f.a.torque_ext[0] = 4.0;
    f.a.link_velocity[0] = 0.2;
    ASSERT_EQ(f.Step(true).jump_robot, -1);
    EXPECT_EQ(f.cmd.b.vel[0], 0.2);
    EXPECT_EQ(f.cmd.a.acc[0], 2.0);
    const auto kept = f.cmd;
    jl::PauseCoupling(f.cmd);
    EXPECT_EQ(f.cmd.a.target, kept.a.target);
    EXPECT_EQ(f.cmd.b.target, kept.b.target);
    EXPECT_EQ(f.cmd.b.vel[0], 0.0);
    EXPECT_EQ(f.cmd.a.acc[0], 0.0);
    EXPECT_TRUE(f.cmd.coupled);
    f.a.link_position[2] += moved_meanwhile;
    const auto out = f.Step(true);
    EXPECT_EQ(out.jump_robot, moved_meanwhile > kReach ? 1 : -1) << moved_meanwhile;
  }

  // Holding that keeps the targets keeps them coupled; a re-activation goes
  // on from them. (A gap beyond a step's reach is not kept while holding:
  // see PairTargetJumpGuard.)
  Pair f;
  f.b.link_position[4] += 0.02;
  f.cmd.a.target[4] = f.b.link_position[4];
  f.cmd.b.target[4] = f.a.link_position[4];
  f.cmd.coupled = true;
  f.Step(false);
  EXPECT_TRUE(f.cmd.coupled);
  EXPECT_EQ(f.Step(true).jump_robot, -1);
  // Holding that sets a target to its robot's position does not: a
  // re-activation is measured from the robots themselves.
  f.Step(false);
  f.a.link_position[4] += 0.2;  // A pushed far from its kept target
  f.Step(false);
  EXPECT_FALSE(f.cmd.coupled);
  EXPECT_EQ(f.cmd.a.target[4], f.a.link_position[4]);
  EXPECT_EQ(f.Step(true).jump_robot, 0);  // B is now 0.16 rad from A: beyond reach
}

// A LAN pair whose samples came late (this process or the robots' samples
// held up by a slow host): right after a coupled step, the other robot's
// sample may lie further on by its measured velocity (the larger of now
// and the step before) times the time between the two samples' arrivals,
// at most 250 ms. A leap that velocity does not explain is a jump, and so
// is one after a longer gap, or after a step that did not couple. A's
// reach alone is 0.045 rad (1 rad/s).
TEST(JointLaw, PairLeapExplainedByTheOtherRobotsVelocity) {
  struct Row {
    const char* what;
    bool after_coupled_step;
    double v_b;      // B's measured velocity on joint 3
    double lag_ms;   // between B's two samples
    double leap;     // how far B's sample moved
    int jump_robot;
  };
  const std::vector<Row> rows = {
      {"200 ms late, B at 0.5 rad/s", true, 0.5, 200, 0.1, -1},
      {"200 ms late, B at rest", true, 0.0, 200, 0.1, 0},
      {"200 ms late, beyond what 0.5 rad/s explains", true, 0.5, 200, 0.045 + 0.1 + 1e-6, 0},
      {"600 ms late explains no more than 250 ms", true, 0.5, 600, 0.3, 0},
      {"after a step that did not couple", false, 0.5, 200, 0.1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Pair f;
    f.a.arrival_ns = 5'000'000'000;
    f.b.arrival_ns = 5'000'000'000;
    f.b.link_velocity[3] = row.v_b;
    if (row.after_coupled_step) {
      ASSERT_EQ(f.Step(true).jump_robot, -1);
    } else {
      f.Step(false);
    }
    const int64_t lag = static_cast<int64_t>(row.lag_ms * 1e6);
    f.a.arrival_ns += lag;
    f.b.arrival_ns += lag;
    f.b.link_position[3] += row.leap;
    const jl::StepOutcome out = f.Step(true);
    EXPECT_EQ(out.jump_robot, row.jump_robot);
    if (row.jump_robot >= 0) {
      EXPECT_EQ(out.jump_joint, 3);
    }
  }
}

TEST(JointLaw, PairRobotChecksInOrder) {
  using Kind = korvel::vyt_client::SampleFaultKind;
  struct Case {
    const char* what;
    void (*spoil)(jl::RobotInput& a, jl::RobotInput& b);
    Kind expected;
  } cases[] = {
      {"ok", [](jl::RobotInput&, jl::RobotInput&) {}, Kind::kOk},
      {"B idle", [](jl::RobotInput&, jl::RobotInput& b) { b.mode = Mode::IDLE; },
       Kind::kModeMismatch},
      {"A primitive, B not operational",
       [](jl::RobotInput& a, jl::RobotInput& b) {
         a.mode = Mode::NRT_PRIMITIVE_EXECUTION;
         b.operational = false;
       },
       Kind::kModeMismatch},
      {"A not operational", [](jl::RobotInput& a, jl::RobotInput&) { a.operational = false; },
       Kind::kNotOperational},
      {"B short positions", [](jl::RobotInput&, jl::RobotInput& b) { b.n_link_position = 6; },
       Kind::kShortSample},
      {"A short velocities", [](jl::RobotInput& a, jl::RobotInput&) { a.n_link_velocity = 0; },
       Kind::kShortSample},
      {"A long torques", [](jl::RobotInput& a, jl::RobotInput&) { a.n_torque_ext = 8; },
       Kind::kShortSample},
      {"no sample yet",
       [](jl::RobotInput& a, jl::RobotInput&) {
         a.n_link_position = a.n_link_velocity = a.n_torque_ext = 0;
       },
       Kind::kShortSample},
      {"B position NaN", [](jl::RobotInput&, jl::RobotInput& b) { b.link_position[6] = NAN; },
       Kind::kNotFinite},
      {"A velocity infinite", [](jl::RobotInput& a, jl::RobotInput&) { a.link_velocity[0] = INFINITY; },
       Kind::kNotFinite},
      {"A external torque NaN", [](jl::RobotInput& a, jl::RobotInput&) { a.torque_ext[3] = NAN; },
       Kind::kNotFinite},
      {"B short and NaN: length first",
       [](jl::RobotInput&, jl::RobotInput& b) {
         b.n_torque_ext = 6;
         b.link_position[0] = NAN;
       },
       Kind::kShortSample},
      {"NaN beyond the joint count is not read",
       [](jl::RobotInput& a, jl::RobotInput&) { a.link_position[kN] = NAN; }, Kind::kOk},
  };
  for (const auto& c : cases) {
    jl::RobotInput a = Robot(0.0), b = Robot(0.1);
    c.spoil(a, b);
    EXPECT_EQ(jl::CheckRobots(a, b, kN).kind, c.expected) << c.what;
  }
  jl::RobotInput a = Robot(0.0), b = Robot(0.1);
  EXPECT_EQ(jl::CheckRobots(a, b, jl::kMaxJoints + 1).kind, Kind::kShortSample);
}

// ---------------------------------------------------------------------------
// JointTeleopWAN: one robot and the peer's sample

TEST(JointLaw, NonFinitePeerValuesAreNeverFollowed) {
  Side w;
  w.peer_q[2] = kNaN;
  w.peer_dq[4] = kInf;
  w.Step(true);
  EXPECT_EQ(w.cmd.target[2], -1.0);
  EXPECT_EQ(w.cmd.vel[2], 0.0);
  EXPECT_EQ(w.cmd.target[4], -1.0);
  EXPECT_EQ(w.cmd.vel[4], 0.0);
  EXPECT_EQ(w.cmd.target[3], w.peer_q[3]);
}

// A robot with fewer joints than the records hold: nothing beyond its
// joints is read or written.
TEST(JointLaw, FewerJointsLeaveTheRestAlone) {
  Side w;
  w.cmd.Resize(6);
  w.cmd.target.assign(6, -1.0);
  w.r.link_velocity[6] = kNaN;  // beyond the robot's joints: no guard
  w.peer_q[6] = kNaN;           // nor a refusal
  EXPECT_EQ(w.Step(true).guard_hits, 0u);
  ASSERT_EQ(w.cmd.target.size(), 6u);
  EXPECT_EQ(w.cmd.target[5], w.peer_q[5]);
  EXPECT_NE(w.Check().why, jl::Refusal::kNotFinite);
}

// The checks of a coupled cycle's command: a target further from the robot
// than 50 ms at 90 % of its joint speed limit, a velocity above 90 % of the
// limit, a peer value that is not finite; the first refused joint is named.
TEST(JointLaw, PeerCommandChecksRefuseWhatNoOperatorCouldGive) {
  const double reach = 0.9 * 2.0 * 0.05;  // 0.09 rad for a 2 rad/s joint
  struct Row {
    const char* what;
    int joint;
    double dq_peer_offset;  // peer position minus robot position on `joint`
    double v_peer;          // peer velocity on `joint`
    jl::Refusal why;
  };
  const std::vector<Row> rows = {
      {"next to the robot", 3, 0.5 * reach, 1.0, jl::Refusal::kNone},
      {"at the reach", 3, reach * 0.999, 0.0, jl::Refusal::kNone},
      {"beyond the reach", 3, reach * 1.01, 0.0, jl::Refusal::kTargetJump},
      {"beyond the reach, below", 5, -reach * 1.01, 0.0, jl::Refusal::kTargetJump},
      {"a zero pose far away", 1, -1.0, 0.0, jl::Refusal::kTargetJump},
      {"1e6", 2, 1e6, 0.0, jl::Refusal::kTargetJump},
      {"velocity at 90 %", 4, 0.0, 1.8, jl::Refusal::kNone},
      {"velocity above 90 %", 4, 0.0, -1.81, jl::Refusal::kVelocity},
      {"velocity 1e6", 6, 0.0, 1e6, jl::Refusal::kVelocity},
      {"position NaN", 0, kNaN, 0.0, jl::Refusal::kNotFinite},
      {"velocity NaN", 2, 0.0, kNaN, jl::Refusal::kNotFinite},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Side w;
    for (std::size_t j = 0; j < kN; ++j) {
      w.peer_q[j] = w.r.link_position[j];
      w.peer_dq[j] = 0.0;
    }
    w.peer_q[row.joint] = w.r.link_position[row.joint] + row.dq_peer_offset;
    w.peer_dq[row.joint] = row.v_peer;
    w.Step(true);
    const jl::CommandCheck c = w.Check();
    EXPECT_EQ(c.why, row.why);
    EXPECT_EQ(c.joint, row.why == jl::Refusal::kNone ? -1 : row.joint);
  }
  // A joint the soft limit holds still has its target checked: a held
  // target far from the robot (pushed away meanwhile) is refused as well.
  Side w;
  for (std::size_t j = 0; j < kN; ++j) {
    w.peer_q[j] = w.r.link_position[j];
    w.peer_dq[j] = 0.0;
  }
  w.s.soft_limit_on = true;
  w.s.soft_limit_margin = 0.1;
  w.r.link_position[3] = 1.95;  // inside the 0.1 rad margin: joint 3 holds its target -1
  w.peer_q[3] = 1.95;
  w.Step(true);
  EXPECT_EQ(w.Check().why, jl::Refusal::kTargetJump);
}

// While the pair stays coupled, a cycle's targets are measured from the
// targets streamed last, with the reach widened by what the peer's reported
// velocity (the larger of its last two samples') explains over the lag
// between the two samples (at most 250 ms): a healthy peer whose samples a
// slow link or host held back, or a robot trailing its target, is no jump;
// a leap its velocity does not explain, a stall and a foreign client's
// zeros are. Joint 1 (2 rad/s): the horizon alone is 0.09 rad.
TEST(JointLaw, CoupledPeerTargetsAreMeasuredFromTheLastTarget) {
  const double reach = 0.9 * 2.0 * 0.05;
  struct Row {
    const char* what;
    bool coupled;     // a trail from the last coupled cycle
    double behind;    // last target minus the robot's position
    double leap;      // new peer position minus the last target
    double v_now, v_last;
    double lag_ms;    // between the two samples' arrivals
    jl::Refusal why;
  };
  const std::vector<Row> rows = {
      {"trailing 0.2 rad behind a fast peer, the next sample", true, 0.2, 0.0005, 0.5, 0.5, 1, jl::Refusal::kNone},
      {"a sample the link held back 200 ms", true, 0.02, 0.1, 0.5, 0.5, 200, jl::Refusal::kNone},
      {"... the peer stopped meanwhile", true, 0.02, 0.1, 0.0, 0.5, 200, jl::Refusal::kNone},
      {"... the peer at rest in both samples", true, 0.02, 0.1, 0.0, 0.0, 200, jl::Refusal::kTargetJump},
      {"... beyond what its velocity explains", true, 0.02, reach + 0.1 + 1e-6, 0.5, 0.5, 200,
       jl::Refusal::kTargetJump},
      {"... within the horizon alone, at rest", true, 0.02, reach * 0.999, 0.0, 0.0, 200, jl::Refusal::kNone},
      {"a stall of 600 ms explains no more than 250 ms", true, 0.0, 0.3, 0.5, 0.5, 600,
       jl::Refusal::kTargetJump},
      {"a claimed 100 rad/s explains no more than 1.8 rad/s", true, 0.0, reach + 0.45 + 1e-6, 1.0, 100.0, 250,
       jl::Refusal::kTargetJump},
      {"a far pose at rest (a foreign client's)", true, 0.0, -1.1, 0.0, 0.0, 1, jl::Refusal::kTargetJump},
      {"activation 0.2 rad from a fast peer", false, 0.2, 0.0005, 0.5, 0.5, 1, jl::Refusal::kTargetJump},
      {"activation within the horizon", false, reach * 0.5, 0.0, 1.0, 1.0, 200, jl::Refusal::kNone},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Side w;
    std::array<double, kN> last{}, last_v{};
    for (std::size_t j = 0; j < kN; ++j) {
      last[j] = w.r.link_position[j];
      w.peer_q[j] = w.r.link_position[j];
      w.peer_dq[j] = 0.0;
    }
    last[1] = w.r.link_position[1] + row.behind;
    last_v[1] = row.v_last;
    w.peer_q[1] = last[1] + row.leap;
    w.peer_dq[1] = row.v_now;
    if (row.coupled) {
      w.trail.last_target = last.data();
      w.trail.last_velocity = last_v.data();
      w.trail.lag_ns = static_cast<int64_t>(row.lag_ms * 1e6);
    }
    w.Step(true);
    const jl::CommandCheck c = w.Check();
    EXPECT_EQ(c.why, row.why);
    if (row.why == jl::Refusal::kTargetJump) {
      EXPECT_EQ(c.joint, 1);
      EXPECT_EQ(c.from_last_target, row.coupled);
      EXPECT_GT(c.value, c.limit);
    }
  }
  // A joint the soft limit holds keeps being measured from the robot while
  // coupled: its robot pushed far from the held target is refused.
  Side w;
  std::array<double, kN> last{}, last_v{};
  for (std::size_t j = 0; j < kN; ++j) {
    w.peer_q[j] = w.r.link_position[j];
    w.peer_dq[j] = 0.0;
  }
  w.s.soft_limit_on = true;
  w.s.soft_limit_margin = 0.1;
  w.r.link_position[3] = 1.95;  // inside the margin: joint 3 holds its target -1
  w.peer_q[3] = 1.95;
  w.Step(true);
  for (std::size_t j = 0; j < kN; ++j) last[j] = w.cmd.target[j];
  w.trail.last_target = last.data();
  w.trail.last_velocity = last_v.data();
  w.trail.lag_ns = 1'000'000;
  const jl::CommandCheck c = w.Check();
  EXPECT_EQ(c.why, jl::Refusal::kTargetJump);
  EXPECT_EQ(c.joint, 3);
  EXPECT_FALSE(c.from_last_target);
}
