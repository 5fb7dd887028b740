// The one owner of a controller's 1 ms loop, below both the teleoperation
// controllers (korvel::vyt) and the transparent clients (korvel::vyt_client)
// (internal header). A controller hands the owner its step, as
// update(time, period) is handed to a control manager: the owner holds the
// flags (initialized, started, the arm generation), the one failure policy of
// the steps (StepGuard: a failing step halts what it drives and is told once
// until Init or Start arms it again; the unwinding of a cancelled task
// thread passes), the settings (timing and bounds), the test seam's cycle
// hook, the tasks, Start (tasks created, armed, `started` raised before the
// first step) and Stop. A step reads every robot into its input record,
// computes, and writes; a robot whose samples stopped halts it through
// ThrowStaleHalt, whose text and cause line are written once, in
// fault_guards.h.
//
// The transparent controllers run one pair per task with flags of its own:
// each pair's client holds a LoopFlags (the same flags, arming and guard)
// and runs its step under it; the controller's ControlLoop owns the tasks.
#pragma once

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vyt_client/controller_frame.h"
#include "vyt_client/fault_guards.h"
#include "zum/realtime.h"
#include "zum/robot.h"

namespace korvel {
namespace vyt_client {
namespace frame {

// ---------------------------------------------------------------------------
// The halt of a robot whose samples stopped

// The failure of a step that finds a robot's samples stopped. what() is the
// halt text, "<tag> Robot [<sn>] sent no state for <ms> ms, teleoperation of
// <halted> halted; please reinitialize and start again." (`halted` e.g.
// "pair [0]", "robot [1]", "pair [SN-1]-[SN-2]"; empty: "..., teleoperation
// halted; ..."); cause() is the second line that tells where the time went
// (StaleCauseText). Both are built only at the halt.
class StaleHalt : public std::runtime_error {
 public:
  StaleHalt(const std::string& halt_text, std::string cause_text)
      : std::runtime_error(halt_text), cause_(std::move(cause_text)) {}
  const std::string& cause() const noexcept { return cause_; }

 private:
  std::string cause_;
};

std::string StaleHaltText(const std::string& tag, const std::string& sn, int64_t age_ns, const std::string& halted);

// Throws the StaleHalt of robot `sn` (the watch that found it stale and the
// step's last read of it).
[[noreturn]] void ThrowStaleHalt(const std::string& tag, const std::string& sn, const SampleAgeWatch& watch,
                                 const korvel::zum::RtRobotStates& rt, const std::string& halted);

// The halt's two lines: the halt text at err, then its cause at warn.
void LogStaleHalt(const StaleHalt& halt);

// ---------------------------------------------------------------------------
// The halt of a robot whose late-command reports reached the limit

// The failure of a step whose streaming call found the robot's late-command
// reports at its client's limit (korvel::zum::TimelinessLimitReached),
// reported as a StaleHalt is: what() is "<tag> Robot [<sn>] Timeliness
// failure counter has reached limit, teleoperation of <halted> halted; please
// reinitialize and start again." (`halted` as in StaleHaltText), cause() the
// line that tells what the robot reported and how the commands went
// (TimelinessCauseText). Built only at the halt.
class TimelinessHalt : public StaleHalt {
 public:
  using StaleHalt::StaleHalt;
};

std::string TimelinessHaltText(const std::string& tag, const std::string& sn, const std::string& halted);

// "<tag> Robot [<sn>] halt cause: late-command reports from the robot: <n> in
// <s> s, the last <l> ms before this step (limit <L>; one report: 1% of its
// commands late within 2 s); <k> commands streamed to it in this episode, at
// most <g> ms apart (the longest gap ended <e> ms before this step); last
// command write returned <r> ms before this step and took <w> ms (longest of
// the last writes: <m> ms)". `rt` is a read of the robot (its command
// writes), `now_ns` the step's time (CLOCK_MONOTONIC).
std::string TimelinessCauseText(const std::string& tag, const std::string& sn,
                                const korvel::zum::TimelinessLimitReached::Figures& figures,
                                const korvel::zum::RtRobotStates& rt, int64_t now_ns);

// ---------------------------------------------------------------------------
// Settings

// What a controller's loop takes from outside: its timing and its bounds.
// The product's values by default; only the controllers' internal test seam
// gives another record, whole, at construction or before Start. (The
// default stale-sample bound is DefaultStaleSampleBoundNs(): a program run
// whole by a test, which builds its controllers itself, gets a longer one
// from the test before it starts.)
struct LoopSettings {
  LoopSettings() = default;
  // A timing alone keeps the product's bounds.
  LoopSettings(const FrameTiming& timing_, int64_t stale_sample_bound_ns_ = DefaultStaleSampleBoundNs(),
               int64_t peer_stall_bound_ns_ = 0)
      : timing(timing_), stale_sample_bound_ns(stale_sample_bound_ns_), peer_stall_bound_ns(peer_stall_bound_ns_) {}

  FrameTiming timing;
  // How long a robot's samples may stop before the step halts.
  int64_t stale_sample_bound_ns = DefaultStaleSampleBoundNs();
  // The transparent LAN pairs: the follower's bound where it differs from
  // the leader's (a test that takes one robot away watches the other with a
  // bound no busy host reaches); 0: stale_sample_bound_ns.
  int64_t follower_stale_sample_bound_ns = 0;
  // The WAN controllers: how long the peer's messages may stop before the
  // robot holds; 0 keeps the controller's own bound.
  int64_t peer_stall_bound_ns = 0;
};

// ---------------------------------------------------------------------------
// The loop owner

// The flags of what one step drives (a controller, or one transparent
// pair), its arming and its guard.
struct LoopFlags {
  std::atomic<bool> initialized{false};
  std::atomic<bool> started{false};
  // Raised by Arm (Init, Start): a step that sees a new value forgets what it
  // watched (sample ages, episodes) before it acts.
  std::atomic<uint32_t> arm_generation{0};
  StepGuard guard;

