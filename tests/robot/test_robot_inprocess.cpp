// Robot-client behaviour that needs made-up robot replies or samples: a
// scripted robot in the test's own process (FakeRobot) answers the client.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/robot/fake_robot.h"
#include "tests/robot/log_capture.h"
#include "tests/robot/robot_test_util.h"
#include "zum/robot.h"
#include "zum/zum_impl/hyb_data_stream.h"
#include "zum/zum_impl/operations_rpc.h"
#include "zum/zum_impl/realtime_states_sub.h"
#include "zum/zum_impl/robot_impl.h"

using korvel::zum::Mode;
using korvel::zum::OperationalStatus;
using korvel::zum::Robot;
using korvel_test::FakeRobot;
using korvel_test::Loopback;
using korvel_test::ThrownText;
using korvel_test::Seconds;
using namespace std::chrono_literals;

namespace {

std::string Serial(const std::string& model = "Lyra7") {
  return model + "-" + korvel_test::UniqueToken();
}

const std::vector<double> kZeros7(7, 0.0);
const std::vector<double> kHold7(7, 0.1);

}  // namespace

// ---------------------------------------------------------------------------
// Name tables and serial numbers (no robot involved).

TEST(RobotVocabulary, NameTablesAndModelTable) {
  EXPECT_EQ(korvel::zum::ExtCtrlModeStr[12], "AUTO_RECOVERY");
  EXPECT_EQ(korvel::zum::ModeStr.size(), 12u);
  EXPECT_EQ(korvel::zum::SystemStateStr.at(qel::SystemState::WORKING_EXTERNAL_AUTO),
            "WORKING_EXTERNAL_AUTO");
  EXPECT_EQ(static_cast<int>(qel::SystemState::REWIND_EXTERNAL_AUTO), 8);
  std::vector<int> order;
  for (const auto& kv : korvel::zum::SafetyBoardStateStr) order.push_back(static_cast<int>(kv.first));
  EXPECT_EQ(order, (std::vector<int>{-1, 0, 8, 9, 10, 12, 14, 24, 40, 72, 136}));
  EXPECT_EQ(korvel::zum::SafetyBoardStateStr.at(qel::SafetyBoardState::CAT_2_STOP), "CAT_2_STOP");

  // Model names are serial-number prefixes: unique, never containing a
  // separator or a blank.
  const auto& names = korvel::zum::kModelNames;
  EXPECT_EQ(names[0], "Unknown");
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i].find_first_of("-_ "), std::string::npos) << names[i];
    for (size_t j = i + 1; j < names.size(); ++j) EXPECT_NE(names[i], names[j]);
  }
}

TEST(RobotConnect, MalformedOrUnsupportedSerialNumbersConnectNothing) {
  const int threads = korvel_test::ThreadCount();
  struct Case {
    std::string serial;
    bool format_error;  // else: unsupported model
    std::string model;
  };
  const std::vector<Case> cases = {
      {"Lyra7-12-3", true, ""},  {"Lyra7_12-3", true, ""}, {"Lyra712", true, ""},
      {"Ly ra7__1", true, ""},   {"-12", false, ""},       {"Unknown-7", false, "Unknown"},
      {"lyra7-1", false, "lyra7"}, {"Nope_1", false, "Nope"},
  };
  for (const auto& c : cases) {
    if (c.format_error) {
      EXPECT_EQ(ThrownText<std::invalid_argument>([&] { Robot r(c.serial, Loopback()); }),
                "[korvel::zum::Robot] Format of the provided robot serial number [" + c.serial +
                    "] is invalid");
    } else {
      EXPECT_EQ(ThrownText<std::logic_error>([&] { Robot r(c.serial, Loopback()); }),
                "[korvel::zum::Robot] Robot model [" + c.model + "] is not supported");
    }
  }
  EXPECT_EQ(korvel_test::ThreadCount(), threads);
  EXPECT_EQ(korvel_test::ParticipantCount(), 0u);
}

TEST(RobotStates, WorldWrenchRotatesByNormalisedTcpOrientation) {
  using korvel::zum_impl::HYBDataStream;
  korvel::zum::RobotStates s;
  s.ext_wrench_in_tcp = {1, 2, 3, 4, 5, 6};
  s.ext_wrench_in_tcp_raw = {-1, 0, 2, 0, 0, 1};
  struct Case {
    std::array<double, 4> q;  // w x y z
    std::array<double, 6> world;
  };
  const double h = std::sqrt(0.5);
  const std::vector<Case> cases = {
      {{2, 0, 0, 0}, {1, 2, 3, 4, 5, 6}},     // normalised to identity
      {{0, 0, 0, 0}, {1, 2, 3, 4, 5, 6}},     // all zero: identity
      {{0, 0, 0, 1}, {-1, -2, 3, -4, -5, 6}},  // 180 deg about z
      {{h, h, 0, 0}, {1, -3, 2, 4, -6, 5}},    // 90 deg about x
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 4; ++i) s.tcp_pose[3 + i] = c.q[i];
    HYBDataStream::SetExtWrenchInWorld(s);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(s.ext_wrench_in_world[i], c.world[i], 1e-12) << i;
  }
  // The raw wrench goes through the same rotation (last case: 90 deg about x).
  EXPECT_NEAR(s.ext_wrench_in_world_raw[0], -1, 1e-12);
  EXPECT_NEAR(s.ext_wrench_in_world_raw[1], -2, 1e-12);
  EXPECT_NEAR(s.ext_wrench_in_world_raw[2], 0, 1e-12);
  EXPECT_NEAR(s.ext_wrench_in_world_raw[4], -1, 1e-12);
}

