// korvel::vyt_client::TransparentLANClient: one leader and one follower robot,
// both reached from this process, coupled by the transparent (force-feedback)
// virtual-body law of transparent_law.h.
//
// The controller creates one client per pair (std::make_shared), calls Step()
// every 1 ms from its real-time task from construction on, and everything
// else from its caller's thread. Step() acts only while the client is both
// initialized (Init) and started (Start); it never throws: any failure inside
// a cycle clears both flags, is logged once, and the cycles idle until Init
// and Start are called again.
//
// Faults: a cycle that finds a robot's state samples stopped for longer than
// kStaleSampleBoundNs (fault_guards.h) halts the pair the same way, naming
// the robot; a target that would jump (further from the TCP than the robot
// may travel in kTargetHorizonSec) is not streamed: the robot holds on its
// TCP and the pair is disengaged until Engage(true). Init's waits are
// interruptible (vyt_client/interrupt.h). Each robot is claimed for this
// client (RobotClaim) before it is connected.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "vyt/value_types.h"
#include "vyt_client/client_support.h"
#include "vyt_client/fault_guards.h"
#include "vyt_client/robot_claim.h"
#include "vyt_client/transparent_law.h"
#include "vyt_client/triple_buffer.h"
#include "zum/model.h"
#include "zum/robot.h"

namespace korvel {
namespace vyt_client {

class TransparentLANClient {
 public:
  // Validates the whitelist, connects the leader and then the follower
  // (blocking), builds their models and checks both robots (force-torque
  // sensor, seven-joint arm, a supported leader model).
  TransparentLANClient(const std::string& leader_sn, const std::string& follower_sn,
                       const std::vector<std::string>& network_interface_whitelist);
  virtual ~TransparentLANClient();

  TransparentLANClient(const TransparentLANClient&) = delete;
  TransparentLANClient& operator=(const TransparentLANClient&) = delete;

  // Life cycle.
  void Init(bool limit_wrist_singular);
  void Start();
  void Stop();
  void Engage(bool engaged);

  // Settings. The max contact wrenches refuse a value above
  // kMaxContactForceSetting / kMaxContactMomentSetting (transparent_law.h) or
  // not finite; SetRepulsiveForce refuses a force of more than kMaxUserForce.
  void SetLeaderNullSpacePosture(const std::vector<double>& ref_joint_positions);
  void SetFollowerNullSpacePosture(const std::vector<double>& ref_joint_positions);
  void SetLeaderMaxContactWrench(const std::array<double, 6>& max_wrench);
  void SetFollowerMaxContactWrench(const std::array<double, 6>& max_wrench);
  void SetFollowerCartStiff(double stiff_scale);
  void SetFollowerCartStiff(const std::array<double, 6>& K_x);
  void SetWrenchFeedbackScalingFactor(double factor);
  void SetLocalAxisLockCmd(const korvel::vyt::AxisLock& lock_cmd);
  void GetLocalAxisLockState(korvel::vyt::AxisLock& lock_state) const;
  korvel::vyt::AxisLock GetLocalAxisLockState() const;
  void SetRepulsiveForce(const std::array<double, 3>& repulsive_force, bool in_world);
  void SetCartStiff();
  void SetLocalCartStiff(const std::array<double, 6>& K_x);
  void SetLocalCartStiff(double scale);

  // Status.
  std::pair<bool, bool> fault() const;
  bool any_fault() const;
  bool operational() const;
  std::pair<bool, bool> ClearFault(unsigned int timeout_sec);
  bool ClearFault();
  std::pair<std::array<bool, 18>, std::array<bool, 18>> digital_inputs() const;
  bool stopped() const { return !started.load(); }
  bool is_engaged() const { return engaged.load(); }
  double wrench_feedback_scale_value() const { return wrench_feedback_scale.load(); }

  // Bring-up steps of Init.
  void Enable();
  void EnableLocalRobot();
  void EnableRemoteRobot();
  void InitLocalRobot(bool limit_wrist_singular);
  void InitRemoteRobot(bool limit_wrist_singular);

  // One control cycle; never throws.
  void Step();

