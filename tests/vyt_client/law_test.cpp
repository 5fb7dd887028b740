// The transparent law: its building blocks on hand-made records, and the
// whole LAN law in lock-step with two simulated arms (simulated time,
// deterministic).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/lockstep.h"
#include "vyt_client/transparent_law.h"

namespace kv = korvel::vyt_client;
using Eigen::Vector3d;
using korvel_vyt_test::LockstepPair;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A robot record with straight-up link frames: link k at height 0.1 k, all
// axes aligned with the world, TCP 0.1 above link7.
kv::RobotLawState Upright() {
  kv::RobotLawState r;
  r.dof = 7;
  for (std::size_t k = 0; k < 7; ++k) {
    r.links.pos[k] = Vector3d(0, 0, 0.1 * static_cast<double>(k + 1));
    r.links.rot[k].setIdentity();
  }
  r.tcp_pos = Vector3d(0, 0, 0.8);
  r.reach = 0.4;  // link2 to link6 straight
  r.limit_wrist_singular = false;
  r.vb.inertia_inv = kv::EllipsoidInertiaInverse({{0.18, 0.18, 0.18}}, 0.1);
  r.vb.quat = Eigen::Vector4d(1, 0, 0, 0);
  r.hold_pose = {0, 0, 0.8, 1, 0, 0, 0};
  return r;
}

kv::RobotLimits Limits7() {
  kv::RobotLimits lim;
  lim.dof = 7;
  for (std::size_t i = 0; i < 7; ++i) {
    lim.q_min[i] = -2.0;
    lim.q_max[i] = 2.0;
    lim.dq_max[i] = 2.0;
  }
  return lim;
}

// Moves link6 so that the shoulder-to-wrist distance is `d`.
void SetStretch(kv::RobotLawState& r, double d) { r.links.pos[5] = r.links.pos[1] + Vector3d(0, 0, d); }

}  // namespace

TEST(VirtualBody, DeadbandsAndDampingSchedule) {
  struct Case {
    double force, moment;
    bool moves, turns;
  };
  for (const Case& c : {Case{0.5, 0.1, false, false}, Case{0.5000001, 0.1000001, true, true}, Case{0.0, 0.0, false, false}}) {
    kv::VBModelStates vb;
    vb.quat = Eigen::Vector4d(1, 0, 0, 0);
    vb.inertia_inv = kv::EllipsoidInertiaInverse({{0.18, 0.18, 0.18}}, 0.1);
    kv::IntegrateTranslation(vb, Vector3d(c.force, 0, 0), 0.1, 22.5);
    kv::IntegrateRotation(vb, Vector3d(0, 0, c.moment), Eigen::Matrix3d::Identity(), 0.75);
    EXPECT_EQ(vb.vel.x() > 0.0, c.moves) << c.force;
    EXPECT_EQ(vb.pos.x() > 0.0, c.moves) << c.force;
    EXPECT_EQ(vb.omega.z() > 0.0, c.turns) << c.moment;
    EXPECT_EQ(vb.quat[3] > 0.0, c.turns) << c.moment;
  }
  // 1 / 0.001296 for 0.18 m and 0.1 kg.
  EXPECT_NEAR(kv::EllipsoidInertiaInverse({{0.18, 0.18, 0.18}}, 0.1)(0, 0), 1.0 / 0.001296, 1e-9);
  struct Damping {
    double force, expected;
  };
  for (const Damping& d : {Damping{0.0, 22.5}, Damping{4.4, 66.5}, Damping{4.5, 67.5}, Damping{4.6, 67.5}, Damping{30, 67.5}}) {
    EXPECT_DOUBLE_EQ(kv::LinearDampingFor(d.force), d.expected) << d.force;
  }
  // A steady force moves the body at F / d.
  kv::VBModelStates vb;
  for (int i = 0; i < 200; ++i) kv::IntegrateTranslation(vb, Vector3d(0, 9, 0), 0.1, 22.5);
  EXPECT_NEAR(vb.vel.y(), 9.0 / 22.5, 1e-6);
}

TEST(VirtualBody, TargetBlendsTcpAndBodyAndNormalisesADriftedOrientation) {
  kv::RobotLawState r = Upright();
  r.tcp_quat = Eigen::Quaterniond::Identity();
  r.tcp_pose = {0, 0, 0.8, 1, 0, 0, 0};
  kv::SeedVirtualBody(r);
  r.vb.pos = Vector3d(0.1, 0, 0.8);
  // A VB orientation of norm 2 about the same axis: the target is still unit.
  const double a = 0.2;
  r.vb.quat = 2.0 * Eigen::Vector4d(std::cos(a / 2), 0, 0, std::sin(a / 2));
  kv::VBModelParams params;
  kv::ComputeTargetPose(r, params, 0, Vector3d::Zero(), Vector3d::Zero());
  EXPECT_NEAR(r.target.target_pose[0], 0.03, 1e-12);
  EXPECT_NEAR(r.target.orientation.norm(), 1.0, 1e-12);
  EXPECT_NEAR(2 * std::atan2(r.target.orientation.z(), r.target.orientation.w()), 0.3 * a, 1e-9);
  EXPECT_NEAR(r.vb.quat.norm(), 2.0, 1e-12);  // the body keeps its own norm
  EXPECT_TRUE(kv::TargetIsSane(r.target));
  // A blend scale outside (0, 1], NaN included, is refused.
  for (double s : {0.0, 1.5, kNaN}) {
    params.blend_scale = s;
    EXPECT_THROW(kv::ComputeTargetPose(r, params, 0, Vector3d::Zero(), Vector3d::Zero()), std::runtime_error) << s;
  }
}

