// The operator's hands on the simulated robot (joint and TCP), driven in
// simulated time: how far the robot's own control lets them move it in each
// mode, the torque and wrench it reports, and refused arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "tests/sim/core_driver.h"
#include "sim/line_commands.h"
#include "sim/robot_core.h"
#include "sim/sim_robot.h"
#include "zum/tool_params.h"
#include "zum/zum_impl/kdl_model.h"

namespace {

using korvel::sim::CartesianHandConfig;
using korvel::sim::JointHandConfig;
using korvel::sim::MotionCommand;
using korvel::sim::RobotConfig;

constexpr int kIdle = 1;
constexpr int kRtTorque = 2;
constexpr int kRtJointImpedance = 3;
constexpr int kNrtJointImpedance = 4;
constexpr int kRtJointPosition = 5;
constexpr int kNrtJointPosition = 6;
constexpr int kRtCartesian = 9;

RobotConfig Config(const std::string& serial) {
  RobotConfig c;
  c.serial_number = serial;
  return c;
}

struct Driver : korvel_sim_test::CoreDriver {
  using CoreDriver::CoreDriver;

  std::vector<double> q() { return core.Status().q; }

  // One joint command holding `q` (position modes, impedance modes, NRT
  // modes with generous limits).
  bool SendJoint(const std::vector<double>& target) {
    MotionCommand c;
    c.sequence_num = ++seq;
    for (double v : target) {
      c.position.push_back(static_cast<float>(v));
      c.max_vel.push_back(1.0f);
      c.max_acc.push_back(5.0f);
    }
    return core.OnMotionCommand(c);
  }
  bool SendTorque(const std::vector<double>& tau) {
    MotionCommand c;
    c.sequence_num = ++seq;
    for (double v : tau) c.torque.push_back(static_cast<float>(v));
    return core.OnMotionCommand(c);
  }
  bool SendPose(const std::array<double, 7>& pose) {
    MotionCommand c;
    c.sequence_num = ++seq;
    for (size_t i = 0; i < 7; ++i) c.pose[i] = static_cast<float>(pose[i]);
    return core.OnMotionCommand(c);
  }

