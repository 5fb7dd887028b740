// The joint WAN law stepped deterministically: coupling, soft limit,
// velocity guard threshold, inertia shaping, non-finite peer values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vyt/joint_teleop_wan_law.h"

using namespace korvel::vyt::detail;

namespace {

constexpr double kDeg = M_PI / 180.0;

struct Fixture {
  WanRobotInput in;
  WanJointLimits lim;
  PeerSample peer;
  WanLawState s;
  WanLawOutput out;

  Fixture() {
    in.n = 7;
    for (std::size_t j = 0; j < 7; ++j) {
      in.q[j] = 0.1 * static_cast<double>(j);
      in.dq[j] = 0.0;
      lim.q_min[j] = -2.0;
      lim.q_max[j] = 2.0;
      lim.dq_max[j] = 2.0;
      peer.positions[j] = 1.0 + static_cast<double>(j);
      peer.velocities[j] = -0.5 * static_cast<double>(j);
      s.targets[j] = -1.0;
      s.shaping[j] = {false, 1.0};
    }
  }
};

}  // namespace

TEST(JointWanLaw, CoupledFollowsPeerUncoupledHolds) {
  Fixture f;
  WanLawStep(f.in, f.lim, f.peer, true, f.s, f.out);
  for (std::size_t j = 0; j < 7; ++j) {
    EXPECT_EQ(f.s.targets[j], f.peer.positions[j]);
    EXPECT_EQ(f.out.v[j], f.peer.velocities[j]);
    EXPECT_EQ(f.out.a[j], 0.0);
  }
  EXPECT_EQ(f.out.joints_over_guard, 0);

  // Uncoupled: the targets stay where the last coupled cycle left them.
  for (std::size_t j = 0; j < 7; ++j) f.peer.positions[j] = 9.0;
  WanLawStep(f.in, f.lim, f.peer, false, f.s, f.out);
  for (std::size_t j = 0; j < 7; ++j) {
    EXPECT_EQ(f.s.targets[j], 1.0 + static_cast<double>(j));
    EXPECT_EQ(f.out.v[j], 0.0);
  }
}

