// The simulated robot's settings requests, its Cartesian modes and the
// scripted wall, driven in simulated time (no DDS).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "korvel_test_util.h"
#include "tests/sim/core_driver.h"
#include "sim/line_commands.h"
#include "sim/robot_core.h"
#include "sim/sim_robot.h"
#include "zum/realtime.h"
#include "zum/zum_impl/kdl_model.h"

namespace {

using korvel::sim::EventRecord;
using korvel::sim::ImpedanceSettings;
using korvel::sim::MotionCommand;
using korvel::sim::PublishedState;
using korvel::sim::RecordedRequest;
using korvel::sim::Reply;
using korvel::sim::RobotConfig;
using korvel::sim::RobotCore;
using korvel::sim::WallConfig;

constexpr int kRtJointImpedance = 3;
constexpr int kRtCartesian = 9;
constexpr int kNrtCartesian = 10;

RobotConfig Config(const std::string& serial = "Lyra7-CART1") {
  RobotConfig c;
  c.serial_number = serial;
  return c;
}

Eigen::Vector3d Position(const std::array<double, 7>& pose) { return {pose[0], pose[1], pose[2]}; }
Eigen::Quaterniond Rotation(const std::array<double, 7>& pose) {
  return Eigen::Quaterniond(pose[3], pose[4], pose[5], pose[6]).normalized();
}
std::array<double, 7> Pose(const Eigen::Vector3d& p, const Eigen::Quaterniond& r) {
  return {{p.x(), p.y(), p.z(), r.w(), r.x(), r.y(), r.z()}};
}

// Every stored value in one list (with the root frame as a number), so that
// a refused request can be shown to have changed nothing.
std::vector<double> Flatten(const ImpedanceSettings& s) {
  std::vector<double> v;
  for (const auto* vec : {&s.K_q, &s.Z_q, &s.inertia_scales, &s.max_torques, &s.null_space_posture}) {
    v.insert(v.end(), vec->begin(), vec->end());
  }
  v.insert(v.end(), s.K_x.begin(), s.K_x.end());
  v.insert(v.end(), s.Z_x.begin(), s.Z_x.end());
  v.insert(v.end(), s.max_wrench.begin(), s.max_wrench.end());
  v.insert(v.end(), s.null_space_objectives.begin(), s.null_space_objectives.end());
  for (bool b : s.force_axes) v.push_back(b ? 1 : 0);
  v.insert(v.end(), s.max_linear_vel.begin(), s.max_linear_vel.end());
  v.push_back(s.force_frame_root == "TCP" ? 1 : 0);
  v.insert(v.end(), s.force_frame_pose.begin(), s.force_frame_pose.end());
  return v;
}

struct Driver : korvel_sim_test::CoreDriver {
  using CoreDriver::CoreDriver;

  // One Cartesian command (world pose, wrench in the force-control frame).
  bool Send(const std::array<double, 7>& pose, const std::array<double, 6>& wrench = {},
            const std::array<double, 4>& limits = {}) {
    MotionCommand c;
    c.sequence_num = ++seq;
    for (size_t i = 0; i < 7; ++i) c.pose[i] = static_cast<float>(pose[i]);
    for (size_t i = 0; i < 6; ++i) c.wrench[i] = static_cast<float>(wrench[i]);
    c.max_linear_vel = static_cast<float>(limits[0]);
    c.max_angular_vel = static_cast<float>(limits[1]);
    c.max_linear_acc = static_cast<float>(limits[2]);
    c.max_angular_acc = static_cast<float>(limits[3]);
    return core.OnMotionCommand(c);
  }

  // Streams `pose` (and `wrench`) once per slot for `ms` slots.
  void Hold(const std::array<double, 7>& pose, int ms, const std::array<double, 6>& wrench = {}) {
    for (int i = 0; i < ms; ++i) {
      ASSERT_TRUE(Send(pose, wrench));
      Run(1);
    }
  }

  std::array<double, 7> tcp() const { return core.Status().tcp_pose; }

