// korvel_bench_joint_lan: the joint teleoperation step on its real-time task
// and the teleoperation lag through it, against simulated robots in another
// process (korvel_sim_robot).
//
//   korvel_bench_joint_lan [--cycles N] [--count N] [--reaction N] [--help]
//
// 1. Step cost: JointTeleopLAN with one and with two robot pairs on the
//    real-time scheduler, the operator's hand moving every leader; the step's
//    run time (its two state reads, the law and both commands) p50/p90 over
//    --cycles cycles (default 3000), and the heap allocations that the task
//    thread makes per cycle once running (counted by interposing malloc, for
//    the task thread only).
// 2. Lag: one pair over --count cycles (default 10000): from the leader's
//    state sample leaving its simulator (the sample's server time) to the
//    follower's command arriving at its simulator (stamped there first thing
//    in the receive callback), p50/p90, beside the bare Fast DDS one-way hop
//    (a MotionCommands sample from a bare writer in this process to a bare
//    reader in a child process, same QoS and transport) measured at the
//    same time. Goal: lag p50 <= two hops + 0.6 ms.
// 3. Reaction (only with --reaction N, N runs): one pair, each robot in a
//    simulator process of its own, coupled with the hand moving the first
//    robot; its simulator is paused (SIGSTOP); from the arrival of that
//    robot's last state sample to the step that halts the pair (the first
//    cycle without commands), p50 and max. Then SIGCONT, Stop, and the next
//    run brings the pair up again (Init, SyncPose, Start: about 7 s a run).
//
// Run as root inside a private network namespace:
//   unshare -n sh -c 'ip link set lo up && SKIP_DEFAULT_XML_FILE=1 ./korvel_bench_joint_lan'
// The VM's host pauses it for tens of ms at times: medians mean something,
// the tails describe the host.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

#include "middleware2/qos_profiles.h"
#include "msgs/zum_msgs/msg/MotionCommands.h"
#include "msgs/zum_msgs/msg/MotionCommandsPubSubTypes.h"
#include "vyt/detail/test_seam.h"
#include "vyt/joint_teleop_lan.h"
#include "vyt_client/fault_guards.h"
#include "bench/common/bare_dds.h"
#include "bench/common/bench_options.h"
#include "bench/common/stats.h"
#include "harness/child_process.h"
#include "bench/common/sim_ready.h"

extern char** environ;

// --- allocations of the task thread ------------------------------------------
// The task threads arm themselves (t_armed) for their steps; see the header.
#include "harness/alloc_counter.h"

namespace {
std::atomic<bool> g_counting{false};
}  // namespace

