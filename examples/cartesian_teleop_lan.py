#!/usr/bin/env python3.8
"""Cartesian teleoperation of two simulated robots on one LAN.

Starts two simulated robots (korvel_sim_robot, loopback only), couples them
in Cartesian space with korvelvyt.CartesianTeleopLAN -- Init, SyncPose (both
robots to one pose, given as position and quaternion), Start, Activate --
and lets a simulated operator's hand move the first robot's TCP along a
slow figure in space; the second robot's TCP follows. Then Stop, and a
report:

  - tracking error: per sample, the distance between the two TCPs (mm):
    p50, p90, max;
  - a CSV of both TCP paths.

A run whose loop halted (a robot that sent no state, ...) says so with the
cause the log gave, reports no figures and ends with status 1.

    python3.8 examples/cartesian_teleop_lan.py [--seconds 10] [--out DIR]

Needs real-time privileges (root, or rtprio 99 and unlimited memlock) for
the 1 ms loop, and should run inside a private network namespace.
"""
import argparse
import csv
import math
import os
import sys
import time

import korvelvyt
import korvelzum  # noqa: F401  robot states are korvelzum objects

from korvel_halt import HaltLog, start_loop
from korvel_sim import SimRobots
from korvel_stats import percentile

FIRST = "Lyra7-PYCART1"
SECOND = "Lyra7-PYCART2"
# The second robot starts elsewhere so that SyncPose has work to do.
Q_FIRST = "0.0,0.3,0.0,1.2,0.0,0.8,0.0"
Q_SECOND = "0.2,0.1,-0.2,1.0,0.1,0.6,0.1"
SAMPLE_PERIOD = 0.01  # s


def run(seconds, out_dir):
    with HaltLog() as log:
        return run_logged(seconds, out_dir, log)


def run_logged(seconds, out_dir, log):
    os.makedirs(out_dir, exist_ok=True)
    csv_path = os.path.join(out_dir, "cartesian_teleop_lan.csv")
    with SimRobots([FIRST, SECOND], {FIRST: ["--q-init", Q_FIRST], SECOND: ["--q-init", Q_SECOND]}) as sim:
        ctrl = korvelvyt.CartesianTeleopLAN([(FIRST, SECOND)], ["127.0.0.1"])
        ctrl.instances(0)  # imports korvelzum, so that robot_states works
        ctrl.Init()
        # Both robots to the first robot's pose, turned 20 degrees about the
        # world z axis: (x, y, z, qw, qx, qy, qz).
        p = list(ctrl.robot_states(0)[0].tcp_pose)
        h = math.radians(20.0) / 2.0
        qz = [math.cos(h), 0.0, 0.0, math.sin(h)]
        q = [qz[0] * p[3] - qz[3] * p[6], qz[0] * p[4] - qz[3] * p[5],
             qz[0] * p[5] + qz[3] * p[4], qz[0] * p[6] + qz[3] * p[3]]
        ctrl.SyncPose(0, p[:3] + q)
        if not start_loop(ctrl.Start):
            return 1
        ctrl.SetCartesianImpedance(0, [0.3, 0.3, 0.3, 0.02, 0.02, 0.02])
        ctrl.Activate(0, True)
        # The operator's hand: a slow Lissajous figure of a few centimetres.
        sim.command(FIRST, "hand_cart sine 0.04 0.03 0.02 0.25")
        rows = []
        t0 = time.monotonic()
        next_t = t0
        halted_at = None
        while time.monotonic() - t0 < seconds:
            if ctrl.stopped(0):
                halted_at = time.monotonic() - t0
                break
            a, b = ctrl.robot_states(0)
            rows.append((time.monotonic() - t0, list(a.tcp_pose)[:3], list(b.tcp_pose)[:3]))
            next_t += SAMPLE_PERIOD
            time.sleep(max(0.0, next_t - time.monotonic()))
        sim.command(FIRST, "hand_cart off")
        faults = ctrl.fault(0)
        if halted_at is None and ctrl.stopped(0):
            halted_at = time.monotonic() - t0
        ctrl.Stop()
        del ctrl
    if halted_at is not None:
        return log.report("Cartesian teleoperation of pair [0]",
                          extra=" after %.1f s of %.1f s" % (halted_at, seconds))

    errors = [1000.0 * math.sqrt(sum((x - y) ** 2 for x, y in zip(a, b))) for _, a, b in rows]
    with open(csv_path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["t_s", "first_x", "first_y", "first_z", "second_x", "second_y", "second_z", "error_mm"])
        for (t, a, b), e in zip(rows, errors):
            w.writerow(["%.4f" % t] + ["%.6f" % v for v in a] + ["%.6f" % v for v in b] + ["%.3f" % e])
    travel = 1000.0 * max(math.sqrt(sum((x - y) ** 2 for x, y in zip(a, rows[0][1]))) for _, a, _ in rows)
    print()
    print("Cartesian teleoperation, %.1f s of operator motion on the first robot (up to %.0f mm), "
          "%d samples" % (seconds, travel, len(rows)))
    print("  tracking error (distance between the TCPs, mm): p50 %.2f  p90 %.2f  max %.2f"
          % (percentile(errors, 50), percentile(errors, 90), max(errors)))
    print("  faults at the end (first, second): %s" % (faults,))
    print("  paths: %s" % csv_path)
    return 0 if not any(faults) else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=10.0, help="operator motion time (default 10)")
    ap.add_argument("--out", default="cartesian_teleop_lan_out", help="folder for the CSV")
    a = ap.parse_args()
    return run(a.seconds, a.out)


if __name__ == "__main__":
    sys.exit(main())
