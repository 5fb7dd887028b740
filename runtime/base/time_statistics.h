// Running statistics of one time series: last value, extremes with the sample
// numbers at which they occurred, average, sum and count.
#pragma once

#include <cstdint>
#include <string>

namespace korvel {
namespace base {

class QelTimeStatistics {
 public:
  explicit QelTimeStatistics(const std::string& name);
  virtual ~QelTimeStatistics() {}

  // Records one sample.
  void setCurAndCalc(double sample);
  // Returns every figure to its initial value and empties the name.
  void reset();
  // Summaries are informational and are not printed.
  void printStatistics(const std::string& prefix) const;

  std::string name;
  double cur;
  double max;
  double min;
  double avg;
  double total;
  std::uint64_t count;
  std::uint64_t maxAt;  // 1-based sample number at which max was last set
  std::uint64_t minAt;  // 1-based sample number at which min was last set
};

// Run time of a task function: the sample is endTime - startTime (seconds).
class PeriodStat : public QelTimeStatistics {
 public:
  explicit PeriodStat(const std::string& name) : QelTimeStatistics(name) {}
  ~PeriodStat() override {}

  // Zero until the first run has been measured.
  double startTime = 0.0;
  double endTime = 0.0;
};

}  // namespace base
}  // namespace korvel
