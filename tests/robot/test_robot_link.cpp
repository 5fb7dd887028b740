// The robot link under hostile peers: a participant that is not the robot
// (korvel_test_foreign_writer, another process) writes bursts of well-formed
// samples onto a connected robot's reply and state topics while the client
// keeps calling remote procedures. Afterwards every remote procedure must be
// answered by the robot itself and the states must be the robot's current
// ones: no reader may be left behind with a backlog.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/sim.h"
#include "tests/robot/robot_test_util.h"
#include "zum/robot.h"
#include "zum/zum_impl/topic_names.h"

using korvel::zum::Robot;
using korvel_test::Loopback;
using korvel_test::WaitFor;
using namespace std::chrono_literals;

namespace {

std::string Show(const std::map<std::string, korvel::zum::DataValue>& values) {
  return korvel::zum::ParamListToString(values);
}

// What a call answers, or "threw: <text>".
template <class F>
std::string Answer(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::string("threw: ") + e.what();
  }
}

}  // namespace

TEST(RobotLinkBursts, ForeignBurstsOnEveryReplyAndStateTopicLeaveTheClientCurrent) {
  const std::string serial = "Lyra7-LINK" + korvel_test::UniqueToken();
  const std::string suffix = korvel::zum_impl::TopicSuffix(serial);
  korvel_test::Sim sim({"--robot", serial});
  sim.Ok(serial + " plans LinkA LinkB");
  sim.Ok(serial + " global link_gain 5");
  sim.Ok(serial + " program_running on");
  sim.Ok(serial + " joint_torque 0 0 0 0 0 0 3");

  auto owned = std::make_unique<Robot>(serial, Loopback());
  Robot& robot = *owned;
  ASSERT_TRUE(robot.connected());
  const std::vector<std::string> plans{"LinkA", "LinkB"};
  ASSERT_EQ(robot.plan_list(), plans);
  const std::string primitives = Show(robot.primitive_states());
  ASSERT_TRUE(WaitFor([&] { return robot.busy(); }, 3000ms));

  korvel_test::ChildProcess foreign(
      {KORVEL_FOREIGN_WRITER, "--domain", std::to_string(korvel::zum_impl::kRobotDomainId)});
  ASSERT_NE(foreign.ReadUntil("ready", 90s), "") << "the foreign writer did not start";

  // The client keeps calling both request/reply pairs while the bursts come.
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::thread caller([&] {
    while (!stop.load()) {
      try {
        robot.plan_list();
        robot.global_variables();
        robot.primitive_states();
      } catch (const std::exception&) {
        // A foreign reply may answer a call during the burst; only what
        // happens afterwards counts.
      }
      calls.fetch_add(1);
    }
  });

  // Foreign replies carry the ids of the procedures being called, so a
  // stale one left in a reader would answer a later call.
  const struct {
    const char* kind;
    std::string topic;
    const char* ids;
  } bursts[] = {
      {"zum_reply", korvel::zum_impl::kTopicRPC + suffix + "_reply", "23,11"},
      {"hyb_reply", korvel::zum_impl::kTopicNonStreamRPC + suffix + "_reply", "2"},
      {"rt_states", korvel::zum_impl::kTopicRtStates + suffix, "0"},
      {"stream", korvel::zum_impl::kTopicBasicStreamData + suffix, "0"},
      {"event", korvel::zum_impl::kTopicRobotLog + suffix, "4242"},
  };
  for (const auto& b : bursts) {
    const std::string reply =
        foreign.Command(std::string("burst ") + b.kind + " " + b.topic + " 200 " + b.ids + " 0", 30s);
    EXPECT_EQ(reply.rfind("ok burst count=200 refused=0", 0), 0u) << b.kind << " -> " << reply;
  }
  stop.store(true);
  caller.join();
  EXPECT_GT(calls.load(), 0);
  foreign.SendLine("quit");
  EXPECT_EQ(foreign.Stop(5000ms), 0);

  // Every remote procedure is answered by the robot itself, call after call.
  // A reader left with a backlog would answer each call with the reply to an
  // earlier one: on the operations pair the robot's data change before every
  // call, so a stale reply shows; on the data-request pair one plan-info
  // request among primitive-state requests would be answered by a
  // primitive-state reply whatever the backlog (up to the history depth) and
  // be dropped, so the call would fail.
  EXPECT_TRUE(robot.connected());
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE("round " + std::to_string(k));
    sim.Ok(serial + " plans LinkA Round" + std::to_string(k));
    EXPECT_EQ(Answer([&] {
                const auto names = robot.plan_list();
                std::string joined;
                for (const auto& n : names) joined += n + ";";
                return joined;
              }),
              "LinkA;Round" + std::to_string(k) + ";");
    sim.Ok(serial + " global link_gain " + std::to_string(10 + k));
    EXPECT_EQ(Answer([&] { return korvel::zum::DataValueToString(robot.global_variables().at("link_gain")); }),
              std::to_string(10 + k));
  }
  robot.Enable();
  ASSERT_TRUE(WaitFor([&] { return robot.operational(); }, 5000ms));
  robot.SwitchMode(korvel::zum::Mode::NRT_PLAN_EXECUTION);
  for (int k = 0; k < 12; ++k) {
    SCOPED_TRACE("data request " + std::to_string(k));
    if (k == 11) {
      EXPECT_EQ(Answer([&] { return robot.plan_info().text_4; }).rfind("threw", 0), std::string::npos);
    } else {
      EXPECT_EQ(Answer([&] { return Show(robot.primitive_states()); }), primitives);
    }
  }

  // The states are the robot's current ones, not the foreign samples'.
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto s = robot.states();
        return s.server_time.first != 77777 && s.torque_ext.size() == 7 && std::fabs(s.torque_ext[6] - 3) < 0.5;
      },
      3000ms));
  EXPECT_TRUE(WaitFor([&] { return robot.busy(); }, 3000ms)) << "the program-running flag is a foreign sample's";
  sim.Ok(serial + " joint_torque 0 0 0 0 0 0 -2");
  EXPECT_TRUE(WaitFor([&] { return std::fabs(robot.states().torque_ext[6] + 2) < 0.5; }, 3000ms));

  // And the robot's own events still arrive after the foreign ones.
  sim.Ok(serial + " event 2 1234 link|c|p|r");
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto log = robot.event_log();
        return !log.empty() && log.back().id == 1234;
      },
      3000ms));
  owned.reset();
  EXPECT_EQ(sim.Quit(), 0);
}