// A state sample whose TCP or flange pose is no valid pose (a value that is
// not finite, or an orientation whose norm lies further than the tolerance
// from 1) is a missing sample for the real-time record: its count, arrival
// time and poses stay those of the newest valid sample, and only the refused
// count goes up, until a valid sample comes. Orientations within the
// tolerance are recorded as sent. The first refusal is noted once.
TEST(RealtimeStateRecord, SamplesWhosePoseIsNoValidPoseAreNotFollowed) {
  using korvel::zum::kQuaternionNormTolerance;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  ASSERT_EQ(kQuaternionNormTolerance, 1e-3);
  struct Case {
    const char* name;
    bool flange;     // the flange pose is spoilt, else the TCP pose
    double scale;    // of the orientation (0.5, 0.5, 0.5, 0.5)
    int bad_index;   // a value of the pose set to `bad` (-1: none)
    double bad;
    bool followed;
  };
  const Case cases[] = {
      {"unit", false, 1.0, -1, 0, true},
      {"1.0004x", false, 1.0004, -1, 0, true},
      {"0.9996x", false, 0.9996, -1, 0, true},
      {"zero", false, 0.0, -1, 0, false},
      {"2x", false, 2.0, -1, 0, false},
      {"0.5x", false, 0.5, -1, 0, false},
      {"1.002x", false, 1.002, -1, 0, false},
      {"0.998x", false, 0.998, -1, 0, false},
      {"NaN qw", false, 1.0, 3, nan, false},
      {"inf qz", false, 1.0, 6, inf, false},
      {"NaN x", false, 1.0, 0, nan, false},
      {"-inf z", false, 1.0, 2, -inf, false},
      {"flange unit", true, 1.0, -1, 0, true},
      {"flange zero", true, 0.0, -1, 0, false},
      {"flange 2x", true, 2.0, -1, 0, false},
      {"flange NaN qx", true, 1.0, 4, nan, false},
      {"flange inf y", true, 1.0, 1, inf, false},
  };
  const auto fill = [](std::array<float, 7>& pose, float z, double scale) {
    pose = {0.4f, -0.1f, z, 0.5f, 0.5f, 0.5f, 0.5f};
    for (int i = 3; i < 7; ++i) pose[i] = static_cast<float>(0.5 * scale);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvel_test::LogCapture log;
    korvel::zum_impl::RealtimeStateSlots slots;
    slots.SetName("SN-Q");
    korvel_hyb_msgs::msg::AllBasicStreamData msg;
    msg.system_status().system_state(4);
    msg.system_status().safety_state(12);
    fill(msg.cartesian().tcp_pose(), 0.5f, 1.0);
    fill(msg.cartesian().flange_pose(), 0.5f, 1.0);
    ASSERT_TRUE(slots.Publish(msg));
    korvel::zum_impl::RtRobotStates first;
    slots.Read(first);
    ASSERT_EQ(first.samples, 1u);

    // The case's sample, at another height.
    auto& pose = c.flange ? msg.cartesian().flange_pose() : msg.cartesian().tcp_pose();
    fill(msg.cartesian().tcp_pose(), 0.6f, 1.0);
    fill(msg.cartesian().flange_pose(), 0.6f, 1.0);
    fill(pose, 0.6f, c.scale);
    if (c.bad_index >= 0) pose[static_cast<std::size_t>(c.bad_index)] = static_cast<float>(c.bad);
    EXPECT_EQ(slots.Publish(msg), c.followed);
    korvel::zum_impl::RtRobotStates r;
    slots.Read(r);
    if (c.followed) {
      EXPECT_EQ(r.samples, 2u);
      EXPECT_EQ(r.refused_samples, 0u);
      for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(r.tcp_pose[i], msg.cartesian().tcp_pose()[i]) << i;
      for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(r.flange_pose[i], msg.cartesian().flange_pose()[i]) << i;
      EXPECT_TRUE(log.Lines().empty());
      continue;
    }
    // Not followed: the newest valid sample stays, whole.
    EXPECT_EQ(r.samples, 1u);
    EXPECT_EQ(r.arrival_ns, first.arrival_ns);
    EXPECT_EQ(r.tcp_pose, first.tcp_pose);
    EXPECT_EQ(r.flange_pose, first.flange_pose);
    EXPECT_EQ(r.ext_wrench_in_world, first.ext_wrench_in_world);
    EXPECT_EQ(r.refused_samples, 1u);
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(slots.Publish(msg));
    slots.Read(r);
    EXPECT_EQ(r.samples, 1u);
    EXPECT_EQ(r.refused_samples, 4u);
    // Noted once, at the first.
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, spdlog::level::warn);
    EXPECT_EQ(lines[0].second.rfind("[korvel::zum::Robot] State samples of [SN-Q] not followed: their TCP or flange "
                                    "pose is not finite or its orientation is no rotation (1 since the previous "
                                    "such line; the last: TCP orientation norm ",
                                    0),
              0u)
        << lines[0].second;
    // A valid sample is followed again and clears the count.
    fill(msg.cartesian().tcp_pose(), 0.7f, 1.0);
    fill(msg.cartesian().flange_pose(), 0.7f, 1.0);
    EXPECT_TRUE(slots.Publish(msg));
    slots.Read(r);
    EXPECT_EQ(r.samples, 2u);
    EXPECT_EQ(r.refused_samples, 0u);
    EXPECT_FLOAT_EQ(r.tcp_pose[2], 0.7f);
  }
}

// The note of a gap that refused samples filled says how many there were;
// the notes of refusals come at most once per kRefusedNoteEveryNs, with the
// number refused since the previous one.
TEST(RealtimeStateRecord, GapNoteCountsTheRefusedSamples) {
  korvel_test::LogCapture log;
  korvel::zum_impl::RealtimeStateSlots slots;
  slots.SetName("SN-G");
  korvel_hyb_msgs::msg::AllBasicStreamData msg;
  msg.cartesian().tcp_pose() = {0.4f, 0, 0.5f, 1, 0, 0, 0};
  msg.cartesian().flange_pose() = {0.4f, 0, 0.4f, 1, 0, 0, 0};
  ASSERT_TRUE(slots.Publish(msg));
  msg.cartesian().tcp_pose()[3] = 0;
  for (int k = 0; k < 5; ++k) ASSERT_FALSE(slots.Publish(msg));
  std::this_thread::sleep_for(std::chrono::nanoseconds(korvel::zum_impl::RealtimeStateSlots::kGapNoteNs) + 5ms);
  msg.cartesian().tcp_pose()[3] = 1;
  ASSERT_TRUE(slots.Publish(msg));
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].second.find("(1 since the previous such line; the last: TCP orientation norm 0, flange "
                                 "orientation norm 1)"),
            std::string::npos)
      << lines[0].second;
  EXPECT_EQ(lines[1].first, spdlog::level::info);
  EXPECT_EQ(lines[1].second.rfind("[korvel::zum::Robot] State samples of [SN-G] stopped for ", 0), 0u);
  const std::string tail = "; 5 samples between them were not followed";
  ASSERT_GT(lines[1].second.size(), tail.size());
  EXPECT_EQ(lines[1].second.substr(lines[1].second.size() - tail.size()), tail) << lines[1].second;
}

// The real-time record of a robot and its states() snapshot agree on every
// pose and wrench the transparent law reads, for tilted TCP orientations and
// one whose norm is off 1 within the tolerance (a farther one is not
// recorded, see above); the world-frame wrenches are the TCP-frame ones
// rotated.
TEST(RobotStates, RealtimeRecordMatchesStatesSnapshot) {
  const std::string serial = Serial();
  FakeRobot fake(serial, Loopback());
  Robot robot(serial, Loopback());
  const double h = std::sqrt(0.5);
  const std::vector<std::array<float, 4>> orientations = {
      {1, 0, 0, 0},
      {0, 0, 0, 1},
      {static_cast<float>(h), static_cast<float>(h), 0, 0},
      {static_cast<float>(1.0008 * h), 0, static_cast<float>(1.0008 * h), 0}};
  float tag = 0;
  for (const auto& q : orientations) {
    tag += 1;
    fake.SetStream([&](korvel_hyb_msgs::msg::AllBasicStreamData& s) {
      auto& c = s.cartesian();
      c.tcp_pose() = {0.4f, -0.1f, tag, q[0], q[1], q[2], q[3]};
      c.flange_pose() = {0.3f, 0.2f, tag, 0.5f, 0.5f, -0.5f, 0.5f};
      c.ext_wrench_in_tcp() = {1, 2, 3, 0.1f, 0.2f, 0.3f};
      c.ext_wrench_in_tcp_raw() = {-4, 5, -6, 0.4f, -0.5f, 0.6f};
    });
    korvel::zum_impl::RtRobotStates rt;
    ASSERT_TRUE(korvel_test::WaitFor(
        [&] {
          korvel::zum::ReadRealtimeStates(robot, rt);
          return rt.tcp_pose[2] == tag && robot.states().tcp_pose[2] == tag;
        },
        2000ms))
        << tag;
    korvel::zum::ReadRealtimeStates(robot, rt);
    const auto s = robot.states();
    ASSERT_EQ(rt.tcp_pose[2], s.tcp_pose[2]) << "both from one sample";
    EXPECT_EQ(rt.tcp_pose, s.tcp_pose) << tag;
    EXPECT_EQ(rt.flange_pose, s.flange_pose) << tag;
    EXPECT_EQ(rt.ext_wrench_in_tcp_raw, s.ext_wrench_in_tcp_raw) << tag;
    EXPECT_EQ(rt.ext_wrench_in_world, s.ext_wrench_in_world) << tag;
    EXPECT_EQ(rt.ext_wrench_in_world_raw, s.ext_wrench_in_world_raw) << tag;
    // The rotation is a real one: the force's length is kept, and for any
    // orientation but the identity the world-frame force differs.
    auto norm3 = [](const std::array<double, 6>& w) { return std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]); };
    EXPECT_NEAR(norm3(rt.ext_wrench_in_world_raw), norm3(rt.ext_wrench_in_tcp_raw), 1e-5) << tag;
    if (tag > 1) {
      EXPECT_NE(rt.ext_wrench_in_world_raw, rt.ext_wrench_in_tcp_raw) << tag;
    }
  }
}

