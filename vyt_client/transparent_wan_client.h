// korvel::vyt_client::TransparentWANClient: one side of a transparent pair
// whose two robots stand on different sites. It drives its local robot with
// the virtual-body law of transparent_law.h and exchanges wrenches, the
// leader's engage flag and wall-clock stamps with the other site through its
// DataStreamOverWAN.
//
// Step() runs every 1 ms from construction on: it always exchanges samples
// and keeps the one-way delay average (last 500 cycles); while the average
// exceeds the latency limit the peer's wrench counts as zero and a follower
// disengages. The law streams the robot only between Init + Start and Stop
// or a failed cycle. Step() never throws.
//
// Faults:
//  - the local robot's samples stopped for longer than kStaleSampleBoundNs
//    while running: the side halts as a failing cycle does (flags cleared,
//    nothing streamed, logged once naming the robot);
//  - no message from the peer for longer than kPeerStaleBoundNs, or this
//    site's own cycles held up for longer than that (the peer then saw it
//    silent): the peer's wrench counts as zero and this side disengages, a
//    follower with its body resting on its TCP, holding its last pose;
//    logged once (a hold-up only when it disengaged something). The pair is
//    engaged again only by the leader's operator: the leader stays
//    disengaged until Engage(true); the follower, until the leader's samples
//    have gone without the flag and carry it again (after every Engage(true)
//    the leader's samples go without the flag for kEngagePulseCycles first,
//    so a follower that waits sees a new engagement even when the leader was
//    still engaged);
//  - a peer's wrench above PeerWrenchLimit (transparent_law.h) is clamped,
//    logged once per episode (an episode ends after kWarnEvery cycles
//    without a clamped wrench); a non-finite one is dropped;
//  - the link follows one peer (DataStreamOverWAN): another participant
//    that sends while the peer is there is ignored, also while the peer is
//    held up. When the link gives the peer up (it left, or sent nothing for
//    kPeerReplaceSilenceNs) and follows another participant, that is a new
//    episode: this side disengages (logged once); a leader until Engage, a
//    follower until this site's own Start or Init. A leader takes the peer's
//    wrench only while engaged;
//  - a target further from the TCP than the target-jump check allows is not
//    streamed: the robot holds on its TCP and the side disengages (a leader
//    until Engage(true), a follower until the next fresh leader message);
//  - until the first peer message, no delay is measured (the average stays
//    empty, CheckTeleopConnectionLatency false) and a line saying so, and
//    where the link listens or connects, is logged every 10 s.
// Init's waits are interruptible; the local robot is claimed (RobotClaim)
// before it is connected.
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
#include "vyt_client/data_stream_over_wan.h"
#include "vyt_client/fault_guards.h"
#include "vyt_client/robot_claim.h"
#include "runtime/base/moving_average.h"
#include "runtime/base/seqlock_box.h"
#include "vyt_client/transparent_law.h"
#include "zum/model.h"
#include "zum/robot.h"

namespace korvel {
namespace vyt_client {

// The roles a site of the WAN controller can play: WAN_TELEOP_LEADER (it
// drives the pair's first robot) or WAN_TELEOP_FOLLOWER (the second). Any
// other is refused with std::invalid_argument
// "[korvel::vyt::TransparentCartesianTeleopWAN] Invalid role provided.".
void CheckSiteRole(korvel::vyt::Role role);

class TransparentWANClient {
 public:
  static constexpr uint64_t kLatencyWindow = 500;
  static constexpr double kMaxLatencyLimitMs = 350.0;
  static constexpr double kDefaultLatencyLimitMs = 200.0;
  // How long the peer may send nothing before its silence counts as a stall.
  // It publishes every 1 ms, and a healthy link delivers within a few tens of
  // ms of jitter (21 ms the longest round trip measured over loopback TCP):
  // 100 ms is 100 lost periods. It is well under the 350 ms largest latency
  // limit and the ~450 ms in which a silent peer's growing delay would pass
  // the default limit; in it a follower that moved at a hand-guiding 0.1 m/s
  // on the operator's last force travels 10 mm further.
  static constexpr int64_t kPeerStaleBoundNs = kWanPeerStaleBoundNs;