TEST(Repulsion, ElbowAndWristRamps) {
  const kv::RobotLimits lim = Limits7();
  kv::RobotLawState r = Upright();
  // Elbow: half the ceiling 2.5 cm before full stretch, practically nothing
  // far from it.
  SetStretch(r, r.reach - 0.025);
  r.tcp_pos = r.links.pos[1] + Vector3d(0.5, 0, 0);
  kv::RepulsiveTerms t = kv::ComputeRepulsive(r, lim);
  EXPECT_NEAR(t.force.norm(), 12.5, 1e-9);
  EXPECT_LT(t.force.x(), 0.0);  // back towards the shoulder
  EXPECT_TRUE(t.near_elbow);
  SetStretch(r, r.reach - 0.3);
  t = kv::ComputeRepulsive(r, lim);
  EXPECT_LT(t.force.norm(), 1e-6);
  EXPECT_FALSE(t.near_elbow);
  // Inside the band a TCP moving 0.1 m/s adds 2.25 N against its motion.
  SetStretch(r, r.reach - 0.025);
  r.tcp_lin_vel = Vector3d(0.1, 0, 0);
  EXPECT_NEAR(kv::ComputeRepulsive(r, lim).force.x(), -12.5 - 2.25, 1e-9);
  r.tcp_lin_vel.setZero();

  // Wrist joint 6 (position 5): -1.5 N m about link6's y axis at the
  // singular-wrist centre with the flag, at q_max - 5 deg without it.
  struct Wrist {
    bool flag;
    double q6;
    double expected;
  };
  const double five_deg = 0.17453292519943295 / 2;
  for (const Wrist& w : {Wrist{true, 1.3788101090755203, -1.5}, Wrist{false, 2.0 - five_deg, -1.5},
                         Wrist{false, -2.0 + five_deg, 1.5}, Wrist{false, 0.0, 0.0}}) {
    r.limit_wrist_singular = w.flag;
    r.q = {};
    r.q[5] = w.q6;
    t = kv::ComputeRepulsive(r, lim);
    EXPECT_NEAR(t.moment.y(), w.expected, 1e-6) << w.flag << " " << w.q6;
  }
  // A wrist joint exactly at 0 uses the lower ramp: a limit at -0.05 pushes.
  kv::RobotLimits near = lim;
  near.q_min[4] = -0.05;
  r.q = {};
  EXPECT_GT(kv::ComputeRepulsive(r, near).moment.z(), 2.0);
}

// Engaged, the LAN bodies are pushed by the sum of both arms' repulsion:
// with both arms in the elbow band (or both wrists at a limit) each term
// stays under its clamp while their sum does not, and the bodies get the
// clamped sum (25 N, 3 N m), never more.
TEST(Repulsion, BothArmsInTheBandPushTheLanBodiesWithTheClampedSum) {
  const kv::RobotLimits lim = Limits7();
  const double one_deg = 0.17453292519943295 / 10;
  struct Case {
    const char* what;
    bool elbow;  // both arms 5 mm from full stretch; else both wrists 1 deg from joint 6's upper limit
    double clamp;
  };
  for (const Case& c : {Case{"elbows", true, 25.0}, Case{"wrists", false, 3.0}}) {
    SCOPED_TRACE(c.what);
    kv::LanLaw law;
    kv::InitLanLaw(law);
    for (kv::RobotLawState* r : {&law.leader, &law.follower}) {
      const Eigen::Matrix3d inertia_inv = r->vb.inertia_inv;
      *r = Upright();
      r->vb.inertia_inv = inertia_inv;
      r->tcp_pose = {0, 0, 0.8, 1, 0, 0, 0};
      if (c.elbow) {
        SetStretch(*r, r->reach - 0.005);
        r->tcp_pos = r->links.pos[1] + Vector3d(0.5, 0, 0);
      } else {
        r->q[5] = lim.q_max[5] - one_deg;
      }
    }
    kv::LanLawInput in;
    in.engaged = true;
    kv::LanLawReport report;
    kv::LanLeaderStep(law, lim, lim, in, report);
    const double lead = c.elbow ? report.leader_rep.force.norm() : report.leader_rep.moment.norm();
    const double fol = c.elbow ? report.follower_rep.force.norm() : report.follower_rep.moment.norm();
    const double input = c.elbow ? law.vb_wrench.head<3>().norm() : law.vb_wrench.tail<3>().norm();
    // Each arm alone within the clamp, both together far beyond it.
    EXPECT_LT(lead, c.clamp);
    EXPECT_LT(fol, c.clamp);
    EXPECT_GT(lead + fol, 1.5 * c.clamp);
    EXPECT_FALSE(report.leader_guard.locked);
    EXPECT_NEAR(input, c.clamp, 1e-9) << lead << " + " << fol;
  }
}

