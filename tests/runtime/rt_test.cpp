// Real-time threads and the scheduler facade: SCHED_FIFO priorities, CPU 1
// and locked memory. These tests take the rt_cpu1 resource lock and skip when
// the process lacks the privileges.
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "korvel_test_util.h"
#include "rt_test_support.h"
#include "runtime/scheduler/posix_thread.h"
#include "runtime/zum_scheduler.h"

namespace {

using korvel::scheduler::PosixThread;
using namespace std::chrono_literals;

// The 15 s default is a ceiling for waits on task counters. Callers wrap the result in
// EXPECT_TRUE, so running out of time is recorded as a failure and the test still goes on to stop
// its scheduler.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
  return korvel_test::WaitFor(pred, timeout, 1ms);
}

// Gives the locked memory in the kB that /proc reports, or -1 when the file has no such line, so a
// check for "greater than 0" fails in both the unlocked and the unreadable case.
long LockedKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 is a starts-with test. substr(6) drops the six characters of "VmLck:",
    // and stol skips the padding and stops before the unit: "VmLck:   1234 kB" gives 1234.
    if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Scheduling state of one thread as the kernel reports it. The CPUs it may run on are in ascending
// order, so a thread pinned to CPU 1 has exactly {1}.
struct ThreadSched {
  pid_t tid;
  int policy;
  int priority;
  std::vector<int> cpus;
};

// Looks at threads from outside by thread id, so they need not cooperate. A thread that exits
// between the directory read and the queries gets policy -1, which a filter on SCHED_FIFO then
// drops. An unreadable directory gives an empty list.
std::vector<ThreadSched> ThreadsOfThisProcess() {
  std::vector<ThreadSched> out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      // "." and ".." are not thread ids, and stol would throw on them.
      if (e->d_name[0] == '.') continue;
      ThreadSched t{};
      t.tid = static_cast<pid_t>(std::stol(e->d_name));
      t.policy = ::sched_getscheduler(t.tid);
      sched_param p{};
      ::sched_getparam(t.tid, &p);
      t.priority = p.sched_priority;
      cpu_set_t set;
      CPU_ZERO(&set);
      // If the query fails, the CPU list stays empty instead of holding a guess.
      if (::sched_getaffinity(t.tid, sizeof(set), &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c)
          if (CPU_ISSET(c, &set)) t.cpus.push_back(c);
      }
      out.push_back(t);
    }
    ::closedir(d);
  }
  return out;
}

class RealTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp here, before the baseline is taken. The check starts a probe
    // thread of its own and waits for it to leave /proc, so the baseline must come after it or
    // could count that thread.
    RT_TEST_REQUIRE_REALTIME();
    m_baseline = rt_test::ThreadCount();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp skipped. The baseline would still be 0 then, a
    // count no live process can reach, and the wait below would run its full 20 s before failing.
    if (IsSkipped()) return;
    EXPECT_TRUE(rt_test::ThreadCountReturnsTo(m_baseline))
        << "threads left behind: " << rt_test::ThreadCount() << " against " << m_baseline << ": " << rt_test::ThreadList();
    EXPECT_TRUE(rt_test::OwnSemaphores().empty()) << "semaphores left behind";
  }
  int m_baseline = 0;
};

// ======================================================================= threads

TEST_F(RealTimeTest, ThreadsTakeTheirPolicyPriorityCpuAndLockedMemory) {
  // A cpu of -1 asks for no pinning. Priority 0 is expected to give the normal policy, and 1 or
  // more SCHED_FIFO.
  const struct {
    int priority;
    int cpu;
    int policy;
  } rows[] = {{0, -1, SCHED_OTHER}, {98, 1, SCHED_FIFO}, {1, -1, SCHED_FIFO}};
  for (const auto& row : rows) {
    PosixThread::Attr attr;
    attr.name = "rt";
    attr.priority = row.priority;
    attr.cpuAffinity = row.cpu;
    PosixThread t(attr);
    // No row expects a policy or priority of -1, so a thread function that never ran cannot pass
    // the comparisons.
    std::atomic<int> policy{-1}, priority{-1}, cpu{-1};
    // The new thread queries itself, which shows that its attributes are already in force when its
    // function runs.
    ASSERT_TRUE(_IsQelOk(t.create([&] {
      sched_param p{};
      int pol = 0;
      ::pthread_getschedparam(::pthread_self(), &pol, &p);
      policy.store(pol);
      priority.store(p.sched_priority);
      cpu.store(::sched_getcpu());
      return _MakeQelState(QelGeneralState::OK);
    })));
    ASSERT_TRUE(_IsQelOk(t.join()));
    EXPECT_EQ(policy.load(), row.policy) << row.priority;
    EXPECT_EQ(priority.load(), row.priority);
    // An unpinned thread may be on whichever CPU the kernel chose, so there is nothing to compare.
    if (row.cpu >= 0) {
      EXPECT_EQ(cpu.load(), row.cpu);
    }
  }
  // mlockall is a no-op under either sanitizer (its shadow memory could not be locked).
  if (!rt_test::kAddressSanitizer && !rt_test::kThreadSanitizer) {
    EXPECT_GT(LockedKiB(), 0);
  }
}

