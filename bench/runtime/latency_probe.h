// Measurement helpers shared by the scheduler benchmark and the runtime demo:
// per-cycle sample recording for a 1 ms task, percentiles, and cyclictest run
// as a child process with its latency histogram parsed.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <map>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/stats.h"

extern char** environ;

namespace korvel_bench {

// ---------------------------------------------------------------- percentiles

// Percentiles of a series (bench/common/stats.h).
using Percentiles = Summary;
inline Percentiles ComputePercentiles(std::vector<double> v) { return Summarize(std::move(v)); }

// ---------------------------------------------------------------- task samples

// Filled by the task function, one entry per cycle, from preallocated storage
// (nothing is allocated on the task's thread).
struct CycleSamples {
  explicit CycleSamples(std::size_t capacity)
      : triggerLatency(capacity), triggerTime(capacity), wakeTime(capacity), prevRunTime(capacity) {}

  // Called from the task function with the figures the task recorded for the
  // current cycle (seconds) and the run time of the previous cycle.
  void record(double latency, double trigger, double wake, double prevRun) {
    const std::size_t i = size.load(std::memory_order_relaxed);
    if (!recording.load(std::memory_order_relaxed) || i >= triggerLatency.size()) return;
    triggerLatency[i] = latency;
    triggerTime[i] = trigger;
    wakeTime[i] = wake;
    prevRunTime[i] = prevRun;
    const double gap = i > 0 ? wake - wakeTime[i - 1] : 0.0;
    steadyRun.store(gap > 0.5e-3 && gap < 1.5e-3 ? steadyRun.load(std::memory_order_relaxed) + 1 : 0,
                    std::memory_order_relaxed);
    size.store(i + 1, std::memory_order_release);
  }

  std::vector<double> triggerLatency, triggerTime, wakeTime, prevRunTime;
  std::atomic<std::size_t> size{0};
  std::atomic<bool> recording{false};
  // Consecutive cycles woken about one period apart: the task is not catching up.
  std::atomic<int> steadyRun{0};
};

// Deadline-based view of the recorded cycles, given the timer grid's origin:
// tick k is due at origin + k * period.
struct GridAnalysis {
  std::vector<double> deadlineLatency;  // wake time minus the cycle's grid point (s)
  std::size_t lateByMoreThanOnePeriod = 0;
  std::uint64_t triggersCounted = 0;
  std::uint64_t periodsElapsed = 0;
  bool ok = false;
};

inline GridAnalysis AnalyseGrid(const CycleSamples& s, double origin, double period) {
  GridAnalysis g;
  const std::size_t n = s.size.load();
  if (n < 3 || !std::isfinite(origin)) return g;
  // Grid index of the first cycle's tick. Each cycle is one tick later than
  // the one before, and a trigger time lies in its tick's grid period
  // whenever the tick was on time, so (grid period of cycle i) - i is the
  // same for most cycles: take the most common value. Ticks caught up after
  // a stall are posted within microseconds of each other and their cycles
  // may read one trigger time; they are the exception and do not move it.
  std::map<long long, std::size_t> offsets;
  for (std::size_t i = 0; i < n; ++i) {
    const long long k = static_cast<long long>(std::floor((s.triggerTime[i] - origin) / period + 1e-9)) -
                        static_cast<long long>(i);
    ++offsets[k];
  }
  long long k0 = offsets.begin()->first;
  for (const auto& o : offsets) {
    if (o.second > offsets[k0]) k0 = o.first;
  }
  g.deadlineLatency.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double deadline = origin + static_cast<double>(k0 + static_cast<long long>(i)) * period;
    g.deadlineLatency[i] = s.wakeTime[i] - deadline;
    if (g.deadlineLatency[i] > period) ++g.lateByMoreThanOnePeriod;
  }
  // Periods elapsed between the first and the last cycle that ran in step
  // with the grid (woken about one period after the cycle before it, so not a
  // catch-up tick, and so holding its own tick's trigger time), against the
  // triggers counted over the same span. A lost or duplicated trigger makes
  // them differ.
  const auto inStep = [&](std::size_t i) {
    const double g1 = s.wakeTime[i] - s.wakeTime[i - 1];
    const double g2 = s.wakeTime[i - 1] - s.wakeTime[i - 2];
    return g1 > 0.5 * period && g1 < 1.5 * period && g2 > 0.5 * period && g2 < 1.5 * period;
  };
  std::size_t first = 0, last = 0;
  for (std::size_t i = 2; i < n && first == 0; ++i) {
    if (inStep(i)) first = i;
  }
  for (std::size_t i = n - 1; i >= 2 && last == 0; --i) {
    if (inStep(i)) last = i;
  }
  if (first == 0 || last <= first) return g;
  const auto gridIndex = [&](std::size_t i) {
    return static_cast<long long>(std::floor((s.triggerTime[i] - origin) / period + 1e-9));
  };
  g.periodsElapsed = static_cast<std::uint64_t>(gridIndex(last) - gridIndex(first) + 1);
  g.triggersCounted = last - first + 1;
  g.ok = true;
  return g;
}

