// korvel::vyt_client::TransparentLANClient: one leader and one follower robot,
// both reached from this process, coupled by the transparent (force-feedback)
// virtual-body law of transparent_law.h.
//
// The controller creates one client per pair (std::make_shared), calls Step()
// every 1 ms from its real-time task from construction on, and everything
// else from its caller's thread. Step() acts only while the client is both
// initialized (Init) and started (Start); it never throws: it runs its cycle
// under the loop owner's failure policy (LoopFlags, control_loop.h), so any
// failure inside a cycle clears both flags, is logged once with this
// controller's texts, and the cycles idle until Init and Start are called
// again.
//
// Faults: a cycle that finds a robot's state samples stopped for longer than
// its bound (the settings; kStaleSampleBoundNs, fault_guards.h, by default)
// halts the pair the same way, naming the robot; a target that would jump (further from the TCP than the robot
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
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "vyt_client/value_types.h"
#include "vyt_client/client_support.h"
#include "vyt_client/control_loop.h"
#include "vyt_client/fault_guards.h"
#include "vyt_client/robot_claim.h"
#include "vyt_client/transparent_law.h"
#include "runtime/base/seqlock_box.h"
#include "runtime/base/triple_buffer.h"
#include "zum/model.h"
#include "zum/robot.h"

namespace korvel {
namespace vyt_client {

class TransparentLANClient {
 public:
  // Validates the whitelist, connects the leader and then the follower
  // (blocking), builds their models and checks both robots (force-torque
  // sensor, seven-joint arm, a model in kRobotModelNames: std::logic_error
  // "<tag> <model> is not supported." for any other).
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

  // --- The law's operations, one robot at a time --------------------------
  // Thin members over the free functions of transparent_law.h, acting on
  // this pair's own law state (law()) as a cycle does. "Local" is the
  // leader, "Remote" the follower. They are for the thread that steps the
  // pair, or for a pair whose cycles idle (not started): nothing here locks
  // out a running cycle, apart from the shared locks on the axis lock and
  // the user force that the wrench inputs hold. None allocates once the
  // client is built; the warnings are built only in the cycles that print
  // them (the process-wide cycle_count a multiple of 1000).

  // States of both robots (UpdateLocalStates, then UpdateRemoteStates).
  void UpdateTeleopRobotStates();
  // The robot's newest state sample into its states copy (leader_states,
  // follower_states) and into the law's caches: TCP position and
  // orientation, flange orientation, the wrenches the law reads. A
  // non-finite wrench counts as zero (and is reported by the next printing
  // cycle). std::runtime_error when the sample holds fewer joints than the
  // robot's DoF.
  void UpdateLocalStates();
  void UpdateRemoteStates();
  // World poses of the seven arm links at the joint positions `q` (DoF
  // values; velocities zero), into the law's link cache.
  // std::invalid_argument "[korvel::zum::Model::Update] Size of input vector
  // [positions] does not match robot DoF" for another length.
  void UpdateFK(const std::vector<double>& leader_q, const std::vector<double>& follower_q);
  void UpdateLocalFK(const std::vector<double>& q);
  void UpdateRemoteFK(const std::vector<double>& q);
  // The constructor's virtual-body parameters (mass, blend share, dampings,
  // ellipsoid mass; the follower's call writes the shared values again), the
  // body's inverse inertia and the arm's reach (shoulder to wrist with the
  // second arm joint at -1.57 rad). Overwrites the link cache.
  void InitLocalVBModelParams();
  void InitRemoteVBModelParams();
  // Init's seeding: the robot's states, then its body at rest on the TCP
  // pose, its target and held pose there (the follower's also sets
  // last_cmd_pose).
  void InitLocalVBModelStates();
  void InitRemoteVBModelStates();
  // The body's input force for the clamped repulsive force `F_rep`: the
  // leader's raw wrench plus, engaged, the follower's filtered force times
  // the feedback scale (and the user force while |F_rep| <= 0.5 N), with the
  // locked axes removed; sets the linear damping (90 N s/m when a joint of
  // either arm moves fast).
  Eigen::Vector3d updateExtForceWithAxisLocking(Eigen::Vector3d F_rep);
  // The same for the moment (`M_rep`, `F_rep` clamped); sets the angular
  // damping (at most 40.75 N m s/rad).
  Eigen::Vector3d updateExtMomentWithAxisLocking(Eigen::Vector3d M_rep, Eigen::Vector3d F_rep);
  // A joint faster than its share of its speed limit (55 % for the fourth
  // arm joint, 75 % for the others); IsJntVelLarge: either arm.
  bool IsLocalJntVelLarge() const;
  bool IsRemoteJntVelLarge() const;
  bool IsJntVelLarge() const;
  // One cycle of the body's translation (rotation) under a constant force
  // (moment); nothing moves for |force| <= 0.5 N (|moment| <= 0.1 N m).
  void ComputeLocalVBPos(const Eigen::Vector3d& force);
  void ComputeRemoteVBPos(const Eigen::Vector3d& force);
  void ComputeLocalVBQuat(const Eigen::Vector3d& moment);
  void ComputeRemoteVBQuat(const Eigen::Vector3d& moment);
  // G(q) with q' = 1/2 G(q) w for a world angular velocity w: 4 x 3, a
  // dynamic-size matrix whose storage lies inside it (no allocation).
  using QuatProductMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor, 4, 3>;
  QuatProductMatrixXd computeQuatProductMatrix(const Eigen::Quaterniond& q) const;
  // [v]x.
  Eigen::Matrix3d computeCrossProductMatrix(const Eigen::Vector3d& v) const;
  // The body advanced by one cycle under (force, moment) and its target
  // derived (ComputeTargetPose of transparent_law.h).
  void ComputeLocalTargetPose(const Eigen::Vector3d& force, const Eigen::Vector3d& moment);
  void ComputeRemoteTargetPose(const Eigen::Vector3d& force, const Eigen::Vector3d& moment);
  // Elbow and wrist repulsion of the robot, world frame: force, then moment.
  // Warns "... robot <sn> is near elbow singularity!" in a printing cycle.
  Vec6 ComputeLocalRepulsiveForce();
  Vec6 ComputeRemoteRepulsiveForce();
  // Joint-limit and posture guard for the body input force of the cycle
  // (vb_wrench): freezes the body (LockLocal; the follower's guard
  // LockRemote, then LockLocal) unless the force pulls away; warns of the
  // joints near a limit and of the '-|' posture in a printing cycle.
  void LocalJntLimitAvoidance();
  void RemoteJntLimitAvoidance();
  // Freezes the robot's body at its held pose and zeroes the input wrench
  // of both bodies.
  void LockLocal();
  void LockRemote();