  uint64_t seq = 0;
};

JointHandConfig Ramp(double to, double speed, double k, double d = -1.0) {
  JointHandConfig h;
  h.path = JointHandConfig::Path::kRamp;
  h.position = to;
  h.speed = speed;
  h.stiffness = k;
  h.damping = d;
  return h;
}

// --- joint hand -----------------------------------------------------------------

// The robot resists the hand with its own control: the joint settles where
// the hand's spring and the mode's stiffness balance, and the published
// external torque is the hand's pull (positive along the pull).
TEST(SimHand, JointHandDeflectsByTheModesStiffness) {
  struct Case {
    const char* name;
    int mode;
    int joint;
    double hand_k;
    double reach;      // hand path end, rad from the start
    double robot_k;    // the impedance mode's joint stiffness; position modes: 0
    bool moves;        // the joint gives way at all
  };
  // Nominal stiffness of a Lyra7: 6000 6000 4200 4200 1500 1500 1500 N m/rad.
  const std::vector<Case> cases = {
      {"rt_impedance_j0", kRtJointImpedance, 0, 3000.0, 0.2, 6000.0, true},
      {"rt_impedance_j5", kRtJointImpedance, 5, 500.0, -0.3, 1500.0, true},
      {"nrt_impedance_j3", kNrtJointImpedance, 3, 2000.0, 0.15, 4200.0, true},
      {"rt_position_j0", kRtJointPosition, 0, 3000.0, 0.2, 0.0, true},
      {"nrt_position_j3", kNrtJointPosition, 3, 2000.0, 0.15, 0.0, false},
      {"idle_j0", kIdle, 0, 3000.0, 0.2, 0.0, false},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d(Config("Lyra7-SIMH" + std::to_string(++serial)));
    d.Enable();
    if (c.mode != kIdle) d.Mode(c.mode);
    const std::vector<double> q0 = d.q();
    const auto j = static_cast<size_t>(c.joint);
    d.core.SetJointHand(c.joint, Ramp(q0[j] + c.reach, 1.0, c.hand_k));
    for (int i = 0; i < 1500; ++i) {
      if (c.mode != kIdle) {
        ASSERT_TRUE(d.SendJoint(q0));
      }
      d.Run(1);
    }
    const auto s = d.core.Status();
    const double deflection = s.q[j] - q0[j];
    const double pull = c.hand_k * (q0[j] + c.reach - s.q[j]);
    // Reported where the robot publishes it, and by the hook.
    EXPECT_NEAR(d.out.tau_ext[j], pull, 0.01 * std::fabs(pull));
    EXPECT_NEAR(d.core.Hands().joint_torque[j], pull, 0.01 * std::fabs(pull));
    EXPECT_GT(pull * c.reach, 0.0);  // the hand pulls towards its path
    for (size_t i = 0; i < q0.size(); ++i) {
      if (i != j) {
        EXPECT_NEAR(s.q[i], q0[i], 1e-5) << "joint " << i;
        EXPECT_NEAR(d.out.tau_ext[i], 0.0, 1e-9) << "joint " << i;
      }
    }
    if (c.robot_k > 0.0) {
      // Impedance: deflection = torque / stiffness.
      EXPECT_NEAR(deflection, pull / c.robot_k, 0.02 * std::fabs(deflection));
      EXPECT_NEAR(deflection, c.reach * c.hand_k / (c.hand_k + c.robot_k), 0.02 * std::fabs(c.reach));
    } else if (c.moves) {
      // A stiff position servo: it yields, but far less than the joint's
      // nominal impedance (6000 N m/rad) would.
      EXPECT_GT(deflection * c.reach, 0.0);
      EXPECT_GT(pull / deflection, 3.0 * 6000.0);
    } else {
      EXPECT_NEAR(deflection, 0.0, 1e-6);  // float commands
      EXPECT_NEAR(pull, c.hand_k * c.reach, 1e-5 * c.hand_k);
    }
  }
}

// In torque mode with zero torque commanded, nothing resists: the joint
// follows the hand's path (a ramp, then a sine about the ramp's end).
TEST(SimHand, JointHandLeadsAFreeJointAlongItsPath) {
  Driver d(Config("Lyra7-SIMH10"));
  d.Enable();
  d.Mode(kRtTorque);
  const std::vector<double> zero(7, 0.0);
  const std::vector<double> q0 = d.q();
  d.core.SetJointHand(2, Ramp(q0[2] + 0.3, 0.5, 800.0));
  for (int i = 0; i < 1200; ++i) {
    ASSERT_TRUE(d.SendTorque(zero));
    d.Run(1);
  }
  EXPECT_NEAR(d.q()[2], q0[2] + 0.3, 0.01);

  JointHandConfig sine;
  sine.path = JointHandConfig::Path::kSine;
  sine.amplitude = 0.1;
  sine.frequency_hz = 0.5;
  sine.stiffness = 800.0;
  d.core.SetJointHand(2, sine);
  double lo = 1e9, hi = -1e9;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(d.SendTorque(zero));
    d.Run(1);
    const double x = d.q()[2] - (q0[2] + 0.3);
    lo = std::min(lo, x);
    hi = std::max(hi, x);
    // The path itself, as the hook reports it.
    const double t = (i + 1) * 0.001;
    ASSERT_NEAR(d.core.Hands().joint_path[2], q0[2] + 0.3 + 0.1 * std::sin(2 * M_PI * 0.5 * t), 1e-9);
  }
  EXPECT_NEAR(hi, 0.1, 0.02);
  EXPECT_NEAR(lo, -0.1, 0.02);

