// The real-time priority of the DDS library's threads that carry the 1 ms
// streams.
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
// thread (the library's intraprocess delivery): that thread is raised then,
// and threads it starts later inherit the priority. The robots and the WAN
// peers are other processes; only tests with an in-process simulated robot
// take that path.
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

// While it lives, the calling thread runs at SCHED_FIFO `priority` (unless it
// already runs at a real-time priority at least as high); its scheduling is
// put back when it goes. Threads started meanwhile inherit the priority:
// POSIX threads take their creator's scheduling unless told otherwise, and
// the DDS library starts its own with default attributes. A real-time
// participant is created under it, so that all of its threads run at
// kRealtimeReceivePriority from their start: the receive threads, and the
// event thread, which sends the participant's discovery traffic through the
// same send resources (and locks) as the 1 ms writes. Left at ordinary
// priority, a loaded host preempts that thread while it holds such a lock,
// and a 1 ms write or delivery waits on it for tens of ms. A refusal is said
// once on standard error, as by RaiseThisThreadOnce.
class InheritedRealtimePriority {
 public:
  explicit InheritedRealtimePriority(int priority) noexcept;
  ~InheritedRealtimePriority();
  InheritedRealtimePriority(const InheritedRealtimePriority&) = delete;
  InheritedRealtimePriority& operator=(const InheritedRealtimePriority&) = delete;

 private:
  int policy_ = 0;
  int priority_ = 0;
  bool changed_ = false;
};

// Raises the calling thread to SCHED_FIFO `priority`, once per thread (later
// calls on the same thread return at once). A thread already at a
// real-time priority at least as high is left as it is. Returns whether the
// thread runs at real-time priority. Never throws; no allocation after a
// thread's first call.
bool RaiseThisThreadOnce(int priority) noexcept;

}  // namespace middleware2
}  // namespace korvel
