/*
 * Finds the first reason why a group of robots' samples cannot be used, and words it for the log
 * or the caller. ViewOf wraps a real-time record without copying its arrays, CheckRobotSamples
 * runs its passes over such views and returns one SampleFault, and SampleHaltText turns that fault
 * into text. The checks build no strings; formatting happens only in SampleHaltText. The passes
 * depend on their order, since the value pass reads through pointers that only the length pass has
 * checked.
 */
#include "vyt_client/sample_check.h"

#include <cmath>
#include <cstdio>

#include "vyt_client/fault_guards.h"

namespace korvel {
namespace vyt_client {

namespace {

constexpr std::size_t kPoseValues = 7;
constexpr std::size_t kCartesianValues = 6;

bool IsJointField(SampleField f) noexcept {
  return f == SampleField::kLinkPosition || f == SampleField::kLinkVelocity || f == SampleField::kTorqueExt;
}

bool IsPose(SampleField f) noexcept { return f == SampleField::kTcpPose || f == SampleField::kFlangePose; }

// The values a field must hold: DoF joint values, or its fixed size.
std::size_t Expected(SampleField f, std::size_t dof) noexcept {
  if (IsJointField(f)) return dof;
  return IsPose(f) ? kPoseValues : kCartesianValues;
}

// Mode, wanted mode and operational flag are copied for every kind of fault, because the mode
// mismatch text also needs the operational flag. Field, index, count and value are left for the
// caller to fill in where they apply.
SampleFault Fault(SampleFaultKind kind, int robot, const RobotUnderCheck& r) noexcept {
  SampleFault f;
  f.kind = kind;
  f.robot = robot;
  f.mode = r.sample.mode;
  f.wanted = r.needs.mode;
  f.operational = r.sample.operational;
  return f;
}

// Runs one of the two status checks over all robots, chosen by `mode`, and reports the lowest
// failing index. `out` is written only when it returns true.
bool CheckStatus(const RobotUnderCheck* robots, std::size_t count, bool mode, SampleFault& out) noexcept {
  for (std::size_t k = 0; k < count; ++k) {
    const RobotUnderCheck& r = robots[k];
    const bool bad = mode ? r.sample.mode != r.needs.mode : !r.sample.operational;
    if (bad) {
      out = Fault(mode ? SampleFaultKind::kModeMismatch : SampleFaultKind::kNotOperational, static_cast<int>(k), r);
      return true;
    }
  }
  return false;
}

// The lengths of the fields `r` needs (`values` false), or their values.
bool CheckFields(const RobotUnderCheck& r, int robot, bool values, SampleFault& out) noexcept {
  for (std::size_t i = 0; i < kSampleFieldCount; ++i) {
    const auto field = static_cast<SampleField>(i);
    if ((r.needs.fields & FieldBit(field)) == 0) continue;
    const SampleView::Values& v = r.sample.fields[i];
    const std::size_t expected = Expected(field, r.needs.dof);
    if (!values) {
      // A joint field must hold the robot's DoF values, and no more than a
      // record can hold; a field the record lacks counts as empty.
      const std::size_t n = v.data ? v.n : 0;
      // The length must match exactly, so too many values are refused as well as too few. With a
      // DoF of 7, a record holding 6 link positions gives count 6 and expected 7. The second
      // condition catches a DoF that is too large even if the count agrees with it.
      if (n != expected || expected > korvel::zum::kRtMaxJoints) {
        out = Fault(SampleFaultKind::kShortSample, robot, r);
        out.field = field;
        out.count = n;
        out.expected = expected;
        return true;
      }
      continue;
    }
    // Reads `expected` values without testing the pointer or the length, so it relies on an
    // earlier call with `values` false having passed for this robot.
    for (std::size_t j = 0; j < expected; ++j) {
      if (!std::isfinite(v.data[j])) {
        out = Fault(SampleFaultKind::kNotFinite, robot, r);
        out.field = field;
        out.index = static_cast<int>(j);
        out.value = v.data[j];
        return true;
      }
    }
    // Comes after the finite check, so a NaN in the quaternion is reported as kNotFinite and not
    // as a bad rotation. A rotation is checked only for a pose whose bit is also set in
    // needs.fields, since other fields were skipped above.
    if (IsPose(field) && (r.needs.rotations & FieldBit(field)) != 0 &&
        !korvel::zum::IsUnitQuaternion(v.data[3], v.data[4], v.data[5], v.data[6])) {
      out = Fault(SampleFaultKind::kNoRotation, robot, r);
      out.field = field;
      // The norm is kept for the message: components 0.5, 0.5, 0, 0 give about 0.7071.
      out.value = std::sqrt(v.data[3] * v.data[3] + v.data[4] * v.data[4] + v.data[5] * v.data[5] +
                            v.data[6] * v.data[6]);
      return true;
    }
  }
  return false;
}

}  // namespace

const char* SampleFieldName(SampleField f) noexcept {
  switch (f) {
    case SampleField::kLinkPosition:
      return "link_position";
    case SampleField::kLinkVelocity:
      return "link_velocity";
    case SampleField::kTorqueExt:
      return "torque_ext";
    case SampleField::kTcpPose:
      return "tcp_pose";
    case SampleField::kFlangePose:
      return "flange_pose";
    case SampleField::kTcpVelocity:
      return "tcp_velocity";
    case SampleField::kExtWrenchInWorld:
      return "ext_wrench_in_world";
  }
  // Reached only for a value outside the enumerators handled above. The switch has no default, so
  // a compiler can warn when a new field is not named here.
  return "?";
}

// The view points into `r`, which must outlive it and stay unchanged while it is checked. Joint
// fields carry the count the record states, the others the full size of their array.
SampleView ViewOf(const korvel::zum::RtRobotStates& r) noexcept {
  SampleView v;
  v.mode = r.mode;
  v.operational = r.operational;
  auto set = [&v](SampleField f, const double* data, std::size_t n) {
    v.fields[static_cast<std::size_t>(f)] = {data, n};
  };
  set(SampleField::kLinkPosition, r.link_position.data(), r.n_link_position);
  set(SampleField::kLinkVelocity, r.link_velocity.data(), r.n_link_velocity);
  set(SampleField::kTorqueExt, r.torque_ext.data(), r.n_torque_ext);
  set(SampleField::kTcpPose, r.tcp_pose.data(), r.tcp_pose.size());
  set(SampleField::kFlangePose, r.flange_pose.data(), r.flange_pose.size());
  set(SampleField::kTcpVelocity, r.tcp_velocity.data(), r.tcp_velocity.size());
  set(SampleField::kExtWrenchInWorld, r.ext_wrench_in_world.data(), r.ext_wrench_in_world.size());
  return v;
}

SampleFault CheckRobotSamples(const RobotUnderCheck* robots, std::size_t count, StatusOrder order) noexcept {
  SampleFault f;
  const bool mode_first = order == StatusOrder::kModeFirst;
  // Each status check covers all robots before the other starts. With kModeFirst, if robot 0 is
  // not operational and robot 1 is in the wrong mode, robot 1's mismatch is reported.
  if (CheckStatus(robots, count, mode_first, f) || CheckStatus(robots, count, !mode_first, f)) return f;
  // All lengths are checked before any value, so a short field on robot 1 is reported ahead of a
  // NaN on robot 0.
  for (const bool values : {false, true}) {
    for (std::size_t k = 0; k < count; ++k) {
      if (CheckFields(robots[k], static_cast<int>(k), values, f)) return f;
    }
  }
  // No check has written to `f` here, so it is returned as it was default-constructed.
  return f;
}

// Each text starts with a blank because it is appended straight to the tag.
const SampleHaltTexts kStepHaltTexts = {
    " Control mode mismatch, please reinitialize and start again.",
    " One or more robots is not operational, please reinitialize and start again.",
    " Robot states cannot be followed, please reinitialize and start again.",
};
const SampleHaltTexts kTransparentLanHaltTexts = {
    " Control mode mismatch.",
    " One or more robots is not operational.",
    " Robot states cannot be followed.",
};
const SampleHaltTexts kTransparentWanHaltTexts = {
    " Control mode mismatch.",
    " Robots is not operational.",
    " Robot states cannot be followed.",
};

std::string SampleHaltText(const std::string& tag, const SampleHaltTexts& texts, const SampleFault& f,
                           const std::string& sn) {
  const char* field = SampleFieldName(f.field);
  // Holds only the part behind the serial number, which is why the formats begin with "]". The
  // serial is joined as a std::string, so its length cannot use up the buffer; snprintf cuts off a
  // cause that is too long.
  char cause[256];
  switch (f.kind) {
    case SampleFaultKind::kOk:
      return tag;
    case SampleFaultKind::kModeMismatch:
      return tag + texts.mode_mismatch + ModeMismatchCause(sn, f.mode, f.wanted, f.operational);
    case SampleFaultKind::kNotOperational:
      return tag + texts.not_operational + " Robot [" + sn + "] is not operational";
    case SampleFaultKind::kShortSample:
      // Repeats the limit tested in CheckFields to tell the two causes of kShortSample apart, so
      // the two conditions must change together.
      if (f.expected > korvel::zum::kRtMaxJoints) {
        std::snprintf(cause, sizeof(cause), "] has [%zu] joints, more than the %zu a real-time state record holds",
                      f.expected, korvel::zum::kRtMaxJoints);
      } else {
        std::snprintf(cause, sizeof(cause), "] reports %zu values of [%s] instead of its DoF [%zu]", f.count,
                      field, f.expected);
      }
      break;
    case SampleFaultKind::kNotFinite:
      std::snprintf(cause, sizeof(cause), "] reports [%s] value [%d] %g, which is not finite", field, f.index,
                    f.value);
      break;
    case SampleFaultKind::kNoRotation:
      std::snprintf(cause, sizeof(cause), "] reports a [%s] orientation that is no rotation (quaternion norm %.4f)",
                    field, f.value);
      break;
  }
  // The three kinds that break out of the switch share the `unsound` text; the others have
  // returned already.
  return tag + texts.unsound + " Robot [" + sn + cause;
}

}  // namespace vyt_client
}  // namespace korvel
