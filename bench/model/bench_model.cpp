// Per-call cost of the robot model on the 7-joint arm, against KDL's stock
// solvers measured in the same run.
//
//   korvel_bench_model [samples]
//
// Each sample times a batch of calls; the table gives median and p99 of the
// per-call time (batch time / batch size) in microseconds, and the ratio of
// the medians (ours / KDL).  Allocations are counted over whole runs of
// Update and T by interposing malloc.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <kdl/chain.hpp>
#include <kdl/chaindynparam.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainfksolvervel_recursive.hpp>
#include <kdl/chainjnttojacdotsolver.hpp>
#include <kdl/chainjnttojacsolver.hpp>
#include <kdl/framevel.hpp>
#include <kdl/jntarrayvel.hpp>

#include "bench/common/bench_options.h"
#include "zum/model.h"
#include "zum/zum_impl/kdl_model.h"
#include "zum/zum_impl/kdl_model_source.h"

#if KORVEL_COUNT_ALLOCATIONS
#include "bench/common/stats.h"
#include "harness/alloc_counter.h"
#endif

namespace {

// Returns the whole file as one string. A file that cannot be opened gives an empty string rather
// than an error, and main tests for that before it builds a model.
std::string ReadModel(const std::string& name) {
  std::ifstream in(std::string(KORVEL_MODELS_DIR) + "/" + name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Feeds the models under test from the local URDF in place of a live robot. The tool and URDF
// requests succeed; the reachability and manipulability requests answer FAULT.
class Source : public korvel::zum_impl::KdlModelSource {
 public:
  // Sets the name and leaves the tool parameters as the caller passed them.
  QelSt RequestToolParams(std::string& name, korvel::zum::ToolParams&) override {
    name = "Flange";
    return _MakeQelState(QelGeneralState::OK);
  }
  QelSt RequestUrdf(std::vector<std::string>& pieces) override {
    pieces = {ReadModel("arm7.urdf")};
    return _MakeQelState(QelGeneralState::OK);
  }
  // Has to agree with the joint count in arm7.urdf and with the 7-element states built in main.
  std::size_t RobotDof() const override { return 7; }
  QelSt RequestReachability(const std::array<double, 7>&, const std::vector<double>&, bool,
                            std::pair<bool, std::vector<double>>&) override {
    return _MakeQelState(QelGeneralState::FAULT);
  }
  QelSt RequestManipulability(std::array<double, 3>&, std::array<double, 3>&) override {
    return _MakeQelState(QelGeneralState::FAULT);
  }
};

// Both figures are microseconds per call, taken over batch averages rather than single calls.
struct Stats {
  double median = 0.0;
  double p99 = 0.0;
};

// Results are stored here because a volatile write cannot be optimised away, which keeps the
// measured calls from being dropped as dead code.
volatile double g_sink = 0.0;

// `call(k)` runs one call on state k; batches of `batch` calls per sample.
Stats Measure(const std::function<void(int)>& call, int samples, int batch) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> per_call;
  per_call.reserve(static_cast<std::size_t>(samples));
  // The warm-up makes samples / 10 single calls, not batches: 2000 calls for 20000 samples.
  for (int k = 0; k < samples / 10; ++k) call(k);  // warm up
  for (int s = 0; s < samples; ++s) {
    const auto t0 = Clock::now();
    // The index runs on across batches, so with a batch of 10, sample 3 uses k = 30 to 39. Callers
    // reduce k modulo the ring size.
    for (int b = 0; b < batch; ++b) call(s * batch + b);
    const auto t1 = Clock::now();
    // Dividing by the batch spreads a single slow call over its neighbours: one 50 us stall in a
    // batch of 10 adds 5 us to that sample, so p99 understates the worst single call.
    per_call.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / batch);
  }
  const korvel_bench::Summary s = korvel_bench::Summarize(std::move(per_call));
  Stats st;
  st.median = s.p50;
  st.p99 = s.p99;
  return st;
}

void Row(const char* what, const Stats& ours, const char* ref_what, const Stats& ref) {
  std::printf("%-28s %9.3f %9.3f   %-34s %9.3f %9.3f   %6.2f\n", what, ours.median, ours.p99,
              ref_what, ref.median, ref.p99, ours.median / ref.median);
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 20000;
  korvel_bench::Options opts("korvel_bench_model",
                             "Per-call median and p99 of the model's operations beside KDL's stock solvers, and\n"
                             "heap allocations in Update and T.");
  opts.Value("--samples", "N", "calls per operation, at least 100 (default 20000)", &samples)
      .Positional("N", "the same as --samples N", &samples);
  if (auto rc = opts.Parse(argc, argv)) return *rc;
  // Small or negative requests are raised to 100, so p99 has at least a hundred samples behind it.
  samples = std::max(100, samples);
  const int batch = 10;
  const Eigen::Vector3d gravity(0, 0, -9.81);
  const std::string urdf = ReadModel("arm7.urdf");
  if (urdf.empty()) {
    std::fprintf(stderr, "cannot read %s/arm7.urdf\n", KORVEL_MODELS_DIR);
    return 1;
  }

  // A ring of random joint states.
  constexpr int kRing = 64;
  // The fixed seed gives every run of the same build the same joint states, so runs can be
  // compared.
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> dist(-2.0, 2.0);
  // dqs is copied while qs still holds zeros, just to get the same 64 x 7 shape; the loop below
  // fills both.
  std::vector<std::vector<double>> qs(kRing, std::vector<double>(7)), dqs = qs;
  // The same states are held in KDL's own types, so no conversion cost falls inside the timed KDL
  // calls.
  std::vector<KDL::JntArray> kq(kRing, KDL::JntArray(7));
  std::vector<KDL::JntArrayVel> kqv(kRing, KDL::JntArrayVel(7));
  for (int r = 0; r < kRing; ++r) {
    for (unsigned i = 0; i < 7; ++i) {
      qs[r][i] = dist(rng);
      // Halving the draw puts velocities within -1 to 1, while positions span -2 to 2.
      dqs[r][i] = 0.5 * dist(rng);
      kq[r](i) = qs[r][i];
      kqv[r].q(i) = qs[r][i];
      kqv[r].qdot(i) = dqs[r][i];
    }
  }

  auto source = std::make_shared<Source>();
  auto robot_a = korvel::zum_impl::KdlModelAccess::Make(source, gravity);
  // The second robot shares the source but is updated separately; it serves the two-robot row
  // alone.
  auto robot_b = korvel::zum_impl::KdlModelAccess::Make(source, gravity);
  korvel::zum::Model& model = *robot_a;
  // The core model is driven directly here, and its tree also supplies the chain for KDL, so both
  // sides compute on the same arm.
  korvel::zum_impl::KdlModel core(urdf, gravity);
  const std::vector<std::string> links{"link1", "link2", "link3", "link4",
                                       "link5", "link6", "link7"};

  KDL::Chain chain;
  // The chain must be filled before the solvers below are constructed, since they take their sizes
  // from it.
  core.tree().getChain("base_link", "flange", chain);
  KDL::ChainFkSolverVel_recursive fk_vel(chain);
  KDL::ChainJntToJacSolver jac(chain);
  KDL::ChainJntToJacDotSolver jac_dot(chain);
  KDL::ChainDynParam dyn(chain, KDL::Vector(gravity.x(), gravity.y(), gravity.z()));
  // The solver writes one frame per segment, so the vector needs an entry for each, although only
  // the first seven are read back.
  std::vector<KDL::FrameVel> frames(chain.getNrOfSegments());
  KDL::Jacobian kj(7), kjd(7);
  KDL::JntSpaceInertiaMatrix km(7);
  KDL::JntArray kg(7), kc(7);
  // Both pose loops add into this sum, and main stores its total at the end so that the poses
  // count as used.
  Eigen::Matrix4d pose_sum = Eigen::Matrix4d::Zero();
  Eigen::MatrixXd j_out(6, 7), m_out(7, 7);
  Eigen::VectorXd v_out(7);

  // Update sets the joint state first; the seven T calls then read link poses for that state.
  auto update_and_t = [&](korvel::zum::Model& m, int k) {
    m.Update(qs[k % kRing], dqs[k % kRing]);
    for (const std::string& l : links) pose_sum += m.T(l);
  };
  // One JntToCart call yields all the frames. GetFrame drops the velocity part, and the rotation
  // and translation are then summed much as on our side.
  auto kdl_update_and_t = [&](int k) {
    fk_vel.JntToCart(kqv[k % kRing], frames);
    for (std::size_t s = 0; s < 7; ++s) {
      const KDL::Frame f = frames[s].GetFrame();
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) pose_sum(r, c) += f.M(r, c);
        pose_sum(r, 3) += f.p(r);
      }
    }
  };

  std::printf("korvel_bench_model: 7-joint arm, %d samples x %d calls, per-call microseconds\n",
              samples, batch);
  std::printf("%-28s %9s %9s   %-34s %9s %9s   %6s\n", "ours", "median", "p99", "KDL reference",
              "median", "p99", "ratio");

  const Stats upd = Measure([&](int k) { update_and_t(model, k); }, samples, batch);
  const Stats kupd = Measure(kdl_update_and_t, samples, batch);
  Row("Update + 7 T", upd, "FkSolverVel all segs + 7 frames", kupd);
  const Stats upd2 = Measure([&](int k) {
    update_and_t(*robot_a, k);
    // The second robot takes the next state, so the two never work on the same input within a
    // call; at k = 63 it wraps to state 0. The KDL side mirrors this by running its solver twice.
    update_and_t(*robot_b, k + 1);
  }, samples, batch);
  const Stats kupd2 = Measure([&](int k) {
    kdl_update_and_t(k);
    kdl_update_and_t(k + 1);
  }, samples, batch);
  Row("Update + 7 T, two robots", upd2, "the same, two chains", kupd2);

  // The remaining queries at a fixed state per sample (Update is not timed).
  auto at = [&](int k) {
    model.Update(qs[k % kRing], dqs[k % kRing]);
    core.Update(qs[k % kRing].data(), dqs[k % kRing].data());
  };
  auto timed = [&](const std::function<void(int)>& f) {
    return Measure([&](int k) { f(k); }, samples, batch);
  };
  // Our queries take no joint state and use the one set here, so this must come before them. The
  // KDL solvers receive their state as an argument and walk the ring.
  at(0);
  // Each KDL reference is measured once and reused for both the model row and the core row.
  const Stats kjs = timed([&](int k) { jac.JntToJac(kq[k % kRing], kj); });
  Row("J(flange)", timed([&](int) { g_sink = model.J("flange")(0, 0); }), "ChainJntToJacSolver", kjs);
  // The core rows write into matrices and vectors sized beforehand instead of returning a result.
  Row("  core, preallocated", timed([&](int) { core.J(8, j_out); }), "ChainJntToJacSolver", kjs);
  const Stats kjds = timed([&](int k) { jac_dot.JntToJacDot(kqv[k % kRing], kjd); });
  Row("dJ(flange)", timed([&](int) { g_sink = model.dJ("flange")(0, 0); }),
      "ChainJntToJacDotSolver", kjds);
  Row("  core, preallocated", timed([&](int) { core.dJ(8, j_out); }), "ChainJntToJacDotSolver",
      kjds);
  const Stats kms = timed([&](int k) { dyn.JntToMass(kq[k % kRing], km); });
  Row("M", timed([&](int) { g_sink = model.M()(0, 0); }), "ChainDynParam::JntToMass", kms);
  Row("  core, preallocated", timed([&](int) { core.M(m_out); }), "ChainDynParam::JntToMass", kms);
  // KDL yields the product vector, whereas our C is a 7 x 7 matrix, so that ratio compares
  // different outputs. The later c rows reuse this reference for a vector against a vector.
  const Stats kcs = timed([&](int k) { dyn.JntToCoriolis(kq[k % kRing], kqv[k % kRing].qdot, kc); });
  Row("C (matrix)", timed([&](int) { g_sink = model.C()(0, 0); }), "JntToCoriolis (C q' only)", kcs);
  Row("  core, preallocated", timed([&](int) { core.C(m_out); }), "JntToCoriolis (C q' only)", kcs);
  const Stats kgs = timed([&](int k) { dyn.JntToGravity(kq[k % kRing], kg); });
  Row("g", timed([&](int) { g_sink = model.g()(0); }), "ChainDynParam::JntToGravity", kgs);
  Row("  core, preallocated", timed([&](int) { core.g(v_out); }), "ChainDynParam::JntToGravity",
      kgs);
  Row("c", timed([&](int) { g_sink = model.c()(0); }), "ChainDynParam::JntToCoriolis", kcs);
  Row("  core, preallocated", timed([&](int) { core.c(v_out); }), "ChainDynParam::JntToCoriolis",
      kcs);

  // The median alone decides the verdict: a median of 9 us with a p99 of 30 us still prints "met".
  std::printf("\nGoal: Update + 7 T for two robots below 10 us (1 %% of 1 ms): median %.3f us, "
              "p99 %.3f us -> %s\n",
              upd2.median, upd2.p99, upd2.median < 10.0 ? "met" : "NOT met");
#if KORVEL_COUNT_ALLOCATIONS
  const int calls = 100000;
  // The counter is cleared before arming and disarmed right after the loop, so printing and setup
  // stay out of the count.
  g_allocations = 0;
  g_armed = true;
  for (int k = 0; k < calls; ++k) update_and_t(model, k);
  g_armed = false;
  // Saved now because the counter is reset for the KDL pass.
  const long upd_allocs = g_allocations.load();
  g_allocations = 0;
  g_armed = true;
  for (int k = 0; k < calls; ++k) kdl_update_and_t(k);
  g_armed = false;
  std::printf("Heap allocations: %ld in %d x (Update + 7 T); KDL reference: %ld\n", upd_allocs,
              calls, g_allocations.load());
#else
  std::printf("Heap allocations: not counted (sanitizer build)\n");
#endif
  g_sink = pose_sum.sum();
  return 0;
}
