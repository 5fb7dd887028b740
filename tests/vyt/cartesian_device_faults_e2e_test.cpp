// CartesianTeleopLAN and DeviceTeleopLan under faults, end to end: each
// simulated robot runs in a process of its own, so that one can be killed
// (SIGKILL) or paused (SIGSTOP, SIGCONT) while the other runs, and the steps
// run on their own 1 ms threads (the internal seam's plain-thread loop).
//   - a robot lost while the operator's hand moves it halts its pair (the
//     device loop): one error line naming it and the age of its last
//     sample, nothing more streamed, the other robot stops within a few mm,
//     and nothing moves when a paused robot comes back until the pair is
//     brought up again;
//   - coupling two robots that stand apart cuts the coupling and holds both;
//   - a device record far from its robot's TCP (a zero()'d record is the
//     world origin) is never streamed: the robot holds where it is;
//   - destruction while running takes both robots out of real-time mode;
//     Start on a running controller is refused and leaves it running; one
//     robot is driven by one controller at a time;
//   - SyncPose towards a pose the robot reports unreachable ends at once;
//     interrupted, it stops both robots.
#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/robot/log_capture.h"
#include "tests/common/sim.h"
#include "tests/robot/robot_test_util.h"
#include "vyt/cartesian_teleop_lan.h"
#include "vyt/detail/test_seam.h"
#include "vyt/detail/controller_frame.h"
#include "vyt/device_teleop_lan.h"
#include "vyt_client/interrupt.h"

using korvel::vyt::CartesianTeleopLAN;
using korvel::vyt::DeviceTeleopLan;
using korvel::vyt::MotionControlCmds;
using CartesianSeam = korvel::vyt::detail::TestSeam<korvel::vyt::CartesianTeleopLAN>;
using DeviceSeam = korvel::vyt::detail::TestSeam<korvel::vyt::DeviceTeleopLan>;
using korvel_test::Thrown;
using korvel_test::Quiet;
using korvel_test::WaitFor;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kLo = {"127.0.0.1"};
using Pose = std::array<double, 7>;
using Clock = std::chrono::steady_clock;

std::string Sn(const std::string& tag) { return "Lyra7-CDF" + tag + korvel_test::UniqueToken(); }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double PosDist(const Pose& a, const Pose& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}

std::string F(double v) { return std::to_string(v); }

// One simulated robot in a process of its own (late commands never flagged:
// no test here is about that rule), which the test can kill or pause.
class RobotProcess : public korvel_test::Sim {
 public:
  explicit RobotProcess(const std::string& sn, const std::vector<std::string>& options = {})
      : korvel_test::Sim(OneRobot{sn, options}) {}
  const std::string& sn() const { return serial(); }
  Pose Tcp() {
    const auto v = korvel_test::Sim::Tcp();
    Pose p{};
    for (std::size_t i = 0; i < p.size() && i < v.size(); ++i) p[i] = v[i];
    return p;
  }
};

// The lines logged at `level` that start with `head` and end with `tail`.
std::vector<std::string> LinesLike(korvel_test::LogCapture& log, spdlog::level::level_enum level,
                                   const std::string& head, const std::string& tail = "") {
  std::vector<std::string> out;
  for (const auto& l : log.Lines()) {
    const std::string& t = l.second;
    if (l.first != level || t.rfind(head, 0) != 0) continue;
    if (t.size() < tail.size() || t.compare(t.size() - tail.size(), tail.size(), tail) != 0) continue;
    out.push_back(t);
  }
  return out;
}

// The warnings and errors captured so far, for a failure's message.
std::string Logged(korvel_test::LogCapture& log) {
  std::string out;
  for (const auto& l : log.Lines()) {
    if (l.first >= spdlog::level::warn) out += "\n  " + l.second;
  }
  return out;
}

// The age in ms that a stale-sample line reports (-1 when none).
long StaleAgeMs(const std::string& line) {
  const std::string key = "sent no state for ";
  const auto at = line.find(key);
  return at == std::string::npos ? -1 : std::stol(line.substr(at + key.size()));
}

// Every controller of these tests: steps on 1 ms threads (Start does not
// wait), a short fault-clearing wait.
korvel::vyt::detail::FrameTiming Timing() {
  korvel::vyt::detail::FrameTiming t;
  t.loop = korvel::vyt::detail::LoopTiming::kPlainThreads;
  t.fault_clear_timeout_sec = 2;
  return t;
}

class FaultsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    spdlog::set_level(spdlog::level::info);
    ::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    korvel::vyt_client::SetInterruptCheck(nullptr);
  }
};

}  // namespace


