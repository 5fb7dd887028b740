// korvel_bench_vyt_clients: the transparent clients' 1 ms steps on the
// real-time scheduler, against simulated robots in another process.
//
// Two LAN pairs (engaged) and the follower side of a WAN pair (its leader
// side in korvel_vyt_wan_peer, linked over loopback TCP, engaged) run on one
// korvel::zum::Scheduler, one task per client at the controllers'
// priorities. Each task records the run time of every Step and the heap
// allocations made on its own thread during it. As a reference measured in
// the same run on the same task thread, the LAN law alone (the leader and
// follower halves on a copy of the running pair's records, no I/O) runs
// right after pair 0's step, with a push of 1.5 N and 0.3 N m so that both
// integrations run. Every live leader is turned lightly (0.3 N m about z) so
// that its virtual bodies integrate their rotation in every cycle.
//
//   korvel_bench_vyt_clients [--seconds S] [--help]
//
// Prints, per step, p50/p90/p99/max run time in us, p50 as a share of the
// 1 ms period, and allocations per cycle (mean, max), then the ratio of the
// LAN step's median to the law's. Run as root inside a private network
// namespace:
//   unshare -n sh -c 'ip link set lo up && SKIP_DEFAULT_XML_FILE=1 ./korvel_bench_vyt_clients'
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/stats.h"
#include "bench/vyt_client/bench_support.h"
#include "harness/child_process.h"
#include "bench/common/sim_ready.h"
#include "runtime/zum_scheduler.h"
#include "sim/tcp_relay.h"
#include "vyt_client/data_stream_over_wan.h"
#include "vyt_client/transparent_lan_client.h"
#include "vyt_client/transparent_wan_client.h"

using korvel::vyt_client::DataStreamOverWAN;
using korvel::vyt_client::TransparentLANClient;
using korvel::vyt_client::TransparentWANClient;
using namespace std::chrono_literals;

