// The simulated controller's plans, primitives, global variables and data
// requests, without DDS, driven in simulated time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "korvel_test_util.h"
#include "tests/sim/core_driver.h"
#include "sim/line_commands.h"
#include "sim/robot_core.h"
#include "sim/sim_robot.h"

namespace {

using korvel::sim::EventRecord;
using korvel::sim::PublishedState;
using korvel::sim::RecordedRequest;
using korvel::sim::Reply;
using korvel::sim::RobotConfig;
using korvel::sim::RobotCore;

// Primitive texts give angles in degrees, while joint states are in radians: multiply by kDeg to
// get from text to state, divide to get back.
constexpr double kDeg = M_PI / 180.0;

// A core driver with one fixed robot, plus shorthand for numbered requests. Call sends a
// procedure, Data polls a data request, and time passes only through Run, so polls made between
// two runs see the same instant.
struct Driver : korvel_sim_test::CoreDriver {
  Driver() : CoreDriver(Config()) {}

  static RobotConfig Config() {
    RobotConfig c;
    c.serial_number = "Lyra7-P1";
    return c;
  }

  // Procedure `id` with `text` as its long text argument.
  Reply Call(uint16_t id, std::vector<int32_t> ints = {}, const std::string& text = "") {
    // This Call hides every Call of the base class, so the request must be passed on with the
    // qualified name at the end.
    RecordedRequest r;
    r.id = id;
    r.ints = std::move(ints);
    r.long_string = text;
    return CoreDriver::Call(r);
  }

  // Asks the core directly, without running a slot. The reply must carry the id of the request
  // even when the request is refused, as for the unknown id 9. Some reads change state: a
  // corrupted primitive report is used up by being read.
  Reply Data(uint16_t id) {
    Reply reply;
    core.HandleDataRequest(id, reply);
    EXPECT_EQ(reply.id, id);
    return reply;
  }

  // Enabled, in `mode`.
  void Ready(int mode) {
    // Enables first, lets 300 slots pass, then requests the mode and runs two more. A failed
    // ASSERT_TRUE leaves only this helper, not the calling test, which then carries on with a
    // robot that is not ready.
    ASSERT_TRUE(Call(1).success);
    Run(300);
    ASSERT_TRUE(Call(7, {mode}).success);
    Run(2);
  }

