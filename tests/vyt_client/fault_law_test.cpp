// The transparent law's safety under absurd values, in lock-step with the
// simulated robot's own physics (simulated time, deterministic): a body at
// rest streams zero velocity, the target-jump guard never lets a far pose
// through, and the forces that push a body from outside (the LAN user
// force, a WAN peer's wrench) are bounded so that the arms stay under the
// guarded TCP speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "harness/lockstep.h"
#include "vyt_client/fault_guards.h"
#include "vyt_client/transparent_law.h"

namespace kv = korvel::vyt_client;
using Eigen::Vector3d;
using korvel_vyt_test::LockstepPair;
using korvel_vyt_test::SimArm;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::array<double, 6> kZero6{};
// The TCP speeds no target may demand.
constexpr double kGuardedLinear = kv::kSpeedGuardRatio * kv::kMaxTcpLinearSpeed;

Vector3d PosOf(const kv::Pose& p) { return {p[0], p[1], p[2]}; }

bool AllZero(const std::array<double, 6>& v, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (v[i] != 0.0) return false;
  }
  return true;
}

// One cycle of the LAN client on a lock-step pair: the law, the jump guard
// and the streams, as TransparentLANClient::RunLaw does them. Returns false
// when a target was not sane (nothing streamed then); `jumped` tells whether
// the guard held a robot this cycle.
bool ClientStep(LockstepPair& p, bool& jumped) {
  p.Read();
  kv::LanLeaderStep(p.law, p.leader.limits(), p.follower.limits(), p.input, p.report);
  kv::LanFollowerStep(p.law, p.input.engaged);
  if (!kv::TargetIsSane(p.law.leader.target) || (p.input.engaged && !kv::TargetIsSane(p.law.follower.target))) {
    return false;
  }
  kv::TargetJump lj, fj;
  jumped = kv::LanJumpGuard(p.law, p.input.engaged, lj, fj);
  if (jumped) p.input.engaged = false;  // the client disengages the pair
  if (p.input.engaged) {
    p.follower.Command(p.law.follower.target.target_pose, p.law.follower.target.target_vel);
  } else {
    p.follower.Command(p.law.last_cmd_pose, kZero6);
  }
  p.leader.Command(p.law.leader.target.target_pose, p.law.leader.target.target_vel);
  if (p.hand.on) {
    p.hand.force = p.hand.stiffness * (p.hand.target - p.leader.TcpPos()) - p.hand.damping * p.leader.TcpVel();
    p.leader.core().SetExternalWrench({{p.hand.force.x(), p.hand.force.y(), p.hand.force.z(), 0, 0, 0}});
  }
  p.leader.Tick();
  p.follower.Tick();
  return true;
}

// One site of a WAN pair in lock-step: its arm and the WAN law, stepped as
// TransparentWANClient's cycle does (the peer's wrench clamped first).
class WanSite {
 public:
  WanSite(const std::string& serial, korvel::vyt::Role role, double stiffness_share)
      : arm(serial, stiffness_share), role_(role) {
    kv::InitWanLaw(law);
    kv::JointArray q{};
    q[1] = -1.57;
    kv::LinkFrames links;
    arm.Links(q, links);
    law.robot.reach = kv::ShoulderToWrist(links);
    Read();
    law.last_cmd_pose = kv::SeedVirtualBody(law.robot);
  }

  void Read() {
    arm.Sample(s_);
    kv::RefreshFromSample(law.robot, s_);
    arm.Links(s_.q, law.robot.links);
  }

  // One cycle with the peer's wrench `peer` (as received). Returns whether
  // the jump guard held the robot.
  bool Step(const kv::Vec6& peer, bool engaged) {
    Read();
    kv::Vec6 w = peer;
    clamped = kv::ClampWrench(w, kv::PeerWrenchLimit(role_));
    Vector3d f_rep, m_rep;
    kv::RepulsiveTerms rep;
    kv::WanRepulsionStep(law, arm.limits(), w, f_rep, m_rep, rep);
    kv::GuardReport guard;
    kv::WanMotionStep(law, arm.limits(), role_, w, f_rep, guard);
    bool stream_target = !(role_ == korvel::vyt::WAN_TELEOP_FOLLOWER && !engaged);
    if (!stream_target) kv::ReseatOnTcp(law.robot);
    kv::TargetJump jump;
    const bool jumped = kv::WanJumpGuard(law, stream_target, jump);
    if (jumped) stream_target = false;
    if (stream_target) {
      arm.Command(law.robot.target.target_pose, law.robot.target.target_vel);
      law.last_cmd_pose = law.robot.target.target_pose;
    } else {
      arm.Command(law.last_cmd_pose, kZero6);
    }
    arm.Tick();
    return jumped;
  }

