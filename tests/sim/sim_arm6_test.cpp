// The simulated robot as a 6-joint arm: its URDF, limits and dynamics, a
// pair of a 7-joint and a 6-joint arm in one process, and the robot client
// and its model connected to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "tests/robot/robot_test_util.h"
#include "tests/sim/core_driver.h"
#include "sim/line_commands.h"
#include "sim/robot_core.h"
#include "sim/sim_robot.h"
#include "zum/model.h"
#include "zum/robot.h"
#include "zum/zum_impl/kdl_model.h"

namespace {

using korvel::sim::CartesianHandConfig;
using korvel::sim::JointHandConfig;
using korvel::sim::MotionCommand;
using korvel::sim::RobotConfig;
using namespace std::chrono_literals;

RobotConfig Arm6(const std::string& serial) {
  RobotConfig c;
  c.serial_number = serial;
  c.dof_m = 6;
  return c;
}

Eigen::Vector3d Head(const std::array<double, 7>& p) { return {p[0], p[1], p[2]}; }
Eigen::Matrix3d Rot(const std::array<double, 7>& p) {
  return Eigen::Quaterniond(p[3], p[4], p[5], p[6]).normalized().toRotationMatrix();
}

// Served description, limits, kinematics and dynamics of the 6-joint arm,
// without DDS.
TEST(SimArm6, ServesASixJointArm) {
  korvel_sim_test::CoreDriver d(Arm6("Lyra7-SIMH60"));
  EXPECT_EQ(d.core.dof(), 6);
  EXPECT_TRUE(d.core.has_kinematics());

  // Robot information: 0 external axes, 6 arm joints, limits from the URDF.
  const korvel::sim::Reply info = d.Call(6);
  ASSERT_TRUE(info.success);
  EXPECT_EQ(info.ints, (std::vector<int32_t>{0, 6, 6, 1}));
  ASSERT_EQ(info.floats.size(), 24u);
  korvel::zum_impl::KdlModel model(korvel::sim::Arm6Urdf(), Eigen::Vector3d(0, 0, -9.81));
  ASSERT_EQ(model.dof(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    const auto& l = model.joint_limits()[i];
    EXPECT_FLOAT_EQ(info.floats[i], static_cast<float>(l.upper)) << i;
    EXPECT_FLOAT_EQ(info.floats[6 + i], static_cast<float>(l.lower)) << i;
    EXPECT_FLOAT_EQ(info.floats[12 + i], static_cast<float>(l.velocity)) << i;
    EXPECT_FLOAT_EQ(info.floats[18 + i], static_cast<float>(l.effort)) << i;
  }
  // The URDF it serves is the 6-joint arm's, whole.
  std::string urdf;
  for (const std::string& piece : d.Call(5).strings) urdf += piece;
  EXPECT_EQ(urdf, korvel::sim::Arm6Urdf());

  // Its default posture, and poses that agree with the model.
  d.Run(1);
  EXPECT_EQ(d.out.q, korvel::sim::DefaultPostureFor(6));
  model.Update(d.out.q.data(), d.out.dq.data());
  const int flange = model.link_index("flange");
  EXPECT_LT((model.position(flange) - Head(d.out.tcp_pose)).norm(), 1e-9);
  EXPECT_LT((model.rotation(flange) - Rot(d.out.tcp_pose)).norm(), 1e-9);
  // Standing still it holds gravity: the published torque is g(q).
  const Eigen::VectorXd g = model.g();
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(d.out.tau[i], g(static_cast<Eigen::Index>(i)), 1e-9) << i;

  // Joint impedance with a hand on the last joint, then the Cartesian mode
  // with a hand on the TCP: both move this arm as they move the 7-joint one.
  d.Enable();
  ASSERT_TRUE(d.Call(7, {3}).success);
  JointHandConfig h;
  h.path = JointHandConfig::Path::kRamp;
  h.position = d.core.Status().q[5] + 0.2;
  h.speed = 1.0;
  h.stiffness = 1500.0;
  d.core.SetJointHand(5, h);
  d.Run(1500);
  // Nominal stiffness of the sixth joint: 1500 N m/rad; half way.
  EXPECT_NEAR(d.out.q[5] - korvel::sim::DefaultPostureFor(6)[5], 0.1, 0.003);
  d.core.ReleaseJointHand(-1);

  ASSERT_TRUE(d.Call(7, {9}).success);
  const std::array<double, 7> pose0 = d.core.Status().tcp_pose;
  CartesianHandConfig c;
  c.path = CartesianHandConfig::Path::kRamp;
  c.point = {{pose0[0] + 0.03, pose0[1], pose0[2]}};
  c.speed = 0.1;
  c.stiffness = 10000.0;  // as stiff as the arm's nominal impedance
  d.core.SetCartesianHand(c);
  uint64_t seq = 0;
  for (int i = 0; i < 1500; ++i) {
    MotionCommand m;
    m.sequence_num = ++seq;
    for (size_t k = 0; k < 7; ++k) m.pose[k] = static_cast<float>(pose0[k]);
    ASSERT_TRUE(d.core.OnMotionCommand(m));
    d.Run(1);
  }
  EXPECT_NEAR(d.out.tcp_pose[0] - pose0[0], 0.015, 5e-4);
  model.Update(d.out.q.data(), d.out.dq.data());
  EXPECT_LT((model.position(flange) - Head(d.out.tcp_pose)).norm(), 1e-9);
}

// A pair in one process: a 7-joint and a 6-joint arm, each with its own
// joint count on the line commands and in its state.
TEST(SimArm6, PairOfSevenAndSixJointArms) {
  RobotConfig seven;
  seven.serial_number = "Lyra7-SIMH61";
  korvel::sim::SimRobot a(seven);
  korvel::sim::SimRobot b(Arm6("Lyra7-SIMH62"));
  korvel::sim::LineCommands lines({&a, &b});
  bool quit = false;
  EXPECT_EQ(a.Status().q.size(), 7u);
  EXPECT_EQ(b.Status().q.size(), 6u);
  EXPECT_EQ(lines.Execute("Lyra7-SIMH62 hand_joint 5 hold", quit), "ok hand_joint");
  EXPECT_EQ(lines.Execute("Lyra7-SIMH62 hand_joint 6 hold", quit).rfind("error ", 0), 0u);
  EXPECT_EQ(lines.Execute("Lyra7-SIMH61 hand_joint 6 hold", quit), "ok hand_joint");
  EXPECT_EQ(lines.Execute("Lyra7-SIMH62 hands", quit).rfind("ok hands held=0,0,0,0,0,1 ", 0), 0u);
  EXPECT_EQ(lines.Execute("Lyra7-SIMH61 hands", quit).rfind("ok hands held=0,0,0,0,0,0,1 ", 0), 0u);
  EXPECT_EQ(lines.Execute("Lyra7-SIMH62 joint_torque 1 2 3 4 5 6", quit), "ok joint_torque");
  EXPECT_EQ(lines.Execute("Lyra7-SIMH62 joint_torque 1 2 3 4 5 6 7", quit).rfind("error ", 0), 0u);
}

// The robot client connects to the 6-joint arm: six joints in its
// information and states, a model of six joints whose frames match the
// published poses, joint settings of six values, and the TCP hand's force in
// the client's world-frame wrench.
TEST(SimArm6, RobotClientAndModel) {
  using korvel::zum::Mode;
  korvel::sim::SimRobot sim(Arm6("Lyra7-SIMH63"));
  korvel::zum::Robot robot("Lyra7-SIMH63", korvel_test::Loopback());
  const korvel::zum::RobotInfo info = robot.info();
  EXPECT_EQ(info.DoF, 6u);
  EXPECT_EQ(info.DoF_m, 6u);
  EXPECT_EQ(info.q_max.size(), 6u);
  korvel::zum::Model model(robot, Eigen::Vector3d(0, 0, -9.81));
  const auto names = model.link_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "link6"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "link7"), names.end());