  uint64_t seq = 0;
};

std::vector<float> Repeat(size_t n, float v) { return std::vector<float>(n, v); }
std::vector<float> Concat(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- settings requests -----------------------------------------------------------------

TEST(SimSettings, RequestsAreCheckedStoredAndRefusedByMode) {
  Driver d(Config());
  d.Enable();
  const Reply info = d.Call(6);
  ASSERT_EQ(info.floats.size(), 28u);
  const std::vector<float> q_max(info.floats.begin(), info.floats.begin() + 7);
  const std::vector<float> q_min(info.floats.begin() + 7, info.floats.begin() + 14);
  const std::vector<float> tau_max(info.floats.begin() + 21, info.floats.end());
  const std::vector<float> k_nom{6000, 6000, 4200, 4200, 1500, 1500, 1500};
  const std::vector<float> k_x_nom{10000, 10000, 10000, 1500, 1500, 1500};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> posture(7);
  for (size_t i = 0; i < 7; ++i) posture[i] = 0.5f * (q_min[i] + q_max[i]) + 0.1f;
  std::vector<float> beyond = posture;
  beyond[4] = q_max[4] + 0.01f;
  std::vector<float> k_over = k_nom;
  k_over[0] = 6000.5f;

  struct Case {
    const char* what;
    int mode;
    uint16_t id;
    std::vector<int32_t> ints;
    std::vector<float> floats;
    std::vector<std::string> strings;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"joint impedance at nominal, damping at both ends", kRtJointImpedance, 71, {},
       Concat(k_nom, {0.3f, 0.8f, 0.3f, 0.8f, 0.7f, 0.7f, 0.7f}), {}, true},
      {"joint impedance above nominal", kRtJointImpedance, 71, {}, Concat(k_over, Repeat(7, 0.7f)), {}, false},
      {"joint damping 0.81", kRtJointImpedance, 71, {}, Concat(k_nom, Concat(Repeat(6, 0.7f), {0.81f})), {}, false},
      {"joint impedance, one joint short", kRtJointImpedance, 71, {}, Concat(Repeat(6, 100), Repeat(7, 0.7f)), {},
       false},
      {"joint impedance in a Cartesian mode", kRtCartesian, 71, {}, Concat(k_nom, Repeat(7, 0.7f)), {}, false},
      {"inertia scale at both ends", 4, 75, {}, {0.75f, 1, 1, 1, 0.8f, 0.9f, 0.75f}, {}, true},
      {"inertia scale 0.7499", kRtJointImpedance, 75, {}, Concat(Repeat(6, 1), {0.7499f}), {}, false},
      {"inertia scale in a Cartesian mode", kNrtCartesian, 75, {}, Repeat(7, 1), {}, false},
      {"contact torque at the limit", kRtJointImpedance, 76, {}, tau_max, {}, true},
      {"contact torque negative", kRtJointImpedance, 76, {}, Concat(Repeat(6, 1), {-0.5f}), {}, false},
      {"contact torque in IDLE", 1, 76, {}, Repeat(7, 1), {}, false},
      {"Cartesian impedance at nominal", kRtCartesian, 70, {}, Concat(k_x_nom, Repeat(6, 0.3f)), {}, true},
      {"Cartesian impedance, damping 0.8", 11, 70, {}, Concat({500, 600, 700, 50, 60, 70}, Repeat(6, 0.8f)), {},
       true},
      {"Cartesian stiffness above nominal", kRtCartesian, 70, {},
       Concat({10000, 10000, 10000, 1500, 1500, 1501}, Repeat(6, 0.5f)), {}, false},
      {"Cartesian damping 0.29", kRtCartesian, 70, {}, Concat(k_x_nom, Concat(Repeat(5, 0.5f), {0.29f})), {},
       false},
      {"Cartesian stiffness not a number", kRtCartesian, 70, {},
       Concat({nan, 1, 1, 1, 1, 1}, Repeat(6, 0.5f)), {}, false},
      {"Cartesian impedance in joint impedance", kRtJointImpedance, 70, {}, Concat(k_x_nom, Repeat(6, 0.5f)), {},
       false},
      {"contact wrench zeros", kRtCartesian, 72, {}, Repeat(6, 0), {}, true},
      {"contact wrench", kNrtCartesian, 72, {}, {10, 20, 30, 1, 2, 3}, {}, true},
      {"contact wrench negative", kRtCartesian, 72, {}, {10, 20, -0.001f, 1, 2, 3}, {}, false},
      {"contact wrench, five values", kRtCartesian, 72, {}, Repeat(5, 1), {}, false},
      {"null-space posture", kRtCartesian, 73, {}, posture, {}, true},
      {"null-space posture beyond a limit", kRtCartesian, 73, {}, beyond, {}, false},
      {"null-space objectives low ends", kRtCartesian, 74, {}, {0, 0, 0.1f}, {}, true},
      {"null-space objectives high ends", kRtCartesian, 74, {}, {1, 1, 1}, {}, true},
      {"null-space tracking 0.05", kRtCartesian, 74, {}, {0.5f, 0.5f, 0.05f}, {}, false},
      {"null-space objectives in joint impedance", kRtJointImpedance, 74, {}, {0.5f, 0.5f, 0.5f}, {}, false},
      {"force axes", kRtCartesian, 80, {0, 0, 1, 0, 0, 0}, {0.005f, 2.0f, 0.1f}, {}, true},
      {"force axes, flag 2", kRtCartesian, 80, {0, 0, 2, 0, 0, 0}, {0.1f, 0.1f, 0.1f}, {}, false},
      {"force axes, velocity 0.004", kRtCartesian, 80, {1, 0, 0, 0, 0, 0}, {0.004f, 0.1f, 0.1f}, {}, false},
      {"force axes, velocity 2.001", kRtCartesian, 80, {1, 0, 0, 0, 0, 0}, {0.1f, 2.001f, 0.1f}, {}, false},
      {"force axes in IDLE", 1, 80, {1, 0, 0, 0, 0, 0}, {0.1f, 0.1f, 0.1f}, {}, false},
      {"force frame in the TCP", kRtCartesian, 81, {}, {0.1f, 0, 0, 0, 0, 0, 2}, {"TCP"}, true},
      {"force frame in the world", kRtCartesian, 81, {}, {0, 0, 0, 1, 0, 0, 0}, {"WORLD"}, true},
      {"force frame in an unknown root", kRtCartesian, 81, {}, {0, 0, 0, 1, 0, 0, 0}, {"BASE"}, false},
      {"force frame with a zero quaternion", kRtCartesian, 81, {}, {0, 0, 0, 0, 0, 0, 0}, {"TCP"}, false},
      {"force frame not a number", kRtCartesian, 81, {}, {nan, 0, 0, 1, 0, 0, 0}, {"TCP"}, false},
      {"force frame in joint impedance", kRtJointImpedance, 81, {}, {0, 0, 0, 1, 0, 0, 0}, {"TCP"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    d.Mode(c.mode);
    const std::vector<double> before = Flatten(d.core.Settings());
    const size_t events_before = d.all_events.size();
    const Reply r = d.Call(c.id, c.ints, c.floats, c.strings);
    d.Run(1);
    EXPECT_EQ(r.success, c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(Flatten(d.core.Settings()), before) << "a refused request changes nothing";
      ASSERT_GT(d.all_events.size(), events_before) << "a refusal is logged";
      EXPECT_EQ(d.all_events.back().level, 2);
    }
  }

  // What the accepted requests left behind (the last accepted of each kind).
  const ImpedanceSettings s = d.core.Settings();
  EXPECT_EQ(s.K_q, std::vector<double>(k_nom.begin(), k_nom.end()));
  EXPECT_FLOAT_EQ(static_cast<float>(s.Z_q[1]), 0.8f);
  EXPECT_FLOAT_EQ(static_cast<float>(s.inertia_scales[4]), 0.8f);
  EXPECT_EQ(s.max_torques, std::vector<double>(tau_max.begin(), tau_max.end()));
  EXPECT_EQ(s.K_x, (std::array<double, 6>{500, 600, 700, 50, 60, 70}));
  EXPECT_FLOAT_EQ(static_cast<float>(s.Z_x[0]), 0.8f);
  EXPECT_EQ(s.max_wrench, (std::array<double, 6>{10, 20, 30, 1, 2, 3}));
  EXPECT_EQ(s.null_space_posture, std::vector<double>(posture.begin(), posture.end()));
  EXPECT_EQ(s.null_space_objectives, (std::array<double, 3>{1, 1, 1}));
  EXPECT_EQ(s.force_axes, (std::array<bool, 6>{false, false, true, false, false, false}));
  EXPECT_FLOAT_EQ(static_cast<float>(s.max_linear_vel[0]), 0.005f);
  EXPECT_EQ(s.force_frame_root, "WORLD");
  EXPECT_EQ(s.force_frame_pose, (std::array<double, 7>{0, 0, 0, 1, 0, 0, 0}));
}

TEST(SimSettings, DefaultsAndTheTcpFrameIsNormalised) {
  Driver d(Config("Orca7-CART2"));
  ImpedanceSettings s = d.core.Settings();
  EXPECT_EQ(s.K_x, (std::array<double, 6>{20000, 20000, 20000, 3000, 3000, 3000}));
  EXPECT_EQ(s.Z_x, (std::array<double, 6>{0.7, 0.7, 0.7, 0.7, 0.7, 0.7}));
  for (double w : s.max_wrench) EXPECT_TRUE(std::isinf(w));
  EXPECT_EQ(s.force_axes, (std::array<bool, 6>{}));
  EXPECT_EQ(s.K_q.size(), 7u);
  EXPECT_EQ(s.K_q[0], 12000.0);
  d.Enable();
  d.Mode(kRtCartesian);
  ASSERT_TRUE(d.Call(81, {}, {0.1f, 0.2f, 0.3f, 0, 0, 0, 2}, {"TCP"}).success);
  s = d.core.Settings();
  EXPECT_EQ(s.force_frame_root, "TCP");
  EXPECT_NEAR(s.force_frame_pose[6], 1.0, 1e-12);
  EXPECT_NEAR(s.force_frame_pose[0], 0.1, 1e-6);
  // The joint stiffness an Orca7 accepts is its own nominal set.
  d.Mode(kRtJointImpedance);
  EXPECT_TRUE(d.Call(71, {}, Concat({12000, 12000, 10000, 10000, 5000, 5000, 5000}, Repeat(7, 0.7f))).success);
}

// --- Cartesian motion ------------------------------------------------------------------

TEST(SimCartesian, StreamedTargetsAreTrackedAndTheJointsAgree) {
  Driver d(Config());
  d.Enable();
  d.Mode(kRtCartesian);
  const std::array<double, 7> start = d.tcp();
  const Eigen::Vector3d p0 = Position(start);
  const Eigen::Quaterniond r0 = Rotation(start);
  // 3 cm along x and 0.2 rad about z over 500 ms, then hold.
  double worst_lag = 0.0;
  for (int i = 1; i <= 1000; ++i) {
    const double s = std::min(1.0, i / 500.0);
    const Eigen::Vector3d p = p0 + Eigen::Vector3d(0.03 * s, 0, 0);
    const Eigen::Quaterniond r = Eigen::Quaterniond(Eigen::AngleAxisd(0.2 * s, Eigen::Vector3d::UnitZ())) * r0;
    ASSERT_TRUE(d.Send(Pose(p, r)));
    d.Run(1);
    worst_lag = std::max(worst_lag, (Position(d.tcp()) - p).norm());
  }
  const auto end = d.tcp();
  EXPECT_NEAR(end[0], p0.x() + 0.03, 5e-4);
  EXPECT_NEAR(end[1], p0.y(), 5e-4);
  EXPECT_NEAR(end[2], p0.z(), 5e-4);
  const Eigen::Quaterniond r_end = Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ())) * r0;
  EXPECT_LT(Rotation(end).angularDistance(r_end), 2e-3);
  EXPECT_GT(worst_lag, 0.0) << "an impedance lags a moving target";
  EXPECT_LT(worst_lag, 0.01);
  for (double v : d.core.Status().dq) EXPECT_LT(std::fabs(v), 0.02) << "at rest on the target";

  // The published TCP is the forward kinematics of the published joints.
  korvel::zum_impl::KdlModel model(korvel::sim::DefaultUrdf(), Eigen::Vector3d(0, 0, -9.81));
  const auto st = d.core.Status();
  std::vector<double> zero(7, 0.0);
  model.Update(st.q.data(), zero.data());
  const int flange = model.link_index("flange");
  EXPECT_LT((model.position(flange) - Position(st.flange_pose)).norm(), 1e-9);
}

TEST(SimCartesian, StifferAxesDeflectLessUnderTheSameWrench) {
  struct Case {
    double k_lin, k_rot;
  };
  const std::array<double, 6> wrench{{20, 0, 0, 0, 0, 1.5}};  // world axes
  std::vector<std::array<double, 2>> deflections;
  for (const Case c : {Case{10000, 1500}, Case{2500, 300}}) {
    SCOPED_TRACE(c.k_lin);
    Driver d(Config());
    d.Enable();
    d.Mode(kRtCartesian);
    const std::array<double, 7> hold = d.tcp();
    ASSERT_TRUE(d.Call(70, {},
                       Concat(Repeat(3, static_cast<float>(c.k_lin)),
                              Concat(Repeat(3, static_cast<float>(c.k_rot)), Repeat(6, 0.7f))))
                    .success);
    d.Hold(hold, 100);
    d.core.SetExternalWrench(wrench);
    d.Hold(hold, 1500);
    const auto now = d.tcp();
    const Eigen::Vector3d dp = Position(now) - Position(hold);
    const Eigen::AngleAxisd da(Rotation(now) * Rotation(hold).conjugate());
    const double rot_z = da.angle() * da.axis().z();
    // The same stiffness on every axis: the TCP gives way along the load.
    EXPECT_NEAR(dp.x(), 20 / c.k_lin, 0.05 * 20 / c.k_lin);
    EXPECT_NEAR(dp.y(), 0.0, 0.05 * 20 / c.k_lin);
    EXPECT_NEAR(rot_z, 1.5 / c.k_rot, 0.05 * 1.5 / c.k_rot);
    // The stream reports the load in TCP axes.
    const Eigen::Vector3d f_tcp = Rotation(now).toRotationMatrix().transpose() * Eigen::Vector3d(20, 0, 0);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(d.out.ext_wrench_in_tcp[static_cast<size_t>(i)], f_tcp(i), 1e-6);
    deflections.push_back({dp.x(), rot_z});
    // Released, it springs back.
    d.core.ClearExternal();
    d.Hold(hold, 1500);
    EXPECT_LT((Position(d.tcp()) - Position(hold)).norm(), 2e-4);
  }
  EXPECT_LT(deflections[0][0] * 3, deflections[1][0]);
  EXPECT_LT(deflections[0][1] * 3, deflections[1][1]);
}

TEST(SimCartesian, NonRealTimeMoveHonoursItsLimits) {
  Driver d(Config());
  d.Enable();
  d.Mode(kNrtCartesian);
  const std::array<double, 7> start = d.tcp();
  const Eigen::Vector3d goal = Position(start) + Eigen::Vector3d(0, -0.04, 0.03);  // 5 cm away
  ASSERT_TRUE(d.Send(Pose(goal, Rotation(start)), {}, {{0.1, 0.5, 0.5, 1.0}}));
  double peak = 0.0;
  int arrived_at = -1;
  for (int i = 0; i < 2000; ++i) {
    d.Run(1);
    const auto& v = d.out.tcp_velocity;
    peak = std::max(peak, std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
    if (arrived_at < 0 && (Position(d.tcp()) - goal).norm() < 1e-3) arrived_at = i;
  }
  EXPECT_LT((Position(d.tcp()) - goal).norm(), 2e-4);
  EXPECT_LT(peak, 0.1 * 1.1) << "the TCP keeps to the linear velocity limit";
  EXPECT_GT(peak, 0.08);
  // 5 cm at 0.1 m/s with 0.5 m/s^2 ramps takes about 0.7 s.
  EXPECT_GT(arrived_at, 600);
  EXPECT_LT(arrived_at, 1000);
  // A refused command (zero limits) leaves the move alone.
  EXPECT_FALSE(d.Send(Pose(Position(start), Rotation(start)), {}, {{0, 0.5, 0.5, 1.0}}));
}

// --- the wall -------------------------------------------------------------------------

// A wall 1 cm ahead of the tool (normal against the tool's z axis), and a
// target pressed `target_depth` beyond it.
struct WallScene {
  Eigen::Vector3d p0, toward, wall_point;
  Eigen::Quaterniond r0;
  WallConfig wall;

  WallScene(const std::array<double, 7>& start, double stiffness, double damping) {
    p0 = Position(start);
    r0 = Rotation(start);
    toward = r0.toRotationMatrix().col(2);
    wall_point = p0 + 0.01 * toward;
    wall.enabled = true;
    wall.stiffness = stiffness;
    wall.damping = damping;
    for (int i = 0; i < 3; ++i) {
      wall.point[static_cast<size_t>(i)] = wall_point(i);
      wall.normal[static_cast<size_t>(i)] = -toward(i);
    }
  }
  // How far the TCP is inside the wall.
  double Depth(const std::array<double, 7>& tcp) const { return (Position(tcp) - wall_point).dot(toward); }
  std::array<double, 7> Target(double target_depth) const {
    return Pose(wall_point + target_depth * toward, r0);
  }
};

TEST(SimCartesian, TheWallStopsTheTcpAndReportsItsSpringForce) {
  struct Case {
    double wall_k, wall_d;
  };
  for (const Case c : {Case{5000, 50}, Case{20000, 200}, Case{200000, 500}}) {
    SCOPED_TRACE(c.wall_k);
    Driver d(Config());
    d.Enable();
    d.Mode(kRtCartesian);
    d.core.SetFtOffset({0.5, -0.5, 1, 0, 0, 0});
    const WallScene scene(d.tcp(), c.wall_k, c.wall_d);
    d.core.SetWall(scene.wall);
    d.Run(1);
    EXPECT_EQ(d.core.ContactWrench(), (std::array<double, 6>{})) << "not touching yet";
    // Towards a target 2 cm inside the wall over 300 ms, then hold.
    double deepest = 0.0;
    for (int i = 1; i <= 2000; ++i) {
      const double s = std::min(1.0, i / 300.0);
      d.Hold(scene.Target(-0.01 + 0.03 * s), 1);
      deepest = std::max(deepest, scene.Depth(d.tcp()));
    }
    // Equilibrium of the two springs in series: K (0.02 - depth) = k_w depth.
    const double k = 10000.0;
    const double depth = scene.Depth(d.tcp());
    EXPECT_NEAR(depth, 0.02 * k / (k + c.wall_k), 2e-4);
    EXPECT_LT(deepest, 0.02) << "never through the wall";
    for (double v : d.core.Status().dq) EXPECT_LT(std::fabs(v), 1e-3) << "at rest against the wall";

    // Reported: the wall's spring force against the tool, in the stream's
    // external wrench (TCP axes) and on the force-torque sensor.
    const double force = c.wall_k * depth;
    const auto contact = d.core.ContactWrench();
    const Eigen::Vector3d f_world(contact[0], contact[1], contact[2]);
    EXPECT_NEAR(f_world.norm(), force, 0.02 * force);
    EXPECT_NEAR(f_world.dot(-scene.toward), force, 0.02 * force);
    const Eigen::Vector3d f_tcp = Rotation(d.tcp()).toRotationMatrix().transpose() * f_world;
    EXPECT_NEAR(f_tcp.z(), -force, 0.02 * force);
    for (int i = 0; i < 3; ++i) {
      const auto k6 = static_cast<size_t>(i);
      EXPECT_NEAR(d.out.ext_wrench_in_tcp[k6], f_tcp(i), 1e-6);
      EXPECT_NEAR(d.out.ext_wrench_in_tcp_raw[k6], f_tcp(i), 1e-6);
    }
    EXPECT_NEAR(d.out.ft_sensor_raw[0], f_tcp(0) + 0.5, 1e-6);
    EXPECT_NEAR(d.out.ft_sensor_raw[2], f_tcp(2) + 1.0, 1e-6);
    // The joints feel it as J^T f, and at rest the controller's torque
    // (the published torque less gravity) balances it.
    korvel::zum_impl::KdlModel model(korvel::sim::DefaultUrdf(), Eigen::Vector3d(0, 0, -9.81));
    const std::vector<double> zero(7, 0.0);
    model.Update(d.out.q.data(), zero.data());
    const Eigen::VectorXd g = model.g();
    const Eigen::MatrixXd j = model.J(model.link_index("flange"));
    const Eigen::VectorXd expect = j.topRows(3).transpose() * f_world;
    for (int i = 0; i < 7; ++i) {
      const auto k7 = static_cast<size_t>(i);
      EXPECT_NEAR(d.out.tau_ext[k7], expect(i), 1e-6 + 1e-6 * force);
      EXPECT_NEAR(d.out.tau[k7] - g(i), -expect(i), 0.01 + 0.01 * std::fabs(expect(i)));
    }
    EXPECT_GT(expect.norm(), 0.1 * force * 0.1);

    // Pulled back out, the wall lets go.
    d.Hold(scene.Target(-0.02), 1000);
    EXPECT_EQ(d.core.ContactWrench(), (std::array<double, 6>{}));
    EXPECT_NEAR(scene.Depth(d.tcp()), -0.02, 2e-4);
  }
}

TEST(SimCartesian, MaxContactWrenchCapsThePress) {
  Driver d(Config());
  d.Enable();
  d.Mode(kRtCartesian);
  const WallScene scene(d.tcp(), 20000, 200);
  d.core.SetWall(scene.wall);
  // 15 N at most along each TCP axis; the tool presses along its own z.
  ASSERT_TRUE(d.Call(72, {}, {15, 15, 15, 5, 5, 5}).success);
  d.Hold(scene.Target(0.05), 2000);
  const auto contact = d.core.ContactWrench();
  const double force = std::sqrt(contact[0] * contact[0] + contact[1] * contact[1] + contact[2] * contact[2]);
  EXPECT_NEAR(force, 15.0, 0.3);
  EXPECT_NEAR(scene.Depth(d.tcp()), 15.0 / 20000, 5e-5);
  // Without the cap the same target presses far harder.
  ASSERT_TRUE(d.Call(72, {}, {1000, 1000, 1000, 100, 100, 100}).success);
  d.Hold(scene.Target(0.05), 2000);
  const auto hard = d.core.ContactWrench();
  EXPECT_GT(std::sqrt(hard[0] * hard[0] + hard[1] * hard[1] + hard[2] * hard[2]), 300.0);
}

TEST(SimCartesian, ForceControlledAxisPressesWithTheCommandedForce) {
  struct Case {
    const char* what;
    bool tcp_root;
  };
  for (const Case c : {Case{"world frame", false}, Case{"TCP frame", true}}) {
    SCOPED_TRACE(c.what);
    Driver d(Config());
    d.Enable();
    d.Mode(kRtCartesian);
    const WallScene scene(d.tcp(), 20000, 200);
    d.core.SetWall(scene.wall);
    // The force frame's z axis along the tool's z: in the world frame by
    // its rotation, in the TCP frame it is the TCP's own.
    std::array<float, 7> frame{{0, 0, 0, 1, 0, 0, 0}};
    if (!c.tcp_root) {
      for (int i = 0; i < 4; ++i) frame[static_cast<size_t>(3 + i)] = static_cast<float>(scene.r0.coeffs()[(i + 3) % 4]);
    }
    ASSERT_TRUE(d.Call(81, {}, std::vector<float>(frame.begin(), frame.end()), {c.tcp_root ? "TCP" : "WORLD"})
                    .success);
    ASSERT_TRUE(d.Call(80, {0, 0, 1, 0, 0, 0}, {0.5f, 0.5f, 0.04f}).success);
    // Hold the start pose but push 12 N along the force axis: the TCP moves
    // to the wall no faster than 0.04 m/s and presses with 12 N.
    const std::array<double, 7> hold = Pose(scene.p0, scene.r0);
    const std::array<double, 6> push{{0, 0, 12, 0, 0, 0}};
    double peak = 0.0;
    int touched_at = -1;
    for (int i = 0; i < 1500; ++i) {
      d.Hold(hold, 1, push);
      const auto& v = d.out.tcp_velocity;
      peak = std::max(peak, std::fabs(Eigen::Vector3d(v[0], v[1], v[2]).dot(scene.toward)));
      if (touched_at < 0 && scene.Depth(d.tcp()) > 0) touched_at = i;
    }
    EXPECT_LE(peak, 0.04 + 1e-3);
    EXPECT_GT(touched_at, 240) << "1 cm at 0.04 m/s takes at least 250 ms";
    const auto contact = d.core.ContactWrench();
    const Eigen::Vector3d f(contact[0], contact[1], contact[2]);
    EXPECT_NEAR(f.dot(-scene.toward), 12.0, 0.25);
    EXPECT_NEAR(scene.Depth(d.tcp()), 12.0 / 20000, 3e-5);
    // The other axes still hold the pose.
    const Eigen::Vector3d off = Position(d.tcp()) - scene.p0;
    EXPECT_LT((off - off.dot(scene.toward) * scene.toward).norm(), 2e-4);
    // Released from force control, the axis goes back to the pose.
    ASSERT_TRUE(d.Call(80, {0, 0, 0, 0, 0, 0}, {0.5f, 0.5f, 0.5f}).success);
    d.Hold(hold, 1000, push);
    EXPECT_LT((Position(d.tcp()) - scene.p0).norm(), 2e-4);
    EXPECT_EQ(d.core.ContactWrench(), (std::array<double, 6>{}));
  }
}

TEST(SimCartesian, WallInJointImpedanceAndItsChecks) {
  Driver d(Config());
  d.Enable();
  d.Mode(kRtJointImpedance);
  const auto st = d.core.Status();
  // A wall already 5 mm deep in the tool: it pushes the arm out until the
  // joint springs balance it.
  WallScene scene(st.tcp_pose, 20000, 200);
  const Eigen::Vector3d inside = scene.p0 - 0.005 * scene.toward;
  for (int i = 0; i < 3; ++i) scene.wall.point[static_cast<size_t>(i)] = inside(i);
  scene.wall_point = inside;
  d.core.SetWall(scene.wall);
  EXPECT_NEAR(scene.Depth(d.tcp()), 0.005, 1e-9);
  EXPECT_NEAR(d.core.ContactWrench()[0] * d.core.ContactWrench()[0] +
                  d.core.ContactWrench()[1] * d.core.ContactWrench()[1] +
                  d.core.ContactWrench()[2] * d.core.ContactWrench()[2],
              100.0 * 100.0, 1.0);
  MotionCommand hold;
  for (double q : st.q) hold.position.push_back(static_cast<float>(q));
  for (int i = 0; i < 2000; ++i) {
    hold.sequence_num = ++d.seq;
    ASSERT_TRUE(d.core.OnMotionCommand(hold));
    d.Run(1);
  }
  const double depth = scene.Depth(d.tcp());
  EXPECT_LT(depth, 0.005) << "pushed out";
  EXPECT_GT(depth, 0.0) << "the joint springs keep it in contact";
  double pushed = 0.0;
  for (size_t i = 0; i < 7; ++i) pushed += std::fabs(d.core.Status().q[i] - st.q[i]);
  EXPECT_GT(pushed, 1e-4);

  // Walls that cannot be: refused, the current one stays.
  WallConfig bad = scene.wall;
  bad.normal = {{0, 0, 0}};
  EXPECT_THROW(d.core.SetWall(bad), std::invalid_argument);
  bad = scene.wall;
  bad.stiffness = -1;
  EXPECT_THROW(d.core.SetWall(bad), std::invalid_argument);
  bad = scene.wall;
  bad.point[1] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(d.core.SetWall(bad), std::invalid_argument);
  EXPECT_TRUE(d.core.wall().enabled);
  d.core.SetWall(WallConfig{});
  d.Run(1);
  EXPECT_FALSE(d.core.wall().enabled);
  EXPECT_EQ(d.core.ContactWrench(), (std::array<double, 6>{}));
}

// A Cartesian command whose wrench, velocity or acceleration is not a finite
// number is ignored like any other bad command: the arm keeps its last target
// and its state stays finite (a non-finite value on an axis that is not
// force-controlled would otherwise still reach the arm through the 0 * NaN of
// the axis selection).
TEST(SimCartesian, NonFiniteWrenchVelocityOrAccelerationIsIgnored) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const int mode : {kRtCartesian, kNrtCartesian}) {
    SCOPED_TRACE(mode);
    Driver d(Config());
    d.Enable();
    d.Mode(mode);
    const std::array<double, 7> start = d.tcp();
    const std::array<double, 4> limits{{0.1, 0.5, 1.0, 2.0}};
    ASSERT_TRUE(d.Send(start, {}, limits));
    d.Run(50);
    const auto rejected_before = d.core.Status().commands_rejected;
    int sent = 0;
    for (const float bad : {nan, inf, -inf}) {
      for (size_t i = 0; i < 6; ++i) {
        for (int field = 0; field < 3; ++field) {
          MotionCommand c;
          c.sequence_num = ++d.seq;
          for (size_t k = 0; k < 7; ++k) c.pose[k] = static_cast<float>(start[k]);
          c.max_linear_vel = 0.1f;
          c.max_angular_vel = 0.5f;
          c.max_linear_acc = 1.0f;
          c.max_angular_acc = 2.0f;
          (field == 0 ? c.wrench : field == 1 ? c.cart_velocity : c.cart_acceleration)[i] = bad;
          EXPECT_FALSE(d.core.OnMotionCommand(c)) << "field " << field << " axis " << i << " value " << bad;
          ++sent;
          d.Run(1);
        }
      }
    }
    const auto st = d.core.Status();
    EXPECT_EQ(st.commands_rejected, rejected_before + static_cast<uint64_t>(sent));
    for (double q : st.q) ASSERT_TRUE(std::isfinite(q));
    for (double v : d.out.tau) ASSERT_TRUE(std::isfinite(v));
    EXPECT_LT((Position(d.tcp()) - Position(start)).norm(), 1e-4) << "the last good target holds";
    const bool ignored_event = std::any_of(d.all_events.begin(), d.all_events.end(), [](const EventRecord& e) {
      return e.id == 2002 && e.description.find("not finite") != std::string::npos;
    });
    EXPECT_TRUE(ignored_event);
    // A good command is followed again.
    ASSERT_TRUE(d.Send(start, {}, limits));
    d.Run(10);
    EXPECT_LT((Position(d.tcp()) - Position(start)).norm(), 1e-4);
  }
}

