// The joint teleoperation law stepped on its own (no DDS, no scheduler): the
// coupling, holding, soft limit, velocity guard, target-jump guard and
// inertia shaping on hand-made records; the shaping settings under a
// concurrent writer; and the robot client's real-time state record under a
// concurrent writer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include "vyt/joint_law.h"
#include "zum/zum_impl/realtime_states_sub.h"

namespace jl = korvel::vyt::joint_law;
using korvel::zum::Mode;

namespace {

constexpr std::size_t kN = 7;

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

jl::JointLimits Limits() {
  jl::JointLimits l;
  l.n = kN;
  for (std::size_t j = 0; j < kN; ++j) {
    l.q_min[j] = -2.0;
    l.q_max[j] = 2.0;
    l.dq_max[j] = 1.0;
  }
  return l;
}

// Within reach: a target up to 0.9 * 1.0 rad/s * 50 ms = 0.045 rad from
// its robot's position is streamed; further is a jump.
constexpr double kReach = 0.045;

struct Fixture {
  // Two arms a little apart, as a coupled pair is.
  jl::RobotInput a = Robot(0.0), b = Robot(0.02);
  jl::JointLimits lim = Limits();
  jl::PairSettings s;
  jl::PairCommands cmd;
  Fixture() {
    cmd.Resize(kN);
    for (std::size_t j = 0; j < kN; ++j) {
      // Last coupled (or initial) targets, near each robot.
      cmd.target_a[j] = a.link_position[j] + 0.01;
      cmd.target_b[j] = b.link_position[j] - 0.01;
    }
  }
  jl::StepOutcome Step(bool activated) { return jl::Compute(a, b, lim, lim, s, activated, cmd); }
};

}  // namespace

TEST(JointLaw, CoupledEachFollowsTheOther) {
  Fixture f;
  f.a.link_velocity[2] = 0.3;
  f.b.link_velocity[4] = -0.2;
  EXPECT_EQ(f.Step(true).guard_hits, 0u);
  for (std::size_t j = 0; j < kN; ++j) {
    EXPECT_EQ(f.cmd.target_a[j], f.b.link_position[j]);
    EXPECT_EQ(f.cmd.target_b[j], f.a.link_position[j]);
    EXPECT_EQ(f.cmd.vel_a[j], f.b.link_velocity[j]);
    EXPECT_EQ(f.cmd.vel_b[j], f.a.link_velocity[j]);
    EXPECT_EQ(f.cmd.acc_a[j], 0.0);
  }
}

TEST(JointLaw, UncoupledHoldsTargetsWithZeroVelocity) {
  Fixture f;
  f.a.link_velocity[1] = 5.0;  // even a fast joint trips nothing while uncoupled
  EXPECT_EQ(f.Step(false).guard_hits, 0u);
  for (std::size_t j = 0; j < kN; ++j) {
    EXPECT_EQ(f.cmd.target_a[j], f.a.link_position[j] + 0.01);
    EXPECT_EQ(f.cmd.target_b[j], f.b.link_position[j] - 0.01);
    EXPECT_EQ(f.cmd.vel_a[j], 0.0);
    EXPECT_EQ(f.cmd.vel_b[j], 0.0);
  }
}

TEST(JointLaw, SoftLimitHoldsOnlyTheFirstRobot) {
  struct Case {
    double margin_deg;
    double qa3;  // A's joint 3
    bool a_coupled;
  } cases[] = {
      {10.0, 2.0 - 10.0 / 180.0 * M_PI + 1e-6, false},   // inside the zone near q_max
      {10.0, 2.0 - 10.0 / 180.0 * M_PI - 1e-3, true},    // just outside it
      {10.0, -2.0 + 10.0 / 180.0 * M_PI, false},         // on the lower boundary (strict)
      {-5.0, 2.0 + 0.01, true},                          // negative margin widens the band
      {0.0, 1.99, true},                                 // off
  };
  for (const auto& c : cases) {
    Fixture f;
    f.s.soft_limit_on = std::fabs(c.margin_deg) > 2.220446049250313e-16;
    f.s.soft_limit_margin = c.margin_deg / 180.0 * M_PI;
    f.a.link_position[3] = c.qa3;
    f.b.link_position[3] = c.qa3 + 0.01;  // B leads A a little
    f.cmd.target_a[3] = c.qa3 - 0.01;     // where A was last coupled
    f.b.link_velocity[3] = 0.2;
    EXPECT_EQ(f.Step(true).jump_robot, -1);
    EXPECT_EQ(f.cmd.target_a[3], c.a_coupled ? f.b.link_position[3] : c.qa3 - 0.01) << c.margin_deg << " " << c.qa3;
    EXPECT_EQ(f.cmd.vel_a[3], c.a_coupled ? 0.2 : 0.0);
    EXPECT_EQ(f.cmd.target_b[3], c.qa3);  // B follows whatever the soft limit
    EXPECT_EQ(f.cmd.target_a[2], f.b.link_position[2]);
  }
}

