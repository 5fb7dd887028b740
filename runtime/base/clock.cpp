/*
 * Turns the steady and wall clocks into numbers, text and sleeps. Elapsed-time readings and the
 * loop timer rest on the steady clock, so setting the system time does not disturb them, while the
 * text functions format local wall-clock time through one helper. LoopTimer carries its deadline
 * from one call to the next; its static sleeps leave that deadline alone.
 */
#include "runtime/base/clock.h"

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "runtime/base/log.h"

namespace korvel {
namespace base {

namespace {

std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Relative sleep that resumes with the remaining time after a signal; any
// other failure ends it silently.
void RelativeSleep(std::time_t sec, long nsec) {
  timespec req{sec, nsec};
  timespec rem{};
  while (::nanosleep(&req, &rem) == -1 && errno == EINTR) req = rem;
}

std::string WallClockText(const char* format, std::size_t bufSize) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[80];
  if (bufSize > sizeof(buf)) bufSize = sizeof(buf);
  // strftime returns 0 when the text and its terminator do not fit, so a format too long for the
  // buffer yields an empty string.
  const std::size_t n = std::strftime(buf, bufSize, format, &local);
  return std::string(buf, n);
}

}  // namespace

// The integer division drops the digits below a microsecond: 1234567 ns becomes 1234 us and then
// 0.001234 s.
double _Clock_CurrentTime() { return static_cast<double>(SteadyNs() / 1000) * 1e-6; }

double _Clock_CurrentTime_ms() { return static_cast<double>(SteadyNs() / 1000) * 0.001; }

std::string _Clock_CurrentTime_ISO8061() { return WallClockText("%Y-%m-%d %H:%M:%S", 80); }

std::string getDateTimeStr() { return WallClockText("%F_%H-%M-%S", 32); }

QelSt _Clock_Parse_ISO8061(const std::string& text, tm* out) {
  if (out == nullptr || text.empty()) {
    log::error("invalid input param");
    return _MakeQelState(QelGeneralState::FAULT);
  }
  // On a mismatch, fields matched before the failure may already be written to *out, so use it
  // only after OK.
  if (::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", out) == nullptr) {
    log::error("strptime failed to match the format of {}", text);
    return _MakeQelState(QelGeneralState::FAULT);
  }
  return _MakeQelState(QelGeneralState::OK);
}

void _AdjustClockPeriod() {}

LoopTimer::LoopTimer() : m_curTime(std::chrono::steady_clock::now()) {}

void LoopTimer::updateCurrentTime() { m_curTime = std::chrono::steady_clock::now(); }

void LoopTimer::sleepInterval(unsigned int intervalMs) {
  // The step starts from the old deadline, not from now. With a deadline of 100 ms, an interval of
  // 10 and the clock at 125, two calls return at once (110, 120) and the third sleeps until 130.
  m_curTime += std::chrono::nanoseconds(static_cast<std::int64_t>(intervalMs) * 1000000LL);
  if (std::chrono::steady_clock::now() >= m_curTime) return;
  // Sleep to the absolute deadline on the same clock (CLOCK_MONOTONIC is the
  // steady clock): a signal or a preemption between reading the clock and
  // sleeping cannot move the wake-up.
  const std::int64_t deadline = m_curTime.time_since_epoch().count();
  timespec ts{static_cast<std::time_t>(deadline / 1000000000LL),
              static_cast<long>(deadline % 1000000000LL)};
  int rc;
  do {
    // clock_nanosleep returns its error code instead of setting errno, and an absolute deadline
    // can be passed again unchanged after a signal.
    rc = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
  } while (rc == EINTR);
}

void LoopTimer::usleep(unsigned int us) {
  if (us == 0) return;
  // nanosleep needs a nanosecond part below one second, hence the split: 2500000 us becomes 2 s
  // and 500000000 ns.
  RelativeSleep(static_cast<std::time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000L);
}

void LoopTimer::msleep(unsigned int ms) {
  if (ms == 0) return;
  RelativeSleep(static_cast<std::time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L);
}

void LoopTimer::sleep(unsigned int s) {
  if (s == 0) return;
  RelativeSleep(static_cast<std::time_t>(s), 0);
}

}  // namespace base
}  // namespace korvel