// ======================================================================= facade

TEST_F(RealTimeTest, FacadePriorityRangeAndArgumentChecks) {
  korvel::zum::Scheduler s;
  const int fifoMax = ::sched_get_priority_max(SCHED_FIFO);
  const int fifoMin = ::sched_get_priority_min(SCHED_FIFO);
  EXPECT_EQ(s.max_priority(), fifoMax - 1);  // 98 on Linux: the highest belongs to the timer
  EXPECT_EQ(s.min_priority(), fifoMin);
  EXPECT_EQ(s.num_tasks(), 0u);

  // Built from the host's limits: with a SCHED_FIFO range of 1 to 99, the text names 1 and 98.
  const std::string range = "[korvel::zum::Scheduler::AddTask] Priority must be [" + std::to_string(fifoMin) +
                            "\xE2\x80\x93" + std::to_string(fifoMax - 1) +
                            "] for real-time scheduling, or [0] for non-real-time scheduling";
  // Each row but the last breaks one rule. The last breaks the interval, priority and CPU rules at
  // once and expects the priority text, which fixes priority as the first of the three checks.
  const struct {
    int interval, priority, cpu;
    std::string text;
  } refused[] = {
      {1, fifoMax, -1, range},
      {1, -1, -1, range},
      {0, 1, -1, "[korvel::zum::Scheduler::AddTask] Interval cannot be smaller than [1 ms]"},
      {-5, 1, -1, "[korvel::zum::Scheduler::AddTask] Interval cannot be smaller than [1 ms]"},
      {1, 1, -2, "[korvel::zum::Scheduler::AddTask] CPU affinity cannot be smaller than [-1]"},
      {1, 1, 0, "[korvel::zum::Scheduler::AddTask] CPU affinity cannot be set to 0 or 1"},
      {1, 1, 1, "[korvel::zum::Scheduler::AddTask] CPU affinity cannot be set to 0 or 1"},
      {0, fifoMax, 0, range},  // the first failing check wins
  };
  for (const auto& row : refused) {
    try {
      s.AddTask([] {}, "refused", row.interval, row.priority, row.cpu);
      // Reached only if AddTask returned without throwing.
      ADD_FAILURE() << row.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), row.text);
    }
  }
  // A refused task must leave nothing behind in the scheduler.
  EXPECT_EQ(s.num_tasks(), 0u);

  s.AddTask([] {}, "p0", 1, 0, -1);
  s.AddTask([] {}, "p1", 1, 1, -1);
  s.AddTask([] {}, "p98", 1, s.max_priority(), -1);
  s.AddTask([] {}, "cpu2", 1, 1, 2);  // accepted; not started here
  EXPECT_EQ(s.num_tasks(), 4u);
  try {
    // The arguments are valid in themselves; only the name clashes. The count must stay at 4
    // afterwards.
    s.AddTask([] {}, "p1", 1, 1, -1);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "[korvel::Scheduler] addTask: Task with the same name [p1] already exists");
  }
  EXPECT_EQ(s.num_tasks(), 4u);
  EXPECT_THROW(s.latency_statistics("missing"), std::invalid_argument);
  EXPECT_THROW(s.run_time_statistics("missing"), std::invalid_argument);
  // Readable before the first run: empty figures, not indeterminate ones.
  const auto& lat = s.latency_statistics("p1");
  const auto& run = s.run_time_statistics("p1");
  EXPECT_EQ(lat.count, 0u);
  EXPECT_EQ(lat.latency, 0.0);
  EXPECT_EQ(lat.triggerTime, 0.0);
  EXPECT_EQ(run.count, 0u);
  EXPECT_EQ(run.cur, 0.0);
  EXPECT_EQ(run.startTime, 0.0);
}