  // Released: no torque, the joint coasts to rest under the joint friction.
  d.core.ReleaseJointHand(-1);
  EXPECT_FALSE(d.core.Hands().joint_held[2]);
  d.SendTorque(zero);
  d.Run(1);
  EXPECT_EQ(d.out.tau_ext, zero);
}

// A very stiff hand on a light wrist joint stays stable (the step is
// implicit) and ends where the two springs balance.
TEST(SimHand, StiffHandsStayStable) {
  Driver d(Config("Lyra7-SIMH11"));
  d.Enable();
  d.Mode(kRtJointImpedance);
  const std::vector<double> q0 = d.q();
  JointHandConfig h;
  h.here = false;
  h.position = q0[6] + 0.05;
  h.stiffness = 1e7;
  h.damping = 0.0;  // no damping of its own: the robot's must do
  d.core.SetJointHand(6, h);
  d.core.SetJointHand(5, Ramp(q0[5] - 0.05, 10.0, 1e6, 1e4));
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(d.SendJoint(q0));
    d.Run(1);
    for (double v : d.out.dq) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) < 10.0);
  }
  EXPECT_NEAR(d.q()[6] - q0[6], 0.05 * 1e7 / (1e7 + 1500.0), 1e-4);
  EXPECT_NEAR(d.q()[5] - q0[5], -0.05 * 1e6 / (1e6 + 1500.0), 1e-4);
}

// --- TCP hand -------------------------------------------------------------------

Eigen::Vector3d Head(const std::array<double, 7>& pose) { return {pose[0], pose[1], pose[2]}; }
Eigen::Matrix3d Rot(const std::array<double, 7>& pose) {
  return Eigen::Quaterniond(pose[3], pose[4], pose[5], pose[6]).normalized().toRotationMatrix();
}
Eigen::Vector3d Force(const std::array<double, 6>& w) { return {w[0], w[1], w[2]}; }

CartesianHandConfig RampTo(const Eigen::Vector3d& to, double speed, double k) {
  CartesianHandConfig h;
  h.path = CartesianHandConfig::Path::kRamp;
  h.point = {{to.x(), to.y(), to.z()}};
  h.speed = speed;
  h.stiffness = k;
  return h;
}

// Cartesian stiffness request (TCP axes), damping ratio 0.7.
void SetCartesianStiffness(Driver& d, double linear) {
  std::vector<float> f{static_cast<float>(linear), static_cast<float>(linear), static_cast<float>(linear),
                       1500, 1500, 1500};
  f.insert(f.end(), 6, 0.7f);
  ASSERT_TRUE(d.Call(70, {}, f).success);
}

// The URDF the robot serves (procedure 5), as the robot client reassembles it.
std::string ServedUrdf(Driver& d) {
  const korvel::sim::Reply r = d.Call(5);
  std::string urdf;
  for (const std::string& piece : r.strings) urdf += piece;
  return urdf;
}

