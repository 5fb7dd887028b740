// What the LAN controllers (joint, Cartesian, device) share around their
// 1 ms steps, written once: the construction over a whitelist, the flags and
// the one failure policy of their steps (a failing step halts the loop and
// is logged once until Init or Start arms it again), the end of Init and
// Start, the halt of a robot whose samples stopped, and the test seam's
// common part (internal header).
#pragma once

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vyt/detail/controller_frame.h"
#include "vyt_client/frame_queries.h"
#include "vyt_client/network_config.h"

namespace korvel {
namespace vyt {
namespace detail {

// A controller's construction: the banner, the whitelist checked, then
// connect(tag, level) connecting the robots (it sets `level` to err while a
// robot client comes up and restores it). A failure is re-tagged with the
// class tag "[korvel::vyt::<cls>]"; on success "<tag> Connected to all
// robots".
template <class Connect>
void ConnectController(const char* cls, const std::vector<std::string>& whitelist, Connect&& connect) {
  LogBanner();
  const std::string tag = ClassTag(cls);
  LogLevelGuard level;
  Translate(tag, kTranslateAll, [&] {
    korvel::vyt_client::validateNetworkConfig(whitelist);
    connect(tag, level);
  });
  spdlog::info("{} Connected to all robots", tag);
}

// Both robots of every pair, in pair order.
inline std::vector<RobotPtr> BothOfEveryPair(const std::vector<RobotPair>& pairs) {
  std::vector<RobotPtr> out;
  for (const auto& p : pairs) {
    out.push_back(p.first);
    out.push_back(p.second);
  }
  return out;
}

// The flags of a pair that both the caller's thread and the pair's step use.
struct PairFlags {
  std::atomic<bool> activated{false};
  std::atomic<bool> synced{false};
};

// True when every pair (each a pointer to a PairFlags) is synced.
template <class Pairs>
bool AllSynced(const Pairs& pairs) {
  for (const auto& p : pairs) {
    if (!p->synced.load()) return false;
  }
  return true;
}

// Start refuses pairs whose pose was not synced: std::logic_error "<tag>
// Pose of robot pair [i] has not been synced yet" for the first such pair.
template <class Pairs>
void CheckAllSynced(const std::string& tag, const Pairs& pairs) {
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (!pairs[i]->synced.load()) {
      throw std::logic_error(tag + " Pose of robot pair [" + std::to_string(i) + "] has not been synced yet");
    }
  }
}

// The failure of a step that finds a robot's samples stopped: "[korvel::vyt::
// <cls>] Robot [<sn>] sent no state for <ms> ms, teleoperation of <unit>
// [<idx>] halted; please reinitialize and start again." (built only then,
// once per halt; `unit` is "pair" or "robot").
std::string StaleHaltText(const char* cls, const std::string& sn, int64_t age_ns, const char* unit,
                          std::size_t idx);

// The loop of a LAN controller: its flags, the failure policy of its steps
// (StepGuard), its timing, the test seam's cycle hook and its tasks. Held by
// the controller's implementation as its last member, so that it goes first:
// no step runs once the members the steps use go.
struct LanLoop {
  std::atomic<bool> initialized{false};
  std::atomic<bool> started{false};
  // Raised by Arm (Init, Start): a step that sees a new value forgets what it
  // watched (sample ages, episodes) before it acts.
  std::atomic<uint32_t> arm_generation{0};
  StepGuard guard;
  FrameTiming timing;  // the test seam changes it
  void (*cycle_hook)(bool) = nullptr;
  TaskLoop loop;

