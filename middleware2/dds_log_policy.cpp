/*
 * Routes the DDS library's log entries through a consumer that holds back repeats. Once installed,
 * it looks each entry up in a table of last print times, then either counts it or prints it with
 * the count held so far. One mutex covers the table, the running total and the write to the
 * stream.
 */
#include "middleware2/dds_log_policy.h"

#include <time.h>

#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <utility>

namespace korvel {
namespace middleware2 {

namespace {

namespace dds = eprosima::fastdds::dds;

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

void InstallDdsLogPolicy() {
  static std::once_flag once;
  std::call_once(once, [] {
    dds::Log::SetVerbosity(dds::Log::Kind::Error);
    // Must come before the registration, since it would remove the new consumer too.
    dds::Log::ClearConsumers();
    dds::Log::RegisterConsumer(std::make_unique<RepeatLimitingLogConsumer>(std::cout));
  });
}

RepeatLimitingLogConsumer::RepeatLimitingLogConsumer(std::ostream& out, int64_t window_ns, Clock clock)
    : out_(out), window_ns_(window_ns), clock_(clock ? std::move(clock) : Clock(MonotonicNs)) {}

void RepeatLimitingLogConsumer::Consume(const dds::Log::Entry& entry) {
  const char* category = entry.context.category ? entry.context.category : "";
  std::string key;
  key.reserve(entry.message.size() + 32);
  // The separator keeps category "ab" with text "c" apart from "a" with "bc".
  key.append(category).append(1, '\x1f').append(entry.message);
  const int64_t now = clock_();

  std::lock_guard<std::mutex> lock(mutex_);
  auto it = seen_.find(key);
  // With a 10 s window, a message printed at 0 s is held back at 4 s and 9.9 s, then printed at 10
  // s reporting 2 repeats.
  if (it != seen_.end() && now - it->second.printed_ns < window_ns_) {
    ++it->second.repeats;
    ++suppressed_;
    return;
  }
  uint64_t left_out = 0;
  int64_t since_ns = 0;
  if (it != seen_.end()) {
    left_out = it->second.repeats;
    since_ns = now - it->second.printed_ns;
    it->second = Seen{now, 0};
  } else {
    if (seen_.size() >= kDdsLogMaxDistinct) {
      // Forget what no longer holds anything back; if every entry is still
      // inside its window, start afresh (at worst a message prints again).
      for (auto e = seen_.begin(); e != seen_.end();) {
        // Erasing an entry drops its unreported repeat count, though suppressed_ still includes
        // it.
        e = now - e->second.printed_ns >= window_ns_ ? seen_.erase(e) : std::next(e);
      }
      if (seen_.size() >= kDdsLogMaxDistinct) seen_.clear();
    }
    seen_.emplace(std::move(key), Seen{now, 0});
  }

  // One whole line per write, as the library's own consumer prints it (no
  // colours), with the count of repeats left out.
  std::ostringstream line;
  print_timestamp(line, entry, false);
  print_header(line, entry, false);
  print_message(line, entry, false);
  if (left_out > 0) {
    // Three significant digits, so 12.3456 s prints as 12.3.
    line.precision(3);
    line << " [" << left_out << (left_out == 1 ? " repeat" : " repeats") << " not shown in the last "
         << static_cast<double>(since_ns) / 1e9 << " s]";
  }
  print_context(line, entry, false);
  print_new_line(line, false);
  // Still under the lock, so lines from concurrent calls cannot interleave.
  out_ << line.str() << std::flush;
}

uint64_t RepeatLimitingLogConsumer::suppressed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return suppressed_;
}

std::size_t RepeatLimitingLogConsumer::distinct() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_.size();
}

}  // namespace middleware2
}  // namespace korvel
