// korvel_bench_transparent: the transparent LAN controller's 1 ms step and
// its force feedback, against simulated robots in another process
// (korvel_sim_robot).
//
// Phase 1, the step: TransparentCartesianTeleopLAN with two engaged pairs,
// stepped every 1 ms on this benchmark's own thread through the internal
// seam (the controller's task body: its handler, the client's cycle, the
// task statistics). Cycles alternate between the controller's step and the
// reference, the pair's client Step() called directly, so both see the same
// robots and the same host. For every running cycle of every pair: the run
// time and the heap allocations made while it ran (the C allocator
// interposed, per thread). Printed: p50, p90, p99 and max of each, the ratio
// of the medians, the controller's p50 as a share of the 1 ms period (goal:
// under 5 %) and the allocations per cycle (goal: 0).
//
// Phase 2, the felt force: pair 0 engaged, a wall 1 cm in front of the
// follower, an operator's hand (simulator spring-damper, 500 N/m) pulling
// the leader 4 cm towards it. At equilibrium (mean of the last second of
// 5 s) the hand's force on the leader against the wall's force on the
// follower, for the feedback scales 0.5, 1 and 3 (goal: felt = scale x wall
// within 5 % plus the law's 0.5 N deadband).
//
// On this VM the host pauses the benchmark now and then; a robot that then
// counts late commands refuses the stream and the pair stops. The benchmark
// brings it up again (Init, Start, Engage), repeats the phase and says how
// often.
//
//   korvel_bench_transparent [--seconds S] [--help]
//
// Run inside a private network namespace:
//   unshare -n sh -c 'ip link set lo up && SKIP_DEFAULT_XML_FILE=1 ./korvel_bench_transparent'
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_options.h"
#include "bench/common/stats.h"
#include "bench/common/sim_ready.h"
#include "harness/sim_process.h"
#include "vyt/detail/controller_frame.h"
#include "vyt/detail/test_seam.h"
#include "vyt/transparent_cartesian_teleop_lan.h"
#include "vyt_client/transparent_lan_client.h"

// --- allocations of the stepping thread ----------------------------------------
// The stepping thread arms itself (t_armed) for its steps; see the header.
#include "harness/alloc_counter.h"

namespace {

using korvel::vyt::TransparentCartesianTeleopLAN;
using Seam = korvel::vyt::detail::TestSeam<korvel::vyt::TransparentCartesianTeleopLAN>;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The simulator hosting `serials`, once a robot client has connected to each.
class Sim : public korvel_test::SimProcess {
 public:
  explicit Sim(const std::vector<std::string>& serials) : SimProcess(RobotArgs(serials)) {
    korvel_bench::WaitForRobots(serials, {"127.0.0.1"});
  }
  // x of the force the hands apply to `sn` ("hands" reply, wrench=F,M).
  double HandForceX(const std::string& sn) {
    const auto kv = korvel_test::ParseKeyValues(Cmd(sn + " hands"));
    const auto it = kv.find("wrench");
    return it == kv.end() ? 0.0 : std::atof(it->second.c_str());
  }

 private:
  static std::vector<std::string> RobotArgs(const std::vector<std::string>& serials) {
    std::vector<std::string> args;
    for (const auto& sn : serials) args.insert(args.end(), {"--robot", sn});
    return args;
  }
};

struct Samples {
  std::vector<double> us;
  std::vector<long> allocs;
  void Reserve(std::size_t n) {
    us.reserve(n);
    allocs.reserve(n);
  }
};

using korvel_bench::Percentile;

// Steps every pair of `ctrl` every 1 ms on its own thread while it lives.
// Even cycles through the controller, odd cycles the clients directly
// (when `alternate`); cycles of a pair that is not running are not kept.
class Stepper {
 public:
  Stepper(TransparentCartesianTeleopLAN& ctrl, std::size_t pairs, bool alternate, std::size_t reserve)
      : ctrl_(ctrl), pairs_(pairs), alternate_(alternate) {
    for (auto& s : ctrl_samples_) s.Reserve(reserve);
    for (auto& s : ref_samples_) s.Reserve(reserve);
    for (std::size_t i = 0; i < pairs_; ++i) clients_.push_back(Seam::Client(ctrl_, static_cast<uint32_t>(i)));
    thread_ = std::thread([this] { Run(); });
  }
  ~Stepper() {
    stop_.store(true);
    thread_.join();
  }
  void SetRecording(bool on) { recording_.store(on); }
  const Samples& controller(std::size_t i) const { return ctrl_samples_[i]; }
  const Samples& reference(std::size_t i) const { return ref_samples_[i]; }

