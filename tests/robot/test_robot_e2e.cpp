// The robot client end to end against the simulated robot, which runs in a
// child process (korvel_sim_robot) scripted through its standard input.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/sim.h"
#include "tests/robot/robot_test_util.h"
#include "zum/robot.h"
#include "zum/zum_impl/zum_client.h"

using korvel::zum::Mode;
using korvel::zum::OperationalStatus;
using korvel::zum::Robot;
using korvel_test::Loopback;
using korvel_test::WaitFor;
using korvel_test::ThrownText;
using korvel_test::Seconds;
using namespace std::chrono_literals;

namespace {

using korvel_test::Numbers;

// One simulator process hosting the given robots; it must end cleanly.
class Sim : public korvel_test::Sim {
 public:
  using korvel_test::Sim::Sim;
  ~Sim() {
    if (!stopped_) Quit();
  }
  // Ends the simulator process (every robot it hosts goes silent at once).
  void Quit() {
    stopped_ = true;
    EXPECT_EQ(korvel_test::Sim::Quit(), 0) << "simulator exit status";
  }

 private:
  bool stopped_ = false;
};

std::string Token() { return korvel_test::UniqueToken(); }

// Streams `target(t)` at 1 kHz from its own thread until stopped; counts the
// calls and the timeliness refusals.
class Streamer {
 public:
  using Target = std::function<std::vector<double>(double)>;

  Streamer(Robot& robot, Target target) : robot_(robot), target_(std::move(target)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Streamer() { Stop(); }

  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  int sent() const { return sent_.load(); }
  int timeliness_refusals() const { return timeliness_.load(); }
  const std::string& other_error() const { return other_error_; }

 private:
  void Run() {
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    const std::vector<double> zeros(robot_.info().DoF, 0.0);
    while (!stop_.load()) {
      next += 1ms;
      std::this_thread::sleep_until(next);
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      try {
        robot_.StreamJointPosition(target_(t), zeros, zeros);
        sent_.fetch_add(1);
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()) == "[korvel::zum::Robot] Timeliness failure counter has reached limit") {
          timeliness_.fetch_add(1);
        } else {
          other_error_ = e.what();
          return;
        }
      } catch (const std::exception& e) {
        other_error_ = e.what();
        return;
      }
    }
  }

  Robot& robot_;
  Target target_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::atomic<int> timeliness_{0};
  std::string other_error_;
  std::thread thread_;
};

void EnableAndWait(Robot& robot) {
  robot.Enable();
  ASSERT_TRUE(WaitFor([&] { return robot.operational(); }, 10000ms));
}

// Notes when the client last received a state sample (the robot-clock stamp
// changes with every sample), so that a link loss can be timed from it.
class SampleWatch {
 public:
  explicit SampleWatch(const Robot& robot) : robot_(robot), thread_([this] { Run(); }) {}
  ~SampleWatch() {
    stop_.store(true);
    thread_.join();
  }

  // Seconds since the last sample arrived.
  double SinceLast() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Seconds(last_);
  }

 private:
  void Run() {
    auto stamp = robot_.states().server_time;
    while (!stop_.load()) {
      std::this_thread::sleep_for(1ms);
      const auto now = robot_.states().server_time;
      if (now != stamp) {
        stamp = now;
        std::lock_guard<std::mutex> lock(mutex_);
        last_ = std::chrono::steady_clock::now();
      }
    }
  }

  const Robot& robot_;
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The client reports the link down at its 21st 50 ms poll without a state
// sample: never before 1 s after the last one, and within 2.5 s of it even
// on a busy host (a link-quiet limit of several seconds fails this).
constexpr double kLinkDownAfterAtLeast = 1.0;
constexpr double kLinkDownWithin = 2.5;

}  // namespace