namespace {

// Per-cycle records of one task, preallocated.
struct Record {
  explicit Record(std::size_t n) : run_us(n), allocs(n) {}
  std::vector<double> run_us;
  std::vector<long> allocs;
  std::size_t count = 0;
  void Add(double us, long a) {
    if (count < run_us.size()) {
      run_us[count] = us;
      allocs[count] = a;
      ++count;
    }
  }
};

// The run times of the recorded cycles.
std::vector<double> Runs(const Record& r) {
  return std::vector<double>(r.run_us.begin(), r.run_us.begin() + static_cast<long>(r.count));
}

void Report(const char* name, Record& r) {
  if (r.count == 0) {
    std::printf("%-26s no cycles\n", name);
    return;
  }
  const korvel_bench::Summary t = korvel_bench::Summarize(Runs(r));
  long total = 0, most = 0;
  for (std::size_t i = 0; i < r.count; ++i) {
    total += r.allocs[i];
    most = std::max(most, r.allocs[i]);
  }
  std::printf("%-26s cycles %6zu  run us p50 %7.1f p90 %7.1f p99 %7.1f max %8.1f  p50 %5.2f %% of 1 ms  allocs/cycle "
              "mean %.2f max %ld\n",
              name, r.count, t.p50, t.p90, t.p99, t.max, t.p50 / 10.0,
              static_cast<double>(total) / static_cast<double>(r.count), most);
}

double Median(Record& r) { return r.count == 0 ? 0.0 : korvel_bench::Median(Runs(r)); }

template <class F>
void Timed(Record& r, F&& f) {
  const long a0 = korvel_bench::ThreadAllocations();
  korvel_bench::ArmThisThread(true);
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const auto t1 = std::chrono::steady_clock::now();
  korvel_bench::ArmThisThread(false);
  r.Add(std::chrono::duration<double, std::micro>(t1 - t0).count(), korvel_bench::ThreadAllocations() - a0);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5.0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::printf(
          "korvel_bench_vyt_clients [--seconds S]\n"
          "  The transparent LAN (two pairs) and WAN steps on the real-time scheduler against\n"
          "  simulated robots: run time p50/p90/p99/max, share of the 1 ms period and heap\n"
          "  allocations per cycle, next to the LAN law alone. Root, private network namespace.\n");
      return 0;
    } else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "unknown argument %s (see --help)\n", argv[i]);
      return 2;
    }
  }
  const std::string tok = std::to_string(::getpid());
  const std::vector<std::string> lan_sn = {"Lyra7-TLANB0L" + tok, "Lyra7-TLANB0F" + tok, "Lyra7-TLANB1L" + tok,
                                           "Lyra7-TLANB1F" + tok};
  const std::string wl = "Lyra7-TWANBL" + tok, wf = "Lyra7-TWANBF" + tok;
  std::vector<std::string> args{KORVEL_SIM_ROBOT_EXE, "--whitelist", "127.0.0.1"};
  for (const auto& sn : lan_sn) args.insert(args.end(), {"--robot", sn});
  args.insert(args.end(), {"--robot", wl, "--robot", wf});
  korvel_test::ChildProcess sim(args);
  if (sim.ReadUntil("ready", std::chrono::seconds(30)).empty()) {
    std::fprintf(stderr, "the simulator did not start\n");
    return 1;
  }
  try {
    std::vector<std::string> all = lan_sn;
    all.insert(all.end(), {wl, wf});
    korvel_bench::WaitForRobots(all, {"127.0.0.1"});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  try {
    spdlog::set_level(spdlog::level::warn);
    const std::vector<std::string> loop{"127.0.0.1"};
    // The WAN pair: this process is the follower side (TCP server), the
    // leader side runs in korvel_vyt_wan_peer. Its link comes first, as in
    // the WAN controller: the connecting side looks for the server's
    // discovery traffic only among the first few participant ids of the
    // server's process.
    // On one machine the TCP link needs the relay arrangement of
    // sim/tcp_relay.h: the server advertises 127.0.0.2, where a relay (no
    // delay) forwards to its listening port on 127.0.0.1.
    korvel::sim::TcpRelay relay({"127.0.0.2", 17570, "127.0.0.1", 17570});
    korvel::vyt::NetworkCfg server;
    server.is_tcp_server = true;
    server.public_ipv4_address = "127.0.0.2";
    server.listening_port = 17570;
    server.lan_interface_whitelist = loop;
    server.wan_interface_whitelist = loop;
    auto link_f = std::make_shared<DataStreamOverWAN>(0, server);
    auto wan_f = std::make_shared<TransparentWANClient>(std::make_pair(wl, wf), 0, link_f,
                                                        korvel::vyt::WAN_TELEOP_FOLLOWER, server);
    wan_f->SetOperationalPollPeriodForTest(0.05);
    std::vector<std::shared_ptr<TransparentLANClient>> lan;
    for (int p = 0; p < 2; ++p) {
      lan.push_back(std::make_shared<TransparentLANClient>(lan_sn[2 * p], lan_sn[2 * p + 1], loop));
      lan.back()->SetOperationalPollPeriodForTest(0.05);
    }
    korvel_test::ChildProcess peer({KORVEL_WAN_PEER_EXE, "--role", "leader", "--server", "0", "--address", "127.0.0.2",
                              "--port", "17570", "--idx", "0", "--pair", wl, wf});
    if (peer.ReadUntil("ready", std::chrono::seconds(30)).empty()) {
      throw std::runtime_error("the WAN peer did not start");
    }
    for (auto& c : lan) c->Init(true);
    wan_f->Init(true);
    peer.SendLine("init");
    if (peer.ReadUntil("ok init", std::chrono::seconds(30)).empty()) {
      throw std::runtime_error("the WAN peer did not initialise");
    }
    peer.SendLine("start");
    peer.SendLine("engage 1");
    // This VM is not real time: its pauses make robots report late commands,
    // which stop a pair after 3 (LAN) or 5 (WAN) reports. The benchmark
    // measures the steps' cost, so it raises those limits.
    for (auto& c : lan) {
      c->leader_robot->SetTimelinessFailureLimit(1000000);
      c->follower_robot->SetTimelinessFailureLimit(1000000);
    }
    wan_f->instance()->SetTimelinessFailureLimit(1000000);
    // Likewise a loaded host holds a healthy robot's or peer's samples up
    // for longer than the stale bounds now and then; the watches still run
    // in every cycle, only their bounds are raised.
    korvel::vyt_client::frame::LoopSettings relaxed;
    relaxed.stale_sample_bound_ns = 10'000'000'000;
    relaxed.peer_stall_bound_ns = 10'000'000'000;
    for (auto& c : lan) c->Configure(relaxed);
    wan_f->Configure(relaxed);
    spdlog::set_level(spdlog::level::warn);

    const std::size_t n = static_cast<std::size_t>(seconds * 1000.0) + 1000;
    Record r_lan0(n), r_lan1(n), r_wf(n), r_law(n);
    korvel::vyt_client::LanLaw law_copy;
    std::atomic<bool> measuring{false}, copied{false};
    const korvel::vyt_client::RobotLimits lim_l = korvel::vyt_client::LimitsOf(lan[0]->leader_info);
    const korvel::vyt_client::RobotLimits lim_f = korvel::vyt_client::LimitsOf(lan[0]->follower_info);
    korvel::vyt_client::LanLawInput law_in;
    law_in.engaged = true;
    korvel::vyt_client::LanLawReport law_report;

    // The WAN sides must find each other first (TCP discovery takes
    // seconds); the follower is stepped here until the leader's engagement
    // arrives.
    wan_f->Start();
    {
      auto next = std::chrono::steady_clock::now();
      const auto wait_end = next + 20s;
      while (!wan_f->is_engaged() && std::chrono::steady_clock::now() < wait_end) {
        next += 1ms;
        std::this_thread::sleep_until(next);
        wan_f->Step();
      }
    }
    if (!wan_f->is_engaged()) {
      double lat = 0.0;
      wan_f->CheckTeleopConnectionLatency(lat);
      const auto st = relay.stats();
      std::printf("note: the WAN follower is not engaged after 20 s (latency %.1f ms, samples sent %llu, relay "
                  "connections %llu, bytes %llu / %llu)\n",
                  lat, static_cast<unsigned long long>(link_f->samples_sent()),
                  static_cast<unsigned long long>(st.accepted), static_cast<unsigned long long>(st.forward_bytes),
                  static_cast<unsigned long long>(st.backward_bytes));
    }
    korvel::zum::Scheduler scheduler;
    const int top = scheduler.max_priority();
    scheduler.AddTask(
        [&] {
          if (!measuring.load()) {
            lan[0]->Step();
            return;
          }
          Timed(r_lan0, [&] { lan[0]->Step(); });
          if (!copied.exchange(true)) {
            law_copy = lan[0]->law();
            law_copy.leader.ext_wrench_world_raw << 1.5, 0, 0, 0, 0, 0.3;
          }
          Timed(r_law, [&] {
            korvel::vyt_client::LanLeaderStep(law_copy, lim_l, lim_f, law_in, law_report);
            korvel::vyt_client::LanFollowerStep(law_copy, true);
          });
        },
        "VytBenchLan0_" + tok, 1, top, -1);
    scheduler.AddTask([&] { measuring.load() ? Timed(r_lan1, [&] { lan[1]->Step(); }) : lan[1]->Step(); },
                      "VytBenchLan1_" + tok, 1, top - 1, -1);
    scheduler.AddTask([&] { measuring.load() ? Timed(r_wf, [&] { wan_f->Step(); }) : wan_f->Step(); },
                      "VytBenchWanF_" + tok, 1, top - 3, -1);
    scheduler.Start();
    for (auto& c : lan) {
      c->Start();
      c->Engage(true);
    }
    // A light push on every leader (sensors already zeroed), so that the
    // virtual bodies integrate in every cycle; the WAN sides must have found
    // each other (TCP discovery takes seconds).
    for (const std::string& sn : {lan_sn[0], lan_sn[2], wl}) sim.SendLine(sn + " wrench 0 0 0 0 0 0.3");
    std::this_thread::sleep_for(1s);  // warm-up: every buffer at its size
    measuring.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    measuring.store(false);
    scheduler.Stop();

    std::printf("transparent client steps, %.1f s (simulated robots over DDS, real-time tasks)\n", seconds);
    Report("LAN pair 0 Step", r_lan0);
    Report("LAN pair 1 Step", r_lan1);
    Report("WAN follower Step", r_wf);
    Report("reference: LAN law alone", r_law);
    std::printf("reference law: leader body %s, |vb force| %.2f N, |vb moment| %.2f N m\n",
                law_copy.leader.vb_unlocked ? "free" : "frozen by a guard", law_copy.vb_wrench.head<3>().norm(),
                law_copy.vb_wrench.tail<3>().norm());
    const double law = Median(r_law);
    if (law > 0) std::printf("ratio LAN step p50 / law p50: %.1f\n", Median(r_lan0) / law);
    std::printf("pairs still running at the end: LAN 0 %d, LAN 1 %d, WAN follower %d (engaged %d)\n",
                !lan[0]->stopped(), !lan[1]->stopped(), !wan_f->stopped(), wan_f->is_engaged());
    for (auto& c : lan) c->Stop();
    wan_f->Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
