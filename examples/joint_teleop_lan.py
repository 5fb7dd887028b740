#!/usr/bin/env python3.8
"""Joint teleoperation of two simulated robots on one LAN.

Starts two simulated robots (korvel_sim_robot, loopback only), couples them
with korvelvyt.JointTeleopLAN -- Init, SyncPose, Start, Activate -- and lets
a simulated operator's hand move the leader for a while; the follower
tracks it. Then Stop, and a report:

  - tracking error: per sample, the largest joint difference between leader
    and follower (rad): p50, p90, max;
  - the 1 ms loop: trigger latency and step run time (us): p50, p90, max;
  - a CSV of the traces and, when a plotting interpreter is given, a plot.

A run whose loop halted (a robot that sent no state, ...) says so with the
cause the log gave, reports no figures and ends with status 1.

    python3.8 examples/joint_teleop_lan.py [--seconds 10] [--out DIR] [--plot-python /usr/bin/python3]

Needs real-time privileges (root, or rtprio 99 and unlimited memlock) for
the 1 ms loop, and should run inside a private network namespace
(scripts/demo.sh does both).
"""
import argparse
import csv
import os
import subprocess
import sys
import time

import korvelvyt
import korvelzum  # robot states are korvelzum objects

from korvel_halt import HaltLog, start_loop
from korvel_sim import SimRobots
from korvel_stats import percentile

LEADER = "Lyra7-PYDEMO1"
FOLLOWER = "Lyra7-PYDEMO2"
# The follower starts elsewhere so that SyncPose has work to do.
Q_LEADER = [0.0, 0.3, 0.0, 1.2, 0.0, 0.8, 0.0]
Q_FOLLOWER = [0.2, 0.1, -0.2, 1.0, 0.1, 0.6, 0.1]
# The operator's hand on the leader: (joint, amplitude rad, frequency Hz).
HAND = [(0, 0.35, 0.2), (1, 0.20, 0.3), (3, 0.25, 0.25)]
SAMPLE_PERIOD = 0.01  # s, Python-side sampling of the two robots


def summary(values):
    return percentile(values, 50), percentile(values, 90), max(values) if values else float("nan")


def run(seconds, out_dir, plot_python):
    with HaltLog() as log:
        return run_logged(seconds, out_dir, plot_python, log)


def run_logged(seconds, out_dir, plot_python, log):
    os.makedirs(out_dir, exist_ok=True)
    csv_path = os.path.join(out_dir, "joint_teleop_lan.csv")
    png_path = os.path.join(out_dir, "joint_teleop_lan.png")
    q_list = lambda q: ",".join("%g" % v for v in q)

    with SimRobots([LEADER, FOLLOWER], {LEADER: ["--q-init", q_list(Q_LEADER)],
                                        FOLLOWER: ["--q-init", q_list(Q_FOLLOWER)]}) as sim:
        ctrl = korvelvyt.JointTeleopLAN([(LEADER, FOLLOWER)], ["127.0.0.1"])
        ctrl.Init()
        ctrl.SyncPose(0)  # the follower moves to the leader's pose
        korvelvyt._record_cycles(ctrl, int(seconds * 1000) + 5000)
        if not start_loop(ctrl.Start):
            return 1
        ctrl.Activate(0, True)

        for joint, amp, hz in HAND:
            sim.command(LEADER, "hand_joint %d sine %g %g" % (joint, amp, hz))
        rows = []
        t0 = time.monotonic()
        next_t = t0
        halted_at = None
        while True:
            now = time.monotonic()
            if now - t0 >= seconds:
                break
            if ctrl.stopped(0):
                halted_at = now - t0
                break
            leader, follower = ctrl.robot_states(0)
            rows.append((now - t0, list(leader.link_position), list(follower.link_position)))
            next_t += SAMPLE_PERIOD
            time.sleep(max(0.0, next_t - time.monotonic()))
        sim.command(LEADER, "hand_joint off")
        faults = ctrl.fault(0)
        step_failures = korvelvyt._step_failures(ctrl)
        if halted_at is None and (ctrl.stopped(0) or step_failures):
            halted_at = time.monotonic() - t0
        ctrl.Stop()
        cycles = korvelvyt._recorded_cycles(ctrl, 0)
        stats = korvelvyt._loop_statistics(ctrl)
        del ctrl
    if halted_at is not None:
        return log.report("Joint teleoperation of pair [0]",
                          extra=" after %.1f s of %.1f s" % (halted_at, seconds))

    dof = len(rows[0][1])
    errors = [max(abs(a - b) for a, b in zip(ql, qf)) for _, ql, qf in rows]
    with open(csv_path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["t_s"] + ["leader_q%d" % j for j in range(dof)] +
                   ["follower_q%d" % j for j in range(dof)] + ["error_rad"])
        for (t, ql, qf), e in zip(rows, errors):
            w.writerow(["%.4f" % t] + ["%.6f" % v for v in ql] + ["%.6f" % v for v in qf] + ["%.6f" % e])

    latency = [c[0] for c in cycles]
    run_time = [c[1] for c in cycles]
    print()
    print("Joint teleoperation, %d joints, %.1f s of operator motion on the leader, %d samples"
          % (dof, seconds, len(rows)))
    print("  tracking error (largest joint difference, rad): p50 %.4f  p90 %.4f  max %.4f"
          % summary(errors))
    print("  1 ms loop, %d cycles recorded:" % len(cycles))
    print("    trigger latency (us): p50 %.1f  p90 %.1f  max %.1f" % summary(latency))
    print("    step run time   (us): p50 %.1f  p90 %.1f  max %.1f" % summary(run_time))
    for s in stats:
        print("    task %s: %d cycles, latency avg %.1f us, run time avg %.1f us"
              % (s["task_name"], s["count"], s["latency"][3] * 1e6, s["run_time"][3] * 1e6))
    print("  faults at the end (leader, follower): %s" % (faults,))
    print("  traces: %s" % csv_path)
    if plot_python:
        plot_script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plot_joint_teleop.py")
        rc = subprocess.call([plot_python, plot_script, csv_path, png_path])
        if rc == 0:
            print("  plot:   %s" % png_path)
        else:
            print("  plot failed (status %d)" % rc)
    return 0 if not any(faults) else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=10.0, help="operator motion time (default 10)")
    ap.add_argument("--out", default="joint_teleop_lan_out", help="folder for the CSV and the plot")
    ap.add_argument("--plot-python", default="", help="interpreter with matplotlib that draws the plot")
    a = ap.parse_args()
    return run(a.seconds, a.out, a.plot_python)


if __name__ == "__main__":
    sys.exit(main())