 private:
  void Run() {
    auto next = Clock::now();
    uint64_t k = 0;
    while (!stop_.load()) {
      next += 1ms;
      std::this_thread::sleep_until(next);
      const bool through_controller = !alternate_ || (k++ % 2 == 0);
      for (std::size_t i = 0; i < pairs_; ++i) {
        auto& client = *clients_[i];
        const bool running = client.started.load();
        t_allocations = 0;
        t_armed = true;
        const auto t0 = Clock::now();
        if (through_controller) {
          Seam::Step(ctrl_, static_cast<uint32_t>(i));
        } else {
          client.Step();
        }
        const auto t1 = Clock::now();
        t_armed = false;
        if (!running || !client.started.load() || !recording_.load()) continue;
        Samples& s = through_controller ? ctrl_samples_[i] : ref_samples_[i];
        if (s.us.size() == s.us.capacity()) continue;  // never reallocate while measuring
        s.us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        s.allocs.push_back(t_allocations);
      }
    }
  }

  TransparentCartesianTeleopLAN& ctrl_;
  const std::size_t pairs_;
  const bool alternate_;
  std::vector<std::shared_ptr<korvel::vyt_client::TransparentLANClient>> clients_;
  Samples ctrl_samples_[2];
  Samples ref_samples_[2];
  std::atomic<bool> stop_{false};
  std::atomic<bool> recording_{false};
  std::thread thread_;
};

void PrintSteps(const char* label, const Samples& s) {
  long total = 0, worst = 0;
  for (long a : s.allocs) {
    total += a;
    worst = std::max(worst, a);
  }
  std::printf("  %-28s %6zu cycles  p50 %6.1f  p90 %6.1f  p99 %7.1f  max %8.1f us   allocations/cycle %.3f (max %ld)\n",
              label, s.us.size(), Percentile(s.us, 50), Percentile(s.us, 90), Percentile(s.us, 99),
              s.us.empty() ? NAN : *std::max_element(s.us.begin(), s.us.end()),
              s.us.empty() ? 0.0 : static_cast<double>(total) / s.us.size(), worst);
}

int restarts = 0;

// Brings pair `idx` up again when its loop stopped.
void Recover(TransparentCartesianTeleopLAN& ctrl, uint32_t idx) {
  ++restarts;
  ctrl.InitWithIdx(idx);
  ctrl.StartWithIdx(idx);
  ctrl.Engage(idx, true);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5.0;
  korvel_bench::Options opts(
      "korvel_bench_transparent",
      "  The transparent LAN controller's step for two pairs (run time p50/p90/p99,\n"
      "  allocations per cycle) against the clients' own Step in the same run, for S\n"
      "  seconds, then the felt force against the wall force at equilibrium for the\n"
      "  feedback scales 0.5, 1 and 3. Needs korvel_sim_robot; run inside 'unshare -n'\n"
      "  with loopback up.");
  opts.Value("--seconds", "S", "length of the step measurement (default 5)", &seconds);
  if (auto rc = opts.Parse(argc, argv)) return *rc;
  if (!(seconds > 0)) {
    std::fprintf(stderr, "--seconds needs a positive number\n");
    return 2;
  }

  const std::string tok = std::to_string(getpid());
  const std::string l0 = "Lyra7-TCLBA" + tok, f0 = "Lyra7-TCLBB" + tok;
  const std::string l1 = "Lyra7-TCLBC" + tok, f1 = "Lyra7-TCLBD" + tok;
  Sim sim({l0, f0, l1, f1});
  spdlog::set_level(spdlog::level::warn);
  auto ctrl = Seam::Make(korvel::vyt::detail::TimingWith(korvel::vyt::detail::LoopTiming::kManualSteps),
                         std::vector<std::pair<std::string, std::string>>{{l0, f0}, {l1, f1}},
                         std::vector<std::string>{"127.0.0.1"});
  spdlog::set_level(spdlog::level::warn);
  for (uint32_t i = 0; i < 2; ++i) Seam::Client(*ctrl, i)->SetOperationalPollPeriodForTest(0.05);
  // A loaded host holds a healthy robot's samples up for longer than the
  // stale bound now and then; the watch still runs in every cycle, only its
  // bound is raised.
  korvel::vyt::detail::LoopSettings relaxed;
  relaxed.stale_sample_bound_ns = 10'000'000'000;
  Seam::Configure(*ctrl, relaxed);

  // --- phase 1: the step -----------------------------------------------------
  {
    const std::size_t cap = static_cast<std::size_t>(seconds * 1000) + 100;
    Stepper stepper(*ctrl, 2, true, cap);
    ctrl->Init();
    ctrl->Start();
    ctrl->Engage(0, true);
    ctrl->Engage(1, true);
    std::this_thread::sleep_for(300ms);
    stepper.SetRecording(true);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      for (uint32_t i = 0; i < 2; ++i) {
        if (ctrl->stopped(i)) Recover(*ctrl, i);
      }
    }
    stepper.SetRecording(false);
    std::printf("Transparent step, two engaged pairs, 1 ms period (this thread, not real-time):\n");
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string c = "pair " + std::to_string(i) + " controller step";
      const std::string r = "pair " + std::to_string(i) + " client Step (reference)";
      PrintSteps(c.c_str(), stepper.controller(i));
      PrintSteps(r.c_str(), stepper.reference(i));
      const double pc = Percentile(stepper.controller(i).us, 50), pr = Percentile(stepper.reference(i).us, 50);
      std::printf("  pair %zu: median controller/reference %.2f; controller p50 = %.2f %% of the period (goal < 5 %%)\n",
                  i, pc / pr, pc / 10.0);
    }
  }

  // --- phase 2: the felt force -------------------------------------------------
  ctrl->StopWithIdx(1);
  {
    Stepper stepper(*ctrl, 1, false, 16);
    if (ctrl->stopped(0)) Recover(*ctrl, 0);
    std::this_thread::sleep_for(300ms);
    const auto start = ctrl->robot_states(0);
    const auto& lp = start.first.tcp_pose;
    const auto& fp = start.second.tcp_pose;
    char line[256];
    std::snprintf(line, sizeof line, "%s wall on %.6f %.6f %.6f -1 0 0", f0.c_str(), fp[0] + 0.01, fp[1], fp[2]);
    sim.Cmd(line);
    sim.Cmd(l0 + " hand_cart hold here 500");
    std::printf("Felt force at equilibrium (hand 500 N/m pulls the leader 4 cm; wall 1 cm before the follower):\n");
    std::printf("  %-6s %10s %10s %10s %12s %s\n", "scale", "wall [N]", "felt [N]", "felt/wall", "|err| [N]",
                "goal: <= 0.5 N + 5 %");
    for (double scale : {0.5, 1.0, 3.0}) {
      for (int attempt = 0; attempt < 4; ++attempt) {
        ctrl->SetWrenchFeedbackScalingFactor(0, scale);
        std::snprintf(line, sizeof line, "%s hand_cart ramp %.6f %.6f %.6f 0.02 500", l0.c_str(), lp[0] + 0.04,
                      lp[1], lp[2]);
        sim.Cmd(line);
        std::this_thread::sleep_for(4s);
        double wall = 0, felt = 0;
        int n = 0;
        const auto end = Clock::now() + 1s;
        while (Clock::now() < end) {
          wall += -ctrl->robot_states(0).second.ext_wrench_in_world[0];
          felt += sim.HandForceX(l0);
          ++n;
          std::this_thread::sleep_for(20ms);
        }
        const bool ok_run = !ctrl->stopped(0);
        std::snprintf(line, sizeof line, "%s hand_cart ramp %.6f %.6f %.6f 0.05 500", l0.c_str(), lp[0], lp[1], lp[2]);
        sim.Cmd(line);
        std::this_thread::sleep_for(2s);
        if (!ok_run || ctrl->stopped(0)) {
          sim.Cmd(l0 + " hand_cart off");
          sim.Cmd(f0 + " wall off");
          Recover(*ctrl, 0);
          sim.Cmd(l0 + " hand_cart hold here 500");
          std::snprintf(line, sizeof line, "%s hand_cart ramp %.6f %.6f %.6f 0.05 500", l0.c_str(), lp[0], lp[1],
                        lp[2]);
          sim.Cmd(line);
          std::this_thread::sleep_for(1500ms);
          std::snprintf(line, sizeof line, "%s wall on %.6f %.6f %.6f -1 0 0", f0.c_str(), fp[0] + 0.01, fp[1],
                        fp[2]);
          sim.Cmd(line);
          if (!ok_run) continue;
        }
        wall /= n;
        felt /= n;
        const double err = std::fabs(felt - scale * wall);
        std::printf("  %-6.1f %10.2f %10.2f %10.3f %12.2f %s\n", scale, wall, felt, wall > 1e-6 ? felt / wall : NAN, err,
                    err <= 0.5 + 0.05 * std::fabs(felt) ? "within" : "OUTSIDE");
        break;
      }
    }
    sim.Cmd(l0 + " hand_cart off");
  }
  std::printf("(pairs brought up again after the robot refused late commands: %d)\n", restarts);
  ctrl->Stop();
  ctrl.reset();
  return 0;
}