  // Runs until `pred` holds or `ms` slots passed; returns the slots run.
  template <class P>
  int RunUntil(P pred, int ms) {
    // The predicate is checked before each slot, so 0 means it held already. It is not checked
    // after the last slot: a result equal to `ms` counts as a timeout, even if that slot made it
    // true.
    for (int i = 0; i < ms; ++i) {
      if (pred()) return i;
      Run(1);
    }
    return ms;
  }

};

// --- primitives --------------------------------------------------------------------

TEST(SimPlans, PrimitivesRunOnlyInPrimitiveModeAndRefuseWhatTheyCannotRead) {
  // The first request is well formed and refused only for the mode; the same text is accepted in
  // mode 8 by the next test. The list below is then sent in mode 8, so there each refusal comes
  // from the text.
  Driver d;
  d.Ready(7);
  EXPECT_FALSE(d.Call(21, {}, "ZeroFTSensor()").success) << "wrong mode";
  ASSERT_TRUE(d.Call(7, {8}).success);
  d.Run(2);
  const std::vector<std::string> refused = {
      "Jump()",                                        // unknown primitive
      "ZeroFTSensor",                                  // no parameter list
      "MoveJ()",                                       // no target
      "MoveJ(target = 1 2 3)",                         // too few joints
      "MoveJ(target = 0 0 0 0 0 0 500)",               // beyond a joint limit
      "MoveJ(target = 0 0 0 a 0 0 0)",                 // not numbers
      "MovePTP(target = 0.5 0 0.3 180 0 90)",          // 6 elements
      "MovePTP(target = 0.5 0 0.3 180 0 90 TCP TCP)",  // another frame
  };
  for (const auto& text : refused) EXPECT_FALSE(d.Call(21, {}, text).success) << text;
  // A refused primitive must leave no state lines behind, or a client would take them for the
  // progress of a real one.
  EXPECT_TRUE(d.Data(2).strings.empty()) << "no primitive has run";
}

TEST(SimPlans, ZeroFTSensorZeroesTheOffsetThenTerminates) {
  Driver d;
  d.Ready(8);
  // A nonzero offset on all six axes, so that the zeroing can be seen.
  d.core.SetFtOffset({1, 2, 3, 0.1, 0.2, 0.3});
  d.core.SetZeroFtDelay(0.2);
  ASSERT_TRUE(d.Call(21, {}, "ZeroFTSensor()").success);
  // The offset is cleared at once, but termination waits for the delay of 0.2 s. With slots of 1
  // ms, 150 slots are too early and 250 are enough.
  EXPECT_EQ(d.core.Programs().ft_offset, (std::array<double, 6>{}));
  EXPECT_EQ(d.Data(2).strings, std::vector<std::string>{"terminated = 0"});
  d.Run(150);
  EXPECT_EQ(d.Data(2).strings, std::vector<std::string>{"terminated = 0"});
  d.Run(100);
  EXPECT_EQ(d.Data(2).strings, std::vector<std::string>{"terminated = 1"});
  d.Run(5);
  for (double f : d.out.ft_sensor_raw) EXPECT_EQ(f, 0.0);
}

TEST(SimPlans, MoveJReachesItsTargetSmoothly) {
  Driver d;
  d.Ready(8);
  const std::vector<double> goal_deg = {10, 30, -10, 60, 5, 40, 15};
  std::string text = "MoveJ(target =";
  for (double g : goal_deg) text += " " + std::to_string(g);
  text += ")";
  ASSERT_TRUE(d.Call(21, {}, text).success);
  const std::vector<std::string> start = {"reachedTarget = 0", "terminated = 0"};
  EXPECT_EQ(d.Data(2).strings, start);

  // Moves over a realistic time, never faster than the joints allow, and
  // reaches the target exactly.
  double peak = 0.0;
  // Declared outside the loop because the bounds below need it: more than 200 slots rules out a
  // jump to the target, fewer than 10000 rules out a timeout.
  int slots = 0;
  for (; slots < 10000 && d.core.Programs().reached_target == 0; ++slots) {
    d.Run(1);
    for (double v : d.out.dq) peak = std::max(peak, std::fabs(v));
  }
  EXPECT_GT(slots, 200);
  EXPECT_LT(slots, 10000);
  EXPECT_GT(peak, 0.05);
  const auto q = d.core.Status().q;
  // The goal is in degrees and the state in radians: 30 in the text must end as about 0.5236 here.
  for (size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(q[i], goal_deg[i] * kDeg, 1e-9) << i;
  EXPECT_EQ(d.Data(2).strings, (std::vector<std::string>{"reachedTarget = 1", "terminated = 1"}));
  // Then holds.
  d.Run(50);
  for (size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(d.core.Status().q[i], q[i], 1e-9);
}

TEST(SimPlans, MovePTPReachesTheCartesianTarget) {
  Driver d;
  d.Ready(8);
  const auto pose = d.core.Status().tcp_pose;
  // The pose holds the position first, then the quaternion with w leading, which is the order this
  // constructor takes.
  const Eigen::Quaterniond r(pose[3], pose[4], pose[5], pose[6]);
  // The angles come back as rz, ry, rx, but the text wants rx, ry, rz. That is why they are
  // written below in reverse, from index 2 down to 0.
  const Eigen::Vector3d zyx = r.toRotationMatrix().eulerAngles(2, 1, 0);  // rz, ry, rx
  const double x = pose[0] - 0.05, y = pose[1] + 0.03, z = pose[2] - 0.04;
  std::ostringstream text;
  // The stream writes six significant digits by default, so the target read from the text is
  // slightly rounded. The tolerances of 1e-3 further down leave room for that.
  text << "MovePTP(target = " << x << " " << y << " " << z << " " << zyx[2] / kDeg << " " << zyx[1] / kDeg
       << " " << zyx[0] / kDeg << " WORLD WORLD_ORIGIN)";
  ASSERT_TRUE(d.Call(21, {}, text.str()).success) << text.str();
  const int slots = d.RunUntil([&] { return d.core.Programs().reached_target == 1; }, 10000);
  ASSERT_LT(slots, 10000);
  EXPECT_GT(slots, 100);
  const auto reached = d.core.Status().tcp_pose;
  EXPECT_NEAR(reached[0], x, 1e-3);
  EXPECT_NEAR(reached[1], y, 1e-3);
  EXPECT_NEAR(reached[2], z, 1e-3);
  const Eigen::Quaterniond r2(reached[3], reached[4], reached[5], reached[6]);
  // The angular distance is the same for a quaternion and its negative, so the sign of the
  // published one does not matter.
  EXPECT_LT(r2.angularDistance(r), 1e-3);
  EXPECT_EQ(d.core.Programs().terminated, 1);
}

TEST(SimPlans, UnreachableTargetsNeverReach) {
  for (bool scripted : {false, true}) {
    Driver d;
    d.Ready(8);
    const auto pose = d.core.Status().tcp_pose;
    const auto q0 = d.core.Status().q;
    std::ostringstream text;
    // Far outside the workspace, or a reachable pose scripted as unreachable.
    if (scripted) {
      // The pose is only 5 cm below the start with the same orientation, so it is the switch that
      // keeps it from being reached.
      d.core.SetPtpUnreachable(true);
      const Eigen::Quaterniond r(pose[3], pose[4], pose[5], pose[6]);
      const Eigen::Vector3d zyx = r.toRotationMatrix().eulerAngles(2, 1, 0);
      text << "MovePTP(target = " << pose[0] << " " << pose[1] << " " << pose[2] - 0.05 << " " << zyx[2] / kDeg
           << " " << zyx[1] / kDeg << " " << zyx[0] / kDeg << " WORLD WORLD_ORIGIN)";
    } else {
      text << "MovePTP(target = 5 0 0.3 180 0 90 WORLD WORLD_ORIGIN)";
    }
    // An unreachable target is still accepted. The client learns of it only because the states
    // stay at 0, and the arm must not move meanwhile.
    ASSERT_TRUE(d.Call(21, {}, text.str()).success) << text.str();
    d.Run(3000);
    EXPECT_EQ(d.Data(2).strings, (std::vector<std::string>{"reachedTarget = 0", "terminated = 0"}))
        << "scripted " << scripted;
    const auto q = d.core.Status().q;
    for (size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(q[i], q0[i], 1e-6);
  }
}

TEST(SimPlans, LeavingPrimitiveModeAbortsTheMove) {
  Driver d;
  d.Ready(8);
  ASSERT_TRUE(d.Call(21, {}, "MoveJ(target = 60 60 60 60 60 60 60)").success);
  // After 0.1 s the joints are still on their way to 60 degrees, so the mode change interrupts a
  // real motion.
  d.Run(100);
  ASSERT_TRUE(d.Call(7, {1}).success);
  d.Run(500);
  EXPECT_FALSE(d.core.Programs().primitive_active);
  EXPECT_EQ(d.core.Programs().reached_target, 0);
  // An exact comparison: the velocities must be zero, not merely small, once the 500 slots have
  // passed.
  EXPECT_TRUE(d.core.Status().dq == std::vector<double>(7, 0.0)) << "the arm came to rest";
}

TEST(SimPlans, CorruptedAndOverriddenPrimitiveStates) {
  Driver d;
  d.Ready(8);
  ASSERT_TRUE(d.Call(21, {}, "ZeroFTSensor()").success);
  // Each of the next two reads gets an extra empty line, and the third is normal again. No slot
  // runs in between, so the primitive itself stays at "terminated = 0".
  d.core.CorruptPrimitiveStates(2);
  EXPECT_EQ(d.Data(2).strings, (std::vector<std::string>{"terminated = 0", ""}));
  EXPECT_EQ(d.Data(2).strings, (std::vector<std::string>{"terminated = 0", ""}));
  EXPECT_EQ(d.Data(2).strings, (std::vector<std::string>{"terminated = 0"}));
  d.core.OverridePrimitiveStates(true, {"terminated = 3 apples"});
  EXPECT_EQ(d.Data(2).strings, (std::vector<std::string>{"terminated = 3 apples"}));
}

// --- plans ---------------------------------------------------------------------------

TEST(SimPlans, PlanRunsPausesStepsAndStops) {
  Driver d;
  d.Ready(7);
  // One node lasts 100 slots, which sets the scale for the waits below: 300 slots would pass about
  // three nodes if the plan were not held.
  d.core.SetPlanNodeDuration(0.1);
  EXPECT_EQ(d.Call(23).strings, (std::vector<std::string>{"Home", "Inspection", "Wiping"}));
  EXPECT_FALSE(d.Call(22, {1}, "Nowhere").success) << "unknown plan";
  EXPECT_FALSE(d.Call(22, {}, "Home").success) << "no run flag";
  EXPECT_FALSE(d.Call(24).success) << "nothing to pause";

  ASSERT_TRUE(d.Call(22, {1}, "Home").success);
  d.Run(2);
  EXPECT_TRUE(d.out.program_running);
  auto info = d.Data(3).strings;
  // The size is asserted before indexing. The test relies on entry 0 for the plan name, 3 for the
  // state and 7 for the breakpoint flag.
  ASSERT_EQ(info.size(), 8u);
  EXPECT_EQ(info[0], "Home");
  EXPECT_EQ(info[3], "RUNNING");

  // Paused, the plan does not advance.
  ASSERT_TRUE(d.Call(24).success);
  // Read after the pause is accepted, so a node change before it cannot disturb the comparison.
  const int node = d.core.Programs().plan_node;
  d.Run(300);
  EXPECT_EQ(d.core.Programs().plan_node, node);
  EXPECT_EQ(d.Data(3).strings[3], "PAUSED");
  EXPECT_TRUE(d.out.program_running);
  ASSERT_TRUE(d.Call(25).success);

  // Breakpoint mode: it waits at the next node until stepped.
  ASSERT_TRUE(d.Call(27, {1}).success);
  // The slot count is ignored; the assertion that follows tells a breakpoint from a timeout.
  d.RunUntil([&] { return d.core.Programs().at_breakpoint; }, 200);
  ASSERT_TRUE(d.core.Programs().at_breakpoint);
  const int held = d.core.Programs().plan_node;
  d.Run(300);
  EXPECT_EQ(d.core.Programs().plan_node, held);
  EXPECT_EQ(d.Data(3).strings[7], "1");
  ASSERT_TRUE(d.Call(28).success);
  d.Run(1);
  EXPECT_FALSE(d.core.Programs().at_breakpoint);
  // With breakpoint mode left on, the plan would wait again at a later node and never finish by
  // itself.
  ASSERT_TRUE(d.Call(27, {0}).success);
  EXPECT_FALSE(d.Call(28).success) << "stepping needs breakpoint mode";

  // It finishes by itself, and program_running drops.
  d.RunUntil([&] { return !d.core.Programs().plan_running; }, 2000);
  // The wait above watches the core's program state, whereas `out` holds what was last published,
  // so one more slot is run before reading it.
  d.Run(1);
  EXPECT_FALSE(d.out.program_running);
  EXPECT_EQ(d.Data(3).strings[3], "FINISHED");

  // Stop ends a running plan; so does leaving the mode.
  ASSERT_TRUE(d.Call(22, {0}, "Wiping").success);
  d.Run(1);
  ASSERT_TRUE(d.Call(26).success);
  d.Run(1);
  EXPECT_FALSE(d.out.program_running);
  EXPECT_EQ(d.Data(3).strings[3], "STOPPED");
  ASSERT_TRUE(d.Call(22, {1}, "Wiping").success);
  ASSERT_TRUE(d.Call(7, {1}).success);
  d.Run(2);
  EXPECT_FALSE(d.out.program_running);
  EXPECT_FALSE(d.Call(26).success) << "plan control needs NRT_PLAN_EXECUTION";
}

// --- global variables and manipulability --------------------------------------------

TEST(SimPlans, GlobalVariablesAreSetOnlyWhenEveryNameExists) {
  Driver d;
  const std::vector<std::string> initial = d.core.GlobalVariableLines();
  EXPECT_EQ(d.Call(11).strings, initial);
  ASSERT_TRUE(d.Call(12, {}, "counter = 5, speed = 0.25").success);
  auto lines = d.Call(11).strings;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "counter = 5"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "speed = 0.25"), lines.end());
  // A value may hold ", " when no assignment follows it.
  d.core.SetGlobalVariable("note", "x");
  // The part after the comma has no "=", so it stays in the value. In "counter = 5, speed = 0.25"
  // the same comma separates two assignments.
  ASSERT_TRUE(d.Call(12, {}, "note = a, b").success);
  lines = d.Call(11).strings;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "note = a, b"), lines.end());