  // Connects the local robot (the pair's first serial number for
  // WAN_TELEOP_LEADER, the second for WAN_TELEOP_FOLLOWER) and builds its
  // model; does not wait for the peer. A robot that is no 7-joint arm with a
  // force-torque sensor, or whose model is not in kRobotModelNames
  // (std::logic_error "<tag> <model> is not supported."), is refused.
  TransparentWANClient(const std::pair<std::string, std::string>& robot_pairs_sn, uint32_t idx,
                       const std::shared_ptr<DataStreamOverWAN>& stream, korvel::vyt::Role role,
                       const korvel::vyt::NetworkCfg& network_cfg);
  virtual ~TransparentWANClient();

  TransparentWANClient(const TransparentWANClient&) = delete;
  TransparentWANClient& operator=(const TransparentWANClient&) = delete;

  void Init(bool limit_wrist_singular);
  void Start();
  void Stop();
  void Engage(bool engaged);
  void SetNullSpacePosture(const std::vector<double>& ref_joint_positions);
  // Refuses a cap above kMaxContactForceSetting / kMaxContactMomentSetting
  // (transparent_law.h) or not finite.
  void SetMaxContactWrench(const std::array<double, 6>& max_wrench);
  std::shared_ptr<korvel::zum::Robot> instance() const { return local_robot; }

  // One cycle; never throws.
  void Step();

  // --- The law's operations on the local robot -----------------------------
  // Thin members over the free functions of transparent_law.h, acting on
  // this side's own law state (law()) as a cycle does. They are for the
  // thread that steps the client, or for a client whose cycles do not run
  // at the same time: apart from InitVBModelStates, which waits for a
  // running cycle as Init does, nothing here locks out a cycle. None
  // allocates once the client is built; the warnings are built only in the
  // cycles that print them (step_count a multiple of 1000).

  // The robot's newest state sample into local_states and into the law's
  // caches (TCP position and orientation, flange orientation, the raw world
  // wrench). A non-finite wrench counts as zero (and is reported by the next
  // printing cycle). std::runtime_error when the sample holds fewer joints
  // than the robot's DoF.
  void UpdateLocalStates();
  // World poses of the seven arm links at the joint positions `q` (DoF
  // values; velocities zero), into the law's link cache.
  // std::invalid_argument "[korvel::zum::Model::Update] Size of input vector
  // [positions] does not match robot DoF" for another length.
  void UpdateLocalFK(const std::vector<double>& q);
  // The constructor's virtual-body parameters (mass 0.1 kg, blend share 0.3,
  // angular damping 1.0, linear damping 22.5), the body's inverse inertia
  // and the arm's reach. Overwrites the link cache.
  void InitVBModelParams();
  // Init's seeding: the robot's states, then the body at rest on the TCP
  // pose, its target, last_cmd_pose and held pose there.
  void InitVBModelStates();
  // A joint faster than its share of its speed limit (55 % for the fourth
  // arm joint, 75 % for the others).
  bool IsLocalJntVelLarge() const;
  // One cycle of the body's translation (rotation) under a constant force
  // (moment); nothing moves for |force| <= 0.5 N (|moment| <= 0.1 N m).
  void ComputeLocalVBPos(const Eigen::Vector3d& force);
  void ComputeLocalVBQuat(const Eigen::Vector3d& moment);
  // G(q) with q' = 1/2 G(q) w for a world angular velocity w: 4 x 3, a
  // dynamic-size matrix whose storage lies inside it (no allocation).
  using QuatProductMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor, 4, 3>;
  QuatProductMatrixXd computeQuatProductMatrix(const Eigen::Quaterniond& q) const;
  // [v]x.
  Eigen::Matrix3d computeCrossProductMatrix(const Eigen::Vector3d& v) const;
  // The body advanced by one cycle under (force, moment) and its target
  // derived (ComputeTargetPose of transparent_law.h).
  void ComputeLocalTargetPose(const Eigen::Vector3d& force, const Eigen::Vector3d& moment);
  // Elbow and wrist repulsion, world frame: force, then moment. Warns
  // "... Local robot <sn> is near elbow singularity!" in a printing cycle.
  Vec6 ComputeLocalRepulsiveForce();
  // Joint-limit and posture guard for the body input force of the cycle
  // (vb_wrench): freezes the body (LockLocal) unless the force pulls away;
  // warns of the joints near a limit and of the '-|' posture in a printing
  // cycle.
  void LocalJntLimitAvoidance();
  // Freezes the body at its held pose and zeroes its input wrench.
  void LockLocal();

