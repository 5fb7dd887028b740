#include "vyt/joint_teleop_lan.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "runtime/base/cycle_recorder.h"
#include "runtime/base/seqlock_box.h"
#include "vyt/detail/controller_frame.h"
#include "vyt/detail/lan_loop.h"
#include "vyt/detail/test_seam.h"
#include "vyt/diagnostics.h"
#include "vyt/joint_law.h"
#include "vyt_client/fault_guards.h"
#include "vyt_client/frame_queries.h"
#include "vyt_client/interrupt.h"
#include "vyt_client/robot_claim.h"
#include "zum/data_value.h"
#include "zum/realtime.h"

namespace korvel {
namespace vyt {

namespace {

constexpr const char* kJointLanCls = "JointTeleopLAN";
using joint_law::kMaxJoints;
using korvel::zum::Mode;
using RobotPtr = std::shared_ptr<korvel::zum::Robot>;

const char* const kAlreadyStarted =
    " Teleoperation control loop is already running, please stop it first";

// Asks `robot` for a MoveJ to `degrees`; returns the length of its event log
// before the request (for detail::ThrowIfTargetRefused). A request the robot
// refuses (a target outside its joint limits, for instance) fails at once
// with the robot's reason; any other failure passes unchanged.
std::size_t SendMoveJ(korvel::zum::Robot& robot, const std::string& sn,
                      const std::vector<double>& degrees, const std::string& tag) {
  const std::size_t before = detail::EventCount(robot);
  try {
    detail::NamingRobot(sn, [&] { robot.ExecutePrimitive("MoveJ", {{"target", korvel::zum::DataValue(degrees)}}, true); });
  } catch (const std::runtime_error&) {
    // The robot's event follows its reply closely: look for it for 0.5 s.
    for (int k = 0; k < 25; ++k) {
      const std::string why = detail::RefusalReason(robot, before);
      if (!why.empty()) {
        throw std::runtime_error(tag + " Robot [" + sn + "] refused the MoveJ target: " + why);
      }
      detail::SleepSeconds(0.02);
    }
    throw;
  }
  return before;
}

// A MoveJ that SyncPose sent: to `robot`, with its event count before.
struct SentMove {
  korvel::zum::Robot* robot;
  std::size_t events_before;
};

// After a SyncPose wait failed: every robot sent a MoveJ that can still be
// commanded (operational, a state sample within `stale_ns`) and has neither
// reached its target nor refused it is stopped. The wait's own stop leaves a
// robot whose joints are slower than standing still in its mode, and a MoveJ
// starts that slowly: a move that had only begun would go on to its target.
// A robot that refused its target holds, and keeps its mode, so that
// SyncPose can be tried again. Failures are logged, not thrown.
void StopSentMoves(const std::vector<SentMove>& sent, int64_t stale_ns) noexcept {
  for (const SentMove& m : sent) {
    try {
      korvel::zum::RtRobotStates rt;
      const bool sampled = korvel::zum::ReadRealtimeStates(*m.robot, rt);
      if (!sampled || !rt.operational || korvel::vyt_client::MonotonicNowNs() - rt.arrival_ns > stale_ns) continue;
      if (detail::PrimitiveFlag(*m.robot, "reachedTarget") != 0) continue;
      if (!detail::RefusalReason(*m.robot, m.events_before).empty()) continue;
      m.robot->Stop();
    } catch (const std::exception& e) {
      spdlog::error("{}", e.what());
    }
  }
}

std::vector<double> ToDegrees(const std::vector<double>& rad) {
  std::vector<double> deg(rad.size());
  for (std::size_t i = 0; i < rad.size(); ++i) deg[i] = rad[i] / kPi * 180.0;
  return deg;
}

// The robot's current joint positions, refused when the sample does not
// hold exactly `n` of them.
std::vector<double> LinkPosition(const korvel::zum::Robot& robot, std::size_t n,
                                 const std::string& tag) {
  std::vector<double> q = robot.states().link_position;
  if (q.size() != n) throw std::runtime_error(tag + " Robot states do not match robot DoF");
  return q;
}

}  // namespace

// Per-pair state shared by the caller's thread and the pair's step (its
// flags, activated and synced, first).
struct JointLanPair : detail::PairFlags {
  // Soft limit and inertia shaping, one whole record per change, so that a
  // cycle never mixes an old and a new setting.
  korvel::base::SeqlockBox<joint_law::PairSettings> posted_settings;
  std::size_t n = 0;
  korvel::zum::RobotInfo info_a, info_b;  // read once at construction
  joint_law::JointLimits lim_a, lim_b;
  // Guards `cmd` (targets): the caller holds it while it writes targets,
  // the step only tries it, so the step never waits.
  std::mutex cmd_mutex;
  joint_law::PairCommands cmd;
  // Step-only scratch.
  joint_law::RobotInput in_a, in_b;  // the step's last reads
  joint_law::PairSettings settings;
  uint64_t settings_seen = 0;  // the version of posted_settings in `settings`
  bool commanded = false;  // the last step commanded both robots
  // How long each robot's samples have stopped (step only). Set anew by the
  // step when the loop is armed (Init, Start; see ControlLoop::Rearmed),
  // with the loop's stale-sample bound.
  korvel::vyt_client::SampleAgeWatch watch_a, watch_b;
  uint32_t armed = 0;
  // Cycle recording (benchmark).
  korvel::base::CycleRecorder<detail::CycleSample> recorder;
};

class JointTeleopLAN::Impl {
 public:
  Impl(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
       const std::vector<std::string>& whitelist);
  virtual ~Impl();

