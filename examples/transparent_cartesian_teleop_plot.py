"""Plot of the force-feedback demo's trace (runs under /usr/bin/python3
with matplotlib; the demo calls it).

    /usr/bin/python3 transparent_cartesian_teleop_plot.py TRACE.csv OUT.png
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(trace, png):
    with open(trace) as f:
        rows = list(csv.DictReader(f))
    t = [float(r["t"]) for r in rows]
    col = lambda k: [float(r[k]) for r in rows]  # noqa: E731
    lx, fx, wx = col("leader_x"), col("follower_x"), col("wall_x")
    ly, fy = col("leader_y"), col("follower_y")
    x0l, x0f, y0l, y0f = lx[0], fx[0], ly[0], fy[0]
    wall, felt, scale = col("wall_force"), col("felt_force"), col("scale")

    fig, (a1, a2, a3) = plt.subplots(3, 1, figsize=(10, 10), sharex=True)
    a1.plot(t, [1000 * (v - x0l) for v in lx], label="leader TCP x")
    a1.plot(t, [1000 * (v - x0f) for v in fx], label="follower TCP x", linestyle="--")
    a1.plot(t, [1000 * (v - x0f) for v in wx], label="wall (follower side)", color="k", linewidth=2)
    a1.set_ylabel("x from start [mm]")
    a1.legend(loc="upper left")
    a1.set_title("Transparent teleoperation: the follower meets a wall, the hand feels it")
    a2.plot(t, [1000 * (v - y0l) for v in ly], label="leader TCP y")
    a2.plot(t, [1000 * (v - y0f) for v in fy], label="follower TCP y", linestyle="--")
    a2.set_ylabel("y from start [mm]")
    a2.legend(loc="upper left")
    a3.plot(t, wall, label="wall force on the follower")
    a3.plot(t, felt, label="force the hand feels (on the leader)")
    a3.plot(t, [s * w for s, w in zip(scale, wall)], label="scale x wall force", linestyle=":")
    a3.set_ylabel("force along x [N]")
    a3.set_xlabel("time [s]")
    a3.legend(loc="upper left")
    for ax in (a1, a2, a3):
        ax.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(png, dpi=90)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
