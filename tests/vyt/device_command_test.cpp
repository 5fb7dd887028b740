// One device-controller cycle for one robot, stepped deterministically: the
// robot checks, the copy of the caller's record, its validation and the
// target-jump hold.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "vyt/device_command.h"

namespace {

using korvel::vyt::CartesianCommand;
using korvel::vyt::DeviceCommandFault;
using korvel::vyt::MotionControlCmds;
using korvel::zum::Mode;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Stores the values unchecked under the record's own mutex. Unlike write() it lets a NaN through,
// which the tests need to reach the controller's own validation.
void Write(MotionControlCmds& r, std::array<double, 7> p, std::array<double, 6> v = {},
           std::array<double, 6> a = {}) {
  std::lock_guard<std::mutex> lock(r.mtx);
  r.pose = p;
  r.velocity = v;
  r.acceleration = a;
}

// A robot of 7 joints at rest at the origin, in `mode`.
korvel::vyt::CartesianRobotInput Robot(Mode mode = Mode::RT_CARTESIAN_MOTION_FORCE, bool operational = true) {
  korvel::vyt::CartesianRobotInput in;
  in.mode = mode;
  in.operational = operational;
  in.n_link_velocity = 7;
  in.tcp_pose = {0, 0, 0, 1, 0, 0, 0};
  return in;
}

// Runs one cycle with a fresh command and returns the text it throws; `index` appears in the
// record errors as the bracketed number.
std::string PrepareError(Mode mode, bool operational, MotionControlCmds& r, std::size_t index) {
  CartesianCommand cmd;
  try {
    korvel::vyt::PrepareDeviceCommand(Robot(mode, operational), 7, r, index, "Lyra7-D1", cmd);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no exception";
}

TEST(DeviceCommand, DEV_001_RecordValidationTable) {
  const double h = std::sqrt(0.5);
  struct Case {
    const char* name;
    std::array<double, 7> pose;
    std::array<double, 6> velocity;
    std::array<double, 6> acceleration;
    DeviceCommandFault expected;
  };
  // A qw of -1 is the same rotation as +1 and passes. A norm of 1.0005 is within the tolerance of
  // 1e-3, 1.01 is ten times beyond it. A NaN in the quaternion is reported as kNonFinite and not
  // as kQuaternionNorm, so the finite check must take precedence.
  const Case cases[] = {
      {"identity at a point", {0.4, 0, 0.3, 1, 0, 0, 0}, {}, {}, DeviceCommandFault::kNone},
      {"90 deg about Z", {0.4, 0, 0.3, h, 0, 0, h}, {0.1}, {0.2}, DeviceCommandFault::kNone},
      {"negative w", {0, 0, 0, -1, 0, 0, 0}, {}, {}, DeviceCommandFault::kNone},
      {"norm 1.0005", {0, 0, 0, 1.0005, 0, 0, 0}, {}, {}, DeviceCommandFault::kNone},
      {"never written: all zeros", {}, {}, {}, DeviceCommandFault::kQuaternionNorm},
      {"norm 1.01", {0, 0, 0, 1.01, 0, 0, 0}, {}, {}, DeviceCommandFault::kQuaternionNorm},
      {"norm 0.5", {0, 0, 0, 0.5, 0, 0, 0}, {}, {}, DeviceCommandFault::kQuaternionNorm},
      {"NaN position", {kNaN, 0, 0, 1, 0, 0, 0}, {}, {}, DeviceCommandFault::kNonFinite},
      {"NaN quaternion", {0, 0, 0, 1, kNaN, 0, 0}, {}, {}, DeviceCommandFault::kNonFinite},
      {"infinite velocity", {0, 0, 0, 1, 0, 0, 0}, {0, 0, 0, 0, 0, INFINITY}, {},
       DeviceCommandFault::kNonFinite},
      {"NaN acceleration", {0, 0, 0, 1, 0, 0, 0}, {}, {kNaN}, DeviceCommandFault::kNonFinite},
  };
  for (const auto& c : cases) {
    CartesianCommand cmd;
    cmd.pose = c.pose;
    cmd.velocity = c.velocity;
    cmd.acceleration = c.acceleration;
    EXPECT_EQ(korvel::vyt::CheckDeviceCommand(cmd), c.expected) << c.name;
  }
}

TEST(DeviceCommand, DEV_002_CycleChecksAndTexts) {
  auto r = std::make_shared<MotionControlCmds>();
  // A record that was never written is refused; after zero() it streams the
  // origin with the identity orientation.
  EXPECT_EQ(PrepareError(Mode::RT_CARTESIAN_MOTION_FORCE, true, *r, 3),
            "[korvel::vyt::DeviceTeleopLan] MotionControlCmds [3] holds an orientation that is "
            "not a unit quaternion, please reinitialize and start again.");
  r->zero();
  EXPECT_EQ(PrepareError(Mode::RT_CARTESIAN_MOTION_FORCE, true, *r, 0), "no exception");
  // The pose is valid, so the NaN in velocity[0] is the sole reason to refuse. The record keeps it
  // during the robot checks below: their texts speak of the mode or the operational state, which
  // shows that the robot is judged before the record.
  Write(*r, {0, 0, 0, 1, 0, 0, 0}, {kNaN});
  EXPECT_EQ(PrepareError(Mode::RT_CARTESIAN_MOTION_FORCE, true, *r, 1),
            "[korvel::vyt::DeviceTeleopLan] MotionControlCmds [1] holds a non-finite value, please "
            "reinitialize and start again.");
  // The robot checks come first: mode, then operational. The mode's halt
  // names the robot and its mode, and why a robot that is still operational
  // left the mode its loop set.
  EXPECT_EQ(PrepareError(Mode::NRT_PRIMITIVE_EXECUTION, false, *r, 0),
            "[korvel::vyt::DeviceTeleopLan] Control mode mismatch, please reinitialize and start "
            "again. Robot [Lyra7-D1] reports mode NRT_PRIMITIVE_EXECUTION instead of RT_CARTESIAN_MOTION_FORCE "
            "and is not operational");
  EXPECT_EQ(PrepareError(Mode::IDLE, true, *r, 0),
            "[korvel::vyt::DeviceTeleopLan] Control mode mismatch, please reinitialize and start "
            "again. Robot [Lyra7-D1] reports mode IDLE instead of RT_CARTESIAN_MOTION_FORCE: another program "
            "may be driving this robot; make sure that only one program drives it");
  EXPECT_EQ(PrepareError(Mode::RT_CARTESIAN_MOTION_FORCE, false, *r, 0),
            "[korvel::vyt::DeviceTeleopLan] One or more robots is not operational, please "
            "reinitialize and start again. Robot [Lyra7-D1] is not operational");
}

TEST(DeviceCommand, DEV_003_CopyTakesAllThreeArraysFromOneWriteAndZeroesTheWrench) {
  auto r = std::make_shared<MotionControlCmds>();
  // Gives the first copy a valid orientation in case the reader gets there before the writer's
  // first write; a record still at its initial zeros would make PrepareDeviceCommand throw.
  r->zero();
  std::atomic<bool> stop{false};
  // Each write puts one number k into every position, velocity and acceleration element. A copy
  // that mixed two writes, say the pose of k = 5 with the velocity of k = 6, would show unequal
  // values.
  std::thread writer([&] {
    for (int i = 1; !stop.load(); ++i) {
      const double k = i;
      Write(*r, {k, k, k, 1, 0, 0, 0}, {k, k, k, k, k, k}, {k, k, k, k, k, k});
    }
  });
  CartesianCommand cmd;
  // The 7s show that the cycle itself clears the wrench. cmd is reused, so the first cycle is the
  // one that proves it.
  cmd.wrench.fill(7);
  const korvel::vyt::CartesianRobotInput robot = Robot();
  long mixed = 0, copies = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < end) {
    korvel::vyt::PrepareDeviceCommand(robot, 7, *r, 0, "Lyra7-D1", cmd);
    ++copies;
    const double k = cmd.pose[0];
    for (double v : cmd.velocity) mixed += v != k;
    for (double v : cmd.acceleration) mixed += v != k;
    // The += applies to the whole || expression, so a mixed position adds 1, whether one or both
    // elements differ.
    mixed += cmd.pose[1] != k || cmd.pose[2] != k;
    for (double v : cmd.wrench) mixed += v != 0.0;
  }
  stop = true;
  // The writer uses r and stop by reference, so it has to end before they go out of scope.
  writer.join();
  // Without a single copy, mixed would be 0 and prove nothing.
  EXPECT_GT(copies, 0);
  EXPECT_EQ(mixed, 0);
}

// The hold of a robot whose record is a jump from its TCP: a table of
// consecutive cycles of one robot, each with its TCP and record pose.
TEST(DeviceCommand, DEV_004_RecordFarFromTheTcpHoldsTheRobotWhereItIs) {
  using korvel::vyt::DeviceHoldChange;
  using P = std::array<double, 7>;
  const P tcp0{0.4, 0.1, 0.5, 0, 1, 0, 0};
  const P origin{0, 0, 0, 1, 0, 0, 0};  // a zero()'d record
  const std::array<double, 6> zero{};
  // The cycles share one DeviceHold, so their order matters. `change` is set in the cycle where a
  // hold begins or ends; kNone stands both for following and for a hold that goes on.
  struct Cycle {
    const char* name;
    P tcp, record;
    DeviceHoldChange change;
    P streamed;
  };
  // The zeroed record lies sqrt(0.16 + 0.01 + 0.25) = 0.65 m from the TCP and starts a hold. The
  // held pose is latched: a 10 mm drift leaves it alone, a 60 mm push moves it to the present TCP
  // without a new kStarted. The rotated record sits at the TCP's position, so its angle alone
  // (twice the 0.05 in the quaternion) keeps the hold.
  const Cycle cycles[] = {
      {"record at the TCP is followed", tcp0, tcp0, DeviceHoldChange::kNone, tcp0},
      {"record 40 mm off is followed", tcp0, {0.44, 0.1, 0.5, 0, 1, 0, 0}, DeviceHoldChange::kNone,
       {0.44, 0.1, 0.5, 0, 1, 0, 0}},
      {"zero()'d record: hold where the robot is", tcp0, origin, DeviceHoldChange::kStarted, tcp0},
      {"still far, robot drifted 10 mm: the held pose stays", {0.41, 0.1, 0.5, 0, 1, 0, 0}, origin,
       DeviceHoldChange::kNone, tcp0},
      {"pushed 60 mm off the held pose: held where it is now", {0.46, 0.1, 0.5, 0, 1, 0, 0}, origin,
       DeviceHoldChange::kNone, {0.46, 0.1, 0.5, 0, 1, 0, 0}},
      {"record rotated 0.1 rad: still holding", {0.46, 0.1, 0.5, 0, 1, 0, 0},
       {0.46, 0.1, 0.5, 0, std::cos(0.05), std::sin(0.05), 0}, DeviceHoldChange::kNone,
       {0.46, 0.1, 0.5, 0, 1, 0, 0}},
      {"record back at the TCP: followed again", {0.46, 0.1, 0.5, 0, 1, 0, 0},
       {0.461, 0.1, 0.5, 0, 1, 0, 0}, DeviceHoldChange::kEnded, {0.461, 0.1, 0.5, 0, 1, 0, 0}},
      {"far again: a new hold", {0.46, 0.1, 0.5, 0, 1, 0, 0}, {0.46, 0.2, 0.5, 0, 1, 0, 0},
       DeviceHoldChange::kStarted, {0.46, 0.1, 0.5, 0, 1, 0, 0}},
  };
  korvel::vyt::DeviceHold hold;
  for (const auto& c : cycles) {
    CartesianCommand cmd;
    cmd.pose = c.record;
    // Nonzero, so that clearing shows, yet too slow to cause a hold: 0.37 m/s and 0.88 rad/s.
    cmd.velocity = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    cmd.acceleration = {1, 1, 1, 1, 1, 1};
    korvel::vyt::DeviceRecordGap gap;
    // A distance cannot be negative, so -1 tells whether the call filled in the gap, which it must
    // do while following as well.
    gap.distance_m = -1;
    EXPECT_EQ(korvel::vyt::HoldIfTargetJumps(c.tcp, hold, cmd, &gap), c.change) << c.name;
    EXPECT_EQ(cmd.pose, c.streamed) << c.name;
    EXPECT_GE(gap.distance_m, 0.0) << c.name;
    EXPECT_FALSE(hold.too_fast) << c.name;
    if (hold.holding) {
      EXPECT_EQ(cmd.velocity, zero) << c.name << ": no feed-forward while holding";
      EXPECT_EQ(cmd.acceleration, zero) << c.name;
    } else {
      EXPECT_EQ(cmd.velocity[5], 0.6) << c.name << ": the record's feed-forward while following";
    }
  }
  // A TCP pose that is not finite cannot be judged: the cycle fails.
  CartesianCommand cmd;
  cmd.pose = tcp0;
  P bad = tcp0;
  // A distance computed from NaN compares false with any limit, so a plain "farther than" test
  // would take the record as near and follow it. Holding is no way out either, as there is no
  // finite pose to hold at.
  bad[2] = kNaN;
  try {
    korvel::vyt::HoldIfTargetJumps(bad, hold, cmd);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "[korvel::vyt::DeviceTeleopLan] Robot states hold a non-finite value, please "
                 "reinitialize and start again.");
  }
}

