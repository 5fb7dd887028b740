// korvel::vyt::DeviceTeleopLan: drives robots reached from this host, each
// from its own Cartesian command record (MotionControlCmds) that the caller
// keeps writing, typically from an input device. Robot i tracks record i in
// RT_CARTESIAN_MOTION_FORCE, streamed by its own 1 ms task; there is no
// coupling between robots. A record whose values are not finite, or whose
// orientation is not a unit quaternion, halts the loop instead of reaching
// the robot. Before Start, write each record with its robot's current TCP
// pose (robot_states(i).tcp_pose) and zero velocity and acceleration: a
// record pose further from the robot's TCP than it may travel in 50 ms
// (45 mm or 0.09 rad, see korvel::vyt_client::CartesianTargetJump; a
// zero()'d record is the world origin, far from any arm) is never streamed,
// nor is a record whose velocity asks for more than 0.9 m/s or 1.8 rad/s
// (see korvel::vyt_client::CartesianSpeedTooHigh). The robot then holds where
// it is, one warning is logged, and it follows again once its record comes
// back to its TCP pose and within those speeds.
//
// A robot whose state samples stop for longer than 50 ms halts the loop as
// any failing step does (nothing more is streamed to any robot, one error
// line names the robot and the age of its last sample); nothing moves again
// until Init and Start.
//
// Use: construct (connects every robot), Init (brings every robot up),
// Start with one record per robot, record writes and tuning calls, Stop.
// After Stop the sequence starts again with Init. All operations must be
// called from one thread at a time; records may be written from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vyt/detail/controller_friends.h"
#include "vyt/value_types.h"
#include "zum/robot.h"

namespace korvel {
namespace vyt {

class DeviceTeleopLan {
 public:
  // Connects to every robot of `robot_sn_vec` over the interfaces of
  // `network_interface_whitelist` (dotted-quad IPv4 addresses; empty: any).
  // Failures are re-tagged "[korvel::vyt::DeviceTeleopLan]". A robot that
  // another controller of this process drives is refused before connecting
  // (std::logic_error).
  DeviceTeleopLan(const std::vector<std::string>& robot_sn_vec,
                  const std::vector<std::string>& network_interface_whitelist = {});
  // Stops the loop if it still runs and then, as Stop does, sets every robot
  // to IDLE, so that no robot stays in real-time mode with its command
  // stream frozen. Failures are logged; never throws.
  virtual ~DeviceTeleopLan();

  DeviceTeleopLan(const DeviceTeleopLan&) = delete;
  DeviceTeleopLan& operator=(const DeviceTeleopLan&) = delete;

  // Brings every robot up (e-stop, automatic mode, fault, enable,
  // operational, force-torque sensor zeroed, NRT_PRIMITIVE_EXECUTION). On
  // a running teleoperation it first stops it as Stop does (logged once at
  // warn), so that Start is needed again.
  void Init();

  // Switches every robot to RT_CARTESIAN_MOTION_FORCE with the default
  // impedance and starts one 1 ms task per robot, robot i streaming record
  // i. Needs Init and exactly one non-null record per robot; the controller
  // shares the records until the next Start or its destruction. Blocks at
  // least 4 s. On a started controller it is refused with std::logic_error
  // "... Teleoperation control loop has already started; call Stop before
  // starting it again", the running loop untouched.
  void Start(const std::vector<std::shared_ptr<MotionControlCmds>>& cmds);

  // Ends teleoperation: clears the flags, sets every robot to IDLE (every
  // robot is tried, also after a failure of an earlier one), stops the
  // loop, and then throws the first failure, unchanged. Keeps the records.
  void Stop();

  // Maximum contact wrench of robot `idx` (non-negative). Needs Start.
  void SetRobotMaxContactWrench(uint32_t idx, const std::array<double, kCartDoF>& max_wrench);

  // Null-space posture of robot `idx` (rad, one value per joint). Needs
  // Start.
  void SetNullSpacePostures(uint32_t idx, const std::vector<double>& ref_positions);

  // Queries (any state).
  korvel::zum::RobotStates robot_states(uint32_t idx) const;
  bool fault(uint32_t idx) const;
  bool any_fault() const;
  // True while no teleoperation runs: before Start, after Stop or Init, and
  // once the loop halted on a failure (every robot halts with it); false
  // from Start on. `idx` is the robot's index.
  bool stopped(uint32_t idx) const;
  std::array<bool, kIOPorts> digital_inputs(uint32_t idx) const;
  std::shared_ptr<korvel::zum::Robot> instance(uint32_t idx) const;
  // Per robot: whether a fault was cleared within `timeout_sec`; true for a
  // robot without fault.
  std::vector<bool> ClearFault(uint32_t timeout_sec = 30);

  class Impl;

 private:
  friend struct detail::TestSeam<DeviceTeleopLan>;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyt
}  // namespace korvel
