// korvel::vyt::TransparentCartesianTeleopLAN: transparent (force-feedback)
// Cartesian teleoperation of up to kMaxRobotPairsNum leader/follower pairs,
// both robots of every pair reached from this process. Each robot tracks a
// virtual body that the operator's force and, while the pair is engaged, the
// follower's scaled contact wrench push; the operator feels the follower's
// contact through the leader.
//
// Unlike the other LAN controllers, the constructor already creates and
// starts the real-time scheduler (one 1 ms task per pair), which runs until
// destruction; Init, Start and Stop only switch the pairs' clients and
// robots. Use: construct (connects every robot, blocks >= 4 s), Init (or
// InitWithIdx), Start (or StartWithIdx), Engage per pair, tuning calls,
// Stop. After Stop a pair needs Init again. In every pair given or returned
// the first element is the leader, the second the follower. All operations
// must be called from one thread at a time.
//
// Faults: a pair whose robot stops sending its state for longer than 50 ms
// halts (nothing more is streamed to either robot, stopped(idx) turns true,
// one error line names the robot and how long it was silent) and stays so
// until Init and Start; a target that would make a robot jump is not
// streamed: the robot holds and the pair is disengaged until Engage. Each
// robot may be driven by one controller of this process at a time. Init may
// be interrupted (Ctrl-C in Python): the robots are stopped first.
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

class TransparentCartesianTeleopLAN {
 public:
  // Connects both robots of every pair of `robot_pairs_sn` (leader,
  // follower) over the interfaces of `network_interface_whitelist`
  // (dotted-quad IPv4 addresses; empty: any), then starts the scheduler.
  // More than kMaxRobotPairsNum pairs: std::invalid_argument before any
  // connection. Failures below are re-tagged
  // "[korvel::vyt::TransparentCartesianTeleopLAN]". Leaves the process-wide
  // log level at info once a pair's client was created.
  TransparentCartesianTeleopLAN(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
                                const std::vector<std::string>& network_interface_whitelist = {});
  // Stops every pair's robots (each tried), then the scheduler; logs what
  // fails and never throws.
  virtual ~TransparentCartesianTeleopLAN();

  TransparentCartesianTeleopLAN(const TransparentCartesianTeleopLAN&) = delete;
  TransparentCartesianTeleopLAN& operator=(const TransparentCartesianTeleopLAN&) = delete;

  // Brings up both robots of every pair in order (enabled, sensors zeroed,
  // RT_CARTESIAN_MOTION_FORCE, virtual bodies at the TCP poses, default
  // stiffness). Stops at the first pair that fails. While a pair runs, Init
  // first stops every pair as Stop does (InitWithIdx: pair `idx`, as
  // StopWithIdx does), logged once at warn; Start is needed again.
  void Init(bool limit_wrist_singular = true);
  void InitWithIdx(uint32_t idx, bool limit_wrist_singular = true);
  // Lets the pairs' control law act from the next cycle. Needs Init; stops
  // at the first pair that fails. A pair that runs goes on running.
  void Start();
  void StartWithIdx(uint32_t idx);
  // Clears the pairs' flags and stops both robots of every pair (IDLE).
  // Every pair is tried, also after an earlier one failed; then the first
  // failure is thrown unchanged (its text ends with the robot's serial
  // number in brackets). The scheduler keeps running idle.
  void Stop();
  void StopWithIdx(uint32_t idx);
  // Feeds the follower's contact force back to the leader while `engaged`.
  // Needs Start. Survives Stop and Init.
  void Engage(uint32_t idx, bool engaged);

  // Queries; any state.
  bool stopped(uint32_t idx) const;  // true while the pair is not started
  std::pair<bool, bool> fault(uint32_t idx) const;
  bool any_fault() const;
  std::pair<std::array<bool, kIOPorts>, std::array<bool, kIOPorts>> digital_inputs(uint32_t idx) const;
  std::pair<korvel::zum::RobotStates, korvel::zum::RobotStates> robot_states(uint32_t idx) const;
  std::pair<std::shared_ptr<korvel::zum::Robot>, std::shared_ptr<korvel::zum::Robot>> instances(
      uint32_t idx) const;
  // Per pair: for each robot that reports a fault, whether ClearFault
  // cleared it within `timeout_sec`; true for a robot without fault (not
  // asked). One (leader, follower) result per pair.
  std::vector<std::pair<bool, bool>> ClearFault(uint32_t timeout_sec = 30);

  // Follower Cartesian stiffness: nominal times `stiff_scale` in (0, 1], or
  // `K_x` itself. Needs Init.
  void SetFollowerCartStiff(uint32_t idx, double stiff_scale);
  void SetFollowerCartStiff(uint32_t idx, const std::array<double, kCartDoF>& K_x);
  // A user force (N) on the leader's virtual body, world or leader TCP axes;
  // more than kMaxUserForce (50 N, korvel/vyt_client/transparent_law.h) is
  // refused with std::invalid_argument.
  void SetRepulsiveForce(uint32_t idx, const std::array<double, 3>& repulsive_force, bool in_world = true);
  // Locks axes of the leader's virtual body. A `coord` outside UNKNOWN, TCP
  // and WORLD is refused with std::invalid_argument.
  void SetAxisLockCmd(uint32_t idx, const AxisLock& cmd);
  AxisLock GetAxisLockState(uint32_t idx) const;
  void GetAxisLockState(uint32_t idx, AxisLock& lock) const;
  // Need Start.
  void SetLeaderNullSpacePosture(uint32_t idx, const std::vector<double>& ref_joint_positions);
  void SetFollowerNullSpacePosture(uint32_t idx, const std::vector<double>& ref_joint_positions);
  // Caps above 150 N / 30 N m per axis, or not finite, are refused with
  // std::invalid_argument.
  void SetLeaderMaxContactWrench(uint32_t idx, const std::array<double, kCartDoF>& max_wrench);
  void SetFollowerMaxContactWrench(uint32_t idx, const std::array<double, kCartDoF>& max_wrench);
  // Scale of the follower's force fed back to the leader, [0,
  // kMaxWrenchFeedbackScale]; NaN refused.
  void SetWrenchFeedbackScalingFactor(uint32_t idx, double factor = 1.0);

 private:
  class Impl;
  // As the public constructor, with the loop's settings (the test seam's).
  TransparentCartesianTeleopLAN(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
                                const std::vector<std::string>& network_interface_whitelist,
                                const vyt_client::frame::LoopSettings& settings);
  friend struct detail::TestSeam<TransparentCartesianTeleopLAN>;
  friend struct Diagnostics<TransparentCartesianTeleopLAN>;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyt
}  // namespace korvel
