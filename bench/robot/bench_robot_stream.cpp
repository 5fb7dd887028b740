// korvel_bench_robot_stream: the robot client's streaming path, measured
// from the write on the client to the arrival in the robot's process.
//
// A 1 ms real-time task (korvel::zum::Scheduler) sends, in every cycle, one
// joint-position command through korvel::zum::Robot::StreamJointPosition to
// a simulated robot (korvel_sim_robot, its own process) and one
// MotionCommands sample through a bare Fast DDS writer to a bare Fast DDS
// reader (this program in a second process, --bare-reader). Both writers use
// the same QoS (best effort, keep last 1, volatile, synchronous, no data
// sharing) on the same kind of UDPv4 participant limited to 127.0.0.1; the
// order of the two writes alternates from cycle to cycle. Each side stamps
// CLOCK_MONOTONIC, which all processes of the machine share: the writer
// before its write, the receiver first thing after it took the sample.
//
//   korvel_bench_robot_stream [--count N] [--warmup N] [--priority P] [--cpu C]
//
// Prints p50, p90, p99 and max of write-to-arrival for both paths, their
// ratios, and the commands lost and out of order. Run as root (real-time
// scheduling, memory locking) and, to keep packets on the machine, inside a
// private network namespace:
//   unshare -n sh -c 'ip link set lo up && SKIP_DEFAULT_XML_FILE=1 ./korvel_bench_robot_stream'
#include <fcntl.h>
#include <poll.h>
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
#include <limits>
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

#include "bench/common/bare_dds.h"
#include "bench/common/bench_options.h"
#include "bench/common/stats.h"
#include "harness/child_process.h"
#include "bench/common/sim_ready.h"
#include "middleware2/qos_profiles.h"
#include "msgs/zum_msgs/msg/MotionCommands.h"
#include "msgs/zum_msgs/msg/MotionCommandsPubSubTypes.h"
#include "runtime/zum_scheduler.h"
#include "zum/robot.h"

extern char** environ;

