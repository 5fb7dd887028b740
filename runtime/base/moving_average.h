// korvel::base::MovingAverage: running mean over a ring of the newest N
// samples. No lock of its own; its owner serialises the calls.
#pragma once

#include <array>
#include <cstdint>

namespace korvel {
namespace base {

template <typename T, uint64_t N>
class MovingAverage {
  static_assert(N > 0, "a moving average needs room for one sample");

 public:
  MovingAverage() = default;
  virtual ~MovingAverage() = default;

  // Adds `value`; once N samples are held it replaces the oldest.
  void AddSample(T value) {
    if (count < N) {
      samples[next_index] = value;
      ++count;
      sum += value;
    } else {
      sum -= samples[next_index];
      samples[next_index] = value;
      sum += value;
    }
    next_index = (next_index + 1) % N;
  }

  // Mean of the held samples; 0 when there are none.
  double GetMean() const {
    if (count == 0) return 0.0;
    return static_cast<double>(sum) / static_cast<double>(count);
  }

  // Forgets every sample.
  void Clear() {
    next_index = 0;
    count = 0;
    sum = T();
  }

  uint64_t Count() const { return count; }

 private:
  std::array<T, N> samples{};
  uint64_t next_index = 0;
  uint64_t count = 0;
  T sum = T();
};

}  // namespace base
}  // namespace korvel
