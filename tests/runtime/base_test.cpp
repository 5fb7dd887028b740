// Status values, console log, clocks, loop timer, statistics.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt_test_support.h"
#include "runtime/base/clock.h"
#include "runtime/base/log.h"
#include "runtime/base/qel_state.h"
#include "runtime/base/time_statistics.h"

namespace {

using korvel::base::LoopTimer;
using korvel::base::QelTimeStatistics;
using korvel::base::fmt::_Format;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- status values

TEST(StatusValues, FactoryCategoryAndTexts) {
  // Two separate results are made so that the category check below can compare addresses: both
  // must point at one shared category object, not at equal copies.
  const QelSt a = _MakeQelState(QelGeneralState::OK);
  const QelSt b = _MakeQelState(QelGeneralState::OK);
  EXPECT_EQ(a.code, 100000);
  EXPECT_EQ(a.category, b.category);
  EXPECT_EQ(a.category, &QelGeneralStateCategory());
  EXPECT_STREQ(a.category->name(), "General");

  // Texts belong to exact codes, not to ranges: 250000 lies between WARNING and FAULT but takes
  // the text of neither.
  const struct {
    int code;
    const char* text;
  } table[] = {{300000, "Fault"},          {400000, "Critical fault"}, {100000, "OK"},
               {200000, "Warning"},        {250000, "(unrecognized)"}, {0, "(unrecognized)"},
               {-1, "(unrecognized)"},     {500000, "(unrecognized)"}};
  for (const auto& row : table) EXPECT_STREQ(QelGeneralStateCategory().message(row.code), row.text) << row.code;

  // A code is stored unchanged, whatever it is.
  EXPECT_EQ(_MakeQelState(static_cast<QelGeneralState>(1234)).code, 1234);
}

TEST(StatusValues, FailureRule) {
  const QelStateCategory* cat = &QelGeneralStateCategory();
  // Failure is a threshold on the code and starts at 300000 inclusive, so 299999 is still no
  // failure although no named state has that value.
  EXPECT_FALSE(_IsQelFailure(QelSt{299999, cat}));
  EXPECT_TRUE(_IsQelFailure(QelSt{300000, cat}));
  EXPECT_TRUE(_IsQelFailure(_MakeQelState(QelGeneralState::CRITICAL_FAULT)));
  EXPECT_FALSE(_IsQelFailure(_MakeQelState(QelGeneralState::WARNING)));
  // Strict success accepts exactly OK: a warning is not success.
  EXPECT_TRUE(_IsQelOk(_MakeQelState(QelGeneralState::OK)));
  // A warning (200000) is neither a failure nor OK. The two predicates are not opposites, so
  // swapping one for the negation of the other changes how warnings are treated.
  EXPECT_FALSE(_IsQelOk(_MakeQelState(QelGeneralState::WARNING)));
}

TEST(StatusValues, ConcurrentFirstUseMakesOneCategory) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element without a lock and the
  // storage does not move under them.
  std::vector<const QelStateCategory*> seen(16, nullptr);
  std::atomic<bool> go{false};
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs;
    // everything else is shared by reference.
    threads.emplace_back([&, i] {
      // Threads spin here until all sixteen exist, so that their calls overlap instead of running
      // one after another as each thread is created.
      while (!go.load()) {
      }
      seen[i] = _MakeQelState(QelGeneralState::FAULT).category;
    });
  }
  go.store(true);
  // Joining first makes the threads' plain writes to seen visible here; reading it earlier would
  // be a data race.
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const QelStateCategory*>(seen.begin(), seen.end()).size(), 1u);
}

// ---------------------------------------------------------------- formatting

TEST(ConsoleLog, PlaceholderSubstitution) {
  // A placeholder with no argument left is replaced by nothing, which leaves the two spaces around
  // it. Surplus arguments are dropped in the same quiet way.
  EXPECT_EQ(_Format("a {} b {} c"), "a  b  c");
  EXPECT_EQ(_Format("first {} second {}.", std::string("X")), "first X second .");
  EXPECT_EQ(_Format("no placeholder", std::string("dropped")), "no placeholder");
  EXPECT_EQ(_Format("n={}", 120), "n=120");
  EXPECT_EQ(_Format("u={}", 7u), "u=7");
  // Doubles come out with six decimals, so -2e-6 still shows as -0.000002, while anything much
  // smaller would lose its digits.
  EXPECT_EQ(_Format("d={}", 1.5), "d=1.500000");
  EXPECT_EQ(_Format("neg={}", -2e-6), "neg=-0.000002");
  EXPECT_EQ(_Format("{} ms is {} ms", 5u, 4u), "5 ms is 4 ms");
  // Only the exact pair {} is a placeholder. A lone brace, {x} and { } are copied as they are and
  // use up no argument, so the 3 goes to the later {}.
  EXPECT_EQ(_Format("lone {", 1), "lone {");
  EXPECT_EQ(_Format("{x} and {}", 3), "{x} and 3");
  EXPECT_EQ(_Format("{ }{}", std::string("v")), "{ }v");
  EXPECT_EQ(_Format(""), "");
}

