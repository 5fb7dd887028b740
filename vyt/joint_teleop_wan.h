// korvel::vyt::JointTeleopWAN: joint-space teleoperation of one local robot
// with one remote robot that another process drives, across a wide-area
// link. Both processes run the same class; `is_tcp_server` of the network
// settings only decides which side listens and which side connects.
//
// Each side sends its robot's joint positions and velocities to the other
// every 1 ms once it has started; while the coupling is activated, each
// robot follows the other's joint positions through a low joint impedance.
// Activate on either side switches the coupling on or off on both sides.
//
// Use on each side: construct, Init, SyncPose, Start, Activate(true) on one
// side, tuning calls, Stop. A side counts as connected after more than 50
// peer messages, so SyncPose(true) waits until the other side has started:
// the usual order is that one side syncs without the peer and starts, then
// the other side syncs with the peer and starts.
// All operations must be called from one thread at a time.
//
// Faults (each step checks before it commands the robot):
//   - the robot's state samples stop for more than 50 ms: the step halts as
//     a failing step does (no further command, logged once at error with
//     the robot's serial number and the samples' age, the coupling switched
//     off on both sides); nothing moves until Init, SyncPose, Start again;
//   - the robot's own sample is not in RT_JOINT_IMPEDANCE or not
//     operational, or its joint positions, velocities or external torques
//     do not hold DoF finite values: the step halts as above, logged once
//     naming the robot and the field, before anything is computed from the
//     sample or sent to the peer;
//   - the peer's messages stop for more than 250 ms (the link stalls, the
//     peer process is gone): the robot holds where its targets are, the
//     coupling is switched off on both sides (logged once per stall), and
//     only an activation couples again once messages come back; the peer's
//     velocity is followed only while its newest message is at most 50 ms
//     old;
//   - a coupled cycle whose target lies further from the robot's position
//     than the robot travels in 50 ms at 90 % of its joint velocity limit,
//     whose velocity exceeds 90 % of that limit, or whose peer values are
//     not finite: the coupling is switched off as by the velocity guard
//     (logged once) and the robot holds at its last sound targets;
//   - a side that stops or halts tells the peer its robot is at rest (the
//     velocities in its last message become 0);
//   - the link follows the peer whose message it took first; another
//     participant that sends on the link is ignored (logged once), also
//     while the peer is stalled. Only once the peer has left (its process
//     ended its link) or sent nothing for 2 s does the link follow another
//     participant: the coupling is switched off (logged once), and that
//     participant's orders to activate are refused until Activate(true) on
//     this side.
// The link has no authentication and no encryption: anyone who reaches the
// port can take part in the DDS exchange and, forging the peer's identity,
// speak for it. Run it inside a VPN or a tunnel.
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

class JointTeleopWAN {
 public:
  // Checks `network_cfg` (std::invalid_argument, before any socket exists),
  // opens the link to the peer (without waiting for it) and connects the
  // local robot `robot_sn` over `lan_interface_whitelist`. A robot with more
  // than 7 joints does not fit the link's message: std::logic_error; so is
  // a robot that another controller in this process drives (refused before
  // anything connects). Robot failures are re-tagged
  // "[korvel::vyt::JointTeleopWAN]".
  JointTeleopWAN(const std::string& robot_sn, const NetworkCfg& network_cfg);
  // Stops the robot and the loop, then the link. Never throws.
  virtual ~JointTeleopWAN();

  JointTeleopWAN(const JointTeleopWAN&) = delete;
  JointTeleopWAN& operator=(const JointTeleopWAN&) = delete;

  // Brings the robot up (e-stop and automatic mode waits without limit, fault
  // clearing, enabling, force-torque zeroing); the initial targets are the
  // robot's own joint positions. A running teleoperation is first stopped
  // as Stop does (robot to IDLE, logged once at warn); a loop still there
  // (a halted pair) is ended; SyncPose and Start follow.
  void Init();

  // Brings the robot to a start pose: with `sync_with_remote` the peer's
  // joint positions (waits, without limit, until the link is connected and
  // the peer's newest message is fresh; positions that are not finite or lie
  // beyond the joint limits: std::runtime_error); otherwise `sync_positions`
  // (rad, DoF values; not finite or beyond the joint limits:
  // std::invalid_argument before anything moves), or no motion when empty.
  // A target the robot reports unreachable ends the wait at once
  // (std::runtime_error); an interrupt (Ctrl-C) stops the robot.
  // The targets then become the robot's current positions.
  void SyncPose(bool sync_with_remote, const std::vector<double>& sync_positions = {});

  // Switches the robot to RT_JOINT_IMPEDANCE with the default impedance,
  // starts the 1 ms task and the publishing thread. Blocks at least 4 s.
  // The first targets are the robot's current positions. On a running
  // controller the loop is restarted (the robot held at rest meanwhile) and
  // runs when Start returns; a step that halted just before: the
  // std::logic_error of a controller that is not initialised.
  void Start();

  // Clears the flags, stops the robot (IDLE) and the loop; the robot and the
  // loop are both tried, then the first failure is thrown unchanged. The
  // peer keeps receiving this side's last message, with zero velocities.
  void Stop();

  // Couples (true) or uncouples (false) both sides.
  void Activate(bool activated);

  // Keeps the robot from being pulled closer than `zone_degrees` to its
  // joint limits; 0 switches the soft limit off. NaN and infinities:
  // std::invalid_argument.
  void SetSoftLimit(double zone_degrees);

  // Joint stiffness as ratios [0, 1] of the robot's nominal stiffness, and
  // damping ratios `Z_q` (empty: 0.7 on every joint). Needs Start.
  void SetJointImpedance(const std::vector<double>& K_q_ratio, const std::vector<double>& Z_q = {});

  // Per joint (enabled, apparent inertia): the external joint torque divided
  // by the value is fed forward as the joint's acceleration. Enabled values
  // must be positive and finite.
  void SetInertiaShaping(const std::vector<std::pair<bool, double>>& shaped_joint_inertia);

  // Queries (any state).
  korvel::zum::RobotStates robot_states() const;
  std::size_t DoF() const;
  bool fault() const;
  // True while no teleoperation runs: before Start, after Stop or Init, and
  // once a failing step (a fault, a robot or peer gone stale, a refused
  // value) halted the loop; false from Start on.
  bool stopped() const;
  // Whether the pair is coupled now, as this side sees it: raised by
  // Activate(true) on either side; lowered by Activate(false) on either side,
  // the velocity guard, a peer that stalled or was replaced, and a halt of
  // either side. A program that waits for the other site, or watches a run,
  // reads it.
  bool activated() const;
  // When the robot reports a fault, whether ClearFault cleared it within
  // `timeout_sec`; true without fault (not asked).
  bool ClearFault(uint32_t timeout_sec = 30);
  std::array<bool, kIOPorts> digital_inputs() const;
  std::shared_ptr<korvel::zum::Robot> instance() const;

  class Impl;

 private:
  friend struct detail::TestSeam<JointTeleopWAN>;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyt
}  // namespace korvel