// ---------------------------------------------------------------------------
// A robot lost while coupled

struct LossCase {
  const char* name;
  int lost;   // 0: the first robot of the pair, 1: the second
  bool kill;  // SIGKILL, else SIGSTOP (and SIGCONT later)
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class CartLoss : public FaultsE2E, public ::testing::WithParamInterface<LossCase> {};
class DevLoss : public FaultsE2E, public ::testing::WithParamInterface<LossCase> {};

// A host that holds this process or a simulator up for longer than the
// stale-sample bound halts a pair on its own, before the fault the test makes
// (the product's 50 ms bound is what these tests are about, so it stays).
// Such a run shows nothing about the fault: it is run again, at most
// kAttempts times in all.
constexpr int kAttempts = 3;

// Whether the stale-sample lines logged so far name only `lost`: any other
// robot named, or none at all, is a halt that the host caused.
bool OnlyTheLostOneIsStale(korvel_test::LogCapture& log, const std::string& lost) {
  bool named = false;
  for (const auto& l : log.Lines()) {
    if (l.first != spdlog::level::err || l.second.find(" sent no state for ") == std::string::npos) continue;
    if (l.second.find("Robot [" + lost + "]") == std::string::npos) return false;
    named = true;
  }
  return named;
}

// The operator's hand moves one robot of a coupled pair; the other follows.
// The moved robot's simulator is killed or paused: the pair halts once the
// robot's samples are older than the bound (one error line naming it and
// the age), nothing more is streamed to either robot, and the other robot
// stops within a few mm. Killed: Stop names the robot it cannot stop and
// still sets the other to IDLE. Paused: when the robot comes back nothing
// moves; brought up again (Init, SyncPose, Start) the pair couples without a
// jump. `host_stalled` is set (and nothing checked) when the pair halted on
// its own before the fault.
void CartLossRun(const LossCase& c, bool* host_stalled) {
  *host_stalled = false;
  const std::string a = Sn("L1a"), b = Sn("L1b");
  RobotProcess pa(a), pb(b);
  RobotProcess& lost = c.lost == 0 ? pa : pb;
  RobotProcess& other = c.lost == 0 ? pb : pa;
  korvel_test::LogCapture log;
  CartesianTeleopLAN ctrl({{a, b}}, kLo);
  CartesianSeam::Configure(ctrl, Timing());
  ctrl.Init();
  ctrl.SyncPose(0, ctrl.robot_states(0).first.tcp_pose);
  ctrl.Start();
  ctrl.Activate(0, true);
  const Pose start = other.Tcp();
  const Pose p0 = lost.Tcp();
  lost.Ok("hand_cart ramp " + F(p0[0] + 0.08) + " " + F(p0[1]) + " " + F(p0[2]) + " 0.03");
  const bool followed = WaitFor(
      [&] { return !CartesianSeam::Started(ctrl) || PosDist(other.Tcp(), start) > 0.01; },
      20000ms);
  if (!CartesianSeam::Started(ctrl)) {
    *host_stalled = true;
    std::printf("[ host     ] the pair halted before the fault:%s\n", Logged(log).c_str());
    return;
  }
  ASSERT_TRUE(followed) << "the other robot did not follow: the moved one moved "
                        << PosDist(lost.Tcp(), p0) * 1000 << " mm" << Logged(log);
  const Pose at_loss = other.Tcp();
  const Pose lost_at_loss = lost.Tcp();
  const auto t_loss = Clock::now();
  if (c.kill) {
    lost.Kill();
  } else {
    lost.Pause();
  }
  ASSERT_TRUE(WaitFor([&] { return !CartesianSeam::Started(ctrl); }, 10000ms))
      << "the pair did not halt" << Logged(log);
  const double halt_ms = Ms(Clock::now() - t_loss);
  if (!OnlyTheLostOneIsStale(log, lost.sn())) {
    *host_stalled = true;
    std::printf("[ host     ] the pair halted on its own around the fault:%s\n", Logged(log).c_str());
    return;
  }
  EXPECT_FALSE(CartesianSeam::Initialized(ctrl));
  std::this_thread::sleep_for(1000ms);
  const Pose after = other.Tcp();
  EXPECT_TRUE(Quiet([&] { return other.Commands(); }));
  const long cmds = other.Commands();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(other.Commands(), cmds) << "nothing more is streamed to the other robot";
  const double moved = PosDist(after, at_loss);
  EXPECT_LT(moved, 0.010) << "the other robot moved on after the loss";

  const auto lines = LinesLike(
      log, spdlog::level::err,
      "[korvel::vyt::CartesianTeleopLAN] Robot [" + lost.sn() + "] sent no state for ",
      " ms, teleoperation of pair [0] halted; please reinitialize and start again.");
  ASSERT_EQ(lines.size(), 1u) << "the loss is logged once" << Logged(log);
  EXPECT_EQ(log.LineAfter(lines[0]).rfind("[korvel::vyt::CartesianTeleopLAN] Robot [" + lost.sn() + "] halt cause: ", 0),
            0u)
      << "the halt's cause follows it" << Logged(log);
  const long age = StaleAgeMs(lines[0]);
  EXPECT_GE(age, 50);
  EXPECT_LT(age, 5000) << "guards a hang only";
  std::printf(
      "[ measured ] %s: last sample %ld ms old at the halt (seen %.0f ms after the loss); the "
      "other robot moved %.1f mm after the loss\n",
      c.name, age, halt_ms, moved * 1000.0);

  if (c.kill) {
    const std::string stop = Thrown([&] { ctrl.Stop(); });
    EXPECT_NE(stop.find("[" + lost.sn() + "]"), std::string::npos) << stop;
    EXPECT_TRUE(WaitFor([&] { return other.Mode() == 1; }, 5000ms)) << "the other robot is IDLE";
    return;
  }

  // The paused robot comes back. It reads what was sent to it before the
  // halt (the commands of the last 50 ms, near its pose), then gets nothing
  // more, and neither robot jumps.
  lost.Continue();
  lost.Ok("hand_cart off");
  EXPECT_TRUE(Quiet([&] { return lost.Commands(); }));
  const long lost_cmds = lost.Commands(), other_cmds = other.Commands();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(lost.Commands(), lost_cmds);
  EXPECT_EQ(other.Commands(), other_cmds);
  EXPECT_FALSE(CartesianSeam::Started(ctrl));
  const double lost_moved = PosDist(lost.Tcp(), lost_at_loss);
  EXPECT_LT(lost_moved, 0.010) << "the paused robot jumped when it came back";
  EXPECT_LT(PosDist(other.Tcp(), at_loss), 0.010);
  std::printf("[ measured ] %s: the paused robot stands %.1f mm from where it was paused\n", c.name,
              lost_moved * 1000.0);

  // Brought up again as the error line asks (no Stop needed: the halted loop
  // stays idle through Init), the pair couples without a jump.
  ctrl.Init();
  EXPECT_EQ(lost.Mode(), 8) << "Init is not undone by the halted loop";
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(CartesianSeam::Initialized(ctrl));
  ctrl.SyncPose(0, ctrl.robot_states(0).first.tcp_pose);
  ctrl.Start();
  ctrl.Activate(0, true);
  const Pose a0 = pa.Tcp(), b0 = pb.Tcp();
  std::this_thread::sleep_for(500ms);
  if (!CartesianSeam::Started(ctrl) && !OnlyTheLostOneIsStale(log, lost.sn())) {
    std::printf("[ host     ] the pair halted on its own once up again:%s\n", Logged(log).c_str());
  } else {
    EXPECT_TRUE(CartesianSeam::Started(ctrl)) << Logged(log);
    EXPECT_TRUE(CartesianSeam::Activated(ctrl, 0));
  }
  EXPECT_LT(PosDist(pa.Tcp(), a0), 0.003);
  EXPECT_LT(PosDist(pb.Tcp(), b0), 0.003);
  EXPECT_TRUE(LinesLike(log, spdlog::level::warn, "[korvel::vyt::CartesianTeleopLAN] Target of").empty());
  Thrown([&] { ctrl.Stop(); });
}

TEST_P(CartLoss, CART_110_LostRobotHaltsThePairAndTheOtherStops) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    bool host_stalled = false;
    CartLossRun(GetParam(), &host_stalled);
    if (!host_stalled) return;
  }
  FAIL() << "the pair halted on its own before the fault in " << kAttempts << " runs (busy host)";
}

