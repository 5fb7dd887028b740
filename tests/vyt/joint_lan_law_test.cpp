// The joint teleoperation law stepped on its own (no DDS, no scheduler), and
// the robot client's real-time state record under a concurrent writer.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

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

struct Fixture {
  jl::RobotInput a = Robot(0.0), b = Robot(0.5);
  jl::JointLimits lim = Limits();
  jl::PairSettings s;
  jl::PairCommands cmd;
  Fixture() {
    cmd.Resize(kN);
    for (std::size_t j = 0; j < kN; ++j) {
      cmd.target_a[j] = 9.0;  // last coupled (or initial) targets
      cmd.target_b[j] = 8.0;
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
    EXPECT_EQ(f.cmd.target_a[j], 9.0);
    EXPECT_EQ(f.cmd.target_b[j], 8.0);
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
    f.b.link_velocity[3] = 0.2;
    f.Step(true);
    EXPECT_EQ(f.cmd.target_a[3], c.a_coupled ? f.b.link_position[3] : 9.0) << c.margin_deg << " " << c.qa3;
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
  };
  for (const auto& c : cases) {
    jl::RobotInput a = Robot(0.0), b = Robot(0.1);
    c.spoil(a, b);
    EXPECT_EQ(jl::CheckRobots(a, b, kN), c.expected) << c.what;
  }
  jl::RobotInput a = Robot(0.0), b = Robot(0.1);
  EXPECT_EQ(jl::CheckRobots(a, b, jl::kMaxJoints + 1), jl::RobotCheck::kShortSample);
}

// A writer publishing samples as fast as it can and readers that check every
// record they get is one whole sample (no mix of two).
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
    float k = 0;
    while (!stop.load()) {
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
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < end) {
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
  EXPECT_GT(advanced, 10u) << reads;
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
