// Stopping a task whose step never ends: the thread is cancelled as a last
// resort. Kept apart from the other tests because AddressSanitizer does not
// support the forced unwinding of a cancelled thread (it reports a false
// stack-buffer-overflow while tearing the thread down), so this executable
// is not run in the sanitizer build.
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

#include "korvel_test_util.h"
#include "rt_test_support.h"
#include "runtime/base/clock.h"
#include "runtime/scheduler/scheduler_task.h"

namespace {

using korvel::base::_Clock_CurrentTime;
using korvel::scheduler::PosixThread;
using korvel::scheduler::SchedulerTask;
using Type = SchedulerTask::Type;
using namespace std::chrono_literals;

QelSt Ok() { return _MakeQelState(QelGeneralState::OK); }

void NanoSleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

class SchedulerTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RT_TEST_REQUIRE_MEMLOCK();
    m_baseline = rt_test::ThreadCount();
  }
  void TearDown() override {
    if (IsSkipped()) return;
    EXPECT_TRUE(rt_test::ThreadCountReturnsTo(m_baseline))
        << "threads left behind: " << rt_test::ThreadCount() << " against " << m_baseline << ": " << rt_test::ThreadList();
  }
  int m_baseline = 0;
};

TEST_F(SchedulerTaskTest, CancellationIsTheLastResort) {
  PosixThread::Attr attr;
  attr.name = "stuck";
  attr.priority = 0;
  attr.cpuAffinity = -1;
  std::atomic<int> entered{0};
  SchedulerTask task(
      [&] {
        entered.fetch_add(1);
        for (int i = 0; i < 2000; ++i) NanoSleepMs(10);  // 20 s, far beyond the stop's patience
        return Ok();
      },
      attr, Type::Periodic);
  ASSERT_TRUE(_IsQelOk(task.start()));
  task.trigger(_Clock_CurrentTime());
  ASSERT_TRUE(korvel_test::WaitFor([&] { return entered.load() == 1; }, 10s, 1ms));
  rt_test::StdoutCapture cap;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(_IsQelOk(task.exitAndJoin(0.2)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_NE(cap.Take().find("warning\x1b[0m] [korvel::Scheduler] Task [stuck] did not stop in time; cancelling its thread"),
            std::string::npos);
  EXPECT_FALSE(task.isRunning());
  EXPECT_FALSE(task.joinable());
}

}  // namespace