  void Init();
  void SyncPose(uint32_t idx, const std::vector<double>& sync_positions);
  void Start();
  void Stop();
  // One 1 ms cycle of pair i (task thread): the owner's cycle around
  // StepPair, recorded when a recording is armed.
  void StepTask(std::size_t i);
  void StepPair(std::size_t i);
  std::vector<RobotPtr> AllRobots() const { return detail::BothOfEveryPair(robot_pairs); }

  // One driver per robot: claimed before the robots are connected, released
  // after they are gone (declared first, destroyed last).
  std::vector<korvel::vyt_client::RobotClaim> claims;
  std::vector<std::pair<RobotPtr, RobotPtr>> robot_pairs;
  detail::PairQueries queries{kJointLanCls, robot_pairs};  // the read-only queries
  std::vector<std::unique_ptr<JointLanPair>> pairs;
  detail::ControlLoop core;  // declared last: gone before the pairs and robots
};

// ---------------------------------------------------------------------------
// Construction and destruction

JointTeleopLAN::Impl::Impl(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
                           const std::vector<std::string>& whitelist) {
  detail::ConnectController(kJointLanCls, whitelist, [&](const std::string& tag, detail::LogLevelGuard& level) {
    korvel::vyt_client::RefuseRepeatedRobots(robot_pairs_sn, tag);
    for (const auto& sn : robot_pairs_sn) {
      spdlog::info("{} Connecting to robot pair [{}]-[{}]", tag, sn.first, sn.second);
      claims.emplace_back(sn.first, tag);
      claims.emplace_back(sn.second, tag);
      level.Set(spdlog::level::err);
      auto first = std::make_shared<korvel::zum::Robot>(sn.first, whitelist, false, false);
      auto second = std::make_shared<korvel::zum::Robot>(sn.second, whitelist, false, false);
      robot_pairs.emplace_back(first, second);
      auto state = std::make_unique<JointLanPair>();
      state->info_a = first->info();
      state->info_b = second->info();
      if (state->info_a.DoF != state->info_b.DoF) {
        throw std::logic_error(tag + " Robots in a pair must have the same DoF");
      }
      if (state->info_a.DoF > kMaxJoints) {
        throw std::logic_error(tag + " Robots with more than " + std::to_string(kMaxJoints) +
                               " joints are not supported");
      }
      state->n = state->info_a.DoF;
      state->lim_a = joint_law::LimitsOf(state->info_a);
      state->lim_b = joint_law::LimitsOf(state->info_b);
      state->cmd.Resize(state->n);
      pairs.push_back(std::move(state));
      level.Restore();
    }
  });
  detail::DrivePairs(core, kJointLanCls, robot_pairs);
}

JointTeleopLAN::Impl::~Impl() {
  detail::TearDownController(AllRobots(), core.loop, detail::ClassTag(kJointLanCls));
}

// ---------------------------------------------------------------------------
// Init, SyncPose, Start, Stop

void JointTeleopLAN::Impl::Init() {
  const std::string tag = detail::OpTag(kJointLanCls, "Init");
  // A running teleoperation is stopped as Stop does, logged once.
  detail::StopBeforeReinit(core, tag, [this] { Stop(); });
  // A loop left running idle after a failing step is ended first: its step
  // would find the robots brought up here out of their real-time mode, fail,
  // and undo this Init.
  if (core.loop.running()) {
    core.started.store(false);
    core.loop.Reset();
  }
  detail::BringUpSpec spec;
  spec.tag = tag;
  spec.opening = " Enabling all connected robots ...";
  spec.sleep_after_every_test = true;
  spec.timing = core.settings.timing;
  std::vector<std::vector<RobotPtr>> groups;
  for (const auto& p : robot_pairs) groups.push_back({p.first, p.second});
  detail::BringUp(groups, spec);

  // Each robot's initial target is the other robot's current position.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    JointLanPair& p = *pairs[i];
    const auto qa = LinkPosition(*robot_pairs[i].first, p.n, tag);
    const auto qb = LinkPosition(*robot_pairs[i].second, p.n, tag);
    std::lock_guard<std::mutex> lock(p.cmd_mutex);
    std::copy(qb.begin(), qb.end(), p.cmd.a.target.begin());
    std::copy(qa.begin(), qa.end(), p.cmd.b.target.begin());
    p.cmd.coupled = false;
  }
  core.CompleteInit(tag);
}

void JointTeleopLAN::Impl::SyncPose(uint32_t idx, const std::vector<double>& sync_positions) {
  const std::string tag = detail::OpTag(kJointLanCls, "SyncPose");
  if (!core.initialized.load()) throw std::logic_error(tag + detail::kNotInitialized);
  detail::CheckIndex(tag, idx, pairs.size());
  detail::RefuseWhileRunning(core, tag);
  JointLanPair& p = *pairs[idx];
  auto& a = *robot_pairs[idx].first;
  auto& b = *robot_pairs[idx].second;
  const std::string sn_a = p.info_a.serial_number;
  const std::string sn_b = p.info_b.serial_number;
  spdlog::info("{} Syncing pose for robot pair [{}] ...", tag, idx);
  detail::LogLevelGuard level(spdlog::level::warn);
  // The caller's positions are checked before any robot moves.
  if (!sync_positions.empty()) {
    if (sync_positions.size() != p.n) {
      throw std::invalid_argument(tag + detail::SizeMismatch("sync_positions"));
    }
    for (double q : sync_positions) {
      if (!std::isfinite(q)) {
        throw std::invalid_argument(tag + detail::OutsideRange("sync_positions"));
      }
    }
  }
  const double poll = core.settings.timing.machine_poll_sec;
  const char* waiting = "its MoveJ target to be reached";
  // The leader's samples are watched even when only the follower moves: the
  // follower goes to where the leader is.
  const detail::FrameTiming& timing = core.settings.timing;
  const detail::RobotWait moving(tag, waiting, timing.move_wait_sec, timing.wait_stale_bound_ns);

  // Interrupted by the caller (Ctrl-C), or failed: neither robot goes on
  // moving. The waits also end when a robot reports a fault, its e-stop,
  // another mode, or that it cannot reach the target, when a robot's samples
  // stop, or past the move's limit; a robot sent a move that has not
  // arrived is stopped then however slowly it moves (StopSentMoves).
  std::vector<SentMove> sent;
  const auto move_and_wait = [&] {
    moving.Check(a, sn_a);
    moving.Check(b, sn_b);
    if (sync_positions.empty()) {
      const auto target = ToDegrees(LinkPosition(a, p.n, tag));
      const std::size_t events_b = SendMoveJ(b, sn_b, target, tag);
      sent.push_back({&b, events_b});
      for (;;) {
        detail::SleepSeconds(poll);
        moving.Check(a, sn_a);
        moving.Check(b, sn_b);
        if (detail::PrimitiveFlag(b, "reachedTarget") != 0) break;
        detail::ThrowIfRobotGaveUp(b, sn_b, tag, waiting, true);
        detail::ThrowIfTargetRefused(b, sn_b, tag, events_b);
      }
    } else {
      const auto target = ToDegrees(sync_positions);
      const std::size_t events_a = SendMoveJ(a, sn_a, target, tag);
      sent.push_back({&a, events_a});
      const std::size_t events_b = SendMoveJ(b, sn_b, target, tag);
      sent.push_back({&b, events_b});
      for (;;) {
        moving.Check(a, sn_a);
        moving.Check(b, sn_b);
        const bool done_a = detail::PrimitiveFlag(a, "reachedTarget") != 0;
        const bool done_b = done_a && detail::PrimitiveFlag(b, "reachedTarget") != 0;
        if (!done_a) {
          detail::ThrowIfRobotGaveUp(a, sn_a, tag, waiting, true);
          detail::ThrowIfTargetRefused(a, sn_a, tag, events_a);
        }
        if (!done_b) {  // B is watched while A still moves too
          detail::ThrowIfRobotGaveUp(b, sn_b, tag, waiting, true);
          detail::ThrowIfTargetRefused(b, sn_b, tag, events_b);
        }
        detail::SleepSeconds(poll);
        if (done_a && done_b) break;
      }
    }
  };
  korvel::vyt_client::StopRobotsIfFailed({robot_pairs[idx].first, robot_pairs[idx].second},
                                         timing.wait_stale_bound_ns, [&] {
    try {
      move_and_wait();
    } catch (const std::exception&) {
      StopSentMoves(sent, timing.wait_stale_bound_ns);
      throw;
    }
  });

  const auto qa = LinkPosition(a, p.n, tag);
  const auto qb = LinkPosition(b, p.n, tag);
  {
    std::lock_guard<std::mutex> lock(p.cmd_mutex);
    std::copy(qa.begin(), qa.end(), p.cmd.a.target.begin());
    std::copy(qb.begin(), qb.end(), p.cmd.b.target.begin());
    p.cmd.coupled = false;
  }
  p.synced.store(true);
}

void JointTeleopLAN::Impl::Start() {
  const std::string tag = detail::OpTag(kJointLanCls, "Start");
  // A running loop is not started again underneath itself (switching the
  // robots' mode under a running step would halt every pair).
  detail::CheckStartable(core, tag, kAlreadyStarted);
  detail::CheckAllSynced(tag, pairs);
  detail::LogLevelGuard level(spdlog::level::warn);
  // Ctrl-C or a failure: the loop and the robots are stopped before it goes on.
  const auto prepare = [&] {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      detail::NamingRobot(pairs[i]->info_a.serial_number,
                          [&] { robot_pairs[i].first->SwitchMode(Mode::RT_JOINT_IMPEDANCE); });
      detail::NamingRobot(pairs[i]->info_b.serial_number,
                          [&] { robot_pairs[i].second->SwitchMode(Mode::RT_JOINT_IMPEDANCE); });
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const auto& nominal = pairs[i]->info_a.K_q_nom;
      std::vector<double> K(nominal.size());
      for (std::size_t j = 0; j < nominal.size(); ++j) {
        const double ratio = j < kDefaultJointStiffnessRatio.size() ? kDefaultJointStiffnessRatio[j]
                                                                    : kDefaultJointStiffnessRatio.back();
        K[j] = nominal[j] * ratio;
      }
      detail::NamingRobot(pairs[i]->info_a.serial_number,
                          [&] { robot_pairs[i].first->SetJointImpedance(K, kDefaultJointDampingRatio); });
      detail::NamingRobot(pairs[i]->info_b.serial_number,
                          [&] { robot_pairs[i].second->SetJointImpedance(K, kDefaultJointDampingRatio); });
    }
  };
  // `started` is raised before the first step: a first step that fails
  // clears it, and stopped() tells the halt.
  detail::StartLanLoop(core, tag, AllRobots(), level, prepare, [this](detail::TaskLoop& loop) {
    loop.AddPairTasks(pairs.size(), [this](std::size_t i) { StepTask(i); });
  });
}

