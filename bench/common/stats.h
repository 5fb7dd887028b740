// The figures the benchmarks print of a series of measurements: percentiles
// linearly interpolated between the two nearest ranks, as the examples'
// statistics helper (examples/korvel_stats.py) computes them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace korvel_bench {

// The p-th percentile (0 to 100) of `sorted` (ascending); NaN for no values.
inline double PercentileOfSorted(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return NAN;
  const double k = static_cast<double>(sorted.size() - 1) * std::min(100.0, std::max(0.0, p)) / 100.0;
  const std::size_t lo = static_cast<std::size_t>(k);
  const std::size_t hi = std::min(lo + 1, sorted.size() - 1);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (k - static_cast<double>(lo));
}

// The p-th percentile (0 to 100) of `v`; NaN for no values.
inline double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return PercentileOfSorted(v, p);
}

inline double Median(std::vector<double> v) { return Percentile(std::move(v), 50.0); }

// Count, median, p90, p99 and largest value of a series (NaN for none).
struct Summary {
  std::size_t count = 0;
  double p50 = NAN, p90 = NAN, p99 = NAN, max = NAN;
  bool valid() const { return count > 0; }
};

inline Summary Summarize(std::vector<double> v) {
  Summary s;
  s.count = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.p50 = PercentileOfSorted(v, 50.0);
  s.p90 = PercentileOfSorted(v, 90.0);
  s.p99 = PercentileOfSorted(v, 99.0);
  s.max = v.back();
  return s;
}

}  // namespace korvel_bench