// Published poses and velocity against a model of the served URDF and the
// mounted tool at the published joint state: what the robot client's model
// computes from the same data.
void ExpectConsistentWithModel(Driver& d, const std::string& where) {
  SCOPED_TRACE(where);
  korvel::zum_impl::KdlModel model(ServedUrdf(d), Eigen::Vector3d(0, 0, -9.81));
  const korvel::sim::ToolConfig tool = d.core.mounted_tool();
  const bool has_tool = tool.name != "Flange";
  if (has_tool) {
    korvel::zum::ToolParams p;
    p.mass = tool.mass;
    p.CoM = tool.com;
    p.inertia = tool.inertia;
    p.tcp_location = tool.tcp_location;
    model.MountTool(korvel::zum_impl::KdlTool::FromParams(p));
  }
  model.Update(d.out.q.data(), d.out.dq.data());
  const int flange = model.link_index("flange");
  const int tcp = model.link_index(has_tool ? "tool" : "flange");
  auto expect_pose = [&](int link, const std::array<double, 7>& pose, const char* name) {
    EXPECT_LT((model.position(link) - Head(pose)).norm(), 1e-9) << name;
    EXPECT_LT((model.rotation(link) - Rot(pose)).norm(), 1e-9) << name;
  };
  expect_pose(flange, d.out.flange_pose, "flange");
  expect_pose(tcp, d.out.tcp_pose, "tcp");
  Eigen::VectorXd dq(d.out.dq.size());
  for (size_t i = 0; i < d.out.dq.size(); ++i) dq(static_cast<Eigen::Index>(i)) = d.out.dq[i];
  const Eigen::MatrixXd jac = model.J(tcp);
  const Eigen::VectorXd twist = jac * dq;
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(d.out.tcp_velocity[static_cast<size_t>(i)], twist(i), 1e-9) << i;
  // Every external load here acts at the TCP: the joints feel J^T of the
  // published wrench (turned back into world axes).
  const Eigen::Matrix3d r = Rot(d.out.tcp_pose);
  Eigen::Matrix<double, 6, 1> w;
  w << r * Eigen::Vector3d(d.out.ext_wrench_in_tcp[0], d.out.ext_wrench_in_tcp[1], d.out.ext_wrench_in_tcp[2]),
      r * Eigen::Vector3d(d.out.ext_wrench_in_tcp[3], d.out.ext_wrench_in_tcp[4], d.out.ext_wrench_in_tcp[5]);
  const Eigen::VectorXd tau = jac.transpose() * w;
  for (int i = 0; i < tau.size(); ++i) {
    EXPECT_NEAR(d.out.tau_ext[static_cast<size_t>(i)], tau(i), 1e-9 * (1.0 + w.norm())) << i;
  }
}

// The TCP hand against the robot's Cartesian impedance: the TCP gives way by
// f / K_x, a reduced stiffness lets the hand move it further, and the force
// the hand exerts is what the force-torque sensor, the external wrench and
// the external joint torques report, consistently.
TEST(SimHand, CartesianHandAgainstTheCartesianImpedance) {
  const double hand_k = 1000.0;
  const Eigen::Vector3d reach(0.0, 0.05, -0.02);
  int serial = 30;
  double last_give = 0.0;
  for (double k_x : {10000.0, 3000.0, 800.0}) {
    SCOPED_TRACE("K_x " + std::to_string(k_x));
    Driver d(Config("Lyra7-SIMH" + std::to_string(++serial)));
    d.Enable();
    d.Mode(kRtCartesian);
    SetCartesianStiffness(d, k_x);
    d.core.SetFtOffset({{0.5, 0, 0, 0, 0, 0}});
    const std::array<double, 7> pose0 = d.core.Status().tcp_pose;
    const Eigen::Vector3d p0 = Head(pose0);
    d.core.SetCartesianHand(RampTo(p0 + reach, 0.1, hand_k));
    for (int i = 0; i < 2500; ++i) {
      ASSERT_TRUE(d.SendPose(pose0));
      d.Run(1);
    }
    const Eigen::Vector3d give = Head(d.out.tcp_pose) - p0;
    const Eigen::Vector3d expect = reach * hand_k / (hand_k + k_x);
    EXPECT_LT((give - expect).norm(), 0.02 * expect.norm()) << give.transpose() << " / " << expect.transpose();
    EXPECT_GT(give.norm(), last_give);
    last_give = give.norm();

    // The hand's force pulls towards its path and balances the impedance.
    const Eigen::Vector3d f = Force(d.core.Hands().cartesian_wrench);
    EXPECT_LT((f - hand_k * (reach - give)).norm(), 1e-6 * hand_k);
    EXPECT_LT((f - k_x * give).norm(), 0.02 * f.norm());
    EXPECT_GT(f.dot(reach), 0.0);
    // Sensor and external wrench: the same force in TCP axes (the sensor
    // adds its offset); the joints feel J^T f.
    const Eigen::Vector3d f_tcp = Rot(d.out.tcp_pose).transpose() * f;
    for (int i = 0; i < 3; ++i) {
      const auto k = static_cast<size_t>(i);
      EXPECT_NEAR(d.out.ext_wrench_in_tcp[k], f_tcp(i), 1e-9);
      EXPECT_NEAR(d.out.ext_wrench_in_tcp_raw[k], f_tcp(i), 1e-9);
      EXPECT_NEAR(d.out.ft_sensor_raw[k], f_tcp(i) + (i == 0 ? 0.5 : 0.0), 1e-9);
      EXPECT_NEAR(d.out.ext_wrench_in_tcp[3 + k], 0.0, 1e-9);  // no moment: rot_stiffness 0
    }
    korvel::zum_impl::KdlModel model(korvel::sim::DefaultUrdf(), Eigen::Vector3d(0, 0, -9.81));
    model.Update(d.out.q.data(), d.out.dq.data());
    const Eigen::VectorXd tau = model.J(model.link_index("flange")).topRows(3).transpose() * f;
    for (int i = 0; i < 7; ++i) EXPECT_NEAR(d.out.tau_ext[static_cast<size_t>(i)], tau(i), 1e-9) << i;
    ExpectConsistentWithModel(d, "after the pull");
  }
}

