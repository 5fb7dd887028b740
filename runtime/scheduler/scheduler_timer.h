// Timers that drive the task scheduler: while enabled, a timer calls its
// trigger callback once per base period. The internal timer owns a real-time
// thread "Timer" that sleeps on a fixed grid; the external timer is driven by
// an outside source calling onTimerSignal(). A timer is itself the statistics
// of its periods.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "runtime/base/clock.h"
#include "runtime/base/qel_state.h"
#include "runtime/base/time_statistics.h"
#include "runtime/scheduler/posix_thread.h"
#include "runtime/scheduler/scheduler_task.h"

namespace korvel {
namespace scheduler {

class SchedulerTimer : public korvel::base::QelTimeStatistics {
 public:
  explicit SchedulerTimer(const std::string& statName) : QelTimeStatistics(statName) {}
  ~SchedulerTimer() override {}

  virtual QelSt init() = 0;
  virtual QelSt uninit() = 0;
  virtual QelSt enable();
  virtual bool isEnabled() const;
  virtual QelSt disable();
  virtual bool isRunning() const = 0;
  virtual void onTimerSignal() = 0;

  // The trigger callback; set before init().
  void setOnTimer(std::function<QelSt()> onTimer) { m_onTimer = std::move(onTimer); }
  bool isInitialized() const { return m_initialized.load(); }

 protected:
  std::function<QelSt()> m_onTimer;
  std::atomic<bool> m_initialized{false};
  std::atomic<bool> m_enabled{false};
  double m_waitStartTime = 0.0;
  double m_waitEndTime = 0.0;
};

class SchedulerTimerInternal : public SchedulerTimer {
 public:
  // `threadAttr`: the timer thread's attributes (named "Timer").
  SchedulerTimerInternal(const PosixThread::Attr& threadAttr, unsigned int periodMs);
  ~SchedulerTimerInternal() override;

  // Starts the timer thread (disabled: it ticks but calls nothing).
  QelSt init() override;
  // Ends the timer thread: it leaves its loop after the current tick; it is
  // cancelled only if it has not ended within a bounded wait.
  QelSt uninit() override;
  bool isRunning() const override;
  void onTimerSignal() override {}

  // The timer thread's body and one tick's sleep.
  QelSt timerLoop();
  QelSt waitTimer();

  unsigned int periodMs() const { return m_periodMs; }
  // Steady-clock seconds of the grid's origin: tick k (k = 1, 2, ...) is due
  // at origin + k * period. NaN until the thread has aligned its grid.
  double gridOrigin() const;

 private:
  PosixThread::Attr m_threadAttr;
  std::unique_ptr<SchedulerTask> m_timerTask;
  unsigned int m_periodMs;
  korvel::base::LoopTimer m_loopTimer;
  std::atomic<bool> m_stopRequested{false};
  double m_gridOrigin = 0.0;
};

class SchedulerTimerExternal : public SchedulerTimer {
 public:
  explicit SchedulerTimerExternal(const PosixThread::Attr& threadAttr);
  ~SchedulerTimerExternal() override;

  QelSt init() override;
  QelSt uninit() override;
  QelSt enable() override;
  QelSt disable() override;
  bool isRunning() const override;
  // Called by the outside source once per period.
  void onTimerSignal() override;

 private:
  PosixThread::Attr m_threadAttr;
  std::atomic<bool> m_running{false};
  bool m_firstSignal = true;
  double m_lastSignalTime = 0.0;
  double m_curSignalTime = 0.0;
};

}  // namespace scheduler
}  // namespace korvel
