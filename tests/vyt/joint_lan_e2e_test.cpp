// JointTeleopLAN end to end against simulated robots in another process,
// the control step driven through the internal seam (no scheduler): the
// operator's hand on one arm drives the other, pose sync, stop, a fault
// while coupled and the recovery, the velocity guard, the soft limit,
// inertia shaping, and the frame's checks on a real pair.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "tests/robot/log_capture.h"
#include "tests/common/sim.h"
#include "tests/robot/robot_test_util.h"
#include "vyt/detail/controller_frame.h"
#include "vyt/detail/test_seam.h"
#include "vyt/joint_teleop_lan.h"
#include "vyt_client/interrupt.h"

using korvel::vyt::JointTeleopLAN;
using JointSeam = korvel::vyt::detail::TestSeam<korvel::vyt::JointTeleopLAN>;
using SimProcess = korvel_test::Sim;
using korvel_test::Thrown;
using korvel_test::WaitFor;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kLo = {"127.0.0.1"};
// The stale-sample bound of tests that are not about it: beyond any delay
// of a busy host.
constexpr int64_t kPatientStaleBoundNs = 2'000'000'000;

// Every test steps its controller itself and keeps the long waits short.
class JointLanE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& t = timing_;
    t.loop = korvel::vyt::detail::LoopTiming::kManualSteps;
    t.fault_clear_timeout_sec = 2;
    spdlog::set_level(spdlog::level::info);
  }

  // `n` cycles of pair `idx`, one per millisecond.
  static void Steps(JointTeleopLAN& c, int n, uint32_t idx = 0) {
    auto next = std::chrono::steady_clock::now();
    for (int k = 0; k < n; ++k) {
      JointSeam::Step(c, idx);
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
  }
  // Init, SyncPose of every pair, Start (no scheduler: the test steps).
  // The test thread steps at normal priority: on a loaded host its commands
  // may reach a robot late, and a robot's samples may reach it late (the
  // simulator and the receive thread wait for a CPU too), which is not what
  // these tests are about.
  static void Bring(JointTeleopLAN& c, std::size_t pairs = 1) {
    for (uint32_t i = 0; i < pairs; ++i) {
      c.instances(i).first->SetTimelinessFailureLimit(1000000);
      c.instances(i).second->SetTimelinessFailureLimit(1000000);
    }
    JointSeam::Configure(c, {JointSeam::Settings(c).timing, kPatientStaleBoundNs});
    c.Init();
    for (uint32_t i = 0; i < pairs; ++i) c.SyncPose(i);
    c.Start();
  }

  // Steps while the hand moves joint `j` of robot `sn` to `q` (at most 20 s).
  static void StepWhileHandMoves(JointTeleopLAN& c, SimProcess& sim, const std::string& sn,
                                 std::size_t j, double q) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end && std::fabs(sim.Q(sn)[j] - q) > 0.01) {
      Steps(c, 100);
    }
    Steps(c, 200);
  }

  // Steps until both arms rest within 0.5e-3 rad of each other (at most
  // 20 s: a hang guard), so that a check of 1e-3 that follows has a margin.
  static void StepUntilSettled(JointTeleopLAN& c, SimProcess& sim, const std::string& a,
                               const std::string& b) {
    Steps(c, 500);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end &&
           korvel_test::MaxAbsDiff(sim.Q(a), sim.Q(b)) >= 0.5e-3) {
      Steps(c, 200);
    }
  }

  korvel::vyt::detail::FrameTiming timing_;  // every controller of the test gets it
};

std::string Sn(const std::string& tag) { return "Lyra7-JLAN" + tag; }

// Captured lines at `level` that start with `prefix`, and all of them as
// one text (for failure messages).
int CountStarting(korvel_test::LogCapture& log, const std::string& prefix,
                  spdlog::level::level_enum level) {
  int n = 0;
  for (const auto& l : log.Lines()) n += l.first == level && l.second.rfind(prefix, 0) == 0;
  return n;
}
std::string AllLines(korvel_test::LogCapture& log) {
  std::string all;
  for (const auto& l : log.Lines()) all += l.second + "\n";
  return all;
}

}  // namespace