// ---------------------------------------------------------------------------
// Replies of the operations pair, decoded by the request client.

TEST(RobotInfoReply, DecodingTable) {
  const std::string serial = Serial();
  FakeRobot fake(serial, Loopback());
  korvel::middleware2::DefaultNode node("korvel_test_client", 0, 10, Loopback());
  korvel::zum_impl::OperationsRPC rpc;
  rpc.Init(node, korvel::zum_impl::TopicSuffix(serial));

  auto info_reply = [](std::vector<int32_t> ints, size_t floats, std::vector<std::string> strings) {
    return [=](const zum_msgs::msg::RPCRequest& req, zum_msgs::msg::RPCReply& rep) {
      rep.procedure_id(req.procedure_id());
      rep.success(true);
      rep.int_container(ints);
      std::vector<float> f;
      for (size_t i = 0; i < floats; ++i) f.push_back(static_cast<float>(i + 1));
      rep.float_container(f);
      rep.string_container(strings);
      return true;
    };
  };
  using korvel::zum_impl::kStatusOk;

  {  // External axis plus six joints: the first DoF floats are q_max.
    fake.SetZumHandler(info_reply({1, 6, 7, 1}, 28, {"sw 2.1"}));
    korvel::zum::RobotInfo info;
    ASSERT_EQ(rpc.RequestRobotInfo(info).code, kStatusOk);
    EXPECT_EQ(info.software_version, "sw 2.1");
    EXPECT_EQ(info.DoF_e, 1u);
    EXPECT_EQ(info.DoF_m, 6u);
    EXPECT_EQ(info.DoF, 7u);
    EXPECT_TRUE(info.has_FT_sensor);
    EXPECT_EQ(info.q_max, (std::vector<double>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(info.q_min, (std::vector<double>{8, 9, 10, 11, 12, 13, 14}));
    EXPECT_EQ(info.dq_max.front(), 15);
    EXPECT_EQ(info.tau_max.back(), 28);
  }
  {  // Inconsistent counts: counts written, limits untouched.
    fake.SetZumHandler(info_reply({1, 7, 7, 0}, 28, {"v"}));
    korvel::zum::RobotInfo info;
    EXPECT_NE(rpc.RequestRobotInfo(info).code, kStatusOk);
    EXPECT_EQ(info.DoF_m, 7u);
    EXPECT_TRUE(info.q_max.empty());
  }
  {  // Wrong float count: the limit vectors are already sized.
    fake.SetZumHandler(info_reply({0, 7, 7, 1}, 27, {"v"}));
    korvel::zum::RobotInfo info;
    EXPECT_NE(rpc.RequestRobotInfo(info).code, kStatusOk);
    EXPECT_EQ(info.q_max.size(), 7u);
    EXPECT_EQ(info.tau_max.size(), 7u);
  }
  {  // An absurd joint count fails without sizing anything after it.
    const int32_t huge = std::numeric_limits<int32_t>::max();
    fake.SetZumHandler(info_reply({0, huge, huge, 0}, 28, {"v"}));
    korvel::zum::RobotInfo info;
    EXPECT_NE(rpc.RequestRobotInfo(info).code, kStatusOk);
    EXPECT_TRUE(info.q_max.empty());
  }
  {  // No joints at all.
    fake.SetZumHandler(info_reply({0, 0, 0, 0}, 0, {"v"}));
    korvel::zum::RobotInfo info;
    EXPECT_EQ(rpc.RequestRobotInfo(info).code, kStatusOk);
    EXPECT_TRUE(info.q_max.empty());
    EXPECT_TRUE(info.tau_max.empty());
  }
  // Replies shorter than what is read, and negative counts (-1 + 8 = 7 would
  // pass the sum check once wrapped into sizes), are failed requests.
  const std::vector<std::vector<int32_t>> bad_ints = {{0, 7, 7}, {}, {-1, 8, 7, 0}, {0, -7, -7, 0}};
  for (const auto& ints : bad_ints) {
    fake.SetZumHandler(info_reply(ints, 28, {"v"}));
    korvel::zum::RobotInfo info;
    EXPECT_NE(rpc.RequestRobotInfo(info).code, kStatusOk) << ints.size();
    EXPECT_TRUE(info.q_max.empty());
  }
  {
    fake.SetZumHandler(info_reply({0, 7, 7, 0}, 28, {}));
    korvel::zum::RobotInfo info;
    EXPECT_NE(rpc.RequestRobotInfo(info).code, kStatusOk);
  }
  {  // Version: an empty list fails, extra strings are ignored.
    std::string version = "unchanged";
    fake.SetZumHandler(info_reply({}, 0, {}));
    EXPECT_NE(rpc.RequestServerVersion(version).code, kStatusOk);
    EXPECT_EQ(version, "unchanged");
    fake.SetZumHandler(info_reply({}, 0, {"v1.8", "extra"}));
    EXPECT_EQ(rpc.RequestServerVersion(version).code, kStatusOk);
    EXPECT_EQ(version, "v1.8");
  }
  {  // A negative reply fails, whatever it carries.
    fake.SetZumHandler([](const zum_msgs::msg::RPCRequest& req, zum_msgs::msg::RPCReply& rep) {
      rep.procedure_id(req.procedure_id());
      rep.success(false);
      rep.string_container({"v1.8"});
      return true;
    });
    std::string version;
    EXPECT_NE(rpc.RequestServerVersion(version).code, kStatusOk);
  }
  {  // Texts go whole or not at all: one over its field's bound or holding a
     // NUL fails without being sent, never cut to fit.
    std::atomic<int> received{0};
    std::string last_text, last_file;
    std::mutex m;
    fake.SetZumHandler([&](const zum_msgs::msg::RPCRequest& req, zum_msgs::msg::RPCReply& rep) {
      std::lock_guard<std::mutex> lock(m);
      ++received;
      last_text = std::string(req.long_string_arg());
      last_file = std::string(req.file_arg());
      rep.procedure_id(req.procedure_id());
      rep.success(true);
      return true;
    });
    const std::string with_nul = std::string("abc") + '\0' + "def";
    struct Case {
      std::string text, file;
      bool sent;
    };
    const std::vector<Case> cases = {
        {std::string(10000, 'a'), std::string(1000000, 'f'), true},
        {std::string(10001, 'a'), "", false},
        {with_nul, "", false},
        {"plan", std::string(1000001, 'f'), false},
        {"plan", with_nul, false},
    };
    for (const auto& c : cases) {
      const int before = received.load();
      const auto st = rpc.GeneralCall(22, c.text, {1}, {}, {}, c.file);
      EXPECT_EQ(st.code == kStatusOk, c.sent) << c.text.size() << " / " << c.file.size();
      EXPECT_EQ(received.load() - before, c.sent ? 1 : 0);
      if (c.sent) {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(last_text, c.text);
        EXPECT_EQ(last_file, c.file);
      }
    }
  }
}

TEST(RobotConnect, BadRepliesFailConstructionAndLeaveNothingRunning) {
  const std::string serial = Serial();
  FakeRobot fake(serial, Loopback());
  const int threads = korvel_test::ThreadCount();
  const size_t participants = korvel_test::ParticipantCount();

  auto with_info = [&](std::function<void(zum_msgs::msg::RPCReply&)> fill) {
    return [fill](const zum_msgs::msg::RPCRequest& req, zum_msgs::msg::RPCReply& rep) {
      rep.procedure_id(req.procedure_id());
      rep.success(true);
      if (req.procedure_id() == 3) rep.string_container({"v1.8"});
      if (req.procedure_id() == 6) fill(rep);
      return true;
    };
  };

  // Negative joint counts.
  fake.SetZumHandler(with_info([](zum_msgs::msg::RPCReply& rep) {
    FakeRobot::FillInfo(rep, 0, 7);
    rep.int_container({-1, 8, 7, 0});
  }));
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { Robot r(serial, Loopback()); }),
            "[korvel::zum::Robot] Failed to obtain robot information");
  EXPECT_TRUE(korvel_test::BackToBaseline(threads, participants));

  // A version reply without the version.
  fake.SetZumHandler([](const zum_msgs::msg::RPCRequest& req, zum_msgs::msg::RPCReply& rep) {
    rep.procedure_id(req.procedure_id());
    rep.success(true);
    return true;
  });
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { Robot r(serial, Loopback()); }),
            "[korvel::zum::Robot] Failed to sync server version");
  EXPECT_TRUE(korvel_test::BackToBaseline(threads, participants));

  // A joint limit of exactly zero.
  fake.SetZumHandler(with_info([](zum_msgs::msg::RPCReply& rep) {
    FakeRobot::FillInfo(rep, 0, 7);
    rep.float_container()[3 * 7 + 2] = 0.0f;  // tau_max of joint 2
  }));
  EXPECT_EQ(ThrownText<std::logic_error>([&] { Robot r(serial, Loopback()); }),
            "[korvel::zum::Robot] One or more robot joint limits received from server are invalid");
  EXPECT_TRUE(korvel_test::BackToBaseline(threads, participants));
}

