// The operations client's tool, device, file, work-coordinate and
// reachability requests against a scripted robot (FakeRobot) that answers
// with made-up replies, and the robot's event log against the simulated
// robot in this process.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "middleware2/participant_nodes.h"
#include "sim/sim_robot.h"
#include "tests/robot/fake_robot.h"
#include "tests/robot/log_capture.h"
#include "tests/robot/robot_test_util.h"
#include "zum/robot.h"
#include "zum/zum_impl/operations_rpc.h"
#include "zum/zum_impl/topic_names.h"

using korvel::zum::DeviceParamValue;
using korvel::zum::ToolParams;
using korvel::zum_impl::kStatusOk;
using korvel::zum_impl::OperationsRPC;
using korvel_test::FakeRobot;
using korvel_test::LogCapture;
using korvel_test::Loopback;
using korvel_test::WaitFor;
using namespace std::chrono_literals;

namespace {

using Request = zum_msgs::msg::RPCRequest;
using Reply = zum_msgs::msg::RPCReply;

// What went over the wire (a request without its megabyte of bounded text).
struct Sent {
  // The ids compared in these tests run from 10 to 53, so sixteen bits hold them.
  uint16_t id = 0;
  std::vector<int32_t> ints;
  std::vector<float> floats;
  std::vector<std::string> strings;
  std::string long_string;
  std::string tool_name;
  // The numbers stay floats, as the handler reads them from the message, so a test compares them
  // with float literals: 1.1 is not the same value as 1.1f.
  float mass = 0;
  std::array<float, 3> com{};
  std::array<float, 6> inertia{};
  std::array<float, 7> tcp{};
};

// A scripted robot and an operations client of our own on its pair.
class ToolsRig {
 public:
  using Fill = std::function<void(const Sent&, Reply&)>;

  // The members are built in declaration order, so `serial_` must stand before `fake_`, which is
  // constructed from it. `rpc` is declared first and built empty, and it is connected in the body
  // because that needs the finished `node_` and the same serial number that the fake robot uses.
  ToolsRig()
      : serial_("Lyra7-" + korvel_test::UniqueToken()),
        fake_(serial_, Loopback()),
        node_("korvel_test_tools_client", 0, korvel::zum_impl::kRobotDomainId, Loopback()) {
    rpc.Init(node_, korvel::zum_impl::TopicSuffix(serial_));
  }

  // Every reply from now on: id echoed, success true, then `fill`.
  void Answer(Fill fill) {
    // `fill` is captured by value, so the handler owns its copy after `Answer` returns. What
    // `fill` itself captured by reference must still live for as long as this handler can be
    // called, which lasts until the next `Answer` replaces it.
    fake_.SetZumHandler([this, fill](const Request& req, Reply& rep) {
      Sent s;
      s.id = req.procedure_id();
      s.ints = req.int_args();
      s.floats = req.float_args();
      s.strings = req.string_args();
      s.long_string = req.long_string_arg().to_string();
      s.tool_name = req.tool_params().name();
      s.mass = req.tool_params().mass();
      s.com = req.tool_params().CoM();
      s.inertia = req.tool_params().inertia();
      s.tcp = req.tool_params().tcp_location();
      {
        // The request is recorded before the reply is filled in, so refused and unanswered calls
        // count as sent too. Once a client call returns with a reply, its entry is already in
        // `sent_`. The lock ends with this block and is not held while `fill` runs.
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(s);
      }
      // The id and the success flag are set before `fill` runs, so a test can overwrite either one
      // to script a wrong echo, a refusal or silence.
      rep.procedure_id(req.procedure_id());
      rep.success(true);
      fill(s, rep);
      // A handler that clears the id sends no reply at all (time-out).
      return rep.procedure_id() != 0xFFFFFFFFu;
    });
  }

  // Returns a copy made under the lock, because the handler may append from the fake robot's
  // receive thread while the test is still reading. Entries stand in order of arrival.
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  // Tests call this before each table case so that the number of entries counts that case's
  // requests alone.
  void ClearSent() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
  }

  OperationsRPC rpc;

 private:
  std::string serial_;
  FakeRobot fake_;
  korvel::middleware2::DefaultNode node_;
  // Guards `sent_`, which the handler writes on another thread than the test's.
  std::mutex mutex_;
  std::vector<Sent> sent_;
};