TEST(ConsoleLog, LineFormatAndColours) {
  // The capture has to exist before the first log call, since it collects what is written to
  // stdout from then on.
  rt_test::StdoutCapture cap;
  korvel::base::log::error("[korvel::Scheduler] Failed to lock stack");
  korvel::base::log::warn("Current latency is negative: {}", -0.25);
  korvel::base::log::error("");
  const auto lines = rt_test::Lines(cap.Take());
  // Fatal on mismatch, because the checks below index three lines. The empty message counts as a
  // line of its own.
  ASSERT_EQ(lines.size(), 3u);
  // The last group takes 0 or a number of one to three digits that does not start with 0, so .7
  // matches and .007 does not.
  const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.(0|[1-9]\d{0,2})\] )";
  // The escape codes wrap the level word only: 1;31 is bold red for errors and 1;33 bold yellow
  // for warnings. regex_match must consume the whole line, so extra text at either end fails.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + "\\[\x1b\\[1;31merror\x1b\\[0m\\] \\[korvel::Scheduler\\] Failed to lock stack")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + "\\[\x1b\\[1;33mwarning\x1b\\[0m\\] Current latency is negative: -0\\.250000")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + "\\[\x1b\\[1;31merror\x1b\\[0m\\] "))) << lines[2];
}

TEST(ConsoleLog, MillisecondsWithoutLeadingZeros) {
  using korvel::base::log::helper::_TimeStamp;
  // The helper takes nanoseconds since the epoch. The product is about 1.7e18, which needs a
  // 64-bit unsigned long.
  const unsigned long base = 1709388189UL * 1000000000UL;  // a whole second
  std::time_t secs = 1709388189;
  std::tm local{};
  // The expected text goes through the same local time zone as the log, so the test does not
  // depend on where it runs.
  localtime_r(&secs, &local);
  char expect[80];
  std::strftime(expect, sizeof(expect), "[%Y-%m-%d %H:%M:%S.", &local);
  const struct {
    unsigned long ms;
    const char* text;
  } table[] = {{0, "0"}, {5, "5"}, {7, "7"}, {45, "45"}, {120, "120"}, {999, "999"}};
  for (const auto& row : table) {
    // The extra 123456 ns lie below one millisecond and must be cut off: 7 ms plus 123456 ns
    // prints as 7, and 999 ms does not carry into the next second.
    EXPECT_EQ(_TimeStamp(base + row.ms * 1000000UL + 123456UL), std::string(expect) + row.text + "] ") << row.ms;
  }
}

// ---------------------------------------------------------------- clocks

