// korvel_bench_vyt_stability: up to which one-way delay a transparent WAN
// pair lets the operator press the follower against a wall without the pair
// bouncing on it.
//
// What runs is the WAN pair as the product builds it, in simulated time and
// without DDS: two sides, each driving the WAN law of
// vyt_client/transparent_law.h exactly as TransparentWANClient::Step drives
// it (state and kinematics, repulsion with the peer wrench held so far, the
// exchange with the peer and its latency watch, then the motion step and the
// stream), each on a simulated robot stepped 1 ms at a time with the
// simulator's own arm physics (harness/lockstep.h; 0.75 of the
// nominal Cartesian stiffness on the leader, 0.2 on the follower, as Init
// sets them). The link is a delay line: a sample written in cycle n is the
// peer's newest sample from cycle n + d on, d the one-way delay, and the
// sides' clocks agree, so the client's own latency average reads d. The
// latency limit is the largest the client accepts (350 ms), so that every
// delay in the table stays coupled.
//
// The scene: the pair is engaged and settles for 1 s; then the operator's
// hand (a spring-damper on the leader's TCP: a relaxed grip of 400 N/m, a
// firm one of 2000 N/m, both 40 N s/m) moves 3 cm along +x in 0.5 s and
// holds still there; the follower meets a wall (20000 N/m, 200 N s/m) 5 mm
// ahead of its TCP. The energy is the kinetic energy of both TCPs (the
// simulator's 5 kg and 0.05 kg m^2 on each).
//
// Settles: after the follower first touches the wall, the energy falls below
// 1 % of its peak from then on within 3 s and stays below it to the end of
// the run. Each case runs for the given time after the hand starts and for
// twice that (the first part of the longer run is the shorter run); the two
// verdicts must agree (the program says so, and ends with 1 when they do
// not). Also counted: how often the follower leaves the wall after first
// touching it and how far.
//
//   korvel_bench_vyt_stability [--seconds S] [--help]
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/common/bench_options.h"
#include "harness/lockstep.h"
#include "vyt/value_types.h"
#include "runtime/base/moving_average.h"
#include "vyt_client/transparent_law.h"
#include "vyt_client/transparent_wan_client.h"

namespace kv = korvel::vyt_client;
using Eigen::Vector3d;
using korvel_vyt_test::Hand;
using korvel_vyt_test::SimArm;

namespace {

constexpr double kStableFraction = 0.01;  // of the energy peak after first contact
constexpr long kSettleWithinMs = 3000;    // after first contact
constexpr int kStillMs = 1000;            // engaged, the hand still, before it moves
constexpr int kPushMs = 500;              // the hand's move
constexpr double kPush = 0.03;            // m, along +x
constexpr double kWallAhead = 0.005;      // m, ahead of the follower's TCP
constexpr int64_t kEpochMs = 1700000000000;  // the sides' wall clock at cycle 0

// What one side writes to the link in a cycle (the fields of
// teleop_msgs::msg::CartTeleopData that the client fills).
struct LinkSample {
  std::array<float, 6> effort_wrench{};
  bool engage = false;
  int64_t milliseconds_since_epoch = 0;
};

// The link in one direction: a sample written in cycle n is the newest one
// the reader sees from cycle n + delay on.
class DelayLine {
 public:
  explicit DelayLine(int delay_ms) : ring_(static_cast<std::size_t>(delay_ms) + 1) {}
  void Write(long cycle, const LinkSample& s) { ring_[Slot(cycle)] = {cycle, s}; }
  // The sample written in cycle `cycle` - delay, if there was one.
  const LinkSample* Read(long cycle) const {
    const long from = cycle - static_cast<long>(ring_.size()) + 1;
    if (from < 0) return nullptr;
    const Entry& e = ring_[Slot(from)];
    return e.cycle == from ? &e.sample : nullptr;
  }

 private:
  struct Entry {
    long cycle = -1;
    LinkSample sample;
  };
  std::size_t Slot(long cycle) const { return static_cast<std::size_t>(cycle) % ring_.size(); }
  std::vector<Entry> ring_;
};

// One side of the pair: TransparentWANClient's cycle on a simulated robot.
class Side {
 public:
  Side(const std::string& serial, korvel::vyt::Role role)
      : arm(serial, role == korvel::vyt::WAN_TELEOP_LEADER ? 0.75 : 0.2), role_(role) {
    kv::InitWanLaw(law);
    kv::JointArray q{};
    q[1] = -1.57;
    kv::LinkFrames links;
    arm.Links(q, links);
    law.robot.reach = kv::ShoulderToWrist(links);
    // Init: the body seeded on the TCP.
    arm.Sample(sample_);
    kv::RefreshFromSample(law.robot, sample_);
    law.last_cmd_pose = kv::SeedVirtualBody(law.robot);
  }