TEST(JointLaw, VelocityGuard) {
  struct Case {
    double dqa, dqb;
    std::size_t hits;
  } cases[] = {{0.9, 0.0, 0}, {0.0, -0.9, 0}, {0.91, 0.0, 1}, {0.0, -0.91, 1},
               {0.95, 0.95, 1}, {std::nan(""), 0.0, 1}, {INFINITY, 0.0, 1}};
  for (const auto& c : cases) {
    Fixture f;
    f.a.link_velocity[5] = c.dqa;
    f.b.link_velocity[5] = c.dqb;
    EXPECT_EQ(f.Step(true).guard_hits, c.hits) << c.dqa << " " << c.dqb;
    // The remaining joints are still coupled in that cycle.
    EXPECT_EQ(f.cmd.target_a[6], f.b.link_position[6]);
  }
  Fixture f;
  f.a.link_velocity[1] = 0.95;
  f.b.link_velocity[4] = 0.99;
  EXPECT_EQ(f.Step(true).guard_hits, 2u);  // one per joint over the limit
}

// No target jump is streamed; a target moves by at most a step's reach
// (0.045 rad here) from the last one streamed, or, in the first coupled
// cycle after holding, lies within reach of its robot. On a jump both robots
// hold where they are and the jump is reported (the controller ends the
// coupling). Holding, a robot far from its kept target keeps its own position
// instead. Hand-made records, as after a stall of one robot while the
// operator moved the other.
TEST(JointLaw, TargetJumpGuard) {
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
    Fixture f;
    jl::JointLimits lim_b = Limits();
    for (auto& v : lim_b.dq_max) v = c.dq_max_b;
    // Last cycle's records and the targets streamed in it.
    f.a.link_position[3] = 0.3;
    f.b.link_position[3] = 0.3 + c.gap_b3 - c.moved_b3;
    if (c.was_coupled) {
      for (std::size_t j = 0; j < kN; ++j) {
        f.cmd.target_a[j] = f.b.link_position[j];
        f.cmd.target_b[j] = f.a.link_position[j];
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
    const auto out = jl::Compute(f.a, f.b, f.lim, lim_b, f.s, c.activated, f.cmd);
    EXPECT_EQ(out.jump_robot, c.jump_robot) << c.what;
    if (c.jump_robot >= 0) {
      EXPECT_EQ(out.jump_joint, 3) << c.what;
      EXPECT_GT(out.jump_gap, c.jump_robot == 0 ? kReach : 0.0225) << c.what;
    }
    EXPECT_EQ(f.cmd.coupled, c.activated && c.jump_robot < 0) << c.what;
    for (std::size_t j = 0; j < kN; ++j) {
      if (c.holds_here_a) {
        EXPECT_EQ(f.cmd.target_a[j], f.a.link_position[j]) << c.what << " joint " << j;
        EXPECT_EQ(f.cmd.vel_a[j], 0.0) << c.what;
      } else if (c.activated) {
        EXPECT_EQ(f.cmd.target_a[j], f.b.link_position[j]) << c.what;
      } else {
        EXPECT_EQ(f.cmd.target_a[j], kept.target_a[j]) << c.what;
      }
      if (c.holds_here_b) {
        EXPECT_EQ(f.cmd.target_b[j], f.b.link_position[j]) << c.what << " joint " << j;
        EXPECT_EQ(f.cmd.vel_b[j], 0.0) << c.what;
      } else if (c.activated) {
        EXPECT_EQ(f.cmd.target_b[j], f.a.link_position[j]) << c.what;
      } else {
        EXPECT_EQ(f.cmd.target_b[j], kept.target_b[j]) << c.what;
      }
      // A target never moved by more than a step's reach.
      EXPECT_LE(std::fabs(f.cmd.target_a[j] - kept.target_a[j]),
                c.holds_here_a ? 1e9 : kReach) << c.what;
    }
    EXPECT_EQ(f.cmd.acc_a[1], 1.5) << c.what;  // shaping goes on
  }

  // After a jump the pair holds, however far the other robot stays, until
  // it is activated again (the controller's part); activated again with the
  // arms still apart, it holds again.
  Fixture f;
  f.Step(true);
  f.b.link_position[0] += 1.0;
  EXPECT_EQ(f.Step(true).jump_robot, 0);
  const auto held = f.cmd;
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(f.Step(false).jump_robot, -1);
    EXPECT_EQ(f.cmd.target_a, held.target_a);
    EXPECT_EQ(f.cmd.target_b, held.target_b);
  }
  EXPECT_EQ(f.Step(true).jump_robot, 0);
  EXPECT_EQ(f.cmd.target_a, held.target_a);
  // A kept target that is not a number is never streamed either.
  f.cmd.target_b[2] = std::nan("");
  f.Step(false);
  EXPECT_EQ(f.cmd.target_b[2], f.b.link_position[2]);
}

