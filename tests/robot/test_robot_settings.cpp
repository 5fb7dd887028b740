// Impedance and force-control settings of the robot client, end to end over
// loopback DDS against the simulated robot, which runs in this process
// (korvel::sim::SimRobot): the checks and their order, what goes over the
// wire, the robot's refusals, and the Cartesian mode with a wall.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>

#include "sim/sim_robot.h"
#include "tests/robot/robot_test_util.h"
#include "zum/robot.h"

using korvel::sim::RecordedRequest;
using korvel::sim::ReplyFault;
using korvel::sim::ReplyFaultKind;
using korvel::sim::SimRobot;
using korvel::sim::WallConfig;
using korvel::zum::CoordType;
using korvel::zum::Mode;
using korvel::zum::Robot;
using korvel_test::Loopback;
using korvel_test::WaitFor;
using korvel_test::Thrown;
using namespace std::chrono_literals;

namespace {

// NaN compares false with every number, so a range check written as "below the minimum or above
// the maximum" would let it through. The rows that use it pin down that NaN is refused.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The defaults describe an arm of seven joints with no external axis. The stiffness tests pass
// other counts to change how many joints the nominal stiffness has to cover.
korvel::sim::RobotConfig Config(const std::string& serial, int dof_e = 0, int dof_m = 7) {
  korvel::sim::RobotConfig c;
  c.serial_number = serial;
  c.dof_e = dof_e;
  c.dof_m = dof_m;
  return c;
}

// A simulated robot and a connected robot client.
struct Bench {
  // The same serial goes to the simulator and to the client, which is how the two are paired. The
  // simulator is built before the client that connects to it, and on destruction the client goes
  // first.
  explicit Bench(const std::string& model = "Lyra7", int dof_e = 0, int dof_m = 7)
      : serial(model + "-" + korvel_test::UniqueToken()),
        sim(Config(serial, dof_e, dof_m)),
        robot(serial, Loopback()) {}

  // Enabling is followed by polling for up to 5 s until the robot reports that it is operational.
  // A failed ASSERT returns from this helper only, so the calling test carries on after it.
  void Enable() {
    robot.Enable();
    ASSERT_TRUE(WaitFor([&] { return robot.operational(); }, 5000ms));
  }

  // Does nothing when the mode is already active, so consecutive table rows in one mode cause no
  // further switch. The mode is read back because the rows that follow depend on it.
  void Switch(Mode mode) {
    if (robot.mode() == mode) return;
    robot.SwitchMode(mode);
    ASSERT_EQ(robot.mode(), mode);
  }

  // Comparing this count before and after a call shows whether the call reached the robot or was
  // stopped by a check in the client.
  std::size_t Count() const { return sim.Requests().size(); }

  // With nothing recorded yet this gives a default record, since back() on an empty vector is
  // undefined.
  RecordedRequest Last() const {
    const auto all = sim.Requests();
    return all.empty() ? RecordedRequest{} : all.back();
  }

  // Members are initialised in the order declared here, not in the order of the initialiser list.
  // The serial must stay first because the other two constructors read it, and the simulator must
  // stay ahead of the client.
  std::string serial;
  SimRobot sim;
  Robot robot;
};

// Joins the parts in order and narrows each value to float, as the request carries it. 0.7 becomes
// 0.7f here too, so the tables can compare with == and need no tolerance. Double braces give one
// part; {k_nom, z_ok} gives two, stiffness before damping.
std::vector<float> Floats(std::initializer_list<std::vector<double>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) {
    for (double v : p) out.push_back(static_cast<float>(v));
  }
  return out;
}

// Turns the fixed-size Cartesian arrays into vectors so that they can be parts for Floats.
template <std::size_t N>
std::vector<double> Vec(const std::array<double, N>& a) {
  return std::vector<double>(a.begin(), a.end());
}

// One call of the table: the mode it runs in, what it throws ("none" when
// accepted) and, when accepted, what the robot received.
struct Case {
  // Becomes the trace text, so a failed expectation inside the shared loop names its row.
  const char* what;
  Mode mode;
  // The lambdas capture locals of the test by reference, so a table must be run while those locals
  // are alive. The robot comes in as an argument.
  std::function<void(Robot&)> call;
  // Compared as a whole with the result of Thrown, so both the exception type and the exact
  // message are part of the check.
  std::string thrown;
  // This and the fields below are read only for accepted rows. Their defaults count there as well:
  // a row that leaves out the strings asserts that none were sent.
  uint16_t id = 0;
  std::vector<int32_t> ints = {};
  std::vector<float> floats = {};
  std::vector<std::string> strings = {};
};