TEST_F(JointLanE2E, FrameChecksOnARealPair) {
  const std::string a = Sn("F1a"), b = Sn("F1b"), c6 = Sn("F1c");
  SimProcess sim({"--robot", a, "--robot", b, "--robot", c6, "--dof-m", "6"});

  // Bad whitelist: refused before any robot is created.
  EXPECT_EQ(Thrown([&] { JointTeleopLAN ctrl({{a, b}}, {"127.0.0.01"}); }),
            "invalid_argument: [korvel::vyt::JointTeleopLAN] Invalid IPv4 address in "
            "network_interface_whitelist.");
  // A pair of different joint counts; the log level is back afterwards.
  spdlog::set_level(spdlog::level::debug);
  EXPECT_EQ(Thrown([&] { JointTeleopLAN ctrl({{a, c6}}, kLo); }),
            "logic_error: [korvel::vyt::JointTeleopLAN] Robots in a pair must have the same DoF");
  EXPECT_EQ(spdlog::get_level(), spdlog::level::debug);
  spdlog::set_level(spdlog::level::info);
  // A robot nobody serves: the connection error, re-tagged (after the
  // product's own connect wait).
  korvel::zum_impl::SetConnectWaitForTest(0.0);
  const std::string missing = Thrown([&] { JointTeleopLAN ctrl({{a, Sn("F1none")}}, kLo); });
  korvel::zum_impl::SetConnectWaitForTest(20.0);
  EXPECT_EQ(missing.rfind("runtime_error: [korvel::vyt::JointTeleopLAN] Failed to connect to [", 0), 0u)
      << missing;

  std::shared_ptr<korvel::zum::Robot> kept;
  korvel_test::LogCapture log;
  {
    JointTeleopLAN ctrl({{a, b}}, kLo);
    JointSeam::Configure(ctrl, timing_);
    // Index checks of every query and setter that takes a pair index.
    const std::string bad = " Input parameter [idx] is outside the valid range";
    struct Case {
      const char* op;
      std::function<void()> call;
    } cases[] = {
        {"fault", [&] { ctrl.fault(1); }},
        {"digital_inputs", [&] { ctrl.digital_inputs(1); }},
        {"robot_states", [&] { ctrl.robot_states(1); }},
        {"instances", [&] { ctrl.instances(1); }},
        {"DoF", [&] { ctrl.DoF(1); }},
        {"Activate", [&] { ctrl.Activate(1, true); }},
        {"SetSoftLimit", [&] { ctrl.SetSoftLimit(1, 5.0); }},
        {"SetInertiaShaping", [&] { ctrl.SetInertiaShaping(1, {}); }},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(Thrown(c.call), std::string("invalid_argument: [korvel::vyt::JointTeleopLAN::") +
                                    c.op + "]" + bad);
    }
    EXPECT_EQ(ctrl.DoF(0), 7u);
    EXPECT_EQ(ctrl.fault(0), std::make_pair(false, false));
    EXPECT_FALSE(ctrl.any_fault());
    EXPECT_EQ(ctrl.digital_inputs(0).first.size(), 18u);
    EXPECT_EQ(ctrl.robot_states(0).second.link_position.size(), 7u);
    // No fault: true per robot, and no fault-clearing request sent.
    EXPECT_EQ(ctrl.ClearFault(30), (std::vector<std::pair<bool, bool>>{{true, true}}));
    EXPECT_EQ(std::stoi(korvel_test::ParseKeyValues(sim.Cmd(a + " requests 2"))["count"]), 0);

    // Calls in the wrong state.
    EXPECT_EQ(Thrown([&] { ctrl.Start(); }),
              "logic_error: [korvel::vyt::JointTeleopLAN::Start] Initialization sequence has not "
              "been triggered yet");
    EXPECT_EQ(Thrown([&] { ctrl.SyncPose(0); }),
              "logic_error: [korvel::vyt::JointTeleopLAN::SyncPose] Initialization sequence has "
              "not been triggered yet");
    EXPECT_EQ(Thrown([&] { ctrl.SetJointImpedance(7, {0.1}); }),
              "logic_error: [korvel::vyt::JointTeleopLAN::SetJointImpedance] Teleoperation "
              "control loop is not started yet");
    // Setter ranges: NaN and infinities are outside every valid range.
    const std::string shaping_range =
        "invalid_argument: [korvel::vyt::JointTeleopLAN::SetInertiaShaping] Input parameter "
        "[shaped_joint_inertia] contains value outside the valid range";
    std::vector<std::pair<bool, double>> shaping(7, {false, -1.0});
    EXPECT_EQ(Thrown([&] { ctrl.SetInertiaShaping(0, shaping); }), "none");
    for (double v : {0.0, -1.0, std::nan(""), double(INFINITY)}) {
      shaping[2] = {true, v};
      EXPECT_EQ(Thrown([&] { ctrl.SetInertiaShaping(0, shaping); }), shaping_range) << v;
    }
    EXPECT_EQ(Thrown([&] { ctrl.SetInertiaShaping(0, {{true, 1.0}}); }),
              "invalid_argument: [korvel::vyt::JointTeleopLAN::SetInertiaShaping] Size of input "
              "vector [shaped_joint_inertia] does not match robot DoF");
    for (double z : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
      EXPECT_EQ(Thrown([&] { ctrl.SetSoftLimit(0, z); }),
                "invalid_argument: [korvel::vyt::JointTeleopLAN::SetSoftLimit] Input parameter "
                "[zone_degrees] contains value outside the valid range");
    }
    EXPECT_EQ(Thrown([&] { ctrl.SetSoftLimit(0, -5.0); }), "none");
    EXPECT_EQ(Thrown([&] { ctrl.Activate(0, true); }), "none");  // before Init: accepted
    kept = ctrl.instances(0).first;
    log.Clear();
  }
  // Destroyed without Start: the exit line, nothing at err, no robot stopped.
  EXPECT_EQ(log.Count(">>>>> Korvel VYT exited <<<<<", spdlog::level::info), 1);
  for (const auto& l : log.Lines()) EXPECT_LT(l.first, spdlog::level::err) << l.second;
  EXPECT_EQ(sim.Mode(a), 1);
  // A handle outlives its controller.
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->info().DoF, 7u);
  EXPECT_TRUE(kept->connected());
}

TEST_F(JointLanE2E, OperatorHandDrivesTheFollowerAndBack) {
  const std::string a = Sn("H1a"), b = Sn("H1b");
  SimProcess sim({"--robot", a, "--robot", b, "--q-init", "0.3,-0.2,0.1,-1.2,0.2,0.9,-0.1"});
  JointTeleopLAN ctrl({{a, b}}, kLo);
  JointSeam::Configure(ctrl, timing_);
  Bring(ctrl);
  EXPECT_EQ(sim.Mode(a), 3);
  EXPECT_EQ(sim.Mode(b), 3);
  ctrl.Activate(0, true);
  Steps(ctrl, 200);
  // Both arms start from one pose (B was moved to A's).
  EXPECT_LT(korvel_test::MaxAbsDiff(sim.Q(a), sim.Q(b)), 1e-2);

  // The operator's hand moves A's joint 3 by 0.3 rad; B follows. (At
  // 0.1 rad/s: the test thread steps at normal priority, and held up on a
  // busy host for longer than the hand takes to move a step's reach (0.1 rad)
  // it would send B a target jump, which the pair refuses.)
  const double q3 = sim.Q(a)[3];
  sim.Ok(a + " hand_joint 3 ramp " + std::to_string(q3 + 0.3) + " 0.1");
  StepWhileHandMoves(ctrl, sim, a, 3, q3 + 0.3);
  sim.Ok(a + " hand_joint 3 hold here");
  StepUntilSettled(ctrl, sim, a, b);
  auto qa = sim.Q(a), qb = sim.Q(b);
  EXPECT_NEAR(qa[3], q3 + 0.3, 0.05);
  EXPECT_LT(korvel_test::MaxAbsDiff(qa, qb), 1e-3) << "A " << sim.Status(a)["q"] << " B "
                                                        << sim.Status(b)["q"];
  sim.Ok(a + " hand_joint off");

  // And back the other way: the hand on B's joint 1 drives A.
  const double q1 = sim.Q(b)[1];
  sim.Ok(b + " hand_joint 1 ramp " + std::to_string(q1 - 0.25) + " 0.1");
  StepWhileHandMoves(ctrl, sim, b, 1, q1 - 0.25);
  sim.Ok(b + " hand_joint 1 hold here");
  StepUntilSettled(ctrl, sim, a, b);
  qa = sim.Q(a);
  qb = sim.Q(b);
  EXPECT_NEAR(qb[1], q1 - 0.25, 0.05);
  EXPECT_LT(korvel_test::MaxAbsDiff(qa, qb), 1e-3);
  EXPECT_EQ(JointSeam::StepFailures(ctrl), 0u);

  // Stop: both robots back to IDLE, and nothing arrives after it returns.
  ctrl.Stop();
  EXPECT_EQ(sim.Mode(a), 1);
  EXPECT_EQ(sim.Mode(b), 1);
  const long ca = sim.SettledCommands(a), cb = sim.SettledCommands(b);
  Steps(ctrl, 50);  // a step after Stop finds the flags cleared
  EXPECT_EQ(sim.SettledCommands(a), ca);
  EXPECT_EQ(sim.SettledCommands(b), cb);
  // A second Stop stops the robots again, then reports the stopped loop.
  EXPECT_EQ(Thrown([&] { ctrl.Stop(); }), "logic_error: [korvel::zum::Scheduler::Stop] Tasks not started");
  EXPECT_EQ(Thrown([&] { ctrl.Start(); }),
            "logic_error: [korvel::vyt::JointTeleopLAN::Start] Initialization sequence has not "
            "been triggered yet");
}

