// DeviceTeleopLan end to end against simulated robots in another process:
// the robots follow records written from another thread after the caller
// dropped its references, the checks of Start refuse before any robot is
// switched, a record that never was written halts the loop instead of
// reaching a robot, and one robot's failure halts every robot. The steps
// run on plain 1 ms threads (the internal seam), except in the real-time
// test, which runs the real scheduler.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vyt/detail/test_seam.h"
#include "tests/common/sim.h"
#include "tests/robot/robot_test_util.h"
#include "vyt/detail/controller_frame.h"
#include "vyt/device_teleop_lan.h"

using korvel::vyt::DeviceTeleopLan;
using korvel::vyt::MotionControlCmds;
using DeviceSeam = korvel::vyt::detail::TestSeam<korvel::vyt::DeviceTeleopLan>;
using SimProcess = korvel_test::Sim;
using korvel_test::Thrown;
using korvel_test::Quiet;
using korvel_test::WaitFor;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kLo = {"127.0.0.1"};
using Pose = std::array<double, 7>;
using Records = std::vector<std::shared_ptr<MotionControlCmds>>;

std::string Sn(const std::string& tag) { return "Lyra7-DEV" + tag + korvel_test::UniqueToken(); }

// A stale-sample bound that a busy host cannot reach (the halt on stale
// samples is tested in cartesian_device_faults_e2e_test.cpp).
constexpr int64_t kNoStaleHalt = 5'000'000'000;


void Write(MotionControlCmds& r, const Pose& p, const std::array<double, 6>& v = {}) {
  std::lock_guard<std::mutex> lock(r.mtx);
  r.pose = p;
  r.velocity = v;
  r.acceleration = {};
}

class DeviceLanE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& t = timing_;
    t.loop = RealTime() ? korvel::vyt::detail::LoopTiming::kRealtime : korvel::vyt::detail::LoopTiming::kPlainThreads;
    t.fault_clear_timeout_sec = 2;
    spdlog::set_level(spdlog::level::info);
  }
  virtual bool RealTime() const { return false; }

  korvel::vyt::detail::FrameTiming timing_;  // every controller of the test gets it
};

}  // namespace

// One source, two executables: the real-time test takes CPU 1 exclusively
// and is built apart (KORVEL_DEVICE_RT).
#ifndef KORVEL_DEVICE_RT