TEST_F(RealTimeTest, FacadeLifecycleStatisticsAndDebugLines) {
  // Raised before the scheduler exists, because the first expected line is logged while it is
  // being constructed.
  spdlog::set_level(spdlog::level::debug);
  rt_test::StdoutCapture cap;
  std::atomic<int> runs{0}, secondRuns{0};
  {
    // The inner scope destroys the scheduler before the output is taken. The counters live outside
    // it, since the tasks hold references to them.
    korvel::zum::Scheduler s;
    try {
      s.Stop();
      ADD_FAILURE();
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "[korvel::zum::Scheduler::Stop] Tasks not started");
    }
    s.AddTask([&] { runs.fetch_add(1); }, "StepTeleop", 1, 98 <= s.max_priority() ? 98 : s.max_priority(), -1);
    s.Start();
    EXPECT_TRUE(WaitFor([&] { return runs.load() > 200; }));
    try {
      // A bad priority throws std::invalid_argument, which derives from std::logic_error and would
      // land in the same handler. Only the text comparison proves which check fired.
      s.AddTask([] {}, "late", 1, 1000, -1);  // bad priority too: the state check comes first
      ADD_FAILURE();
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "[korvel::zum::Scheduler::AddTask] Scheduler already started");
    }
    s.Stop();
    // Read after Stop and used three times: against the count 50 ms later (about 50 runs at 1 ms
    // if the task were still going), against the sample counts, and as the starting point for the
    // restart.
    const int stoppedAt = runs.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.load(), stoppedAt);
    try {
      s.Stop();
      ADD_FAILURE();
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "[korvel::zum::Scheduler::Stop] Tasks not started");
    }
    // Every run was measured: one latency and one run-time sample per run.
    const auto& lat = s.latency_statistics("StepTeleop");
    const auto& rt = s.run_time_statistics("StepTeleop");
    EXPECT_EQ(lat.count, static_cast<std::uint64_t>(stoppedAt));
    EXPECT_EQ(rt.count, static_cast<std::uint64_t>(stoppedAt));
    EXPECT_EQ(lat.name, "StepTeleop][latency");
    EXPECT_EQ(rt.name, "StepTeleop][timeCost");
    EXPECT_LE(lat.min, lat.avg);
    EXPECT_LE(lat.avg, lat.max);
    EXPECT_LE(rt.min, rt.max);

    // Added after Stop: runs after the next Start, beside the first task.
    s.AddTask([&] { secondRuns.fetch_add(1); }, "Second", 2, 0, -1);
    EXPECT_EQ(s.num_tasks(), 2u);
    s.Start();
    // The first counter is not reset, so it must pass its old value by 100 to prove that the first
    // task resumed as well.
    EXPECT_TRUE(WaitFor([&] { return secondRuns.load() > 50 && runs.load() > stoppedAt + 100; }));
    s.Stop();
  }
  spdlog::set_level(spdlog::level::info);
  const std::string out = cap.Take();
  const char* expected[] = {
      "[korvel::zum::Scheduler] Initializing scheduler ...",
      "[korvel::zum::Scheduler] Initialization complete",
      "[korvel::zum::Scheduler::AddTask] Added task [StepTeleop] (Interval: 1ms | Priority: 98 | CPU affinity: -1)",
      "[korvel::zum::Scheduler::Start] All tasks started",
      "[korvel::zum::Scheduler::Stop] All tasks stopped",
      "[korvel::zum::Scheduler::AddTask] Added task [Second] (Interval: 2ms | Priority: 0 | CPU affinity: -1)",
  };
  // Each search starts at the previous match, which enforces the order while allowing other lines
  // between. After a miss the position stays put, so the remaining lines are still checked.
  std::size_t pos = 0;
  for (const char* line : expected) {
    const std::size_t at = out.find(line, pos);
    EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    if (at != std::string::npos) pos = at;
  }
}

TEST_F(RealTimeTest, DestroyingAStartedFacadeEndsEverything) {
  // Declared outside the scope because the task threads use them until the scheduler's destructor
  // has ended.
  std::atomic<int> a{0}, b{0};
  {
    korvel::zum::Scheduler s;
    s.AddTask([&] { a.fetch_add(1); }, "StepTeleop[0]", 1, s.max_priority(), -1);
    s.AddTask([&] { b.fetch_add(1); }, "StepTeleop[1]", 1, s.max_priority() - 1, -1);
    s.Start();
    // At 1 ms per run this takes about a second, so the timer and both tasks are well under way
    // before they are inspected.
    EXPECT_TRUE(WaitFor([&] { return a.load() > 1000 && b.load() > 1000; }));
    EXPECT_EQ(rt_test::OwnSemaphores().size(), 3u);  // the timer's and one per task

    // The timer thread runs at the highest priority on CPU 1; the tasks at
    // their own priorities, unpinned.
    int timers = 0, tasks98 = 0, tasks97 = 0;
    for (const auto& t : ThreadsOfThisProcess()) {
      if (t.policy != SCHED_FIFO) continue;
      if (t.priority == ::sched_get_priority_max(SCHED_FIFO)) {
        ++timers;
        EXPECT_EQ(t.cpus, std::vector<int>{1});
      }
      if (t.priority == s.max_priority()) {
        ++tasks98;
        // More than one allowed CPU means the task did not inherit the timer's pinning.
        EXPECT_GT(t.cpus.size(), 1u);
      }
      if (t.priority == s.max_priority() - 1) ++tasks97;
    }
    EXPECT_EQ(timers, 1);
    EXPECT_EQ(tasks98, 1);
    EXPECT_EQ(tasks97, 1);
    // Both tasks are triggered on the same ticks: b, read between two reads
    // of a, lies between them, give or take the steps that one task still
    // owes after the host held up its CPU.
    const int a1 = a.load();
    const int bb = b.load();
    const int a2 = a.load();
    // The slack of 200 runs is about 200 ms at this interval. With a1 = 1500 and a2 = 1501, b may
    // be anywhere from 1300 to 1701.
    EXPECT_GE(bb, a1 - 200);
    EXPECT_LE(bb, a2 + 200);
  }
  // Destroyed without Stop: TearDown checks that no thread and no semaphore is left.
}

}  // namespace