// The hand pulls the TCP into the wall: the wall stops it, and the sensor
// reads the sum of both (balanced by the robot's own impedance); the wall's
// share is its contact wrench.
TEST(SimHand, CartesianHandPressesTheWall) {
  Driver d(Config("Lyra7-SIMH40"));
  d.Enable();
  d.Mode(kRtCartesian);
  const double k_x = 1000.0, hand_k = 2000.0, wall_k = 20000.0;
  SetCartesianStiffness(d, k_x);
  const std::array<double, 7> pose0 = d.core.Status().tcp_pose;
  const Eigen::Vector3d p0 = Head(pose0);
  korvel::sim::WallConfig wall;
  wall.enabled = true;
  wall.point = {{p0.x(), p0.y() + 0.01, p0.z()}};
  wall.normal = {{0, -1, 0}};
  wall.stiffness = wall_k;
  d.core.SetWall(wall);
  d.core.SetCartesianHand(RampTo(p0 + Eigen::Vector3d(0, 0.05, 0), 0.1, hand_k));
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(d.SendPose(pose0));
    d.Run(1);
  }
  // hand_k (0.05 - y) = k_x y + wall_k (y - 0.01)
  const double y = (hand_k * 0.05 + wall_k * 0.01) / (hand_k + k_x + wall_k);
  const double give = Head(d.out.tcp_pose).y() - p0.y();
  EXPECT_NEAR(give, y, 2e-4);
  const Eigen::Vector3d hand = Force(d.core.Hands().cartesian_wrench);
  const Eigen::Vector3d contact = Force(d.core.ContactWrench());
  EXPECT_NEAR(hand.y(), hand_k * (0.05 - give), 1e-6 * hand_k);
  EXPECT_NEAR(contact.y(), -wall_k * (give - 0.01), 0.01 * wall_k * (give - 0.01));
  const Eigen::Vector3d total = Rot(d.out.tcp_pose) * Force(d.out.ext_wrench_in_tcp);
  EXPECT_LT((total - (hand + contact)).norm(), 1e-9);
  EXPECT_NEAR(total.y(), k_x * give, 0.02 * k_x * give);

  // The wall gone, the hand carries the TCP on to where the springs balance.
  wall.enabled = false;
  d.core.SetWall(wall);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(d.SendPose(pose0));
    d.Run(1);
  }
  EXPECT_NEAR(Head(d.out.tcp_pose).y() - p0.y(), 0.05 * hand_k / (hand_k + k_x), 5e-4);
}

