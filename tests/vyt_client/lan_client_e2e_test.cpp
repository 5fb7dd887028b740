// The transparent LAN client end to end over DDS against the simulated robot
// in another process (korvel_sim_robot, scripted through its standard input).
// The 1 ms cycle runs on a plain thread here; the controller runs it on its
// real-time task.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "tests/robot/log_capture.h"
#include "tests/common/sim.h"
#include "tests/vyt_client/fault_e2e_util.h"
#include "tests/robot/robot_test_util.h"
#include "vyt_client/client_support.h"
#include "vyt_client/transparent_lan_client.h"
#include "tests/common/bounds.h"

using korvel::vyt_client::TransparentLANClient;
using korvel_test::Loopback;
using korvel_test::Thrown;
using korvel_test::WaitFor;
using namespace std::chrono_literals;

namespace {

using Sim = korvel_test::Sim;

// Calls Step() every 1 ms while it lives.
class Cycler {
 public:
  explicit Cycler(TransparentLANClient& c) : client_(c), thread_([this] { Run(); }) {}
  ~Cycler() {
    stop_.store(true);
    thread_.join();
  }
  long cycles() const { return cycles_.load(); }

 private:
  void Run() {
    auto next = std::chrono::steady_clock::now();
    while (!stop_.load()) {
      next += 1ms;
      std::this_thread::sleep_until(next);
      client_.Step();
      cycles_.fetch_add(1);
    }
  }
  TransparentLANClient& client_;
  std::atomic<bool> stop_{false};
  std::atomic<long> cycles_{0};
  std::thread thread_;
};

long Accepted(Sim& sim, const std::string& serial) { return std::stol(sim.Status(serial)["commands"]); }

}  // namespace

TEST(TransparentLanClient, ConstructionRefusalsComeBeforeAnyRobot) {
  const auto level = spdlog::get_level();
  EXPECT_EQ(Thrown([] { TransparentLANClient c("Lyra7-TLAN1", "Lyra7-TLAN2", {"127.0.0.1", "192.168.2.300"}); }),
            "invalid_argument: [korvel::vyt::TransparentCartesianTeleopLAN] Invalid IPv4 address in "
            "network_interface_whitelist.");
  EXPECT_EQ(spdlog::get_level(), level);
  // A robot that does not answer: the robot client's error, re-tagged, and
  // the log level the constructor found.
  const std::string text = Thrown([] { TransparentLANClient c("Lyra7-TLANX0", "Lyra7-TLANX1", Loopback()); });
  EXPECT_EQ(text.rfind("runtime_error: [korvel::vyt::TransparentCartesianTeleopLAN]", 0), 0u) << text;
  EXPECT_EQ(spdlog::get_level(), level);

  // Only seven-joint arms are driven.
  korvel::zum::RobotInfo info;
  info.model_name = "Lyra7";
  info.DoF_m = 6;
  info.DoF = 6;
  info.q_min.assign(6, -1);
  info.q_max.assign(6, 1);
  info.dq_max.assign(6, 1);
  EXPECT_EQ(Thrown([&] { korvel::vyt_client::CheckArmShape(info, "[T]"); }),
            "logic_error: [T] Lyra7 with 6 arm joints and 0 external axes is not supported.");
}