TEST(Guards, PullAwayTestsAndPosture) {
  const kv::RobotLimits lim = Limits7();
  kv::RobotLawState r = Upright();
  r.links.pos[1] = Vector3d(0.1, 0, 0.2);  // link2 off the axis, so that F . p2 has a sign
  struct Case {
    std::size_t joint;
    bool upper;
    Vector3d force;
    bool locked;
  };
  const Case cases[] = {
      // Position 1: locked unless F . p2 > eps, at either limit.
      {1, true, Vector3d(-1, 0, 0), true},
      {1, true, Vector3d(1, 0, 0), false},
      {1, false, Vector3d::Zero(), true},
      // Position 0 with a zero force: locked at the lower limit only.
      {0, false, Vector3d::Zero(), true},
      {0, true, Vector3d::Zero(), false},
      // Position 3: force along link2 -> link6 releases.
      {3, true, Vector3d(0, 0, 1), false},
      {3, true, Vector3d(0, 0, -1), true},
      // Positions 4 to 6 never lock.
      {5, true, Vector3d::Zero(), false},
  };
  for (const Case& c : cases) {
    r.q = {};
    r.q[c.joint] = c.upper ? 2.0 - 0.1 : -2.0 + 0.1;
    const kv::GuardReport g = kv::JointLimitGuard(r, lim, c.force);
    EXPECT_EQ(g.locked, c.locked) << c.joint << (c.upper ? " upper" : " lower");
    EXPECT_TRUE((c.upper ? g.near_upper : g.near_lower) & (1u << c.joint));
  }
  // Exactly 10.3 deg from a limit is not near it; a little closer is.
  kv::RobotLimits at_zero = lim;
  at_zero.q_max[1] = 0.0;
  r.q = {};
  r.q[1] = -0.17976891295541597;
  EXPECT_EQ(kv::JointLimitGuard(r, at_zero, Vector3d(-1, 0, 0)).near_upper, 0u);
  r.q[1] = -0.1797;
  EXPECT_TRUE(kv::JointLimitGuard(r, at_zero, Vector3d(-1, 0, 0)).locked);

  // The '-|' posture: joint 2 upright, joint 3 beyond +70 deg: a force along
  // link3's y axis escapes, one across it is held; a zero force never locks.
  r.q = {};
  r.q[2] = 1.3;
  EXPECT_FALSE(kv::JointLimitGuard(r, lim, Vector3d(0, 1, 0)).locked);
  EXPECT_TRUE(kv::JointLimitGuard(r, lim, Vector3d(1, 0, 0)).locked);
  const kv::GuardReport zero = kv::JointLimitGuard(r, lim, Vector3d::Zero());
  EXPECT_FALSE(zero.locked);
  EXPECT_TRUE(zero.near_posture);
  // A force whose cosine with y3 rounds above 1 gives an angle, not NaN.
  r.links.rot[2].col(1) = Vector3d(1e-17, 1, 0);
  EXPECT_FALSE(kv::JointLimitGuard(r, lim, Vector3d(1e-17, 1, 0) * 3.0).locked);

  // A lock returns the body to its held pose and zeroes the wrench.
  kv::Vec6 wrench = kv::Vec6::Ones();
  r.vb.pos = Vector3d(1, 2, 3);
  r.vb.vel = Vector3d(1, 1, 1);
  kv::LockVirtualBody(r, wrench);
  EXPECT_FALSE(r.vb_unlocked);
  EXPECT_EQ(wrench, kv::Vec6::Zero());
  EXPECT_EQ(r.vb.vel, Vector3d::Zero());
  EXPECT_EQ(r.vb.pos, Vector3d(0, 0, 0.8));
}

TEST(AxisLock, FramesAndUnknownValues) {
  kv::RobotLawState leader = Upright();
  // TCP turned 90 deg about world z: TCP x is world y.
  leader.tcp_quat = Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Vector3d::UnitZ()));
  leader.ext_wrench_world_raw << 1, 2, 3, 0.1, 0.2, 0.3;
  leader.ext_wrench_tcp_raw.head<3>() = leader.tcp_quat.conjugate() * Vector3d(1, 2, 3);
  leader.ext_wrench_tcp_raw.tail<3>() = leader.tcp_quat.conjugate() * Vector3d(0.1, 0.2, 0.3);
  const Vector3d coupling(0.5, 0.5, 0.5);
  struct Case {
    uint32_t coord;
    std::array<bool, 3> trans;
    Vector3d expected;
  };
  const Case cases[] = {
      {0, {{true, true, true}}, Vector3d(1.5, 2.5, 3.5)},      // UNKNOWN: nothing locked
      {7, {{true, true, true}}, Vector3d(1.5, 2.5, 3.5)},      // not a frame: as UNKNOWN
      {2, {{false, false, true}}, Vector3d(1.5, 2.5, 0.0)},    // WORLD z
      {1, {{true, false, false}}, Vector3d(1.5, 0.0, 3.5)},    // TCP x = world y
  };
  for (const Case& c : cases) {
    korvel::vyt::AxisLock lock;
    lock.coord = static_cast<korvel::vyt::CoordType>(c.coord);
    lock.lock_trans_axis = c.trans;
    const Vector3d f = kv::LockedForce(lock, leader, coupling);
    EXPECT_LT((f - c.expected).norm(), 1e-12) << c.coord << ": " << f.transpose();
  }
  korvel::vyt::AxisLock lock;
  lock.coord = korvel::vyt::TCP;
  lock.lock_ori_axis = {{false, false, true}};
  EXPECT_NEAR(kv::LockedMoment(lock, leader, coupling).z(), 0.0, 1e-12);
  EXPECT_EQ(korvel::vyt::CoordTypeName(static_cast<korvel::vyt::CoordType>(7)), "UNKNOWN");
}

