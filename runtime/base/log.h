// The runtime's own console log: warning and error lines on standard output,
// each a local time stamp, a coloured level tag and the message with its "{}"
// placeholders filled. Informational and debug texts are never printed.
#pragma once

#include <iostream>
#include <string>
#include <type_traits>
#include <utility>

namespace korvel {
namespace base {

namespace log {
// ANSI colour sequences of the log.
namespace LogColour {
inline const std::string kBoldGreen = "\x1b[1;32m";
inline const std::string kBoldYellow = "\x1b[1;33m";
inline const std::string kBoldRed = "\x1b[1;31m";
inline const std::string kBoldCyan = "\x1b[1;36m";
inline const std::string kBoldWhite = "\x1b[1;37m";
inline const std::string kRedBackground = "\x1b[41m";
inline const std::string kReset = "\x1b[0m";
}  // namespace LogColour
}  // namespace log

namespace fmt {
namespace detail {

inline std::string ToText(const std::string& s) { return s; }
inline std::string ToText(const char* s) { return s ? std::string(s) : std::string(); }
template <typename T>
std::string ToText(const T& v) {
  static_assert(std::is_arithmetic<T>::value, "log arguments are strings or numbers");
  return std::to_string(v);
}

inline std::string Substitute(const std::string& format, const std::string* args, std::size_t n) {
  std::string out;
  out.reserve(format.size() + 16 * n);
  std::size_t used = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = format.find("{}", pos);
    if (at == std::string::npos) break;
    out.append(format, pos, at - pos);
    if (used < n) out += args[used++];
    pos = at + 2;
  }
  out.append(format, pos, std::string::npos);
  return out;
}

}  // namespace detail

// Replaces each "{}" of `format` by the next argument (strings unchanged,
// numbers as std::to_string gives them); a "{}" left without an argument is
// removed, an argument left without a "{}" is dropped.
template <typename... Args>
std::string _Format(const std::string& format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::Substitute(format, nullptr, 0);
  } else {
    const std::string texts[] = {detail::ToText(args)...};
    return detail::Substitute(format, texts, sizeof...(Args));
  }
}

}  // namespace fmt

namespace log {
namespace helper {

// "[YYYY-mm-dd HH:MM:SS.<ms>] " in local time, milliseconds without leading zeros.
std::string _CurrentTimeStamp();
// The same stamp for a wall-clock time given in nanoseconds since the epoch.
std::string _TimeStamp(unsigned long nsSinceEpoch);

template <typename... Args>
void PrintLine(const std::string& colour, const char* level, const std::string& format,
               const Args&... args) {
  const std::string stamp = _CurrentTimeStamp();
  std::cout << stamp << "[" << colour << level << LogColour::kReset << "] ";
  const std::string message = fmt::_Format(format, args...);
  std::cout << message << "\n";
  std::cout.flush();
}

}  // namespace helper

template <typename... Args>
void warn(const std::string& format, const Args&... args) {
  helper::PrintLine(LogColour::kBoldYellow, "warning", format, args...);
}

template <typename... Args>
void error(const std::string& format, const Args&... args) {
  helper::PrintLine(LogColour::kBoldRed, "error", format, args...);
}

}  // namespace log
}  // namespace base
}  // namespace korvel
