"""Plots the traces that joint_teleop_lan.py writes: leader and follower
joint angles over time (one panel per moving joint) and the tracking error.
Run by an interpreter that has matplotlib (the system's /usr/bin/python3):

    python3 examples/plot_joint_teleop.py TRACES.csv OUT.png
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(csv_path, png_path):
    with open(csv_path) as f:
        rows = list(csv.DictReader(f))
    t = [float(r["t_s"]) for r in rows]
    dof = sum(1 for k in rows[0] if k.startswith("leader_q"))
    leader = [[float(r["leader_q%d" % j]) for r in rows] for j in range(dof)]
    follower = [[float(r["follower_q%d" % j]) for r in rows] for j in range(dof)]
    err = [float(r["error_rad"]) for r in rows]
    moving = [j for j in range(dof) if max(leader[j]) - min(leader[j]) > 1e-3] or list(range(dof))

    fig, axes = plt.subplots(len(moving) + 1, 1, sharex=True, figsize=(10, 2.2 * (len(moving) + 1)))
    for ax, j in zip(axes, moving):
        ax.plot(t, leader[j], label="leader")
        ax.plot(t, follower[j], "--", label="follower")
        ax.set_ylabel("q%d (rad)" % j)
        ax.grid(True, alpha=0.3)
        ax.legend(loc="upper right")
    axes[-1].plot(t, err, color="tab:red")
    axes[-1].set_ylabel("error (rad)")
    axes[-1].set_xlabel("time (s)")
    axes[-1].grid(True, alpha=0.3)
    fig.suptitle("JointTeleopLAN: leader moved by the operator, follower tracking")
    fig.tight_layout()
    fig.savefig(png_path, dpi=100)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
