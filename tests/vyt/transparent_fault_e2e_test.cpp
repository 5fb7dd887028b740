// The transparent controllers under faults, end to end against simulated
// robots, one robot per simulator process (see
// tests/vyt_client/fault_e2e_util.h): a robot killed or paused while the
// operator's hand moves the leader, the reaction time from a robot's last
// sample to the pair's halt, Start on a running pair, destruction while
// running, the force settings' limits, Ctrl-C and a fault during Init. The
// pairs' tasks run on plain threads (internal seam).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/stats.h"
#include "korvel_test_util.h"
#include "tests/vyt_client/fault_e2e_util.h"
#include "vyt/detail/controller_frame.h"
#include "vyt/detail/test_seam.h"
#include "vyt/transparent_cartesian_teleop_lan.h"
#include "vyt/transparent_cartesian_teleop_wan.h"
#include "vyt_client/fault_guards.h"
#include "vyt_client/interrupt.h"
#include "vyt_client/transparent_lan_client.h"
#include "vyt_client/transparent_wan_client.h"
#include "tests/common/bounds.h"

using korvel::vyt::TransparentCartesianTeleopLAN;
using korvel::vyt::TransparentCartesianTeleopWAN;
using LanSeam = korvel::vyt::detail::TestSeam<TransparentCartesianTeleopLAN>;
using WanSeam = korvel::vyt::detail::TestSeam<TransparentCartesianTeleopWAN>;
const korvel::vyt::detail::FrameTiming kPlainThreads =
    korvel::vyt::detail::TimingWith(korvel::vyt::detail::LoopTiming::kPlainThreads);
using korvel_test::SimRobotProcess;
using korvel_test::Thrown;
using korvel_test::WaitFor;
using namespace std::chrono_literals;

namespace {

constexpr int kIdle = 1;
constexpr int kCartesian = 9;
const std::string kTag = "[korvel::vyt::TransparentCartesianTeleopLAN]";
// This loaded test host holds a healthy robot's samples up for longer than
// the 50 ms bound now and then (gaps of up to a few hundred ms were
// measured at a load of 30 on 8 cores): a robot that is not the one these
// tests take away is watched with this bound instead, and the one taken
// away gets the real bound just before it goes.
constexpr int64_t kRelaxedNs = 10'000'000'000;
constexpr int64_t kBoundNs = korvel::vyt_client::kStaleSampleBoundNs;

std::unique_ptr<TransparentCartesianTeleopLAN> MakeLan(const std::string& leader, const std::string& follower) {
  auto ctrl = LanSeam::Make(kPlainThreads, std::vector<std::pair<std::string, std::string>>{{leader, follower}},
                            korvel_test::Loopback());
  LanSeam::Client(*ctrl, 0)->SetOperationalPollPeriodForTest(0.5);
  LanSeam::Configure(*ctrl, korvel_test::Bounds(kRelaxedNs, kRelaxedNs));
  return ctrl;
}

// The operator's hand takes the leader's TCP and moves it `dy` m along world
// y at `speed` m/s.
void HandRamp(SimRobotProcess& leader, double dy, double speed) {
  const Eigen::Vector3d p = leader.Tcp();
  leader.Cmd("hand_cart ramp " + std::to_string(p.x()) + " " + std::to_string(p.y() + dy) + " " +
             std::to_string(p.z()) + " " + std::to_string(speed));
}

// Waits for stopped(0) polling every 1 ms; returns CLOCK_MONOTONIC ns of the
// poll that saw it (0 on time-out).
int64_t WaitForHalt(TransparentCartesianTeleopLAN& ctrl, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (ctrl.stopped(0)) return korvel::vyt_client::MonotonicNowNs();
    std::this_thread::sleep_for(1ms);
  }
  return 0;
}

struct LossCase {
  const char* name;
  bool lose_leader;
  bool kill;  // else paused (SIGSTOP, then SIGCONT)
};

class TransparentLanRobotLoss : public ::testing::TestWithParam<LossCase> {};

}  // namespace