// Rows run in order on one bench, and what the robot accepts stays in place. The tests read the
// settings back after the table, so the last accepted row for a setting decides what they find;
// moving rows can break those checks.
void RunCases(Bench& b, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Has to come before the count is taken, so that a request caused by the mode switch is not
    // charged to the row.
    b.Switch(c.mode);
    const std::size_t before = b.Count();
    EXPECT_EQ(Thrown([&] { c.call(b.robot); }), c.thrown);
    if (c.thrown != "none") {
      EXPECT_EQ(b.Count(), before) << "nothing is sent when a check fails";
      continue;
    }
    // Exactly one request per accepted call. This is an ASSERT because Last() would otherwise
    // return the request of some other call, and the comparisons below would mislead.
    ASSERT_EQ(b.Count(), before + 1);
    const RecordedRequest r = b.Last();
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.ints, c.ints);
    EXPECT_EQ(r.floats, c.floats);
    EXPECT_EQ(r.strings, c.strings);
    // The settings in these tables travel as integers, floats and short strings only, so the other
    // two payload fields must stay empty.
    EXPECT_TRUE(r.long_string.empty());
    EXPECT_TRUE(r.file.empty());
  }
}

std::string Tag(const std::string& op) { return "[korvel::zum::Robot::" + op + "]"; }
// The exception type tells the stages apart: logic_error for the wrong mode, invalid_argument for
// a bad value, runtime_error once the request has gone out and failed.
std::string ModeError(const std::string& op) {
  return "logic_error: " + Tag(op) + " Robot is not in an applicable control mode";
}
std::string SizeError(const std::string& op, const std::string& arg) {
  return "invalid_argument: " + Tag(op) + " Size of input vector [" + arg + "] does not match robot DoF";
}
std::string RangeError(const std::string& op, const std::string& arg) {
  return "invalid_argument: " + Tag(op) + " Input parameter [" + arg + "] contains value outside the valid range";
}
// One text serves a refusal by the robot, a negative reply and a mismatched reply, so the caller
// cannot tell them apart.
std::string DeliveryError(const std::string& op) {
  return "runtime_error: " + Tag(op) + " Failed to deliver the request";
}

