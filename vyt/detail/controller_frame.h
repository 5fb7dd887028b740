// The controllers' view of the frame shared with the transparent clients
// (vyt_client/controller_frame.h): its names, reachable as
// korvel::vyt::detail::..., and the controllers' own start-up banner and exit
// line (internal header).
#pragma once

#include "vyt_client/control_loop.h"
#include "vyt_client/controller_frame.h"

namespace korvel {
namespace vyt {
namespace detail {

using namespace korvel::vyt_client::frame;

// Start-up banner (three info lines with the kit version) and exit line.
void LogBanner();
void LogExitLine();

// The one rule of every controller for Init on a running teleoperation: it
// is stopped first as Stop does (every robot of the controller, or of the
// pair InitWithIdx names, back to IDLE; the loop's steps end), then Init
// runs as usual, so that the controller is as after Stop and Init (Start,
// and SyncPose where the controller has it, needed again). This is the warn
// line, written once before the stop: "<tag> Teleoperation is running:
// stopping it and its robots before re-initialising; Start is needed again".
void LogStopBeforeReinit(const std::string& tag);

// SyncPose moves the robots by primitives, which a robot takes only out of
// its real-time mode: while teleoperation runs it is refused before any
// robot is asked, with what to do instead (Stop leaves the controller
// uninitialised, so SyncPose then needs Init again).
constexpr const char* kRunningStopFirst = " Teleoperation control loop is running, please call Stop, then Init";
inline void RefuseWhileRunning(const ControlLoop& core, const std::string& tag) {
  if (core.started.load()) throw std::logic_error(tag + kRunningStopFirst);
}

// A controller's destructor: a loop that still runs is stopped before
// anything else goes; the robots it drove are then taken out of their
// real-time mode (IDLE), so that none is left with its command stream
// frozen; no task thread remains; then the exit line.
inline void TearDownController(const std::vector<RobotPtr>& robots, TaskLoop& loop, const std::string& tag) noexcept {
  const bool was_running = loop.running();
  TeardownForDestruction(robots, loop, was_running, tag);
  loop.Reset();
  LogExitLine();
}

}  // namespace detail
}  // namespace vyt
}  // namespace korvel