TEST(LawInputs, NonFiniteValuesNeverReachATarget) {
  kv::RobotLawState r = Upright();
  kv::RobotSample s;
  s.dof = 7;
  s.tcp_pose = {0, 0, 0.8, 1, 0, 0, 0};
  s.flange_pose = s.tcp_pose;
  s.ext_wrench_in_world_raw = {{kNaN, 0, 0, 0, 0, 0}};
  s.ext_wrench_in_tcp_raw = {{1, 0, 0, 0, 0, std::numeric_limits<double>::infinity()}};
  s.ext_wrench_in_world = {{2, 0, 0, 0, 0, 0}};
  EXPECT_FALSE(kv::RefreshFromSample(r, s));  // dropped: counts as zero
  EXPECT_EQ(r.ext_wrench_world_raw, kv::Vec6::Zero());
  EXPECT_EQ(r.ext_wrench_tcp_raw, kv::Vec6::Zero());
  EXPECT_EQ(r.ext_wrench_world[0], 2.0);

  // A non-finite pose or orientation from the robot gives a target that is
  // refused, never a default orientation.
  for (std::size_t i : {0u, 3u}) {
    s.tcp_pose = {0, 0, 0.8, 1, 0, 0, 0};
    s.tcp_pose[i] = kNaN;
    kv::RefreshFromSample(r, s);
    kv::SeedVirtualBody(r);
    kv::ComputeTargetPose(r, kv::VBModelParams(), 0, Vector3d::Zero(), Vector3d::Zero());
    EXPECT_FALSE(kv::TargetIsSane(r.target)) << i;
  }
}