  // The law's state, for tests and diagnostics (written by the cycle only
  // while the pair runs).
  const LanLaw& law() const { return law_; }
  // Seam for tests: the period of the operational wait of Init (1 s).
  void SetOperationalPollPeriodForTest(double seconds) { operational_poll_sec_ = seconds; }
  // The settings seam (the controller's test seam hands its record on):
  // the stale-sample bounds of the leader (stale_sample_bound_ns) and the
  // follower (follower_stale_sample_bound_ns, 0: the leader's), taken by the
  // next cycle. A loaded test host holds a healthy robot's samples up for
  // longer now and then.
  void Configure(const frame::LoopSettings& settings);
  // Tests that call Step() back to back, faster than the clock, turn the
  // pacing of catch-up ticks off (see StepPacer).
  void SetStepPacingForTest(bool on) { pacing_.store(on, std::memory_order_relaxed); }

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
  // Copies of the robots' states as the law last read them
  // (UpdateLocalStates, UpdateRemoteStates, each cycle that runs the law,
  // Init): the joint positions and velocities, the TCP and flange poses, the
  // TCP velocity and the external wrenches (filtered and raw, world frame;
  // raw, TCP frame). The fields the law does not read stay empty or zero;
  // Robot::states() has them all.
  korvel::zum::RobotStates leader_states;
  korvel::zum::RobotStates follower_states;
  korvel::zum::RobotInfo leader_info;
  korvel::zum::RobotInfo follower_info;

  // The pair's flags, arming and failure guard; `initialized` and `started`
  // name its flags.
  frame::LoopFlags flags;
  std::atomic<bool>& initialized = flags.initialized;
  std::atomic<bool>& started = flags.started;
  std::atomic<bool> engaged{false};
  std::atomic<double> wrench_feedback_scale{1.0};

 private:
  void EnableRobot(bool leader);
  void InitRobot(bool leader, bool limit_wrist_singular);
  // Waits for a cycle that is still running to finish (the flags have been
  // cleared, so the next ones idle).
  void WaitForCycleToEnd();
  // Parts of a cycle.
  void ReadRobots();
  void ReadShared(LanLawInput& in);
  void LogWarnings(uint32_t cycle);
  // The lines of one robot: near its elbow singularity; near joint limits
  // and the '-|' posture (from its guard's report).
  void WarnElbow(bool leader) const;
  void WarnGuard(bool leader, const GuardReport& g) const;
  void InitVBModelParams(bool leader);
  // One cycle of a running pair, under the guard (Step).
  void Cycle(uint32_t count);
  // This controller's lines for a failed cycle (StepGuard's report).
  void ReportFailure(const std::exception* failure) const;
  // Throws the StaleHalt of a robot whose samples stopped (the leader's
  // when both did).
  void ThrowIfStale(int64_t now_ns);
  // The law and the streams of a cycle whose robots are fresh.
  void RunLaw(uint32_t count, bool advance);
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

  // Fault watches of the cycle. Start and Init arm the pair again
  // (flags.Arm): the cycle then forgets what the watches saw.
  SampleAgeWatch leader_watch_;
  SampleAgeWatch follower_watch_;
  uint32_t armed_ = 0;
  // The bodies advance no faster than the clock (catch-up ticks hold).
  StepPacer pacer_;
  std::atomic<bool> pacing_{true};
  std::atomic<int64_t> leader_bound_ns_{DefaultStaleSampleBoundNs()};
  std::atomic<int64_t> follower_bound_ns_{DefaultStaleSampleBoundNs()};
  TargetJump leader_jump_;
  TargetJump follower_jump_;
  // A jump is logged once; the log is armed again after a second of cycles
  // without one.
  bool jump_logged_ = false;
  uint32_t cycles_since_jump_ = 0;

  // Settings from the caller's thread, one whole record each; a cycle reads
  // them without waiting.
  korvel::base::SeqlockBox<korvel::vyt::AxisLock> axis_lock_;
  korvel::base::SeqlockBox<std::array<double, 3>> user_force_;  // world frame

  // The leader's TCP orientation of the latest cycle, handed to the caller's
  // thread for SetRepulsiveForce without a lock.
  korvel::base::TripleBuffer<std::array<double, 4>> leader_tcp_quat_out_;  // w, x, y, z
  Eigen::Quaterniond leader_tcp_quat_seen_ = Eigen::Quaterniond::Identity();

  // Held by a running cycle (taken without waiting); Stop and Init take it
  // to wait for the end of a cycle that is still running.
  std::mutex cycle_mutex_;
  double operational_poll_sec_ = 1.0;
};

}  // namespace vyt_client
}  // namespace korvel