// A record whose feed-forward velocity no operator could give (above 0.9 m/s
// or 1.8 rad/s, or not finite) holds the robot as a far pose does, until the
// velocity comes back within them.
TEST(DeviceCommand, DEV_005_RecordFasterThanTheGuardedSpeedsHoldsTheRobot) {
  using korvel::vyt::DeviceHoldChange;
  using V = std::array<double, 6>;
  const std::array<double, 7> tcp0{0.4, 0.1, 0.5, 0, 1, 0, 0};
  // 10 mm from the TCP, less than the 40 mm followed in the test above, so a hold here can come
  // from the velocity alone.
  const std::array<double, 7> near{0.41, 0.1, 0.5, 0, 1, 0, 0};
  struct Cycle {
    const char* name;
    V velocity;
    DeviceHoldChange change;
    bool holding;
  };
  // The first three components are judged together as one linear speed, the last three as one
  // angular speed. 0.7 m/s on two axes is 0.7 * sqrt(2) = 0.99 and is held, though each axis alone
  // is below 0.9. An infinite value starts a hold here, while CheckDeviceCommand reports it as
  // kNonFinite.
  const Cycle cycles[] = {
      {"0.89 m/s is followed", {0.89, 0, 0, 0, 0, 0}, DeviceHoldChange::kNone, false},
      {"1.79 rad/s is followed", {0, 0, 0, 0, 0, 1.79}, DeviceHoldChange::kNone, false},
      {"0.6 m/s on two axes (0.85 m/s) is followed", {0.6, -0.6, 0, 0, 0, 0}, DeviceHoldChange::kNone, false},
      {"0.7 m/s on two axes (0.99 m/s): hold", {0.7, 0.7, 0, 0, 0, 0}, DeviceHoldChange::kStarted, true},
      {"1 km/s: still holding", {1e3, 0, 0, 0, 0, 0}, DeviceHoldChange::kNone, true},
      {"back to 0.1 m/s: followed again", {0.1, 0, 0, 0, 0, 0}, DeviceHoldChange::kEnded, false},
      {"1.9 rad/s: hold", {0, 0, 0, 1.9, 0, 0}, DeviceHoldChange::kStarted, true},
      {"at rest: followed again", {0, 0, 0, 0, 0, 0}, DeviceHoldChange::kEnded, false},
      {"infinite: hold", {0, 0, kInf, 0, 0, 0}, DeviceHoldChange::kStarted, true},
  };
  korvel::vyt::DeviceHold hold;
  for (const auto& c : cycles) {
    CartesianCommand cmd;
    cmd.pose = near;
    cmd.velocity = c.velocity;
    cmd.acceleration = {1, 1, 1, 1, 1, 1};
    korvel::vyt::DeviceRecordGap gap;
    EXPECT_EQ(korvel::vyt::HoldIfTargetJumps(tcp0, hold, cmd, &gap), c.change) << c.name;
    EXPECT_EQ(hold.holding, c.holding) << c.name;
    if (c.holding) {
      // Tells this hold from one caused by a far pose, for which the previous test expects false.
      EXPECT_TRUE(hold.too_fast) << c.name;
      EXPECT_EQ(cmd.pose, tcp0) << c.name << ": held at the TCP where the hold began";
      EXPECT_EQ(cmd.velocity, V{}) << c.name;
      EXPECT_EQ(cmd.acceleration, V{}) << c.name;
    } else {
      // While following, the record's pose and velocity pass through unchanged.
      EXPECT_EQ(cmd.pose, near) << c.name;
      EXPECT_EQ(cmd.velocity, c.velocity) << c.name;
    }
  }
}

}  // namespace
