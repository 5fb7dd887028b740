/*
 * Provides the scheduler's tick from one of two sources. The internal timer owns a one-shot task
 * whose thread loops, sleeping one period and then calling the owner's callback if ticks are
 * enabled. The external timer has no thread: the callback runs on the thread that delivers the
 * signal. Disabling the internal timer leaves its thread looping without callbacks; a separate
 * stop flag, set by uninit, ends it.
 */
#include "runtime/scheduler/scheduler_timer.h"

#include <cmath>
#include <limits>

#include "runtime/base/log.h"
#include "runtime/scheduler/general_states.h"

namespace korvel {
namespace scheduler {

namespace log = korvel::base::log;
using korvel::base::_Clock_CurrentTime;

namespace {
using detail::Ok;
}  // namespace

// ---- SchedulerTimer ----

QelSt SchedulerTimer::enable() {
  m_enabled.store(true);
  return Ok();
}

bool SchedulerTimer::isEnabled() const { return m_enabled.load(); }

QelSt SchedulerTimer::disable() {
  m_enabled.store(false);
  return Ok();
}

// ---- SchedulerTimerInternal ----

SchedulerTimerInternal::SchedulerTimerInternal(const PosixThread::Attr& threadAttr, unsigned int periodMs)
    : SchedulerTimer("InternalTimer"), m_threadAttr(threadAttr), m_periodMs(periodMs) {}

SchedulerTimerInternal::~SchedulerTimerInternal() {
  // The thread runs on this object: it must have ended before the members go.
  uninit();
}

QelSt SchedulerTimerInternal::init() {
  korvel::base::_AdjustClockPeriod();
  if (m_timerTask) {
    const QelSt st = uninit();
    if (_IsQelFailure(st)) return st;
  }
  m_stopRequested.store(false);
  // Makes the new thread's first wait take a fresh grid origin instead of keeping the one from an
  // earlier run.
  m_initialized.store(false);
  m_timerTask.reset(new SchedulerTask([this] { return timerLoop(); }, m_threadAttr, SchedulerTask::Type::NoPeriod));
  const QelSt st = m_timerTask->start();
  if (_IsQelFailure(st)) return st;
  return Ok();
}

QelSt SchedulerTimerInternal::timerLoop() {
  if (!m_onTimer) return _MakeQelState(QelGeneralState::FAULT);  // set before init() by the owner
  while (!m_stopRequested.load()) {
    waitTimer();
    if (m_stopRequested.load()) break;
    if (m_enabled.load()) {
      const QelSt st = m_onTimer();
      // A failed callback ends the loop and with it the thread, so isRunning() turns false and a
      // scheduler waiting in join() returns.
      if (_IsQelFailure(st)) return st;
    }
  }
  return Ok();
}

QelSt SchedulerTimerInternal::waitTimer() {
  if (!m_initialized.load()) {
    m_loopTimer.updateCurrentTime();
    m_gridOrigin = static_cast<double>(m_loopTimer.deadline().time_since_epoch().count()) * 1e-9;
    // Set only after the origin is stored, so a thread that sees true in gridOrigin() reads a
    // finished value.
    m_initialized.store(true);
  }
  m_waitStartTime = _Clock_CurrentTime();
  m_loopTimer.sleepInterval(m_periodMs);
  m_waitEndTime = _Clock_CurrentTime();
  setCurAndCalc(m_waitEndTime - m_waitStartTime);
  return Ok();
}

bool SchedulerTimerInternal::isRunning() const { return m_timerTask && m_timerTask->isRunning(); }

double SchedulerTimerInternal::gridOrigin() const {
  if (!m_initialized.load()) return std::numeric_limits<double>::quiet_NaN();
  return m_gridOrigin;
}

QelSt SchedulerTimerInternal::uninit() {
  if (!m_timerTask || !m_timerTask->joinable()) return Ok();
  // Ask the loop to end after its current tick; cancel only if it does not.
  m_stopRequested.store(true);
  // The loop may have just begun a sleep when the flag is set, so one period is added to the
  // limit: 10 ms gives 1.01 s.
  QelSt st = m_timerTask->joinFor(SchedulerTask::kStopTimeoutSec + 1e-3 * m_periodMs);
  if (_IsQelOk(st)) return Ok();
  if (_IsQelFailure(st)) return st;
  log::warn("[korvel::Scheduler] Task [{}] did not stop in time; cancelling its thread", m_threadAttr.name);
  st = m_timerTask->triggerExit();
  if (_IsQelFailure(st)) return st;
  // A cancelled loop does not reach the line that clears its task's running flag; waitForExit()
  // clears it after the join.
  return m_timerTask->waitForExit();
}

// ---- SchedulerTimerExternal ----

SchedulerTimerExternal::SchedulerTimerExternal(const PosixThread::Attr& threadAttr)
    : SchedulerTimer("ExternalTimer"), m_threadAttr(threadAttr) {}

SchedulerTimerExternal::~SchedulerTimerExternal() {
  if (m_initialized.load()) uninit();
}

QelSt SchedulerTimerExternal::init() {
  m_initialized.store(true);
  return Ok();
}

QelSt SchedulerTimerExternal::uninit() {
  m_initialized.store(false);
  return Ok();
}

QelSt SchedulerTimerExternal::enable() {
  SchedulerTimer::enable();
  m_running.store(true);
  return Ok();
}

QelSt SchedulerTimerExternal::disable() {
  SchedulerTimer::disable();
  m_running.store(false);
  return Ok();
}

bool SchedulerTimerExternal::isRunning() const { return m_running.load(); }

void SchedulerTimerExternal::onTimerSignal() {
  if (!m_enabled.load()) return;
  const QelSt st = m_onTimer ? m_onTimer() : _MakeQelState(QelGeneralState::FAULT);
  if (!_IsQelOk(st)) log::warn("[ExternalTimer] m_onTimer() failed");
  // The first signal has no predecessor and only sets the reference time. Signals stamped 5.000
  // and 5.001 s yield one sample of 0.001 s. Stamps are taken after the callback, so changes in
  // its run time show up in the samples.
  if (m_firstSignal) {
    m_lastSignalTime = _Clock_CurrentTime();
    m_firstSignal = false;
  } else {
    m_curSignalTime = _Clock_CurrentTime();
    setCurAndCalc(m_curSignalTime - m_lastSignalTime);
    m_lastSignalTime = m_curSignalTime;
  }
}

}  // namespace scheduler
}  // namespace korvel
