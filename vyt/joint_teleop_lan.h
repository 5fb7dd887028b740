// korvel::vyt::JointTeleopLAN: joint-space teleoperation of robot pairs that
// are reached from this host. Within a pair each robot follows the other
// robot's joint positions through a low joint impedance, so moving one arm by
// hand moves the other and each arm feels the other's contact.
//
// Use: construct (connects every robot), Init (brings every robot up),
// SyncPose for every pair, Start (real-time mode, one 1 ms task per pair),
// Activate per pair, tuning calls, Stop. After Stop the sequence starts
// again with Init. All operations must be called from one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vyt/constants.h"
#include "vyt/detail/controller_friends.h"
#include "vyt/value_types.h"
#include "zum/robot.h"

namespace korvel {
namespace vyt {

class JointTeleopLAN {
 public:
  // Connects to every robot of `robot_pairs_sn` (first, second serial
  // number per pair) over the interfaces of `network_interface_whitelist`
  // (dotted-quad IPv4 addresses; empty: any). Both robots of a pair must
  // have the same number of joints. A robot that another controller or
  // client of this process drives is refused (std::logic_error "... Robot
  // [<sn>] is already driven by another controller in this process") before
  // it is connected to. Failures are re-tagged
  // "[korvel::vyt::JointTeleopLAN]": std::invalid_argument,
  // std::logic_error or std::runtime_error.
  JointTeleopLAN(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
                 const std::vector<std::string>& network_interface_whitelist = {});
  // Stops the loop if it still runs, and then the robots it drove (out of
  // their real-time mode); a robot that cannot be stopped is logged. Never
  // throws.
  virtual ~JointTeleopLAN();

  JointTeleopLAN(const JointTeleopLAN&) = delete;
  JointTeleopLAN& operator=(const JointTeleopLAN&) = delete;

  // Brings every robot up: waits for the e-stop release and for automatic
  // mode (without limit, a warning per second), clears a fault, enables,
  // waits until operational, zeroes the force-torque sensors. Each robot's
  // initial target is the other robot's current joint position. On a
  // running teleoperation it first stops it as Stop does (logged once at
  // warn), so that SyncPose and Start are needed again; a loop left idle
  // after a failing step is ended first.
  // Interrupted by the caller (Ctrl-C in Python), it stops every robot and
  // lets the interrupt go on.
  void Init();

  // Moves pair `idx` to a common pose: with `sync_positions` empty the
  // second robot moves to the first one's joint positions, otherwise both
  // move to `sync_positions` (rad, DoF values; NaN or infinite values are
  // refused with std::invalid_argument before any robot moves). Blocks until
  // both report the target reached; ends with std::runtime_error at once
  // when a robot refuses the target or reports it cannot reach it, faults,
  // or has its e-stop pressed. Interrupted by the caller (Ctrl-C in Python),
  // it stops both robots and lets the interrupt go on.
  void SyncPose(uint32_t idx, const std::vector<double>& sync_positions = {});

  // Switches every robot to RT_JOINT_IMPEDANCE with the default impedance
  // and starts one 1 ms task per pair. Needs Init and every pair synced;
  // refused with std::logic_error while the loop runs (Stop first).
  // Blocks at least 4 s.
  //
  // Faults while running: a robot whose state samples stop for longer than
  // korvel::vyt_client::kStaleSampleBoundNs (50 ms) halts every pair as a
  // failing step does (no further command, logged once naming the robot);
  // nothing moves again until Init, SyncPose and Start. A coupled target
  // further from its robot than 90 % of its joint velocity limit covers in
  // 50 ms is never streamed: the pair holds where it is and is deactivated
  // (logged), as the velocity guard does.
  void Start();

  // Ends teleoperation: clears the flags, sets every robot to IDLE (every
  // robot is tried, also after a failure of an earlier one), stops the
  // loop, and then throws the first failure, unchanged.
  void Stop();

  // Couples (true) or uncouples (false) the two robots of pair `idx`.
  void Activate(uint32_t idx, bool activated);

  // Keeps the first robot of pair `idx` from being pulled closer than
  // `zone_degrees` to its joint limits; 0 switches the soft limit off.
  void SetSoftLimit(uint32_t idx, double zone_degrees);

  // Joint stiffness of both robots of pair `idx` as ratios [0, 1] of each
  // robot's nominal stiffness, and damping ratios `Z_q`. Needs Start.
  void SetJointImpedance(uint32_t idx, const std::vector<double>& K_q_ratio,
                         const std::vector<double>& Z_q = kDefaultJointDampingRatio);

  // Per joint (enabled, apparent inertia): the external joint torque divided
  // by the value is fed forward as the joint's acceleration. Enabled values
  // must be positive and finite.
  void SetInertiaShaping(uint32_t idx,
                         const std::vector<std::pair<bool, double>>& shaped_joint_inertia);

  // Queries (any state; robot order: first, second).
  std::pair<korvel::zum::RobotStates, korvel::zum::RobotStates> robot_states(uint32_t idx) const;
  std::size_t DoF(uint32_t idx) const;
  std::pair<bool, bool> fault(uint32_t idx) const;
  bool any_fault() const;
  // True while no teleoperation runs: before Start, after Stop or Init, and
  // once the loop halted on a failure (every pair halts with it); false from
  // Start on.
  bool stopped(uint32_t idx) const;
  std::pair<std::array<bool, kIOPorts>, std::array<bool, kIOPorts>> digital_inputs(
      uint32_t idx) const;
  std::pair<std::shared_ptr<korvel::zum::Robot>, std::shared_ptr<korvel::zum::Robot>> instances(
      uint32_t idx) const;
  // Per pair: for each robot that reports a fault, whether ClearFault
  // cleared it within `timeout_sec`; true for a robot without fault.
  std::vector<std::pair<bool, bool>> ClearFault(uint32_t timeout_sec = 30);

  class Impl;

 private:
  friend struct detail::TestSeam<JointTeleopLAN>;
  friend struct Diagnostics<JointTeleopLAN>;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyt
}  // namespace korvel