TEST(RobotSettings, JointSettingsChecksAndWire) {
  Bench b;
  b.Enable();
  const auto info = b.robot.info();
  ASSERT_EQ(info.DoF, 7u);
  // The nominal stiffness is also the upper bound, and the bound itself is allowed. Half a unit
  // more on joint 2 is enough for k_over to be refused.
  const std::vector<double> k_nom = info.K_q_nom;
  std::vector<double> k_over = k_nom;
  k_over[2] += 0.5;
  // Contains 0.3 and 0.8, the two ends of the damping range, so an accepted call shows that both
  // ends are inclusive.
  const std::vector<double> z_ok{0.3, 0.8, 0.5, 0.5, 0.5, 0.5, 0.7};
  std::vector<double> z_bad = z_ok;
  z_bad[3] = 0.81;
  // Six values are one too few for this arm, which gives the size errors. The 100.0 in `seven`
  // lies below the nominal stiffness of each joint.
  const std::vector<double> six(6, 0.5), seven(7, 100.0);
  // The torque variants start from the robot's own limits and change a single joint, so that joint
  // alone can cause the refusal.
  std::vector<double> tau_neg = info.tau_max;
  tau_neg[6] = -0.1;
  std::vector<double> tau_over = info.tau_max;
  tau_over[0] += 0.01;
  const Mode rt = Mode::RT_JOINT_IMPEDANCE, nrt = Mode::NRT_JOINT_IMPEDANCE;
  const std::string ji = "SetJointImpedance", is = "SetJointInertiaScale", ct = "SetMaxContactTorque";

  RunCases(b, {
      // The mode is tested first, even with wrong sizes.
      {"joint impedance in IDLE", Mode::IDLE, [&](Robot& r) { r.SetJointImpedance(six, six); }, ModeError(ji)},
      {"inertia scale in IDLE", Mode::IDLE, [&](Robot& r) { r.SetJointInertiaScale(six); }, ModeError(is)},
      {"contact torque in IDLE", Mode::IDLE, [&](Robot& r) { r.SetMaxContactTorque(six); }, ModeError(ct)},
      // An empty Z_q is 0.7 on every joint.
      {"nominal stiffness, default damping", rt, [&](Robot& r) { r.SetJointImpedance(k_nom, {}); }, "none", 71, {},
       Floats({k_nom, std::vector<double>(7, 0.7)})},
      {"damping at both ends", nrt, [&](Robot& r) { r.SetJointImpedance(seven, z_ok); }, "none", 71, {},
       Floats({seven, z_ok})},
      {"K_q short", rt, [&](Robot& r) { r.SetJointImpedance(six, six); }, SizeError(ji, "K_q")},
      {"Z_q short after a right K_q", rt, [&](Robot& r) { r.SetJointImpedance(seven, six); }, SizeError(ji, "Z_q")},
      {"K_q above nominal", rt, [&](Robot& r) { r.SetJointImpedance(k_over, z_ok); }, RangeError(ji, "K_q")},
      {"K_q negative", rt, [&](Robot& r) { r.SetJointImpedance({-1, 0, 0, 0, 0, 0, 0}, {}); }, RangeError(ji, "K_q")},
      {"K_q not a number", rt, [&](Robot& r) { r.SetJointImpedance({kNaN, 0, 0, 0, 0, 0, 0}, {}); },
       RangeError(ji, "K_q")},
      {"Z_q 0.81", rt, [&](Robot& r) { r.SetJointImpedance(seven, z_bad); }, RangeError(ji, "Z_q")},
      // Joint by joint: the damping of joint 3 fails before the stiffness of joint 4.
      {"pairwise order", rt,
       [&](Robot& r) {
         // Joint 3 has damping 0.81 and joint 4 has stiffness 1e9. Checking all of K_q before Z_q
         // would report K_q here; the expected Z_q error proves that each joint's pair is checked
         // together.
         std::vector<double> k = seven;
         k[4] = 1e9;
         r.SetJointImpedance(k, z_bad);
       },
       RangeError(ji, "Z_q")},
      {"inertia scale at both ends", rt,
       [&](Robot& r) { r.SetJointInertiaScale({0.75, 1.0, 0.8, 0.9, 1.0, 0.75, 0.8}); }, "none", 75, {},
       Floats({{0.75, 1.0, 0.8, 0.9, 1.0, 0.75, 0.8}})},
      {"inertia scale 0.7499", rt, [&](Robot& r) { r.SetJointInertiaScale({1, 1, 1, 1, 1, 1, 0.7499}); },
       RangeError(is, "inertia_scales")},
      {"inertia scale 1.0001", nrt, [&](Robot& r) { r.SetJointInertiaScale({1.0001, 1, 1, 1, 1, 1, 1}); },
       RangeError(is, "inertia_scales")},
      {"inertia scale short", nrt, [&](Robot& r) { r.SetJointInertiaScale(six); }, SizeError(is, "inertia_scales")},
      {"contact torque at the limits", nrt, [&](Robot& r) { r.SetMaxContactTorque(info.tau_max); }, "none", 76, {},
       Floats({info.tau_max})},
      {"contact torque negative", nrt, [&](Robot& r) { r.SetMaxContactTorque(tau_neg); },
       RangeError(ct, "max_torques")},
      {"contact torque above the limit", nrt, [&](Robot& r) { r.SetMaxContactTorque(tau_over); },
       RangeError(ct, "max_torques")},
      {"contact torque long", nrt, [&](Robot& r) { r.SetMaxContactTorque(std::vector<double>(8, 1.0)); },
       SizeError(ct, "max_torques")},
      // Cartesian settings are refused here by the mode check.
      {"Cartesian impedance in joint impedance", rt,
       [&](Robot& r) { r.SetCartesianImpedance(info.K_x_nom, {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}); },
       ModeError("SetCartesianImpedance")},
      {"force frame with a bad root in joint impedance", rt,
       [&](Robot& r) { r.SetForceControlFrame(static_cast<CoordType>(2), {0, 0, 0, 1, 0, 0, 0}); },
       ModeError("SetForceControlFrame")},
  });
  // The robot holds what was accepted last.
  const auto s = b.sim.core().Settings();
  // Exact comparison works although the values crossed the wire as floats, because 100.0 has an
  // exact float form. The same holds for 0.75 below, while the torque limit is narrowed to float
  // on both sides first.
  EXPECT_EQ(s.K_q, seven);
  EXPECT_EQ(s.max_torques.size(), 7u);
  EXPECT_FLOAT_EQ(static_cast<float>(s.max_torques[0]), static_cast<float>(info.tau_max[0]));
  EXPECT_DOUBLE_EQ(s.inertia_scales[5], 0.75);
}

