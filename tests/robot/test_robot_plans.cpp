// Plans, primitives, global variables and the data requests of the robot
// client, end to end over loopback DDS against the simulated robot, which
// runs in this process (korvel::sim::SimRobot).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>

#include "middleware2/participant_nodes.h"
#include "sim/sim_robot.h"
#include "tests/robot/robot_test_util.h"
#include "zum/robot.h"
#include "zum/zum_impl/hyb_data_rpc.h"
#include "zum/zum_impl/status.h"

using korvel::sim::ReplyFault;
using korvel::sim::ReplyFaultKind;
using korvel::sim::SimRobot;
using korvel::zum::Coord;
using korvel::zum::DataValue;
using korvel::zum::Mode;
using korvel::zum::Robot;
using korvel_test::Loopback;
using korvel_test::WaitFor;
using korvel_test::Thrown;
using namespace std::chrono_literals;

namespace {

// Degrees times kDeg gives radians, radians divided by kDeg gives degrees: 30 * kDeg is about
// 0.5236. The joint targets below are written in degrees, the joint states are compared in
// radians.
constexpr double kDeg = M_PI / 180.0;
// Start of the expected error texts. A test appends the method name and a closing bracket, so kTag
// + "StopPlan]" gives "[korvel::zum::Robot::StopPlan]".
const std::string kTag = "[korvel::zum::Robot::";

std::string Serial() { return "Lyra7-" + korvel_test::UniqueToken(); }

korvel::sim::RobotConfig Config(const std::string& serial) {
  korvel::sim::RobotConfig c;
  c.serial_number = serial;
  return c;
}

// A simulated robot and a connected robot client.
struct Bench {
  // The initialisers run in the order the members are declared, not in the order of this list, so
  // that order has to stay serial, sim, robot.
  Bench() : serial(Serial()), sim(Config(serial)), robot(serial, Loopback()) {}

  // The ASSERT macros return from this helper only. When one fails, the failure is recorded but
  // the calling test carries on with its next line.
  void Ready(Mode mode) {
    robot.Enable();
    ASSERT_TRUE(WaitFor([&] { return robot.operational(); }, 5000ms));
    robot.SwitchMode(mode);
    ASSERT_EQ(robot.mode(), mode);
  }

  // The same small ids can be used on both request/reply pairs, so `hyb` has to say which one is
  // meant: plan info is id 3 with `hyb` true, ExecutePrimitive is id 21 with it false. Counts
  // start again after ClearRequests().
  std::size_t Count(uint16_t id, bool hyb = false) const { return sim.RequestCount(id, hyb); }

  // Searches from the newest request backwards, so the first match is the latest one. Requests on
  // the data-request pair are skipped, even when they carry the same id.
  korvel::sim::RecordedRequest Last(uint16_t id) const {
    const auto all = sim.Requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (!it->hyb && it->id == id) return *it;
    }
    // With no match the record is empty, so a comparison with an expected text fails instead of
    // crashing. A check that `ints` is empty would pass, though, so check the text as well.
    return {};
  }

  // Polls the primitive states every 100 ms until the int state `name` is
  // not 0; false after `timeout`.
  bool WaitForState(const std::string& name, std::chrono::milliseconds timeout) {
    // Each poll is a real primitive_states() call and sends at least one data request. Clear the
    // recorded requests after this wait, not before it, if a test then counts id 2.
    return WaitFor(
        [&] {
          const auto states = robot.primitive_states();
          const auto it = states.find(name);
          // The index test must come first: std::get<int> throws std::bad_variant_access when the
          // variant holds another type.
          return it != states.end() && it->second.index() == 0 && std::get<int>(it->second) != 0;
        },
        timeout, 100ms);
  }

  // Declaration order matters. Both later members take the serial, the simulated robot is up
  // before the client is constructed, and destruction in reverse order removes the client while
  // its robot is still running.
  std::string serial;
  SimRobot sim;
  Robot robot;
};