TEST(RobotE2E, ConnectReadSuperviseAndDisconnect) {
  const std::string tok = Token();
  const std::string serial = "Lyra7-" + tok, lite_serial = "Lyra7S-" + tok;
  Sim sim({"--robot", serial, "--robot", lite_serial});
  const int threads = korvel_test::ThreadCount();
  {
    // The underscore form names the same robot.
    Robot robot("Lyra7_" + tok, Loopback());
    EXPECT_TRUE(robot.connected());
    EXPECT_FALSE(robot.lite());
    const auto info = robot.info();
    EXPECT_EQ(info.serial_number, serial);
    EXPECT_EQ(info.model_name, "Lyra7");
    EXPECT_EQ(info.software_version, "v1.8");
    EXPECT_EQ(info.DoF, 7u);
    EXPECT_EQ(info.DoF_e, 0u);
    EXPECT_EQ(info.K_q_nom, korvel::zum::kJointStiffNomA);
    EXPECT_EQ(info.K_x_nom, (std::array<double, 6>{10000, 10000, 10000, 1500, 1500, 1500}));
    ASSERT_EQ(info.q_max.size(), 7u);
    for (size_t i = 0; i < 7; ++i) EXPECT_LT(info.q_min[i], info.q_max[i]);

    // States agree with what the simulator reports.
    auto st = sim.Status(serial);
    const std::vector<double> q = Numbers(st["q"]);
    const auto s = robot.states();
    ASSERT_EQ(s.link_position.size(), 7u);
    for (size_t i = 0; i < 7; ++i) EXPECT_NEAR(s.link_position[i], q[i], 1e-3);
    double qn = 0;
    for (int i = 3; i < 7; ++i) qn += s.flange_pose[i] * s.flange_pose[i];
    EXPECT_NEAR(qn, 1.0, 1e-4);
    EXPECT_EQ(robot.operational_status(), OperationalStatus::NOT_ENABLED);
    EXPECT_FALSE(robot.operational());
    EXPECT_TRUE(robot.estop_released());
    EXPECT_EQ(robot.mode(), Mode::IDLE);
    EXPECT_TRUE(robot.stopped());
    EXPECT_FALSE(robot.busy());

    // A wrench at the TCP along world axes comes back in world axes.
    sim.Ok(serial + " wrench 10 -4 2 0.5 0 -1");
    ASSERT_TRUE(WaitFor([&] { return std::fabs(robot.states().ext_wrench_in_world[0] - 10) < 0.05; },
                        10000ms));
    const auto w = robot.states();
    const std::array<double, 6> expect{10, -4, 2, 0.5, 0, -1};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(w.ext_wrench_in_world[i], expect[i], 0.05) << i;
    sim.Ok(serial + " external clear");

    sim.Ok(serial + " program_running on");
    sim.Ok(serial + " digital_input 3 1");
    EXPECT_TRUE(WaitFor([&] { return robot.busy() && robot.digital_inputs()[3]; }, 10000ms));

    // Heartbeats every 50 ms: never more often (each follows a 50 ms sleep),
    // and, over two seconds, at least every 200 ms even when a busy host
    // holds the client's thread back.
    const auto w0 = std::chrono::steady_clock::now();
    const long h0 = std::stol(sim.Status(serial)["heartbeats"]);
    std::this_thread::sleep_for(2000ms);
    const long h1 = std::stol(sim.Status(serial)["heartbeats"]);
    const double window = Seconds(w0);
    EXPECT_GE(h1 - h0, 10);
    EXPECT_LE(h1 - h0, static_cast<long>(window / 0.05) + 1) << "in " << window << " s";

    // Events of the robot's log reach the client.
    sim.Ok(serial + " event 2 1234 abc|c|p|r");
    ASSERT_TRUE(WaitFor(
        [&] {
          const auto log = robot.event_log();
          return !log.empty() && log.back().id == 1234;
        },
        10000ms));
    const auto ev = robot.event_log().back();
    EXPECT_EQ(ev.level, 2);
    EXPECT_EQ(ev.description, "abc");
    EXPECT_EQ(ev.recommended_actions, "r");

    {  // A lite client: no heartbeat, no connection flag.
      Robot lite(lite_serial, Loopback(), false, true);
      EXPECT_TRUE(lite.lite());
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(lite.connected());
      EXPECT_EQ(sim.Status(lite_serial)["heartbeats"], "0");
      EXPECT_EQ(lite.info().DoF, 7u);
    }

    // Link loss: down 1 to 2.5 s after the last state sample, up again when
    // states return. The samples stop after the command is sent, so the
    // lower bound holds from the command; the upper one is timed from the
    // last sample the client received.
    {
      SampleWatch watch(robot);
      const auto t0 = std::chrono::steady_clock::now();
      sim.Ok(serial + " link lost");
      ASSERT_TRUE(WaitFor([&] { return !robot.connected(); }, 10000ms));
      EXPECT_GE(Seconds(t0), kLinkDownAfterAtLeast);
      EXPECT_LE(watch.SinceLast(), kLinkDownWithin);
    }
    EXPECT_EQ(robot.mode(), Mode::IDLE);  // accessors keep answering
    sim.Ok(serial + " link up");
    EXPECT_TRUE(WaitFor([&] { return robot.connected(); }, 10000ms));
  }
  // Nothing of the client is left behind, and the heartbeat has stopped.
  EXPECT_TRUE(korvel_test::BackToBaseline(threads, 0));
  const std::string before = sim.Status(serial)["heartbeats"];
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sim.Status(serial)["heartbeats"], before);
}

