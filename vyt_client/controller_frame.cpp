#include "vyt_client/controller_frame.h"

#include "vyt_client/frame_queries.h"
#include "vyt_client/control_loop.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <variant>

#include "runtime/base/seqlock_box.h"
#include "runtime/zum_scheduler.h"
#include "vyt_client/fault_guards.h"
#include "vyt_client/interrupt.h"
#include "zum/realtime.h"

namespace korvel {
namespace vyt_client {
namespace frame {

std::string ClassTag(const char* cls) { return std::string("[korvel::vyt::") + cls + "]"; }

std::string OpTag(const char* cls, const char* op) {
  return std::string("[korvel::vyt::") + cls + "::" + op + "]";
}

std::string AfterTag(const std::string& text) {
  const auto close = text.find(']');
  return close == std::string::npos ? text : text.substr(close + 1);
}

std::string Retag(const std::string& tag, const char* text) { return tag + AfterTag(text ? text : ""); }

std::string SizeMismatch(const char* name) {
  return std::string(" Size of input vector [") + name + "] does not match robot DoF";
}

std::string OutsideRange(const char* name) {
  return std::string(" Input parameter [") + name + "] contains value outside the valid range";
}

void CheckIndex(const std::string& op_tag, uint32_t idx, std::size_t count) {
  if (static_cast<std::size_t>(idx) >= count) {
    throw std::invalid_argument(op_tag + " Input parameter [idx] is outside the valid range");
  }
}

void StepGuard::ReportFailure(const std::exception* failure) {
  if (failure == nullptr) {
    spdlog::error("Unknown exception in a control step");
  } else if (const auto* halt = dynamic_cast<const StaleHalt*>(failure)) {
    LogStaleHalt(*halt);
  } else {
    spdlog::error("{}", failure->what());
  }
}

void SleepSeconds(double s) { SleepInterruptible(s); }

// ---------------------------------------------------------------------------
// RobotWait

RobotWait::RobotWait(std::string tag, std::string waiting_for, double limit_sec, int64_t stale_ns)
    : tag_(std::move(tag)),
      waiting_for_(std::move(waiting_for)),
      limit_sec_(limit_sec),
      stale_ns_(stale_ns),
      start_ns_(MonotonicNowNs()) {}

void RobotWait::Fail(const std::string& text) const {
  spdlog::error("{}", text);
  throw std::runtime_error(text);
}

void RobotWait::Check(const korvel::zum::Robot& robot, const std::string& sn) const {
  korvel::zum::RtRobotStates rt;
  const bool sampled = korvel::zum::ReadRealtimeStates(robot, rt);
  const int64_t now = MonotonicNowNs();
  // Without any sample yet, the age runs from the start of the wait.
  const int64_t age = now - (sampled ? rt.arrival_ns : start_ns_);
  if (age > stale_ns_) {
    Fail(tag_ + " Robot [" + sn + "] sent no state for " + std::to_string(age / 1000000) +
         " ms while waiting for " + waiting_for_);
  }
  if (limit_sec_ > 0.0 && static_cast<double>(now - start_ns_) > limit_sec_ * 1e9) {
    Fail(tag_ + " Robot [" + sn + "] still waiting for " + waiting_for_ + " after " +
         fmt::format("{:g}", limit_sec_) + " s, giving up");
  }
}

void RobotWait::CheckAll(const std::vector<korvel::zum::Robot*>& robots, const std::vector<std::string>& sns) const {
  for (std::size_t k = 0; k < robots.size(); ++k) Check(*robots[k], sns[k]);
}

void RobotWait::Sleep(double seconds, const korvel::zum::Robot& robot, const std::string& sn) const {
  constexpr double kCheckSliceSec = 0.1;
  double left = seconds;
  while (left > 0.0) {
    const double slice = std::min(left, kCheckSliceSec);
    SleepInterruptible(slice);
    left -= slice;
    Check(robot, sn);
  }
}

// ---------------------------------------------------------------------------
// TaskLoop

struct TaskLoop::StatSlot {
  const korvel::scheduler::SchedTaskLatency* latency = nullptr;
  const korvel::base::PeriodStat* run_time = nullptr;
  uint64_t cycles = 0;  // task thread only
  // The task thread's copy of its figures, for the caller's thread.
  struct Figures {
    double v[8] = {};
    uint64_t count = 0;
  };
  korvel::base::SeqlockBox<Figures> figures;
};

struct TaskLoop::Plain {
  std::vector<std::function<void()>> fns;
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  bool manual = false;  // no threads: the caller steps the tasks
};

TaskLoop::TaskLoop() = default;

TaskLoop::~TaskLoop() { Reset(); }

void TaskLoop::Create(LoopTiming timing) {
  Reset();
  names_.clear();
  stats_.clear();
  if (timing != LoopTiming::kRealtime) {
    plain_ = std::make_unique<Plain>();
    plain_->manual = timing == LoopTiming::kManualSteps;
  } else {
    scheduler_ = std::make_unique<korvel::zum::Scheduler>();
  }
}

bool TaskLoop::exists() const { return scheduler_ != nullptr || plain_ != nullptr; }

int TaskLoop::max_priority() const {
  if (scheduler_) return scheduler_->max_priority();
  return sched_get_priority_max(SCHED_FIFO) - 1;
}

void TaskLoop::AddTask(std::function<void()> fn, const std::string& name, int priority) {
  if (scheduler_) {
    scheduler_->AddTask(std::move(fn), name, 1, priority, -1);
  } else if (plain_) {
    plain_->fns.push_back(std::move(fn));
  } else {
    throw std::logic_error("[korvel::zum::Scheduler::AddTask] Scheduler not initialized");
  }
  names_.push_back(name);
  stats_.push_back(std::make_unique<StatSlot>());
}

void TaskLoop::AddPairTasks(std::size_t count, const std::function<void(std::size_t)>& body) {
  const int top = max_priority();
  for (std::size_t i = 0; i < count; ++i) {
    AddTask([body, i]() { body(i); }, "StepTeleop[" + std::to_string(i) + "]", top - static_cast<int>(i));
  }
}

void TaskLoop::Start() {
  if (scheduler_) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      stats_[i]->latency = &scheduler_->latency_statistics(names_[i]);
      stats_[i]->run_time = &scheduler_->run_time_statistics(names_[i]);
    }
    scheduler_->Start();
    running_ = true;
    return;
  }
  if (!plain_) throw std::logic_error("[korvel::zum::Scheduler::Start] Scheduler not initialized");
  plain_->stop.store(false);
  for (auto& fn : plain_->fns) {
    if (plain_->manual) break;
    plain_->threads.emplace_back([this, &fn]() {
      auto next = std::chrono::steady_clock::now();
      while (!plain_->stop.load()) {
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
        if (plain_->stop.load()) break;
        fn();
      }
    });
  }
  running_ = true;
}

void TaskLoop::Stop() {
  if (scheduler_) {
    scheduler_->Stop();
    running_ = false;
    return;
  }
  if (!plain_) throw std::logic_error("[korvel::zum::Scheduler::Stop] Scheduler not initialized");
  if (!running_) throw std::logic_error("[korvel::zum::Scheduler::Stop] Tasks not started");
  plain_->stop.store(true);
  for (auto& t : plain_->threads) t.join();
  plain_->threads.clear();
  running_ = false;
}

void TaskLoop::Reset() noexcept {
  if (running_) {
    try {
      Stop();
    } catch (...) {
    }
  }
  running_ = false;
  scheduler_.reset();
  plain_.reset();
}

void TaskLoop::PublishStats(std::size_t i) {
  if (i >= stats_.size()) return;
  StatSlot& s = *stats_[i];
  if (++s.cycles % 100 != 1 || !s.latency || !s.run_time) return;
  const StatSlot::Figures f{{s.latency->cur, s.latency->min, s.latency->max, s.latency->avg,
                             s.run_time->cur, s.run_time->min, s.run_time->max, s.run_time->avg},
                            static_cast<uint64_t>(s.latency->count)};
  s.figures.Store(f);
}

double TaskLoop::CurrentLatency(std::size_t i) const {
  if (i >= stats_.size() || !stats_[i]->latency) return 0.0;
  return stats_[i]->latency->latency;
}

std::vector<TaskStatsSnapshot> TaskLoop::Stats() const {
  std::vector<TaskStatsSnapshot> out;
  for (std::size_t i = 0; i < stats_.size(); ++i) {
    const StatSlot& s = *stats_[i];
    TaskStatsSnapshot t;
    t.task_name = names_[i];
    const StatSlot::Figures f = s.figures.Load();
    const double* vals = f.v;
    t.count = f.count;
    t.latency_cur = vals[0];
    t.latency_min = vals[1];
    t.latency_max = vals[2];
    t.latency_avg = vals[3];
    t.run_time_cur = vals[4];
    t.run_time_min = vals[5];
    t.run_time_max = vals[6];
    t.run_time_avg = vals[7];
    out.push_back(std::move(t));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Teardown

void RethrowNamingRobot(std::exception_ptr failure, const std::string& sn) {
  const std::string suffix = " [" + sn + "]";
  try {
    std::rethrow_exception(failure);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(e.what() + suffix);
  } catch (const std::logic_error& e) {
    throw std::logic_error(e.what() + suffix);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(e.what() + suffix);
  }
}

void StopNamingRobot(korvel::zum::Robot& robot, const std::string& sn, const std::string& retag) {
  try {
    NamingRobot(sn, [&] {
      if (retag.empty()) {
        robot.Stop();
      } else {
        Translate(retag, [&] { robot.Stop(); });
      }
    });
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(e.what() + StopFailureCause(robot));
  }
}

void StopRobotsThenLoop(const std::vector<RobotPtr>& robots, TaskLoop& loop) {
  // The robots, then the loop (when it exists) as a last step.
  TryEachThenThrowFirst(robots.size() + 1, [&](std::size_t i) {
    if (i < robots.size()) {
      StopNamingRobot(*robots[i], robots[i]->info().serial_number);
    } else if (loop.exists()) {
      loop.Stop();
    }
  });
}

// ---------------------------------------------------------------------------
// Queries

bool ClearedOrNoFault(korvel::zum::Robot& robot, uint32_t timeout_sec) {
  return robot.fault() ? robot.ClearFault(timeout_sec) : true;
}

const RobotPair& PairQueries::At(const char* op, uint32_t idx) const {
  CheckIndex(OpTag(cls_, op), idx, pairs_.size());
  return pairs_[idx];
}

std::pair<korvel::zum::RobotStates, korvel::zum::RobotStates> PairQueries::robot_states(uint32_t idx) const {
  const RobotPair& p = At("robot_states", idx);
  return {p.first->states(), p.second->states()};
}

std::pair<bool, bool> PairQueries::fault(uint32_t idx) const {
  const RobotPair& p = At("fault", idx);
  return {p.first->fault(), p.second->fault()};
}

bool PairQueries::any_fault() const {
  for (const auto& p : pairs_) {
    if (p.first->fault() || p.second->fault()) return true;
  }
  return false;
}

std::pair<DigitalInputs, DigitalInputs> PairQueries::digital_inputs(uint32_t idx) const {
  const RobotPair& p = At("digital_inputs", idx);
  return {p.first->digital_inputs(), p.second->digital_inputs()};
}

RobotPair PairQueries::instances(uint32_t idx) const { return At("instances", idx); }

std::vector<std::pair<bool, bool>> PairQueries::ClearFault(uint32_t timeout_sec) const {
  std::vector<std::pair<bool, bool>> out;
  for (const auto& p : pairs_) {
    const bool a = ClearedOrNoFault(*p.first, timeout_sec);
    const bool b = ClearedOrNoFault(*p.second, timeout_sec);
    out.emplace_back(a, b);
  }
  return out;
}

void StopRobotsForDestruction(const std::vector<RobotPtr>& robots, const std::string& tag) noexcept {
  for (const auto& robot : robots) {
    try {
      StopNamingRobot(*robot, robot->info().serial_number);
    } catch (const std::exception& e) {
      try {
        spdlog::error("{}", Retag(tag, e.what()));
      } catch (...) {
      }
    } catch (...) {
    }
  }
}

void StopLoopForDestruction(TaskLoop& loop, const std::string& tag) noexcept {
  try {
    if (loop.running()) loop.Stop();
  } catch (const std::exception& e) {
    try {
      spdlog::error("{}", Retag(tag, e.what()));
    } catch (...) {
    }
  } catch (...) {
  }
}

void TeardownForDestruction(const std::vector<RobotPtr>& robots, TaskLoop& loop, bool stop_robots,
                            const std::string& tag) noexcept {
  StopLoopForDestruction(loop, tag);
  if (stop_robots) StopRobotsForDestruction(robots, tag);
}

// ---------------------------------------------------------------------------
// Bring-up

namespace {

void LogWithSn(spdlog::level::level_enum level, const std::string& tag, const std::string& text,
               const std::string& sn) {
  if (text.empty()) return;
  const std::string line = tag + text;
  if (line.find("{}") != std::string::npos) {
    spdlog::log(level, fmt::runtime(line), sn);
  } else {
    spdlog::log(level, "{}", line);
  }
}

}  // namespace

int IntFlag(const std::map<std::string, korvel::zum::DataValue>& states, const char* key) {
  const auto it = states.find(key);
  if (it == states.end()) return 0;
  return std::get<int>(it->second);
}

int PrimitiveFlag(const korvel::zum::Robot& robot, const char* key) {
  // A request: a robot that does not answer fails it, named.
  std::map<std::string, korvel::zum::DataValue> states;
  NamingRobot(robot.info().serial_number, [&] { states = robot.primitive_states(); });
  return IntFlag(states, key);
}

void ThrowIfRobotGaveUp(const korvel::zum::Robot& robot, const std::string& sn,
                        const std::string& tag, const char* waiting_for, bool need_primitive_mode) {
  if (robot.fault()) {
    throw std::runtime_error(tag + " Robot [" + sn + "] reported a fault while waiting for " +
                             waiting_for);
  }
  if (!robot.estop_released()) {
    throw std::runtime_error(tag + " E-stop of robot [" + sn + "] was pressed while waiting for " +
                             waiting_for);
  }
  if (need_primitive_mode && robot.mode() != korvel::zum::Mode::NRT_PRIMITIVE_EXECUTION) {
    throw std::runtime_error(tag + " Robot [" + sn + "] left primitive execution mode while waiting for " +
                             waiting_for);
  }
}

std::size_t EventCount(const korvel::zum::Robot& robot) { return robot.event_log().size(); }

std::string RefusalReason(const korvel::zum::Robot& robot, std::size_t events_before) {
  const auto events = robot.event_log();
  for (std::size_t k = events_before; k < events.size(); ++k) {
    const auto& e = events[k];
    const bool refusal = e.description.find("refused") != std::string::npos ||
                         e.description.find("not reachable") != std::string::npos ||
                         e.description.find("unreachable") != std::string::npos;
    if (e.level >= 3 || (e.level >= 2 && refusal)) return e.description;
  }
  return {};
}

void ThrowIfTargetRefused(const korvel::zum::Robot& robot, const std::string& sn,
                          const std::string& tag, std::size_t events_before) {
  const std::string why = RefusalReason(robot, events_before);
  if (!why.empty()) throw std::runtime_error(tag + " Robot [" + sn + "] cannot reach the target: " + why);
}

void EnableRobot(korvel::zum::Robot& robot, const std::string& sn, const EnableOptions& o,
                 const FrameTiming& timing) {
  const int64_t stale = timing.wait_stale_bound_ns;
  // A robot already silent is not waited for at all.
  RobotWait(o.tag, "it to be enabled", 0.0, stale).Check(robot, sn);
  if (!o.already_operational.empty() && robot.operational()) {
    LogWithSn(spdlog::level::info, o.tag, o.already_operational, sn);
    return;
  }
  if (!o.estop_error.empty()) {
    if (!robot.estop_released()) {
      if (!o.estop_error_log.empty()) spdlog::error("{}", o.estop_error_log);
      throw std::runtime_error(o.tag + o.estop_error);
    }
  } else {
    // The operator waits have no limit in time; they end when the robot
    // goes silent.
    const RobotWait released(o.tag, "its e-stop to be released", 0.0, stale);
    while (!robot.estop_released()) {
      LogWithSn(spdlog::level::warn, o.tag, o.estop_warning, sn);
      released.Sleep(timing.operator_poll_sec, robot, sn);
    }
  }
  if (!o.manual_warning.empty()) {
    const RobotWait remote(o.tag, "it to leave Manual mode", 0.0, stale);
    while (robot.operational_status() == korvel::zum::OperationalStatus::MANUAL_MODE) {
      LogWithSn(spdlog::level::warn, o.tag, o.manual_warning, sn);
      remote.Sleep(timing.operator_poll_sec, robot, sn);
    }
  }
  if (robot.fault()) {
    LogWithSn(spdlog::level::warn, o.tag, o.fault_warning, sn);
    // Bounded by its number of polls; ends early when the robot goes silent.
    const RobotWait clearing(o.tag, "its fault to be cleared", 0.0, stale);
    bool cleared = false;
    NamingRobot(sn, [&] {
      cleared = ClearFaultInterruptible(robot, timing.fault_clear_timeout_sec,
                                        [&](double seconds) { clearing.Sleep(seconds, robot, sn); });
    });
    if (cleared) {
      LogWithSn(spdlog::level::info, o.tag, o.fault_cleared, sn);
    } else if (o.go_on_when_fault_stays) {
      LogWithSn(spdlog::level::err, o.tag, o.fault_not_cleared, sn);
    } else {
      throw std::runtime_error(o.tag + o.fault_not_cleared + " [" + sn + "]");
    }
  }
  LogWithSn(spdlog::level::info, o.tag, o.enabling_line, sn);
  NamingRobot(sn, [&] { robot.Enable(); });
  if (o.operational_polls <= 0) return;
  const RobotWait operational(o.tag, "it to become operational", 0.0, stale);
  bool ready = false;
  for (int i = 0; i < o.operational_polls; ++i) {
    if (robot.operational()) {
      ready = true;
      break;
    }
    operational.Sleep(timing.machine_poll_sec, robot, sn);
  }
  if (!ready) throw std::runtime_error(o.tag + o.not_operational);
  LogWithSn(spdlog::level::info, o.tag, o.enabled_line, sn);
}

void WaitForSensorZeroing(const std::vector<korvel::zum::Robot*>& robots, const std::vector<std::string>& sns,
                          const std::string& tag, double poll_sec, bool sleep_after_every_test,
                          const FrameTiming& timing) {
  const char* waiting = "its force/torque sensor to be zeroed";
  const RobotWait zeroing(tag, waiting, timing.zeroing_wait_sec, timing.wait_stale_bound_ns);
  for (;;) {
    bool all = true;
    for (std::size_t k = 0; k < robots.size(); ++k) {
      if (PrimitiveFlag(*robots[k], "terminated") == 0) {
        ThrowIfRobotGaveUp(*robots[k], sns[k], tag, waiting, true);
        zeroing.Check(*robots[k], sns[k]);
        all = false;
        break;
      }
    }
    if (all && !sleep_after_every_test) return;
    SleepSeconds(poll_sec);
    if (all) return;
  }
}

void ZeroSensor(korvel::zum::Robot& robot, const std::string& sn, const std::string& tag, AfterZeroing after,
                LogLevelGuard& level, const FrameTiming& timing) {
  NamingRobot(sn, [&] {
    robot.SwitchMode(korvel::zum::Mode::NRT_PRIMITIVE_EXECUTION);
    robot.ExecutePrimitive("ZeroFTSensor", {}, true);
  });
  WaitForSensorZeroing({&robot}, {sn}, tag, 0.2, false, timing);
  level.Set(spdlog::level::info);
  spdlog::info("{} {} sensor zeroing complete", tag, sn);
  level.Set(spdlog::level::warn);
  if (after == AfterZeroing::kCartesianMotionForce) {
    NamingRobot(sn, [&] {
      robot.Stop();
      robot.SwitchMode(korvel::zum::Mode::RT_CARTESIAN_MOTION_FORCE);
      robot.SetForceControlFrame(korvel::zum::CoordType::WORLD, {0, 0, 0, 1, 0, 0, 0});
    });
  }
}

namespace {
void BringUpRobots(const std::vector<RobotPtr>& order, const std::vector<std::string>& sns,
                   const std::vector<std::vector<RobotPtr>>& groups, const BringUpSpec& spec);
}  // namespace

void BringUp(const std::vector<std::vector<RobotPtr>>& groups, const BringUpSpec& spec) {
  std::vector<RobotPtr> order;
  std::vector<std::string> sns;
  for (const auto& g : groups) {
    for (const auto& r : g) {
      order.push_back(r);
      sns.push_back(r->info().serial_number);
    }
  }
  // Interrupted by the caller, or failed: no robot is left moving.
  StopRobotsIfFailed(
      order, spec.timing.wait_stale_bound_ns, [&] { BringUpRobots(order, sns, groups, spec); }, spec.tag);
}

namespace {
void BringUpRobots(const std::vector<RobotPtr>& order, const std::vector<std::string>& sns,
                   const std::vector<std::vector<RobotPtr>>& groups, const BringUpSpec& spec) {
  const FrameTiming& timing = spec.timing;
  if (!spec.opening.empty()) spdlog::info("{}{}", spec.tag, spec.opening);

  EnableOptions enabling;
  enabling.tag = spec.tag;
  enabling.estop_warning = spec.estop_warning;
  enabling.manual_warning = spec.manual_warning;
  enabling.fault_warning = spec.fault_warning;
  enabling.fault_cleared = " Fault cleared";
  enabling.fault_not_cleared = " Robot fault cannot be cleared";
  enabling.enabling_line = spec.enabling_line;
  for (std::size_t k = 0; k < order.size(); ++k) EnableRobot(*order[k], sns[k], enabling, timing);

  std::vector<korvel::zum::Robot*> robots;
  for (const auto& r : order) robots.push_back(r.get());

  // Operational wait: ends with an error when a robot waited on faults or
  // has its e-stop pressed, when any robot goes silent, or past its limit,
  // instead of waiting for ever.
  const RobotWait operational(spec.tag, "it to become operational", timing.operational_wait_sec,
                              timing.wait_stale_bound_ns);
  for (;;) {
    operational.CheckAll(robots, sns);
    bool all = true;
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (!order[k]->operational()) {
        ThrowIfRobotGaveUp(*order[k], sns[k], spec.tag, "it to become operational", false);
        all = false;
        break;
      }
    }
    if (all && !spec.sleep_after_every_test) break;
    SleepSeconds(timing.machine_poll_sec);
    if (all) break;
  }

  if (!spec.zeroing_line.empty()) spdlog::info("{}{}", spec.tag, spec.zeroing_line);
  if (spec.after_zeroing_line) spec.after_zeroing_line();
  for (const auto& g : groups) {
    for (const auto& r : g) {
      NamingRobot(r->info().serial_number, [&] { r->SwitchMode(korvel::zum::Mode::NRT_PRIMITIVE_EXECUTION); });
    }
    for (const auto& r : g) {
      NamingRobot(r->info().serial_number, [&] { r->ExecutePrimitive("ZeroFTSensor", {}, true); });
    }
  }
  if (spec.after_zeroing) spec.after_zeroing();

  WaitForSensorZeroing(robots, sns, spec.tag, timing.machine_poll_sec, spec.sleep_after_every_test, timing);
}

}  // namespace

}  // namespace frame
}  // namespace vyt_client
}  // namespace korvel
