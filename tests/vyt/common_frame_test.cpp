// The controller frame on its own: re-tagging, index check, log-level
// guard, the step guard (thread cancellation passes) and the teardown.
#include <gtest/gtest.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <functional>
#include <string>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <vector>

#include "tests/robot/log_capture.h"
#include "vyt/detail/controller_frame.h"
#include "vyt_client/control_loop.h"
#include "vyt_client/frame_queries.h"

namespace d = korvel::vyt::detail;

TEST(ControllerFrame, TagsAndRetagging) {
  EXPECT_EQ(d::ClassTag("JointTeleopLAN"), "[korvel::vyt::JointTeleopLAN]");
  EXPECT_EQ(d::OpTag("JointTeleopLAN", "Start"), "[korvel::vyt::JointTeleopLAN::Start]");
  struct Case {
    const char* caught;
    const char* expected;
  } cases[] = {
      {"[korvel::zum::Robot] Failed to connect", "[T] Failed to connect"},
      {"[korvel::vyt::NetworkConfig] Invalid IPv4 address in network_interface_whitelist.",
       "[T] Invalid IPv4 address in network_interface_whitelist."},
      {"no bracket at all", "[T]no bracket at all"},
      {"[a] x ] y", "[T] x ] y"},
      {"]", "[T]"},
      {"", "[T]"},
  };
  for (const auto& c : cases) EXPECT_EQ(d::Retag("[T]", c.caught), c.expected) << c.caught;
}

TEST(ControllerFrame, TranslateKeepsTypesAndPassesOthers) {
  auto type_and_text = [](unsigned mask, auto thrower) -> std::string {
    try {
      d::Translate("[T]", mask, thrower);
    } catch (const std::invalid_argument& e) {
      return std::string("invalid_argument:") + e.what();
    } catch (const std::logic_error& e) {
      return std::string("logic_error:") + e.what();
    } catch (const std::runtime_error& e) {
      return std::string("runtime_error:") + e.what();
    } catch (int) {
      return "int";
    }
    return "none";
  };
  EXPECT_EQ(type_and_text(d::kTranslateAll, [] { throw std::invalid_argument("[x] a"); }),
            "invalid_argument:[T] a");
  EXPECT_EQ(type_and_text(d::kTranslateAll, [] { throw std::logic_error("[x] b"); }),
            "logic_error:[T] b");
  EXPECT_EQ(type_and_text(d::kTranslateAll, [] { throw std::runtime_error("[x] c"); }),
            "runtime_error:[T] c");
  // An out_of_range is caught by the logic_error handler and becomes one.
  EXPECT_EQ(type_and_text(d::kTranslateAll, [] { throw std::out_of_range("[x] d"); }),
            "logic_error:[T] d");
  EXPECT_EQ(type_and_text(d::kTranslateAll, [] { throw 5; }), "int");
  // Not selected: passes unchanged.
  EXPECT_EQ(type_and_text(d::kTranslateInvalidArgument | d::kTranslateRuntimeError,
                          [] { throw std::logic_error("[x] e"); }),
            "logic_error:[x] e");
}

TEST(ControllerFrame, IndexCheckAndRanges) {
  EXPECT_NO_THROW(d::CheckIndex("[T::fault]", 1, 2));
  try {
    d::CheckIndex("[T::fault]", 2, 2);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "[T::fault] Input parameter [idx] is outside the valid range");
  }
  EXPECT_THROW(d::CheckIndex("[T]", 0, 0), std::invalid_argument);
  const double nan = std::nan(""), inf = INFINITY;
  EXPECT_TRUE(d::InClosedRange(0.0, 0.0, 1.0));
  EXPECT_TRUE(d::InClosedRange(1.0, 0.0, 1.0));
  EXPECT_FALSE(d::InClosedRange(nan, 0.0, 1.0));
  EXPECT_FALSE(d::InClosedRange(inf, 0.0, 1.0));
  EXPECT_FALSE(d::PositiveFinite(0.0));
  EXPECT_FALSE(d::PositiveFinite(inf));
  EXPECT_FALSE(d::PositiveFinite(nan));
  EXPECT_TRUE(d::PositiveFinite(1e-9));
}