void SetTool(Reply& rep, const std::string& name, float base) {
  // This has to be a reference to the reply's own record; with a copy the setters would leave the
  // reply unchanged.
  auto& t = rep.tool_params();
  t.name(name);
  t.mass(base);
  t.CoM({base + 1, base + 2, base + 3});
  t.inertia({base + 4, base + 5, base + 6, base + 7, base + 8, base + 9});
  t.tcp_location({base + 10, base + 11, base + 12, base + 13, base + 14, base + 15, base + 16});
}

// Reduces a status to passed or failed. The tests do not tell the failure codes apart and use the
// captured log lines where the cause matters.
bool Ok(const QelSt& st) { return st.code == kStatusOk; }

// IEEE CRC-32 check value: crc32("123456789") = 0xCBF43926, negative as an
// int32, so the bit pattern matters.
constexpr uint32_t kCheckCrc = 0xCBF43926u;

}  // namespace

// ---------------------------------------------------------------------------
// Tool data: current and named tool, update, payload calibration.

TEST(RobotToolRequests, ToolParamsCurrentAndNamed) {
  ToolsRig rig;
  // Procedure 34 asks for the current tool and carries no name, so the robot supplies one. For any
  // other id the requested name is echoed, which shows that it reached the robot.
  rig.Answer([](const Sent& s, Reply& rep) { SetTool(rep, s.id == 34 ? "Gripper" : s.tool_name, 0.5f); });

  std::string name;
  ToolParams p;
  // The empty name selects the current tool, procedure 34; the call below with a name goes out as
  // procedure 35.
  ASSERT_TRUE(Ok(rig.rpc.RequestToolParams("", name, p)));
  EXPECT_EQ(name, "Gripper");
  EXPECT_EQ(p.mass, 0.5);
  EXPECT_EQ(p.CoM, (std::array<double, 3>{1.5, 2.5, 3.5}));
  EXPECT_EQ(p.inertia, (std::array<double, 6>{4.5, 5.5, 6.5, 7.5, 8.5, 9.5}));
  EXPECT_EQ(p.tcp_location, (std::array<double, 7>{10.5, 11.5, 12.5, 13.5, 14.5, 15.5, 16.5}));

  ASSERT_TRUE(Ok(rig.rpc.RequestToolParams("Welder 2", name, p)));
  EXPECT_EQ(name, "Welder 2");

  const auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id, 34);
  EXPECT_EQ(sent[0].tool_name, "");
  EXPECT_EQ(sent[1].id, 35);
  EXPECT_EQ(sent[1].tool_name, "Welder 2");
}