TEST_F(JointLanE2E, SyncPoseWithAndWithoutPositions) {
  const std::string a = Sn("S1a"), b = Sn("S1b");
  SimProcess sim({"--robot", a, "--robot", b, "--q-init", "0.2,0.3,0.1,1.2,0.1,0.9,0.1"});
  JointTeleopLAN ctrl({{a, b}}, kLo);
  JointSeam::Configure(ctrl, timing_);
  ctrl.Init();
  // Start needs every pair synced.
  EXPECT_EQ(Thrown([&] { ctrl.Start(); }),
            "logic_error: [korvel::vyt::JointTeleopLAN::Start] Pose of robot pair [0] has not "
            "been synced yet");
  {
    // The progress line comes first, then the check of the caller's
    // positions: a refused sync still says which pair it was for.
    korvel_test::LogCapture log;
    spdlog::set_level(spdlog::level::info);
    EXPECT_EQ(Thrown([&] { ctrl.SyncPose(0, {0.1, 0.2}); }),
              "invalid_argument: [korvel::vyt::JointTeleopLAN::SyncPose] Size of input vector "
              "[sync_positions] does not match robot DoF");
    EXPECT_EQ(log.Count("[korvel::vyt::JointTeleopLAN::SyncPose] Syncing pose for robot pair [0] ...",
                        spdlog::level::info),
              1)
        << AllLines(log);
    EXPECT_EQ(spdlog::get_level(), spdlog::level::info);
  }
  EXPECT_FALSE(JointSeam::Synced(ctrl, 0));

  const std::vector<double> q = {0.1, 0.45, -0.1, 1.4, 0.2, 0.8, 0.05};
  ctrl.SyncPose(0, q);
  EXPECT_LT(korvel_test::MaxAbsDiff(sim.Q(a), q), 2e-3);
  EXPECT_LT(korvel_test::MaxAbsDiff(sim.Q(b), q), 2e-3);
  auto cmd = JointSeam::Commands(ctrl, 0);
  EXPECT_LT(korvel_test::MaxAbsDiff(cmd.a.target, sim.Q(a)), 2e-3);

  // Without positions only B moves, to A's pose.
  sim.Ok(a + " hand_joint 0 ramp 0.4 0.5");
  std::this_thread::sleep_for(1000ms);
  sim.Ok(a + " hand_joint off");
  std::this_thread::sleep_for(200ms);
  const auto qa = sim.Q(a);
  ctrl.SyncPose(0);
  EXPECT_LT(korvel_test::MaxAbsDiff(sim.Q(b), qa), 2e-3);
  EXPECT_TRUE(JointSeam::Synced(ctrl, 0));
  EXPECT_EQ(spdlog::get_level(), spdlog::level::info);
}

TEST_F(JointLanE2E, FaultWhileCoupledStopsStreamingAndTheCycleRecovers) {
  const std::string a = Sn("R1a"), b = Sn("R1b");
  SimProcess sim({"--robot", a, "--robot", b});
  JointTeleopLAN ctrl({{a, b}}, kLo);
  JointSeam::Configure(ctrl, timing_);
  Bring(ctrl);
  ctrl.Activate(0, true);
  Steps(ctrl, 100);
  ASSERT_TRUE(JointSeam::Initialized(ctrl));

  sim.Ok(b + " fault");
  // (Time bounds here guard against a hang: a busy host may take seconds.)
  ASSERT_TRUE(WaitFor([&] { return ctrl.fault(0).second; }, 10000ms));
  EXPECT_EQ(ctrl.fault(0), std::make_pair(false, true));
  EXPECT_TRUE(ctrl.any_fault());
  EXPECT_TRUE(WaitFor([&] {
    Steps(ctrl, 10);
    return !JointSeam::Initialized(ctrl);
  }, 10000ms));
  EXPECT_FALSE(JointSeam::Started(ctrl));
  EXPECT_GE(JointSeam::StepFailures(ctrl), 1u);
  const long ca = sim.SettledCommands(a), cb = sim.SettledCommands(b);
  Steps(ctrl, 50);
  EXPECT_EQ(sim.SettledCommands(a), ca);  // streaming stopped for both robots
  EXPECT_EQ(sim.SettledCommands(b), cb);
  EXPECT_EQ(Thrown([&] { ctrl.SetJointImpedance(0, std::vector<double>(7, 0.1)); }),
            "logic_error: [korvel::vyt::JointTeleopLAN::SetJointImpedance] Teleoperation control "
            "loop is not started yet");

  // Stop: the faulted robot cannot be stopped, yet A goes to IDLE and the
  // loop is stopped before the first failure is reported, naming its robot.
  EXPECT_EQ(Thrown([&] { ctrl.Stop(); }),
            "runtime_error: [korvel::zum::Robot::Stop] Failed to stop the robot [" + b + "]: robot is in fault");
  EXPECT_EQ(sim.Mode(a), 1);
  EXPECT_FALSE(JointSeam::LoopRunning(ctrl));

  // The whole cycle again: Init clears the fault.
  ctrl.Init();
  EXPECT_FALSE(ctrl.any_fault());
  ctrl.SyncPose(0);
  ctrl.Start();
  EXPECT_TRUE(JointSeam::Activated(ctrl, 0));  // Stop keeps the activation
  const long before = sim.Commands(b);
  Steps(ctrl, 100);
  EXPECT_TRUE(WaitFor([&] { return sim.Commands(b) > before + 50; }, 10000ms))
      << sim.Commands(b) - before;
  EXPECT_TRUE(JointSeam::Initialized(ctrl));
  ctrl.SetJointImpedance(0, std::vector<double>(7, 0.05));
  EXPECT_EQ(Thrown([&] { ctrl.SetJointImpedance(0, std::vector<double>(7, 1.01)); }),
            "invalid_argument: [korvel::vyt::JointTeleopLAN::SetJointImpedance] Input parameter "
            "[K_q_ratio] contains value outside the valid range");
  std::vector<double> nan_ratio(7, 0.1);
  nan_ratio[3] = std::nan("");
  EXPECT_EQ(Thrown([&] { ctrl.SetJointImpedance(0, nan_ratio); }),
            "invalid_argument: [korvel::vyt::JointTeleopLAN::SetJointImpedance] Input parameter "
            "[K_q_ratio] contains value outside the valid range");
  // A damping ratio the robot refuses comes back under the controller's tag.
  EXPECT_EQ(Thrown([&] { ctrl.SetJointImpedance(0, std::vector<double>(7, 0.1), std::vector<double>(7, 0.1)); }),
            "invalid_argument: [korvel::vyt::JointTeleopLAN::SetJointImpedance] Input parameter "
            "[Z_q] contains value outside the valid range");
  ctrl.Stop();
  EXPECT_EQ(sim.Mode(a), 1);
  EXPECT_EQ(sim.Mode(b), 1);
}

