// The simulated robot on the wire: a bare client made of the middleware's
// raw endpoints talks to it over loopback DDS, in process.
#include <dirent.h>
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>

#include "sim/sim_robot.h"
#include "sim_test_client.h"
#include "zum/zum_impl/kdl_model.h"

namespace {

using korvel::sim::RobotConfig;
using korvel::sim::SimRobot;
using sim_test::TestClient;
using sim_test::UniqueSerial;
using std::chrono::milliseconds;

RobotConfig Config(const std::string& serial) {
  RobotConfig c;
  c.serial_number = serial;
  return c;
}

// A robot and a client that see each other.
struct Pair {
  explicit Pair(const std::string& serial, bool lite = false)
      : robot(new SimRobot(Config(serial))), client(new TestClient(serial, lite)) {
    ready = client->WaitForRobot(10.0) && robot->WaitForClient(10.0, lite);
  }
  std::unique_ptr<SimRobot> robot;
  std::unique_ptr<TestClient> client;
  bool ready = false;

  bool WaitStream(bool (*pred)(const korvel_hyb_msgs::msg::AllBasicStreamData&), int ms = 3000) {
    return client->WaitForSample([pred](const zum_msgs::msg::RealtimeStates&,
                                        const korvel_hyb_msgs::msg::AllBasicStreamData& s) { return pred(s); },
                                 milliseconds(ms));
  }
  bool WaitMode(int mode, int ms = 2000) {
    return client->WaitForSample(
        [mode](const zum_msgs::msg::RealtimeStates& s, const korvel_hyb_msgs::msg::AllBasicStreamData&) {
          return s.system_status().ctrl_mode() == mode;
        },
        milliseconds(ms));
  }
  void Enable() {
    ASSERT_TRUE(client->Ok(1));
    ASSERT_TRUE(WaitStream([](const auto& s) { return s.system_status().safety_state() == 12; }));
  }
};

std::array<double, 7> Pose(const std::array<float, 7>& p) {
  std::array<double, 7> d{};
  for (size_t i = 0; i < 7; ++i) d[i] = p[i];
  return d;
}

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void SleepUntilNs(int64_t t) {
  timespec ts{static_cast<time_t>(t / 1000000000LL), static_cast<long>(t % 1000000000LL)};
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

// Streams joint positions from `q` every `every_ms` slots for `ms` ms, on
// absolute deadlines (catching up after a late wake-up), with joint 0
// ramping by `ramp` over the run. Returns the commands written.
int Stream(TestClient& c, std::vector<double> q, int ms, int every_ms, double ramp, uint64_t& seq) {
  const double q0 = q[0];
  int64_t next = NowNs();
  int sent = 0;
  for (int i = 1; i <= ms; ++i) {
    next += 1000000;
    SleepUntilNs(next);
    if (i % every_ms != 0) continue;
    q[0] = q0 + ramp * i / ms;
    if (c.JointCommand(++seq, q)) ++sent;
  }
  return sent;
}

std::vector<double> Q(const korvel_hyb_msgs::msg::AllBasicStreamData& s) {
  std::vector<double> q;
  for (float v : s.joint().link_position()) q.push_back(v);
  return q;
}

// --- states and stream ------------------------------------------------------------

TEST(SimRobotWire, StatesStreamKinematicsAndHeartbeats) {
  Pair p(UniqueSerial());
  ASSERT_TRUE(p.ready);
  ASSERT_TRUE(p.WaitStream([](const auto& s) { return s.joint().link_position().size() == 7; }));
  const uint64_t states0 = p.client->states_count();
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_GT(p.client->states_count() - states0, 10u) << "states keep coming (about 1 kHz on an idle machine)";

  const auto st = p.client->states();
  EXPECT_EQ(st.system_status().ctrl_mode(), 1) << "power-on IDLE";
  const auto s = p.client->stream();
  EXPECT_EQ(s.system_status().safety_state(), 72);
  EXPECT_EQ(s.system_status().system_state(), 4);
  EXPECT_FALSE(s.system_status().safety_inputs()[7]);
  EXPECT_EQ(s.joint().link_position(), s.joint().motor_position());
  EXPECT_EQ(s.joint().link_velocity(), s.joint().motor_velocity());
  ASSERT_EQ(s.joint().torque().size(), 7u);
  EXPECT_GT(s.server_time().sec(), 0);

  // Poses from the served URDF's forward kinematics.
  korvel::zum_impl::KdlModel model(korvel::sim::DefaultUrdf(), Eigen::Vector3d(0, 0, -9.81));
  const std::vector<double> q = Q(s);
  const std::vector<double> zero(7, 0.0);
  model.Update(q.data(), zero.data());
  const int flange = model.link_index("flange");
  const auto fp = Pose(s.cartesian().flange_pose());
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(fp[i], model.position(flange)(i), 1e-5);
  Eigen::Quaterniond qf(fp[3], fp[4], fp[5], fp[6]);
  EXPECT_LT(qf.angularDistance(Eigen::Quaterniond(model.rotation(flange))), 1e-5);
  EXPECT_EQ(s.cartesian().tcp_pose(), s.cartesian().flange_pose()) << "no tool: TCP = flange";
  // Holding torques against gravity.
  const Eigen::VectorXd g = model.g();
  for (int i = 0; i < 7; ++i) EXPECT_NEAR(s.joint().torque()[i], g(i), 1e-3 + 1e-4 * std::fabs(g(i)));

  // Heartbeats are counted.
  for (int i = 0; i < 20; ++i) {
    p.client->Heartbeat();
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(korvel_test::WaitFor([&] { return p.robot->Status().heartbeats >= 18; }, milliseconds(3000)));
  EXPECT_LE(p.robot->Status().heartbeats, 20u);
}

// --- procedures ---------------------------------------------------------------

TEST(SimRobotWire, ProceduresEchoIdsAndAreRecorded) {
  Pair p(UniqueSerial());
  ASSERT_TRUE(p.ready);
  auto reply = std::make_unique<zum_msgs::msg::RPCReply>();

  ASSERT_TRUE(p.client->Call(3, *reply));
  EXPECT_EQ(reply->procedure_id(), 3u);
  EXPECT_TRUE(reply->success());
  EXPECT_EQ(reply->string_container(), std::vector<std::string>{"v1.8"});

  ASSERT_TRUE(p.client->Call(6, *reply));
  EXPECT_EQ(reply->procedure_id(), 6u);
  EXPECT_EQ(reply->int_container(), (std::vector<int32_t>{0, 7, 7, 1}));
  EXPECT_EQ(reply->float_container().size(), 28u);

  ASSERT_TRUE(p.client->Call(5, *reply));
  std::string urdf;
  for (const auto& piece : reply->string_container()) urdf += piece;
  EXPECT_EQ(urdf, korvel::sim::DefaultUrdf());

  std::vector<int32_t> outputs(18, -1);
  outputs[4] = 1;
  EXPECT_TRUE(p.client->Ok(8, outputs));
  EXPECT_EQ(p.robot->Status().digital_outputs[4], 1);

  // An unknown procedure: refused, with a level-2 event on the robot log.
  ASSERT_TRUE(p.client->Call(250, *reply));
  EXPECT_EQ(reply->procedure_id(), 250u);
  EXPECT_FALSE(reply->success());
  EXPECT_TRUE(korvel_test::WaitFor(
      [&] {
        for (const auto& e : p.client->events()) {
          if (e.level() == 2 && e.description().find("250") != std::string::npos) return true;
        }
        return false;
      },
      milliseconds(3000)));

  // The data pair echoes its id too.
  korvel_hyb_msgs::msg::RPCReply data;
  ASSERT_TRUE(p.client->CallData(8, data));
  EXPECT_EQ(data.request_id(), 8);

  // Every request is on record with its arguments.
  const auto records = p.robot->Requests();
  std::vector<int> ids;
  for (const auto& r : records) ids.push_back(r.hyb ? -r.id : r.id);
  EXPECT_EQ(ids, (std::vector<int>{3, 6, 5, 8, 250, -8}));
  EXPECT_EQ(records[3].ints, outputs);
  EXPECT_EQ(p.robot->RequestCount(8, true), 1u);
}

TEST(SimRobotWire, ModeSwitchIsPublishedBeforeItsReply) {
  Pair p(UniqueSerial());
  ASSERT_TRUE(p.ready);
  EXPECT_FALSE(p.client->Ok(7, {5})) << "not enabled";
  p.Enable();
  for (int mode : {5, 1, 3, 1}) {
    ASSERT_TRUE(p.client->Ok(7, {mode}));
    // The reply follows a sample with the new mode by about 2 ms; the two
    // travel on different readers, so a busy host may deliver the sample
    // later: within the robot client's 1 s wait for the report.
    EXPECT_TRUE(p.WaitMode(mode, 1000)) << "mode " << mode;
  }
  EXPECT_FALSE(p.client->Ok(7, {12})) << "AUTO_RECOVERY needs the RECOVERY safety state";
  EXPECT_EQ(p.client->states().system_status().ctrl_mode(), 1);
}

// --- motion ---------------------------------------------------------------------

TEST(SimRobotWire, StreamedCommandsMoveTheArmAndLateOnesAreFlagged) {
  Pair p(UniqueSerial());
  ASSERT_TRUE(p.ready);
  p.Enable();
  ASSERT_TRUE(p.client->Ok(7, {5}));
  ASSERT_TRUE(p.WaitMode(5));
  const std::vector<double> q_start = Q(p.client->stream());
  ASSERT_EQ(q_start.size(), 7u);

  uint64_t seq = 0;
  const int sent = Stream(*p.client, q_start, 600, 1, 0.2, seq);
  // The arm reaches the ramp's end (a busy host slows the simulated robot:
  // the wait is a bound against a hang).
  static double end_q0;
  end_q0 = q_start[0] + 0.2;
  EXPECT_TRUE(p.WaitStream(
                  [](const auto& s) {
                    const std::vector<double> q = Q(s);
                    return !q.empty() && std::fabs(q[0] - end_q0) < 0.005;
                  },
                  15000))
      << "the arm followed the ramp";
  const auto status = p.robot->Status();
  EXPECT_GE(status.commands_accepted, static_cast<uint64_t>(sent) * 9 / 10);
  EXPECT_NEAR(Q(p.client->stream())[0], q_start[0] + 0.2, 0.005) << "the arm followed the ramp";
  EXPECT_NEAR(Q(p.client->stream())[1], q_start[1], 0.001);

  // A quarter of the command rate: at most one flag per 2 s window (whether
  // a slot counts depends on the simulator's own loop keeping time, so the
  // rule itself is checked in simulated time by the core tests).
  const uint64_t flags_before = p.robot->Status().timeliness_flags;
  Stream(*p.client, Q(p.client->stream()), 2500, 4, 0.0, seq);
  EXPECT_LE(p.robot->Status().timeliness_flags - flags_before, 2u);

  // The forcing hook: exactly N flagged samples, which reach the client.
  ASSERT_TRUE(p.client->Ok(7, {1}));
  const uint64_t forced_before = p.robot->Status().timeliness_flags;
  const uint64_t seen_before = p.client->timeliness_flags();
  p.robot->core().ForceTimelinessFailures(5, 20);
  EXPECT_TRUE(korvel_test::WaitFor(
      [&] { return p.robot->Status().timeliness_flags - forced_before == 5; }, milliseconds(3000)));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(p.robot->Status().timeliness_flags - forced_before, 5u);
  EXPECT_TRUE(korvel_test::WaitFor([&] { return p.client->timeliness_flags() > seen_before; }, milliseconds(3000)));
  EXPECT_LE(p.client->timeliness_flags() - seen_before, 5u);
}

TEST(SimRobotWire, ImpedanceAndExternalWrench) {
  Pair p(UniqueSerial());
  ASSERT_TRUE(p.ready);
  p.Enable();
  ASSERT_TRUE(p.client->Ok(7, {3}));
  std::vector<float> kz(7, 1000.0f);
  kz.insert(kz.end(), 7, 0.7f);
  ASSERT_TRUE(p.client->Ok(71, {}, kz));
  ASSERT_TRUE(p.WaitMode(3));
  const std::vector<double> target = Q(p.client->stream());

  p.robot->core().SetFtOffset({1, 2, 3, 0.1, 0.2, 0.3});
  p.robot->core().SetExternalWrench({0, 0, -30, 0, 0, 0});
  uint64_t seq = 0;
  Stream(*p.client, target, 1500, 1, 0.0, seq);
  const auto s = p.client->stream();
  const std::vector<double> q = Q(s);
  EXPECT_GT(std::fabs(q[1] - target[1]), 0.005) << "the wrench deflects the arm";

  // The wrench reported in the TCP frame: R^T w.
  const auto tp = Pose(s.cartesian().tcp_pose());
  const Eigen::Matrix3d r = Eigen::Quaterniond(tp[3], tp[4], tp[5], tp[6]).normalized().toRotationMatrix();
  const Eigen::Vector3d f = r.transpose() * Eigen::Vector3d(0, 0, -30);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(s.cartesian().ext_wrench_in_tcp()[i], f(i), 1e-3);
    EXPECT_NEAR(s.cartesian().ext_wrench_in_tcp_raw()[i], f(i), 1e-3);
    EXPECT_NEAR(s.cartesian().ft_sensor_raw()[i], f(i) + (i + 1), 1e-3);
  }

  // Removed, the arm springs back; IDLE brings it to rest.
  p.robot->core().ClearExternal();
  Stream(*p.client, target, 1500, 1, 0.0, seq);
  EXPECT_NEAR(Q(p.client->stream())[1], target[1], 1e-3);
  ASSERT_TRUE(p.client->Ok(7, {1}));
  EXPECT_TRUE(p.WaitStream([](const auto& st) {
    for (float v : st.joint().motor_velocity()) {
      if (std::fabs(v) > 0.017f) return false;
    }
    return true;
  }));
}

// --- safety ---------------------------------------------------------------------

TEST(SimRobotWire, EstopFaultAndClearFault) {
  Pair p(UniqueSerial());
  ASSERT_TRUE(p.ready);
  p.Enable();
  ASSERT_TRUE(p.client->Ok(7, {5}));

  p.robot->core().PressEstop();
  EXPECT_TRUE(p.WaitStream([](const auto& s) {
    return s.system_status().safety_inputs()[7] && s.system_status().safety_state() == 72;
  }));
  EXPECT_TRUE(p.WaitMode(1));
  EXPECT_FALSE(p.client->Ok(1)) << "enable refused while the e-stop is pressed";
  EXPECT_TRUE(korvel_test::WaitFor(
      [&] {
        for (const auto& e : p.client->events()) {
          if (e.level() == 3 && e.description() == "Emergency stop pressed") return true;
        }
        return false;
      },
      milliseconds(3000)));
  p.robot->core().ReleaseEstop();
  EXPECT_TRUE(p.WaitStream([](const auto& s) {
    return !s.system_status().safety_inputs()[7] && s.system_status().safety_state() == 72;
  }));
  p.Enable();

  // Fault, then clear fault: the reply comes at once, the fault goes after the delay.
  p.robot->core().SetClearFaultDelay(2.0);
  p.robot->core().RaiseFault(false);
  EXPECT_TRUE(p.WaitStream([](const auto& s) { return s.system_status().system_state() == 15; }));
  EXPECT_FALSE(p.client->Ok(7, {5}));
  EXPECT_TRUE(p.client->Ok(2));
  EXPECT_EQ(p.robot->Status().system_state, 15) << "answered before the fault goes";
  EXPECT_TRUE(p.WaitStream([](const auto& s) { return s.system_status().system_state() == 4; }, 10000));
  EXPECT_TRUE(p.client->Ok(7, {5}));
}

// --- fault injection --------------------------------------------------------------

TEST(SimRobotWire, LinkLossStopsAllTraffic) {
  Pair p(UniqueSerial());
  ASSERT_TRUE(p.ready);
  ASSERT_TRUE(korvel_test::WaitFor([&] { return p.client->states_count() > 10; }, milliseconds(3000)));
  p.robot->SetLinkLost(true);
  std::this_thread::sleep_for(milliseconds(100));  // samples in flight
  const uint64_t states = p.client->states_count();
  const uint64_t stream = p.client->stream_count();
  auto reply = std::make_unique<zum_msgs::msg::RPCReply>();
  EXPECT_FALSE(p.client->Call(3, *reply, {}, {}, {}, "", 0.5)) << "no reply over a lost link";
  EXPECT_EQ(p.client->states_count(), states);
  EXPECT_EQ(p.client->stream_count(), stream);
  EXPECT_EQ(p.robot->RequestCount(3), 1u) << "recorded all the same";
  // A request over the lost link has no effect either: enabling would
  // release the brakes within 0.2 s.
  EXPECT_FALSE(p.client->Call(1, *reply, {}, {}, {}, "", 0.5)) << "no reply over a lost link";
  EXPECT_EQ(p.robot->RequestCount(1), 1u);
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(p.robot->Status().safety_state, 72) << "the enable request never got through";

  p.robot->SetLinkLost(false);
  EXPECT_TRUE(korvel_test::WaitFor([&] { return p.client->states_count() > states + 10; }, milliseconds(3000)));
  ASSERT_TRUE(p.client->Call(3, *reply));
  EXPECT_TRUE(reply->success());
}

TEST(SimRobotWire, ReplyFaults) {
  using korvel::sim::ReplyFault;
  using korvel::sim::ReplyFaultKind;
  Pair p(UniqueSerial(), /*lite=*/true);
  ASSERT_TRUE(p.ready);
  auto reply = std::make_unique<zum_msgs::msg::RPCReply>();

  auto inject = [&](ReplyFaultKind kind, int id, int delay_ms = 0) {
    ReplyFault f;
    f.kind = kind;
    f.procedure_id = id;
    f.delay_ms = delay_ms;
    p.robot->InjectReplyFault(f);
  };

  inject(ReplyFaultKind::kDrop, 3);
  EXPECT_FALSE(p.client->Call(3, *reply, {}, {}, {}, "", 0.5));
  ASSERT_TRUE(p.client->Call(3, *reply)) << "a fault applies to one request";

  inject(ReplyFaultKind::kWrongId, 6);
  ASSERT_TRUE(p.client->Call(6, *reply));
  EXPECT_EQ(reply->procedure_id(), 7u);

  inject(ReplyFaultKind::kFailure, 3);
  ASSERT_TRUE(p.client->Call(3, *reply));
  EXPECT_FALSE(reply->success());

  inject(ReplyFaultKind::kShort, 6);
  ASSERT_TRUE(p.client->Call(6, *reply));
  EXPECT_TRUE(reply->success());
  EXPECT_TRUE(reply->int_container().empty());
  EXPECT_TRUE(reply->string_container().empty());

  inject(ReplyFaultKind::kDelay, 3, 300);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.client->Call(3, *reply));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(280));