TEST(RobotToolRequests, FaultsLeaveOutputsAndSendNothingForBadNames) {
  ToolsRig rig;
  // `name` is what the client asks for, `fill` spoils an otherwise valid reply, and `sent` tells
  // whether the request should reach the robot at all.
  struct Case {
    const char* what;
    std::string name;
    std::function<void(Reply&)> fill;
    bool sent;
  };
  // An empty name asks for procedure 34, so a reply that claims 35 belongs to another call and
  // must be refused. The explicit length 8 keeps the NUL and the three letters after it; without
  // it the string would end at "Grip" and be a valid name.
  const std::vector<Case> cases = {
      {"negative reply", "", [](Reply& r) { r.success(false); }, true},
      {"another procedure echoed", "", [](Reply& r) { r.procedure_id(35); }, true},
      {"name holding a NUL", std::string("Grip\0per", 8), [](Reply&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rig.ClearSent();
    // The reply is a complete tool record before `c.fill` spoils it. A client that copied the
    // fields before checking the reply would put "Other" and 1.0 into the outputs, and the checks
    // below would catch it.
    rig.Answer([&](const Sent&, Reply& rep) {
      SetTool(rep, "Other", 1.0f);
      c.fill(rep);
    });
    std::string name = "unchanged";
    ToolParams p;
    // A mass that the scripted reply does not contain, so an overwritten output can be told from
    // an untouched one.
    p.mass = -1;
    EXPECT_FALSE(Ok(rig.rpc.RequestToolParams(c.name, name, p)));
    EXPECT_EQ(name, "unchanged");
    EXPECT_EQ(p.mass, -1);
    EXPECT_EQ(rig.sent().size(), c.sent ? 1u : 0u);
  }
  // Names travel in unbounded texts: long ones go out whole and come back.
  for (const std::size_t length : {255u, 256u, 1000u, 20000u}) {
    SCOPED_TRACE(length);
    rig.ClearSent();
    rig.Answer([](const Sent& s, Reply& rep) { SetTool(rep, s.tool_name, 1.0f); });
    const std::string asked(length, 'n');
    std::string name;
    ToolParams p;
    EXPECT_TRUE(Ok(rig.rpc.RequestToolParams(asked, name, p)));
    EXPECT_EQ(name, asked);
    // One entry per call shows that a long name is not split over several requests.
    ASSERT_EQ(rig.sent().size(), 1u);
    EXPECT_EQ(rig.sent()[0].tool_name, asked);
  }
}

TEST(RobotToolRequests, UpdateToolSendsTheRecordAsFloats) {
  ToolsRig rig;
  // With an empty `fill` the reply is just the echoed id and success, which is all an update needs
  // to pass.
  rig.Answer([](const Sent&, Reply&) {});
  ToolParams p;
  p.mass = 1.1;
  p.CoM = {0.01, 0.02, 0.1};
  p.inertia = {1e-3, 2e-3, 3e-3, 1e-5, 2e-5, 3e-5};
  p.tcp_location = {0.0, 0.0, 0.15, 0.7071067811865476, 0.0, 0.0, 0.7071067811865476};
  ASSERT_TRUE(Ok(rig.rpc.UpdateTool(36, "Gripper", p)));
  const auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, 36);
  EXPECT_EQ(sent[0].tool_name, "Gripper");
  // The client holds doubles and the message floats. The expected value is therefore the float
  // nearest to 1.1; the double 1.1 would not compare equal.
  EXPECT_EQ(sent[0].mass, 1.1f);
  // One element is sampled from each array: the last of CoM and inertia, which a copy that stops
  // short would miss, and from the TCP the first 0.7071 value.
  EXPECT_EQ(sent[0].com[2], 0.1f);
  EXPECT_EQ(sent[0].inertia[5], 3e-5f);
  EXPECT_EQ(sent[0].tcp[3], static_cast<float>(0.7071067811865476));

  // A refusal, and names that are not sent.
  rig.Answer([](const Sent&, Reply& rep) { rep.success(false); });
  EXPECT_FALSE(Ok(rig.rpc.UpdateTool(36, "Gripper", p)));
  EXPECT_FALSE(Ok(rig.rpc.UpdateTool(36, std::string("a\0b", 3), p)));
  // Two entries, because the accepted update and the refused one were both sent while the name
  // with a NUL was stopped in the client. The list is not cleared in this test, so the long name
  // below becomes the third.
  EXPECT_EQ(rig.sent().size(), 2u);
  // A long name is sent whole.
  rig.Answer([](const Sent&, Reply&) {});
  EXPECT_TRUE(Ok(rig.rpc.UpdateTool(36, std::string(300, 'x'), p)));
  ASSERT_EQ(rig.sent().size(), 3u);
  EXPECT_EQ(rig.sent()[2].tool_name, std::string(300, 'x'));
}

TEST(RobotToolRequests, PayloadCalibrationKeepsTheTcp) {
  ToolsRig rig;
  // The reply carries a TCP of 12 to 18 and a name as well. The client should take over mass, CoM
  // and inertia and leave the rest of the reply aside.
  rig.Answer([](const Sent&, Reply& rep) { SetTool(rep, "ignored", 2.0f); });
  ToolParams p;
  p.tcp_location = {9, 9, 9, 1, 0, 0, 0};
  ASSERT_TRUE(Ok(rig.rpc.RequestToolPayloadCaliResult(p)));
  // `at` throws when nothing was sent, so the test fails there instead of reading past the end of
  // an empty list.
  EXPECT_EQ(rig.sent().at(0).id, 37);
  EXPECT_EQ(p.mass, 2.0);
  EXPECT_EQ(p.CoM[0], 3.0);
  // The last inertia element is base + 9, so 2 + 9 = 11.
  EXPECT_EQ(p.inertia[5], 11.0);
  EXPECT_EQ(p.tcp_location, (std::array<double, 7>{9, 9, 9, 1, 0, 0, 0}));
}

// ---------------------------------------------------------------------------
// Work coordinates.

TEST(RobotToolRequests, WorkCoordPoseNeedsExactlySevenValues) {
  ToolsRig rig;
  LogCapture log;
  struct Case {
    size_t floats;
    bool ok;
  };
  for (const Case c : {Case{7, true}, Case{6, false}, Case{8, false}, Case{0, false}}) {
    SCOPED_TRACE(c.floats);
    // The capture is shared by all cases. Without clearing it, the count of exactly one line would
    // include lines from earlier cases.
    log.Clear();
    rig.Answer([&](const Sent&, Reply& rep) {
      std::vector<float> f;
      // Steps of 0.25 are exact in float and double, so seven values come back as 0.25 to 1.75 and
      // can be compared for equality.
      for (size_t i = 0; i < c.floats; ++i) f.push_back(0.25f * static_cast<float>(i + 1));
      rep.float_container(f);
    });
    std::array<double, 7> pose{};
    // The replies hold positive values only, so a -7 that is still there after a failed call shows
    // that the pose was not partly written.
    pose.fill(-7);
    EXPECT_EQ(Ok(rig.rpc.RequestWorkCoordPose("Table", pose)), c.ok);
    if (c.ok) {
      EXPECT_EQ(pose, (std::array<double, 7>{0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75}));
    } else {
      EXPECT_EQ(pose[0], -7);
      EXPECT_EQ(log.Count("Size mismatch between float_container and pose_output", spdlog::level::debug), 1);
    }
  }
  const auto sent = rig.sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].id, 53);
  EXPECT_EQ(sent[0].strings, std::vector<std::string>{"Table"});

  // A name holding a NUL is not sent; a long one goes out whole.
  rig.ClearSent();
  rig.Answer([](const Sent&, Reply&) {});  // no floats
  std::array<double, 7> pose{};
  EXPECT_FALSE(Ok(rig.rpc.RequestWorkCoordPose(std::string("Table\0B", 7), pose)));
  EXPECT_TRUE(rig.sent().empty());
  const std::string long_name(400, 'w');
  // The call fails because the reply has no floats, not because of the name. The recorded request
  // is what proves that the long name went out.
  EXPECT_FALSE(Ok(rig.rpc.RequestWorkCoordPose(long_name, pose)));
  ASSERT_EQ(rig.sent().size(), 1u);
  EXPECT_EQ(rig.sent()[0].strings, std::vector<std::string>{long_name});
}

