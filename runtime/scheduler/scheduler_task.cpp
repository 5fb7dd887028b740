#include "runtime/scheduler/scheduler_task.h"

#include <unistd.h>

#include <utility>

#include "runtime/base/clock.h"
#include "runtime/base/log.h"
#include "runtime/scheduler/general_states.h"

namespace korvel {
namespace scheduler {

namespace log = korvel::base::log;
using korvel::base::_Clock_CurrentTime;

namespace {

using detail::Ok;
using detail::Fault;

// The system name of a task's semaphore: unique to this process (its pid) and
// to this task object (a process-wide sequence number), with the task name
// appended, made safe, for whoever looks at /dev/shm. Task names themselves
// stay exactly as given.
std::string UniqueSemaphoreName(const std::string& taskName) {
  static std::atomic<std::uint64_t> sequence{0};
  std::string name = kTaskSemaphorePrefix + std::to_string(::getpid()) + "." + std::to_string(sequence.fetch_add(1)) + ".";
  constexpr std::size_t kMaxTaskPart = 160;  // system limit is 251 characters in all
  for (std::size_t i = 0; i < taskName.size() && i < kMaxTaskPart; ++i) {
    const unsigned char c = static_cast<unsigned char>(taskName[i]);
    name += (c == '/' || c < 0x21 || c > 0x7e) ? '_' : static_cast<char>(c);
  }
  return name;
}

PosixThread::Attr NameOnly(const std::string& name) {
  PosixThread::Attr attr;
  attr.name = name;
  attr.priority = 1;
  attr.cpuAffinity = -1;
  return attr;
}

}  // namespace

SchedulerTask::SchedulerTask(std::function<QelSt()>&& taskFunc, const PosixThread::Attr& attr, Type type)
    : PosixThread(attr),
      m_taskFunc(std::move(taskFunc)),
      m_type(type),
      m_latencyStat(attr.name + "][latency"),
      m_timeCostStat(attr.name + "][timeCost") {
  m_state.store(kStateCreated);
  openSemaphore();  // a failure has been printed; start() tries once more
}

SchedulerTask::SchedulerTask(std::function<QelSt()>&& taskFunc, const std::string& name, Type type)
    : SchedulerTask(std::move(taskFunc), NameOnly(name), type) {}

SchedulerTask::~SchedulerTask() {
  // The owner normally ends the thread first; if it did not, the thread must
  // not outlive the object that it runs on.
  if (joinable()) exitAndJoin();
}

QelSt SchedulerTask::openSemaphore() { return m_semaphore.init(UniqueSemaphoreName(m_attr.name)); }

QelSt SchedulerTask::start() {
  if (m_running.load()) return Ok();
  if (m_type != Type::NoPeriod && m_type != Type::Periodic) {
    log::error("[Scheduler] Task trigger type [{}] is not supported", static_cast<int>(m_type));
    return Fault();
  }
  if (m_type == Type::Periodic) {
    if (!m_semaphore.isOpen() && !_IsQelOk(openSemaphore())) return Fault();
    // Triggers left over from before this start are stale: drop them.
    m_semaphore.drain();
  }
  // A thread that ended by itself (its function failed) is joined before a
  // new one takes its place.
  if (joinable()) waitForExit();
  m_state.store(kStateStarted);
  // Marked running from here on (the body marks itself as well), so that a
  // second start cannot slip in before the new thread has been scheduled.
  m_running.store(true);
  std::function<QelSt()> body;
  if (m_type == Type::Periodic) {
    body = [this] { return periodicTask(); };
  } else {
    body = [this] { return noPeriodicTask(); };
  }
  const QelSt st = create(std::move(body));
  if (_IsQelFailure(st)) {
    m_running.store(false);
    return st;
  }
  waitForRunning();
  return Ok();
}

QelSt SchedulerTask::trigger(double triggerTime) {
  if (m_type != Type::Periodic) {
    log::error("[Scheduler] Periodic task is not allowed under current configuration");
    return Fault();
  }
  m_pendingTriggerTime.store(triggerTime, std::memory_order_release);
  return m_semaphore.post();
}

QelSt SchedulerTask::triggerExit() { return cancel(); }

QelSt SchedulerTask::waitForExit() {
  const QelSt st = join();
  if (_IsQelFailure(st)) return st;
  m_running.store(false);
  return Ok();
}

void SchedulerTask::waitForRunning() {
  if (!m_running.load()) korvel::base::LoopTimer::usleep(100);
}

void SchedulerTask::printStatistics() const {
  // For a periodic task both statistics would be summarised; summaries are
  // informational and are not printed.
  if (m_type == Type::Periodic) {
    m_latencyStat.printStatistics("\t");
    m_timeCostStat.printStatistics("\t");
  }
}

void SchedulerTask::requestExit() {
  if (m_type != Type::Periodic) return;
  m_state.store(kStateStopping);
  if (m_semaphore.isOpen()) m_semaphore.post();
}

QelSt SchedulerTask::exitAndJoin(double timeoutSec) {
  if (!joinable()) {
    m_running.store(false);
    return Ok();
  }
  if (m_type == Type::Periodic) {
    requestExit();
    const QelSt st = joinFor(timeoutSec);
    if (_IsQelOk(st)) {
      m_running.store(false);
      return Ok();
    }
    if (_IsQelFailure(st)) return st;
    log::warn("[korvel::Scheduler] Task [{}] did not stop in time; cancelling its thread", m_attr.name);
  }
  const QelSt st = triggerExit();
  if (_IsQelFailure(st)) return st;
  return waitForExit();
}

QelSt SchedulerTask::periodicTask() {
  m_running.store(true);
  while (m_state.load() == kStateStarted) {
    const QelSt waited = m_semaphore.wait();
    if (_IsQelFailure(waited)) {
      m_running.store(false);
      return waited;
    }
    // Woken to stop: leave without running the function again.
    if (m_state.load() != kStateStarted) break;

    const double now = _Clock_CurrentTime();
    m_latencyStat.triggerTime = m_pendingTriggerTime.load(std::memory_order_acquire);
    m_latencyStat.wakeTime = now;
    m_latencyStat.latency = now - m_latencyStat.triggerTime;
    if (m_latencyStat.latency < -1e-6) log::warn("Current latency is negative: {}", m_latencyStat.latency);
    m_latencyStat.setCurAndCalc(m_latencyStat.latency);

    m_timeCostStat.startTime = _Clock_CurrentTime();
    const QelSt result = m_taskFunc();
    m_timeCostStat.endTime = _Clock_CurrentTime();
    m_timeCostStat.setCurAndCalc(m_timeCostStat.endTime - m_timeCostStat.startTime);
    if (!_IsQelOk(result)) {
      m_running.store(false);
      return Fault();
    }
  }
  m_running.store(false);
  return Ok();
}

QelSt SchedulerTask::noPeriodicTask() {
  m_running.store(true);
  const QelSt result = m_taskFunc();
  m_running.store(false);
  return _IsQelOk(result) ? Ok() : Fault();
}

}  // namespace scheduler
}  // namespace korvel