namespace {

// The largest difference of two poses' positions (m).
double PosDiff(const Pose& a, const Pose& b) {
  double d = 0;
  for (int i = 0; i < 3; ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

}  // namespace

// Start's checks come before any robot is switched; a null record is refused
// the same way; a record never written halts the loop without reaching the
// robot.
TEST_F(DeviceLanE2E, DEV_100_StartChecksAndUnwrittenRecord) {
  const std::string a = Sn("S1a"), b = Sn("S1b");
  SimProcess sim(SimProcess::NoLateLimit({"--robot", a, "--robot", b}));
  DeviceTeleopLan ctrl({a, b}, kLo);
  DeviceSeam::Configure(ctrl, {timing_, kNoStaleHalt});
  auto r0 = std::make_shared<MotionControlCmds>(), r1 = std::make_shared<MotionControlCmds>();
  EXPECT_EQ(Thrown([&] { ctrl.Start({r0, r1}); }),
            "logic_error: [korvel::vyt::DeviceTeleopLan::Start] Initialization sequence has not "
            "been triggered yet");
  ctrl.Init();
  EXPECT_EQ(sim.Mode(a), 8);
  const std::string count =
      "logic_error: [korvel::vyt::DeviceTeleopLan::Start] Number of MotionControlCmds does not "
      "match number of connected robots";
  EXPECT_EQ(Thrown([&] { ctrl.Start({r0}); }), count);
  EXPECT_EQ(Thrown([&] { ctrl.Start({r0, r1, r0}); }), count);
  EXPECT_EQ(Thrown([&] { ctrl.Start({}); }), count);
  EXPECT_EQ(Thrown([&] { ctrl.Start({r0, nullptr}); }),
            "invalid_argument: [korvel::vyt::DeviceTeleopLan::Start] Input parameter [cmds] holds a "
            "null record at index [1]");
  EXPECT_EQ(sim.Mode(a), 8) << "no robot switched";
  EXPECT_EQ(sim.Mode(b), 8) << "no robot switched";
  EXPECT_EQ(DeviceSeam::Records(ctrl), 0u);

  // r1 was never written (quaternion 0, 0, 0, 0): the first cycle of robot 1
  // fails by the step rule and nothing reaches either robot afterwards.
  r0->zero();
  Write(*r0, ctrl.robot_states(0).tcp_pose);
  ctrl.Start({r0, r1});
  EXPECT_TRUE(WaitFor([&] { return !DeviceSeam::Started(ctrl); }, 10000ms));
  EXPECT_FALSE(DeviceSeam::Initialized(ctrl));
  EXPECT_TRUE(Quiet([&] { return sim.Commands(a); }));
  EXPECT_EQ(sim.Commands(b), 0) << "the invalid record never reached robot 1";
  const long a_commands = sim.Commands(a);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sim.Commands(a), a_commands) << "robot 0 halted too";
  EXPECT_EQ(Thrown([&] { ctrl.SetRobotMaxContactWrench(0, {1, 1, 1, 1, 1, 1}); }),
            "logic_error: [korvel::vyt::DeviceTeleopLan::SetRobotMaxContactWrench] Teleoperation "
            "control loop is not started yet");
  ctrl.Stop();
  EXPECT_TRUE(WaitFor([&] { return sim.Mode(a) == 1 && sim.Mode(b) == 1; }, 10000ms));
  EXPECT_EQ(Thrown([&] { ctrl.Stop(); }),
            "logic_error: [korvel::zum::Scheduler::Stop] Tasks not started");
}

// A writer thread moves robot 1's record; the robot follows it while robot 0
// holds, also after the caller dropped its references to the records. A
// NaN written later halts every robot before it reaches one.
TEST_F(DeviceLanE2E, DEV_101_FollowsARecordWrittenFromAnotherThread) {
  const std::string a = Sn("F1a"), b = Sn("F1b");
  SimProcess sim(SimProcess::NoLateLimit({"--robot", a, "--robot", b}));
  DeviceTeleopLan ctrl({a, b}, kLo);
  DeviceSeam::Configure(ctrl, {timing_, kNoStaleHalt});
  ctrl.Init();
  const Pose start0 = ctrl.robot_states(0).tcp_pose, start1 = ctrl.robot_states(1).tcp_pose;
  auto r0 = std::make_shared<MotionControlCmds>(), r1 = std::make_shared<MotionControlCmds>();
  Write(*r0, start0);
  Write(*r1, start1);
  ctrl.Start({r0, r1});
  EXPECT_EQ(sim.Mode(a), 9);
  EXPECT_EQ(sim.Mode(b), 9);

  // Setters on the running loop.
  EXPECT_EQ(Thrown([&] { ctrl.SetRobotMaxContactWrench(0, {50, 50, 50, 10, 10, 10}); }), "none");
  EXPECT_EQ(Thrown([&] { ctrl.SetRobotMaxContactWrench(0, {50, -1, 50, 10, 10, 10}); }),
            "invalid_argument: [korvel::vyt::DeviceTeleopLan::SetRobotMaxContactWrench] Input "
            "parameter [max_wrench] contains negative value");
  // No value that is not finite: an infinite limit would pass the robot's
  // own check as no limit at all.
  for (const double bad : {std::nan(""), double{INFINITY}, -double{INFINITY}}) {
    for (const std::size_t at : {std::size_t{1}, std::size_t{5}}) {
      std::array<double, 6> w{50, 50, 50, 10, 10, 10};
      w[at] = bad;
      EXPECT_EQ(Thrown([&] { ctrl.SetRobotMaxContactWrench(0, w); }),
                "invalid_argument: [korvel::vyt::DeviceTeleopLan::SetRobotMaxContactWrench] Input "
                "parameter [max_wrench] contains value outside the valid range")
          << bad << " at " << at;
    }
  }
  EXPECT_EQ(Thrown([&] { ctrl.SetRobotMaxContactWrench(2, {1, 1, 1, 1, 1, 1}); }),
            "invalid_argument: [korvel::vyt::DeviceTeleopLan::SetRobotMaxContactWrench] Input "
            "parameter [idx] is outside the valid range");
  EXPECT_EQ(Thrown([&] { ctrl.SetNullSpacePostures(1, {0.1, 0.2}); }),
            "invalid_argument: [korvel::vyt::DeviceTeleopLan::SetNullSpacePostures] Size of input "
            "vector [ref_positions] does not match robot DoF");
  EXPECT_EQ(Thrown([&] { ctrl.robot_states(2); }),
            "invalid_argument: [korvel::vyt::DeviceTeleopLan::robot_states] Input parameter [idx] "
            "is outside the valid range");

  // The writer owns the only other reference; the test drops its own.
  std::weak_ptr<MotionControlCmds> w0 = r0, w1 = r1;
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  // Like an operator's device, the record keeps within 2 cm of the robot
  // (on a busy host the simulated robot may stall; a record further than
  // a step from it would be held, not followed).
  std::thread writer([rec = r1, start1, &stop, &written, &ctrl] {
    auto next = std::chrono::steady_clock::now();
    for (int k = 0; !stop.load(); ++k) {
      const double s = std::min(1.0, k / 800.0);  // 0.8 s ramp of 5 cm along x
      Pose p = start1;
      p[0] += 0.05 * s;
      p[0] = std::min(p[0], ctrl.robot_states(1).tcp_pose[0] + 0.02);
      Write(*rec, p, {s < 1.0 ? 0.0625 : 0.0, 0, 0, 0, 0, 0});
      written.store(k);
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
  });
  r0.reset();
  r1.reset();
  EXPECT_FALSE(w0.expired()) << "the controller keeps the records";
  Pose goal = start1;
  goal[0] += 0.05;
  // A hang guard only: on a busy host the simulated time may run behind.
  EXPECT_TRUE(WaitFor([&] { return PosDiff(ctrl.robot_states(1).tcp_pose, goal) < 1e-3; }, 30000ms))
      << "robot 1 reached " << ctrl.robot_states(1).tcp_pose[0] << " for " << goal[0];
  EXPECT_LT(PosDiff(ctrl.robot_states(0).tcp_pose, start0), 1e-3) << "robot 0 held";
  EXPECT_TRUE(DeviceSeam::Started(ctrl));
  stop = true;
  writer.join();

  // A NaN in a record fails the cycle; nothing more is streamed to any robot.
  auto rec1 = w1.lock();
  ASSERT_TRUE(rec1);
  Pose bad = goal;
  bad[1] = std::nan("");
  Write(*rec1, bad);
  EXPECT_TRUE(WaitFor([&] { return !DeviceSeam::Started(ctrl); }, 10000ms));
  EXPECT_TRUE(Quiet([&] { return sim.Commands(a) + sim.Commands(b); }));
  const long na = sim.Commands(a), nb = sim.Commands(b);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sim.Commands(a), na);
  EXPECT_EQ(sim.Commands(b), nb);
  EXPECT_EQ(sim.Status(b)["rejected"], "0") << "no non-finite command reached the robot";
  ctrl.Stop();
  rec1.reset();
  EXPECT_FALSE(w1.expired()) << "Stop keeps the records";
}

#else  // KORVEL_DEVICE_RT

// One robot's failure (its e-stop pressed) halts the other robot's streaming
// as well, on the real scheduler; Stop still stops the robot after the
// failing one and the loop.
class DeviceLanRealTime : public DeviceLanE2E {
 protected:
  bool RealTime() const override { return true; }
};

TEST_F(DeviceLanRealTime, DEV_102_OneRobotsFailureHaltsAllOnTheScheduler) {
  const std::string a = Sn("R1a"), b = Sn("R1b");
  SimProcess sim(SimProcess::NoLateLimit({"--robot", a, "--robot", b}));
  DeviceTeleopLan ctrl({a, b}, kLo);
  DeviceSeam::Configure(ctrl, {timing_, kNoStaleHalt});
  ctrl.Init();
  auto r0 = std::make_shared<MotionControlCmds>(), r1 = std::make_shared<MotionControlCmds>();
  Write(*r0, ctrl.robot_states(0).tcp_pose);
  Write(*r1, ctrl.robot_states(1).tcp_pose);
  ctrl.Start({r0, r1});
  EXPECT_TRUE(DeviceSeam::LoopRunning(ctrl));
  EXPECT_TRUE(WaitFor([&] { return sim.Commands(a) > 200 && sim.Commands(b) > 200; }, 10000ms));
  sim.Ok(a + " estop press");
  EXPECT_TRUE(WaitFor([&] { return !DeviceSeam::Started(ctrl); }, 10000ms));
  EXPECT_TRUE(Quiet([&] { return sim.Commands(b); }));
  const long nb = sim.Commands(b);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sim.Commands(b), nb) << "robot 1 halted with robot 0";
  EXPECT_EQ(DeviceSeam::StepFailures(ctrl) >= 1, true);
  const auto stats = DeviceSeam::TaskStats(ctrl);
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].task_name, "StepTeleop[0]");
  EXPECT_GT(stats[0].count, 100u);
  // Stop tries every robot: robot 0 cannot stop with its e-stop pressed,
  // robot 1 after it still goes back to IDLE, the loop stops, and then the
  // first failure is thrown, naming its robot.
  EXPECT_EQ(Thrown([&] { ctrl.Stop(); }),
            "runtime_error: [korvel::zum::Robot::Stop] Failed to stop the robot [" + a + "]: robot's e-stop is pressed");
  EXPECT_TRUE(WaitFor([&] { return sim.Mode(b) == 1; }, 10000ms));
  EXPECT_FALSE(DeviceSeam::LoopRunning(ctrl));
}

#endif  // KORVEL_DEVICE_RT