TEST_F(JointLanE2E, VelocityGuardSoftLimitAndInertiaShaping) {
  const std::string a = Sn("G1a"), b = Sn("G1b");
  SimProcess sim({"--robot", a, "--q-max", "3,3,3,3,0.5,3,3", "--robot", b, "--dq-max",
                  "1,1,0.3,1,1,1,1", "--q-init", "0.3,-0.2,0.1,-1.2,0.2,0.9,-0.1"});
  JointTeleopLAN ctrl({{a, b}}, kLo);
  JointSeam::Configure(ctrl, timing_);
  Bring(ctrl);
  ctrl.Activate(0, true);
  Steps(ctrl, 100);

  // Inertia shaping: 3 N m on A's joint 1 with an apparent inertia of 2.
  sim.Ok(a + " joint_torque 0 3 0 0 0 0 0");
  std::vector<std::pair<bool, double>> shaping(7, {false, 1.0});
  shaping[1] = {true, 2.0};
  ctrl.SetInertiaShaping(0, shaping);
  ASSERT_TRUE(WaitFor([&] { return std::fabs(ctrl.robot_states(0).first.torque_ext[1] - 3.0) < 1e-3; }, 10000ms));
  // (A cycle whose samples a busy host delayed beyond 10 ms streams no
  // acceleration at all: step until one that is not.)
  auto cmd = JointSeam::Commands(ctrl, 0);
  EXPECT_TRUE(WaitFor([&] {
    Steps(ctrl, 1);
    cmd = JointSeam::Commands(ctrl, 0);
    return cmd.a.acc[1] != 0.0;
  }, 10000ms));
  EXPECT_NEAR(cmd.a.acc[1], 1.5, 1e-3);
  EXPECT_EQ(cmd.a.acc[2], 0.0);
  shaping[1] = {false, 2.0};
  ctrl.SetInertiaShaping(0, shaping);
  Steps(ctrl, 2);
  EXPECT_EQ(JointSeam::Commands(ctrl, 0).a.acc[1], 0.0);
  sim.Ok(a + " external clear");

  // Soft limit: A's joint 4 (limit 0.5 rad) is held 10 degrees short of its
  // limit while B's hand pulls past it; B still follows A.
  ctrl.SetSoftLimit(0, 10.0);
  const double zone = 0.5 - 10.0 / 180.0 * M_PI;
  sim.Ok(b + " hand_joint 4 ramp 0.48 0.05");  // slowly: a held-up test thread must not let B run ahead
  Steps(ctrl, 2500);
  // (A busy host may take longer: steps until B is past the zone.)
  EXPECT_TRUE(WaitFor([&] {
    Steps(ctrl, 100);
    return sim.Q(b)[4] > zone + 0.04;
  }, 40000ms)) << sim.Q(b)[4];
  Steps(ctrl, 200);
  cmd = JointSeam::Commands(ctrl, 0);
  // A was last coupled just before it entered the zone; it holds there
  // while B goes on beyond it.
  EXPECT_LT(cmd.a.target[4], zone + 0.05);  // how far B led A when A entered the zone
  Steps(ctrl, 300);
  EXPECT_EQ(JointSeam::Commands(ctrl, 0).a.target[4], cmd.a.target[4]);
  EXPECT_GT(sim.Q(b)[4], zone + 0.03);
  EXPECT_LT(sim.Q(a)[4], zone + 0.05);
  EXPECT_NEAR(JointSeam::Commands(ctrl, 0).b.target[4], sim.Q(a)[4], 0.01);
  EXPECT_TRUE(JointSeam::Activated(ctrl, 0));
  sim.Ok(b + " hand_joint off");
  ctrl.SetSoftLimit(0, 0.0);

  // Velocity guard: B's joint 2 (limit 0.3 rad/s) moved at 0.5 rad/s.
  const double q2 = sim.Q(b)[2];
  sim.Ok(b + " hand_joint 2 ramp " + std::to_string(q2 + 0.4) + " 0.5 3000");
  ASSERT_TRUE(WaitFor([&] {
    Steps(ctrl, 10);
    return !JointSeam::Activated(ctrl, 0);
  }, 10000ms));
  // Holding. The hand drags B on to its end: a holding robot's kept target
  // goes with it rather than stay far behind (B would spring back at speed
  // when let go). Once let go, the targets stay where they are.
  const double a2 = sim.Q(a)[2];
  Steps(ctrl, 500);
  EXPECT_TRUE(WaitFor([&] {
    Steps(ctrl, 50);
    return sim.Q(b)[2] > q2 + 0.3;
  }, 10000ms)) << sim.Q(b)[2] - q2;
  sim.Ok(b + " hand_joint off");
  Steps(ctrl, 500);
  EXPECT_GT(sim.Q(b)[2] - a2, 0.25);  // the arms are apart
  const auto held = JointSeam::Commands(ctrl, 0);
  Steps(ctrl, 50);
  cmd = JointSeam::Commands(ctrl, 0);
  EXPECT_EQ(cmd.a.target, held.a.target);  // holding: unchanged targets ...
  EXPECT_EQ(cmd.b.target, held.b.target);
  for (double v : cmd.a.vel) EXPECT_EQ(v, 0.0);  // ... and zero velocities
  for (double v : cmd.b.vel) EXPECT_EQ(v, 0.0);
  // ... within a step's reach of each robot (0.9 * 0.3 rad/s * 50 ms on B's
  // joint 2).
  EXPECT_LT(korvel_test::MaxAbsDiff(cmd.a.target, sim.Q(a)), 0.09);
  EXPECT_LT(std::fabs(cmd.b.target[2] - sim.Q(b)[2]), 0.0135);
  EXPECT_TRUE(JointSeam::Initialized(ctrl));  // not a failure

  // The arms are apart: activated again, A would run to B; the pair holds
  // instead, deactivated, with one line.
  korvel_test::LogCapture log;
  const auto qa_apart = sim.Q(a);
  ctrl.Activate(0, true);
  Steps(ctrl, 300);
  EXPECT_FALSE(JointSeam::Activated(ctrl, 0));
  EXPECT_EQ(CountStarting(log, "[korvel::vyt::JointTeleopLAN] Target of robot [", spdlog::level::warn), 1)
      << AllLines(log);
  EXPECT_LT(korvel_test::MaxAbsDiff(sim.Q(a), qa_apart), 0.01);
  EXPECT_LT(korvel_test::MaxAbsDiff(JointSeam::Commands(ctrl, 0).a.target, qa_apart), 0.01);

  // Brought together again (Stop, Init, SyncPose, Start), a re-activation
  // couples them.
  ctrl.Stop();
  Bring(ctrl);
  EXPECT_FALSE(JointSeam::Activated(ctrl, 0));
  ctrl.Activate(0, true);
  EXPECT_TRUE(WaitFor([&] {
    Steps(ctrl, 1);
    return JointSeam::Commands(ctrl, 0).b.target != held.b.target;
  }, 10000ms));
  EXPECT_TRUE(JointSeam::Activated(ctrl, 0));
  ctrl.Stop();
}

