// Threads, semaphores, tasks, timers and the task scheduler, all at normal
// (non-real-time) priority and without CPU pinning, so that these tests can
// run in parallel. Ticks and orderings are counted; no latency is asserted.
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvel_test_util.h"
#include "rt_test_support.h"
#include "runtime/base/clock.h"
#include "runtime/scheduler/posix_thread.h"
#include "runtime/scheduler/qel_scheduler.h"
#include "runtime/scheduler/scheduler_task.h"
#include "runtime/scheduler/scheduler_timer.h"
#include "runtime/scheduler/semaphore.h"

namespace {

using korvel::base::_Clock_CurrentTime;
using korvel::scheduler::PosixThread;
using korvel::scheduler::QelScheduler;
using korvel::scheduler::SchedulerTask;
using korvel::scheduler::SchedulerTimerExternal;
using korvel::scheduler::SchedulerTimerInternal;
using korvel::scheduler::Semaphore;
using Type = SchedulerTask::Type;
using namespace std::chrono_literals;

QelSt Ok() { return _MakeQelState(QelGeneralState::OK); }

// Baseline attributes for the tests in which a thread is meant to start. Tests that want a refusal
// begin with these and override a field, so that the overridden field is what the refusal is
// about.
PosixThread::Attr NormalAttr(const std::string& name) {
  PosixThread::Attr a;
  a.name = name;
  a.priority = 0;
  a.cpuAffinity = -1;
  return a;
}

QelScheduler::Attr NormalTimer() {
  QelScheduler::Attr a;
  a.priority = 0;
  a.cpuAffinity = -1;
  return a;
}

// Sleeps with plain nanosleep (a cancellation point, and nothing in between
// that must not be unwound).
void NanoSleepMs(long ms) {
  // Splits the duration because tv_nsec has to stay below one second: 1500 ms becomes 1 s and
  // 500000000 ns, 300 ms becomes 0 s and 300000000 ns.
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // On EINTR nanosleep writes the time still to go into its second argument. Passing the same
  // struct for both makes the retry sleep the remainder instead of the whole duration again; any
  // other error ends the loop.
  while (::nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

// Used wherever another thread has to make progress, so tests wait for a condition and not for a
// fixed time. The predicate reads state that other threads write, so what it looks at must be
// atomic or locked by its owner.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  return korvel_test::WaitFor(pred, timeout, 1ms);
}

// Every test starts with the privileges it needs and ends with no thread of
// its own left behind.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RT_TEST_REQUIRE_MEMLOCK();
    // Counted before the test body starts any thread. TearDown runs after the body's locals are
    // destroyed, so threads that a destructor joins are already expected to be gone by then.
    m_baseline = rt_test::ThreadCount();
  }
  void TearDown() override {
    // googletest calls TearDown even for a skipped test. If SetUp was left early, m_baseline is
    // still 0 and the comparison below would report threads that belong to the process itself.
    if (IsSkipped()) return;
    EXPECT_TRUE(rt_test::ThreadCountReturnsTo(m_baseline)) << "threads left behind: " << rt_test::ThreadCount()
                                                           << " instead of " << m_baseline;
  }
  // Also read directly by the uninit test, which checks for leftover threads while its scheduler
  // object is still alive.
  int m_baseline = 0;
};

// ======================================================================= threads

using PosixThreadTest = RuntimeTest;

TEST_F(PosixThreadTest, RunsTheFunctionAndReportsHandleMisuse) {
  PosixThread t(NormalAttr("plain"));
  std::atomic<int> ran{0};
  rt_test::StdoutCapture cap;
  // The result of create tells whether the thread started, not what the function returned: the
  // FAULT below shows up neither here nor in join.
  EXPECT_TRUE(_IsQelOk(t.create([&] {
    ran.store(1);
    return _MakeQelState(QelGeneralState::FAULT);  // the thread ignores it
  })));
  EXPECT_TRUE(_IsQelOk(t.join()));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(t.joinable());
  // The thread has been joined: its handle is stale and must not reach pthreads.
  EXPECT_TRUE(_IsQelFailure(t.join()));
  EXPECT_TRUE(_IsQelFailure(t.detach()));
  // Unlike join and detach on the same stale handle, cancel returns OK, so callers that stop a
  // thread which has already ended do not have to treat that as an error. The message is still
  // printed, at warning level.
  EXPECT_TRUE(_IsQelOk(t.cancel()));  // a failed cancel is only a warning
  const std::string out = cap.Take();
  // The severity word and its colour reset are part of the searched text, so a message printed at
  // another level does not match. "No such process" is the system's text for ESRCH.
  EXPECT_EQ(rt_test::CountOccurrences(out, "error\x1b[0m] [korvel::Scheduler] Failed to join pthread: No such process\n"), 1);
  EXPECT_EQ(rt_test::CountOccurrences(out, "error\x1b[0m] [korvel::Scheduler] Failed to detach pthread: No such process\n"), 1);
  EXPECT_EQ(rt_test::CountOccurrences(out, "warning\x1b[0m] [korvel::Scheduler] Failed to cancel pthread: No such process\n"), 1);
}

TEST_F(PosixThreadTest, StartUpRefusalsPrintTheCauseThenTheSummary) {
  // CPUs are numbered from 0, so the configured count is itself the first number without a CPU:
  // with 8 CPUs they are 0 to 7, and 8 is missing.
  const int missingCpu = static_cast<int>(::sysconf(_SC_NPROCESSORS_CONF));
  // Each row spoils one attribute and lists the two lines expected for it. A CPU of -2 gets a
  // message of its own, while 4096, beyond the 1024 CPUs of a glibc cpu_set_t, and missingCpu both
  // end in "Invalid argument" from the affinity call. A CPU of -1 means unpinned and is no error.
  const struct {
    int priority;
    int cpu;
    std::string first;
    std::string second;
  } rows[] = {
      {100, -1, "[korvel::Scheduler] Priority 100 is not suppoted by SCHED_FIFO nor SCHED_OTHER",
       "[korvel::Scheduler] Failed to set thread priority: root privilege is required"},
      {-5, -1, "[korvel::Scheduler] Priority -5 is not suppoted by SCHED_FIFO nor SCHED_OTHER",
       "[korvel::Scheduler] Failed to set thread priority: root privilege is required"},
      {0, -2, "[korvel::Scheduler] Invalid CPU number: -2",
       "[korvel::Scheduler] Failed to set CPU affinity: the specified core does not exist"},
      {0, 4096, "[korvel::Scheduler] Failed to set pthread CPU affinity: Invalid argument",
       "[korvel::Scheduler] Failed to set CPU affinity: the specified core does not exist"},
      {0, missingCpu, "[korvel::Scheduler] Failed to set pthread CPU affinity: Invalid argument",
       "[korvel::Scheduler] Failed to set CPU affinity: the specified core does not exist"},
  };
  for (const auto& row : rows) {
    PosixThread::Attr attr = NormalAttr("refused");
    attr.priority = row.priority;
    attr.cpuAffinity = row.cpu;
    PosixThread t(attr);
    std::atomic<bool> ran{false};
    rt_test::StdoutCapture cap;
    // The set-up steps belong to the new thread, yet their failure has to come back through
    // create. The function given here must not run in a thread that did not get the attributes
    // asked for.
    EXPECT_TRUE(_IsQelFailure(t.create([&] {
      ran.store(true);
      return Ok();
    })));
    const auto lines = rt_test::Lines(cap.Take());
    // ASSERT, because the next lines index lines[0] and lines[1]. Exactly two lines also rules out
    // a cause that is printed twice.
    ASSERT_EQ(lines.size(), 2u) << row.first;
    EXPECT_NE(lines[0].find("error\x1b[0m] " + row.first), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("error\x1b[0m] " + row.second), std::string::npos) << lines[1];
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(t.joinable());  // the failed thread has been reaped
  }
  PosixThread empty(NormalAttr("empty"));
  rt_test::StdoutCapture cap;
  // An empty std::function is refused before it can be called; calling one would throw
  // std::bad_function_call on the new thread, where nobody could catch it for the caller.
  EXPECT_TRUE(_IsQelFailure(empty.create(std::function<QelSt()>())));
  EXPECT_NE(cap.Take().find("] [korvel::Scheduler] User thread entry is nullptr\n"), std::string::npos);
  EXPECT_FALSE(empty.joinable());
}

