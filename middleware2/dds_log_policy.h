// What the DDS library itself prints. Fast DDS logs through its own logger
// (not spdlog); left alone it prints warnings, and some of its errors repeat
// at the rate of a retry loop: a wide-area peer that is gone makes the TCP
// transport print "[RTCP Error] Failed sending Connection Request" between
// 165 and 200 times a second (a joint WAN client whose server is gone; behind
// a relay it is the higher), which buries every line of this library.
//
// The policy, installed once per process when the first participant is
// created (participant_nodes.cpp), keeps the library's errors and drops the
// rest:
//   - verbosity Error (warnings and info are not even formatted);
//   - the library's consumers are replaced by one RepeatLimitingLogConsumer
//     on standard output (where the library's default consumer prints):
//     each distinct message (category and text) is printed at most once per
//     kDdsLogRepeatWindowSec; the next one printed after the window says how
//     many repeats were left out meanwhile.
#pragma once

#include <fastdds/dds/log/Log.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>

namespace korvel {
namespace middleware2 {

// Seconds between two printings of one distinct library message.
constexpr double kDdsLogRepeatWindowSec = 10.0;

// Distinct messages remembered at most (the library has a few hundred
// message texts; a text with a varying part could otherwise grow the table
// for ever).
constexpr std::size_t kDdsLogMaxDistinct = 512;

// Sets the policy above; the first call does it, later calls nothing.
// Thread-safe.
void InstallDdsLogPolicy();

// A Fast DDS log consumer that prints each distinct entry (category and
// message) at most once per `window_ns`. Repeats inside the window are
// counted; the first entry printed after the window carries
// " [<k> repeats not shown in the last <s> s]". Lines look like the
// library's own: "<timestamp> [<category> Error] <message> -> Function <f>".
class RepeatLimitingLogConsumer : public eprosima::fastdds::dds::LogConsumer {
 public:
  using Clock = std::function<int64_t()>;  // ns, monotonic

  // `out` must outlive the consumer. `clock` defaults to CLOCK_MONOTONIC.
  explicit RepeatLimitingLogConsumer(std::ostream& out,
                                     int64_t window_ns = static_cast<int64_t>(kDdsLogRepeatWindowSec * 1e9),
                                     Clock clock = nullptr);

  void Consume(const eprosima::fastdds::dds::Log::Entry& entry) override;

  // Entries left out so far (all messages).
  uint64_t suppressed() const;
  // Distinct messages remembered now.
  std::size_t distinct() const;

 private:
  struct Seen {
    int64_t printed_ns = 0;
    uint64_t repeats = 0;  // left out since printed_ns
  };

  std::ostream& out_;
  const int64_t window_ns_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Seen> seen_;
  uint64_t suppressed_ = 0;
};

}  // namespace middleware2
}  // namespace korvel