TEST_F(JointLanE2E, BringUpAndSyncWaitsEndOnAFault) {
  const std::string a = Sn("W1a"), b = Sn("W1b");
  SimProcess sim({"--robot", a, "--robot", b});
  JointTeleopLAN ctrl({{a, b}}, kLo);
  JointSeam::Configure(ctrl, timing_);
  // A fault that cannot be cleared ends Init (time-out shortened here).
  sim.Ok(b + " clear_fault_delay never");
  sim.Ok(b + " fault");
  ASSERT_TRUE(WaitFor([&] { return ctrl.fault(0).second; }, 10000ms));
  EXPECT_EQ(Thrown([&] { ctrl.Init(); }),
            "runtime_error: [korvel::vyt::JointTeleopLAN::Init] Robot fault cannot be cleared [" + b + "]");
  EXPECT_FALSE(JointSeam::Initialized(ctrl));
  sim.Ok(b + " clear_fault_delay 0");
  ctrl.Init();
  ASSERT_FALSE(ctrl.any_fault());

  // B faults while both move to a common pose half a radian away: SyncPose
  // ends with an error instead of waiting for ever. The fault comes once B
  // is seen moving, so that it lands in the wait for "reachedTarget" and not
  // before the move was even asked for (a loaded host can take longer than
  // any fixed delay to get there).
  sim.Ok(b + " clear_fault_delay never");
  const std::vector<double> q_before = sim.Q(b);
  std::vector<double> far = q_before;
  far[0] += far[0] > 0.0 ? -0.5 : 0.5;
  std::thread faulter([&] {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      const std::vector<double> q = sim.Q(b);
      double moved = 0.0;
      for (std::size_t j = 0; j < q.size() && j < q_before.size(); ++j)
        moved = std::max(moved, std::abs(q[j] - q_before[j]));
      if (moved > 0.005) break;
      std::this_thread::sleep_for(5ms);
    }
    sim.Ok(b + " fault");
  });
  const std::string text = Thrown([&] { ctrl.SyncPose(0, far); });
  faulter.join();
  EXPECT_EQ(text.rfind("runtime_error: [korvel::vyt::JointTeleopLAN::SyncPose]", 0), 0u) << text;
  EXPECT_FALSE(JointSeam::Synced(ctrl, 0));
}

// The SyncPose wait has a limit of its own (FrameTiming::move_wait_sec, 120 s
// in the product): a move that has not arrived by then ends SyncPose with an
// error naming the robot, and neither robot goes on moving. Both robots
// here move at 0.3 rad/s towards a pose half a radian away (seconds), with a
// limit of 0.5 s: the second robot's move has barely begun then (its speed
// still below the robots' "standing still"), and is stopped all the same
// (it went on to its target before).
TEST_F(JointLanE2E, SyncPoseGivesUpOnAMoveThatOutlastsItsLimit) {
  const std::string a = Sn("M1a"), b = Sn("M1b");
  SimProcess sim({"--robot", a, "--dq-max", "0.3,0.3,0.3,0.3,0.3,0.3,0.3", "--robot", b, "--dq-max",
                  "0.3,0.3,0.3,0.3,0.3,0.3,0.3"});
  JointTeleopLAN ctrl({{a, b}}, kLo);
  timing_.move_wait_sec = 0.5;
  JointSeam::Configure(ctrl, timing_);
  ctrl.Init();
  std::vector<double> far = sim.Q(a);
  far[0] += far[0] > 0.0 ? -0.5 : 0.5;
  const std::string text = Thrown([&] { ctrl.SyncPose(0, far); });
  EXPECT_EQ(text, "runtime_error: [korvel::vyt::JointTeleopLAN::SyncPose] Robot [" + a +
                      "] still waiting for its MoveJ target to be reached after 0.5 s, giving up");
  EXPECT_FALSE(JointSeam::Synced(ctrl, 0));
  // Stopped (once their brakes have taken them to rest) short of the target.
  std::this_thread::sleep_for(700ms);
  const auto qa = sim.Q(a), qb = sim.Q(b);
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(korvel_test::MaxAbsDiff(sim.Q(a), qa), 1e-3);
  EXPECT_LT(korvel_test::MaxAbsDiff(sim.Q(b), qb), 1e-3);
  EXPECT_GT(std::fabs(sim.Q(a)[0] - far[0]), 0.2);
}

