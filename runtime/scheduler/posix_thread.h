// One POSIX thread that runs a function under real-time conditions: it first
// takes its scheduling policy and priority, then its CPU, then locks all of
// the process's memory, and runs the function only when all three succeeded.
// The creator learns the outcome before `create` returns.
#pragma once

#include <pthread.h>

#include <functional>
#include <future>
#include <string>

#include "runtime/base/qel_state.h"

namespace korvel {
namespace scheduler {

class PosixThread {
 public:
  struct Attr {
    std::string name;      // used for the task's semaphore and statistics
    int priority = 1;      // 0: SCHED_OTHER; otherwise a SCHED_FIFO priority
    int cpuAffinity = -1;  // -1: no pinning; otherwise the one CPU to run on
  };

  explicit PosixThread(const Attr& attr);
  virtual ~PosixThread();

  PosixThread(const PosixThread&) = delete;
  PosixThread& operator=(const PosixThread&) = delete;

  // What keeps a thread of this process from being set up, as the end of a
  // set-up failure's text (": ...", causes joined by ";"; empty when nothing
  // was refused): `priority` (SCHED_FIFO) and `cpu` (-1: none), tried by a
  // short-lived thread, and the memory lock, as the last `create` called on
  // this thread found it (not tried here: a lock that succeeded would stay).
  static std::string Obstacle(int priority, int cpu);

  // Starts the thread and waits until it has applied its priority, CPU and
  // memory lock. OK: the thread runs `entry`. FAULT: it ends by itself.
  // A previous thread of this object that was not joined yet is joined first.
  QelSt create(std::function<QelSt()> entry);
  // Deferred cancellation (pthread_cancel); a failure is only a warning.
  QelSt cancel();
  // Waits for the thread to end.
  QelSt join();
  // Waits at most `timeoutSec` seconds for the thread to end: OK once it has
  // been joined, WARNING if it is still running (nothing is printed then),
  // FAULT if the join failed.
  QelSt joinFor(double timeoutSec);
  QelSt detach();

  // True between a successful `create` and the `join` or `detach` of that thread.
  bool joinable() const { return m_joinable; }
  pthread_t nativeHandle() const { return m_tid; }
  const Attr& attr() const { return m_attr; }

  // Act on the calling thread.
  static QelSt setPriority(int priority);
  static QelSt setCpuAffinity(int cpu);
  // On failure `error`, when given, receives mlockall's errno.
  static QelSt lockStack(int* error = nullptr);
  static void* threadEntryWrapper(void* params);

 protected:
  pthread_t m_tid{};
  Attr m_attr;
  std::function<QelSt()> m_entry;

 private:
  bool m_joinable = false;
};

// Start-up handshake between `create` and the new thread.
struct EntryParams {
  PosixThread* thread = nullptr;
  QelSt status = _MakeQelState(QelGeneralState::OK);
  std::string message;
  int lockErrno = 0;  // mlockall's errno when the memory lock was refused
  std::promise<bool> promise;
  std::future<bool> future;
};

}  // namespace scheduler
}  // namespace korvel