// The robot follows a streamed pose whose quaternion's norm lies anywhere
// within the tolerance that the robot client and the kit allow around 1
// (korvel::zum::kQuaternionNormTolerance): a pose taken from a sample the
// client records is never refused. A zero, NaN or tiny quaternion is.
TEST(SimCartesian, PosesWithinTheQuaternionToleranceAreFollowed) {
  Driver d(Config("Lyra7-CARTQ1"));
  d.Enable();
  d.Mode(kRtCartesian);
  const std::array<double, 7> start = d.tcp();
  const double tol = korvel::zum::kQuaternionNormTolerance;
  struct Case {
    double scale;
    bool followed;
  };
  // Float rounding moves the norm by about 1e-7: the edges are taken that
  // much inside.
  for (const Case& c : {Case{1.0, true}, Case{1.0 + tol - 1e-6, true}, Case{1.0 - tol + 1e-6, true},
                        Case{0.0, false}, Case{0.9e-3, false}, Case{std::nan(""), false}}) {
    std::array<double, 7> pose = start;
    for (std::size_t i = 3; i < 7; ++i) pose[i] *= c.scale;
    if (c.followed) {
      ASSERT_TRUE(korvel::zum::IsUnitQuaternion(pose[3], pose[4], pose[5], pose[6])) << c.scale;
    }
    EXPECT_EQ(d.Send(pose), c.followed) << c.scale;
    d.Run(5);
  }
  EXPECT_LT((Position(d.tcp()) - Position(start)).norm(), 1e-4);
  EXPECT_LT(Rotation(d.tcp()).angularDistance(Rotation(start)), 1e-4);
}