// Late-command reports that the robots make while nothing is streamed to
// them (between Init and Start, the pair stopped or halted) fail no step of
// the next episode: Init and Start begin a fresh count. Reports within an
// episode still halt it, with one error line that names the robot and a
// cause line after it. The reports are forced through the simulator's hook
// (three, the robot client's limit); its own late-command rule is off.
TEST_F(JointLanE2E, LateCommandReportsCountWithinTheirEpisodeOnly) {
  const std::string a = Sn("K1a"), b = Sn("K1b");
  SimProcess sim(SimProcess::NoLateLimit({"--robot", a, "--robot", b}));
  JointTeleopLAN ctrl({{a, b}}, kLo);
  JointSeam::Configure(ctrl, {timing_, kPatientStaleBoundNs});
  korvel_test::LogCapture log;
  spdlog::set_level(spdlog::level::info);
  // Three reports of robot `sn`, 20 ms apart: published, and (0.2 s later)
  // counted by its client's monitor, which polls every 1 ms.
  auto reports = [&](const std::string& sn) {
    const long before = std::stol(sim.Status(sn)["timeliness"]);
    sim.Ok(sn + " timeliness 3 20");
    ASSERT_TRUE(WaitFor([&] { return std::stol(sim.Status(sn)["timeliness"]) >= before + 3; }, 10000ms));
    std::this_thread::sleep_for(200ms);
  };
  auto runs = [&] {
    Steps(ctrl, 500);
    return JointSeam::Initialized(ctrl) && JointSeam::Started(ctrl);
  };
  auto bring_up = [&] {
    ctrl.Init();
    ctrl.SyncPose(0);
    ctrl.Start();
  };

  // Between Init and Start.
  ctrl.Init();
  ctrl.SyncPose(0);
  reports(a);
  reports(b);
  ctrl.Start();
  EXPECT_TRUE(runs()) << AllLines(log);
  // While stopped.
  ctrl.Stop();
  reports(b);
  bring_up();
  EXPECT_TRUE(runs()) << AllLines(log);

  // Within the episode: the next step halts the pair, naming the robot.
  log.Clear();
  reports(b);
  Steps(ctrl, 1);
  EXPECT_FALSE(JointSeam::Initialized(ctrl));
  EXPECT_FALSE(JointSeam::Started(ctrl));
  EXPECT_TRUE(ctrl.stopped(0));
  const std::string halt = "[korvel::vyt::JointTeleopLAN] Robot [" + b +
                           "] Timeliness failure counter has reached limit, teleoperation of pair [0] halted; please "
                           "reinitialize and start again.";
  EXPECT_EQ(CountStarting(log, "", spdlog::level::err), 1) << AllLines(log);
  EXPECT_EQ(log.Count(halt, spdlog::level::err), 1) << AllLines(log);
  const std::string cause = log.LineAfter(halt);
  EXPECT_EQ(cause.rfind("[korvel::vyt::JointTeleopLAN] Robot [" + b +
                            "] halt cause: late-command reports from the robot: 3 in 0.",
                        0),
            0u)
      << cause;
  EXPECT_NE(cause.find(" commands streamed to it in this episode, at most "), std::string::npos) << cause;
  EXPECT_NE(cause.find("; last command write returned "), std::string::npos) << cause;
  EXPECT_EQ(CountStarting(log, "[korvel::vyt::JointTeleopLAN] Robot [" + b + "] halt cause: ", spdlog::level::warn),
            1);
  std::printf("%s\n%s\n", halt.c_str(), cause.c_str());
  // Halted, the robots report on: the next bring-up runs all the same.
  reports(a);
  reports(b);
  bring_up();
  EXPECT_TRUE(runs()) << AllLines(log);
  ctrl.Stop();
}

TEST_F(JointLanE2E, StatesThatDoNotMatchTheJointCountAreRefused) {
  // Both robots describe themselves with 8 joints but stream 7: Init takes
  // no target from such a sample (and a step would fail its cycle the same
  // way) instead of reading past the end of it.
  const std::string a = Sn("L1a"), b = Sn("L1b");
  SimProcess sim({"--robot", a, "--robot", b});
  std::string floats;
  for (const char* v : {"3", "-3", "1", "100"}) {
    for (int j = 0; j < 8; ++j) floats += std::string(floats.empty() ? "" : ",") + v;
  }
  sim.Ok("info_reply 0,8,8,1 " + floats);
  JointTeleopLAN ctrl({{a, b}}, kLo);
  JointSeam::Configure(ctrl, timing_);
  ASSERT_EQ(ctrl.DoF(0), 8u);
  JointSeam::Step(ctrl, 0);  // not initialized: nothing happens
  EXPECT_EQ(JointSeam::StepFailures(ctrl), 0u);
  EXPECT_EQ(Thrown([&] { ctrl.Init(); }),
            "runtime_error: [korvel::vyt::JointTeleopLAN::Init] Robot states do not match robot DoF");
  EXPECT_FALSE(JointSeam::Initialized(ctrl));
}

// Start on a running controller is refused, and the pair goes on running:
// switching the robots' mode under a running step would halt it.
TEST_F(JointLanE2E, StartAndSyncPoseOnARunningPairAreRefusedAndThePairRuns) {
  const std::string a = Sn("T1a"), b = Sn("T1b");
  SimProcess sim({"--robot", a, "--robot", b});
  JointTeleopLAN ctrl({{a, b}}, kLo);
  JointSeam::Configure(ctrl, timing_);
  Bring(ctrl);
  ctrl.Activate(0, true);
  Steps(ctrl, 100);
  korvel_test::LogCapture log;
  const auto level = spdlog::get_level();
  EXPECT_EQ(Thrown([&] { ctrl.Start(); }),
            "logic_error: [korvel::vyt::JointTeleopLAN::Start] Teleoperation control loop is "
            "already running, please stop it first");
  // SyncPose too is refused before any robot is asked, saying what to do.
  EXPECT_EQ(Thrown([&] { ctrl.SyncPose(0); }),
            "logic_error: [korvel::vyt::JointTeleopLAN::SyncPose] Teleoperation control loop is running, "
            "please call Stop, then Init");
  EXPECT_EQ(spdlog::get_level(), level);
  const long ca = sim.Commands(a), cb = sim.Commands(b);
  Steps(ctrl, 200);
  EXPECT_TRUE(WaitFor([&] { return sim.Commands(a) > ca + 100 && sim.Commands(b) > cb + 100; }, 10000ms))
      << sim.Commands(a) - ca << " " << sim.Commands(b) - cb;
  EXPECT_TRUE(JointSeam::Initialized(ctrl));
  EXPECT_TRUE(JointSeam::Started(ctrl));
  EXPECT_TRUE(JointSeam::Activated(ctrl, 0));
  EXPECT_EQ(JointSeam::StepFailures(ctrl), 0u);
  EXPECT_EQ(sim.Mode(a), 3);
  EXPECT_EQ(sim.Mode(b), 3);
  for (const auto& l : log.Lines()) EXPECT_LT(l.first, spdlog::level::warn) << l.second;
  // After Stop the whole sequence starts it again: SyncPose alone, as the
  // refusal above says, wants Init first.
  ctrl.Stop();
  EXPECT_EQ(Thrown([&] { ctrl.SyncPose(0); }),
            "logic_error: [korvel::vyt::JointTeleopLAN::SyncPose] Initialization sequence has not been triggered yet");
  Bring(ctrl);
  Steps(ctrl, 50);
  EXPECT_TRUE(JointSeam::Started(ctrl));
  ctrl.Stop();
}

