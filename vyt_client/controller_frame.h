// The frame shared by the teleoperation controllers (korvel::vyt) and the
// transparent clients (korvel::vyt_client), written once below both
// (internal header).
//
// What it offers:
//   - tags: ClassTag("JointTeleopLAN") -> "[korvel::vyt::JointTeleopLAN]",
//     OpTag("JointTeleopLAN", "Start") -> "[korvel::vyt::JointTeleopLAN::Start]";
//   - re-tagging of exceptions from below: Retag(tag, text), the translation
//     block Translate(tag[, mask], [&] { ... }) and NamingRobot(sn, ...);
//   - the robot-pair index check CheckIndex and the common check texts
//     (kNotInitialized, kNotStarted, SizeMismatch, OutsideRange);
//   - range checks that refuse NaN and infinities (InClosedRange, Positive);
//   - LogLevelGuard: saves the process-wide log level, sets another, and
//     restores the saved one on every path out of the scope unless the
//     operation committed the level it leaves;
//   - StepGuard: runs one control step, catches std::exception only (the
//     unwinding of a cancelled task thread passes), logs a failure once
//     instead of every cycle, clears `initialized` and `started` (the loop
//     owner that holds it, with the flags, is vyt_client/control_loop.h);
//   - StopRobotsThenLoop: the teardown of Stop; every robot is tried, then
//     the loop, then the first failure is thrown with the serial number of
//     its robot and why it refused (StopNamingRobot) after its text;
//   - TaskLoop: the 1 ms tasks on the real-time scheduler, on plain threads
//     that start at once, or stepped by the caller (LoopTiming), with a
//     race-free snapshot of each task's scheduler statistics;
//   - the bring-up: BringUp for the controllers' robots (grouped), and its
//     steps EnableRobot and WaitForSensorZeroing, whose options carry the
//     transparent clients' variants (skip when operational, fail on e-stop,
//     the number of polls, the wait policy, the mode after zeroing).
// Timing of the tasks and of the long waits (fault clearing, loop start) is
// a FrameTiming that each controller holds and only its test seam changes.
#pragma once

#include <cxxabi.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif
#include <spdlog/spdlog.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vyt_client/interrupt.h"
#include "zum/robot.h"

namespace korvel {
namespace zum {
class Scheduler;
}
namespace vyt_client {
namespace frame {

using RobotPtr = std::shared_ptr<korvel::zum::Robot>;

// ---------------------------------------------------------------------------
// Tags and texts

// "[korvel::vyt::<cls>]"
std::string ClassTag(const char* cls);
// "[korvel::vyt::<cls>::<op>]"
std::string OpTag(const char* cls, const char* op);

// The text after the first "]" of `text`, or the whole text without one.
std::string AfterTag(const std::string& text);

// `tag` directly followed by `text` from just behind its first "]"; a text
// without "]" follows whole.
std::string Retag(const std::string& tag, const char* text);

constexpr const char* kNotInitialized = " Initialization sequence has not been triggered yet";
constexpr const char* kNotStarted = " Teleoperation control loop is not started yet";
// " Size of input vector [<name>] does not match robot DoF"
std::string SizeMismatch(const char* name);
// " Input parameter [<name>] contains value outside the valid range"
std::string OutsideRange(const char* name);

// Throws std::invalid_argument "<op_tag> Input parameter [idx] is outside
// the valid range" unless idx < count.
void CheckIndex(const std::string& op_tag, uint32_t idx, std::size_t count);

// Range tests that are false for NaN (and for infinities outside the range).
inline bool InClosedRange(double v, double lo, double hi) { return v >= lo && v <= hi; }
inline bool PositiveFinite(double v) { return v > 0.0 && std::isfinite(v); }

// Which exception types a translation block re-tags.
enum TranslateMask : unsigned {
  kTranslateInvalidArgument = 1u,
  kTranslateLogicError = 2u,
  kTranslateRuntimeError = 4u,
  kTranslateAll = 7u,
};

// Runs `f`; an exception of a selected type is thrown again as the same
// standard type with its text re-tagged by `tag`. Handlers in the order
// invalid_argument, logic_error, runtime_error (so a std::out_of_range is
// re-thrown as std::logic_error). Other exceptions pass unchanged.
template <class F>
auto Translate(const std::string& tag, unsigned mask, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::invalid_argument& e) {
    if (mask & kTranslateInvalidArgument) throw std::invalid_argument(Retag(tag, e.what()));
    throw;
  } catch (const std::logic_error& e) {
    if (mask & kTranslateLogicError) throw std::logic_error(Retag(tag, e.what()));
    throw;
  } catch (const std::runtime_error& e) {
    if (mask & kTranslateRuntimeError) throw std::runtime_error(Retag(tag, e.what()));
    throw;
  }
}

// Translate with every type selected.
template <class F>
auto Translate(const std::string& tag, F&& f) -> decltype(f()) {
  return Translate(tag, kTranslateAll, std::forward<F>(f));
}

// Runs `f`; an std::invalid_argument, std::logic_error or std::runtime_error
// leaving it is thrown again as the same type with " [<sn>]" after its
// text, naming the robot it concerns. Other exceptions pass unchanged.
template <class F>
void NamingRobot(const std::string& sn, F&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string(e.what()) + " [" + sn + "]");
  } catch (const std::logic_error& e) {
    throw std::logic_error(std::string(e.what()) + " [" + sn + "]");
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string(e.what()) + " [" + sn + "]");
  }
}