// The robot's TCP and flange orientations drive the law as the rotations
// they stand for, whatever the length of the quaternions the robot sent: in
// lock-step with the simulated arms (wrists near a limit, a push, then let
// go and disengaged),
// laws fed the samples with both orientations scaled compute every cycle
// what the law fed the robots' own unit quaternions does (targets, streamed
// poses and velocities, held poses, the bodies' inputs), the LAN pair's and
// one side of a WAN pair alike.
TEST(LawInputs, AScaledOrientationDrivesTheLawAsTheUnitOne) {
  const std::vector<double> scales = {2.0, 0.5, 1.0004, 0.9996, 1e-3, 250.0};
  const auto scaled = [](kv::RobotSample s, double k) {
    for (std::size_t i = 3; i < 7; ++i) {
      s.tcp_pose[i] *= k;
      s.flange_pose[i] *= k;
    }
    return s;
  };
  const auto near = [](const kv::Pose& a, const kv::Pose& b) {
    double d = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
  };
  const auto near6 = [](const std::array<double, 6>& a, const std::array<double, 6>& b) {
    double d = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
  };
  constexpr double kTol = 1e-9;

  // Both arms' seventh joint 0.1 rad from its limit (2.9671): the wrist
  // repulsion turns about the flange's z axis.
  const std::vector<double> q0 = {0.0, 0.35, 0.0, 1.3, 0.0, 0.9, 2.8671};
  LockstepPair pair("Q", q0, q0);
  pair.input.engaged = true;
  pair.Read();
  kv::LanLawReport first;
  kv::LanLeaderStep(pair.law, pair.leader.limits(), pair.follower.limits(), pair.input, first);
  ASSERT_GT(std::fabs(first.leader_rep.moment.dot(pair.law.leader.flange_quat * Vector3d::UnitZ())), 0.5)
      << "the wrist repulsion acts about the flange's z axis";
  std::vector<kv::LanLaw> lan(scales.size(), pair.law);
  const auto seed_wan = [&](const kv::RobotSample& s) {
    kv::WanLaw w;
    kv::InitWanLaw(w);
    w.robot.reach = pair.law.follower.reach;
    kv::RefreshFromSample(w.robot, s);
    w.last_cmd_pose = kv::SeedVirtualBody(w.robot);
    return w;
  };
  kv::WanLaw wan = seed_wan(pair.fs);
  std::vector<kv::WanLaw> wans;
  for (double k : scales) {
    wans.push_back(seed_wan(scaled(pair.fs, k)));
    EXPECT_LT(near(wans.back().last_cmd_pose, wan.last_cmd_pose), kTol) << k << ": seeded on the TCP";
  }
  pair.hand.on = true;
  pair.hand.target = pair.leader.TcpPos() + Vector3d(0.03, 0.0, -0.02);
  double travelled = 0.0;
  const Vector3d l0 = pair.leader.TcpPos();
  const std::array<double, 6> zero{};
  for (int cycle = 0; cycle < 900; ++cycle) {
    if (cycle == 600) {
      pair.hand.on = false;
      pair.input.engaged = false;
    }
    const bool engaged = pair.input.engaged;
    pair.Read();
    kv::LanLeaderStep(pair.law, pair.leader.limits(), pair.follower.limits(), pair.input, pair.report);
    kv::LanFollowerStep(pair.law, engaged);
    kv::TargetJump lj, fj;
    ASSERT_FALSE(kv::LanJumpGuard(pair.law, engaged, lj, fj)) << "cycle " << cycle;
    ASSERT_TRUE(kv::TargetIsSane(pair.law.leader.target)) << "cycle " << cycle;
    ASSERT_TRUE(kv::PoseIsSane(pair.law.last_cmd_pose)) << "cycle " << cycle;
    // One WAN follower side on the follower's readings, its peer sending the
    // leader's raw wrench.
    kv::Vec6 peer = kv::Vec6::Zero();
    for (int i = 0; i < 3; ++i) peer[i] = pair.ls.ext_wrench_in_world_raw[static_cast<std::size_t>(i)];
    const auto wan_step = [&](kv::WanLaw& w, const kv::RobotSample& s) {
      kv::RefreshFromSample(w.robot, s);
      w.robot.links = pair.law.follower.links;
      Vector3d f_rep, m_rep;
      kv::RepulsiveTerms rep;
      kv::GuardReport guard;
      kv::WanRepulsionStep(w, pair.follower.limits(), peer, f_rep, m_rep, rep);
      kv::WanMotionStep(w, pair.follower.limits(), korvel::vyt::WAN_TELEOP_FOLLOWER, peer, f_rep, guard);
      kv::TargetJump j;
      kv::WanJumpGuard(w, engaged, j);
      if (!engaged) kv::ReseatOnTcp(w.robot);
    };
    wan_step(wan, pair.fs);

    for (std::size_t n = 0; n < scales.size(); ++n) {
      SCOPED_TRACE("scale " + std::to_string(scales[n]) + ", cycle " + std::to_string(cycle));
      kv::LanLaw& law = lan[n];
      kv::RefreshFromSample(law.leader, scaled(pair.ls, scales[n]));
      kv::RefreshFromSample(law.follower, scaled(pair.fs, scales[n]));
      law.leader.links = pair.law.leader.links;
      law.follower.links = pair.law.follower.links;
      kv::LanLawReport report;
      kv::LanLeaderStep(law, pair.leader.limits(), pair.follower.limits(), pair.input, report);
      kv::LanFollowerStep(law, engaged);
      kv::TargetJump slj, sfj;
      EXPECT_FALSE(kv::LanJumpGuard(law, engaged, slj, sfj));
      ASSERT_LT(near(law.leader.target.target_pose, pair.law.leader.target.target_pose), kTol);
      ASSERT_LT(near6(law.leader.target.target_vel, pair.law.leader.target.target_vel), kTol);
      ASSERT_LT(near(law.last_cmd_pose, pair.law.last_cmd_pose), kTol);
      ASSERT_LT(near(law.follower.target.target_pose, pair.law.follower.target.target_pose), kTol);
      ASSERT_LT(near(law.leader.hold_pose, pair.law.leader.hold_pose), kTol);
      ASSERT_LT(near(law.follower.hold_pose, pair.law.follower.hold_pose), kTol);
      ASSERT_LT((law.vb_wrench - pair.law.vb_wrench).cwiseAbs().maxCoeff(), kTol);
      ASSERT_LT((law.leader.vb.quat - pair.law.leader.vb.quat).cwiseAbs().maxCoeff(), kTol);

      wan_step(wans[n], scaled(pair.fs, scales[n]));
      ASSERT_LT(near(wans[n].robot.target.target_pose, wan.robot.target.target_pose), kTol);
      ASSERT_LT(near6(wans[n].robot.target.target_vel, wan.robot.target.target_vel), kTol);
      ASSERT_LT(near(wans[n].last_cmd_pose, wan.last_cmd_pose), kTol);
      ASSERT_LT(near(wans[n].robot.hold_pose, wan.robot.hold_pose), kTol);
      ASSERT_LT((wans[n].vb_wrench - wan.vb_wrench).cwiseAbs().maxCoeff(), kTol);
    }
    if (engaged) {
      pair.follower.Command(pair.law.follower.target.target_pose, pair.law.follower.target.target_vel);
    } else {
      pair.follower.Command(pair.law.last_cmd_pose, zero);
    }
    pair.leader.Command(pair.law.leader.target.target_pose, pair.law.leader.target.target_vel);
    pair.hand.Apply(pair.leader);
    pair.leader.Tick();
    pair.follower.Tick();
    travelled = std::max(travelled, (pair.leader.TcpPos() - l0).norm());
  }
  EXPECT_GT(travelled, 0.01) << "the hand moved the arms";
}

