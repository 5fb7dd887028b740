// Steady-clock readings, wall-clock text and the fixed-grid loop timer.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include "runtime/base/qel_state.h"

namespace korvel {
namespace base {

// Steady clock in seconds (microsecond steps).
double _Clock_CurrentTime();
// Steady clock in milliseconds (microsecond steps).
double _Clock_CurrentTime_ms();
// Local wall-clock time as "%Y-%m-%d %H:%M:%S".
std::string _Clock_CurrentTime_ISO8061();
// Local wall-clock time as "%F_%H-%M-%S", usable in file names.
std::string getDateTimeStr();
// Parses "%Y-%m-%d %H:%M:%S" into *out (fields the format does not set are
// left as they are); text after the seconds is ignored.
QelSt _Clock_Parse_ISO8061(const std::string& text, tm* out);
// Kept for the timer's start-up sequence; the steady clock needs no tuning.
void _AdjustClockPeriod();

// Sleeps a loop to absolute deadlines spaced a fixed interval apart. The grid
// never drifts: a late loop body is followed by calls that return at once
// until the grid is ahead of the clock again.
class LoopTimer {
 public:
  LoopTimer();
  virtual ~LoopTimer() {}

  // Re-aligns the grid to the present.
  void updateCurrentTime();
  // Advances the deadline by `intervalMs` and sleeps until it (not at all if
  // the clock is already past it). Signals do not shorten the sleep.
  void sleepInterval(unsigned int intervalMs);

  // The current deadline (the grid point last slept to).
  std::chrono::steady_clock::time_point deadline() const { return m_curTime; }

  // Relative sleeps, resumed after signals; 0 returns at once.
  static void usleep(unsigned int us);
  static void msleep(unsigned int ms);
  static void sleep(unsigned int s);

 private:
  std::chrono::steady_clock::time_point m_curTime;
};

}  // namespace base
}  // namespace korvel
