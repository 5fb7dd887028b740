// The simulated controller's tool, device, file, work-coordinate and
// reachability procedures, without DDS.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/sim/core_driver.h"
#include "sim/kinematics.h"
#include "sim/robot_core.h"

namespace {

using korvel::sim::DeviceConfig;
using korvel::sim::DeviceParam;
using korvel::sim::EventRecord;
using korvel::sim::Kinematics;
using korvel::sim::PublishedState;
using korvel::sim::RecordedRequest;
using korvel::sim::Reply;
using korvel::sim::RobotConfig;
using korvel::sim::RobotCore;
using korvel::sim::ToolConfig;

// `length` is the TCP's offset along the flange's z axis, the one value the tests vary to tell two
// versions of the tool apart.
ToolConfig Gripper(double length = 0.12) {
  ToolConfig t;
  t.name = "Gripper";
  t.mass = 0.6;
  t.com = {{0.0, 0.01, 0.05}};
  t.inertia = {{1e-3, 1e-3, 5e-4, 0, 0, 0}};
  // A turn of 0.5 rad about a slanted axis gives w = 0.969, x = 0 and y = z = 0.175, so a TCP that
  // ignored the tool's rotation would show up in the pose comparisons.
  const Eigen::Quaterniond q(Eigen::AngleAxisd(0.5, Eigen::Vector3d(0, 1, 1).normalized()));
  // Position first, then the quaternion as w, x, y, z, the order used for poses throughout these
  // tests.
  t.tcp_location = {{0.01, 0.0, length, q.w(), q.x(), q.y(), q.z()}};
  return t;
}

RobotConfig Config(const ToolConfig& tool = ToolConfig(), int dof_m = 7) {
  // The counter gives every robot in the process its own serial: Lyra7-T1, Lyra7-T2 and so on.
  static int n = 0;
  RobotConfig c;
  c.serial_number = "Lyra7-T" + std::to_string(++n);
  c.tool = tool;
  c.dof_m = dof_m;
  return c;
}

// Runs one step on construction, so that `out` already holds a published state when a test first
// reads it.
struct Driver : korvel_sim_test::CoreDriver {
  explicit Driver(RobotConfig c) : CoreDriver(std::move(c)) { Run(1); }

  // The overload below hides the base class's Call functions by name, so this one has to be
  // forwarded explicitly.
  Reply Call(const RecordedRequest& r) { return CoreDriver::Call(r); }

  // Procedure `id` with its string arguments first.
  Reply Call(uint16_t id, std::vector<std::string> strings = {}, std::vector<int32_t> ints = {},
             std::vector<float> floats = {}) {
    // The base takes integers, floats, then strings; most procedures tested here are addressed by
    // name, hence the different order.
    return CoreDriver::Call(id, std::move(ints), std::move(floats), std::move(strings));
  }

  // Refusals raise a level-2 event naming the request.
  int Refusals(uint16_t id) {
    // One step collects the events of the last request into all_events. The count runs over
    // everything gathered since the list was last cleared, so loops that expect exactly 1 clear it
    // after each case.
    Run(1);
    int n = 0;
    // The word after the number keeps ids apart: "Request 3 refused" does not match an event for
    // request 35. The rfind at position 0 below is a starts-with test.
    const std::string prefix = "Request " + std::to_string(id) + " refused";
    for (const auto& e : all_events) {
      if (e.level == 2 && e.description.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }
};

RecordedRequest ToolRequest(uint16_t id, const ToolConfig& tool) {
  RecordedRequest r;
  r.id = id;
  r.tool = tool;
  return r;
}

// The larger of the worst position error per axis and the rotation angle in radians, so one
// tolerance bounds both. A quaternion and its negative count as the same rotation.
double PoseDeviation(const std::array<double, 7>& a, const std::array<double, 7>& b) {
  double d = 0;
  for (int i = 0; i < 3; ++i) d = std::max(d, std::abs(a[static_cast<size_t>(i)] - b[static_cast<size_t>(i)]));
  const Eigen::Quaterniond qa(a[3], a[4], a[5], a[6]), qb(b[3], b[4], b[5], b[6]);
  return std::max(d, qa.angularDistance(qb));
}

// The TCP pose the fixture arm has at the core's posture with `tool`.
std::array<double, 7> TcpWith(const ToolConfig& tool, const std::vector<double>& q) {
  // A separate model built from the same URDF gives the expected value without asking the core.
  // Velocities are zero because only the pose is read.
  Kinematics kin(korvel::sim::DefaultUrdf(), tool);
  const std::vector<double> zero(q.size(), 0.0);
  kin.Update(q.data(), zero.data());
  return kin.tcp_pose();
}

}  // namespace

// Procedure 34 returns the mounted tool, 35 looks a tool up by the name in the request, and 37
// returns mass properties.
TEST(SimTools, CurrentAndNamedTools) {
  {  // No tool configured: the bare flange.
    Driver d(Config());
    const Reply r = d.Call(34);
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.has_tool);
    EXPECT_EQ(r.tool.name, "Flange");
  }
  Driver d(Config(Gripper()));
  Reply r = d.Call(34);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.tool.name, "Gripper");
  // Exact comparison works because the values stay doubles all the way; no message conversion lies
  // between.
  EXPECT_EQ(r.tool.mass, 0.6);
  EXPECT_EQ(r.tool.tcp_location, Gripper().tcp_location);