inline std::vector<double> ScaledCopy(const std::vector<double>& v, std::size_t n, double factor) {
  std::vector<double> out(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
  for (double& x : out) x *= factor;
  return out;
}

// ---------------------------------------------------------------- cyclictest

struct CyclictestResult {
  bool ran = false;
  std::string error;           // why it did not run, or what went wrong
  Percentiles latency;         // microseconds, from the histogram
  std::uint64_t overMs = 0;    // samples above 1000 us
  std::uint64_t overflows = 0; // samples above the histogram's range
  long histogramMaxUs = 0;
  std::string command;
};

class Cyclictest {
 public:
  // Starts `cyclictest -m -q -p prio -i 1000 -d 0 -t 1 -a cpu -D seconds -h hist`
  // in the background.
  bool start(int priority, int cpu, int seconds, long histogramMaxUs = 100000) {
    m_hist = histogramMaxUs;
    char dir[] = "/tmp/korvel_cyclictest.XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      m_result.error = std::string("cannot create a temporary directory: ") + std::strerror(errno);
      return false;
    }
    m_dir = dir;
    const std::string hist = m_dir + "/histogram.txt";
    m_out = m_dir + "/output.txt";
    std::vector<std::string> args = {"cyclictest", "-m", "-q", "-p", std::to_string(priority), "-i", "1000",
                                     "-d", "0", "-t", "1", "-a", std::to_string(cpu), "-D", std::to_string(seconds),
                                     "-h", std::to_string(histogramMaxUs), "--histfile=" + hist};
    for (const auto& a : args) m_result.command += (m_result.command.empty() ? "" : " ") + a;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const int rc = ::posix_spawnp(&m_pid, "cyclictest", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      m_pid = -1;
      m_result.error = rc == ENOENT ? "cyclictest is not installed (Debian package rt-tests)"
                                    : std::string("cannot start cyclictest: ") + std::strerror(rc);
      cleanup();
      return false;
    }
    return true;
  }

  // Waits for the run to end and parses its histogram.
  CyclictestResult finish() {
    if (m_pid <= 0) return m_result;
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    const std::string output = ReadFile(m_out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      m_result.error = WIFEXITED(status) && WEXITSTATUS(status) == 127
                           ? "cyclictest is not installed (Debian package rt-tests)"
                           : "cyclictest failed: " + Tail(output);
      cleanup();
      return m_result;
    }
    parse(ReadFile(m_dir + "/histogram.txt"));
    cleanup();
    return m_result;
  }

  ~Cyclictest() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      int status;
      ::waitpid(m_pid, &status, 0);
    }
    cleanup();
  }

 private:
  static std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static std::string Tail(const std::string& s) {
    std::string t = s.size() > 600 ? s.substr(s.size() - 600) : s;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t.empty() ? "(no output)" : t;
  }
  void cleanup() {
    if (m_dir.empty()) return;
    ::unlink((m_dir + "/histogram.txt").c_str());
    ::unlink(m_out.c_str());
    ::rmdir(m_dir.c_str());
    m_dir.clear();
  }
  void parse(const std::string& text) {
    std::vector<std::uint64_t> buckets(static_cast<std::size_t>(m_hist), 0);
    std::uint64_t total = 0;
    long maxUs = -1;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      if (line[0] == '#') {
        long v = 0;
        if (std::sscanf(line.c_str(), "# Max Latencies: %ld", &v) == 1) maxUs = v;
        unsigned long long u = 0;
        if (std::sscanf(line.c_str(), "# Histogram Overflows: %llu", &u) == 1) m_result.overflows = u;
        continue;
      }
      long us = 0;
      unsigned long long c = 0;
      if (std::sscanf(line.c_str(), "%ld %llu", &us, &c) == 2 && us >= 0 && us < m_hist) {
        buckets[static_cast<std::size_t>(us)] = c;
        total += c;
      }
    }
    total += m_result.overflows;
    if (total == 0) {
      m_result.error = "cyclictest produced no samples";
      return;
    }
    m_result.ran = true;
    m_result.histogramMaxUs = m_hist;
    Percentiles& p = m_result.latency;
    p.count = total;
    const auto rank = [&](double q) -> double {
      std::uint64_t need = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total)));
      if (need == 0) need = 1;
      std::uint64_t seen = 0;
      for (std::size_t us = 0; us < buckets.size(); ++us) {
        seen += buckets[us];
        if (seen >= need) return static_cast<double>(us);
      }
      return INFINITY;  // in the overflow: beyond the histogram's range
    };
    p.p50 = rank(0.50);
    p.p90 = rank(0.90);
    p.p99 = rank(0.99);
    p.max = maxUs >= 0 ? static_cast<double>(maxUs) : NAN;
    for (std::size_t us = 1001; us < buckets.size(); ++us) m_result.overMs += buckets[us];
    m_result.overMs += m_result.overflows;
  }

  pid_t m_pid = -1;
  long m_hist = 0;
  std::string m_dir, m_out;
  CyclictestResult m_result;
};

