// korvel::vyt::CartesianTeleopLAN: Cartesian-space teleoperation of robot
// pairs reached from this host. While a pair is coupled each robot is
// commanded to the other robot's TCP pose, with its TCP velocity as
// feed-forward, in RT_CARTESIAN_MOTION_FORCE; the Cartesian impedance makes
// each arm feel the other's contact. The two robots of a pair may have
// different numbers of joints.
//
// Use: construct (connects every robot), Init (brings every robot up),
// SyncPose for every pair, Start (real-time mode, one 1 ms task per pair),
// Activate per pair, tuning calls, Stop. After Stop the sequence starts
// again with Init. All operations must be called from one thread at a time.
//
// Faults: a robot whose state samples stop for longer than 50 ms halts the
// loop as any failing step does (nothing more is streamed to any robot, the
// started and initialized flags are cleared, one error line names the robot
// and the age of its last sample); nothing moves again until Init, SyncPose
// and Start. A target further from a robot's TCP than it may travel in 50
// ms (45 mm or 0.09 rad, see korvel::vyt_client::CartesianTargetJump; e.g.
// the other robot's pose after a stall, or two robots coupled while apart)
// is never streamed: the robot holds at its TCP pose, the pair is uncoupled
// as by the velocity guard and one warning is logged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vyt/detail/controller_friends.h"
#include "vyt/value_types.h"
#include "zum/robot.h"

namespace korvel {
namespace vyt {

// Default Cartesian impedance applied by Start: stiffness as ratios of the
// nominal Cartesian stiffness (three linear, three rotational axes), and
// damping ratios. Shared with the device controller.
constexpr std::array<double, kCartDoF> kDefaultCartStiffnessRatio = {0.1,   0.1,   0.1,
                                                                     0.005, 0.005, 0.005};
constexpr std::array<double, kCartDoF> kDefaultCartDampingRatio = {0.7, 0.7, 0.7,
                                                                   0.7, 0.7, 0.7};

class CartesianTeleopLAN {
 public:
  // Connects to every robot of `robot_pairs_sn` (first, second serial
  // number per pair) over the interfaces of `network_interface_whitelist`
  // (dotted-quad IPv4 addresses; empty: any). Failures are re-tagged
  // "[korvel::vyt::CartesianTeleopLAN]": std::invalid_argument,
  // std::logic_error or std::runtime_error. A robot that another controller
  // of this process drives is refused before connecting (std::logic_error
  // "... Robot [<sn>] is already driven by another controller in this
  // process").
  CartesianTeleopLAN(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
                     const std::vector<std::string>& network_interface_whitelist = {});
  // Stops the loop if it still runs and then, as Stop does, sets every robot
  // to IDLE, so that no robot stays in real-time mode with its command
  // stream frozen. Failures are logged; never throws.
  virtual ~CartesianTeleopLAN();

  CartesianTeleopLAN(const CartesianTeleopLAN&) = delete;
  CartesianTeleopLAN& operator=(const CartesianTeleopLAN&) = delete;

  // Brings every robot up (e-stop, automatic mode, fault, enable,
  // operational, force-torque sensor zeroed, NRT_PRIMITIVE_EXECUTION). Each
  // robot's initial target is the other robot's current TCP pose. On a
  // running teleoperation it first stops it as Stop does (logged once at
  // warn), so that SyncPose and Start are needed again.
  void Init();

  // Moves both robots of pair `idx` to `sync_pose` (x, y, z in m, qw, qx,
  // qy, qz) with "MovePTP" and blocks until both report the target reached.
  // Each robot's target is then its own pose. Needs Init. A NaN or infinite
  // value, or a quaternion that is not of unit length (IsUnitQuaternion), is
  // refused (std::invalid_argument) before any robot moves; a robot
  // that reports the target unreachable ends the wait at once
  // (std::runtime_error "... Robot [<sn>] cannot reach the target: ...").
  // The wait can be interrupted (Ctrl-C from Python): both robots are
  // stopped first.
  void SyncPose(uint32_t idx, const std::array<double, kPoseSize>& sync_pose);

  // Switches every robot to RT_CARTESIAN_MOTION_FORCE with the default
  // impedance and starts one 1 ms task per pair. Needs Init and every pair
  // synced. Blocks at least 4 s. On a started controller it is refused with
  // std::logic_error "... Teleoperation control loop has already started;
  // call Stop before starting it again", the running pairs untouched.
  void Start();

  // Ends teleoperation: clears the flags, sets every robot to IDLE (every
  // robot is tried, also after a failure of an earlier one), stops the
  // loop, and then throws the first failure, unchanged.
  void Stop();

  // Couples (true) or uncouples (false) the two robots of pair `idx` from
  // its next cycle on. Any state.
  void Activate(uint32_t idx, bool activated);

  // Cartesian stiffness of both robots of pair `idx` as ratios [0, 1] of
  // each robot's own nominal stiffness, with damping ratios `Z_x`. Needs
  // Start.
  void SetCartesianImpedance(uint32_t idx, const std::array<double, kCartDoF>& K_x_ratio,
                             const std::array<double, kCartDoF>& Z_x = kDefaultCartDampingRatio);

  // Null-space postures (rad) of the first and second robot of pair `idx`,
  // each clamped into its robot's joint range. Needs Start.
  void SetNullSpacePostures(uint32_t idx,
                            const std::pair<std::vector<double>, std::vector<double>>& ref_positions);

  // Per Cartesian axis (enabled, apparent mass or inertia): the external
  // wrench divided by the value is fed forward as acceleration. Enabled
  // values must be positive and finite. Any state; takes effect within a
  // few cycles.
  void SetInertiaShaping(uint32_t idx,
                         const std::array<std::pair<bool, double>, kCartDoF>& shaped_cart_inertia);

  // Queries (any state; robot order: first, second).
  std::pair<korvel::zum::RobotStates, korvel::zum::RobotStates> robot_states(uint32_t idx) const;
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
  friend struct detail::TestSeam<CartesianTeleopLAN>;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyt
}  // namespace korvel