// ---------------------------------------------------------------------------
// Log level

// Saves spdlog's process-wide level; Set changes it. When the guard goes,
// the saved level is restored, whether the scope returns or throws, unless
// Commit set the level the operation leaves on success (so that an earlier
// failure can never silence the loop's warnings).
class LogLevelGuard {
 public:
  LogLevelGuard() : saved_(spdlog::get_level()) {}
  explicit LogLevelGuard(spdlog::level::level_enum now) : saved_(spdlog::get_level()) {
    spdlog::set_level(now);
  }
  ~LogLevelGuard() {
    if (!committed_) spdlog::set_level(saved_);
  }
  void Set(spdlog::level::level_enum level) { spdlog::set_level(level); }
  void Restore() { spdlog::set_level(saved_); }
  void Commit(spdlog::level::level_enum level) {
    spdlog::set_level(level);
    committed_ = true;
  }
  void CommitSaved() { Commit(saved_); }
  spdlog::level::level_enum saved() const { return saved_; }

  LogLevelGuard(const LogLevelGuard&) = delete;
  LogLevelGuard& operator=(const LogLevelGuard&) = delete;

 private:
  spdlog::level::level_enum saved_;
  bool committed_ = false;
};

// ---------------------------------------------------------------------------
// Control step

// Runs one control step under the one failure policy of every controller:
// a step that throws clears `initialized` and `started` (the robots are
// streamed no more) and returns normally; the first failure after Rearm is
// told (by default its text at err; a StaleHalt, see
// vyt_client/control_loop.h, with its cause line after it; a controller
// whose texts differ passes its own `report`), later ones are counted. The
// unwinding that cancels a task thread passes through.
class StepGuard {
 public:
  template <class F>
  void Run(F&& step, std::atomic<bool>& initialized, std::atomic<bool>& started) noexcept(false) {
    Run(std::forward<F>(step), initialized, started, &StepGuard::ReportFailure);
  }
  // `report(const std::exception*)` tells the failure (nullptr: not a
  // std::exception); called only for the first failure of an episode.
  template <class F, class Report>
  void Run(F&& step, std::atomic<bool>& initialized, std::atomic<bool>& started, Report&& report) noexcept(false) {
    try {
      step();
    } catch (abi::__forced_unwind&) {
      BeforeCancelPasses();
      throw;
    } catch (const std::exception& e) {
      if (Halt(initialized, started)) report(&e);
      failures_.fetch_add(1);
    } catch (...) {
      if (Halt(initialized, started)) report(nullptr);
      failures_.fetch_add(1);
    }
  }
  // Lets the next failure be told again (called when the loop is (re)armed:
  // Init, Start; a client whose step fails while idle also after a good
  // step).
  void Rearm() { logged_.store(false); }
  uint64_t failures() const { return failures_.load(); }
  // The default report: the text at err (a StaleHalt with its cause line).
  static void ReportFailure(const std::exception* failure);