void JointTeleopLAN::Impl::Stop() {
  for (auto& p : pairs) p->synced.store(false);
  core.Stop(AllRobots());
}

// ---------------------------------------------------------------------------
// The 1 ms step

void JointTeleopLAN::Impl::StepTask(std::size_t i) {
  JointLanPair& p = *pairs[i];
  p.commanded = false;
  core.Cycle(i, [this, i]() { StepPair(i); }, [&](auto t0, auto t1) {
    if (!p.recorder.has_room()) return;
    detail::CycleSample c;
    c.latency_us = static_cast<float>(core.loop.CurrentLatency(i) * 1e6);
    c.run_time_us = static_cast<float>(std::chrono::duration<double, std::micro>(t1 - t0).count());
    c.leader_stamp_ns = p.in_a.server_time_ns;
    c.leader_arrival_ns = p.in_a.arrival_ns;
    c.step_start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
    c.commanded = p.commanded;
    p.recorder.Record(c);
  });
}

void JointTeleopLAN::Impl::StepPair(std::size_t i) {
  if (!core.initialized.load() || !detail::AllSynced(pairs)) return;
  JointLanPair& p = *pairs[i];
  std::unique_lock<std::mutex> lock(p.cmd_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;  // the caller is writing targets: skip one cycle

  auto& a = *robot_pairs[i].first;
  auto& b = *robot_pairs[i].second;
  korvel::zum::ReadRealtimeStates(a, p.in_a);
  korvel::zum::ReadRealtimeStates(b, p.in_b);

  // Stale samples: a robot that stopped sending is never followed, nor is
  // the other robot driven any further; the pair halts like a failing step.
  if (core.Rearmed(p.armed)) {
    const int64_t bound = core.settings.stale_sample_bound_ns;
    p.watch_a.Reset();
    p.watch_b.Reset();
    p.watch_a.set_bound_ns(bound);
    p.watch_b.set_bound_ns(bound);
  }
  const int64_t now_ns = korvel::vyt_client::MonotonicNowNs();
  const bool stale_a = p.watch_a.Update(p.in_a.samples, p.in_a.arrival_ns, now_ns);
  const bool stale_b = p.watch_b.Update(p.in_b.samples, p.in_b.arrival_ns, now_ns);
  if (stale_a || stale_b) {
    const bool a_stale = stale_a;
    detail::ThrowStaleHalt(detail::ClassTag(kJointLanCls), a_stale ? p.info_a.serial_number : p.info_b.serial_number,
                           a_stale ? p.watch_a : p.watch_b, a_stale ? p.in_a : p.in_b,
                           "pair [" + std::to_string(i) + "]");
  }

  // Both robots whole and sound before anything is computed from them.
  joint_law::CheckPairSamples(p.in_a, p.in_b, p.n, p.info_a.serial_number, p.info_b.serial_number);

  p.posted_settings.LoadIfNewer(p.settings, p.settings_seen);
  const joint_law::PairSettings& s = p.settings;
  // A robot's sample is followed only while it is recent: in a cycle in
  // which either robot's newest sample is older, the coupling pauses (the
  // other robot is not driven on by a position or a velocity that may be
  // stale, and a robot that stalled is not sent targets to catch up on); it
  // goes on with the next recent samples, or the pair halts above.
  joint_law::StepOutcome outcome;
  if (p.watch_a.age_ns() <= joint_law::kRecentSampleNs &&
      p.watch_b.age_ns() <= joint_law::kRecentSampleNs) {
    outcome = joint_law::StepPair(p.in_a, p.in_b, p.lim_a, p.lim_b, s, p.activated.load(), p.cmd);
  } else {
    joint_law::PauseCoupling(p.cmd);
  }
  if (outcome.jump_robot >= 0) {
    // Both robots hold where they are this cycle; coupling resumes only
    // through Activate.
    p.activated.store(false);
    spdlog::warn(
        "[korvel::vyt::JointTeleopLAN] Target of robot [{}] joint [{}] is {:.3f} rad away, more "
        "than it may travel in {} ms; robot pair [{}] holds where it is, a re-activation is "
        "required to resume the teleoperation",
        outcome.jump_robot == 0 ? p.info_a.serial_number : p.info_b.serial_number,
        outcome.jump_joint, outcome.jump_gap,
        static_cast<int>(korvel::vyt_client::kTargetHorizonSec * 1000.0 + 0.5), i);
  }
  if (outcome.guard_hits > 0) {
    p.activated.store(false);
    for (std::size_t k = 0; k < outcome.guard_hits; ++k) {
      spdlog::warn(
          "[korvel::vyt::JointTeleopLAN] One or more joints exceeded {}% of joint velocity limit, "
          "a re-activation is required to resume the teleoperation",
          joint_law::kVelocityGuardPercent);
    }
  }
  a.StreamJointPosition(p.cmd.a.target, p.cmd.a.vel, p.cmd.a.acc);
  b.StreamJointPosition(p.cmd.b.target, p.cmd.b.vel, p.cmd.b.acc);
  p.commanded = true;
}

// ---------------------------------------------------------------------------
// Public class

JointTeleopLAN::JointTeleopLAN(
    const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
    const std::vector<std::string>& network_interface_whitelist)
    : impl_(std::make_unique<Impl>(robot_pairs_sn, network_interface_whitelist)) {}

JointTeleopLAN::~JointTeleopLAN() = default;

void JointTeleopLAN::Init() { impl_->Init(); }

void JointTeleopLAN::SyncPose(uint32_t idx, const std::vector<double>& sync_positions) {
  impl_->SyncPose(idx, sync_positions);
}

void JointTeleopLAN::Start() { impl_->Start(); }

void JointTeleopLAN::Stop() { impl_->Stop(); }

void JointTeleopLAN::Activate(uint32_t idx, bool activated) {
  detail::CheckIndex(detail::OpTag(kJointLanCls, "Activate"), idx, impl_->pairs.size());
  impl_->pairs[idx]->activated.store(activated);
}

void JointTeleopLAN::SetSoftLimit(uint32_t idx, double zone_degrees) {
  const std::string tag = detail::OpTag(kJointLanCls, "SetSoftLimit");
  detail::CheckIndex(tag, idx, impl_->pairs.size());
  if (!std::isfinite(zone_degrees)) {
    throw std::invalid_argument(tag + detail::OutsideRange("zone_degrees"));
  }
  JointLanPair& p = *impl_->pairs[idx];
  p.posted_settings.Update([zone_degrees](joint_law::PairSettings& s) {
    s.soft_limit_margin = zone_degrees / 180.0 * kPi;
    s.soft_limit_on = std::fabs(zone_degrees) > DBL_EPSILON;
  });
}

void JointTeleopLAN::SetJointImpedance(uint32_t idx, const std::vector<double>& K_q_ratio,
                                       const std::vector<double>& Z_q) {
  const std::string tag = detail::OpTag(kJointLanCls, "SetJointImpedance");
  if (!impl_->core.started.load()) throw std::logic_error(tag + detail::kNotStarted);
  detail::CheckIndex(tag, idx, impl_->pairs.size());
  const JointLanPair& p = *impl_->pairs[idx];
  if (K_q_ratio.size() != p.n) throw std::invalid_argument(tag + detail::SizeMismatch("K_q_ratio"));
  for (double r : K_q_ratio) {
    if (!detail::InClosedRange(r, 0.0, 1.0)) {
      throw std::invalid_argument(tag + detail::OutsideRange("K_q_ratio"));
    }
  }
  auto scaled = [&](const std::vector<double>& nominal) {
    std::vector<double> K(p.n);
    for (std::size_t j = 0; j < p.n; ++j) K[j] = (j < nominal.size() ? nominal[j] : 0.0) * K_q_ratio[j];
    return K;
  };
  const auto K_first = scaled(p.info_a.K_q_nom);
  const auto K_second = scaled(p.info_b.K_q_nom);
  detail::Translate(tag, detail::kTranslateInvalidArgument | detail::kTranslateRuntimeError, [&] {
    impl_->robot_pairs[idx].first->SetJointImpedance(K_first, Z_q);
    impl_->robot_pairs[idx].second->SetJointImpedance(K_second, Z_q);
  });
}

void JointTeleopLAN::SetInertiaShaping(
    uint32_t idx, const std::vector<std::pair<bool, double>>& shaped_joint_inertia) {
  const std::string tag = detail::OpTag(kJointLanCls, "SetInertiaShaping");
  detail::CheckIndex(tag, idx, impl_->pairs.size());
  JointLanPair& p = *impl_->pairs[idx];
  if (shaped_joint_inertia.size() != p.n) {
    throw std::invalid_argument(tag + detail::SizeMismatch("shaped_joint_inertia"));
  }
  for (const auto& e : shaped_joint_inertia) {
    if (e.first && !detail::PositiveFinite(e.second)) {
      throw std::invalid_argument(tag + detail::OutsideRange("shaped_joint_inertia"));
    }
  }
  // Flags and values of all joints go to the step as one record.
  p.posted_settings.Update([&shaped_joint_inertia](joint_law::PairSettings& s) {
    for (std::size_t j = 0; j < shaped_joint_inertia.size() && j < s.shaping_on.size(); ++j) {
      s.shaping_on[j] = shaped_joint_inertia[j].first;
      s.shaping_value[j] = shaped_joint_inertia[j].first ? shaped_joint_inertia[j].second : 1.0;
    }
  });
}

std::pair<korvel::zum::RobotStates, korvel::zum::RobotStates> JointTeleopLAN::robot_states(
    uint32_t idx) const {
  return impl_->queries.robot_states(idx);
}

std::size_t JointTeleopLAN::DoF(uint32_t idx) const {
  detail::CheckIndex(detail::OpTag(kJointLanCls, "DoF"), idx, impl_->pairs.size());
  return impl_->pairs[idx]->n;
}

std::pair<bool, bool> JointTeleopLAN::fault(uint32_t idx) const { return impl_->queries.fault(idx); }

bool JointTeleopLAN::any_fault() const { return impl_->queries.any_fault(); }

bool JointTeleopLAN::stopped(uint32_t idx) const {
  return detail::Stopped(impl_->core, kJointLanCls, idx, impl_->pairs.size());
}

std::pair<std::array<bool, kIOPorts>, std::array<bool, kIOPorts>> JointTeleopLAN::digital_inputs(
    uint32_t idx) const {
  return impl_->queries.digital_inputs(idx);
}

std::pair<std::shared_ptr<korvel::zum::Robot>, std::shared_ptr<korvel::zum::Robot>>
JointTeleopLAN::instances(uint32_t idx) const {
  return impl_->queries.instances(idx);
}

std::vector<std::pair<bool, bool>> JointTeleopLAN::ClearFault(uint32_t timeout_sec) {
  return impl_->queries.ClearFault(timeout_sec);
}

// ---------------------------------------------------------------------------
// Internal seam and diagnostics

namespace detail {

using JointSeam = TestSeam<JointTeleopLAN>;

ControlLoop& JointSeam::Loop(const JointTeleopLAN& c) { return c.impl_->core; }
void JointSeam::Step(JointTeleopLAN& c, uint32_t idx) {
  auto& impl = *c.impl_;
  impl.core.Guarded([&impl, idx]() { impl.StepPair(idx); });
}
bool JointSeam::Activated(const JointTeleopLAN& c, uint32_t idx) { return c.impl_->pairs.at(idx)->activated.load(); }
bool JointSeam::Synced(const JointTeleopLAN& c, uint32_t idx) { return c.impl_->pairs.at(idx)->synced.load(); }
joint_law::PairCommands JointSeam::Commands(const JointTeleopLAN& c, uint32_t idx) {
  JointLanPair& p = *c.impl_->pairs.at(idx);
  std::lock_guard<std::mutex> lock(p.cmd_mutex);
  return p.cmd;
}

void JointSeam::RecordCycles(JointTeleopLAN& c, std::size_t capacity) {
  Diagnostics<JointTeleopLAN>::RecordCycles(c, capacity);
}

std::vector<CycleSample> JointSeam::Cycles(const JointTeleopLAN& c, uint32_t idx) {
  return c.impl_->pairs.at(idx)->recorder.Copy();
}


}  // namespace detail

std::vector<detail::TaskStatsSnapshot> Diagnostics<JointTeleopLAN>::LoopStatistics(const JointTeleopLAN& c) {
  return c.impl_->core.loop.Stats();
}

// Recording is armed while no loop runs, so that a run's record starts with
// its first cycle.
void Diagnostics<JointTeleopLAN>::RecordCycles(JointTeleopLAN& c, std::size_t capacity) {
  if (c.impl_->core.loop.running()) {
    throw std::logic_error(detail::OpTag(kJointLanCls, "_record_cycles") +
                           " Teleoperation control loop is running; record cycles before Start");
  }
  for (auto& p : c.impl_->pairs) p->recorder.Arm(capacity);
}

std::vector<CycleFigures> Diagnostics<JointTeleopLAN>::RecordedCycles(const JointTeleopLAN& c, uint32_t idx) {
  detail::CheckIndex(detail::OpTag(kJointLanCls, "_recorded_cycles"), idx, c.impl_->pairs.size());
  std::vector<CycleFigures> out;
  for (const auto& s : c.impl_->pairs[idx]->recorder.Copy()) out.push_back({s.latency_us, s.run_time_us});
  return out;
}

uint64_t Diagnostics<JointTeleopLAN>::StepFailures(const JointTeleopLAN& c) { return c.impl_->core.guard.failures(); }

}  // namespace vyt
}  // namespace korvel
