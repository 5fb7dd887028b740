#include "vyt/joint_teleop_wan.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "runtime/base/seqlock_box.h"
#include "vyt/detail/controller_frame.h"
#include "vyt/detail/test_seam.h"
#include "vyt/joint_law.h"
#include "vyt/joint_wan_link.h"
#include "vyt_client/frame_queries.h"
#include "vyt_client/fault_guards.h"
#include "vyt_client/interrupt.h"
#include "vyt_client/network_config.h"
#include "vyt_client/robot_claim.h"
#include "zum/realtime.h"

namespace korvel {
namespace vyt {

using detail::JointWanLink;
using korvel::vyt_client::SampleAgeWatch;
using korvel::zum::Mode;

namespace detail {

// kWanPeerStallBoundNs (joint_wan_link.h): the peer's stall bound. The link
// follows another participant only after a far longer silence
// (vyt_client::kPeerReplaceSilenceNs) or once the peer has left.
// The peer's velocity is followed only while its newest message is at most
// this old (the robots' own stale-sample bound); older, the target is held
// at rest.
constexpr int64_t kWanPeerVelocityAgeNs = korvel::vyt_client::kStaleSampleBoundNs;
// Coupled cycles with a sound command after which a refused command is
// logged again (1 s): a peer that keeps sending refused values logs once.
constexpr int64_t kWanRefusalEpisodeCycles = 1000;

}  // namespace detail

namespace {

const char kClass[] = "JointTeleopWAN";
// Joints one link message carries: the most a robot here may have.
constexpr std::size_t kWanJoints = detail::kJointWanMaxDoF;

std::string Tag() { return detail::ClassTag(kClass); }
std::string Tag(const char* op) { return detail::OpTag(kClass, op); }

// Radians to degrees, as MoveJ takes them.
double Degrees(double rad) { return rad / kPi * 180.0; }

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

class JointTeleopWAN::Impl {
 public:
  Impl(const std::string& robot_sn, const NetworkCfg& cfg);
  virtual ~Impl();

  void Init();
  void SyncPose(bool sync_with_remote, const std::vector<double>& sync_positions);
  void Start();
  void Stop();
  void Activate(bool activated);
  void SetSoftLimit(double zone_degrees);
  void SetJointImpedance(const std::vector<double>& K_q_ratio, const std::vector<double>& Z_q);
  void SetInertiaShaping(const std::vector<std::pair<bool, double>>& shaped_joint_inertia);

  // One 1 ms cycle of the task: the owner's cycle around StepRobot.
  void StepTask();
  // One step on the calling thread under the owner's failure policy (the
  // test seam's Step).
  void StepGuarded();

  // Claimed before the robot client exists; released after it is gone.
  korvel::vyt_client::RobotClaim claim;
  std::shared_ptr<korvel::zum::Robot> robot;
  std::unique_ptr<JointWanLink> link;

  std::atomic<bool> synced{false};

 private:
  // Around every step: the link announces this side; a step that failed
  // (`run` returns true: the guard halted it and logged it once) switches
  // the coupling off on both sides, and the peer no longer gets this
  // robot's motion.
  template <class Run>
  void Linked(Run&& run) {
    link->AnnounceConnection();
    if (run()) {
      link->Activate(false);
      link->RestOutgoing();
    }
  }
  void StepRobot();
  // The peer's stall bound of the settings (0: kWanPeerStallBoundNs).
  int64_t PeerBoundNs() const {
    const int64_t set = core.settings.peer_stall_bound_ns;
    return set > 0 ? set : detail::kWanPeerStallBoundNs;
  }
  // The coupled part of a step: law, checks of its command, guards.
  void CoupledStep(int64_t now_ns);
  // Moves the robot with "MoveJ" to `degrees` and waits until it reports the
  // target reached (or gives up: fault, e-stop, mode left, target refused;
  // an interrupt stops the robot).
  void MoveJ(const std::vector<double>& degrees, const std::string& tag);
  // Hands the robot's current joint positions to the loop as its targets.
  void PostCurrentTargets(const std::string& tag);
  // Waits (interruptible, without limit) until the link is connected and the
  // peer's newest message is fresh.
  void WaitForFreshPeer();
  // Refuses joint positions that are not finite or lie outside the robot's
  // joint limits.
  bool WithinJointLimits(const double* q) const;

