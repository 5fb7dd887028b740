// CartesianTeleopLAN end to end against simulated robots in another process,
// the control step driven through the internal seam (no scheduler): SyncPose
// by Euler angles, the operator's hand on one arm driving the other, the
// setters' checks on a running pair, and one robot's failure halting every
// pair.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/sim.h"
#include "tests/robot/robot_test_util.h"
#include "vyt/cartesian_teleop_lan.h"
#include "vyt/detail/test_seam.h"
#include "vyt/detail/controller_frame.h"

using korvel::vyt::CartesianTeleopLAN;
using CartesianSeam = korvel::vyt::detail::TestSeam<korvel::vyt::CartesianTeleopLAN>;
using SimProcess = korvel_test::Sim;
using korvel_test::Thrown;
using korvel_test::Quiet;
using korvel_test::WaitFor;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kLo = {"127.0.0.1"};
constexpr double kPi = 3.14159265358979323846;
using Pose = std::array<double, 7>;

class CartesianLanE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& t = timing_;
    t.loop = korvel::vyt::detail::LoopTiming::kManualSteps;
    t.fault_clear_timeout_sec = 2;
    spdlog::set_level(spdlog::level::info);
  }

  // `n` cycles of every pair, one round per millisecond.
  static void Steps(CartesianTeleopLAN& c, int n, uint32_t pairs = 1) {
    auto next = std::chrono::steady_clock::now();
    for (int k = 0; k < n; ++k) {
      for (uint32_t i = 0; i < pairs; ++i) CartesianSeam::Step(c, i);
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
  }

  korvel::vyt::detail::FrameTiming timing_;  // every controller of the test gets it
};

std::string Sn(const std::string& tag) { return "Lyra7-CART" + tag + korvel_test::UniqueToken(); }

// A stale-sample bound that a busy host cannot reach (the halt on stale
// samples is tested in cartesian_device_faults_e2e_test.cpp).
constexpr int64_t kNoStaleHalt = 5'000'000'000;


// Hamilton product a * b of quaternions (w, x, y, z).
std::array<double, 4> Mul(const std::array<double, 4>& a, const std::array<double, 4>& b) {
  return {a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3],
          a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
          a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1],
          a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
}

// Largest difference of two poses: position in m, orientation as the
// quaternion difference up to its sign.
double PoseDiff(const Pose& a, const Pose& b) {
  double d = 0;
  for (int i = 0; i < 3; ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  double plus = 0, minus = 0;
  for (int i = 3; i < 7; ++i) {
    plus = std::max(plus, std::fabs(a[i] - b[i]));
    minus = std::max(minus, std::fabs(a[i] + b[i]));
  }
  return std::max(d, std::min(plus, minus));
}

}  // namespace