TEST(TransparentLanClient, BringUpSettersCycleAndARobotFaultMidRun) {
  const std::string tok = korvel_test::UniqueToken();
  const std::string leader = "Lyra7-TLANL" + tok, follower = "Lyra7-TLANF" + tok;
  Sim sim({"--robot", leader, "--robot", follower});
  auto client = std::make_shared<TransparentLANClient>(leader, follower, Loopback());
  client->SetOperationalPollPeriodForTest(0.05);
  EXPECT_EQ(spdlog::get_level(), spdlog::level::info);

  // Before Init and Start.
  EXPECT_EQ(Thrown([&] { client->Start(); }),
            "logic_error: [korvel::vyt::TransparentCartesianTeleopLAN::Start] Initialization sequence has not been "
            "triggered yet");
  EXPECT_EQ(Thrown([&] { client->Engage(true); }),
            "logic_error: [korvel::vyt::TransparentCartesianTeleopLAN::Engage] Start has not been triggered yet");
  EXPECT_FALSE(client->is_engaged());
  EXPECT_EQ(Thrown([&] { client->SetFollowerCartStiff(0.5); }),
            "logic_error: [korvel::vyt::TransparentCartesianTeleopLAN::SetFollowerCartStiff] Initialization "
            "sequence has not been triggered yet");
  EXPECT_EQ(Thrown([&] { client->SetLeaderMaxContactWrench({}); }),
            "logic_error: [korvel::vyt::TransparentCartesianTeleopLAN::SetLeaderMaxContactWrench] Teleoperation "
            "control loop is not started yet");
  for (double bad : {-0.1, 3.1, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(Thrown([&] { client->SetWrenchFeedbackScalingFactor(bad); }),
              "invalid_argument: [korvel::vyt::TransparentCartesianTeleopLAN::SetWrenchFeedbackScalingFactor] Input "
              "scale outside the valid range (0 ~ 3.000000)");
  }
  client->SetWrenchFeedbackScalingFactor(3.0);
  client->SetWrenchFeedbackScalingFactor(0.0);
  EXPECT_EQ(client->wrench_feedback_scale_value(), 0.0);
  client->SetWrenchFeedbackScalingFactor(1.0);
  EXPECT_EQ(Thrown([&] { client->SetRepulsiveForce({{std::nan(""), 0, 0}}, true); }),
            "invalid_argument: [korvel::vyt::TransparentCartesianTeleopLAN::SetRepulsiveForce] Input force must be "
            "finite.");
  korvel::vyt::AxisLock lock;
  lock.coord = korvel::vyt::TCP;
  lock.lock_trans_axis = {{true, false, false}};
  client->SetLocalAxisLockCmd(lock);
  EXPECT_EQ(client->GetLocalAxisLockState().coord, korvel::vyt::TCP);
  EXPECT_TRUE(client->GetLocalAxisLockState().lock_trans_axis[0]);
  client->SetLocalAxisLockCmd(korvel::vyt::AxisLock());

  // This VM's pauses make the robots report late commands now and then;
  // the test is about the fault below, not about those.
  client->leader_robot->SetTimelinessFailureLimit(1000);
  client->follower_robot->SetTimelinessFailureLimit(1000);
  // This loaded test host holds a healthy robot's samples up for longer than
  // the 50 ms stale bound now and then; this test is not about that.
  client->Configure(korvel_test::Bounds(10'000'000'000, 10'000'000'000));
  // The capture becomes the default logger before the cycle thread starts
  // and stays until it has ended: swapping spdlog's default logger while
  // another thread logs is a race.
  korvel_test::LogCapture log;
  spdlog::set_level(spdlog::level::info);
  Cycler cycler(*client);
  // Bring-up: both robots enabled, zeroed, in RT_CARTESIAN_MOTION_FORCE.
  client->Init(true);
  EXPECT_TRUE(client->initialized.load());
  EXPECT_EQ(spdlog::get_level(), spdlog::level::info);
  for (const auto& sn : {leader, follower}) EXPECT_EQ(sim.Status(sn)["mode"], "9") << sn;
  EXPECT_EQ(Thrown([&] { client->SetFollowerCartStiff(1.5); }),
            "invalid_argument: [korvel::vyt::TransparentCartesianTeleopLAN::SetFollowerCartStiff] Input scale "
            "outside the valid range (0,1].");
  EXPECT_EQ(spdlog::get_level(), spdlog::level::info);  // put back on the failing path too
  EXPECT_EQ(Thrown([&] { client->SetFollowerCartStiff(std::nan("")); }).rfind("invalid_argument: ", 0), 0u);
  client->SetFollowerCartStiff(1.0);

  // Running: both robots are streamed every cycle; the follower holds its
  // pose until engaged.
  const long l0 = Accepted(sim, leader), f0 = Accepted(sim, follower);
  client->Start();
  EXPECT_FALSE(client->stopped());
  client->Engage(true);
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(client->stopped());
  EXPECT_GT(Accepted(sim, leader) - l0, 100);
  EXPECT_GT(Accepted(sim, follower) - f0, 100);
  client->SetLeaderNullSpacePosture({0.0, 0.35, 0.0, 1.3, 0.0, 0.9, 0.0});
  client->SetFollowerMaxContactWrench({{50, 50, 50, 10, 10, 10}});

  // A fault on the leader: the cycle stops the pair at once, says so once
  // (not every millisecond), and streams nothing more.
  {
    log.Clear();
    sim.Cmd(leader + " fault");
    ASSERT_TRUE(WaitFor([&] { return client->stopped(); }, 3000ms));
    EXPECT_FALSE(client->initialized.load());
    std::this_thread::sleep_for(100ms);
    // The first check of the cycle to see the fault names it (which one
    // depends on what reached the client first: the robot's status, its
    // mode, or a refused command), then one line of advice; nothing more.
    int warnings = 0;
    std::string seen;
    for (const auto& line : log.Lines()) {
      // A busy host may add the cycle's "time cost" warning; it is not about
      // the fault.
      if (line.first == spdlog::level::warn && line.second.rfind("[korvel::vyt::TransparentCartesianTeleopLAN]", 0) == 0 &&
          line.second.find("] time cost: ") == std::string::npos) {
        ++warnings;
        seen += line.second + "\n";
      }
    }
    EXPECT_EQ(warnings, 2) << seen;
    EXPECT_EQ(log.Count("[korvel::vyt::TransparentCartesianTeleopLAN] Please reinitialize and start again."), 1)
        << seen;
  }
  const long after = Accepted(sim, follower);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Accepted(sim, follower), after);
  EXPECT_TRUE(client->is_engaged());  // engagement survives until changed
  EXPECT_EQ(client->fault(), std::make_pair(true, false));
  EXPECT_TRUE(client->any_fault());

  // Stop with the leader faulted: the follower is stopped all the same, then
  // the leader's failure is reported; the log level is back.
  EXPECT_EQ(Thrown([&] { client->Stop(); }),
            "runtime_error: [korvel::vyt::TransparentCartesianTeleopLAN::Stop] Failed to stop the robot [" + leader +
                "]: robot is in fault");
  EXPECT_EQ(sim.Status(follower)["mode"], "1");
  EXPECT_TRUE(client->stopped());
  EXPECT_EQ(spdlog::get_level(), spdlog::level::info);
  // Init clears the fault and brings the pair back, still engaged.
  client->Init(false);
  client->Start();
  EXPECT_TRUE(client->is_engaged());
  const long l1 = Accepted(sim, leader);
  std::this_thread::sleep_for(200ms);
  EXPECT_GT(Accepted(sim, leader) - l1, 50);
  EXPECT_FALSE(client->stopped());
  // Init on a running pair stops its stream first; the pair then waits for
  // Start.
  client->Init(true);
  EXPECT_TRUE(client->stopped());
  EXPECT_TRUE(client->initialized.load());
  const long l2 = Accepted(sim, leader);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Accepted(sim, leader), l2);
  client->Stop();
  for (const auto& sn : {leader, follower}) EXPECT_EQ(sim.Status(sn)["mode"], "1") << sn;
  EXPECT_GT(cycler.cycles(), 500);
}

