// The checks every step makes before it follows or commands a robot (stale
// samples, target jumps), the one-driver-per-robot register and the
// interruptible waits, on their own.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vyt_client/control_loop.h"
#include "vyt_client/fault_guards.h"
#include "vyt_client/interrupt.h"
#include "vyt_client/robot_claim.h"

namespace kv = korvel::vyt_client;

namespace {

constexpr int64_t kMs = 1'000'000;

// Steps a watch every `period` ms for `steps` steps; the robot's sample
// counter advances only while `samples_flow` says so. Returns the step
// (1-based) at which the watch first reported stale, 0 if never.
template <class Flow>
int FirstStale(kv::SampleAgeWatch& w, int steps, int64_t period_ns, Flow samples_flow,
               int64_t start_ns = 1'000 * kMs) {
  uint64_t samples = 1;
  int64_t arrival = start_ns;
  for (int k = 0; k < steps; ++k) {
    const int64_t now = start_ns + k * period_ns;
    if (samples_flow(k)) {
      ++samples;
      arrival = now;
    }
    if (w.Update(samples, arrival, now)) return k + 1;
  }
  return 0;
}

}  // namespace

TEST(SampleAgeWatch, ReportsARobotWhoseSamplesStopAfterTheBound) {
  struct Case {
    const char* name;
    int64_t period_ns;
    int stop_at;        // step from which no sample comes (-1: never)
    int expect_min;     // first stale step, inclusive bounds (0: never)
    int expect_max;
  };
  // Bound 50 ms. A robot that stops at step 100 of a 1 ms loop is stale
  // 50 steps later; one that never stops never is; a loop that runs every
  // 5 ms counts each gap only up to the cap, so it takes more steps but a
  // bounded number.
  const Case cases[] = {
      {"1 ms loop, robot stops", 1 * kMs, 100, 150, 152},
      {"1 ms loop, robot healthy", 1 * kMs, -1, 0, 0},
      {"5 ms loop, robot stops", 5 * kMs, 100, 125, 127},
  };
  for (const auto& c : cases) {
    kv::SampleAgeWatch w;
    const int first = FirstStale(w, 400, c.period_ns,
                                 [&](int k) { return c.stop_at < 0 || k < c.stop_at; });
    if (c.expect_min == 0) {
      EXPECT_EQ(first, 0) << c.name;
    } else {
      EXPECT_GE(first, c.expect_min) << c.name;
      EXPECT_LE(first, c.expect_max) << c.name;
    }
  }
}

// A step that took the newest sample ran a little after its cycle's time,
// and the sample arrived in between: its age is then a little shorter than
// the step time counted. The halt's text names the time that halted the
// pair, never less than the bound.
TEST(SampleAgeWatch, AHaltNeverNamesLessThanTheBound) {
  kv::SampleAgeWatch w;  // 50 ms
  const int64_t t0 = 1'000 * kMs;
  const int64_t arrival = t0 + 60'000;  // 60 us after the step's time
  bool stale = w.Update(1, arrival, t0);
  int64_t now = t0;
  while (!stale) {
    now += kMs + 100;  // steps 0.1 us longer than 1 ms: stale after 50 of them, 50.005 ms counted
    stale = w.Update(1, arrival, now);
  }
  ASSERT_LT(w.age_ns(), 50 * kMs) << "the sample itself is younger than the bound";
  try {
    kv::frame::ThrowStaleHalt("[tag]", "SN", w, korvel::zum::RtRobotStates{}, "pair [0]");
    FAIL() << "no halt";
  } catch (const kv::frame::StaleHalt& halt) {
    EXPECT_STREQ(halt.what(), "[tag] Robot [SN] sent no state for 50 ms, teleoperation of pair [0] halted; please "
                              "reinitialize and start again.");
  }
}