// --- lock-step with the simulated arms ----------------------------------------

TEST(LockstepLaw, PushMovesLeaderAndFollowerTogetherAndTheDeadbandHoldsStill) {
  LockstepPair pair("A");
  pair.input.engaged = true;
  const Vector3d l0 = pair.leader.TcpPos(), f0 = pair.follower.TcpPos();
  // Hand at the TCP: no force beyond the deadband, nothing moves.
  pair.hand.on = true;
  pair.hand.target = l0;
  ASSERT_TRUE(pair.Run(300));
  EXPECT_LT((pair.leader.TcpPos() - l0).norm(), 5e-4);
  EXPECT_LT((pair.follower.TcpPos() - f0).norm(), 5e-4);
  // The hand moves 3 cm along +x and -z: both arms follow along the push.
  const Vector3d push(0.03, 0.0, -0.02);
  pair.hand.target = l0 + push;
  ASSERT_TRUE(pair.Run(1500));
  const Vector3d dl = pair.leader.TcpPos() - l0, df = pair.follower.TcpPos() - f0;
  EXPECT_GT(dl.dot(push.normalized()), 0.5 * push.norm()) << dl.transpose();
  EXPECT_LT((dl - dl.dot(push.normalized()) * push.normalized()).norm(), 0.2 * dl.norm()) << dl.transpose();
  // Free space: let go, the leader feels nothing any more, and at rest the
  // follower repeats the leader's motion.
  pair.hand.on = false;
  ASSERT_TRUE(pair.Run(1500));
  EXPECT_EQ(pair.law.leader.ext_wrench_world_raw, kv::Vec6::Zero());
  const Vector3d rl = pair.leader.TcpPos() - l0, rf = pair.follower.TcpPos() - f0;
  EXPECT_LT((rl - rf).norm(), 5e-4) << rl.transpose() << " / " << rf.transpose();
  EXPECT_LT(pair.leader.TcpVel().norm(), 1e-3);
  (void)df;
}

TEST(LockstepLaw, WallForceIsFedBackToTheHandByTheScale) {
  for (double scale : {0.0, 0.5, 1.0, 3.0}) {
    LockstepPair pair("B" + std::to_string(static_cast<int>(scale * 10)));
    pair.input.engaged = true;
    pair.input.feedback_scale = scale;
    const Vector3d f0 = pair.follower.TcpPos(), l0 = pair.leader.TcpPos();
    korvel::sim::WallConfig wall;
    wall.enabled = true;
    wall.point = {{f0.x() + 0.01, f0.y(), f0.z()}};
    wall.normal = {{-1, 0, 0}};
    pair.follower.core().SetWall(wall);
    pair.hand.on = true;
    pair.hand.target = l0 + Vector3d(0.04, 0, 0);
    ASSERT_TRUE(pair.Run(4000)) << scale;
    const double hand = pair.hand.force.x();
    const double wall_force = -pair.law.follower.ext_wrench_world.x();  // pushes back along -x
    EXPECT_GT(wall_force, 0.0) << scale;
    // At rest the body's input is inside its 0.5 N deadband: the hand holds
    // k times the wall force; the rest is the arms' residual motion.
    EXPECT_NEAR(hand, scale * wall_force, 0.5 + 0.02 * hand) << "scale " << scale << " wall " << wall_force;
    EXPECT_LT(pair.follower.TcpVel().norm(), 2e-3) << scale;
  }
}

TEST(LockstepLaw, AxisLocksInWorldAndTcpFrames) {
  struct Case {
    korvel::vyt::CoordType coord;
    std::array<bool, 3> trans;
  };
  for (const Case& c : {Case{korvel::vyt::WORLD, {{false, true, false}}}, Case{korvel::vyt::TCP, {{true, false, false}}}}) {
    LockstepPair pair(std::string("C") + std::to_string(static_cast<int>(c.coord)));
    pair.input.engaged = true;
    pair.input.axis_lock.coord = c.coord;
    pair.input.axis_lock.lock_trans_axis = c.trans;
    const Vector3d l0 = pair.leader.TcpPos();
    const Eigen::Matrix3d r_tcp = pair.law.leader.tcp_quat.toRotationMatrix();
    const Vector3d locked_axis = c.coord == korvel::vyt::WORLD ? Vector3d::UnitY() : Vector3d(r_tcp.col(0));
    pair.hand.on = true;
    pair.hand.target = l0 + Vector3d(0.02, 0.02, -0.02);
    ASSERT_TRUE(pair.Run(1200));
    const Vector3d d = pair.leader.TcpPos() - l0;
    EXPECT_GT(d.norm(), 0.01) << d.transpose();
    // Along the locked axis only the hand's direct push on the arm's
    // impedance remains: the target blends 70 % of the TCP itself, so the arm
    // gives way with 30 % of its stiffness (0.75 x 10000 N/m).
    const double give = std::fabs(pair.hand.force.dot(locked_axis)) / (0.3 * 7500.0);
    EXPECT_LT(std::fabs(d.dot(locked_axis)), 1.2 * give + 2e-4) << d.transpose();
    EXPECT_GT(d.norm(), 4.0 * std::fabs(d.dot(locked_axis))) << d.transpose();
  }
}

