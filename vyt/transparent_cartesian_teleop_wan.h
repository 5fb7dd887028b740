// korvel::vyt::TransparentCartesianTeleopWAN: one site of up to
// kMaxRobotPairsNum transparent (force-feedback) teleoperation pairs whose
// leader and follower robots stand at two sites joined over a wide-area
// link. Both sites run this controller with the same list of pairs; `role`
// says which robot of every pair is local (the first serial number for
// WAN_TELEOP_LEADER, the second for WAN_TELEOP_FOLLOWER).
//
// Per pair i the controller opens a TCP link to the peer on DDS domain i and
// port listening_port + i, and runs a 1 ms task from construction until
// destruction that exchanges wrenches, the engage flag and time stamps with
// the peer and keeps the average one-way delay; the control law runs only
// between Init + Start and Stop. While the average delay exceeds the
// latency limit (200 ms unless set) the peer's wrench is ignored.
// All operations must be called from one thread at a time.
//
// Faults: a site whose robot stops sending its state for longer than 50 ms
// halts (stopped(idx) turns true, one error line) until Init and Start; a
// peer that sends nothing for 100 ms, or this site's own loop held up for
// longer than that, disengages the pair (its wrench counts as zero, a
// follower holds; one error line): the leader until Engage(idx, True), the
// follower until the leader engages again; a peer's wrench beyond 20 N /
// 1.2 N m (on a follower site) or 50 N / 10 N m (on a leader site) is
// clamped; a target that would make the robot jump is not streamed (the
// robot holds, the site disengages). Each link follows the peer it heard
// first; another participant on the port is ignored until that peer has
// left or been silent for 2 s, and one followed then starts a new episode:
// the site disengages until Engage (leader) or its own Start or Init
// (follower). The link has no authentication and no encryption: run it
// inside a VPN or a tunnel.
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

class TransparentCartesianTeleopWAN {
 public:
  // Opens the link of every pair (checking `network_cfg` and every pair's
  // port before the first participant), then connects the local robot of
  // every pair, then starts the scheduler (blocks >= 4 s). Failures are
  // re-tagged "[korvel::vyt::TransparentCartesianTeleopWAN]".
  TransparentCartesianTeleopWAN(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn, Role role,
                                const NetworkCfg& network_cfg = NetworkCfg());
  // Stops every local robot (each tried), the scheduler, then the links;
  // logs what fails and never throws.
  virtual ~TransparentCartesianTeleopWAN();

  TransparentCartesianTeleopWAN(const TransparentCartesianTeleopWAN&) = delete;
  TransparentCartesianTeleopWAN& operator=(const TransparentCartesianTeleopWAN&) = delete;

  // While a pair runs, Init first stops every pair as Stop does
  // (InitWithIdx: pair `idx`, as StopWithIdx does), logged once at warn;
  // Start is needed again.
  void Init(bool limit_wrist_singular = true);
  void InitWithIdx(uint32_t idx, bool limit_wrist_singular = true);
  void Start();
  void StartWithIdx(uint32_t idx);
  // Every pair is tried, also after an earlier one failed; then the first
  // failure is thrown unchanged. The links keep running.
  void Stop();
  void StopWithIdx(uint32_t idx);
  // Leader site only, after Start; the follower site follows the leader's
  // flag from the link.
  void Engage(uint32_t idx, bool engaged);

  // Whether pair `idx` is engaged now, as this site sees it: a leader from
  // Engage(true) until Engage(false), a stall or a change of its peer, or a
  // target jump of its robot (a halt, Stop and Init leave it as it was); a
  // follower while the leader's samples carry the flag and it may follow
  // them. A program that watches a run reads it.
  bool engaged(uint32_t idx) const;

  // Queries of the local robot of pair `idx`; any state.
  bool stopped(uint32_t idx) const;
  bool fault(uint32_t idx) const;
  std::array<bool, kIOPorts> digital_inputs(uint32_t idx) const;
  korvel::zum::RobotStates robot_states(uint32_t idx) const;
  std::shared_ptr<korvel::zum::Robot> instance(uint32_t idx) const;
  // Per pair, its local robot: when it reports a fault, whether ClearFault
  // cleared it within `timeout_sec`; true without fault (not asked).
  std::vector<bool> ClearFault(uint32_t timeout_sec = 30);

  // Need Start. SetMaxContactWrench refuses caps above 150 N / 30 N m per
  // axis, or not finite, with std::invalid_argument.
  void SetNullSpacePosture(uint32_t idx, const std::vector<double>& ref_joint_positions);
  void SetMaxContactWrench(uint32_t idx, const std::array<double, kCartDoF>& max_wrench);

  // Average one-way delay (ms) of the pair's last cycles into `latency_ms`;
  // true when it is above 0 and below the latency limit.
  bool CheckTeleopConnectionLatency(uint32_t idx, double& latency_ms) const;
  // Latency limit in (0, 350] ms; NaN refused.
  void SetTeleopLatencyLimit(uint32_t idx, double threshold_ms = 200.0);

 private:
  class Impl;
  // As the public constructor, with the loop's timing (the test seam's).
  TransparentCartesianTeleopWAN(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn, Role role,
                                const NetworkCfg& cfg, const vyt_client::frame::LoopSettings& settings);
  friend struct detail::TestSeam<TransparentCartesianTeleopWAN>;
  friend struct Diagnostics<TransparentCartesianTeleopWAN>;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyt
}  // namespace korvel
