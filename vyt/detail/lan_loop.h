// What the LAN controllers (joint, Cartesian, device) share around their
// 1 ms steps, written once: the construction over a whitelist, the pair
// flags, the checks and the end of Start over their loop owner
// (vyt_client/control_loop.h), and the test seam's common part over that
// owner (internal header).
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
#include "vyt_client/control_loop.h"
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

// What the steps of a pair controller drive (LoopFlags::Drive): both robots
// of pair i, halting "pair [i]".
inline void DrivePairs(ControlLoop& core, const char* cls, const std::vector<RobotPair>& pairs) {
  std::vector<LoopFlags::Driven> driven;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::string halted = "pair [" + std::to_string(i) + "]";
    driven.push_back({pairs[i].first.get(), halted});
    driven.push_back({pairs[i].second.get(), halted});
  }
  core.Drive(ClassTag(cls), driven);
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

// The loop of a LAN controller is the one loop owner (vyt_client/
// control_loop.h); the LAN controllers add the queries and checks below.

// The start of Init (see LogStopBeforeReinit): a running teleoperation is
// logged once and stopped by `stop` (the controller's Stop) before the
// robots are brought up again. A loop that halted on a failing step is no
// longer running: it is left as it is.
template <class StopAll>
void StopBeforeReinit(const ControlLoop& core, const std::string& tag, StopAll&& stop) {
  if (!core.started.load()) return;
  LogStopBeforeReinit(tag);
  stop();
}

// The query stopped(idx) of the LAN controllers: true while no
// teleoperation runs (before Start, after Stop or Init, and once a failing
// step halted the loop: the steps of every pair or robot end together);
// false from Start on. `idx` counts pairs (robots for the device
// controller) and is checked with the class's index text.
inline bool Stopped(const ControlLoop& core, const char* cls, uint32_t idx, std::size_t count) {
  CheckIndex(OpTag(cls, "stopped"), idx, count);
  return !core.started.load();
}

// The start of Start of the LAN controllers: a running loop is refused
// untouched (starting again would switch the robots' mode and replace the
// loop under them) with `running_text` after the tag, then one not
// initialized.
inline void CheckStartable(const ControlLoop& core, const std::string& tag, const char* running_text) {
  if (core.started.load()) throw std::logic_error(tag + running_text);
  if (!core.initialized.load()) throw std::logic_error(tag + kNotInitialized);
}
constexpr const char* kAlreadyStartedStop =
    " Teleoperation control loop has already started; call Stop before starting it again";

// The whole of Start of a LAN controller after its checks: prepare() (the
// robots' modes and impedances), then the loop (ControlLoop::Launch) with
// the tasks add_tasks(loop) adds (after the old loop ended). Interrupted
// (Ctrl-C) or failed (the scheduler refused, a request of prepare() failed),
// the loop ends and `robots` are stopped (IDLE) before the interrupt or the
// failure goes on unchanged (StartOrUndo). Then the log level the caller had
// and "<tag> Teleoperation control loop has started".
template <class Prepare, class AddTasks>
void StartLanLoop(ControlLoop& core, const std::string& tag, const std::vector<RobotPtr>& robots,
                  LogLevelGuard& level, Prepare&& prepare, AddTasks&& add_tasks) {
  StartOrUndo(core.loop, core.started, robots, [&] {
    prepare();
    core.Launch(std::forward<AddTasks>(add_tasks));
  });
  level.Restore();
  spdlog::info("{} Teleoperation control loop has started", tag);
}

template <class Controller>
struct TestSeam;

// The test seam's part that every controller on the loop owner has
// (TestSeam<Controller>::Loop gives its ControlLoop).
template <class Controller>
struct LoopSeam {
  // The controller's timing and bounds, one record (see LoopSettings); before
  // Init (the timing) and Start (the bounds: the steps take them when Start
  // arms them).
  static void Configure(Controller& c, const LoopSettings& settings) { Of(c).settings = settings; }
  static const LoopSettings& Settings(const Controller& c) { return Of(c).settings; }
  static std::vector<TaskStatsSnapshot> TaskStats(const Controller& c) { return Of(c).loop.Stats(); }
  static bool Initialized(const Controller& c) { return Of(c).initialized.load(); }
  static bool Started(const Controller& c) { return Of(c).started.load(); }
  static uint64_t StepFailures(const Controller& c) { return Of(c).guard.failures(); }
  static bool LoopRunning(const Controller& c) { return Of(c).loop.running(); }
  // Called with true just before and false just after every scheduled step
  // (on the task thread); nullptr for none. Set before Start.
  static void SetCycleHook(Controller& c, void (*hook)(bool begin)) { Of(c).cycle_hook = hook; }

 private:
  static ControlLoop& Of(const Controller& c) { return TestSeam<Controller>::Loop(c); }
};

}  // namespace detail
}  // namespace vyt
}  // namespace korvel
