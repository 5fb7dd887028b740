"""Force-feedback teleoperation with TransparentCartesianTeleopLAN on two
simulated robots.

An operator's hand (a spring-damper in the simulator) holds the leader's TCP.
The follower stands before a wall that only it can touch. Engaged, the pair
first moves in free space (the hand waves sideways), then the hand pushes
the leader towards the wall, once with the feedback scale 0.5 and once with
1.0: the follower meets the wall, and the hand feels the wall's force times
the scale through the leader.

Prints the free-space tracking error, the wall force, the force the hand
feels and their ratio against the scale, and the 1 ms loop's trigger latency
and step time; writes CSV traces and a plot (positions of both TCPs and the
wall; wall force against felt force).

    python3.8 examples/transparent_cartesian_teleop_lan.py [--out DIR]

When the pair's loop halts during a phase (stopped(0); a robot that sent no
state, ...), the script says so with the cause the log gave and brings the
pair up again, as an operator would (a few times per phase). A run that ends
halted says so, reports no figures and ends with status 1.
"""
import argparse
import csv
import math
import os
import subprocess
import sys
import time

import korvelvyt
import korvelzum  # noqa: F401  (robot states are korvelzum objects)

from korvel_halt import HaltLog, start_loop
from korvel_sim import SimRobots
from korvel_stats import percentile

LEADER = "Lyra7-TCLDEMO1"
FOLLOWER = "Lyra7-TCLDEMO2"
HAND_K = 500.0       # N/m, the operator's grip
WALL_AHEAD = 0.01    # m in front of the follower's TCP, along +x
PUSH = 0.04          # m, how far the hand tries to move the leader
SCALES = (0.5, 1.0)
SAMPLE_S = 0.02


def say(text):
    print(text, flush=True)


def parse_wrench(reply):
    """Force of the hand on the robot from the simulator's "hands" reply."""
    for item in reply.split():
        if item.startswith("wrench="):
            return [float(v) for v in item[len("wrench="):].split(",")][:3]
    return [0.0, 0.0, 0.0]