// The state stream and the remote procedures live on different participants
// and are discovered apart. A robot whose procedures show up 2.5 s after its
// states (longer than one request's 2 s budget) still connects, and a robot
// whose procedures never show up fails as before.
TEST(RobotConnect, ProceduresDiscoveredAfterTheStatesStillConnect) {
  const std::string serial = Serial();
  FakeRobot fake(serial, Loopback());
  fake.DropProcedureServers();
  std::thread late([&] {
    std::this_thread::sleep_for(2500ms);
    fake.StartProcedureServers();
  });
  std::string thrown = "none";
  try {
    Robot r(serial, Loopback());
    EXPECT_EQ(r.info().serial_number, serial);
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  late.join();
  EXPECT_EQ(thrown, "none");

  fake.DropProcedureServers();
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { Robot r(serial, Loopback()); }),
            "[korvel::zum::Robot] Failed to sync server version");
}

// The nominal stiffness sets per model group, behind one +infinity per
// external axis (the impedance settings are bounded by them).
TEST(RobotConnect, NominalStiffnessPerModelGroup) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string model;
    int dof_e, dof_m;
    std::array<double, 6> k_x;
    std::vector<double> k_q;
  };
  const std::vector<Case> cases = {
      {"Lyra7Med", 0, 7, {10000, 10000, 10000, 1500, 1500, 1500}, korvel::zum::kJointStiffNomA},
      {"Orca7X", 1, 7, {20000, 20000, 20000, 3000, 3000, 3000},
       {inf, 12000, 12000, 10000, 10000, 5000, 5000, 5000}},
      {"Tern3", 2, 3, {15000, 15000, 15000, 0, 0, 0}, {inf, inf, 6000, 6000, 6000}},
      {"Lyra7R", 1, 7, {10000, 10000, 10000, 1500, 1500, 1500},
       {inf, 6000, 6000, 4200, 4200, 1500, 1500, 1500}},
      // Six-joint arms of seven-joint models: one value per arm joint.
      {"Lyra7Med", 0, 6, {10000, 10000, 10000, 1500, 1500, 1500}, {6000, 6000, 4200, 4200, 1500, 1500}},
      {"Orca7X", 1, 6, {20000, 20000, 20000, 3000, 3000, 3000}, {inf, 12000, 12000, 10000, 10000, 5000, 5000}},
      {"Lyra7R", 2, 6, {10000, 10000, 10000, 1500, 1500, 1500}, {inf, inf, 6000, 6000, 4200, 4200, 1500, 1500}},
  };
  for (const auto& c : cases) {
    const std::string serial = Serial(c.model);
    FakeRobot fake(serial, Loopback());
    fake.SetZumHandler([&c](const zum_msgs::msg::RPCRequest& req, zum_msgs::msg::RPCReply& rep) {
      rep.procedure_id(req.procedure_id());
      rep.success(true);
      if (req.procedure_id() == 3) rep.string_container({"v1.8"});
      if (req.procedure_id() == 6) FakeRobot::FillInfo(rep, c.dof_e, c.dof_m);
      return true;
    });
    Robot robot(serial, Loopback());
    const auto info = robot.info();
    EXPECT_EQ(info.model_name, c.model);
    EXPECT_EQ(info.DoF, static_cast<size_t>(c.dof_e + c.dof_m)) << c.model;
    EXPECT_EQ(info.K_x_nom, c.k_x) << c.model;
    EXPECT_EQ(info.K_q_nom, c.k_q) << c.model;
    EXPECT_EQ(info.K_q_nom.size(), info.q_max.size()) << c.model << " with " << c.dof_m << " arm joints";
  }
}

// ---------------------------------------------------------------------------
// Status derivation from raw samples.

TEST(RobotStates, OperationalStatusFromSafetyAndSystemStates) {
  const std::string serial = Serial();
  FakeRobot fake(serial, Loopback());
  Robot robot(serial, Loopback());

  struct Case {
    int16_t safety;
    uint16_t system;
    bool estop_input;
    OperationalStatus status;
  };
  const std::vector<Case> cases = {
      {0, 4, false, OperationalStatus::STARTUP},
      {9, 4, false, OperationalStatus::RECOVERY},
      {10, 14, false, OperationalStatus::REDUCED},
      {24, 4, false, OperationalStatus::RELEASING_BRAKE},
      {40, 4, false, OperationalStatus::CAT_0_STOPPED},
      {72, 4, true, OperationalStatus::ESTOP_NOT_RELEASED},
      {72, 4, false, OperationalStatus::NOT_ENABLED},
      {12, 2, false, OperationalStatus::MANUAL_MODE},
      {136, 11, false, OperationalStatus::MANUAL_MODE},
      {12, 12, false, OperationalStatus::AUTO_MODE},
      {12, 5, false, OperationalStatus::READY},
      {136, 4, false, OperationalStatus::READY},
      {12, 15, false, OperationalStatus::FAULT},
      {12, 8, false, OperationalStatus::UNKNOWN},
      {12, 16, false, OperationalStatus::UNKNOWN},
      {14, 4, false, OperationalStatus::UNKNOWN},
      {-1, 4, false, OperationalStatus::UNKNOWN},
  };
  for (const auto& c : cases) {
    fake.SetStream([&](korvel_hyb_msgs::msg::AllBasicStreamData& s) {
      s.system_status().safety_state(c.safety);
      s.system_status().system_state(c.system);
      s.system_status().safety_inputs()[7] = c.estop_input;
    });
    EXPECT_TRUE(korvel_test::WaitFor([&] { return robot.operational_status() == c.status; }, 2000ms))
        << c.safety << "/" << c.system;
    const bool operational =
        c.status == OperationalStatus::READY || c.status == OperationalStatus::REDUCED;
    EXPECT_EQ(robot.operational(), operational);
    EXPECT_EQ(robot.fault(), c.system >= 13 && c.system <= 15);
    EXPECT_EQ(robot.estop_released(), !c.estop_input);
  }

  // Control modes beyond AUTO_RECOVERY read as UNKNOWN.
  for (uint16_t m : {12, 13, 200}) {
    fake.SetStates([m](zum_msgs::msg::RealtimeStates& s) { s.system_status().ctrl_mode(m); });
    const Mode expect = m == 12 ? static_cast<Mode>(12) : Mode::UNKNOWN;
    EXPECT_TRUE(korvel_test::WaitFor([&] { return robot.mode() == expect; }, 2000ms)) << m;
  }

  // The stop rule: at most 0.017 rad/s on every joint (the float nearest
  // 0.017 lies just above it, so the sample carries 0.0169).
  fake.SetStream([](korvel_hyb_msgs::msg::AllBasicStreamData& s) {
    s.joint().motor_velocity().assign(7, 0.0f);
    s.joint().motor_velocity()[2] = -0.0169f;
    s.system_status().digital_inputs()[17] = true;
    s.system_status().safety_inputs()[5] = true;
  });
  EXPECT_TRUE(korvel_test::WaitFor([&] { return robot.digital_inputs()[17]; }, 2000ms));
  EXPECT_TRUE(robot.stopped());
  EXPECT_TRUE(robot.enabling_button_pressed());
  fake.SetStream([](korvel_hyb_msgs::msg::AllBasicStreamData& s) {
    s.joint().motor_velocity()[2] = 0.0171f;
  });
  EXPECT_TRUE(korvel_test::WaitFor([&] { return !robot.stopped(); }, 2000ms));
}