// A cycle whose samples are too old to follow pauses the coupling: the
// kept targets, no velocity, no acceleration. The next cycle with recent
// samples goes on from the kept targets: a gap the coupling held (a
// contact) stays coupled, a robot that moved on meanwhile beyond a step's
// reach is a jump. Holding keeps where the coupling left the targets too,
// unless a target had to be set to its robot's position.
TEST(JointLaw, PausedCouplingGoesOnFromTheKeptTargets) {
  for (double moved_meanwhile : {0.0, kReach - 1e-6, 0.3}) {
    Fixture f;
    f.b.link_position[2] += 0.4;  // B held 0.4 rad away by a contact ...
    f.cmd.target_a[2] = f.b.link_position[2];
    f.cmd.target_b[2] = f.a.link_position[2];
    f.cmd.coupled = true;  // ... while coupled
    f.s.shaping_on[0] = true;
    f.s.shaping_value[0] = 2.0;
    f.a.torque_ext[0] = 4.0;
    f.a.link_velocity[0] = 0.2;
    ASSERT_EQ(f.Step(true).jump_robot, -1);
    EXPECT_EQ(f.cmd.vel_b[0], 0.2);
    EXPECT_EQ(f.cmd.acc_a[0], 2.0);
    const auto kept = f.cmd;
    jl::PauseCoupling(f.cmd);
    EXPECT_EQ(f.cmd.target_a, kept.target_a);
    EXPECT_EQ(f.cmd.target_b, kept.target_b);
    EXPECT_EQ(f.cmd.vel_b[0], 0.0);
    EXPECT_EQ(f.cmd.acc_a[0], 0.0);
    EXPECT_TRUE(f.cmd.coupled);
    f.a.link_position[2] += moved_meanwhile;
    const auto out = f.Step(true);
    EXPECT_EQ(out.jump_robot, moved_meanwhile > kReach ? 1 : -1) << moved_meanwhile;
  }

  // Holding that keeps the targets keeps them coupled; a re-activation goes
  // on from them. (A gap beyond a step's reach is not kept while holding:
  // see TargetJumpGuard.)
  Fixture f;
  f.b.link_position[4] += 0.02;
  f.cmd.target_a[4] = f.b.link_position[4];
  f.cmd.target_b[4] = f.a.link_position[4];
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
  EXPECT_EQ(f.cmd.target_a[4], f.a.link_position[4]);
  EXPECT_EQ(f.Step(true).jump_robot, 0);  // B is now 0.16 rad from A: beyond reach
}

TEST(JointLaw, InertiaShapingCoupledOrNot) {
  for (bool activated : {true, false}) {
    Fixture f;
    f.s.shaping_on[1] = true;
    f.s.shaping_value[1] = 2.0;
    f.a.torque_ext[1] = 3.0;
    f.b.torque_ext[1] = -1.0;
    f.a.torque_ext[2] = 3.0;  // shaping off: no acceleration
    f.Step(activated);
    EXPECT_EQ(f.cmd.acc_a[1], 1.5);
    EXPECT_EQ(f.cmd.acc_b[1], -0.5);
    EXPECT_EQ(f.cmd.acc_a[2], 0.0);
  }
}

