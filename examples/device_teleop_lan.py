#!/usr/bin/env python3.8
"""Device teleoperation of a simulated robot: a circle drawn from Python.

Starts one simulated robot (korvel_sim_robot, loopback only) and drives it
with korvelvyt.DeviceTeleopLAN: Init, Start with one MotionControlCmds
record, then a Python loop writes the record at 100 Hz -- a TCP circle in
the robot's y-z plane around its starting point, with the circle's velocity
as feed-forward -- while sampling where the TCP actually is. Then Stop, and
a report:

  - path error: per sample, the distance between the commanded point and the
    reached TCP (mm): p50, p90, max (the reached path lags the commanded one
    by the robot's impedance and the loop);
  - a CSV of both paths and, when a plotting interpreter is given, a plot of
    commanded against reached path.

A run whose loop halted (a robot that sent no state, ...) says so with the
cause the log gave, reports no figures and ends with status 1.

    python3.8 examples/device_teleop_lan.py [--seconds 8] [--radius 0.05] [--period 4]
                                            [--out DIR] [--plot-python /usr/bin/python3]

Needs real-time privileges (root, or rtprio 99 and unlimited memlock) for
the 1 ms loop, and should run inside a private network namespace.
"""
import argparse
import csv
import math
import os
import subprocess
import sys
import time

import korvelvyt
import korvelzum  # noqa: F401  robot states are korvelzum objects

from korvel_halt import HaltLog, start_loop
from korvel_sim import SimRobots
from korvel_stats import percentile

ROBOT = "Lyra7-PYDEVICE1"
WRITE_PERIOD = 0.01  # s: the record is written at 100 Hz


def circle(center, radius, period, t):
    """Point and velocity on the circle in the y-z plane through `center`,
    starting at the center (the first quarter ramps the radius up)."""
    w = 2.0 * math.pi / period
    ramp = min(1.0, t / (period / 4.0))
    r = radius * ramp
    dr = radius / (period / 4.0) if ramp < 1.0 else 0.0
    y = center[1] + r * math.sin(w * t)
    z = center[2] + r * (1.0 - math.cos(w * t))
    vy = dr * math.sin(w * t) + r * w * math.cos(w * t)
    vz = dr * (1.0 - math.cos(w * t)) + r * w * math.sin(w * t)
    return [center[0], y, z], [0.0, vy, vz]


def run(seconds, radius, period, out_dir, plot_python):
    with HaltLog() as log:
        return run_logged(seconds, radius, period, out_dir, plot_python, log)


def run_logged(seconds, radius, period, out_dir, plot_python, log):
    os.makedirs(out_dir, exist_ok=True)
    csv_path = os.path.join(out_dir, "device_teleop_lan.csv")
    png_path = os.path.join(out_dir, "device_teleop_lan.png")

    with SimRobots([ROBOT]):
        ctrl = korvelvyt.DeviceTeleopLAN([ROBOT], ["127.0.0.1"])
        ctrl.Init()
        start = list(ctrl.robot_states(0).tcp_pose)
        record = korvelvyt.MotionControlCmds()
        # The record must hold a valid pose before Start: a record that was
        # never written (all zeros) would halt the loop at once.
        record.write(start, [0.0] * 6, [0.0] * 6)
        if not start_loop(ctrl.Start, [record]):
            return 1

        rows = []
        t0 = time.monotonic()
        next_t = t0
        halted_at = None
        while True:
            t = time.monotonic() - t0
            if t >= seconds:
                break
            if ctrl.stopped(0):
                halted_at = t
                break
            point, velocity = circle(start, radius, period, t)
            record.write(point + start[3:], velocity + [0.0, 0.0, 0.0], [0.0] * 6)
            reached = list(ctrl.robot_states(0).tcp_pose)
            rows.append((t, point, reached[:3]))
            next_t += WRITE_PERIOD
            time.sleep(max(0.0, next_t - time.monotonic()))
        if halted_at is None:
            # Back to the start, then stop.
            record.write(start, [0.0] * 6, [0.0] * 6)
            time.sleep(1.0)
            if ctrl.stopped(0):
                halted_at = time.monotonic() - t0
        fault = ctrl.fault(0)
        ctrl.Stop()
        del ctrl
    if halted_at is not None:
        return log.report("Device teleoperation of robot [0]",
                          extra=" after %.1f s of %.1f s" % (halted_at, seconds))

    errors = [1000.0 * math.sqrt(sum((a - b) ** 2 for a, b in zip(p, r))) for _, p, r in rows]
    with open(csv_path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["t_s", "cmd_x", "cmd_y", "cmd_z", "tcp_x", "tcp_y", "tcp_z", "error_mm"])
        for (t, p, r), e in zip(rows, errors):
            w.writerow(["%.4f" % t] + ["%.6f" % v for v in p] + ["%.6f" % v for v in r] + ["%.3f" % e])
    print()
    print("Device teleoperation: circle of radius %.0f mm, period %.1f s, %.1f s, %d samples at 100 Hz"
          % (radius * 1000, period, seconds, len(rows)))
    print("  path error (commanded point to reached TCP, mm): p50 %.2f  p90 %.2f  max %.2f"
          % (percentile(errors, 50), percentile(errors, 90), max(errors) if errors else float("nan")))
    print("  fault at the end: %s" % fault)
    print("  paths: %s" % csv_path)
    if plot_python:
        plot_script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "device_teleop_lan_plot.py")
        rc = subprocess.call([plot_python, plot_script, csv_path, png_path])
        print("  plot:   %s" % png_path if rc == 0 else "  plot failed (status %d)" % rc)
    return 0 if not fault else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=8.0, help="drawing time (default 8)")
    ap.add_argument("--radius", type=float, default=0.05, help="circle radius in m (default 0.05)")
    ap.add_argument("--period", type=float, default=4.0, help="time per turn in s (default 4)")
    ap.add_argument("--out", default="device_teleop_lan_out", help="folder for the CSV and the plot")
    ap.add_argument("--plot-python", default="", help="interpreter with matplotlib that draws the plot")
    a = ap.parse_args()
    return run(a.seconds, a.radius, a.period, a.out, a.plot_python)


if __name__ == "__main__":
    sys.exit(main())
