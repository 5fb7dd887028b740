// korvel_bench_cartesian_device: the Cartesian and device controllers' 1 ms
// steps on the real-time scheduler, against simulated robots in another
// process (korvel_sim_robot).
//
// Three phases, one after the other, each on its own scheduler:
//   reference  a bare 1 ms task that reads one robot through the real-time
//              read and streams it one Cartesian command: the least a step
//              of either controller does per robot;
//   cartesian  CartesianTeleopLAN with two coupled pairs (two tasks, two
//              robots each);
//   device     DeviceTeleopLan with two robots (two tasks), while a writer
//              thread writes robot 0's record at random moments.
// For every cycle of every task: the step's run time and the heap
// allocations that the task thread made while the step ran (counted by
// interposing the C allocator, per thread). Printed as p50, p90,
// p99 and max, with the ratios of the step medians to the reference median.
//
// The device path's lag: from the record write (C++, under the record's
// mutex) to the arrival at the simulated robot of the first command that
// carries it (the robot's arrival log, CLOCK_MONOTONIC like ours), beside the
// goal of one period plus one DDS hop, the hop measured in the same run from
// the step's write call to the arrival of the same command.
//
//   korvel_bench_cartesian_device [--seconds S] [--help]
//
// Run as root (real-time scheduling, memory locking) inside a private
// network namespace:
//   unshare -n sh -c 'ip link set lo up && SKIP_DEFAULT_XML_FILE=1 ./korvel_bench_cartesian_device'
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/zum_scheduler.h"
#include "bench/common/bench_options.h"
#include "bench/common/stats.h"
#include "bench/common/sim_ready.h"
#include "harness/sim_process.h"
#include "vyt/cartesian_robot_io.h"
#include "vyt/cartesian_teleop_lan.h"
#include "vyt/detail/test_seam.h"
#include "vyt/device_teleop_lan.h"
#include "zum/robot.h"

// --- allocations of the task threads (per thread) ----------------------------
// The task threads arm themselves (t_armed) for their steps; see the header.
#include "harness/alloc_counter.h"