// ---------------------------------------------------------------- formatting

inline std::string Cell(double v, int width = 8) {
  char buf[32];
  if (std::isnan(v)) {
    std::snprintf(buf, sizeof(buf), "%*s", width, "-");
  } else if (std::isinf(v)) {
    std::snprintf(buf, sizeof(buf), "%*s", width, "overflow");
  } else if (std::fabs(v) < 10.0) {
    std::snprintf(buf, sizeof(buf), "%*.1f", width, v);
  } else {
    std::snprintf(buf, sizeof(buf), "%*.0f", width, v);
  }
  return buf;
}

inline std::string Ratio(double a, double b, int width = 8) {
  char buf[32];
  if (!std::isfinite(a) || !std::isfinite(b) || b <= 0.0) {
    std::snprintf(buf, sizeof(buf), "%*s", width, "-");
  } else {
    std::snprintf(buf, sizeof(buf), "%*.2f", width, a / b);
  }
  return buf;
}

// The CPU that the measured task and cyclictest share: CPU 2 when the machine
// has one (CPUs 0 and 1 are not available to tasks; CPU 1 carries the timer),
// otherwise none (the task stays unpinned and cyclictest runs on CPU 1).
inline int DefaultTaskCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_ISSET(2, &set)) return 2;
  return -1;
}

// Keeps /dev/cpu_dma_latency at 0 while alive, as cyclictest does during its
// run, so that a run without cyclictest beside it sees the same setting.
class DmaLatencyGuard {
 public:
  DmaLatencyGuard() {
    m_fd = ::open("/dev/cpu_dma_latency", O_RDWR);
    if (m_fd >= 0) {
      const std::int32_t zero = 0;
      if (::write(m_fd, &zero, sizeof(zero)) != static_cast<ssize_t>(sizeof(zero))) {
        ::close(m_fd);
        m_fd = -1;
      }
    }
  }
  ~DmaLatencyGuard() {
    if (m_fd >= 0) ::close(m_fd);
  }

 private:
  int m_fd = -1;
};

}  // namespace korvel_bench