// ---------------------------------------------------------------------------
// Mode switches.

TEST(RobotModes, SwitchReturnsOnlyOnceTheRobotReportsTheMode) {
  const std::string serial = Serial();
  FakeRobot fake(serial, Loopback());
  Robot robot(serial, Loopback());

  // Reported 300 ms after the positive reply: SwitchMode waits for it, so the
  // next mode-gated call succeeds.
  fake.SetModeReportDelay(300);
  auto t0 = std::chrono::steady_clock::now();
  robot.SwitchMode(Mode::RT_JOINT_POSITION);
  EXPECT_GE(Seconds(t0), 0.25);
  EXPECT_EQ(robot.mode(), Mode::RT_JOINT_POSITION);
  robot.StreamJointPosition(kHold7, kZeros7, kZeros7);
  robot.StreamJointPosition(kHold7, kZeros7, kZeros7);
  EXPECT_TRUE(korvel_test::WaitFor([&] { return fake.last_command().sequence_num() == 2; }, 2000ms));

  // Every switch restarts the sequence at 1.
  fake.SetModeReportDelay(0);
  robot.SwitchMode(Mode::RT_JOINT_IMPEDANCE);
  robot.StreamJointPosition(kHold7, kZeros7, kZeros7);
  EXPECT_TRUE(korvel_test::WaitFor([&] { return fake.last_command().sequence_num() == 1; }, 2000ms));

  // An arm that never stops: the IDLE wait ends after 700 ms, counted in its
  // 10 ms sleeps (the debug line reports the count: a longer wait fails
  // here), and the switch goes on. By the wall clock it takes at least that;
  // the upper bound only guards against a hang, since a busy host stretches
  // every one of the 70 sleeps.
  fake.SetStream([](korvel_hyb_msgs::msg::AllBasicStreamData& s) {
    s.joint().motor_velocity().assign(7, 0.5f);
  });
  EXPECT_TRUE(korvel_test::WaitFor([&] { return !robot.stopped(); }, 2000ms));
  {
    korvel_test::LogCapture log;
    t0 = std::chrono::steady_clock::now();
    robot.SwitchMode(Mode::RT_JOINT_POSITION);
    EXPECT_GE(Seconds(t0), 0.69);
    EXPECT_LT(Seconds(t0), 10.0);
    EXPECT_EQ(log.Count("[korvel::zum::Robot] Time taken to decelerate and stop the robot: 700 ms",
                        spdlog::level::debug),
              1);
  }
  fake.SetStream([](korvel_hyb_msgs::msg::AllBasicStreamData& s) {
    s.joint().motor_velocity().assign(7, 0.0f);
  });

  // Accepted but never reported: an error, not a silent success.
  fake.SetModeReportDelay(-1);
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { robot.SwitchMode(Mode::NRT_JOINT_POSITION); }),
            "[korvel::zum::Robot::SwitchMode] Robot did not report control mode "
            "[NRT_JOINT_POSITION] after the switch");
  fake.SetModeReportDelay(0);
  robot.SwitchMode(Mode::IDLE);
  EXPECT_EQ(robot.mode(), Mode::IDLE);

  // IDLE to IDLE sends nothing.
  const size_t requests = fake.requests().size();
  robot.Stop();
  robot.SwitchMode(Mode::IDLE);
  EXPECT_EQ(fake.requests().size(), requests);

  // Requests the client refuses by itself.
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { robot.SwitchMode(Mode::UNKNOWN); }),
            "[korvel::zum::Robot::SwitchMode] Invalid control mode input");
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { robot.SwitchMode(static_cast<Mode>(12)); }),
            "[korvel::zum::Robot::SwitchMode] Invalid control mode input");
  fake.SetStates([](zum_msgs::msg::RealtimeStates& s) { s.system_status().ctrl_mode(0); });
  EXPECT_TRUE(korvel_test::WaitFor([&] { return robot.mode() == Mode::UNKNOWN; }, 2000ms));
  EXPECT_EQ(ThrownText<std::logic_error>([&] { robot.SwitchMode(Mode::IDLE); }),
            "[korvel::zum::Robot::SwitchMode] Robot is in an unknown control mode");
  EXPECT_EQ(fake.requests().size(), requests);
}

// ---------------------------------------------------------------------------
// Motion commands.

TEST(RobotStreaming, ModeAndArgumentChecks) {
  const std::string serial = Serial();
  FakeRobot fake(serial, Loopback());
  Robot robot(serial, Loopback());
  const std::string tag = "[korvel::zum::Robot::";
  const std::vector<double> v6(6, 0.0), v7 = kZeros7, ones7(7, 1.0);
  const uint64_t before = fake.commands();

  // In IDLE every command is refused for its mode, whatever its arguments.
  EXPECT_EQ(ThrownText<std::logic_error>([&] { robot.StreamJointPosition(v6, v6, v6); }),
            tag + "StreamJointPosition] Robot is not in an applicable control mode");
  EXPECT_EQ(ThrownText<std::logic_error>([&] { robot.StreamJointTorque(v7, true, true); }),
            tag + "StreamJointTorque] Robot is not in an applicable control mode");
  EXPECT_EQ(ThrownText<std::logic_error>([&] { robot.SendJointPosition(v7, v7, ones7, ones7); }),
            tag + "SendJointPosition] Robot is not in an applicable control mode");
  EXPECT_EQ(ThrownText<std::logic_error>(
                [&] { robot.StreamCartesianMotionForce({}, {}, {}, {}); }),
            tag + "StreamCartesianMotionForce] Robot is not in an applicable control mode");
  EXPECT_EQ(ThrownText<std::logic_error>(
                [&] { robot.SendCartesianMotionForce({}, {}, {}, 1, 1, 1, 1); }),
            tag + "SendCartesianMotionForce] Robot is not in an applicable control mode");

  robot.SwitchMode(Mode::RT_JOINT_POSITION);
  const std::string size_error = "StreamJointPosition] Size of input vector [";
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { robot.StreamJointPosition(v6, v6, v6); }),
            tag + size_error + "positions] does not match robot DoF");
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { robot.StreamJointPosition(v7, v6, v7); }),
            tag + size_error + "velocities] does not match robot DoF");
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { robot.StreamJointPosition(v7, v7, v6); }),
            tag + size_error + "accelerations] does not match robot DoF");

  // A valid command carries positions, velocities, accelerations and DoF
  // zero torques.
  std::vector<double> q = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
  robot.StreamJointPosition(q, v7, v7);
  ASSERT_TRUE(korvel_test::WaitFor([&] { return fake.commands() > before; }, 2000ms));
  const auto cmd = fake.last_command();
  EXPECT_EQ(cmd.sequence_num(), 1u);
  ASSERT_EQ(cmd.joint_commands().position().size(), 7u);
  EXPECT_FLOAT_EQ(cmd.joint_commands().position()[6], 0.7f);
  EXPECT_EQ(cmd.joint_commands().torque(), std::vector<float>(7, 0.0f));
  EXPECT_TRUE(cmd.joint_commands().max_vel().empty());
  EXPECT_EQ(fake.commands(), before + 1);  // the refused calls sent nothing

  robot.SwitchMode(Mode::NRT_JOINT_POSITION);
  const std::string send = "SendJointPosition] ";
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { robot.SendJointPosition(v7, v7, ones7, v6); }),
            tag + send + "Size of input vector [max_acc] does not match robot DoF");
  std::vector<double> zero_vel = ones7;
  zero_vel[3] = 0.0;
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { robot.SendJointPosition(v7, v7, zero_vel, ones7); }),
            tag + send + "Input parameters [max_vel] and [max_acc] must be greater than 0");
  robot.SendJointPosition(q, v7, ones7, ones7);

  robot.SwitchMode(Mode::NRT_CARTESIAN_MOTION_FORCE);
  EXPECT_EQ(ThrownText<std::invalid_argument>(
                [&] { robot.SendCartesianMotionForce({}, {}, {}, 1, 1, 0, 1); }),
            tag + "SendCartesianMotionForce] Input parameters [max_linear_vel, max_angular_vel, "
                  "max_linear_acc, max_angular_acc] must be greater than 0");
  robot.SendCartesianMotionForce({0.3, 0, 0.5, 1, 0, 0, 0}, {}, {}, 0.1, 0.2, 0.3, 0.4);
  ASSERT_TRUE(korvel_test::WaitFor(
      [&] { return fake.last_command().cartesian_commands().max_angular_acc() == 0.4f; }, 2000ms));
  const auto cart = fake.last_command();
  EXPECT_EQ(cart.sequence_num(), 1u);
  EXPECT_FLOAT_EQ(cart.cartesian_commands().pose()[0], 0.3f);
  EXPECT_EQ(cart.cartesian_commands().acceleration(), (std::array<float, 6>{}));
  // The switch cleared the joint half that SendJointPosition had filled.
  EXPECT_TRUE(cart.joint_commands().position().empty());
  EXPECT_TRUE(cart.joint_commands().max_vel().empty());
  EXPECT_TRUE(cart.joint_commands().max_acc().empty());

  // And a joint command after a switch carries nothing of the Cartesian half.
  robot.SwitchMode(Mode::RT_JOINT_POSITION);
  robot.StreamJointPosition(q, v7, v7);
  ASSERT_TRUE(korvel_test::WaitFor(
      [&] { return fake.last_command().cartesian_commands().max_angular_acc() == 0.0f; }, 2000ms));
  const auto joint = fake.last_command();
  EXPECT_EQ(joint.sequence_num(), 1u);
  EXPECT_EQ(joint.cartesian_commands().pose(), (std::array<float, 7>{}));
  EXPECT_EQ(joint.joint_commands().position().size(), 7u);
  EXPECT_FALSE(joint.joint_commands().disable_gravity_comp());
  robot.Stop();
}