TEST(RobotE2E, ConnectFailuresAreClearAndLeaveNothingRunning) {
  const std::string tok = Token();
  const std::string old_version = "Lyra7-V" + tok, unsupported = "Proto0-" + tok,
                    short_reply = "Lyra7-S" + tok, negative = "Lyra7-N" + tok,
                    absent = "Lyra7-A" + tok;
  Sim sim({"--robot", old_version, "--version", "v1.7", "--robot", unsupported, "--robot",
           short_reply, "--robot", negative});
  const int threads = korvel_test::ThreadCount();

  // No robot: the connect error after the product's 2 s wait.
  korvel::zum_impl::SetConnectWaitForTest(0.0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { Robot r(absent, Loopback()); }),
            "[korvel::zum::Robot] Failed to connect to [" + absent +
                "]. Please check that: a) Remote mode (Ethernet) is enabled on the target robot; b) "
                "Ethernet connection with the target robot is established; c) The specified serial "
                "number of the target robot is correct; d) No firewall is active or this ZUM program "
                "is whitelisted; e) ZUM version is compatible with the target robot's software version");
  EXPECT_GE(Seconds(t0), 2.0);
  EXPECT_LT(Seconds(t0), 10.0);
  // A whitelisted address that is on no interface of this host (one of
  // TEST-NET) is named as the likely cause; this host's own is not.
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { Robot r(absent, {"127.0.0.1", "192.0.2.1"}); }),
            "[korvel::zum::Robot] Failed to connect to [" + absent +
                "]. Please check that: a) Remote mode (Ethernet) is enabled on the target robot; b) "
                "Ethernet connection with the target robot is established; c) The specified serial "
                "number of the target robot is correct; d) No firewall is active or this ZUM program "
                "is whitelisted; e) ZUM version is compatible with the target robot's software version. The "
                "network interface whitelist names [192.0.2.1], which no interface of this host holds: name this "
                "host's address towards the robot, or none");
  EXPECT_EQ(korvel::zum_impl::AddressesNotOnThisHost({"192.0.2.1", "127.0.0.1", "198.51.100.7"}),
            (std::vector<std::string>{"192.0.2.1", "198.51.100.7"}));
  EXPECT_TRUE(korvel::zum_impl::AddressesNotOnThisHost({}).empty());
  korvel::zum_impl::SetConnectWaitForTest(20.0);
  EXPECT_TRUE(korvel_test::BackToBaseline(threads, 0));

  EXPECT_EQ(ThrownText<std::logic_error>([&] { Robot r(old_version, Loopback()); }),
            "[korvel::zum::Robot] Version of this client is incompatible with robot [" +
                old_version + "]");
  EXPECT_TRUE(korvel_test::BackToBaseline(threads, 0));

  // Model index 10 is refused only after the robot has been described.
  EXPECT_EQ(ThrownText<std::logic_error>([&] { Robot r(unsupported, Loopback()); }),
            "[korvel::zum::Robot] Unsupported robot model");
  EXPECT_EQ(sim.Requests(unsupported, 3), 1);
  EXPECT_EQ(sim.Requests(unsupported, 6), 1);
  EXPECT_TRUE(korvel_test::BackToBaseline(threads, 0));

  // A version reply without its text.
  sim.Ok(short_reply + " reply short 1 3");
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { Robot r(short_reply, Loopback()); }),
            "[korvel::zum::Robot] Failed to sync server version");
  EXPECT_TRUE(korvel_test::BackToBaseline(threads, 0));

  // Negative joint counts whose sum is right.
  sim.Ok(negative + " info_reply -1,8,7,1");
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { Robot r(negative, Loopback()); }),
            "[korvel::zum::Robot] Failed to obtain robot information");
  EXPECT_TRUE(korvel_test::BackToBaseline(threads, 0));
}