  robot.Enable();
  ASSERT_TRUE(korvel_test::WaitFor([&] { return robot.operational(); }, 10000ms));
  robot.SwitchMode(Mode::NRT_JOINT_POSITION);
  std::vector<double> target = robot.states().link_position;
  ASSERT_EQ(target.size(), 6u);
  for (size_t i = 0; i < 6; ++i) target[i] += (i % 2 ? -0.2 : 0.25);
  robot.SendJointPosition(target, std::vector<double>(6, 0.0), std::vector<double>(6, 1.5),
                          std::vector<double>(6, 3.0));
  ASSERT_TRUE(korvel_test::WaitFor(
      [&] {
        const auto s = robot.states();
        for (size_t i = 0; i < 6; ++i) {
          if (std::fabs(s.link_position[i] - target[i]) > 1e-3 || std::fabs(s.link_velocity[i]) > 1e-3) return false;
        }
        return true;
      },
      30000ms, 20ms));
  const auto s = robot.states();
  model.Update(s.link_position, std::vector<double>(6, 0.0));
  const Eigen::Matrix4d t = model.T("flange");
  EXPECT_LT((t.block<3, 1>(0, 3) - Head(s.flange_pose)).norm(), 1e-4);
  EXPECT_LT((t.block<3, 3>(0, 0) - Rot(s.flange_pose)).norm(), 1e-4);

  robot.SwitchMode(Mode::NRT_JOINT_IMPEDANCE);
  EXPECT_NO_THROW(robot.SetJointImpedance({3000, 3000, 2000, 2000, 800, 800}, {}));
  EXPECT_EQ(sim.core().Settings().K_q, (std::vector<double>{3000, 3000, 2000, 2000, 800, 800}));

  // A TCP hand held 2 cm beside the TCP: the client's world wrench is its
  // force (the arm is held still in IDLE).
  robot.SwitchMode(Mode::IDLE);
  CartesianHandConfig c;
  const auto tcp = sim.Status().tcp_pose;
  c.here = false;
  c.point = {{tcp[0], tcp[1] + 0.02, tcp[2] - 0.01}};
  c.stiffness = 1000.0;
  sim.core().SetCartesianHand(c);
  ASSERT_TRUE(korvel_test::WaitFor(
      [&] { return std::fabs(robot.states().ext_wrench_in_world[1] - 20.0) < 0.05; }, 10000ms));
  const auto w = robot.states().ext_wrench_in_world;
  EXPECT_NEAR(w[0], 0.0, 0.05);
  EXPECT_NEAR(w[2], -10.0, 0.05);
  robot.SwitchMode(Mode::IDLE);
}

}  // namespace
