// The simulated robot's stored settings (settings_store.h).
#include "sim/settings_store.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "sim/ctrl_modes.h"
#include "zum/robot_types.h"
#include "zum/wire/protocol.h"

namespace korvel {
namespace sim {

using namespace modes;
using zum_wire::Id;
using zum_wire::Procedure;

namespace {

using zum_wire::kMaxDampingRatio;
using zum_wire::kMinDampingRatio;
constexpr double kDefaultDamping = 0.7;

// Nominal Cartesian stiffness of a model (3 linear N/m, 3 angular Nm/rad).
// A model without one of its own takes the standard arm's.
std::array<double, 6> NominalCartesianStiffness(int model_index) {
  std::array<double, 6> k{};
  // A false return means the model has no values of its own, which is what triggers the fallback.
  if (!zum_wire::NominalCartesianStiffness(model_index, k)) {
    zum_wire::NominalCartesianStiffness(zum_wire::kModelIndexLyra7, k);
  }
  return k;
}

// The nominal joint stiffness: external axes 10000, the arm joints the
// model's set (a model without a set of its own takes the standard arm's).
std::vector<double> NominalJointStiffness(int model_index, int dof_e, int dof_m) {
  const std::vector<double>* set = zum_wire::NominalJointStiffnessSet(model_index);
  if (set == nullptr) set = &zum::kJointStiffNomA;
  std::vector<double> arm = *set;
  // The padding loop below reads arm.back(), which needs at least one element.
  if (arm.empty()) arm.push_back(1500.0);
  while (static_cast<int>(arm.size()) < dof_m) arm.push_back(arm.back());
  // Cuts a set longer than the arm; a shorter one has already been padded with its last value, so
  // {3000, 1500} for four joints becomes {3000, 1500, 1500, 1500}.
  arm.resize(static_cast<size_t>(dof_m));
  std::vector<double> k(static_cast<size_t>(dof_e), 10000.0);
  // External axes come first, the order that ApplyImpedance relies on when it compares a joint
  // index with dof_e_.
  k.insert(k.end(), arm.begin(), arm.end());
  return k;
}

// The impedance procedures served here.
bool IsImpedanceProcedure(uint16_t id) {
  // Serves answers from this list while ApplyImpedance has its own switch, so a new impedance
  // procedure needs a case in both.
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
  // The bounds are narrowed to float because 0.8f is about 0.800000012, which would fail against
  // the double 0.8. NaN and infinities are refused by the isfinite test.
  return std::isfinite(x) && x >= static_cast<float>(lo) && x <= static_cast<float>(hi);
}

}  // namespace

// Sets the limits that later requests are checked against and the power-on settings. The joint
// count is taken from q_min, so q_max and tau_max need at least as many entries, and dof_e + dof_m
// should equal it for the stiffness list to match.
void SettingsStore::Init(int model_index, int dof_e, int dof_m, const std::vector<double>& q_min,
                         const std::vector<double>& q_max, const std::vector<double>& tau_max) {
  model_index_ = model_index;
  dof_e_ = dof_e;
  q_min_ = q_min;
  q_max_ = q_max;
  tau_max_ = tau_max;
  const auto n = q_min.size();
  k_q_ = NominalJointStiffness(model_index, dof_e, dof_m);
  z_q_.assign(n, kDefaultDamping);
  // k_q_ changes with SetJointImpedance, while this copy stays as the ceiling for the arm joints.
  k_q_nom_ = k_q_;  // the power-on joint stiffness is the nominal one

  ImpedanceSettings& s = settings_;
  // Starts from a fresh value so nothing from an earlier Init remains. K_q and Z_q are not filled
  // here, because Snapshot supplies them from k_q_ and z_q_.
  s = ImpedanceSettings();
  s.inertia_scales.assign(n, 1.0);
  s.max_torques = tau_max_;
  s.K_x = NominalCartesianStiffness(model_index_);
  s.Z_x.fill(kDefaultDamping);
  // Infinity stands for no wrench limit, and SetMaxContactWrench accepts it too.
  s.max_wrench.fill(std::numeric_limits<double>::infinity());
  s.null_space_posture.resize(n);
  // The middle of each joint's range: limits of -2 and 3 give 0.5.
  for (size_t i = 0; i < n; ++i) s.null_space_posture[i] = 0.5 * (q_min_[i] + q_max_[i]);
  s.null_space_objectives = {{0.0, 0.0, 0.5}};
  s.force_axes.fill(false);
  s.max_linear_vel = {{0.5, 0.5, 0.5}};
  s.force_frame_root = "WORLD";
  // Position first, then a quaternion with its scalar part at index 3, so this is the identity
  // pose.
  s.force_frame_pose = {{0, 0, 0, 1, 0, 0, 0}};
}

bool SettingsStore::Serves(uint16_t id) {
  switch (static_cast<Procedure>(id)) {
    case Procedure::LockExternalAxes:
    case Procedure::SyncWithPositioner:
    case Procedure::SetPassiveForceControl:
      return true;
    default:
      return IsImpedanceProcedure(id);
  }
}

// Handles the three on/off settings through a pointer to the chosen member and passes every other
// id to ApplyImpedance. On false, `why` holds the reason and no setting has changed.
bool SettingsStore::Apply(const RecordedRequest& request, uint16_t ctrl_mode, std::string& why) {
  bool* flag = nullptr;
  bool idle_only = false;
  switch (static_cast<Procedure>(request.id)) {
    case Procedure::LockExternalAxes:
      flag = &external_axes_locked_;
      idle_only = true;
      break;
    case Procedure::SyncWithPositioner:
      flag = &synced_with_positioner_;
      break;
    case Procedure::SetPassiveForceControl:
      flag = &passive_force_control_;
      idle_only = true;
      break;
    default:
      return ApplyImpedance(request, ctrl_mode, why);
  }
  // The size is tested first, so ints[0] is read only when it exists. A malformed flag is reported
  // ahead of a wrong mode.
  if (request.ints.size() != 1 || (request.ints[0] != 0 && request.ints[0] != 1)) {
    why = "expects one flag (1 or 0)";
    return false;
  }
  if (idle_only && ctrl_mode != kIdle) {
    why = "only in IDLE";
    return false;
  }
  *flag = request.ints[0] == 1;
  return true;
}

// Checks the control mode, then the argument counts, then every value, and stores only after all
// of them pass. A refused request therefore leaves the previous settings whole; keep this order
// when adding a case.
bool SettingsStore::ApplyImpedance(const RecordedRequest& request, uint16_t ctrl_mode, std::string& why) {
  const uint16_t id = request.id;
  const auto n = q_min_.size();
  const std::vector<float>& f = request.floats;

  // Splits the procedures in two: these three need a joint impedance mode, and any other id is
  // held to the Cartesian modes.
  const bool joint_setting = id == Id(Procedure::SetJointImpedance) || id == Id(Procedure::SetJointInertiaScale) ||
                             id == Id(Procedure::SetMaxContactTorque);
  if (joint_setting && !IsJointImpedanceMode(ctrl_mode)) {
    why = "only in RT_JOINT_IMPEDANCE or NRT_JOINT_IMPEDANCE";
    return false;
  }
  if (!joint_setting && !IsCartesianMode(ctrl_mode)) {
    why = "only in RT_CARTESIAN_MOTION_FORCE, NRT_CARTESIAN_MOTION_FORCE or NRT_SUPER_PRIMITIVE";
    return false;
  }
  // Must pass before a case indexes its arguments, since the loops below do no bounds checks of
  // their own.
  auto count = [&](size_t floats, size_t ints, size_t strings, const char* what) {
    if (f.size() == floats && request.ints.size() == ints && request.strings.size() == strings) return true;
    why = std::string("expects ") + what;
    return false;
  };
  auto out_of_range = [&](const char* what) {
    why = std::string(what) + " outside the valid range";
  };

  switch (static_cast<Procedure>(id)) {
    case Procedure::SetCartesianImpedance: {  // K_x(6) then Z_x(6)
      if (!count(12, 0, 0, "6 stiffness values and 6 damping ratios")) return false;
      const std::array<double, 6> k_nom = NominalCartesianStiffness(model_index_);
      // Checking and storing are separate loops: if value 5 is bad, values 0 to 4 must not have
      // been stored already.
      for (size_t i = 0; i < 6; ++i) {
        if (!InRange(f[i], 0.0, k_nom[i])) { out_of_range("Cartesian stiffness"); return false; }
        if (!InRange(f[6 + i], kMinDampingRatio, kMaxDampingRatio)) { out_of_range("damping ratio"); return false; }
      }
      for (size_t i = 0; i < 6; ++i) {
        settings_.K_x[i] = f[i];
        settings_.Z_x[i] = f[6 + i];
      }
      break;
    }
    case Procedure::SetJointImpedance: {  // K_q(DoF) then Z_q(DoF)
      if (!count(2 * n, 0, 0, "stiffness and damping ratio for every joint")) return false;
      // With dof_e_ = 1, joint 0 is bounded only by the largest float and joint 1 onwards by its
      // own nominal stiffness. The damping ratio of joint i sits n places after its stiffness.
      for (size_t i = 0; i < n; ++i) {
        // External axes take any finite stiffness; arm joints up to nominal.
        const double k_max = static_cast<int>(i) < dof_e_ ? std::numeric_limits<float>::max() : k_q_nom_[i];
        if (!InRange(f[i], 0.0, k_max)) { out_of_range("joint stiffness"); return false; }
        if (!InRange(f[n + i], kMinDampingRatio, kMaxDampingRatio)) { out_of_range("damping ratio"); return false; }
      }
      for (size_t i = 0; i < n; ++i) {
        k_q_[i] = f[i];
        z_q_[i] = f[n + i];
      }
      break;
    }
    case Procedure::SetMaxContactWrench: {  // TCP axes
      if (!count(6, 0, 0, "6 wrench limits")) return false;
      for (float x : f) {
        // Written as a negated comparison so that NaN fails as well; InRange is not used because
        // it would refuse infinity, the value for no limit.
        if (!(x >= 0.0f)) { out_of_range("wrench limit"); return false; }
      }
      for (size_t i = 0; i < 6; ++i) settings_.max_wrench[i] = f[i];
      break;
    }
    case Procedure::SetNullSpacePosture: {
      if (!count(n, 0, 0, "one reference position per joint")) return false;
      for (size_t i = 0; i < n; ++i) {
        // The limits are compared as floats, so a stored position can pass the double limit by a
        // rounding step.
        if (!InRange(f[i], q_min_[i], q_max_[i])) { out_of_range("reference position"); return false; }
      }
      settings_.null_space_posture.assign(f.begin(), f.end());
      break;
    }
    case Procedure::SetNullSpaceObjectives: {
      if (!count(3, 0, 0, "3 weights")) return false;
      // The third weight has a floor of 0.1, so unlike the other two it cannot be turned off.
      if (!InRange(f[0], 0.0, 1.0) || !InRange(f[1], 0.0, 1.0) || !InRange(f[2], 0.1, 1.0)) {
        out_of_range("null-space weight");
        return false;
      }
      for (size_t i = 0; i < 3; ++i) settings_.null_space_objectives[i] = f[i];
      break;
    }
    case Procedure::SetJointInertiaScale: {
      if (!count(n, 0, 0, "one inertia scale per joint")) return false;
      for (float x : f) {
        if (!InRange(x, 0.75, 1.0)) { out_of_range("inertia scale"); return false; }
      }
      settings_.inertia_scales.assign(f.begin(), f.end());
      break;
    }
    case Procedure::SetMaxContactTorque: {
      if (!count(n, 0, 0, "one torque limit per joint")) return false;
      for (size_t i = 0; i < n; ++i) {
        // The ceiling is the joint's own tau_max_, which is also the power-on value.
        if (!InRange(f[i], 0.0, tau_max_[i])) { out_of_range("torque limit"); return false; }
      }
      settings_.max_torques.assign(f.begin(), f.end());
      break;
    }
    case Procedure::SetForceControlAxis: {  // 6 flags, 3 velocity limits
      if (!count(3, 6, 0, "6 axis flags and 3 velocity limits")) return false;
      // Flags and velocities are both checked before either is stored, so the two parts change
      // together.
      for (int32_t flag : request.ints) {
        if (flag != 0 && flag != 1) { why = "axis flags are 1 or 0"; return false; }
      }
      for (float x : f) {
        if (!InRange(x, 0.005, 2.0)) { out_of_range("velocity limit"); return false; }
      }
      for (size_t i = 0; i < 6; ++i) settings_.force_axes[i] = request.ints[i] == 1;
      for (size_t i = 0; i < 3; ++i) settings_.max_linear_vel[i] = f[i];
      break;
    }
    case Procedure::SetForceControlFrame: {  // root, pose in the root
      if (!count(7, 0, 1, "a root frame and a pose of 7 values")) return false;
      const std::string& root = request.strings[0];
      if (root != "WORLD" && root != "TCP") { why = "the root frame is WORLD or TCP"; return false; }
      double qn = 0.0;
      bool finite = true;
      for (size_t i = 0; i < 7; ++i) finite = finite && std::isfinite(f[i]);
      // Sums the squares of the quaternion part only. In double, the square of any finite float
      // stays finite.
      for (size_t i = 3; i < 7; ++i) qn += static_cast<double>(f[i]) * f[i];
      // The bound is on the squared length, so a quaternion no longer than 0.001 is refused and
      // the division below never meets a zero norm.
      if (!finite || !(qn > 1e-6)) { why = "the pose is not a valid pose"; return false; }
      const double norm = std::sqrt(qn);
      settings_.force_frame_root = root;
      for (size_t i = 0; i < 3; ++i) settings_.force_frame_pose[i] = f[i];
      // Scales the quaternion to unit length, so the client need not: (2, 0, 0, 0) has qn = 4 and
      // norm = 2 and is stored as (1, 0, 0, 0).
      for (size_t i = 3; i < 7; ++i) settings_.force_frame_pose[i] = f[i] / norm;
      break;
    }
    default:
      // An id outside the list gets here only in a Cartesian mode; in other modes the mode check
      // above has already refused it.
      why = "unknown procedure";
      return false;
  }
  return true;
}

// Returns a copy with the joint stiffness and damping merged in, so later requests do not alter
// what the caller holds.
ImpedanceSettings SettingsStore::Snapshot() const {
  ImpedanceSettings s = settings_;
  s.K_q = k_q_;
  s.Z_q = z_q_;
  return s;
}

}  // namespace sim
}  // namespace korvel