  SimArm arm;
  kv::WanLaw law;
  bool clamped = false;

 private:
  korvel::vyt::Role role_;
  kv::RobotSample s_;
};

}  // namespace

// --- zero velocity at rest ------------------------------------------------------

TEST(FaultLaw, ABodyAtRestStreamsZeroVelocity) {
  // Deadband edges on hand-made records: the kept velocity of the body is
  // streamed only while it is pushed.
  kv::RobotLawState r;
  r.tcp_pose = {0.4, 0, 0.5, 1, 0, 0, 0};
  r.tcp_pos = PosOf(r.tcp_pose);
  r.vb.inertia_inv = kv::EllipsoidInertiaInverse({{0.18, 0.18, 0.18}}, 0.1);
  kv::SeedVirtualBody(r);
  r.vb.vel = Vector3d(0.3, 0, 0);
  r.vb.omega = Vector3d(0, 0, 0.6);
  struct Case {
    double force, moment;
    bool linear, angular;  // streamed non-zero
  };
  for (const Case& c : {Case{0.5, 0.1, false, false}, Case{0.51, 0.0, true, false}, Case{0.0, 0.11, false, true},
                        Case{0.0, 0.0, false, false}}) {
    kv::RobotLawState x = r;
    kv::ComputeTargetPose(x, kv::VBModelParams(), 0, Vector3d(c.force, 0, 0), Vector3d(0, 0, c.moment));
    EXPECT_EQ(!AllZero(x.target.target_vel, 0, 3), c.linear) << c.force;
    EXPECT_EQ(!AllZero(x.target.target_vel, 3, 6), c.angular) << c.moment;
    // The body keeps its state inside the deadband.
    if (!c.linear) {
      EXPECT_EQ(x.vb.vel, r.vb.vel);
    }
    if (!c.angular) {
      EXPECT_EQ(x.vb.omega, r.vb.omega);
    }
  }

  // A push released in free space, then a twist released: from the first
  // cycle whose input is inside the deadband the streamed velocity is zero,
  // and both arms settle on the poses they are streamed.
  LockstepPair pair("ZV");
  pair.input.engaged = true;
  const Vector3d l0 = pair.leader.TcpPos();
  pair.hand.on = true;
  pair.hand.stiffness = 2000.0;
  pair.hand.target = l0 + Vector3d(0.05, 0.0, 0.0);
  ASSERT_TRUE(pair.Run(150));
  EXPECT_GT(pair.law.leader.target.target_vel[0], 0.01);  // streamed while pushed
  pair.hand.on = false;
  pair.leader.core().SetExternalWrench({{0, 0, 0, 0, 0, 0}});
  int rest_cycles = 0, moving_at_rest = 0;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(pair.Step());
    if (pair.law.vb_wrench.head<3>().norm() <= 0.5) {
      ++rest_cycles;
      if (!AllZero(pair.law.leader.target.target_vel, 0, 3) || !AllZero(pair.law.follower.target.target_vel, 0, 3)) {
        ++moving_at_rest;
      }
    }
  }
  EXPECT_GT(rest_cycles, 2500);
  EXPECT_EQ(moving_at_rest, 0);
  // The spec'd body state is kept as it was (the next push starts from it).
  EXPECT_GT(pair.law.leader.vb.vel.norm(), 0.0);
  EXPECT_LT((pair.leader.TcpPos() - PosOf(pair.law.leader.target.target_pose)).norm(), 1e-3);
  EXPECT_LT((pair.follower.TcpPos() - PosOf(pair.law.follower.target.target_pose)).norm(), 1e-3);
  EXPECT_LT(pair.leader.TcpVel().norm(), 1e-3);
  EXPECT_LT(pair.follower.TcpVel().norm(), 1e-3);

  // A 1.5 N m twist for 0.2 s, then released.
  pair.leader.core().SetExternalWrench({{0, 0, 0, 0, 0, 1.5}});
  ASSERT_TRUE(pair.Run(200));
  EXPECT_GT(std::fabs(pair.law.leader.target.target_vel[5]), 0.01);
  pair.leader.core().SetExternalWrench({{0, 0, 0, 0, 0, 0}});
  int turning_at_rest = 0;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(pair.Step());
    if (pair.law.vb_wrench.tail<3>().norm() <= 0.1 &&
        (!AllZero(pair.law.leader.target.target_vel, 3, 6) || !AllZero(pair.law.follower.target.target_vel, 3, 6))) {
      ++turning_at_rest;
    }
  }
  EXPECT_EQ(turning_at_rest, 0);
  EXPECT_LT(pair.leader.TcpVel().norm(), 1e-3);
}

