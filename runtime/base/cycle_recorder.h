// korvel::base::CycleRecorder: keeps one record per cycle of a real-time
// loop for a later look (benchmarks, diagnostics).
//
// Armed with its capacity outside the loop (the one allocation); the step
// then records without allocating or locking until the capacity is used up,
// and drops what comes after. Any thread copies out what was recorded so
// far. One recording thread per recorder; Arm only while no step records.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace korvel {
namespace base {

template <typename T>
class CycleRecorder {
 public:
  CycleRecorder() = default;
  CycleRecorder(const CycleRecorder&) = delete;
  CycleRecorder& operator=(const CycleRecorder&) = delete;

  // Room for `capacity` records, none held. Capacity 0 disarms.
  void Arm(std::size_t capacity) {
    capacity_.store(0, std::memory_order_release);
    count_.store(0, std::memory_order_relaxed);
    buffer_.reset(capacity ? new T[capacity]() : nullptr);
    capacity_.store(capacity, std::memory_order_release);
  }

  // Arm for a recorder that a running task may already use: arms only a
  // recorder that was never armed (the buffer is never replaced under a
  // recording task). False, and nothing changed, when already armed or for
  // capacity 0.
  bool ArmOnce(std::size_t capacity) {
    if (armed() || capacity == 0) return false;
    Arm(capacity);
    return true;
  }

  bool armed() const noexcept { return capacity_.load(std::memory_order_acquire) != 0; }
  std::size_t capacity() const noexcept { return capacity_.load(std::memory_order_acquire); }
  // Records held (at most the capacity).
  std::size_t size() const noexcept { return count_.load(std::memory_order_acquire); }
  // True while the next Record keeps its record.
  bool has_room() const noexcept {
    return count_.load(std::memory_order_relaxed) < capacity_.load(std::memory_order_acquire);
  }

  // Step side: keeps `sample` if room is left; returns whether it did.
  bool Record(const T& sample) noexcept {
    const std::size_t k = count_.load(std::memory_order_relaxed);
    if (k >= capacity_.load(std::memory_order_acquire)) return false;
    buffer_[k] = sample;
    count_.store(k + 1, std::memory_order_release);
    return true;
  }

  // The records held now, oldest first.
  std::vector<T> Copy() const {
    const std::size_t n = count_.load(std::memory_order_acquire);
    if (n == 0) return {};
    return std::vector<T>(buffer_.get(), buffer_.get() + n);
  }

 private:
  std::unique_ptr<T[]> buffer_;
  std::atomic<std::size_t> capacity_{0};
  std::atomic<std::size_t> count_{0};
};

}  // namespace base
}  // namespace korvel