// The test hook of the state stream: the next COUNT samples (or every one
// until it is turned off) report the TCP or flange orientation scaled; the
// arm and the other pose are left alone.
TEST(SimCartesian, SpoiltOrientationsAreOnlyReported) {
  Driver d(Config("Lyra7-CARTQ2"));
  d.Enable();
  const std::array<double, 7> tcp = d.out.tcp_pose, flange = d.out.flange_pose;
  const auto norm = [](const std::array<double, 7>& p) {
    return std::sqrt(p[3] * p[3] + p[4] * p[4] + p[5] * p[5] + p[6] * p[6]);
  };
  d.core.SpoilOrientation(false, 0.0, 3);
  for (int k = 0; k < 5; ++k) {
    d.Run(1);
    EXPECT_EQ(norm(d.out.tcp_pose), k < 3 ? 0.0 : 1.0) << k;
    EXPECT_NEAR(norm(d.out.flange_pose), 1.0, 1e-12) << k;
    EXPECT_EQ(d.out.tcp_pose[0], tcp[0]) << k;
  }
  d.core.SpoilOrientation(true, 2.0, -1);
  d.Run(50);
  EXPECT_NEAR(norm(d.out.flange_pose), 2.0, 1e-12);
  EXPECT_NEAR(norm(d.out.tcp_pose), 1.0, 1e-12);
  d.core.SpoilOrientation(true, std::nan(""), -1);
  d.Run(1);
  EXPECT_TRUE(std::isnan(d.out.flange_pose[3]));
  d.core.SpoilOrientation(false, 1.0, 0);  // off
  d.Run(1);
  EXPECT_EQ(d.out.flange_pose, flange);
  EXPECT_EQ(d.core.Status().tcp_pose, tcp) << "the arm did not move";
}

