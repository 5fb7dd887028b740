// korvel::zum::Robot: Impedance and force-control settings.
//
// Every operation checks, in this order, the robot's current mode, the sizes
// of its DoF-sized vectors and the range of every value (element by element,
// bounds inclusive), and only then sends one request. A value that is not a
// number fails its range check. The bounds come from the robot information
// read at connection; a bound that is missing there (a limit vector shorter
// than DoF) fails the range check rather than being read out of range.
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "zum/robot.h"
#include "zum/wire/protocol.h"
#include "zum/zum_impl/robot_impl.h"

namespace korvel {
namespace zum {

namespace {

using zum_wire::kMaxDampingRatio;
using zum_wire::kMinDampingRatio;
// Checks impedance and force-control values and packs them into the number lists of a general
// request. Each setting builds a short-lived SettingCall around the handle's Impl, which supplies
// the mode, size and range failures with a common error prefix. Accepted values are narrowed to
// float in a fixed order, and SettingCall::Send is the single way out to the robot. The accepted
// values are not stored here.
constexpr double kDefaultDampingRatio = 0.7;
constexpr double kMinInertiaScale = 0.75;
constexpr double kMaxInertiaScale = 1.0;
// Above zero, so reference tracking cannot be switched off entirely, while both manipulability
// weights may be 0.
constexpr double kMinRefTracking = 0.1;
constexpr double kMinForceControlVel = 0.005;  // m/s
constexpr double kMaxForceControlVel = 2.0;    // m/s

using zum_wire::Procedure;


// Inclusive range test that a NaN never passes.
bool InRange(double value, double lo, double hi) { return value >= lo && value <= hi; }

// The i-th entry of a bound vector, or false when the vector has none.
bool BoundAt(const std::vector<double>& bounds, std::size_t i, double& out) {
  // Leaves `out` untouched when the bound is missing. Callers must test the result before they use
  // the value, otherwise they would compare against their 0.0 initialiser.
  if (i >= bounds.size()) return false;
  out = bounds[i];
  return true;
}

// Covers the real-time and non-real-time variants alike; the joint position modes do not qualify.
bool JointImpedanceMode(Mode m) {
  return m == Mode::RT_JOINT_IMPEDANCE || m == Mode::NRT_JOINT_IMPEDANCE;
}

bool CartesianMode(Mode m) {
  return m == Mode::RT_CARTESIAN_MOTION_FORCE || m == Mode::NRT_CARTESIAN_MOTION_FORCE ||
         m == Mode::NRT_SUPER_PRIMITIVE;
}

// Appends rather than replaces, so successive calls lay blocks end to end and their order fixes
// the layout of the request. Range checks run on the doubles beforehand; narrowing may then shift
// a value slightly, as 0.7 becomes about 0.69999999.
void AppendFloats(std::vector<float>& to, const double* from, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) to.push_back(static_cast<float>(from[i]));
}

}  // namespace

// Shared steps of every setting: the mode gate, the DoF size check and the
// delivery.
namespace {

// Ties the steps of one setting to one handle and one error prefix. It holds the Impl by
// reference, so it must not outlive the Robot; each method keeps it as a local.
struct SettingCall {
  Robot::Impl& impl;
  std::string tag;

  // Takes a verdict instead of a mode, because the joint and Cartesian settings accept different
  // sets of modes.
  void RequireMode(bool applicable) const {
    if (!applicable) throw std::logic_error(tag + " Robot is not in an applicable control mode");
  }

  // The size must match exactly, external axes included: with one external axis and seven arm
  // joints, a vector of 7 is refused and 8 is needed. The loops that index by joint rely on this
  // having run first.
  void RequireDoF(const std::vector<double>& v, const char* name) const {
    if (v.size() != impl.robot_info.DoF) {
      throw std::invalid_argument(tag + " Size of input vector [" + name +
                                  "] does not match robot DoF");
    }
  }

  // Marked noreturn because it always throws: code after a failed range check is never reached, so
  // no request follows.
  [[noreturn]] void OutOfRange(const char* name) const {
    throw std::invalid_argument(tag + " Input parameter [" + name +
                                "] contains value outside the valid range");
  }