  // Limit of the average one-way delay, in (0, 350] ms.
  void SetTeleopLatencyLimit(double threshold_ms);
  // The average delay of the window; true when it is above 0 and below the
  // limit.
  bool CheckTeleopConnectionLatency(double& latency_ms) const;

  void SetLocalCartStiff(double scale);
  bool stopped() const { return !started.load(); }
  bool is_engaged() const { return engaged.load(); }
  const WanLaw& law() const { return law_; }
  const std::array<double, 6>& peer_wrench_value() const { return peer_wrench_; }

  // Seams for tests: the period of the operational wait of Init (1 s) and the
  // wall clock of the delay measurement (ms since the epoch).
  void SetOperationalPollPeriodForTest(double seconds) { operational_poll_sec_ = seconds; }
  void SetWallClockForTest(int64_t (*now_ms)()) { wall_clock_ms_ = now_ms; }
  // The step's clock (CLOCK_MONOTONIC ns): a test steps the client by count
  // with a clock it advances.
  void SetMonotonicClockForTest(int64_t (*now_ns)()) { mono_clock_ns_ = now_ns; }
  // The settings seam (the controller's test seam hands its record on):
  // the stale-sample bound of the local robot (stale_sample_bound_ns) and
  // the peer's silence bound (peer_stall_bound_ns; 0: kPeerStaleBoundNs),
  // taken by the next cycle. A loaded test host holds a healthy robot's or
  // peer's samples up for longer now and then. The link gives the peer up
  // after kPeerReplaceSilenceNs or this bound, whichever is longer.
  void Configure(const frame::LoopSettings& settings);
  // Tests that call Step() back to back, faster than the clock, turn the
  // pacing of catch-up ticks off (see StepPacer).
  void SetStepPacingForTest(bool on) { pacing_.store(on, std::memory_order_relaxed); }

  const uint32_t pair_index;
  std::shared_ptr<DataStreamOverWAN> wan_stream;
  std::atomic<uint64_t> step_count{0};
  std::atomic<int64_t> peer_stamp_ms{0};
  korvel::base::MovingAverage<int64_t, kLatencyWindow> latency_average;  // the cycle's own
 private:
  // The claim on the local robot, taken before it is connected and released
  // after it.
  RobotClaim local_claim_;

 public:
  std::shared_ptr<korvel::zum::Robot> local_robot;
  // The side's flags, arming and failure guard; `initialized` and `started`
  // name its flags.
  frame::LoopFlags flags;
  std::atomic<bool>& initialized = flags.initialized;
  std::atomic<bool>& started = flags.started;
  std::string local_sn;
  std::unique_ptr<korvel::zum::Model> local_model;
  // Copy of the robot's states as the law last read them (every cycle,
  // UpdateLocalStates, Init): the joint positions and velocities, the TCP
  // and flange poses, the TCP velocity and the external wrenches (filtered
  // and raw, world frame; raw, TCP frame). The fields the law does not read
  // stay empty or zero; Robot::states() has them all.
  korvel::zum::RobotStates local_states;
  korvel::zum::RobotInfo local_info;
  std::atomic<bool> engaged{false};
  const korvel::vyt::Role role;
  std::atomic<double> latency_limit_ms{kDefaultLatencyLimitMs};