TEST(RobotE2E, EnableEstopFaultManualAndOutputs) {
  const std::string tok = Token();
  const std::string serial = "Lyra7-" + tok, medical = "Lyra7Med-" + tok;
  Sim sim({"--robot", serial, "--robot", medical});
  Robot robot(serial, Loopback());
  const std::string tag = "[korvel::zum::Robot::";

  // Power-on: not enabled, so no mode switch and no stop.
  EXPECT_EQ(robot.operational_status(), OperationalStatus::NOT_ENABLED);
  EXPECT_EQ(ThrownText<std::logic_error>([&] { robot.SwitchMode(Mode::RT_JOINT_POSITION); }),
            tag + "SwitchMode] Robot is not operational");
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { robot.Stop(); }),
            tag + "Stop] Failed to stop the robot");
  EnableAndWait(robot);
  EXPECT_EQ(robot.operational_status(), OperationalStatus::READY);

  // Emergency stop.
  sim.Ok(serial + " estop press");
  ASSERT_TRUE(WaitFor([&] { return robot.operational_status() == OperationalStatus::ESTOP_NOT_RELEASED; },
                      10000ms));
  EXPECT_FALSE(robot.estop_released());
  EXPECT_EQ(ThrownText<std::logic_error>([&] { robot.Enable(); }), tag + "Enable] E-stop is not released");
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { robot.Stop(); }), tag + "Stop] Failed to stop the robot");
  sim.Ok(serial + " estop release");
  ASSERT_TRUE(WaitFor([&] { return robot.operational_status() == OperationalStatus::NOT_ENABLED; }, 10000ms));
  EnableAndWait(robot);

  // Faults: a sticky one outlasts the wait, a normal one clears.
  sim.Ok(serial + " clear_fault_delay never");
  sim.Ok(serial + " fault");
  ASSERT_TRUE(WaitFor([&] { return robot.fault(); }, 10000ms));
  EXPECT_EQ(robot.operational_status(), OperationalStatus::FAULT);
  EXPECT_EQ(ThrownText<std::logic_error>([&] { robot.SwitchMode(Mode::RT_JOINT_POSITION); }),
            tag + "SwitchMode] Robot is not operational");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(robot.ClearFault(0));
  EXPECT_LT(Seconds(t0), 1.0);
  EXPECT_FALSE(robot.ClearFault(2));
  EXPECT_GE(Seconds(t0), 2.0);
  sim.Ok(serial + " clear_fault_delay 500");
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(robot.ClearFault(10));
  EXPECT_GE(Seconds(t0), 1.0);
  EXPECT_LT(Seconds(t0), 6.0);
  EXPECT_EQ(sim.Requests(serial, 2), 3);
  ASSERT_TRUE(WaitFor([&] { return robot.operational(); }, 10000ms));

  // Manual mode is not operational.
  sim.Ok(serial + " manual on");
  ASSERT_TRUE(WaitFor([&] { return robot.operational_status() == OperationalStatus::MANUAL_MODE; }, 10000ms));
  EXPECT_EQ(ThrownText<std::logic_error>([&] { robot.SwitchMode(Mode::RT_JOINT_POSITION); }),
            tag + "SwitchMode] Robot is not operational");
  sim.Ok(serial + " manual off");
  ASSERT_TRUE(WaitFor([&] { return robot.operational(); }, 10000ms));

  // Digital outputs: ports not named are sent as -1 and left alone.
  robot.SetDigitalOutputs({{0, false}, {17, true}});
  robot.SetDigitalOutputs({{3, true}});
  std::vector<double> expect(18, 0.0);
  expect[3] = expect[17] = 1.0;
  EXPECT_EQ(Numbers(sim.Status(serial)["outputs"]), expect);
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { robot.SetDigitalOutputs({{3, true}, {20, false}}); }),
            tag + "SetDigitalOutputs] Input map contains port index outside the valid range");
  EXPECT_EQ(sim.Requests(serial, 8), 2);

  // The other switches in IDLE.
  EXPECT_EQ(ThrownText<std::logic_error>([&] { robot.SetVelocityScale(150); }),
            tag + "SetVelocityScale] Robot is not in an applicable control mode");
  robot.LockExternalAxes(true);
  robot.SyncWithPositioner(false);
  robot.SetPassiveForceControl(true);
  EXPECT_EQ(sim.Requests(serial, 13), 1);
  EXPECT_EQ(sim.Requests(serial, 14), 1);
  EXPECT_EQ(sim.Requests(serial, 82), 1);
  EXPECT_EQ(ThrownText<std::logic_error>([&] { robot.Brake(true); }),
            tag + "Brake] This function is only available to medical robots");
  EXPECT_EQ(sim.Requests(serial, 9), 0);
  EXPECT_FALSE(robot.event_log().empty());  // enable, e-stop and fault events

  // The medical arm has brakes.
  Robot med(medical, Loopback());
  med.Brake(true);
  med.Brake(false);
  EXPECT_EQ(sim.Requests(medical, 9), 2);
}