  // The cycle up to and including its write to the link: states,
  // kinematics, repulsion with the peer wrench held before this exchange,
  // the outgoing sample.
  void Begin(long cycle, DelayLine& out) {
    arm.Sample(sample_);
    kv::RefreshFromSample(law.robot, sample_);
    arm.Links(sample_.q, law.robot.links);
    kv::WanRepulsionStep(law, arm.limits(), peer_vec_, f_rep_, m_rep_, rep_);
    LinkSample tx;
    if (engaged) {  // started throughout
      const kv::Vec6& own = law.robot.ext_wrench_world_raw;
      for (int i = 0; i < 3; ++i) {
        tx.effort_wrench[static_cast<std::size_t>(i)] = static_cast<float>(own[i] + f_rep_[i]);
        tx.effort_wrench[static_cast<std::size_t>(i + 3)] = static_cast<float>(own[i + 3] + m_rep_[i]);
      }
    }
    if (role_ == korvel::vyt::WAN_TELEOP_LEADER) tx.engage = engaged;
    tx.milliseconds_since_epoch = kEpochMs + cycle;
    out.Write(cycle, tx);
  }

  // The rest of the cycle: the peer's newest sample, the latency watch, the
  // motion step and the stream. False when the target was not sane.
  bool Finish(long cycle, const DelayLine& in) {
    if (const LinkSample* rx = in.Read(cycle)) {
      for (std::size_t i = 0; i < 6; ++i) peer_wrench_[i] = static_cast<double>(rx->effort_wrench[i]);
      if (role_ == korvel::vyt::WAN_TELEOP_FOLLOWER) engaged = rx->engage;
      peer_stamp_ms_ = rx->milliseconds_since_epoch;
    }
    latency_.AddSample(kEpochMs + cycle - peer_stamp_ms_);
    latency_ms = latency_.GetMean();
    if (latency_ms > kv::TransparentWANClient::kMaxLatencyLimitMs) {
      peer_wrench_.fill(0.0);
      if (role_ == korvel::vyt::WAN_TELEOP_FOLLOWER) engaged = false;
      latency_.Clear();
    }
    for (std::size_t i = 0; i < 6; ++i) peer_vec_[static_cast<int>(i)] = peer_wrench_[i];

    kv::WanMotionStep(law, arm.limits(), role_, peer_vec_, f_rep_, guard_);
    const std::array<double, 6> zero{};
    if (role_ == korvel::vyt::WAN_TELEOP_FOLLOWER && !engaged) {
      kv::ReseatOnTcp(law.robot);
      arm.Command(law.last_cmd_pose, zero);
    } else {
      if (!kv::TargetIsSane(law.robot.target)) return false;
      arm.Command(law.robot.target.target_pose, law.robot.target.target_vel);
      law.last_cmd_pose = law.robot.target.target_pose;
    }
    return true;
  }

  SimArm arm;
  kv::WanLaw law;
  bool engaged = false;
  double latency_ms = 0.0;