// --- the target-jump guard ----------------------------------------------------

TEST(FaultLaw, TheJumpGuardHoldsOnTheTcpAndDisengages) {
  // A body far from its TCP (a runaway, a corrupted state): its blended
  // target lies beyond what the arm may travel in 50 ms. The guard streams
  // the TCP pose with zero velocity instead, the pair disengages, and the
  // arm does not move.
  struct Case {
    const char* what;
    bool engaged;
    int robot;           // 0 leader, 1 follower
    bool last_pose;      // the disengaged follower's held pose is far
    Vector3d offset;     // of the body (or held pose) from the TCP
    double turn;         // rad about world z of the held pose
  };
  const Case cases[] = {
      {"leader body 0.2 m off", true, 0, false, Vector3d(0.2, 0, 0), 0.0},
      {"follower body 0.2 m off", true, 1, false, Vector3d(0, -0.2, 0.05), 0.0},
      {"disengaged follower held 0.1 m off", false, 1, true, Vector3d(0, 0, 0.1), 0.0},
      {"disengaged follower held turned 0.2 rad", false, 1, true, Vector3d::Zero(), 0.2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LockstepPair pair("JG" + std::to_string(n++));
    pair.input.engaged = c.engaged;
    bool jumped = false;
    ASSERT_TRUE(ClientStep(pair, jumped));
    ASSERT_FALSE(jumped);
    kv::RobotLawState& r = c.robot == 0 ? pair.law.leader : pair.law.follower;
    if (c.last_pose) {
      kv::Pose p = pair.law.last_cmd_pose;
      for (int i = 0; i < 3; ++i) p[static_cast<std::size_t>(i)] += c.offset[i];
      const Eigen::Quaterniond q =
          Eigen::AngleAxisd(c.turn, Vector3d::UnitZ()) * Eigen::Quaterniond(p[3], p[4], p[5], p[6]);
      p[3] = q.w();
      p[4] = q.x();
      p[5] = q.y();
      p[6] = q.z();
      pair.law.last_cmd_pose = p;
    } else {
      r.vb.pos += c.offset;
    }
    const Vector3d tcp0 = c.robot == 0 ? pair.leader.TcpPos() : pair.follower.TcpPos();
    ASSERT_TRUE(ClientStep(pair, jumped));
    EXPECT_TRUE(jumped);
    EXPECT_FALSE(pair.input.engaged);
    // What is streamed now is where the robot is.
    const kv::Pose& streamed = c.robot == 0 ? pair.law.leader.target.target_pose : pair.law.last_cmd_pose;
    EXPECT_LT((PosOf(streamed) - tcp0).norm(), 1e-3);
    EXPECT_EQ(r.vb.vel, Vector3d::Zero());
    if (c.robot == 0) {
      EXPECT_TRUE(AllZero(pair.law.leader.target.target_vel, 0, 6));
    }
    // ... and it stays there: no jump, no further trip.
    int trips = 0;
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(ClientStep(pair, jumped));
      trips += jumped ? 1 : 0;
    }
    EXPECT_EQ(trips, 0);
    const Vector3d tcp1 = c.robot == 0 ? pair.leader.TcpPos() : pair.follower.TcpPos();
    EXPECT_LT((tcp1 - tcp0).norm(), 1e-3) << (tcp1 - tcp0).transpose();
  }
}