 private:
  // The address sanitizer's own rethrow path reads the stack below this
  // frame, which the frames a cancelled thread unwound without returning
  // have left marked as theirs: cleared first (nothing without the
  // sanitizer).
  static void BeforeCancelPasses() {
#if defined(__SANITIZE_ADDRESS__)
    char here = 0;
    constexpr std::uintptr_t kBelow = 256 * 1024;
    __asan_unpoison_memory_region(reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(&here) - kBelow), kBelow);
#endif
  }
  // Clears the flags; true for the first failure of the episode. The report
  // is written before the failure is counted, so that whoever sees the
  // count (a caller, a supervisor, a test) also finds the line.
  bool Halt(std::atomic<bool>& initialized, std::atomic<bool>& started) {
    initialized.store(false);
    started.store(false);
    return !logged_.exchange(true);
  }
  std::atomic<bool> logged_{false};
  std::atomic<uint64_t> failures_{0};
};

// ---------------------------------------------------------------------------
// Timing: how a controller's tasks run and how long its long waits take.
// Each controller's implementation holds its own; only the controller's test
// seam changes it (the transparent clients take their operational poll from
// SetOperationalPollPeriodForTest).

enum class LoopTiming {
  kRealtime,      // the real-time scheduler (blocks ~2 s to create and to start)
  kPlainThreads,  // plain 1 ms threads that start at once
  kManualSteps,   // no threads: the tests call the steps
};

// How long a robot may send no state sample before a wait of Init, SyncPose
// or Start gives up on it: the robot client's own limit for "disconnected"
// (1 s). Far above the tens of ms for which a busy host holds a process, so
// that a paused host is not taken for a lost robot.
constexpr int64_t kWaitStaleBoundNs = 1000000000;

struct FrameTiming {
  unsigned fault_clear_timeout_sec = 30;  // ClearFault in Init
  double operator_poll_sec = 1.0;         // e-stop and manual-mode waits
  double machine_poll_sec = 0.2;          // operational, primitive and MoveJ waits
  LoopTiming loop = LoopTiming::kRealtime;
  // Time limits of the machine waits of Init and SyncPose.
  double operational_wait_sec = 10.0;  // the robots to become operational after Enable
  double zeroing_wait_sec = 10.0;      // the force/torque sensor zeroing
  double move_wait_sec = 120.0;        // a SyncPose move to its target
  // A wait ends when a robot's samples stop for this long.
  int64_t wait_stale_bound_ns = kWaitStaleBoundNs;
};

// One wait of Init, SyncPose or Start on robots, begun when it is built. A
// robot whose state samples stop for `stale_ns`, or a wait that lasts past
// `limit_sec`, ends it: Check throws std::runtime_error
//   "<tag> Robot [<sn>] sent no state for <ms> ms while waiting for <what>"
//   "<tag> Robot [<sn>] still waiting for <what> after <s> s, giving up"
// after logging that text once, at err. `limit_sec` <= 0 sets no limit in
// time (the operator waits: an e-stop held, manual mode); the samples are
// watched all the same.
class RobotWait {
 public:
  RobotWait(std::string tag, std::string waiting_for, double limit_sec, int64_t stale_ns);
  // Throws as above for `robot` (named `sn`).
  void Check(const korvel::zum::Robot& robot, const std::string& sn) const;
  // Check for every robot, in order.
  void CheckAll(const std::vector<korvel::zum::Robot*>& robots, const std::vector<std::string>& sns) const;
  // Sleeps `seconds`, interruptibly, running Check(robot, sn) at least every
  // 0.1 s: a robot lost during an operator's poll ends the wait soon.
  void Sleep(double seconds, const korvel::zum::Robot& robot, const std::string& sn) const;

 private:
  [[noreturn]] void Fail(const std::string& text) const;
  std::string tag_;
  std::string waiting_for_;
  double limit_sec_;
  int64_t stale_ns_;
  int64_t start_ns_;
};

// Sleeps on the caller's thread; interruptible (see vyt_client/interrupt.h).
void SleepSeconds(double s);

// ---------------------------------------------------------------------------
// Task loop

// Statistics of one task as copied by the task's own thread (seconds).
struct TaskStatsSnapshot {
  std::string task_name;
  uint64_t count = 0;  // cycles recorded
  double latency_cur = 0, latency_min = 0, latency_max = 0, latency_avg = 0;
  double run_time_cur = 0, run_time_min = 0, run_time_max = 0, run_time_avg = 0;
};