namespace {

namespace dds = eprosima::fastdds::dds;
using korvel_bench::Arrival;
using korvel_bench::BareReaderMain;
using korvel_bench::BareWriter;
using korvel_bench::ReadArrivals;

constexpr int kDoF = 7;
const std::vector<std::string> kWhitelist{"127.0.0.1"};

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// --- child processes ----------------------------------------------------------

using Child = korvel_test::LineProcess;  // waits for "ready"

// --- statistics ------------------------------------------------------------------

struct PathFigures {
  double p50 = 0, p90 = 0, p99 = 0, max = 0;  // us
  size_t received = 0, lost = 0, out_of_order = 0, duplicates = 0;
  std::vector<uint64_t> first_lost;  // up to 10 sequence numbers never seen
};

// `sent_ns[s - 1]` is the write time of sequence s; only s in (warmup, warmup + count] counts.
PathFigures Evaluate(const std::vector<int64_t>& sent_ns, const std::vector<Arrival>& arrivals,
                     uint64_t warmup, uint64_t count) {
  PathFigures f;
  std::vector<char> seen(count, 0);
  std::vector<double> lat;
  lat.reserve(count);
  uint64_t highest = 0;
  for (const Arrival& a : arrivals) {
    if (a.seq < highest) ++f.out_of_order;
    highest = std::max(highest, a.seq);
    if (a.seq <= warmup || a.seq > warmup + count) continue;
    char& s = seen[a.seq - warmup - 1];
    if (s) {
      ++f.duplicates;
      continue;
    }
    s = 1;
    lat.push_back((a.ns - sent_ns[a.seq - 1]) / 1000.0);
  }
  f.received = lat.size();
  f.lost = count - lat.size();
  for (uint64_t i = 0; i < count && f.first_lost.size() < 10; ++i) {
    if (!seen[i]) f.first_lost.push_back(warmup + 1 + i);
  }
  if (lat.empty()) return f;
  const korvel_bench::Summary s = korvel_bench::Summarize(std::move(lat));
  f.p50 = s.p50;
  f.p90 = s.p90;
  f.p99 = s.p99;
  f.max = s.max;
  return f;
}

void Print(const char* name, const PathFigures& f) {
  std::printf("%-26s %9.1f %9.1f %9.1f %10.1f %9zu %6zu %6zu\n", name, f.p50, f.p90, f.p99, f.max,
              f.received, f.lost, f.out_of_order);
  if (!f.first_lost.empty()) {
    std::printf("  %s lost:", name);
    for (uint64_t q : f.first_lost) std::printf(" %" PRIu64, q);
    std::printf("%s\n", f.lost > f.first_lost.size() ? " ..." : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--bare-reader") {
    return BareReaderMain(argv[2], std::stoul(argv[3]), "korvel_bench_bare_reader");
  }

  uint64_t count = 100000, warmup = 1000;
  int priority = -1, cpu = -2;
  korvel_bench::Options opts(
      "korvel_bench_robot_stream",
      "The robot client streaming at 1 kHz from a real-time task to the simulated robot in another process,\n"
      "beside a bare Fast DDS writer and reader of the same message. Run inside a private network namespace.");
  opts.Value("--count", "N", "measured commands (default 100000)", &count)
      .Value("--warmup", "N", "warm-up commands (default 1000)", &warmup)
      .Value("--priority", "P", "SCHED_FIFO priority of the streaming task (default: 10 below the highest)", &priority)
      .Value("--cpu", "C", "CPU of the streaming task, -1 unpinned (default 2 when there are more than 2)", &cpu);
  if (auto rc = opts.Parse(argc, argv)) return *rc;
  if (count == 0) return 2;
  const uint64_t total = warmup + count;
  if (cpu == -2) cpu = std::thread::hardware_concurrency() > 2 ? 2 : -1;
  signal(SIGPIPE, SIG_IGN);

  const std::string token = std::to_string(getpid());
  const std::string serial = "Lyra7-Bench" + token;
  const std::string bare_topic = "rt/korvel_bench/bare_motion_commands_" + token;

  std::printf("robot command path: %" PRIu64 " commands at 1 kHz (+%" PRIu64 " warm-up), two processes\n",
              count, warmup);
  std::fflush(stdout);

  Child sim({KORVEL_SIM_ROBOT_EXE, "--whitelist", "127.0.0.1", "--robot", serial});
  try {
    korvel_bench::WaitForRobots({serial}, kWhitelist);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  Child bare_reader({"/proc/self/exe", "--bare-reader", bare_topic, std::to_string(total)});

  korvel::zum::Robot robot(serial, kWhitelist);
  robot.SetTimelinessFailureLimit(std::numeric_limits<uint32_t>::max());
  robot.Enable();
  for (int i = 0; i < 500 && !robot.operational(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  robot.SwitchMode(korvel::zum::Mode::RT_JOINT_POSITION);
  const std::vector<double> hold = robot.states().link_position;
  const std::vector<double> zeros(hold.size(), 0.0);

  BareWriter bare(bare_topic, "korvel_bench_bare_writer");
  for (int i = 0; i < 1000 && !bare.Matched(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!bare.Matched()) {
    std::fprintf(stderr, "the bare reader did not match\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the reader see the writer too
  zum_msgs::msg::MotionCommands bare_msg;
  bare_msg.joint_commands().position().assign(hold.begin(), hold.end());
  bare_msg.joint_commands().velocity().assign(kDoF, 0.0f);
  bare_msg.joint_commands().acceleration().assign(kDoF, 0.0f);
  bare_msg.joint_commands().torque().assign(kDoF, 0.0f);

  if (sim.Cmd(serial + " arrivals start " + std::to_string(total)).rfind("ok", 0) != 0) return 1;

  std::vector<int64_t> client_ns(total, 0), bare_ns(total, 0);
  std::atomic<uint64_t> client_sent{0}, bare_sent{0}, cycles{0};
  std::atomic<uint64_t> client_refused{0};
  std::atomic<bool> finished{false};

  auto send_client = [&] {
    const uint64_t i = client_sent.load(std::memory_order_relaxed);
    if (i >= total) return;
    client_ns[i] = MonotonicNs();
    try {
      robot.StreamJointPosition(hold, zeros, zeros);
      client_sent.store(i + 1, std::memory_order_relaxed);
    } catch (const std::exception&) {
      client_refused.fetch_add(1);
    }
  };
  auto send_bare = [&] {
    const uint64_t i = bare_sent.load(std::memory_order_relaxed);
    if (i >= total) return;
    bare_msg.sequence_num(i + 1);
    bare_ns[i] = MonotonicNs();
    bare.writer->write(&bare_msg);
    bare_sent.store(i + 1, std::memory_order_relaxed);
  };

  {
    korvel::zum::Scheduler scheduler;
    if (priority < 0) priority = std::max(scheduler.min_priority(), scheduler.max_priority() - 10);
    std::printf("stream task: priority %d, cpu %d\n", priority, cpu);
    std::fflush(stdout);
    scheduler.AddTask(
        [&] {
          const uint64_t c = cycles.fetch_add(1, std::memory_order_relaxed);
          if (c % 2 == 0) {
            send_client();
            send_bare();
          } else {
            send_bare();
            send_client();
          }
          if (client_sent.load(std::memory_order_relaxed) >= total &&
              bare_sent.load(std::memory_order_relaxed) >= total) {
            finished.store(true);
          }
        },
        "BenchStream", 1, priority, cpu);
    const auto t0 = std::chrono::steady_clock::now();
    scheduler.Start();
    // A robot that refuses every call (it left the mode, say) never lets the
    // client path finish: give up once the refusals outnumber the commands.
    while (!finished.load() && client_refused.load() < total) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    scheduler.Stop();
    const auto& lat = scheduler.latency_statistics("BenchStream");
    std::printf("task: %" PRIu64 " cycles; trigger latency avg %.1f us, max %.1f us; %.1f s from Start\n",
                cycles.load(), lat.avg * 1e6, lat.max * 1e6, secs);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const std::string sim_path = "/tmp/korvel_bench_sim_" + token + ".txt";
  const std::string bare_path = "/tmp/korvel_bench_bare_" + token + ".txt";
  sim.Cmd(serial + " arrivals dump " + sim_path);
  bare_reader.Cmd("dump " + bare_path);
  const PathFigures client = Evaluate(client_ns, ReadArrivals(sim_path), warmup, count);
  const PathFigures raw = Evaluate(bare_ns, ReadArrivals(bare_path), warmup, count);

  std::printf("\nwrite-to-arrival (us)          p50       p90       p99        max  received   lost  order\n");
  Print("robot client -> sim", client);
  Print("bare Fast DDS -> reader", raw);
  const double r50 = client.p50 / raw.p50, r90 = client.p90 / raw.p90;
  std::printf("ratio client/bare: p50 %.3f, p90 %.3f, p99 %.3f, max %.3f\n", r50, r90,
              client.p99 / raw.p99, client.max / raw.max);
  std::printf("client calls refused: %" PRIu64 "\n", client_refused.load());
  const bool goal = r50 <= 1.10 && r90 <= 1.10 && client.lost == 0 && client.out_of_order == 0;
  std::printf("goal (<= 10 %% over bare at p50 and p90, none lost or reordered): %s\n", goal ? "met" : "NOT met");

  robot.Stop();
  sim.SendLine("quit");
  return 0;
}