  // A fault for another id does not touch this one; a duplicate is sent twice.
  inject(ReplyFaultKind::kDrop, 5);
  const uint64_t sent = p.robot->replies_sent();
  inject(ReplyFaultKind::kDuplicate, 3);
  ASSERT_TRUE(p.client->Call(3, *reply));
  EXPECT_TRUE(korvel_test::WaitFor([&] { return p.robot->replies_sent() == sent + 2; }, milliseconds(2000)));

  // Data pair, and the version text.
  ReplyFault hyb;
  hyb.kind = ReplyFaultKind::kDrop;
  hyb.hyb = true;
  p.robot->InjectReplyFault(hyb);
  korvel_hyb_msgs::msg::RPCReply data;
  EXPECT_FALSE(p.client->CallData(2, data, 0.5));
  p.robot->ClearReplyFaults();
  p.robot->core().SetProtocolVersion("v1.7");
  ASSERT_TRUE(p.client->Call(3, *reply));
  EXPECT_EQ(reply->string_container().at(0), "v1.7");
}

// --- lifecycle ------------------------------------------------------------------

size_t ThreadCount() {
  korvel_test::StartSanitizerThreads();
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

TEST(SimRobotWire, DestructionLeavesNoThreadBehind) {
  // The first participant of a process may start the library's own
  // process-wide threads; count from after one robot has come and gone.
  { SimRobot warm_up(Config(UniqueSerial())); }
  const size_t baseline = ThreadCount();
  {
    SimRobot a(Config(UniqueSerial()));
    SimRobot b(Config(UniqueSerial("Orca7")));
    EXPECT_GT(ThreadCount(), baseline);
    EXPECT_NE(a.topic_suffix(), b.topic_suffix());
  }
  EXPECT_TRUE(korvel_test::WaitFor([&] { return ThreadCount() == baseline; }, milliseconds(3000)))
      << ThreadCount() << " threads, " << baseline << " before";
}

}  // namespace
