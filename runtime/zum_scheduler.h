// The public face of the real-time runtime: a scheduler with a 1 ms base
// period whose timer thread runs at the system's highest SCHED_FIFO priority
// on CPU 1. Tasks are added with checked arguments, started and stopped
// together; every failure is an exception whose text begins with a tag naming
// the operation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/base/time_statistics.h"
#include "runtime/scheduler/sched_task_latency.h"

namespace korvel {
namespace zum {

class Scheduler {
 public:
  class Impl;

  // Builds and initialises the scheduler; blocks for at least 2 s. Throws
  // std::runtime_error when the timer thread cannot start (for example without
  // real-time scheduling, CPU 1 or memory locking).
  Scheduler();
  virtual ~Scheduler();

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a periodic task that calls `callback` every `interval` ms on its own
  // thread at `priority` (0: normal scheduling; otherwise min_priority() to
  // max_priority()), pinned to `cpu_affinity` (-1: no pinning; CPUs 0 and 1
  // are not available). Call before Start (or after Stop). The callback must
  // not throw.
  void AddTask(std::function<void()>&& callback, const std::string& task_name, int interval, int priority,
               int cpu_affinity);
  // Starts all tasks; blocks for at least 2 s.
  void Start();
  // Stops all tasks: each finishes the step it is in.
  void Stop();

  int max_priority() const;
  int min_priority() const;
  std::uint64_t num_tasks() const;

  // Trigger-latency and run-time statistics of a task (seconds), read-only.
  // They are written by the task's own thread: read them from the task's own
  // callback, or while the scheduler is stopped. Valid as long as the
  // scheduler lives. Throw std::invalid_argument for an unknown task name.
  const korvel::scheduler::SchedTaskLatency& latency_statistics(const std::string& task_name) const;
  const korvel::base::PeriodStat& run_time_statistics(const std::string& task_name) const;

 private:
  std::unique_ptr<Impl> pimpl;
};

}  // namespace zum
}  // namespace korvel