// The client's bring-up, one robot at a time: the lines of a first Init, an
// operational robot left as it is by the next, and a pressed e-stop that ends
// Init at once (the client does not wait for the operator).
TEST(TransparentLanClient, BringUpLinesOperationalRobotsAndAPressedEStop) {
  const std::string tok = korvel_test::UniqueToken();
  const std::string leader = "Lyra7-TLANBL" + tok, follower = "Lyra7-TLANBF" + tok;
  Sim sim({"--robot", leader, "--robot", follower});
  auto client = std::make_shared<TransparentLANClient>(leader, follower, Loopback());
  client->SetOperationalPollPeriodForTest(0.05);
  client->leader_robot->SetTimelinessFailureLimit(1000);
  client->follower_robot->SetTimelinessFailureLimit(1000);
  client->Configure(korvel_test::Bounds(10'000'000'000, 10'000'000'000));
  const std::string init = "[korvel::vyt::TransparentCartesianTeleopLAN::Init] ";
  korvel_test::LogCapture log;
  spdlog::set_level(spdlog::level::info);
  Cycler cycler(*client);
  auto logged = [&](spdlog::level::level_enum level, const std::string& text) {
    for (const auto& l : log.Lines()) {
      if (l.first == level && l.second == text) return true;
    }
    return false;
  };

  client->Init(true);
  // The follower (the remote robot) first, then the leader; each zeroed.
  for (const auto& text : {init + "Enabling follower robot " + follower + " ...",
                           init + "Follower robot " + follower + " is now enabled",
                           init + "Enabling leader robot " + leader + " ...",
                           init + "leader robot " + leader + " is now enabled", init + leader + " sensor zeroing complete",
                           init + follower + " sensor zeroing complete"}) {
    EXPECT_TRUE(logged(spdlog::level::info, text)) << text;
  }
  EXPECT_EQ(spdlog::get_level(), spdlog::level::info);

  log.Clear();
  client->Init(false);
  EXPECT_TRUE(logged(spdlog::level::info, init + "Follower robot " + follower + " is already operational"));
  EXPECT_TRUE(logged(spdlog::level::info, init + "Leader robot " + leader + " is already operational"));
  client->Stop();

  ASSERT_EQ(sim.Cmd(follower + " estop press").rfind("ok", 0), 0u);
  ASSERT_TRUE(WaitFor(
      [&] { return !client->follower_robot->estop_released() && !client->follower_robot->operational(); }, 20s));
  log.Clear();
  EXPECT_EQ(Thrown([&] { client->Init(true); }),
            "runtime_error: " + init + "E-stop of follower robot [" + follower + "] has not been released");
  EXPECT_TRUE(logged(spdlog::level::err, "remote estop not released"));
  EXPECT_FALSE(client->initialized.load());
  EXPECT_EQ(spdlog::get_level(), spdlog::level::info);
}