TEST(LockstepLaw, EngagingMakesNoJump) {
  LockstepPair pair("D");
  const Vector3d f0 = pair.follower.TcpPos();
  pair.hand.on = true;
  pair.hand.target = pair.leader.TcpPos() + Vector3d(0.03, 0, 0);
  ASSERT_TRUE(pair.Run(800));  // the leader moves, the follower holds
  EXPECT_LT((pair.follower.TcpPos() - f0).norm(), 5e-4);
  pair.input.engaged = true;
  ASSERT_TRUE(pair.Step());
  const auto& t = pair.law.follower.target.target_pose;
  EXPECT_LT((Vector3d(t[0], t[1], t[2]) - pair.law.follower.tcp_pos).norm(), 1e-3);
}

TEST(LockstepLaw, GuardsFreezeAndReleaseTheBodies) {
  // Arm joint 2 near its upper limit (2.3562): a force with F . p2 < 0 is
  // held, one with F . p2 > 0 is let through.
  LockstepPair pair("E", {0.0, 2.25, 0.0, 1.3, 0.0, 0.9, 0.0});
  pair.input.engaged = true;
  pair.Read();
  const Vector3d p2 = pair.law.leader.links.pos[1];
  const Vector3d l0 = pair.leader.TcpPos();
  pair.hand.on = true;
  pair.hand.target = l0 - 0.02 * p2.normalized();
  ASSERT_TRUE(pair.Run(300));
  EXPECT_TRUE(pair.report.leader_guard.locked);
  EXPECT_FALSE(pair.law.leader.vb_unlocked);
  EXPECT_LT((pair.law.leader.vb.pos - Vector3d(pair.law.leader.hold_pose[0], pair.law.leader.hold_pose[1],
                                               pair.law.leader.hold_pose[2]))
                .norm(),
            1e-12);
  // Only the hand's push on the arm's impedance (30 % of 0.75 x 10000 N/m).
  EXPECT_LT((pair.leader.TcpPos() - l0).norm(), 1.2 * pair.hand.force.norm() / (0.3 * 7500.0) + 2e-4);
  pair.hand.target = l0 + 0.02 * p2.normalized();
  ASSERT_TRUE(pair.Run(300));
  EXPECT_FALSE(pair.report.leader_guard.locked);
  EXPECT_GT((pair.leader.TcpPos() - l0).dot(p2.normalized()), 3e-3);

  // The '-|' posture of the follower (joint 2 upright, joint 3 past 70 deg)
  // freezes both bodies for a force across link3's y axis.
  LockstepPair posture("F", {}, {0.0, 0.1, 1.4, 1.3, 0.0, 0.9, 0.0});
  posture.input.engaged = true;
  posture.Read();
  const Vector3d y3 = posture.law.follower.links.rot[2].col(1);
  const Vector3d across = y3.unitOrthogonal();
  posture.hand.on = true;
  posture.hand.target = posture.leader.TcpPos() + 0.02 * across;
  ASSERT_TRUE(posture.Run(200));
  EXPECT_TRUE(posture.report.follower_guard.locked);
  EXPECT_FALSE(posture.law.leader.vb_unlocked);
  EXPECT_FALSE(posture.law.follower.vb_unlocked);
  posture.hand.target = posture.leader.TcpPos() + 0.02 * y3;
  ASSERT_TRUE(posture.Run(50));
  EXPECT_FALSE(posture.report.follower_guard.locked);
}

TEST(LockstepLaw, EnergyDecaysOnceTheHandHoldsStill) {
  struct Case {
    double scale, wall_k, hand_k;
  };
  std::vector<Case> grid;
  for (double s : {0.5, 1.0, 3.0}) {
    for (double wk : {5000.0, 20000.0}) {
      for (double hk : {200.0, 800.0}) grid.push_back({s, wk, hk});
    }
  }
  int n = 0;
  for (const Case& c : grid) {
    LockstepPair pair("G" + std::to_string(n++));
    pair.input.engaged = true;
    pair.input.feedback_scale = c.scale;
    const Vector3d f0 = pair.follower.TcpPos(), l0 = pair.leader.TcpPos();
    korvel::sim::WallConfig wall;
    wall.enabled = true;
    wall.point = {{f0.x() + 0.005, f0.y(), f0.z()}};
    wall.normal = {{-1, 0, 0}};
    wall.stiffness = c.wall_k;
    pair.follower.core().SetWall(wall);
    pair.hand.on = true;
    pair.hand.stiffness = c.hand_k;
    pair.hand.damping = 2.0 * std::sqrt(c.hand_k * 0.5);
    pair.hand.target = l0 + Vector3d(0.03, 0, 0);
    auto energy = [&] {
      const double ml = 5.0;  // the simulated TCP's mass
      return 0.5 * ml * (pair.leader.TcpVel().squaredNorm() + pair.follower.TcpVel().squaredNorm());
    };
    // Contact is made while the hand moves in; then it holds still.
    double early = 0.0, late = 0.0;
    for (int i = 0; i < 3000; ++i) {
      ASSERT_TRUE(pair.Step());
      if (i >= 300 && i < 800) early = std::max(early, energy());
      if (i >= 2500) late = std::max(late, energy());
    }
    EXPECT_LT(late, std::max(1e-6, 0.1 * early)) << "scale " << c.scale << " wall " << c.wall_k << " hand "
                                                  << c.hand_k;
  }
}