// Each orientation of the Euler table reaches both robots: afterwards the two
// TCP poses agree and match the requested pose.
TEST_F(CartesianLanE2E, CART_100_SyncPoseByEulerAnglesTable) {
  const std::string a = Sn("E1a"), b = Sn("E1b");
  SimProcess sim(SimProcess::NoLateLimit({"--robot", a, "--robot", b, "--q-init", "0.3,0.4,-0.2,1.2,0.1,0.6,0.3"}));
  CartesianTeleopLAN ctrl({{a, b}}, kLo);
  CartesianSeam::Configure(ctrl, {timing_, kNoStaleHalt});

  EXPECT_EQ(Thrown([&] { ctrl.SyncPose(0, {0, 0, 0.5, 1, 0, 0, 0}); }),
            "logic_error: [korvel::vyt::CartesianTeleopLAN::SyncPose] Initialization sequence has "
            "not been triggered yet");
  EXPECT_EQ(Thrown([&] { ctrl.Start(); }),
            "logic_error: [korvel::vyt::CartesianTeleopLAN::Start] Initialization sequence has not "
            "been triggered yet");
  ctrl.Init();
  // Each robot's initial target is the other robot's pose.
  const auto st = ctrl.robot_states(0);
  const auto t0 = CartesianSeam::Targets(ctrl, 0);
  EXPECT_EQ(t0.first, st.second.tcp_pose);
  EXPECT_EQ(t0.second, st.first.tcp_pose);
  EXPECT_GT(PoseDiff(st.first.tcp_pose, st.second.tcp_pose), 1e-3) << "robots start apart";

  EXPECT_EQ(Thrown([&] { ctrl.SyncPose(1, st.first.tcp_pose); }),
            "invalid_argument: [korvel::vyt::CartesianTeleopLAN::SyncPose] Input parameter [idx] is "
            "outside the valid range");
  Pose nan_pose = st.first.tcp_pose;
  nan_pose[4] = std::nan("");
  EXPECT_EQ(Thrown([&] { ctrl.SyncPose(0, nan_pose); }),
            "invalid_argument: [korvel::vyt::CartesianTeleopLAN::SyncPose] Input parameter "
            "[sync_pose] contains value outside the valid range");
  EXPECT_FALSE(CartesianSeam::Synced(ctrl, 0));

  // The table's rotations (about the tool's own axes of the first robot's
  // starting orientation, so that every target stays reachable).
  const double c45 = std::cos(kPi / 4), s45 = std::sin(kPi / 4);
  const double c15 = std::cos(kPi / 12), s15 = std::sin(kPi / 12);
  struct Case {
    const char* name;
    std::array<double, 4> q;
  };
  const Case cases[] = {{"identity", {1, 0, 0, 0}},
                        {"90 about Z", {c45, 0, 0, s45}},
                        {"90 about X", {c45, s45, 0, 0}},
                        {"30 about Y", {c15, 0, s15, 0}},
                        {"-30 about Z", {c15, 0, 0, -s15}}};
  const Pose start = st.first.tcp_pose;
  for (const auto& c : cases) {
    const auto q = Mul({start[3], start[4], start[5], start[6]}, c.q);
    const Pose target{start[0], start[1] + 0.02, start[2] - 0.02, q[0], q[1], q[2], q[3]};
    ctrl.SyncPose(0, target);
    const auto s = ctrl.robot_states(0);
    EXPECT_LT(PoseDiff(s.first.tcp_pose, s.second.tcp_pose), 1e-5) << c.name;
    EXPECT_LT(PoseDiff(s.first.tcp_pose, target), 1e-4) << c.name;
    // Each robot's target is now its own pose.
    const auto t = CartesianSeam::Targets(ctrl, 0);
    EXPECT_EQ(t.first, s.first.tcp_pose) << c.name;
    EXPECT_EQ(t.second, s.second.tcp_pose) << c.name;
    EXPECT_TRUE(CartesianSeam::Synced(ctrl, 0));
  }
  EXPECT_EQ(sim.Mode(a), 8);
  EXPECT_EQ(sim.Mode(b), 8);
}

