#!/usr/bin/env python3.8
"""usage: halt_rate_bench.py [--minutes M] [--late-commands off|default] [--busy N] [--pairs LIST] [--stop-process MS]

Halts of healthy teleoperation pairs: how often pairs whose robots never
fail halt all the same, and why. Two TransparentCartesianTeleopLAN pairs and
one JointTeleopLAN pair (each robot in a simulator process of its own, each
pair its own controller, the product's 50 ms stale-sample bound: no test
seam) are brought up from Python as a user does, the operator's hand moves
every leader, and the pairs run for --minutes. A pair whose robots stop
receiving commands has halted: the log lines of the halt are kept, the pair
is brought up again (Stop, Init, Start, engage) and runs on.

Prints each halt as it comes (pair, kind, the halt line and the lines that
tell its cause: the controller's "halt cause" line, the robot client's
"stopped for" line), then, per kind, halts per minute of engaged pairs (the
time each pair was up and engaged, summed) and the host's load average.

Beside the pairs, one probe thread per CPU (pinned to it, SCHED_FIFO 99,
sleeping 1 ms at a time) notes every time it was kept from running for
15 ms or more. Nothing in this machine holds such a thread that long; on a
virtual machine its host does, by pausing a virtual CPU. Each halt is
counted apart when such a stall came in the 2.5 s before it was seen.

Kinds: "stale" (a robot "sent no state for <N> ms"), "late" (the robot's
late-command rule: "Timeliness failure counter has reached limit"), "other"
(another error line of the pair), "no line" (the commands stopped and no line
of the pair says why).

Needs real-time privileges and a private network namespace, like the tests:

    unshare -n sh -c 'ip link set lo up; python3.8 bench/vyt/halt_rate_bench.py --minutes 3 --busy 8'

Options:
  --minutes M        engaged time to run (default 3)
  --late-commands K  the simulated robots' late-command rule: "default" (the
                     robot's own: 20 missed slots of 2000) or "off" (never
                     flags; only the controller's own halts remain)
                     (default: default)
  --busy N           start N busy loops of ordinary priority beside the run,
                     stopped at its end (default 0)
  --pairs LIST       comma-separated: transparent, transparent2, joint
                     (default: all three)
  --stop-process MS  every 3 s this process (the controllers' process) is
                     stopped for MS ms (SIGSTOP, then SIGCONT from a helper
                     process), as a debugger or the host holds a program;
                     halts within 1.5 s after a stop are counted apart
                     (default 0: never)
"""
import os
import signal
import subprocess
import sys
import time

from bench_paths import usage_parser  # also puts the test helpers, examples and module on the path



def command_counts(pair):
    return {r.serial: int(r.status()["commands"]) for r in pair.robots.values()}


def say(text):
    """Progress goes to standard error: standard output is the library's
    log while the run lasts (fault_harness.LogCapture)."""
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


# A probe of one CPU: prints "<CLOCK_MONOTONIC s> <cpu> <ms>" for every 1 ms
# sleep that took 15 ms or more, until it is killed.
PROBE = """
import os, sys, time
cpu = int(sys.argv[1])
os.sched_setaffinity(0, {cpu})
os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(99))
while True:
    t = time.monotonic()
    time.sleep(0.001)
    dt = time.monotonic() - t
    if dt >= 0.015:
        sys.stdout.write("%.3f %d %.1f\\n" % (t, cpu, dt * 1000.0))
        sys.stdout.flush()
"""


def start_probes():
    return [subprocess.Popen([sys.executable, "-c", PROBE, str(c)], stdout=subprocess.PIPE,
                             universal_newlines=True) for c in sorted(os.sched_getaffinity(0))]


def stop_probes(probes):
    stalls = []
    for p in probes:
        p.kill()
        out, _ = p.communicate()
        for line in out.splitlines():
            t, cpu, ms = line.split()
            stalls.append((float(t), int(cpu), float(ms)))
    return sorted(stalls)


def kind_of(lines):
    if any("sent no state for" in x for x in lines):
        return "stale"
    if any("Timeliness failure counter has reached limit" in x for x in lines):
        return "late"
    if any("error" in x for x in lines):
        return "other"
    return "no line"


