// The simulated robot's stored settings: joint and Cartesian impedance,
// contact limits, null space and force control (procedures
// SetCartesianImpedance to SetForceControlFrame), and the flags of
// LockExternalAxes, SyncWithPositioner and SetPassiveForceControl. Each
// procedure is refused outside the modes in which the robot accepts it, and
// for a wrong count or a value outside its range; an accepted one replaces
// the stored values as a whole. Plain data; RobotCore's mutex guards it, and
// RobotCore raises the event of a refusal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim_types.h"

namespace korvel {
namespace sim {

class SettingsStore {
 public:
  // The robot's fixed figures the defaults and the ranges derive from
  // (limits: one value per joint, external axes first). Power-on: nominal
  // stiffness, damping ratio 0.7, no wrench or torque cap, no
  // force-controlled axis.
  void Init(int model_index, int dof_e, int dof_m, const std::vector<double>& q_min,
            const std::vector<double>& q_max, const std::vector<double>& tau_max);

  // Whether `id` is one of the procedures served here.
  static bool Serves(uint16_t id);
  // Applies one of them in control mode `ctrl_mode`; false, with the
  // refusal's reason in `why`, when the robot refuses it.
  bool Apply(const RecordedRequest& request, uint16_t ctrl_mode, std::string& why);

  // Everything but the joint impedance (see k_q(), z_q()).
  const ImpedanceSettings& impedance() const { return settings_; }
  // The settings as the robot reports them.
  ImpedanceSettings Snapshot() const;
  // Joint impedance (one stiffness and damping ratio per joint).
  const std::vector<double>& k_q() const { return k_q_; }
  const std::vector<double>& z_q() const { return z_q_; }

  bool external_axes_locked() const { return external_axes_locked_; }
  bool synced_with_positioner() const { return synced_with_positioner_; }
  bool passive_force_control() const { return passive_force_control_; }

 private:
  bool ApplyImpedance(const RecordedRequest& request, uint16_t ctrl_mode, std::string& why);

  int dof_e_ = 0;
  int model_index_ = 0;
  std::vector<double> q_min_, q_max_, tau_max_;
  ImpedanceSettings settings_;
  std::vector<double> k_q_, z_q_;
  std::vector<double> k_q_nom_;  // highest joint stiffness accepted (arm joints)
  bool external_axes_locked_ = false;
  bool synced_with_positioner_ = false;
  bool passive_force_control_ = false;
};

}  // namespace sim
}  // namespace korvel