TEST(RobotE2E, ModesAndStreamedCommandsMoveTheArm) {
  const std::string tok = Token();
  const std::string serial = "Lyra7-" + tok, device = "Tern3-" + tok;
  // Not a timeliness test: on a loaded machine this test's 1 kHz threads may
  // well be late often enough for the robot to report it, so the robot does
  // not judge them and the client would not act on a report.
  Sim sim({"--robot", serial, "--late-commands", "off", "--robot", device, "--dof-m", "3", "--late-commands",
           "off"});
  Robot robot(serial, Loopback());
  robot.SetTimelinessFailureLimit(std::numeric_limits<uint32_t>::max());
  EnableAndWait(robot);

  // The waits below give the simulated arm time to get where it is sent; a
  // busy host slows it, so they are bounds against a hang, not timings.
  constexpr auto kSettle = 15000ms;

  // Position mode: a 0.2 rad ramp on joint 3 over one second, then hold.
  robot.SwitchMode(Mode::RT_JOINT_POSITION);
  EXPECT_EQ(robot.mode(), Mode::RT_JOINT_POSITION);
  const std::vector<double> q0 = robot.states().link_position;
  ASSERT_EQ(q0.size(), 7u);
  {
    Streamer s(robot, [&](double t) {
      std::vector<double> q = q0;
      q[3] += 0.2 * std::min(t, 1.0);
      return q;
    });
    std::this_thread::sleep_for(1100ms);  // the ramp is over: every later command is its end
    EXPECT_TRUE(WaitFor([&] { return std::fabs(robot.states().link_position[3] - (q0[3] + 0.2)) < 0.005; },
                        kSettle));
    s.Stop();
    EXPECT_EQ(s.other_error(), "");
    // The last command may still be on its way when the writer stops.
    EXPECT_TRUE(WaitFor([&] { return std::stol(sim.Status(serial)["seq"]) == s.sent(); }, 10000ms))
        << sim.Status(serial)["seq"] << " of " << s.sent();
    EXPECT_EQ(sim.Status(serial)["rejected"], "0");
  }
  EXPECT_NEAR(robot.states().link_position[3], q0[3] + 0.2, 0.02);
  EXPECT_NEAR(robot.states().link_position[1], q0[1], 0.02);

  // Impedance mode: holding the pose, an operator's push deflects joint 1,
  // and it springs back once the push is gone.
  robot.SwitchMode(Mode::RT_JOINT_IMPEDANCE);
  const std::vector<double> hold = robot.states().link_position;
  {
    Streamer s(robot, [&](double) { return hold; });
    std::this_thread::sleep_for(300ms);
    sim.Ok(serial + " joint_torque 0 60 0 0 0 0 0");
    double pushed = 0.0;
    EXPECT_TRUE(WaitFor(  // deflected, and come to rest
        [&] {
          const auto st = robot.states();
          pushed = st.link_position[1] - hold[1];
          return pushed > 0.002 && std::fabs(st.link_velocity[1]) < 1e-3;
        },
        kSettle))
        << "pushed " << pushed;
    sim.Ok(serial + " external clear");
    double released = pushed;
    EXPECT_TRUE(WaitFor(
        [&] {
          released = robot.states().link_position[1] - hold[1];
          return std::fabs(released) < std::fabs(pushed) / 2;
        },
        kSettle))
        << "pushed " << pushed << ", released " << released;
    s.Stop();
    EXPECT_EQ(s.other_error(), "");
    EXPECT_GT(pushed, 0.002);
  }

  // Cartesian mode: the TCP follows a streamed pose 2 cm higher (a ramp over
  // half a second, then the end pose until the TCP is there).
  robot.SwitchMode(Mode::RT_CARTESIAN_MOTION_FORCE);
  const auto p0 = robot.states().tcp_pose;
  {
    auto end_pose = p0;
    end_pose[2] += 0.02;
    auto next = std::chrono::steady_clock::now();
    const auto give_up = next + kSettle;
    for (int i = 1;; ++i) {
      auto p = p0;
      p[2] += 0.02 * std::min(1.0, i / 500.0);
      robot.StreamCartesianMotionForce(p, {}, {}, {});
      if (i >= 1000 && (std::fabs(robot.states().tcp_pose[2] - end_pose[2]) < 0.002 ||
                        std::chrono::steady_clock::now() > give_up)) {
        break;
      }
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
  }
  EXPECT_NEAR(robot.states().tcp_pose[2], p0[2] + 0.02, 0.005);

  // Stop from a real-time mode; a second stop sends nothing.
  robot.Stop();
  EXPECT_EQ(robot.mode(), Mode::IDLE);
  const int switches = sim.Requests(serial, 7);
  robot.Stop();
  EXPECT_EQ(sim.Requests(serial, 7), switches);

  // A negative reply: the client reports it (whatever the robot did).
  sim.Ok(serial + " reply fail 1 7");
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { robot.SwitchMode(Mode::NRT_PLAN_EXECUTION); }),
            "[korvel::zum::Robot::SwitchMode] Failed to switch control mode to [NRT_PLAN_EXECUTION]");

  // The three-axis device has no joint modes.
  Robot dev(device, Loopback());
  EXPECT_EQ(dev.info().DoF, 3u);
  EXPECT_EQ(dev.info().K_q_nom, korvel::zum::kJointStiffNomC);
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { dev.SwitchMode(Mode::RT_JOINT_TORQUE); }),
            "[korvel::zum::Robot::SwitchMode] Control mode [RT_JOINT_TORQUE] is not yet supported on Tern3");
}

