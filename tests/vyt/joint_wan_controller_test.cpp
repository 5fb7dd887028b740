// One JointTeleopWAN side in this process, against simulated robots in
// another process, without a peer (the link is marked connected where the
// step must stream): order and argument checks with their texts, targets
// replaced while the loop runs, a second Start, Stop that tries robot and
// loop, state vectors that do not match the robot, destruction.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "joint_wan_test_util.h"
#include "korvel_test_util.h"
#include "log_capture.h"
#include "vyt/detail/controller_frame.h"
#include "vyt/joint_teleop_wan_internal.h"

using jwan_test::Fields;
using jwan_test::List;
using korvel::vyt::JointTeleopWAN;
using korvel::vyt::detail::JointTeleopWANAccess;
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

class Sim {
 public:
  explicit Sim(const std::vector<std::string>& robot_args) {
    std::vector<std::string> argv{KORVEL_SIM_ROBOT_EXE, "--whitelist", "127.0.0.1"};
    argv.insert(argv.end(), robot_args.begin(), robot_args.end());
    if (!p_.Start(argv) || p_.WaitForPrefix("ready", seconds(30)).empty()) {
      throw std::runtime_error("simulated robots not ready");
    }
  }
  std::string Cmd(const std::string& line) { return p_.Command(line, seconds(10)); }
  std::map<std::string, std::string> Status(const std::string& serial) { return Fields(Cmd(serial + " status")); }
  std::vector<double> Q(const std::string& serial) { return List(Status(serial)["q"]); }
  long Commands(const std::string& serial) { return std::stol(Status(serial)["commands"]); }

 private:
  jwan_test::Process p_;
};

void FastWaits() {
  auto& t = korvel::vyt::detail::FrameTiming();
  t.fault_clear_timeout_sec = 3;
  t.operator_poll_sec = 0.05;
  t.machine_poll_sec = 0.02;
  t.plain_thread_loop = true;
}

const std::string kTag = "[korvel::vyt::JointTeleopWAN::";

}  // namespace

TEST(JointWanController, ChecksTargetsStopAndTeardown) {
  FastWaits();
  const std::string sn = "Lyra7-JWANC" + korvel_test::UniqueToken();
  Sim sim({"--robot", sn});
  korvel_test::LogCapture log;
  auto wan = std::make_unique<JointTeleopWAN>(sn, Cfg(17750));
  auto& link = JointTeleopWANAccess::Link(*wan);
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
  wan->Start();
  EXPECT_TRUE(link.publishing());

  // Not connected: nothing is streamed.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(sim.Commands(sn), 0);
  link.ForceConnected();
  ASSERT_TRUE(jwan_test::Eventually([&] { return sim.Commands(sn) > 100; }, seconds(10)))
      << "step failures: " << JointTeleopWANAccess::StepFailures(*wan);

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
  ASSERT_TRUE(jwan_test::Eventually([&] { return sim.Q(sn)[1] > q1 + 0.1; }, seconds(10)));
  std::this_thread::sleep_for(milliseconds(500));
  wan->SyncPose(false, {});
  const double pulled = sim.Q(sn)[1];
  ASSERT_EQ(sim.Cmd(sn + " hand_joint off").rfind("ok", 0), 0u);
  std::this_thread::sleep_for(milliseconds(800));
  EXPECT_NEAR(sim.Q(sn)[1], pulled, 0.03) << "robot went back to its old target " << q1;

  // A second Start while running: one publishing thread, a new loop.
  const long before = sim.Commands(sn);
  wan->Start();
  EXPECT_TRUE(link.publishing());
  EXPECT_TRUE(JointTeleopWANAccess::LoopRunning(*wan));
  ASSERT_TRUE(jwan_test::Eventually([&] { return sim.Commands(sn) > before + 100; }, seconds(10)));
  EXPECT_EQ(JointTeleopWANAccess::StepFailures(*wan), 0u);

  // E-stop: the step halts (logged once), Stop tries the robot (which
  // cannot stop a robot that is not operational) and still stops the loop.
  ASSERT_EQ(sim.Cmd(sn + " estop press").rfind("ok", 0), 0u);
  ASSERT_TRUE(jwan_test::Eventually([&] { return JointTeleopWANAccess::StepFailures(*wan) > 0; }, seconds(10)));
  EXPECT_FALSE(JointTeleopWANAccess::Initialized(*wan));
  // The e-stop also drops the robot to IDLE: either check may see it first.
  int halts = 0;
  for (const auto& line : log.Lines()) {
    if (line.first == spdlog::level::err && line.second.rfind("[korvel::vyt::JointTeleopWAN] ", 0) == 0 &&
        line.second.find("please reinitialize and start again.") != std::string::npos) {
      ++halts;
    }
  }
  EXPECT_EQ(halts, 1) << "a halted step is logged once";
  ExpectThrowText<std::runtime_error>([&] { wan->Stop(); },
                                      "[korvel::zum::Robot::Stop] Failed to stop the robot [" + sn + "]");
  EXPECT_FALSE(JointTeleopWANAccess::LoopRunning(*wan)) << "the loop kept running after the robot failed";
  ExpectThrowText<std::logic_error>([&] { wan->SetJointImpedance(std::vector<double>(7, 0.1), {}); },
                                    kTag + "SetJointImpedance] Teleoperation control loop is not started yet");
  ASSERT_EQ(sim.Cmd(sn + " estop release").rfind("ok", 0), 0u);

  // Destruction after Stop: the robot (e-stop released but not enabled
  // again) still cannot stop, which is logged under the controller's tag;
  // the loop is not stopped twice; exit line; link and thread gone.
  log.Clear();
  wan.reset();
  EXPECT_EQ(log.Count(">>>>> Korvel VYT exited <<<<<", spdlog::level::info), 1);
  EXPECT_EQ(log.Count("[korvel::vyt::JointTeleopWAN] Failed to stop the robot", spdlog::level::err), 1);
}

// A robot whose state samples hold more joints than its description is
// refused by Init, which reads its positions as the first targets (the step
// checks the same on every cycle).
TEST(JointWanController, StatesThatDoNotMatchTheRobotHaltTheStep) {
  FastWaits();
  const std::string sn = "Lyra7-JWANS" + korvel_test::UniqueToken();
  Sim sim({"--robot", sn});
  // The description claims six joints; the states keep seven.
  ASSERT_EQ(sim.Cmd(sn + " info_reply 0,6,6,1 2.9,2.0,2.9,2.0,2.9,2.0,-2.9,-2.0,-2.9,-2.0,-2.9,-2.0,"
                         "2,2,2,2,2,2,100,100,100,100,100,100")
                .rfind("ok", 0),
            0u);
  korvel_test::LogCapture log;
  JointTeleopWAN wan(sn, Cfg(17751));
  ASSERT_EQ(wan.DoF(), 6u);
  JointTeleopWANAccess::Link(wan).ForceConnected();
  ExpectThrowText<std::runtime_error>([&] { wan.Init(); },
                                      kTag + "Init] Robot states do not hold [6] joint positions");
  EXPECT_FALSE(JointTeleopWANAccess::Initialized(wan));
}