namespace {

namespace dds = eprosima::fastdds::dds;
using korvel_bench::Arrival;
using korvel_bench::BareReaderMain;
using korvel_bench::BareWriter;
using korvel_bench::ReadArrivals;
using korvel::vyt::JointTeleopLAN;
using JointSeam = korvel::vyt::detail::TestSeam<korvel::vyt::JointTeleopLAN>;
const std::vector<std::string> kWhitelist{"127.0.0.1"};

void CycleHook(bool begin) { t_armed = begin && g_counting.load(std::memory_order_relaxed); }

int64_t ClockNs(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// --- child processes ------------------------------------------------------------

using Child = korvel_test::LineProcess;  // waits for "ready"

// --- figures ------------------------------------------------------------------------

using korvel_bench::Percentile;

std::vector<std::string> Pairs(const std::string& token, int pairs) {
  std::vector<std::string> sns;
  for (int i = 0; i < pairs; ++i) {
    sns.push_back("Lyra7-JLANB" + token + std::to_string(i) + "a");
    sns.push_back("Lyra7-JLANB" + token + std::to_string(i) + "b");
  }
  return sns;
}

std::vector<std::string> SimArgs(const std::vector<std::string>& sns) {
  std::vector<std::string> argv{KORVEL_SIM_ROBOT_EXE, "--whitelist", "127.0.0.1"};
  for (const auto& s : sns) {
    argv.push_back("--robot");
    argv.push_back(s);
  }
  return argv;
}

std::unique_ptr<JointTeleopLAN> Bring(const std::vector<std::string>& sns) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t i = 0; i + 1 < sns.size(); i += 2) pairs.emplace_back(sns[i], sns[i + 1]);
  auto ctrl = std::make_unique<JointTeleopLAN>(pairs, kWhitelist);
  // The step and lag figures: a busy host may hold a robot's samples up
  // beyond the stale-sample bound (the simulator and the receive threads run
  // at normal priority); the check runs every cycle all the same.
  JointSeam::Configure(*ctrl, {JointSeam::Settings(*ctrl).timing, 2'000'000'000});
  ctrl->Init();
  for (uint32_t i = 0; i < pairs.size(); ++i) ctrl->SyncPose(i);
  return ctrl;
}

// Step cost with `pairs` pairs.
void StepCost(int pairs, size_t cycles, const std::string& token) {
  const auto sns = Pairs(token + "s" + std::to_string(pairs), pairs);
  Child sim(SimArgs(sns));
  korvel_bench::WaitForRobots(sns, kWhitelist);
  auto ctrl = Bring(sns);
  JointSeam::RecordCycles(*ctrl, cycles + 500);
  JointSeam::SetCycleHook(*ctrl, &CycleHook);
  ctrl->Start();
  for (uint32_t i = 0; i < static_cast<uint32_t>(pairs); ++i) {
    ctrl->Activate(i, true);
    sim.Cmd(sns[2 * i] + " hand_joint 3 sine 0.1 0.5");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm up: first cycles excluded
  const long before = g_thread_allocations.load();
  const auto counted_from = JointSeam::Cycles(*ctrl, 0).size();
  g_counting = true;
  while (JointSeam::Cycles(*ctrl, 0).size() < cycles + 300) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  g_counting = false;
  const auto counted_to = JointSeam::Cycles(*ctrl, 0).size();
  const long allocs = g_thread_allocations.load() - before;
  ctrl->Stop();
  std::printf("step, %d pair(s), %zu cycles per task:\n", pairs, cycles);
  for (uint32_t i = 0; i < static_cast<uint32_t>(pairs); ++i) {
    const auto rec = JointSeam::Cycles(*ctrl, i);
    std::vector<double> run, lat;
    size_t failed = 0;
    for (size_t k = 300; k < rec.size() && run.size() < cycles; ++k) {
      run.push_back(rec[k].run_time_us);
      lat.push_back(rec[k].latency_us);
      if (!rec[k].commanded) ++failed;
    }
    std::printf("  StepTeleop[%u]  run time p50 %.1f us  p90 %.1f us   trigger latency p50 %.1f us  p90 %.1f us   cycles without commands %zu\n",
                i, Percentile(run, 50), Percentile(run, 90), Percentile(lat, 50), Percentile(lat, 90), failed);
  }
  const double per_cycle =
      static_cast<double>(allocs) / static_cast<double>(std::max<size_t>(1, (counted_to - counted_from) * pairs));
  std::printf("  heap allocations on the task threads once running: %ld in ~%zu cycles (%.3f per cycle)\n",
              allocs, (counted_to - counted_from) * pairs, per_cycle);
}

// Lag leader sample -> follower command, beside the bare hop.
void Lag(size_t count, const std::string& token) {
  const auto sns = Pairs(token + "l", 1);
  Child sim(SimArgs(sns));
  korvel_bench::WaitForRobots(sns, kWhitelist);
  const std::string bare_topic = "rt/korvel_bench/jlan_bare_" + token;
  Child bare_reader({"/proc/self/exe", "--bare-reader", bare_topic, std::to_string(count + 2000)});
  BareWriter bare(bare_topic, "korvel_bench_jlan_bare_writer");
  for (int i = 0; i < 1000 && !bare.Matched(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  auto ctrl = Bring(sns);
  JointSeam::RecordCycles(*ctrl, count + 2000);
  const std::string follower = sns[1];
  if (sim.Cmd(follower + " arrivals start " + std::to_string(count + 2000)).rfind("ok", 0) != 0) {
    throw std::runtime_error("the simulator does not log arrivals");
  }
  ctrl->Start();
  ctrl->Activate(0, true);
  sim.Cmd(sns[0] + " hand_joint 2 sine 0.1 0.3");

  // The bare hop, in the same run: one sample per ms from a normal thread.
  std::vector<int64_t> bare_sent(count + 2000, 0);
  std::atomic<bool> stop{false};
  std::thread bare_thread([&] {
    zum_msgs::msg::MotionCommands msg;
    msg.joint_commands().position().assign(7, 0.0f);
    msg.joint_commands().velocity().assign(7, 0.0f);
    msg.joint_commands().acceleration().assign(7, 0.0f);
    msg.joint_commands().torque().assign(7, 0.0f);
    auto next = std::chrono::steady_clock::now();
    for (size_t i = 0; i < bare_sent.size() && !stop.load(); ++i) {
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
      msg.sequence_num(i + 1);
      bare_sent[i] = ClockNs(CLOCK_MONOTONIC);
      bare.writer->write(&msg);
    }
  });
  while (JointSeam::Cycles(*ctrl, 0).size() < count + 1000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ctrl->Stop();
  stop = true;
  bare_thread.join();
  // Offset between the wall clock (the robot's server time) and the
  // monotonic clock (arrival stamps), both read here.
  const int64_t offset = ClockNs(CLOCK_REALTIME) - ClockNs(CLOCK_MONOTONIC);

  const std::string sim_path = "/tmp/korvel_bench_jlan_" + token + ".txt";
  const std::string bare_path = "/tmp/korvel_bench_jlan_bare_" + token + ".txt";
  sim.Cmd(follower + " arrivals dump " + sim_path);
  bare_reader.Cmd("dump " + bare_path);
  const auto arrivals = ReadArrivals(sim_path);
  const auto bare_arrivals = ReadArrivals(bare_path);

  // The k-th commanded cycle sent the follower's command number k.
  const auto rec = JointSeam::Cycles(*ctrl, 0);
  std::vector<const korvel::vyt::detail::CycleSample*> by_seq;  // by command number - 1
  for (const auto& c : rec) {
    if (c.commanded) by_seq.push_back(&c);
  }
  std::vector<double> lag, hop_in, wait, out;
  for (const auto& a : arrivals) {
    if (a.seq <= 1000 || a.seq > 1000 + count || a.seq > by_seq.size()) continue;
    const auto& c = *by_seq[a.seq - 1];
    const int64_t sent = c.leader_stamp_ns - offset;
    lag.push_back((a.ns - sent) / 1000.0);
    hop_in.push_back((c.leader_arrival_ns - sent) / 1000.0);
    wait.push_back((c.step_start_ns - c.leader_arrival_ns) / 1000.0);
    out.push_back((a.ns - c.step_start_ns) / 1000.0);
  }
  std::vector<double> hop;
  for (const auto& a : bare_arrivals) {
    if (a.seq <= 1000 || a.seq > bare_sent.size() || bare_sent[a.seq - 1] == 0) continue;
    hop.push_back((a.ns - bare_sent[a.seq - 1]) / 1000.0);
  }
  const double lag50 = Percentile(lag, 50), lag90 = Percentile(lag, 90);
  const double hop50 = Percentile(hop, 50), hop90 = Percentile(hop, 90);
  std::printf("teleoperation lag, leader sample leaving its simulator -> follower command arriving at its simulator:\n");
  std::printf("  lag           p50 %8.1f us  p90 %8.1f us  (%zu commands)\n", lag50, lag90, lag.size());
  std::printf("  bare DDS hop  p50 %8.1f us  p90 %8.1f us  (%zu samples)\n", hop50, hop90, hop.size());
  std::printf("  parts (p50): leader sample to this process %.1f us, wait for the next cycle %.1f us,\n"
              "               step start to follower command arrival %.1f us\n",
              Percentile(hop_in, 50), Percentile(wait, 50), Percentile(out, 50));
  std::printf("  lag without the wait for the cycle (p50): %.1f us vs 2 hops + 600 us = %.1f us\n",
              Percentile(hop_in, 50) + Percentile(out, 50), 2 * hop50 + 600.0);
  std::printf("  lag p50 / hop p50 = %.2f; goal p50 <= 2 hops + 600 us = %.1f us: %s\n",
              hop50 > 0 ? lag50 / hop50 : 0.0, 2 * hop50 + 600.0, lag50 <= 2 * hop50 + 600.0 ? "met" : "NOT met");
}

// Reaction from a robot's last state sample to the halt of its pair, over
// `runs` pauses of the first robot's simulator.
void Reaction(int runs, const std::string& token) {
  const std::string sa = "Lyra7-JLANB" + token + "ra", sb = "Lyra7-JLANB" + token + "rb";
  // Mid-range posture; the simulated robots never flag late commands (a busy
  // host may delay the test's own commands, which is not measured here).
  std::vector<std::string> args_a = SimArgs({sa}), args_b = SimArgs({sb});
  for (auto* args : {&args_a, &args_b}) {
    for (const char* o : {"--late-commands", "off", "--q-init", "0.2,0.3,0.1,1.2,0.1,0.9,0.1"}) {
      args->push_back(o);
    }
  }
  Child sim_a(args_a), sim_b(args_b);
  korvel_bench::WaitForRobots({sa, sb}, kWhitelist);
  auto ctrl = std::make_unique<JointTeleopLAN>(
      std::vector<std::pair<std::string, std::string>>{{sa, sb}}, kWhitelist);
  ctrl->instances(0).first->SetTimelinessFailureLimit(1000000);
  ctrl->instances(0).second->SetTimelinessFailureLimit(1000000);
  ctrl->Activate(0, true);
  std::vector<double> reaction_ms;
  int spoilt = 0;
  for (int run = 0; run < runs + spoilt && spoilt < runs; ++run) {
    ctrl->Init();
    ctrl->SyncPose(0);
    JointSeam::RecordCycles(*ctrl, 20000);
    ctrl->Start();
    sim_a.Cmd(sa + " hand_joint 3 sine 0.1 0.5");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int64_t paused_ns = ClockNs(CLOCK_MONOTONIC);
    kill(sim_a.pid(), SIGSTOP);
    for (int k = 0; k < 3000 && JointSeam::Started(*ctrl); ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(sim_a.pid(), SIGCONT);
    sim_a.Cmd(sa + " hand_joint off");
    try {
      ctrl->Stop();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Stop: %s\n", e.what());
    }
    const auto rec = JointSeam::Cycles(*ctrl, 0);
    // Back to the start for the next run.
    ctrl->Init();
    ctrl->SyncPose(0, {0.2, 0.3, 0.1, 1.2, 0.1, 0.9, 0.1});
    bool found = false;
    for (size_t k = 1; k < rec.size(); ++k) {
      if (rec[k - 1].commanded && !rec[k].commanded) {
        // A halt before the pause (a busy host held the samples up) spoils
        // the run.
        if (rec[k].step_start_ns < paused_ns) break;
        reaction_ms.push_back(static_cast<double>(rec[k].step_start_ns - rec[k].leader_arrival_ns) / 1e6);
        found = true;
        break;
      }
    }
    if (!found) ++spoilt;
  }
  std::vector<double> sorted = reaction_ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf("reaction, the first robot's simulator paused, its last sample -> the step that halts the pair:\n");
  std::printf("  %zu runs (%d spoilt by a halt before the pause): p50 %.1f ms  max %.1f ms  (bound %.0f ms)\n",
              sorted.size(), spoilt, Percentile(sorted, 50), sorted.empty() ? 0.0 : sorted.back(),
              korvel::vyt_client::kStaleSampleBoundNs / 1e6);
  std::printf("  all:");
  for (double v : reaction_ms) std::printf(" %.1f", v);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--bare-reader") {
    return BareReaderMain(argv[2], std::stoul(argv[3]), "korvel_bench_jlan_bare_reader");
  }
  size_t cycles = 3000, count = 10000, reaction = 0;
  korvel_bench::Options opts(
      "korvel_bench_joint_lan",
      "  Joint teleoperation step on the real-time task (one and two pairs: run time p50/p90,\n"
      "  heap allocations per cycle) and the teleoperation lag from the leader's state sample\n"
      "  to the follower's command at its simulator, beside the bare Fast DDS one-way hop.\n"
      "  Needs root (real-time scheduling); run inside a private network namespace:\n"
      "    unshare -n sh -c 'ip link set lo up && SKIP_DEFAULT_XML_FILE=1 ./korvel_bench_joint_lan'");
  opts.Value("--cycles", "N", "cycles per task for the step figures (default 3000)", &cycles);
  opts.Value("--count", "N", "commands for the lag figures (default 10000)", &count);
  opts.Value("--reaction", "N", "runs of the reaction to a paused robot (default 0: none)", &reaction);
  if (auto rc = opts.Parse(argc, argv)) return *rc;
  spdlog::set_level(spdlog::level::warn);
  const std::string token = std::to_string(getpid());
  try {
    if (reaction > 0) {
      Reaction(static_cast<int>(reaction), token);
    } else {
      StepCost(1, cycles, token);
      StepCost(2, cycles, token);
      Lag(count, token);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
