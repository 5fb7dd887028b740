#!/usr/bin/env python3.8
"""usage: fault_reaction_bench.py [--runs N] [--controllers LIST] [--lost leader|follower] [--window S]

Reaction of a teleoperation pair to a robot that disappears: the time from
the lost robot's last state sample to the last command that reaches the
other robot of the pair (the pair's halt), and to the log line that names
the lost robot.

Each run builds a fresh pair of simulated robots, each in a simulator
process of its own, brings it up from Python as a user does (Init,
SyncPose where the class has it, Start, Activate/Engage), lets an operator's
hand move the leader for a second, starts the surviving robot's
command-arrival log ("arrivals start"), kills the lost robot's simulator
(SIGKILL; no state sample leaves it afterwards, so the kill time bounds its
last sample from above) and reads the arrival log after --window seconds.
A pair that never halts shows as "no halt" (its commands reach the robot
until the window ends).

Prints, per controller: the reaction to the halt and to the log line, p50
and max over the runs (ms), and how many runs halted. Needs real-time
privileges and a private network namespace, like the tests:

    unshare -n sh -c 'ip link set lo up; python3.8 bench/vyt/fault_reaction_bench.py --runs 20'

Options:
  --runs N           runs per controller (default 20)
  --controllers L    comma-separated: joint, cartesian, transparent, device
                     (default joint,transparent)
  --lost ROLE        the robot that is killed: leader (default) or follower
                     (device: robot0 or robot1)
  --window S         how long the surviving robot's commands are logged after
                     the kill (default 1.5)
"""
import os
import sys
import tempfile
import time

from bench_paths import usage_parser  # also puts the test helpers, examples and module on the path

from korvel_stats import percentile  # noqa: E402  (examples/ helper)



def pair_streams(pair, span=0.3):
    """Both robots got commands in the last `span` s."""
    before = {r.serial: int(r.status()["commands"]) for r in pair.robots.values()}
    time.sleep(span)
    return all(int(r.status()["commands"]) - before[r.serial] >= 50 for r in pair.robots.values())


def one_run(fh, make_pair, lost, window, index):
    pair = make_pair(index)
    logs = fh.LogCapture(echo=False)
    try:
        pair.logs = logs
        pair.build()
        victim = pair.robots[lost]
        survivor = next(r for role, r in pair.robots.items() if role != lost)
        for attempt in range(4):
            wall_up = time.time()
            if attempt == 0:
                pair.bring_up()
            else:
                pair.hand_off()
                pair.recover()
            pair.hand_on()
            time.sleep(1.0)
            survivor.command("arrivals start %d" % int((window + 5.0) * 1000))
            if pair_streams(pair):
                break
        else:
            # This VM's host stalls single vCPUs for tens of ms; a stalled
            # simulator halts the pair as a lost robot does. Not measured.
            return None
        wall_kill = time.time()
        t_kill = victim.kill()
        time.sleep(window)
        path = tempfile.mktemp(prefix="korvel_arrivals_")
        survivor.command("arrivals dump %s" % path)
        with open(path) as f:
            arrivals = [int(line.split()[1]) for line in f if line.strip()]
        os.unlink(path)
        last_ns = max(arrivals) if arrivals else None
        halt_ms = None if last_ns is None else (last_ns / 1e9 - t_kill) * 1000.0
        after = sum(1 for a in arrivals if a / 1e9 > t_kill)
        halted = halt_ms is not None and halt_ms < (window - 0.2) * 1000.0
        early = [x for _, x in logs.errors_naming("") if wall_up <= (fh.log_wall_time(x) or 0.0) < wall_kill - 0.002]
        if halt_ms is None or halt_ms < 0 or early:
            return None  # the pair halted on its own just before the kill (busy host)
        logged_ms = None
        for _, line in logs.errors_naming(victim.serial):
            t = fh.log_wall_time(line)
            if t is not None:
                logged_ms = (t - wall_kill) * 1000.0
                break
        return halted, halt_ms, logged_ms, after
    finally:
        pair.hand_off()
        pair.close()
        for r in pair.robots.values():
            r.close()
        logs.close()


def main():
    ap = usage_parser(__doc__)
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--controllers", default="joint,transparent")
    ap.add_argument("--lost", default="leader")
    ap.add_argument("--window", type=float, default=1.5)
    args = ap.parse_args()

    import fault_harness as fh
    fh.TEST_STALE_BOUND_MS = 50.0  # the controllers' own bound: no test seam
    makers = {
        "joint": lambda i: fh.LanJointPair("RJ%d" % i),
        "cartesian": lambda i: fh.LanCartesianPair("RC%d" % i),
        "transparent": lambda i: fh.LanTransparentPair("RT%d" % i),
        "device": lambda i: fh.DevicePair("RD%d" % i),
    }
    names = [n.strip() for n in args.controllers.split(",") if n.strip()]
    for n in names:
        if n not in makers:
            ap.error("unknown controller %r" % n)
    if not fh.rt_privileged():
        sys.exit("needs real-time privileges (root, or rtprio 99 and unlimited memlock)")

    results = {}
    for n in names:
        lost = args.lost
        if n == "device" and lost in ("leader", "follower"):
            lost = "robot0" if lost == "leader" else "robot1"
        rows = []
        i = 0
        skipped = 0
        while len(rows) < args.runs and skipped < args.runs:
            result = one_run(fh, makers[n], lost, args.window, i)
            i += 1
            if result is None:
                skipped += 1
                print("%-12s run %2d: the pair halted on its own before the kill (busy host), not counted"
                      % (n, i - 1), flush=True)
                continue
            halted, halt_ms, logged_ms, after = result
            rows.append((halted, halt_ms, logged_ms, after))
            print("%-12s run %2d: %s, last command %s ms after the kill (%d commands after it), logged %s ms"
                  % (n, i - 1, "halted" if halted else "NO HALT",
                     "-" if halt_ms is None else "%.1f" % halt_ms, after,
                     "-" if logged_ms is None else "%.0f" % logged_ms), flush=True)
        results[n] = (lost, rows)

    print()
    print("Reaction to a killed robot (kill = the lost robot's last state sample), over %d runs each:" % args.runs)
    print("%-12s %-9s %8s %14s %14s %16s" % ("controller", "lost", "halted", "halt p50 (ms)", "halt max (ms)",
                                           "log p50/max (ms)"))
    for n in names:
        lost, rows = results[n]
        halts = [r[1] for r in rows if r[0]]
        logs = [r[2] for r in rows if r[2] is not None]
        print("%-12s %-9s %5d/%-3d %14s %14s %16s" % (
            n, lost, len(halts), len(rows),
            "%.1f" % percentile(halts, 50) if halts else "no halt",
            "%.1f" % max(halts) if halts else "-",
            "%.0f/%.0f" % (percentile(logs, 50), max(logs)) if logs else "not logged"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
