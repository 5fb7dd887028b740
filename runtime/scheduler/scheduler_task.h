// A scheduler task: one real-time thread that runs a task function once
// (one-shot) or once per trigger (periodic). Triggers arrive through the
// task's own semaphore; a periodic task records the latency from each trigger
// to its wake-up and the run time of its function.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "runtime/base/qel_state.h"
#include "runtime/base/time_statistics.h"
#include "runtime/scheduler/posix_thread.h"
#include "runtime/scheduler/sched_task_latency.h"
#include "runtime/scheduler/semaphore.h"

namespace korvel {
namespace scheduler {

class SchedulerTask : public PosixThread {
 public:
  enum class Type : int { NoPeriod = 0, Periodic = 1 };

  // Values of the task state.
  static constexpr std::int32_t kStateCreated = 1;
  static constexpr std::int32_t kStateStarted = 2;
  static constexpr std::int32_t kStateStopping = 4;

  // How long a stop waits for a periodic task to leave its loop by itself
  // before its thread is cancelled as a last resort.
  static constexpr double kStopTimeoutSec = 1.0;

  SchedulerTask(std::function<QelSt()>&& taskFunc, const PosixThread::Attr& attr, Type type);
  // Attributes: `name`, priority 1, no CPU pinning.
  SchedulerTask(std::function<QelSt()>&& taskFunc, const std::string& name, Type type);
  ~SchedulerTask() override;

  // Starts the thread (a running thread is left alone). A periodic task first
  // discards triggers still pending from before, so a restart never replays a
  // burst of stale steps.
  QelSt start();
  // Wakes a periodic task (timer thread); one-shot tasks refuse.
  QelSt trigger(double triggerTime);
  // Cancels the thread (deferred cancellation).
  QelSt triggerExit();
  // Joins the thread and clears the running flag.
  QelSt waitForExit();
  // Gives a freshly started thread one short moment to mark itself running.
  void waitForRunning();
  // Summaries are informational and are not printed.
  void printStatistics() const;

  // Asks a periodic task to leave its loop (state 4 and a post, so that a
  // waiting thread wakes up); the current step, if any, runs to its end.
  void requestExit();
  // Ends the thread and joins it: a periodic task is asked to leave its loop
  // and waited for up to `timeoutSec`; only if it has not ended by then (or
  // for a one-shot task, at once) is its thread cancelled.
  QelSt exitAndJoin(double timeoutSec = kStopTimeoutSec);

  QelSt periodicTask();
  QelSt noPeriodicTask();

  // Read-only views. The statistics are written by the task's own thread:
  // read them from the task function itself, or after the thread has ended.
  const SchedTaskLatency& latencyStat() const { return m_latencyStat; }
  const korvel::base::PeriodStat& timeCostStat() const { return m_timeCostStat; }
  bool isRunning() const { return m_running.load(); }
  std::int32_t state() const { return m_state.load(); }
  Type type() const { return m_type; }
  const std::string& name() const { return m_attr.name; }
  // The system name of the task's semaphore (unique to this task object).
  const std::string& semaphoreName() const { return m_semaphore.name(); }
  // Triggers posted and not yet taken by the thread.
  int pendingTriggers() const { return m_semaphore.value(); }

 private:
  QelSt openSemaphore();

  std::atomic<bool> m_running{false};
  std::function<QelSt()> m_taskFunc;
  Type m_type;
  Semaphore m_semaphore;
  std::atomic<std::int32_t> m_state{kStateCreated};
  SchedTaskLatency m_latencyStat;
  korvel::base::PeriodStat m_timeCostStat;
  // Trigger time handed from the timer thread to the task thread.
  std::atomic<double> m_pendingTriggerTime{0.0};
};

}  // namespace scheduler
}  // namespace korvel