TEST(JointLaw, RobotChecksInOrder) {
  struct Case {
    const char* what;
    void (*spoil)(jl::RobotInput& a, jl::RobotInput& b);
    jl::RobotCheck expected;
  } cases[] = {
      {"ok", [](jl::RobotInput&, jl::RobotInput&) {}, jl::RobotCheck::kOk},
      {"B idle", [](jl::RobotInput&, jl::RobotInput& b) { b.mode = Mode::IDLE; },
       jl::RobotCheck::kModeMismatch},
      {"A primitive, B not operational",
       [](jl::RobotInput& a, jl::RobotInput& b) {
         a.mode = Mode::NRT_PRIMITIVE_EXECUTION;
         b.operational = false;
       },
       jl::RobotCheck::kModeMismatch},
      {"A not operational", [](jl::RobotInput& a, jl::RobotInput&) { a.operational = false; },
       jl::RobotCheck::kNotOperational},
      {"B short positions", [](jl::RobotInput&, jl::RobotInput& b) { b.n_link_position = 6; },
       jl::RobotCheck::kShortSample},
      {"A short velocities", [](jl::RobotInput& a, jl::RobotInput&) { a.n_link_velocity = 0; },
       jl::RobotCheck::kShortSample},
      {"A long torques", [](jl::RobotInput& a, jl::RobotInput&) { a.n_torque_ext = 8; },
       jl::RobotCheck::kShortSample},
      {"no sample yet",
       [](jl::RobotInput& a, jl::RobotInput&) {
         a.n_link_position = a.n_link_velocity = a.n_torque_ext = 0;
       },
       jl::RobotCheck::kShortSample},
      {"B position NaN", [](jl::RobotInput&, jl::RobotInput& b) { b.link_position[6] = NAN; },
       jl::RobotCheck::kNotFinite},
      {"A velocity infinite", [](jl::RobotInput& a, jl::RobotInput&) { a.link_velocity[0] = INFINITY; },
       jl::RobotCheck::kNotFinite},
      {"A external torque NaN", [](jl::RobotInput& a, jl::RobotInput&) { a.torque_ext[3] = NAN; },
       jl::RobotCheck::kNotFinite},
      {"B short and NaN: length first",
       [](jl::RobotInput&, jl::RobotInput& b) {
         b.n_torque_ext = 6;
         b.link_position[0] = NAN;
       },
       jl::RobotCheck::kShortSample},
      {"NaN beyond the joint count is not read",
       [](jl::RobotInput& a, jl::RobotInput&) { a.link_position[kN] = NAN; }, jl::RobotCheck::kOk},
  };
  for (const auto& c : cases) {
    jl::RobotInput a = Robot(0.0), b = Robot(0.1);
    c.spoil(a, b);
    EXPECT_EQ(jl::CheckRobots(a, b, kN), c.expected) << c.what;
  }
  jl::RobotInput a = Robot(0.0), b = Robot(0.1);
  EXPECT_EQ(jl::CheckRobots(a, b, jl::kMaxJoints + 1), jl::RobotCheck::kShortSample);
}

