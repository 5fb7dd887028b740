"""Plots the paths that device_teleop_lan.py writes: the commanded circle
against the reached TCP path in the y-z plane, and the path error over
time. Run by an interpreter that has matplotlib (the system's
/usr/bin/python3):

    python3 examples/device_teleop_lan_plot.py PATHS.csv OUT.png
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(csv_path, png_path):
    with open(csv_path) as f:
        rows = list(csv.DictReader(f))
    col = lambda k: [float(r[k]) for r in rows]
    t = col("t_s")
    fig, (ax, ax_err) = plt.subplots(1, 2, figsize=(12, 5.5), gridspec_kw={"width_ratios": [1, 1.3]})
    ax.plot([1000 * v for v in col("cmd_y")], [1000 * v for v in col("cmd_z")], label="commanded")
    ax.plot([1000 * v for v in col("tcp_y")], [1000 * v for v in col("tcp_z")], "--", label="reached TCP")
    ax.set_xlabel("y (mm)")
    ax.set_ylabel("z (mm)")
    ax.set_aspect("equal", adjustable="datalim")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper right")
    ax.set_title("TCP path in the y-z plane")
    ax_err.plot(t, col("error_mm"), color="tab:red")
    ax_err.set_xlabel("time (s)")
    ax_err.set_ylabel("commanded - reached (mm)")
    ax_err.grid(True, alpha=0.3)
    ax_err.set_title("path error")
    fig.suptitle("DeviceTeleopLAN: a circle written from Python at 100 Hz")
    fig.tight_layout()
    fig.savefig(png_path, dpi=100)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
