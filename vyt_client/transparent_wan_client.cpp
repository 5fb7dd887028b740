#include "vyt_client/transparent_wan_client.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <thread>

#include "vyt_client/control_loop.h"
#include "vyt_client/interrupt.h"
#include "vyt_client/network_config.h"

namespace korvel {
namespace vyt_client {

namespace {

const std::string kWanTag = "[korvel::vyt::TransparentCartesianTeleopWAN]";
const std::string kWanInitTag = "[korvel::vyt::TransparentCartesianTeleopWAN::Init]";
constexpr double kDelayWarningMs = 200.0;
// Until the first peer message the "no sample yet" line comes after the
// first second, then every 10 s.
constexpr uint64_t kNoPeerLogFirst = 1000;
constexpr uint64_t kNoPeerLogEvery = 10000;

int64_t SystemClockMs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() /
         1000000;
}

}  // namespace

void CheckSiteRole(korvel::vyt::Role role) {
  if (role != korvel::vyt::WAN_TELEOP_LEADER && role != korvel::vyt::WAN_TELEOP_FOLLOWER) {
    throw std::invalid_argument(kWanTag + " Invalid role provided.");
  }
}

TransparentWANClient::TransparentWANClient(const std::pair<std::string, std::string>& pair, uint32_t idx,
                                           const std::shared_ptr<DataStreamOverWAN>& stream,
                                           korvel::vyt::Role role_in, const korvel::vyt::NetworkCfg& cfg)
    : pair_index(idx), wan_stream(stream), role(role_in) {
  InitWanLaw(law_);
  ReserveStates(local_states);
  frame::Translate(kWanTag, [&] {
    CheckSiteRole(role);
    const bool leader = role == korvel::vyt::WAN_TELEOP_LEADER;
    local_sn = leader ? pair.first : pair.second;
    const std::string role_name = leader ? "LEADER" : "FOLLOWER";
    if (!wan_stream) throw std::invalid_argument(kWanTag + " Input parameter [stream] is nullptr");
    spdlog::info("{} {} | {} | {} | ID: {}", kWanTag, local_sn, role_name, cfg.is_tcp_server ? "server" : "client",
                 idx);
    spdlog::info("{} Server IP:port {}:{}", kWanTag, cfg.public_ipv4_address,
                 static_cast<uint64_t>(cfg.listening_port) + idx);
    spdlog::info("{} Connecting to robot [{}]", kWanTag, local_sn);
    // One driver per robot: claimed before it is connected.
    local_claim_ = RobotClaim(local_sn, kWanTag);
    frame::LogLevelGuard level(spdlog::level::err);
    local_robot = std::make_shared<korvel::zum::Robot>(local_sn, cfg.lan_interface_whitelist, false, false);
    local_model = std::make_unique<korvel::zum::Model>(*local_robot, kModelGravity);
    local_robot->SetTimelinessFailureLimit(5);
    level.CommitSaved();
  });
  local_info = local_robot->info();
  flags.Drive(kWanTag, {{local_robot.get(), "pair [" + std::to_string(pair_index) + "]"}});
  CheckArmShape(local_info, kWanTag);
  limits_ = LimitsOf(local_info);
  reader_.Bind(local_robot.get(), local_model.get(), limits_);
  InitVBModelParams();
  if (!local_info.has_FT_sensor) {
    throw std::logic_error(kWanTag + " A force-torque (FT) sensor is not installed on robot [" + local_sn + "]");
  }
  // A model the law is made for, as on the LAN.
  if (getRobotModel(local_info.model_name) == 0) {
    throw std::logic_error(kWanTag + " " + local_info.model_name + " is not supported.");
  }
  const uint64_t port = static_cast<uint64_t>(cfg.listening_port) + idx;
  link_text_ = cfg.is_tcp_server ? "this site listens on TCP port " + std::to_string(port) + " (public address " +
                                       cfg.public_ipv4_address + ")"
                                 : "this site connects to " + cfg.public_ipv4_address + ":" + std::to_string(port);
  spdlog::info("{} Connected to robot [{}]", kWanTag, local_sn);
  spdlog::info("{} Waiting for TCP connection with the other robot over internet ...", kWanTag);
}

TransparentWANClient::~TransparentWANClient() = default;

// --- life cycle --------------------------------------------------------------

void TransparentWANClient::Init(bool limit_wrist_singular) {
  // A running side stops streaming before its robot is switched.
  started.store(false);
  { std::lock_guard<std::mutex> wait(law_mutex_); }
  // Interrupted by the caller (Ctrl-C), or failed: the robot is not left
  // moving.
  StopRobotsIfFailed(
      {local_robot}, frame::kWaitStaleBoundNs,
      [&] {
        EnableLocalRobot();
        InitLocalRobot(limit_wrist_singular);
      },
      kWanInitTag);
  flags.Arm();
  initialized.store(true);
}

void TransparentWANClient::EnableLocalRobot() {
  frame::EnableOptions o;
  o.tag = kWanInitTag;
  o.already_operational = " Robot " + local_sn + " is already operational";
  o.estop_error = " E-stop of robot [" + local_sn + "] has not been released";
  o.estop_error_log = kWanInitTag + o.estop_error;
  o.fault_warning = " Fault occurred on robot " + local_sn + ", trying to clear ...";
  o.fault_cleared = " Fault on robot " + local_sn + " is cleared";
  o.fault_not_cleared = " Fault on robot " + local_sn + " cannot be cleared.";
  o.go_on_when_fault_stays = true;
  o.enabling_line = " Enabling robot " + local_sn + " ...";
  o.operational_polls = 10;
  o.not_operational = " Still waiting for robot " + local_sn +
                      " to become operational, please check that the robot 1) has no fault, 2) is in "
                      "[Auto (remote)] mode";
  o.enabled_line = " Robot " + local_sn + " is now enabled";
  frame::Translate(kWanInitTag,
                   [&] { frame::EnableRobot(*local_robot, local_sn, o, PollTiming(operational_poll_sec_)); });
}

void TransparentWANClient::InitLocalRobot(bool limit_wrist_singular) {
  const std::string p = kWanInitTag + " ";
  korvel::zum::Robot& robot = *local_robot;
  spdlog::warn("{}Zeroing force/torque sensors, make sure nothing is in contact with the robot {}", p, local_sn);
  frame::LogLevelGuard level(spdlog::level::warn);
  frame::Translate(kWanTag, [&] {
    frame::ZeroSensor(robot, local_sn, kWanInitTag, frame::AfterZeroing::kCartesianMotionForce, level);
    level.Set(spdlog::level::info);
  });
  if (role == korvel::vyt::WAN_TELEOP_LEADER) {
    SetLocalCartStiff(0.75);
  } else if (role == korvel::vyt::WAN_TELEOP_FOLLOWER) {
    SetLocalCartStiff(0.2);
  }
  {
    std::lock_guard<std::mutex> law(law_mutex_);
    SeedVirtualBodyLocked();
    law_.robot.limit_wrist_singular = limit_wrist_singular;
  }
  level.Commit(spdlog::level::info);
}

void TransparentWANClient::InitVBModelStates() {
  // The cycles go on while Init seeds: none reads or writes the law
  // meanwhile.
  std::lock_guard<std::mutex> law(law_mutex_);
  SeedVirtualBodyLocked();
}

void TransparentWANClient::SeedVirtualBodyLocked() {
  // A non-finite wrench at this moment counts as zero; the cycles report the
  // ones they read.
  reader_.Read(sample_);
  CopyToStates(sample_, local_states);
  RefreshFromSample(law_.robot, sample_);
  law_.last_cmd_pose = SeedVirtualBody(law_.robot);
}

void TransparentWANClient::Start() {
  if (!initialized.load()) {
    throw std::logic_error(
        "[korvel::vyt::TransparentCartesianTeleopWAN::Start] Initialization sequence has not been triggered yet");
  }
  // On a running side this changes nothing: it goes on running (and its
  // robot's late-command reports count on).
  if (!started.load()) flags.Arm();
  started.store(true);
}

void TransparentWANClient::Stop() {
  initialized.store(false);
  started.store(false);
  { std::lock_guard<std::mutex> wait(law_mutex_); }
  frame::LogLevelGuard level(spdlog::level::warn);
  frame::StopNamingRobot(*local_robot, local_sn, "[korvel::vyt::TransparentCartesianTeleopWAN::Stop]");
  level.CommitSaved();
}

void TransparentWANClient::Engage(bool value) {
  if (!started.load()) {
    throw std::logic_error("[korvel::vyt::TransparentCartesianTeleopWAN::Engage] Start has not been triggered yet");
  }
  if (role != korvel::vyt::WAN_TELEOP_LEADER) {
    throw std::logic_error("[korvel::vyt::TransparentCartesianTeleopWAN::Engage] Current role is not 'leader' !");
  }
  // Every engagement is a new one for the follower: a follower that lost the
  // leader for a while waits for it, and the leader's samples show it by a
  // run without the flag first (the samples without the flag that a
  // disengaged leader sent may all have been lost in the burst of a link
  // that comes back).
  if (value) reengage_.store(true);
  engaged.store(value);
}

void TransparentWANClient::SetNullSpacePosture(const std::vector<double>& ref) {
  if (!started.load()) {
    throw std::logic_error(
        "[korvel::vyt::TransparentCartesianTeleopWAN::SetNullSpacePosture] Teleoperation control loop is not started "
        "yet");
  }
  frame::Translate("[korvel::vyt::TransparentCartesianTeleopWAN::SetNullSpacePosture]",
                   [&] { local_robot->SetNullSpacePosture(ref); });
}

void TransparentWANClient::SetMaxContactWrench(const std::array<double, 6>& w) {
  if (!started.load()) {
    throw std::logic_error(
        "[korvel::vyt::TransparentCartesianTeleopWAN::SetMaxContactWrench] Teleoperation control loop is not started "
        "yet");
  }
  if (!ContactWrenchSettingInRange(w)) {
    throw std::invalid_argument(
        "[korvel::vyt::TransparentCartesianTeleopWAN::SetMaxContactWrench] Input parameter [max_wrench] contains "
        "value outside the valid range");
  }
  frame::Translate("[korvel::vyt::TransparentCartesianTeleopWAN::SetMaxContactWrench]",
                   [&] { local_robot->SetMaxContactWrench(w); });
}

void TransparentWANClient::SetLocalCartStiff(double scale) {
  frame::LogLevelGuard level(spdlog::level::warn);
  CheckStiffnessScale(scale, "[korvel::vyt::TransparentCartesianTeleopWAN::SetLocalCartStiff]");
  std::array<double, 6> k{};
  for (std::size_t i = 0; i < 6; ++i) k[i] = local_info.K_x_nom[i] * scale;
  local_robot->SetCartesianImpedance(k, DefaultDampingRatios());
  level.Commit(spdlog::level::info);
}

void TransparentWANClient::SetTeleopLatencyLimit(double threshold_ms) {
  if (!(threshold_ms >= DBL_EPSILON)) {
    throw std::invalid_argument(
        "[korvel::vyt::TransparentCartesianTeleopWAN::SetTeleopLatencyLimit] threshold_ms must be positive.");
  }
  if (!(threshold_ms <= kMaxLatencyLimitMs)) {
    throw std::invalid_argument(
        "[korvel::vyt::TransparentCartesianTeleopWAN::SetTeleopLatencyLimit] The threshold for maximum delay cannot "
        "exceed 350ms.");
  }
  latency_limit_ms.store(threshold_ms);
}

bool TransparentWANClient::CheckTeleopConnectionLatency(double& latency_ms) const {
  latency_ms = latency_mean_.Load();
  // A stalled peer is not connected, whatever the average says.
  return latency_ms > 0.0 && latency_ms < latency_limit_ms.load() && !peer_stalled_.load();
}

// --- the cycle ---------------------------------------------------------------

double TransparentWANClient::AddLatencySample(int64_t delay_ms) {
  latency_average.AddSample(delay_ms);
  const double mean = latency_average.GetMean();
  latency_mean_.Store(mean);
  return mean;
}

void TransparentWANClient::ClearLatency() {
  latency_average.Clear();
  latency_mean_.Store(0.0);
}

void TransparentWANClient::TakePeerMessage(const teleop_msgs::msg::CartTeleopData& in, int64_t now_ns) {
  if (peer_messages_ == 0) spdlog::info("{} First sample from the peer, ID:{}", kWanTag, pair_index);
  ++peer_messages_;
  peer_arrival_ns_ = now_ns;
  bool finite = true;
  for (float v : in.effort_wrench()) finite = finite && std::isfinite(v);
  for (std::size_t i = 0; i < 6; ++i) peer_wrench_[i] = finite ? static_cast<double>(in.effort_wrench()[i]) : 0.0;
  dropped_peer_wrench_ = dropped_peer_wrench_ || !finite;
  // A wrench no operator's hand gives, or one that would drive the body
  // beyond the guarded TCP speed, is clamped (logged once per episode).
  Vec6 w = Eigen::Map<const Vec6>(peer_wrench_.data());
  const double f = w.head<3>().norm(), m = w.tail<3>().norm();
  const WrenchLimit limit = PeerWrenchLimit(role);
  if (ClampWrench(w, limit)) {
    for (std::size_t i = 0; i < 6; ++i) peer_wrench_[i] = w[static_cast<int>(i)];
    // An episode lasts while clamped wrenches keep coming within kWarnEvery
    // cycles of each other, whatever comes between them: a peer that mixes
    // clamped and plausible wrenches is told of once, not at every change.
    const uint64_t step = step_count.load();
    if (!peer_clamped_ || step - last_clamp_step_ >= kWarnEvery) {
      spdlog::warn("{} The peer's wrench ({:.1f} N, {:.2f} N m) is beyond what this site takes ({:.1f} N, {:.2f} N "
                   "m) and is clamped, ID:{}",
                   kWanTag, f, m, limit.force, limit.moment, pair_index);
    }
    peer_clamped_ = true;
    last_clamp_step_ = step;
  }
  if (role == korvel::vyt::WAN_TELEOP_FOLLOWER) engaged.store(in.engage() && FollowerMayEngage());
  peer_stamp_ms.store(in.milliseconds_since_epoch());
}

bool TransparentWANClient::FollowerMayEngage() {
  switch (hold_) {
    case PeerHold::kUntilLeaderReleases:
      // The leader has sent a sample without the flag since: its next flag is
      // a new engagement.
      if (wan_stream->disengaged_samples() != hold_mark_) hold_ = PeerHold::kNone;
      break;
    case PeerHold::kUntilStart:
      if (flags.arm_generation.load() != hold_generation_) hold_ = PeerHold::kNone;
      break;
    case PeerHold::kNone:
      break;
  }
  return hold_ == PeerHold::kNone;
}

void TransparentWANClient::HoldFollower(PeerHold until) {
  engaged.store(false);
  if (until == PeerHold::kUntilStart) {
    hold_ = until;
    hold_generation_ = flags.arm_generation.load();
  } else if (hold_ != PeerHold::kUntilStart) {
    hold_ = until;
    hold_mark_ = wan_stream->disengaged_samples();
  }
}

void TransparentWANClient::Uncouple(PeerHold follower_until) {
  if (role == korvel::vyt::WAN_TELEOP_LEADER) {
    engaged.store(false);
  } else {
    HoldFollower(follower_until);
  }
}

void TransparentWANClient::OnPeerChange() {
  const bool leader = role == korvel::vyt::WAN_TELEOP_LEADER;
  Uncouple(PeerHold::kUntilStart);
  spdlog::warn("{} The peer that was followed is gone; another participant on the link is followed now, ID:{}; {}",
               kWanTag, pair_index,
               leader ? "this leader disengaged and its wrench is ignored until Engage"
                      : "this follower disengaged and stays so until this site's Start or Init");
}

void TransparentWANClient::OnHeldUp(int64_t gap_ns) {
  const bool was_engaged = engaged.load();
  Uncouple(PeerHold::kUntilLeaderReleases);
  if (!was_engaged) return;
  spdlog::error("{} This site was held up for {} ms, longer than the peer waits for its samples, ID:{}; {}", kWanTag,
                gap_ns / 1000000, pair_index,
                role == korvel::vyt::WAN_TELEOP_LEADER ? "this leader disengaged until Engage"
                                                       : "this follower disengaged until the leader engages again");
}

void TransparentWANClient::WatchPeer(int64_t now_ns, uint64_t step) {
  peer_watch_.set_bound_ns(peer_bound_ns_.load(std::memory_order_relaxed));
  const bool silent = peer_watch_.Update(peer_messages_, peer_arrival_ns_, now_ns);
  if (peer_messages_ == 0) {
    // Nothing from the peer yet: say so now and then, with where the link
    // waits for it.
    if (step == kNoPeerLogFirst || (step > kNoPeerLogFirst && (step - kNoPeerLogFirst) % kNoPeerLogEvery == 0)) {
      spdlog::warn("{} No sample from the peer yet, ID:{}; {}", kWanTag, pair_index, link_text_);
    }
    return;
  }
  if (silent && !peer_stall_) {
    // The same peer may come back, but not into the engagement it left: the
    // pair is engaged again only by the leader's operator.
    peer_stall_ = true;
    peer_stalled_.store(true);
    Uncouple(PeerHold::kUntilLeaderReleases);
    if (role == korvel::vyt::WAN_TELEOP_FOLLOWER) {
      spdlog::error("{} No sample from the peer for {} ms, ID:{}; the leader's wrench is ignored and this follower "
                    "disengaged until the leader engages again",
                    kWanTag, peer_watch_.silent_ns() / 1000000, pair_index);
    } else {
      spdlog::error("{} No sample from the peer for {} ms, ID:{}; the follower's wrench is ignored and this leader "
                    "disengaged until Engage",
                    kWanTag, peer_watch_.silent_ns() / 1000000, pair_index);
    }
  } else if (!silent && peer_stall_) {
    peer_stall_ = false;
    peer_stalled_.store(false);
    spdlog::info("{} Samples from the peer again, ID:{}", kWanTag, pair_index);
  }
  if (peer_stall_) {
    // Never follow what the peer last said: its wrench is zero and a
    // follower rests (the disengaged hold).
    peer_wrench_.fill(0.0);
    if (role == korvel::vyt::WAN_TELEOP_FOLLOWER) engaged.store(false);
  }
}

void TransparentWANClient::ExchangeWithPeer(const Eigen::Vector3d& f_rep, const Eigen::Vector3d& m_rep,
                                            int64_t now_ns, int64_t held_up_ns, bool halting) {
  // Outgoing (zeros from a side that halts in this cycle).
  if (!halting && started.load() && engaged.load()) {
    const Vec6& own = law_.robot.ext_wrench_world_raw;
    for (int i = 0; i < 3; ++i) {
      tx_data_.effort_wrench()[static_cast<std::size_t>(i)] = static_cast<float>(own[i] + f_rep[i]);
      tx_data_.effort_wrench()[static_cast<std::size_t>(i + 3)] = static_cast<float>(own[i + 3] + m_rep[i]);
    }
  } else {
    tx_data_.effort_wrench().fill(0.0f);
  }
  if (role == korvel::vyt::WAN_TELEOP_LEADER) {
    if (reengage_.load(std::memory_order_relaxed) && reengage_.exchange(false)) {
      engage_pulse_left_ = kEngagePulseCycles;
    }
    tx_data_.engage(engaged.load() && engage_pulse_left_ == 0);
    if (engage_pulse_left_ > 0) --engage_pulse_left_;
  }
  const auto now = wall_clock_ms_ ? wall_clock_ms_ : &SystemClockMs;
  tx_data_.milliseconds_since_epoch(now());
  wan_stream->WriteDataToTripleBufAndPub(tx_data_);

  // This site held up for longer than the peer's bound: the peer has seen
  // it silent and let the engagement go (a follower by its watch, a leader
  // by its watch as well); so does this side.
  if (held_up_ns > peer_bound_ns_.load(std::memory_order_relaxed) && peer_messages_ != 0) OnHeldUp(held_up_ns);

  // Incoming. A sample of a participant followed after the peer was gone
  // starts a new episode before anything of it is taken.
  const teleop_msgs::msg::CartTeleopData* in = wan_stream->SubDataFromTripleBuf();
  const uint64_t changes = wan_stream->peer_changes();
  if (changes != peer_changes_seen_) {
    peer_changes_seen_ = changes;
    OnPeerChange();
  }
  if (in) TakePeerMessage(*in, now_ns);
  const uint64_t step = step_count.load();
  WatchPeer(now_ns, step);

  // One-way delay, from the first peer message on (before it there is no
  // stamp to measure against).
  if (peer_messages_ != 0) {
    const double mean = AddLatencySample(now() - peer_stamp_ms.load());
    if (step % kWarnEvery == 0) {
      if (mean >= kDelayWarningMs) spdlog::warn("TCP connection delay: {} ms, ID:{}", mean, pair_index);
      if (mean > latency_limit_ms.load()) spdlog::warn("TCP disconnection, ID:{}", pair_index);
    }
    if (mean > latency_limit_ms.load()) {
      peer_wrench_.fill(0.0);
      if (role == korvel::vyt::WAN_TELEOP_FOLLOWER) engaged.store(false);
      ClearLatency();
    }
  }
  // A leader takes the follower's wrench only while engaged: a disengaged
  // follower sends none, and a participant it was not engaged with never
  // pushes its operator's arm.
  const bool take = role != korvel::vyt::WAN_TELEOP_LEADER || engaged.load();
  for (std::size_t i = 0; i < 6; ++i) peer_wrench_vec_[static_cast<int>(i)] = take ? peer_wrench_[i] : 0.0;
}

void TransparentWANClient::WarnGuard(const GuardReport& g) const {
  for (uint32_t i = 0; i < kMaxDoF; ++i) {
    if (g.near_upper & (1u << i)) {
      spdlog::warn("{} Joint [A{}] of local robot {} is near joint upper limit!", kWanTag, i + 1, local_sn);
    }
    if (g.near_lower & (1u << i)) {
      spdlog::warn("{} Joint [A{}] of local robot {} is near joint lower limit!", kWanTag, i + 1, local_sn);
    }
  }
  if (g.near_posture) spdlog::warn("{} Local robot {} is near '-|' singular pose!", kWanTag, local_sn);
}

void TransparentWANClient::LogWarnings(uint64_t step) {
  if (step % kWarnEvery != 0) return;
  if (rep_report_.near_elbow) spdlog::warn("{} Local robot {} is near elbow singularity!", kWanTag, local_sn);
  WarnGuard(guard_report_);
  if (dropped_wrench_ || dropped_peer_wrench_) {
    spdlog::warn("{} A non-finite wrench was received and ignored, ID:{}", kWanTag, pair_index);
    dropped_wrench_ = dropped_peer_wrench_ = false;
  }
}

void TransparentWANClient::Configure(const frame::LoopSettings& settings) {
  robot_bound_ns_.store(settings.stale_sample_bound_ns, std::memory_order_relaxed);
  const int64_t peer = settings.peer_stall_bound_ns != 0 ? settings.peer_stall_bound_ns : kPeerStaleBoundNs;
  peer_bound_ns_.store(peer, std::memory_order_relaxed);
  wan_stream->SetPeerSilenceBound(peer);
}

bool TransparentWANClient::RobotStale(int64_t now_ns) {
  if (flags.Rearmed(armed_)) robot_watch_.Reset();
  robot_watch_.set_bound_ns(robot_bound_ns_.load(std::memory_order_relaxed));
  return robot_watch_.Update(reader_.samples(), reader_.arrival_ns(), now_ns);
}

void TransparentWANClient::OnTargetJump(const TargetJump& jump) {
  // The leader stays disengaged until Engage(true); a follower until the
  // next fresh leader message.
  engaged.store(false);
  cycles_since_jump_ = 0;
  if (jump_logged_) return;
  jump_logged_ = true;
  spdlog::warn("{} The target of robot {} lay {:.1f} mm and {:.3f} rad from its TCP, beyond what it may travel in "
               "{:.0f} ms; the robot holds and is disengaged, ID:{}",
               kWanTag, local_sn, jump.distance_m * 1000.0, jump.angle_rad, kTargetHorizonSec * 1000.0, pair_index);
}

void TransparentWANClient::Cycle() {
  const uint64_t step = step_count.fetch_add(1) + 1;
  const int64_t now_ns = mono_clock_ns_ ? mono_clock_ns_() : MonotonicNowNs();
  const int64_t held_up_ns = last_cycle_ns_ != 0 ? now_ns - last_cycle_ns_ : 0;
  last_cycle_ns_ = now_ns;
  // A catch-up tick after this process was held up: the body stays where it
  // is and the robot holds its last command (see StepPacer).
  const bool advance = pacer_.Advance(now_ns) || !pacing_.load(std::memory_order_relaxed);
  std::unique_lock<std::mutex> law(law_mutex_, std::try_to_lock);
  Eigen::Vector3d f_rep = Eigen::Vector3d::Zero(), m_rep = Eigen::Vector3d::Zero();
  guard_report_ = GuardReport();
  bool stale = false;
  SampleFault unsound;
  if (law.owns_lock()) {
    reader_.ReadRecord();
    // Never follow a robot that has stopped sending: a running side halts,
    // after an exchange that gives the peer zeros. Nor one that is not
    // operational in its mode, or whose sample the law cannot take whole
    // and sound: nothing is computed from it, and the peer gets zeros.
    const bool running = initialized.load() && started.load();
    stale = RobotStale(now_ns) && running;
    if (running && !stale) {
      const RobotUnderCheck robot[] = {reader_.ForCheck()};
      unsound = CheckRobotSamples(robot, 1, StatusOrder::kOperationalFirst);
    }
    if (!unsound) {
      reader_.Fill(sample_);
      CopyToStates(sample_, local_states);
      if (!RefreshFromSample(law_.robot, sample_)) dropped_wrench_ = true;
      reader_.Kinematics(sample_.q, law_.robot.links);
      WanRepulsionStep(law_, limits_, peer_wrench_vec_, f_rep, m_rep, rep_report_);
    }
  }
  ExchangeWithPeer(f_rep, m_rep, now_ns, held_up_ns, stale || static_cast<bool>(unsound));
  if (stale) {
    frame::ThrowStaleHalt(kWanTag, local_sn, robot_watch_, reader_.record(),
                          "pair [" + std::to_string(pair_index) + "]");
  }
  if (unsound) throw std::logic_error(SampleHaltText(kWanTag, kTransparentWanHaltTexts, unsound, local_sn));
  if (!law.owns_lock() || !initialized.load() || !started.load()) {
    LogWarnings(step);
    return;
  }
  CheckWanRole(role);
  if (advance) WanMotionStep(law_, limits_, role, peer_wrench_vec_, f_rep, guard_report_);
  LogWarnings(step);
  const bool disengaged_follower = role == korvel::vyt::WAN_TELEOP_FOLLOWER && !engaged.load();
  if (disengaged_follower) ReseatOnTcp(law_.robot);
  bool stream_target = advance && !disengaged_follower;
  if (stream_target ? !TargetIsSane(law_.robot.target) : !PoseIsSane(law_.last_cmd_pose)) {
    throw std::logic_error(kWanTag + " The computed target pose is not finite.");
  }
  // Nor a pose the robot could only reach by a jump: it holds on its TCP.
  TargetJump jump;
  if (WanJumpGuard(law_, stream_target, jump)) {
    OnTargetJump(jump);
    stream_target = false;
    if (!PoseIsSane(law_.last_cmd_pose)) throw std::logic_error(kWanTag + " The computed target pose is not finite.");
  } else if (jump_logged_ && ++cycles_since_jump_ >= kWarnEvery) {
    jump_logged_ = false;
  }
  if (stream_target) {
    local_robot->StreamCartesianMotionForce(law_.robot.target.target_pose, kZeros6, law_.robot.target.target_vel,
                                            kZeros6);
    law_.last_cmd_pose = law_.robot.target.target_pose;
  } else {
    local_robot->StreamCartesianMotionForce(law_.last_cmd_pose, kZeros6, kZeros6, kZeros6);
  }
}

void TransparentWANClient::ReportFailure(const std::exception* failure) const {
  const bool logic = dynamic_cast<const std::logic_error*>(failure) != nullptr;
  const bool runtime = dynamic_cast<const std::runtime_error*>(failure) != nullptr;
  if (const auto* halt = dynamic_cast<const frame::StaleHalt*>(failure)) {
    frame::LogStaleHalt(*halt);
  } else if (logic || runtime) {
    spdlog::warn("{}{}", kWanTag, frame::AfterTag(failure->what()));
    if (dynamic_cast<const std::invalid_argument*>(failure) != nullptr) return;
    if (logic) {
      spdlog::warn("{} Please reinitialize and start again.", kWanTag);
    } else {
      spdlog::warn("{} Unstable connection detected with the robot control box.", kWanTag);
    }
  } else {
    spdlog::warn("{} Exception occurred. Try reinitialize and start again", kWanTag);
  }
}

void TransparentWANClient::Step() {
  // The exchange runs in every cycle, running or not: a failure that repeats
  // while the side idles is told once, then again at every 1000th cycle; a
  // good cycle ends the episode.
  if ((step_count.load() + 1) % kWarnEvery == 0) flags.guard.Rearm();
  if (!flags.Guarded([this] { Cycle(); }, [this](const std::exception* e) { ReportFailure(e); })) {
    flags.guard.Rearm();
  }
}

// --- the law's operations ----------------------------------------------------

void TransparentWANClient::UpdateLocalStates() {
  reader_.Read(sample_);
  CopyToStates(sample_, local_states);
  if (!RefreshFromSample(law_.robot, sample_)) dropped_wrench_ = true;
}

void TransparentWANClient::UpdateLocalFK(const std::vector<double>& q) {
  if (q.size() != limits_.dof) {
    throw std::invalid_argument(
        "[korvel::zum::Model::Update] Size of input vector [positions] does not match robot DoF");
  }
  JointArray joints{};
  for (std::size_t i = 0; i < limits_.dof && i < kMaxDoF; ++i) joints[i] = q[i];
  reader_.Kinematics(joints, law_.robot.links);
}

void TransparentWANClient::InitVBModelParams() {
  InitWanLaw(law_);
  law_.robot.reach = ArmReach(reader_, limits_);
}

bool TransparentWANClient::IsLocalJntVelLarge() const { return IsJointVelLarge(law_.robot, limits_); }

void TransparentWANClient::ComputeLocalVBPos(const Eigen::Vector3d& force) {
  IntegrateTranslation(law_.robot.vb, force, law_.params.mass[0], law_.params.lin_damping);
}

void TransparentWANClient::ComputeLocalVBQuat(const Eigen::Vector3d& moment) {
  IntegrateRotation(law_.robot.vb, moment, law_.robot.tcp_quat.toRotationMatrix(), law_.params.ang_damping);
}

TransparentWANClient::QuatProductMatrixXd TransparentWANClient::computeQuatProductMatrix(
    const Eigen::Quaterniond& q) const {
  return QuatProductMatrix(Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()));
}

