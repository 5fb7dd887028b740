// A robot whose state samples carry an orientation that is no rotation (a
// zero, NaN or scaled quaternion, from the simulator's "bad_orientation"
// hook), end to end: the Cartesian pair, the device loop and the transparent
// LAN pair take such samples for missing ones, so the robot goes stale and
// its controller halts naming it, once, with a cause line that counts the
// samples not followed. No pose the robot must refuse is streamed (its
// refused-command count stays 0), nothing moves, and the log holds three
// warnings and errors about it: the robot client's note, the halt, its
// cause. Each
// robot runs in a simulator process of its own; the steps run on plain 1 ms
// threads.
//
// The stale-sample bound here is 1 s for every robot, so that a busy host
// that holds a healthy robot's samples up for a few hundred ms halts no pair
// (the rule under test is which samples count, not how long the bound is).
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/common/bounds.h"
#include "tests/common/sim.h"
#include "tests/robot/log_capture.h"
#include "tests/robot/robot_test_util.h"
#include "vyt/cartesian_teleop_lan.h"
#include "vyt/detail/controller_frame.h"
#include "vyt/detail/test_seam.h"
#include "vyt/device_teleop_lan.h"
#include "vyt/transparent_cartesian_teleop_lan.h"
#include "vyt_client/transparent_lan_client.h"
#include "zum/zum_impl/topic_names.h"

using korvel::vyt::CartesianTeleopLAN;
using korvel::vyt::DeviceTeleopLan;
using korvel::vyt::MotionControlCmds;
using korvel::vyt::TransparentCartesianTeleopLAN;
using CartesianSeam = korvel::vyt::detail::TestSeam<CartesianTeleopLAN>;
using DeviceSeam = korvel::vyt::detail::TestSeam<DeviceTeleopLan>;
using LanSeam = korvel::vyt::detail::TestSeam<TransparentCartesianTeleopLAN>;
using korvel_test::WaitFor;
using namespace std::chrono_literals;

