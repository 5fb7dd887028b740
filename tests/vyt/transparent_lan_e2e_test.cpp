// TransparentCartesianTeleopLAN end to end over DDS against two pairs of
// simulated robots in another process (korvel_sim_robot, scripted through
// its standard input). The pairs' tasks run on plain threads (internal
// seam), so construction does not wait for the real-time scheduler; the
// Python tests construct it on the real scheduler.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/sim.h"
#include "tests/robot/log_capture.h"
#include "tests/robot/robot_test_util.h"
#include "vyt/detail/controller_frame.h"
#include "vyt/detail/test_seam.h"
#include "vyt/transparent_cartesian_teleop_lan.h"
#include "vyt_client/transparent_lan_client.h"
#include "tests/common/bounds.h"

using korvel::vyt::AxisLock;
using korvel::vyt::TransparentCartesianTeleopLAN;
using Seam = korvel::vyt::detail::TestSeam<TransparentCartesianTeleopLAN>;
using korvel_test::Thrown;
using korvel_test::WaitFor;
using namespace std::chrono_literals;

namespace {

constexpr int kIdle = 1;
constexpr int kCartesian = 9;  // RT_CARTESIAN_MOTION_FORCE

bool Logged(korvel_test::LogCapture& log, const std::string& text) {
  for (const auto& l : log.Lines()) {
    if (l.second == text) return true;
  }
  return false;
}

}  // namespace