TEST(Clocks, SteadyClockInMicrosecondSteps) {
  // Seconds are read before milliseconds; with the calls swapped, the first comparison below could
  // fail on a monotonic clock.
  const double s = korvel::base::_Clock_CurrentTime();
  const double ms = korvel::base::_Clock_CurrentTime_ms();
  EXPECT_GE(ms, s * 1000.0);
  EXPECT_LT(ms - s * 1000.0, 1000.0);
  // A reading in seconds must be a whole number of microseconds. The tolerance covers rounding of
  // the double, whose spacing near 1e12 is about 1e-4.
  const double us = s * 1e6;
  EXPECT_NEAR(us, std::round(us), 1e-3);
  double last = korvel::base::_Clock_CurrentTime();
  for (int i = 0; i < 1000; ++i) {
    const double now = korvel::base::_Clock_CurrentTime();
    // Equality is allowed, as two reads within the same microsecond return the same value.
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST(Clocks, WallClockTexts) {
  EXPECT_TRUE(std::regex_match(korvel::base::_Clock_CurrentTime_ISO8061(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_TRUE(std::regex_match(korvel::base::getDateTimeStr(), std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)")));
}

TEST(Clocks, ParseIso8061) {
  rt_test::StdoutCapture cap;
  std::tm t{};
  // Empty text and a null target are both refused as invalid input, while month 13 gets as far as
  // strptime. That is why the log is expected to hold two messages of one kind and one of the
  // other.
  EXPECT_TRUE(_IsQelFailure(korvel::base::_Clock_Parse_ISO8061("", &t)));
  EXPECT_TRUE(_IsQelFailure(korvel::base::_Clock_Parse_ISO8061("2024-03-02 14:03:09", nullptr)));
  EXPECT_TRUE(_IsQelFailure(korvel::base::_Clock_Parse_ISO8061("2024-13-02 14:03:09", &t)));
  std::tm ok{};
  ok.tm_isdst = 7;  // a field the format does not set stays as it was
  EXPECT_TRUE(_IsQelOk(korvel::base::_Clock_Parse_ISO8061("2024-03-02 14:03:09 and more", &ok)));
  const std::string out = cap.Take();
  EXPECT_EQ(rt_test::CountOccurrences(out, "] invalid input param\n"), 2);
  EXPECT_EQ(rt_test::CountOccurrences(out, "] strptime failed to match the format of 2024-13-02 14:03:09\n"), 1);
  // tm_year counts from 1900 and tm_mon from 0, so 2024 is stored as 124 and March as 2.
  EXPECT_EQ(ok.tm_year, 124);
  EXPECT_EQ(ok.tm_mon, 2);
  EXPECT_EQ(ok.tm_mday, 2);
  EXPECT_EQ(ok.tm_hour, 14);
  EXPECT_EQ(ok.tm_min, 3);
  EXPECT_EQ(ok.tm_sec, 9);
  EXPECT_EQ(ok.tm_isdst, 7);
}

// ---------------------------------------------------------------- loop timer

TEST(LoopTimer, GridDoesNotDriftWithTheBody) {
  LoopTimer timer;
  const Clock::time_point origin = timer.deadline();
  for (int k = 1; k <= 40; ++k) {
    // The loop body burns 200 us. Sleeping 1 ms after each body would put round 40 at 48 ms or
    // later, whereas the grid puts it at 40 ms.
    const auto busyUntil = Clock::now() + std::chrono::microseconds(200);
    while (Clock::now() < busyUntil) {
    }
    timer.sleepInterval(1);
    const Clock::time_point grid = origin + std::chrono::milliseconds(k);
    // Deadlines are integer time points advanced by whole intervals, so exact equality is a fair
    // demand.
    ASSERT_EQ(timer.deadline(), grid);
    ASSERT_GE(Clock::now(), grid);  // never wakes before its grid point
  }
}

TEST(LoopTimer, CatchesUpAfterAStallWithoutMovingTheGrid) {
  LoopTimer timer;
  const Clock::time_point origin = timer.deadline();
  std::this_thread::sleep_for(std::chrono::microseconds(5500));  // 5.5 intervals
  const Clock::time_point afterStall = Clock::now();
  int pastDeadlines = 0;
  for (int k = 1; k <= 6; ++k) {
    // Counted before each call. On a slow machine the sixth deadline may have passed as well,
    // which is why the check below asks for at least five.
    if (origin + std::chrono::milliseconds(k) <= Clock::now()) ++pastDeadlines;
    timer.sleepInterval(1);
  }
  // The first five deadlines were already past (those calls could not sleep);
  // the sixth slept to its grid point, which has not moved.
  EXPECT_GE(pastDeadlines, 5);
  EXPECT_GE(afterStall, origin + std::chrono::microseconds(5500));
  EXPECT_EQ(timer.deadline(), origin + std::chrono::milliseconds(6));
  EXPECT_GE(Clock::now(), origin + std::chrono::milliseconds(6));

  // A zero interval leaves the deadline where it is and does not sleep.
  timer.sleepInterval(0);
  EXPECT_EQ(timer.deadline(), origin + std::chrono::milliseconds(6));

  // Re-alignment moves the grid to the present.
  timer.updateCurrentTime();
  // The sixth call returned no earlier than its grid point, so a deadline taken from the present
  // must lie beyond it.
  EXPECT_GT(timer.deadline(), origin + std::chrono::milliseconds(6));
}

TEST(LoopTimer, RelativeSleeps) {
  const auto t0 = Clock::now();
  LoopTimer::usleep(0);
  LoopTimer::msleep(0);
  LoopTimer::sleep(0);
  const auto t1 = Clock::now();
  EXPECT_LT(t1 - t0, std::chrono::milliseconds(500));  // generous: nothing slept
  LoopTimer::usleep(1500);
  const auto t2 = Clock::now();
  // Only lower bounds are checked from here on: a sleep may overrun by any amount under load, but
  // must not end early.
  EXPECT_GE(t2 - t1, std::chrono::microseconds(1500));
  LoopTimer::msleep(12);
  EXPECT_GE(Clock::now() - t2, std::chrono::milliseconds(12));
}

TEST(LoopTimer, SignalsWithoutRestartDoNotShortenSleeps) {
  // Must come before the first signal, because the default action of SIGUSR1 ends the process.
  rt_test::InstallNonRestartingHandler();
  // Taken here, not inside the lambda, where it would name the signalling thread instead of the
  // sleeping one.
  const pthread_t self = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread pester([&] {
    while (!done.load()) {
      ::pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  const int before = rt_test::SignalsHandled().load();
  const auto t0 = Clock::now();
  LoopTimer::msleep(60);
  const auto t1 = Clock::now();
  // The second half repeats the check for a sleep towards a deadline. The timer is built after the
  // first sleep so that its grid starts now.
  LoopTimer timer;
  const auto origin = timer.deadline();
  timer.sleepInterval(60);
  const auto t2 = Clock::now();
  done.store(true);
  // Joined before the checks, so no more signals arrive and the thread object is not destroyed
  // while still joinable.
  pester.join();
  EXPECT_GT(rt_test::SignalsHandled().load(), before);  // the sleeps really were interrupted
  EXPECT_GE(t1 - t0, std::chrono::milliseconds(60));
  EXPECT_GE(t2, origin + std::chrono::milliseconds(60));
}

// ---------------------------------------------------------------- statistics

TEST(TimeStatistics, RunningFigures) {
  QelTimeStatistics s("series");
  EXPECT_EQ(s.name, "series");
  EXPECT_EQ(s.count, 0u);
  // The extremes start at opposite ends of the double range so that the first finite sample can
  // replace both. numeric_limits::min() would not do for max, being a small positive number.
  EXPECT_EQ(s.max, std::numeric_limits<double>::lowest());
  EXPECT_EQ(s.min, std::numeric_limits<double>::max());
  // Positions count from 1: 3 sets both extremes, 5 takes the maximum at 2, the second 5 changes
  // nothing, and 1 takes the minimum at 4. The sum 14 over 4 samples gives 3.5.
  for (double x : {3.0, 5.0, 5.0, 1.0}) s.setCurAndCalc(x);
  EXPECT_EQ(s.cur, 1.0);
  EXPECT_EQ(s.max, 5.0);
  EXPECT_EQ(s.maxAt, 2u);  // a later equal sample keeps the first occurrence
  EXPECT_EQ(s.min, 1.0);
  EXPECT_EQ(s.minAt, 4u);
  EXPECT_EQ(s.total, 14.0);
  EXPECT_EQ(s.count, 4u);
  EXPECT_DOUBLE_EQ(s.avg, 3.5);

  // With negative samples only, a maximum that started from 0 would wrongly stay there.
  QelTimeStatistics neg("neg");
  neg.setCurAndCalc(-2.0);
  neg.setCurAndCalc(-1.0);
  EXPECT_EQ(neg.max, -1.0);
  EXPECT_EQ(neg.maxAt, 2u);
  EXPECT_EQ(neg.min, -2.0);
  EXPECT_EQ(neg.minAt, 1u);

  // NaN spoils the sum but never becomes an extreme.
  neg.setCurAndCalc(std::nan(""));
  EXPECT_TRUE(std::isnan(neg.cur));
  EXPECT_TRUE(std::isnan(neg.avg));
  EXPECT_EQ(neg.max, -1.0);
  EXPECT_EQ(neg.min, -2.0);

  // Reset also clears the name. Position 0 means no sample yet, since the first sample has
  // position 1.
  s.reset();
  EXPECT_TRUE(s.name.empty());
  EXPECT_EQ(s.cur, 0.0);
  EXPECT_EQ(s.count, 0u);
  EXPECT_EQ(s.total, 0.0);
  EXPECT_EQ(s.avg, 0.0);
  EXPECT_EQ(s.maxAt, 0u);
  EXPECT_EQ(s.minAt, 0u);
  EXPECT_EQ(s.max, std::numeric_limits<double>::lowest());
  EXPECT_EQ(s.min, std::numeric_limits<double>::max());

  rt_test::StdoutCapture cap;
  // With no samples nothing is printed, not even the tab passed in.
  s.printStatistics("\t");
  EXPECT_EQ(cap.Take(), "");
}

}  // namespace