TEST(RobotSettings, CartesianSettingsChecksAndWire) {
  Bench b;
  b.Enable();
  const auto info = b.robot.info();
  // Cartesian values are arrays of six, so the compiler fixes their length and no size error is
  // possible. Only the null-space posture, a vector, has a size row in this test.
  const std::array<double, 6> k_nom = info.K_x_nom, z_low{0.3, 0.3, 0.3, 0.3, 0.3, 0.3},
                              z_high{0.8, 0.8, 0.8, 0.8, 0.8, 0.8};
  // Each variant spoils one element of an otherwise accepted array, at differing positions, so a
  // check that looked only at the first element would be caught.
  std::array<double, 6> z_029 = z_low, z_081 = z_high, k_over = k_nom, k_nan = k_nom;
  z_029[4] = 0.29;
  z_081[0] = 0.81;
  k_over[5] += 1.0;
  k_nan[0] = kNaN;
  // `mid` puts each joint halfway between its limits, which is valid on any model. `beyond`
  // differs only in the last joint, 0.01 under its minimum.
  std::vector<double> mid(7), beyond(7);
  for (std::size_t i = 0; i < 7; ++i) mid[i] = 0.5 * (info.q_min[i] + info.q_max[i]);
  beyond = mid;
  beyond[6] = info.q_min[6] - 0.01;
  // The last four values form a quaternion of length one, which the robot accepts as a rotation.
  // An all-zero one is refused in the delivery test.
  const std::array<double, 7> frame{0.01, 0.02, 0.03, 0.0, 0.0, 0.0, 1.0};
  // The rows are spread over these three modes. A range error in the third one also shows that the
  // mode check let the call through.
  const Mode rt = Mode::RT_CARTESIAN_MOTION_FORCE, nrt = Mode::NRT_CARTESIAN_MOTION_FORCE,
             sp = Mode::NRT_SUPER_PRIMITIVE;
  const std::string ci = "SetCartesianImpedance", mw = "SetMaxContactWrench", np = "SetNullSpacePosture",
                    no = "SetNullSpaceObjectives", fa = "SetForceControlAxis", ff = "SetForceControlFrame";
  // These parameters are single numbers, so the message says "is outside" where RangeError, meant
  // for vectors, says "contains value outside".
  auto objectives_error = [&](const std::string& arg) {
    return "invalid_argument: " + Tag(no) + " Input parameter [" + arg + "] is outside the valid range";
  };

  RunCases(b, {
      {"Cartesian impedance in IDLE", Mode::IDLE, [&](Robot& r) { r.SetCartesianImpedance(k_nom, z_low); },
       ModeError(ci)},
      {"max wrench in joint impedance", Mode::RT_JOINT_IMPEDANCE,
       [&](Robot& r) { r.SetMaxContactWrench({-1, 0, 0, 0, 0, 0}); }, ModeError(mw)},
      {"joint impedance in a Cartesian mode, wrong sizes", rt,
       [&](Robot& r) { r.SetJointImpedance({1, 2}, {0.5}); }, ModeError("SetJointImpedance")},
      {"nominal stiffness, damping 0.3", rt, [&](Robot& r) { r.SetCartesianImpedance(k_nom, z_low); }, "none", 70,
       {}, Floats({Vec(k_nom), Vec(z_low)})},
      {"damping 0.8", nrt, [&](Robot& r) { r.SetCartesianImpedance(k_nom, z_high); }, "none", 70, {},
       Floats({Vec(k_nom), Vec(z_high)})},
      {"damping 0.29", rt, [&](Robot& r) { r.SetCartesianImpedance(k_nom, z_029); }, RangeError(ci, "Z_x")},
      {"damping 0.81", rt, [&](Robot& r) { r.SetCartesianImpedance(k_nom, z_081); }, RangeError(ci, "Z_x")},
      {"stiffness above nominal", rt, [&](Robot& r) { r.SetCartesianImpedance(k_over, z_low); },
       RangeError(ci, "K_x")},
      {"stiffness not a number", rt, [&](Robot& r) { r.SetCartesianImpedance(k_nan, z_low); },
       RangeError(ci, "K_x")},
      // Pair by pair: Z_x[0] fails before K_x[1].
      {"pairwise order", rt,
       [&](Robot& r) {
         // Both K_x[1] and Z_x[0] are out of range. The reported name reveals which was looked at
         // first.
         std::array<double, 6> k = k_nom;
         k[1] = 1e9;
         r.SetCartesianImpedance(k, z_081);
       },
       RangeError(ci, "Z_x")},
      {"max wrench zeros", rt, [&](Robot& r) { r.SetMaxContactWrench({0, 0, 0, 0, 0, 0}); }, "none", 72, {},
       Floats({{0, 0, 0, 0, 0, 0}})},
      {"max wrench -0.001", sp, [&](Robot& r) { r.SetMaxContactWrench({10, 10, -0.001, 1, 1, 1}); },
       "invalid_argument: " + Tag(mw) + " Input parameter [max_wrench] contains negative value"},
      {"max wrench not a number", sp, [&](Robot& r) { r.SetMaxContactWrench({10, 10, 10, 1, 1, kNaN}); },
       "invalid_argument: " + Tag(mw) + " Input parameter [max_wrench] contains negative value"},
      {"null-space posture", sp, [&](Robot& r) { r.SetNullSpacePosture(mid); }, "none", 73, {}, Floats({mid})},
      {"null-space posture short", rt, [&](Robot& r) { r.SetNullSpacePosture({0, 0}); },
       SizeError(np, "ref_positions")},
      {"null-space posture beyond a limit", rt, [&](Robot& r) { r.SetNullSpacePosture(beyond); },
       RangeError(np, "ref_positions")},
      {"objectives low ends", rt, [&](Robot& r) { r.SetNullSpaceObjectives(0, 0, 0.1); }, "none", 74, {},
       Floats({{0, 0, 0.1}})},
      {"objectives high ends", rt, [&](Robot& r) { r.SetNullSpaceObjectives(1, 1, 1); }, "none", 74, {},
       Floats({{1, 1, 1}})},
      {"tracking 0.05", rt, [&](Robot& r) { r.SetNullSpaceObjectives(0.5, 0.5, 0.05); },
       objectives_error("ref_positions_tracking")},
      {"angular 1.1", rt, [&](Robot& r) { r.SetNullSpaceObjectives(0.5, 1.1, 0.5); },
       objectives_error("angular_manipulability")},
      {"all out of range", rt, [&](Robot& r) { r.SetNullSpaceObjectives(-1, 2, 0); },
       objectives_error("linear_manipulability")},
      {"force axes, limits at both ends", rt,
       [&](Robot& r) { r.SetForceControlAxis({true, false, true, false, false, true}, {0.005, 2.0, 0.1}); }, "none",
       80, {1, 0, 1, 0, 0, 1}, Floats({{0.005, 2.0, 0.1}})},
      {"force axes, 0.004", rt, [&](Robot& r) { r.SetForceControlAxis({}, {0.004, 1, 1}); },
       RangeError(fa, "max_linear_vel")},
      {"force axes, 2.001", rt, [&](Robot& r) { r.SetForceControlAxis({}, {1, 1, 2.001}); },
       RangeError(fa, "max_linear_vel")},
      {"force frame in the TCP", rt, [&](Robot& r) { r.SetForceControlFrame(CoordType::TCP, frame); }, "none", 81,
       {}, Floats({Vec(frame)}), {"TCP"}},
      {"force frame in the world", nrt, [&](Robot& r) { r.SetForceControlFrame(CoordType::WORLD, frame); }, "none",
       81, {}, Floats({Vec(frame)}), {"WORLD"}},
      {"force frame with root 2", nrt,
       [&](Robot& r) { r.SetForceControlFrame(static_cast<CoordType>(2), frame); },
       "invalid_argument: " + Tag(ff) + " Input parameter [root_coord] is invalid"},
      {"inertia scale in a Cartesian mode", nrt,
       [&](Robot& r) { r.SetJointInertiaScale(std::vector<double>(7, 1.0)); }, ModeError("SetJointInertiaScale")},
  });
  // Reads back the last accepted row of each setting: the world frame came after the TCP one,
  // damping 0.8 after 0.3, and objectives of 1 after the low ends. 0.8 has no exact float form,
  // hence the float comparison.
  const auto s = b.sim.core().Settings();
  EXPECT_EQ(s.force_frame_root, "WORLD");
  EXPECT_EQ(s.force_axes, (std::array<bool, 6>{true, false, true, false, false, true}));
  EXPECT_FLOAT_EQ(static_cast<float>(s.Z_x[0]), 0.8f);
  EXPECT_EQ(s.null_space_objectives, (std::array<double, 3>{1, 1, 1}));
}

