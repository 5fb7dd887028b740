// Interrupting the long waits of a caller's thread. Constructing a robot
// client (korvel::zum::Robot) and the teleoperation controllers' Init,
// SyncPose and Start wait on the caller's thread for seconds; a host program
// (the Python module, or a C++ program of its own) installs one check for a
// pending interrupt (Ctrl-C), and every such wait, down to the scheduler's
// own, runs it between short sleeps. Installed with the robot client's
// headers: a program that uses the robot client alone installs its check
// here and catches Interrupted.
#pragma once

#include <chrono>

namespace korvel {
namespace base {

// True when the caller asked to stop waiting. Runs on the waiting thread.
using InterruptCheck = bool (*)();

// Installs the process-wide check (nullptr: none, the default).
void SetInterruptCheck(InterruptCheck check) noexcept;

// Thrown by the waits when the check fired. Deliberately not a
// std::exception: the re-tagging and logging blocks that catch those let it
// pass, up to the host that turns it into the caller's own interrupt.
struct Interrupted {};

// Throws Interrupted when the installed check fires.
void ThrowIfInterrupted();

// Sleeps `d`, running the check before, at least every 20 ms, and after.
void SleepInterruptible(std::chrono::nanoseconds d);

}  // namespace base
}  // namespace korvel