INSTANTIATE_TEST_SUITE_P(Loss, CartLoss,
                         ::testing::Values(LossCase{"first_killed", 0, true},
                                           LossCase{"second_killed", 1, true},
                                           LossCase{"first_paused", 0, false},
                                           LossCase{"second_paused", 1, false}),
                         [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Cartesian: a target the robot could only reach by a jump

// The operator's hand drags the first robot of an uncoupled pair 8 cm away
// (its kept target, once further than a step, becomes where it stands: one
// warning). Coupled now, each robot's target would be the other's pose 8 cm
// off: the coupling is cut at once, both robots hold where they are, one
// warning names the first robot; the loop runs on.
TEST_F(FaultsE2E, CART_111_CouplingRobotsThatStandApartHoldsThem) {
  const std::string a = Sn("J1a"), b = Sn("J1b");
  RobotProcess pa(a), pb(b);
  korvel_test::LogCapture log;
  CartesianTeleopLAN ctrl({{a, b}}, kLo);
  CartesianSeam::Configure(ctrl, {Timing(), 2'000'000'000});  // not the subject here
  ctrl.Init();
  ctrl.SyncPose(0, ctrl.robot_states(0).first.tcp_pose);
  ctrl.Start();
  ASSERT_TRUE(WaitFor([&] { return pa.Commands() > 200; }, 10000ms)) << Logged(log);
  const Pose p0 = pa.Tcp();
  pa.Ok("hand_cart ramp " + F(p0[0] + 0.08) + " " + F(p0[1]) + " " + F(p0[2]) + " 0.05 3000");
  ASSERT_TRUE(WaitFor([&] { return PosDist(pa.Tcp(), p0) > 0.07; }, 20000ms))
      << "the hand did not drag the robot: " << PosDist(pa.Tcp(), p0) << Logged(log);
  const std::string head = "[korvel::vyt::CartesianTeleopLAN] Target of robot [" + a + "] lies ";
  const std::string tail =
      " from its TCP pose, further than it may travel in 50 ms; robot pair [0] holds where it "
      "is, a re-activation is required to resume the teleoperation";
  EXPECT_EQ(LinesLike(log, spdlog::level::warn, head, tail).size(), 1u) << Logged(log);
  log.Clear();

  const Pose a0 = pa.Tcp(), b0 = pb.Tcp();
  ctrl.Activate(0, true);
  EXPECT_TRUE(WaitFor([&] { return !CartesianSeam::Activated(ctrl, 0); }, 5000ms))
      << "the coupling was not cut";
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(PosDist(pb.Tcp(), b0), 0.002) << "the second robot jumped towards the first";
  EXPECT_LT(PosDist(pa.Tcp(), a0), 0.01) << "the first robot jumped towards the second";
  EXPECT_EQ(LinesLike(log, spdlog::level::warn, head, tail).size(), 1u) << Logged(log);
  EXPECT_TRUE(CartesianSeam::Started(ctrl));
  EXPECT_EQ(CartesianSeam::StepFailures(ctrl), 0u);
  const long n = pb.Commands();
  EXPECT_TRUE(WaitFor([&] { return pb.Commands() > n + 100; }, 5000ms)) << "the hold is streamed";
  pa.Ok("hand_cart off");
  ctrl.Stop();
}

// ---------------------------------------------------------------------------
// Device: a robot lost, a record far from its robot

// Robot 1 follows a record moving at 3 cm/s; robot 0 holds. Robot 0's
// simulator is killed or paused: the loop halts (one error line naming
// robot 0 and the age), nothing more is streamed to either robot, robot 1
// stops within a few mm; a paused robot that comes back gets nothing until
// Init and Start. A run that the host halted first is run again (see
// kAttempts).
void DevLossRun(const LossCase& c, bool* host_stalled) {
  *host_stalled = false;
  const std::string a = Sn("D1a"), b = Sn("D1b");
  RobotProcess pa(a), pb(b);
  korvel_test::LogCapture log;
  DeviceTeleopLan ctrl({a, b}, kLo);
  DeviceSeam::Configure(ctrl, Timing());
  ctrl.Init();
  auto r0 = std::make_shared<MotionControlCmds>(), r1 = std::make_shared<MotionControlCmds>();
  r0->write(ctrl.robot_states(0).tcp_pose, {}, {});
  const Pose start1 = ctrl.robot_states(1).tcp_pose;
  r1->write(start1, {}, {});
  ctrl.Start({r0, r1});

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    auto next = Clock::now();
    for (int k = 0; !stop.load(); ++k) {
      Pose p = start1;
      p[0] += 0.03 * std::min(k, 3000) / 1000.0;  // 3 cm/s for 3 s
      r1->write(p, {k < 3000 ? 0.03 : 0.0, 0, 0, 0, 0, 0}, {});
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
  });
  const bool followed = WaitFor(
      [&] { return !DeviceSeam::Started(ctrl) || PosDist(pb.Tcp(), start1) > 0.01; }, 20000ms);
  const bool running = DeviceSeam::Started(ctrl);
  Pose at_loss{};
  bool halted = false;
  if (running && followed) {
    at_loss = pb.Tcp();
    if (c.kill) {
      pa.Kill();
    } else {
      pa.Pause();
    }
    halted = WaitFor([&] { return !DeviceSeam::Started(ctrl); }, 10000ms);
  }
  stop = true;
  writer.join();
  if (!running || (halted && !OnlyTheLostOneIsStale(log, a))) {
    *host_stalled = true;
    std::printf("[ host     ] the loop halted on its own before the fault:%s\n", Logged(log).c_str());
    return;
  }
  ASSERT_TRUE(followed) << "robot 1 did not follow its record" << Logged(log);
  ASSERT_TRUE(halted) << "the loop did not halt" << Logged(log);
  std::this_thread::sleep_for(1000ms);
  const Pose after = pb.Tcp();
  EXPECT_TRUE(Quiet([&] { return pb.Commands(); }));
  const long cmds = pb.Commands();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pb.Commands(), cmds) << "nothing more is streamed to robot 1";
  const double moved = PosDist(after, at_loss);
  const auto lines =
      LinesLike(log, spdlog::level::err, "[korvel::vyt::DeviceTeleopLan] Robot [" + a + "] sent no state for ",
                " ms, teleoperation of robot [0] halted; please reinitialize and start again.");
  ASSERT_EQ(lines.size(), 1u) << "the loss is logged once" << Logged(log);
  EXPECT_EQ(log.LineAfter(lines[0]).rfind("[korvel::vyt::DeviceTeleopLan] Robot [" + a + "] halt cause: ", 0), 0u)
      << "the halt's cause follows it" << Logged(log);
  const long age = StaleAgeMs(lines[0]);
  // Robot 1 follows its 3 cm/s record until the loop halts: 10 mm, plus what
  // it travels while a held-up host lets the loss go unnoticed beyond the
  // bound (the age the halt line reports).
  EXPECT_LT(moved, 0.010 + 0.03 * std::max(0L, age - 50) / 1000.0) << "robot 1 moved on after the loss";
  EXPECT_GE(age, 50);
  EXPECT_LT(age, 5000) << "guards a hang only";
  std::printf("[ measured ] %s: last sample %ld ms old at the halt; robot 1 moved %.1f mm after the loss\n",
              c.name, age, moved * 1000.0);

  if (c.kill) {
    const std::string stop_text = Thrown([&] { ctrl.Stop(); });
    EXPECT_NE(stop_text.find("[" + a + "]"), std::string::npos) << stop_text;
    EXPECT_TRUE(WaitFor([&] { return pb.Mode() == 1; }, 5000ms));
    return;
  }
  pa.Continue();
  EXPECT_TRUE(Quiet([&] { return pa.Commands(); }));  // it reads what was sent before the halt
  const long a_cmds = pa.Commands(), b_cmds = pb.Commands();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pa.Commands(), a_cmds);
  EXPECT_EQ(pb.Commands(), b_cmds);
  // Brought up again (Init, Start) with records at the robots' poses, both
  // stream.
  ctrl.Init();
  r0->write(ctrl.robot_states(0).tcp_pose, {}, {});
  r1->write(ctrl.robot_states(1).tcp_pose, {}, {});
  ctrl.Start({r0, r1});
  EXPECT_TRUE(WaitFor([&] { return pa.Commands() > a_cmds + 200; }, 10000ms)) << Logged(log);
  Thrown([&] { ctrl.Stop(); });
}

TEST_P(DevLoss, DEV_110_LostRobotHaltsTheLoopAndTheOtherStops) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    bool host_stalled = false;
    DevLossRun(GetParam(), &host_stalled);
    if (!host_stalled) return;
  }
  FAIL() << "the loop halted on its own before the fault in " << kAttempts << " runs (busy host)";
}