// The controller's periodic tasks: one real-time scheduler (or plain
// threads, or none; see LoopTiming) created by Create, tasks added, Start,
// Stop.
// A task's callable must not throw (wrap it in a StepGuard).
class TaskLoop {
 public:
  TaskLoop();
  ~TaskLoop();  // stops the tasks if they run; never throws
  TaskLoop(const TaskLoop&) = delete;
  TaskLoop& operator=(const TaskLoop&) = delete;

  // Replaces (and destroys) any earlier scheduler by a new one; blocks ~2 s
  // on the real scheduler.
  void Create(LoopTiming timing);
  bool exists() const;
  bool running() const { return running_; }
  int max_priority() const;
  // Adds task `name` (interval 1 ms, no CPU pinning) at `priority`.
  void AddTask(std::function<void()> fn, const std::string& name, int priority);
  // The tasks of `count` pairs (or robots): "StepTeleop[i]" runs body(i) at
  // max_priority() - i.
  void AddPairTasks(std::size_t count, const std::function<void(std::size_t)>& body);
  // Starts the tasks (~2 s on the real scheduler).
  void Start();
  // Stops the tasks (task threads cancelled and joined). Throws as the
  // scheduler does (std::logic_error when not started).
  void Stop();
  // Destroys the scheduler (stopping it first if running); never throws.
  void Reset() noexcept;

  // Called by a task at the end of its cycle: every 100 cycles copies its
  // scheduler statistics into a snapshot readable from any thread.
  void PublishStats(std::size_t task_index);
  std::vector<TaskStatsSnapshot> Stats() const;
  // Trigger latency (s) of the task's current cycle; call only from the
  // task itself. 0 on plain threads.
  double CurrentLatency(std::size_t task_index) const;

 private:
  struct Plain;
  struct StatSlot;
  std::unique_ptr<korvel::zum::Scheduler> scheduler_;
  std::unique_ptr<Plain> plain_;
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<StatSlot>> stats_;
  bool running_ = false;
};

// Start's undo. `start` switches robots to their real-time mode and
// launches the loop; it looks for an interrupt between its steps
// (korvel::vyt_client::ThrowIfInterrupted) and the loop's own waits (the
// real-time scheduler blocks ~2 s to be created and ~2 s to start) look
// every 20 ms; it is looked for once more when `start` is done.
// Whatever ends `start` early (an interrupt, a scheduler or memory lock the
// process may not take, a robot's request that fails) lowers `started`,
// ends the loop and stops every robot in `robots` (IDLE, as Stop does; each
// tried, a robot that refuses logged once at err, naming it) before it goes
// on unchanged: the caller never gets a failed Start that left the loop
// running or a robot in a real-time mode with nothing streamed to it.
template <class F>
void StartOrUndo(TaskLoop& loop, std::atomic<bool>& started, const std::vector<RobotPtr>& robots, F&& start) {
  try {
    start();
    korvel::vyt_client::ThrowIfInterrupted();
  } catch (...) {
    started.store(false);
    loop.Reset();
    korvel::vyt_client::StopRobotsQuietly(robots);
    throw;
  }
}

// ---------------------------------------------------------------------------
// Teardown

// Throws `failure` (an invalid_argument, logic_error or runtime_error) again
// as the same type with " [<sn>]" after its text, naming the robot it
// concerns; other exceptions pass unchanged.
[[noreturn]] void RethrowNamingRobot(std::exception_ptr failure, const std::string& sn);

// Stops `robot` (serial number `sn`); when `retag` is not empty, the
// failure's text is re-tagged by it first (Translate). The failure, the
// robot client's "[korvel::zum::Robot::Stop] Failed to stop the robot", is
// thrown again as the same type with " [<sn>]" and why the robot refused
// (korvel::vyt_client::StopFailureCause) after its text, e.g.
// "[korvel::zum::Robot::Stop] Failed to stop the robot [<sn>]: robot is not
// enabled (Init enables it)".
void StopNamingRobot(korvel::zum::Robot& robot, const std::string& sn, const std::string& retag = std::string());

// Stops every robot in order (each tried even after a failure), then the
// loop if it exists (TaskLoop::Stop), then rethrows the first failure, a
// robot's as StopNamingRobot words it.
void StopRobotsThenLoop(const std::vector<RobotPtr>& robots, TaskLoop& loop);

