/*
 * Checks the arguments and call order of the public scheduler calls, then forwards them to a
 * QelScheduler held in the Impl. The constructor initialises that scheduler, and with it the timer
 * thread, before any other call can happen; then come AddTask, Start and Stop. A call in the wrong
 * state throws std::logic_error, a rejected argument std::invalid_argument, and a status from the
 * scheduler that is not OK std::runtime_error. The statistics getters find a task by name and
 * return references into it.
 */
#include "runtime/zum_scheduler.h"

#include <sched.h>

#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "runtime/scheduler/qel_scheduler.h"

namespace korvel {
namespace zum {

class Scheduler::Impl {
 public:
  // Tasks may go up to one below the system's highest SCHED_FIFO priority, because the constructor
  // gives that highest value to the timer thread. On Linux, where the range is 1 to 99, tasks get
  // 1 to 98 and the timer 99, so no task can hold off the tick.
  Impl()
      : num_tasks(0),
        max_priority(::sched_get_priority_max(SCHED_FIFO) - 1),
        min_priority(::sched_get_priority_min(SCHED_FIFO)) {}
  virtual ~Impl() {}

  void AddTask(std::function<void()>&& callback, const std::string& task_name, int interval, int priority,
               int cpu_affinity) {
    if (!scheduler.isInitialized()) {
      throw std::logic_error("[korvel::zum::Scheduler::AddTask] Scheduler not initialized");
    }
    if (scheduler.isStarted()) {
      throw std::logic_error("[korvel::zum::Scheduler::AddTask] Scheduler already started");
    }
    // Zero lies outside the real-time range, so it is let through separately as normal scheduling.
    // On Linux 0, 1 and 98 pass, while -1 and 99 throw.
    if (priority != 0 && (priority < min_priority || priority > max_priority)) {
      throw std::invalid_argument("[korvel::zum::Scheduler::AddTask] Priority must be [" +
                                  std::to_string(min_priority) + "\u2013" + std::to_string(max_priority) +
                                  "] for real-time scheduling, or [0] for non-real-time scheduling");
    }
    // Must come before the cast to unsigned below, where a negative interval would turn into a
    // huge one.
    if (interval < 1) {
      throw std::invalid_argument("[korvel::zum::Scheduler::AddTask] Interval cannot be smaller than [1 ms]");
    }
    if (cpu_affinity < -1) {
      throw std::invalid_argument("[korvel::zum::Scheduler::AddTask] CPU affinity cannot be smaller than [" +
                                  std::to_string(-1) + "]");
    }
    // CPU 1 carries the timer thread. With the check above, this leaves -1 (no pinning) and 2
    // upwards.
    if (cpu_affinity == 0 || cpu_affinity == 1) {
      throw std::invalid_argument("[korvel::zum::Scheduler::AddTask] CPU affinity cannot be set to 0 or " +
                                  std::to_string(1));
    }
    scheduler.addTask(std::move(callback), task_name, static_cast<unsigned int>(interval), priority, cpu_affinity);
    spdlog::debug("[korvel::zum::Scheduler::AddTask] Added task [{}] (Interval: {}ms | Priority: {} | CPU affinity: {})",
                  task_name, interval, priority, cpu_affinity);
    // Reached only if nothing above threw, so a rejected task is not counted. Stop does not reset
    // the count.
    num_tasks += 1;
  }

  // `tag` is the public caller's name, so the exception text names the operation the user called.
  const korvel::scheduler::SchedulerTask& FindTask(const std::string& task_name, const char* tag) const {
    const auto task = scheduler.findTask(task_name);
    if (!task) throw std::invalid_argument(std::string(tag) + " No task named [" + task_name + "]");
    return *task;
  }

  korvel::scheduler::QelScheduler scheduler;
  std::uint64_t num_tasks;
  int max_priority;
  int min_priority;
};

namespace {
// The CPU the timer thread is pinned to.
constexpr int kTimerCpu = 1;
}  // namespace

Scheduler::Scheduler() {
  // Kept local until init succeeds: if the constructor throws, this pointer destroys the
  // half-built Impl.
  auto impl = std::make_unique<Impl>();
  spdlog::debug("[korvel::zum::Scheduler] Initializing scheduler ...");
  korvel::scheduler::QelScheduler::Attr attr;
  attr.priority = ::sched_get_priority_max(SCHED_FIFO);
  attr.cpuAffinity = kTimerCpu;
  const QelSt st = impl->scheduler.init(attr, 1);
  if (!_IsQelOk(st)) {
    throw std::runtime_error("[korvel::zum::Scheduler] Failed to initialize scheduler" +
                             korvel::scheduler::PosixThread::Obstacle(attr.priority, kTimerCpu));
  }
  spdlog::debug("[korvel::zum::Scheduler] Initialization complete");
  pimpl = std::move(impl);
}

// Defaulted here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that class.
Scheduler::~Scheduler() = default;

void Scheduler::AddTask(std::function<void()>&& callback, const std::string& task_name, int interval, int priority,
                        int cpu_affinity) {
  pimpl->AddTask(std::move(callback), task_name, interval, priority, cpu_affinity);
}

void Scheduler::Start() {
  if (!pimpl->scheduler.isInitialized()) {
    throw std::logic_error("[korvel::zum::Scheduler::Start] Scheduler not initialized");
  }
  if (!_IsQelOk(pimpl->scheduler.start())) {
    throw std::runtime_error("[korvel::zum::Scheduler::Start] Failed to start the tasks");
  }
  spdlog::debug("[korvel::zum::Scheduler::Start] All tasks started");
}

void Scheduler::Stop() {
  if (!pimpl->scheduler.isInitialized()) {
    throw std::logic_error("[korvel::zum::Scheduler::Stop] Scheduler not initialized");
  }
  if (!pimpl->scheduler.isStarted()) {
    throw std::logic_error("[korvel::zum::Scheduler::Stop] Tasks not started");
  }
  if (!_IsQelOk(pimpl->scheduler.stop())) {
    throw std::runtime_error("[korvel::zum::Scheduler::Stop] Failed to stop the tasks");
  }
  spdlog::debug("[korvel::zum::Scheduler::Stop] All tasks stopped");
}

int Scheduler::max_priority() const { return pimpl->max_priority; }
int Scheduler::min_priority() const { return pimpl->min_priority; }
std::uint64_t Scheduler::num_tasks() const { return pimpl->num_tasks; }

const korvel::scheduler::SchedTaskLatency& Scheduler::latency_statistics(const std::string& task_name) const {
  return pimpl->FindTask(task_name, "[korvel::zum::Scheduler::latency_statistics]").latencyStat();
}

const korvel::base::PeriodStat& Scheduler::run_time_statistics(const std::string& task_name) const {
  return pimpl->FindTask(task_name, "[korvel::zum::Scheduler::run_time_statistics]").timeCostStat();
}

}  // namespace zum
}  // namespace korvel
