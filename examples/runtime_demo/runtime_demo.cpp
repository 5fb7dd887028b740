// Runtime demo: a 1 ms real-time task at the controllers' priority runs for a
// few seconds and prints its trigger latency and run time beside what
// cyclictest measures at the same priority on the same CPU in the same run.
//
//   korvel_runtime_demo [seconds=5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "bench/runtime/latency_probe.h"
#include "runtime/zum_scheduler.h"

using namespace korvel_bench;

namespace {

// Measures one periodic task's timing against a reference run and prints both as percentile rows.
// The main thread registers the task, starts it and sleeps, while the task's callback appends to a
// sample buffer both share; the figures are worked out after the scheduler has stopped. Recorded
// times are in seconds and are scaled by 1e6 for display.
void Row(const char* label, const Percentiles& p, const std::string& note) {
  std::printf("  %-22s%s%s%s%s   %s\n", label, Cell(p.p50).c_str(), Cell(p.p90).c_str(), Cell(p.p99).c_str(),
              Cell(p.max, 9).c_str(), note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  if (argc > 1) {
    // atoi yields 0 for text that is not a number, so such input gets the usage message and exit
    // code 2.
    seconds = std::atoi(argv[1]);
    if (seconds <= 0) {
      std::fprintf(stderr, "usage: %s [seconds=5]\n", argv[0]);
      return 2;
    }
  }
  const int cpu = DefaultTaskCpu();
  // A negative cpu still reaches AddTask unchanged; only cyclictest falls back to CPU 1.
  const int cyclicCpu = cpu >= 0 ? cpu : 1;

  try {
    korvel::zum::Scheduler scheduler;
    const int priority = scheduler.max_priority();
    std::printf("korvel runtime demo: a 1 ms task at SCHED_FIFO %d (the controllers' priority) for %d s,\n"
                "cyclictest beside it at the same priority on CPU %d.\n",
                priority, seconds, cyclicCpu);
    std::fflush(stdout);

    // Sized for one sample per millisecond plus five spare seconds: the default 5 gives 10000
    // slots for about 5000 cycles.
    CycleSamples samples(static_cast<std::size_t>(seconds + 5) * 1000);
    const korvel::scheduler::SchedTaskLatency* lat = nullptr;
    const korvel::base::PeriodStat* run = nullptr;
    // The lambda captures lat and run by reference, and both are still null here. They must be set
    // before Start, because the callback dereferences them.
    scheduler.AddTask([&] { samples.record(lat->latency, lat->triggerTime, lat->wakeTime, run->cur); }, "StepTeleop",
                      1, priority, cpu);
    lat = &scheduler.latency_statistics("StepTeleop");
    run = &scheduler.run_time_statistics("StepTeleop");
    scheduler.Start();

    samples.recording.store(true);
    Cyclictest cyclic;
    cyclic.start(priority, cyclicCpu, seconds);  // a failure to start is reported by finish()
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    samples.recording.store(false);
    scheduler.Stop();
    const CyclictestResult ct = cyclic.finish();

    const std::size_t n = samples.size.load();
    const Percentiles latency = ComputePercentiles(ScaledCopy(samples.triggerLatency, n, 1e6));
    std::vector<double> runTimes;
    // The callback reads run->cur while its own run is still going, so each entry belongs to an
    // earlier run; entry 0 is skipped.
    for (std::size_t i = 1; i < n; ++i) runTimes.push_back(samples.prevRunTime[i] * 1e6);
    const Percentiles runTime = ComputePercentiles(runTimes);
    std::size_t late = 0;
    // Compares unscaled seconds: 0.0012 counts as late, exactly 0.001 does not.
    for (std::size_t i = 0; i < n; ++i) late += samples.triggerLatency[i] > 1e-3 ? 1 : 0;

    std::printf("\n  %-22s%8s%8s%8s%9s   %s\n", "[microseconds]", "p50", "p90", "p99", "max", "");
    Row("task trigger latency", latency,
        std::to_string(n) + " triggers, " + std::to_string(late) + " over 1 ms");
    // A cyclictest failure only replaces this row with its error text; the exit code stays 0.
    if (ct.ran) {
      Row("cyclictest latency", ct.latency,
          std::to_string(ct.latency.count) + " samples, " + std::to_string(ct.overMs) + " over 1 ms");
    } else {
      std::printf("  %-22s%s\n", "cyclictest latency", ct.error.c_str());
    }
    char avg[64];
    // These come from the scheduler's own statistics, not the recorded samples, so the count can
    // differ from n.
    std::snprintf(avg, sizeof(avg), "avg %.2f over %llu runs", run->avg * 1e6,
                  static_cast<unsigned long long>(run->count));
    Row("task run time", runTime, avg);
    std::printf("\n  Trigger latency runs from the timer's tick to the task's wake-up; cyclictest's from\n"
                "  its timer's expiry to its wake-up. On a virtual machine p99 and max mostly show the\n"
                "  host pausing the guest.\n");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "korvel_runtime_demo: %s\n"
                 "  The runtime needs real-time scheduling (SCHED_FIFO up to priority 99), CPU 1 and locked\n"
                 "  memory: run as root, or grant rtprio 99 and an unlimited memlock limit.\n",
                 e.what());
    return 1;
  }
}
