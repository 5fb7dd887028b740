// korvel_bench_vyt_stability: how much one-way delay the transparent law's
// coupling takes before a follower pressing a wall stops settling.
//
// A deterministic simulation along one axis, 1 ms cycles of the law and
// 0.1 ms sub-steps of the arms: each arm is a 5 kg TCP held by a Cartesian
// impedance (leader 0.75, follower 0.2 of 10000 N/m, damping ratio 0.3)
// towards the target the law streams (30 % of the way to its virtual body,
// with the body's scaled velocity); the operator's hand is a spring-damper
// (400 N/m, 40 N s/m) on the leader that moves 3 cm forward in 0.5 s and
// then holds still; the follower meets a wall (20000 N/m, 200 N s/m) 5 mm
// ahead. Each virtual body is the law's own (IntegrateTranslation with the
// law's damping schedule). Both bodies are pushed by the hand force plus the
// wall force times the feedback scale, as the LAN law pushes both with one
// wrench; each side takes its own term fresh and the other side's delayed by
// the one-way delay (with scale 1 this is the WAN law's coupling).
// The pair's energy (both TCPs and both bodies) counts as decaying when its
// peak in the last second is below 10 % of its peak while contact is made.
//
//   korvel_bench_vyt_stability [--seconds S] [--help]
//
// Prints, per feedback scale (0.5, 1, 3), the decay verdict for each delay
// and the largest delay up to which every delay tried decays.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "bench/common/bench_options.h"
#include "vyt_client/transparent_law.h"

namespace kv = korvel::vyt_client;

namespace {

struct Arm {
  double mass = 5.0;
  double k = 0.0, d = 0.0;
  double x = 0.0, v = 0.0;
  void SetStiffness(double stiffness) {
    k = stiffness;
    d = std::max(2.0 * 0.3 * std::sqrt(k * mass), 20.0);
  }
};

struct Result {
  bool decays = false;
  double contact_peak = 0.0;
  double final_peak = 0.0;
  double wall_force = 0.0;
  double hand_force = 0.0;
};

Result Simulate(double scale, int delay_ms, double seconds) {
  constexpr double kBlend = 0.3;
  constexpr int kSub = 10;
  constexpr double kDt = 1e-4;
  const double hand_k = 400.0, hand_d = 40.0, wall_k = 20000.0, wall_d = 200.0;
  const double wall_at = 0.005;
  Arm lead, fol;
  lead.SetStiffness(7500.0);
  fol.SetStiffness(2000.0);
  kv::VBModelStates vb_l, vb_f;
  std::deque<double> to_leader(static_cast<std::size_t>(delay_ms) + 1, 0.0);
  std::deque<double> to_follower(static_cast<std::size_t>(delay_ms) + 1, 0.0);
  double hand_force = 0.0, wall_force = 0.0;
  Result r;
  const int cycles = static_cast<int>(seconds * 1000.0);
  for (int c = 0; c < cycles; ++c) {
    const double t = c * 1e-3;
    const double hand_at = 0.03 * std::min(1.0, t / 0.5);
    // The samples of this cycle enter the delay lines; the peer terms are
    // the ones sent `delay_ms` cycles ago.
    to_leader.push_back(wall_force);
    to_follower.push_back(hand_force);
    const double wall_peer = to_leader.front();
    const double hand_peer = to_follower.front();
    to_leader.pop_front();
    to_follower.pop_front();

    // The law on each side.
    const double f_lead = hand_force + scale * wall_peer;
    const double f_fol = scale * wall_force + hand_peer;
    kv::IntegrateTranslation(vb_l, Eigen::Vector3d(f_lead, 0, 0), 0.1, kv::LinearDampingFor(std::fabs(scale * wall_peer)));
    kv::IntegrateTranslation(vb_f, Eigen::Vector3d(f_fol, 0, 0), 0.1, kv::LinearDampingFor(std::fabs(wall_force)));
    const double xt_l = kBlend * vb_l.pos.x() + (1 - kBlend) * lead.x, vt_l = kBlend * vb_l.vel.x();
    const double xt_f = kBlend * vb_f.pos.x() + (1 - kBlend) * fol.x, vt_f = kBlend * vb_f.vel.x();

    // The arms over the next 1 ms.
    for (int s = 0; s < kSub; ++s) {
      hand_force = hand_k * (hand_at - lead.x) - hand_d * lead.v;
      const double pen = fol.x - wall_at;
      wall_force = pen > 0.0 ? -std::max(0.0, wall_k * pen + wall_d * fol.v) : 0.0;
      const double a_l = (lead.k * (xt_l - lead.x) + lead.d * (vt_l - lead.v) + hand_force) / lead.mass;
      const double a_f = (fol.k * (xt_f - fol.x) + fol.d * (vt_f - fol.v) + wall_force) / fol.mass;
      lead.v += kDt * a_l;
      lead.x += kDt * lead.v;
      fol.v += kDt * a_f;
      fol.x += kDt * fol.v;
    }
    const double e = 0.5 * lead.mass * lead.v * lead.v + 0.5 * fol.mass * fol.v * fol.v +
                     0.05 * (vb_l.vel.squaredNorm() + vb_f.vel.squaredNorm());
    if (!std::isfinite(e)) return r;
    if (t >= 0.5 && t < 1.5) r.contact_peak = std::max(r.contact_peak, e);
    if (t >= seconds - 1.0) r.final_peak = std::max(r.final_peak, e);
  }
  r.wall_force = wall_force;
  r.hand_force = hand_force;
  r.decays = r.final_peak < std::max(1e-9, 0.1 * r.contact_peak);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 6.0;
  korvel_bench::Options opts(
      "korvel_bench_vyt_stability",
      "  Largest one-way delay at which a transparent pair with the follower pressing a wall\n"
      "  still settles, for feedback scales 0.5, 1 and 3 (deterministic simulation of the law).");
  opts.Value("--seconds", "S", "simulated time per run (default 6, at least 3)", &seconds);
  if (auto rc = opts.Parse(argc, argv)) return *rc;
  seconds = std::max(3.0, seconds);
  const std::vector<int> delays = {0, 2, 5, 10, 20, 30, 50, 75, 100, 150, 200, 250, 300, 350, 500, 750, 1000};
  std::printf("stability of the delayed coupling (follower on a 20000 N/m wall, hand 400 N/m), %.0f s per run\n",
              seconds);
  for (double scale : {0.5, 1.0, 3.0}) {
    int largest = -1;
    bool contiguous = true;
    std::printf("feedback scale %.1f:\n", scale);
    for (int d : delays) {
      const Result r = Simulate(scale, d, seconds);
      std::printf("  delay %3d ms: %-9s energy peak in contact %.3g J, in the last second %.3g J; hand %.2f N, wall %.2f N\n",
                  d, r.decays ? "decays" : "does not", r.contact_peak, r.final_peak, r.hand_force, r.wall_force);
      if (r.decays && contiguous) largest = d;
      if (!r.decays) contiguous = false;
    }
    if (largest >= 0) {
      std::printf("  => largest one-way delay with decaying energy: %d ms\n", largest);
    } else {
      std::printf("  => no delay tried decays\n");
    }
  }
  return 0;
}