// ---------------------------------------------------------------------------
// Files.

TEST(RobotToolRequests, FileTable) {
  ToolsRig rig;
  LogCapture log;
  struct Case {
    const char* what;
    std::string asked;
    std::vector<std::string> echoed;
    std::string text;
    std::vector<int32_t> crc;
    bool ok;
    const char* log;  // expected debug line on failure ("" = none checked)
  };
  // The cast keeps the 32 bits, so the reply carries -873187034 for the unsigned 3421780262. A
  // client that compared the two as wider numbers would reject a correct file.
  const int32_t check = static_cast<int32_t>(kCheckCrc);
  // Each failing case differs from the first one in a single point: the content, the spelling of
  // the name, a missing name or a missing checksum. The empty file passes because the CRC-32 of no
  // bytes is 0.
  const std::vector<Case> cases = {
      {"text with its checksum", "check.txt", {"check.txt"}, "123456789", {check}, true, ""},
      {"one changed byte", "check.txt", {"check.txt"}, "123456780", {check}, false, "CRC32 checksum mismatch"},
      {"empty file, checksum 0", "empty.txt", {"empty.txt"}, "", {0}, true, ""},
      {"name echoed in another case", "check.txt", {"Check.txt"}, "123456789", {check}, false,
       "Wrong filename is returned"},
      {"no name in the reply", "check.txt", {}, "123456789", {check}, false, ""},
      {"no checksum in the reply", "check.txt", {"check.txt"}, "123456789", {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.Clear();
    rig.ClearSent();
    // A file reply is spread over three containers: the echoed name among the strings, the content
    // in the file field, and the checksum as the first int.
    rig.Answer([&](const Sent&, Reply& rep) {
      rep.string_container(c.echoed);
      rep.file_container() = c.text;
      rep.int_container(c.crc);
    });
    std::string content = "untouched";
    EXPECT_EQ(Ok(rig.rpc.RequestFile(50, c.asked, content)), c.ok);
    EXPECT_EQ(content, c.ok ? c.text : "untouched");
    // `*c.log` reads the first character, which is the terminating zero for "", so cases without
    // an expected line skip the check.
    if (!c.ok && *c.log) {
      EXPECT_EQ(log.Count(c.log, spdlog::level::debug), 1);
    }
    const auto sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 50);
    // The file name travels in the long text field, unlike device and work-coordinate names, which
    // are string arguments.
    EXPECT_EQ(sent[0].long_string, c.asked);
  }

  // File names over the long-text bound or holding a NUL are not sent: a cut
  // name could fetch another file.
  rig.ClearSent();
  // Echoes the requested name and sends checksum 0 with no content, a valid empty file. Had one of
  // the two bad names been sent, the call would have succeeded and been noticed.
  rig.Answer([](const Sent& s, Reply& rep) {
    rep.string_container({s.long_string});
    rep.int_container({0});
  });
  std::string content = "untouched";
  // 10001 characters is one over the bound and is refused; the 10000 below lie exactly on it and
  // are sent. In the second name the length 12 covers "log.txt", the NUL and ".bak".
  EXPECT_FALSE(Ok(rig.rpc.RequestFile(50, std::string(10001, 'f'), content)));
  EXPECT_FALSE(Ok(rig.rpc.RequestFile(50, std::string("log.txt\0.bak", 12), content)));
  EXPECT_EQ(content, "untouched");
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_TRUE(Ok(rig.rpc.RequestFile(50, std::string(10000, 'f'), content)));
  // Success with an empty file replaces the old text, so "untouched" must be gone.
  EXPECT_EQ(content, "");
  EXPECT_EQ(rig.sent().size(), 1u);
}

// ---------------------------------------------------------------------------
// Devices.

TEST(RobotToolRequests, DeviceListTable) {
  ToolsRig rig;
  LogCapture log;
  // The entry "stale" shows that a successful call replaces the map instead of adding to it.
  std::map<std::string, bool> devices{{"stale", true}};

  // Names and states are paired by position. "A" occurs twice, first with 1 and then with 0, and
  // the expected map holds true, so the first state is kept.
  rig.Answer([](const Sent&, Reply& rep) {
    rep.string_container({"A", "B", "A"});
    rep.int_container({1, 0, 0});
  });
  ASSERT_TRUE(Ok(rig.rpc.RequestDeviceList(devices)));
  EXPECT_EQ(devices, (std::map<std::string, bool>{{"A", true}, {"B", false}}));
  EXPECT_EQ(rig.sent().at(0).id, 40);

  // Two names against three states cannot be paired reliably, so the call fails as a whole and the
  // map still holds the result of the previous call.
  rig.Answer([](const Sent&, Reply& rep) {
    rep.string_container({"A", "B"});
    rep.int_container({1, 0, 0});
  });
  EXPECT_FALSE(Ok(rig.rpc.RequestDeviceList(devices)));
  EXPECT_EQ(devices, (std::map<std::string, bool>{{"A", true}, {"B", false}}));
  EXPECT_EQ(log.Count("Size mismatch between device states names and device states values",
                      spdlog::level::debug),
            1);
}

TEST(RobotToolRequests, DeviceParamsByReplyShape) {
  ToolsRig rig;
  LogCapture log;
  // Parameter name -> the reply to procedure 44 for it.
  const std::map<std::string, std::function<void(Reply&)>> params = {
      {"one_int", [](Reply& r) { r.int_container({42}); }},
      {"one_float", [](Reply& r) { r.float_container({0.5f}); }},
      {"three_floats", [](Reply& r) { r.float_container({1.0f, 2.0f, 3.0f}); }},
      {"one_text", [](Reply& r) { r.string_container({"on"}); }},
      {"texts", [](Reply& r) { r.string_container({"a", "b"}); }},
      {"int_wins", [](Reply& r) {
         // The reply fills two containers. The ints are looked at before the floats, so the value
         // read is 7 and not 9.0.
         r.int_container({7});
         r.float_container({9.0f});
       }},
      {"nothing", [](Reply&) {}},
      {"negative", [](Reply& r) { r.success(false); }},
      {"two_ints", [](Reply& r) { r.int_container({1, 2}); }},
      {"silent", [](Reply& r) { r.procedure_id(0xFFFFFFFFu); }},
  };
  // Builds the robot's side of a two-step exchange: procedure 43 returns the parameter names, then
  // the client asks for each value with procedure 44. `names` is copied into the handler because
  // this parameter ends with the call, while `params` lives as long as the test and is captured by
  // reference.
  auto answer = [&](std::vector<std::string> names) {
    rig.Answer([&params, names](const Sent& s, Reply& rep) {
      if (s.id == 43) {
        rep.string_container(names);
        return;
      }
      // The arguments of procedure 44 are the device name and then the parameter name, so the
      // second one picks the reply.
      params.at(s.strings.at(1))(rep);
    });
  };

  {  // Every supported shape; the negative reply skipped with a warning; a
     // repeated name keeps its first value.
    answer({"one_int", "one_float", "three_floats", "negative", "one_text", "texts", "int_wins",
            "nothing", "one_int"});
    std::map<std::string, DeviceParamValue> out{{"stale", 1}};
    ASSERT_TRUE(Ok(rig.rpc.RequestDeviceParams("Gripper", out)));
    // Nine names give six entries: "negative" and "nothing" are left out and the second "one_int"
    // adds none. The count also shows that "stale" was removed.
    EXPECT_EQ(out.size(), 6u);
    EXPECT_EQ(std::get<int>(out.at("one_int")), 42);
    // A single float becomes a double and several become a list, so the number of values in the
    // reply decides the type.
    EXPECT_EQ(std::get<double>(out.at("one_float")), 0.5);
    EXPECT_EQ(std::get<std::vector<double>>(out.at("three_floats")), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(std::get<std::string>(out.at("one_text")), "on");
    EXPECT_EQ(std::get<std::vector<std::string>>(out.at("texts")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(std::get<int>(out.at("int_wins")), 7);
    EXPECT_EQ(out.count("negative"), 0u);
    EXPECT_EQ(out.count("nothing"), 0u);
    EXPECT_EQ(log.Count("[korvel::zum::Device::params] Data type of parameter [negative] is not "
                        "supported yet and will be omitted",
                        spdlog::level::warn),
              1);
    const auto sent = rig.sent();
    // One request for the name list and one for each of its nine names, the repeated one included.
    // The third name, "three_floats", is therefore entry 3.
    ASSERT_EQ(sent.size(), 10u);
    EXPECT_EQ(sent[0].id, 43);
    EXPECT_EQ(sent[0].strings, std::vector<std::string>{"Gripper"});
    EXPECT_EQ(sent[3].id, 44);
    EXPECT_EQ(sent[3].strings, (std::vector<std::string>{"Gripper", "three_floats"}));
  }
  {  // Several ints end the call; what came before stays.
    answer({"one_int", "two_ints", "one_float"});
    std::map<std::string, DeviceParamValue> out;
    EXPECT_FALSE(Ok(rig.rpc.RequestDeviceParams("Gripper", out)));
    // "one_int" was stored before the failure, and "one_float", which follows the unsupported
    // parameter, does not get into the map.
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out.count("one_int"), 1u);
    EXPECT_EQ(log.Count("int vector is not a supported variant", spdlog::level::debug), 1);
  }
  {  // A parameter without a reply ends the call after the time-out.
    // "silent" sets the id that makes the rig's handler return false, so no reply leaves the robot
    // and the client has to wait out its time limit.
    answer({"one_text", "silent", "one_int"});
    std::map<std::string, DeviceParamValue> out;
    EXPECT_FALSE(Ok(rig.rpc.RequestDeviceParams("Gripper", out)));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out.count("one_text"), 1u);
    EXPECT_GE(log.Count("Failed to send remote call or server reply timeout", spdlog::level::debug), 1);
  }
  {  // A refused name list is a failed call and leaves the map alone; a bad
     // device name is not sent.
    rig.ClearSent();
    rig.Answer([](const Sent&, Reply& rep) { rep.success(false); });
    std::map<std::string, DeviceParamValue> out{{"kept", 1}};
    EXPECT_FALSE(Ok(rig.rpc.RequestDeviceParams("Gripper", out)));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_FALSE(Ok(rig.rpc.RequestDeviceParams(std::string("Grip\0", 5), out)));
    // The refused name list for "Gripper" is the one request; the name ending in a NUL added none.
    EXPECT_EQ(rig.sent().size(), 1u);
    // A long device name goes out whole.
    const std::string long_name(256, 'd');
    // The robot still refuses, so this call fails too, but the request it leaves behind shows that
    // the name was not cut.
    EXPECT_FALSE(Ok(rig.rpc.RequestDeviceParams(long_name, out)));
    ASSERT_EQ(rig.sent().size(), 2u);
    EXPECT_EQ(rig.sent()[1].strings, std::vector<std::string>{long_name});
  }
}

// ---------------------------------------------------------------------------
// Reachability.

TEST(RobotToolRequests, ReachabilityTable) {
  ToolsRig rig;
  LogCapture log;
  const std::array<double, 7> pose{0.4, -0.1, 0.5, 1, 0, 0, 0};
  // The seven seeds differ from the pose values at the same places, so a request with the two
  // parts swapped would be noticed.
  const std::vector<double> seeds{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
  struct Case {
    std::vector<int32_t> ints;
    size_t floats;
    bool ok;
    std::string log;
  };
  const std::vector<Case> cases = {
      {{1}, 7, true, ""},
      {{0}, 7, true, ""},
      {{1}, 6, false, "Size of float container is 6, expecting 7"},
      {{1}, 8, false, "Size of float container is 8, expecting 7"},
      {{1, 1}, 7, false, "Size of int container is 2, expecting 1"},
      {{}, 7, false, "Size of int container is 0, expecting 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    log.Clear();
    rig.ClearSent();
    // The case is copied: the handler runs on the fake robot's receive
    // thread, which is still answering while the table goes out of scope.
    rig.Answer([c](const Sent&, Reply& rep) {
      rep.int_container(c.ints);
      std::vector<float> f;
      // The multiples of -0.5 are exact in a float; the seventh is -0.5 * 6 = -3.0, the value
      // checked below.
      for (size_t i = 0; i < c.floats; ++i) f.push_back(-0.5f * static_cast<float>(i));
      rep.float_container(f);
    });
    // The starting value is true with a single 99. The case with int 0 must therefore turn the
    // flag to false, and a good reply must replace the list instead of extending it.
    std::pair<bool, std::vector<double>> result{true, {99}};
    // The flag is an argument of the request and does not influence the scripted reply. It is true
    // for the cases {0} and {} and false for the others.
    const bool flag = c.ints.empty() || c.ints[0] == 0;  // exercise both flag values
    EXPECT_EQ(Ok(rig.rpc.RequestReachability(pose, seeds, flag, result)), c.ok);
    if (c.ok) {
      EXPECT_EQ(result.first, c.ints[0] != 0);
      ASSERT_EQ(result.second.size(), 7u);
      EXPECT_EQ(result.second[6], -3.0);
    } else {
      EXPECT_EQ(log.Count(c.log, spdlog::level::debug), 1);
    }
    const auto sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 10);
    EXPECT_EQ(sent[0].ints, std::vector<int32_t>{flag ? 1 : 0});
    // The seven pose values come first and the seven seeds follow, so index 7 is the first seed
    // and index 13 the last.
    ASSERT_EQ(sent[0].floats.size(), 14u);
    EXPECT_EQ(sent[0].floats[0], 0.4f);
    EXPECT_EQ(sent[0].floats[3], 1.0f);
    EXPECT_EQ(sent[0].floats[7], 0.1f);
    EXPECT_EQ(sent[0].floats[13], 0.7f);
  }
}

// ---------------------------------------------------------------------------
// Event log, against the simulated robot.

namespace {

// A simulated robot and a client that share one serial number. `sim` is declared before `robot`,
// so the client is destroyed first, while the robot it is connected to still exists.
struct SimAndRobot {
  explicit SimAndRobot(bool lite = false) {
    korvel::sim::RobotConfig config;
    config.serial_number = "Lyra7-" + korvel_test::UniqueToken();
    sim = std::make_unique<korvel::sim::SimRobot>(config);
    robot = std::make_unique<korvel::zum::Robot>(config.serial_number, Loopback(), false, lite);
    // Tests assert `matched` before they publish anything, because an event published before the
    // client is connected might not reach it.
    matched = sim->WaitForClient(20.0, lite);
  }
  std::unique_ptr<korvel::sim::SimRobot> sim;
  std::unique_ptr<korvel::zum::Robot> robot;
  bool matched = false;
};

// The texts are derived from the id, so a test can work out the expected ones from the id alone
// and would notice texts that belong to another event.
korvel::sim::EventRecord Event(uint16_t level, int32_t id, const std::string& description) {
  korvel::sim::EventRecord e;
  e.level = level;
  e.id = id;
  e.description = description;
  e.consequences = "consequences " + std::to_string(id);
  e.probable_causes = "causes " + std::to_string(id);
  e.recommended_actions = "actions " + std::to_string(id);
  return e;
}

// Entries of the log with ids from 7000 up (the simulator's own events
// have other ids).
std::vector<korvel::zum::RobotEvent> Ours(const korvel::zum::Robot& robot) {
  std::vector<korvel::zum::RobotEvent> out;
  for (const auto& e : robot.event_log()) {
    // Id 1234 is let through as well, because the first case of the ordering test uses it.
    if (e.id >= 7000 || e.id == 1234) out.push_back(e);
  }
  return out;
}

}  // namespace

TEST(RobotEventLog, StoredInOrderAndLoggedByLevel) {
  LogCapture log;
  SimAndRobot rig;
  ASSERT_TRUE(rig.matched);
  // Taken before the first event is published, which makes it a lower bound for every timestamp
  // checked below.
  const auto before = std::chrono::system_clock::now();

  // `logged` is the level at which the line should appear. Levels 0 and 5 are stored like the
  // others but produce no line.
  struct Case {
    uint16_t level;
    int32_t id;
    spdlog::level::level_enum logged;  // off: not logged
  };
  const std::vector<Case> cases = {
      {2, 1234, spdlog::level::warn}, {1, 7001, spdlog::level::info},
      {3, 7003, spdlog::level::err},  {4, 7004, spdlog::level::critical},
      {0, 7000, spdlog::level::off},  {5, 7005, spdlog::level::off},
      {1, 7001, spdlog::level::info},  // the same message again
  };
  for (const Case& c : cases) {
    rig.sim->core().PublishEvent(Event(c.level, c.id, c.id == 1234 ? "abc" : "event " + std::to_string(c.id)));
  }
  // Events arrive asynchronously, so the test polls for up to ten seconds. With >= a surplus entry
  // also ends the wait, and the exact size check below then reports it.
  ASSERT_TRUE(WaitFor([&] { return Ours(*rig.robot).size() >= cases.size(); }, 10000ms))
      << Ours(*rig.robot).size();
  const auto events = Ours(*rig.robot);
  ASSERT_EQ(events.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].level, cases[i].level);
    EXPECT_EQ(events[i].id, cases[i].id);
    EXPECT_EQ(events[i].consequences, "consequences " + std::to_string(cases[i].id));
    EXPECT_EQ(events[i].probable_causes, "causes " + std::to_string(cases[i].id));
    EXPECT_EQ(events[i].recommended_actions, "actions " + std::to_string(cases[i].id));
    EXPECT_GE(events[i].timestamp, before);
    if (i > 0) {
      // Equal timestamps are allowed, since two events may get the same clock reading.
      EXPECT_GE(events[i].timestamp, events[i - 1].timestamp);
    }
  }
  EXPECT_EQ(events[0].description, "abc");
  // Two identical messages are two entries.
  EXPECT_EQ(events[1].id, events[6].id);
  EXPECT_EQ(events[1].description, events[6].description);

  // Lines: one per event of a known level, at its level, with id and
  // description only; none for levels 0 and 5.
  EXPECT_EQ(log.Count("[Event Log] [1234] abc", spdlog::level::warn), 1);
  EXPECT_EQ(log.Count("[Event Log] [7001] event 7001", spdlog::level::info), 2);
  EXPECT_EQ(log.Count("[Event Log] [7003] event 7003", spdlog::level::err), 1);
  EXPECT_EQ(log.Count("[Event Log] [7004] event 7004", spdlog::level::critical), 1);
  EXPECT_EQ(log.Count("[Event Log] [7000] event 7000"), 0);
  EXPECT_EQ(log.Count("[Event Log] [7005] event 7005"), 0);
  // Each published event has a text starting with "consequences", so this would find the longer
  // texts in any line that contained them.
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.second.find("consequences"), std::string::npos) << line.second;
  }
}

TEST(RobotEventLog, LiteRobotKeepsNoEvents) {
  // A full and a lite client of the same robot: once the full one has the
  // events, the lite one has had every chance to see them.
  SimAndRobot full;
  ASSERT_TRUE(full.matched);
  // The second client uses the serial number of the robot that `full` is already connected to and
  // differs from it in the last argument, lite.
  korvel::zum::Robot lite(full.sim->serial_number(), Loopback(), false, true);
  for (int i = 0; i < 3; ++i) full.sim->core().PublishEvent(Event(2, 7100 + i, "lite check"));
  ASSERT_TRUE(WaitFor([&] { return Ours(*full.robot).size() == 3u; }, 10000ms));
  // The whole log is checked, not the filtered one, so the simulator's own events must be missing
  // too.
  EXPECT_TRUE(lite.event_log().empty());
}