TEST(RobotSettings, RefusalsAndLostRepliesAreDeliveryFailures) {
  Bench b;
  b.Enable();
  // Needed first, since in another mode the calls below would stop at the mode check and never be
  // sent.
  b.Switch(Mode::RT_CARTESIAN_MOTION_FORCE);
  // The robot refuses a frame whose rotation is no rotation.
  EXPECT_EQ(Thrown([&] { b.robot.SetForceControlFrame(CoordType::TCP, {0, 0, 0, 0, 0, 0, 0}); }),
            DeliveryError("SetForceControlFrame"));
  // The recorded request shows that the client let the zero quaternion pass and that the refusal
  // came from the robot.
  EXPECT_EQ(b.Last().id, 81);
  EXPECT_EQ(b.sim.core().Settings().force_frame_root, "WORLD") << "nothing applied";
  // A negative reply and a reply for another procedure.
  b.sim.InjectReplyFault({ReplyFaultKind::kFailure, false, 70, 1, 0});
  // The arguments are valid, so the injected reply is the only thing that can make this call fail.
  EXPECT_EQ(Thrown([&] { b.robot.SetCartesianImpedance(b.robot.info().K_x_nom, {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}); }),
            DeliveryError("SetCartesianImpedance"));
  // 74 is the id under which the null-space objectives travel. A reply that carries another id
  // counts as no delivery.
  b.sim.InjectReplyFault({ReplyFaultKind::kWrongId, false, 74, 1, 0});
  EXPECT_EQ(Thrown([&] { b.robot.SetNullSpaceObjectives(0.5, 0.5, 0.5); }), DeliveryError("SetNullSpaceObjectives"));
  // The same calls go through once the robot answers again.
  EXPECT_EQ(Thrown([&] { b.robot.SetNullSpaceObjectives(0.5, 0.5, 0.5); }), "none");
}

