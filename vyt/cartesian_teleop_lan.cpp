#include "vyt/cartesian_teleop_lan.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <stdexcept>

#include "vyt/cartesian_law.h"
#include "vyt/cartesian_robot_io.h"
#include "vyt/detail/controller_frame.h"
#include "vyt/detail/lan_loop.h"
#include "vyt/detail/test_seam.h"
#include "vyt_client/fault_guards.h"
#include "vyt_client/frame_queries.h"
#include "vyt_client/interrupt.h"
#include "vyt_client/robot_claim.h"
#include "zum/data_value.h"

namespace korvel {
namespace vyt {

// One robot as a pair's step sees it: handle, description and the records
// that the step refills every cycle. (A member of the class below, so not
// file-local.)
struct CartesianPairRobot {
  // First: claimed before the robot client connects, released after it goes.
  vyt_client::RobotClaim claim;
  detail::RobotPtr robot;
  zum::RobotInfo info;
  CartesianRobotLimits limits;
  zum::RtRobotStates rt;  // the step's last read
  CartesianRobotInput input;
  CartesianCommand command;
  vyt_client::SampleAgeWatch watch;  // the step's only
};

namespace {

constexpr const char* kCartesianCls = "CartesianTeleopLAN";

// Longest SyncPose move before the wait gives up.
constexpr double kSyncPoseTimeoutSec = 120.0;

using detail::RobotPtr;

// A robot whose samples stopped halts the pair as any failing step does.
[[noreturn]] void ThrowStale(const CartesianPairRobot& r, std::size_t pair) {
  detail::ThrowStaleHalt(detail::ClassTag(kCartesianCls), r.info.serial_number, r.watch, r.rt,
                         "pair [" + std::to_string(pair) + "]");
}

}  // namespace

class CartesianTeleopLAN::Impl {
 public:
  // The flags are shared between the caller's thread and the pair's step.
  struct Pair : detail::PairFlags {
    CartesianPairRobot first, second;
    SharedInertiaShaping shaping;
    // Written by Init and SyncPose while no step acts on the pair, and by
    // the pair's step.
    CartesianPairTargets targets;
    // The step's own copy of the shaping setting, and the version it holds.
    InertiaShaping shaping_copy{};
    uint64_t shaping_seen = 0;
    // Step only: the arming the step last saw (see ControlLoop::Rearmed), and
    // whether the current target-jump episode was logged.
    uint32_t armed = 0;
    bool jump_logged = false;

    Pair() {
      for (auto& e : shaping_copy) e = {false, 1.0};
    }
  };

  Impl(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
       const std::vector<std::string>& whitelist);
  ~Impl();

  void Init();
  void SyncPose(uint32_t idx, const std::array<double, kPoseSize>& sync_pose);
  void Start();
  void Stop();

  // One 1 ms cycle of pair i (task thread): the owner's cycle around
  // StepPair.
  void StepTask(std::size_t i);
  void StepPair(std::size_t i);

  std::vector<RobotPtr> AllRobots() const { return detail::BothOfEveryPair(robot_pairs); }
  const Pair& At(const char* op, uint32_t idx) const {
    detail::CheckIndex(detail::OpTag(kCartesianCls, op), idx, pairs.size());
    return *pairs[idx];
  }