// SyncPose refuses positions that are not numbers before any robot is asked
// to move, and ends at once, with the robot's reason, when a robot refuses
// the target or reports that it cannot reach it.
TEST_F(JointLanE2E, SyncPoseRefusesNonFiniteAndEndsOnARefusedOrUnreachableTarget) {
  const std::string a = Sn("Y1a"), b = Sn("Y1b");
  SimProcess sim({"--robot", a, "--robot", b, "--q-init", "0.2,0.3,0.1,1.2,0.1,0.9,0.1"});
  JointTeleopLAN ctrl({{a, b}}, kLo);
  JointSeam::Configure(ctrl, timing_);
  ctrl.Init();
  auto requests = [&](const std::string& sn) {
    return std::stoi(korvel_test::ParseKeyValues(sim.Cmd(sn + " requests"))["count"]);
  };
  const auto qa0 = sim.Q(a), qb0 = sim.Q(b);
  const int ra0 = requests(a), rb0 = requests(b);
  const std::vector<double> ok = {0.1, 0.45, -0.1, 1.4, 0.2, 0.8, 0.05};
  for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    std::vector<double> q = ok;
    q[5] = bad;
    EXPECT_EQ(Thrown([&] { ctrl.SyncPose(0, q); }),
              "invalid_argument: [korvel::vyt::JointTeleopLAN::SyncPose] Input parameter "
              "[sync_positions] contains value outside the valid range")
        << bad;
  }
  EXPECT_EQ(requests(a), ra0);  // no request reached either robot
  EXPECT_EQ(requests(b), rb0);
  EXPECT_LT(korvel_test::MaxAbsDiff(sim.Q(a), qa0), 1e-6);
  EXPECT_LT(korvel_test::MaxAbsDiff(sim.Q(b), qb0), 1e-6);
  EXPECT_FALSE(JointSeam::Synced(ctrl, 0));
  EXPECT_EQ(spdlog::get_level(), spdlog::level::info);

  // Outside the joint limits (2.9 rad): the robot refuses the request at
  // once and says why.
  std::vector<double> beyond = ok;
  beyond[1] = 3.2;
  auto t0 = std::chrono::steady_clock::now();
  std::string text = Thrown([&] { ctrl.SyncPose(0, beyond); });
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // a hang guard, not a latency
  EXPECT_EQ(text.rfind("runtime_error: [korvel::vyt::JointTeleopLAN::SyncPose] Robot [" + a +
                           "] refused the MoveJ target: ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("outside the joint limits"), std::string::npos) << text;
  EXPECT_LT(korvel_test::MaxAbsDiff(sim.Q(b), qb0), 1e-6);  // B was not asked
  EXPECT_FALSE(JointSeam::Synced(ctrl, 0));
  EXPECT_EQ(spdlog::get_level(), spdlog::level::info);

  // B reports, while both move 1.2 rad, that it cannot reach the target:
  // the wait ends at once (the move takes about 2 s), not when the
  // target would have been reached. The report comes once B is seen
  // moving, so that it lands in the wait.
  std::vector<double> far = qa0;
  far[0] += 1.2;
  std::atomic<bool> reported{false};
  std::thread reporter([&] {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < give_up &&
           std::fabs(sim.Q(b)[0] - qb0[0]) < 0.005) {
      std::this_thread::sleep_for(5ms);
    }
    sim.Ok(b + " event 2 2101 MovePTP target not reachable: no inverse kinematics solution");
    reported = true;
  });
  text = Thrown([&] { ctrl.SyncPose(0, far); });
  reporter.join();
  const auto qb_at_end = sim.Q(b);
  EXPECT_TRUE(reported.load());
  EXPECT_EQ(text,
            "runtime_error: [korvel::vyt::JointTeleopLAN::SyncPose] Robot [" + b +
                "] cannot reach the target: MovePTP target not reachable: no inverse kinematics "
                "solution");
  EXPECT_GT(std::fabs(far[0] - qb_at_end[0]), 0.1);  // B was still on its way
  EXPECT_FALSE(JointSeam::Synced(ctrl, 0));
  EXPECT_EQ(spdlog::get_level(), spdlog::level::info);
}

