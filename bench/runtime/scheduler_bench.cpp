// Scheduler benchmark: a 1 ms scheduler task at the controllers' priority and
// cyclictest at the same priority on the same CPU, in one command.
//
//   korvel_bench_scheduler [seconds=30] [--mode concurrent|sequential] [--cpu N]
//
// The task is set up exactly as the scheduler facade sets up a controller's
// task (timer thread at the highest SCHED_FIFO priority on CPU 1, base period
// 1 ms, task at the highest priority minus one), but on the scheduler itself,
// so that the timer grid is visible and each cycle can also be measured from
// its grid point, which is what cyclictest measures.
//
// Concurrent or back-to-back? This VM's host takes the vCPU away for tens of
// milliseconds at unpredictable times, and how often it does so drifts from
// one half-minute to the next. Run back to back, the two measurements see
// different host weather, which moves p99 and max by large factors and even
// p90 visibly. Run concurrently, both see the same pauses; the price is that
// two threads of equal priority on one CPU occasionally wake within a few
// microseconds of each other and one waits for the other, which touches the
// far tail only (a wake-up costs a few microseconds of a 1000 us period).
// Concurrent is therefore the default; --mode sequential runs the scheduler
// first and cyclictest after it, for comparison.
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "bench/common/bench_options.h"
#include "bench/runtime/latency_probe.h"
#include "runtime/base/qel_state.h"
#include "runtime/scheduler/qel_scheduler.h"
#include "runtime/scheduler/scheduler_timer.h"