TEST(JointWanLaw, SoftLimitHoldsOnlyJointsInsideTheBand) {
  struct Row {
    const char* what;
    double q3;         // this robot's joint 3
    double margin_deg;
    bool follows;
  };
  const std::vector<Row> rows = {
      {"inside the band", 2.0 - 11 * kDeg, 10, true},
      {"within 10 deg of the upper limit", 2.0 - 9 * kDeg, 10, false},
      {"exactly at the band edge (strict)", 2.0 - 10 * kDeg, 10, false},
      {"within 10 deg of the lower limit", -2.0 + 9 * kDeg, 10, false},
      {"negative margin widens the band", 2.0 + 4 * kDeg, -5, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.s.soft_limit_on = true;
    f.s.soft_limit_margin = row.margin_deg * kDeg;
    f.in.q[3] = row.q3;
    WanLawStep(f.in, f.lim, f.peer, true, f.s, f.out);
    EXPECT_EQ(f.s.targets[3], row.follows ? f.peer.positions[3] : -1.0);
    EXPECT_EQ(f.out.v[3], row.follows ? f.peer.velocities[3] : 0.0);
    EXPECT_EQ(f.s.targets[2], f.peer.positions[2]) << "other joints follow";
  }
}

TEST(JointWanLaw, VelocityGuardCountsJointsAboveNinetyPercent) {
  struct Row {
    double ratio0, ratio5;
    bool activated;
    int over;
  };
  for (const Row& row : {Row{0.9, 0.0, true, 0}, Row{0.91, 0.0, true, 1}, Row{-0.91, 0.95, true, 2},
                         Row{0.95, 0.95, false, 0}}) {
    SCOPED_TRACE(::testing::Message() << row.ratio0 << " " << row.ratio5 << " " << row.activated);
    Fixture f;
    f.in.dq[0] = row.ratio0 * f.lim.dq_max[0];
    f.in.dq[5] = row.ratio5 * f.lim.dq_max[5];
    WanLawStep(f.in, f.lim, f.peer, row.activated, f.s, f.out);
    EXPECT_EQ(f.out.joints_over_guard, row.over);
    // The cycle that fires still couples every joint.
    if (row.activated) {
      EXPECT_EQ(f.s.targets[6], f.peer.positions[6]);
    }
  }
}

TEST(JointWanLaw, InertiaShapingInEveryCycle) {
  for (const bool activated : {true, false}) {
    Fixture f;
    f.in.tau_ext[1] = 3.0;
    f.in.tau_ext[2] = 5.0;
    f.s.shaping[1] = {true, 2.0};
    WanLawStep(f.in, f.lim, f.peer, activated, f.s, f.out);
    EXPECT_DOUBLE_EQ(f.out.a[1], 1.5);
    EXPECT_EQ(f.out.a[2], 0.0) << "shaping off";
  }
}

TEST(JointWanLaw, NonFinitePeerValuesAreNeverFollowed) {
  Fixture f;
  f.peer.positions[2] = std::numeric_limits<double>::quiet_NaN();
  f.peer.velocities[4] = std::numeric_limits<double>::infinity();
  WanLawStep(f.in, f.lim, f.peer, true, f.s, f.out);
  EXPECT_EQ(f.s.targets[2], -1.0);
  EXPECT_EQ(f.out.v[2], 0.0);
  EXPECT_EQ(f.s.targets[4], -1.0);
  EXPECT_EQ(f.out.v[4], 0.0);
  EXPECT_EQ(f.s.targets[3], f.peer.positions[3]);
}

TEST(JointWanLaw, FewerJointsLeaveTheRestAlone) {
  Fixture f;
  f.in.n = 6;
  f.out.v[6] = 42.0;
  WanLawStep(f.in, f.lim, f.peer, true, f.s, f.out);
  EXPECT_EQ(f.s.targets[5], f.peer.positions[5]);
  EXPECT_EQ(f.s.targets[6], -1.0);
  EXPECT_EQ(f.out.v[6], 42.0);
}

// The checks of a coupled cycle's command: a target further from the robot
// than 50 ms at 90 % of its joint speed limit, a velocity above 90 % of the
// limit, a peer value that is not finite; the first refused joint is named.
TEST(JointWanLaw, CommandChecksRefuseWhatNoOperatorCouldGive) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double reach = 0.9 * 2.0 * 0.05;  // 0.09 rad for a 2 rad/s joint
  struct Row {
    const char* what;
    int joint;
    double dq_peer_offset;  // peer position minus robot position on `joint`
    double v_peer;          // peer velocity on `joint`
    WanRefusal why;
  };
  const std::vector<Row> rows = {
      {"next to the robot", 3, 0.5 * reach, 1.0, WanRefusal::kNone},
      {"at the reach", 3, reach * 0.999, 0.0, WanRefusal::kNone},
      {"beyond the reach", 3, reach * 1.01, 0.0, WanRefusal::kTargetJump},
      {"beyond the reach, below", 5, -reach * 1.01, 0.0, WanRefusal::kTargetJump},
      {"a zero pose far away", 1, -1.0, 0.0, WanRefusal::kTargetJump},
      {"1e6", 2, 1e6, 0.0, WanRefusal::kTargetJump},
      {"velocity at 90 %", 4, 0.0, 1.8, WanRefusal::kNone},
      {"velocity above 90 %", 4, 0.0, -1.81, WanRefusal::kVelocity},
      {"velocity 1e6", 6, 0.0, 1e6, WanRefusal::kVelocity},
      {"position NaN", 0, nan, 0.0, WanRefusal::kNotFinite},
      {"velocity NaN", 2, 0.0, nan, WanRefusal::kNotFinite},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    for (std::size_t j = 0; j < 7; ++j) {
      f.peer.positions[j] = f.in.q[j];
      f.peer.velocities[j] = 0.0;
    }
    f.peer.positions[row.joint] = f.in.q[row.joint] + row.dq_peer_offset;
    f.peer.velocities[row.joint] = row.v_peer;
    WanLawStep(f.in, f.lim, f.peer, true, f.s, f.out);
    const WanCommandCheck c = WanCommandOutOfReach(f.in, f.lim, f.peer, f.s, f.out);
    EXPECT_EQ(c.why, row.why);
    EXPECT_EQ(c.joint, row.why == WanRefusal::kNone ? -1 : row.joint);
  }
  // A joint the soft limit holds still has its target checked: a held
  // target far from the robot (pushed away meanwhile) is refused as well.
  Fixture f;
  for (std::size_t j = 0; j < 7; ++j) {
    f.peer.positions[j] = f.in.q[j];
    f.peer.velocities[j] = 0.0;
  }
  f.s.soft_limit_on = true;
  f.s.soft_limit_margin = 0.1;
  f.in.q[3] = 1.95;  // inside the 0.1 rad margin: joint 3 holds its target -1
  f.peer.positions[3] = 1.95;
  WanLawStep(f.in, f.lim, f.peer, true, f.s, f.out);
  EXPECT_EQ(WanCommandOutOfReach(f.in, f.lim, f.peer, f.s, f.out).why, WanRefusal::kTargetJump);
}