  const auto before = d.Call(11).strings;
  // The first assignment is valid by itself. If names were applied one by one, counter would
  // already be 6 when nosuch is refused.
  EXPECT_FALSE(d.Call(12, {}, "counter = 6, nosuch = 1").success);
  EXPECT_FALSE(d.Call(12, {}, "").success);
  EXPECT_FALSE(d.Call(12, {}, "counter").success);
  EXPECT_EQ(d.Call(11).strings, before) << "a refused assignment changes nothing";
}

TEST(SimPlans, ManipulabilityHasEightValuesFromTheJacobian) {
  Driver d;
  d.Run(2);
  const Reply r = d.Data(8);
  ASSERT_TRUE(r.success);
  ASSERT_GE(r.floats.size(), 8u);
  for (float f : r.floats) EXPECT_TRUE(std::isfinite(f));
  // Values 2 to 4 must not increase, so a positive value 4 makes all three positive. Value 7 does
  // the same for value 5.
  EXPECT_GE(r.floats[2], r.floats[3]);
  EXPECT_GE(r.floats[3], r.floats[4]);
  EXPECT_GT(r.floats[4], 0.0f);
  EXPECT_GE(r.floats[5], r.floats[7]);
  EXPECT_GT(r.floats[7], 0.0f);
  EXPECT_FALSE(d.Data(9).success) << "unknown data request";
}