TEST(ControllerFrame, LogLevelGuardRestoresOnEveryPath) {
  spdlog::set_level(spdlog::level::info);
  try {
    d::LogLevelGuard g(spdlog::level::err);
    EXPECT_EQ(spdlog::get_level(), spdlog::level::err);
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(spdlog::get_level(), spdlog::level::info);
  {
    d::LogLevelGuard g;
    g.Set(spdlog::level::warn);
  }
  EXPECT_EQ(spdlog::get_level(), spdlog::level::info);
}

TEST(ControllerFrame, StepGuardClearsFlagsAndLogsOnce) {
  korvel_test::LogCapture log;
  d::StepGuard guard;
  std::atomic<bool> initialized{true}, started{true};
  guard.Run([] {}, initialized, started);
  EXPECT_TRUE(initialized.load());
  for (int i = 0; i < 5; ++i) {
    initialized = true;
    started = true;
    guard.Run([] { throw std::logic_error("[korvel::zum::Robot] boom"); }, initialized, started);
    EXPECT_FALSE(initialized.load());
    EXPECT_FALSE(started.load());
  }
  EXPECT_EQ(guard.failures(), 5u);
  // One error line for the episode, with the caught text unchanged.
  EXPECT_EQ(log.Count("[korvel::zum::Robot] boom", spdlog::level::err), 1);
  guard.Rearm();
  guard.Run([] { throw std::runtime_error("again"); }, initialized, started);
  EXPECT_EQ(log.Count("again", spdlog::level::err), 1);
}

// A controller whose texts differ passes its own report: it is called for
// the first failure of an episode only, with the exception (nullptr for one
// that is not a std::exception, which halts all the same); two pairs' flags
// (LoopFlags) halt and re-arm apart.
TEST(ControllerFrame, StepGuardReportIsTheControllersOwnAndEachPairHaltsAlone) {
  korvel_test::LogCapture log;
  std::vector<std::string> told;
  auto report = [&](const std::exception* e) { told.push_back(e ? e->what() : "<not a std::exception>"); };
  d::LoopFlags pair[2];
  for (auto& p : pair) {
    p.initialized = true;
    p.started = true;
  }
  const struct {
    std::function<void()> step;
    bool failed;
  } cases[] = {
      {[] {}, false},
      {[] { throw std::invalid_argument("[x] bad"); }, true},
      {[] { throw std::runtime_error("[x] again"); }, true},  // same episode: not told
      {[] { throw 42; }, true},
  };
  for (const auto& c : cases) EXPECT_EQ(pair[0].Guarded(c.step, report), c.failed);
  EXPECT_EQ(told, std::vector<std::string>({"[x] bad"}));
  EXPECT_FALSE(pair[0].started.load());
  EXPECT_FALSE(pair[0].initialized.load());
  EXPECT_EQ(pair[0].guard.failures(), 3u);
  // The other pair runs on.
  EXPECT_TRUE(pair[1].started.load());
  EXPECT_TRUE(pair[1].initialized.load());
  // Armed again (Init, Start): the next failure is told, a foreign one as
  // such.
  pair[0].Arm();
  EXPECT_TRUE(pair[0].Guarded([] { throw 42; }, report));
  EXPECT_EQ(told.back(), "<not a std::exception>");
  // Nothing reached the default report's error line.
  EXPECT_EQ(log.Count("Unknown exception in a control step", spdlog::level::err), 0);
  // The default report says a foreign failure too.
  d::LoopFlags plain;
  EXPECT_TRUE(plain.Guarded([] { throw 42; }));
  EXPECT_EQ(log.Count("Unknown exception in a control step", spdlog::level::err), 1);
}

// A streaming call that finds its robot's late-command reports at the limit
// (korvel::zum::TimelinessLimitReached) fails the step as a TimelinessHalt:
// the halt line names the robot and keeps the robot client's text, its cause
// line says what was counted and how the commands went; both are written
// once per episode by the one report path (the default one, and a
// controller's own that passes a StaleHalt's lines on).
TEST(ControllerFrame, ALateCommandHaltNamesItsRobotAndItsCause) {
  korvel::zum::TimelinessLimitReached::Figures f;
  f.reports = 3;
  f.limit = 3;
  f.first_report_ns = 10'000'000'000;
  f.last_report_ns = 14'260'000'000;
  f.streamed = 12345;
  f.longest_stream_gap_ns = 81'500'000;
  f.longest_stream_gap_end_ns = 12'000'000'000;
  korvel::zum::RtRobotStates rt;
  rt.command_write_end_ns = 14'399'000'000;
  rt.command_write_ns = 21'000;
  rt.longest_command_write_ns = 1'250'000;
  const std::string tag = "[korvel::vyt::JointTeleopLAN]";
  EXPECT_EQ(d::TimelinessHaltText(tag, "Lyra7-T1", "pair [0]"),
            tag + " Robot [Lyra7-T1] Timeliness failure counter has reached limit, teleoperation of pair [0] halted; "
                  "please reinitialize and start again.");
  EXPECT_EQ(d::TimelinessCauseText(tag, "Lyra7-T1", f, rt, 14'400'000'000),
            tag + " Robot [Lyra7-T1] halt cause: late-command reports from the robot: 3 in 4.26 s, the last 140.0 ms "
                  "before this step (limit 3; one report: 1% of its commands late within 2 s); 12345 commands "
                  "streamed to it in this episode, at most 81.5 ms apart (the longest gap ended 2400.0 ms before "
                  "this step); last command write returned 1.0 ms before this step and took 0.021 ms (longest of "
                  "the last writes: 1.250 ms)");

  korvel_test::LogCapture log;
  const std::string halt =
      "[korvel::vyt] Robot [Lyra7-T1] Timeliness failure counter has reached limit, teleoperation halted; please "
      "reinitialize and start again.";
  auto late = [&] { throw korvel::zum::TimelinessLimitReached("Lyra7-T1", f); };
  d::LoopFlags flags;
  for (int k = 0; k < 3; ++k) {
    flags.initialized = true;
    flags.started = true;
    EXPECT_TRUE(flags.Guarded(late));
    EXPECT_FALSE(flags.initialized.load());
    EXPECT_FALSE(flags.started.load());
  }
  EXPECT_EQ(flags.guard.failures(), 3u);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], korvel_test::CaptureSink::Line(spdlog::level::err, halt));
  EXPECT_EQ(lines[1].first, spdlog::level::warn);
  EXPECT_EQ(lines[1].second.rfind("[korvel::vyt] Robot [Lyra7-T1] halt cause: late-command reports from the robot: "
                                  "3 in 4.26 s, the last ",
                                  0),
            0u)
      << lines[1].second;
  // A controller's own report gets it as a StaleHalt (the halt with a cause
  // line), armed again.
  flags.Arm();
  const d::StaleHalt* told = nullptr;
  std::string told_text, told_cause;
  EXPECT_TRUE(flags.Guarded(late, [&](const std::exception* e) {
    told = dynamic_cast<const d::TimelinessHalt*>(e);
    if (told != nullptr) {
      told_text = told->what();
      told_cause = told->cause();
    }
  }));
  EXPECT_NE(told, nullptr);
  EXPECT_EQ(told_text, halt);
  EXPECT_EQ(told_cause.rfind("[korvel::vyt] Robot [Lyra7-T1] halt cause: ", 0), 0u) << told_cause;
  // Any other runtime error of a stream passes as it is.
  flags.Arm();
  log.Clear();
  EXPECT_TRUE(flags.Guarded([] { throw std::runtime_error("[korvel::zum::Robot] other"); }));
  EXPECT_EQ(log.Count("[korvel::zum::Robot] other", spdlog::level::err), 1);
}

