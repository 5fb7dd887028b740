// The Cartesian teleoperation law stepped deterministically: no DDS, no
// scheduler. Two robots of a pair are plain input records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "vyt/cartesian_law.h"

namespace {

using korvel::vyt::CartesianCommand;
using korvel::vyt::CartesianPairTargets;
using korvel::vyt::CartesianRobotInput;
using korvel::vyt::CartesianRobotLimits;
using korvel::vyt::InertiaShaping;
using korvel::zum::Mode;

constexpr double kPi = 3.14159265358979323846;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Quaternion (w, x, y, z) of R = Rz(a) Ry(b) Rx(g), angles in degrees.
std::array<double, 4> QuatFromEulerZYX(double g_deg, double b_deg, double a_deg) {
  const double g = g_deg * kPi / 180 / 2, b = b_deg * kPi / 180 / 2, a = a_deg * kPi / 180 / 2;
  const double cg = std::cos(g), sg = std::sin(g), cb = std::cos(b), sb = std::sin(b),
               ca = std::cos(a), sa = std::sin(a);
  return {ca * cb * cg + sa * sb * sg, ca * cb * sg - sa * sb * cg, ca * sb * cg + sa * cb * sg,
          sa * cb * cg - ca * sb * sg};
}

std::array<double, 7> Pose(double x, double y, double z, double w, double qx, double qy,
                           double qz) {
  return {x, y, z, w, qx, qy, qz};
}

// ---------------------------------------------------------------------------
// Quaternion to the Euler angles of "MovePTP"

struct EulerCase {
  const char* name;
  std::array<double, 7> pose;
  std::array<double, 3> expected;  // about X, Y, Z in degrees
};

TEST(CartLawEuler, CART_001_TableOfRotations) {
  const double c45 = std::cos(kPi / 4), s45 = std::sin(kPi / 4);
  const double c15 = std::cos(kPi / 12), s15 = std::sin(kPi / 12);
  const EulerCase cases[] = {
      {"identity", Pose(0.1, 0.2, 0.3, 1, 0, 0, 0), {0, 0, 0}},
      {"90 about Z", Pose(0, 0, 0, c45, 0, 0, s45), {0, 0, 90}},
      {"90 about X", Pose(0, 0, 0, c45, s45, 0, 0), {90, 0, 0}},
      {"30 about Y", Pose(0, 0, 0, c15, 0, s15, 0), {0, 30, 0}},
      // -30 about Z: the angle about Z stays within [0, 180], so the same
      // rotation comes out as 150 about Z with 180 about X and Y.
      {"-30 about Z", Pose(0, 0, 0, c15, 0, 0, -s15), {180, 180, 150}},
  };
  for (const auto& c : cases) {
    const auto e = korvel::vyt::PoseToEulerZYXDegrees(c.pose);
    for (int i = 0; i < 3; ++i) {
      if (std::fabs(c.expected[i]) == 180) {
        EXPECT_NEAR(std::fabs(e[i]), 180.0, 1e-9) << c.name << " angle " << i;
      } else {
        EXPECT_NEAR(e[i], c.expected[i], 1e-9) << c.name << " angle " << i;
      }
    }
  }
}

// Whatever the input rotation, the angles rebuild it (up to the sign of the
// quaternion) and the angle about Z lies within [0, 180].
TEST(CartLawEuler, CART_002_AnglesRebuildTheRotation) {
  for (double a = -170; a <= 170; a += 34) {
    for (double b = -80; b <= 80; b += 32) {
      for (double g = -170; g <= 170; g += 68) {
        const auto q = QuatFromEulerZYX(g, b, a);
        const auto e = korvel::vyt::PoseToEulerZYXDegrees(Pose(0, 0, 0, q[0], q[1], q[2], q[3]));
        EXPECT_GE(e[2], -1e-9);
        EXPECT_LE(e[2], 180 + 1e-9);
        const auto r = QuatFromEulerZYX(e[0], e[1], e[2]);
        const double dot = q[0] * r[0] + q[1] * r[1] + q[2] * r[2] + q[3] * r[3];
        EXPECT_NEAR(std::fabs(dot), 1.0, 1e-12) << a << " " << b << " " << g;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The pair step

// The two robots of the fixture stand 17 mm and 0.04 rad apart: close enough
// for each to take the other's pose as its target (the target-jump guard
// allows 45 mm and 0.09 rad).
class CartLawStep : public ::testing::Test {
 public:
  CartLawStep() {
    Robot(a_, la_, 7, {0.4, 0.0, 0.5, 1, 0, 0, 0});
    Robot(b_, lb_, 7, {0.41, 0.01, 0.49, std::cos(0.02), std::sin(0.02), 0, 0});
    la_.sn = "Lyra7-CA";
    lb_.sn = "Lyra7-CB";
  }

  static void Robot(CartesianRobotInput& in, CartesianRobotLimits& lim, std::size_t dof,
                    std::array<double, 7> pose) {
    in.mode = Mode::RT_CARTESIAN_MOTION_FORCE;
    in.operational = true;
    in.n_link_velocity = dof;
    in.link_velocity.fill(0.0);
    in.tcp_pose = pose;
    lim.dof = dof;
    lim.dq_max.assign(dof, 2.0);
  }

  korvel::vyt::CartesianStepOutcome Step(bool activated) {
    return korvel::vyt::StepCartesianPair(a_, b_, la_, lb_, activated, shaping_, targets_, ca_,
                                          cb_);
  }

  std::string StepError(bool activated) {
    try {
      Step(activated);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no exception";
  }

  CartesianRobotInput a_, b_;
  CartesianRobotLimits la_, lb_;
  InertiaShaping shaping_{};
  CartesianPairTargets targets_;
  CartesianCommand ca_, cb_;
};

TEST_F(CartLawStep, CART_010_CoupledEachRobotGetsTheOthersPoseAndVelocity) {
  a_.tcp_velocity = {0.01, 0.02, 0.03, 0.1, 0.2, 0.3};
  b_.tcp_velocity = {-0.01, -0.02, -0.03, -0.1, -0.2, -0.3};
  ca_.wrench.fill(9);  // stale values must not survive
  cb_.wrench.fill(9);
  const auto out = Step(true);
  EXPECT_EQ(out.guard_trips, 0u);
  EXPECT_EQ(ca_.pose, b_.tcp_pose);
  EXPECT_EQ(ca_.velocity, b_.tcp_velocity);
  EXPECT_EQ(cb_.pose, a_.tcp_pose);
  EXPECT_EQ(cb_.velocity, a_.tcp_velocity);
  const std::array<double, 6> zero{};
  EXPECT_EQ(ca_.wrench, zero);
  EXPECT_EQ(cb_.wrench, zero);
  EXPECT_EQ(ca_.acceleration, zero);
  EXPECT_EQ(targets_.first, b_.tcp_pose);
  EXPECT_EQ(targets_.second, a_.tcp_pose);
}

TEST_F(CartLawStep, CART_011_UncoupledHoldsTheLastTargetsWithZeroVelocity) {
  Step(true);
  const auto held_first = b_.tcp_pose, held_second = a_.tcp_pose;
  // The robots move on; the uncoupled pair keeps streaming the old targets.
  a_.tcp_pose[0] += 0.02;
  b_.tcp_pose[1] -= 0.02;
  a_.tcp_velocity.fill(0.5);
  b_.tcp_velocity.fill(0.5);
  for (int cycle = 0; cycle < 3; ++cycle) {
    Step(false);
    EXPECT_EQ(ca_.pose, held_first);
    EXPECT_EQ(cb_.pose, held_second);
    const std::array<double, 6> zero{};
    EXPECT_EQ(ca_.velocity, zero);
    EXPECT_EQ(cb_.velocity, zero);
  }
}

TEST_F(CartLawStep, CART_012_InertiaShapingFeedsTheWrenchForward) {
  a_.ext_wrench_in_world = {1, 2, 10, 0.5, 0, 0};
  b_.ext_wrench_in_world = {4, 4, 4, 3, 3, 3};
  // Shaping acts coupled or not; off axes keep 0 whatever their value.
  for (bool activated : {true, false}) {
    shaping_ = {};
    shaping_[2] = {true, 2.0};
    shaping_[3] = {false, -1.0};
    shaping_[5] = {true, 0.5};
    Step(activated);
    EXPECT_EQ(ca_.acceleration, (std::array<double, 6>{0, 0, 5, 0, 0, 0}));
    EXPECT_EQ(cb_.acceleration, (std::array<double, 6>{0, 0, 2, 0, 0, 6}));
    shaping_ = {};
    Step(activated);
    EXPECT_EQ(ca_.acceleration, (std::array<double, 6>{}));
    EXPECT_EQ(cb_.acceleration, (std::array<double, 6>{}));
  }
}

struct GuardCase {
  const char* name;
  double first_ratio_j1;   // |link_velocity| / dq_max of the first robot, joint 1
  double second_ratio_j4;  // of the second robot, joint 4
  std::size_t trips;
};

TEST_F(CartLawStep, CART_013_VelocityGuardTripsAboveNinetyPercentAndStillStreams) {
  const GuardCase cases[] = {
      {"at rest", 0.0, 0.0, 0},
      {"exactly 90 % on both", 0.9, -0.9, 0},
      {"91 % on the first", 0.91, 0.0, 1},
      {"-91 % on the second", 0.0, -0.91, 1},
      {"both over: one trip per index", 0.95, 0.95, 2},
  };
  for (const auto& c : cases) {
    a_.link_velocity.fill(0.0);
    b_.link_velocity.fill(0.0);
    a_.link_velocity[1] = c.first_ratio_j1 * la_.dq_max[1];
    b_.link_velocity[4] = c.second_ratio_j4 * lb_.dq_max[4];
    b_.tcp_pose[0] += 0.002;  // a fresh pose each case
    const auto out = Step(true);
    EXPECT_EQ(out.guard_trips, c.trips) << c.name;
    // The cycle that trips still streams the coupled targets.
    EXPECT_EQ(ca_.pose, b_.tcp_pose) << c.name;
    EXPECT_EQ(cb_.pose, a_.tcp_pose) << c.name;
  }
  // Uncoupled cycles never trip.
  a_.link_velocity[1] = 10.0;
  EXPECT_EQ(Step(false).guard_trips, 0u);
  // A velocity that is not a finite number trips the guard (a step halts on
  // it before: CART_015).
  a_.link_velocity.fill(0.0);
  b_.link_velocity.fill(0.0);
  a_.link_velocity[1] = kNaN;
  EXPECT_EQ(korvel::vyt::CountVelocityGuardTrips(a_, b_, la_, lb_), 1u);
}

TEST_F(CartLawStep, CART_014_PairsOfUnequalJointCounts) {
  // A 7-joint first robot beside a 6-joint second one: each is scanned over
  // its own joints, joint 6 only on the first.
  Robot(b_, lb_, 6, b_.tcp_pose);
  EXPECT_EQ(Step(true).guard_trips, 0u);
  a_.link_velocity[6] = 1.9;
  EXPECT_EQ(Step(true).guard_trips, 1u);
  a_.link_velocity[6] = 0.0;
  b_.link_velocity[5] = -1.9;
  EXPECT_EQ(Step(true).guard_trips, 1u);
  EXPECT_EQ(ca_.pose, b_.tcp_pose);
  // The other way round.
  Robot(a_, la_, 6, a_.tcp_pose);
  Robot(b_, lb_, 7, b_.tcp_pose);
  b_.link_velocity[6] = 1.85;
  EXPECT_EQ(Step(true).guard_trips, 1u);
}

TEST_F(CartLawStep, CART_015_FailingChecksStreamNothing) {
  // The mode's halt names the robot, its mode, and why a robot that is still
  // operational left the mode its loop set.
  la_.sn = "Lyra7-CA";
  lb_.sn = "Lyra7-CB";
  const auto mode = [](const std::string& sn, const std::string& seen) {
    return "[korvel::vyt::CartesianTeleopLAN] Control mode mismatch, please reinitialize and start again. Robot [" +
           sn + "] reports mode " + seen +
           " instead of RT_CARTESIAN_MOTION_FORCE: another program may be driving this robot; make sure that only "
           "one program drives it";
  };
  const auto oper = [](const std::string& sn) {
    return "[korvel::vyt::CartesianTeleopLAN] One or more robots is not operational, please "
           "reinitialize and start again. Robot [" +
           sn + "] is not operational";
  };
  // A sample the step cannot follow names the robot and the field.
  const auto unsound = [](const std::string& sn, const std::string& what) {
    return "[korvel::vyt::CartesianTeleopLAN] Robot states cannot be followed, please reinitialize and start "
           "again. Robot [" +
           sn + "] reports " + what;
  };
  struct Case {
    const char* name;
    std::function<void(CartLawStep&)> spoil;
    std::string text;
  };
  const Case cases[] = {
      {"first in primitive mode", [](CartLawStep& t) { t.a_.mode = Mode::NRT_PRIMITIVE_EXECUTION; },
       mode("Lyra7-CA", "NRT_PRIMITIVE_EXECUTION")},
      {"second idle", [](CartLawStep& t) { t.b_.mode = Mode::IDLE; }, mode("Lyra7-CB", "IDLE")},
      {"second idle, not operational",
       [](CartLawStep& t) {
         t.b_.mode = Mode::IDLE;
         t.b_.operational = false;
       },
       "[korvel::vyt::CartesianTeleopLAN] Control mode mismatch, please reinitialize and start again. Robot "
       "[Lyra7-CB] reports mode IDLE instead of RT_CARTESIAN_MOTION_FORCE and is not operational"},
      // Modes are checked for both robots before operational.
      {"mode before operational",
       [](CartLawStep& t) {
         t.a_.operational = false;
         t.b_.mode = Mode::UNKNOWN;
       },
       mode("Lyra7-CB", "UNKNOWN")},
      {"first not operational", [](CartLawStep& t) { t.a_.operational = false; }, oper("Lyra7-CA")},
      {"second not operational", [](CartLawStep& t) { t.b_.operational = false; }, oper("Lyra7-CB")},
      {"short state vector", [](CartLawStep& t) { t.a_.n_link_velocity = 6; },
       unsound("Lyra7-CA", "6 values of [link_velocity] instead of its DoF [7]")},
      {"empty state vector", [](CartLawStep& t) { t.b_.n_link_velocity = 0; },
       unsound("Lyra7-CB", "0 values of [link_velocity] instead of its DoF [7]")},
      {"NaN pose of the other robot", [](CartLawStep& t) { t.b_.tcp_pose[4] = kNaN; },
       unsound("Lyra7-CB", "[tcp_pose] value [4] nan, which is not finite")},
      {"infinite velocity", [](CartLawStep& t) { t.a_.tcp_velocity[0] = INFINITY; },
       unsound("Lyra7-CA", "[tcp_velocity] value [0] inf, which is not finite")},
      {"NaN wrench on a shaped axis",
       [](CartLawStep& t) {
         t.shaping_[0] = {true, 1.0};
         t.a_.ext_wrench_in_world[0] = kNaN;
       },
       unsound("Lyra7-CA", "[ext_wrench_in_world] value [0] nan, which is not finite")},
      {"NaN wrench on an axis not shaped", [](CartLawStep& t) { t.b_.ext_wrench_in_world[5] = kNaN; },
       unsound("Lyra7-CB", "[ext_wrench_in_world] value [5] nan, which is not finite")},
  };
  for (const auto& c : cases) {
    CartLawStep::Robot(a_, la_, 7, {0.4, 0.0, 0.5, 1, 0, 0, 0});
    CartLawStep::Robot(b_, lb_, 7, {0.5, 0.1, 0.4, 0, 1, 0, 0});
    a_.tcp_velocity.fill(0);
    b_.tcp_velocity.fill(0);
    a_.ext_wrench_in_world.fill(0);
    shaping_ = {};
    c.spoil(*this);
    EXPECT_EQ(StepError(true), c.text) << c.name;
  }
}

// A robot whose sample is not sound halts an uncoupled pair as well: neither
// robot is commanded from it, and the commands of the last cycle stay as they
// were.
TEST_F(CartLawStep, CART_016_UncoupledHaltsOnARobotsNonFinitePose) {
  Step(true);
  const CartesianCommand before_a = ca_, before_b = cb_;
  b_.tcp_pose[0] = kNaN;
  EXPECT_EQ(StepError(false),
            "[korvel::vyt::CartesianTeleopLAN] Robot states cannot be followed, please reinitialize and start "
            "again. Robot [Lyra7-CB] reports [tcp_pose] value [0] nan, which is not finite");
  EXPECT_EQ(ca_.pose, before_a.pose);
  EXPECT_EQ(cb_.pose, before_b.pose);
  EXPECT_TRUE(std::isfinite(ca_.pose[0]));
}

// Target-jump guard: a target further from a robot's own TCP than 45 mm or
// 0.09 rad is never streamed; the robot holds at its TCP pose with zero
// velocity, and the outcome tells the caller to uncouple. Coupled, the gap
// is the distance between the two TCPs, so both robots hold.
TEST_F(CartLawStep, CART_017_TargetJumpHoldsAtTheTcpInstead) {
  const std::array<double, 7> here{0.4, 0.0, 0.5, 1, 0, 0, 0};
  const std::array<double, 6> zero{};
  struct Case {
    const char* name;
    bool activated;
    std::array<double, 7> second_pose;  // the second robot's TCP
    std::array<double, 7> kept_first;   // the first robot's kept target (uncoupled)
    bool first_jump, second_jump;
  };
  const double c = std::cos(0.05), s = std::sin(0.05);  // 0.1 rad about X
  const Case cases[] = {
      {"coupled, 44 mm apart", true, {0.444, 0, 0.5, 1, 0, 0, 0}, here, false, false},
      {"coupled, 46 mm apart", true, {0.446, 0, 0.5, 1, 0, 0, 0}, here, true, true},
      {"coupled, a peer at the world origin", true, {0, 0, 0, 1, 0, 0, 0}, here, true, true},
      {"coupled, 0.1 rad apart", true, {0.4, 0, 0.5, c, s, 0, 0}, here, true, true},
      {"uncoupled, own kept target 0.2 m off", false, {0.4, 0, 0.5, 1, 0, 0, 0},
       {0.6, 0, 0.5, 1, 0, 0, 0}, true, false},
      {"uncoupled, own kept target a zero quaternion", false, {0.4, 0, 0.5, 1, 0, 0, 0},
       {0.4, 0, 0.5, 0, 0, 0, 0}, true, false},
  };
  for (const auto& k : cases) {
    a_.tcp_pose = here;
    b_.tcp_pose = k.second_pose;
    a_.tcp_velocity = {0.3, 0.2, 0.1, 0.5, 0.5, 0.5};
    b_.tcp_velocity = {0.3, 0.2, 0.1, 0.5, 0.5, 0.5};
    targets_.first = k.kept_first;
    targets_.second = k.second_pose;
    const auto out = Step(k.activated);
    EXPECT_EQ(out.first_jump, k.first_jump) << k.name;
    EXPECT_EQ(out.second_jump, k.second_jump) << k.name;
    if (k.first_jump) {
      EXPECT_EQ(ca_.pose, a_.tcp_pose) << k.name << ": the first robot holds at its TCP";
      EXPECT_EQ(targets_.first, a_.tcp_pose) << k.name;
      EXPECT_TRUE(out.jump_distance_m > 0.045 || !(out.jump_angle_rad <= 0.09)) << k.name;
    }
    if (k.second_jump) {
      EXPECT_EQ(cb_.pose, b_.tcp_pose) << k.name;
    } else if (!k.activated) {
      EXPECT_EQ(cb_.pose, k.second_pose) << k.name << ": keeps its own sound target";
    }
    if (out.jumped()) {
      EXPECT_EQ(ca_.velocity, zero) << k.name;
      EXPECT_EQ(cb_.velocity, zero) << k.name;
      // The next cycle, uncoupled as the caller makes it, holds without a jump.
      const auto next = Step(false);
      EXPECT_FALSE(next.jumped()) << k.name;
      if (k.first_jump) {
        EXPECT_EQ(ca_.pose, a_.tcp_pose) << k.name;
      }
    } else {
      EXPECT_EQ(ca_.pose, b_.tcp_pose) << k.name << ": coupled target streamed";
      EXPECT_EQ(ca_.velocity, b_.tcp_velocity) << k.name;
    }
  }
  // A NaN pose of the other robot while coupled is still the non-finite
  // failure (nothing streamed), not a hold.
  a_.tcp_pose = here;
  b_.tcp_pose = here;
  b_.tcp_pose[1] = kNaN;
  EXPECT_EQ(StepError(true),
            "[korvel::vyt::CartesianTeleopLAN] Robot states cannot be followed, please reinitialize and start "
            "again. Robot [Lyra7-CB] reports [tcp_pose] value [1] nan, which is not finite");
}

// A cycle that comes late (the host held the loop up) finds the robots
// further apart by what their relative velocity explains over the time since
// the previous cycle (at most 250 ms): trailing, not a jump. A gap that the
// velocities do not explain still is one.
TEST_F(CartLawStep, CART_018_ALateCycleAllowsWhatTheRelativeVelocityExplains) {
  const std::array<double, 7> here{0.4, 0.0, 0.5, 1, 0, 0, 0};
  struct Case {
    const char* name;
    int64_t lag_ns;        // since the previous cycle
    double gap_m;          // the second robot ahead along x
    double second_speed;   // m/s along x (the first stands still)
    bool jump;
  };
  const Case cases[] = {
      {"100 ms late, 0.5 m/s explains 50 mm more", 100'000'000, 0.094, 0.5, false},
      {"on time, the same gap", 1'000'000, 0.094, 0.5, true},
      {"100 ms late, standing still explains nothing", 100'000'000, 0.094, 0.0, true},
      {"100 ms late, the robots closing in explain as much", 100'000'000, 0.094, -0.5, false},
      {"400 ms late counts 250 ms", 400'000'000, 0.180, 0.5, true},
      {"400 ms late, within 250 ms worth", 400'000'000, 0.165, 0.5, false},
      {"a speed beyond the guard counts 0.9 m/s", 100'000'000, 0.140, 5.0, true},
  };
  for (const auto& k : cases) {
    targets_ = CartesianPairTargets{};
    a_.tcp_pose = here;
    b_.tcp_pose = here;
    a_.tcp_velocity.fill(0.0);
    b_.tcp_velocity.fill(0.0);
    a_.read_ns = b_.read_ns = 5'000'000'000;
    ASSERT_FALSE(Step(true).jumped()) << k.name;
    b_.tcp_pose[0] = here[0] + k.gap_m;
    b_.tcp_velocity[0] = k.second_speed;
    a_.read_ns = b_.read_ns = 5'000'000'000 + k.lag_ns;
    const auto out = Step(true);
    EXPECT_EQ(out.first_jump, k.jump) << k.name;
    EXPECT_EQ(out.second_jump, k.jump) << k.name;
  }
  // Uncoupled, a robot holds its own kept target: no lag widens its reach.
  targets_ = CartesianPairTargets{};
  a_.tcp_pose = b_.tcp_pose = here;
  a_.read_ns = b_.read_ns = 5'000'000'000;
  Step(false);
  targets_.first[0] = here[0] + 0.094;
  a_.tcp_velocity[0] = b_.tcp_velocity[0] = 0.5;
  a_.read_ns = b_.read_ns = 5'100'000'000;
  EXPECT_TRUE(Step(false).first_jump);
}

// A robot's TCP orientation of any length stands for its rotation: with both
// robots' quaternions scaled the step decides exactly as with unit ones
// (the jump guard compares rotations, not quaternion lengths), and each
// robot is streamed the other's pose as the other reported it (the robot
// normalises what it is given). The robot client records no sample whose
// orientation lies further than 1e-3 from a unit one; the step does not
// lean on that.
TEST_F(CartLawStep, CART_019_ScaledOrientationsDecideAsUnitOnes) {
  // The first robot turned 0.6 rad about Z; the second 10 mm off, turned
  // further by `angle` about its X axis.
  const double c3 = std::cos(0.3), s3 = std::sin(0.3);
  const std::array<double, 7> first{0.4, 0.0, 0.5, c3, 0, 0, s3};
  const auto turned = [&](double angle) {
    const double cx = std::cos(angle / 2), sx = std::sin(angle / 2);
    return std::array<double, 7>{0.41, 0.0, 0.5, c3 * cx, c3 * sx, s3 * sx, s3 * cx};
  };
  struct Case {
    const char* name;
    bool activated;
    std::array<double, 7> second;
  };
  const Case cases[] = {
      {"coupled, 0.05 rad apart", true, turned(0.05)},
      {"coupled, 0.2 rad apart", true, turned(0.2)},
      {"uncoupled, kept targets", false, turned(0.05)},
  };
  const auto scaled = [](std::array<double, 7> p, double k) {
    for (std::size_t i = 3; i < 7; ++i) p[i] *= k;
    return p;
  };
  for (const auto& c : cases) {
    for (double k : {2.0, 0.5, 1.0004, 0.9996, 1e-3, 250.0}) {
      SCOPED_TRACE(std::string(c.name) + ", scale " + std::to_string(k));
      // The unit run.
      a_.tcp_pose = first;
      b_.tcp_pose = c.second;
      a_.tcp_velocity.fill(0.0);
      b_.tcp_velocity.fill(0.0);
      targets_ = CartesianPairTargets{};
      targets_.first = first;
      targets_.second = c.second;
      const auto unit = Step(c.activated);
      const CartesianCommand unit_a = ca_, unit_b = cb_;
      // The scaled run: the same robots, kept targets scaled alike.
      a_.tcp_pose = scaled(first, k);
      b_.tcp_pose = scaled(c.second, k);
      targets_ = CartesianPairTargets{};
      targets_.first = a_.tcp_pose;
      targets_.second = b_.tcp_pose;
      const auto out = Step(c.activated);
      EXPECT_EQ(out.first_jump, unit.first_jump);
      EXPECT_EQ(out.second_jump, unit.second_jump);
      EXPECT_NEAR(out.jump_distance_m, unit.jump_distance_m, 1e-12);
      EXPECT_NEAR(out.jump_angle_rad, unit.jump_angle_rad, 1e-9);
      // Streamed: the pose the step chose, as its robot reported it.
      const std::array<double, 7>& a_pose = out.first_jump || !c.activated ? a_.tcp_pose : b_.tcp_pose;
      const std::array<double, 7>& b_pose = out.second_jump || !c.activated ? b_.tcp_pose : a_.tcp_pose;
      EXPECT_EQ(ca_.pose, a_pose);
      EXPECT_EQ(cb_.pose, b_pose);
      EXPECT_EQ(scaled(unit_a.pose, k), ca_.pose);
      EXPECT_EQ(ca_.velocity, unit_a.velocity);
      EXPECT_EQ(cb_.velocity, unit_b.velocity);
    }
  }
  // The jump case is one, and the near case is not.
  a_.tcp_pose = first;
  b_.tcp_pose = cases[1].second;
  EXPECT_TRUE(Step(true).jumped());
  a_.tcp_pose = first;
  b_.tcp_pose = cases[0].second;
  targets_ = CartesianPairTargets{};
  EXPECT_FALSE(Step(true).jumped());
}

// ---------------------------------------------------------------------------
// The shaping setting shared between the caller and the step

TEST(CartLawShaping, CART_020_ReaderNeverMixesTwoWrites) {
  korvel::vyt::SharedInertiaShaping shared;
  InertiaShaping got{};
  ASSERT_TRUE(shared.TryLoad(got));
  for (const auto& e : got) {
    EXPECT_FALSE(e.first);
    EXPECT_EQ(e.second, 1.0);
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; !stop.load(); ++i) {
      InertiaShaping s;
      for (auto& e : s) e = {i % 2 == 0, static_cast<double>(i)};
      shared.Store(s);
    }
  });
  long loads = 0, mixed = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < end) {
    if (!shared.TryLoad(got)) continue;
    ++loads;
    for (const auto& e : got) {
      if (e.second != got[0].second || e.first != got[0].first) ++mixed;
    }
  }
  stop = true;
  writer.join();
  EXPECT_GT(loads, 0);
  EXPECT_EQ(mixed, 0);
}

}  // namespace
