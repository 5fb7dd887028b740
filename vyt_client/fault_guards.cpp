/*
 * Judges whether a step may go on following or commanding a robot, and words the reason when it
 * may not. SampleAgeWatch and StepPacer carry state between calls and take the time as an
 * argument, so each expects one call per step, with times from one clock. The jump and speed
 * checks keep no state: they compare a gap or speed with a limit built from the guarded speeds,
 * and the jump checks widen it through ExplainedTravel. Their closing comparisons are written so
 * that a NaN gap or speed is refused.
 */
#include "vyt_client/fault_guards.h"

#include <time.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

namespace korvel {
namespace vyt_client {

// Initialised from a constant, so it holds its value before any static object that builds a watch
// is constructed.
std::atomic<int64_t> g_default_stale_bound_ns{kStaleSampleBoundNs};

int64_t DefaultStaleSampleBoundNs() noexcept { return g_default_stale_bound_ns.load(); }

int64_t MonotonicNowNs() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The cast precedes the product: in 32-bit arithmetic the nanoseconds would overflow from 3 s
  // on.
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The bound is kept. samples_ and last_step_ns_ may stay stale, because Update reads neither while
// primed_ is false and then overwrites both.
void SampleAgeWatch::Reset() noexcept {
  primed_ = false;
  unchanged_ns_ = 0;
  age_ns_ = 0;
  unchanged_steps_ = 0;
  longest_gap_ns_ = 0;
}

bool SampleAgeWatch::Update(uint64_t samples, int64_t arrival_ns, int64_t now_ns) noexcept {
  // Any difference in the count means a new sample, a lower count too, as after a counter that
  // started again.
  if (primed_ && samples == samples_) {
    const int64_t gap = now_ns - last_step_ns_;
    // Only capped step time counts towards the bound: a 3 s pause adds 2 ms, and a time that runs
    // backwards adds nothing. With steps 1 ms apart and a bound of 50 ms, the 50th unchanged step
    // reaches 50 ms and still passes; the 51st trips.
    unchanged_ns_ += std::max<int64_t>(0, std::min(gap, kStaleStepGapCapNs));
    ++unchanged_steps_;
    // Kept without the cap, so that the halt's cause line shows a long pause of this process in
    // full.
    longest_gap_ns_ = std::max(longest_gap_ns_, gap);
  } else {
    unchanged_ns_ = 0;  // a new sample, or the first look after Reset
    unchanged_steps_ = 0;
    longest_gap_ns_ = 0;
  }
  primed_ = true;
  samples_ = samples;
  last_step_ns_ = now_ns;
  // A robot that never sent a sample has no arrival time: its age is the
  // time the steps have watched it.
  age_ns_ = samples == 0 ? unchanged_ns_ : now_ns - arrival_ns;
  return unchanged_ns_ > bound_ns_;
}

namespace {
double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }
}  // namespace

std::string StaleCauseText(const std::string& tag, const std::string& sn, const SampleAgeWatch& watch,
                           const korvel::zum::RtRobotStates& rt) {
  // The robot stamps its samples with its wall clock; this host's offset
  // between that clock and CLOCK_MONOTONIC places the stamp on the step's
  // clock.
  timespec real{}, mono{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const int64_t offset = (static_cast<int64_t>(real.tv_sec) - mono.tv_sec) * 1'000'000'000 +
                         (real.tv_nsec - mono.tv_nsec);
  const int64_t step = watch.last_step_ns();
  // With the wall clock at 1000 s and the monotonic clock at 40 s the offset is 960 s, so a stamp
  // of 999.9 s becomes 39.9 s and can be subtracted from the step's time.
  const int64_t stamped = rt.server_time_ns - offset;
  char text[512];
  // A robot without samples, or without a command write, shows 0.0 for the times concerned: there
  // it means "none", not "just now".
  std::snprintf(text, sizeof(text),
                " halt cause: newest sample stamped %.1f ms and received %.1f ms before this step (%.1f ms in "
                "transit); %llu steps since, at most %.1f ms apart (%.1f ms counted); last command write "
                "returned %.1f ms before this step and took %.3f ms (longest of the last writes: %.3f ms)",
                rt.samples ? Ms(step - stamped) : 0.0, rt.samples ? Ms(step - rt.arrival_ns) : 0.0,
                rt.samples ? Ms(rt.arrival_ns - stamped) : 0.0,
                static_cast<unsigned long long>(watch.unchanged_steps()), Ms(watch.longest_step_gap_ns()),
                Ms(watch.unchanged_ns()), rt.command_write_end_ns ? Ms(step - rt.command_write_end_ns) : 0.0,
                Ms(rt.command_write_ns), Ms(rt.longest_command_write_ns));
  std::string out = tag + " Robot [" + sn + "]" + text;
  if (rt.refused_samples > 0) {
    // The robot did send, but nothing that could be followed.
    out += "; " + std::to_string(rt.refused_samples) +
           " samples since were not followed: their TCP or flange pose is not finite or its orientation is no "
           "rotation";
  }
  return out;
}

std::string ModeMismatchCause(const std::string& sn, korvel::zum::Mode seen, korvel::zum::Mode wanted,
                              bool operational) {
  // A mode outside the name table is printed as its number instead of being read past the table's
  // end; a negative one becomes a huge index and takes the same way.
  const auto name = [](korvel::zum::Mode m) {
    const auto k = static_cast<std::size_t>(m);
    return k < korvel::zum::ModeStr.size() ? korvel::zum::ModeStr[k] : std::to_string(static_cast<int>(m));
  };
  std::string out = " Robot [" + sn + "] reports mode " + name(seen) + " instead of " + name(wanted);
  if (!operational) return out + " and is not operational";
  return out + ": another program may be driving this robot; make sure that only one program drives it";
}

bool StepPacer::Advance(int64_t now_ns) noexcept {
  if (!primed_) {
    primed_ = true;
    credit_ns_ = kStepPeriodNs;
  } else {
    credit_ns_ = std::min(kPaceCreditCapNs, credit_ns_ + std::max<int64_t>(0, now_ns - last_ns_));
  }
  last_ns_ = now_ns;
  // A held tick keeps its credit, so short ticks add up until one may advance.
  if (credit_ns_ < kStepPeriodNs / 2) {
    ++held_;
    return false;
  }
  // Credit may go negative, which keeps the average pace at the clock's. With ticks 0.5 ms apart,
  // a credit of 0.5 ms advances and leaves -0.5; the next tick reaches 0 and is held, the one
  // after reaches 0.5 and advances again.
  credit_ns_ -= kStepPeriodNs;
  return true;
}

namespace {

// What a speed explains over a lag: the speed at most `guarded` (one that is
// not finite as 0), the lag within [0, kMaxExplainedLagNs].
double ExplainedTravel(double speed, double guarded, int64_t lag_ns) noexcept {
  // Must come before the limit below, since std::min would let a NaN through. An infinite speed
  // also becomes 0 rather than the guarded speed, so a broken reading grants no extra reach.
  if (!std::isfinite(speed)) speed = 0.0;
  speed = std::min(std::fabs(speed), guarded);
  const int64_t lag = std::max<int64_t>(0, std::min(lag_ns, kMaxExplainedLagNs));
  return speed * (static_cast<double>(lag) * 1e-9);
}

}  // namespace

// For a dq_max of 2 rad/s the guarded speed is 1.8 and the horizon gives 0.09 rad. A leader at 1
// rad/s with a lag of 100 ms adds 0.1, making 0.19; no velocity or lag can raise it above 0.09 +
// 1.8 * 0.25 = 0.54 rad.
double JointTargetReach(double dq_max, double velocity, int64_t lag_ns) noexcept {
  const double guarded = kSpeedGuardRatio * dq_max;
  return guarded * kTargetHorizonSec + ExplainedTravel(velocity, guarded, lag_ns);
}

int JointTargetJump(const double* target, const double* from, const double* dq_max, std::size_t n,
                    const double* velocity, int64_t lag_ns) noexcept {
  for (std::size_t j = 0; j < n; ++j) {
    // Without velocities the lag is ignored too. All arrays passed in must hold at least n values.
    const double reach = velocity ? JointTargetReach(dq_max[j], velocity[j], lag_ns) : JointTargetReach(dq_max[j]);
    const double gap = std::fabs(target[j] - from[j]);
    // NaN in either gives a NaN gap, which is not <= reach.
    if (!(gap <= reach)) return static_cast<int>(j);
  }
  return -1;
}

bool CartesianTargetJump(const std::array<double, 7>& target, const std::array<double, 7>& current,
                         double* distance_m, double* angle_rad, const std::array<double, 6>* velocity,
                         int64_t lag_ns) noexcept {
  const double dx = target[0] - current[0];
  const double dy = target[1] - current[1];
  const double dz = target[2] - current[2];
  const double dist = std::sqrt(dx * dx + dy * dy + dz * dz);
  // Angle between the two orientations: 2 acos(|<q1, q2>|) for unit
  // quaternions; both are normalised first.
  double n1 = 0.0, n2 = 0.0, dot = 0.0;
  for (int k = 3; k < 7; ++k) {
    n1 += target[k] * target[k];
    n2 += current[k] * current[k];
    dot += target[k] * current[k];
  }
  // Stays NaN when either quaternion has zero length and so gives no orientation; the comparison
  // at the end then reports a jump.
  double angle = std::nan("");
  if (n1 > 0.0 && n2 > 0.0) {
    // The absolute value is needed because q and -q are the same rotation. The limit of 1.0
    // catches rounding just above it, for which acos would return NaN. A normalised dot product of
    // 0.7071 gives 2 * 0.7854 = 1.571 rad, a quarter turn.
    const double c = std::min(1.0, std::fabs(dot) / std::sqrt(n1 * n2));
    angle = 2.0 * std::acos(c);
  }
  if (distance_m) *distance_m = dist;
  if (angle_rad) *angle_rad = angle;
  const double linear = kSpeedGuardRatio * kMaxTcpLinearSpeed;
  const double angular = kSpeedGuardRatio * kMaxTcpAngularSpeed;
  double reach_m = linear * kTargetHorizonSec;
  double reach_rad = angular * kTargetHorizonSec;
  if (velocity) {
    const auto& v = *velocity;
    // Only the size of the velocity counts, not its direction: 0.5 m/s over 100 ms widens the 45
    // mm reach to 95 mm on all sides.
    reach_m += ExplainedTravel(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), linear, lag_ns);
    reach_rad += ExplainedTravel(std::sqrt(v[3] * v[3] + v[4] * v[4] + v[5] * v[5]), angular, lag_ns);
  }
  const bool near = dist <= reach_m && angle <= reach_rad;
  return !near;
}

bool CartesianSpeedTooHigh(const std::array<double, 6>& velocity, double* linear_mps,
                           double* angular_rads) noexcept {
  const double lin = std::sqrt(velocity[0] * velocity[0] + velocity[1] * velocity[1] + velocity[2] * velocity[2]);
  const double ang = std::sqrt(velocity[3] * velocity[3] + velocity[4] * velocity[4] + velocity[5] * velocity[5]);
  if (linear_mps) *linear_mps = lin;
  if (angular_rads) *angular_rads = ang;
  // The limits apply to the combined speed, not to each axis: 0.7 m/s along both x and y is 0.99
  // m/s and too fast. A speed exactly at its limit passes.
  const bool within = lin <= kSpeedGuardRatio * kMaxTcpLinearSpeed && ang <= kSpeedGuardRatio * kMaxTcpAngularSpeed;
  return !within;
}

}  // namespace vyt_client
}  // namespace korvel