def main():
    ap = usage_parser(__doc__)
    ap.add_argument("--minutes", type=float, default=3.0)
    ap.add_argument("--late-commands", default="default")
    ap.add_argument("--busy", type=int, default=0)
    ap.add_argument("--pairs", default="transparent,transparent2,joint")
    ap.add_argument("--stop-process", type=float, default=0.0)
    args = ap.parse_args()

    import faulthandler
    import fault_harness as fh
    faulthandler.cancel_dump_traceback_later()  # the harness's guard against a hung test suite
    fh.TEST_STALE_BOUND_MS = 50.0  # the controllers' own bound: no test seam
    if not fh.rt_privileged():
        sys.exit("needs real-time privileges (root, or rtprio 99 and unlimited memlock)")
    extra = [] if args.late_commands == "off" else ["--late-commands", "20"]

    class Transparent(fh.LanTransparentPair):
        def __init__(self, code):
            fh.PairUnderTest.__init__(self, code)
            self.robots = {"leader": fh.Robot(fh.serial(code, "L"), extra_args=extra),
                           "follower": fh.Robot(fh.serial(code, "F"), extra_args=extra)}

    class Joint(fh.LanJointPair):
        def __init__(self, code):
            fh.PairUnderTest.__init__(self, code)
            self.robots = {"leader": fh.Robot(fh.serial(code, "L"), fh.Q_LEADER, extra),
                           "follower": fh.Robot(fh.serial(code, "F"), fh.Q_FOLLOWER, extra)}

    makers = {"transparent": lambda: Transparent("HT1"), "transparent2": lambda: Transparent("HT2"),
              "joint": lambda: Joint("HJ1")}
    names = [n.strip() for n in args.pairs.split(",") if n.strip()]
    for n in names:
        if n not in makers:
            ap.error("unknown pair %r" % n)

    # SIGTERM ends the run as Ctrl-C does: the busy loops and the simulators go too.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(args.busy)]
    probes = start_probes()
    logs = fh.LogCapture(echo=False)
    pairs = {}
    halts = []          # (name, kind, lines)
    failed_bring_ups = 0
    loads = []
    stops = []          # monotonic time of each SIGCONT
    try:
        for n in names:
            pair = makers[n]()
            pair.logs = logs
            pair.build()
            pairs[n] = pair
        up_since = {}
        engaged_s = {n: 0.0 for n in names}
        counts = {}
        for n, pair in pairs.items():
            pair.bring_up()
            pair.hand_on()
            up_since[n] = time.monotonic()
            counts[n] = command_counts(pair)
        seen = {n: len(logs.snapshot()) for n in names}
        t_start = time.monotonic()
        target_s = args.minutes * 60.0
        say("engaged: %s; robots' late-command rule: %s; %d busy loops" % (
            ", ".join("%s (%s)" % (n, p.name) for n, p in pairs.items()), args.late_commands, args.busy))
        while sum(engaged_s.values()) + sum(time.monotonic() - t for t in up_since.values()) < target_s * len(names):
            time.sleep(0.5)
            loads.append(os.getloadavg()[0])
            if args.stop_process > 0 and time.monotonic() - (stops[-1] if stops else t_start) >= 3.0:
                # The helper stops this process and resumes it, at real-time
                # priority and from one interpreter: a shell's "sleep", a
                # program of its own started on a busy host, stretches a
                # 100 ms stop to most of a second.
                helper = subprocess.Popen(["chrt", "-f", "90", sys.executable, "-c",
                                           "import os, signal, sys, time; t = time.monotonic(); "
                                           "os.kill(%d, signal.SIGSTOP); time.sleep(%.3f); os.kill(%d, signal.SIGCONT); "
                                           "sys.stderr.write('stopped for %%.1f ms\\n' %% ((time.monotonic() - t) * 1000))"
                                           % (os.getpid(), args.stop_process / 1000.0, os.getpid())])
                helper.wait()
                stops.append(time.monotonic())
                time.sleep(0.2)
                for n, pair in pairs.items():
                    counts[n] = command_counts(pair)
                continue
            for n, pair in pairs.items():
                now_counts = command_counts(pair)
                moving = all(now_counts[s] - counts[n][s] >= 100 for s in now_counts)
                counts[n] = now_counts
                if moving:
                    continue
                t_halt = time.monotonic()
                time.sleep(0.3)  # the halt's lines; and a halted pair streams nothing more
                after = command_counts(pair)
                if any(after[s] - now_counts[s] >= 20 for s in after):
                    counts[n] = after  # slowed down by the host, not halted
                    continue
                engaged_s[n] += t_halt - up_since[n]
                snap = logs.snapshot()
                # The robot client names a robot by its topic suffix ("-" as "_").
                serials = [r.serial for r in pair.robots.values()]
                serials += [x.replace("-", "_") for x in serials]
                # The lines since this pair was brought up that name its
                # robots, or (the late-command lines name none) its class.
                tag = "[korvel::vyt::%s]" % pair.name
                lines = [x for _, x in snap[seen[n]:] if any(s in x for s in serials) or
                         (tag in x and ("error" in x or "warning" in x)) or
                         ("[korvel::zum::Robot] Timeliness failure counter has reached limit" in x and
                          pair.name == "JointTeleopLAN")]
                kind = kind_of(lines)
                if stops and t_halt - stops[-1] < 1.5:
                    kind = "after stop: " + kind
                halts.append((n, kind, lines, t_halt))
                say("halt %d: %s, %s, after %.1f s engaged" % (len(halts), n, kind, t_halt - up_since[n]))
                for x in lines[:6]:
                    say("    " + x)
                pair.hand_off()
                for attempt in range(4):
                    try:
                        pair.recover()
                        break
                    except Exception as e:  # noqa: BLE001  (a halt during the bring-up: once more)
                        failed_bring_ups += 1
                        say("    bring-up failed (%s), once more" % e)
                pair.hand_on()
                up_since[n] = time.monotonic()
                counts[n] = command_counts(pair)
                seen[n] = len(logs.snapshot())
        for n in names:
            engaged_s[n] += time.monotonic() - up_since[n]
        wall_s = time.monotonic() - t_start
    finally:
        for pair in pairs.values():
            try:
                pair.hand_off()
                pair.stop_quietly()
            except Exception:  # noqa: BLE001
                pass
            pair.close()
            for r in pair.robots.values():
                r.close()
        logs.close()
        for b in busy:
            b.send_signal(signal.SIGKILL)
            b.wait()
        stalls = stop_probes(probes)

    minutes = sum(engaged_s.values()) / 60.0
    print()
    print("Halts of healthy pairs over %.1f engaged pair-minutes (%s; late-command rule %s; %d busy loops; "
          "load average p50 %.1f, max %.1f):" % (
              minutes, ", ".join(names), args.late_commands, args.busy,
              sorted(loads)[len(loads) // 2] if loads else 0.0, max(loads) if loads else 0.0))
    if stops:
        print("process stopped %d times for %.0f ms; halts within 1.5 s after a stop: %d" % (
            len(stops), args.stop_process, sum(1 for h in halts if h[1].startswith("after stop"))))
    print("%-20s %8s %18s %18s" % ("kind", "halts", "per pair-minute", "per minute (all)"))
    kinds = ["stale", "late", "other", "no line"]
    if stops:
        kinds += ["after stop: " + k for k in kinds]
    for kind in kinds + ["all"]:
        k = sum(1 for h in halts if kind in ("all", h[1]))
        print("%-20s %8d %18.2f %18.2f" % (kind, k, k / minutes if minutes > 0 else 0.0,
                                          k / (wall_s / 60.0) if wall_s > 0 else 0.0))
    for n in names:
        k = sum(1 for h in halts if h[0] == n)
        print("  %-12s %d halts over %.1f min" % (n, k, engaged_s[n] / 60.0))
    run = [x for x in stalls if t_start <= x[0] <= t_start + wall_s]
    print("host stalls (a pinned SCHED_FIFO 99 probe held 15 ms or more): %d in %.1f min, %d of 20 ms or more, "
          "%d of 50 ms or more, longest %.1f ms" % (
              len(run), wall_s / 60.0, sum(1 for x in run if x[2] >= 20.0), sum(1 for x in run if x[2] >= 50.0),
              max((x[2] for x in run), default=0.0)))
    after_stall = [h for h in halts if any(h[3] - 2.5 <= x[0] <= h[3] for x in stalls)]
    print("halts with a host stall in the 2.5 s before them: %d of %d (by kind: %s)" % (
        len(after_stall), len(halts),
        ", ".join("%s %d/%d" % (k, sum(1 for h in after_stall if h[1] == k), sum(1 for h in halts if h[1] == k))
                  for k in sorted(set(h[1] for h in halts)))))
    if failed_bring_ups:
        print("bring-ups that failed and were repeated: %d" % failed_bring_ups)
    return 0


if __name__ == "__main__":
    sys.exit(main())