namespace {
std::atomic<bool> g_after_step{false};
std::atomic<bool> g_in_step{false};
d::StepGuard g_cancel_guard;
std::atomic<bool> g_init{true}, g_started{true};

void* CancelledTask(void*) {
  // The step sleeps (a cancellation point) inside the guard; the cancel
  // unwinding must leave the guard untouched.
  g_cancel_guard.Run(
      [] {
        g_in_step = true;
        for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      g_init, g_started);
  g_after_step = true;
  return nullptr;
}
}  // namespace

TEST(ControllerFrame, StepGuardLetsThreadCancellationPass) {
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, &CancelledTask, nullptr), 0);
  while (!g_in_step.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(pthread_cancel(t), 0);
  void* result = nullptr;
  ASSERT_EQ(pthread_join(t, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_FALSE(g_after_step.load());
  EXPECT_EQ(g_cancel_guard.failures(), 0u);
  EXPECT_TRUE(g_init.load());
}

TEST(ControllerFrame, TaskLoopOnPlainThreadsAndManualSteps) {
  {
    d::TaskLoop loop;
    EXPECT_FALSE(loop.exists());
    EXPECT_THROW(loop.Stop(), std::logic_error);  // nothing to stop yet
    loop.Create(d::LoopTiming::kPlainThreads);
    std::atomic<int> ticks{0};
    loop.AddTask([&] { ++ticks; }, "T[0]", loop.max_priority());
    loop.Start();
    EXPECT_TRUE(loop.running());
    while (ticks.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    loop.Stop();
    const int after = ticks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ticks.load(), after);  // nothing runs after Stop
    EXPECT_THROW(loop.Stop(), std::logic_error);  // a second Stop is refused
  }
  {
    // Manual steps: the loop runs, but only the caller steps the task.
    d::TaskLoop loop;
    loop.Create(d::LoopTiming::kManualSteps);
    std::atomic<int> ticks{0};
    loop.AddTask([&] { ++ticks; }, "T[0]", loop.max_priority());
    loop.Start();
    EXPECT_TRUE(loop.running());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ticks.load(), 0);
    loop.Stop();
    EXPECT_FALSE(loop.running());
  }
}

// Start's undo: whatever ends a Start after its loop was launched (a
// request that throws, a refused scheduler, Ctrl-C) lowers `started` and
// ends the loop, and the caller gets the failure itself, type and text.
TEST(ControllerFrame, StartOrUndoEndsTheLoopAndPassesTheFailureOnUnchanged) {
  using Interrupted = korvel::vyt_client::Interrupted;
  struct Row {
    std::function<void()> fail;
    const std::type_info& type;
    std::string text;  // what() of a std::exception
  };
  const Row rows[] = {
      {[] { throw std::runtime_error("[korvel::zum::Scheduler] Failed to initialize scheduler: x"); },
       typeid(std::runtime_error), "[korvel::zum::Scheduler] Failed to initialize scheduler: x"},
      {[] { throw std::invalid_argument("[t] Size of input vector [Z_q] does not match robot DoF"); },
       typeid(std::invalid_argument), "[t] Size of input vector [Z_q] does not match robot DoF"},
      {[] { throw Interrupted{}; }, typeid(Interrupted), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type.name());
    d::ControlLoop core;
    core.settings.timing.loop = d::LoopTiming::kPlainThreads;
    std::atomic<int> steps{0};
    bool reached = false;
    try {
      d::StartOrUndo(core.loop, core.started, {}, [&] {
        core.LaunchPairTasks(1, [&](std::size_t) { ++steps; });
        EXPECT_TRUE(core.started.load());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (steps.load() < 3 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_GE(steps.load(), 3);  // the loop ran
        row.fail();
      });
    } catch (const std::exception& e) {
      reached = true;
      EXPECT_EQ(typeid(e), row.type);
      EXPECT_EQ(e.what(), row.text);
    } catch (const Interrupted& e) {
      reached = true;
      EXPECT_EQ(typeid(e), row.type);
    }
    EXPECT_TRUE(reached) << "the failure did not reach the caller";
    EXPECT_FALSE(core.started.load());
    EXPECT_FALSE(core.loop.running());
    EXPECT_FALSE(core.loop.exists());
    const int after = steps.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(steps.load(), after);  // no step runs after the undo
  }
}

TEST(ControllerFrame, BannerAndExitLine) {
  korvel_test::LogCapture log;
  spdlog::set_level(spdlog::level::info);
  d::LogBanner();
  d::LogExitLine();
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 4u);
  std::string rule;
  for (int i = 0; i < 50; ++i) rule += "\u2014";
  EXPECT_EQ(lines[0].second, rule);
  EXPECT_EQ(lines[1].second,
            "\u2014\u2014\u2014             Korvel VYT v1.5              \u2014\u2014\u2014");
  EXPECT_EQ(lines[2].second, rule);
  EXPECT_EQ(lines[3].second, ">>>>> Korvel VYT exited <<<<<");
  for (const auto& l : lines) EXPECT_EQ(l.first, spdlog::level::info);
}

// The teardowns' rule: every one is tried, the first failure is kept as it
// was thrown.
TEST(ControllerFrame, TryEachTriesEveryOneAndKeepsTheFirstFailure) {
  std::vector<std::size_t> tried;
  const std::exception_ptr first = d::TryEach(4, [&](std::size_t i) {
    tried.push_back(i);
    if (i == 1) throw std::logic_error("one");
    if (i == 2) throw std::runtime_error("two");
  });
  EXPECT_EQ(tried, (std::vector<std::size_t>{0, 1, 2, 3}));
  ASSERT_TRUE(first);
  try {
    std::rethrow_exception(first);
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "one");
  } catch (...) {
    ADD_FAILURE() << "the first failure changed its type";
  }
  EXPECT_FALSE(d::TryEach(3, [](std::size_t) {}));
}
