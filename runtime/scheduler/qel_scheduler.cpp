#include "runtime/scheduler/qel_scheduler.h"

#include <stdexcept>
#include <utility>

#include "runtime/base/clock.h"
#include "runtime/base/interrupt.h"
#include "runtime/base/log.h"
#include "runtime/scheduler/general_states.h"

namespace korvel {
namespace scheduler {

namespace log = korvel::base::log;
using korvel::base::_Clock_CurrentTime;
using korvel::base::LoopTimer;

namespace {
using detail::Ok;
using detail::Fault;
}  // namespace

QelScheduler::QelScheduler() = default;

QelScheduler::~QelScheduler() {
  uninit();
  m_tasks.clear();
  m_timer.reset();
}

QelSt QelScheduler::releaseTimer() {
  if (!m_timer) return Ok();
  m_timer->disable();
  return m_timer->uninit();
}

PosixThread::Attr QelScheduler::timerThreadAttr(const Attr& attr) {
  PosixThread::Attr threadAttr;
  threadAttr.name = "Timer";
  threadAttr.priority = attr.priority;
  threadAttr.cpuAffinity = attr.cpuAffinity;
  return threadAttr;
}

QelSt QelScheduler::installTimer(std::shared_ptr<SchedulerTimer> timer, unsigned int periodMs) {
  // Task semaphores of processes that ended without removing them (crashed
  // or killed) would otherwise collect in the shared-memory folder for ever.
  removeStaleTaskSemaphores();
  // A timer of an earlier init must have ended before it is replaced.
  QelSt st = releaseTimer();
  if (_IsQelFailure(st)) return st;
  // From here on the earlier timer is gone: until the new one runs, the
  // scheduler is not initialised (a start would enable a timer that never ticks).
  m_initialized.store(false);
  timer->setOnTimer([this] { return triggerTasks(); });
  m_timer = std::move(timer);
  m_periodMs = periodMs;
  st = m_timer->init();
  if (_IsQelFailure(st)) return st;
  // The caller's thread waits here, as in start(): the host's interrupt
  // check ends the wait (korvel::base::Interrupted); uninit() undoes what
  // was set up.
  korvel::base::SleepInterruptible(std::chrono::seconds(2));
  m_initialized.store(true);
  return Ok();
}

QelSt QelScheduler::init(const Attr& attr, unsigned int periodMs) {
  if (periodMs == 0) {
    log::error("[korvel::Scheduler] Period cannot be 0");
    return Fault();
  }
  return installTimer(std::make_shared<SchedulerTimerInternal>(timerThreadAttr(attr), periodMs), periodMs);
}

QelSt QelScheduler::init(unsigned int periodMs) { return init(Attr{}, periodMs); }

QelSt QelScheduler::init(const Attr& attr) {
  return installTimer(std::make_shared<SchedulerTimerExternal>(timerThreadAttr(attr)), 1);
}

std::shared_ptr<SchedulerTask> QelScheduler::addTask(std::function<QelSt()>&& func, const PosixThread::Attr& attr,
                                                     unsigned int intervalMs) {
  if (m_periodMs == 0) throw std::logic_error("[korvel::Scheduler] addTask: Scheduler not initialized");
  if (intervalMs < m_periodMs) {
    throw std::invalid_argument("[korvel::Scheduler] addTask: Task interval should be greater than scheduler interval [" +
                                std::to_string(m_periodMs) + " ms]");
  }
  for (const auto& entry : m_tasks) {
    if (entry->attr.name == attr.name) {
      throw std::invalid_argument("[korvel::Scheduler] addTask: Task with the same name [" + attr.name +
                                  "] already exists");
    }
  }
  const unsigned int reload = intervalMs / m_periodMs;
  if (intervalMs % m_periodMs != 0) {
    log::warn("[korvel::Scheduler] Period should be N times of scheduler period, the input period {} ms is considered as {} ms",
              intervalMs, reload * m_periodMs);
  }
  auto task = std::make_shared<SchedulerTask>(std::move(func), attr, SchedulerTask::Type::Periodic);
  if (m_started.load()) {
    if (!_IsQelOk(task->start())) {
      throw std::runtime_error("[korvel::Scheduler] Failed to start periodic task after adding it");
    }
  }
  auto entry = std::make_unique<TaskTriggerInfo>();
  entry->task = task;
  entry->attr = attr;
  entry->countdown = reload;
  entry->reload = reload;
  m_tasks.push_back(std::move(entry));
  publishTriggerList();
  return task;
}

std::shared_ptr<SchedulerTask> QelScheduler::addTask(std::function<QelSt()>&& func, const std::string& name,
                                                     unsigned int intervalMs) {
  PosixThread::Attr attr;
  attr.name = name;
  attr.priority = 1;
  attr.cpuAffinity = -1;
  return addTask(std::move(func), attr, intervalMs);
}

std::shared_ptr<SchedulerTask> QelScheduler::addTask(std::function<void()>&& func, const std::string& name,
                                                     unsigned int intervalMs, int priority, int cpuAffinity) {
  PosixThread::Attr attr;
  attr.name = name;
  attr.priority = priority;
  attr.cpuAffinity = cpuAffinity;
  std::function<QelSt()> wrapper = [f = std::move(func)]() {
    f();
    return _MakeQelState(QelGeneralState::OK);
  };
  return addTask(std::move(wrapper), attr, intervalMs);
}

std::shared_ptr<SchedulerTask> QelScheduler::addTask(std::function<QelSt()>&& func, const PosixThread::Attr& attr) {
  auto task = std::make_shared<SchedulerTask>(std::move(func), attr, SchedulerTask::Type::NoPeriod);
  if (!_IsQelOk(task->start())) {
    throw std::runtime_error("[korvel::Scheduler] Failed to start non-period task after adding it");
  }
  auto entry = std::make_unique<TaskTriggerInfo>();
  entry->task = task;
  entry->attr = attr;
  entry->countdown = 0;
  entry->reload = 0;
  m_tasks.push_back(std::move(entry));
  return task;
}

std::shared_ptr<SchedulerTask> QelScheduler::addTask(std::function<QelSt()>&& func, const std::string& name) {
  PosixThread::Attr attr;
  attr.name = name;
  attr.priority = 1;
  attr.cpuAffinity = -1;
  return addTask(std::move(func), attr);
}

void QelScheduler::publishTriggerList() {
  auto list = std::make_unique<TriggerList>();
  for (const auto& entry : m_tasks) {
    if (entry->task->type() == SchedulerTask::Type::Periodic) list->push_back(entry.get());
  }
  m_triggerList.store(list.get(), std::memory_order_release);
  m_triggerLists.push_back(std::move(list));
}

void QelScheduler::waitForTriggerWalk() const {
  // A walk takes microseconds, but the host may pause the timer thread for
  // tens of milliseconds in the middle of one.
  const double deadline = _Clock_CurrentTime() + 1.0;
  while (m_walking.load() && _Clock_CurrentTime() < deadline) LoopTimer::usleep(50);
}

QelSt QelScheduler::triggerTasks() {
  m_walking.store(true);
  // Re-checked after announcing the walk: a stop() that disabled the timer
  // either sees this walk or is seen by it.
  if (!m_timer->isEnabled()) {
    m_walking.store(false);
    return Ok();
  }
  const double now = _Clock_CurrentTime();
  QelSt result = Ok();
  const TriggerList* list = m_triggerList.load(std::memory_order_acquire);
  if (list != nullptr) {
    for (TaskTriggerInfo* entry : *list) {
      if (--entry->countdown == 0) {
        entry->countdown = entry->reload;
        const QelSt st = entry->task->trigger(now);
        if (_IsQelFailure(st)) {
          result = st;
          break;
        }
      }
    }
  }
  m_walking.store(false);
  return result;
}

QelSt QelScheduler::start() {
  if (!m_initialized.load()) {
    log::error("[korvel::Scheduler] Scheduler not initialized");
    return Fault();
  }
  korvel::base::SleepInterruptible(std::chrono::seconds(1));
  for (const auto& entry : m_tasks) {
    const QelSt st = entry->task->start();
    if (_IsQelFailure(st)) return st;
  }
  korvel::base::SleepInterruptible(std::chrono::seconds(1));
  const QelSt st = m_timer->enable();
  if (st.code < 300000) {
    m_started.store(true);
    return Ok();
  }
  return st;
}

QelSt QelScheduler::stop() {
  if (!m_started.load()) return Ok();
  m_started.store(false);
  // No trigger may reach a task after its thread has ended: such triggers
  // would pile up and run as a burst of stale steps at the next start.
  if (m_timer) {
    m_timer->disable();
    waitForTriggerWalk();
  }
  // A periodic task finishes the step it is in (which may be inside a DDS
  // write or a log call) and leaves its loop; one-shot tasks are cancelled.
  // A task that fails to end does not keep the others running: every task is
  // ended, and the first failure is returned.
  QelSt result = Ok();
  for (const auto& entry : m_tasks) {
    const QelSt st = entry->task->exitAndJoin();
    if (_IsQelFailure(st) && !_IsQelFailure(result)) result = st;
  }
  return result;
}

QelSt QelScheduler::uninit() {
  // Also after a failed init: an earlier timer or tasks may still be there.
  QelSt st = releaseTimer();
  if (_IsQelFailure(st)) return st;
  st = stop();
  if (_IsQelFailure(st)) return st;
  // Threads left running by a start() that failed part-way.
  for (const auto& entry : m_tasks) {
    if (entry->task->joinable()) {
      st = entry->task->exitAndJoin();
      if (_IsQelFailure(st)) return st;
    }
  }
  m_triggerList.store(nullptr);
  m_triggerLists.clear();
  m_tasks.clear();
  m_started.store(false);
  return Ok();
}

QelSt QelScheduler::join() {
  if (m_started.load()) {
    while (m_timer && m_timer->isRunning()) LoopTimer::usleep(m_periodMs * 1000u);
  }
  return Ok();
}

void QelScheduler::printStatistics() const {
  if (!m_started.load()) log::warn("Scheduler not started yet");
  if (m_timer) m_timer->printStatistics("");
  for (const auto& entry : m_tasks) {
    const SchedulerTask::Type type = entry->task->type();
    if (entry->task->isRunning() && type != SchedulerTask::Type::Periodic && type != SchedulerTask::Type::NoPeriod) {
      log::warn("triggerType is not supported for task [{}]", entry->attr.name);
    }
    // Per-task figures are informational and are not printed.
  }
}

void QelScheduler::preAllocateMem(std::size_t /*bytes*/) {}

std::shared_ptr<const SchedulerTask> QelScheduler::findTask(const std::string& name) const {
  for (const auto& entry : m_tasks) {
    if (entry->attr.name == name) return entry->task;
  }
  return nullptr;
}

}  // namespace scheduler
}  // namespace korvel
