// JointTeleopLAN when a robot is lost while the pair is coupled and the
// operator's hand moves one arm: each robot in a simulator process of its
// own, killed (kill -9) or paused (SIGSTOP, later SIGCONT) while the other
// runs. The control step is driven through the internal seam (no scheduler).
//
// A robot whose state samples stop for longer than the bound halts its pair
// as a failing step does: no further command to either robot, the flags
// cleared, one line at error naming the robot and the age of its last
// sample. The other robot does not move on, a paused robot does not catch up
// when it comes back, and nothing moves until Init, SyncPose and Start.
#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/robot/log_capture.h"
#include "tests/common/sim.h"
#include "tests/robot/robot_test_util.h"
#include "vyt/detail/controller_frame.h"
#include "vyt/detail/test_seam.h"
#include "vyt/joint_teleop_lan.h"
#include "vyt_client/fault_guards.h"

using korvel::vyt::JointTeleopLAN;
using JointSeam = korvel::vyt::detail::TestSeam<korvel::vyt::JointTeleopLAN>;
using korvel_test::MaxAbsDiff;
using korvel_test::WaitFor;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kLo = {"127.0.0.1"};

// One simulated robot in a process of its own, so that it can be killed or
// paused while the other robot of its pair runs on. It never flags late
// commands: the test thread steps at normal priority on a host that may be
// busy, which is not what this test is about.
using OwnSim = korvel_test::Sim;

// `n` cycles of pair 0, one per millisecond.
void Steps(JointTeleopLAN& c, int n) {
  auto next = std::chrono::steady_clock::now();
  for (int k = 0; k < n; ++k) {
    JointSeam::Step(c, 0);
    next += 1ms;
    std::this_thread::sleep_until(next);
  }
}

struct LossCase {
  const char* name;
  bool lose_first;    // the pair's first robot is lost (else the second)
  bool kill;          // kill -9 (else SIGSTOP, then SIGCONT)
  bool hand_on_lost;  // the operator's hand moves the robot that is lost (the leader)
};

std::string CaseName(const ::testing::TestParamInfo<LossCase>& info) { return info.param.name; }
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class JointLanLoss : public ::testing::TestWithParam<LossCase> {
 protected:
  void SetUp() override {
    timing_.loop = korvel::vyt::detail::LoopTiming::kManualSteps;
    spdlog::set_level(spdlog::level::info);
  }
  korvel::vyt::detail::FrameTiming timing_;  // every controller of the test gets it
};

constexpr double kHandSpeed = 0.2;  // rad/s, an operator's unhurried move
// The stale-sample bound here: ten times the real one (50 ms), which a busy
// host reaches now and then without any fault (this process's receive
// thread and the simulators wait for a CPU too). What the robots do does
// not depend on it: a sample older than 10 ms is no longer followed
// (joint_law::kRecentSampleNs). The real bound's reaction is measured by
// korvel_bench_joint_lan --reaction.
constexpr int64_t kBoundMs = 500;

// The age in ms that a halt line gives, or -1 when `line` is not the halt
// line of robot `sn`.
long HaltAge(const std::string& line, const std::string& sn) {
  const std::string head = "[korvel::vyt::JointTeleopLAN] Robot [" + sn + "] sent no state for ";
  const std::string tail =
      " ms, teleoperation of pair [0] halted; please reinitialize and start again.";
  if (line.rfind(head, 0) != 0 || line.size() < head.size() + tail.size() ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return -1;
  }
  return std::stol(line.substr(head.size(), line.size() - head.size() - tail.size()));
}

}  // namespace