// Shifts a pose and turns it into a Coord. The pose holds the position, then the quaternion as w,
// x, y, z, which is the argument order of Eigen's constructor. eulerAngles(2, 1, 0) returns the
// angles about z, y, x, so they are stored in reverse to give x, y, z in degrees. A turn of 90
// degrees about z gives zyx = (pi/2, 0, 0) and the orientation {0, 0, 90}.
Coord TargetFrom(const std::array<double, 7>& pose, double dx, double dy, double dz) {
  const Eigen::Quaterniond r(pose[3], pose[4], pose[5], pose[6]);
  const Eigen::Vector3d zyx = r.toRotationMatrix().eulerAngles(2, 1, 0);
  Coord c;
  c.position = {pose[0] + dx, pose[1] + dy, pose[2] + dz};
  c.orientation = {zyx[2] / kDeg, zyx[1] / kDeg, zyx[0] / kDeg};
  c.ref_frame = {"WORLD", "WORLD_ORIGIN"};
  return c;
}

// Reaches the data request client of a robot directly.
struct DataRpc : korvel::zum_impl::HYBDataRpc {
  // Goes through the inherited `client`. Call it after Init and before the first request, so that
  // a later fault status comes from the reply under test and not from a missing peer.
  bool WaitForMatch(double sec) { return client->WaitForMatch(sec); }
};

// --- primitives --------------------------------------------------------------------

TEST(RobotPlans, PrimitivesRunToCompletionAndMoveTheArm) {
  Bench b;
  // Only in NRT_PRIMITIVE_EXECUTION; nothing is sent otherwise.
  b.Ready(Mode::IDLE);
  // Thrown gives the exception type and its text joined by ": ", so one comparison checks both.
  EXPECT_EQ(Thrown([&] { b.robot.ExecutePrimitive("ZeroFTSensor", {}, true); }),
            "logic_error: " + kTag + "ExecutePrimitive] Robot is not in an applicable control mode");
  EXPECT_EQ(b.Count(21), 0u);
  EXPECT_TRUE(b.robot.primitive_states().empty()) << "no primitive has run";

  b.robot.SwitchMode(Mode::NRT_PRIMITIVE_EXECUTION);
  // All six axes get a non-zero offset, so that the all-zero reading expected further down shows
  // that ZeroFTSensor took effect.
  b.sim.core().SetFtOffset({5, -3, 2, 0.1, 0.2, 0.3});

  // ZeroFTSensor: the exact text, a 200 ms pause after the reply, then the
  // int state "terminated".
  const auto t0 = std::chrono::steady_clock::now();
  b.robot.ExecutePrimitive("ZeroFTSensor", {}, true);
  // Only a lower bound is checked, so a slow machine cannot fail this line.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_EQ(b.Last(21).long_string, "ZeroFTSensor()");
  EXPECT_TRUE(b.Last(21).ints.empty());
  ASSERT_TRUE(b.WaitForState("terminated", 5000ms));
  EXPECT_TRUE(WaitFor([&] { return b.robot.states().ft_sensor_raw == std::array<double, 6>{}; }, 2000ms));

  // MoveJ in degrees: moves the arm to the target and reports reachedTarget.
  const std::vector<double> goal = {10, 30, -10, 60, 5, 40, 15};
  b.robot.ExecutePrimitive("MoveJ", {{"target", goal}}, false);
  EXPECT_EQ(b.Last(21).long_string, "MoveJ(target = 10 30 -10 60 5 40 15)");
  ASSERT_TRUE(b.WaitForState("reachedTarget", 15000ms));
  EXPECT_EQ(std::get<int>(b.robot.primitive_states().at("terminated")), 1);
  // Primitive states come as replies to requests, while the joint positions come on the state
  // topic. The two are not in step, so the positions are polled even though reachedTarget is
  // already set.
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto q = b.robot.states().link_position;
        // A vector of another length counts as "not there yet", which also keeps goal[i] within
        // bounds in the loop.
        if (q.size() != goal.size()) return false;
        for (size_t i = 0; i < q.size(); ++i) {
          if (std::fabs(q[i] - goal[i] * kDeg) > 1e-4) return false;
        }
        return true;
      },
      2000ms));

  // MovePTP to a Cartesian target in WORLD: the TCP gets there.
  const Coord target = TargetFrom(b.robot.states().tcp_pose, -0.05, 0.04, -0.03);
  b.robot.ExecutePrimitive("MovePTP", {{"target", target}}, true);
  // The numbers in the command depend on the current pose, so only its start and its reference
  // frame at the end are compared.
  EXPECT_EQ(b.Last(21).long_string.rfind("MovePTP(target = ", 0), 0u);
  EXPECT_NE(b.Last(21).long_string.find(" WORLD WORLD_ORIGIN)"), std::string::npos);
  ASSERT_TRUE(b.WaitForState("reachedTarget", 15000ms));
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto p = b.robot.states().tcp_pose;
        return std::fabs(p[0] - target.position[0]) < 2e-3 && std::fabs(p[1] - target.position[1]) < 2e-3 &&
               std::fabs(p[2] - target.position[2]) < 2e-3;
      },
      2000ms));
}

