// Checks that every 1 ms step makes before it follows a robot or commands
// it: how long a robot's state samples have stopped, and whether a target
// lies further from where the robot is than it may travel in a short time.
// Shared by the transparent clients and the teleoperation controllers; plain
// functions and small records, no allocation, no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "zum/realtime.h"

namespace korvel {
namespace vyt_client {

// ---------------------------------------------------------------------------
// Stale samples

// How long a robot's state samples may stop before a step stops following
// it (and halts its pair). A robot publishes every 1 ms; 50 ms is 50 lost
// samples, far beyond what a healthy link drops, and short enough that an
// arm driven from stale data travels no more than a few mm (0.1 m/s for
// 50 ms is 5 mm).
constexpr int64_t kStaleSampleBoundNs = 50'000'000;

// The longest gap between two steps that counts whole towards a sample's
// age. When this process itself was held up (the host paused it, the loop
// runs its missed cycles back to back), every robot looks old although none
// stopped; a gap above this counts as this much, so only time in which the
// step ran and saw no new sample makes a robot stale.
constexpr int64_t kStaleStepGapCapNs = 2'000'000;

// The bound that controllers and clients give their robots' watches when
// they are built: kStaleSampleBoundNs, unless a test of something else (an
// end-to-end run on a host too busy to keep simulated robots publishing
// every 1 ms) raised it through the test seam below.
int64_t DefaultStaleSampleBoundNs() noexcept;
// Test seam: the bound for controllers built from now on (<= 0: back to
// kStaleSampleBoundNs). Defined in stale_bound_seam.cpp, an object of its own
// that nothing but the tests calls, so that the shipped module does not even
// contain it.
void SetDefaultStaleSampleBoundForTest(int64_t bound_ns) noexcept;
// What DefaultStaleSampleBoundNs() gives; only the seam above changes it.
extern std::atomic<int64_t> g_default_stale_bound_ns;

// CLOCK_MONOTONIC in ns: the clock of a sample's arrival time.
int64_t MonotonicNowNs() noexcept;

// Watches one robot's sample counter from step to step.
class SampleAgeWatch {
 public:
  explicit SampleAgeWatch(int64_t bound_ns = DefaultStaleSampleBoundNs()) noexcept : bound_ns_(bound_ns) {}

  // Forgets what was seen: the next Update takes the robot's sample as new.
  void Reset() noexcept;

  // Once per step with the robot's sample count, the arrival time of its
  // newest sample (CLOCK_MONOTONIC ns) and the step's time. True when no new
  // sample came for longer than the bound (step time counted as above).
  bool Update(uint64_t samples, int64_t arrival_ns, int64_t now_ns) noexcept;

  // Time since the newest sample arrived, as of the last Update (ns).
  int64_t age_ns() const noexcept { return age_ns_; }
  // What a halt or a stall line names (ns): the age, or the step time
  // counted when that is longer (a step that ran a little after its cycle's
  // time took a sample that arrived after the time from which the steps
  // count), so that it never names less than the bound that fired.
  int64_t silent_ns() const noexcept { return age_ns_ > unchanged_ns_ ? age_ns_ : unchanged_ns_; }
  int64_t bound_ns() const noexcept { return bound_ns_; }
  void set_bound_ns(int64_t bound_ns) noexcept { bound_ns_ = bound_ns; }

  // Since the newest sample (as of the last Update): the steps that saw no
  // new one, the longest time between two of them, and the step time
  // counted towards the bound (ns). What a halt's cause line reports.
  uint64_t unchanged_steps() const noexcept { return unchanged_steps_; }
  int64_t longest_step_gap_ns() const noexcept { return longest_gap_ns_; }
  int64_t unchanged_ns() const noexcept { return unchanged_ns_; }
  // The step time of the last Update (CLOCK_MONOTONIC ns).
  int64_t last_step_ns() const noexcept { return last_step_ns_; }

 private:
  int64_t bound_ns_;
  bool primed_ = false;
  uint64_t samples_ = 0;
  int64_t last_step_ns_ = 0;
  int64_t unchanged_ns_ = 0;
  int64_t age_ns_ = 0;
  uint64_t unchanged_steps_ = 0;
  int64_t longest_gap_ns_ = 0;
};

// The second line of a stale halt, which tells where the time went: when the
// robot stamped its newest sample (its clock, read as CLOCK_REALTIME of this
// host: exact for a simulated robot on this host, off by the clocks'
// difference for a robot whose clock is not synchronised with it), when that
// sample reached this process, how regularly the steps ran since, and the
// robot's last motion command write (when it returned, how long it took, the
// longest of the last writes), and, when the robot sent samples that were
// not recorded since (RtRobotStates::refused_samples), how many. `rt` is the
// step's last read of the robot. Built and logged only at a halt:
//   "<tag> Robot [<sn>] halt cause: newest sample stamped <s> ms and received
//    <r> ms before this step (<t> ms in transit); <k> steps since, at most
//    <g> ms apart (<c> ms counted); last command write returned <e> ms
//    before this step and took <w> ms (longest of the last writes: <m> ms)"
// followed by "; <n> samples since were not followed: their TCP or flange
// pose is not finite or its orientation is no rotation" when n > 0.
std::string StaleCauseText(const std::string& tag, const std::string& sn, const SampleAgeWatch& watch,
                           const korvel::zum::RtRobotStates& rt);

// What a step's mode check adds to the text of its halt: the robot, the
// mode it reports and the one its loop set. A loop never switches a robot
// while it runs, so a robot that is still operational in another mode was
// switched by another program connected to it:
//   " Robot [<sn>] reports mode <seen> instead of <wanted>: another program
//    may be driving this robot; make sure that only one program drives it"
// and one that is not operational dropped out of it (a fault or its e-stop):
//   " Robot [<sn>] reports mode <seen> instead of <wanted> and is not
//    operational"
std::string ModeMismatchCause(const std::string& sn, korvel::zum::Mode seen, korvel::zum::Mode wanted,
                              bool operational);

// ---------------------------------------------------------------------------
// Catch-up ticks

// The 1 ms loops keep their grid: when this process was held up (the host
// paused it, a debugger or SIGSTOP stopped it), the loop runs the missed
// ticks back to back, thousands within a few ms after a stop of seconds. A
// step that integrates a virtual body once per tick would cover the whole
// held-up time in those few ms, and the arm following the body would be
// driven at many times the operator's pace.
//
// A pacer lets such a step advance only as fast as the clock. Each tick adds
// the time since the previous tick to a credit, at most kPaceCreditCapNs (a
// longer gap is not made up at all); a step that advances takes one period
// of it. A tick with less than half a period of credit is a catch-up tick:
// the step integrates nothing and holds its robot on its last command. The
// jitter of a loop on its grid (one tick late by 0.6 ms, the next one 0.4 ms
// after it) never holds a tick.
constexpr int64_t kStepPeriodNs = 1'000'000;
constexpr int64_t kPaceCreditCapNs = 20'000'000;

class StepPacer {
 public:
  // Forgets the ticks seen: the next one advances (a loop started afresh).
  void Reset() noexcept { primed_ = false; }