class Recorder:
    def __init__(self, ctrl, sim, wall_x):
        self.ctrl, self.sim, self.wall_x = ctrl, sim, wall_x
        self.rows = []
        self.t0 = time.monotonic()
        self.l0 = self.f0 = None

    def run(self, seconds, phase, scale):
        """Samples for `seconds`; False when the pair's loop stopped meanwhile
        (its rows are then dropped)."""
        first = len(self.rows)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if self.ctrl.stopped(0):
                del self.rows[first:]
                return False
            leader, follower = self.ctrl.robot_states(0)
            hand = parse_wrench(self.sim.command(LEADER, "hands"))
            lp, fp = list(leader.tcp_pose[:3]), list(follower.tcp_pose[:3])
            if self.l0 is None:
                self.l0, self.f0 = lp, fp
            self.rows.append({
                "t": time.monotonic() - self.t0, "phase": phase, "scale": scale,
                "leader_x": lp[0], "leader_y": lp[1], "leader_z": lp[2],
                "follower_x": fp[0], "follower_y": fp[1], "follower_z": fp[2],
                "wall_x": self.wall_x,
                # The wall pushes the follower back along -x.
                "wall_force": -follower.ext_wrench_in_world[0],
                "felt_force": hand[0],
            })
            time.sleep(SAMPLE_S)
        return True

    def tracking_errors(self, phase):
        out = []
        for r in self.rows:
            if r["phase"] != phase:
                continue
            d = [(r["leader_" + a] - self.l0[i]) - (r["follower_" + a] - self.f0[i]) for i, a in enumerate("xyz")]
            out.append(math.sqrt(sum(x * x for x in d)))
        return out

    def equilibrium(self, phase, last_s=1.0):
        rows = [r for r in self.rows if r["phase"] == phase]
        t_end = rows[-1]["t"]
        tail = [r for r in rows if r["t"] >= t_end - last_s]
        wall = sum(r["wall_force"] for r in tail) / len(tail)
        felt = sum(r["felt_force"] for r in tail) / len(tail)
        return wall, felt

    def write_csv(self, path):
        with open(path, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(self.rows[0].keys()))
            w.writeheader()
            w.writerows(self.rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", default="transparent_demo_out", help="folder for the CSV and the plot")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    with HaltLog() as log:
        return run(args, log)


def run(args, log):

    with SimRobots([LEADER, FOLLOWER]) as sim:
        say("Connecting to the simulated pair and starting the 1 ms loop (>= 4 s) ...")
        ctrl = korvelvyt.TransparentCartesianTeleopLAN([(LEADER, FOLLOWER)], ["127.0.0.1"])
        ctrl.Init()
        if not start_loop(ctrl.Start):
            return 1
        ctrl.Engage(0, True)
        korvelvyt._record_cycles(ctrl, 120000)

        leader, follower = ctrl.robot_states(0)
        lx, ly, lz = leader.tcp_pose[:3]
        fx, fy, fz = follower.tcp_pose[:3]
        wall_x = fx + WALL_AHEAD
        sim.command(FOLLOWER, "wall on %g %g %g -1 0 0" % (wall_x, fy, fz))
        sim.command(LEADER, "hand_cart hold here %g" % HAND_K)
        rec = Recorder(ctrl, sim, wall_x)

        restarts = []  # the cause of each halt the pair was brought up again after

        def bring_back(scale):
            """The pair's loop halted (stopped(0); the log says why: on this
            VM, for instance, a robot whose simulator the host held up).
            An operator lets go, brings the pair up again and grabs the
            leader anew."""
            cause = log.wait_cause() or "(the log gave no cause)"
            restarts.append(cause)
            say("  the pair halted: %s" % cause)
            say("  Init, Start, Engage again")
            sim.command(LEADER, "hand_cart off")
            sim.command(FOLLOWER, "wall off")
            ctrl.Init()
            ctrl.Start()
            ctrl.Engage(0, True)
            ctrl.SetWrenchFeedbackScalingFactor(0, scale)
            sim.command(LEADER, "hand_cart hold here %g" % HAND_K)
            sim.command(LEADER, "hand_cart ramp %g %g %g 0.05 %g" % (lx, ly, lz, HAND_K))
            time.sleep(1.5)
            sim.command(FOLLOWER, "wall on %g %g %g -1 0 0" % (wall_x, fy, fz))

        def phase(name, scale, start_cmd, seconds, tries=4):
            """Runs one phase; a halt brings the pair up again and repeats
            the phase, up to `tries` times. False when the last try halted
            too (the pair is left halted)."""
            for attempt in range(tries):
                sim.command(LEADER, start_cmd)
                if rec.run(seconds, name, scale):
                    return True
                if attempt + 1 == tries:
                    return False
                bring_back(scale)
            return False

        def phases():
            say("Free space: the hand waves the leader sideways (3 cm, 0.5 Hz) ...")
            if not phase("free", 1.0, "hand_cart sine 0 0.03 0 0.5 %g" % HAND_K, 4.0):
                return None
            if not phase("back", 1.0, "hand_cart ramp %g %g %g 0.05 %g" % (lx, ly, lz, HAND_K), 1.5):
                return None
            results = []
            for scale in SCALES:
                ctrl.SetWrenchFeedbackScalingFactor(0, scale)
                say("Pushing towards the wall with feedback scale %.1f ..." % scale)
                name = "push %.1f" % scale
                if not phase(name, scale, "hand_cart ramp %g %g %g 0.02 %g" % (lx + PUSH, ly, lz, HAND_K), 5.0):
                    return None
                results.append((scale,) + rec.equilibrium(name))
                if not phase("back", scale, "hand_cart ramp %g %g %g 0.05 %g" % (lx, ly, lz, HAND_K), 2.0):
                    return None
            return results

        results = phases()
        sim.command(LEADER, "hand_cart off")
        halted = results is None or ctrl.stopped(0)
        stats = korvelvyt._loop_statistics(ctrl)
        cycles = korvelvyt._recorded_cycles(ctrl, 0)
        ctrl.Stop()
        del ctrl

    if halted:
        if restarts:
            say("The pair had been brought up again %d time(s) before (each cause above)." % len(restarts))
        return log.report("Force-feedback teleoperation of pair [0]")

    errors = rec.tracking_errors("free")
    say("")
    say("Free-space tracking error |leader - follower| (displacements): median %.2f mm, max %.2f mm"
        % (1000 * percentile(errors, 50), 1000 * max(errors)))
    say("%-6s %12s %12s %14s" % ("scale", "wall [N]", "felt [N]", "felt/wall"))
    for scale, wall, felt in results:
        ratio = felt / wall if wall > 1e-6 else float("nan")
        say("%-6.1f %12.2f %12.2f %9.3f (scale %.1f, deviation %+.1f %%)"
            % (scale, wall, felt, ratio, scale, 100 * (ratio - scale) / scale))
    lat = [c[0] for c in cycles]
    run = [c[1] for c in cycles]
    say("1 ms loop over %d cycles: trigger latency p50 %.0f / p90 %.0f / p99 %.0f us; "
        "step time p50 %.0f / p90 %.0f / p99 %.0f us"
        % (len(cycles), percentile(lat, 50), percentile(lat, 90), percentile(lat, 99),
           percentile(run, 50), percentile(run, 90), percentile(run, 99)))
    for s in stats:
        say("  %s: %d cycles, latency avg %.0f us max %.0f us, step avg %.0f us max %.0f us"
            % (s["task_name"], s["count"], 1e6 * s["latency"][3], 1e6 * s["latency"][2],
               1e6 * s["run_time"][3], 1e6 * s["run_time"][2]))
    say("(this VM is paused by its host now and then: maxima and p99 describe the host)")
    if restarts:
        say("The pair halted and was brought up again %d time(s); the causes the log gave:" % len(restarts))
        for cause in restarts:
            say("  %s" % cause)
    else:
        say("The pair ran without a halt.")

    csv_path = os.path.join(args.out, "transparent_lan_trace.csv")
    rec.write_csv(csv_path)
    with open(os.path.join(args.out, "transparent_lan_loop.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["latency_us", "step_us"])
        w.writerows(cycles)
    png = os.path.join(args.out, "transparent_lan.png")
    plot = os.path.join(os.path.dirname(os.path.abspath(__file__)), "transparent_cartesian_teleop_plot.py")
    try:
        subprocess.run(["/usr/bin/python3", plot, csv_path, png], check=True)
        say("Wrote %s and %s" % (csv_path, png))
    except (OSError, subprocess.CalledProcessError) as e:
        say("Wrote %s; no plot (%s)" % (csv_path, e))
    return 0


if __name__ == "__main__":
    sys.exit(main())