  ToolConfig ask;
  ask.name = "Gripper";
  r = d.Call(ToolRequest(35, ask));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.tool.com, Gripper().com);
  // The bare flange can be looked up even while a gripper is mounted, and has no mass.
  ask.name = "Flange";
  r = d.Call(ToolRequest(35, ask));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.tool.mass, 0.0);
  ask.name = "gripper";  // names are exact
  EXPECT_FALSE(d.Call(ToolRequest(35, ask)).success);
  EXPECT_EQ(d.Refusals(35), 1);

  // Payload calibration: the mounted tool's mass properties.
  r = d.Call(37);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.tool.mass, 0.6);
  EXPECT_EQ(r.tool.inertia, Gripper().inertia);
}

// The arm stays at rest in IDLE, so the posture `q` read at the start serves for each TCP
// comparison; only the tool changes.
TEST(SimTools, UpdateToolStoresAndRemountsInIdleOnly) {
  Driver d(Config(Gripper(0.12)));
  const uint16_t update = RobotCore::kUpdateToolProcedure;
  const std::vector<double> q = d.core.Status().q;
  EXPECT_LT(PoseDeviation(d.out.tcp_pose, TcpWith(Gripper(0.12), q)), 1e-9);

  // Another tool is stored, the mounted one stays.
  ToolConfig welder = Gripper(0.2);
  welder.name = "Welder";
  ASSERT_TRUE(d.Call(ToolRequest(update, welder)).success);
  ToolConfig ask;
  ask.name = "Welder";
  EXPECT_EQ(d.Call(ToolRequest(35, ask)).tool.tcp_location[2], 0.2);
  EXPECT_EQ(d.Call(34).tool.name, "Gripper");

  // The mounted tool changed: the published TCP follows at once.
  ASSERT_TRUE(d.Call(ToolRequest(update, Gripper(0.25))).success);
  // The new tool is active after the call, but `out` needs one more step to be published again.
  d.Run(1);
  EXPECT_LT(PoseDeviation(d.out.tcp_pose, TcpWith(Gripper(0.25), q)), 1e-6);
  EXPECT_EQ(d.Call(34).tool.tcp_location[2], 0.25);

  // Refusals: nothing changes.
  auto with = [](auto change) {
    // Each bad tool is a valid gripper with one field spoiled, so the refusal can only come from
    // that field. Its length of 0.4 appears nowhere else: had a refused update been stored, the
    // check for 0.25 after the loop would fail.
    ToolConfig t = Gripper(0.4);
    change(t);
    return t;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<const char*, ToolConfig>> bad = {
      {"no name", with([](ToolConfig& t) { t.name = ""; })},
      {"the bare flange", with([](ToolConfig& t) { t.name = "Flange"; })},
      {"negative mass", with([](ToolConfig& t) { t.mass = -0.1; })},
      {"negative inertia", with([](ToolConfig& t) { t.inertia[1] = -1e-3; })},
      {"not finite", with([&](ToolConfig& t) { t.com[0] = nan; })},
      {"not a unit quaternion", with([](ToolConfig& t) { t.tcp_location[3] = 2.0; })},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.first);
    EXPECT_FALSE(d.Call(ToolRequest(update, b.second)).success);
    EXPECT_EQ(d.Refusals(update), 1);
    d.all_events.clear();
  }
  EXPECT_EQ(d.Call(34).tool.tcp_location[2], 0.25);

  // Out of IDLE the mounted tool stays; other tools may still be stored.
  ASSERT_TRUE(d.Call(1).success);
  // The mode switch needs an enabled robot, and enabling takes a while; 400 steps let it finish.
  d.Run(400);
  ASSERT_TRUE(d.Call(7, {}, {6}).success);
  // The same kind of update was accepted in IDLE above, so the mode alone makes the difference.
  EXPECT_FALSE(d.Call(ToolRequest(update, Gripper(0.3))).success);
  EXPECT_EQ(d.Call(34).tool.tcp_location[2], 0.25);
  welder.mass = 2.0;
  EXPECT_TRUE(d.Call(ToolRequest(update, welder)).success);
}