TEST(RobotStreaming, CommandLockKeepsConcurrentCallersWhole) {
  const std::string serial = Serial();
  FakeRobot fake(serial, Loopback());
  Robot robot(serial, Loopback());
  robot.SwitchMode(Mode::RT_JOINT_POSITION);

  // Two threads stream at once: every command must arrive whole, with a
  // sequence number above the previous one.
  auto streamer = [&](double offset) {
    std::vector<double> q(7, offset), zeros(7, 0.0);
    for (int i = 0; i < 3000; ++i) {
      robot.StreamJointPosition(q, zeros, zeros);
      if (i % 64 == 0) std::this_thread::yield();
    }
  };
  std::thread a(streamer, 0.1), b(streamer, 0.2);
  a.join();
  b.join();
  EXPECT_TRUE(korvel_test::WaitFor([&] { return fake.commands() > 0; }, 2000ms));

  // A stop from another thread while a 1 ms stream runs: the stream ends by
  // the mode error, never with a torn or reordered command.
  std::atomic<bool> refused{false};
  std::thread rt([&] {
    std::vector<double> q(7, 0.1), zeros(7, 0.0);
    auto next = std::chrono::steady_clock::now();
    while (true) {
      next += 1ms;
      std::this_thread::sleep_until(next);
      try {
        robot.StreamJointPosition(q, zeros, zeros);
      } catch (const std::logic_error&) {
        refused.store(true);
        return;
      }
    }
  });
  std::this_thread::sleep_for(200ms);
  robot.Stop();
  rt.join();
  EXPECT_TRUE(refused.load());
  EXPECT_EQ(robot.mode(), Mode::IDLE);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake.bad_commands(), 0u);
}

// ---------------------------------------------------------------------------
// Timeliness.

TEST(RobotTimeliness, LimitTakesEffectWhenReachedOrPassed) {
  const std::string serial = Serial();
  FakeRobot fake(serial, Loopback());
  Robot robot(serial, Loopback());
  robot.SwitchMode(Mode::RT_JOINT_POSITION);
  auto stream = [&] { robot.StreamJointPosition(kHold7, kZeros7, kZeros7); };
  auto pulse = [&] {
    fake.PulseTimeliness();
    std::this_thread::sleep_for(30ms);  // one report per monitor poll
  };
  const std::string limit_text = "[korvel::zum::Robot] Timeliness failure counter has reached limit";
  // Streams until a call fails for the limit (true) or `within` passes.
  auto fails_within = [&](std::chrono::milliseconds within) {
    return korvel_test::WaitFor(
        [&] {
          try {
            stream();
            return false;
          } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), limit_text);
            return true;
          }
        },
        within, 2ms);
  };

  // Two reports stay under the default limit of 3.
  pulse();
  pulse();
  EXPECT_FALSE(fails_within(200ms));
  // Lowering the limit below the count raises the flag at once.
  robot.SetTimelinessFailureLimit(1);
  EXPECT_TRUE(fails_within(2000ms));
  // The failing call cleared the flag: the next one goes through.
  EXPECT_NO_THROW(stream());

  // Back at 3: three reports fail one call.
  robot.SetTimelinessFailureLimit(3);
  pulse();
  pulse();
  pulse();
  EXPECT_TRUE(fails_within(2000ms));
  EXPECT_NO_THROW(stream());
  robot.Stop();
}

// A fresh count (ResetTimelinessFailures, as a controller calls it when it
// begins to stream): the count so far and a limit reached that no stream
// reported yet are dropped; later reports count from 1 and fail a stream at
// the limit, which then tells the robot, the count and the streams' pace. A
// loud robot logs each report it counts (with the count), so every step
// waits for that line: the monitor has taken the report.
TEST(RobotTimeliness, ResetBeginsAFreshCountAndTheLimitTellsWhatWasCounted) {
  const std::string serial = Serial();
  FakeRobot fake(serial, Loopback());
  korvel_test::LogCapture log;
  Robot robot(serial, Loopback(), true, false);
  robot.SwitchMode(Mode::RT_JOINT_POSITION);
  auto stream = [&] { robot.StreamJointPosition(kHold7, kZeros7, kZeros7); };
  const std::string counted =
      "[korvel::zum::Robot] Timeliness failure: real-time command messages that failed to arrive the server in "
      "time have reached 1% within 2 seconds. Failure counter: ";
  // One report, taken by the monitor as the `n`th of `limit`.
  auto report = [&](int n, int limit) {
    const std::string line = counted + std::to_string(n) + "/" + std::to_string(limit);
    const int before = log.Count(line);
    fake.PulseTimeliness();
    ASSERT_TRUE(korvel_test::WaitFor([&] { return log.Count(line) > before; }, 10000ms)) << line;
  };
  auto fails = [&] {
    try {
      stream();
      return false;
    } catch (const korvel::zum::TimelinessLimitReached&) {
      return true;
    }
  };

  // Two reports, then a fresh count: the next report is the first.
  report(1, 3);
  report(2, 3);
  robot.ResetTimelinessFailures();
  report(1, 3);
  EXPECT_FALSE(fails());

  // The limit reached (1 of 1) and not reported by any stream yet: dropped.
  robot.ResetTimelinessFailures();
  robot.SetTimelinessFailureLimit(1);
  report(1, 1);
  robot.ResetTimelinessFailures();
  EXPECT_FALSE(fails());
  robot.SetTimelinessFailureLimit(3);

  // Within an episode the reports still fail a stream at the limit. Ten
  // streams since the fresh count, 60 ms apart in the middle.
  robot.ResetTimelinessFailures();
  for (int k = 0; k < 10; ++k) {
    if (k == 5) std::this_thread::sleep_for(60ms);
    stream();
  }
  report(1, 3);
  report(2, 3);
  report(3, 3);
  try {
    stream();
    ADD_FAILURE() << "the stream went through at the limit";
  } catch (const korvel::zum::TimelinessLimitReached& e) {
    EXPECT_STREQ(e.what(), "[korvel::zum::Robot] Timeliness failure counter has reached limit");
    EXPECT_EQ(e.serial_number(), serial);
    const auto& f = e.figures();
    EXPECT_EQ(f.reports, 3u);
    EXPECT_EQ(f.limit, 3u);
    EXPECT_GT(f.first_report_ns, 0);
    EXPECT_GT(f.last_report_ns, f.first_report_ns);
    EXPECT_EQ(f.streamed, 10u);
    EXPECT_GE(f.longest_stream_gap_ns, 60'000'000);
    EXPECT_GT(f.longest_stream_gap_end_ns, 0);
  }
  // It is a std::runtime_error as before, reported once.
  EXPECT_NO_THROW(stream());
  robot.Stop();
}

