#include "runtime/base/time_statistics.h"

#include <limits>

namespace korvel {
namespace base {

QelTimeStatistics::QelTimeStatistics(const std::string& n)
    : name(n),
      cur(0.0),
      max(std::numeric_limits<double>::lowest()),
      min(std::numeric_limits<double>::max()),
      avg(0.0),
      total(0.0),
      count(0),
      maxAt(0),
      minAt(0) {}

void QelTimeStatistics::setCurAndCalc(double sample) {
  cur = sample;
  const std::uint64_t n = ++count;
  if (sample > max) {
    max = sample;
    maxAt = n;
  }
  if (sample < min) {
    min = sample;
    minAt = n;
  }
  total += sample;
  avg = total / static_cast<double>(n);
}

void QelTimeStatistics::reset() {
  name.clear();
  cur = 0.0;
  max = std::numeric_limits<double>::lowest();
  min = std::numeric_limits<double>::max();
  avg = 0.0;
  total = 0.0;
  count = 0;
  maxAt = 0;
  minAt = 0;
}

void QelTimeStatistics::printStatistics(const std::string& /*prefix*/) const {
  // The summary ("<prefix>[<name>][total: ..]max: .. at .., min: .. at ..,
  // avg: .., cur: ..") is an informational text of the runtime, which the
  // console log does not print. Callers read the public figures instead.
}

}  // namespace base
}  // namespace korvel