// Life cycle of two pairs, pair by pair: the refusals before Init and
// Start, a Start that fails on the second pair, the setters' checks while
// running, a pair that fails mid-run (e-stop), a Stop that still stops the
// healthy pair when the failed one cannot be stopped, and a destruction
// that does the same.
TEST(TransparentLanController, TwoPairsLifeCycleAgainstSimulatedRobots) {
  const std::string tok = korvel_test::UniqueToken();
  const std::string l0 = "Lyra7-TCLA" + tok, f0 = "Lyra7-TCLB" + tok;
  const std::string l1 = "Lyra7-TCLC" + tok, f1 = "Lyra7-TCLD" + tok;
  // Late commands are never flagged: this test is not about that rule.
  korvel_test::Sim sim(korvel_test::Sim::NoLateLimit({"--robot", l0, "--robot", f0, "--robot", l1, "--robot", f1}));
  korvel_test::LogCapture log;
  spdlog::set_level(spdlog::level::warn);
  auto ctrl = Seam::Make(korvel::vyt::detail::TimingWith(korvel::vyt::detail::LoopTiming::kPlainThreads),
                         std::vector<std::pair<std::string, std::string>>{{l0, f0}, {l1, f1}}, korvel_test::Loopback());
  // The clients leave the level at info.
  EXPECT_EQ(spdlog::get_level(), spdlog::level::info);
  EXPECT_TRUE(Seam::LoopRunning(*ctrl));
  for (uint32_t i = 0; i < 2; ++i) Seam::Client(*ctrl, i)->SetOperationalPollPeriodForTest(0.05);
  // This loaded test host holds a healthy robot's samples up for longer than
  // the 50 ms stale bound now and then; this test is not about that.
  Seam::Configure(*ctrl, korvel_test::Bounds(10'000'000'000, 10'000'000'000));
  EXPECT_TRUE(ctrl->stopped(0));
  EXPECT_TRUE(ctrl->stopped(1));
  EXPECT_EQ(ctrl->fault(1), std::make_pair(false, false));
  EXPECT_FALSE(ctrl->any_fault());
  const auto handles = ctrl->instances(1);
  EXPECT_EQ(handles.first->info().serial_number, l1);
  EXPECT_EQ(handles.second->info().serial_number, f1);

  // Before Init and Start.
  EXPECT_EQ(Thrown([&] { ctrl->Start(); }),
            "logic_error: [korvel::vyt::TransparentCartesianTeleopLAN::Start] Initialization sequence has not been "
            "triggered yet");
  EXPECT_EQ(Thrown([&] { ctrl->Engage(0, true); }),
            "logic_error: [korvel::vyt::TransparentCartesianTeleopLAN::Engage] Start has not been triggered yet");
  for (auto set : {+[](TransparentCartesianTeleopLAN& c) { c.SetFollowerCartStiff(0, 0.5); },
                   +[](TransparentCartesianTeleopLAN& c) { c.SetFollowerCartStiff(0, std::array<double, 6>{}); }}) {
    EXPECT_EQ(Thrown([&] { set(*ctrl); }),
              "logic_error: [korvel::vyt::TransparentCartesianTeleopLAN::SetFollowerCartStiff] Initialization "
              "sequence has not been triggered yet");
  }
  EXPECT_EQ(Thrown([&] { ctrl->SetFollowerMaxContactWrench(0, {}); }),
            "logic_error: [korvel::vyt::TransparentCartesianTeleopLAN::SetFollowerMaxContactWrench] Teleoperation "
            "control loop is not started yet");

  // Only pair 0 initialised: Start starts it and fails on pair 1, without
  // the closing line.
  ctrl->InitWithIdx(0);
  EXPECT_EQ(sim.Mode(l0), kCartesian);
  EXPECT_EQ(sim.Mode(f0), kCartesian);
  EXPECT_TRUE(ctrl->stopped(0));
  log.Clear();
  EXPECT_EQ(Thrown([&] { ctrl->Start(); }),
            "logic_error: [korvel::vyt::TransparentCartesianTeleopLAN::Start] Initialization sequence has not been "
            "triggered yet");
  EXPECT_FALSE(Logged(log, "[korvel::vyt::TransparentCartesianTeleopLAN::Start] Teleoperation control loop has started"));
  EXPECT_FALSE(ctrl->stopped(0));
  EXPECT_TRUE(ctrl->stopped(1));
  // Pair 0 streams both robots.
  const long before = sim.Commands(f0);
  EXPECT_TRUE(WaitFor([&] { return sim.Commands(f0) > before + 50 && sim.Commands(l0) > 50; }, 10s));

  // Setters while running.
  ctrl->Engage(0, true);
  EXPECT_TRUE(Seam::Client(*ctrl, 0)->is_engaged());
  for (double bad : {-0.1, 3.5, std::numeric_limits<double>::quiet_NaN()}) {
    log.Clear();
    EXPECT_EQ(Thrown([&] { ctrl->SetWrenchFeedbackScalingFactor(0, bad); }),
              "invalid_argument: [korvel::vyt::TransparentCartesianTeleopLAN::SetWrenchFeedbackScalingFactor] Input "
              "scale outside the valid range (0 ~ 3.000000)");
    EXPECT_TRUE(log.Lines().empty());
  }
  ctrl->SetWrenchFeedbackScalingFactor(0, 0.5);
  EXPECT_TRUE(Logged(
      log, "[korvel::vyt::TransparentCartesianTeleopLAN::SetWrenchFeedbackScalingFactor] robot pair index:0, factor:0.5"));
  EXPECT_EQ(Seam::Client(*ctrl, 0)->wrench_feedback_scale_value(), 0.5);
  for (double bad : {0.0, 1.5, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(Thrown([&] { ctrl->SetFollowerCartStiff(0, bad); }),
              "invalid_argument: [korvel::vyt::TransparentCartesianTeleopLAN::SetFollowerCartStiff] Input scale "
              "outside the valid range (0,1].");
  }
  ctrl->SetFollowerCartStiff(0, 1.0);
  // A frame number outside the enumeration is refused; the lock stays.
  AxisLock lock;
  lock.coord = korvel::vyt::WORLD;
  lock.lock_trans_axis = {false, false, true};
  ctrl->SetAxisLockCmd(0, lock);
  AxisLock bad = lock;
  bad.coord = static_cast<korvel::vyt::CoordType>(3);
  bad.lock_ori_axis = {true, true, true};
  EXPECT_EQ(Thrown([&] { ctrl->SetAxisLockCmd(0, bad); }),
            "invalid_argument: [korvel::vyt::TransparentCartesianTeleopLAN::SetAxisLockCmd] Input parameter [coord] "
            "contains value outside the valid range");
  AxisLock got;
  ctrl->GetAxisLockState(0, got);
  EXPECT_EQ(got.coord, korvel::vyt::WORLD);
  EXPECT_EQ(got.lock_trans_axis, lock.lock_trans_axis);
  EXPECT_EQ(ctrl->GetAxisLockState(0).lock_ori_axis, (std::array<bool, 3>{false, false, false}));
  ctrl->SetRepulsiveForce(0, {0.0, 0.0, 0.0}, false);
  // A robot's refusal, re-tagged with the setter's tag.
  const std::string posture = Thrown([&] { ctrl->SetLeaderNullSpacePosture(0, {}); });
  EXPECT_EQ(posture.rfind("invalid_argument: [korvel::vyt::TransparentCartesianTeleopLAN::SetLeaderNullSpacePosture] ", 0),
            0u)
      << posture;
  ctrl->SetLeaderMaxContactWrench(0, {50, 50, 50, 10, 10, 10});

  // Pair 1 too, by index.
  ctrl->InitWithIdx(1);
  ctrl->StartWithIdx(1);
  EXPECT_FALSE(ctrl->stopped(1));

  // Pair 0's leader is e-stopped: its cycle fails and clears its flags;
  // pair 1 runs on.
  sim.Cmd(l0 + " estop press");
  EXPECT_TRUE(WaitFor([&] { return ctrl->stopped(0); }, 10s));
  EXPECT_FALSE(ctrl->stopped(1));
  EXPECT_EQ(ctrl->fault(0).second, false);

  // Stop: pair 0's leader cannot be stopped, pair 1 is stopped all the same,
  // then pair 0's failure is thrown.
  const std::string stop = Thrown([&] { ctrl->Stop(); });
  EXPECT_EQ(stop.rfind("runtime_error: [korvel::vyt::TransparentCartesianTeleopLAN::Stop]", 0), 0u) << stop;
  EXPECT_TRUE(ctrl->stopped(1));
  EXPECT_TRUE(WaitFor([&] { return sim.Mode(l1) == kIdle && sim.Mode(f1) == kIdle; }, 10s));
  // Stop then Start without Init.
  EXPECT_EQ(Thrown([&] { ctrl->StartWithIdx(1); }),
            "logic_error: [korvel::vyt::TransparentCartesianTeleopLAN::Start] Initialization sequence has not been "
            "triggered yet");

  // The engage state survives Stop and Init.
  ctrl->InitWithIdx(1);
  ctrl->StartWithIdx(1);
  ctrl->Engage(1, true);
  ctrl->StopWithIdx(1);
  ctrl->InitWithIdx(1);
  ctrl->StartWithIdx(1);
  EXPECT_TRUE(Seam::Client(*ctrl, 1)->is_engaged());
  EXPECT_TRUE(WaitFor([&] { return sim.Mode(l1) == kCartesian && sim.Commands(l1) > 0; }, 10s));

  // Destruction while pair 1 runs and pair 0's leader is still e-stopped:
  // pair 0's failure is logged, pair 1 is stopped, then the exit line.
  log.Clear();
  ctrl.reset();
  EXPECT_TRUE(WaitFor([&] { return sim.Mode(l1) == kIdle && sim.Mode(f1) == kIdle; }, 10s));
  bool stop_line = false, exit_line = false, failure = false;
  for (const auto& l : log.Lines()) {
    if (l.second == "[korvel::vyt::TransparentCartesianTeleopLAN::Stop] Teleoperation control loop has stopped") {
      stop_line = true;
    }
    if (l.second == ">>>>> Korvel VYT exited <<<<<") exit_line = stop_line;
    if (l.first == spdlog::level::err && l.second.rfind("[korvel::vyt::TransparentCartesianTeleopLAN] ", 0) == 0) {
      failure = true;
    }
  }
  EXPECT_TRUE(stop_line);
  EXPECT_TRUE(exit_line);
  EXPECT_TRUE(failure);
  // The handles given out stay usable.
  EXPECT_EQ(handles.first->info().serial_number, l1);
}
