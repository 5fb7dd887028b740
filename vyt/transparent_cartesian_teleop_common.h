// Internal pieces shared by the two transparent controllers (LAN and WAN):
// the per-pair tasks on the loop owner (ControlLoop), and the optional
// recording of each cycle's trigger latency and step run time. Not part of
// the public interface.
#pragma once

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

#include "runtime/base/cycle_recorder.h"
#include "vyt/detail/controller_frame.h"
#include "vyt/diagnostics.h"
#include "vyt_client/frame_queries.h"
#include "vyt/value_types.h"

namespace korvel {
namespace vyt {
namespace detail {

struct TransparentCycleSample {
  float latency_us = 0;   // scheduler trigger latency of the cycle
  float run_time_us = 0;  // the pair's step (the client's whole cycle)
};

// Keeps the first `capacity` cycles of one pair once armed (ArmOnce). The
// task thread records, any thread copies.
using CycleRecorder = korvel::base::CycleRecorder<TransparentCycleSample>;

// The pairs' clients and their 1 ms tasks on the loop owner. Each pair's
// client runs its own step under its own flags (LoopFlags) and the one
// failure policy; the owner's guard sees only what is not a pair's (an index
// beyond the pairs), told once per episode at warn with `warn_text`. The
// unwinding of a cancelled task thread passes.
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
  //
  // The start of Init (see LogStopBeforeReinit): when any pair runs, every
  // pair is stopped as Stop does (logged once), so that no pair of the
  // controller streams to a robot while its robots are brought up again.
  void StopAllBeforeReinit() {
    for (std::size_t i = 0; i < num_pairs; ++i) {
      if (!clients[i]->stopped()) {
        LogStopBeforeReinit(OpTag(cls_, "Init"));
        StopAll();
        return;
      }
    }
  }
  // InitWithIdx: the same for pair `idx` alone, as StopWithIdx does.
  void InitOne(uint32_t idx, bool limit_wrist_singular) {
    Check(idx);
    if (!clients[idx]->stopped()) {
      LogStopBeforeReinit(OpTag(cls_, "Init"));
      StopOne(idx);
    }
    spdlog::info("{} Initialize connected robot in pair index: {}", OpTag(cls_, "Init"), idx);
    Rearm();
    clients[idx]->Init(limit_wrist_singular);
  }
  void StartAll() {
    for (std::size_t i = 0; i < num_pairs; ++i) {
      Rearm();
      clients[i]->Start();
    }
    spdlog::info("{} Teleoperation control loop has started", OpTag(cls_, "Start"));
  }
  void StartOne(uint32_t idx) {
    Check(idx);
    Rearm();
    clients[idx]->Start();
    spdlog::info("{} Teleoperation control loop has started, robot pair index: {}", OpTag(cls_, "Start"),
                 idx);
  }
  // Every pair is stopped, even after an earlier one failed; then the first
  // failure is thrown unchanged.
  void StopAll();
  // For destructors, before the clients are released: every pair's robots
  // stopped, each pair tried (a failure is logged with `tag`), then the loop
  // stopped in any case and ended (no task thread remains), and the exit
  // line.
  void TearDown(const std::string& tag) noexcept;
  void StopOne(uint32_t idx) {
    at(idx).Stop();
    spdlog::info("{} Teleoperation control loop has stopped, robot pair index: {}", OpTag(cls_, "Stop"),
                 idx);
  }

  // The settings record (the test seam's), handed to every pair's client.
  void Configure(const LoopSettings& settings) {
    core.settings = settings;
    for (std::size_t i = 0; i < num_pairs; ++i) clients[i]->Configure(settings);
  }

  // Creates the scheduler on the settings' timing, one task per pair
  // ("StepTeleop[i]", priority max_priority() - i, 1 ms, not pinned) and
  // starts it. Blocks >= 4 s on the real scheduler.
  void StartLoop() {
    core.LaunchPairTasks(num_pairs, [this](std::size_t i) { StepTask(i); });
  }

  // Lets the next failure that is not a pair's be told again (Init, Start).
  void Rearm() { core.guard.Rearm(); }

  // One 1 ms cycle of pair i (task thread): the client's step, then the
  // task's statistics and the cycle's recording.
  void StepTask(std::size_t i) {
    core.Cycle(
        i,
        [this, i] {
          if (i >= num_pairs) throw std::invalid_argument(index_text_);
          clients[i]->Step();
        },
        [this, i](std::chrono::steady_clock::time_point t0, std::chrono::steady_clock::time_point t1) {
          if (i >= num_pairs || !recorders_[i].has_room()) return;
          recorders_[i].Record({static_cast<float>(core.loop.CurrentLatency(i) * 1e6),
                                static_cast<float>(std::chrono::duration<double>(t1 - t0).count() * 1e6)});
        },
        [this](const std::exception*) { spdlog::warn("{}", warn_text_); });
  }

  // From now on keep the next `capacity` cycles of every pair, once; false
  // when a pair was already recording.
  bool ArmRecorders(std::size_t capacity) {
    bool armed = true;
    for (std::size_t i = 0; i < num_pairs; ++i) armed = recorders_[i].ArmOnce(capacity) && armed;
    return armed;
  }
  // The cycles of pair `idx` recorded so far (index checked).
  std::vector<CycleFigures> RecordedCycles(uint32_t idx) const {
    Check(idx);
    std::vector<CycleFigures> out;
    for (const auto& c : recorders_[idx].Copy()) out.push_back({c.latency_us, c.run_time_us});
    return out;
  }

  // Members in the order of their release: the loop owner goes first (no
  // step runs any more), then the clients (their owners release them pair 1
  // first).
  std::array<std::shared_ptr<Client>, kMaxRobotPairsNum> clients;
  std::size_t num_pairs = 0;

 private:
  const char* const cls_;
  const std::string index_text_;
  const std::string warn_text_;
  std::array<CycleRecorder, kMaxRobotPairsNum> recorders_;

 public:
  ControlLoop core;
};

template <class Client>
void TransparentPairs<Client>::StopAll() {
  TryEachThenThrowFirst(num_pairs, [this](std::size_t i) { clients[i]->Stop(); });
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

template <class Client>
void TransparentPairs<Client>::TearDown(const std::string& tag) noexcept {
  for (std::size_t i = 0; i < num_pairs; ++i) {
    try {
      clients[i]->Stop();
    } catch (...) {
      LogTeardownFailure(tag, std::current_exception());
    }
  }
  spdlog::info("{} Teleoperation control loop has stopped", OpTag(cls_, "Stop"));
  try {
    if (core.loop.running()) core.loop.Stop();
  } catch (...) {
    LogTeardownFailure(tag, std::current_exception());
  }
  LogExitLine();
  core.loop.Reset();
}

}  // namespace detail
}  // namespace vyt
}  // namespace korvel