// Runs `body` in a forked child and returns what it returned (the child
// ends at once after; the test asserts that it ended normally).
template <class F>
std::string OutputOfChild(F&& body) {
  int fds[2];
  // Failures here are returned as if they were the child's output. They match none of the texts
  // the callers expect, so the calling test fails and shows the reason.
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  // The child has a copy of the forking thread and no other. It leaves through _exit, so it runs
  // no exit handlers, does not flush output buffers copied from the parent, and does not return
  // into the test framework.
  if (child == 0) {
    ::close(fds[0]);
    const std::string out = body();
    // One write is enough for the short texts used here, which fit in a pipe's buffer. A short or
    // failed write makes the exit status 1, which the parent reports below.
    const ssize_t written = ::write(fds[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string got;
  char buf[1024];
  // Reading ends at end of file, which comes once every write end is closed: the parent has closed
  // its own and the child's goes with its exit. Reading before waitpid also means that a child
  // with much output could not block on a full pipe while the parent waits for it.
  for (ssize_t r; (r = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(r));
  ::close(fds[0]);
  int status = 0;
  // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
  // function that returns a string.
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return got;
}

// What a set-up failure says it lacked: the CPU a thread is pinned to and
// the SCHED_FIFO priority it takes, each named with what to do instead.
TEST_F(PosixThreadTest, ObstacleNamesTheCpuAndThePriorityAThreadCannotTake) {
  const int top = ::sched_get_priority_max(SCHED_FIFO);
  const int missingCpu = static_cast<int>(::sysconf(_SC_NPROCESSORS_CONF));
  const std::string n = std::to_string(missingCpu);
  std::string why;
  const bool realtime = rt_test::HasRealTimePrivileges(&why);
  // Asks for both obstacles at once, the highest real-time priority and a CPU that does not exist.
  // Nothing is started; the call returns text only.
  const std::string text = PosixThread::Obstacle(top, missingCpu);
  // The list of CPUs between head and tail differs from host to host, so the two ends are matched
  // separately and the list itself is left unchecked.
  const std::string cpuHead = " its thread runs on CPU " + n + ", which this process may not use (Invalid argument; it runs on CPUs [";
  const std::string cpuTail = "]); give it CPU " + n;
  ASSERT_NE(text.find(cpuHead), std::string::npos) << text;
  // Holds when the last occurrence of the tail is the very end of the text, so no further cause
  // may follow the CPU.
  EXPECT_EQ(text.size() - text.rfind(cpuTail), cpuTail.size()) << text;
  // Without real-time privileges the priority may be named as well, so the exact forms are checked
  // only when the CPU is the one obstacle. The text must then begin with it, and with no CPU asked
  // for it must be empty.
  if (realtime) {
    EXPECT_EQ(text.rfind(":" + cpuHead, 0), 0u) << text;
    EXPECT_EQ(PosixThread::Obstacle(top, -1), "");
  }

  // A process without CAP_SYS_NICE whose rtprio limit is 0: the priority is
  // named (child process, which drops both).
  const std::string got = OutputOfChild([top] {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_RTPRIO, &none);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability interface carries 64 capability bits in two 32-bit halves, hence
    // two elements. CAP_TO_INDEX picks the half and CAP_TO_MASK the bit in it.
    __user_cap_data_struct caps[2]{};
    if (::syscall(SYS_capget, &header, caps) == 0) {
      // Effective and permitted are cleared together: the kernel refuses an effective set that is
      // not contained in the permitted one, and a permitted bit left behind could be raised again.
      caps[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
      caps[CAP_TO_INDEX(CAP_SYS_NICE)].permitted &= ~CAP_TO_MASK(CAP_SYS_NICE);
      ::syscall(SYS_capset, &header, caps);
    }
    return PosixThread::Obstacle(top, -1);
  });
  const std::string t = std::to_string(top);
  // The whole text is compared, since the child is known to lack exactly this one thing, whatever
  // privileges the test was started with.
  EXPECT_EQ(got, ": its thread runs at SCHED_FIFO priority " + t +
                     ", which this process may not take (Operation not permitted); run it as root, with "
                     "CAP_SYS_NICE, or with an rtprio limit of " + t);
}

// A thread that could not lock the process's memory: the set-up failure's
// text names the memory lock, with mlockall's reason and the memlock limit,
// until a later thread locks it (child process, which lowers its memlock
// limit to 64 KiB and drops CAP_IPC_LOCK from its effective set, then takes
// both back; SCHED_FIFO stays as it was).
TEST_F(PosixThreadTest, ObstacleNamesTheMemoryLockTheLastThreadCouldNotTake) {
  if (rt_test::kAddressSanitizer || rt_test::kThreadSanitizer) {
    GTEST_SKIP() << "the sanitizers turn mlockall into a no-op: no lock is ever refused";
  }
  const int top = ::sched_get_priority_max(SCHED_FIFO);
  std::string why;
  const bool realtime = rt_test::HasRealTimePrivileges(&why);
  const std::string got = OutputOfChild([top] {
    rlimit saved{};
    ::getrlimit(RLIMIT_MEMLOCK, &saved);
    // Lowers the soft limit and keeps the hard one, so the child may raise it again later without
    // privileges. The 65536 bytes reappear in the expected text.
    const rlimit small{65536, saved.rlim_max};
    ::setrlimit(RLIMIT_MEMLOCK, &small);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    const bool had_caps = ::syscall(SYS_capget, &header, caps) == 0;
    if (had_caps) {
      // Works on a copy so that caps keeps the original sets for the restore. Only the effective
      // bit is cleared; the permitted bit stays, and that is what allows the capability to be
      // taken back.
      __user_cap_data_struct cut[2] = {caps[0], caps[1]};
      cut[CAP_TO_INDEX(CAP_IPC_LOCK)].effective &= ~CAP_TO_MASK(CAP_IPC_LOCK);
      ::syscall(SYS_capset, &header, cut);
    }
    std::string out;
    // Tries the lock directly first. If the host grants it even now, a refusal cannot be provoked,
    // and the parent turns this answer into a skip.
    if (::mlockall(MCL_CURRENT) == 0) {
      out = "not refused";  // memory locks are not inherited: this one is the child's own
    } else {
      PosixThread refused(NormalAttr("locks"));
      // The first of two threads. Its failed memory lock should make create fail and leave a cause
      // behind, which Obstacle then reports although it is called on another thread.
      const bool failed = _IsQelFailure(refused.create([] { return Ok(); }));
      // The answer has the form "failed|text|locked:text", with the first text taken after the
      // refused thread and the second after the thread that could lock. The parent splits it at
      // the bars.
      out = std::string(failed ? "failed" : "started") + "|" + PosixThread::Obstacle(top, -1) + "|";
      // Both taken back: a thread that locks leaves no cause behind.
      ::setrlimit(RLIMIT_MEMLOCK, &saved);
      // The capability is restored only if it was read successfully; otherwise caps holds zeros,
      // and setting those would take every capability away.
      if (had_caps) ::syscall(SYS_capset, &header, caps);
      PosixThread locks(NormalAttr("locks"));
      // If this thread cannot start, "locked:" is missing from the answer, and the last comparison
      // of the test fails when real-time privileges are present.
      if (_IsQelOk(locks.create([] { return Ok(); }))) {
        locks.join();
        out += "locked:" + PosixThread::Obstacle(top, -1);
      }
    }
    return out;
  });
  if (got == "not refused") {
    GTEST_SKIP() << "this host locks memory without CAP_IPC_LOCK under a 64 KiB limit";
  }
  const std::string cause =
      " its thread locks the process's memory, which this process may not do (mlockall: Cannot allocate memory; "
      "its memlock limit is 65536 bytes); run it as root, with CAP_IPC_LOCK, or with a memlock limit of "
      "unlimited";
  ASSERT_EQ(got.rfind("failed|", 0), 0u) << got;
  // "failed|" is 7 characters long, so the search for the second bar starts right after it and
  // text is what lies between the two bars.
  const std::size_t bar = got.find('|', 7);
  ASSERT_NE(bar, std::string::npos) << got;
  const std::string text = got.substr(7, bar - 7);
  ASSERT_GE(text.size(), cause.size()) << text;
  // Compares the end of the text only, because on a host without real-time privileges the priority
  // cause may stand before the memory lock.
  EXPECT_EQ(text.substr(text.size() - cause.size()), cause) << text;
  if (realtime) {
    EXPECT_EQ(text, ":" + cause);  // the one cause
    // Nothing after "locked:" means that Obstacle returned an empty text: the successful lock has
    // cleared the cause left by the refused thread.
    EXPECT_EQ(got.substr(bar + 1), "locked:");
  }
}

TEST_F(PosixThreadTest, BoundedJoin) {
  PosixThread t(NormalAttr("slow"));
  std::atomic<bool> release{false};
  // The thread stays in its loop until release is set, so the first bounded join has to run into
  // its time limit however fast the host is.
  ASSERT_TRUE(_IsQelOk(t.create([&] {
    while (!release.load()) NanoSleepMs(1);
    return Ok();
  })));
  // A join that runs out of time gives WARNING and leaves the handle usable, so the thread can
  // still be joined later. Without that the second joinFor would have nothing to wait for.
  const QelSt early = t.joinFor(0.02);
  EXPECT_EQ(early.code, static_cast<int>(QelGeneralState::WARNING));
  EXPECT_TRUE(t.joinable());
  release.store(true);
  EXPECT_TRUE(_IsQelOk(t.joinFor(30.0)));
  EXPECT_FALSE(t.joinable());
}

// ======================================================================= semaphores

using SemaphoreTest = RuntimeTest;

TEST_F(SemaphoreTest, StartsFreshEvenOverALeftoverOfTheSameName) {
  const std::string name = "/korvel.test." + korvel_test::UniqueToken();
  // Plays the part of an earlier run that left its semaphore behind with a count of 3. The handle
  // stays open to show what happens to a process that still uses the old one.
  sem_t* leftover = ::sem_open(name.c_str(), O_CREAT, 0644, 3);
  ASSERT_NE(leftover, SEM_FAILED);
  {
    Semaphore s;
    ASSERT_TRUE(_IsQelOk(s.init(name)));
    EXPECT_EQ(s.value(), 0);  // the leftover's count of 3 is not inherited
    ASSERT_TRUE(_IsQelOk(s.post()));
    EXPECT_EQ(s.value(), 1);
    // Starts at -1 so that a failed sem_getvalue cannot pass for a count. An open semaphore lives
    // on after its name is removed or given to a new one, so the old handle still sees its own 3.
    int v = -1;
    ::sem_getvalue(leftover, &v);
    EXPECT_EQ(v, 3);  // and the two never share a count
    EXPECT_TRUE(rt_test::SemaphoreNameExists(name));
    // drain returns how many posts it threw away, here the single one made above, and leaves the
    // count at 0.
    EXPECT_EQ(s.drain(), 1);
    EXPECT_EQ(s.value(), 0);
  }
  EXPECT_FALSE(rt_test::SemaphoreNameExists(name));  // removed on destruction
  EXPECT_EQ(::sem_post(leftover), 0);                 // the old holder still works
  ::sem_close(leftover);
}

// The pid of a child that has already ended and been reaped: it names no
// running process.
pid_t EndedProcessId() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // The wait is needed: until a child is reaped, its process id still exists and a check for a
  // running process would find it.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST_F(SemaphoreTest, LeftoversOfEndedProcessesGoWhenASchedulerStartsAndNothingElseDoes) {
  const std::string dead = std::to_string(EndedProcessId());
  // This child just pauses until it is killed at the end, so its process id belongs to a live
  // process throughout the checks.
  const pid_t liveChild = ::fork();  // another running process
  ASSERT_GE(liveChild, 0);
  if (liveChild == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string live = std::to_string(liveChild);
  const std::string mine = std::to_string(::getpid());
  const std::string tag = korvel_test::UniqueToken();
  // The form that counts is "/korvel.", a process id, a dot, a sequence number, a dot and then any
  // text, which may contain more dots. Just the first two rows have it with the id of an ended
  // process. The others have a live id, the test's own id, another prefix, no sequence number, or
  // the id in the wrong place.
  const struct {
    std::string name;
    bool removed;
  } rows[] = {
      {"/korvel." + dead + ".0.LINK-crashed" + tag, true},
      {"/korvel." + dead + ".41.LINK-crashed.task.name" + tag, true},
      {"/korvel." + live + ".0.LINK-running" + tag, false},
      {"/korvel." + mine + ".999999.LINK-mine" + tag, false},
      {"/korvelx." + dead + ".0.LINK-not-ours" + tag, false},
      {"/korvel." + dead + ".LINK-no-sequence" + tag, false},
      {"/korvel.LINK." + dead + ".0." + tag, false},
      {"/other." + dead + ".0.LINK" + tag, false},
  };
  for (const auto& row : rows) {
    // Closing a named semaphore does not remove its name, so after this loop the rows look just
    // like what a crashed process leaves behind.
    sem_t* sem = ::sem_open(row.name.c_str(), O_CREAT, 0644, 0);
    ASSERT_NE(sem, SEM_FAILED) << row.name;
    ::sem_close(sem);
  }
  {
    QelScheduler s;
    // Starting the scheduler is what triggers the clean-up; the test makes no separate call for
    // it.
    ASSERT_TRUE(_IsQelOk(s.init(NormalTimer(), 1)));
    for (const auto& row : rows) {
      EXPECT_EQ(rt_test::SemaphoreNameExists(row.name), !row.removed) << row.name;
    }
  }
  // Unlinks all rows, also those that are already gone, for which the call fails harmlessly. The
  // names would otherwise outlast the test process.
  for (const auto& row : rows) ::sem_unlink(row.name.c_str());
  ::kill(liveChild, SIGKILL);
  ::waitpid(liveChild, nullptr, 0);
}

TEST_F(SemaphoreTest, WaitIsResumedAfterSignals) {
  rt_test::InstallNonRestartingHandler();
  Semaphore s;
  ASSERT_TRUE(_IsQelOk(s.init("/korvel.test." + korvel_test::UniqueToken())));
  std::atomic<bool> returned{false};
  // Starts as a failure, so the OK checked at the end must come from wait itself. It is a plain
  // variable because it is read only after the waiter has been joined.
  QelSt result = _MakeQelState(QelGeneralState::CRITICAL_FAULT);
  std::thread waiter([&] {
    result = s.wait();
    returned.store(true);
  });
  const int before = rt_test::SignalsHandled().load();
  // Forty signals over about 80 ms, so that some arrive while the waiter is blocked. Identical
  // pending signals merge into one, which is why the check below asks for more than before and not
  // for 40.
  for (int i = 0; i < 40; ++i) {
    ::pthread_kill(waiter.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(WaitFor([&] { return rt_test::SignalsHandled().load() > before; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());  // interrupted waits were resumed, not failed
  ASSERT_TRUE(_IsQelOk(s.post()));
  waiter.join();
  EXPECT_TRUE(_IsQelOk(result));
}

// ======================================================================= tasks

using SchedulerTaskTest = RuntimeTest;

// A task function that counts its runs. The function keeps a pointer to the Counter, so the
// Counter must stay in place and outlive the last run of the task using it.
struct Counter {
  std::atomic<int> runs{0};
  std::function<QelSt()> Func() {
    return [this] {
      runs.fetch_add(1);
      return Ok();
    };
  }
};

TEST_F(SchedulerTaskTest, TasksOfTheSameNameNeverShareTriggers) {
  // Declared before the tasks, so the counters are destroyed after them.
  Counter a, b;
  std::string nameA, nameB;
  {
    SchedulerTask ta(a.Func(), NormalAttr("StepTeleop"), Type::Periodic);
    SchedulerTask tb(b.Func(), NormalAttr("StepTeleop"), Type::Periodic);
    EXPECT_EQ(ta.name(), "StepTeleop");  // names stay as given
    EXPECT_EQ(tb.name(), "StepTeleop");
    // The names are copied because the tasks, which own the semaphores, are gone by the time the
    // names are looked up again at the end.
    nameA = ta.semaphoreName();
    nameB = tb.semaphoreName();
    EXPECT_NE(nameA, nameB);
    ASSERT_TRUE(_IsQelOk(ta.start()));
    ASSERT_TRUE(_IsQelOk(tb.start()));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(_IsQelOk(ta.trigger(_Clock_CurrentTime())));
    EXPECT_TRUE(WaitFor([&] { return a.runs.load() == 3; }));
    // Waiting for three runs would not notice a fourth. The pause gives a surplus run, or one in
    // the wrong task, the time to show before the counts are compared.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(a.runs.load(), 3);
    EXPECT_EQ(b.runs.load(), 0);
    ASSERT_TRUE(_IsQelOk(tb.trigger(_Clock_CurrentTime())));
    EXPECT_TRUE(WaitFor([&] { return b.runs.load() == 1; }));
    EXPECT_EQ(a.runs.load(), 3);
    EXPECT_TRUE(_IsQelOk(ta.exitAndJoin()));
    EXPECT_TRUE(_IsQelOk(tb.exitAndJoin()));
  }
  EXPECT_FALSE(rt_test::SemaphoreNameExists(nameA));
  EXPECT_FALSE(rt_test::SemaphoreNameExists(nameB));
}

TEST_F(SchedulerTaskTest, TasksOfTheSameNameInTwoProcessesNeverShareTriggers) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from a threaded process";
#endif
  Counter mine;
  SchedulerTask task(mine.Func(), NormalAttr("StepTeleop"), Type::Periodic);
  ASSERT_TRUE(_IsQelOk(task.start()));
  // The fork happens while the parent's task is waiting for triggers. Its thread does not exist in
  // the child, so the child must not touch the copied task and leaves by _exit without running its
  // destructor.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other side of a pair on the same host: same task name, own triggers.
    Counter theirs;
    // The exit status carries the result: 1 if the task did not start, 2 if it did not run exactly
    // five times, 0 if it did.
    int code = 1;
    {
      // The inner scope lets this destructor run before _exit, which would skip it and leave the
      // semaphore's name on the host.
      SchedulerTask other(theirs.Func(), NormalAttr("StepTeleop"), Type::Periodic);
      if (_IsQelOk(other.start())) {
        for (int i = 0; i < 5; ++i) other.trigger(_Clock_CurrentTime());
        // Waits about five seconds at most for the five runs; the 50 ms after it give a run too
        // many the time to appear.
        for (int i = 0; i < 5000 && theirs.runs.load() < 5; ++i) NanoSleepMs(1);
        NanoSleepMs(50);
        code = theirs.runs.load() == 5 ? 0 : 2;
        other.exitAndJoin();
      }
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's five triggers must not have reached the parent's task of the same name; the
  // trigger below then shows that this task was still alive and listening.
  EXPECT_EQ(mine.runs.load(), 0);
  ASSERT_TRUE(_IsQelOk(task.trigger(_Clock_CurrentTime())));
  EXPECT_TRUE(WaitFor([&] { return mine.runs.load() == 1; }));
  EXPECT_TRUE(_IsQelOk(task.exitAndJoin()));
}

TEST_F(SchedulerTaskTest, TriggersDuringALongRunAreKeptAndRunBackToBack) {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  std::vector<double> seenTriggerTimes;
  std::mutex mu;
  // Declared ahead of its construction because the task's function reads the statistics of the
  // task it belongs to. No run happens before the first trigger, when the pointer is already set.
  std::unique_ptr<SchedulerTask> task;
  task.reset(new SchedulerTask(
      [&] {
        {
          std::lock_guard<std::mutex> lock(mu);
          // The trigger time is written into the latency statistics before the function is called,
          // so the function sees the time of its own run.
          seenTriggerTimes.push_back(task->latencyStat().triggerTime);
        }
        // Only the first run blocks, which holds the task in one step while more triggers arrive.
        if (runs.fetch_add(1) == 0) {
          while (!release.load()) NanoSleepMs(1);
        }
        return Ok();
      },
      NormalAttr("overrun"), Type::Periodic));
  ASSERT_TRUE(_IsQelOk(task->start()));
  const double t1 = _Clock_CurrentTime();
  ASSERT_TRUE(_IsQelOk(task->trigger(t1)));
  ASSERT_TRUE(WaitFor([&] { return runs.load() == 1; }));
  ASSERT_TRUE(_IsQelOk(task->trigger(t1 + 0.01)));
  ASSERT_TRUE(_IsQelOk(task->trigger(t1 + 0.02)));
  // The first trigger was taken when its run began, so only the two later ones are counted as
  // pending.
  EXPECT_EQ(task->pendingTriggers(), 2);
  release.store(true);
  EXPECT_TRUE(WaitFor([&] { return runs.load() == 3; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), 3);
  EXPECT_TRUE(_IsQelOk(task->exitAndJoin()));
  ASSERT_EQ(seenTriggerTimes.size(), 3u);
  // Triggers are counted, but only one time is stored. The first run sees t1; t1 + 0.01 is then
  // overwritten by t1 + 0.02 before the second run starts, so runs two and three both see t1 +
  // 0.02.
  EXPECT_EQ(seenTriggerTimes[0], t1);
  EXPECT_EQ(seenTriggerTimes[1], t1 + 0.02);  // the newest stored trigger time
  EXPECT_EQ(seenTriggerTimes[2], t1 + 0.02);
  EXPECT_EQ(task->latencyStat().count, 3u);
  EXPECT_EQ(task->timeCostStat().count, 3u);
}

TEST_F(SchedulerTaskTest, ANonOkResultEndsTheLoopAndARestartResumesIt) {
  std::atomic<int> runs{0};
  SchedulerTask task(
      [&] {
        // The first run alone returns WARNING. For a task that is enough to end the loop, whereas
        // an internal timer goes on after a warning from its callback.
        return runs.fetch_add(1) == 0 ? _MakeQelState(QelGeneralState::WARNING) : Ok();
      },
      NormalAttr("warns"), Type::Periodic);
  ASSERT_TRUE(_IsQelOk(task.start()));
  ASSERT_TRUE(_IsQelOk(task.trigger(_Clock_CurrentTime())));
  EXPECT_TRUE(WaitFor([&] { return !task.isRunning(); }));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(task.timeCostStat().count, 1u);  // the run was recorded all the same
  task.trigger(_Clock_CurrentTime());
  task.trigger(_Clock_CurrentTime());
  EXPECT_EQ(task.pendingTriggers(), 2);  // nobody takes them any more
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 1);
  // A new start reaps the ended thread, drops the stale triggers and runs on.
  ASSERT_TRUE(_IsQelOk(task.start()));
  EXPECT_EQ(task.pendingTriggers(), 0);
  ASSERT_TRUE(_IsQelOk(task.trigger(_Clock_CurrentTime())));
  EXPECT_TRUE(WaitFor([&] { return runs.load() == 2; }));
  EXPECT_TRUE(task.isRunning());
  EXPECT_TRUE(_IsQelOk(task.exitAndJoin()));
}

TEST_F(SchedulerTaskTest, StartOnARunningTaskStartsNothing) {
  Counter c;
  SchedulerTask task(c.Func(), NormalAttr("once"), Type::Periodic);
  ASSERT_TRUE(_IsQelOk(task.start()));
  // Taken after the first start, so the task's own thread is included and any thread that a
  // repeated start creates would raise the count.
  const int threads = rt_test::ThreadCount();
  EXPECT_TRUE(_IsQelOk(task.start()));
  EXPECT_TRUE(_IsQelOk(task.start()));
  EXPECT_EQ(rt_test::ThreadCount(), threads);
  EXPECT_TRUE(_IsQelOk(task.exitAndJoin()));
}

TEST_F(SchedulerTaskTest, RefusedTriggersAndTypes) {
  Counter c;
  SchedulerTask oneShot(c.Func(), NormalAttr("oneshot"), Type::NoPeriod);
  // A value outside the supported types, cast in to reach the refusal. It shows up at start, not
  // in the constructor, and leaves no thread to join.
  SchedulerTask bogus(c.Func(), NormalAttr("bogus"), static_cast<Type>(2));
  rt_test::StdoutCapture cap;
  // A task without a period takes no triggers: the call fails and posts nothing, so the count
  // checked next stays 0.
  EXPECT_TRUE(_IsQelFailure(oneShot.trigger(1.0)));
  EXPECT_EQ(oneShot.pendingTriggers(), 0);
  EXPECT_TRUE(_IsQelFailure(bogus.start()));
  EXPECT_FALSE(bogus.joinable());
  const auto lines = rt_test::Lines(cap.Take());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("error\x1b[0m] [Scheduler] Periodic task is not allowed under current configuration"),
            std::string::npos);
  EXPECT_NE(lines[1].find("error\x1b[0m] [Scheduler] Task trigger type [2] is not supported"), std::string::npos);
  // printStatistics composes nothing visible.
  rt_test::StdoutCapture quiet;
  oneShot.printStatistics();
  bogus.printStatistics();
  EXPECT_EQ(quiet.Take(), "");
  EXPECT_EQ(c.runs.load(), 0);
}

TEST_F(SchedulerTaskTest, ATriggerTimeInTheFutureWarnsOfNegativeLatency) {
  Counter c;
  SchedulerTask task(c.Func(), NormalAttr("future"), Type::Periodic);
  ASSERT_TRUE(_IsQelOk(task.start()));
  rt_test::StdoutCapture cap;
  // Latency is the time of the run minus the trigger time, so a trigger 10 s ahead gives slightly
  // more than -10, such as -9.9998. That is why the expected warning is matched up to "-9.".
  ASSERT_TRUE(_IsQelOk(task.trigger(_Clock_CurrentTime() + 10.0)));
  ASSERT_TRUE(WaitFor([&] { return c.runs.load() == 1; }));
  // An ordinary trigger as the second sample: it must not warn, and it gives the statistics a
  // maximum that is not negative.
  ASSERT_TRUE(_IsQelOk(task.trigger(_Clock_CurrentTime())));
  ASSERT_TRUE(WaitFor([&] { return c.runs.load() == 2; }));
  EXPECT_TRUE(_IsQelOk(task.exitAndJoin()));
  const std::string out = cap.Take();
  EXPECT_EQ(rt_test::CountOccurrences(out, "warning\x1b[0m] Current latency is negative: -9."), 1) << out;
  EXPECT_EQ(rt_test::CountOccurrences(out, "\n"), 1);
  // Read after exitAndJoin, so the task thread no longer writes them. minAt counts samples from 1,
  // and the first sample was the negative one.
  EXPECT_LT(task.latencyStat().min, -9.0);
  EXPECT_GE(task.latencyStat().max, 0.0);
  EXPECT_EQ(task.latencyStat().minAt, 1u);
}

TEST_F(SchedulerTaskTest, RestartDropsTriggersThatArrivedWhileStopped) {
  // A marker that the other triggers, which carry the current time, do not use. It is passed
  // through unchanged, so comparing it with == is exact.
  constexpr double kStale = 123.0;
  std::atomic<int> runs{0};
  std::atomic<int> staleRuns{0};
  std::unique_ptr<SchedulerTask> task;
  task.reset(new SchedulerTask(
      [&] {
        if (task->latencyStat().triggerTime == kStale) staleRuns.fetch_add(1);
        runs.fetch_add(1);
        return Ok();
      },
      NormalAttr("restart"), Type::Periodic));
  ASSERT_TRUE(_IsQelOk(task->start()));
  task->trigger(_Clock_CurrentTime());
  ASSERT_TRUE(WaitFor([&] { return runs.load() == 1; }));
  ASSERT_TRUE(_IsQelOk(task->exitAndJoin()));
  for (int i = 0; i < 5; ++i) task->trigger(kStale);
  // At least five and not exactly five, which leaves room for a post that is not from this loop.
  // What matters is that the next start brings the count to 0.
  EXPECT_GE(task->pendingTriggers(), 5);
  ASSERT_TRUE(_IsQelOk(task->start()));
  EXPECT_EQ(task->pendingTriggers(), 0);
  // Long enough for a stale trigger to cause a run, had any survived the restart.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.load(), 1);
  task->trigger(_Clock_CurrentTime());
  EXPECT_TRUE(WaitFor([&] { return runs.load() == 2; }));
  EXPECT_TRUE(_IsQelOk(task->exitAndJoin()));
  EXPECT_EQ(staleRuns.load(), 0);
}

TEST_F(SchedulerTaskTest, StopLetsTheCurrentStepFinish) {
  std::atomic<int> entered{0}, left{0};
  SchedulerTask task(
      [&] {
        entered.fetch_add(1);
        NanoSleepMs(300);  // stands for a DDS write or a log call: a cancellation point
        left.fetch_add(1);
        return Ok();
      },
      NormalAttr("busy"), Type::Periodic);
  ASSERT_TRUE(_IsQelOk(task.start()));
  task.trigger(_Clock_CurrentTime());
  // Stopping begins once the step has been entered, so exitAndJoin meets a thread in the middle of
  // its sleep and must wait for the rest of the 300 ms.
  ASSERT_TRUE(WaitFor([&] { return entered.load() == 1; }));
  rt_test::StdoutCapture cap;
  EXPECT_TRUE(_IsQelOk(task.exitAndJoin()));
  EXPECT_EQ(cap.Take(), "");  // no cancellation was needed
  EXPECT_EQ(entered.load(), 1);
  // Had the thread been cancelled, the sleep would have ended it there and left would still be 0.
  EXPECT_EQ(left.load(), 1);  // the step ran to its end
  EXPECT_FALSE(task.isRunning());
  EXPECT_FALSE(task.joinable());
  // The state stays at stopping after the join; it is isRunning and joinable that tell whether a
  // thread is there.
  EXPECT_EQ(task.state(), SchedulerTask::kStateStopping);
}

TEST_F(SchedulerTaskTest, SignalsWithoutRestartDoNotEndThePeriodicLoop) {
  rt_test::InstallNonRestartingHandler();
  std::atomic<int> runs{0};
  std::atomic<pthread_t> tid{};
  SchedulerTask task(
      [&] {
        // Stored before the run is counted, so once the test sees a run the thread id is valid for
        // pthread_kill.
        tid.store(::pthread_self());
        runs.fetch_add(1);
        return Ok();
      },
      NormalAttr("signalled"), Type::Periodic);
  ASSERT_TRUE(_IsQelOk(task.start()));
  task.trigger(_Clock_CurrentTime());
  ASSERT_TRUE(WaitFor([&] { return runs.load() == 1; }));
  const int before = rt_test::SignalsHandled().load();
  rt_test::StdoutCapture cap;
  for (int i = 0; i < 50; ++i) {
    ::pthread_kill(tid.load(), SIGUSR1);  // lands while the thread waits for its next trigger
    std::this_thread::sleep_for(1ms);
  }
  // Fifty signals are sent but only ten are required, because identical signals that are still
  // pending merge into one.
  EXPECT_TRUE(WaitFor([&] { return rt_test::SignalsHandled().load() >= before + 10; }));
  EXPECT_TRUE(task.isRunning());
  for (int i = 0; i < 3; ++i) task.trigger(_Clock_CurrentTime());
  EXPECT_TRUE(WaitFor([&] { return runs.load() == 4; }));
  EXPECT_EQ(cap.Take().find("sem_wait() failed"), std::string::npos);
  EXPECT_TRUE(_IsQelOk(task.exitAndJoin()));
}

// ======================================================================= timers

using TimerTest = RuntimeTest;

TEST_F(TimerTest, InternalTimerCallsOnlyWhileEnabledAndMakesNothingUp) {
  // The second argument is the period in milliseconds. The bounds below rest on it: 300 ms enabled
  // means about 300 calls.
  SchedulerTimerInternal timer(NormalAttr("Timer"), 1);
  std::atomic<int> calls{0};
  timer.setOnTimer([&] {
    calls.fetch_add(1);
    return Ok();
  });
  // NaN stands for a grid that has not been set yet. The timer's own thread sets it after init,
  // hence the wait below.
  EXPECT_TRUE(std::isnan(timer.gridOrigin()));
  ASSERT_TRUE(_IsQelOk(timer.init()));
  EXPECT_TRUE(timer.isRunning());
  EXPECT_TRUE(WaitFor([&] { return !std::isnan(timer.gridOrigin()); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 0);  // disabled: it ticks but calls nothing

  timer.enable();
  const auto enabledAt = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);
  timer.disable();
  const auto enabledFor = std::chrono::steady_clock::now() - enabledAt;
  // A callback may be under way when disable returns; the short pause lets it finish before the
  // count is read.
  std::this_thread::sleep_for(5ms);
  const int c1 = calls.load();
  // About 300. The upper bound allows for ticks the host delayed before the
  // timer was enabled and that it then made up (a pause of up to ~100 ms).
  EXPECT_GT(c1, 30);
  EXPECT_LE(c1, std::chrono::duration_cast<std::chrono::milliseconds>(enabledFor).count() + 150);

  std::this_thread::sleep_for(500ms);
  EXPECT_LE(calls.load() - c1, 1);  // at most a tick that was under way
  const int c1b = calls.load();
  // Enabled again: the disabled time is not made up for.
  timer.enable();
  const auto reenabledAt = std::chrono::steady_clock::now();
  // Six calls are enough to tell. If the disabled time were made up for, some 500 calls would come
  // in a burst, while after roughly 6 ms the bound below allows about 156.
  EXPECT_TRUE(WaitFor([&] { return calls.load() > c1b + 5; }));
  const int c2 = calls.load();
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - reenabledAt);
  EXPECT_LE(c2 - c1b, since.count() + 150);  // the 500 ms disabled were not made up
  timer.disable();

  rt_test::StdoutCapture cap;
  EXPECT_TRUE(_IsQelOk(timer.uninit()));
  EXPECT_EQ(cap.Take(), "");  // left its loop by itself
  EXPECT_FALSE(timer.isRunning());
  // A second uninit finds no thread and still succeeds, so a caller does not have to remember
  // whether it has already stopped the timer.
  EXPECT_TRUE(_IsQelOk(timer.uninit()));
  EXPECT_GT(timer.count, 0u);  // its own statistics: one sample per tick
}

// Tick k is due at the grid point origin + k periods. The callback reads the
// tick's number from the timer's own statistics (one sample per tick, written
// on the timer thread just before the callback), so it can check that no
// tick is skipped, that none runs before its grid point, and that after a
// stall the timer catches up on the same grid instead of starting a new one.
TEST_F(TimerTest, TicksKeepToTheGridAndAStallIsCaughtUpWithoutLosingOne) {
  constexpr double kPeriod = 1e-3;
  constexpr std::uint64_t kStallAt = 200;  // calls before the stall
  std::atomic<std::uint64_t> calls{0}, skipped{0}, early{0}, stallTick{0}, caughtUpTick{0};
  // Needs no atomic because the callback is the only code that touches it. The value 0 stands for
  // no call yet.
  std::uint64_t prevTick = 0;  // timer thread only
  SchedulerTimerInternal timer(NormalAttr("Timer"), 1);  // ends its thread before the above go
  timer.setOnTimer([&] {
    const double now = _Clock_CurrentTime();
    const std::uint64_t k = timer.count;
    // With the origin at 50.000 s and k = 250 the tick is due at 50.250 s. It is computed from the
    // origin every time and not from the previous tick, so delays do not add up.
    const double due = timer.gridOrigin() + static_cast<double>(k) * kPeriod;
    // The first call is exempt, because the timer has been ticking while disabled and the first
    // enabled tick can have any number.
    if (prevTick != 0 && k != prevTick + 1) skipped.fetch_add(1);
    prevTick = k;
    if (now < due - 2e-6) early.fetch_add(1);  // the clock reads whole microseconds
    const std::uint64_t n = calls.fetch_add(1) + 1;
    if (n == kStallAt) {
      stallTick.store(k);
      // If tick 300 stalls, it ends at 303.5 periods or later, so ticks 301, 302 and 303 are
      // already overdue. Tick 304 is the first that can be on time again, which is why the check
      // below asks for more than three ticks after the stall.
      timespec ts{0, 3500000L};  // 3.5 periods
      while (::nanosleep(&ts, &ts) == -1 && errno == EINTR) {
      }
    } else if (n > kStallAt && caughtUpTick.load() == 0 && k > stallTick.load() + 3 && now < due + kPeriod) {
      caughtUpTick.store(k);  // served within its own period again
    }
    return Ok();
  });
  ASSERT_TRUE(_IsQelOk(timer.init()));
  ASSERT_TRUE(WaitFor([&] { return !std::isnan(timer.gridOrigin()); }));
  timer.enable();
  // Host pauses delay single ticks, but the timer always catches up with its grid.
  EXPECT_TRUE(WaitFor([&] { return caughtUpTick.load() != 0; }, 20s));
  // Keeps the timer going well past the stall, so the skipped and early counts also cover several
  // hundred ticks of normal running.
  EXPECT_TRUE(WaitFor([&] { return calls.load() > kStallAt + 500; }, 20s));
  timer.disable();
  ASSERT_TRUE(_IsQelOk(timer.uninit()));
  // Every tick from the first enabled one to the last was served, in order,
  // each at or after its grid point.
  EXPECT_EQ(skipped.load(), 0u);
  EXPECT_EQ(early.load(), 0u);
}

TEST_F(TimerTest, ACallbackFailureEndsTheTimerThread) {
  SchedulerTimerInternal timer(NormalAttr("Timer"), 1);
  std::atomic<int> calls{0};
  timer.setOnTimer([&] {
    const int n = calls.fetch_add(1) + 1;
    // Calls one to nine return a warning and the tenth a fault. The final count of exactly 10
    // therefore shows both that warnings were tolerated and that nothing was called after the
    // fault.
    if (n < 10) return _MakeQelState(QelGeneralState::WARNING);  // a warning does not end it
    return _MakeQelState(QelGeneralState::FAULT);
  });
  ASSERT_TRUE(_IsQelOk(timer.init()));
  timer.enable();
  EXPECT_TRUE(WaitFor([&] { return !timer.isRunning(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 10);
  // Enabled is a separate flag from running: the end of the thread does not clear it, so it alone
  // does not show that ticks are still coming.
  EXPECT_TRUE(timer.isEnabled());
  EXPECT_TRUE(_IsQelOk(timer.uninit()));  // reaps the ended thread
}

TEST_F(TimerTest, ExternalTimer) {
  SchedulerTimerExternal timer(NormalAttr("Timer"));
  // A plain int is enough, since this timer calls back on the thread that signals it, before
  // onTimerSignal returns. That is also why the checks follow without waiting.
  int calls = 0;
  // The callback captures this by reference, so the test can change what it returns between two
  // signals.
  QelSt result = Ok();
  timer.setOnTimer([&] {
    ++calls;
    return result;
  });
  ASSERT_TRUE(_IsQelOk(timer.init()));
  timer.onTimerSignal();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(timer.count, 0u);
  timer.enable();
  EXPECT_TRUE(timer.isRunning());
  timer.onTimerSignal();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(timer.count, 0u);  // the first signal records no interval
  std::this_thread::sleep_for(2ms);
  timer.onTimerSignal();
  EXPECT_EQ(timer.count, 1u);
  // cur is the latest interval in seconds: after a sleep of 2 ms it must be above 0.001.
  EXPECT_GT(timer.cur, 0.001);
  result = _MakeQelState(QelGeneralState::WARNING);
  rt_test::StdoutCapture cap;
  timer.onTimerSignal();
  EXPECT_NE(cap.Take().find("warning\x1b[0m] [ExternalTimer] m_onTimer() failed\n"), std::string::npos);
  // The warning was printed, but the callback was called and the timer is not stopped by it;
  // disabling is what ends the calls.
  EXPECT_EQ(calls, 3);
  timer.disable();
  EXPECT_FALSE(timer.isRunning());
  timer.onTimerSignal();
  EXPECT_EQ(calls, 3);
}

// ======================================================================= scheduler

using QelSchedulerTest = RuntimeTest;

TEST_F(QelSchedulerTest, InitAndItsRefusals) {
  QelScheduler s;
  // A task with an interval needs the scheduler's period, which is unknown before init. A task
  // without an interval can be added this early, as the one-shot test does.
  EXPECT_THROW(s.addTask([] { return Ok(); }, "early", 1u), std::logic_error);
  {
    rt_test::StdoutCapture cap;
    EXPECT_TRUE(_IsQelFailure(s.init(NormalTimer(), 0)));
    EXPECT_TRUE(_IsQelFailure(s.start()));
    s.printStatistics();
    // The three calls print one line each, in call order, so the indexes below follow the calls
    // above.
    const auto lines = rt_test::Lines(cap.Take());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("error\x1b[0m] [korvel::Scheduler] Period cannot be 0"), std::string::npos);
    EXPECT_NE(lines[1].find("error\x1b[0m] [korvel::Scheduler] Scheduler not initialized"), std::string::npos);
    EXPECT_NE(lines[2].find("warning\x1b[0m] Scheduler not started yet"), std::string::npos);
  }
  EXPECT_FALSE(s.isInitialized());

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(_IsQelOk(s.init(NormalTimer(), 1)));
  // Starting up with an internal timer takes two seconds or more. Each test that does so pays for
  // it, which matters when a test is added or given a time limit.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(s.isInitialized());
  EXPECT_FALSE(s.isStarted());
  ASSERT_TRUE(s.timer());
  EXPECT_TRUE(s.timer()->isRunning());
  EXPECT_FALSE(s.timer()->isEnabled());

  try {
    // An interval of 0 is below the base period of 1 ms. ADD_FAILURE is reached only if nothing is
    // thrown.
    s.addTask([] { return Ok(); }, "zero", 0u);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "[korvel::Scheduler] addTask: Task interval should be greater than scheduler interval [1 ms]");
  }
  const auto first = s.addTask([] { return Ok(); }, "A", 1u);
  try {
    // The name alone decides: a different interval does not make it another task, and the count
    // and the lookup below show that the first one was kept.
    s.addTask([] { return Ok(); }, "A", 5u);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "[korvel::Scheduler] addTask: Task with the same name [A] already exists");
  }
  EXPECT_EQ(s.taskCount(), 1u);
  EXPECT_EQ(s.findTask("A"), first);
  EXPECT_EQ(s.findTask("B"), nullptr);
}

TEST_F(QelSchedulerTest, AFailedReInitLeavesTheSchedulerUninitialisedAndUnstartable) {
  Counter a, b;  // outlive the scheduler that calls them
  QelScheduler s;
  ASSERT_TRUE(_IsQelOk(s.init(NormalTimer(), 1)));
  s.addTask(a.Func(), NormalAttr("A"), 1u);
  QelScheduler::Attr refused = NormalTimer();
  refused.priority = 1000;  // no scheduling policy has it: the new timer thread cannot start
  // Results are gathered while output is captured and checked afterwards, because a failing check
  // prints to the same stdout and its message would disappear into the capture.
  QelSt initSt{}, startSt{};
  std::string printed;
  {
    rt_test::StdoutCapture cap;
    initSt = s.init(refused, 1);
    // The earlier timer is gone and the new one never ran: starting must not
    // report success for tasks that would never be triggered.
    startSt = s.start();
    printed = cap.Take();
  }
  EXPECT_TRUE(_IsQelFailure(initSt));
  EXPECT_FALSE(s.isInitialized());
  EXPECT_TRUE(_IsQelFailure(startSt));
  EXPECT_NE(printed.find("[korvel::Scheduler] Scheduler not initialized"), std::string::npos) << printed;
  EXPECT_FALSE(s.isStarted());
  ASSERT_TRUE(s.timer());
  EXPECT_FALSE(s.timer()->isRunning());
  EXPECT_EQ(a.runs.load(), 0);
  // Uninit still ends and removes what the first init left.
  EXPECT_TRUE(_IsQelOk(s.uninit()));
  EXPECT_EQ(s.taskCount(), 0u);

  // A later init that succeeds makes it usable again.
  ASSERT_TRUE(_IsQelOk(s.init(NormalTimer(), 1)));
  // An earlier failed init leaves nothing behind that blocks a new one: the flag is set again and
  // tasks added from here on are triggered.
  EXPECT_TRUE(s.isInitialized());
  s.addTask(b.Func(), NormalAttr("B"), 1u);
  ASSERT_TRUE(_IsQelOk(s.start()));
  EXPECT_TRUE(WaitFor([&] { return b.runs.load() > 5; }));
  EXPECT_TRUE(_IsQelOk(s.uninit()));
}

TEST_F(QelSchedulerTest, IntervalsAreRoundedDownToWholeBasePeriods) {
  QelScheduler s;
  ASSERT_TRUE(_IsQelOk(s.init(NormalTimer(), 2)));
  Counter every4, every2;
  rt_test::StdoutCapture cap;
  // 5 ms over a base period of 2 ms is two whole periods, so the task runs every 4 ms and the
  // warning says so. The 2 ms task fits exactly.
  s.addTask(every4.Func(), NormalAttr("five"), 5u);
  s.addTask(every2.Func(), NormalAttr("two"), 2u);
  EXPECT_NE(cap.Take().find("warning\x1b[0m] [korvel::Scheduler] Period should be N times of scheduler period, the input "
                            "period 5 ms is considered as 4 ms\n"),
            std::string::npos);
  ASSERT_TRUE(_IsQelOk(s.start()));
  EXPECT_TRUE(WaitFor([&] { return every2.runs.load() >= 100; }));
  ASSERT_TRUE(_IsQelOk(s.stop()));
  // Both are due on the same ticks: every second tick of "two" is a tick of "five".
  const int two = every2.runs.load(), five = every4.runs.load();
  // If "two" ran 100 times, "five" should have run about 50 times, and 48 to 52 are accepted. The
  // margin covers ticks that fall at the start and the stop.
  EXPECT_GE(five, two / 2 - 2);
  EXPECT_LE(five, two / 2 + 2);
}

TEST_F(QelSchedulerTest, CountdownTriggersOnEveryNthTickWithOneTimePerTick) {
  QelScheduler s;
  // Without a period no internal timer drives the scheduler, and each call of triggerTasks is one
  // tick.
  ASSERT_TRUE(_IsQelOk(s.init(NormalTimer())));  // external timer: the test is the tick source
  std::atomic<int> runs1{0}, runs3{0};
  std::vector<double> times1, times3;
  // Declared first because the functions read the statistics of their own tasks through them. Runs
  // need a tick, and the first tick comes after both have been assigned.
  std::shared_ptr<SchedulerTask> t1, t3;
  t1 = s.addTask(
      [&] {
        times1.push_back(t1->latencyStat().triggerTime);
        runs1.fetch_add(1);
        return Ok();
      },
      NormalAttr("every1"), 1u);
  t3 = s.addTask(
      [&] {
        times3.push_back(t3->latencyStat().triggerTime);
        runs3.fetch_add(1);
        return Ok();
      },
      NormalAttr("every3"), 3u);
  ASSERT_TRUE(_IsQelOk(s.start()));
  for (int tick = 1; tick <= 9; ++tick) {
    ASSERT_TRUE(_IsQelOk(s.triggerTasks()));
    // Waiting after every tick keeps triggers from piling up, so each run sees its own tick's time
    // and not a newer one. The division drops the remainder: at tick 5 the second task must have
    // run once, at tick 6 twice.
    ASSERT_TRUE(WaitFor([&] { return runs1.load() == tick && runs3.load() == tick / 3; })) << tick;
  }
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs1.load(), 9);
  EXPECT_EQ(runs3.load(), 3);
  ASSERT_TRUE(_IsQelOk(s.stop()));
  // Ticks made while stopped trigger nothing.
  s.triggerTasks();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs1.load(), 9);
  ASSERT_EQ(times3.size(), 3u);
  // The second task runs on ticks 3, 6 and 9, which are entries 2, 5 and 8 of the first task's
  // list. Equality is exact because one tick hands the same time to all tasks it triggers.
  EXPECT_EQ(times3[0], times1[2]);
  EXPECT_EQ(times3[1], times1[5]);
  EXPECT_EQ(times3[2], times1[8]);
}

TEST_F(QelSchedulerTest, StopAndRestartNeverPileUpOrReplayTriggers) {
  constexpr double kStale = 123.0;
  QelScheduler s;
  ASSERT_TRUE(_IsQelOk(s.init(NormalTimer(), 1)));
  std::atomic<int> fastRuns{0}, staleRuns{0}, entered{0}, left{0};
  std::shared_ptr<SchedulerTask> fast;
  fast = s.addTask(
      [&] {
        if (fast->latencyStat().triggerTime == kStale) staleRuns.fetch_add(1);
        fastRuns.fetch_add(1);
        return Ok();
      },
      NormalAttr("fast"), 1u);
  s.addTask(
      [&] {
        entered.fetch_add(1);
        NanoSleepMs(300);  // a long step, under way when the scheduler stops
        left.fetch_add(1);
        return Ok();
      },
      NormalAttr("slow"), 1u);
  ASSERT_TRUE(_IsQelOk(s.start()));
  // Makes sure that the slow task has been entered before stop is called, so stop has a long step
  // to wait for.
  ASSERT_TRUE(WaitFor([&] { return fastRuns.load() > 50 && entered.load() > 0; }));

  rt_test::StdoutCapture cap;
  ASSERT_TRUE(_IsQelOk(s.stop()));
  EXPECT_EQ(cap.Take(), "");
  EXPECT_FALSE(s.isStarted());
  EXPECT_FALSE(s.timer()->isEnabled());
  EXPECT_EQ(entered.load(), left.load());  // the slow step finished
  // The timer was disabled before any task stopped: while "slow" finished its
  // step, nothing was posted to the already stopped "fast".
  EXPECT_LE(fast->pendingTriggers(), 1);
  // The count is compared with itself 50 ms later: about 50 ticks would have been added if the
  // timer were still posting to the stopped task.
  const int pending = fast->pendingTriggers();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fast->pendingTriggers(), pending);

  // Triggers that reach a stopped task are dropped by the next start.
  for (int i = 0; i < 5; ++i) fast->trigger(kStale);
  const int before = fastRuns.load();
  ASSERT_TRUE(_IsQelOk(s.start()));
  // Twenty new runs give leftover marker triggers ample chance to show up in staleRuns.
  EXPECT_TRUE(WaitFor([&] { return fastRuns.load() > before + 20; }));
  ASSERT_TRUE(_IsQelOk(s.stop()));
  EXPECT_EQ(staleRuns.load(), 0);
  EXPECT_EQ(entered.load(), left.load());
}

TEST_F(QelSchedulerTest, OneShotTasksRunAtOnceAndAgainAtStart) {
  QelScheduler s;
  std::atomic<int> runs{0};
  // No interval is given, which makes this a one-shot task: it runs without any trigger, and even
  // before the scheduler is initialised.
  s.addTask(
      [&] {
        runs.fetch_add(1);
        return Ok();
      },
      NormalAttr("once"));
  EXPECT_TRUE(WaitFor([&] { return runs.load() == 1; }));
  ASSERT_TRUE(_IsQelOk(s.init(NormalTimer(), 1)));
  ASSERT_TRUE(_IsQelOk(s.start()));
  EXPECT_TRUE(WaitFor([&] { return runs.load() == 2; }));
  ASSERT_TRUE(_IsQelOk(s.stop()));
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(QelSchedulerTest, UninitEndsEveryThreadAndRemovesTheTaskSemaphores) {
  std::vector<std::string> names;
  {
    QelScheduler s;
    ASSERT_TRUE(_IsQelOk(s.init(NormalTimer(), 1)));
    Counter a, b;
    // Only the name is kept. Holding on to the returned shared pointer could keep the task, and
    // its semaphore, alive after uninit.
    names.push_back(s.addTask(a.Func(), NormalAttr("A"), 1u)->semaphoreName());
    names.push_back(s.addTask(b.Func(), NormalAttr("B"), 2u)->semaphoreName());
    ASSERT_TRUE(_IsQelOk(s.start()));
    EXPECT_TRUE(WaitFor([&] { return b.runs.load() > 10; }));
    for (const auto& n : names) EXPECT_TRUE(rt_test::SemaphoreNameExists(n));
    ASSERT_TRUE(_IsQelOk(s.uninit()));
    // After a regular uninit the scheduler still counts as initialised, so start succeeds below
    // with no tasks to run. A failed init, in contrast, clears the flag.
    EXPECT_TRUE(s.isInitialized());
    EXPECT_FALSE(s.isStarted());
    EXPECT_EQ(s.taskCount(), 0u);
    EXPECT_FALSE(s.timer()->isRunning());
    for (const auto& n : names) EXPECT_FALSE(rt_test::SemaphoreNameExists(n));
    EXPECT_EQ(rt_test::OwnSemaphores().size(), 1u);  // the timer's, until destruction
    EXPECT_TRUE(rt_test::ThreadCountReturnsTo(m_baseline));
    // Starting after uninit finds no task and runs nothing.
    EXPECT_TRUE(_IsQelOk(s.start()));
    EXPECT_TRUE(_IsQelOk(s.uninit()));
  }
  EXPECT_TRUE(rt_test::OwnSemaphores().empty());
}

TEST_F(QelSchedulerTest, TwoSchedulersWithTheSameTaskNamesKeepTheirOwnTriggers) {
  QelScheduler s1, s2;
  // The second scheduler is set up on another thread while this one sets up the first, and the
  // starts below overlap in the same way, so unique naming must hold under concurrency too. Each
  // thread is joined before its scheduler is used here.
  std::thread other([&] { EXPECT_TRUE(_IsQelOk(s2.init(NormalTimer()))); });
  ASSERT_TRUE(_IsQelOk(s1.init(NormalTimer())));
  other.join();
  Counter c1, c2;
  s1.addTask(c1.Func(), NormalAttr("StepTeleop"), 1u);
  s2.addTask(c2.Func(), NormalAttr("StepTeleop"), 1u);
  std::thread starter([&] { EXPECT_TRUE(_IsQelOk(s2.start())); });
  ASSERT_TRUE(_IsQelOk(s1.start()));
  starter.join();
  // The ticks come without waiting in between. They are kept as pending triggers, so all five
  // still turn into runs.
  for (int i = 0; i < 5; ++i) s1.triggerTasks();
  EXPECT_TRUE(WaitFor([&] { return c1.runs.load() == 5; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c1.runs.load(), 5);
  EXPECT_EQ(c2.runs.load(), 0);
  for (int i = 0; i < 2; ++i) s2.triggerTasks();
  EXPECT_TRUE(WaitFor([&] { return c2.runs.load() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c1.runs.load(), 5);
  EXPECT_EQ(c2.runs.load(), 2);
}

TEST_F(QelSchedulerTest, TasksAddedWhileRunningAreTriggeredSafely) {
  QelScheduler s;
  ASSERT_TRUE(_IsQelOk(s.init(NormalTimer(), 1)));
  // Held by pointer because the running tasks keep the address of their Counter: the vector may
  // move its elements when it grows, but the counters themselves stay where they are.
  std::vector<std::unique_ptr<Counter>> counters;
  counters.emplace_back(new Counter);
  s.addTask(counters.back()->Func(), NormalAttr("first"), 1u);
  ASSERT_TRUE(_IsQelOk(s.start()));
  for (int i = 0; i < 20; ++i) {
    counters.emplace_back(new Counter);
    // The intervals cycle through 1, 2 and 3 ms: i = 0 gives 1, i = 2 gives 3 and i = 3 gives 1
    // again. So tasks join at different countdowns while the timer thread is already ticking.
    s.addTask(counters.back()->Func(), NormalAttr("added" + std::to_string(i)), 1u + i % 3);
    std::this_thread::sleep_for(2ms);
  }
  // Tasks added after start must run without another start; more than five runs each shows that
  // they are triggered repeatedly.
  for (const auto& c : counters) EXPECT_TRUE(WaitFor([&] { return c->runs.load() > 5; }));
  ASSERT_TRUE(_IsQelOk(s.stop()));
  EXPECT_EQ(s.taskCount(), 21u);
}

TEST_F(QelSchedulerTest, SignalsWithoutRestartDoNotDisturbTheLoops) {
  rt_test::InstallNonRestartingHandler();
  QelScheduler s;
  ASSERT_TRUE(_IsQelOk(s.init(NormalTimer(), 1)));
  std::atomic<int> runs{0};
  std::atomic<pthread_t> tid{};
  s.addTask(
      [&] {
        tid.store(::pthread_self());
        runs.fetch_add(1);
        return Ok();
      },
      NormalAttr("StepTeleop"), 1u);
  ASSERT_TRUE(_IsQelOk(s.start()));
  ASSERT_TRUE(WaitFor([&] { return runs.load() > 10; }));
  rt_test::StdoutCapture cap;
  const int before = rt_test::SignalsHandled().load();
  for (int i = 0; i < 100; ++i) {
    ::pthread_kill(tid.load(), SIGUSR1);
    ::kill(::getpid(), SIGUSR1);  // to whichever thread takes it: the timer's included
    std::this_thread::sleep_for(1ms);
  }
  // Up to 200 signals are sent, two per round, yet 50 are enough here since identical pending
  // signals can merge.
  EXPECT_TRUE(WaitFor([&] { return rt_test::SignalsHandled().load() >= before + 50; }));
  // A fresh count taken after the signals: the 50 further runs must come from loops that survived
  // them, not from runs made before.
  const int after = runs.load();
  EXPECT_TRUE(WaitFor([&] { return runs.load() > after + 50; }));
  EXPECT_TRUE(s.timer()->isRunning());
  EXPECT_TRUE(s.findTask("StepTeleop")->isRunning());
  ASSERT_TRUE(_IsQelOk(s.stop()));
  EXPECT_EQ(cap.Take().find("failed"), std::string::npos);
}

}  // namespace