  // Once per tick with the tick's time (CLOCK_MONOTONIC ns). True: the step
  // advances; false: a catch-up tick, the step holds.
  bool Advance(int64_t now_ns) noexcept;

  // Catch-up ticks held so far.
  uint64_t held() const noexcept { return held_; }

 private:
  bool primed_ = false;
  int64_t last_ns_ = 0;
  int64_t credit_ns_ = 0;
  uint64_t held_ = 0;
};

// ---------------------------------------------------------------------------
// Target jumps

// Share of a robot's joint velocity limits that no coupling may demand (the
// velocity guard trips on measured velocities above it).
constexpr double kSpeedGuardRatio = 0.9;

// The time in which a streamed target is taken to be reached: a target
// further from the robot than it travels in this time at the guarded speed
// is a jump. A coupled robot normally trails its target by a few hundredths
// of a radian (a few mm); the robot covers 0.09 rad (at 2 rad/s) or 45 mm (at
// 1 m/s) in this time.
constexpr double kTargetHorizonSec = 0.05;

// TCP speeds that no Cartesian target may demand (m/s, rad/s) before the
// guard ratio; far above an operator's hand motion and within what the arms
// can do safely.
constexpr double kMaxTcpLinearSpeed = 1.0;
constexpr double kMaxTcpAngularSpeed = 2.0;

// The longest lag over which a leading robot's reported velocity explains
// how far its newest sample lies from the one followed before. A coupled
// robot's target is the other robot's (or the WAN peer's) newest sample;
// when samples come late (a link that held them back, a host that held this
// process or the other side up), the next one lies further on by the
// leader's velocity times the lag, which is normal trailing, not a jump. A
// lag longer than this is a stall: the leap it brings is a jump unless the
// horizon alone covers it. 250 ms is the joint WAN peer's stall bound, and
// five times the robots' stale-sample bound.
constexpr int64_t kMaxExplainedLagNs = 250'000'000;

// How far a joint's target may move in one step: what the joint travels at
// kSpeedGuardRatio * dq_max in kTargetHorizonSec, plus what the leader's
// reported `velocity` explains over `lag_ns` (the speed taken at most at
// kSpeedGuardRatio * dq_max, a speed that is not finite as 0; the lag at
// most kMaxExplainedLagNs, a negative one as 0).
double JointTargetReach(double dq_max, double velocity = 0.0, int64_t lag_ns = 0) noexcept;

// Index of the first of `n` joints whose target lies further from `from`
// (the robot's position, or the target it was streamed last) than
// JointTargetReach(dq_max, velocity, lag_ns) (no `velocity`: the horizon
// alone); a target or `from` that is not finite counts as too far. -1 when
// none does.
int JointTargetJump(const double* target, const double* from, const double* dq_max, std::size_t n,
                    const double* velocity = nullptr, int64_t lag_ns = 0) noexcept;

// True when a Cartesian target pose (x, y, z, qw, qx, qy, qz) lies further
// from the current one than the TCP travels in kTargetHorizonSec at the
// guarded speeds (translation and rotation apart), plus, when a `velocity`
// (vx, vy, vz, wx, wy, wz) of the robot the target follows is given, what
// that velocity explains over `lag_ns` (each speed taken at most at the
// guarded speed, one that is not finite as 0; the lag at most
// kMaxExplainedLagNs, a negative one as 0), as JointTargetReach does for a
// joint. Non-finite poses count as too far. `distance_m` and `angle_rad`
// receive the two gaps.
bool CartesianTargetJump(const std::array<double, 7>& target, const std::array<double, 7>& current,
                         double* distance_m = nullptr, double* angle_rad = nullptr,
                         const std::array<double, 6>* velocity = nullptr, int64_t lag_ns = 0) noexcept;

// True when a Cartesian velocity (vx, vy, vz, wx, wy, wz) asks the TCP for
// more than the guarded speeds (kSpeedGuardRatio of kMaxTcpLinearSpeed and of
// kMaxTcpAngularSpeed: 0.9 m/s, 1.8 rad/s); non-finite values count as too
// fast. `linear_mps` and `angular_rads` receive the two speeds.
bool CartesianSpeedTooHigh(const std::array<double, 6>& velocity, double* linear_mps = nullptr,
                           double* angular_rads = nullptr) noexcept;

}  // namespace vyt_client
}  // namespace korvel