// The line commands script the wall (the simulator executable's demo uses
// them); the robot runs on the wire here, limited to 127.0.0.1.
TEST(SimCartesian, LineCommandsScriptTheWall) {
  korvel::sim::SimRobot robot(Config("Lyra7-" + korvel_test::UniqueToken()));
  korvel::sim::LineCommands lines({&robot});
  bool quit = false;
  EXPECT_EQ(lines.Execute("wall on 0.1 0.2 0.3 0 0 2 8000 90", quit), "ok wall");
  WallConfig w = robot.core().wall();
  EXPECT_TRUE(w.enabled);
  EXPECT_EQ(w.point, (std::array<double, 3>{0.1, 0.2, 0.3}));
  EXPECT_EQ(w.normal, (std::array<double, 3>{0, 0, 2}));
  EXPECT_EQ(w.stiffness, 8000.0);
  EXPECT_EQ(w.damping, 90.0);
  EXPECT_EQ(lines.Execute("wall on 0 0 0 0 0 1", quit), "ok wall");
  EXPECT_EQ(robot.core().wall().stiffness, WallConfig{}.stiffness);
  for (const char* bad : {"wall on 0 0 0 0 0 0", "wall on 0 0 0 0 0", "wall on 0 0 0 0 0 1 -5", "wall maybe"}) {
    EXPECT_EQ(lines.Execute(bad, quit).rfind("error", 0), 0u) << bad;
  }
  EXPECT_TRUE(robot.core().wall().enabled) << "a refused wall leaves the current one";
  EXPECT_EQ(lines.Execute("wall off", quit), "ok wall");
  EXPECT_FALSE(robot.core().wall().enabled);
  EXPECT_FALSE(quit);
}

}  // namespace