// This process held up for 2 s while the operator's force kept asking the
// bodies to move, then its loop running the missed steps back to back, as
// the 1 ms scheduler does after such a stop: the bodies advance no faster
// than the clock, so both arms go on at the pace they had instead of
// covering the 2 s in the few ms of the burst. The steps run on this thread.
TEST(TransparentLanClient, AHeldUpLoopGoesOnAtThePairsPaceWhenItCatchesUp) {
  const std::string tok = korvel_test::UniqueToken();
  const std::string leader = "Lyra7-TLANHL" + tok, follower = "Lyra7-TLANHF" + tok;
  Sim sim({"--robot", leader, "--late-commands", "off", "--robot", follower, "--late-commands", "off"});
  korvel_test::LogCapture log;
  auto client = std::make_shared<TransparentLANClient>(leader, follower, Loopback());
  client->SetOperationalPollPeriodForTest(0.05);
  // Not a test of the robots' pace: a loaded host may hold their samples up.
  client->Configure(korvel_test::Bounds(10'000'000'000, 10'000'000'000));
  client->leader_robot->SetTimelinessFailureLimit(1000000);
  client->follower_robot->SetTimelinessFailureLimit(1000000);
  client->Init(true);
  client->Start();
  client->Engage(true);

  // Steps every 1 ms for `ms`; `each` after every step.
  auto step_for = [&](std::chrono::milliseconds ms, const std::function<void()>& each) {
    auto next = std::chrono::steady_clock::now();
    const auto end = next + ms;
    while (std::chrono::steady_clock::now() < end) {
      next += 1ms;
      std::this_thread::sleep_until(next);
      client->Step();
      if (each) each();
    }
  };
  // The faster of the two arms.
  auto speed = [&] {
    return std::max(korvel_test::TcpSpeed(*client->leader_robot), korvel_test::TcpSpeed(*client->follower_robot));
  };
  auto tcp = [&](const std::string& sn) {
    const std::vector<double> v = sim.Tcp(sn);
    return Eigen::Vector3d(v.at(0), v.at(1), v.at(2));
  };

  // A steady 2 N from the operator: the bodies settle at a few cm/s. Their
  // pace is the leader's average speed over 500 ms (the TCP speeds the
  // robots report scatter on a loaded host).
  client->SetRepulsiveForce({{0.0, 2.0, 0.0}}, true);
  step_for(1000ms, nullptr);
  const Eigen::Vector3d n0 = tcp(leader);
  const auto tn = std::chrono::steady_clock::now();
  step_for(500ms, nullptr);
  const double pace = (tcp(leader) - n0).norm() / std::chrono::duration<double>(std::chrono::steady_clock::now() - tn).count();
  ASSERT_GT(pace, 0.01) << "the arms did not move";

  // Held up, then 2000 steps back to back, then on at 1 ms.
  std::this_thread::sleep_for(2000ms);
  const Eigen::Vector3d l0 = tcp(leader), f0 = tcp(follower);
  const auto t0 = std::chrono::steady_clock::now();
  double peak = 0.0;
  for (int i = 0; i < 2000; ++i) {
    client->Step();
    peak = std::max(peak, speed());
  }
  const double burst_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  step_for(300ms, [&] { peak = std::max(peak, speed()); });
  const double travel = std::max((tcp(leader) - l0).norm(), (tcp(follower) - f0).norm());
  const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("[ figures ] arms at %.3f m/s before the stop; after it: the burst took %.0f ms, peak %.3f m/s, "
              "%.1f mm in %.0f ms (at the pace: %.1f mm)\n",
              pace, burst_s * 1e3, peak, travel * 1e3, elapsed_s * 1e3, pace * elapsed_s * 1e3);
  // At their pace: what the bodies cover in the time that passed, plus the
  // 20 ms the loop may make up, with half as much again for the arms' own
  // lag; far below the 2 s of the stop on top. No arm speeds up to cover it.
  EXPECT_LT(travel, 1.5 * pace * (elapsed_s + 0.02) + 0.002);
  EXPECT_LT(peak, 4.0 * pace + 0.1);
  EXPECT_TRUE(client->is_engaged()) << "the pair was disengaged";
  EXPECT_EQ(korvel_test::LinesContaining(log, "from its TCP"), 0);
  EXPECT_FALSE(client->stopped());
  client->SetRepulsiveForce({{0.0, 0.0, 0.0}}, true);
  step_for(300ms, nullptr);
  client->Stop();
  if (HasFailure()) korvel_test::PrintWarnings(log);
}