  // The law's state, for tests and diagnostics (written by the cycle only
  // while the pair runs).
  const LanLaw& law() const { return law_; }
  // Seam for tests: the period of the operational wait of Init (1 s).
  void SetOperationalPollPeriodForTest(double seconds) { operational_poll_sec_ = seconds; }
  // Seam for tests: the stale-sample bounds of the two robots
  // (kStaleSampleBoundNs), taken by the next cycle. A loaded test host
  // holds a healthy robot's samples up for longer now and then.
  void SetStaleSampleBoundsForTest(int64_t leader_ns, int64_t follower_ns) {
    leader_bound_ns_.store(leader_ns, std::memory_order_relaxed);
    follower_bound_ns_.store(follower_ns, std::memory_order_relaxed);
  }

  // Process-wide cycle counters shared by every LAN client.
  static std::atomic<uint32_t> cycle_count;
  static std::atomic<uint64_t> slow_cycle_count;

  const std::string leader_sn;
  const std::string follower_sn;

 private:
  // The claims on both robots, taken before they are connected and released
  // after them.
  RobotClaim leader_claim_;
  RobotClaim follower_claim_;

 public:
  // Robots before their models: a model must not outlive its robot.
  std::shared_ptr<korvel::zum::Robot> leader_robot;
  std::shared_ptr<korvel::zum::Robot> follower_robot;
  std::unique_ptr<korvel::zum::Model> leader_model;
  std::unique_ptr<korvel::zum::Model> follower_model;
  korvel::zum::RobotInfo leader_info;
  korvel::zum::RobotInfo follower_info;

  std::atomic<bool> engaged{false};
  std::atomic<bool> initialized{false};
  std::atomic<bool> started{false};
  std::atomic<double> wrench_feedback_scale{1.0};

 private:
  void EnableRobot(bool leader);
  void InitRobot(bool leader, bool limit_wrist_singular);
  void InitLocalVBModelStates();
  void InitRemoteVBModelStates();
  // Waits for a cycle that is still running to finish (the flags have been
  // cleared, so the next ones idle).
  void WaitForCycleToEnd();
  // Parts of a cycle.
  void ReadRobots();
  void ReadShared(LanLawInput& in);
  void LogWarnings(uint32_t cycle);
  void FailCycle(const char* kind, const std::string& text, bool connection);
  // True (and the pair halted, logged) when a robot's samples stopped.
  bool HaltIfStale(int64_t now_ns);
  // The law and the streams of a cycle whose robots are fresh.
  void RunLaw(uint32_t count);
  void OnTargetJump();

  RobotLimits leader_limits_;
  RobotLimits follower_limits_;
  RobotReader leader_reader_;
  RobotReader follower_reader_;
  RobotSample leader_sample_;
  RobotSample follower_sample_;
  LanLaw law_;
  LanLawInput input_;
  LanLawReport report_;
  bool dropped_wrench_ = false;

  // Fault watches of the cycle. Start and Init ask the cycle to forget what
  // the watches saw (the flag), as the pair is armed again.
  SampleAgeWatch leader_watch_;
  SampleAgeWatch follower_watch_;
  std::atomic<bool> rearm_watches_{true};
  std::atomic<int64_t> leader_bound_ns_{kStaleSampleBoundNs};
  std::atomic<int64_t> follower_bound_ns_{kStaleSampleBoundNs};
  TargetJump leader_jump_;
  TargetJump follower_jump_;
  // A jump is logged once; the log is armed again after a second of cycles
  // without one.
  bool jump_logged_ = false;
  uint32_t cycles_since_jump_ = 0;

  korvel::vyt::AxisLock axis_lock;
  mutable std::shared_mutex axis_lock_mutex;
  Eigen::Vector3d user_repulsive_force = Eigen::Vector3d::Zero();
  std::shared_mutex user_force_mutex;

  // The leader's TCP orientation of the latest cycle, handed to the caller's
  // thread for SetRepulsiveForce without a lock.
  vyt::TripleBuffer<std::array<double, 4>> leader_tcp_quat_out_;  // w, x, y, z
  Eigen::Quaterniond leader_tcp_quat_seen_ = Eigen::Quaterniond::Identity();

  // Held by a running cycle (taken without waiting); Stop and Init take it
  // to wait for the end of a cycle that is still running.
  std::mutex cycle_mutex_;
  double operational_poll_sec_ = 1.0;
};

}  // namespace vyt_client
}  // namespace korvel