// In joint impedance the TCP hand acts through J^T: each joint gives way by
// its share of J^T f over its stiffness; the published torques, wrench and
// poses agree with the model, with a tool mounted too.
TEST(SimHand, CartesianHandInJointImpedance) {
  Driver d(Config("Lyra7-SIMH41"));
  std::ifstream in(std::string(KORVEL_SIM_MODELS_DIR) + "/gripper.tool");
  ASSERT_TRUE(in.good());
  std::ostringstream text;
  text << in.rdbuf();
  d.core.MountTool(korvel::sim::ParseToolText(text.str()));
  d.Enable();
  d.Mode(kRtJointImpedance);
  const std::vector<double> q0 = d.q();
  const Eigen::Vector3d p0 = Head(d.core.Status().tcp_pose);
  CartesianHandConfig h = RampTo(p0 + Eigen::Vector3d(0.02, 0, 0.02), 0.1, 1500.0);
  h.rot_stiffness = 20.0;
  d.core.SetCartesianHand(h);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(d.SendJoint(q0));
    d.Run(1);
  }
  const std::array<double, 6> w = d.core.Hands().cartesian_wrench;
  const std::vector<double> k_q{6000, 6000, 4200, 4200, 1500, 1500, 1500};
  double moved = 0.0;
  for (size_t i = 0; i < 7; ++i) {
    // At rest each joint's spring balances the external torque it feels.
    EXPECT_NEAR(d.out.tau_ext[i], k_q[i] * (d.out.q[i] - q0[i]), 0.02 * std::fabs(d.out.tau_ext[i]) + 1e-3) << i;
    moved += std::fabs(d.out.q[i] - q0[i]);
  }
  EXPECT_GT(moved, 1e-3);
  EXPECT_GT(Force(w).norm(), 1.0);
  const Eigen::Matrix3d r = Rot(d.out.tcp_pose);
  const Eigen::Vector3d f_tcp = r.transpose() * Force(w);
  const Eigen::Vector3d m_tcp = r.transpose() * Eigen::Vector3d(w[3], w[4], w[5]);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(d.out.ext_wrench_in_tcp[static_cast<size_t>(i)], f_tcp(i), 1e-9);
    EXPECT_NEAR(d.out.ext_wrench_in_tcp[static_cast<size_t>(3 + i)], m_tcp(i), 1e-9);
  }
  ExpectConsistentWithModel(d, "joint impedance, gripper mounted");
}

TEST(SimHand, BadHandsAreRefusedAndChangeNothing) {
  Driver d(Config("Lyra7-SIMH12"));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    int joint;
    JointHandConfig hand;
  };
  JointHandConfig ok;
  JointHandConfig negative = ok;
  negative.stiffness = -1.0;
  JointHandConfig not_finite = ok;
  not_finite.damping = nan;
  JointHandConfig still_ramp = Ramp(0.3, 0.0, 100.0);
  JointHandConfig back_sine = ok;
  back_sine.path = JointHandConfig::Path::kSine;
  back_sine.frequency_hz = -1.0;
  const std::vector<Case> cases = {{"joint_low", -1, ok},        {"joint_high", 7, ok},
                                   {"negative_k", 0, negative},  {"nan", 0, not_finite},
                                   {"zero_speed", 0, still_ramp}, {"negative_hz", 0, back_sine}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(d.core.SetJointHand(c.joint, c.hand), std::invalid_argument);
    EXPECT_EQ(d.core.Hands().joint_held, std::vector<bool>(7, false));
  }
  EXPECT_THROW(d.core.ReleaseJointHand(7), std::invalid_argument);

  CartesianHandConfig cart;
  cart.rot_stiffness = -2.0;
  EXPECT_THROW(d.core.SetCartesianHand(cart), std::invalid_argument);
  cart = CartesianHandConfig();
  cart.path = CartesianHandConfig::Path::kRamp;
  EXPECT_THROW(d.core.SetCartesianHand(cart), std::invalid_argument);
  cart.speed = 0.1;
  cart.point[1] = nan;
  EXPECT_THROW(d.core.SetCartesianHand(cart), std::invalid_argument);
  EXPECT_FALSE(d.core.Hands().cartesian_held);

  // A robot without kinematics has no TCP to hold.
  RobotConfig bare = Config("Lyra7-SIMH13");
  bare.dof_m = 3;
  Driver b(bare);
  EXPECT_THROW(b.core.SetCartesianHand(CartesianHandConfig()), std::invalid_argument);
  b.core.SetJointHand(2, ok);
  EXPECT_TRUE(b.core.Hands().joint_held[2]);
}