  // One step on the calling thread under the failure policy.
  template <class Step>
  void Guarded(Step&& step) {
    guard.Run(std::forward<Step>(step), initialized, started);
  }
  // One scheduled cycle of task i: the hook around the guarded step, then
  // the task's statistics.
  template <class Step>
  void Cycle(std::size_t i, Step&& step) {
    if (cycle_hook) cycle_hook(true);
    Guarded(std::forward<Step>(step));
    if (cycle_hook) cycle_hook(false);
    loop.PublishStats(i);
  }
  // The next failure is logged again; the steps start their watches afresh.
  void Arm() {
    guard.Rearm();
    arm_generation.fetch_add(1);
  }
  // The start of Init (see LogStopBeforeReinit): a running teleoperation is
  // logged once and stopped by `stop` (the controller's Stop) before the
  // robots are brought up again. A loop that halted on a failing step is no
  // longer running: it is left as it is.
  template <class StopAll>
  void StopBeforeReinit(const std::string& tag, StopAll&& stop) {
    if (!started.load()) return;
    LogStopBeforeReinit(tag);
    stop();
  }
  // The query stopped(idx) of the LAN controllers: true while no
  // teleoperation runs (before Start, after Stop or Init, and once a failing
  // step halted the loop: the steps of every pair or robot end together);
  // false from Start on. `idx` counts pairs (robots for the device
  // controller) and is checked with the class's index text.
  bool Stopped(const char* cls, uint32_t idx, std::size_t count) const {
    CheckIndex(OpTag(cls, "stopped"), idx, count);
    return !started.load();
  }
  // The end of Init: armed, initialized, "<tag> Initialization sequence
  // complete".
  void CompleteInit(const std::string& tag) {
    Arm();
    initialized.store(true);
    spdlog::info("{} Initialization sequence complete", tag);
  }
  // The start of Start of the Cartesian and device controllers: a running
  // loop is refused untouched (starting again would switch the robots' mode
  // and replace the loop under them), then one not initialized.
  void CheckStartable(const std::string& tag) const {
    if (started.load()) {
      throw std::logic_error(tag +
                             " Teleoperation control loop has already started; call Stop before starting it again");
    }
    if (!initialized.load()) throw std::logic_error(tag + kNotInitialized);
  }
  // The end of Start of the Cartesian and device controllers, after
  // loop.Create: the tasks of `count` pairs or robots running body(i),
  // armed, started with `started` raised, the log level the caller had,
  // "<tag> Teleoperation control loop has started".
  template <class Body>
  void StartTasks(std::size_t count, Body&& body, LogLevelGuard& level, const std::string& tag) {
    loop.AddPairTasks(count, std::forward<Body>(body));
    Arm();
    StartRaised(loop, started);
    level.Restore();
    spdlog::info("{} Teleoperation control loop has started", tag);
  }
  // Whether the step whose arming was `armed` is armed anew (and takes the
  // new arming).
  bool Rearmed(uint32_t& armed) const {
    const uint32_t generation = arm_generation.load();
    if (armed == generation) return false;
    armed = generation;
    return true;
  }
};

template <class Controller>
struct TestSeam;

// The test seam's part that every LAN controller has, over its LanLoop
// (TestSeam<Controller>::Loop).
template <class Controller>
struct LanSeam {
  static void SetTiming(Controller& c, const FrameTiming& timing) { Of(c).timing = timing; }
  static std::vector<TaskStatsSnapshot> TaskStats(const Controller& c) { return Of(c).loop.Stats(); }
  static bool Initialized(const Controller& c) { return Of(c).initialized.load(); }
  static bool Started(const Controller& c) { return Of(c).started.load(); }
  static uint64_t StepFailures(const Controller& c) { return Of(c).guard.failures(); }
  static bool LoopRunning(const Controller& c) { return Of(c).loop.running(); }
  // Called with true just before and false just after every scheduled step
  // (on the task thread); nullptr for none. Set before Start.
  static void SetCycleHook(Controller& c, void (*hook)(bool begin)) { Of(c).cycle_hook = hook; }

 private:
  static LanLoop& Of(const Controller& c) { return TestSeam<Controller>::Loop(c); }
};

}  // namespace detail
}  // namespace vyt
}  // namespace korvel