namespace {

using Pose = std::array<double, 7>;
constexpr int64_t kBoundNs = 1'000'000'000;

class RobotProcess : public korvel_test::Sim {
 public:
  explicit RobotProcess(const std::string& sn) : korvel_test::Sim(OneRobot{sn, {}}) {}
  Pose Tcp() {
    const auto v = korvel_test::Sim::Tcp();
    Pose p{};
    for (std::size_t i = 0; i < p.size() && i < v.size(); ++i) p[i] = v[i];
    return p;
  }
  std::string Rejected() { return Status()["rejected"]; }
};

double PosDist(const Pose& a, const Pose& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

korvel::vyt::detail::FrameTiming Timing() {
  korvel::vyt::detail::FrameTiming t;
  t.loop = korvel::vyt::detail::LoopTiming::kPlainThreads;
  t.fault_clear_timeout_sec = 2;
  return t;
}

std::string Logged(korvel_test::LogCapture& log) {
  std::string out;
  for (const auto& l : log.Lines()) {
    if (l.first >= spdlog::level::warn) out += "\n  " + l.second;
  }
  return out;
}

// One controller under test, running with the pair (robots a, b) coupled.
struct Running {
  std::string tag;     // the controller's class tag
  std::string halted;  // "pair [0]", "robot [0]", ...
  std::function<bool()> running;
  std::function<void()> stop;
  std::shared_ptr<void> keep;  // the controller and what it streams
};

Running StartCartesian(const std::string& a, const std::string& b) {
  auto ctrl = std::make_shared<CartesianTeleopLAN>(std::vector<std::pair<std::string, std::string>>{{a, b}},
                                                   korvel_test::Loopback());
  CartesianSeam::Configure(*ctrl, {Timing(), kBoundNs});
  ctrl->Init();
  ctrl->SyncPose(0, ctrl->robot_states(0).first.tcp_pose);
  ctrl->Start();
  ctrl->Activate(0, true);
  CartesianTeleopLAN* c = ctrl.get();
  return {"[korvel::vyt::CartesianTeleopLAN]", "pair [0]", [c] { return CartesianSeam::Started(*c); },
          [c] { c->Stop(); }, ctrl};
}

Running StartDevice(const std::string& a, const std::string& b) {
  auto ctrl = std::make_shared<DeviceTeleopLan>(std::vector<std::string>{a, b}, korvel_test::Loopback());
  DeviceSeam::Configure(*ctrl, {Timing(), kBoundNs});
  ctrl->Init();
  auto r0 = std::make_shared<MotionControlCmds>(), r1 = std::make_shared<MotionControlCmds>();
  r0->write(ctrl->robot_states(0).tcp_pose, {}, {});
  r1->write(ctrl->robot_states(1).tcp_pose, {}, {});
  ctrl->Start({r0, r1});
  DeviceTeleopLan* c = ctrl.get();
  auto keep = std::make_shared<std::tuple<std::shared_ptr<DeviceTeleopLan>, std::shared_ptr<MotionControlCmds>,
                                          std::shared_ptr<MotionControlCmds>>>(ctrl, r0, r1);
  return {"[korvel::vyt::DeviceTeleopLan]", "robot [0]", [c] { return DeviceSeam::Started(*c); },
          [c] { c->Stop(); }, keep};
}

Running StartTransparent(const std::string& a, const std::string& b) {
  std::shared_ptr<TransparentCartesianTeleopLAN> ctrl =
      LanSeam::Make(korvel::vyt::detail::TimingWith(korvel::vyt::detail::LoopTiming::kPlainThreads),
                    std::vector<std::pair<std::string, std::string>>{{a, b}}, korvel_test::Loopback());
  LanSeam::Client(*ctrl, 0)->SetOperationalPollPeriodForTest(0.5);
  LanSeam::Configure(*ctrl, korvel_test::Bounds(kBoundNs, kBoundNs));
  ctrl->Init();
  ctrl->Start();
  ctrl->Engage(0, true);
  TransparentCartesianTeleopLAN* c = ctrl.get();
  return {"[korvel::vyt::TransparentCartesianTeleopLAN]", "pair [" + a + "]-[" + b + "]",
          [c] { return !c->stopped(0); }, [c] { c->Stop(); }, ctrl};
}

struct Case {
  const char* name;
  Running (*start)(const std::string&, const std::string&);
  bool spoil_second;  // else the first robot (the leader of a transparent pair)
  const char* spoil;  // "tcp zero", ...
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OrientationNoRotation : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(OrientationNoRotation, HaltsNamingTheRobotAndStreamsNothingItMustRefuse) {
  const Case& c = GetParam();
  spdlog::set_level(spdlog::level::info);
  const std::string tok = korvel_test::UniqueToken();
  const std::string a = "Lyra7-QORa" + tok, b = "Lyra7-QORb" + tok;
  RobotProcess pa(a), pb(b);
  korvel_test::LogCapture log;
  Running run = c.start(a, b);
  RobotProcess& spoilt = c.spoil_second ? pb : pa;
  const std::string sn = c.spoil_second ? b : a;
  ASSERT_TRUE(WaitFor([&] { return !run.running() || (pa.Commands() > 300 && pb.Commands() > 300); }, 20000ms))
      << Logged(log);
  ASSERT_TRUE(run.running()) << Logged(log);
  const Pose a0 = pa.Tcp(), b0 = pb.Tcp();
  log.Clear();

  spoilt.Ok(std::string("bad_orientation ") + c.spoil + " forever");
  const auto t0 = std::chrono::steady_clock::now();
  const bool halted = WaitFor([&] { return !run.running(); }, 20000ms);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  spoilt.Ok("bad_orientation off");
  ASSERT_TRUE(halted) << "the controller did not halt" << Logged(log);
  std::this_thread::sleep_for(300ms);  // what else would be logged

  // The halt names the robot, once, and its cause tells of the samples.
  const std::string head = run.tag + " Robot [" + sn + "] sent no state for ";
  const std::string tail = " ms, teleoperation of " + run.halted + " halted; please reinitialize and start again.";
  std::vector<std::string> errors, warnings;
  for (const auto& l : log.Lines()) {
    // A transparent pair's note of a cycle that a busy host held up is not
    // about the robots.
    if (l.second.find("This indicates that the computation is busy") != std::string::npos) continue;
    if (l.first == spdlog::level::err) errors.push_back(l.second);
    if (l.first == spdlog::level::warn) warnings.push_back(l.second);
  }
  ASSERT_EQ(errors.size(), 1u) << Logged(log);
  EXPECT_EQ(errors[0].rfind(head, 0), 0u) << errors[0];
  ASSERT_GT(errors[0].size(), tail.size());
  EXPECT_EQ(errors[0].substr(errors[0].size() - tail.size()), tail) << errors[0];
  // The cause follows the halt from the step's thread; the robot client's
  // gap note (receive thread) may come between the two.
  const std::string cause_head = run.tag + " Robot [" + sn + "] halt cause: ";
  std::string cause;
  for (const auto& w : warnings) {
    if (w.rfind(cause_head, 0) == 0) cause = w;
  }
  EXPECT_FALSE(cause.empty()) << Logged(log);
  const std::string refused =
      " samples since were not followed: their TCP or flange pose is not finite or its orientation is no rotation";
  ASSERT_GT(cause.size(), refused.size());
  EXPECT_EQ(cause.substr(cause.size() - refused.size()), refused) << cause;
  // The robot client's note, then the halt's cause: no other warning.
  ASSERT_EQ(warnings.size(), 2u) << Logged(log);
  // The robot is named by its serial number as given, not its topic form.
  EXPECT_EQ(warnings[0].rfind("[korvel::zum::Robot] State samples of [" + sn +
                                  "] not followed: their TCP or flange pose is not finite or its orientation is no "
                                  "rotation (1 since the previous such line; ",
                              0),
            0u)
      << warnings[0];
  EXPECT_EQ(warnings[1], cause);

  // Nothing the robots had to refuse, and nothing moved.
  EXPECT_EQ(pa.Rejected(), "0");
  EXPECT_EQ(pb.Rejected(), "0");
  EXPECT_LT(PosDist(pa.Tcp(), a0), 0.002);
  EXPECT_LT(PosDist(pb.Tcp(), b0), 0.002);
  std::printf("[ measured ] %s: halted %.0f ms after the first bad sample (bound %lld ms); %zu error and %zu "
              "warning lines; cause: ...%s\n",
              c.name, ms, static_cast<long long>(kBoundNs / 1000000), errors.size(), warnings.size(),
              cause.substr(cause.rfind("; ", cause.size() - refused.size())).c_str());
  try {
    run.stop();
  } catch (const std::exception&) {
  }
}

INSTANTIATE_TEST_SUITE_P(
    Controllers, OrientationNoRotation,
    ::testing::Values(Case{"cartesian_first_tcp_zero", &StartCartesian, false, "tcp zero"},
                      Case{"device_robot0_tcp_zero", &StartDevice, false, "tcp zero"},
                      Case{"transparent_leader_tcp_zero", &StartTransparent, false, "tcp zero"},
                      Case{"transparent_follower_flange_doubled", &StartTransparent, true, "flange 2"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });
