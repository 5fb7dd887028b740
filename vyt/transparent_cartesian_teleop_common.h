// Internal pieces shared by the two transparent controllers (LAN and WAN):
// the per-pair task bodies on the frame's TaskLoop, their once-per-episode
// warning, and the optional recording of each cycle's trigger latency and
// step run time. Not part of the public interface.
#pragma once

#include <cxxabi.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "vyt/detail/controller_frame.h"
#include "vyt/diagnostics.h"
#include "vyt/value_types.h"

namespace korvel {
namespace vyt {
namespace detail {

struct TransparentCycleSample {
  float latency_us = 0;   // scheduler trigger latency of the cycle
  float run_time_us = 0;  // the pair's step (the client's whole cycle)
};

// Keeps the first `capacity` cycles of one pair once armed. The task thread
// writes, any thread reads; arming happens once.
class CycleRecorder {
 public:
  // False when already armed (the buffer is never replaced under a task).
  bool Arm(std::size_t capacity) {
    if (capacity_.load(std::memory_order_acquire) != 0 || capacity == 0) return false;
    buffer_.reset(new TransparentCycleSample[capacity]);
    count_.store(0, std::memory_order_relaxed);
    capacity_.store(capacity, std::memory_order_release);
    return true;
  }
  void Add(double latency_s, double run_time_s) {
    const std::size_t cap = capacity_.load(std::memory_order_acquire);
    const std::size_t k = count_.load(std::memory_order_relaxed);
    if (k >= cap) return;
    buffer_[k].latency_us = static_cast<float>(latency_s * 1e6);
    buffer_[k].run_time_us = static_cast<float>(run_time_s * 1e6);
    count_.store(k + 1, std::memory_order_release);
  }
  std::vector<TransparentCycleSample> Copy() const {
    const std::size_t n = count_.load(std::memory_order_acquire);
    if (n == 0) return {};
    return std::vector<TransparentCycleSample>(buffer_.get(), buffer_.get() + n);
  }

 private:
  std::unique_ptr<TransparentCycleSample[]> buffer_;
  std::atomic<std::size_t> capacity_{0};
  std::atomic<std::size_t> count_{0};
};

// The pairs' clients and their 1 ms tasks. `Client` has a Step() that
// handles its own failures; anything that still leaves it (and an index
// beyond the pairs) is logged once per episode at warn with `warn_text` and
// changes no flag. The unwinding of a cancelled task thread passes.
template <class Client>
class TransparentPairs {
 public:
  // `cls`: the controller's class name, for its tags and log lines.
  TransparentPairs(const char* cls, const char* warn_message)
      : cls_(cls),
        index_text_(ClassTag(cls) + " Input parameter [idx] is outside the valid range"),
        warn_text_(ClassTag(cls) + warn_message) {}

  // Index check of every operation that takes a pair index.
  void Check(uint32_t idx) const {
    if (static_cast<std::size_t>(idx) >= num_pairs) throw std::invalid_argument(index_text_);
  }
  Client& at(uint32_t idx) const {
    Check(idx);
    return *clients[idx];
  }

  // The life-cycle operations that both transparent controllers share.
  void InitOne(uint32_t idx, bool limit_wrist_singular) {
    Check(idx);
    spdlog::info("{} Initialize connected robot in pair index: {}", OpTag(cls_, "Init"), idx);
    Rearm(idx);
    clients[idx]->Init(limit_wrist_singular);
  }
  void StartAll() {
    for (std::size_t i = 0; i < num_pairs; ++i) {
      Rearm(i);
      clients[i]->Start();
    }
    spdlog::info("{} Teleoperation control loop has started", OpTag(cls_, "Start"));
  }
  void StartOne(uint32_t idx) {
    Check(idx);
    Rearm(idx);
    clients[idx]->Start();
    spdlog::info("{} Teleoperation control loop has started, robot pair index: {}", OpTag(cls_, "Start"),
                 idx);
  }
  // Every pair is stopped, even after an earlier one failed; then the first
  // failure is thrown unchanged.
  void StopAll();
  void StopOne(uint32_t idx) {
    at(idx).Stop();
    spdlog::info("{} Teleoperation control loop has stopped, robot pair index: {}", OpTag(cls_, "Stop"),
                 idx);
  }

  // Creates the scheduler, one task per pair ("StepTeleop[i]", priority
  // max_priority() - i, 1 ms, not pinned) and starts it. Blocks >= 4 s on
  // the real scheduler.
  void StartLoop(LoopTiming timing) {
    loop.Create(timing);
    loop.AddPairTasks(num_pairs, [this](std::size_t i) { RunTask(i); });
    loop.Start();
  }

  // Lets the next failure of pair `idx` be logged again.
  void Rearm(std::size_t idx) {
    if (idx < warned_.size()) warned_[idx].store(false);
  }
  void RearmAll() {
    for (auto& w : warned_) w.store(false);
  }

  // The task body of pair i.
  void RunTask(std::size_t i) {
    const auto t0 = std::chrono::steady_clock::now();
    try {
      if (i >= num_pairs) throw std::invalid_argument(index_text_);
      clients[i]->Step();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      if (i < warned_.size() && !warned_[i].exchange(true)) spdlog::warn("{}", warn_text_);
    }
    if (i >= num_pairs) return;
    const auto t1 = std::chrono::steady_clock::now();
    loop.PublishStats(i);
    recorders_[i].Add(loop.CurrentLatency(i), std::chrono::duration<double>(t1 - t0).count());
  }

  // From now on keep the next `capacity` cycles of every pair, once; false
  // when a pair was already recording.
  bool ArmRecorders(std::size_t capacity) {
    bool armed = true;
    for (std::size_t i = 0; i < num_pairs; ++i) armed = recorders_[i].Arm(capacity) && armed;
    return armed;
  }
  // The cycles of pair `idx` recorded so far (index checked).
  std::vector<CycleFigures> RecordedCycles(uint32_t idx) const {
    Check(idx);
    std::vector<CycleFigures> out;
    for (const auto& c : recorders_[idx].Copy()) out.push_back({c.latency_us, c.run_time_us});
    return out;
  }

  // Members in the order of their release: the loop goes first (no step
  // runs any more), then the clients (their owners release them pair 1
  // first).
  std::array<std::shared_ptr<Client>, kMaxRobotPairsNum> clients;
  std::size_t num_pairs = 0;

 private:
  const char* const cls_;
  const std::string index_text_;
  const std::string warn_text_;
  std::array<std::atomic<bool>, kMaxRobotPairsNum> warned_{};
  std::array<CycleRecorder, kMaxRobotPairsNum> recorders_;

 public:
  TaskLoop loop;
};

// Runs `f` for every pair in order, each tried even after an earlier one
// failed; then throws the first failure unchanged.
template <class Pairs, class F>
void ForEveryPairThenThrowFirst(Pairs& pairs, F&& f) {
  std::exception_ptr first;
  for (std::size_t i = 0; i < pairs.num_pairs; ++i) {
    try {
      f(*pairs.clients[i]);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

template <class Client>
void TransparentPairs<Client>::StopAll() {
  ForEveryPairThenThrowFirst(*this, [](Client& c) { c.Stop(); });
  spdlog::info("{} Teleoperation control loop has stopped", OpTag(cls_, "Stop"));
}

// For destructors: text of a caught exception re-tagged with `tag`.
inline void LogTeardownFailure(const std::string& tag, std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    spdlog::error("{}", Retag(tag, ex.what()));
  } catch (...) {
    spdlog::error("{} Unknown exception", tag);
  }
}

}  // namespace detail
}  // namespace vyt
}  // namespace korvel