// The line commands reach the same hooks; their errors name the problem and
// change nothing.
TEST(SimHand, LineCommandsDriveTheHands) {
  RobotConfig c = Config("Lyra7-SIMH20");
  korvel::sim::SimRobot robot(c);
  korvel::sim::LineCommands lines({&robot});
  bool quit = false;
  auto run = [&](const std::string& line) { return lines.Execute(line, quit); };

  struct Case {
    const char* line;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"hand_joint 3 hold", true},
      {"hand_joint 3 hold here 800 auto", true},
      {"hand_joint 1 hold 0.4 800 30", true},
      {"hand_joint 2 ramp 0.5 0.2", true},
      {"hand_joint 4 sine 0.1 0.5 300", true},
      {"hand_joint 4 sine 0.1", false},
      {"hand_joint 9 hold", false},
      {"hand_joint 4 wave 0.1 0.5", false},
      {"hand_joint 4 hold here 800 30 1", false},
      {"hand_joint 2 ramp 0.5 -1", false},
      {"hand_cart hold", true},
      {"hand_cart hold here 2000", true},
      {"hand_cart hold 0.1 0.2 0.9 500 auto 20", true},
      {"hand_cart ramp 0.1 0.2 0.9 0.05 1500 60 10 1", true},
      {"hand_cart sine 0 0.05 0 0.5", true},
      {"hand_cart sine 0 0.05 0.5", false},
      {"hand_cart ramp 0.1 0.2 0.9 0", false},
      {"hand_cart hold 0.1 0.2", false},
      {"hand_cart push", false},
  };
  for (const Case& k : cases) {
    const std::string reply = run(k.line);
    EXPECT_EQ(reply.rfind(k.ok ? "ok " : "error ", 0), 0u) << k.line << " -> " << reply;
  }
  const auto h = robot.core().Hands();
  EXPECT_EQ(h.joint_held, (std::vector<bool>{false, true, true, true, true, false, false}));
  EXPECT_NEAR(h.joint_path[1], 0.4, 1e-9);
  EXPECT_TRUE(h.cartesian_held);
  const std::string hands = run("hands");
  EXPECT_EQ(hands.rfind("ok hands held=0,1,1,1,1,0,0 path=", 0), 0u) << hands;
  EXPECT_NE(hands.find(" cart=1 cart_path="), std::string::npos) << hands;
  const std::string status = run("status");
  EXPECT_NE(status.find(" tau_ext="), std::string::npos) << status;
  EXPECT_NE(status.find(" wrench_tcp="), std::string::npos) << status;

  EXPECT_EQ(run("hand_joint 1 off"), "ok hand_joint");
  EXPECT_FALSE(robot.core().Hands().joint_held[1]);
  EXPECT_EQ(run("hand_joint off"), "ok hand_joint");
  EXPECT_EQ(run("hand_cart off"), "ok hand_cart");
  const auto none = robot.core().Hands();
  EXPECT_EQ(none.joint_held, std::vector<bool>(7, false));
  EXPECT_FALSE(none.cartesian_held);
  EXPECT_EQ(none.cartesian_wrench, (std::array<double, 6>{}));
}

}  // namespace
