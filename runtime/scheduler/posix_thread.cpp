/*
 * Runs a caller's function on a POSIX thread that first sets its own priority, CPU affinity and
 * memory locking. The creating thread waits for the outcome of that set-up, so a successful
 * create() means the settings were applied, not that the function has finished. A flag records
 * whether the handle may still be passed to pthread calls. After a failed start, a separate
 * diagnosis retries the settings on a throwaway thread and words the reasons.
 */
#include "runtime/scheduler/posix_thread.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>

#include "runtime/base/log.h"
#include "runtime/scheduler/general_states.h"

namespace korvel {
namespace scheduler {

namespace log = korvel::base::log;

namespace {
using detail::Ok;
using detail::Fault;

// mlockall's errno when the last `create` called on this thread started a
// thread that could not lock the process's memory; 0 otherwise. Read by
// Obstacle, which a failed set-up calls on the same thread right after.
thread_local int t_lastLockErrno = 0;

// "65536 bytes" or "unlimited".
std::string MemlockLimit() {
  // The soft limit is the one the kernel enforces.
  rlimit limit{};
  if (::getrlimit(RLIMIT_MEMLOCK, &limit) != 0) return "unknown";
  if (limit.rlim_cur == RLIM_INFINITY) return "unlimited";
  return std::to_string(static_cast<unsigned long long>(limit.rlim_cur)) + " bytes";
}
}  // namespace

PosixThread::PosixThread(const Attr& attr) : m_attr(attr) {}

// Neither joins nor cancels. A running thread calls `m_entry` inside this object, so it has to end
// before the object does.
PosixThread::~PosixThread() {}

QelSt PosixThread::create(std::function<QelSt()> entry) {
  t_lastLockErrno = 0;
  if (!entry) {
    log::error("[korvel::Scheduler] User thread entry is nullptr");
    return Fault();
  }
  // A previous thread of this object that was never joined is joined first,
  // so that its handle is not lost and it no longer calls `m_entry`.
  if (m_joinable) join();
  m_entry = std::move(entry);

  // Lives on this stack while the new thread holds a pointer to it; the wait below keeps it alive
  // until the set-up is reported.
  EntryParams params;
  params.thread = this;
  params.status = Ok();
  params.future = params.promise.get_future();

  pthread_t tid;
  if (::pthread_create(&tid, nullptr, &PosixThread::threadEntryWrapper, &params) != 0) {
    log::error("[korvel::Scheduler] Failed to create task thread");
    return Fault();
  }
  m_tid = tid;
  m_joinable = true;
  params.future.wait();
  // The errno travels through `params` because the new thread has its own copy of the thread_local
  // variable.
  t_lastLockErrno = params.lockErrno;
  if (_IsQelOk(params.status)) return Ok();
  // The new thread ends right after its report; reap it here so that a
  // failed start leaves nothing behind.
  join();
  log::error(params.message);
  return Fault();
}

// A handle that was never created, or was already joined or detached, must not
// reach pthread_* (undefined behaviour); it is reported as ESRCH instead.
QelSt PosixThread::cancel() {
  // Cancelling is only a request: the handle stays joinable and still needs a join. A failure is
  // logged, yet the result is Ok.
  const int rc = m_joinable ? ::pthread_cancel(m_tid) : ESRCH;
  if (rc != 0) log::warn("[korvel::Scheduler] Failed to cancel pthread: {}", std::string(std::strerror(rc)));
  return Ok();
}

QelSt PosixThread::join() {
  const int rc = m_joinable ? ::pthread_join(m_tid, nullptr) : ESRCH;
  if (rc != 0) {
    log::error("[korvel::Scheduler] Failed to join pthread: {}", std::string(std::strerror(rc)));
    return Fault();
  }
  m_joinable = false;
  return Ok();
}

QelSt PosixThread::joinFor(double timeoutSec) {
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  // pthread_clockjoin_np takes an absolute time, so the timeout is added to now. Rounding down
  // keeps the fraction non-negative even for a negative timeout.
  const double whole = std::floor(timeoutSec);
  deadline.tv_sec += static_cast<time_t>(whole);
  deadline.tv_nsec += static_cast<long>((timeoutSec - whole) * 1e9);
  // Both nanosecond parts are below one second, so one carry is enough: 10.5 s plus 1.75 s gives
  // 11 s and 1250000000 ns, which becomes 12.25 s.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc = ESRCH;
  if (m_joinable) do {
    rc = ::pthread_clockjoin_np(m_tid, nullptr, CLOCK_MONOTONIC, &deadline);
  } while (rc == EINTR);
  // A timeout is neither Ok nor a failure by _IsQelFailure. The handle stays joinable, so the
  // caller may wait again.
  if (rc == ETIMEDOUT) return _MakeQelState(QelGeneralState::WARNING);
  if (rc != 0) {
    log::error("[korvel::Scheduler] Failed to join pthread: {}", std::string(std::strerror(rc)));
    return Fault();
  }
  m_joinable = false;
  return Ok();
}

QelSt PosixThread::detach() {
  const int rc = m_joinable ? ::pthread_detach(m_tid) : ESRCH;
  if (rc != 0) {
    log::error("[korvel::Scheduler] Failed to detach pthread: {}", std::string(std::strerror(rc)));
    return Fault();
  }
  // Later calls to cancel, join or detach now report ESRCH instead of using a handle that was
  // given up.
  m_joinable = false;
  return Ok();
}

// Tries the settings on a separate thread so that the caller's own scheduling stays untouched.
// Both are tried even if the first fails, so one text can name several reasons; it is empty when
// none is found and otherwise starts with a colon, ready to be appended to a message.
std::string PosixThread::Obstacle(int priority, int cpu) {
  int priority_rc = 0, cpu_rc = 0;
  std::string allowed;
  std::thread probe;
  try {
    probe = std::thread([&] {
      sched_param param{};
      param.sched_priority = priority;
      priority_rc = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
      cpu_set_t set;
      CPU_ZERO(&set);
      // Read before pinning, while the set still shows the CPUs the thread inherited.
      if (::pthread_getaffinity_np(::pthread_self(), sizeof(set), &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
          if (CPU_ISSET(c, &set)) allowed += (allowed.empty() ? "" : ",") + std::to_string(c);
        }
      }
      if (cpu < 0) return;  // not pinned
      CPU_ZERO(&set);
      // A number beyond the set leaves it empty, and the kernel then refuses it with an error
      // instead of CPU_SET writing out of range.
      if (cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
      cpu_rc = ::pthread_setaffinity_np(::pthread_self(), sizeof(set), &set);
    });
  } catch (const std::system_error&) {
    return {};  // no thread to probe with: nothing more to say
  }
  // The probe writes its results by reference, so they may be read only after this join.
  probe.join();
  std::string out;
  if (priority_rc != 0) {
    out += ": its thread runs at SCHED_FIFO priority " + std::to_string(priority) +
           ", which this process may not take (" + std::strerror(priority_rc) +
           "); run it as root, with CAP_SYS_NICE, or with an rtprio limit of " + std::to_string(priority);
  }
  if (cpu_rc != 0) {
    out += std::string(out.empty() ? ":" : ";") + " its thread runs on CPU " + std::to_string(cpu) +
           ", which this process may not use (" + std::strerror(cpu_rc) + "; it runs on CPUs [" + allowed +
           "]); give it CPU " + std::to_string(cpu);
  }
  // Memory locking is not probed, since mlockall acts on the whole process; the errno remembered
  // by create() is used instead.
  if (t_lastLockErrno != 0) {
    out += std::string(out.empty() ? ":" : ";") +
           " its thread locks the process's memory, which this process may not do (mlockall: " +
           std::strerror(t_lastLockErrno) + "; its memlock limit is " + MemlockLimit() +
           "); run it as root, with CAP_IPC_LOCK, or with a memlock limit of unlimited";
  }
  return out;
}

// Acts on the calling thread. Zero selects SCHED_OTHER, which requires a priority of 0; other
// values must lie in the SCHED_FIFO range, 1 to 99 on Linux, so -1 and 100 are refused before the
// system call.
QelSt PosixThread::setPriority(int priority) {
  int policy = SCHED_OTHER;
  sched_param param{};
  param.sched_priority = 0;
  if (priority != 0) {
    if (priority <= ::sched_get_priority_max(SCHED_FIFO) && priority >= ::sched_get_priority_min(SCHED_FIFO)) {
      policy = SCHED_FIFO;
      param.sched_priority = priority;
    } else {
      log::error("[korvel::Scheduler] Priority {} is not suppoted by SCHED_FIFO nor SCHED_OTHER", priority);
      return Fault();
    }
  }
  const int rc = ::pthread_setschedparam(::pthread_self(), policy, &param);
  if (rc != 0) {
    log::error("[korvel::Scheduler] Failed to set pthread sched param: {}", std::string(std::strerror(rc)));
    return Fault();
  }
  return Ok();
}

QelSt PosixThread::setCpuAffinity(int cpu) {
  // -1 means not pinned and leaves the inherited affinity alone; lower numbers are errors.
  if (cpu == -1) return Ok();
  if (cpu < -1) {
    log::error("[korvel::Scheduler] Invalid CPU number: {}", cpu);
    return Fault();
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
  const int rc = ::pthread_setaffinity_np(::pthread_self(), sizeof(set), &set);
  if (rc != 0) {
    log::error("[korvel::Scheduler] Failed to set pthread CPU affinity: {}", std::string(std::strerror(rc)));
    return Fault();
  }
  return Ok();
}

// Locks all current and future pages of the process, not just this thread's stack, so that they
// are not paged out.
QelSt PosixThread::lockStack(int* error) {
  // Note: under AddressSanitizer mlockall is intercepted and does nothing.
  if (::mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
    // Saved at once, because logging may overwrite errno.
    const int err = errno;
    if (error != nullptr) *error = err;
    log::error("[korvel::Scheduler] Failed to lock memory: {}", std::string(std::strerror(err)));
    return Fault();
  }
  return Ok();
}

void* PosixThread::threadEntryWrapper(void* p) {
  auto* params = static_cast<EntryParams*>(p);
  if (params == nullptr) {
    log::error("[korvel::Scheduler] threadEntryWrapper: <param> is nullptr");
    return nullptr;
  }
  PosixThread* self = params->thread;
  if (self == nullptr) {
    log::error("[korvel::Scheduler] threadEntryWrapper: <paramsPtr> is nullptr");
    return nullptr;
  }
  // Status and message must be written before the promise is set, as that wakes create(), which
  // reads them.
  const auto fail = [params](const char* message) {
    params->status = Fault();
    params->message = message;
    params->promise.set_value(true);
  };
  if (!_IsQelOk(setPriority(self->m_attr.priority))) {
    fail("[korvel::Scheduler] Failed to set thread priority: root privilege is required");
    return nullptr;
  }
  if (!_IsQelOk(setCpuAffinity(self->m_attr.cpuAffinity))) {
    fail("[korvel::Scheduler] Failed to set CPU affinity: the specified core does not exist");
    return nullptr;
  }
  int lockErrno = 0;
  if (!_IsQelOk(lockStack(&lockErrno))) {
    params->lockErrno = lockErrno;
    fail("[korvel::Scheduler] Failed to lock stack");
    return nullptr;
  }
  // Reports success with the Ok status that create() filled in. The entry runs only afterwards,
  // and its returned status is dropped.
  params->promise.set_value(true);
  // `params` may be gone from here on.
  self->m_entry();
  return nullptr;
}

}  // namespace scheduler
}  // namespace korvel
