// The real-time priority of the DDS library's receive threads that carry the
// 1 ms streams.
//
// A sample of a 1 ms stream reaches its reader on one of the library's
// receive threads, which the library starts at ordinary priority and offers
// no setting for. Left there, ordinary load on the host (compiles, other
// programs) delays the sample by tens of ms before the 1 ms step, which runs
// at real-time priority, can see it: the step then takes a healthy robot for
// a silent one. So a reader of the real-time profile raises the thread that
// delivers its samples, on its first delivery, to SCHED_FIFO
// kRealtimeReceivePriority: below the 1 ms loops (SCHED_FIFO 98 and down,
// their timer 99), above every ordinary thread.
//
// A reader whose writer is in the same process is called on the writer's
// thread (the library's intraprocess delivery): that thread is a caller's
// or a robot loop's, not the library's, and is left as it is (the reader
// looks at the sample's writer first). Raised, a caller's thread that works
// for long (a test's main thread, a program's) would starve every ordinary
// thread of a small host, and the threads it starts would inherit the
// priority.
//
// The process must be allowed to (root, or an RLIMIT_RTPRIO of at least the
// priority). When it is not, the thread stays at ordinary priority and the
// process says so once on standard error:
//   "korvel: a DDS receive thread of the 1 ms streams runs at ordinary
//    priority: SCHED_FIFO <p> was refused (<reason>); load on this host can
//    delay its samples"
#pragma once

namespace korvel {
namespace middleware2 {

constexpr int kRealtimeReceivePriority = 80;

// Raises the calling thread to SCHED_FIFO `priority`, once per thread (later
// calls on the same thread return at once). A thread already at a
// real-time priority at least as high is left as it is. Returns whether the
// thread runs at real-time priority. Never throws; no allocation after a
// thread's first call.
bool RaiseThisThreadOnce(int priority) noexcept;

}  // namespace middleware2
}  // namespace korvel