// The nominal joint stiffness covers the model's own arm joints; a joint
// the table has no value for fails the range check instead of being read
// out of range.
TEST(RobotSettings, JointStiffnessBoundsCoverExactlyTheKnownJoints) {
  {
    Bench b("Lyra7", 0, 8);  // one arm joint more than the model's table
    b.Enable();
    ASSERT_EQ(b.robot.info().DoF, 8u);
    // Eight joints but seven nominal values, so joint 7 has no bound to be compared with.
    ASSERT_EQ(b.robot.info().K_q_nom.size(), 7u);
    b.Switch(Mode::RT_JOINT_IMPEDANCE);
    const std::size_t before = b.Count();
    // 100.0 is within the bounds of the seven known joints, which leaves the joint without a value
    // as the cause of the error.
    EXPECT_EQ(Thrown([&] { b.robot.SetJointImpedance(std::vector<double>(8, 100.0), {}); }),
              RangeError("SetJointImpedance", "K_q"));
    EXPECT_EQ(b.Count(), before);
  }
  {
    Bench b("Lyra7", 1, 7);  // an external axis in front: no upper bound there
    b.Enable();
    ASSERT_EQ(b.robot.info().K_q_nom.size(), 8u);
    EXPECT_TRUE(std::isinf(b.robot.info().K_q_nom[0]));
    b.Switch(Mode::RT_JOINT_IMPEDANCE);
    // The external axis takes 50000 because its bound is infinite. The others sit exactly on their
    // nominal values, which is still accepted.
    std::vector<double> k{50000, 6000, 6000, 4200, 4200, 1500, 1500, 1500};
    EXPECT_EQ(Thrown([&] { b.robot.SetJointImpedance(k, {}); }), "none");
    EXPECT_EQ(b.sim.core().Settings().K_q, k);
    // One above the 6000 of the first arm joint. The refusal shows that the arm's bounds have
    // moved up one place behind the external axis.
    k[1] = 6001;
    EXPECT_EQ(Thrown([&] { b.robot.SetJointImpedance(k, {}); }), RangeError("SetJointImpedance", "K_q"));
    // An infinite stiffness passes the client's bound but no robot takes it.
    k[0] = std::numeric_limits<double>::infinity();
    // Puts the arm joint back on its bound, so the infinite value is the only unusual one left
    // when the robot refuses.
    k[1] = 6000;
    EXPECT_EQ(Thrown([&] { b.robot.SetJointImpedance(k, {}); }), DeliveryError("SetJointImpedance"));
  }
}

