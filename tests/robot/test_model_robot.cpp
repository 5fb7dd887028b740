// korvel::zum::Model built from a connected Robot, end to end against the
// simulated robot in this process: link poses against the poses the robot
// publishes, the tool it serves, reachability and manipulability.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "middleware2/participant_nodes.h"
#include "sim/sim_robot.h"
#include "tests/robot/robot_test_util.h"
#include "zum/model.h"
#include "zum/robot.h"
#include "zum/zum_impl/operations_rpc.h"
#include "zum/zum_impl/topic_names.h"

using korvel::sim::RobotCore;
using korvel::sim::SimRobot;
using korvel::sim::ToolConfig;
using korvel::zum::Mode;
using korvel::zum::Model;
using korvel::zum::Robot;
using korvel_test::Loopback;
using korvel_test::WaitFor;
using namespace std::chrono_literals;

namespace {

const Eigen::Vector3d kGravity(0, 0, -9.81);
const std::vector<double> kZeros(7, 0.0);

// A tool with every value non-trivial, its TCP turned 40 degrees about a
// slanted axis.
ToolConfig Gripper(double length = 0.14) {
  ToolConfig t;
  t.name = "Gripper";
  t.mass = 0.8;
  t.com = {{0.01, -0.005, 0.06}};
  t.inertia = {{2e-3, 2.5e-3, 1e-3, 1e-5, -2e-5, 3e-5}};
  const Eigen::Quaterniond q(Eigen::AngleAxisd(40.0 * M_PI / 180.0, Eigen::Vector3d(1, 1, 0.5).normalized()));
  t.tcp_location = {{0.02, -0.01, length, q.w(), q.x(), q.y(), q.z()}};
  return t;
}

struct Rig {
  explicit Rig(const ToolConfig& tool) {
    korvel::sim::RobotConfig config;
    config.serial_number = "Lyra7-" + korvel_test::UniqueToken();
    config.tool = tool;
    sim = std::make_unique<SimRobot>(config);
    robot = std::make_unique<Robot>(config.serial_number, Loopback());
  }
  std::unique_ptr<SimRobot> sim;
  std::unique_ptr<Robot> robot;
};

// Largest deviation between a homogeneous matrix and a pose (x y z qw qx qy
// qz): translation in m, rotation-matrix entries.
double Deviation(const Eigen::Matrix4d& t, const std::array<double, 7>& pose) {
  const Eigen::Quaterniond q(pose[3], pose[4], pose[5], pose[6]);
  const Eigen::Matrix3d r = q.normalized().toRotationMatrix();
  const double dp = (t.block<3, 1>(0, 3) - Eigen::Vector3d(pose[0], pose[1], pose[2])).cwiseAbs().maxCoeff();
  const double dr = (t.block<3, 3>(0, 0) - r).cwiseAbs().maxCoeff();
  return std::max(dp, dr);
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Drives the arm to `target` in NRT_JOINT_POSITION and waits until it is
// there and at rest.
bool DriveTo(Robot& robot, const std::vector<double>& target) {
  robot.SendJointPosition(target, kZeros, std::vector<double>(7, 1.5), std::vector<double>(7, 3.0));
  return WaitFor(
      [&] {
        const auto s = robot.states();
        if (s.link_position.size() != target.size()) return false;
        for (size_t i = 0; i < target.size(); ++i) {
          if (std::abs(s.link_position[i] - target[i]) > 1e-3 || std::abs(s.link_velocity[i]) > 1e-3) return false;
        }
        return true;
      },
      30000ms, 20ms);
}

}  // namespace

TEST(ModelRobot, LinkPosesAgreeWithThePublishedPoses) {
  Rig rig(Gripper());
  Model model(*rig.robot, kGravity);
  const auto names = model.link_names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "tool");
  EXPECT_TRUE(Has(names, "flange"));

  rig.robot->Enable();
  ASSERT_TRUE(WaitFor([&] { return rig.robot->operational(); }, 10000ms));
  rig.robot->SwitchMode(Mode::NRT_JOINT_POSITION);

