// The simulated robot's settings requests: joint and Cartesian impedance,
// contact limits, null space and force control (procedures
// SetCartesianImpedance to SetForceControlFrame). Each is refused outside the modes in which the robot accepts it, and
// for a wrong count or a value outside its range; an accepted request
// replaces the stored values as a whole.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "sim/ctrl_modes.h"
#include "sim/robot_core.h"
#include "zum/robot_types.h"
#include "zum/wire/protocol.h"

namespace korvel {
namespace sim {

using namespace modes;
using zum_wire::Procedure;

namespace {

// Both ends are floats so that they compare exactly with the values of a request.
constexpr float kMinDamping = 0.3f;
constexpr float kMaxDamping = 0.8f;
constexpr double kDefaultDamping = 0.7;

// Nominal Cartesian stiffness of a model (3 linear N/m, 3 angular Nm/rad).
// A model without one of its own takes the standard arm's.
std::array<double, 6> NominalCartesianStiffness(int model_index) {
  // The fallback fills the same array, so an unknown model index still gives usable upper bounds
  // for SetCartesianImpedance.
  std::array<double, 6> k{};
  if (!zum_wire::NominalCartesianStiffness(model_index, k)) {
    zum_wire::NominalCartesianStiffness(zum_wire::kModelIndexLyra7, k);
  }
  return k;
}

// The procedures served here.
bool IsSettingsProcedure(uint16_t id) {
  // This list and the switch in HandleSettingsRequestLocked must name the same procedures. One
  // missing here is never served; one missing there goes through the mode check and is then
  // reported as not handled.
  switch (static_cast<Procedure>(id)) {
    case Procedure::SetCartesianImpedance:
    case Procedure::SetJointImpedance:
    case Procedure::SetMaxContactWrench:
    case Procedure::SetNullSpacePosture:
    case Procedure::SetNullSpaceObjectives:
    case Procedure::SetJointInertiaScale:
    case Procedure::SetMaxContactTorque:
    case Procedure::SetForceControlAxis:
    case Procedure::SetForceControlFrame:
      return true;
    default:
      return false;
  }
}

// Inclusive range test in the request's own precision: the client converts
// each bound-valued double to the nearest float, so 0.8 arrives as 0.8f.
bool InRange(float x, double lo, double hi) {
  // Rounding the bounds to float matters because 0.8f is slightly above 0.8 in double and would
  // fail at the upper end. NaN and infinity are refused whatever the bounds.
  return std::isfinite(x) && x >= static_cast<float>(lo) && x <= static_cast<float>(hi);
}

}  // namespace

// Changes no state, so that Settings() can also use it before anything has been stored. K_q and
// Z_q are not set here; they live in k_q_ and z_q_.
ImpedanceSettings RobotCore::DefaultSettingsLocked() const {
  ImpedanceSettings s;
  const auto n = static_cast<size_t>(dof_);
  s.inertia_scales.assign(n, 1.0);
  s.max_torques = tau_max_;
  s.K_x = NominalCartesianStiffness(model_index_);
  s.Z_x.fill(kDefaultDamping);
  // Infinity stands for no contact limit until a request sets one.
  s.max_wrench.fill(std::numeric_limits<double>::infinity());
  s.null_space_posture.resize(n);
  // The middle of each joint's range: limits of -2 and 3 rad give 0.5.
  for (size_t i = 0; i < n; ++i) s.null_space_posture[i] = 0.5 * (q_min_[i] + q_max_[i]);
  s.null_space_objectives = {{0.0, 0.0, 0.5}};
  s.force_axes.fill(false);
  s.max_linear_vel = {{0.5, 0.5, 0.5}};
  s.force_frame_root = "WORLD";
  // Position zero and the identity rotation, with the quaternion's w first.
  s.force_frame_pose = {{0, 0, 0, 1, 0, 0, 0}};
  return s;
}

// Runs once, before the first settings request is applied. The order matters for k_q_nom_: it is
// the ceiling for later joint stiffness, and if it were taken after a request had lowered k_q_,
// the old stiffness could not be set again.
void RobotCore::InitSettingsLocked() {
  if (settings_ready_) return;
  settings_ready_ = true;
  settings_ = DefaultSettingsLocked();
  k_q_nom_ = k_q_;  // the power-on joint stiffness is the nominal one
}

// True means the request was dealt with, whether accepted or refused; false leaves it to other
// handlers. Each case checks all its values before storing the first, so a refusal halfway through
// a list cannot leave a mixture of old and new settings.
bool RobotCore::HandleSettingsRequestLocked(const RecordedRequest& request, Reply& reply) {
  const uint16_t id = request.id;
  if (!IsSettingsProcedure(id)) return false;
  InitSettingsLocked();
  const auto n = static_cast<size_t>(dof_);
  const std::vector<float>& f = request.floats;

  // The ids listed here need a joint impedance mode; every other procedure served needs a
  // Cartesian one. A procedure added to IsSettingsProcedure falls under the Cartesian rule unless
  // its id is added here.
  const bool joint_setting = id == 71 || id == 75 || id == 76;
  if (joint_setting && !IsJointImpedanceMode(ctrl_mode_)) {
    RefuseLocked(request, "only in RT_JOINT_IMPEDANCE or NRT_JOINT_IMPEDANCE");
    return true;
  }
  if (!joint_setting && !IsCartesianMode(ctrl_mode_)) {
    RefuseLocked(request,
                 "only in RT_CARTESIAN_MOTION_FORCE, NRT_CARTESIAN_MOTION_FORCE or NRT_SUPER_PRIMITIVE");
    return true;
  }
  // Must pass before a case indexes into the request, as the loops below rely on these exact
  // sizes. Lists that a procedure does not use must be empty.
  auto count = [&](size_t floats, size_t ints, size_t strings, const char* what) {
    if (f.size() == floats && request.ints.size() == ints && request.strings.size() == strings) return true;
    RefuseLocked(request, std::string("expects ") + what);
    return false;
  };
  auto out_of_range = [&](const char* what) {
    RefuseLocked(request, std::string(what) + " outside the valid range");
  };

  switch (static_cast<Procedure>(id)) {
    case Procedure::SetCartesianImpedance: {  // K_x(6) then Z_x(6)
      if (!count(12, 0, 0, "6 stiffness values and 6 damping ratios")) return true;
      // The nominal stiffness is the upper bound on each axis, so a request can soften the arm but
      // not stiffen it beyond nominal. Zero is allowed.
      const std::array<double, 6> k_nom = NominalCartesianStiffness(model_index_);
      for (size_t i = 0; i < 6; ++i) {
        if (!InRange(f[i], 0.0, k_nom[i])) { out_of_range("Cartesian stiffness"); return true; }
        if (!InRange(f[6 + i], kMinDamping, kMaxDamping)) { out_of_range("damping ratio"); return true; }
      }
      for (size_t i = 0; i < 6; ++i) {
        settings_.K_x[i] = f[i];
        settings_.Z_x[i] = f[6 + i];
      }
      break;
    }
    case Procedure::SetJointImpedance: {  // K_q(DoF) then Z_q(DoF)
      // The first n values are stiffness, the next n damping: with 7 joints, joint 2 uses elements
      // 2 and 9.
      if (!count(2 * n, 0, 0, "stiffness and damping ratio for every joint")) return true;
      for (size_t i = 0; i < n; ++i) {
        // External axes take any finite stiffness; arm joints up to nominal.
        const double k_max = static_cast<int>(i) < dof_e_ ? std::numeric_limits<float>::max() : k_q_nom_[i];
        if (!InRange(f[i], 0.0, k_max)) { out_of_range("joint stiffness"); return true; }
        if (!InRange(f[n + i], kMinDamping, kMaxDamping)) { out_of_range("damping ratio"); return true; }
      }
      for (size_t i = 0; i < n; ++i) {
        // Stored in the robot's own gains, not in settings_, which is why Settings() copies them
        // in separately.
        k_q_[i] = f[i];
        z_q_[i] = f[n + i];
      }
      break;
    }
    case Procedure::SetMaxContactWrench: {  // TCP axes
      if (!count(6, 0, 0, "6 wrench limits")) return true;
      for (float x : f) {
        // InRange is not used here because it refuses infinity, which is a valid way to lift a
        // limit again. The negated comparison still refuses NaN.
        if (!(x >= 0.0f)) { out_of_range("wrench limit"); return true; }
      }
      for (size_t i = 0; i < 6; ++i) settings_.max_wrench[i] = f[i];
      break;
    }
    case Procedure::SetNullSpacePosture: {
      if (!count(n, 0, 0, "one reference position per joint")) return true;
      for (size_t i = 0; i < n; ++i) {
        if (!InRange(f[i], q_min_[i], q_max_[i])) { out_of_range("reference position"); return true; }
      }
      settings_.null_space_posture.assign(f.begin(), f.end());
      break;
    }
    case Procedure::SetNullSpaceObjectives: {
      if (!count(3, 0, 0, "3 weights")) return true;
      // The third weight has a floor of 0.1, so it cannot be switched off as the other two can.
      if (!InRange(f[0], 0.0, 1.0) || !InRange(f[1], 0.0, 1.0) || !InRange(f[2], 0.1, 1.0)) {
        out_of_range("null-space weight");
        return true;
      }
      for (size_t i = 0; i < 3; ++i) settings_.null_space_objectives[i] = f[i];
      break;
    }
    case Procedure::SetJointInertiaScale: {
      if (!count(n, 0, 0, "one inertia scale per joint")) return true;
      for (float x : f) {
        if (!InRange(x, 0.75, 1.0)) { out_of_range("inertia scale"); return true; }
      }
      settings_.inertia_scales.assign(f.begin(), f.end());
      break;
    }
    case Procedure::SetMaxContactTorque: {
      if (!count(n, 0, 0, "one torque limit per joint")) return true;
      for (size_t i = 0; i < n; ++i) {
        // The robot's own torque limits are the ceiling, and also the default, so a request can
        // only keep or lower them.
        if (!InRange(f[i], 0.0, tau_max_[i])) { out_of_range("torque limit"); return true; }
      }
      settings_.max_torques.assign(f.begin(), f.end());
      break;
    }
    case Procedure::SetForceControlAxis: {  // 6 flags, 3 velocity limits
      if (!count(3, 6, 0, "6 axis flags and 3 velocity limits")) return true;
      for (int32_t flag : request.ints) {
        // Anything but 0 and 1 is refused rather than read as true, so the comparison with 1 below
        // loses nothing.
        if (flag != 0 && flag != 1) { RefuseLocked(request, "axis flags are 1 or 0"); return true; }
      }
      for (float x : f) {
        // The velocity limits are checked for all three directions, even where the axis flag is 0.
        if (!InRange(x, 0.005, 2.0)) { out_of_range("velocity limit"); return true; }
      }
      for (size_t i = 0; i < 6; ++i) settings_.force_axes[i] = request.ints[i] == 1;
      for (size_t i = 0; i < 3; ++i) settings_.max_linear_vel[i] = f[i];
      break;
    }
    case Procedure::SetForceControlFrame: {  // root, pose in the root
      if (!count(7, 0, 1, "a root frame and a pose of 7 values")) return true;
      const std::string& root = request.strings[0];
      if (root != "WORLD" && root != "TCP") { RefuseLocked(request, "the root frame is WORLD or TCP"); return true; }
      double qn = 0.0;
      bool finite = true;
      for (size_t i = 0; i < 7; ++i) finite = finite && std::isfinite(f[i]);
      for (size_t i = 3; i < 7; ++i) qn += static_cast<double>(f[i]) * f[i];
      // The norm is a divisor below, so a quaternion near zero must be refused first. The separate
      // finite flag also covers the position, which qn does not include.
      if (!finite || !(qn > 1e-6)) { RefuseLocked(request, "the pose is not a valid pose"); return true; }
      const double norm = std::sqrt(qn);
      settings_.force_frame_root = root;
      for (size_t i = 0; i < 3; ++i) settings_.force_frame_pose[i] = f[i];
      // Any non-zero length is accepted and scaled to a unit quaternion: (2, 0, 0, 0) has qn 4 and
      // norm 2 and is stored as (1, 0, 0, 0). The position is stored unscaled.
      for (size_t i = 3; i < 7; ++i) settings_.force_frame_pose[i] = f[i] / norm;
      break;
    }
    // Reached only by a procedure that IsSettingsProcedure lists without a case here.
    default:
      return false;
  }
  reply.success = true;
  return true;
}

ImpedanceSettings RobotCore::Settings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // This method is const and cannot run InitSettingsLocked, so before the first settings request
  // it builds the defaults afresh. The gains in use are then filled in, in both cases.
  ImpedanceSettings s = settings_ready_ ? settings_ : DefaultSettingsLocked();
  s.K_q = k_q_;
  s.Z_q = z_q_;
  return s;
}

}  // namespace sim
}  // namespace korvel