// ---------------------------------------------------------------------------
// Automatic recovery.

TEST(RobotRecovery, WaitEndsOnWrongLengthSampleOrLinkLoss) {
  const std::string serial = Serial();
  FakeRobot fake(serial, Loopback());
  Robot robot(serial, Loopback());

  // Outside the recovery state: nothing to do, nothing sent.
  const size_t requests = fake.requests().size();
  robot.RunAutoRecovery();
  EXPECT_EQ(fake.requests().size(), requests);

  // Joint 0 is 0.3 beyond its upper limit (2.5); the arm keeps moving.
  fake.SetStream([](korvel_hyb_msgs::msg::AllBasicStreamData& s) {
    s.system_status().safety_state(9);
    s.joint().link_position()[0] = 2.8f;
    s.joint().motor_velocity().assign(7, 0.3f);
  });
  ASSERT_TRUE(korvel_test::WaitFor([&] { return robot.recovery(); }, 2000ms));

  auto run = [&] { return std::async(std::launch::async, [&] { robot.RunAutoRecovery(); }); };
  const std::string prefix = "[korvel::zum::Robot::RunAutoRecovery]";

  auto f1 = run();
  ASSERT_TRUE(korvel_test::WaitFor([&] { return fake.commands() > 0; }, 3000ms));
  // The robot reports the new mode in its next state sample.
  EXPECT_TRUE(korvel_test::WaitFor([&] { return static_cast<int>(robot.mode()) == 12; }, 2000ms));
  const auto cmd = fake.last_command().joint_commands();
  ASSERT_EQ(cmd.position().size(), 7u);
  EXPECT_NEAR(cmd.position()[0], 2.32, 1e-5);
  EXPECT_NEAR(cmd.position()[1], 0.1, 1e-6);
  EXPECT_EQ(cmd.max_vel(), std::vector<float>(7, 0.18f));
  EXPECT_EQ(cmd.max_acc(), std::vector<float>(7, 0.5f));
  EXPECT_EQ(cmd.velocity(), std::vector<float>(7, 0.0f));
  // A sample with three joints ends the wait.
  fake.SetStream([](korvel_hyb_msgs::msg::AllBasicStreamData& s) {
    s.joint().motor_velocity().assign(3, 0.0f);
  });
  ASSERT_EQ(f1.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { f1.get(); }),
            prefix + " Robot states do not match robot DoF");

  // Link loss ends it as well.
  fake.SetStream([](korvel_hyb_msgs::msg::AllBasicStreamData& s) {
    s.joint().motor_velocity().assign(7, 0.3f);
  });
  ASSERT_TRUE(korvel_test::WaitFor([&] { return !robot.stopped(); }, 2000ms));
  auto f2 = run();
  std::this_thread::sleep_for(200ms);
  // The link goes down at the client's 21st 50 ms poll without a sample
  // (1.05 s), and the wait sees it at its next 0.5 s poll: it ends 1 to 3 s
  // after the last sample (room for a busy host, not for a link-quiet limit
  // of several seconds).
  const auto quiet_from = std::chrono::steady_clock::now();
  fake.SetPublishing(false);
  ASSERT_EQ(f2.wait_for(10s), std::future_status::ready);
  EXPECT_GE(Seconds(quiet_from), 1.0);
  EXPECT_LE(Seconds(quiet_from), 3.0);
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { f2.get(); }),
            prefix + " Connection to the robot was lost during recovery");

  // With the link back and the arm coming to rest it completes.
  fake.SetPublishing(true);
  ASSERT_TRUE(korvel_test::WaitFor([&] { return robot.connected(); }, 3000ms));
  auto f3 = run();
  std::this_thread::sleep_for(600ms);
  fake.SetStream([](korvel_hyb_msgs::msg::AllBasicStreamData& s) {
    s.joint().motor_velocity().assign(7, 0.0f);
  });
  ASSERT_EQ(f3.wait_for(5s), std::future_status::ready);
  EXPECT_NO_THROW(f3.get());
}

// ---------------------------------------------------------------------------
// Lite instances.

TEST(RobotLite, ConnectsWithoutStatesAndRefusesMotionCommands) {
  const std::string serial = Serial();
  FakeRobot fake(serial, Loopback());
  fake.SetPublishing(false);  // a lite client does not wait for states
  const int threads = korvel_test::ThreadCount();
  {
    Robot robot(serial, Loopback(), false, true);
    EXPECT_TRUE(robot.lite());
    EXPECT_EQ(robot.info().DoF, 7u);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(robot.connected());
    EXPECT_TRUE(robot.states().link_position.empty());

    // Mode switches go through (no operational check on a lite robot) ...
    fake.SetPublishing(true);
    ASSERT_TRUE(korvel_test::WaitFor([&] { return robot.mode() == Mode::IDLE; }, 2000ms));
    robot.SwitchMode(Mode::RT_JOINT_POSITION);
    EXPECT_EQ(robot.mode(), Mode::RT_JOINT_POSITION);
    // ... but there is no writer for motion commands.
    const std::string lite = " Motion commands are not available on a lite instance";
    EXPECT_EQ(ThrownText<std::logic_error>([&] { robot.StreamJointPosition(kHold7, kZeros7, kZeros7); }),
              "[korvel::zum::Robot::StreamJointPosition]" + lite);
    EXPECT_EQ(ThrownText<std::logic_error>([&] { robot.StreamJointTorque(kZeros7, true, true); }),
              "[korvel::zum::Robot::StreamJointTorque]" + lite);
    EXPECT_EQ(ThrownText<std::logic_error>([&] { robot.StreamCartesianMotionForce({}, {}, {}, {}); }),
              "[korvel::zum::Robot::StreamCartesianMotionForce]" + lite);
    EXPECT_EQ(ThrownText<std::logic_error>([&] { robot.RunAutoRecovery(); }),
              "[korvel::zum::Robot::RunAutoRecovery]" + lite);
    EXPECT_EQ(fake.commands(), 0u);
    EXPECT_TRUE(robot.event_log().empty());
  }
  EXPECT_TRUE(korvel_test::BackToBaseline(threads, 1));
}

TEST(RobotStates, StopRuleIsInclusive) {
  EXPECT_TRUE(korvel::zum::IsStill({}));
  EXPECT_TRUE(korvel::zum::IsStill({0.0, -0.017, 0.017}));
  EXPECT_FALSE(korvel::zum::IsStill({0.0, 0.0170001}));
  EXPECT_FALSE(korvel::zum::IsStill({-0.5}));
}

