// One JointTeleopWAN side in this process, against simulated robots in
// another process, without a peer (the link is marked connected where the
// step must stream): order and argument checks with their texts, targets
// replaced while the loop runs, a second Start, Stop that tries robot and
// loop, state vectors that do not match the robot, destruction; lock-step,
// the step's guards and its halt on a robot sample it cannot follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korvel_test_util.h"
#include "tests/common/sim.h"
#include "log_capture.h"
#include "vyt/detail/controller_frame.h"
#include "vyt/detail/test_seam.h"
#include "vyt_client/fault_guards.h"
#include "vyt_client/interrupt.h"
#include "zum/realtime.h"

using korvel_test::ParseKeyValues;
using korvel_test::Numbers;
using korvel::vyt::JointTeleopWAN;
using WanSeam = korvel::vyt::detail::TestSeam<korvel::vyt::JointTeleopWAN>;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

korvel::vyt::NetworkCfg Cfg(unsigned port) {
  korvel::vyt::NetworkCfg cfg;
  cfg.is_tcp_server = true;
  cfg.public_ipv4_address = "127.0.0.1";
  cfg.listening_port = port;
  cfg.lan_interface_whitelist = {"127.0.0.1"};
  cfg.wan_interface_whitelist = {"127.0.0.1"};
  return cfg;
}

template <class E>
void ExpectThrowText(const std::function<void()>& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "nothing thrown, expected: " << text;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other exception: " << e.what() << ", expected: " << text;
  }
}

using Sim = korvel_test::Sim;

// Short waits; the step on a plain 1 ms thread (or, `manual`, only where
// the test steps it).
korvel::vyt::detail::FrameTiming FastWaits(bool manual = false) {
  korvel::vyt::detail::FrameTiming t;
  t.fault_clear_timeout_sec = 3;
  t.operator_poll_sec = 0.05;
  t.machine_poll_sec = 0.02;
  t.loop = manual ? korvel::vyt::detail::LoopTiming::kManualSteps : korvel::vyt::detail::LoopTiming::kPlainThreads;
  return t;
}

const std::string kTag = "[korvel::vyt::JointTeleopWAN::";

}  // namespace