 private:
  const korvel::vyt::Role role_;
  kv::RobotSample sample_;
  std::array<double, 6> peer_wrench_{};
  kv::Vec6 peer_vec_ = kv::Vec6::Zero();
  int64_t peer_stamp_ms_ = 0;
  korvel::base::MovingAverage<int64_t, kv::TransparentWANClient::kLatencyWindow> latency_;
  Vector3d f_rep_ = Vector3d::Zero(), m_rep_ = Vector3d::Zero();
  kv::RepulsiveTerms rep_;
  kv::GuardReport guard_;
};

double KineticEnergy(const SimArm& a) {
  return 0.5 * korvel::sim::RobotCore::kCartesianMass * a.TcpVel().squaredNorm() +
         0.5 * korvel::sim::RobotCore::kCartesianInertia * a.TcpAngVel().squaredNorm();
}

// The operator's grip on the leader.
struct Grip {
  const char* name;
  double stiffness;  // N/m
  double damping;    // N s/m
};

struct Result {
  bool finite = true;          // every target was sane
  bool engaged = false;        // the follower was engaged at the end
  double latency = 0.0;        // the follower's latency average at the end, ms
  long contact_ms = -1;        // first contact, from the hand's start
  double peak = 0.0;           // energy peak from first contact on, J
  long settle_ms = -1;         // from first contact until the energy stays below the fraction of the peak
  int bounces = 0;             // times the follower left the wall after first touching it
  double gap = 0.0;            // m, farthest off the wall after first contact
  double end_wall = 0.0;       // N, the wall's push at the end
  double end_hand = 0.0;       // N, the hand's push along +x at the end
  bool settles() const { return finite && contact_ms >= 0 && settle_ms >= 0 && settle_ms <= kSettleWithinMs; }
};

Result Run(const Grip& grip, int delay_ms, double seconds) {
  Side leader("Lyra7-BSTL", korvel::vyt::WAN_TELEOP_LEADER);
  Side follower("Lyra7-BSTF", korvel::vyt::WAN_TELEOP_FOLLOWER);
  DelayLine to_follower(delay_ms), to_leader(delay_ms);
  const Vector3d l0 = leader.arm.TcpPos(), f0 = follower.arm.TcpPos();
  korvel::sim::WallConfig wall;
  wall.enabled = true;
  wall.point = {{f0.x() + kWallAhead, f0.y(), f0.z()}};
  wall.normal = {{-1, 0, 0}};
  follower.arm.core().SetWall(wall);
  Hand hand;
  hand.stiffness = grip.stiffness;
  hand.damping = grip.damping;
  hand.on = true;
  hand.target = l0;
  leader.engaged = true;  // Start, then Engage(true)

  Result r;
  const long push_from = kStillMs;
  const long end = push_from + static_cast<long>(seconds * 1000.0);
  std::vector<double> energy;  // from first contact on
  energy.reserve(static_cast<std::size_t>(end));
  bool touching = false;
  for (long c = 0; c < end; ++c) {
    // Both sides write before either reads: with no delay each sees the
    // other's sample of the same cycle.
    leader.Begin(c, to_follower);
    follower.Begin(c, to_leader);
    if (!leader.Finish(c, to_leader) || !follower.Finish(c, to_follower)) {
      r.finite = false;
      return r;
    }
    const double s = std::clamp(static_cast<double>(c - push_from) / kPushMs, 0.0, 1.0);
    hand.target = l0 + Vector3d(kPush * s, 0, 0);
    hand.Apply(leader.arm);
    leader.arm.Tick();
    follower.arm.Tick();

    const double e = KineticEnergy(leader.arm) + KineticEnergy(follower.arm);
    if (!std::isfinite(e)) {
      r.finite = false;
      return r;
    }
    const bool pressing = follower.arm.core().ContactWrench()[0] < 0.0;  // the wall pushes along -x
    if (pressing && r.contact_ms < 0) r.contact_ms = c - push_from;
    if (r.contact_ms >= 0) {
      if (pressing && !touching) ++r.bounces;
      if (!pressing) r.gap = std::max(r.gap, wall.point[0] - follower.arm.TcpPos().x());
      energy.push_back(e);
    }
    touching = pressing || r.contact_ms < 0;
  }
  r.engaged = follower.engaged;
  r.latency = follower.latency_ms;
  r.end_wall = std::max(0.0, -follower.arm.core().ContactWrench()[0]);
  r.end_hand = hand.force.x();
  if (!energy.empty()) {
    r.peak = *std::max_element(energy.begin(), energy.end());
    // The last cycle at or above the fraction of the peak.
    long last_above = -1;
    for (std::size_t i = 0; i < energy.size(); ++i) {
      if (energy[i] >= kStableFraction * r.peak) last_above = static_cast<long>(i);
    }
    if (last_above + 1 < static_cast<long>(energy.size())) r.settle_ms = last_above + 1;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 8.0;
  korvel_bench::Options opts(
      "korvel_bench_vyt_stability",
      "  Up to which one-way delay a transparent WAN pair lets the operator press the follower against a\n"
      "  wall without the pair bouncing: both sides' law as the client runs it, on simulated robots in\n"
      "  lock-step, a deterministic delay line between them, delays from 0 to the client's largest\n"
      "  latency limit (350 ms), a relaxed and a firm grip. Every case runs for S seconds after the hand\n"
      "  starts and again for 2 S; the verdicts must agree (exit 1 if they do not).");
  opts.Value("--seconds", "S", "simulated time after the hand starts, per run (default 8, at least 5)", &seconds);
  if (auto rc = opts.Parse(argc, argv)) return *rc;
  seconds = std::max(5.0, seconds);

  const std::vector<int> delays = {0, 1, 2, 5, 10, 20, 30, 50, 75, 100, 125, 150, 175, 200, 250, 300, 350};
  const Grip grips[] = {{"relaxed", 400.0, 40.0}, {"firm", 2000.0, 40.0}};
  std::printf(
      "Transparent WAN pair, follower against a wall (20000 N/m, 200 N s/m, 5 mm ahead); the hand on the leader\n"
      "moves 3 cm towards it in 0.5 s and holds still. Settles = after the follower first touches the wall, the\n"
      "kinetic energy of both arms falls below %.0f %% of its peak within %.0f s and stays there to the end of the\n"
      "run; each case runs %.0f s and %.0f s after the hand starts. Latency = the follower client's average.\n",
      100.0 * kStableFraction, kSettleWithinMs / 1000.0, seconds, 2.0 * seconds);
  bool agree = true;
  std::vector<std::string> summary;
  for (const Grip& g : grips) {
    std::printf("\n%s grip: %.0f N/m, %.0f N s/m\n", g.name, g.stiffness, g.damping);
    std::printf("%7s %8s %9s %9s %8s %8s %9s %8s %8s %9s %9s\n", "delay", "latency", "run S", "run 2 S", "contact",
                "peak", "settled", "rebounds", "largest", "end wall", "end hand");
    std::printf("%7s %8s %9s %9s %8s %8s %9s %8s %8s %9s %9s\n", "ms", "ms", "", "", "ms", "mJ", "ms", "", "gap mm",
                "N", "N");
    int largest = -1;
    int rebounds = 0;
    double gap = 0.0;
    bool contiguous = true;
    std::string bouncing;  // delays at which it does not settle
    for (int d : delays) {
      const Result a = Run(g, d, seconds);
      const Result b = Run(g, d, 2.0 * seconds);
      const bool same = a.settles() == b.settles();
      agree = agree && same;
      if (contiguous && same && b.settles()) {
        largest = d;
        rebounds = std::max(rebounds, b.bounces);
        gap = std::max(gap, b.gap);
      } else {
        contiguous = false;
      }
      if (!b.settles()) bouncing += (bouncing.empty() ? "" : ", ") + std::to_string(d);
      const std::string settled = b.settle_ms >= 0 ? std::to_string(b.settle_ms) : std::string("never");
      std::printf("%7d %8.1f %9s %9s %8ld %8.2f %9s %8d %8.2f %9.2f %9.2f%s%s\n", d, b.latency,
                  a.settles() ? "settles" : "BOUNCES", b.settles() ? "settles" : "BOUNCES", b.contact_ms,
                  1000.0 * b.peak, settled.c_str(), b.bounces, 1000.0 * b.gap, b.end_wall, b.end_hand,
                  b.finite ? "" : "  (a target was not finite)", b.engaged ? "" : "  (follower disengaged)");
    }
    char line[400];
    if (largest == delays.back()) {
      std::snprintf(line, sizeof(line),
                    "%s grip: at every delay up to %d ms the wall is felt and the pair comes to rest on it (at most "
                    "%d rebound(s), %.2f mm off the wall).",
                    g.name, largest, rebounds, 1000.0 * gap);
    } else if (largest >= 0) {
      std::snprintf(line, sizeof(line),
                    "%s grip: up to %d ms one-way delay the wall is felt and the pair comes to rest on it (at most "
                    "%d rebound(s), %.2f mm off the wall); it keeps bouncing at %s ms.",
                    g.name, largest, rebounds, 1000.0 * gap, bouncing.c_str());
    } else {
      std::snprintf(line, sizeof(line), "%s grip: the pair does not come to rest on the wall at any delay tried.",
                    g.name);
    }
    summary.emplace_back(line);
  }
  std::printf("\n%s\n", agree ? "Every verdict is the same for the doubled run."
                               : "Some verdicts CHANGE when the run is doubled: the measurement is not conclusive.");
  std::printf("For the operator (the client disengages above its latency limit: %.0f ms unless set, at most %.0f):\n",
              kv::TransparentWANClient::kDefaultLatencyLimitMs, kv::TransparentWANClient::kMaxLatencyLimitMs);
  for (const auto& l : summary) std::printf("  %s\n", l.c_str());
  return agree ? 0 : 1;
}