  // A robot the steps stream to, and what halts with it ("pair [0]", ...;
  // see StaleHaltText).
  struct Driven {
    korvel::zum::Robot* robot = nullptr;
    std::string halted;
  };
  // Once, before the first arming: the tag of the steps' halt lines and the
  // robots they stream to (which outlive this record).
  void Drive(std::string tag, const std::vector<Driven>& robots) {
    tag_ = std::move(tag);
    driven_.clear();
    for (const auto& d : robots) driven_.push_back({d.robot, d.robot->info().serial_number, d.halted});
  }

  // One step on the calling thread under the failure policy; true when it
  // failed (and halted what it drives). `report` as StepGuard::Run's. A
  // streaming call that finds its robot's late-command reports at the limit
  // fails the step as a TimelinessHalt of that robot.
  template <class Step>
  bool Guarded(Step&& step) {
    return Guarded(std::forward<Step>(step), &StepGuard::ReportFailure);
  }
  template <class Step, class Report>
  bool Guarded(Step&& step, Report&& report) {
    const uint64_t before = guard.failures();
    guard.Run(
        [this, &step] {
          try {
            step();
          } catch (const korvel::zum::TimelinessLimitReached& limit) {
            ThrowTimelinessHalt(limit);
          }
        },
        initialized, started, std::forward<Report>(report));
    return guard.failures() != before;
  }
  // The next failure is told again; the steps start their watches afresh;
  // the robots begin a fresh count of late-command reports, so that what
  // they reported while nothing was streamed to them (a halted or stopped
  // teleoperation, the time between Init and Start) fails no step of the
  // episode that begins.
  void Arm() {
    for (const auto& d : driven_) d.robot->ResetTimelinessFailures();
    guard.Rearm();
    arm_generation.fetch_add(1);
  }
  // Whether the step whose arming was `armed` is armed anew (and takes the
  // new arming).
  bool Rearmed(uint32_t& armed) const {
    const uint32_t generation = arm_generation.load();
    if (armed == generation) return false;
    armed = generation;
    return true;
  }
  // The end of Init: armed, initialized, "<tag> Initialization sequence
  // complete".
  void CompleteInit(const std::string& tag) {
    Arm();
    initialized.store(true);
    spdlog::info("{} Initialization sequence complete", tag);
  }

 private:
  struct DrivenRobot {
    korvel::zum::Robot* robot;
    std::string sn;
    std::string halted;
  };
  // Throws the TimelinessHalt of the robot `limit` names (its read taken
  // now, for its command writes).
  [[noreturn]] void ThrowTimelinessHalt(const korvel::zum::TimelinessLimitReached& limit) const;
  std::string tag_;
  std::vector<DrivenRobot> driven_;
};

// Held by the controller's implementation as its last member, so that it
// goes first: no step runs once the members the steps use go.
struct ControlLoop : LoopFlags {
  LoopSettings settings;  // the test seam changes it
  void (*cycle_hook)(bool) = nullptr;
  TaskLoop loop;

  // One scheduled cycle of task i: the hook around the guarded step, then
  // the task's statistics, then after(t0, t1) with the step's start and end
  // (std::chrono::steady_clock) for a cycle recorder. True when the step
  // failed. `report` as StepGuard::Run's.
  template <class Step, class After, class Report>
  bool Cycle(std::size_t i, Step&& step, After&& after, Report&& report) {
    if (cycle_hook) cycle_hook(true);
    const auto t0 = std::chrono::steady_clock::now();
    const bool failed = Guarded(std::forward<Step>(step), std::forward<Report>(report));
    const auto t1 = std::chrono::steady_clock::now();
    if (cycle_hook) cycle_hook(false);
    loop.PublishStats(i);
    after(t0, t1);
    return failed;
  }
  template <class Step, class After>
  bool Cycle(std::size_t i, Step&& step, After&& after) {
    return Cycle(i, std::forward<Step>(step), std::forward<After>(after), &StepGuard::ReportFailure);
  }
  template <class Step>
  bool Cycle(std::size_t i, Step&& step) {
    return Cycle(i, std::forward<Step>(step),
                 [](std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point) {});
  }
  // The loop's part of Start, after the robots were prepared: a new loop
  // (any earlier one ended), its tasks added by add_tasks(loop), armed, and
  // started with `started` raised before its first step (a first step that
  // fails clears it; lowered again when the loop does not start). An
  // interrupt before the loop is made ends Start here.
  template <class AddTasks>
  void Launch(AddTasks&& add_tasks) {
    korvel::vyt_client::ThrowIfInterrupted();
    loop.Create(settings.timing.loop);
    korvel::vyt_client::ThrowIfInterrupted();
    add_tasks(loop);
    Arm();
    started.store(true);
    try {
      loop.Start();
    } catch (...) {
      started.store(false);
      throw;
    }
  }
  // Launch with one task per pair (or robot) running body(i) (see
  // TaskLoop::AddPairTasks).
  template <class Body>
  void LaunchPairTasks(std::size_t count, Body&& body) {
    Launch([&](TaskLoop& l) { l.AddPairTasks(count, std::forward<Body>(body)); });
  }
  // Stop: the flags lowered (the steps return at once), then every robot
  // stopped and the loop ended (StopRobotsThenLoop: each tried, the first
  // failure thrown).
  void Stop(const std::vector<RobotPtr>& robots) {
    started.store(false);
    initialized.store(false);
    StopRobotsThenLoop(robots, loop);
  }
};

}  // namespace frame
}  // namespace vyt_client
}  // namespace korvel
