// Runs a set of tasks on a common base period. A timer ticks once per base
// period; on each tick every periodic task's interval is counted down and the
// tasks that are due are triggered, each through its own semaphore. One-shot
// tasks start at once and run their function once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/base/qel_state.h"
#include "runtime/scheduler/posix_thread.h"
#include "runtime/scheduler/scheduler_task.h"
#include "runtime/scheduler/scheduler_timer.h"

namespace korvel {
namespace scheduler {

class QelScheduler {
 public:
  // The timer thread's attributes.
  struct Attr {
    int priority = 48;
    int cpuAffinity = 1;
  };

  struct TaskTriggerInfo {
    std::shared_ptr<SchedulerTask> task;
    PosixThread::Attr attr;
    std::uint32_t countdown = 0;  // ticks left until the next trigger
    std::uint32_t reload = 0;     // interval in base periods (0: one-shot)
  };

  QelScheduler();
  virtual ~QelScheduler();

  QelScheduler(const QelScheduler&) = delete;
  QelScheduler& operator=(const QelScheduler&) = delete;

  // Internal timer with base period `periodMs`; blocks for 2 s. The waits of
  // init and start run the host's interrupt check (runtime/base/interrupt.h)
  // every 20 ms and throw korvel::base::Interrupted when it fires; the
  // scheduler is then left for uninit() or destruction.
  QelSt init(const Attr& attr, unsigned int periodMs);
  QelSt init(unsigned int periodMs);
  // External timer (base period 1 ms); blocks for 2 s.
  QelSt init(const Attr& attr);

  // Periodic tasks. Throw std::invalid_argument for an interval below the base
  // period or a name in use, std::runtime_error if a task added to a started
  // scheduler fails to start, std::logic_error before init.
  std::shared_ptr<SchedulerTask> addTask(std::function<QelSt()>&& func, const PosixThread::Attr& attr,
                                         unsigned int intervalMs);
  std::shared_ptr<SchedulerTask> addTask(std::function<QelSt()>&& func, const std::string& name,
                                         unsigned int intervalMs);
  std::shared_ptr<SchedulerTask> addTask(std::function<void()>&& func, const std::string& name,
                                         unsigned int intervalMs, int priority, int cpuAffinity);
  // One-shot tasks, started at once. Throw std::runtime_error if the start fails.
  std::shared_ptr<SchedulerTask> addTask(std::function<QelSt()>&& func, const PosixThread::Attr& attr);
  std::shared_ptr<SchedulerTask> addTask(std::function<QelSt()>&& func, const std::string& name);

  // Starts every task thread and enables the timer; blocks for 2 s.
  QelSt start();
  // Disables the timer, then ends every task thread (periodic tasks finish
  // their current step and leave their loop; cancellation is a last resort).
  QelSt stop();
  // Ends the timer thread and the task threads and empties the task list.
  QelSt uninit();
  // The timer's callback, on the timer thread once per enabled tick.
  QelSt triggerTasks();
  // Waits while the scheduler is started and its timer runs.
  QelSt join();
  void printStatistics() const;

  bool isInitialized() const { return m_initialized.load(); }
  bool isStarted() const { return m_started.load(); }
  void preAllocateMem(std::size_t bytes);

  // Read-only views.
  unsigned int periodMs() const { return m_periodMs; }
  std::shared_ptr<const SchedulerTimer> timer() const { return m_timer; }
  // The first task of that name, or null.
  std::shared_ptr<const SchedulerTask> findTask(const std::string& name) const;
  std::size_t taskCount() const { return m_tasks.size(); }

 private:
  using TriggerList = std::vector<TaskTriggerInfo*>;

  static PosixThread::Attr timerThreadAttr(const Attr& attr);
  // Replaces the timer by `timer` (base period `periodMs`) and starts it.
  QelSt installTimer(std::shared_ptr<SchedulerTimer> timer, unsigned int periodMs);
  void publishTriggerList();
  void waitForTriggerWalk() const;
  QelSt releaseTimer();

  std::shared_ptr<SchedulerTimer> m_timer;
  unsigned int m_periodMs = 0;
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_initialized{false};
  // Entries in the order added; owned here, used by the controlling thread.
  std::vector<std::unique_ptr<TaskTriggerInfo>> m_tasks;
  // The timer thread walks only complete, published lists of the periodic
  // entries. A list replaced by a newer one is kept until uninit, so a walk
  // under way never meets freed memory.
  std::atomic<const TriggerList*> m_triggerList{nullptr};
  std::vector<std::unique_ptr<TriggerList>> m_triggerLists;
  std::atomic<bool> m_walking{false};
};

}  // namespace scheduler
}  // namespace korvel