  const std::vector<double> home = rig.robot->states().link_position;
  ASSERT_EQ(home.size(), 7u);
  const std::vector<std::vector<double>> offsets = {
      {0, 0, 0, 0, 0, 0, 0},
      {0.3, -0.2, 0.4, 0.3, -0.5, 0.4, 0.6},
      {-0.4, 0.3, -0.3, -0.2, 0.6, -0.5, -0.8},
  };
  std::vector<Eigen::Vector3d> flange_positions;
  for (const auto& offset : offsets) {
    std::vector<double> target = home;
    for (size_t i = 0; i < 7; ++i) target[i] += offset[i];
    SCOPED_TRACE(offset[0]);
    ASSERT_TRUE(DriveTo(*rig.robot, target));
    const auto s = rig.robot->states();
    model.Update(s.link_position, kZeros);
    EXPECT_LT(Deviation(model.T("flange"), s.flange_pose), 1e-4);
    EXPECT_LT(Deviation(model.T("tool"), s.tcp_pose), 1e-4);
    flange_positions.push_back(model.T("flange").block<3, 1>(0, 3));
  }
  // The postures are far enough apart for the comparison to mean something.
  EXPECT_GT((flange_positions[0] - flange_positions[1]).norm(), 0.05);
  EXPECT_GT((flange_positions[0] - flange_positions[2]).norm(), 0.05);
  rig.robot->SwitchMode(Mode::IDLE);
}

TEST(ModelRobot, ReloadFollowsTheServedTool) {
  Rig rig(Gripper(0.14));
  Model model(*rig.robot, kGravity);
  auto sample_after = [&](const std::array<double, 7>& old_tcp) {
    // A sample published after the change: its TCP differs from the old one.
    EXPECT_TRUE(WaitFor([&] { return rig.robot->states().tcp_pose != old_tcp; }, 10000ms));
    return rig.robot->states();
  };
  auto agree = [&](const korvel::zum::RobotStates& s, const char* link) {
    model.Update(s.link_position, kZeros);
    return Deviation(model.T(link), s.tcp_pose);
  };
  const auto s0 = rig.robot->states();
  EXPECT_LT(agree(s0, "tool"), 1e-4);

  // The mounted tool updated over the wire (procedure 36, IDLE): a longer
  // tool. The model keeps the old one until Reload.
  korvel::middleware2::DefaultNode node("korvel_test_model_tools", 0, korvel::zum_impl::kRobotDomainId,
                                        Loopback());
  korvel::zum_impl::OperationsRPC rpc;
  rpc.Init(node, korvel::zum_impl::TopicSuffix(rig.sim->serial_number()));
  const ToolConfig longer = Gripper(0.30);
  korvel::zum::ToolParams p;
  p.mass = longer.mass;
  p.CoM = longer.com;
  p.inertia = longer.inertia;
  p.tcp_location = longer.tcp_location;
  ASSERT_EQ(rpc.UpdateTool(RobotCore::kUpdateToolProcedure, "Gripper", p).code, korvel::zum_impl::kStatusOk);
  EXPECT_NEAR(rig.sim->core().mounted_tool().tcp_location[2], 0.30, 1e-6);
  const auto s1 = sample_after(s0.tcp_pose);
  EXPECT_GT(agree(s1, "tool"), 0.05);
  model.Reload();
  EXPECT_LT(agree(s1, "tool"), 1e-4);

  // No tool: the model loses its "tool" link and the TCP is the flange.
  rig.sim->core().MountTool(ToolConfig());
  const auto s2 = sample_after(s1.tcp_pose);
  model.Reload();
  EXPECT_FALSE(Has(model.link_names(), "tool"));
  EXPECT_LT(agree(s2, "flange"), 1e-4);
  EXPECT_THROW(model.T("tool"), std::invalid_argument);
}