// A six-joint arm of a seven-joint model: one nominal stiffness per joint,
// each a bound of its own joint.
TEST(RobotSettings, SixJointArmHasOneNominalStiffnessPerJoint) {
  Bench b("Lyra7", 0, 6);
  b.Enable();
  const auto info = b.robot.info();
  ASSERT_EQ(info.DoF, 6u);
  ASSERT_EQ(info.K_q_nom.size(), info.DoF);
  EXPECT_EQ(info.K_q_nom, (std::vector<double>{6000, 6000, 4200, 4200, 1500, 1500}));
  b.Switch(Mode::RT_JOINT_IMPEDANCE);
  std::vector<double> k = info.K_q_nom;
  EXPECT_EQ(Thrown([&] { b.robot.SetJointImpedance(k, {}); }), "none");
  EXPECT_EQ(b.sim.core().Settings().K_q, k);
  // Raises one joint at a time while the others stay on their bounds. For i = 4 that is 1501
  // against 1500; a bound taken from joint 3, 4200, would let it pass.
  for (std::size_t i = 0; i < k.size(); ++i) {
    std::vector<double> over = k;
    over[i] += 1.0;
    const std::size_t before = b.Count();
    EXPECT_EQ(Thrown([&] { b.robot.SetJointImpedance(over, {}); }), RangeError("SetJointImpedance", "K_q"))
        << "joint " << i;
    EXPECT_EQ(b.Count(), before) << "joint " << i;
  }
}

// --- the Cartesian mode over the wire --------------------------------------------------

// Streams `pose` and `wrench` at about 1 kHz for `duration`; a timeliness
// report (this machine may stall) skips one cycle.
void Stream(Robot& robot, const std::array<double, 7>& pose, const std::array<double, 6>& wrench,
            std::chrono::milliseconds duration) {
  // The schedule advances from the planned time, not from the current one, so a late cycle is
  // caught up and delays do not add up. A duration of 1500 ms therefore gives 1500 commands.
  auto next = std::chrono::steady_clock::now();
  const auto end = next + duration;
  while (next < end) {
    // Only runtime_error is swallowed. A wrong mode or a bad argument throws a logic_error type,
    // which passes through and fails the test.
    try {
      robot.StreamCartesianMotionForce(pose, wrench, {}, {});
    } catch (const std::runtime_error&) {
    }
    next += 1ms;
    std::this_thread::sleep_until(next);
  }
}