  std::string sn_;
  std::size_t dof_ = 0;
  joint_law::JointLimits limits_;
  std::vector<double> K_q_nom_;

  // Settings and targets written by the caller and adopted by the step at
  // the start of a cycle, each one whole record per change; the step never
  // waits for the caller.
  korvel::base::SeqlockBox<joint_law::PairSettings> posted_settings_;
  korvel::base::SeqlockBox<std::array<double, kWanJoints>> posted_targets_;
  // Adopts what the caller posted since the step last looked (everything
  // when `all`).
  void AdoptPosted(bool all);

  // Step thread only.
  joint_law::PairSettings settings_;
  joint_law::RobotCommand cmd_;  // targets persist; streamed as they are
  std::array<double, kWanJoints> posted_targets_copy_{};
  uint64_t seen_settings_ = 0;
  uint64_t seen_targets_ = 0;
  korvel::zum::RtRobotStates rt_;
  detail::PeerSample peer_;
  std::vector<double> sound_targets_;  // the targets before this cycle's law
  // The previous cycle was coupled and streamed the peer's sample it
  // followed (its targets are sound_targets_ now): that sample's velocities
  // and the arrival time of the first message that brought those targets,
  // from which the next targets are measured.
  bool trail_ = false;
  std::array<double, kWanJoints> trail_velocity_{};
  int64_t trail_arrival_ns_ = 0;
  // Ages of the robot's samples and of the peer's messages (step time).
  SampleAgeWatch robot_watch_;
  SampleAgeWatch peer_stall_watch_{detail::kWanPeerStallBoundNs};
  SampleAgeWatch peer_velocity_watch_{detail::kWanPeerVelocityAgeNs};
  bool peer_stall_logged_ = false;
  bool refusal_logged_ = false;
  int64_t sound_coupled_cycles_ = 0;  // since the last refusal
  // The arming the step last saw: it forgets what its watches have seen
  // when Init, SyncPose or Start arm the loop again (ControlLoop::Rearmed).
  uint32_t armed_ = 0;
  // Set by the caller: the step may log a refusal again (Activate).
  std::atomic<bool> rearm_refusal_log_{false};

 public:
  // Last, so that it goes first: no step runs once the members it uses go.
  detail::ControlLoop core;