  // Integers, floats and strings travel in separate lists, and a setting leaves the ones it does
  // not use empty. Any result that IsOk rejects yields the same error, whatever its cause.
  void Send(Procedure procedure, const std::vector<int32_t>& ints, const std::vector<float>& floats,
            const std::vector<std::string>& strings = {}) const {
    if (!IsOk(impl.client->operations_rpc.GeneralCall(zum_wire::Id(procedure), "", ints, floats,
                                                      strings, ""))) {
      throw std::runtime_error(tag + " Failed to deliver the request");
    }
  }
};

}  // namespace

void Robot::SetJointImpedance(const std::vector<double>& K_q, const std::vector<double>& Z_q) {
  const SettingCall call{*impl_, Tag("SetJointImpedance")};
  call.RequireMode(JointImpedanceMode(impl_->mode()));
  const RobotInfo& info = impl_->robot_info;
  // An empty damping vector means 0.7 on every joint.
  const std::vector<double> damping =
      Z_q.empty() ? std::vector<double>(info.DoF, kDefaultDampingRatio) : Z_q;
  // Both sizes are checked before the loop, which indexes both vectors up to DoF. The default
  // damping is built with DoF entries and so passes as well.
  call.RequireDoF(K_q, "K_q");
  call.RequireDoF(damping, "Z_q");
  for (std::size_t i = 0; i < info.DoF; ++i) {
    double k_nom = 0.0;
    // BoundAt comes first so that k_nom is set before it is compared. External axes have an
    // infinite nominal stiffness, so any stiffness from 0 up passes there, but a NaN still fails.
    if (!BoundAt(info.K_q_nom, i, k_nom) || !InRange(K_q[i], 0.0, k_nom)) call.OutOfRange("K_q");
    if (!InRange(damping[i], kMinDampingRatio, kMaxDampingRatio)) call.OutOfRange("Z_q");
  }
  std::vector<float> floats;
  floats.reserve(2 * info.DoF);
  // All stiffnesses come first, then all damping ratios, not pairs per joint: with 7 joints,
  // entries 0 to 6 are K_q and 7 to 13 are Z_q.
  AppendFloats(floats, K_q.data(), K_q.size());
  AppendFloats(floats, damping.data(), damping.size());
  call.Send(Procedure::SetJointImpedance, {}, floats);
}

void Robot::SetJointInertiaScale(const std::vector<double>& inertia_scales) {
  const SettingCall call{*impl_, Tag("SetJointInertiaScale")};
  call.RequireMode(JointImpedanceMode(impl_->mode()));
  call.RequireDoF(inertia_scales, "inertia_scales");
  // The bounds are the same for every joint, so no lookup by index is needed: 0.75 and 1.0 pass,
  // 0.74 fails.
  for (double s : inertia_scales) {
    if (!InRange(s, kMinInertiaScale, kMaxInertiaScale)) call.OutOfRange("inertia_scales");
  }
  std::vector<float> floats;
  AppendFloats(floats, inertia_scales.data(), inertia_scales.size());
  call.Send(Procedure::SetJointInertiaScale, {}, floats);
}

void Robot::SetMaxContactTorque(const std::vector<double>& max_torques) {
  const SettingCall call{*impl_, Tag("SetMaxContactTorque")};
  call.RequireMode(JointImpedanceMode(impl_->mode()));
  call.RequireDoF(max_torques, "max_torques");
  const RobotInfo& info = impl_->robot_info;
  // The size check ties max_torques to DoF but says nothing about info.tau_max, hence the bound
  // lookup for each joint. A limit of 0 is accepted.
  for (std::size_t i = 0; i < max_torques.size(); ++i) {
    double tau_max = 0.0;
    if (!BoundAt(info.tau_max, i, tau_max) || !InRange(max_torques[i], 0.0, tau_max)) {
      call.OutOfRange("max_torques");
    }
  }
  std::vector<float> floats;
  AppendFloats(floats, max_torques.data(), max_torques.size());
  call.Send(Procedure::SetMaxContactTorque, {}, floats);
}

void Robot::SetCartesianImpedance(const std::array<double, 6>& K_x,
                                  const std::array<double, 6>& Z_x) {
  const SettingCall call{*impl_, Tag("SetCartesianImpedance")};
  call.RequireMode(CartesianMode(impl_->mode()));
  const RobotInfo& info = impl_->robot_info;
  for (std::size_t i = 0; i < 6; ++i) {
    // K_x_nom is a fixed array of six, so no bound can be missing here. Stiffness and damping are
    // checked axis by axis: a bad Z_x[0] is reported before a bad K_x[3].
    if (!InRange(K_x[i], 0.0, info.K_x_nom[i])) call.OutOfRange("K_x");
    if (!InRange(Z_x[i], kMinDampingRatio, kMaxDampingRatio)) call.OutOfRange("Z_x");
  }
  std::vector<float> floats;
  floats.reserve(12);
  // Twelve floats: stiffness in entries 0 to 5, damping in 6 to 11. Unlike the joint version,
  // damping has no default and must always be given.
  AppendFloats(floats, K_x.data(), 6);
  AppendFloats(floats, Z_x.data(), 6);
  call.Send(Procedure::SetCartesianImpedance, {}, floats);
}

void Robot::SetMaxContactWrench(const std::array<double, 6>& max_wrench) {
  const SettingCall call{*impl_, Tag("SetMaxContactWrench")};
  call.RequireMode(CartesianMode(impl_->mode()));
  // Only a lower bound applies, and zero is accepted on every axis.
  for (double w : max_wrench) {
    // Written so that a NaN fails as well.
    if (!(w >= 0.0)) {
      throw std::invalid_argument(call.tag + " Input parameter [max_wrench] contains negative value");
    }
  }
  std::vector<float> floats;
  AppendFloats(floats, max_wrench.data(), 6);
  call.Send(Procedure::SetMaxContactWrench, {}, floats);
}

void Robot::SetNullSpacePosture(const std::vector<double>& ref_positions) {
  const SettingCall call{*impl_, Tag("SetNullSpacePosture")};
  call.RequireMode(CartesianMode(impl_->mode()));
  call.RequireDoF(ref_positions, "ref_positions");
  const RobotInfo& info = impl_->robot_info;
  for (std::size_t i = 0; i < ref_positions.size(); ++i) {
    double lo = 0.0, hi = 0.0;
    // The order matters: both limits must be found before the comparison reads them. With limits
    // of -2.0 and 2.0 rad, 2.0 passes and 2.01 fails.
    if (!BoundAt(info.q_min, i, lo) || !BoundAt(info.q_max, i, hi) ||
        !InRange(ref_positions[i], lo, hi)) {
      call.OutOfRange("ref_positions");
    }
  }
  std::vector<float> floats;
  AppendFloats(floats, ref_positions.data(), ref_positions.size());
  call.Send(Procedure::SetNullSpacePosture, {}, floats);
}

void Robot::SetNullSpaceObjectives(double linear_manipulability, double angular_manipulability,
                                   double ref_positions_tracking) {
  const SettingCall call{*impl_, Tag("SetNullSpaceObjectives")};
  call.RequireMode(CartesianMode(impl_->mode()));
  // Shared check for the three scalars, which differ only in their lower bound. Each is tested on
  // its own and their sum is not limited, so 1.0 for all three passes.
  auto check = [&](double value, double lo, const char* name) {
    if (!InRange(value, lo, 1.0)) {
      throw std::invalid_argument(call.tag + " Input parameter [" + name +
                                  "] is outside the valid range");
    }
  };
  check(linear_manipulability, 0.0, "linear_manipulability");
  check(angular_manipulability, 0.0, "angular_manipulability");
  check(ref_positions_tracking, kMinRefTracking, "ref_positions_tracking");
  call.Send(Procedure::SetNullSpaceObjectives, {},
            {static_cast<float>(linear_manipulability), static_cast<float>(angular_manipulability),
             static_cast<float>(ref_positions_tracking)});
}

void Robot::SetForceControlAxis(const std::array<bool, 6>& enabled_axes,
                                const std::array<double, 3>& max_linear_vel) {
  const SettingCall call{*impl_, Tag("SetForceControlAxis")};
  call.RequireMode(CartesianMode(impl_->mode()));
  // All three velocities must be in range, even for an axis that is not enabled; a 0 for an unused
  // axis is refused because the minimum is 0.005 m/s.
  for (double v : max_linear_vel) {
    if (!InRange(v, kMinForceControlVel, kMaxForceControlVel)) call.OutOfRange("max_linear_vel");
  }
  std::vector<int32_t> ints;
  ints.reserve(6);
  // The flags keep their axis order as integers: enabling only the third axis gives 0, 0, 1, 0, 0,
  // 0. There are six flags but only three velocities, as the limits concern linear motion alone.
  for (bool on : enabled_axes) ints.push_back(on ? 1 : 0);
  std::vector<float> floats;
  AppendFloats(floats, max_linear_vel.data(), 3);
  call.Send(Procedure::SetForceControlAxis, ints, floats);
}

void Robot::SetForceControlFrame(CoordType root_coord, const std::array<double, 7>& pose_in_root) {
  const SettingCall call{*impl_, Tag("SetForceControlFrame")};
  call.RequireMode(CartesianMode(impl_->mode()));
  std::string root;
  // The frame is sent as text, so each accepted enumerator needs its own case; any other value
  // throws before a request is built.
  switch (root_coord) {
    case CoordType::WORLD:
      root = "WORLD";
      break;
    case CoordType::TCP:
      root = "TCP";
      break;
    default:
      throw std::invalid_argument(call.tag + " Input parameter [root_coord] is invalid");
  }
  std::vector<float> floats;
  // The pose is forwarded in the order given, position first and then the quaternion from qw. It
  // is not normalised here, so the caller has to supply a unit quaternion.
  AppendFloats(floats, pose_in_root.data(), 7);
  call.Send(Procedure::SetForceControlFrame, {}, floats, {root});
}

}  // namespace zum
}  // namespace korvel