// For destructors; each logs a failure at err as `tag` followed by the
// failure's text from just behind its first "]" (Retag) and never throws.
// StopRobotsForDestruction tries Stop on every robot (the text as
// StopNamingRobot words it, "<tag> Failed to stop the robot [<sn>]: <cause>");
// StopLoopForDestruction stops the loop if it runs.
void StopRobotsForDestruction(const std::vector<RobotPtr>& robots, const std::string& tag) noexcept;
void StopLoopForDestruction(TaskLoop& loop, const std::string& tag) noexcept;

// The controllers' teardown: the loop if it runs, then, when `stop_robots`,
// every robot (the two above).
void TeardownForDestruction(const std::vector<RobotPtr>& robots, TaskLoop& loop, bool stop_robots,
                            const std::string& tag) noexcept;

// ---------------------------------------------------------------------------
// Bring-up

// Texts: one with "{}" gets the robot's serial number; an empty text is not
// logged. Lines and errors are `tag` followed by the text.

// How one robot is enabled: the controllers' variant (wait for the operator,
// clear a fault or fail, the caller waits for the robots to become
// operational) and the transparent clients' (an operational robot is left
// as it is, a pressed e-stop fails, a fault that stays is logged, a bounded
// wait for this robot) are options of one step.
struct EnableOptions {
  std::string tag;
  // Set: an operational robot is left as it is, with this line (info).
  std::string already_operational;
  // A pressed e-stop. `estop_error` set: std::runtime_error tag +
  // estop_error, after `estop_error_log` (logged at err as it is, no tag).
  // Otherwise `estop_warning` every operator poll until it is released.
  std::string estop_warning;
  std::string estop_error;
  std::string estop_error_log;
  // Manual mode: `manual_warning` every operator poll until it is left.
  std::string manual_warning;
  // A fault: `fault_warning`, the fault clearing, `fault_cleared` (info);
  // a fault that stays is std::runtime_error tag + fault_not_cleared + " [<sn>]", or,
  // with `go_on_when_fault_stays`, that line at err.
  std::string fault_warning;
  std::string fault_cleared;
  std::string fault_not_cleared;
  bool go_on_when_fault_stays = false;
  std::string enabling_line;  // info, just before Enable
  // This robot's operational wait: up to `operational_polls` tests, a
  // machine poll apart, then std::runtime_error tag + not_operational;
  // `enabled_line` (info) once operational. 0: no wait (the caller's).
  int operational_polls = 0;
  std::string not_operational;
  std::string enabled_line;
};

// Enables one robot as `options` say. Every wait is interruptible
// (korvel::vyt_client::Interrupted) and ends with a RobotWait failure when
// the robot's samples stop for timing.wait_stale_bound_ns; the operator
// waits (e-stop, manual mode) have no other limit, the fault clearing and
// the operational wait theirs. A request the robot fails names it (" [sn]").
void EnableRobot(korvel::zum::Robot& robot, const std::string& sn, const EnableOptions& options,
                 const FrameTiming& timing);

// Waits until the sensor zeroing ("ZeroFTSensor" sent) of every robot has
// ended: its primitive state "terminated" (absent: 0) is not 0, tested in
// order, `poll_sec` apart. Wait policy: `sleep_after_every_test` sleeps after
// every round, the last successful one included; otherwise only while a
// robot is not done. Ends with std::runtime_error "<tag> Robot [<sn>]
// reported a fault while waiting for its force/torque sensor to be zeroed"
// when a robot waited on faults (likewise for a pressed e-stop, or the robot
// leaving primitive execution) instead of waiting for ever; a robot whose
// samples stop, or a wait past timing.zeroing_wait_sec, ends it as a
// RobotWait does. Interruptible.
void WaitForSensorZeroing(const std::vector<korvel::zum::Robot*>& robots, const std::vector<std::string>& sns,
                          const std::string& tag, double poll_sec, bool sleep_after_every_test,
                          const FrameTiming& timing = FrameTiming());

// The mode a robot is left in after its sensor zeroing.
enum class AfterZeroing {
  kPrimitiveExecution,  // NRT_PRIMITIVE_EXECUTION (the controllers switch at Start)
  kCartesianMotionForce,  // stopped, RT_CARTESIAN_MOTION_FORCE, force control frame WORLD at the origin
};