TEST(RobotE2E, SimulatorGoneLeavesTheClientResponsive) {
  const std::string tok = Token();
  const std::string serial = "Lyra7-G" + tok;
  const int threads = korvel_test::ThreadCount();
  Sim sim({"--robot", serial, "--late-commands", "off"});  // not the subject here
  {
    auto robot = std::make_unique<Robot>(serial, Loopback());
    robot->SetTimelinessFailureLimit(std::numeric_limits<uint32_t>::max());  // not the subject here
    EnableAndWait(*robot);
    robot->SwitchMode(Mode::RT_JOINT_POSITION);
    const std::vector<double> hold = robot->states().link_position;
    Streamer s(*robot, [&](double) { return hold; });
    std::this_thread::sleep_for(300ms);

    // The robot's controller goes away while commands are streamed: the link
    // goes down 1 to 2.5 s after its last state sample.
    {
      SampleWatch watch(*robot);
      const auto t0 = std::chrono::steady_clock::now();
      sim.Quit();
      ASSERT_TRUE(WaitFor([&] { return !robot->connected(); }, 10000ms));
      EXPECT_GE(Seconds(t0), kLinkDownAfterAtLeast);
      EXPECT_LE(watch.SinceLast(), kLinkDownWithin);
    }
    // Streaming neither blocks nor fails: the samples just go nowhere.
    const int sent = s.sent();
    EXPECT_TRUE(WaitFor([&] { return s.sent() > sent + 100; }, 10000ms));
    s.Stop();
    EXPECT_EQ(s.other_error(), "");

    // Accessors answer from the last samples; commands fail clearly.
    EXPECT_EQ(robot->mode(), Mode::RT_JOINT_POSITION);
    EXPECT_EQ(ThrownText<std::logic_error>([&] { robot->Enable(); }),
              "[korvel::zum::Robot::Enable] Robot is not connected");
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { robot->Stop(); }),
              "[korvel::zum::Robot::Stop] Failed to stop the robot");
    EXPECT_GE(Seconds(t1), 1.9);  // the request's 2 s wait
    EXPECT_LT(Seconds(t1), 10.0);

    const auto t2 = std::chrono::steady_clock::now();
    robot.reset();
    EXPECT_LT(Seconds(t2), 5.0);
  }
  EXPECT_TRUE(korvel_test::BackToBaseline(threads, 0));
}