TEST(FaultLaw, TheJumpGuardStaysQuietInNormalUse) {
  // Brisk hand motion (steps of 30 to 50 N, the hand a stiff spring) and a
  // wall contact: the streamed poses stay inside the guard's reach, so it
  // never trips.
  LockstepPair pair("JQ");
  pair.input.engaged = true;
  const Vector3d l0 = pair.leader.TcpPos(), f0 = pair.follower.TcpPos();
  korvel::sim::WallConfig wall;
  wall.enabled = true;
  wall.point = {{f0.x() + 0.03, f0.y(), f0.z()}};
  wall.normal = {{-1, 0, 0}};
  pair.follower.core().SetWall(wall);
  pair.hand.on = true;
  pair.hand.stiffness = 1000.0;
  double worst = 0.0;
  bool jumped = false;
  int trips = 0;
  for (const Vector3d& to : {Vector3d(0.05, 0, 0), Vector3d(0.03, 0.04, -0.02), Vector3d(0.0, 0.0, 0.03)}) {
    pair.hand.target = l0 + to;
    for (int i = 0; i < 1200; ++i) {
      ASSERT_TRUE(ClientStep(pair, jumped));
      trips += jumped ? 1 : 0;
      worst = std::max({worst, (PosOf(pair.law.leader.target.target_pose) - pair.law.leader.tcp_pos).norm(),
                        (PosOf(pair.law.follower.target.target_pose) - pair.law.follower.tcp_pos).norm()});
    }
  }
  EXPECT_EQ(trips, 0);
  EXPECT_TRUE(pair.input.engaged);
  EXPECT_LT(worst, 0.75 * kGuardedLinear * kv::kTargetHorizonSec) << worst;
  std::printf("[ figures ] largest target-to-TCP distance in brisk use: %.2f mm (guard: %.1f mm)\n", worst * 1e3,
              kGuardedLinear * kv::kTargetHorizonSec * 1e3);
}

// --- bounded forces -------------------------------------------------------------