TEST(JointWanController, ChecksTargetsStopAndTeardown) {
  const auto timing = FastWaits();
  const std::string sn = "Lyra7-JWANC" + korvel_test::UniqueToken();
  Sim sim({"--robot", sn});
  korvel_test::LogCapture log;
  auto wan = WanSeam::Make(timing, sn, Cfg(17750));
  auto& link = WanSeam::Link(*wan);
  EXPECT_EQ(wan->DoF(), 7u);

  // Order checks, before anything moves.
  ExpectThrowText<std::logic_error>([&] { wan->Start(); },
                                    kTag + "Start] Initialization sequence has not been triggered yet");
  ExpectThrowText<std::logic_error>([&] { wan->SyncPose(false, {}); },
                                    kTag + "SyncPose] Initialization sequence has not been triggered yet");
  ExpectThrowText<std::logic_error>([&] { wan->SetJointImpedance({1.0}, {}); },
                                    kTag + "SetJointImpedance] Teleoperation control loop is not started yet");
  struct ShapingRow {
    std::vector<std::pair<bool, double>> value;
    bool ok;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const ShapingRow& row :
       {ShapingRow{std::vector<std::pair<bool, double>>(7, {false, -1.0}), true},
        ShapingRow{std::vector<std::pair<bool, double>>(7, {true, 0.5}), true},
        ShapingRow{std::vector<std::pair<bool, double>>(6, {false, 1.0}), false},
        ShapingRow{std::vector<std::pair<bool, double>>(7, {true, 0.0}), false},
        ShapingRow{std::vector<std::pair<bool, double>>(7, {true, nan}), false}}) {
    if (row.ok) {
      EXPECT_NO_THROW(wan->SetInertiaShaping(row.value));
    } else {
      EXPECT_THROW(wan->SetInertiaShaping(row.value), std::invalid_argument);
    }
  }
  wan->SetInertiaShaping(std::vector<std::pair<bool, double>>(7, {false, 1.0}));

  wan->Init();
  ExpectThrowText<std::logic_error>([&] { wan->Start(); }, kTag + "Start] Robot pose has not been synced yet");
  ExpectThrowText<std::invalid_argument>(
      [&] { wan->SyncPose(false, {0.1, 0.2}); },
      kTag + "SyncPose] Size of input vector [sync_positions] does not match robot DoF");
  ExpectThrowText<std::invalid_argument>(
      [&] { wan->SyncPose(false, std::vector<double>(7, nan)); },
      kTag + "SyncPose] Input parameter [sync_positions] contains value outside the valid range");
  EXPECT_EQ(log.Count(kTag + "SyncPose] Moving to specified joint positions ..."), 2);
  wan->SyncPose(false, {});
  // A simulated robot starved by a busy host must not halt this test's step.
  WanSeam::Configure(*wan, {WanSeam::Settings(*wan).timing, 2'000'000'000, WanSeam::Settings(*wan).peer_stall_bound_ns});
  wan->Start();
  EXPECT_TRUE(link.publishing());

  // Not connected: nothing is streamed.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(sim.Commands(sn), 0);
  link.ForceConnected();
  ASSERT_TRUE(korvel_test::WaitFor([&] { return sim.Commands(sn) > 100; }, seconds(10), milliseconds(20)))
      << "step failures: " << WanSeam::StepFailures(*wan);

  // Stiffness ratios: both ends of [0, 1] pass, beyond them not.
  EXPECT_NO_THROW(wan->SetJointImpedance(std::vector<double>(7, 0.0), {}));
  EXPECT_NO_THROW(wan->SetJointImpedance(std::vector<double>(7, 1.0), std::vector<double>(7, 0.7)));
  ExpectThrowText<std::invalid_argument>(
      [&] { wan->SetJointImpedance(std::vector<double>(7, 1.01), {}); },
      kTag + "SetJointImpedance] Input parameter [K_q_ratio] contains value outside the valid range");
  ExpectThrowText<std::invalid_argument>(
      [&] { wan->SetJointImpedance(std::vector<double>(6, 0.5), {}); },
      kTag + "SetJointImpedance] Size of input vector [K_q_ratio] does not match robot DoF");
  wan->SetJointImpedance(std::vector<double>(7, 0.02), {});

  // A hand pulls joint 1 away from its target; SyncPose(false, {}) while
  // the loop runs makes the pulled pose the new target: once the hand lets
  // go, the robot stays there instead of springing back.
  const double q1 = sim.Q(sn)[1];
  ASSERT_EQ(sim.Cmd(sn + " hand_joint 1 hold " + std::to_string(q1 + 0.4)).rfind("ok", 0), 0u);
  ASSERT_TRUE(korvel_test::WaitFor([&] { return sim.Q(sn)[1] > q1 + 0.1; }, seconds(10), milliseconds(20)));
  std::this_thread::sleep_for(milliseconds(500));
  wan->SyncPose(false, {});
  const double pulled = sim.Q(sn)[1];
  // A move is refused while the loop runs, before the robot is asked.
  for (const bool remote : {true, false}) {
    ExpectThrowText<std::logic_error>(
        [&] { wan->SyncPose(remote, remote ? std::vector<double>{} : std::vector<double>(7, 0.0)); },
        kTag + "SyncPose] Teleoperation control loop is running, please call Stop, then Init");
  }
  ASSERT_EQ(sim.Cmd(sn + " hand_joint off").rfind("ok", 0), 0u);
  std::this_thread::sleep_for(milliseconds(800));
  EXPECT_NEAR(sim.Q(sn)[1], pulled, 0.03) << "robot went back to its old target " << q1;

  // A second Start while running: one publishing thread, a new loop.
  const long before = sim.Commands(sn);
  wan->Start();
  EXPECT_TRUE(link.publishing());
  EXPECT_TRUE(WanSeam::LoopRunning(*wan));
  ASSERT_TRUE(korvel_test::WaitFor([&] { return sim.Commands(sn) > before + 100; }, seconds(10), milliseconds(20)));
  EXPECT_EQ(WanSeam::StepFailures(*wan), 0u);

  // E-stop: the step halts (logged once), Stop tries the robot (which
  // cannot stop a robot that is not operational) and still stops the loop.
  log.Clear();
  ASSERT_EQ(sim.Cmd(sn + " estop press").rfind("ok", 0), 0u);
  ASSERT_TRUE(korvel_test::WaitFor([&] { return WanSeam::StepFailures(*wan) > 0; }, seconds(10), milliseconds(20)));
  EXPECT_FALSE(WanSeam::Initialized(*wan));
  // The e-stop also drops the robot to IDLE. Whichever check sees it first
  // halts the step: the step's own check of the sample it read (not
  // operational, or the mode), or, when the new state arrives between that
  // read and the command, the robot client's check of the mode it streams in.
  int halts = 0;
  std::string errors;
  for (const auto& line : log.Lines()) {
    if (line.first < spdlog::level::err) continue;
    errors += "\n  " + line.second;
    const bool step_check = line.second.rfind("[korvel::vyt::JointTeleopWAN] ", 0) == 0 &&
                            line.second.find("please reinitialize and start again.") != std::string::npos;
    const bool stream_check =
        line.second == "[korvel::zum::Robot::StreamJointPosition] Robot is not in an applicable control mode";
    if (step_check || stream_check) ++halts;
  }
  EXPECT_EQ(halts, 1) << "a halted step is logged once; lines at error:" << errors;
  ExpectThrowText<std::runtime_error>(
      [&] { wan->Stop(); }, "[korvel::zum::Robot::Stop] Failed to stop the robot [" + sn + "]: robot's e-stop is pressed");
  EXPECT_FALSE(WanSeam::LoopRunning(*wan)) << "the loop kept running after the robot failed";
  ExpectThrowText<std::logic_error>([&] { wan->SetJointImpedance(std::vector<double>(7, 0.1), {}); },
                                    kTag + "SetJointImpedance] Teleoperation control loop is not started yet");
  ASSERT_EQ(sim.Cmd(sn + " estop release").rfind("ok", 0), 0u);
  ASSERT_TRUE(korvel_test::WaitFor([&] { return wan->instance()->estop_released(); }, seconds(10), milliseconds(20)));

  // Destruction after Stop: the robot (e-stop released but not enabled
  // again) still cannot stop, which is logged under the controller's tag,
  // naming the robot and why; the loop is not stopped twice; exit line;
  // link and thread gone.
  log.Clear();
  wan.reset();
  EXPECT_EQ(log.Count(">>>>> Korvel VYT exited <<<<<", spdlog::level::info), 1);
  EXPECT_EQ(log.Count("[korvel::vyt::JointTeleopWAN] Failed to stop the robot [" + sn +
                          "]: robot is not enabled (Init enables it)",
                      spdlog::level::err),
            1)
      << [&] {
           std::string all;
           for (const auto& l : log.Lines()) all += l.second + "\n";
           return all;
         }();
}

// A robot that refuses the switch to IDLE is named with why, wherever its
// stop fails: Stop before Init (never enabled), and an Init that Ctrl-C
// ends while the robot waits for its e-stop (logged under the Init tag, the
// interrupt goes on).
std::atomic<bool> g_estop_warned{false};
bool InterruptOnceWarned() { return g_estop_warned.load(); }

TEST(JointWanController, StopFailuresNameTheRobotAndWhy) {
  const auto timing = FastWaits();
  const std::string sn = "Lyra7-JWANT" + korvel_test::UniqueToken();
  Sim sim({"--robot", sn});
  korvel_test::LogCapture log;
  JointTeleopWAN wan(sn, Cfg(17756));
  WanSeam::Configure(wan, timing);
  const std::string failed = "[korvel::zum::Robot::Stop] Failed to stop the robot [" + sn + "]";
  ExpectThrowText<std::runtime_error>([&] { wan.Stop(); }, failed + ": robot is not enabled (Init enables it)");

  // Ctrl-C once Init waits for the operator.
  ASSERT_EQ(sim.Cmd(sn + " estop press").rfind("ok", 0), 0u);
  ASSERT_TRUE(korvel_test::WaitFor([&] { return !wan.instance()->estop_released(); }, seconds(10), milliseconds(20)));
  log.OnLine([](const korvel_test::CaptureSink::Line& line) {
    if (line.second.find("E-stop is not released") != std::string::npos) g_estop_warned.store(true);
  });
  korvel::vyt_client::SetInterruptCheck(&InterruptOnceWarned);
  bool interrupted = false;
  try {
    wan.Init();
  } catch (const korvel::vyt_client::Interrupted&) {
    interrupted = true;
  }
  korvel::vyt_client::SetInterruptCheck(nullptr);
  EXPECT_TRUE(interrupted);
  // Logged under the controller's Init tag, as its destructor words a
  // failed stop under its own, not under the robot client's.
  EXPECT_EQ(log.Count("[korvel::vyt::JointTeleopWAN::Init] Failed to stop the robot [" + sn +
                          "]: robot's e-stop is pressed",
                      spdlog::level::err),
            1);
  for (const auto& line : log.Lines()) EXPECT_EQ(line.second.find(failed), std::string::npos) << line.second;
}

// A robot whose state samples hold more joints than its description is
// refused by Init, which reads its positions as the first targets (the step
// checks the same on every cycle).
TEST(JointWanController, StatesThatDoNotMatchTheRobotHaltTheStep) {
  const auto timing = FastWaits();
  const std::string sn = "Lyra7-JWANS" + korvel_test::UniqueToken();
  Sim sim({"--robot", sn});
  // The description claims six joints; the states keep seven.
  ASSERT_EQ(sim.Cmd(sn + " info_reply 0,6,6,1 2.9,2.0,2.9,2.0,2.9,2.0,-2.9,-2.0,-2.9,-2.0,-2.9,-2.0,"
                         "2,2,2,2,2,2,100,100,100,100,100,100")
                .rfind("ok", 0),
            0u);
  korvel_test::LogCapture log;
  JointTeleopWAN wan(sn, Cfg(17751));
  WanSeam::Configure(wan, timing);
  ASSERT_EQ(wan.DoF(), 6u);
  WanSeam::Link(wan).ForceConnected();
  ExpectThrowText<std::runtime_error>([&] { wan.Init(); },
                                      kTag + "Init] Robot states do not hold [6] joint positions");
  EXPECT_FALSE(WanSeam::Initialized(wan));
}

// ---------------------------------------------------------------------------
// Lock-step: the step runs on this thread, 1 ms apart, and the peer's
// messages are handed to the link directly, so that each guard is seen cycle
// by cycle: a stale peer velocity, a stalled peer, commands no operator
// could give, a robot whose samples stop.

namespace {

using Message = korvel::vyt::detail::JointWanLink::Message;

Message PeerMessage(const std::vector<double>& q, double v, bool activated, bool marked) {
  Message m;
  for (size_t j = 0; j < 7; ++j) {
    m.positions()[j] = static_cast<float>(j < q.size() ? q[j] : 0.0);
    m.velocities()[j] = static_cast<float>(v);
  }
  m.activated(activated);
  m.pending_activation_sync(marked);
  return m;
}

std::vector<double> AsFloats(std::vector<double> q) {
  for (auto& x : q) x = static_cast<float>(x);
  return q;
}

int CountContaining(korvel_test::LogCapture& log, const std::string& text, spdlog::level::level_enum level) {
  int n = 0;
  for (const auto& l : log.Lines()) {
    if (l.first == level && l.second.find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace

TEST(JointWanController, LockStepGuardsStalledPeerAbsurdValuesAndStaleRobot) {
  const auto timing = FastWaits(true);
  const std::string sn = "Lyra7-JWANL" + korvel_test::UniqueToken();
  Sim sim({"--robot", sn, "--late-commands", "off"});
  korvel_test::LogCapture log;
  auto wan = WanSeam::Make(timing, sn, Cfg(17752));

  // One driver per robot in a process: a second controller is refused
  // before it connects anything.
  ExpectThrowText<std::logic_error>(
      [&] { JointTeleopWAN second(sn, Cfg(17753)); },
      "[korvel::vyt::JointTeleopWAN] Robot [" + sn + "] is already driven by another controller in this process");

  // Boundary: soft limits and sync poses that are not finite or beyond the
  // joint limits are refused before anything moves.
  const double inf = std::numeric_limits<double>::infinity();
  for (const double zone : {std::numeric_limits<double>::quiet_NaN(), inf, -inf}) {
    ExpectThrowText<std::invalid_argument>(
        [&] { wan->SetSoftLimit(zone); },
        kTag + "SetSoftLimit] Input parameter [zone_degrees] contains value outside the valid range");
  }
  EXPECT_NO_THROW(wan->SetSoftLimit(0.0));
  wan->Init();
  for (const double q : {inf, 4.0, -4.0}) {
    std::vector<double> pose = wan->robot_states().link_position;
    pose[3] = q;
    ExpectThrowText<std::invalid_argument>(
        [&] { wan->SyncPose(false, pose); },
        kTag + "SyncPose] Input parameter [sync_positions] contains value outside the valid range");
  }
  wan->SyncPose(false, {});
  wan->Start();
  auto& link = WanSeam::Link(*wan);
  link.ForceConnected();
  // Until the robot's samples are stopped on purpose, a simulated robot
  // starved by a busy host must not halt the step.
  WanSeam::Configure(*wan, {WanSeam::Settings(*wan).timing, 2'000'000'000, WanSeam::Settings(*wan).peer_stall_bound_ns});
  const std::vector<double> q0 = wan->robot_states().link_position;
  ASSERT_EQ(q0.size(), 7u);

  std::vector<double> cmd_q, cmd_v;
  auto step = [&](int cycles, const Message* each = nullptr) {
    for (int k = 0; k < cycles; ++k) {
      std::this_thread::sleep_for(milliseconds(1));
      if (each) link.DeliverForTest(*each);
      WanSeam::Step(*wan);
    }
    WanSeam::LastCommand(*wan, cmd_q, cmd_v);
  };
  auto all_zero = [](const std::vector<double>& v) {
    for (double x : v) {
      if (x != 0.0) return false;
    }
    return true;
  };

  // Coupled to a peer next to the robot: its target and velocity are
  // followed.
  std::vector<double> near = q0;
  near[2] += 0.01;
  Message m = PeerMessage(near, 0.05, true, true);
  step(1, &m);
  m.pending_activation_sync(false);
  step(20, &m);
  ASSERT_TRUE(link.activated());
  EXPECT_EQ(cmd_q, AsFloats(near));
  EXPECT_EQ(cmd_v, std::vector<double>(7, static_cast<float>(0.05)));

  // No message for more than 50 ms (step time: a step counts at most 2 ms,
  // so the cycles are counted until it happens): the velocity is no longer
  // followed, the target stays, the pair is still coupled.
  int cycles = 0;
  for (; cycles < 1000 && !all_zero(cmd_v); ++cycles) step(1);
  EXPECT_GE(cycles, 25);
  EXPECT_TRUE(link.activated());
  EXPECT_TRUE(all_zero(cmd_v));

  EXPECT_EQ(cmd_q, AsFloats(near));
  // More than 250 ms: the peer has stalled; the coupling is off (logged
  // once) and the robot holds.
  for (cycles = 0; cycles < 1000 && link.activated(); ++cycles) step(1);
  EXPECT_GE(cycles, 95);
  EXPECT_FALSE(link.activated());
  EXPECT_EQ(cmd_q, AsFloats(near));
  EXPECT_EQ(CountContaining(log, "] No message from the remote robot for ", spdlog::level::warn), 1);
  step(200);
  EXPECT_EQ(CountContaining(log, "] No message from the remote robot for ", spdlog::level::warn), 1);
  // The peer comes back elsewhere: it is not followed until an activation.
  std::vector<double> moved = q0;
  moved[2] += 0.5;
  m = PeerMessage(moved, 0.0, true, false);
  step(50, &m);
  EXPECT_FALSE(link.activated());
  EXPECT_EQ(cmd_q, AsFloats(near));
  EXPECT_TRUE(all_zero(cmd_v));

  // Activated against that far peer: refused, logged once, the robot holds
  // at its last sound targets. The peer's own orders to activate again are
  // refused without a new line.
  wan->Activate(true);
  step(1, &m);
  EXPECT_FALSE(link.activated());
  EXPECT_EQ(cmd_q, AsFloats(near));
  EXPECT_TRUE(all_zero(cmd_v));
  const std::string jump_text = "] Target of joint [2] received from the remote robot is ";
  EXPECT_EQ(CountContaining(log, jump_text, spdlog::level::warn), 1);
  for (int order = 0; order < 5; ++order) {
    Message marked = m;
    marked.pending_activation_sync(true);
    step(1, &marked);
    step(2, &m);
    EXPECT_FALSE(link.activated());
  }
  EXPECT_EQ(CountContaining(log, jump_text, spdlog::level::warn), 1);
  EXPECT_EQ(cmd_q, AsFloats(near));

  // Values no operator could give, each activated by this side: refused in
  // the first coupled cycle, logged once each, the robot holds at rest.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* what;
    double q;  // every joint's position; NaN: at the held target
    double v;
    const char* text;
  };
  const std::vector<Row> rows = {
      {"all-zero positions", 0.0, 0.0, "] Target of joint ["},
      {"positions 1e3", 1e3, 0.0, "] Target of joint ["},
      {"positions 1e6", 1e6, 0.0, "] Target of joint ["},
      {"positions NaN", nan, 0.0, "] Joint [0] received from the remote robot is not a finite number"},
      {"velocities 1e3 at the robot", -1.0, 1e3, "] Velocity of joint [0] received from the remote robot is "},
      {"velocities 1e6 at the robot", -1.0, 1e6, "] Velocity of joint [0] received from the remote robot is "},
      {"velocities NaN at the robot", -1.0, nan, "] Joint [0] received from the remote robot is not a finite number"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    log.Clear();
    std::vector<double> q(7, row.q);
    if (row.q == -1.0) q = near;
    Message bad = PeerMessage(q, row.v, false, false);
    wan->Activate(true);
    step(1, &bad);
    EXPECT_FALSE(link.activated());
    EXPECT_EQ(cmd_q, AsFloats(near));
    EXPECT_TRUE(all_zero(cmd_v));
    step(20, &bad);
    EXPECT_EQ(cmd_q, AsFloats(near));
    EXPECT_EQ(CountContaining(log, row.text, spdlog::level::warn), 1);
  }

  // The caller's activation may land while a step is under way, after the
  // step looked for a new activation and before it reads the coupling: its
  // refusal is logged all the same. Here it lands while the step logs the
  // peer's stall, just before the step reads the coupling.
  log.Clear();
  bool landed = false;
  log.OnLine([&](const korvel_test::CaptureSink::Line& l) {
    if (!landed && l.second.find("] No message from the remote robot for ") != std::string::npos) {
      landed = true;
      wan->Activate(true);
    }
  });
  for (cycles = 0; cycles < 2000 && !landed; ++cycles) step(1);
  log.OnLine(nullptr);
  ASSERT_TRUE(landed);
  EXPECT_FALSE(link.activated());
  EXPECT_EQ(cmd_q, AsFloats(near));
  EXPECT_EQ(CountContaining(log, rows.back().text, spdlog::level::warn), 1)
      << "the refusal of an activation that landed mid-step was not logged";

  // A sound peer again: coupled and followed.
  std::vector<double> back = near;
  back[2] += 0.005;
  m = PeerMessage(back, 0.0, false, false);
  wan->Activate(true);
  step(20, &m);
  EXPECT_TRUE(link.activated());
  EXPECT_EQ(cmd_q, AsFloats(back));
  EXPECT_EQ(WanSeam::StepFailures(*wan), 0u);
  m.velocities()[1] = 0.02f;
  step(5, &m);

  // The robot's samples stop: after 50 ms the step halts (logged once at
  // error with the serial number and the age), the coupling is off and the
  // peer is told the robot is at rest.
  log.Clear();
  EXPECT_EQ(WanSeam::StepFailures(*wan), 0u);
  WanSeam::Configure(*wan, {WanSeam::Settings(*wan).timing, korvel::vyt_client::kStaleSampleBoundNs, WanSeam::Settings(*wan).peer_stall_bound_ns});
  ASSERT_EQ(sim.Cmd(sn + " link lost").rfind("ok", 0), 0u);
  for (int k = 0; k < 300 && WanSeam::StepFailures(*wan) == 0; ++k) step(1, &m);
  ASSERT_EQ(WanSeam::StepFailures(*wan), 1u);
  EXPECT_FALSE(WanSeam::Initialized(*wan));
  EXPECT_FALSE(link.activated());
  int halts = 0;
  for (const auto& l : log.Lines()) {
    const std::string head = "[korvel::vyt::JointTeleopWAN] Robot [" + sn + "] sent no state for ";
    const std::string tail = " ms, teleoperation halted; please reinitialize and start again.";
    if (l.first == spdlog::level::err && l.second.rfind(head, 0) == 0 &&
        l.second.size() > head.size() + tail.size() &&
        l.second.compare(l.second.size() - tail.size(), tail.size(), tail) == 0) {
      const long ms = std::stol(l.second.substr(head.size()));
      EXPECT_GE(ms, 50) << l.second;  // the bound, 50 ms of step time
      EXPECT_LT(ms, 5000) << l.second;
      EXPECT_EQ(log.LineAfter(l.second).rfind("[korvel::vyt::JointTeleopWAN] Robot [" + sn + "] halt cause: ", 0), 0u)
          << "the halt's cause follows it";
      ++halts;
    }
  }
  EXPECT_EQ(halts, 1);
  const auto out = link.OutgoingSnapshot();
  EXPECT_FALSE(out.activated());
  EXPECT_TRUE(out.pending_activation_sync()) << "the peer is told to deactivate";
  for (size_t j = 0; j < 7; ++j) EXPECT_EQ(out.velocities()[j], 0.0f);

  // Samples come back: nothing is commanded until the pair is brought up
  // again.
  ASSERT_EQ(sim.Cmd(sn + " link up").rfind("ok", 0), 0u);
  ASSERT_TRUE(korvel_test::WaitFor([&] { return sim.Status(sn)["link"] == "up"; }, seconds(5), milliseconds(20)));
  std::this_thread::sleep_for(milliseconds(300));
  const long commands = sim.Commands(sn);
  step(300, &m);
  EXPECT_EQ(sim.Commands(sn), commands);
  EXPECT_EQ(WanSeam::StepFailures(*wan), 1u) << "a halted step is not counted again";

  WanSeam::Configure(*wan, {WanSeam::Settings(*wan).timing, 2'000'000'000, WanSeam::Settings(*wan).peer_stall_bound_ns});
  wan->Init();
  wan->SyncPose(false, {});
  wan->Start();
  const long restarted = sim.Commands(sn);
  step(50, &m);
  EXPECT_GT(sim.Commands(sn), restarted + 40);
  EXPECT_FALSE(link.activated());
  const std::vector<double> here = AsFloats(wan->robot_states().link_position);
  for (size_t j = 0; j < 7; ++j) EXPECT_NEAR(cmd_q[j], here[j], 1e-3) << "held where the robot is";

  // A second Start while running restarts: the loop runs when it returns,
  // its targets are where the robot is.
  wan->Start();
  const long again = sim.Commands(sn);
  step(50, &m);
  EXPECT_EQ(WanSeam::StepFailures(*wan), 1u);
  EXPECT_TRUE(WanSeam::Initialized(*wan));
  EXPECT_GT(sim.Commands(sn), again + 40);

  // Destroyed while running: the robot is stopped (IDLE) and the claim goes
  // with the controller.
  wan.reset();
  EXPECT_EQ(sim.Status(sn)["mode"], "1");
  EXPECT_NO_THROW(JointTeleopWAN again(sn, Cfg(17753)));
}

// Lock-step, the controller's own step on a sample of its robot that cannot
// be followed: the robot switched out of its mode by another client, a
// joint field that is not finite, one that is a value short. The first step
// that reads it halts, once, with a text that names the robot and what it
// reports (the field and its value); nothing is computed from the sample:
// the command to the robot stays the last sound one, the peer's message
// keeps the last sound positions, at rest, and the robot is sent nothing
// that is not finite. Inertia shaping is on, so an external torque that the
// law read would become an acceleration command.
TEST(JointWanController, LockStepBadRobotSampleHaltsNamingTheRobotAndNothingGoesOn) {
  const std::string sn = "Lyra7-JWANB" + korvel_test::UniqueToken();
  Sim sim({"--robot", sn, "--late-commands", "off"});
  korvel_test::LogCapture log;
  // Robot samples are never stale here: a busy host must not halt the step
  // before the spoilt sample does.
  auto wan = WanSeam::Make({FastWaits(true), 2'000'000'000}, sn, Cfg(17757));
  wan->SetInertiaShaping(std::vector<std::pair<bool, double>>(7, {true, 2.0}));
  auto& link = WanSeam::Link(*wan);
  link.ForceConnected();

  const std::string tag = "[korvel::vyt::JointTeleopWAN]";
  const std::string unsound = tag + " Robot states cannot be followed, please reinitialize and start again. Robot [" +
                              sn + "] reports ";
  using Rt = korvel::zum::RtRobotStates;
  struct Row {
    const char* what;
    std::string spoil;                   // the simulator's command ("": the mode is switched)
    std::function<bool(const Rt&)> has;  // the robot client holds the spoilt sample
    std::string halt;                    // the halt's text, or its start when `starts`
    bool starts;
  };
  const std::vector<Row> rows = {
      {"a wrong mode", "", [](const Rt& r) { return r.mode == korvel::zum::Mode::IDLE; },
       tag + " Control mode mismatch, please reinitialize and start again. Robot [" + sn +
           "] reports mode IDLE instead of RT_JOINT_IMPEDANCE",
       true},
      {"a NaN position", "bad_joints link_position nan forever",
       [](const Rt& r) { return std::isnan(r.link_position[6]); },
       unsound + "[link_position] value [6] nan, which is not finite", false},
      {"an infinite velocity", "bad_joints link_velocity inf forever",
       [](const Rt& r) { return std::isinf(r.link_velocity[6]); },
       unsound + "[link_velocity] value [6] inf, which is not finite", false},
      {"a NaN external torque", "bad_joints torque_ext nan forever",
       [](const Rt& r) { return std::isnan(r.torque_ext[6]); },
       unsound + "[torque_ext] value [6] nan, which is not finite", false},
      {"a short position field", "bad_joints link_position short forever",
       [](const Rt& r) { return r.n_link_position == 6; },
       unsound + "6 values of [link_position] instead of its DoF [7]", false},
      {"a short external torque field", "bad_joints torque_ext short forever",
       [](const Rt& r) { return r.n_torque_ext == 6; },
       unsound + "6 values of [torque_ext] instead of its DoF [7]", false},
  };
  auto finite = [](const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
  };
  auto rejected = [&] { return std::stol(sim.Status(sn)["rejected"]); };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    wan->Init();
    wan->SyncPose(false, {});
    wan->Start();
    wan->Activate(true);
    const std::vector<double> q0 = wan->robot_states().link_position;
    ASSERT_EQ(q0.size(), 7u);
    // Coupled to a peer at rest where the robot is: the law runs and the
    // robot is streamed to.
    const Message peer = PeerMessage(q0, 0.0, true, false);
    auto step = [&](int cycles) {
      for (int k = 0; k < cycles; ++k) {
        std::this_thread::sleep_for(milliseconds(1));
        link.DeliverForTest(peer);
        WanSeam::Step(*wan);
      }
    };
    step(30);
    ASSERT_TRUE(WanSeam::Initialized(*wan));
    ASSERT_TRUE(link.activated());
    const uint64_t failures = WanSeam::StepFailures(*wan);
    std::vector<double> q, v, acc;
    WanSeam::LastCommand(*wan, q, v, acc);
    ASSERT_TRUE(finite(q) && finite(v) && finite(acc));
    const Message sound_out = link.OutgoingSnapshot();
    // Whatever the sound cycles sent has reached the robot.
    ASSERT_TRUE(korvel_test::Quiet([&] { return sim.Commands(sn) + rejected(); }));
    const long rejected_before = rejected();

    // The sample turns bad while no step runs; the steps resume once the
    // robot client holds it.
    if (row.spoil.empty()) {
      // Another program's client switches the robot (the controller's own
      // handle stands in for it).
      wan->instance()->SwitchMode(korvel::zum::Mode::IDLE);
    } else {
      sim.Ok(sn + " " + row.spoil);
    }
    Rt rt;
    ASSERT_TRUE(korvel_test::WaitFor(
        [&] {
          korvel::zum::ReadRealtimeStates(*wan->instance(), rt);
          return row.has(rt);
        },
        seconds(10)));
    log.Clear();
    step(20);

    // Halted once, by the first step, with the robot and what it reports.
    EXPECT_EQ(WanSeam::StepFailures(*wan), failures + 1);
    EXPECT_FALSE(WanSeam::Initialized(*wan));
    std::vector<std::string> errors;
    for (const auto& l : log.Lines()) {
      if (l.first >= spdlog::level::err) errors.push_back(l.second);
    }
    std::string shown;
    for (const std::string& e : errors) shown += "\n  " + e;
    EXPECT_EQ(errors.size(), 1u) << shown;
    if (errors.empty()) {
      ADD_FAILURE() << "no halt";
    } else if (row.starts) {
      EXPECT_EQ(errors[0].rfind(row.halt, 0), 0u) << errors[0];
    } else {
      EXPECT_EQ(errors[0], row.halt);
    }
    // Nothing was computed from the sample: the last command is the last
    // sound one.
    std::vector<double> q1, v1, acc1;
    WanSeam::LastCommand(*wan, q1, v1, acc1);
    EXPECT_EQ(q1, q);
    EXPECT_EQ(v1, v);
    EXPECT_EQ(acc1, acc);
    // The peer keeps the last sound positions, at rest, and is told to
    // uncouple.
    const Message out = link.OutgoingSnapshot();
    for (std::size_t j = 0; j < 7; ++j) {
      EXPECT_EQ(out.positions()[j], sound_out.positions()[j]) << j;
      EXPECT_EQ(out.velocities()[j], 0.0f) << j;
    }
    EXPECT_FALSE(out.activated());
    EXPECT_TRUE(out.pending_activation_sync());
    EXPECT_FALSE(link.activated());
    // The robot refused nothing: no command that is not finite reached it.
    ASSERT_TRUE(korvel_test::Quiet([&] { return sim.Commands(sn) + rejected(); }));
    EXPECT_EQ(rejected(), rejected_before);

    if (!row.spoil.empty()) sim.Ok(sn + " bad_joints off");
  }
  EXPECT_EQ(WanSeam::StepFailures(*wan), rows.size());
}

// Lock-step, a healthy peer moving at its pace while something lags for
// 230 ms: the link holds its messages back, this process is held up, the
// peer's step is held up while its link goes on repeating its last message,
// or the robot's own samples stop (its simulator paused) while the peer's
// go on.
// The target lies where the peer's motion took it, further from the robot
// than the horizon alone allows (0.09 rad for joint 1). That is trailing,
// not a jump: the pair stays coupled and follows. A leap of the same size
// from a peer at rest, and one after a gap longer than 250 ms, are refused
// in their first cycle.
TEST(JointWanController, LockStepALaggingPairTrailsWithoutAJump) {
  const auto timing = FastWaits(true);
  const std::string sn = "Lyra7-JWANT" + korvel_test::UniqueToken();
  Sim sim({"--robot", sn, "--late-commands", "off"});
  korvel_test::LogCapture log;
  auto wan = WanSeam::Make(timing, sn, Cfg(17755));
  wan->Init();
  wan->SyncPose(false, {});
  wan->Start();
  auto& link = WanSeam::Link(*wan);
  link.ForceConnected();
  // Not a test of the robot's or the peer's silence (the gaps below are
  // scripted; a busy host must not add a halt or a stall).
  WanSeam::Configure(*wan, {WanSeam::Settings(*wan).timing, 2'000'000'000, 2'000'000'000});

  enum Lag { kLink, kProcess, kPeerRepeats, kRobot };
  struct Row {
    const char* what;
    Lag lag;
    double v;          // the peer's speed on joint 1 (rad/s), in every message
    int gap_ms;
    double moved;      // how far the peer moved during the gap (rad; < 0: v times the gap)
    bool refused;
  };
  const std::vector<Row> rows = {
      {"the link holds the messages back", kLink, 0.6, 230, -1.0, false},
      {"this process is held up", kProcess, 0.6, 230, -1.0, false},
      {"the peer's step is held up, its link repeats", kPeerRepeats, 0.6, 230, -1.0, false},
      {"the robot's samples stop", kRobot, 0.6, 230, -1.0, false},
      {"a leap of the same size from a peer at rest", kLink, 0.0, 230, 0.138, true},
      {"a gap longer than 250 ms", kLink, 0.6, 600, -1.0, true},
  };
  const std::string jump_text = "] Target of joint [1] received from the remote robot is ";
  // The warnings so far, for a failure's message.
  auto warnings = [&] {
    std::string out = "warnings:\n";
    for (const auto& l : log.Lines()) {
      if (l.first >= spdlog::level::warn) out += "  " + l.second + "\n";
    }
    return out;
  };
  std::vector<double> cmd_q, cmd_v;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Coupled to a peer at the robot, moving at its pace for 100 ms.
    std::vector<double> q = wan->robot_states().link_position;
    Message m = PeerMessage(q, 0.0, true, false);
    m.velocities()[1] = static_cast<float>(row.v);
    auto last = std::chrono::steady_clock::now();
    // The peer's next message: where it is now.
    auto next_message = [&] {
      const auto now = std::chrono::steady_clock::now();
      q[1] += row.v * std::chrono::duration<double>(now - last).count();
      last = now;
      m.positions()[1] = static_cast<float>(q[1]);
      link.DeliverForTest(m);
    };
    wan->Activate(true);
    for (int k = 0; k < 100; ++k) {
      std::this_thread::sleep_for(milliseconds(1));
      next_message();
      WanSeam::Step(*wan);
    }
    ASSERT_TRUE(link.activated()) << warnings();
    const int refusals = CountContaining(log, jump_text, spdlog::level::warn);
    const double sound = static_cast<float>(q[1]);  // the last target streamed
    // The gap.
    const auto gap_start = last;
    const auto gap_end = last + milliseconds(row.gap_ms);
    if (row.lag == kRobot) {
      ASSERT_TRUE(sim.Pause());
    }
    while (std::chrono::steady_clock::now() < gap_end) {
      std::this_thread::sleep_for(milliseconds(1));
      if (row.lag == kRobot) next_message();
      if (row.lag == kPeerRepeats) link.DeliverForTest(m);
      if (row.lag != kProcess) WanSeam::Step(*wan);
    }
    if (row.lag == kRobot) {
      ASSERT_TRUE(sim.Continue());
    }
    const double gap_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - gap_start).count();
    if (row.moved >= 0.0) {
      q[1] += row.moved;
      m.positions()[1] = static_cast<float>(q[1]);
      link.DeliverForTest(m);
    } else {
      next_message();
    }
    const double ahead = q[1] - wan->robot_states().link_position[1];
    WanSeam::Step(*wan);
    WanSeam::LastCommand(*wan, cmd_q, cmd_v);
    std::printf("[ figures ] %s: %.0f ms, then the peer's target %.3f rad from its last, %.3f rad from the robot\n",
                row.what, gap_s * 1e3, q[1] - sound, ahead);
    EXPECT_EQ(link.activated(), !row.refused);
    EXPECT_EQ(CountContaining(log, jump_text, spdlog::level::warn), refusals + (row.refused ? 1 : 0));
    if (row.refused) {
      EXPECT_EQ(cmd_q[1], sound) << "the robot does not hold at its last target";
      EXPECT_EQ(cmd_v[1], 0.0);
    } else {
      EXPECT_EQ(cmd_q[1], static_cast<double>(static_cast<float>(q[1]))) << "the peer is not followed";
    }
    // Apart again, the robot settles where it was streamed last.
    wan->Activate(false);
    for (int k = 0; k < 300; ++k) {
      std::this_thread::sleep_for(milliseconds(1));
      link.DeliverForTest(m);
      WanSeam::Step(*wan);
    }
  }
  for (const auto& l : log.Lines()) {
    if (l.second.find(jump_text) != std::string::npos) std::printf("  %s\n", l.second.c_str());
  }
  EXPECT_EQ(WanSeam::StepFailures(*wan), 0u);
  EXPECT_EQ(CountContaining(log, "from its last target", spdlog::level::warn), 2);
}

// An interrupt (Ctrl-C in Python) during SyncPose: the wait for a peer that
// never comes and a MoveJ under way both end within a fraction of a second,
// and the robot is stopped.
namespace {
std::atomic<int64_t> g_interrupt_at_ns{0};
bool InterruptDue() {
  const int64_t at = g_interrupt_at_ns.load();
  return at != 0 && korvel::vyt_client::MonotonicNowNs() >= at;
}
}  // namespace

TEST(JointWanController, InterruptDuringSyncPoseStopsTheRobot) {
  const auto timing = FastWaits();
  const std::string sn = "Lyra7-JWANI" + korvel_test::UniqueToken();
  Sim sim({"--robot", sn, "--late-commands", "off"});
  JointTeleopWAN wan(sn, Cfg(17754));
  WanSeam::Configure(wan, timing);
  wan.Init();
  korvel::vyt_client::SetInterruptCheck(&InterruptDue);
  struct Row {
    const char* what;
    bool remote;
  };
  for (const Row& row : {Row{"waiting for the peer", true}, Row{"moving to a pose", false}}) {
    SCOPED_TRACE(row.what);
    std::vector<double> far = wan.robot_states().link_position;
    far[0] += 1.0;
    const int64_t start = korvel::vyt_client::MonotonicNowNs();
    g_interrupt_at_ns.store(start + 300'000'000);
    bool interrupted = false;
    try {
      wan.SyncPose(row.remote, row.remote ? std::vector<double>{} : far);
    } catch (const korvel::vyt_client::Interrupted&) {
      interrupted = true;
    }
    g_interrupt_at_ns.store(0);
    const double took = static_cast<double>(korvel::vyt_client::MonotonicNowNs() - start) / 1e9;
    EXPECT_TRUE(interrupted);
    EXPECT_LT(took, 0.3 + 1.0) << "the interrupt was honoured late";
    EXPECT_EQ(sim.Status(sn)["mode"], "1") << "the robot was not stopped";
    const std::vector<double> q = sim.Q(sn);
    std::this_thread::sleep_for(milliseconds(500));
    double moved = 0;
    const std::vector<double> q2 = sim.Q(sn);
    for (size_t j = 0; j < q.size(); ++j) moved = std::max(moved, std::fabs(q2[j] - q[j]));
    EXPECT_LT(moved, 0.01) << "the robot kept moving";
    wan.Init();
  }
  korvel::vyt_client::SetInterruptCheck(nullptr);
}