// One robot, one controller: a second controller in this process that
// names a robot the first drives is refused before it connects to it; a
// controller that names one robot twice (in one pair or in two) is refused
// before it connects to any, with a text that says so; once the first is
// gone, the robot is free.
TEST_F(JointLanE2E, ARobotDrivenByAnotherControllerIsRefused) {
  const std::string a = Sn("C1a"), b = Sn("C1b"), c = Sn("C1c"), d = Sn("C1d");
  SimProcess sim({"--robot", a, "--robot", b, "--robot", c, "--robot", d});
  auto first = std::make_unique<JointTeleopLAN>(std::vector<std::pair<std::string, std::string>>{{a, b}}, kLo);
  JointSeam::Configure(*first, timing_);
  const std::string taken = " is already driven by another controller in this process";
  EXPECT_EQ(Thrown([&] { JointTeleopLAN second({{c, b}}, kLo); }),
            "logic_error: [korvel::vyt::JointTeleopLAN] Robot [" + b + "]" + taken);
  // The serial number as the robot client normalises it ("_" for "-").
  std::string b_underscored = b;
  std::replace(b_underscored.begin(), b_underscored.end(), '-', '_');
  EXPECT_EQ(Thrown([&] { JointTeleopLAN second({{c, d}, {b_underscored, Sn("C1e")}}, kLo); }),
            "logic_error: [korvel::vyt::JointTeleopLAN] Robot [" + b + "]" + taken);
  const std::string twice = " is named twice in this controller";
  std::string d_underscored = d;
  std::replace(d_underscored.begin(), d_underscored.end(), '-', '_');
  EXPECT_EQ(Thrown([&] { JointTeleopLAN second({{c, c}}, kLo); }),
            "logic_error: [korvel::vyt::JointTeleopLAN] Robot [" + c + "]" + twice);
  EXPECT_EQ(Thrown([&] { JointTeleopLAN second({{c, d}, {d_underscored, Sn("C1e")}}, kLo); }),
            "logic_error: [korvel::vyt::JointTeleopLAN] Robot [" + d + "]" + twice);
  // Named twice and driven by the first: the repeat is found first.
  EXPECT_EQ(Thrown([&] { JointTeleopLAN second({{b, b}}, kLo); }),
            "logic_error: [korvel::vyt::JointTeleopLAN] Robot [" + b + "]" + twice);
  // The refused controllers released what they had claimed; the first still
  // drives its pair.
  {
    JointTeleopLAN third({{c, d}}, kLo);
    JointSeam::Configure(third, timing_);
    EXPECT_EQ(third.DoF(0), 7u);
  }
  Bring(*first);
  Steps(*first, 50);
  EXPECT_TRUE(JointSeam::Initialized(*first));
  // Another program's client can still switch a robot (a robot takes every
  // client that connects to it; here the controller's own handle stands in
  // for it): the halt names the robot and what may have happened.
  {
    korvel_test::LogCapture log;
    first->instances(0).second->SwitchMode(korvel::zum::Mode::IDLE);
    ASSERT_TRUE(WaitFor([&] { return sim.Mode(b) == 1; }, 10000ms));
    Steps(*first, 20);
    EXPECT_FALSE(JointSeam::Initialized(*first));
    EXPECT_EQ(CountStarting(log,
                            "[korvel::vyt::JointTeleopLAN] Control mode mismatch, please reinitialize and start "
                            "again. Robot [" + b + "] reports mode IDLE instead of RT_JOINT_IMPEDANCE: another "
                            "program may be driving this robot; make sure that only one program drives it",
                            spdlog::level::err),
              1)
        << AllLines(log);
  }
  first->Stop();
  first.reset();
  JointTeleopLAN again({{c, b}}, kLo);
  JointSeam::Configure(again, timing_);
  EXPECT_EQ(again.DoF(0), 7u);
}

// Destroyed while it runs (a Python exception that drops the object), the
// controller takes both robots out of their real-time mode, also when its
// loop runs idle after a failure.
TEST_F(JointLanE2E, DestroyedWhileRunningStopsTheRobots) {
  const std::string a = Sn("D1a"), b = Sn("D1b");
  SimProcess sim({"--robot", a, "--robot", b});
  for (bool after_failure : {false, true}) {
    auto ctrl = std::make_unique<JointTeleopLAN>(std::vector<std::pair<std::string, std::string>>{{a, b}}, kLo);
    JointSeam::Configure(*ctrl, timing_);
    Bring(*ctrl);
    ctrl->Activate(0, true);
    Steps(*ctrl, 100);
    if (after_failure) {
      sim.Ok(b + " estop press");
      ASSERT_TRUE(WaitFor([&] {
        Steps(*ctrl, 10);
        return !JointSeam::Initialized(*ctrl);
      }, 10000ms));
      sim.Ok(b + " estop release");
    }
    EXPECT_EQ(sim.Mode(a), 3) << after_failure;
    ctrl.reset();
    EXPECT_EQ(sim.Mode(a), 1) << after_failure;
    if (!after_failure) {
      EXPECT_EQ(sim.Mode(b), 1);
    }
  }
}

// Interrupted by the caller (Ctrl-C in Python) while both robots move to a
// common pose, SyncPose stops both robots and lets the interrupt go on: no
// arm goes on moving after the call returns. The robots move at a tenth of
// their usual speed (the move would last about 19 s), so that the interrupt
// takes effect far from the target however late a busy host lets it come;
// where B stood when the call returned (both robots already told to stop)
// is where it rests, within what it needs to brake from that speed (a
// fraction of a mrad).
TEST_F(JointLanE2E, SyncPoseInterruptedStopsBothRobots) {
  const std::string a = Sn("I1a"), b = Sn("I1b");
  SimProcess sim({"--robot", a, "--robot", b});
  JointTeleopLAN ctrl({{a, b}}, kLo);
  JointSeam::Configure(ctrl, timing_);
  ctrl.Init();
  ctrl.instances(0).first->SetVelocityScale(10);
  ctrl.instances(0).second->SetVelocityScale(10);
  static std::atomic<bool> interrupt{false};
  interrupt = false;
  korvel::vyt_client::SetInterruptCheck([] { return interrupt.load(); });
  std::vector<double> far = sim.Q(a);
  far[0] += 1.0;
  far[2] -= 1.0;
  const auto q_b = sim.Q(b);
  std::thread trigger([&] {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up && std::fabs(sim.Q(b)[0] - q_b[0]) < 0.01) {
      std::this_thread::sleep_for(5ms);
    }
    interrupt = true;
  });
  bool interrupted = false;
  try {
    ctrl.SyncPose(0, far);
  } catch (const korvel::vyt_client::Interrupted&) {
    interrupted = true;
  }
  const auto q_returned = sim.Q(b);
  trigger.join();
  korvel::vyt_client::SetInterruptCheck(nullptr);
  EXPECT_TRUE(interrupted);
  EXPECT_FALSE(JointSeam::Synced(ctrl, 0));
  // Both stopped (IDLE), at rest where the call left them, short of the
  // target.
  EXPECT_EQ(sim.Mode(a), 1);
  EXPECT_EQ(sim.Mode(b), 1);
  std::this_thread::sleep_for(500ms);
  const auto qa = sim.Q(a), qb = sim.Q(b);
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(korvel_test::MaxAbsDiff(sim.Q(a), qa), 1e-3);
  EXPECT_LT(korvel_test::MaxAbsDiff(sim.Q(b), qb), 1e-3);
  EXPECT_LT(korvel_test::MaxAbsDiff(qb, q_returned), 1e-3) << "B went on after the call returned";
  EXPECT_GT(std::fabs(far[0] - qb[0]), 0.2);
  std::printf("[ figures ] B rests %.4f rad from the target, %.5f rad from where it stood when SyncPose returned\n",
              std::fabs(far[0] - qb[0]), korvel_test::MaxAbsDiff(qb, q_returned));
  EXPECT_EQ(spdlog::get_level(), spdlog::level::info);
}