// The primitive is accepted but makes no progress: both of its states must be present with the
// value 0, and no joint may have moved more than 1e-4 from the position read before the command.
TEST(RobotPlans, UnreachableTargetNeverReaches) {
  Bench b;
  b.Ready(Mode::NRT_PRIMITIVE_EXECUTION);
  b.sim.core().SetPtpUnreachable(true);
  const auto q0 = b.robot.states().link_position;
  b.robot.ExecutePrimitive("MovePTP", {{"target", TargetFrom(b.robot.states().tcp_pose, 0, 0, -0.05)}}, true);
  // Success here means the wait runs out, so this line takes the full 1.5 s on every good run.
  EXPECT_FALSE(b.WaitForState("reachedTarget", 1500ms));
  const auto states = b.robot.primitive_states();
  EXPECT_EQ(std::get<int>(states.at("reachedTarget")), 0);
  EXPECT_EQ(std::get<int>(states.at("terminated")), 0);
  const auto q = b.robot.states().link_position;
  ASSERT_EQ(q.size(), q0.size());
  for (size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(q[i], q0[i], 1e-4);
}

TEST(RobotPlans, PrimitiveStatesRetryCorruptedReplies) {
  Bench b;
  b.Ready(Mode::NRT_PRIMITIVE_EXECUTION);
  // primitive_states() is empty until a primitive has run, so one is started to have a
  // "terminated" entry to look for.
  b.robot.ExecutePrimitive("ZeroFTSensor", {}, false);

  // Four corrupted replies, then a good one: five requests in all.
  b.sim.ClearRequests();
  b.sim.core().CorruptPrimitiveStates(4);
  const auto states = b.robot.primitive_states();
  EXPECT_EQ(b.Count(2, true), 5u);
  EXPECT_EQ(states.count("terminated"), 1u);

  // Five in a row: the fifth request gives up.
  b.sim.ClearRequests();
  b.sim.core().CorruptPrimitiveStates(5);
  EXPECT_EQ(Thrown([&] { b.robot.primitive_states(); }),
            "runtime_error: " + kTag + "primitive_states] Still received corrupted data after several attempts");
  // Five bad replies must cost exactly five requests. A sixth attempt would raise the count to 6
  // and would also hide the error behind a good reply.
  EXPECT_EQ(b.Count(2, true), 5u);

  // A state the codec cannot read aborts the call with its error; a name
  // written without a blank before "=" keeps every letter.
  b.sim.core().OverridePrimitiveStates(true, {"terminated=1", "reachedTarget = 0"});
  const auto tight = b.robot.primitive_states();
  ASSERT_EQ(tight.count("terminated"), 1u);
  EXPECT_EQ(std::get<int>(tight.at("terminated")), 1);
  // "3 apples" splits into two elements, and the decoder's error about coordinate elements reaches
  // the caller unchanged, with the tag of ValuesToCoord instead of primitive_states.
  b.sim.core().OverridePrimitiveStates(true, {"terminated = 3 apples"});
  EXPECT_EQ(Thrown([&] { b.robot.primitive_states(); }),
            "logic_error: [korvel::zum::Robot::ValuesToCoord] Number of elements is not a mutiple of "
            "kElementsPerCoord");

  // No reply at all.
  b.sim.InjectReplyFault(ReplyFault{ReplyFaultKind::kFailure, true, 2, 1, 0});
  EXPECT_EQ(Thrown([&] { b.robot.primitive_states(); }),
            "runtime_error: " + kTag + "primitive_states] No reply from the robot");
}

// --- texts that do not fit ------------------------------------------------------------

TEST(RobotPlans, TextsThatDoNotFitAreNeverCut) {
  Bench b;
  b.Ready(Mode::NRT_PRIMITIVE_EXECUTION);
  // The same text appears when the robot refuses a command and when the client declines to send
  // it. Only the request count next to each check tells the two cases apart.
  const std::string failed = "runtime_error: " + kTag + "ExecutePrimitive] Failed to deliver the request";

  // A command of exactly 10000 characters is sent whole; 10001 is refused
  // before anything is sent.
  const std::string base = "Custom(p = )";
  // "Custom(p = )" has 12 characters, so the fill is 9988 long and the whole command comes to
  // exactly 10000.
  const std::string fill(10000 - base.size(), 'x');
  b.sim.ClearRequests();
  EXPECT_EQ(Thrown([&] { b.robot.ExecutePrimitive("Custom", {{"p", fill}}, false); }), failed)
      << "the robot refuses an unknown primitive";
  // One recorded request shows that the full-length command did leave the client and that the
  // failure came from the robot's answer.
  ASSERT_EQ(b.Count(21), 1u);
  EXPECT_EQ(b.Last(21).long_string.size(), 10000u);
  EXPECT_EQ(Thrown([&] { b.robot.ExecutePrimitive("Custom", {{"p", fill + "y"}}, false); }),
            "length_error: " + kTag +
                "ExecutePrimitive] Input map [input_params] is too long to transmit (requires 10001/10000 bytes "
                "of bandwidth)");
  EXPECT_EQ(b.Count(21), 1u);

  // A NUL inside a parameter would cut the command short: not sent.
  const std::string with_nul = std::string("1 2") + '\0' + "3";
  EXPECT_EQ(Thrown([&] { b.robot.ExecutePrimitive("MoveJ", {{"target", with_nul}}, false); }), failed);
  EXPECT_EQ(b.Count(21), 1u);

  // Plan names: a cut name could run another plan.
  b.robot.SwitchMode(Mode::NRT_PLAN_EXECUTION);
  const std::string plan_failed = "runtime_error: " + kTag + "ExecutePlan] Failed to deliver the request";
  // Cut at the NUL, this name would read "Home", which is a plan the simulated robot really has.
  EXPECT_EQ(Thrown([&] { b.robot.ExecutePlan(std::string("Home") + '\0' + "Wiping", true, false); }),
            plan_failed);
  // "Home" plus 9997 blanks makes 10001 characters, one over the limit. A plan name over the limit
  // gives the general delivery error, not the length_error that ExecutePrimitive reports.
  EXPECT_EQ(Thrown([&] { b.robot.ExecutePlan("Home" + std::string(9997, ' '), true, false); }), plan_failed);
  EXPECT_EQ(b.Count(22), 0u);
  EXPECT_FALSE(b.robot.busy());

  // Global-variable texts.
  EXPECT_EQ(Thrown([&] { b.robot.SetGlobalVariables({{"station", std::string("B") + '\0'}}); }),
            "runtime_error: " + kTag + "SetGlobalVariables] Failed to deliver the request");
  // Here the NUL is the last character of the value, so a trailing NUL is enough to stop the
  // write.
  EXPECT_EQ(b.Count(12), 0u);
}

// --- plans ------------------------------------------------------------------------------

TEST(RobotPlans, PlansRunPauseStepAndStop) {
  Bench b;
  b.sim.core().SetPlanNodeDuration(0.3);
  b.Ready(Mode::IDLE);
  const std::vector<std::string> plans = {"Home", "Inspection", "Wiping"};
  EXPECT_EQ(b.robot.plan_list(), plans);

  // Every plan operation needs NRT_PLAN_EXECUTION and sends nothing without
  // it; by index, the list is requested and the index checked first.
  const std::string mode_error = " Robot is not in an applicable control mode";
  EXPECT_EQ(Thrown([&] { b.robot.ExecutePlan("Home", true, false); }),
            "logic_error: " + kTag + "ExecutePlan]" + mode_error);
  EXPECT_EQ(Thrown([&] { b.robot.ExecutePlan(0u, true, false); }),
            "logic_error: " + kTag + "ExecutePlan]" + mode_error);
  // Taken as a baseline because plan_list() and the call by index above have already requested the
  // list.
  const std::size_t lists = b.Count(23);
  // Index 5 is outside the list of three plans. The robot is still in IDLE, yet the index error is
  // the one reported, so the index is checked before the mode.
  EXPECT_EQ(Thrown([&] { b.robot.ExecutePlan(5u, false, false); }),
            "invalid_argument: " + kTag + "ExecutePlan] Input parameter [index] is outside the valid range");
  EXPECT_EQ(b.Count(23), lists + 1);
  EXPECT_EQ(Thrown([&] { b.robot.PausePlan(true); }), "logic_error: " + kTag + "PausePlan]" + mode_error);
  EXPECT_EQ(Thrown([&] { b.robot.StopPlan(); }), "logic_error: " + kTag + "StopPlan]" + mode_error);
  EXPECT_EQ(Thrown([&] { b.robot.SetBreakpointMode(true); }),
            "logic_error: " + kTag + "SetBreakpointMode]" + mode_error);
  EXPECT_EQ(Thrown([&] { b.robot.StepBreakpoint(); }), "logic_error: " + kTag + "StepBreakpoint]" + mode_error);
  EXPECT_EQ(Thrown([&] { b.robot.plan_info(); }), "logic_error: " + kTag + "plan_info]" + mode_error);
  // Id 23, the plan list, is left out of this loop because the calls by index did request it.
  for (uint16_t id : {22, 24, 25, 26, 27, 28}) EXPECT_EQ(b.Count(id), 0u) << id;
  EXPECT_EQ(b.Count(3, true), 0u);

  // Breakpoint mode first, so that the plan waits at each node whatever the
  // timing: it runs node 1, waits at node 2 until stepped, then at node 3.
  b.robot.SwitchMode(Mode::NRT_PLAN_EXECUTION);
  b.robot.SetBreakpointMode(true);
  EXPECT_EQ(b.Last(27).ints, std::vector<int32_t>{1});
  b.robot.ExecutePlan(0u, true, false);
  // The index itself is not what identifies the plan to the robot: index 0 is looked up in the
  // list and sent as the name "Home".
  EXPECT_EQ(b.Last(22).long_string, "Home");
  EXPECT_EQ(b.Last(22).ints, std::vector<int32_t>{1});
  EXPECT_TRUE(WaitFor([&] { return b.robot.busy(); }, 2000ms));
  auto info = b.robot.plan_info();
  EXPECT_EQ(info.text_1, "Home");

  // True only when the plan info has its flag set, names this node and reports BREAKPOINT. All
  // three come from one reply, so they describe the same moment.
  auto at_node = [&](const std::string& node) {
    const auto i = b.robot.plan_info();
    return i.flag && i.text_2 == node && i.text_4 == "BREAKPOINT";
  };
  ASSERT_TRUE(WaitFor([&] { return at_node("Node2"); }, 5000ms));
  b.robot.PausePlan(true);
  b.robot.PausePlan(false);
  // Pausing and resuming are separate requests: PausePlan(true) sends id 24 and PausePlan(false)
  // sends id 25.
  EXPECT_EQ(b.Count(24), 1u);
  EXPECT_EQ(b.Count(25), 1u);
  EXPECT_TRUE(at_node("Node2")) << "a plan at a breakpoint waits for a step";
  b.robot.StepBreakpoint();
  EXPECT_EQ(b.Count(28), 1u);
  ASSERT_TRUE(WaitFor([&] { return at_node("Node3"); }, 5000ms));
  EXPECT_TRUE(b.robot.busy());

  b.robot.StopPlan();
  EXPECT_TRUE(WaitFor([&] { return !b.robot.busy(); }, 2000ms));
  EXPECT_EQ(b.robot.plan_info().text_4, "STOPPED");

  // A robot that refuses: the request is not delivered.
  b.sim.InjectReplyFault(ReplyFault{ReplyFaultKind::kFailure, false, 25, 1, 0});
  EXPECT_EQ(Thrown([&] { b.robot.PausePlan(false); }),
            "runtime_error: " + kTag + "PausePlan] Failed to execute resume request");
  // The fault is set on id 23, the list request that a call by index makes first. The error
  // therefore carries the tag of plan_list, not of ExecutePlan.
  b.sim.InjectReplyFault(ReplyFault{ReplyFaultKind::kFailure, false, 23, 1, 0});
  EXPECT_EQ(Thrown([&] { b.robot.ExecutePlan(1u, true, false); }),
            "runtime_error: " + kTag + "plan_list] No reply from the robot");
  EXPECT_EQ(Thrown([&] { b.robot.ExecutePlan("Nowhere", true, false); }),
            "runtime_error: " + kTag + "ExecutePlan] Failed to deliver the request");
}

TEST(RobotPlans, PlanInfoIsDecodedOrRefused) {
  Bench b;
  b.Ready(Mode::NRT_PLAN_EXECUTION);
  // Builds a full reply of eight texts: six plain ones, then the number at index 6 and the flag at
  // index 7.
  auto texts = [](const std::string& number, const std::string& flag) {
    return std::vector<std::string>{"a", "b", "c", "d", "e", "f", number, flag};
  };
  // std::stod stops at the first character that does not belong to the number, so "1.5 s" reads as
  // 1.5 and the unit is ignored.
  b.sim.core().OverridePlanInfo(true, texts("1.5 s", "0"));
  auto info = b.robot.plan_info();
  EXPECT_EQ(info.text_1, "a");
  EXPECT_EQ(info.text_6, "f");
  EXPECT_EQ(info.number, 1.5);
  EXPECT_FALSE(info.flag);
  // The flag is read as an integer and any value but 0 counts as true, shown here with 2.
  b.sim.core().OverridePlanInfo(true, texts("0", "2"));
  EXPECT_TRUE(b.robot.plan_info().flag);

  const std::string no_reply = "runtime_error: " + kTag + "plan_info] No reply from the robot";
  // One text too few and one too many, on either side of the eight that a valid reply holds.
  for (std::size_t n : {7u, 9u}) {
    b.sim.core().OverridePlanInfo(true, std::vector<std::string>(n, "0"));
    EXPECT_EQ(Thrown([&] { b.robot.plan_info(); }), no_reply) << n << " texts";
  }
  // Number texts that do not read pass the conversion errors through.
  const std::vector<std::pair<std::vector<std::string>, std::string>> unreadable = {
      {texts("", "0"), "invalid_argument: stod"},
      {texts("1", "x"), "invalid_argument: stoi"},
      {texts("1e999", "0"), "out_of_range: stod"},
      {texts("1", "99999999999"), "out_of_range: stoi"},
  };
  // 1e999 is beyond the range of a double (about 1.8e308) and 99999999999 is beyond a 32-bit int
  // (2147483647). The expected texts "stod" and "stoi" are those of libstdc++; another standard
  // library may word them differently.
  for (const auto& c : unreadable) {
    b.sim.core().OverridePlanInfo(true, c.first);
    EXPECT_EQ(Thrown([&] { b.robot.plan_info(); }), c.second) << c.first[6] << " / " << c.first[7];
  }

  // Straight from the data request client: a refused count leaves the
  // record as it was; so does a reply that echoes another id.
  korvel::middleware2::DefaultNode node("plans_test_node", 0, 10, Loopback());
  // Declared after the node it is initialised with, so it is destroyed first.
  DataRpc rpc;
  rpc.Init(node, b.sim.topic_suffix());
  ASSERT_TRUE(rpc.WaitForMatch(10.0));
  korvel::zum::PlanInfo kept;
  kept.text_1 = "kept";
  b.sim.core().OverridePlanInfo(true, std::vector<std::string>(7, "0"));
  EXPECT_EQ(rpc.RequestPlanInfo(kept).code, korvel::zum_impl::kStatusFault);
  EXPECT_EQ(kept.text_1, "kept");
  b.sim.core().OverridePlanInfo(true, texts("1", "1"));
  b.sim.InjectReplyFault(ReplyFault{ReplyFaultKind::kWrongId, true, 3, 1, 0});
  EXPECT_EQ(rpc.RequestPlanInfo(kept).code, korvel::zum_impl::kStatusFault);
  EXPECT_EQ(kept.text_1, "kept");
  // The wrong-id fault is used up by the request before, while the overridden texts are still in
  // place, so the same call now succeeds and replaces "kept" with "a".
  EXPECT_EQ(rpc.RequestPlanInfo(kept).code, korvel::zum_impl::kStatusOk);
  EXPECT_EQ(kept.text_1, "a");
}

TEST(RobotPlans, ManipulabilityReadsOnlyWhatTheReplyHolds) {
  Bench b;
  korvel::middleware2::DefaultNode node("manip_test_node", 0, 10, Loopback());
  DataRpc rpc;
  rpc.Init(node, b.sim.topic_suffix());
  ASSERT_TRUE(rpc.WaitForMatch(10.0));
  // Starting at -1 makes the checks for values above 0 show that the request really wrote the
  // arrays.
  std::array<double, 3> lin{{-1, -1, -1}}, rot{{-1, -1, -1}};

  // The simulated arm's own values.
  ASSERT_EQ(rpc.RequestManipulability(lin, rot).code, korvel::zum_impl::kStatusOk);
  EXPECT_GT(lin[2], 0.0);
  EXPECT_GT(rot[2], 0.0);

  // Eight distinct values reveal the layout: the first two are skipped, the next three go to `lin`
  // and the last three to `rot`.
  b.sim.core().OverrideManipulability(true, {1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_EQ(rpc.RequestManipulability(lin, rot).code, korvel::zum_impl::kStatusOk);
  EXPECT_EQ(lin, (std::array<double, 3>{{3, 4, 5}}));
  EXPECT_EQ(rot, (std::array<double, 3>{{6, 7, 8}}));

  // Short replies fail and leave the values alone.
  b.sim.core().OverrideManipulability(true, {9, 9, 9, 9, 9, 9, 9});
  // Seven values are one short for rot[2]. The reply has to be refused before anything is copied,
  // or some of the nines would show up in the comparisons below.
  EXPECT_EQ(rpc.RequestManipulability(lin, rot).code, korvel::zum_impl::kStatusFault);
  b.sim.core().OverrideManipulability(false, {});
  b.sim.InjectReplyFault(ReplyFault{ReplyFaultKind::kShort, true, 8, 1, 0});
  EXPECT_EQ(rpc.RequestManipulability(lin, rot).code, korvel::zum_impl::kStatusFault);
  EXPECT_EQ(lin, (std::array<double, 3>{{3, 4, 5}}));
  EXPECT_EQ(rot, (std::array<double, 3>{{6, 7, 8}}));
}

// --- global variables --------------------------------------------------------------------

TEST(RobotPlans, GlobalVariablesRoundTrip) {
  Bench b;
  auto vars = b.robot.global_variables();
  ASSERT_EQ(vars.size(), 4u);
  EXPECT_EQ(std::get<int>(vars.at("counter")), 0);
  EXPECT_EQ(std::get<double>(vars.at("speed")), 0.5);
  EXPECT_EQ(std::get<std::vector<int>>(vars.at("home")), (std::vector<int>{0, 20, 0, 75, 0, 50, 0}));
  EXPECT_EQ(std::get<std::string>(vars.at("station")), "A");

  // Written in any mode, read back as written.
  b.robot.SetGlobalVariables({{"counter", 7}, {"speed", 1.25}, {"home", std::vector<double>{0, 10.5, 0}}});
  // The assignments are ordered by variable name, not as written in the call: "home" comes before
  // "speed" although it was given last.
  EXPECT_EQ(b.Last(12).long_string, "counter = 7, home = 0 10.5 0, speed = 1.25");
  vars = b.robot.global_variables();
  EXPECT_EQ(std::get<int>(vars.at("counter")), 7);
  EXPECT_EQ(std::get<double>(vars.at("speed")), 1.25);
  // The type follows the text that is read back. `home` was a vector of int before, and 10.5 among
  // its elements makes it a vector of double.
  EXPECT_EQ(std::get<std::vector<double>>(vars.at("home")), (std::vector<double>{0, 10.5, 0}));

  // An unknown name: refused after one read, nothing written.
  b.sim.ClearRequests();
  EXPECT_EQ(Thrown([&] { b.robot.SetGlobalVariables({{"counter", 1}, {"nosuch", 1}}); }),
            "invalid_argument: " + kTag + "SetGlobalVariables] The specified global variable [nosuch] does not exist");
  // SetGlobalVariables reads the variables (id 11) to check the names before it writes (id 12).
  // One unknown name stops the whole write, so the valid `counter` is not sent either.
  EXPECT_EQ(b.Count(11), 1u);
  EXPECT_EQ(b.Count(12), 0u);
  EXPECT_EQ(Thrown([&] { b.robot.SetGlobalVariables({}); }),
            "length_error: " + kTag + "SetGlobalVariables] Input map [global_vars] is empty");
  // Still 1: an empty map is refused before the read.
  EXPECT_EQ(b.Count(11), 1u);

  // A variable whose value cannot be read fails the read and the write.
  b.sim.core().SetGlobalVariable("basket", "3 apples");
  // The read that precedes a write decodes all the variables, so an unreadable `basket` blocks a
  // write that only concerns `counter`.
  EXPECT_EQ(Thrown([&] { b.robot.SetGlobalVariables({{"counter", 2}}); }),
            "logic_error: [korvel::zum::Robot::ValuesToCoord] Number of elements is not a mutiple of "
            "kElementsPerCoord");
  EXPECT_EQ(b.Count(12), 0u);

  // Gives `basket` a readable value again; otherwise the writes below would fail in their read and
  // never reach the length check.
  b.sim.core().SetGlobalVariable("basket", "0");

  // An assignment list over 10000 characters is refused before it is sent;
  // one of exactly 10000 goes out.
  const std::string head = "station = ";
  b.sim.ClearRequests();
  // "station = " has 10 characters, so 9991 letters make 10001. The accepted case below uses 9990
  // and reaches exactly 10000.
  EXPECT_EQ(Thrown([&] { b.robot.SetGlobalVariables({{"station", std::string(10001 - head.size(), 'S')}}); }),
            "length_error: " + kTag +
                "SetGlobalVariables] Input map [global_vars] is too long to transmit (requires 10001/10000 bytes "
                "of bandwidth)");
  EXPECT_EQ(b.Count(12), 0u);
  b.robot.SetGlobalVariables({{"station", std::string(10000 - head.size(), 'S')}});
  EXPECT_EQ(b.Last(12).long_string.size(), 10000u);

  // A write the robot refuses is not delivered.
  b.sim.InjectReplyFault(ReplyFault{ReplyFaultKind::kFailure, false, 12, 1, 0});
  // The fault is set on id 12 only, so the read before the write still succeeds and the error is
  // that of the write itself.
  EXPECT_EQ(Thrown([&] { b.robot.SetGlobalVariables({{"counter", 3}}); }),
            "runtime_error: " + kTag + "SetGlobalVariables] Failed to deliver the request");

  b.sim.InjectReplyFault(ReplyFault{ReplyFaultKind::kFailure, false, 11, 1, 0});
  EXPECT_EQ(Thrown([&] { b.robot.global_variables(); }),
            "runtime_error: " + kTag + "global_variables] No reply from the robot");
}

}  // namespace