namespace {

using korvel::vyt::CartesianCommand;
using CartesianSeam = korvel::vyt::detail::TestSeam<korvel::vyt::CartesianTeleopLAN>;
using DeviceSeam = korvel::vyt::detail::TestSeam<korvel::vyt::DeviceTeleopLan>;

const std::vector<std::string> kLo{"127.0.0.1"};

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// --- per-cycle records of the tasks (preallocated; the hooks never allocate)

struct CycleLog {
  std::vector<int64_t> run_ns;
  std::vector<long> allocations;
  std::atomic<std::size_t> n{0};
  void Reserve(std::size_t cap) {
    run_ns.assign(cap, 0);
    allocations.assign(cap, 0);
    n = 0;
  }
  void Add(int64_t ns, long allocs) {
    const std::size_t i = n.load(std::memory_order_relaxed);
    if (i >= run_ns.size()) return;
    run_ns[i] = ns;
    allocations[i] = allocs;
    n.store(i + 1, std::memory_order_release);
  }
};

constexpr int kMaxTasks = 2;
CycleLog g_logs[kMaxTasks];
std::atomic<int> g_next_log{0};
thread_local int t_log = -1;
thread_local int64_t t_begin_ns = 0;
thread_local long t_begin_allocs = 0;

void CycleHook(bool begin) {
  if (t_log < 0) t_log = g_next_log.fetch_add(1) % kMaxTasks;
  if (begin) {
    t_begin_allocs = t_allocations;
    t_armed = true;
    t_begin_ns = MonotonicNs();
    return;
  }
  const int64_t end = MonotonicNs();
  t_armed = false;
  g_logs[t_log].Add(end - t_begin_ns, t_allocations - t_begin_allocs);
}

void ResetLogs(std::size_t cap) {
  for (auto& l : g_logs) l.Reserve(cap);
  g_next_log = 0;
}

// --- device lag probe: robot 0's streamed commands, in order

struct StreamRecord {
  int64_t before_ns = 0;  // just before the streaming call
  long version = 0;       // record version carried by the command
};
std::vector<StreamRecord> g_streams;
std::atomic<std::size_t> g_stream_count{0};

void StreamProbe(std::size_t robot, const CartesianCommand& cmd, bool streamed) {
  if (robot != 0 || streamed) return;
  const std::size_t i = g_stream_count.load(std::memory_order_relaxed);
  if (i >= g_streams.size()) return;
  g_streams[i] = {MonotonicNs(), std::lround(cmd.acceleration[5] * 1e9)};
  g_stream_count.store(i + 1, std::memory_order_release);
}

// --- statistics

using korvel_bench::Summary;
using korvel_bench::Summarize;

void Print(const char* name, const Summary& s, const char* unit) {
  std::printf("  %-34s n=%-7zu p50 %8.1f  p90 %8.1f  p99 %8.1f  max %9.1f %s\n", name, s.count, s.p50,
              s.p90, s.p99, s.max, unit);
}

// Run times (us) and allocation counts of the logged cycles of every task.
Summary RunTimes(const char* name, std::size_t skip) {
  std::vector<double> us;
  long allocs = 0, cycles_with = 0;
  for (auto& l : g_logs) {
    const std::size_t n = l.n.load();
    for (std::size_t i = std::min(skip, n); i < n; ++i) {
      us.push_back(static_cast<double>(l.run_ns[i]) / 1000.0);
      allocs += l.allocations[i];
      cycles_with += l.allocations[i] > 0;
    }
  }
  const Summary s = Summarize(us);
  Print(name, s, "us");
  std::printf("  %-34s %.4f per cycle (%ld in %zu cycles; %ld cycles with any)\n",
              "  heap allocations on the task", us.empty() ? 0.0 : double(allocs) / us.size(),
              allocs, us.size(), cycles_with);
  return s;
}

void Sleep(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

}  // namespace

int Run(double seconds);

int main(int argc, char** argv) {
  double seconds = 5.0;
  korvel_bench::Options opts(
      "korvel_bench_cartesian_device",
      "  Run time and heap allocations per cycle of the Cartesian step (two pairs) and the\n"
      "  device step (two robots) on the real-time scheduler, against a bare read-and-stream\n"
      "  task measured in the same run, and the device path's lag from a record write to\n"
      "  the command's arrival at the simulated robot.\n"
      "Run as root inside a private network namespace (see the source's header).");
  opts.Value("--seconds", "S", "length of each measured phase (default 5)", &seconds);
  if (auto rc = opts.Parse(argc, argv)) return *rc;
  if (!(seconds > 0.5)) seconds = 0.5;
  try {
    return Run(seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvel_bench_cartesian_device: %s\n", e.what());
    return 1;
  }
}

int Run(double seconds) {
  const std::size_t cap = static_cast<std::size_t>(seconds * 1000 * 2 + 4000);
  const std::size_t warmup = 200;  // cycles dropped at the start of each task

  const std::string tok = std::to_string(getpid());
  const std::string ref = "Lyra7-BCREF" + tok, a = "Lyra7-BCA" + tok, b = "Lyra7-BCB" + tok,
                    c = "Lyra7-BCC" + tok, d = "Lyra7-BCD" + tok, e = "Lyra7-BCE" + tok,
                    f = "Lyra7-BCF" + tok;
  std::unique_ptr<korvel_test::SimProcess> sim;
  try {
    sim = std::make_unique<korvel_test::SimProcess>(std::vector<std::string>{
        "--robot", ref, "--robot", a, "--robot", b, "--robot", c, "--robot", d, "--robot", e, "--robot", f});
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "%s\n", ex.what());
    return 1;
  }
  korvel_bench::WaitForRobots({ref, a, b, c, d, e, f}, kLo);
  auto cmd = [&](const std::string& line) { return sim->Cmd(line); };
  spdlog::set_level(spdlog::level::warn);

  // --- reference: one robot read and streamed by a bare 1 ms task ---------
  double ref_p50 = 0;
  {
    auto robot = std::make_shared<korvel::zum::Robot>(ref, kLo, false, false);
    robot->Enable();
    while (!robot->operational()) Sleep(0.05);
    robot->SwitchMode(korvel::zum::Mode::RT_CARTESIAN_MOTION_FORCE);
    korvel::zum::RtRobotStates rt;
    korvel::vyt::CartesianRobotInput in;
    korvel::vyt::ReadCartesianInput(*robot, rt, in);
    const auto pose = in.tcp_pose;
    const std::array<double, 6> zero{};
    ResetLogs(cap);
    korvel::zum::Scheduler sched;
    sched.AddTask(
        [&] {
          CycleHook(true);
          korvel::vyt::ReadCartesianInput(*robot, rt, in);
          try {
            robot->StreamCartesianMotionForce(pose, zero, zero, zero);
          } catch (const std::exception&) {
          }
          CycleHook(false);
        },
        "BenchReference", 1, sched.max_priority(), -1);
    sched.Start();
    Sleep(seconds);
    sched.Stop();
    std::printf("reference: bare read + stream of one robot per 1 ms task\n");
    ref_p50 = RunTimes("run time", warmup).p50;
    robot->Stop();
  }

  // --- Cartesian: two coupled pairs ---------------------------------------
  double cart_p50 = 0;
  {
    korvel::vyt::CartesianTeleopLAN ctrl({{a, b}, {c, d}}, kLo);
    // A busy host may hold the simulator up for longer than the stale-sample
    // bound (50 ms); this run measures the step, the check included.
    CartesianSeam::Configure(ctrl, {CartesianSeam::Settings(ctrl).timing, 3'600'000'000'000});
    ctrl.Init();
    ctrl.SyncPose(0, ctrl.robot_states(0).first.tcp_pose);
    ctrl.SyncPose(1, ctrl.robot_states(1).first.tcp_pose);
    ResetLogs(cap);
    CartesianSeam::SetCycleHook(ctrl, CycleHook);
    ctrl.Activate(0, true);
    ctrl.Activate(1, true);
    ctrl.Start();
    Sleep(seconds);
    const bool ok = CartesianSeam::Started(ctrl);
    ctrl.Stop();
    std::printf("cartesian: CartesianTeleopLAN, two coupled pairs (two tasks)%s\n",
                ok ? "" : "  [the loop halted during the run]");
    cart_p50 = RunTimes("run time", warmup).p50;
  }

  // --- device: two robots, robot 0's record written at random moments -----
  double dev_p50 = 0;
  {
    korvel::vyt::DeviceTeleopLan ctrl({e, f}, kLo);
    DeviceSeam::Configure(ctrl, {DeviceSeam::Settings(ctrl).timing, 3'600'000'000'000});  // as above
    ctrl.Init();
    auto r0 = std::make_shared<korvel::vyt::MotionControlCmds>();
    auto r1 = std::make_shared<korvel::vyt::MotionControlCmds>();
    const auto pose0 = ctrl.robot_states(0).tcp_pose;
    {
      std::lock_guard<std::mutex> l0(r0->mtx);
      r0->pose = pose0;
    }
    {
      std::lock_guard<std::mutex> l1(r1->mtx);
      r1->pose = ctrl.robot_states(1).tcp_pose;
    }
    ResetLogs(cap);
    g_streams.assign(cap, StreamRecord{});
    g_stream_count = 0;
    DeviceSeam::SetCycleHook(ctrl, CycleHook);
    DeviceSeam::SetStreamProbe(ctrl, StreamProbe);
    cmd(e + " arrivals start " + std::to_string(cap));
    ctrl.Start({r0, r1});

    // Writes at random moments (not locked to the 1 ms grid): version v in
    // a negligible acceleration feed-forward, stamped just before the write.
    std::vector<int64_t> write_ns;
    write_ns.reserve(static_cast<std::size_t>(seconds * 200) + 10);
    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> gap(2e-3, 8e-3);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    long version = 0;
    while (std::chrono::steady_clock::now() < end) {
      Sleep(gap(rng));
      ++version;
      write_ns.push_back(MonotonicNs());
      std::lock_guard<std::mutex> lock(r0->mtx);
      r0->acceleration[5] = static_cast<double>(version) * 1e-9;
    }
    Sleep(0.1);
    const bool ok = DeviceSeam::Started(ctrl);
    ctrl.Stop();
    std::printf("device: DeviceTeleopLan, two robots (two tasks)%s\n",
                ok ? "" : "  [the loop halted during the run]");
    dev_p50 = RunTimes("run time", warmup).p50;

    // Arrivals of robot 0's commands: sequence number k is the k-th stream.
    const std::string path = "/tmp/korvel_bench_cartesian_device_" + tok + ".txt";
    cmd(e + " arrivals dump " + path);
    std::vector<int64_t> arrival(cap + 2, -1);
    {
      std::ifstream in(path);
      unsigned long long seq;
      long long ns;
      while (in >> seq >> ns) {
        if (seq >= 1 && seq <= cap && arrival[seq] < 0) arrival[seq] = ns;
      }
    }
    std::remove(path.c_str());
    const std::size_t streams = g_stream_count.load();
    std::vector<double> hop_us, lag_us;
    for (std::size_t k = 0; k < streams; ++k) {
      const int64_t t = arrival[k + 1];
      if (t >= 0) hop_us.push_back((t - g_streams[k].before_ns) / 1000.0);
    }
    // For each write, the first streamed command carrying it (or a later one).
    std::size_t k = 0;
    std::size_t lost = 0;
    for (std::size_t v = 1; v <= write_ns.size(); ++v) {
      while (k < streams && g_streams[k].version < static_cast<long>(v)) ++k;
      if (k >= streams) break;
      const int64_t t = arrival[k + 1];
      if (t < 0) {
        ++lost;
        continue;
      }
      lag_us.push_back((t - write_ns[v - 1]) / 1000.0);
    }
    const Summary hop = Summarize(hop_us), lag = Summarize(lag_us);
    std::printf("device path, robot 0 (%zu writes, %zu streams, %zu writes whose command was lost)\n",
                write_ns.size(), streams, lost);
    Print("DDS hop: stream call -> arrival", hop, "us");
    Print("lag: record write -> arrival", lag, "us");
    std::printf("  goal: lag p50 <= 1000 us + hop p50 = %.1f us: %s (lag p50 %.1f us)\n",
                1000.0 + hop.p50, lag.p50 <= 1000.0 + hop.p50 ? "met" : "NOT met", lag.p50);
  }

  std::printf("ratios of step run time medians to the reference (one robot read + stream):\n");
  std::printf("  cartesian pair step / reference  %.2f   (does two robots' work)\n", cart_p50 / ref_p50);
  std::printf("  device robot step   / reference  %.2f\n", dev_p50 / ref_p50);
  return 0;
}