namespace {

using korvel::scheduler::QelScheduler;
using korvel::scheduler::SchedulerTask;
using korvel::scheduler::SchedulerTimerInternal;
using namespace korvel_bench;

void PrintRow(const char* label, const Percentiles& p, const char* extra = "") {
  std::printf("  %-30s%s%s%s%s %9zu%s\n", label, Cell(p.p50).c_str(), Cell(p.p90).c_str(), Cell(p.p99).c_str(),
              Cell(p.max, 9).c_str(), p.count, extra);
}

void PrintRatio(const char* label, const Percentiles& a, const Percentiles& b) {
  std::printf("  %-30s%s%s%s%s\n", label, Ratio(a.p50, b.p50).c_str(), Ratio(a.p90, b.p90).c_str(),
              Ratio(a.p99, b.p99).c_str(), Ratio(a.max, b.max, 9).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  bool concurrent = true;
  int cpu = DefaultTaskCpu();
  std::string mode = "concurrent";
  korvel_bench::Options opts("korvel_bench_scheduler",
                             "A 1 ms scheduler task at the controllers' priority beside cyclictest at the same\n"
                             "priority and CPU. Needs real-time privileges.");
  opts.Value("--mode", "concurrent|sequential", "both at once (default) or one after the other", &mode)
      .Value("--cpu", "N", "CPU of the task, -1 unpinned", &cpu)
      .Positional("SECONDS", "length of each measurement (default 30)", &seconds);
  if (auto rc = opts.Parse(argc, argv)) return *rc;
  if (mode != "concurrent" && mode != "sequential") {
    std::fprintf(stderr, "korvel_bench_scheduler: --mode is concurrent or sequential\n");
    opts.PrintUsage(stderr);
    return 2;
  }
  concurrent = mode == "concurrent";
  if (seconds <= 0) {
    std::fprintf(stderr, "korvel_bench_scheduler: SECONDS must be positive\n");
    opts.PrintUsage(stderr);
    return 2;
  }
  const int fifoMax = ::sched_get_priority_max(SCHED_FIFO);
  const int taskPriority = fifoMax - 1;  // the controllers' priority
  const int cyclicCpu = cpu >= 0 ? cpu : 1;

  std::printf("korvel_bench_scheduler: %d s, %s\n", seconds,
              concurrent ? "scheduler and cyclictest concurrently" : "scheduler, then cyclictest (back to back)");
  std::printf("  scheduler: 1 ms task at SCHED_FIFO %d, %s; timer thread at SCHED_FIFO %d on CPU 1\n", taskPriority,
              cpu >= 0 ? ("pinned to CPU " + std::to_string(cpu)).c_str() : "unpinned", fifoMax);
  std::fflush(stdout);

  CycleSamples samples(static_cast<std::size_t>(seconds + 20) * 1000);
  QelScheduler sched;
  QelScheduler::Attr timerAttr;
  timerAttr.priority = fifoMax;
  timerAttr.cpuAffinity = 1;
  if (!_IsQelOk(sched.init(timerAttr, 1))) {
    std::printf("error: the timer thread could not start at SCHED_FIFO %d on CPU 1 with locked memory.\n"
                "       Run as root, or grant real-time scheduling and memory locking (rtprio 99, memlock unlimited).\n",
                fifoMax);
    return 1;
  }
  const korvel::scheduler::SchedTaskLatency* lat = nullptr;
  const korvel::base::PeriodStat* run = nullptr;
  std::shared_ptr<SchedulerTask> task = sched.addTask(
      [&] { samples.record(lat->latency, lat->triggerTime, lat->wakeTime, run->cur); }, "StepTeleop", 1u,
      taskPriority, cpu);
  lat = &task->latencyStat();
  run = &task->timeCostStat();
  if (!_IsQelOk(sched.start())) {
    std::printf("error: the task could not start at SCHED_FIFO %d%s.\n", taskPriority,
                cpu >= 0 ? (" on CPU " + std::to_string(cpu)).c_str() : "");
    return 1;
  }

  Cyclictest cyclic;
  std::unique_ptr<DmaLatencyGuard> dma;
  if (concurrent) {
    samples.recording.store(true);
    if (!cyclic.start(taskPriority, cyclicCpu, seconds)) std::printf("  note: %s\n", cyclic.finish().error.c_str());
  } else {
    dma.reset(new DmaLatencyGuard);
    samples.recording.store(true);
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // End on a cycle in step with the grid, not in the middle of a catch-up.
  for (int i = 0; i < 2000 && samples.steadyRun.load() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  samples.recording.store(false);
  sched.stop();
  const double origin = std::dynamic_pointer_cast<const SchedulerTimerInternal>(sched.timer())->gridOrigin();
  const korvel::base::PeriodStat runStat = task->timeCostStat();
  sched.uninit();
  dma.reset();

  CyclictestResult ct;
  if (concurrent) {
    ct = cyclic.finish();
  } else if (cyclic.start(taskPriority, cyclicCpu, seconds)) {
    ct = cyclic.finish();
  } else {
    ct = cyclic.finish();
  }

  const std::size_t n = samples.size.load();
  const Percentiles tick = ComputePercentiles(ScaledCopy(samples.triggerLatency, n, 1e6));
  const GridAnalysis grid = AnalyseGrid(samples, origin, 1e-3);
  const Percentiles deadline = ComputePercentiles(ScaledCopy(grid.deadlineLatency, n, 1e6));
  std::vector<double> runTimes = n > 1 ? std::vector<double>(samples.prevRunTime.begin() + 1,
                                                             samples.prevRunTime.begin() + static_cast<long>(n))
                                       : std::vector<double>();
  for (double& x : runTimes) x *= 1e6;
  const Percentiles runP = ComputePercentiles(runTimes);

  std::printf("  cyclictest: %s\n\n", ct.command.empty() ? "(not run)" : ct.command.c_str());
  std::printf("trigger latency [us]                 p50     p90     p99       max   samples\n");
  PrintRow("scheduler, tick -> wake", tick, "   (the task's latency statistics)");
  PrintRow("scheduler, grid point -> wake", deadline, "   (what cyclictest measures)");
  if (ct.ran) {
    PrintRow("cyclictest", ct.latency);
    PrintRatio("ratio tick->wake / cyclictest", tick, ct.latency);
    PrintRatio("ratio grid->wake / cyclictest", deadline, ct.latency);
  } else {
    std::printf("  cyclictest: %s\n", ct.error.c_str());
  }
  std::printf("\ntask run time [us]                   p50     p90     p99       max   samples\n");
  PrintRow("StepTeleop", runP);
  std::printf("  (min %.2f, avg %.2f, max %.2f us over %llu runs)\n", runStat.min * 1e6, runStat.avg * 1e6,
              runStat.max * 1e6, static_cast<unsigned long long>(runStat.count));
  std::printf("\nlate by more than one period (1 ms):\n");
  std::printf("  scheduler   %zu of %zu cycles (%.2f %%), counted from each cycle's grid point\n",
              grid.lateByMoreThanOnePeriod, n, n ? 100.0 * grid.lateByMoreThanOnePeriod / n : 0.0);
  if (ct.ran) {
    std::printf("  cyclictest  %llu of %zu samples (%.2f %%); cyclictest skips the periods it missed\n",
                static_cast<unsigned long long>(ct.overMs), ct.latency.count,
                ct.latency.count ? 100.0 * ct.overMs / ct.latency.count : 0.0);
  }
  if (grid.ok) {
    std::printf("\ntriggers counted %llu, periods elapsed %llu: %s\n",
                static_cast<unsigned long long>(grid.triggersCounted),
                static_cast<unsigned long long>(grid.periodsElapsed),
                grid.triggersCounted == grid.periodsElapsed ? "no tick lost (late ticks were caught up)"
                                                            : "MISMATCH");
  } else {
    std::printf("\ntriggers counted vs periods elapsed: not enough cycles in step with the grid to tell\n");
  }
  if (ct.ran) {
    const bool p50ok = tick.p50 <= 1.2 * ct.latency.p50, p90ok = tick.p90 <= 1.2 * ct.latency.p90;
    std::printf("goal (tick->wake p50 and p90 at most 1.2 x cyclictest): %s\n", p50ok && p90ok ? "met" : "NOT met");
  }
  return 0;
}