TEST(RobotE2E, TimelinessLimitAndAutomaticRecovery) {
  const std::string tok = Token();
  const std::string serial = "Lyra7-" + tok;
  // The robot reports only the late commands the test makes it report: its
  // own judgement of this test's 1 kHz thread is off, since a busy host
  // would make it report more.
  Sim sim({"--robot", serial, "--late-commands", "off"});
  Robot robot(serial, Loopback());
  EnableAndWait(robot);

  // Every third late-command report fails one streaming call; streaming
  // goes on. Each report is a single best-effort state sample, which a busy
  // machine may drop, so the robot is made to send more than three; they
  // are 250 ms apart, since reports that reach the client between two of
  // its 1 ms polls count once, and a busy host may hold those polls back.
  robot.SwitchMode(Mode::RT_JOINT_POSITION);
  const std::vector<double> hold = robot.states().link_position;
  {
    Streamer s(robot, [&](double) { return hold; });
    std::this_thread::sleep_for(200ms);
    sim.Ok(serial + " timeliness 10 250");
    EXPECT_TRUE(WaitFor([&] { return s.timeliness_refusals() >= 1; }, 20000ms));
    // The ten forced reports are over after about 2.5 s of robot time.
    EXPECT_TRUE(WaitFor([&] { return sim.Status(serial)["timeliness"] == "10"; }, 20000ms));
    std::this_thread::sleep_for(200ms);  // the last of them on its way
    // One refusal per three reports that arrived, never more: at most 3.
    EXPECT_LE(s.timeliness_refusals(), 10 / 3);
    const int sent = s.sent();
    EXPECT_TRUE(WaitFor([&] { return s.sent() > sent + 50; }, 10000ms));
    s.Stop();
    EXPECT_EQ(s.other_error(), "");
  }
  robot.Stop();

  // Recovery from a joint beyond its limit. With the link lost during the
  // wait (the arm on its way back: a still arm would end the wait at once)
  // the call ends with an error instead of waiting for ever.
  const auto info = robot.info();
  sim.Ok(serial + " recovery on 0 0.5");
  ASSERT_TRUE(WaitFor([&] { return robot.recovery(); }, 10000ms));
  EXPECT_EQ(robot.operational_status(), OperationalStatus::RECOVERY);
  auto lost = std::async(std::launch::async, [&] { robot.RunAutoRecovery(); });
  ASSERT_TRUE(WaitFor([&] { return static_cast<int>(robot.mode()) == 12 && !robot.stopped(); }, 10000ms));
  sim.Ok(serial + " link lost");
  ASSERT_EQ(lost.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { lost.get(); }),
            "[korvel::zum::Robot::RunAutoRecovery] Connection to the robot was lost during recovery");
  sim.Ok(serial + " link up");
  ASSERT_TRUE(WaitFor([&] { return robot.connected(); }, 10000ms));

  sim.Ok(serial + " recovery on 0 0.3");
  ASSERT_TRUE(WaitFor([&] { return robot.states().link_position[0] > info.q_max[0] + 0.2; }, 10000ms));
  auto done = std::async(std::launch::async, [&] { robot.RunAutoRecovery(); });
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_NO_THROW(done.get());
  EXPECT_EQ(static_cast<int>(robot.mode()), 12);
  EXPECT_NEAR(robot.states().link_position[0], info.q_max[0] - 0.18, 0.02);
  EXPECT_TRUE(robot.stopped());
}