// The operator's hand moves the first robot; the coupled second robot
// follows its TCP and, at rest, stands within 1 mm of it. The setters are
// checked on the running pair; Stop returns both robots to IDLE.
TEST_F(CartesianLanE2E, CART_101_HandMovesLeaderFollowerTracks) {
  const std::string a = Sn("H1a"), b = Sn("H1b");
  SimProcess sim(SimProcess::NoLateLimit({"--robot", a, "--robot", b}));
  CartesianTeleopLAN ctrl({{a, b}}, kLo);
  CartesianSeam::Configure(ctrl, {timing_, kNoStaleHalt});
  EXPECT_EQ(Thrown([&] { ctrl.SetCartesianImpedance(5, {0.1, 0.1, 0.1, 0.1, 0.1, 0.1}); }),
            "logic_error: [korvel::vyt::CartesianTeleopLAN::SetCartesianImpedance] Teleoperation "
            "control loop is not started yet");
  ctrl.Activate(0, true);  // accepted in any state, acts from the first cycle
  ctrl.Init();
  ctrl.SyncPose(0, ctrl.robot_states(0).first.tcp_pose);
  ctrl.Start();
  EXPECT_EQ(sim.Mode(a), 9);
  EXPECT_EQ(sim.Mode(b), 9);

  // --- setters on the running pair ---
  const std::array<double, 6> half{0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
  EXPECT_EQ(Thrown([&] { ctrl.SetCartesianImpedance(0, {0.0, 1.0, 0.5, 0.2, 0.1, 1.0}); }), "none");
  for (double bad : {-0.01, 1.01, std::nan("")}) {
    EXPECT_EQ(Thrown([&] { ctrl.SetCartesianImpedance(0, {0.1, 0.1, bad, 0.1, 0.1, 0.1}); }),
              "invalid_argument: [korvel::vyt::CartesianTeleopLAN::SetCartesianImpedance] Input "
              "parameter [K_x_ratio] contains value outside the valid range")
        << bad;
  }
  EXPECT_EQ(Thrown([&] { ctrl.SetCartesianImpedance(0, half, {0.1, 0.7, 0.7, 0.7, 0.7, 0.7}); }),
            "invalid_argument: [korvel::vyt::CartesianTeleopLAN::SetCartesianImpedance] Input "
            "parameter [Z_x] contains value outside the valid range");
  EXPECT_EQ(Thrown([&] { ctrl.SetCartesianImpedance(1, half); }),
            "invalid_argument: [korvel::vyt::CartesianTeleopLAN::SetCartesianImpedance] Input "
            "parameter [idx] is outside the valid range");
  const auto info = ctrl.instances(0).first->info();
  std::vector<double> q7(info.q_min.size());
  for (std::size_t j = 0; j < q7.size(); ++j) q7[j] = 0.5 * (info.q_min[j] + info.q_max[j]);
  std::vector<double> above = q7;
  above[2] = info.q_max[2] + 1.0;  // clamped, not reported
  EXPECT_EQ(Thrown([&] { ctrl.SetNullSpacePostures(0, {above, q7}); }), "none");
  EXPECT_EQ(Thrown([&] { ctrl.SetNullSpacePostures(0, {std::vector<double>(6, 0.0), q7}); }),
            "invalid_argument: [korvel::vyt::CartesianTeleopLAN::SetNullSpacePostures] Input "
            "parameter [ref_positions.first] size is {6}, however the DoF of first robot is {7}");
  EXPECT_EQ(Thrown([&] { ctrl.SetNullSpacePostures(0, {q7, std::vector<double>(8, 0.0)}); }),
            "invalid_argument: [korvel::vyt::CartesianTeleopLAN::SetNullSpacePostures] Input "
            "parameter [ref_positions.second] size is {8}, however the DoF of second robot is {7}");
  std::vector<double> nan_q = q7;
  nan_q[0] = std::nan("");
  EXPECT_EQ(Thrown([&] { ctrl.SetNullSpacePostures(0, {q7, nan_q}); }),
            "invalid_argument: [korvel::vyt::CartesianTeleopLAN::SetNullSpacePostures] Input "
            "parameter [ref_positions.second] contains value outside the valid range");
  using Shaping = std::array<std::pair<bool, double>, 6>;
  Shaping shaping;
  shaping.fill({false, -1.0});  // disabled entries may hold anything
  EXPECT_EQ(Thrown([&] { ctrl.SetInertiaShaping(0, shaping); }), "none");
  for (double bad : {0.0, -2.0, std::nan(""), double(INFINITY)}) {
    shaping[4] = {true, bad};
    EXPECT_EQ(Thrown([&] { ctrl.SetInertiaShaping(0, shaping); }),
              "invalid_argument: [korvel::vyt::CartesianTeleopLAN::SetInertiaShaping] Input "
              "parameter [shaped_cart_inertia] contains value outside the valid range")
        << bad;
  }
  EXPECT_EQ(Thrown([&] { ctrl.SyncPose(0, ctrl.robot_states(0).first.tcp_pose); }),
            "logic_error: [korvel::vyt::CartesianTeleopLAN::SyncPose] Teleoperation control loop is running, "
            "please call Stop, then Init");
  ctrl.SetCartesianImpedance(0, {0.3, 0.3, 0.3, 0.02, 0.02, 0.02});

  // --- the hand drives the first robot; the second follows ---
  Steps(ctrl, 300);
  const Pose p0 = ctrl.robot_states(0).first.tcp_pose;
  sim.Ok(a + " hand_cart ramp " + std::to_string(p0[0] + 0.06) + " " + std::to_string(p0[1] - 0.03) +
         " " + std::to_string(p0[2]) + " 0.1");
  // The second robot follows; at rest (the hand holds its end point, 6 cm
  // along x) the two TCPs agree within 1 mm. On a busy host the simulated
  // time may run behind: up to 60 s (a hang guard only).
  double gap = 1.0, followed = 0.0;
  for (int round = 0; round < 120 && (gap > 1e-3 || followed <= 0.05); ++round) {
    Steps(ctrl, 500);
    const auto s = ctrl.robot_states(0);
    gap = 0;
    for (int i = 0; i < 3; ++i) gap = std::max(gap, std::fabs(s.first.tcp_pose[i] - s.second.tcp_pose[i]));
    followed = std::fabs(s.second.tcp_pose[0] - p0[0]);
  }
  EXPECT_GT(followed, 0.03) << "the second robot followed";
  EXPECT_LT(gap, 1e-3);
  EXPECT_TRUE(CartesianSeam::Activated(ctrl, 0));
  EXPECT_EQ(CartesianSeam::StepFailures(ctrl), 0u);

  // Uncoupled, the second robot holds its last target while the hand moves on.
  ctrl.Activate(0, false);
  Steps(ctrl, 20);
  const Pose held = ctrl.robot_states(0).second.tcp_pose;
  sim.Ok(a + " hand_cart ramp " + std::to_string(p0[0]) + " " + std::to_string(p0[1]) + " " +
         std::to_string(p0[2]) + " 0.1");
  Steps(ctrl, 800);
  EXPECT_LT(PoseDiff(ctrl.robot_states(0).second.tcp_pose, held), 2e-3);
  sim.Ok(a + " hand_cart off");

  ctrl.Stop();
  EXPECT_TRUE(WaitFor([&] { return sim.Mode(a) == 1 && sim.Mode(b) == 1; }, 10000ms));
  EXPECT_FALSE(CartesianSeam::Started(ctrl));
  EXPECT_FALSE(CartesianSeam::Synced(ctrl, 0));
  // Stop twice: the robots are stopped again, then the loop refuses.
  EXPECT_EQ(Thrown([&] { ctrl.Stop(); }),
            "logic_error: [korvel::zum::Scheduler::Stop] Tasks not started");
  EXPECT_EQ(Thrown([&] { ctrl.Start(); }),
            "logic_error: [korvel::vyt::CartesianTeleopLAN::Start] Initialization sequence has not "
            "been triggered yet");
}

// One robot leaving its mode halts every pair: nothing more is streamed to
// any robot, the flags are cleared and the setters refuse; the velocity
// guard uncouples a pair whose joint moves too fast, and the same cycle
// still streams.
TEST_F(CartesianLanE2E, CART_102_OneRobotsFailureHaltsEveryPair) {
  const std::string a = Sn("F1a"), b = Sn("F1b"), c = Sn("F1c"), d = Sn("F1d");
  SimProcess sim(SimProcess::NoLateLimit({"--robot", a, "--dq-max", "0.6,0.6,0.6,0.6,0.6,0.6,0.6", "--robot", b, "--robot",
                  c, "--robot", d}));
  CartesianTeleopLAN ctrl({{a, b}, {c, d}}, kLo);
  CartesianSeam::Configure(ctrl, {timing_, kNoStaleHalt});
  ctrl.Init();
  ctrl.SyncPose(0, ctrl.robot_states(0).first.tcp_pose);
  EXPECT_EQ(Thrown([&] { ctrl.Start(); }),
            "logic_error: [korvel::vyt::CartesianTeleopLAN::Start] Pose of robot pair [1] has not "
            "been synced yet");
  EXPECT_EQ(sim.Mode(a), 8) << "no robot switched";
  ctrl.SyncPose(1, ctrl.robot_states(1).second.tcp_pose);
  ctrl.Start();
  ctrl.Activate(0, true);
  ctrl.Activate(1, true);
  Steps(ctrl, 200, 2);
  const long before_a = sim.Commands(a), before_d = sim.Commands(d);
  EXPECT_GE(before_a, 150);
  EXPECT_GE(before_d, 150);

  // The second robot of pair 1 is taken out of its real-time mode.
  ctrl.instances(1).second->SwitchMode(korvel::zum::Mode::IDLE);
  Steps(ctrl, 200, 2);
  EXPECT_FALSE(CartesianSeam::Initialized(ctrl));
  EXPECT_FALSE(CartesianSeam::Started(ctrl));
  EXPECT_GE(CartesianSeam::StepFailures(ctrl), 1u);
  EXPECT_TRUE(Quiet([&] { return sim.Commands(a) + sim.Commands(c); }));
  const long after_a = sim.Commands(a), after_c = sim.Commands(c);
  Steps(ctrl, 200, 2);
  EXPECT_EQ(sim.Commands(a), after_a) << "pair 0 streams no more";
  EXPECT_EQ(sim.Commands(c), after_c) << "pair 1 streams no more";
  EXPECT_EQ(Thrown([&] { ctrl.SetNullSpacePostures(0, {{}, {}}); }),
            "logic_error: [korvel::vyt::CartesianTeleopLAN::SetNullSpacePostures] Teleoperation "
            "control loop is not started yet");
  ctrl.Stop();

  // Again, with a joint speed limit the hand can exceed: the guard
  // uncouples pair 0 and the cycle that trips still streams.
  ctrl.Init();
  ctrl.SyncPose(0, ctrl.robot_states(0).first.tcp_pose);
  ctrl.SyncPose(1, ctrl.robot_states(1).first.tcp_pose);
  ctrl.Start();
  ctrl.Activate(0, true);
  Steps(ctrl, 100, 2);
  EXPECT_TRUE(CartesianSeam::Activated(ctrl, 0));
  const auto dq_max = ctrl.instances(0).first->info().dq_max;
  const Pose p = ctrl.robot_states(0).first.tcp_pose;
  // A hard, fast pull on the first robot.
  sim.Ok(a + " hand_cart sine 0.1 0.1 0 2 5000");
  EXPECT_TRUE(WaitFor(
      [&] {
        Steps(ctrl, 10, 2);
        return !CartesianSeam::Activated(ctrl, 0);
      },
      5000ms))
      << "the velocity guard did not trip (dq_max[0] " << dq_max[0] << ")";
  sim.Ok(a + " hand_cart off");
  EXPECT_TRUE(CartesianSeam::Started(ctrl)) << "the guard only uncouples";
  (void)p;
  ctrl.Stop();
}

// A pair of a 7-joint and a 6-joint arm: each robot is handled over its own
// joints (postures, velocity guard), and the 6-joint arm follows the 7-joint
// one moved by the hand.
TEST_F(CartesianLanE2E, CART_103_SevenAndSixJointPair) {
  const std::string a = Sn("U1a"), b = Sn("U1b");
  SimProcess sim(SimProcess::NoLateLimit({"--robot", a, "--robot", b, "--dof-m", "6"}));
  CartesianTeleopLAN ctrl({{a, b}}, kLo);
  CartesianSeam::Configure(ctrl, {timing_, kNoStaleHalt});
  const auto infos = std::make_pair(ctrl.instances(0).first->info(), ctrl.instances(0).second->info());
  ASSERT_EQ(infos.first.DoF, 7u);
  ASSERT_EQ(infos.second.DoF, 6u);
  ctrl.Init();
  // The common pose: where the 6-joint arm stands.
  const Pose six = ctrl.robot_states(0).second.tcp_pose;
  ctrl.SyncPose(0, six);
  const auto s = ctrl.robot_states(0);
  EXPECT_LT(PoseDiff(s.first.tcp_pose, s.second.tcp_pose), 1e-5);
  ctrl.Start();
  ctrl.Activate(0, true);
  EXPECT_EQ(Thrown([&] {
              ctrl.SetNullSpacePostures(0, {std::vector<double>(7, 0.0), std::vector<double>(7, 0.0)});
            }),
            "invalid_argument: [korvel::vyt::CartesianTeleopLAN::SetNullSpacePostures] Input "
            "parameter [ref_positions.second] size is {7}, however the DoF of second robot is {6}");
  std::vector<double> q7(7), q6(6);
  for (std::size_t j = 0; j < 7; ++j) q7[j] = 0.5 * (infos.first.q_min[j] + infos.first.q_max[j]);
  for (std::size_t j = 0; j < 6; ++j) q6[j] = 0.5 * (infos.second.q_min[j] + infos.second.q_max[j]);
  EXPECT_EQ(Thrown([&] { ctrl.SetNullSpacePostures(0, {q7, q6}); }), "none");
  EXPECT_EQ(Thrown([&] { ctrl.SetCartesianImpedance(0, {1, 1, 1, 1, 1, 1}); }), "none")
      << "each robot gets its own nominal stiffness";
  ctrl.SetCartesianImpedance(0, {0.3, 0.3, 0.3, 0.02, 0.02, 0.02});

  Steps(ctrl, 200);
  sim.Ok(a + " hand_cart ramp " + std::to_string(six[0] - 0.04) + " " + std::to_string(six[1]) + " " +
         std::to_string(six[2] + 0.03) + " 0.1");
  // Until the 6-joint arm has followed near the hand's end point (4 cm along
  // x) and both stand within 1 mm of each other (a hang guard of 60 s: on a
  // busy host the simulated time may run behind).
  double gap = 1.0, followed = 0.0;
  for (int round = 0; round < 120 && (gap > 1e-3 || followed <= 0.035); ++round) {
    Steps(ctrl, 500);
    const auto st = ctrl.robot_states(0);
    gap = 0;
    for (int i = 0; i < 3; ++i) gap = std::max(gap, std::fabs(st.first.tcp_pose[i] - st.second.tcp_pose[i]));
    followed = std::fabs(st.second.tcp_pose[0] - six[0]);
  }
  EXPECT_LT(gap, 1e-3);
  EXPECT_GT(followed, 0.03) << "the 6-joint arm followed";
  EXPECT_TRUE(CartesianSeam::Activated(ctrl, 0));
  EXPECT_EQ(CartesianSeam::StepFailures(ctrl), 0u);
  sim.Ok(a + " hand_cart off");
  ctrl.Stop();
}

// Init lowers the log level while it zeroes the sensors; a bring-up that
// fails there leaves the level as the caller had it. Init can run again.
TEST_F(CartesianLanE2E, CART_104_FailedInitRestoresTheLogLevel) {
  const std::string a = Sn("L1a"), b = Sn("L1b");
  SimProcess sim(SimProcess::NoLateLimit({"--robot", a, "--robot", b}));
  CartesianTeleopLAN ctrl({{a, b}}, kLo);
  CartesianSeam::Configure(ctrl, {timing_, kNoStaleHalt});
  spdlog::set_level(spdlog::level::debug);
  sim.Ok(b + " reply fail 1 21");  // the second robot's "ZeroFTSensor" request fails
  // The error names the robot whose request failed.
  EXPECT_EQ(Thrown([&] { ctrl.Init(); }),
            "runtime_error: [korvel::zum::Robot::ExecutePrimitive] Failed to deliver the request [" + b + "]");
  EXPECT_EQ(spdlog::get_level(), spdlog::level::debug);
  EXPECT_FALSE(CartesianSeam::Initialized(ctrl));
  spdlog::set_level(spdlog::level::warn);
  ctrl.Init();
  EXPECT_TRUE(CartesianSeam::Initialized(ctrl));
  spdlog::set_level(spdlog::level::info);
}