TEST_P(JointLanLoss, ThePairHaltsAndNothingMovesUntilItIsBroughtUpAgain) {
  const LossCase& c = GetParam();
  const std::string id = std::to_string(c.lose_first * 4 + c.kill * 2 + c.hand_on_lost);
  const std::string sa = "Lyra7-JLANK" + id + "a", sb = "Lyra7-JLANK" + id + "b";
  const std::vector<std::string> q0 = {"--q-init", "0.2,0.3,0.1,1.2,0.1,0.9,0.1"};
  OwnSim sim_a(OwnSim::OneRobot{sa, q0}), sim_b(OwnSim::OneRobot{sb, q0});
  OwnSim& lost = c.lose_first ? sim_a : sim_b;
  OwnSim& survivor = c.lose_first ? sim_b : sim_a;
  OwnSim& hand = c.hand_on_lost ? lost : survivor;

  auto ctrl = std::make_unique<JointTeleopLAN>(std::vector<std::pair<std::string, std::string>>{{sa, sb}}, kLo);
  JointSeam::Configure(*ctrl, timing_);
  ctrl->instances(0).first->SetTimelinessFailureLimit(1000000);
  ctrl->instances(0).second->SetTimelinessFailureLimit(1000000);
  JointSeam::Configure(*ctrl, {JointSeam::Settings(*ctrl).timing, kBoundMs * 1'000'000});
  ctrl->Activate(0, true);

  // Coupled, the hand moving the leader's joint 3 on. A very busy host may
  // still hold a robot's samples up beyond the bound before the loss; such a
  // halt is not what this test is about: the pair is brought up again.
  korvel_test::LogCapture log;
  bool coupled = false;
  for (int attempt = 0; attempt < 4 && !coupled; ++attempt) {
    if (attempt > 0) {
      hand.Ok("hand_joint off");
      try {
        ctrl->Stop();
      } catch (const std::exception&) {
      }
    }
    ctrl->Init();
    ctrl->SyncPose(0);
    ctrl->Start();
    Steps(*ctrl, 300);
    const double q3 = hand.Q()[3];
    hand.Ok("hand_joint 3 ramp " + std::to_string(q3 + 0.8) + " " + std::to_string(kHandSpeed));
    Steps(*ctrl, 700);
    coupled = JointSeam::Initialized(*ctrl);
    if (!coupled) std::printf("halted before the loss (attempt %d): a busy host\n", attempt);
  }
  ASSERT_TRUE(coupled);
  log.Clear();

  // The loss.
  const auto t_read = std::chrono::steady_clock::now();
  const auto q_survivor_at_loss = survivor.Q();
  const auto q_lost_at_loss = lost.Q();
  const auto t_loss = std::chrono::steady_clock::now();
  // How far the leader may have gone on between reading it and its loss.
  const double read_to_loss = kHandSpeed * std::chrono::duration<double>(t_loss - t_read).count();
  if (c.kill) {
    lost.Kill();
  } else {
    lost.Pause();
  }
  int steps = 0;
  while (JointSeam::Initialized(*ctrl) &&
         std::chrono::steady_clock::now() - t_loss < 10s) {  // a hang guard, not a latency
    Steps(*ctrl, 1);
    ++steps;
  }
  ASSERT_FALSE(JointSeam::Initialized(*ctrl)) << "not halted";
  EXPECT_FALSE(JointSeam::Started(*ctrl));
  const double halted_after_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t_loss).count();

  // One line, at error, naming the lost robot and its sample's age: at least
  // the bound, and (a hang guard) within seconds.
  int halt_lines = 0;
  long age_ms = -1;
  for (const auto& l : log.Lines()) {
    const long age = HaltAge(l.second, lost.serial());
    if (age >= 0) {
      ++halt_lines;
      age_ms = age;
      EXPECT_EQ(l.first, spdlog::level::err);
    }
    // Nothing blames the robot that is left. (The robot client's notes on a
    // gap in a robot's samples, at info, may name it: the host can hold its
    // simulator too.)
    if (l.first >= spdlog::level::warn) {
      EXPECT_EQ(l.second.find(survivor.serial()), std::string::npos) << l.second;
    }
  }
  EXPECT_EQ(halt_lines, 1);
  EXPECT_GE(age_ms, kBoundMs);
  EXPECT_LT(age_ms, kBoundMs + 5000);  // a hang guard
  std::printf("%s: halted %d steps and %.0f ms after the loss; the line gives %ld ms\n", c.name, steps,
              halted_after_ms, age_ms);

  // No further command to the robot that is left. A follower that is left
  // does not go on after its lost leader: it stops where its leader's last
  // samples put it, never beyond (its last commands held the leader's last
  // position, with no velocity). Its positions are read every 50 cycles.
  // (The hand moves joint 3 upwards.)
  double follower_beyond = -1.0, follower_moved = 0.0;
  auto watch_follower = [&] {
    if (!c.hand_on_lost) return;
    const auto q = survivor.Q();
    follower_beyond = std::max(follower_beyond, q[3] - q_lost_at_loss[3]);
    follower_moved = std::max(follower_moved, MaxAbsDiff(q, q_survivor_at_loss));
  };
  const long survivor_commands = survivor.SettledCommands();
  for (int k = 0; k < 10; ++k) {
    Steps(*ctrl, 50);
    watch_follower();
  }
  EXPECT_EQ(survivor.SettledCommands(), survivor_commands);

  if (!c.kill) {
    // The paused robot comes back after 2 s of stepping: still no command to
    // either robot and no second line; a paused follower does not run to
    // where its leader went meanwhile (0.4 rad on), nor goes a follower that
    // is left on.
    Steps(*ctrl, 1500);
    lost.Continue();
    double lost_beyond = -1.0;  // how far the paused follower went beyond its leader's position at the loss
    for (int k = 0; k < 20; ++k) {
      Steps(*ctrl, 50);
      watch_follower();
      if (!c.hand_on_lost) lost_beyond = std::max(lost_beyond, lost.Q()[3] - q_survivor_at_loss[3]);
    }
    const long lost_commands = lost.SettledCommands();
    Steps(*ctrl, 200);
    EXPECT_EQ(lost.SettledCommands(), lost_commands);
    EXPECT_EQ(survivor.SettledCommands(), survivor_commands);
    if (!c.hand_on_lost) {
      // At most where its leader was when it stopped hearing it, and the
      // bit that the simulator adds when it integrates up to 200 ms it lost
      // at once, under the last command it had before the pause (which held
      // the leader's velocity then: 2 zeta sqrt(I/K) v, about 0.03 rad).
      std::printf("%s: the paused follower went at most %.4f rad beyond its leader's position at the loss "
                  "once back (the leader moved on %.3f rad)\n",
                  c.name, lost_beyond, survivor.Q()[3] - q_survivor_at_loss[3]);
      EXPECT_LT(lost_beyond, read_to_loss + 0.04);
    }
  }
  if (c.hand_on_lost) {
    // It went at most to where its leader was (how far it trailed it, which
    // a busy host makes longer), and never beyond.
    const double trailed = std::fabs(q_lost_at_loss[3] - q_survivor_at_loss[3]);
    std::printf("%s: the follower trailed by %.4f rad, moved %.4f rad after the loss, at most %.4f rad "
                "beyond its leader\n", c.name, trailed, follower_moved, follower_beyond);
    EXPECT_LT(follower_beyond, read_to_loss + 0.005);
    EXPECT_LT(follower_moved, trailed + read_to_loss + 0.01);
  }

  if (!c.kill) {
    int lines = 0;
    for (const auto& l : log.Lines()) lines += l.first >= spdlog::level::err;
    EXPECT_EQ(lines, 1);
    EXPECT_FALSE(JointSeam::Initialized(*ctrl));

    // Brought up again, the pair runs (the watches start afresh); with Stop
    // first or without (Init ends the loop left running idle).
    hand.Ok("hand_joint off");
    if (!c.hand_on_lost) ctrl->Stop();
    ctrl->Init();
    ctrl->SyncPose(0);
    ctrl->Start();
    const long before = lost.Commands();
    Steps(*ctrl, 300);
    EXPECT_TRUE(JointSeam::Initialized(*ctrl));
    EXPECT_TRUE(WaitFor([&] { return lost.Commands() > before + 100; }, 10000ms));
    ctrl->Stop();
  } else {
    // Destroyed after the halt: the robot that is left goes out of its
    // real-time mode (the lost one cannot be stopped: logged).
    EXPECT_EQ(survivor.Mode(), 3);
    ctrl.reset();
    EXPECT_EQ(survivor.Mode(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachRobotKilledOrPaused, JointLanLoss,
    ::testing::Values(LossCase{"FirstKilledLeader", true, true, true},
                      LossCase{"FirstKilledFollower", true, true, false},
                      LossCase{"FirstPausedLeader", true, false, true},
                      LossCase{"FirstPausedFollower", true, false, false},
                      LossCase{"SecondKilledLeader", false, true, true},
                      LossCase{"SecondKilledFollower", false, true, false},
                      LossCase{"SecondPausedLeader", false, false, true},
                      LossCase{"SecondPausedFollower", false, false, false}),
    CaseName);

// The first bring-up after a halt runs. A robot paused for 1 s halts its
// pair; while the pair is halted both robots stay in their real-time mode
// with no command, and report late commands by their own rule (here: 1999
// of a 2000-slot window missed, that is a window with at most one command,
// which the stepping never comes near however slowly a busy host lets this
// thread step; at most one report per window). The robot clients' limit is
// lowered to 1 (the product's 3 would need about 6 s of idling), so the
// first report of either robot raises it. Init, SyncPose and Start then
// begin a fresh count: the pair runs 2000 cycles (2 s on an idle host)
// without a halt, and each robot receives a command for most of them.
TEST(JointLanAfterHalt, TheFirstBringUpRunsDespiteReportsGatheredWhileHalted) {
  const std::string sa = "Lyra7-JLANKHa", sb = "Lyra7-JLANKHb";
  const std::vector<std::string> options = {"--q-init", "0.2,0.3,0.1,1.2,0.1,0.9,0.1", "--late-commands", "1999"};
  OwnSim sim_a(OwnSim::OneRobot{sa, options}), sim_b(OwnSim::OneRobot{sb, options});
  auto ctrl = std::make_unique<JointTeleopLAN>(std::vector<std::pair<std::string, std::string>>{{sa, sb}}, kLo);
  korvel::vyt::detail::FrameTiming timing;
  timing.loop = korvel::vyt::detail::LoopTiming::kManualSteps;
  JointSeam::Configure(*ctrl, {timing, kBoundMs * 1'000'000});
  ctrl->instances(0).first->SetTimelinessFailureLimit(1);
  ctrl->instances(0).second->SetTimelinessFailureLimit(1);
  spdlog::set_level(spdlog::level::info);
  korvel_test::LogCapture log;
  auto bring_up = [&] {
    ctrl->Init();
    ctrl->SyncPose(0);
    ctrl->Start();
    ctrl->Activate(0, true);
  };
  auto reports = [](OwnSim& sim) { return std::stol(sim.Status()["timeliness"]); };
  auto errors = [&] {
    std::string all;
    for (const auto& l : log.Lines()) {
      if (l.first >= spdlog::level::err) all += "\n  " + l.second;
    }
    return all;
  };

  bring_up();
  Steps(*ctrl, 500);
  ASSERT_TRUE(JointSeam::Initialized(*ctrl)) << "halted before the pause:" << errors();

  // Paused for 1 s: the pair halts.
  const auto paused_at = std::chrono::steady_clock::now();
  sim_a.Pause();
  while (JointSeam::Initialized(*ctrl) && std::chrono::steady_clock::now() - paused_at < 10s) Steps(*ctrl, 1);
  ASSERT_FALSE(JointSeam::Initialized(*ctrl)) << "not halted";
  std::this_thread::sleep_until(paused_at + 1s);
  sim_a.Continue();

  // Both robots report late commands; their clients count them.
  const long before_a = reports(sim_a), before_b = reports(sim_b);
  ASSERT_TRUE(WaitFor([&] { return reports(sim_a) > before_a && reports(sim_b) > before_b; }, 20s))
      << "reports: " << reports(sim_a) << " " << reports(sim_b);
  std::this_thread::sleep_for(300ms);

  // The first bring-up runs: the pair stays up for 2000 of its cycles, and
  // commands flow with them. The commands are counted against the cycles
  // run (each streams one to either robot), however long a busy host takes
  // over them: the robots have received those cycles' commands but for the
  // few on their way.
  log.Clear();
  bring_up();
  const long commands_a = sim_a.Commands(), commands_b = sim_b.Commands();
  const auto stepping_from = std::chrono::steady_clock::now();
  bool up = true;
  int cycles = 0;
  while (up && cycles < 2000) {
    Steps(*ctrl, 100);
    cycles += 100;
    up = JointSeam::Initialized(*ctrl) && JointSeam::Started(*ctrl) && !ctrl->stopped(0);
  }
  const double stepped_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stepping_from).count();
  const long cmds_a = sim_a.Commands() - commands_a, cmds_b = sim_b.Commands() - commands_b;
  EXPECT_TRUE(up) << "halted within " << cycles << " cycles:" << errors();
  EXPECT_EQ(errors(), "");
  EXPECT_GT(cmds_a, cycles / 2) << cycles << " cycles";
  EXPECT_GT(cmds_b, cycles / 2) << cycles << " cycles";
  std::printf("reports while halted: %ld and %ld; commands in the %d cycles after the bring-up (%.1f s): %ld and %ld\n",
              reports(sim_a) - before_a, reports(sim_b) - before_b, cycles, stepped_s, cmds_a, cmds_b);
  ctrl->Stop();
}