// ---------------------------------------------------------------------------
// Log lines.

namespace {

struct LogRow {
  std::string text;
  spdlog::level::level_enum level;
  int count;  // lines with exactly this text and level
};

int CountLines(const std::vector<korvel_test::CaptureSink::Line>& lines, const LogRow& row) {
  int n = 0;
  for (const auto& l : lines) n += l.first == row.level && l.second == row.text;
  return n;
}

}  // namespace

// Connection, link supervision, modes and recovery of two robots side by
// side, one verbose and one not, every line captured: a verbose robot logs
// its banner, progress, link events, mode switches, recovery and exit; the
// debug lines come from both; the other robot adds no verbose line (a line
// without a serial number in it would then show twice). Then two lite
// robots, likewise.
TEST(RobotLog, VerboseAndDebugLinesOfConnectionModesAndRecovery) {
  using spdlog::level::debug;
  using spdlog::level::info;
  using spdlog::level::warn;
  const std::string v = Serial(), q = Serial();
  const std::string r = "[korvel::zum::Robot] ", rec = "[korvel::zum::Robot::RunAutoRecovery] ";
  FakeRobot fake_v(v, Loopback()), fake_q(q, Loopback());
  korvel_test::LogCapture log;

  {
    Robot loud(v, Loopback(), true, false);
    Robot quiet(q, Loopback(), false, false);
    const std::vector<Robot*> both{&loud, &quiet};

    // A mode switch out of IDLE, then a stop with the arm already still.
    for (Robot* robot : both) {
      robot->SwitchMode(Mode::RT_JOINT_POSITION);
      robot->Stop();
    }

    // One late-command report each, then ten seconds without one.
    fake_v.PulseTimeliness();
    fake_q.PulseTimeliness();
    EXPECT_TRUE(korvel_test::WaitFor([&] { return log.Count(r + "Timeliness failure counter has been reset") > 0; },
                                     60000ms));

    // The link goes and comes back.
    fake_v.SetPublishing(false);
    fake_q.SetPublishing(false);
    EXPECT_TRUE(korvel_test::WaitFor([&] { return !loud.connected() && !quiet.connected(); }, 10000ms));
    fake_v.SetPublishing(true);
    fake_q.SetPublishing(true);
    EXPECT_TRUE(korvel_test::WaitFor([&] { return loud.connected() && quiet.connected(); }, 10000ms));

    // Automatic recovery: nothing to do, then a joint beyond its limit with
    // the arm at rest.
    for (Robot* robot : both) robot->RunAutoRecovery();
    for (FakeRobot* fake : {&fake_v, &fake_q}) {
      fake->SetStream([](korvel_hyb_msgs::msg::AllBasicStreamData& s) {
        s.system_status().safety_state(9);
        s.joint().link_position()[0] = 2.8f;
      });
    }
    EXPECT_TRUE(korvel_test::WaitFor([&] { return loud.recovery() && quiet.recovery(); }, 10000ms));
    for (Robot* robot : both) robot->RunAutoRecovery();
  }
  const auto full = log.Lines();

  std::vector<LogRow> rows = {
      {"| | | | | | | | | |  Korvel ZUM v1.8  | | | | | | | | | |", info, 1},
      {r + "Searching for [" + v + "] ...", info, 1},
      {r + "Searching for [" + q + "] ...", info, 0},
      {r + "Initialization complete", info, 1},
      {r + "Starting communication services ...", debug, 2},
      {r + "Communication services started", debug, 2},
      {r + "Connected to the robot", info, 2},
      {r + "Disconnected from the robot, waiting for reconnection ...", warn, 1},
      {r + "Missed 1 heartbeat signal transmission", warn, 0},
      {r + "Control mode switched to [RT_JOINT_POSITION]", info, 1},
      {r + "Control mode switched to [IDLE]", info, 1},
      {r + "Time taken to decelerate and stop the robot: 10 ms", debug, 2},
      {r + "Timeliness failure: real-time command messages that failed to arrive the server in time have reached "
           "1% within 2 seconds. Failure counter: 1/3",
       warn, 1},
      {r + "Timeliness failure counter has been reset", info, 1},
      {rec + "Robot system is not in recovery state, nothing to be done", debug, 2},
      {rec + "Automatic recovery in progress ...", info, 1},
      {rec + "Automatic recovery complete, please reboot the robot", info, 1},
      {"Connection monitor thread exited", debug, 2},
      {"Timeliness monitor thread exited", debug, 2},
      {">>>>> Korvel ZUM exited <<<<<", info, 1},
      {r + "This lite instance has limited functionalities", warn, 0},
  };
  for (const std::string& serial : {v, q}) {
    const std::string suffix = korvel::zum_impl::TopicSuffix(serial);
    for (const LogRow& row : std::vector<LogRow>{
             {r + "Middleware topic suffix: [" + suffix + "]", debug, 1},
             {r + "Creating publisher on topic: korvel_zum/heartbeat/" + suffix, debug, 1},
             {r + "Creating publisher on topic: korvel_zum/motion_commands/" + suffix, debug, 1},
             {r + "Creating subscriber on topic: korvel_zum/rt_states/" + suffix, debug, 1},
             {r + "Creating RPC client on topic: korvel_zum/RPC/" + suffix, debug, 1},
             {r + "Creating subscriber on topic: korvel_hyb/basic_stream_data/" + suffix, debug, 1},
             {r + "Creating subscriber on topic: korvel_hyb/robot_log/" + suffix, debug, 1},
             {r + "Creating RPC client on topic: korvel_hyb/non_stream_rpc/" + suffix, debug, 1}}) {
      rows.push_back(row);
    }
  }
  for (const LogRow& row : rows) EXPECT_EQ(CountLines(full, row), row.count) << row.text;

  // Lite robots: the warning from both, whatever their verbosity; no
  // heartbeat, commands, stream, event log or monitors.
  log.Clear();
  {
    Robot loud(v, Loopback(), true, true);
    Robot quiet(q, Loopback(), false, true);
  }
  const auto lite = log.Lines();
  rows = {
      {r + "This lite instance has limited functionalities", warn, 2},
      {"| | | | | | | | | |  Korvel ZUM v1.8  | | | | | | | | | |", info, 1},
      {r + "Searching for [" + v + "] ...", info, 0},
      {r + "Initialization complete", info, 1},
      {r + "Starting communication services ...", debug, 2},
      {r + "Communication services started", debug, 2},
      {r + "Connected to the robot", info, 0},
      {"Connection monitor thread exited", debug, 0},
      {"Timeliness monitor thread exited", debug, 0},
      {">>>>> Korvel ZUM exited <<<<<", info, 1},
  };
  for (const std::string& serial : {v, q}) {
    const std::string suffix = korvel::zum_impl::TopicSuffix(serial);
    for (const LogRow& row : std::vector<LogRow>{
             {r + "Middleware topic suffix: [" + suffix + "]", debug, 1},
             {r + "Creating publisher on topic: korvel_zum/heartbeat/" + suffix, debug, 0},
             {r + "Creating publisher on topic: korvel_zum/motion_commands/" + suffix, debug, 0},
             {r + "Creating subscriber on topic: korvel_zum/rt_states/" + suffix, debug, 1},
             {r + "Creating RPC client on topic: korvel_zum/RPC/" + suffix, debug, 1},
             {r + "Creating subscriber on topic: korvel_hyb/basic_stream_data/" + suffix, debug, 0},
             {r + "Creating subscriber on topic: korvel_hyb/robot_log/" + suffix, debug, 0},
             {r + "Creating RPC client on topic: korvel_hyb/non_stream_rpc/" + suffix, debug, 1}}) {
      rows.push_back(row);
    }
  }
  for (const LogRow& row : rows) EXPECT_EQ(CountLines(lite, row), row.count) << "lite: " << row.text;
}