// Procedure 40 lists devices with their on/off state, 43 the parameter names of one device, and 44
// the values of one parameter.
TEST(SimTools, DevicesAndTheirParameters) {
  Driver d(Config());
  Reply r = d.Call(40);
  ASSERT_TRUE(r.success);
  // Names and states are parallel arrays: entry i of one belongs to entry i of the other.
  ASSERT_EQ(r.strings.size(), r.ints.size());
  ASSERT_FALSE(r.strings.empty());

  std::vector<DeviceConfig> devices(2);
  devices[0].name = "Clamp";
  devices[0].on = true;
  // The parameters differ in their last field as well: "raw", with false, is still listed by 43
  // but refused by 44.
  devices[0].params = {{"width", {}, {0.1f, 0.2f}, {}, true}, {"raw", {}, {}, {}, false}};
  devices[1].name = "Clamp";  // repeated names are reported as they are
  d.core.SetDevices(devices);
  r = d.Call(40);
  EXPECT_EQ(r.strings, (std::vector<std::string>{"Clamp", "Clamp"}));
  EXPECT_EQ(r.ints, (std::vector<int32_t>{1, 0}));

  // Of the two devices called Clamp the first answers; the second has no parameters and would give
  // an empty list.
  r = d.Call(43, {"Clamp"});
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.strings, (std::vector<std::string>{"width", "raw"}));
  r = d.Call(44, {"Clamp", "width"});
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.floats, (std::vector<float>{0.1f, 0.2f}));
  EXPECT_TRUE(r.ints.empty());

  struct Bad {
    uint16_t id;
    std::vector<std::string> args;
  };
  // The cases cover a missing name, one name too many, an unknown device, an unknown parameter and
  // the listed but unreadable "raw".
  const std::vector<Bad> bad = {
      {43, {}}, {43, {"Clamp", "x"}}, {43, {"Nope"}},         {44, {"Clamp"}},
      {44, {"Nope", "width"}},         {44, {"Clamp", "nope"}}, {44, {"Clamp", "raw"}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(std::to_string(b.id) + " with " + std::to_string(b.args.size()) + " names");
    EXPECT_FALSE(d.Call(b.id, b.args).success);
    EXPECT_EQ(d.Refusals(b.id), 1);
    d.all_events.clear();
  }
}

TEST(SimTools, FilesCarryTheirChecksum) {
  Driver d(Config());
  const uint16_t file = RobotCore::kRequestFileProcedure;
  d.core.SetFile("check.txt", "123456789");
  RecordedRequest r;
  r.id = file;
  r.long_string = "check.txt";
  Reply reply = d.Call(r);
  ASSERT_TRUE(reply.success);
  EXPECT_EQ(reply.strings, std::vector<std::string>{"check.txt"});
  EXPECT_EQ(reply.file, "123456789");
  // This is the well-known CRC-32 check value for the text "123456789". It exceeds the int32
  // range, so the same bits travel as the negative number -873187034.
  EXPECT_EQ(reply.ints, std::vector<int32_t>{static_cast<int32_t>(0xCBF43926u)});

  // This file and robot.urdf are there without a SetFile call. An empty file is a valid answer,
  // distinct from the refusal of an unknown name.
  r.long_string = "empty.txt";
  reply = d.Call(r);
  ASSERT_TRUE(reply.success);
  EXPECT_EQ(reply.file, "");
  EXPECT_EQ(reply.ints, std::vector<int32_t>{0});

  r.long_string = "robot.urdf";
  EXPECT_EQ(d.Call(r).file, korvel::sim::DefaultUrdf());

  // File names are case-sensitive, like tool names.
  r.long_string = "Check.txt";
  EXPECT_FALSE(d.Call(r).success);
  EXPECT_EQ(d.Refusals(file), 1);
  // The explicit length keeps the zero byte in the string; without it the text would end after
  // "a". Contents with such a byte are rejected by an exception, not by a refused request.
  EXPECT_THROW(d.core.SetFile("bad.txt", std::string("a\0b", 3)), std::invalid_argument);
}