  std::vector<std::unique_ptr<Pair>> pairs;
  // Both robots of every pair, for the read-only queries.
  std::vector<detail::RobotPair> robot_pairs;
  detail::PairQueries queries{kCartesianCls, robot_pairs};
  // Last, so that it goes first: no step runs once the members it uses go.
  detail::ControlLoop core;
};

CartesianTeleopLAN::Impl::Impl(
    const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
    const std::vector<std::string>& whitelist) {
  detail::ConnectController(kCartesianCls, whitelist, [&](const std::string& tag, detail::LogLevelGuard& level) {
    vyt_client::RefuseRepeatedRobots(robot_pairs_sn, tag);
    for (const auto& sn : robot_pairs_sn) {
      spdlog::info("{} Connecting to robot pair [{}]-[{}]", tag, sn.first, sn.second);
      level.Set(spdlog::level::err);
      auto pair = std::make_unique<Pair>();
      // One driver per robot in this process, claimed before connecting.
      pair->first.claim = vyt_client::RobotClaim(sn.first, tag);
      pair->second.claim = vyt_client::RobotClaim(sn.second, tag);
      pair->first.robot = std::make_shared<zum::Robot>(sn.first, whitelist, false, false);
      pair->second.robot = std::make_shared<zum::Robot>(sn.second, whitelist, false, false);
      for (CartesianPairRobot* r : {&pair->first, &pair->second}) {
        r->info = r->robot->info();
        r->limits.dof = r->info.DoF;
        r->limits.sn = r->info.serial_number;
        r->limits.dq_max = r->info.dq_max;
      }
      robot_pairs.emplace_back(pair->first.robot, pair->second.robot);
      pairs.push_back(std::move(pair));
      level.Restore();
    }
  });
  detail::DrivePairs(core, kCartesianCls, robot_pairs);
}

CartesianTeleopLAN::Impl::~Impl() {
  detail::TearDownController(AllRobots(), core.loop, detail::ClassTag(kCartesianCls));
}

void CartesianTeleopLAN::Impl::Init() {
  const std::string tag = detail::OpTag(kCartesianCls, "Init");
  // A running teleoperation is stopped as Stop does, logged once.
  detail::StopBeforeReinit(core, tag, [this] { Stop(); });
  const auto saved_level = spdlog::get_level();
  detail::BringUpSpec spec;
  spec.tag = tag;
  spec.opening = " Enabling all connected robots ...";
  spec.after_zeroing_line = [] { spdlog::set_level(spdlog::level::err); };
  spec.after_zeroing = [] { spdlog::set_level(spdlog::level::info); };
  spec.timing = core.settings.timing;
  std::vector<std::vector<RobotPtr>> groups;
  for (const auto& p : pairs) groups.push_back({p->first.robot, p->second.robot});
  try {
    detail::BringUp(groups, spec);
  } catch (...) {
    // A failed bring-up leaves the log level as the caller had it.
    spdlog::set_level(saved_level);
    throw;
  }
  // Each robot's initial target is the other robot's current pose.
  for (auto& p : pairs) {
    p->targets.first = p->second.robot->states().tcp_pose;
    p->targets.second = p->first.robot->states().tcp_pose;
  }
  core.CompleteInit(tag);
}

void CartesianTeleopLAN::Impl::SyncPose(uint32_t idx,
                                        const std::array<double, kPoseSize>& sync_pose) {
  const std::string tag = detail::OpTag(kCartesianCls, "SyncPose");
  if (!core.initialized.load()) throw std::logic_error(tag + detail::kNotInitialized);
  detail::CheckIndex(tag, idx, pairs.size());
  detail::RefuseWhileRunning(core, tag);
  for (double v : sync_pose) {
    if (!std::isfinite(v)) throw std::invalid_argument(tag + detail::OutsideRange("sync_pose"));
  }
  // No orientation is made out of a quaternion that is not one: turned into
  // Euler angles, [0, 0, 0, 0] would have sent both arms to the identity.
  if (!PoseHasUnitQuaternion(sync_pose)) throw std::invalid_argument(tag + detail::OutsideRange("sync_pose"));
  Pair& p = *pairs[idx];
  spdlog::info("{} Syncing pose for robot pair [{}] ...", tag, idx);

  const auto euler = PoseToEulerZYXDegrees(sync_pose);
  zum::Coord coord;
  coord.position = {sync_pose[0], sync_pose[1], sync_pose[2]};
  coord.orientation = euler;
  coord.ref_frame = {"WORLD", "WORLD_ORIGIN"};
  const std::map<std::string, zum::DataValue> params{{"target", zum::DataValue(coord)}};
  // Each robot's event log as it was before the move: a robot that reports
  // the target unreachable ends the wait at once.
  const std::size_t events_first = detail::EventCount(*p.first.robot);
  const std::size_t events_second = detail::EventCount(*p.second.robot);

  // Its limit in time is kSyncPoseTimeoutSec below; this watches the samples.
  const detail::RobotWait moving(tag, "it to reach the sync pose", 0.0, core.settings.timing.wait_stale_bound_ns);

  // Interrupted (Ctrl-C) or failed while moving or waiting: both robots stop
  // before the interrupt or the failure goes on.
  vyt_client::StopRobotsIfFailed({p.first.robot, p.second.robot}, core.settings.timing.wait_stale_bound_ns, [&] {
    for (const CartesianPairRobot* r : {&p.first, &p.second}) {
      moving.Check(*r->robot, r->info.serial_number);
      detail::NamingRobot(r->info.serial_number, [&] { r->robot->ExecutePrimitive("MovePTP", params, true); });
    }

    // Wait for both robots to report the target reached. The wait ends with
    // an error instead of lasting for ever when a robot reports the target
    // unreachable, faults, has its e-stop pressed, leaves primitive
    // execution, ends the move without reaching the target, goes silent, or
    // has not arrived after kSyncPoseTimeoutSec.
    const double poll = core.settings.timing.machine_poll_sec;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(kSyncPoseTimeoutSec);
    // Both flags of a robot come from one reading of its primitive states:
    // read apart, a move that ends between the two reads would look like one
    // that ended short.
    for (;;) {
      detail::ThrowIfTargetRefused(*p.first.robot, p.first.info.serial_number, tag, events_first);
      detail::ThrowIfTargetRefused(*p.second.robot, p.second.info.serial_number, tag,
                                   events_second);
      moving.Check(*p.first.robot, p.first.info.serial_number);
      moving.Check(*p.second.robot, p.second.info.serial_number);
      const CartesianPairRobot* waiting = nullptr;
      bool ended_short = false;
      for (const CartesianPairRobot* r : {&p.first, &p.second}) {
        std::map<std::string, zum::DataValue> states;
        detail::NamingRobot(r->info.serial_number, [&] { states = r->robot->primitive_states(); });
        if (detail::IntFlag(states, "reachedTarget") != 0) continue;
        waiting = r;
        ended_short = detail::IntFlag(states, "terminated") != 0;
        break;
      }
      if (waiting) {
        const std::string& sn = waiting->info.serial_number;
        detail::ThrowIfRobotGaveUp(*waiting->robot, sn, tag, "it to reach the sync pose", true);
        if (ended_short) {
          throw std::runtime_error(tag + " Robot [" + sn +
                                   "] ended MovePTP without reaching the sync pose");
        }
        if (std::chrono::steady_clock::now() > deadline) {
          throw std::runtime_error(tag + " Robot [" + sn + "] did not reach the sync pose within " +
                                   std::to_string(static_cast<int>(kSyncPoseTimeoutSec)) + " s");
        }
      }
      detail::SleepSeconds(poll);
      if (!waiting) break;
    }
  });
  p.targets.first = p.first.robot->states().tcp_pose;
  p.targets.second = p.second.robot->states().tcp_pose;
  p.synced.store(true);
}

void CartesianTeleopLAN::Impl::Start() {
  const std::string tag = detail::OpTag(kCartesianCls, "Start");
  detail::CheckStartable(core, tag, detail::kAlreadyStartedStop);
  detail::CheckAllSynced(tag, pairs);
  detail::LogLevelGuard level(spdlog::level::warn);
  // Ctrl-C or a failure: the loop and the robots are stopped before it goes on.
  const auto prepare = [&] {
    for (auto& p : pairs) {
      for (auto* r : {&p->first, &p->second}) {
        detail::NamingRobot(r->info.serial_number,
                            [&] { r->robot->SwitchMode(zum::Mode::RT_CARTESIAN_MOTION_FORCE); });
      }
    }
    for (auto& p : pairs) {
      std::array<double, kCartDoF> K;
      for (std::size_t k = 0; k < kCartDoF; ++k) {
        K[k] = p->first.info.K_x_nom[k] * kDefaultCartStiffnessRatio[k];
      }
      for (auto* r : {&p->first, &p->second}) {
        detail::NamingRobot(r->info.serial_number,
                            [&] { r->robot->SetCartesianImpedance(K, kDefaultCartDampingRatio); });
      }
    }
  };
  detail::StartLanLoop(core, tag, AllRobots(), level, prepare, [this](detail::TaskLoop& loop) {
    loop.AddPairTasks(pairs.size(), [this](std::size_t i) { StepTask(i); });
  });
}

void CartesianTeleopLAN::Impl::Stop() {
  for (auto& p : pairs) p->synced.store(false);
  core.Stop(AllRobots());
}

void CartesianTeleopLAN::Impl::StepTask(std::size_t i) {
  core.Cycle(i, [&] { StepPair(i); });
}

void CartesianTeleopLAN::Impl::StepPair(std::size_t i) {
  // A halted loop (a failing step clears both flags) stays idle while the
  // caller brings the robots up again: Init alone does not wake it.
  if (!core.initialized.load() || !core.started.load() || !detail::AllSynced(pairs)) return;
  Pair& p = *pairs[i];
  if (core.Rearmed(p.armed)) {
    for (CartesianPairRobot* r : {&p.first, &p.second}) {
      r->watch.set_bound_ns(core.settings.stale_sample_bound_ns);
      r->watch.Reset();
    }
    p.jump_logged = false;
  }
  ReadCartesianInput(*p.first.robot, p.first.rt, p.first.input);
  ReadCartesianInput(*p.second.robot, p.second.rt, p.second.input);
  // Stale samples are never followed: a robot silent for longer than the
  // bound halts the pair before anything is computed or streamed.
  const int64_t now = vyt_client::MonotonicNowNs();
  const bool stale_first = p.first.watch.Update(p.first.input.samples, p.first.input.arrival_ns, now);
  const bool stale_second =
      p.second.watch.Update(p.second.input.samples, p.second.input.arrival_ns, now);
  if (stale_first) ThrowStale(p.first, i);
  if (stale_second) ThrowStale(p.second, i);

  p.shaping.LoadIfNewer(p.shaping_copy, p.shaping_seen);
  const bool activated = p.activated.load();
  if (activated) p.jump_logged = false;  // a coupled cycle: a new jump is a new episode
  const auto outcome = StepCartesianPair(p.first.input, p.second.input, p.first.limits,
                                         p.second.limits, activated, p.shaping_copy,
                                         p.targets, p.first.command, p.second.command);
  if (outcome.guard_trips > 0) {
    p.activated.store(false);
    for (std::size_t k = 0; k < outcome.guard_trips; ++k) {
      spdlog::warn(
          "[korvel::vyt::CartesianTeleopLAN] One or more joints exceeded {}% of joint velocity "
          "limit, a re-activation is required to resume the teleoperation",
          static_cast<int>(kVelocityGuardRatio * 100.0 + 0.5));
    }
  }
  if (outcome.jumped()) {
    // Uncoupled as by the velocity guard; the robot that would have jumped
    // holds where it is (its command is its own TCP pose).
    p.activated.store(false);
    if (!p.jump_logged) {
      p.jump_logged = true;
      const CartesianPairRobot& r = outcome.first_jump ? p.first : p.second;
      spdlog::warn(
          "[korvel::vyt::CartesianTeleopLAN] Target of robot [{}] lies {:.1f} mm and {:.3f} rad "
          "from its TCP pose, further than it may travel in 50 ms; robot pair [{}] holds where "
          "it is, a re-activation is required to resume the teleoperation",
          r.info.serial_number, outcome.jump_distance_m * 1000.0, outcome.jump_angle_rad, i);
    }
  }
  const CartesianCommand& a = p.first.command;
  const CartesianCommand& b = p.second.command;
  p.first.robot->StreamCartesianMotionForce(a.pose, a.wrench, a.velocity, a.acceleration);
  p.second.robot->StreamCartesianMotionForce(b.pose, b.wrench, b.velocity, b.acceleration);
}

// ---------------------------------------------------------------------------
// Public class

CartesianTeleopLAN::CartesianTeleopLAN(
    const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
    const std::vector<std::string>& network_interface_whitelist)
    : impl_(std::make_unique<Impl>(robot_pairs_sn, network_interface_whitelist)) {}

CartesianTeleopLAN::~CartesianTeleopLAN() = default;

void CartesianTeleopLAN::Init() { impl_->Init(); }

void CartesianTeleopLAN::SyncPose(uint32_t idx, const std::array<double, kPoseSize>& sync_pose) {
  impl_->SyncPose(idx, sync_pose);
}

void CartesianTeleopLAN::Start() { impl_->Start(); }

void CartesianTeleopLAN::Stop() { impl_->Stop(); }

void CartesianTeleopLAN::Activate(uint32_t idx, bool activated) {
  detail::CheckIndex(detail::OpTag(kCartesianCls, "Activate"), idx, impl_->pairs.size());
  impl_->pairs[idx]->activated.store(activated);
}

void CartesianTeleopLAN::SetCartesianImpedance(uint32_t idx, const std::array<double, kCartDoF>& K_x_ratio,
                                               const std::array<double, kCartDoF>& Z_x) {
  const std::string tag = detail::OpTag(kCartesianCls, "SetCartesianImpedance");
  if (!impl_->core.started.load()) throw std::logic_error(tag + detail::kNotStarted);
  detail::CheckIndex(tag, idx, impl_->pairs.size());
  for (double r : K_x_ratio) {
    if (!detail::InClosedRange(r, 0.0, 1.0)) {
      throw std::invalid_argument(tag + detail::OutsideRange("K_x_ratio"));
    }
  }
  Impl::Pair& p = *impl_->pairs[idx];
  std::array<double, kCartDoF> K_first, K_second;
  for (std::size_t k = 0; k < kCartDoF; ++k) {
    K_first[k] = p.first.info.K_x_nom[k] * K_x_ratio[k];
    K_second[k] = p.second.info.K_x_nom[k] * K_x_ratio[k];
  }
  detail::Translate(tag, detail::kTranslateInvalidArgument | detail::kTranslateRuntimeError, [&] {
    p.first.robot->SetCartesianImpedance(K_first, Z_x);
    p.second.robot->SetCartesianImpedance(K_second, Z_x);
  });
}

void CartesianTeleopLAN::SetNullSpacePostures(
    uint32_t idx, const std::pair<std::vector<double>, std::vector<double>>& ref) {
  const std::string tag = detail::OpTag(kCartesianCls, "SetNullSpacePostures");
  if (!impl_->core.started.load()) throw std::logic_error(tag + detail::kNotStarted);
  detail::CheckIndex(tag, idx, impl_->pairs.size());
  Impl::Pair& p = *impl_->pairs[idx];
  if (ref.first.size() != p.first.info.DoF) {
    throw std::invalid_argument(tag + " Input parameter [ref_positions.first] size is {" +
                                std::to_string(ref.first.size()) +
                                "}, however the DoF of first robot is {" +
                                std::to_string(p.first.info.DoF) + "}");
  }
  if (ref.second.size() != p.second.info.DoF) {
    throw std::invalid_argument(tag + " Input parameter [ref_positions.second] size is {" +
                                std::to_string(ref.second.size()) +
                                "}, however the DoF of second robot is {" +
                                std::to_string(p.second.info.DoF) + "}");
  }
  // Out-of-range values are clamped into the joint range; NaN has no place
  // in it and is refused.
  auto clamp = [&](const std::vector<double>& in, const zum::RobotInfo& info, const char* name) {
    std::vector<double> out(in.size());
    for (std::size_t j = 0; j < in.size(); ++j) {
      if (std::isnan(in[j])) throw std::invalid_argument(tag + detail::OutsideRange(name));
      out[j] = in[j] < info.q_min[j] ? info.q_min[j] : (in[j] > info.q_max[j] ? info.q_max[j] : in[j]);
    }
    return out;
  };
  const auto first = clamp(ref.first, p.first.info, "ref_positions.first");
  const auto second = clamp(ref.second, p.second.info, "ref_positions.second");
  detail::Translate(tag, detail::kTranslateInvalidArgument | detail::kTranslateRuntimeError, [&] {
    p.first.robot->SetNullSpacePosture(first);
    p.second.robot->SetNullSpacePosture(second);
  });
}

void CartesianTeleopLAN::SetInertiaShaping(uint32_t idx, const InertiaShaping& shaping) {
  const std::string tag = detail::OpTag(kCartesianCls, "SetInertiaShaping");
  detail::CheckIndex(tag, idx, impl_->pairs.size());
  for (const auto& e : shaping) {
    if (e.first && !detail::PositiveFinite(e.second)) {
      throw std::invalid_argument(tag + detail::OutsideRange("shaped_cart_inertia"));
    }
  }
  impl_->pairs[idx]->shaping.Store(shaping);
}

std::pair<zum::RobotStates, zum::RobotStates> CartesianTeleopLAN::robot_states(uint32_t idx) const {
  return impl_->queries.robot_states(idx);
}

std::pair<bool, bool> CartesianTeleopLAN::fault(uint32_t idx) const { return impl_->queries.fault(idx); }

bool CartesianTeleopLAN::any_fault() const { return impl_->queries.any_fault(); }

bool CartesianTeleopLAN::stopped(uint32_t idx) const {
  return detail::Stopped(impl_->core, kCartesianCls, idx, impl_->pairs.size());
}

std::pair<std::array<bool, kIOPorts>, std::array<bool, kIOPorts>>
CartesianTeleopLAN::digital_inputs(uint32_t idx) const {
  return impl_->queries.digital_inputs(idx);
}

std::pair<std::shared_ptr<zum::Robot>, std::shared_ptr<zum::Robot>> CartesianTeleopLAN::instances(
    uint32_t idx) const {
  return impl_->queries.instances(idx);
}

std::vector<std::pair<bool, bool>> CartesianTeleopLAN::ClearFault(uint32_t timeout_sec) {
  return impl_->queries.ClearFault(timeout_sec);
}

// ---------------------------------------------------------------------------
// Internal seam

namespace detail {

using CartesianSeam = TestSeam<CartesianTeleopLAN>;

ControlLoop& CartesianSeam::Loop(const CartesianTeleopLAN& c) { return c.impl_->core; }
void CartesianSeam::Step(CartesianTeleopLAN& c, uint32_t idx) {
  auto& impl = *c.impl_;
  impl.core.Guarded([&impl, idx] { impl.StepPair(idx); });
}
bool CartesianSeam::Activated(const CartesianTeleopLAN& c, uint32_t idx) {
  return c.impl_->pairs.at(idx)->activated.load();
}
bool CartesianSeam::Synced(const CartesianTeleopLAN& c, uint32_t idx) { return c.impl_->pairs.at(idx)->synced.load(); }
CartesianPairTargets CartesianSeam::Targets(const CartesianTeleopLAN& c, uint32_t idx) {
  return c.impl_->pairs.at(idx)->targets;
}

}  // namespace detail

}  // namespace vyt
}  // namespace korvel