TEST(LockstepLaw, EachRobotsWrenchIsTakenFromItsOwnReading) {
  // The LAN leader's body is pushed by the leader's raw wrench and the
  // follower's filtered one (times the scale); one side of a WAN pair by its
  // own raw wrench and the peer's. The lock-step arms report a filtered wrench
  // that lags the raw one, so a law that read the other one is caught while
  // the hand moves and the follower meets a wall.
  LockstepPair pair("H");
  pair.input.engaged = true;
  pair.input.feedback_scale = 2.0;
  const Vector3d f0 = pair.follower.TcpPos(), l0 = pair.leader.TcpPos();
  korvel::sim::WallConfig wall;
  wall.enabled = true;
  wall.point = {{f0.x() + 0.005, f0.y(), f0.z()}};
  wall.normal = {{-1, 0, 0}};
  pair.follower.core().SetWall(wall);
  pair.hand.on = true;
  pair.hand.target = l0 + Vector3d(0.03, 0, 0);

  // The follower's side of a WAN pair on the same readings, its peer sending
  // the leader's raw wrench.
  kv::WanLaw wan;
  kv::InitWanLaw(wan);
  wan.robot.reach = pair.law.follower.reach;
  kv::RefreshFromSample(wan.robot, pair.fs);
  wan.last_cmd_pose = kv::SeedVirtualBody(wan.robot);

  const auto head = [](const std::array<double, 6>& w) { return Vector3d(w[0], w[1], w[2]); };
  double leader_gap = 0.0, follower_gap = 0.0;
  int lan_checked = 0, wan_checked = 0;
  for (int i = 0; i < 1500; ++i) {
    ASSERT_TRUE(pair.Step());
    const Vector3d l_raw = head(pair.ls.ext_wrench_in_world_raw), l_filtered = head(pair.ls.ext_wrench_in_world);
    const Vector3d f_raw = head(pair.fs.ext_wrench_in_world_raw), f_filtered = head(pair.fs.ext_wrench_in_world);
    leader_gap = std::max(leader_gap, (l_raw - l_filtered).norm());
    follower_gap = std::max(follower_gap, (f_raw - f_filtered).norm());
    if (pair.law.leader.vb_unlocked && pair.law.follower.vb_unlocked) {
      const Vector3d f_rep = kv::ClampNorm(pair.report.leader_rep.force + pair.report.follower_rep.force, 25.0);
      const Vector3d expected = l_raw + 2.0 * f_filtered + f_rep;
      EXPECT_LT((pair.law.vb_wrench.head<3>() - expected).norm(), 1e-9 * (1.0 + expected.norm()))
          << "cycle " << i << ": " << pair.law.vb_wrench.head<3>().transpose() << " / " << expected.transpose();
      ++lan_checked;
    }

    kv::RefreshFromSample(wan.robot, pair.fs);
    wan.robot.links = pair.law.follower.links;
    kv::Vec6 peer = kv::Vec6::Zero();
    peer.head<3>() = l_raw;
    Vector3d f_rep, m_rep;
    kv::RepulsiveTerms rep;
    kv::GuardReport guard;
    kv::WanRepulsionStep(wan, pair.follower.limits(), peer, f_rep, m_rep, rep);
    kv::WanMotionStep(wan, pair.follower.limits(), korvel::vyt::WAN_TELEOP_FOLLOWER, peer, f_rep, guard);
    if (wan.robot.vb_unlocked) {
      const Vector3d expected = f_raw + l_raw + f_rep;
      EXPECT_LT((wan.vb_wrench.head<3>() - expected).norm(), 1e-9 * (1.0 + expected.norm())) << "cycle " << i;
      // A follower's damping follows its own raw force.
      if (!kv::IsJointVelLarge(wan.robot, pair.follower.limits())) {
        EXPECT_DOUBLE_EQ(wan.params.lin_damping, kv::LinearDampingFor(f_raw.norm())) << "cycle " << i;
      }
      ++wan_checked;
    }
  }
  // The two readings did differ, while every body was free.
  EXPECT_GT(leader_gap, 0.5);
  EXPECT_GT(follower_gap, 2.0);
  EXPECT_GT(lan_checked, 1000);
  EXPECT_GT(wan_checked, 1000);
  EXPECT_LT(pair.fs.ext_wrench_in_world_raw[0], -1.0) << "the follower does not press the wall";
}