TEST(SimTools, WorkCoordinates) {
  Driver d(Config());
  Reply r = d.Call(53, {"WORLD_ORIGIN"});
  ASSERT_TRUE(r.success);
  // The identity pose: no offset, and w = 1 in the fourth place.
  EXPECT_EQ(r.floats, (std::vector<float>{0, 0, 0, 1, 0, 0, 0}));
  // These fractions are exact in binary, so the doubles become floats without rounding and can be
  // compared with ==.
  d.core.SetWorkCoord("Fixture", {{0.5, 0.25, 0.125, 0, 1, 0, 0}});
  r = d.Call(53, {"Fixture"});
  EXPECT_EQ(r.floats, (std::vector<float>{0.5f, 0.25f, 0.125f, 0, 1, 0, 0}));
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"Nope"}, {"Fixture", "x"}}) {
    EXPECT_FALSE(d.Call(53, args).success);
  }
  // The events are not cleared in the loop, so the three refusals add up.
  EXPECT_EQ(d.Refusals(53), 3);
}

// A request holds 14 floats, the 7 of the target pose followed by one seed per joint, and a single
// integer flag. The reply's success says that the question was answered; its integer is the
// answer, 1 for reachable and 0 for not.
TEST(SimTools, ReachabilityBySimulatorIk) {
  Driver d(Config(Gripper()));
  const std::vector<double> q = d.core.Status().q;
  const std::array<double, 7> pose = d.out.tcp_pose;
  std::vector<float> request(pose.begin(), pose.end());
  std::vector<double> seeds = q;
  // Even joints move by -0.1 and odd ones by +0.1, so the seeds miss the target and the solver has
  // to do some work.
  for (size_t i = 0; i < seeds.size(); ++i) seeds[i] += (i % 2 ? 0.1 : -0.1);
  for (double s : seeds) request.push_back(static_cast<float>(s));

  // Reachable: the solution puts the TCP on the pose (float inputs).
  Reply r = d.Call(10, {}, {1}, request);
  ASSERT_TRUE(r.success);
  ASSERT_EQ(r.ints, std::vector<int32_t>{1});
  ASSERT_EQ(r.floats.size(), 7u);
  std::vector<double> solution(r.floats.begin(), r.floats.end());
  // The solution is checked through forward kinematics and not against `q`, since a seven-joint
  // arm can reach one pose in many postures.
  EXPECT_LT(PoseDeviation(TcpWith(Gripper(), solution), pose), 1e-4);
  // The arm itself did not move, and the published poses are its own.
  d.Run(1);
  // A fresh step shows that the solver's trial postures did not leak into the published pose.
  EXPECT_LT(PoseDeviation(d.out.tcp_pose, pose), 1e-6);

  // Flag 0: yes or no, with the seeds.
  r = d.Call(10, {}, {0}, request);
  EXPECT_EQ(r.ints, std::vector<int32_t>{1});
  // The seeds start at index 7, after the pose, and come back unchanged, so exact equality holds.
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(r.floats[i], request[7 + i]);

  // Out of reach: no, with the seeds.
  std::vector<float> far = request;
  // Only the x coordinate changes, to a point beyond the arm's reach; the request itself stays
  // valid and is not refused.
  far[0] = 3.0f;
  r = d.Call(10, {}, {1}, far);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.ints, std::vector<int32_t>{0});
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(r.floats[i], far[7 + i]);

  // Refusals.
  std::vector<float> short_request(request.begin(), request.end() - 1);
  std::vector<float> nan_request = request;
  nan_request[2] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> zero_quat = request;
  zero_quat[3] = zero_quat[4] = zero_quat[5] = zero_quat[6] = 0.0f;
  struct Bad {
    const char* what;
    std::vector<int32_t> ints;
    std::vector<float> floats;
  };
  // Each entry departs from the valid request in one respect, so every check on the input is
  // exercised by itself.
  const std::vector<Bad> bad = {
      {"no flag", {}, request},          {"two flags", {1, 1}, request}, {"flag 2", {2}, request},
      {"a seed short", {1}, short_request}, {"not finite", {1}, nan_request}, {"zero quaternion", {1}, zero_quat},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    EXPECT_FALSE(d.Call(10, {}, b.ints, b.floats).success);
    EXPECT_EQ(d.Refusals(10), 1);
    d.all_events.clear();
  }

  // A robot without kinematics cannot answer.
  Driver no_kin(Config(ToolConfig(), 3));
  // Seven pose values and three seeds are the right length for a three-joint robot, so the refusal
  // is not due to the size of the request.
  std::vector<float> three(request.begin(), request.begin() + 10);
  EXPECT_FALSE(no_kin.Call(10, {}, {1}, three).success);
}