TEST(SampleAgeWatch, AProcessPauseAloneDoesNotMakeARobotStale) {
  // The whole process was held up 200 ms (robot samples included), then the
  // loop runs its missed cycles back to back before the receive thread
  // catches up: no robot stopped, none is reported.
  kv::SampleAgeWatch w;
  uint64_t samples = 1;
  int64_t now = 0;
  for (int k = 0; k < 50; ++k, now += kMs) ASSERT_FALSE(w.Update(++samples, now, now));
  const int64_t last_arrival = now - kMs;
  now += 200 * kMs;
  for (int k = 0; k < 20; ++k, now += 10'000) {
    EXPECT_FALSE(w.Update(samples, last_arrival, now)) << "catch-up cycle " << k;
  }
  EXPECT_GT(w.age_ns(), 199 * kMs) << "the age itself is the true one";
  EXPECT_FALSE(w.Update(samples + 1, now, now + kMs));
  EXPECT_EQ(w.age_ns(), kMs);
}

// The halt's cause line: what the watch saw since the newest sample (the
// steps, the longest time between two of them, the step time counted) and
// where the newest sample's time went. The robot stamps with its wall clock;
// here it stamped 3 ms before the sample arrived.
TEST(SampleAgeWatch, CauseLineTellsTheStaleSpanAndTheSamplesTimes) {
  kv::SampleAgeWatch w(10 * kMs);
  int64_t now = 1'000 * kMs;
  const uint64_t samples = 7;
  ASSERT_FALSE(w.Update(samples, now, now));
  const int64_t arrival = now;
  bool stale = false;
  int steps = 0;
  // 1 ms steps, one of them 30 ms late (counted as 2 ms).
  while (!stale) {
    now += steps == 3 ? 30 * kMs : kMs;
    stale = w.Update(samples, arrival, now);
    ++steps;
  }
  EXPECT_EQ(w.unchanged_steps(), static_cast<uint64_t>(steps));
  EXPECT_EQ(w.longest_step_gap_ns(), 30 * kMs);
  EXPECT_EQ(w.unchanged_ns(), 11 * kMs);
  EXPECT_EQ(w.last_step_ns(), now);

  timespec real{}, mono{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const int64_t offset = (static_cast<int64_t>(real.tv_sec) - mono.tv_sec) * 1'000'000'000 +
                         (real.tv_nsec - mono.tv_nsec);
  korvel::zum::RtRobotStates rt;
  rt.samples = samples;
  rt.arrival_ns = arrival;
  rt.server_time_ns = arrival - 3 * kMs + offset;
  rt.command_write_end_ns = now - kMs;
  rt.command_write_ns = 40'000;
  rt.longest_command_write_ns = 2 * kMs;
  const std::string text = kv::StaleCauseText("[tag]", "SN-1", w, rt);
  EXPECT_EQ(text.rfind("[tag] Robot [SN-1] halt cause: newest sample stamped ", 0), 0u) << text;
  EXPECT_NE(text.find(" ms in transit); " + std::to_string(steps) + " steps since, at most 30.0 ms apart (11.0 ms counted);"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("received " + std::to_string((now - arrival) / kMs) + ".0 ms before this step"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("(3.0 ms in transit)"), std::string::npos) << text;
  EXPECT_NE(text.find("last command write returned 1.0 ms before this step and took 0.040 ms (longest of the last "
                      "writes: 2.000 ms)"),
            std::string::npos)
      << text;
  // Nothing refused: the line ends with the writes.
  const std::string writes = "(longest of the last writes: 2.000 ms)";
  EXPECT_EQ(text.substr(text.size() - writes.size()), writes) << text;
  // Samples the robot sent since that were not recorded (their pose no valid
  // pose) are told: the robot was not silent, its samples could not be
  // followed.
  rt.refused_samples = 48;
  const std::string refused = kv::StaleCauseText("[tag]", "SN-1", w, rt);
  const std::string told =
      "(longest of the last writes: 2.000 ms); 48 samples since were not followed: their TCP or flange pose is not "
      "finite or its orientation is no rotation";
  ASSERT_GT(refused.size(), told.size());
  EXPECT_EQ(refused.substr(refused.size() - told.size()), told) << refused;
  // A new sample starts the span afresh.
  EXPECT_FALSE(w.Update(samples + 1, now + kMs, now + kMs));
  EXPECT_EQ(w.unchanged_steps(), 0u);
  EXPECT_EQ(w.longest_step_gap_ns(), 0);
}

TEST(SampleAgeWatch, ResetForgetsAndARobotWithoutSamplesIsStaleToo) {
  kv::SampleAgeWatch w(10 * kMs);
  int64_t now = 0;
  for (int k = 0; k < 20; ++k, now += kMs) w.Update(5, 0, now);
  EXPECT_TRUE(w.Update(5, 0, now));
  w.Reset();
  EXPECT_FALSE(w.Update(5, 0, now + kMs)) << "first look after Reset";
  kv::SampleAgeWatch never(10 * kMs);
  bool stale = false;
  for (int k = 0; k < 20 && !stale; ++k) stale = never.Update(0, 0, k * kMs);
  EXPECT_TRUE(stale);
}

// The tick times of a 1 ms loop that keeps its grid: tick k is due at
// k ms and runs at that time, or, when the process was held up over it
// (`stop_at` .. `stop_at + stop_for`), or its tick before ran late, `body`
// after the tick before it (the missed ticks run back to back). `late` adds
// a wake-up delay to single ticks: tick k wakes late[k] after its grid point.
std::vector<int64_t> LoopTicks(int n, int64_t stop_at, int64_t stop_for, const std::vector<int64_t>& late = {},
                               int64_t body = 20'000) {
  std::vector<int64_t> t;
  int64_t prev_end = -1;
  for (int k = 0; k < n; ++k) {
    int64_t due = k * kMs + (k < static_cast<int>(late.size()) ? late[static_cast<std::size_t>(k)] : 0);
    if (stop_for > 0 && due >= stop_at && due < stop_at + stop_for) due = stop_at + stop_for;
    const int64_t at = std::max(due, prev_end);
    t.push_back(at);
    prev_end = at + body;
  }
  return t;
}

TEST(StepPacer, ALoopThatWasHeldUpAdvancesNoFasterThanTheClock) {
  struct Case {
    const char* name;
    std::vector<int64_t> ticks;
    int held_min, held_max;  // catch-up ticks held
  };
  // Jitter: every 7th tick wakes 0.6 ms late, every 11th 0.9 ms late (the
  // first on time).
  std::vector<int64_t> jitter(3000, 0);
  for (std::size_t k = 1; k < jitter.size(); ++k) jitter[k] = k % 7 == 0 ? 600'000 : k % 11 == 0 ? 900'000 : 0;
  const Case cases[] = {
      {"on its grid", LoopTicks(3000, 0, 0), 0, 0},
      {"jitter below a period", LoopTicks(3000, 0, 0, jitter), 0, 0},
      // Up to the credit (20 ms) a gap is made up as the loop always did.
      {"held up 15 ms", LoopTicks(3000, 1000 * kMs, 15 * kMs), 0, 0},
      // Beyond, the backlog is dropped: of the ~3000 missed ticks, run back
      // to back in ~60 ms, only the credit and the clock's own pace advance.
      {"held up 3 s", LoopTicks(6000, 1000 * kMs, 3000 * kMs), 2900, 2990},
      {"held up 100 ms", LoopTicks(3000, 1000 * kMs, 100 * kMs), 75, 90},
  };
  for (const auto& c : cases) {
    kv::StepPacer pacer;
    // Advances counted from each tick on: never more than the time passed
    // since (in periods), plus the credit.
    std::vector<int> advanced_before(c.ticks.size() + 1, 0);
    for (std::size_t k = 0; k < c.ticks.size(); ++k) {
      advanced_before[k + 1] = advanced_before[k] + (pacer.Advance(c.ticks[k]) ? 1 : 0);
    }
    EXPECT_GE(static_cast<int>(pacer.held()), c.held_min) << c.name;
    EXPECT_LE(static_cast<int>(pacer.held()), c.held_max) << c.name;
    int64_t worst = 0;  // advances beyond the clock's pace, over any stretch of ticks
    for (std::size_t i = 0; i < c.ticks.size(); i += 7) {
      for (std::size_t j = i; j < c.ticks.size(); j += 13) {
        const int64_t steps = advanced_before[j + 1] - advanced_before[i];
        const int64_t allowed = (c.ticks[j] - c.ticks[i]) / kMs + 1;
        worst = std::max(worst, steps - allowed);
      }
    }
    EXPECT_LE(worst, kv::kPaceCreditCapNs / kMs + 1) << c.name;
  }
}

TEST(StepPacer, ResetStartsAfresh) {
  kv::StepPacer pacer;
  EXPECT_TRUE(pacer.Advance(0));
  EXPECT_FALSE(pacer.Advance(10'000)) << "a second tick 10 us after the first";
  pacer.Reset();
  EXPECT_TRUE(pacer.Advance(20'000)) << "the first tick after Reset advances";
}

TEST(TargetJump, JointGapsBeyondWhatTheGuardedSpeedReachesInTheHorizon) {
  const double dq_max[3] = {2.0, 2.0, 1.0};
  const double reach0 = kv::kSpeedGuardRatio * 2.0 * kv::kTargetHorizonSec;  // 0.09 rad
  const double reach2 = kv::kSpeedGuardRatio * 1.0 * kv::kTargetHorizonSec;
  const double q[3] = {0.1, -0.2, 0.3};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double target[3];
    int expect;
  };
  const Case cases[] = {
      {"at the position", {0.1, -0.2, 0.3}, -1},
      {"normal tracking gap", {0.1 + 0.025, -0.2 - 0.025, 0.3 + 0.02}, -1},
      {"just inside", {0.1 + 0.99 * reach0, -0.2, 0.3 - 0.99 * reach2}, -1},
      {"joint 0 jumps", {0.1 + 1.01 * reach0, -0.2, 0.3}, 0},
      {"joint 2 slower limit", {0.1, -0.2, 0.3 + 1.01 * reach2}, 2},
      {"all-zero peer pose", {0.0, 0.0, 0.0}, 0},
      {"NaN target", {0.1, nan, 0.3}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::JointTargetJump(c.target, q, dq_max, 3), c.expect) << c.name;
  const double q_nan[3] = {0.1, -0.2, nan};
  const double t[3] = {0.1, -0.2, 0.3};
  EXPECT_EQ(kv::JointTargetJump(t, q_nan, dq_max, 3), 2) << "a NaN position";
}

// What a leader's reported velocity explains over a lag widens the reach:
// the speed counted at most at the guarded speed (a speed that is not a
// number explains nothing), the lag at most 250 ms (a negative one as 0).
TEST(TargetJump, JointReachWidenedByTheLeadersVelocityOverTheLag) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double horizon = kv::kSpeedGuardRatio * 2.0 * kv::kTargetHorizonSec;  // 0.09 rad
  struct Case {
    const char* name;
    double velocity;
    int64_t lag_ns;
    double reach;
  };
  const Case cases[] = {
      {"no lag", 1.0, 0, horizon},
      {"0.5 rad/s over 200 ms", -0.5, 200'000'000, horizon + 0.1},
      {"a lag beyond 250 ms counts 250 ms", 0.5, 900'000'000, horizon + 0.125},
      {"a speed beyond the guard counts 1.8 rad/s", 100.0, 100'000'000, horizon + 0.18},
      {"an infinite speed counts nothing", inf, 100'000'000, horizon},
      {"a NaN speed counts nothing", nan, 100'000'000, horizon},
      {"a negative lag counts nothing", 1.0, -100'000'000, horizon},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(kv::JointTargetReach(2.0, c.velocity, c.lag_ns), c.reach, 1e-12) << c.name;
    const double from = 0.3, dq_max = 2.0;
    const double inside = from + c.reach * 0.999, beyond = from + c.reach * 1.001;
    EXPECT_EQ(kv::JointTargetJump(&inside, &from, &dq_max, 1, &c.velocity, c.lag_ns), -1) << c.name;
    EXPECT_EQ(kv::JointTargetJump(&beyond, &from, &dq_max, 1, &c.velocity, c.lag_ns), 0) << c.name;
  }
}

TEST(TargetJump, CartesianGapsInTranslationAndRotation) {
  const double lin = kv::kSpeedGuardRatio * kv::kMaxTcpLinearSpeed * kv::kTargetHorizonSec;
  const double ang = kv::kSpeedGuardRatio * kv::kMaxTcpAngularSpeed * kv::kTargetHorizonSec;
  const std::array<double, 7> cur{0.4, 0.1, 0.5, 1, 0, 0, 0};
  auto rotated_z = [&](double a) {
    return std::array<double, 7>{0.4, 0.1, 0.5, std::cos(a / 2), 0, 0, std::sin(a / 2)};
  };
  struct Case {
    const char* name;
    std::array<double, 7> target;
    bool jump;
  };
  const Case cases[] = {
      {"same pose", cur, false},
      {"same pose, sign-flipped quaternion", {0.4, 0.1, 0.5, -1, 0, 0, 0}, false},
      {"8 mm off", {0.408, 0.1, 0.5, 1, 0, 0, 0}, false},
      {"just inside linear", {0.4 + 0.99 * lin, 0.1, 0.5, 1, 0, 0, 0}, false},
      {"just beyond linear", {0.4, 0.1 + 1.01 * lin, 0.5, 1, 0, 0, 0}, true},
      {"world origin", {0, 0, 0, 1, 0, 0, 0}, true},
      {"all-zero record", {0, 0, 0, 0, 0, 0, 0}, true},
      {"just inside angular", rotated_z(0.99 * ang), false},
      {"just beyond angular", rotated_z(1.01 * ang), true},
      {"NaN", {std::nan(""), 0.1, 0.5, 1, 0, 0, 0}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::CartesianTargetJump(c.target, cur), c.jump) << c.name;
  double d = 0, a = 0;
  kv::CartesianTargetJump({0.4, 0.1, 0.6, 1, 0, 0, 0}, cur, &d, &a);
  EXPECT_NEAR(d, 0.1, 1e-12);
  EXPECT_NEAR(a, 0.0, 1e-6);
}

// A Cartesian target follows a robot moving at `velocity`: what that speed
// explains over a lag widens both reaches as for a joint (translation and
// rotation apart, each speed at most the guarded one, the lag at most 250 ms).
TEST(TargetJump, CartesianReachWidenedByTheFollowedVelocityOverTheLag) {
  const double lin = kv::kSpeedGuardRatio * kv::kMaxTcpLinearSpeed * kv::kTargetHorizonSec;  // 45 mm
  const double ang = kv::kSpeedGuardRatio * kv::kMaxTcpAngularSpeed * kv::kTargetHorizonSec;  // 0.09 rad
  const std::array<double, 7> cur{0.4, 0.1, 0.5, 1, 0, 0, 0};
  struct Case {
    const char* name;
    std::array<double, 6> velocity;
    int64_t lag_ns;
    double reach_m, reach_rad;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"no lag", {0.5, 0, 0, 0, 0, 1.0}, 0, lin, ang},
      {"0.3, 0.4 m/s and 1 rad/s over 100 ms", {0.3, -0.4, 0, 0, 1.0, 0}, 100'000'000, lin + 0.05, ang + 0.1},
      {"a lag beyond 250 ms counts 250 ms", {0.2, 0, 0, 0, 0, 0.4}, 900'000'000, lin + 0.05, ang + 0.1},
      {"speeds beyond the guard count 0.9 m/s and 1.8 rad/s", {30, 0, 0, 0, 0, 40}, 100'000'000, lin + 0.09,
       ang + 0.18},
      {"a NaN speed counts nothing", {nan, 0, 0, nan, 0, 0}, 100'000'000, lin, ang},
      {"a negative lag counts nothing", {0.5, 0, 0, 0, 0, 1.0}, -100'000'000, lin, ang},
  };
  auto moved = [&](double d, double a) {
    return std::array<double, 7>{0.4 + d, 0.1, 0.5, std::cos(a / 2), 0, 0, std::sin(a / 2)};
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(kv::CartesianTargetJump(moved(0.999 * c.reach_m, 0.999 * c.reach_rad), cur, nullptr, nullptr,
                                         &c.velocity, c.lag_ns))
        << c.name;
    EXPECT_TRUE(kv::CartesianTargetJump(moved(1.001 * c.reach_m, 0), cur, nullptr, nullptr, &c.velocity, c.lag_ns))
        << c.name;
    EXPECT_TRUE(kv::CartesianTargetJump(moved(0, 1.001 * c.reach_rad), cur, nullptr, nullptr, &c.velocity, c.lag_ns))
        << c.name;
  }
}

TEST(RobotClaim, OneDriverPerRobotUntilItsClaimGoes) {
  const std::string tag = "[korvel::vyt::Test]";
  {
    kv::RobotClaim first("Lyra7-CLM01", tag);
    try {
      kv::RobotClaim second(" Lyra7_CLM01", "[korvel::vyt::Other]");
      FAIL() << "the same robot (other spelling) was claimed twice";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "[korvel::vyt::Other] Robot [Lyra7-CLM01] is already driven by another controller "
                "in this process");
    }
    kv::RobotClaim other("Lyra7-CLM02", tag);  // another robot is free
    kv::RobotClaim moved(std::move(first));
    EXPECT_THROW(kv::RobotClaim("Lyra7-CLM01", tag), std::logic_error) << "a moved claim holds";
  }
  EXPECT_NO_THROW(kv::RobotClaim("Lyra7-CLM01", tag)) << "released with its owner";
}

// A robot that one controller names twice is refused as such, compared as
// the claim compares serial numbers, and nothing is claimed by the check.
TEST(RobotClaim, ARobotNamedTwiceInOneControllerIsSaidSo) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::string tag = "[korvel::vyt::Test]";
  const std::string twice = " is named twice in this controller";
  struct Case {
    const char* what;
    Pairs pairs;
    std::string thrown;  // empty: accepted
  };
  const Case cases[] = {
      {"two robots", {{"Lyra7-CLM11", "Lyra7-CLM12"}}, ""},
      {"leader is follower", {{"Lyra7-CLM11", "Lyra7-CLM11"}}, tag + " Robot [Lyra7-CLM11]" + twice},
      {"one robot in two pairs, other spelling",
       {{"Lyra7-CLM11", "Lyra7-CLM12"}, {"Lyra7-CLM13", " Lyra7_CLM12"}},
       tag + " Robot [Lyra7-CLM12]" + twice},
      {"empty names are the robot client's to refuse", {{"", "Lyra7-CLM11"}, {"", "Lyra7-CLM12"}}, ""},
  };
  for (const auto& c : cases) {
    std::string thrown;
    try {
      kv::RefuseRepeatedRobots(c.pairs, tag);
    } catch (const std::logic_error& e) {
      thrown = e.what();
    }
    EXPECT_EQ(thrown, c.thrown) << c.what;
  }
  try {
    kv::RefuseRepeatedRobots(std::vector<std::string>{"Lyra7-CLM14", "Lyra7-CLM15", "Lyra7-CLM14"}, tag);
    ADD_FAILURE() << "a robot named twice was accepted";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), tag + " Robot [Lyra7-CLM14]" + twice);
  }
  EXPECT_NO_THROW(kv::RobotClaim("Lyra7-CLM11", tag)) << "the check claims nothing";
}

namespace {
int g_checks = 0;
int g_fire_at = 0;
bool CountingCheck() { return ++g_checks >= g_fire_at; }
}  // namespace

TEST(Interrupt, WaitsEndSoonAfterTheCheckFiresAndRunItOften) {
  using clock = std::chrono::steady_clock;
  g_checks = 0;
  g_fire_at = 1000000;
  kv::SetInterruptCheck(&CountingCheck);
  // A second-long wait checks about fifty times; even a host that holds this
  // thread up for several slices must leave it checking more than a few.
  kv::SleepInterruptible(1.0);
  EXPECT_GE(g_checks, 5) << "checked between short sleeps";

  g_checks = 0;
  g_fire_at = 3;
  const auto t0 = clock::now();
  bool interrupted = false;
  try {
    kv::SleepInterruptible(30.0);
  } catch (const kv::Interrupted&) {
    interrupted = true;
  }
  EXPECT_TRUE(interrupted);
  EXPECT_LT(clock::now() - t0, std::chrono::seconds(5)) << "a 30 s wait ends on the interrupt";

  // The interrupt is not a std::exception: handlers for those let it pass.
  g_checks = 0;
  g_fire_at = 1;
  bool passed = false;
  try {
    try {
      kv::ThrowIfInterrupted();
    } catch (const std::exception&) {
      ADD_FAILURE() << "caught as std::exception";
    }
  } catch (const kv::Interrupted&) {
    passed = true;
  }
  EXPECT_TRUE(passed);
  kv::SetInterruptCheck(nullptr);
  EXPECT_NO_THROW(kv::ThrowIfInterrupted());
}