TEST(ModelRobot, ReachableAsksTheRobot) {
  Rig rig(Gripper());
  Model model(*rig.robot, kGravity);
  const auto s = rig.robot->states();
  const std::vector<double>& q = s.link_position;
  ASSERT_EQ(q.size(), 7u);

  // A pose the arm reaches from nearby seeds: the robot's answer puts the
  // model's TCP on it.
  model.Update(q, kZeros);
  const Eigen::Matrix4d t = model.T("tool");
  const Eigen::Quaterniond r(Eigen::Matrix3d(t.block<3, 3>(0, 0)));
  const std::array<double, 7> pose{t(0, 3), t(1, 3), t(2, 3), r.w(), r.x(), r.y(), r.z()};
  std::vector<double> seeds = q;
  for (size_t i = 0; i < seeds.size(); ++i) seeds[i] += (i % 2 ? 0.08 : -0.08);

  const auto answer = model.reachable(pose, seeds, true);
  EXPECT_TRUE(answer.first);
  ASSERT_EQ(answer.second.size(), 7u);
  model.Update(answer.second, kZeros);
  EXPECT_LT(Deviation(model.T("tool"), pose), 1e-3);

  // Without the query flag the robot only answers yes or no, with the seeds.
  const auto yes_no = model.reachable(pose, seeds, false);
  EXPECT_TRUE(yes_no.first);
  for (size_t i = 0; i < 7; ++i) EXPECT_NEAR(yes_no.second[i], seeds[i], 1e-6);

  // Far out of reach.
  const std::array<double, 7> far{3.0, 3.0, 3.0, 1, 0, 0, 0};
  const auto no = model.reachable(far, seeds, true);
  EXPECT_FALSE(no.first);
  for (size_t i = 0; i < 7; ++i) EXPECT_NEAR(no.second[i], seeds[i], 1e-6);

  // What went over the wire.
  const auto requests = rig.sim->Requests();
  std::vector<korvel::sim::RecordedRequest> tens;
  for (const auto& rq : requests) {
    if (!rq.hyb && rq.id == 10) tens.push_back(rq);
  }
  ASSERT_EQ(tens.size(), 3u);
  EXPECT_EQ(tens[0].ints, std::vector<int32_t>{1});
  EXPECT_EQ(tens[1].ints, std::vector<int32_t>{0});
  ASSERT_EQ(tens[0].floats.size(), 14u);
  EXPECT_EQ(tens[0].floats[0], static_cast<float>(pose[0]));
  EXPECT_EQ(tens[0].floats[7], static_cast<float>(seeds[0]));

  // A wrong seed count is refused before anything is sent.
  EXPECT_THROW(model.reachable(pose, std::vector<double>(6, 0.0), true), std::invalid_argument);
  EXPECT_EQ(rig.sim->RequestCount(10), 3u);
}

TEST(ModelRobot, ConfigurationScoreFromTheRobotsManipulability) {
  Rig rig(Gripper());
  Model model(*rig.robot, kGravity);

  // The arm's own values give scores on the 0 to 100 scale.
  const auto own = model.configuration_score();
  EXPECT_GE(own.first, 0.0);
  EXPECT_LE(own.first, 100.0);
  EXPECT_GE(own.second, 0.0);
  EXPECT_LE(own.second, 100.0);

  // Values 4 (translational) and 7 (rotational) of the reply set the scores.
  struct Case {
    float trans, rot;
    double trans_score, rot_score;
  };
  const std::vector<Case> cases = {
      {0.08f, 0.08f, 20, 20}, {0.15f, 0.3f, 40, 40},   {0.22f, 0.75f, 100, 100},
      {0.9f, 2.0f, 100, 100}, {-0.1f, -0.2f, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trans);
    rig.sim->core().OverrideManipulability(true, {9, 9, 9, 9, c.trans, 9, 9, c.rot});
    const auto score = model.configuration_score();
    EXPECT_NEAR(score.first, c.trans_score, 1e-3);
    EXPECT_NEAR(score.second, c.rot_score, 1e-3);
  }
  // A reply too short to hold both values is no answer.
  rig.sim->core().OverrideManipulability(true, {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f});
  try {
    model.configuration_score();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[korvel::zum::Model::configuration_score] No reply from the robot");
  }
  EXPECT_EQ(rig.sim->RequestCount(8, true), cases.size() + 2);
}

TEST(ModelRobot, ModelWithoutKinematicsIsRefused) {
  korvel::sim::RobotConfig config;
  config.serial_number = "Tern3-" + korvel_test::UniqueToken();
  config.dof_m = 3;
  SimRobot sim(config);
  Robot robot(config.serial_number, Loopback());
  try {
    Model model(robot, kGravity);
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "[korvel::zum::Model] Tern3 is not supported");
  }
  // Refused before any request.
  EXPECT_EQ(sim.RequestCount(34), 0u);
  EXPECT_EQ(sim.RequestCount(5), 0u);
}