 private:
  void EnableLocalRobot();
  void InitLocalRobot(bool limit_wrist_singular);
  void WarnGuard(const GuardReport& g) const;
  // InitVBModelStates with the law's mutex held.
  void SeedVirtualBodyLocked();
  void Cycle();
  void ExchangeWithPeer(const Eigen::Vector3d& f_rep, const Eigen::Vector3d& m_rep, int64_t now_ns,
                        int64_t held_up_ns, bool halting);
  // The episode rules of the link (see the header comment): what holds a
  // follower's engagement back, and what ends it.
  enum class PeerHold {
    kNone,
    kUntilLeaderReleases,  // a sample without the flag, then the flag again
    kUntilStart,           // this site's Start or Init
  };
  bool FollowerMayEngage();
  void HoldFollower(PeerHold until);
  // Disengages this side: a leader until Engage, a follower until `until`.
  void Uncouple(PeerHold follower_until);
  void OnPeerChange();
  void OnHeldUp(int64_t gap_ns);
  // Parts of the exchange: a new peer message, the watch of the peer's
  // silence, the log of the peer's state.
  void TakePeerMessage(const teleop_msgs::msg::CartTeleopData& in, int64_t now_ns);
  void WatchPeer(int64_t now_ns, uint64_t step);
  // Whether the local robot's samples stopped (its watch updated).
  bool RobotStale(int64_t now_ns);
  void OnTargetJump(const TargetJump& jump);
  double AddLatencySample(int64_t delay_ms);
  void ClearLatency();
  void LogWarnings(uint64_t step);
  // This controller's lines for a failed cycle (StepGuard's report).
  void ReportFailure(const std::exception* failure) const;

  RobotLimits limits_;
  RobotReader reader_;
  RobotSample sample_;
  WanLaw law_;
  RepulsiveTerms rep_report_;
  GuardReport guard_report_;
  teleop_msgs::msg::CartTeleopData tx_data_;
  std::array<double, 6> peer_wrench_{};
  Vec6 peer_wrench_vec_ = Vec6::Zero();
  bool dropped_wrench_ = false;
  bool dropped_peer_wrench_ = false;

  // Fault watches of the cycle (see the header comment). Start and Init ask
  // the cycle to forget what the robot's watch saw (the flag).
  SampleAgeWatch robot_watch_;
  uint32_t armed_ = 0;
  std::atomic<int64_t> robot_bound_ns_{DefaultStaleSampleBoundNs()};
  std::atomic<int64_t> peer_bound_ns_{kPeerStaleBoundNs};
  SampleAgeWatch peer_watch_{kPeerStaleBoundNs};
  // The body advances no faster than the clock (catch-up ticks hold).
  StepPacer pacer_;
  std::atomic<bool> pacing_{true};
  // Cycles in which a leader's samples go without the flag after
  // Engage(true) (a new engagement the follower sees): at the link's 1 ms
  // pace as long as the peer's stall bound, so a writer held back for less
  // than that still gets one of them out.
  static constexpr int kEngagePulseCycles = 100;
  std::atomic<bool> reengage_{false};
  int engage_pulse_left_ = 0;
  int64_t last_cycle_ns_ = 0;          // the previous cycle's time
  uint64_t peer_changes_seen_ = 0;     // the link's count of peer changes, as handled
  PeerHold hold_ = PeerHold::kNone;    // a follower's engagement held back
  uint64_t hold_mark_ = 0;             // the link's disengaged samples when held back
  uint32_t hold_generation_ = 0;       // the arming when held back until Start
  uint64_t peer_messages_ = 0;     // fresh peer messages taken so far
  int64_t peer_arrival_ns_ = 0;    // when the newest was taken
  bool peer_stall_ = false;        // in a stall episode
  std::atomic<bool> peer_stalled_{false};
  bool peer_clamped_ = false;      // a peer wrench was clamped ...
  uint64_t last_clamp_step_ = 0;   // ... last in this cycle
  bool jump_logged_ = false;
  uint64_t cycles_since_jump_ = 0;
  // Where the link waits for the peer, for the "no sample yet" line.
  std::string link_text_;
  // The mean of latency_average as the cycle last computed it, for the
  // caller's thread.
  korvel::base::SeqlockBox<double> latency_mean_;

  // Held by a running cycle's law part (taken without waiting); Init takes
  // it while it seeds the virtual body, Stop to wait for a running cycle.
  std::mutex law_mutex_;
  double operational_poll_sec_ = 1.0;
  int64_t (*wall_clock_ms_)() = nullptr;
  int64_t (*mono_clock_ns_)() = nullptr;
};

}  // namespace vyt_client
}  // namespace korvel