Eigen::Matrix3d TransparentWANClient::computeCrossProductMatrix(const Eigen::Vector3d& v) const {
  return CrossProductMatrix(v);
}

void TransparentWANClient::ComputeLocalTargetPose(const Eigen::Vector3d& force, const Eigen::Vector3d& moment) {
  ComputeTargetPose(law_.robot, law_.params, 0, force, moment);
}

Vec6 TransparentWANClient::ComputeLocalRepulsiveForce() {
  const RepulsiveTerms t = ComputeRepulsive(law_.robot, limits_);
  if (t.near_elbow && step_count.load() % kWarnEvery == 0) {
    spdlog::warn("{} Local robot {} is near elbow singularity!", kWanTag, local_sn);
  }
  Vec6 out;
  out << t.force, t.moment;
  return out;
}

void TransparentWANClient::LocalJntLimitAvoidance() {
  const Eigen::Vector3d force = law_.vb_wrench.head<3>();
  const GuardReport g = JointLimitGuard(law_.robot, limits_, force);
  if (g.locked) LockLocal();
  if (step_count.load() % kWarnEvery == 0) WarnGuard(g);
}

void TransparentWANClient::LockLocal() { LockVirtualBody(law_.robot, law_.vb_wrench); }

}  // namespace vyt_client
}  // namespace korvel
