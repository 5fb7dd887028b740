/*
 * Builds the bracketed local time stamp that starts a log line. The current-time variant only
 * reads the system clock in nanoseconds and hands it on, so both stamps share one format.
 */
#include "runtime/base/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace korvel {
namespace base {
namespace log {
namespace helper {

std::string _CurrentTimeStamp() {
  return _TimeStamp(static_cast<unsigned long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count()));
}

std::string _TimeStamp(unsigned long ns) {
  const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000UL);
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[80];
  char time[80];
  std::strftime(date, sizeof(date), "%Y-%m-%d", &local);
  std::strftime(time, sizeof(time), "%H:%M:%S", &local);
  char ms[24];
  // Whole milliseconds within the second, unpadded: 5007000000 ns gives 5007, then 7, printed as
  // ".7".
  std::snprintf(ms, sizeof(ms), "%lu", (ns / 1000000UL) % 1000UL);
  std::string out;
  out.reserve(40);
  out += "[";
  out += date;
  out += " ";
  out += time;
  out += ".";
  out += ms;
  out += "] ";
  return out;
}

}  // namespace helper
}  // namespace log
}  // namespace base
}  // namespace korvel