// A robot of an engaged pair disappears while the hand moves the leader:
// the pair halts within the stale-sample bound (one error line naming the
// robot), the other robot gets no further command and moves less than a few
// mm, a paused robot that comes back moves nothing until Init and Start, and
// the pair then resumes without a jump. Stop names a robot it cannot stop.
TEST_P(TransparentLanRobotLoss, TheOtherRobotStopsAndNothingMovesUntilBroughtUpAgain) {
  const LossCase c = GetParam();
  const std::string tok = korvel_test::UniqueToken();
  const std::string leader = "Lyra7-TCLLL" + tok, follower = "Lyra7-TCLLF" + tok;
  SimRobotProcess lsim(leader), fsim(follower);
  korvel_test::LogCapture log;
  auto ctrl = MakeLan(leader, follower);
  ctrl->Init();
  ctrl->Start();
  ctrl->Engage(0, true);
  const auto robots = ctrl->instances(0);

  // The hand moves the leader 10 cm at 3 cm/s; the follower goes along.
  const Eigen::Vector3d f_start = fsim.Tcp();
  HandRamp(lsim, 0.10, 0.03);
  ASSERT_TRUE(WaitFor([&] { return (fsim.Tcp() - f_start).norm() > 0.01; }, 10s))
      << (korvel_test::PrintWarnings(log), "");
  ASSERT_FALSE(ctrl->stopped(0)) << (korvel_test::PrintWarnings(log), "");

  SimRobotProcess& lost = c.lose_leader ? lsim : fsim;
  SimRobotProcess& other = c.lose_leader ? fsim : lsim;
  korvel::zum::Robot& lost_robot = c.lose_leader ? *robots.first : *robots.second;
  // When the hand is on the robot that stays, it holds that robot where it
  // is from now on: what the robot does after the loss is then the
  // controller's doing, not the hand's.
  if (!c.lose_leader) {
    const Eigen::Vector3d p = lsim.Tcp();
    lsim.Cmd("hand_cart hold " + std::to_string(p.x()) + " " + std::to_string(p.y()) + " " + std::to_string(p.z()));
    std::this_thread::sleep_for(300ms);
  }
  log.Clear();
  korvel::zum::Robot& other_robot = c.lose_leader ? *robots.second : *robots.first;
  const double speed = korvel_test::TcpSpeed(other_robot);
  LanSeam::Configure(*ctrl, korvel_test::Bounds(c.lose_leader ? kBoundNs : kRelaxedNs, c.lose_leader ? kRelaxedNs : kBoundNs));
  if (c.kill) {
    lost.Kill();
  } else {
    lost.Pause();
  }
  const Eigen::Vector3d other0 = other.Tcp();
  const int64_t lost_ns = korvel::vyt_client::MonotonicNowNs();
  const int64_t halted_ns = WaitForHalt(*ctrl, 5000ms);
  ASSERT_NE(halted_ns, 0) << "the pair did not halt";
  const int64_t last_sample_ns = korvel_test::Record(lost_robot).arrival_ns;
  std::printf("[ figures ] %s: halt %.1f ms after the robot's last sample\n", c.name,
              static_cast<double>(halted_ns - last_sample_ns) / 1e6);

  // The other robot: nothing more streamed, and it stays where it was. The
  // commands sent before the halt reach a busy host's simulator late.
  EXPECT_TRUE(korvel_test::Quiet([&] { return other.Commands(); })) << "the other robot is still commanded";
  const long other_cmds = other.Commands();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(other.Commands(), other_cmds);
  const double moved = (other.Tcp() - other0).norm();
  // It goes on at its speed until the halt (50 ms after the last sample;
  // later on a loaded host, whose steps come late), then settles on its last
  // target a few mm on: never more. A follower's speed is read at one
  // instant and may be below the hand's 3 cm/s that it follows at most.
  const double halt_s = static_cast<double>(halted_ns - lost_ns) / 1e9;
  const double pace = c.lose_leader ? std::max(speed, 0.03) : speed;
  EXPECT_LT(moved, 0.003 + 1.5 * pace * halt_s) << "the other robot moved " << moved * 1e3 << " mm at "
                                                << speed << " m/s; halt " << halt_s * 1e3 << " ms after the loss";
  EXPECT_LT(moved, 0.02);
  std::printf("[ figures ] %s: the other robot moved %.2f mm after the loss (it moved at %.3f m/s, the pair halted "
              "%.0f ms after the loss)\n",
              c.name, moved * 1e3, speed, halt_s * 1e3);

  // Logged once, at error, naming the robot and how long it was silent.
  const std::string head = kTag + " Robot [" + lost.serial() + "] sent no state for ";
  const auto lines = korvel_test::LinesStartingWith(log, head, spdlog::level::err);
  ASSERT_EQ(lines.size(), 1u);
  const std::string tail = " ms, teleoperation of pair [" + leader + "]-[" + follower +
                           "] halted; please reinitialize and start again.";
  ASSERT_GT(lines[0].size(), tail.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
  const std::string age = lines[0].substr(head.size());
  EXPECT_GE(std::stol(age), 50) << lines[0];
  EXPECT_TRUE(ctrl->stopped(0));

  if (!c.kill) {
    // The robot comes back: still nothing moves until the pair is brought up.
    LanSeam::Configure(*ctrl, korvel_test::Bounds(kRelaxedNs, kRelaxedNs));
    lost.Continue();
    std::this_thread::sleep_for(500ms);
    const long l1 = lsim.Commands(), f1 = fsim.Commands();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(lsim.Commands(), l1);
    EXPECT_EQ(fsim.Commands(), f1);
    EXPECT_TRUE(ctrl->stopped(0));
    // Brought up again (still engaged, nobody touching the leader): nothing
    // moves, no jump, no guard.
    lsim.Cmd("hand_cart off");
    ctrl->Init();
    const Eigen::Vector3d l2 = lsim.Tcp(), f2 = fsim.Tcp();
    log.Clear();
    ctrl->Start();
    EXPECT_TRUE(LanSeam::Client(*ctrl, 0)->is_engaged());
    std::this_thread::sleep_for(1000ms);
    EXPECT_FALSE(ctrl->stopped(0));
    EXPECT_LT((lsim.Tcp() - l2).norm(), 0.003);
    EXPECT_LT((fsim.Tcp() - f2).norm(), 0.003);
    EXPECT_EQ(korvel_test::LinesContaining(log, "from its TCP"), 0);
    ctrl->Stop();
  } else {
    // Stop names the robot it could not stop and that it went silent; the
    // other one is stopped.
    const std::string text = Thrown([&] { ctrl->Stop(); });
    const std::string named = "runtime_error: [korvel::vyt::TransparentCartesianTeleopLAN::Stop] Failed to stop the "
                              "robot [" + lost.serial() + "]: robot sent no state for ";
    EXPECT_EQ(text.rfind(named, 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 3), " ms") << text;
    EXPECT_TRUE(WaitFor([&] { return other.Mode() == kIdle; }, 5s));
  }
  if (HasFailure()) korvel_test::PrintWarnings(log);
}

INSTANTIATE_TEST_SUITE_P(Faults, TransparentLanRobotLoss,
                         ::testing::Values(LossCase{"LeaderKilled", true, true}, LossCase{"LeaderPaused", true, false},
                                           LossCase{"FollowerKilled", false, true},
                                           LossCase{"FollowerPaused", false, false}),
                         [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });

// Twenty losses of a follower's samples (its simulator paused), each
// brought up again: the time from its last sample to the pair's halt.
TEST(TransparentLanFaults, ReactionTimeFromTheLastSampleToTheHalt) {
  const std::string tok = korvel_test::UniqueToken();
  const std::string leader = "Lyra7-TCLRL" + tok, follower = "Lyra7-TCLRF" + tok;
  SimRobotProcess lsim(leader), fsim(follower);
  korvel_test::LogCapture log;
  auto ctrl = MakeLan(leader, follower);
  korvel::zum::Robot& f = *ctrl->instances(0).second;
  std::vector<double> reaction_ms;
  int early = 0;
  while (reaction_ms.size() < 20) {
    ctrl->Init();
    ctrl->Start();
    std::this_thread::sleep_for(200ms);
    if (ctrl->stopped(0)) {
      // Not expected with the relaxed bound; counted and shown, then the run
      // is repeated.
      ++early;
      korvel_test::PrintWarnings(log);
      ASSERT_LT(early, 5) << "the pair keeps halting on its own";
      log.Clear();
      continue;
    }
    log.Clear();
    LanSeam::Configure(*ctrl, korvel_test::Bounds(kRelaxedNs, kBoundNs));
    fsim.Pause();
    const int64_t halted_ns = WaitForHalt(*ctrl, 5000ms);
    const int64_t last_ns = korvel_test::Record(f).arrival_ns;
    LanSeam::Configure(*ctrl, korvel_test::Bounds(kRelaxedNs, kRelaxedNs));
    fsim.Continue();
    ASSERT_NE(halted_ns, 0) << reaction_ms.size();
    reaction_ms.push_back(static_cast<double>(halted_ns - last_ns) / 1e6);
  }
  ctrl->Stop();
  const korvel_bench::Summary mm = korvel_bench::Summarize(reaction_ms);
  std::printf("[ figures ] last sample to halt over %zu runs: p50 %.1f ms, max %.1f ms (bound %.0f ms); halts of "
              "a healthy pair meanwhile: %d\n",
              reaction_ms.size(), mm.p50, mm.max, korvel::vyt_client::kStaleSampleBoundNs / 1e6, early);
  // Never before the bound: a healthy robot is not cut off early.
  for (double ms : reaction_ms) EXPECT_GE(ms, korvel::vyt_client::kStaleSampleBoundNs / 1e6);
}

// Start on a running pair keeps it running; destroying a running
// controller stops its robots; the force settings refuse what no operator
// could give.
// The first bring-up after a halt runs. The leader, paused for 1 s, halts
// the pair; while it is halted both robots stay in their real-time mode with
// no command and report late commands by their own rule (here: 1999 of a
// 2000-slot window missed, that is a window with at most one command, which
// a running pair never comes near however slowly a busy host steps it; at
// most one report per window). The robot clients' limit is lowered to 1
// (the product's 3 would need about 6 s of idling), so the first report of
// either robot raises it. Init and Start then begin a fresh count: the pair
// runs 2000 cycles (2 s on an idle host) without a halt, and each robot
// receives a command for most of them.
TEST(TransparentLanFaults, TheFirstBringUpAfterAHaltRunsDespiteReportsGatheredWhileHalted) {
  const std::string tok = korvel_test::UniqueToken();
  const std::string leader = "Lyra7-TCLHL" + tok, follower = "Lyra7-TCLHF" + tok;
  const std::vector<std::string> options = {"--late-commands", "1999"};
  SimRobotProcess lsim(leader, options), fsim(follower, options);
  auto ctrl = MakeLan(leader, follower);
  const auto robots = ctrl->instances(0);
  robots.first->SetTimelinessFailureLimit(1);
  robots.second->SetTimelinessFailureLimit(1);
  korvel_test::LogCapture log;
  auto reports = [](SimRobotProcess& sim) { return std::stol(sim.Status()["timeliness"]); };
  ctrl->Init();
  ctrl->Start();
  ctrl->Engage(0, true);
  std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(ctrl->stopped(0)) << (korvel_test::PrintWarnings(log), "");

  // Paused for 1 s: the pair halts.
  LanSeam::Configure(*ctrl, korvel_test::Bounds(kBoundNs, kRelaxedNs));
  const auto paused_at = std::chrono::steady_clock::now();
  lsim.Pause();
  ASSERT_NE(WaitForHalt(*ctrl, 5000ms), 0) << "the pair did not halt";
  std::this_thread::sleep_until(paused_at + 1s);
  lsim.Continue();
  LanSeam::Configure(*ctrl, korvel_test::Bounds(kRelaxedNs, kRelaxedNs));

  // Both robots report late commands; their clients count them.
  const long before_l = reports(lsim), before_f = reports(fsim);
  ASSERT_TRUE(WaitFor([&] { return reports(lsim) > before_l && reports(fsim) > before_f; }, 20s))
      << "reports: " << reports(lsim) << " " << reports(fsim);
  std::this_thread::sleep_for(300ms);

  // The first bring-up runs: the pair stays up for 2000 of its cycles (a
  // hang guard of 60 s), and commands flow with them. The commands are
  // counted against the cycles the loop ran, read before them: the robots
  // have then received at least those cycles' commands but for the few on
  // their way.
  using korvel::vyt_client::TransparentLANClient;
  log.Clear();
  ctrl->Init();
  ctrl->Start();
  ctrl->Engage(0, true);
  const uint32_t c0 = TransparentLANClient::cycle_count.load();
  const long l0 = lsim.Commands(), f0 = fsim.Commands();
  bool up = true;
  uint32_t cycles = 0;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (up && cycles < 2000 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
    up = !ctrl->stopped(0);
    cycles = TransparentLANClient::cycle_count.load() - c0;
  }
  const long l_cmds = lsim.Commands() - l0, f_cmds = fsim.Commands() - f0;
  EXPECT_TRUE(up) << "halted after " << cycles << " cycles" << (korvel_test::PrintWarnings(log), "");
  EXPECT_GE(cycles, 2000u) << "the pair ran " << cycles << " cycles in 60 s";
  EXPECT_GT(l_cmds, static_cast<long>(cycles / 2)) << cycles << " cycles";
  EXPECT_GT(f_cmds, static_cast<long>(cycles / 2)) << cycles << " cycles";
  EXPECT_EQ(korvel_test::LinesContaining(log, "Timeliness failure counter has reached limit"), 0);
  std::printf("reports while halted: %ld and %ld; commands in the %u cycles after the bring-up: %ld and %ld\n",
              reports(lsim) - before_l, reports(fsim) - before_f, cycles, l_cmds, f_cmds);
  ctrl->Stop();
}

TEST(TransparentLanFaults, StartTwiceDestructionAndForceLimits) {
  const std::string tok = korvel_test::UniqueToken();
  const std::string leader = "Lyra7-TCLSL" + tok, follower = "Lyra7-TCLSF" + tok;
  SimRobotProcess lsim(leader), fsim(follower);
  auto ctrl = MakeLan(leader, follower);
  ctrl->Init();
  ctrl->Start();
  ctrl->Start();
  ctrl->StartWithIdx(0);
  EXPECT_FALSE(ctrl->stopped(0));
  // The pair runs on: commands keep coming to both robots, however slowly
  // a busy host steps the loop.
  const long l0 = lsim.Commands(), f0 = fsim.Commands();
  EXPECT_TRUE(WaitFor([&] { return lsim.Commands() - l0 > 100 && fsim.Commands() - f0 > 100; }, 10s))
      << "commands: " << lsim.Commands() - l0 << " and " << fsim.Commands() - f0;
  EXPECT_FALSE(ctrl->stopped(0));

  // Forces: the limits and the class's range text.
  const std::string range_text =
      "invalid_argument: [korvel::vyt::TransparentCartesianTeleopLAN::SetRepulsiveForce] Input parameter "
      "[repulsive_force] contains value outside the valid range";
  for (const std::array<double, 3>& bad :
       {std::array<double, 3>{{1e6, 0, 0}}, std::array<double, 3>{{1e3, 0, 0}}, std::array<double, 3>{{30, 30, 30}}}) {
    EXPECT_EQ(Thrown([&] { ctrl->SetRepulsiveForce(0, bad, true); }), range_text);
    EXPECT_EQ(Thrown([&] { ctrl->SetRepulsiveForce(0, bad, false); }), range_text);
  }
  EXPECT_EQ(Thrown([&] { ctrl->SetRepulsiveForce(0, {std::nan(""), 0, 0}); }),
            "invalid_argument: [korvel::vyt::TransparentCartesianTeleopLAN::SetRepulsiveForce] Input force must be "
            "finite.");
  EXPECT_EQ(Thrown([&] { ctrl->SetRepulsiveForce(0, {0, 0, korvel::vyt_client::kMaxUserForce}); }), "none");
  ctrl->SetRepulsiveForce(0, {0, 0, 0});
  for (auto set : {+[](TransparentCartesianTeleopLAN& c, const std::array<double, 6>& w) {
                     c.SetLeaderMaxContactWrench(0, w);
                   },
                   +[](TransparentCartesianTeleopLAN& c, const std::array<double, 6>& w) {
                     c.SetFollowerMaxContactWrench(0, w);
                   }}) {
    for (const std::array<double, 6>& bad :
         {std::array<double, 6>{{1e6, 0, 0, 0, 0, 0}}, std::array<double, 6>{{10, 10, 10, 10, 10, 31}},
          std::array<double, 6>{{std::nan(""), 0, 0, 0, 0, 0}}}) {
      const std::string text = Thrown([&] { set(*ctrl, bad); });
      EXPECT_NE(text.find("Input parameter [max_wrench] contains value outside the valid range"), std::string::npos)
          << text;
      EXPECT_EQ(text.rfind("invalid_argument: [korvel::vyt::TransparentCartesianTeleopLAN::Set", 0), 0u) << text;
    }
    EXPECT_EQ(Thrown([&] { set(*ctrl, {150, 150, 150, 30, 30, 30}); }), "none");
  }
  EXPECT_FALSE(ctrl->stopped(0));

  // Destroyed while running: both robots stopped, the loop gone.
  ctrl.reset();
  EXPECT_TRUE(WaitFor([&] { return lsim.Mode() == kIdle && fsim.Mode() == kIdle; }, 10s));
  const long l1 = lsim.Commands();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(lsim.Commands(), l1);

  // One robot, one controller: a second controller on the same robots is
  // refused while the first exists, accepted after it is gone.
  auto first = MakeLan(leader, follower);
  const std::string twice = Thrown([&] { MakeLan(follower, "Lyra7-TCLSX" + tok); });
  EXPECT_EQ(twice, "logic_error: [korvel::vyt::TransparentCartesianTeleopLAN] Robot [" + follower +
                       "] is already driven by another controller in this process");
  first.reset();
}

namespace {
std::atomic<bool> g_interrupt{false};
bool InterruptRequested() { return g_interrupt.load(); }
}  // namespace

// Ctrl-C during Init's sensor zeroing stops both robots and leaves Init at
// once; a fault during the zeroing ends the wait instead of waiting for
// ever.
TEST(TransparentLanFaults, InitIsInterruptibleAndItsZeroingWaitEndsOnAFault) {
  const std::string tok = korvel_test::UniqueToken();
  const std::string leader = "Lyra7-TCLIL" + tok, follower = "Lyra7-TCLIF" + tok;
  SimRobotProcess lsim(leader), fsim(follower);
  auto ctrl = MakeLan(leader, follower);
  // The sensor zeroing never ends by itself.
  lsim.Cmd("zero_ft_delay 600000");
  fsim.Cmd("zero_ft_delay 600000");

  g_interrupt = false;
  korvel::vyt_client::SetInterruptCheck(&InterruptRequested);
  std::thread timer([] {
    std::this_thread::sleep_for(1500ms);
    g_interrupt = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  bool interrupted = false;
  try {
    ctrl->Init();
  } catch (const korvel::vyt_client::Interrupted&) {
    interrupted = true;
  }
  const double late = korvel_test::Seconds(t0) - 1.5;
  timer.join();
  korvel::vyt_client::SetInterruptCheck(nullptr);
  EXPECT_TRUE(interrupted);
  // Left at the interrupt, not at the end of the zeroing's 600 s: the bound
  // leaves a slow build on a busy host its stop requests.
  EXPECT_LT(late, 10.0) << "Init left " << late << " s after the interrupt";
  std::printf("[ figures ] Init left %.0f ms after the interrupt\n", late * 1e3);
  EXPECT_TRUE(ctrl->stopped(0));
  EXPECT_TRUE(WaitFor([&] { return lsim.Mode() == kIdle && fsim.Mode() == kIdle; }, 5s));

  // A fault while the leader's sensor is being zeroed.
  std::thread fault([&] {
    std::this_thread::sleep_for(1500ms);
    lsim.Cmd("fault");
  });
  const auto t1 = std::chrono::steady_clock::now();
  const std::string text = Thrown([&] { ctrl->Init(); });
  fault.join();
  EXPECT_EQ(text, "runtime_error: [korvel::vyt::TransparentCartesianTeleopLAN] Robot [" + leader +
                      "] reported a fault while waiting for its force/torque sensor to be zeroed");
  EXPECT_LT(korvel_test::Seconds(t1), 10.0);
  EXPECT_TRUE(ctrl->stopped(0));
  lsim.Cmd("zero_ft_delay 200");
  fsim.Cmd("zero_ft_delay 200");
  ctrl->Init();
  EXPECT_EQ(lsim.Mode(), kCartesian);
  ctrl->Stop();
}

// The WAN controller on one site (no peer): Start on a running site keeps
// it running, destruction stops its robot, SetMaxContactWrench refuses caps
// no operator could give, and the log says once in a while that no sample
// has come from the peer, where the link listens, and nothing about a delay.
TEST(TransparentWanFaults, OneSiteStartTwiceDestructionAndNoPeerYet) {
  const std::string tok = korvel_test::UniqueToken();
  const std::string leader = "Lyra7-TCWSL" + tok, follower = "Lyra7-TCWSF" + tok;
  SimRobotProcess lsim(leader);
  korvel::vyt::NetworkCfg cfg;
  cfg.is_tcp_server = true;
  cfg.public_ipv4_address = "127.0.0.1";
  cfg.listening_port = 17330;
  cfg.lan_interface_whitelist = {"127.0.0.1"};
  cfg.wan_interface_whitelist = {"127.0.0.1"};
  korvel_test::LogCapture log;
  auto ctrl = WanSeam::Make(kPlainThreads,
      std::vector<std::pair<std::string, std::string>>{{leader, follower}}, korvel::vyt::WAN_TELEOP_LEADER, cfg);
  WanSeam::Client(*ctrl, 0)->SetOperationalPollPeriodForTest(0.5);
  WanSeam::Configure(*ctrl, korvel_test::Bounds(kRelaxedNs));
  ctrl->Init();
  ctrl->Start();
  ctrl->Start();
  EXPECT_FALSE(ctrl->stopped(0));
  // The site runs on for 1500 of its cycles (a hang guard of 60 s), and
  // commands flow with them: the robot has then received those cycles'
  // commands but for the few on their way. The cycles are counted, not the
  // time: the no-peer line below comes with the client's 1000th cycle.
  const auto client = WanSeam::Client(*ctrl, 0);
  const uint64_t s0 = client->step_count.load();
  const long c0 = lsim.Commands();
  uint64_t cycles = 0;
  EXPECT_TRUE(WaitFor([&] { return (cycles = client->step_count.load() - s0) >= 1500; }, 60s))
      << "the site ran " << cycles << " cycles in 60 s";
  const long cmds = lsim.Commands() - c0;
  EXPECT_FALSE(ctrl->stopped(0));
  EXPECT_GT(cmds, static_cast<long>(cycles / 2)) << cycles << " cycles";
  std::printf("cycles before: %llu; commands in the %llu cycles after: %ld\n", static_cast<unsigned long long>(s0),
              static_cast<unsigned long long>(cycles), cmds);

  for (const std::array<double, 6>& bad :
       {std::array<double, 6>{{1e6, 0, 0, 0, 0, 0}}, std::array<double, 6>{{std::nan(""), 0, 0, 0, 0, 0}}}) {
    EXPECT_EQ(Thrown([&] { ctrl->SetMaxContactWrench(0, bad); }),
              "invalid_argument: [korvel::vyt::TransparentCartesianTeleopWAN::SetMaxContactWrench] Input parameter "
              "[max_wrench] contains value outside the valid range");
  }
  ctrl->SetMaxContactWrench(0, {100, 100, 100, 20, 20, 20});

  // No peer: one line after the first second, where the link listens; no
  // delay computed from the wall clock.
  EXPECT_EQ(log.Count("[korvel::vyt::TransparentCartesianTeleopWAN] No sample from the peer yet, ID:0; this site "
                      "listens on TCP port 17330 (public address 127.0.0.1)"),
            1);
  EXPECT_EQ(korvel_test::LinesContaining(log, "TCP connection delay"), 0);
  EXPECT_EQ(korvel_test::LinesContaining(log, "TCP disconnection"), 0);
  double ms = -1.0;
  EXPECT_FALSE(ctrl->CheckTeleopConnectionLatency(0, ms));
  EXPECT_EQ(ms, 0.0);

  // One robot, one controller: a second site on the same robot is refused.
  korvel::vyt::NetworkCfg other = cfg;
  other.listening_port = 17331;
  EXPECT_EQ(Thrown([&] {
              TransparentCartesianTeleopWAN twice(std::vector<std::pair<std::string, std::string>>{{leader, follower}},
                                                  korvel::vyt::WAN_TELEOP_LEADER, other);
            }),
            "logic_error: [korvel::vyt::TransparentCartesianTeleopWAN] Robot [" + leader +
                "] is already driven by another controller in this process");
  EXPECT_FALSE(ctrl->stopped(0));

  ctrl.reset();
  EXPECT_TRUE(WaitFor([&] { return lsim.Mode() == kIdle; }, 10s));
}