// The caller's shaping settings as the step reads them: a joint's flag and
// value always come from one setting (never the flag of one and the value
// of another, which would feed the external torque through the wrong
// inertia), also while a writer replaces them as fast as it can.
TEST(JointLaw, InertiaShapingSettingsAreReadWhole) {
  jl::InertiaShaping box;
  jl::PairSettings s;
  box.Load(s, kN);
  for (std::size_t j = 0; j < kN; ++j) {
    EXPECT_FALSE(s.shaping_on[j]);
    EXPECT_EQ(s.shaping_value[j], 1.0);  // never a value nobody set
  }
  std::vector<std::pair<bool, double>> set(kN, {false, -3.0});
  set[2] = {true, 2.5};
  box.Set(set);
  box.Load(s, kN);
  EXPECT_TRUE(s.shaping_on[2]);
  EXPECT_EQ(s.shaping_value[2], 2.5);
  EXPECT_FALSE(s.shaping_on[0]);
  EXPECT_EQ(s.shaping_value[0], 1.0);  // a disabled entry's value is not kept

  const std::vector<std::vector<std::pair<bool, double>>> settings = {
      std::vector<std::pair<bool, double>>(kN, {false, 7.0}),
      std::vector<std::pair<bool, double>>(kN, {true, 2.0}),
      std::vector<std::pair<bool, double>>(kN, {true, 4.0})};
  box.Set(settings[0]);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::size_t k = 1; !stop.load(std::memory_order_relaxed); ++k) box.Set(settings[k % 3]);
  });
  uint64_t reads = 0, bad = 0, on = 0, off = 0;
  // At least 200 ms, and until both kinds of setting were read (a busy host
  // may hold the writer up for long); at most 20 s.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200) ||
         ((on == 0 || off == 0) && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))) {
    box.Load(s, kN);
    ++reads;
    for (std::size_t j = 0; j < kN; ++j) {
      const bool whole = s.shaping_on[j] ? (s.shaping_value[j] == 2.0 || s.shaping_value[j] == 4.0)
                                         : s.shaping_value[j] == 1.0;
      if (!whole) ++bad;
      (s.shaping_on[j] ? on : off) += 1;
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(bad, 0u) << reads;
  EXPECT_GT(on, 0u);
  EXPECT_GT(off, 0u);
}

// A writer publishing samples as fast as it can and readers that check every
// record they get is one whole sample (no mix of two), never older than the
// one it got before.
TEST(RealtimeStateRecord, ReadersNeverSeeATornSample) {
  korvel::zum_impl::RealtimeStateSlots slots;
  korvel::zum_impl::RtRobotStates first;
  slots.Read(first);
  EXPECT_EQ(first.samples, 0u);
  EXPECT_EQ(first.n_link_position, 0u);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    korvel_hyb_msgs::msg::AllBasicStreamData msg;
    msg.joint().link_position().resize(7);
    msg.joint().link_velocity().resize(7);
    msg.joint().torque_ext().resize(7);
    msg.system_status().system_state(4);
    msg.system_status().safety_state(12);
    // A publish every 2 us or so: far faster than a robot's 1 kHz, still
    // racing every read, and k stays well below 2^24, where a float stops
    // counting by one.
    float k = 0;
    while (!stop.load() && k < 8e6f) {
      const auto next = std::chrono::steady_clock::now() + std::chrono::microseconds(2);
      while (std::chrono::steady_clock::now() < next) {
      }
      k += 1;
      for (int j = 0; j < 7; ++j) {
        msg.joint().link_position()[j] = k + j;
        msg.joint().link_velocity()[j] = k;
        msg.joint().torque_ext()[j] = -k;
      }
      msg.cartesian().tcp_pose()[0] = k;
      slots.Publish(msg);
    }
  });
  korvel::zum_impl::RtRobotStates r;
  uint64_t last = 0, reads = 0, advanced = 0;
  // At least 300 ms and 1000 new samples read (a busy host may hold the
  // writer up for long); at most 20 s.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300) ||
         (advanced < 1000 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))) {
    slots.Read(r);
    ++reads;
    if (r.samples == 0) continue;
    ASSERT_EQ(r.n_link_position, 7u);
    const double k = r.link_velocity[0];
    for (int j = 0; j < 7; ++j) {
      ASSERT_EQ(r.link_position[j], k + j);
      ASSERT_EQ(r.link_velocity[j], k);
      ASSERT_EQ(r.torque_ext[j], -k);
    }
    ASSERT_EQ(r.tcp_pose[0], k);
    ASSERT_EQ(static_cast<double>(r.samples), k);  // one sample: count and data agree
    ASSERT_GE(r.samples, last);
    if (r.samples > last) ++advanced;
    last = r.samples;
    EXPECT_TRUE(r.operational);
    EXPECT_FALSE(r.fault);
  }
  stop = true;
  writer.join();
  EXPECT_GE(advanced, 1000u) << reads;
}

TEST(RealtimeStateRecord, OperationalStatusDerivation) {
  using korvel::zum::OperationalStatus;
  using korvel::zum_impl::DeriveOperationalStatus;
  EXPECT_EQ(DeriveOperationalStatus(4, 12, false), OperationalStatus::READY);
  EXPECT_EQ(DeriveOperationalStatus(5, 136, false), OperationalStatus::READY);
  EXPECT_EQ(DeriveOperationalStatus(4, 10, false), OperationalStatus::REDUCED);
  EXPECT_EQ(DeriveOperationalStatus(2, 12, false), OperationalStatus::MANUAL_MODE);
  EXPECT_EQ(DeriveOperationalStatus(14, 12, false), OperationalStatus::FAULT);
  EXPECT_EQ(DeriveOperationalStatus(4, 72, true), OperationalStatus::ESTOP_NOT_RELEASED);
  EXPECT_EQ(DeriveOperationalStatus(4, 72, false), OperationalStatus::NOT_ENABLED);
}
