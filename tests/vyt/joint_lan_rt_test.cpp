// JointTeleopLAN on the real-time scheduler, end to end against simulated
// robots in another process: two pairs, each on its own 1 ms task; the
// tasks' statistics through the internal seam; Stop and destruction while
// the loop runs.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "vyt/detail/test_seam.h"
using JointSeam = korvel::vyt::detail::TestSeam<korvel::vyt::JointTeleopLAN>;
#include "tests/common/sim.h"
#include "tests/robot/robot_test_util.h"
#include "vyt/joint_teleop_lan.h"

using korvel::vyt::JointTeleopLAN;
using korvel_test::MaxAbsDiff;
using SimProcess = korvel_test::Sim;
using korvel_test::WaitFor;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kLo = {"127.0.0.1"};

// Start on the real scheduler, or skip when this host grants no real-time
// scheduling.
bool StartOrSkip(JointTeleopLAN& ctrl, std::string& why) {
  try {
    ctrl.Start();
    return true;
  } catch (const std::runtime_error& e) {
    why = e.what();
    if (why.find("[korvel::zum::Scheduler") != std::string::npos) return false;
    throw;
  }
}

}  // namespace

TEST(JointLanRealtime, TwoPairsOnTheSchedulerStopAndDestruction) {
  const std::string a0 = "Lyra7-JLANT0a", b0 = "Lyra7-JLANT0b", a1 = "Lyra7-JLANT1a",
                    b1 = "Lyra7-JLANT1b";
  SimProcess sim({"--robot", a0, "--robot", b0, "--robot", a1, "--robot", b1});
  const std::vector<std::string> all = {a0, b0, a1, b1};
  auto ctrl = std::make_unique<JointTeleopLAN>(
      std::vector<std::pair<std::string, std::string>>{{a0, b0}, {a1, b1}}, kLo);
  // Not about stale samples or late commands: a busy host may delay both.
  JointSeam::Configure(*ctrl, {JointSeam::Settings(*ctrl).timing, 2'000'000'000});
  for (uint32_t i = 0; i < 2; ++i) {
    ctrl->instances(i).first->SetTimelinessFailureLimit(1000000);
    ctrl->instances(i).second->SetTimelinessFailureLimit(1000000);
  }
  ctrl->Init();
  ctrl->SyncPose(0);
  ctrl->SyncPose(1);
  std::string why;
  if (!StartOrSkip(*ctrl, why)) GTEST_SKIP() << why;
  for (const auto& s : all) EXPECT_EQ(sim.Mode(s), 3) << s;
  ctrl->Activate(0, true);
  ctrl->Activate(1, true);

  const double q0 = sim.Q(a0)[2], q1 = sim.Q(b1)[5];
  sim.Ok(a0 + " hand_joint 2 ramp " + std::to_string(q0 + 0.2) + " 0.3");
  sim.Ok(b1 + " hand_joint 5 ramp " + std::to_string(q1 - 0.2) + " 0.3");
  std::this_thread::sleep_for(1500ms);
  sim.Ok("hand_joint off");
  // The followers settle on their leaders (the host may pause us: wait; a
  // hang guard only).
  EXPECT_TRUE(WaitFor([&] { return MaxAbsDiff(sim.Q(a0), sim.Q(b0)) < 1e-3; }, 20000ms))
      << sim.Status(a0)["q"] << " / " << sim.Status(b0)["q"];
  EXPECT_TRUE(WaitFor([&] { return MaxAbsDiff(sim.Q(a1), sim.Q(b1)) < 1e-3; }, 20000ms));
  EXPECT_NEAR(sim.Q(b0)[2], q0 + 0.2, 0.05);
  EXPECT_NEAR(sim.Q(a1)[5], q1 - 0.2, 0.05);
  EXPECT_TRUE(JointSeam::Initialized(*ctrl));

  const auto stats = JointSeam::TaskStats(*ctrl);
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].task_name, "StepTeleop[0]");
  EXPECT_EQ(stats[1].task_name, "StepTeleop[1]");
  for (const auto& s : stats) {
    EXPECT_GT(s.count, 100u) << s.task_name;
    EXPECT_GE(s.run_time_max, s.run_time_min) << s.task_name;
  }

  // Stop: every robot IDLE, and no command after it returns.
  ctrl->Stop();
  for (const auto& s : all) EXPECT_EQ(sim.Mode(s), 1) << s;
  std::vector<long> counts;
  for (const auto& s : all) counts.push_back(sim.Commands(s));
  std::this_thread::sleep_for(100ms);
  for (std::size_t k = 0; k < all.size(); ++k) EXPECT_EQ(sim.Commands(all[k]), counts[k]) << all[k];

  // Destroyed while the loop runs: the loop stops first, then the robots
  // leave their real-time mode; nothing arrives afterwards.
  ctrl->Init();
  ctrl->SyncPose(0);
  ctrl->SyncPose(1);
  ctrl->Start();
  std::this_thread::sleep_for(200ms);
  ctrl.reset();
  counts.clear();
  for (const auto& s : all) {
    EXPECT_EQ(sim.Mode(s), 1) << s;
    counts.push_back(sim.Commands(s));
  }
  std::this_thread::sleep_for(100ms);
  for (std::size_t k = 0; k < all.size(); ++k) EXPECT_EQ(sim.Commands(all[k]), counts[k]) << all[k];
}