// One robot's sensor zeroing: NRT_PRIMITIVE_EXECUTION, "ZeroFTSensor", the
// zeroing wait (0.2 s polls), "<tag> <sn> sensor zeroing complete" at info
// (the level set to info for that line, then to warn), then the mode `after`.
void ZeroSensor(korvel::zum::Robot& robot, const std::string& sn, const std::string& tag, AfterZeroing after,
                LogLevelGuard& level, const FrameTiming& timing = FrameTiming());

// Texts and shape of a controller's bring-up; the texts default to those of
// the controllers that bring up several robots.
struct BringUpSpec {
  std::string tag;      // e.g. "[korvel::vyt::JointTeleopLAN::Init]"
  std::string opening;  // logged first, e.g. " Enabling all connected robots ..."
  std::string estop_warning = " E-stop is not released for robot [{}]";
  std::string manual_warning =
      " Robot [{}] is in Manual mode, need to switch to Auto (Remote) mode via Korvel Quarnel.";
  std::string fault_warning = " Fault occurred on robot [{}], trying to clear ...";
  std::string enabling_line;  // logged just before Enable (after the fault step); may be empty
  std::string zeroing_line =
      " Zeroing force/torque sensors ... Make sure all robots are not in contact with anything";
  // The wait policy of the operational and zeroing waits: true = test, sleep
  // after every test (successful one included); false = sleep only while not
  // ready.
  bool sleep_after_every_test = true;
  // Poll periods and the fault-clearing limit (the controller's own).
  FrameTiming timing;
  // Called right after the zeroing line and right after the sensor zeroing
  // (before the zeroing wait); may be empty.
  std::function<void()> after_zeroing_line;
  std::function<void()> after_zeroing;
};

// Brings every robot up: `groups` in order, robots of a group in order (a
// pair is one group of two; a robot of the device controller a group of
// one). Enabling robot by robot (EnableRobot, the controllers' variant);
// operational wait; per group every robot switched to
// NRT_PRIMITIVE_EXECUTION, then "ZeroFTSensor" sent to every robot of the
// group; zeroing wait over all robots. What comes after the zeroing wait
// (the robots' first targets, `initialized`, the completion line) is the
// caller's. The machine waits
// end with std::runtime_error when a robot waited on reports a fault or
// e-stop or leaves NRT_PRIMITIVE_EXECUTION, when a robot's samples stop
// (timing.wait_stale_bound_ns) or when the wait's limit passes (timing).
// Every wait is interruptible (korvel::vyt_client::Interrupted); an
// interrupted bring-up stops every robot before the interrupt goes on, a
// failed one the robots that can still be commanded.
void BringUp(const std::vector<std::vector<RobotPtr>>& groups, const BringUpSpec& spec);

// The number of entries in the robot's event log (taken before a primitive
// is sent, for ThrowIfTargetRefused).
std::size_t EventCount(const korvel::zum::Robot& robot);

// The text of the first event the robot logged since `events_before` that
// refuses a request or a target: an error (level 3 or more), or a warning
// (level 2) that says "refused", "not reachable" or "unreachable"; empty
// when it logged none.
std::string RefusalReason(const korvel::zum::Robot& robot, std::size_t events_before);

// Throws std::runtime_error "<tag> Robot [sn] cannot reach the target:
// <event text>" when RefusalReason finds one: a primitive the robot refused
// to move for ends the wait at once.
void ThrowIfTargetRefused(const korvel::zum::Robot& robot, const std::string& sn,
                          const std::string& tag, std::size_t events_before);

// Value of the integer primitive state `key` (0 when absent); a non-integer
// value throws std::bad_variant_access. IntFlag reads it from states already
// fetched, so that several flags can come from one reading. PrimitiveFlag's
// request, when it fails, names the robot (" [sn]").
int IntFlag(const std::map<std::string, korvel::zum::DataValue>& states, const char* key);
int PrimitiveFlag(const korvel::zum::Robot& robot, const char* key);

// Throws std::runtime_error "<tag> Robot [sn] <what>" when `robot` reports
// a fault, a pressed e-stop or (when `need_primitive_mode`) a mode other
// than NRT_PRIMITIVE_EXECUTION, naming `waiting_for`.
void ThrowIfRobotGaveUp(const korvel::zum::Robot& robot, const std::string& sn,
                        const std::string& tag, const char* waiting_for, bool need_primitive_mode);

}  // namespace frame
}  // namespace vyt_client
}  // namespace korvel