  friend struct detail::TestSeam<JointTeleopWAN>;
};

// ---------------------------------------------------------------------------
// Construction and destruction

JointTeleopWAN::Impl::Impl(const std::string& robot_sn, const NetworkCfg& cfg) {
  detail::LogBanner();
  // Settings first (unchanged exception), then the link: participant,
  // writer, reader. The link itself waits for nobody.
  korvel::vyt_client::validateNetworkConfig(cfg);
  // One driver per robot in this process: refused before anything connects.
  claim = korvel::vyt_client::RobotClaim(robot_sn, Tag());
  link = std::make_unique<JointWanLink>(robot_sn, cfg);

  {
    detail::LogLevelGuard level;
    spdlog::info("{} Connecting to local robot [{}]", Tag(), robot_sn);
    level.Set(spdlog::level::err);
    robot = detail::Translate(Tag(), detail::kTranslateAll, [&] {
      return std::make_shared<korvel::zum::Robot>(robot_sn, cfg.lan_interface_whitelist, false, false);
    });
  }
  const korvel::zum::RobotInfo info = robot->info();
  if (info.DoF > kWanJoints) {
    throw std::logic_error(Tag() + " Robot [" + info.serial_number + "] has " + std::to_string(info.DoF) +
                           " joints, the link carries at most " + std::to_string(kWanJoints));
  }
  sn_ = info.serial_number;
  dof_ = info.DoF;
  K_q_nom_ = info.K_q_nom;
  limits_ = joint_law::LimitsOf(info);
  cmd_.Resize(dof_);
  sound_targets_.assign(dof_, 0.0);
  posted_settings_.Update([](joint_law::PairSettings& s) { s.shaping_value.fill(1.0); });
  AdoptPosted(true);
  core.Drive(Tag(), {{robot.get(), std::string()}});

  spdlog::info("{} Connected to the local robot", Tag());
  spdlog::info("{} Waiting for connection from the remote robot", Tag());
}

JointTeleopWAN::Impl::~Impl() {
  // Steps return at once from here on. The robot, then the loop: each is
  // tried whatever the other did; failures are logged (the robot's naming
  // it), never thrown.
  core.initialized.store(false);
  synced.store(false);
  detail::StopRobotsForDestruction({robot}, Tag());
  detail::StopLoopForDestruction(core.loop, Tag());
  core.started.store(false);
  detail::LogExitLine();
  // The publishing thread is joined and the endpoints deleted before the
  // participant; the robot handle goes last.
  link.reset();
  core.loop.Reset();
}

// ---------------------------------------------------------------------------
// Start-up

void JointTeleopWAN::Impl::PostCurrentTargets(const std::string& tag) {
  const korvel::zum::RobotStates states = robot->states();
  if (states.link_position.size() != dof_) {
    throw std::runtime_error(tag + " Robot states do not hold [" + std::to_string(dof_) +
                             "] joint positions");
  }
  std::array<double, kWanJoints> targets{};
  for (std::size_t j = 0; j < dof_; ++j) targets[j] = states.link_position[j];
  posted_targets_.Store(targets);
}

void JointTeleopWAN::Impl::Init() {
  const std::string tag = Tag("Init");
  // A running teleoperation is stopped as Stop does (robot to IDLE, loop
  // ended, the peer told the robot is at rest), logged once.
  if (core.started.load()) {
    detail::LogStopBeforeReinit(tag);
    Stop();
  }
  // A bring-up starts afresh: a loop left from before (a halted pair, or a
  // running one) ends first, so that no step meets the robot in the modes
  // of the bring-up; SyncPose and Start follow as after any failure.
  core.initialized.store(false);
  synced.store(false);
  core.loop.Reset();
  core.started.store(false);
  link->RestOutgoing();  // the peer no longer gets this robot's motion
  detail::BringUpSpec spec;
  spec.tag = tag;
  spec.estop_warning = " Robot E-stop is not released";
  spec.fault_warning = " Fault occurred on the connected robot, trying to clear ...";
  spec.enabling_line = " Enabling the robot ...";
  spec.zeroing_line = " Zeroing force/torque sensors ... Make sure the robot is not in contact with anything";
  spec.sleep_after_every_test = false;
  spec.timing = core.settings.timing;
  detail::BringUp({{robot}}, spec);

  PostCurrentTargets(tag);
  core.CompleteInit(tag);
}

void JointTeleopWAN::Impl::MoveJ(const std::vector<double>& degrees, const std::string& tag) {
  detail::LogLevelGuard level(spdlog::level::warn);
  std::map<std::string, korvel::zum::DataValue> params;
  params["target"] = degrees;
  const std::size_t events_before = detail::EventCount(*robot);
  const detail::FrameTiming& timing = core.settings.timing;
  const double poll = timing.machine_poll_sec;
  const detail::RobotWait moving(tag, "reachedTarget", timing.move_wait_sec, timing.wait_stale_bound_ns);
  // Interrupted, or failed (the robot faults, goes silent, or has not
  // arrived within the move's limit): the robot does not go on moving.
  korvel::vyt_client::StopRobotsIfFailed({robot}, timing.wait_stale_bound_ns, [&] {
    moving.Check(*robot, sn_);
    detail::NamingRobot(sn_, [&] { robot->ExecutePrimitive("MoveJ", params, true); });
    while (detail::PrimitiveFlag(*robot, "reachedTarget") == 0) {
      detail::ThrowIfRobotGaveUp(*robot, sn_, tag, "reachedTarget", true);
      detail::ThrowIfTargetRefused(*robot, sn_, tag, events_before);
      moving.Check(*robot, sn_);
      detail::SleepSeconds(poll);
    }
  });
}

bool JointTeleopWAN::Impl::WithinJointLimits(const double* q) const {
  for (std::size_t j = 0; j < dof_; ++j) {
    // False for NaN as well.
    if (!(q[j] >= limits_.q_min[j] && q[j] <= limits_.q_max[j])) return false;
  }
  return true;
}

void JointTeleopWAN::Impl::WaitForFreshPeer() {
  const double poll = core.settings.timing.machine_poll_sec;
  // The peer comes when its operator starts it: no limit in time, but the
  // wait ends when this side's own robot goes silent.
  const detail::RobotWait peer(Tag("SyncPose"), "the remote robot", 0.0, core.settings.timing.wait_stale_bound_ns);
  korvel::vyt_client::StopRobotsIfInterrupted({robot}, [&] {
    while (true) {
      peer.Check(*robot, sn_);
      link->AnnounceConnection();
      if (link->connected() &&
          korvel::vyt_client::MonotonicNowNs() - link->last_arrival_ns() <= PeerBoundNs()) {
        return;
      }
      detail::SleepSeconds(std::min(poll, 0.02));
    }
  });
}

void JointTeleopWAN::Impl::SyncPose(bool sync_with_remote, const std::vector<double>& sync_positions) {
  const std::string tag = Tag("SyncPose");
  if (!core.initialized.load()) throw std::logic_error(tag + detail::kNotInitialized);
  // Without a move (neither the peer's pose nor positions) it only takes
  // the robot's pose as the target, which a running loop allows.
  if (sync_with_remote || !sync_positions.empty()) detail::RefuseWhileRunning(core, tag);

  if (sync_with_remote) {
    spdlog::info("{} Waiting for connection with remote robot ...", tag);
    // A peer that has gone quiet is not followed: its last pose may be old.
    WaitForFreshPeer();
    spdlog::info("{} Connected to remote robot, syncing pose with remote robot ...", tag);
    const auto peer = link->PeerSnapshot();
    // The peer sends the joints of a robot of the same kind: this robot's
    // DoF entries are its target (entries beyond stay unused).
    std::array<double, kWanJoints> q{};
    std::vector<double> degrees(dof_);
    for (std::size_t j = 0; j < dof_; ++j) {
      if (!std::isfinite(peer.positions()[j])) {
        throw std::runtime_error(tag + " Joint positions received from the remote robot are not finite");
      }
      q[j] = peer.positions()[j];
      degrees[j] = Degrees(q[j]);
    }
    if (!WithinJointLimits(q.data())) {
      throw std::runtime_error(tag + " Joint positions received from the remote robot are outside the joint limits");
    }
    MoveJ(degrees, tag);
  } else if (!sync_positions.empty()) {
    spdlog::info("{} Moving to specified joint positions ...", tag);
    if (sync_positions.size() != dof_) {
      throw std::invalid_argument(tag + detail::SizeMismatch("sync_positions"));
    }
    // NaN, infinities and poses beyond the joint limits are refused before
    // anything moves.
    if (!WithinJointLimits(sync_positions.data())) {
      throw std::invalid_argument(tag + detail::OutsideRange("sync_positions"));
    }
    std::vector<double> degrees(dof_);
    for (std::size_t j = 0; j < dof_; ++j) degrees[j] = Degrees(sync_positions[j]);
    MoveJ(degrees, tag);
  }
  PostCurrentTargets(tag);
  core.Arm();  // the step's watches start afresh
  synced.store(true);
}

void JointTeleopWAN::Impl::Start() {
  const std::string tag = Tag("Start");
  if (!core.initialized.load()) throw std::logic_error(tag + detail::kNotInitialized);
  if (!synced.load()) throw std::logic_error(tag + " Robot pose has not been synced yet");

  detail::LogLevelGuard level(spdlog::level::warn);
  // Ctrl-C or a failure anywhere below (the old loop's end included, on a
  // restart: its robot is in its real-time mode already): the loop and the
  // robot are stopped, and the peer told that this robot rests, before it
  // goes on.
  try {
    detail::StartOrUndo(core.loop, core.started, {robot}, [&] {
      // A loop left running (Start without Stop) ends before the robot is
      // switched: its steps would fail on the mode change and halt the new
      // loop. The pair is restarted: it runs when Start returns.
      const bool restart = core.loop.running();
      core.loop.Reset();
      if (restart) {
        // A step that failed just before the old loop ended halted the pair:
        // it needs Init again, as after any failure.
        if (!core.initialized.load()) throw std::logic_error(tag + detail::kNotInitialized);
        // A robot the old loop was streaming to holds where it is, at rest,
        // while the new loop comes up: the last command may carry a velocity.
        const korvel::zum::RobotStates states = robot->states();
        if (robot->mode() == Mode::RT_JOINT_IMPEDANCE && states.link_position.size() == dof_) {
          const std::vector<double> zeros(dof_, 0.0);
          detail::Translate(tag, detail::kTranslateAll,
                            [&] { robot->StreamJointPosition(states.link_position, zeros, zeros); });
        }
      }
      std::vector<double> K(dof_);
      for (std::size_t j = 0; j < dof_; ++j) K[j] = K_q_nom_[j] * kDefaultJointStiffnessRatio[j];
      detail::NamingRobot(sn_, [&] {
        robot->SwitchMode(Mode::RT_JOINT_IMPEDANCE);
        robot->SetJointImpedance(K, kDefaultJointDampingRatio);
      });
      // The first targets are where the robot is now (a restart never streams
      // the targets of an earlier SyncPose).
      PostCurrentTargets(tag);

      // No step runs now (a new loop replaces the old one), so the step's
      // targets, settings and episodes are taken over here; the arming of
      // the new loop starts its watches afresh.
      core.Launch([this](detail::TaskLoop& loop) {
        AdoptPosted(true);
        trail_ = false;
        peer_stall_logged_ = false;
        refusal_logged_ = false;
        sound_coupled_cycles_ = 0;
        loop.AddTask([this] { StepTask(); }, "StepTeleop", loop.max_priority());
      });
      link->StartPublishing();  // once for the controller's life; later calls keep it
    });
  } catch (...) {
    link->RestOutgoing();
    throw;
  }
  level.Restore();
  spdlog::info("{} Teleoperation control loop has started", tag);
}

// ---------------------------------------------------------------------------
// Stop and settings

void JointTeleopWAN::Impl::Stop() {
  synced.store(false);
  // Robot and loop are both tried; the first failure leaves afterwards.
  // The peer is told that this robot is at rest where it was last seen.
  try {
    core.Stop({robot});
  } catch (...) {
    core.started.store(core.loop.running());
    link->RestOutgoing();
    throw;
  }
  link->RestOutgoing();
}

void JointTeleopWAN::Impl::Activate(bool activated) {
  // A refusal of the peer's command may be logged again after this.
  rearm_refusal_log_.store(true);
  link->ActivateFromCaller(activated);
}

void JointTeleopWAN::Impl::SetSoftLimit(double zone_degrees) {
  if (!std::isfinite(zone_degrees)) {
    throw std::invalid_argument(Tag("SetSoftLimit") + detail::OutsideRange("zone_degrees"));
  }
  posted_settings_.Update([zone_degrees](joint_law::PairSettings& s) {
    s.soft_limit_on = std::fabs(zone_degrees) > 2.220446049250313e-16;
    s.soft_limit_margin = zone_degrees / 180.0 * kPi;
  });
}

void JointTeleopWAN::Impl::SetJointImpedance(const std::vector<double>& K_q_ratio,
                                             const std::vector<double>& Z_q) {
  const std::string tag = Tag("SetJointImpedance");
  if (!core.started.load()) throw std::logic_error(tag + detail::kNotStarted);
  if (K_q_ratio.size() != dof_) throw std::invalid_argument(tag + detail::SizeMismatch("K_q_ratio"));
  std::vector<double> K(dof_);
  for (std::size_t j = 0; j < dof_; ++j) {
    if (!detail::InClosedRange(K_q_ratio[j], 0.0, 1.0)) {
      throw std::invalid_argument(tag + detail::OutsideRange("K_q_ratio"));
    }
    K[j] = K_q_nom_[j] * K_q_ratio[j];
  }
  detail::Translate(tag, detail::kTranslateInvalidArgument | detail::kTranslateRuntimeError,
                    [&] { robot->SetJointImpedance(K, Z_q); });
}

void JointTeleopWAN::Impl::SetInertiaShaping(
    const std::vector<std::pair<bool, double>>& shaped_joint_inertia) {
  const std::string tag = Tag("SetInertiaShaping");
  if (shaped_joint_inertia.size() != dof_) {
    throw std::invalid_argument(tag + detail::SizeMismatch("shaped_joint_inertia"));
  }
  for (const auto& e : shaped_joint_inertia) {
    if (e.first && !detail::PositiveFinite(e.second)) {
      throw std::invalid_argument(tag + detail::OutsideRange("shaped_joint_inertia"));
    }
  }
  posted_settings_.Update([this, &shaped_joint_inertia](joint_law::PairSettings& s) {
    for (std::size_t j = 0; j < dof_; ++j) {
      s.shaping_on[j] = shaped_joint_inertia[j].first;
      s.shaping_value[j] = shaped_joint_inertia[j].second;
    }
  });
}

// ---------------------------------------------------------------------------
// The 1 ms step

void JointTeleopWAN::Impl::StepTask() {
  Linked([this] { return core.Cycle(0, [this] { StepRobot(); }); });
}

void JointTeleopWAN::Impl::StepGuarded() {
  Linked([this] { return core.Guarded([this] { StepRobot(); }); });
}

void JointTeleopWAN::Impl::AdoptPosted(bool all) {
  if (all) seen_settings_ = seen_targets_ = UINT64_MAX;
  posted_settings_.LoadIfNewer(settings_, seen_settings_);
  if (posted_targets_.LoadIfNewer(posted_targets_copy_, seen_targets_)) {
    std::copy(posted_targets_copy_.begin(), posted_targets_copy_.begin() + dof_, cmd_.target.begin());
  }
}

void JointTeleopWAN::Impl::StepRobot() {
  if (!core.initialized.load() || !synced.load()) return;

  // Settings and targets from the caller, without waiting for it.
  AdoptPosted(false);
  if (core.Rearmed(armed_)) {
    robot_watch_.Reset();
    peer_stall_watch_.Reset();
    peer_velocity_watch_.Reset();
    trail_ = false;  // the caller set new targets
  }

  // Read the robot. Samples that stopped coming are never followed: the
  // step halts (no further command; logged once by the guard).
  const int64_t now = korvel::vyt_client::MonotonicNowNs();
  robot_watch_.set_bound_ns(core.settings.stale_sample_bound_ns);
  korvel::zum::ReadRealtimeStates(*robot, rt_);
  if (robot_watch_.Update(rt_.samples, rt_.arrival_ns, now)) {
    detail::ThrowStaleHalt(Tag(), sn_, robot_watch_, rt_, std::string());
  }
  // The robot whole and sound before anything is computed from its sample
  // or sent to the peer: a value it could not have measured is neither
  // followed, fed forward, nor passed on (the halt rests the peer's copy).
  joint_law::CheckSideSample(rt_, dof_, sn_);
  // This side's message, connected or not.
  link->FillOutgoing(rt_.link_position.data(), rt_.link_velocity.data(), dof_);
  if (!link->connected()) return;

  // Compute.
  CoupledStep(now);

  // Write.
  robot->StreamJointPosition(cmd_.target, cmd_.vel, cmd_.acc);
}

void JointTeleopWAN::Impl::CoupledStep(int64_t now) {
  const std::size_t n = dof_;
  // The peer: a stream that stopped for longer than its bound is a stalled
  // peer; the robot holds (coupling off on both sides) and is coupled again
  // only by an activation once messages come again.
  peer_stall_watch_.set_bound_ns(PeerBoundNs());
  const uint64_t received = link->messages_received();
  const int64_t arrival = link->last_arrival_ns();
  const bool peer_stalled = peer_stall_watch_.Update(received, arrival, now);
  const bool peer_velocity_old = peer_velocity_watch_.Update(received, arrival, now);
  if (peer_stalled) {
    if (link->activated()) link->Activate(false);
    if (!peer_stall_logged_) {
      peer_stall_logged_ = true;
      spdlog::warn(
          "{} No message from the remote robot for {:.0f} ms, the robot holds; a re-activation is required to "
          "resume the teleoperation",
          Tag(), Ms(peer_stall_watch_.silent_ns()));
    }
  } else {
    peer_stall_logged_ = false;
  }

  link->ReadPeer(peer_);
  const joint_law::LeaderSample peer{peer_.positions.data(), peer_.velocities.data()};
  const bool coupled = link->activated();
  // The caller's activation allows a new refusal line. Taken after reading
  // the coupling: Activate raises this before it activates, so a cycle that
  // sees the caller's activation also sees the permission, even when the
  // activation lands while the cycle is under way.
  if (rearm_refusal_log_.load() && rearm_refusal_log_.exchange(false)) refusal_logged_ = false;
  std::copy(cmd_.target.begin(), cmd_.target.end(), sound_targets_.begin());
  const joint_law::StepOutcome outcome =
      joint_law::StepWithPeer(rt_, peer, limits_, settings_, coupled, cmd_);
  if (coupled) {
    // A velocity that is no longer measured is not followed.
    if (peer_velocity_old) {
      for (std::size_t j = 0; j < n; ++j) cmd_.vel[j] = 0.0;
    }
    // Measured from the targets streamed last while the pair stays coupled
    // (the lag between the two peer samples explains a leap by the peer's
    // own velocity), from the robot's position otherwise.
    joint_law::PeerTrail trail;
    if (trail_) {
      trail.last_target = sound_targets_.data();
      trail.last_velocity = trail_velocity_.data();
      trail.lag_ns = arrival - trail_arrival_ns_;
    }
    const joint_law::CommandCheck check = joint_law::CheckPeerCommand(rt_, peer, limits_, cmd_, trail);
    const bool was_trailing = trail_;
    trail_ = check.why == joint_law::Refusal::kNone;
    if (trail_) {
      std::copy(peer_.velocities.begin(), peer_.velocities.end(), trail_velocity_.begin());
      // The lag runs from the message that first brought the targets
      // streamed now: a peer whose step was held up while its link went on
      // repeating its last message sends the same positions, and its next
      // new ones lie further on by its motion over the whole hold-up.
      if (!was_trailing || cmd_.target != sound_targets_) trail_arrival_ns_ = arrival;
    }
    if (check.why != joint_law::Refusal::kNone) {
      // Deactivated as by the velocity guard; the robot holds at the last
      // sound targets, at rest.
      std::copy(sound_targets_.begin(), sound_targets_.end(), cmd_.target.begin());
      for (std::size_t j = 0; j < n; ++j) cmd_.vel[j] = 0.0;
      link->Activate(false);  // the next message deactivates the peer as well
      sound_coupled_cycles_ = 0;
      if (!refusal_logged_) {
        refusal_logged_ = true;
        if (check.why == joint_law::Refusal::kTargetJump) {
          spdlog::warn(
              "{} Target of joint [{}] received from the remote robot is {:.3f} rad from {} (more than {:.3f} "
              "rad), a re-activation is required to resume the teleoperation",
              Tag(), check.joint, check.value, check.from_last_target ? "its last target" : "the robot's position",
              check.limit);
        } else if (check.why == joint_law::Refusal::kVelocity) {
          spdlog::warn(
              "{} Velocity of joint [{}] received from the remote robot is {:.3f} rad/s (more than {}% of joint "
              "velocity limit), a re-activation is required to resume the teleoperation",
              Tag(), check.joint, check.value, joint_law::kVelocityGuardPercent);
        } else {
          spdlog::warn(
              "{} Joint [{}] received from the remote robot is not a finite number, a re-activation is required "
              "to resume the teleoperation",
              Tag(), check.joint);
        }
      }
    } else if (refusal_logged_ && ++sound_coupled_cycles_ >= detail::kWanRefusalEpisodeCycles) {
      // Coupled soundly long enough: a later refusal is a new episode.
      refusal_logged_ = false;
    }
  }
  if (!coupled) trail_ = false;
  if (outcome.guard_hits > 0) {
    trail_ = false;
    link->Activate(false);  // the next message deactivates the peer as well
    for (std::size_t k = 0; k < outcome.guard_hits; ++k) {
      spdlog::warn(
          "{} One or more joints exceeded {}% of joint velocity limit, a re-activation is required to "
          "resume the teleoperation",
          Tag(), joint_law::kVelocityGuardPercent);
    }
  }
}

// ---------------------------------------------------------------------------
// Public class

JointTeleopWAN::JointTeleopWAN(const std::string& robot_sn, const NetworkCfg& network_cfg)
    : impl_(std::make_unique<Impl>(robot_sn, network_cfg)) {}

JointTeleopWAN::~JointTeleopWAN() = default;

void JointTeleopWAN::Init() { impl_->Init(); }
void JointTeleopWAN::SyncPose(bool sync_with_remote, const std::vector<double>& sync_positions) {
  impl_->SyncPose(sync_with_remote, sync_positions);
}
void JointTeleopWAN::Start() { impl_->Start(); }
void JointTeleopWAN::Stop() { impl_->Stop(); }
void JointTeleopWAN::Activate(bool activated) { impl_->Activate(activated); }
void JointTeleopWAN::SetSoftLimit(double zone_degrees) { impl_->SetSoftLimit(zone_degrees); }
void JointTeleopWAN::SetJointImpedance(const std::vector<double>& K_q_ratio,
                                       const std::vector<double>& Z_q) {
  impl_->SetJointImpedance(K_q_ratio, Z_q);
}
void JointTeleopWAN::SetInertiaShaping(const std::vector<std::pair<bool, double>>& shaped_joint_inertia) {
  impl_->SetInertiaShaping(shaped_joint_inertia);
}

korvel::zum::RobotStates JointTeleopWAN::robot_states() const {
  const std::shared_ptr<korvel::zum::Robot> robot = impl_->robot;
  return robot->states();
}
std::size_t JointTeleopWAN::DoF() const { return impl_->robot->info().DoF; }
bool JointTeleopWAN::fault() const { return impl_->robot->fault(); }
bool JointTeleopWAN::stopped() const { return !impl_->core.started.load(); }
bool JointTeleopWAN::activated() const { return impl_->link->activated(); }
// As every controller: a robot without fault is not asked.
bool JointTeleopWAN::ClearFault(uint32_t timeout_sec) { return detail::ClearedOrNoFault(*impl_->robot, timeout_sec); }
std::array<bool, kIOPorts> JointTeleopWAN::digital_inputs() const { return impl_->robot->digital_inputs(); }
std::shared_ptr<korvel::zum::Robot> JointTeleopWAN::instance() const { return impl_->robot; }

// ---------------------------------------------------------------------------
// Internal access

namespace detail {

using WanSeam = TestSeam<JointTeleopWAN>;

ControlLoop& WanSeam::Loop(const JointTeleopWAN& wan) { return wan.impl_->core; }
void WanSeam::Configure(JointTeleopWAN& wan, const LoopSettings& settings) {
  wan.impl_->core.settings = settings;
  wan.impl_->link->SetPeerSilenceBound(wan.impl_->PeerBoundNs());
}
JointWanLink& WanSeam::Link(JointTeleopWAN& wan) { return *wan.impl_->link; }
void WanSeam::Step(JointTeleopWAN& wan) { wan.impl_->StepGuarded(); }
int64_t WanSeam::RobotSampleAge(const JointTeleopWAN& wan) { return wan.impl_->robot_watch_.age_ns(); }
void WanSeam::LastCommand(const JointTeleopWAN& wan, std::vector<double>& q, std::vector<double>& v) {
  q = wan.impl_->cmd_.target;
  v = wan.impl_->cmd_.vel;
}
void WanSeam::LastCommand(const JointTeleopWAN& wan, std::vector<double>& q, std::vector<double>& v,
                          std::vector<double>& acc) {
  LastCommand(wan, q, v);
  acc = wan.impl_->cmd_.acc;
}

}  // namespace detail

}  // namespace vyt
}  // namespace korvel