// Three phases share one bench: pressing into the floor by stiffness, pressing with a set force,
// and moving freely once the floor is gone. Each starts from where the one before left the arm.
TEST(RobotSettings, CartesianModeMeetsTheWall) {
  Bench b;
  b.Enable();
  b.Switch(Mode::RT_CARTESIAN_MOTION_FORCE);
  // The stiffness is set explicitly because the expected depth is worked out from this 4000.
  b.robot.SetCartesianImpedance({4000, 4000, 4000, 1000, 1000, 1000}, {0.7, 0.7, 0.7, 0.7, 0.7, 0.7});
  const auto start = b.robot.states().tcp_pose;
  const Eigen::Vector3d p0(start[0], start[1], start[2]);
  const Eigen::Vector3d down(0, 0, -1);
  // A floor 1 cm below the TCP.
  WallConfig wall;
  wall.enabled = true;
  wall.point = {p0.x(), p0.y(), p0.z() - 0.01};
  wall.normal = {0, 0, 1};
  wall.stiffness = 16000;
  wall.damping = 150;
  // The TCP is still 1 cm clear of the floor at this moment, so contact starts only when the
  // target moves down.
  b.sim.core().SetWall(wall);

  // A target 2 cm into the floor: the TCP stops on it where the two springs
  // balance, 4000 * (0.02 - d) = 16000 * d, d = 4 mm.
  std::array<double, 7> target = start;
  // 3 cm below the start is 2 cm below the floor surface.
  target[2] = p0.z() - 0.03;
  Stream(b.robot, target, {}, 1500ms);
  auto s = b.robot.states();
  // Measured downwards from the floor surface, so a positive value means that the TCP has sunk in.
  const double depth = (p0.z() - 0.01) - s.tcp_pose[2];
  EXPECT_NEAR(depth, 0.004, 0.0005);
  // Eigen's constructor takes w first, and so does the pose: element 3 is w.
  const Eigen::Quaterniond r(s.tcp_pose[3], s.tcp_pose[4], s.tcp_pose[5], s.tcp_pose[6]);
  // The floor pushes up along world z with 16000 * depth, about 64 N at 4 mm. The transposed
  // rotation brings that force into the TCP frame. Using the measured depth keeps a small position
  // error from counting a second time.
  const Eigen::Vector3d f_tcp = r.normalized().toRotationMatrix().transpose() * Eigen::Vector3d(0, 0, 16000 * depth);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(s.ext_wrench_in_tcp[static_cast<std::size_t>(i)], f_tcp(i), 1.5) << i;
    EXPECT_NEAR(s.ft_sensor_raw[static_cast<std::size_t>(i)], f_tcp(i), 1.5) << i;
  }
  EXPECT_NEAR(s.ext_wrench_in_world[2], 16000 * depth, 1.5);

  // Force control along world z: back at the start pose, pressing down with
  // 10 N (and no faster than 5 cm/s).
  b.robot.SetForceControlFrame(CoordType::WORLD, {0, 0, 0, 1, 0, 0, 0});
  // Only z is force-controlled; x and y still follow the pose. The 0.05 limit for z is what the
  // last phase measures.
  b.robot.SetForceControlAxis({false, false, true, false, false, false}, {0.05, 0.05, 0.05});
  // The pose lies 1 cm above the floor, yet the TCP is expected to stay in contact, because z now
  // follows the force and not the position.
  Stream(b.robot, start, {0, 0, -10, 0, 0, 0}, 1500ms);
  s = b.robot.states();
  // The command is -10 and the reading +10: the command presses down, the measured wrench is the
  // floor pushing back.
  EXPECT_NEAR(s.ext_wrench_in_world[2], 10.0, 0.5);
  EXPECT_NEAR(s.tcp_pose[0], p0.x(), 0.001);
  EXPECT_NEAR(s.tcp_pose[1], p0.y(), 0.001);
  // 10 N on a floor of 16000 gives a depth of 0.625 mm.
  EXPECT_NEAR(s.tcp_pose[2], p0.z() - 0.01 - 10.0 / 16000, 0.0003);

  // Without the floor the force-controlled axis moves at its velocity limit.
  b.sim.core().SetWall(WallConfig{});
  double fastest = 0.0;
  auto next = std::chrono::steady_clock::now();
  // A loop of its own, because the velocity has to be read after each command. 300 cycles last
  // about 0.3 s, around 1.5 cm of travel at the limit.
  for (int i = 0; i < 300; ++i) {
    try {
      b.robot.StreamCartesianMotionForce(start, {0, 0, -10, 0, 0, 0}, {}, {});
    } catch (const std::runtime_error&) {
    }
    // Downward motion has a negative velocity, so the magnitude is taken. Keeping the peak means
    // that a single reading above the limit is enough to fail.
    fastest = std::max(fastest, std::fabs(b.robot.states().tcp_velocity[2]));
    next += 1ms;
    std::this_thread::sleep_until(next);
  }
  // The lower bound shows that the axis really gets close to its 0.05 limit, the upper one that it
  // stays there within 2 mm/s.
  EXPECT_GT(fastest, 0.04);
  EXPECT_LT(fastest, 0.05 + 0.002);
  b.robot.Stop();
}

}  // namespace