INSTANTIATE_TEST_SUITE_P(Loss, DevLoss,
                         ::testing::Values(LossCase{"killed", 0, true}, LossCase{"paused", 0, false}),
                         [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });

// A zero()'d record (the world origin) and a record 0.3 m from the TCP are
// never streamed: the robot holds where it is, still streamed, one warning
// per episode; a record written at the robot's pose is followed again. A
// NaN write is refused before anything is stored and the loop runs on.
TEST_F(FaultsE2E, DEV_111_RecordFarFromTheRobotHoldsItWhereItIs) {
  const std::string a = Sn("H1a"), b = Sn("H1b");
  RobotProcess pa(a), pb(b);
  korvel_test::LogCapture log;
  DeviceTeleopLan ctrl({a, b}, kLo);
  DeviceSeam::Configure(ctrl, {Timing(), 2'000'000'000});  // not the subject here
  ctrl.Init();
  auto r0 = std::make_shared<MotionControlCmds>(), r1 = std::make_shared<MotionControlCmds>();
  r0->zero();
  r1->write(ctrl.robot_states(1).tcp_pose, {}, {});
  const Pose start0 = pa.Tcp();
  ctrl.Start({r0, r1});
  ASSERT_TRUE(WaitFor([&] { return pa.Commands() > 500; }, 10000ms)) << "the hold is streamed";
  EXPECT_TRUE(DeviceSeam::Holding(ctrl, 0));
  EXPECT_FALSE(DeviceSeam::Holding(ctrl, 1));
  EXPECT_LT(PosDist(pa.Tcp(), start0), 0.002) << "robot 0 held where it was";
  const std::string held_head = "[korvel::vyt::DeviceTeleopLan] MotionControlCmds [0] lies ";
  const std::string held_tail = " from the TCP pose of robot [" + a +
                                "], further than it may travel in 50 ms; the robot holds where "
                                "it is until the record comes back to its TCP pose";
  EXPECT_EQ(LinesLike(log, spdlog::level::warn, held_head, held_tail).size(), 1u);

  // Written at the robot's pose and moved 2 cm: followed again.
  Pose here = pa.Tcp();
  r0->write(here, {}, {});
  EXPECT_TRUE(WaitFor([&] { return !DeviceSeam::Holding(ctrl, 0); }, 5000ms));
  here[1] += 0.02;
  r0->write(here, {}, {});
  EXPECT_TRUE(WaitFor([&] { return PosDist(pa.Tcp(), here) < 1e-3; }, 10000ms)) << "robot 0 follows";
  EXPECT_EQ(LinesLike(log, spdlog::level::info,
                      "[korvel::vyt::DeviceTeleopLan] MotionControlCmds [0] is back at the TCP pose "
                      "of robot [" + a + "], the robot follows it again")
                .size(),
            1u);

  // A record 0.3 m away: a new episode, held again.
  const Pose before = pa.Tcp();
  Pose far = before;
  far[0] += 0.3;
  r0->write(far, {}, {});
  EXPECT_TRUE(WaitFor([&] { return DeviceSeam::Holding(ctrl, 0); }, 5000ms));
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(PosDist(pa.Tcp(), before), 0.002);
  EXPECT_EQ(LinesLike(log, spdlog::level::warn, held_head, held_tail).size(), 2u);

  // NaN and infinity never reach the record.
  Pose nan = before;
  nan[2] = std::nan("");
  EXPECT_EQ(Thrown([&] { r0->write(nan, {}, {}); }),
            "invalid_argument: [korvel::vyt::MotionControlCmds::write] Input parameter [pose] "
            "contains value outside the valid range");
  EXPECT_EQ(Thrown([&] { r0->write(before, {0, 0, INFINITY, 0, 0, 0}, {}); }),
            "invalid_argument: [korvel::vyt::MotionControlCmds::write] Input parameter [velocity] "
            "contains value outside the valid range");
  EXPECT_EQ(r0->pose, far);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(DeviceSeam::Started(ctrl));
  EXPECT_EQ(DeviceSeam::StepFailures(ctrl), 0u);
  EXPECT_EQ(pa.Status()["rejected"], "0");
  ctrl.Stop();
}

// ---------------------------------------------------------------------------
// Destruction while running, Start twice, one driver per robot

// A Cartesian controller destroyed while its pair runs takes both robots out
// of real-time mode (IDLE) and streams nothing more. While it lives, a second
// Start is refused and the pair runs on, and no other controller may take
// its robots; once it is gone, another may.
TEST_F(FaultsE2E, CART_112_DestructionStopsTheRobotsAndStartTwiceIsRefused) {
  const std::string a = Sn("X1a"), b = Sn("X1b");
  RobotProcess pa(a), pb(b);
  {
    CartesianTeleopLAN ctrl({{a, b}}, kLo);
    CartesianSeam::Configure(ctrl, {Timing(), 2'000'000'000});  // not the subject here
    EXPECT_EQ(Thrown([&] { DeviceTeleopLan other({b}, kLo); }),
              "logic_error: [korvel::vyt::DeviceTeleopLan] Robot [" + b +
                  "] is already driven by another controller in this process");
    // The same robot twice in one controller: refused before connecting.
    const std::string c = Sn("X1c");
    EXPECT_EQ(Thrown([&] { CartesianTeleopLAN same({{c, c}}, kLo); }),
              "logic_error: [korvel::vyt::CartesianTeleopLAN] Robot [" + c + "] is named twice in this controller");
    ctrl.Init();
    ctrl.SyncPose(0, ctrl.robot_states(0).first.tcp_pose);
    ctrl.Start();
    ctrl.Activate(0, true);
    ASSERT_TRUE(WaitFor([&] { return pa.Commands() > 200 && pb.Commands() > 200; }, 10000ms));
    EXPECT_EQ(Thrown([&] { ctrl.Start(); }),
              "logic_error: [korvel::vyt::CartesianTeleopLAN::Start] Teleoperation control loop "
              "has already started; call Stop before starting it again");
    // The pair runs on: commands keep coming, however slowly a busy host
    // steps the loop.
    const long before = pa.Commands();
    EXPECT_TRUE(WaitFor([&] { return pa.Commands() > before + 200; }, 10000ms)) << "the pair runs on";
    EXPECT_TRUE(CartesianSeam::Started(ctrl));
    EXPECT_TRUE(CartesianSeam::Activated(ctrl, 0));
    EXPECT_EQ(pa.Mode(), 9);
    EXPECT_EQ(pb.Mode(), 9);
  }  // destroyed while running
  EXPECT_TRUE(WaitFor([&] { return pa.Mode() == 1 && pb.Mode() == 1; }, 5000ms))
      << "both robots left real-time mode";
  EXPECT_TRUE(Quiet([&] { return pa.Commands() + pb.Commands(); }));
  const long a_cmds = pa.Commands(), b_cmds = pb.Commands();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pa.Commands(), a_cmds);
  EXPECT_EQ(pb.Commands(), b_cmds);
  EXPECT_EQ(Thrown([&] { DeviceTeleopLan again({a, b}, kLo); }), "none") << "the robots are free";
}

// The same for the device controller.
TEST_F(FaultsE2E, DEV_112_DestructionStopsTheRobotsAndStartTwiceIsRefused) {
  const std::string a = Sn("Y1a"), b = Sn("Y1b");
  RobotProcess pa(a), pb(b);
  auto r0 = std::make_shared<MotionControlCmds>(), r1 = std::make_shared<MotionControlCmds>();
  {
    DeviceTeleopLan ctrl({a, b}, kLo);
    DeviceSeam::Configure(ctrl, {Timing(), 2'000'000'000});  // not the subject here
    EXPECT_EQ(Thrown([&] { CartesianTeleopLAN other({{b, Sn("Y1c")}}, kLo); }),
              "logic_error: [korvel::vyt::CartesianTeleopLAN] Robot [" + b +
                  "] is already driven by another controller in this process");
    ctrl.Init();
    r0->write(ctrl.robot_states(0).tcp_pose, {}, {});
    r1->write(ctrl.robot_states(1).tcp_pose, {}, {});
    ctrl.Start({r0, r1});
    ASSERT_TRUE(WaitFor([&] { return pa.Commands() > 200 && pb.Commands() > 200; }, 10000ms));
    EXPECT_EQ(Thrown([&] { ctrl.Start({r0, r1}); }),
              "logic_error: [korvel::vyt::DeviceTeleopLan::Start] Teleoperation control loop has "
              "already started; call Stop before starting it again");
    const long before = pb.Commands();
    EXPECT_TRUE(WaitFor([&] { return pb.Commands() > before + 200; }, 10000ms)) << "the loop runs on";
    EXPECT_TRUE(DeviceSeam::Started(ctrl));
    EXPECT_EQ(pa.Mode(), 9);
  }
  EXPECT_TRUE(WaitFor([&] { return pa.Mode() == 1 && pb.Mode() == 1; }, 5000ms))
      << "both robots left real-time mode";
  EXPECT_TRUE(Quiet([&] { return pb.Commands(); }));
  const long b_cmds = pb.Commands();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pb.Commands(), b_cmds);
  EXPECT_EQ(Thrown([&] { DeviceTeleopLan again({a, b}, kLo); }), "none") << "the robots are free";
}

// ---------------------------------------------------------------------------
// SyncPose: refused values, an unreachable target, an interrupt

// NaN and infinities in a sync pose are refused before any robot moves; a
// target the robot reports unreachable ends the call within a second or two
// (it waited 120 s before), naming the robot and its event.
TEST_F(FaultsE2E, CART_113_UnreachableSyncPoseEndsAtOnce) {
  const std::string a = Sn("U1a"), b = Sn("U1b");
  RobotProcess pa(a), pb(b);
  CartesianTeleopLAN ctrl({{a, b}}, kLo);
  CartesianSeam::Configure(ctrl, Timing());
  ctrl.Init();
  const Pose here = ctrl.robot_states(0).first.tcp_pose;
  const std::string requests_a = pa.Cmd("requests"), requests_b = pb.Cmd("requests");
  for (int k : {0, 2, 3, 6}) {
    for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
      Pose p = here;
      p[k] = bad;
      EXPECT_EQ(Thrown([&] { ctrl.SyncPose(0, p); }),
                "invalid_argument: [korvel::vyt::CartesianTeleopLAN::SyncPose] Input parameter "
                "[sync_pose] contains value outside the valid range")
          << k << " " << bad;
    }
  }
  EXPECT_EQ(pa.Cmd("requests"), requests_a) << "no request reached a robot";
  EXPECT_EQ(pb.Cmd("requests"), requests_b);

  Pose far = here;
  far[0] = 3.0;  // far outside the workspace
  const auto t0 = Clock::now();
  const std::string thrown = Thrown([&] { ctrl.SyncPose(0, far); });
  const double ms = Ms(Clock::now() - t0);
  EXPECT_EQ(thrown.rfind("runtime_error: [korvel::vyt::CartesianTeleopLAN::SyncPose] Robot [" + a +
                             "] cannot reach the target: MovePTP target not reachable",
                         0),
            0u)
      << thrown;
  EXPECT_LT(ms, 10000.0) << "guards a hang only";
  std::printf("[ measured ] unreachable sync pose refused after %.0f ms\n", ms);
  EXPECT_FALSE(CartesianSeam::Synced(ctrl, 0));
  // The pair can still be synced.
  ctrl.SyncPose(0, here);
  EXPECT_TRUE(CartesianSeam::Synced(ctrl, 0));
}

std::atomic<bool> g_interrupt{false};
bool InterruptRequested() { return g_interrupt.load(); }

// Interrupted (as by Ctrl-C in Python) while the robots move to the sync
// pose, SyncPose ends within about 0.2 s and both robots stop.
TEST_F(FaultsE2E, CART_114_InterruptedSyncPoseStopsBothRobots) {
  const std::string a = Sn("I1a"), b = Sn("I1b");
  // The second robot starts elsewhere and moves slowly (joint speed limits
  // of 0.3 rad/s): interrupted at 0.4 s, it is far from the sync pose.
  RobotProcess pa(a), pb(b, {"--q-init", "0.3,0.4,-0.2,1.2,0.1,0.6,0.3", "--dq-max",
                             "0.3,0.3,0.3,0.3,0.3,0.3,0.3"});
  CartesianTeleopLAN ctrl({{a, b}}, kLo);
  CartesianSeam::Configure(ctrl, Timing());
  ctrl.Init();
  const Pose target = ctrl.robot_states(0).first.tcp_pose;  // the second robot moves far
  g_interrupt = false;
  korvel::vyt_client::SetInterruptCheck(&InterruptRequested);
  std::thread timer([] {
    std::this_thread::sleep_for(400ms);
    g_interrupt = true;
  });
  const auto t0 = Clock::now();
  bool interrupted = false;
  try {
    ctrl.SyncPose(0, target);
  } catch (const korvel::vyt_client::Interrupted&) {
    interrupted = true;
  }
  const double ms = Ms(Clock::now() - t0);
  timer.join();
  korvel::vyt_client::SetInterruptCheck(nullptr);
  EXPECT_TRUE(interrupted);
  EXPECT_GE(ms, 400.0);
  EXPECT_LT(ms, 3000.0) << "guards a hang only";
  std::printf("[ measured ] SyncPose ended %.0f ms after it began (interrupt at 400 ms)\n", ms);
  EXPECT_FALSE(CartesianSeam::Synced(ctrl, 0));
  EXPECT_TRUE(WaitFor([&] { return pa.Mode() == 1 && pb.Mode() == 1; }, 5000ms)) << "both stopped";
  // The second robot comes to rest short of the target.
  std::this_thread::sleep_for(500ms);
  const Pose rest = pb.Tcp();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(PosDist(pb.Tcp(), rest), 1e-3) << "at rest";
  EXPECT_GT(PosDist(rest, target), 0.01) << "stopped short of the sync pose";
}