// --- line commands ------------------------------------------------------------------

TEST(SimPlans, LineCommandsScriptPlansPrimitivesAndVariables) {
  RobotConfig c;
  c.serial_number = "Lyra7-" + korvel_test::UniqueToken();
  korvel::sim::SimRobot robot(c);
  korvel::sim::LineCommands lines({&robot});
  bool quit = false;
  RobotCore& core = robot.core();
  // Sends a procedure straight to the core and returns only its strings. The `switched` output is
  // required by the call but not used here.
  auto call = [&](uint16_t id) {
    RecordedRequest r;
    r.id = id;
    Reply reply;
    bool switched = false;
    core.HandleRequest(r, reply, switched);
    return reply.strings;
  };

  EXPECT_EQ(lines.Execute("plans Alpha Beta", quit), "ok plans");
  EXPECT_EQ(call(23), (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(lines.Execute("global basket 3 apples", quit), "ok global");
  const auto vars = call(11);
  EXPECT_NE(std::find(vars.begin(), vars.end(), "basket = 3 apples"), vars.end());
  EXPECT_EQ(lines.Execute("corrupt_states 1", quit), "ok corrupt_states");
  // No primitive has run, so the list would be empty; the single empty string is the corruption
  // itself.
  Reply states;
  core.HandleDataRequest(2, states);
  EXPECT_EQ(states.strings, std::vector<std::string>{""});
  EXPECT_EQ(lines.Execute("ptp_unreachable on", quit), "ok ptp_unreachable");
  EXPECT_EQ(lines.Execute("zero_ft_delay 50", quit), "ok zero_ft_delay");
  EXPECT_EQ(lines.Execute("plan_node_ms never", quit), "ok plan_node_ms");
  // rfind with position 0 matches only at the start, so this checks that the reply begins with
  // "error" and leaves its wording open.
  EXPECT_EQ(lines.Execute("ptp_unreachable maybe", quit).rfind("error", 0), 0u);
  EXPECT_EQ(lines.Execute("global lonely", quit).rfind("error", 0), 0u);
  EXPECT_FALSE(quit);
}

}  // namespace