TEST(FaultLaw, ForceLimitsKeepTheBodiesUnderTheGuardedSpeed) {
  // The limits are consistent with the dampings they are derived from.
  EXPECT_LT(kv::kMaxUserForce / 67.5, kGuardedLinear);
  EXPECT_LT(kv::kFollowerPeerWrenchLimit.force / 22.5, kGuardedLinear);
  EXPECT_LT(kv::kFollowerPeerWrenchLimit.moment / 1.0, kv::kSpeedGuardRatio * kv::kMaxTcpAngularSpeed);
  EXPECT_LT(kv::kLeaderPeerWrenchLimit.force / 67.5, kGuardedLinear);

  // Clamping keeps the direction; a wrench inside the limit passes as it is.
  struct Clamp {
    korvel::vyt::Role role;
    kv::Vec6 w;
    bool clamped;
  };
  kv::Vec6 small, big, huge;
  small << 5, 0, 0, 0, 0.5, 0;
  big << 600, -800, 0, 0, 0, 30;  // 1000 N, 30 N m
  huge << 0, 0, 1e6, 1e6, 0, 0;
  for (const Clamp& c : {Clamp{korvel::vyt::WAN_TELEOP_FOLLOWER, small, false},
                         Clamp{korvel::vyt::WAN_TELEOP_FOLLOWER, big, true},
                         Clamp{korvel::vyt::WAN_TELEOP_FOLLOWER, huge, true},
                         Clamp{korvel::vyt::WAN_TELEOP_LEADER, big, true},
                         Clamp{korvel::vyt::WAN_TELEOP_LEADER, huge, true}}) {
    kv::Vec6 w = c.w;
    const kv::WrenchLimit lim = kv::PeerWrenchLimit(c.role);
    EXPECT_EQ(kv::ClampWrench(w, lim), c.clamped) << c.w.transpose();
    EXPECT_LE(w.head<3>().norm(), lim.force + 1e-9);
    EXPECT_LE(w.tail<3>().norm(), lim.moment + 1e-9);
    if (c.w.head<3>().norm() > 0) {
      EXPECT_NEAR(w.head<3>().normalized().dot(c.w.head<3>().normalized()), 1.0, 1e-12);
    }
    if (!c.clamped) {
      EXPECT_EQ(w, c.w);
    }
  }
  // The settings of a maximum contact wrench.
  EXPECT_TRUE(kv::ContactWrenchSettingInRange({{150, 150, 150, 30, 30, 30}}));
  EXPECT_TRUE(kv::ContactWrenchSettingInRange({{0, 0, 0, 0, 0, 0}}));
  for (const std::array<double, 6>& bad : {std::array<double, 6>{{150.1, 0, 0, 0, 0, 0}},
                                           std::array<double, 6>{{0, 0, 0, 0, 0, 30.5}},
                                           std::array<double, 6>{{1e6, 1e6, 1e6, 1e6, 1e6, 1e6}},
                                           std::array<double, 6>{{kNaN, 0, 0, 0, 0, 0}},
                                           std::array<double, 6>{{0, kInf, 0, 0, 0, 0}}}) {
    EXPECT_FALSE(kv::ContactWrenchSettingInRange(bad)) << bad[0];
  }

  // The LAN user force at its limit, engaged: both arms settle under the
  // guarded TCP speed and the jump guard never trips.
  {
    LockstepPair pair("UF");
    pair.input.engaged = true;
    pair.input.user_force = Vector3d(0, kv::kMaxUserForce, 0);
    double peak = 0.0;
    bool jumped = false;
    int trips = 0;
    for (int i = 0; i < 250; ++i) {
      ASSERT_TRUE(ClientStep(pair, jumped));
      trips += jumped ? 1 : 0;
      peak = std::max({peak, pair.leader.TcpVel().norm(), pair.follower.TcpVel().norm()});
    }
    EXPECT_EQ(trips, 0);
    EXPECT_GT(peak, 0.2);  // it does push
    EXPECT_LT(peak, kGuardedLinear) << peak;
    std::printf("[ figures ] user force %.0f N: peak TCP speed %.3f m/s\n", kv::kMaxUserForce, peak);
  }

  // A peer's wrench of 1000 N and 1e6 N on a follower site and on a leader
  // site: clamped, the arm stays under the guarded speed; a non-finite one
  // never gets that far (the client drops it; ClampWrench leaves it alone).
  struct Peer {
    korvel::vyt::Role role;
    double force;
  };
  int n = 0;
  for (const Peer& c : {Peer{korvel::vyt::WAN_TELEOP_FOLLOWER, 1e3}, Peer{korvel::vyt::WAN_TELEOP_FOLLOWER, 1e6},
                        Peer{korvel::vyt::WAN_TELEOP_LEADER, 1e3}, Peer{korvel::vyt::WAN_TELEOP_LEADER, 1e6}}) {
    SCOPED_TRACE(std::to_string(c.role) + " " + std::to_string(c.force));
    WanSite site("Lyra7-TWANP" + std::to_string(n++), c.role,
                 c.role == korvel::vyt::WAN_TELEOP_LEADER ? 0.75 : 0.2);
    kv::Vec6 peer;
    peer << 0, c.force, 0, 0, 0, 0;
    double peak = 0.0;
    int trips = 0;
    for (int i = 0; i < 250; ++i) {
      trips += site.Step(peer, true) ? 1 : 0;
      EXPECT_TRUE(site.clamped);
      peak = std::max(peak, site.arm.TcpVel().norm());
    }
    EXPECT_EQ(trips, 0);
    EXPECT_LT(peak, kGuardedLinear) << peak;
    std::printf("[ figures ] peer force %.0e N on a %s site: peak TCP speed %.3f m/s\n", c.force,
                c.role == korvel::vyt::WAN_TELEOP_LEADER ? "leader" : "follower", peak);
  }
  kv::Vec6 nan_wrench;
  nan_wrench << kNaN, 0, 0, 0, 0, 0;
  kv::Vec6 w = nan_wrench;
  EXPECT_FALSE(kv::ClampWrench(w, kv::kFollowerPeerWrenchLimit));
}
