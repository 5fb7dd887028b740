"""Transparent teleoperation over a wide-area link with
TransparentCartesianTeleopWAN: the two sites in two processes, joined through
a TCP relay that delays every byte by 50 ms each way.

This process starts the two simulated robots, the relay
(korvel_tcp_relay) and the leader site (this script again, with --side
leader, as a child process), and runs the follower site itself (TCP server).
Both sites Init and Start, the leader engages, and every second the script
prints the one-way latency that each controller reports
(CheckTeleopConnectionLatency) beside the injected one.

    python3.8 examples/transparent_cartesian_teleop_wan.py [--delay MS] [--seconds S]

A pair whose loop halts on either site (stopped(0); a robot that sent no
state, ...) ends the run: it says so with the causes the sites' logs gave,
reports no figures and ends with status 1.

With --side leader|follower it runs one site only, driven by line commands
on standard input (init, start, engage 0|1, latency, stopped, stop, quit;
one reply line each); the Python tests use it so.
"""
import argparse
import os
import select
import subprocess
import sys
import time

import korvelvyt

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
LEADER = "Lyra7-TCWDEMO1"
FOLLOWER = "Lyra7-TCWDEMO2"
PORT = 17390
RELAY_ADDRESS = "127.0.0.2"  # the relay listens here; the server advertises it


def say(text):
    print(text, flush=True)


def network_cfg(is_server, address, port):
    cfg = korvelvyt.NetworkCfg()
    cfg.is_tcp_server = is_server
    cfg.public_ipv4_address = address
    cfg.listening_port = port
    cfg.lan_interface_whitelist = ["127.0.0.1"]
    cfg.wan_interface_whitelist = ["127.0.0.1"]
    return cfg


def make_site(side, leader, follower, address, port):
    role = korvelvyt.Role.WAN_TELEOP_LEADER if side == "leader" else korvelvyt.Role.WAN_TELEOP_FOLLOWER
    # The follower site is the TCP server: it listens on 127.0.0.1 and
    # advertises `address` (the relay's); the leader connects to `address`.
    return korvelvyt.TransparentCartesianTeleopWAN([(leader, follower)], role,
                                                   network_cfg(side == "follower", address, port))


def serve_side(args):
    """One site driven by line commands on standard input."""
    site = make_site(args.side, args.pair[0], args.pair[1], args.address, args.port)
    say("ready")
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "quit":
                say("ok quit")
                break
            elif words[0] == "init":
                site.Init()
            elif words[0] == "start":
                site.Start()
            elif words[0] == "stop":
                site.Stop()
            elif words[0] == "engage":
                site.Engage(0, words[1] == "1")
            elif words[0] == "latency":
                ok, ms = site.CheckTeleopConnectionLatency(0)
                say("ok latency %d %.3f" % (ok, ms))
                continue
            elif words[0] == "stopped":
                say("ok stopped %d" % site.stopped(0))
                continue
            else:
                say("error unknown command")
                continue
            say("ok " + line.strip())
        except Exception as e:  # reported to the driving process
            say("error %s: %s" % (type(e).__name__, e))
    del site


class Child:
    """A process that answers line commands with one line each. Its other
    output lines (the site's log) are kept in `log`."""

    def __init__(self, argv, ready, timeout=60.0):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.log = []
        self._buf = b""
        while True:
            line = self.read(timeout)
            if line.startswith(ready):
                self.ready_line = line
                return
            self.log.append(line)

    def read(self, timeout=30.0):
        # Own line buffer over the raw pipe: select() must see every byte
        # that is not yet a returned line.
        end = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while True:
            nl = self._buf.find(b"\n")
            if nl >= 0:
                line, self._buf = self._buf[:nl], self._buf[nl + 1:]
                return line.decode("utf-8", "replace")
            left = end - time.monotonic()
            if left <= 0:
                raise RuntimeError("child did not answer within %.0f s" % timeout)
            r, _, _ = select.select([fd], [], [], left)
            if r:
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise RuntimeError("child exited (status %s)" % self.proc.poll())
                self._buf += chunk

    def cmd(self, line, timeout=60.0):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        while True:
            reply = self.read(timeout)
            if reply.startswith("ok") or reply.startswith("error"):
                return reply
            self.log.append(reply)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.cmd("quit", 30.0)
            except (OSError, RuntimeError):
                pass
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass


def find_relay():
    from korvel_sim import find_relay_executable  # noqa: E402  (examples/ helper)

    return find_relay_executable()


def leader_side_argv(port, address=RELAY_ADDRESS, leader=LEADER, follower=FOLLOWER):
    return [sys.executable, os.path.abspath(__file__), "--side", "leader", "--address", address,
            "--port", str(port), "--pair", leader, follower]


def demo(args):
    from korvel_halt import HaltLog  # noqa: E402  (examples/ helper)

    with HaltLog() as log:
        return demo_logged(args, log)


def demo_logged(args, log):
    from korvel_halt import halt_causes  # noqa: E402  (examples/ helper)
    from korvel_sim import SimRobots  # noqa: E402  (examples/ helper)

    causes = []  # of a halt: per site, the cause its log gave
    with SimRobots([LEADER, FOLLOWER]) as sim:
        relay = Child([find_relay(), "--listen", "%s:%d" % (RELAY_ADDRESS, args.port),
                       "--target", "127.0.0.1:%d" % args.port, "--delay", "%g" % args.delay], "ready")
        say("Relay %s:%d -> 127.0.0.1:%d, %g ms each way" % (RELAY_ADDRESS, args.port, args.port, args.delay))
        say("Starting both sites (each waits >= 4 s for its scheduler; TCP discovery takes seconds) ...")
        leader = Child(leader_side_argv(args.port), "ready", timeout=120.0)
        follower = make_site("follower", LEADER, FOLLOWER, RELAY_ADDRESS, args.port)
        try:
            end = time.monotonic() + 60.0
            while time.monotonic() < end and not follower.CheckTeleopConnectionLatency(0)[0]:
                time.sleep(0.2)
            for reply in (leader.cmd("init"), leader.cmd("start")):
                if not reply.startswith("ok"):
                    raise RuntimeError("leader site: " + reply)
            follower.Init()
            follower.Start()
            leader.cmd("engage 1")
            sim.command(LEADER, "hand_cart hold here 500")
            sim.command(LEADER, "hand_cart sine 0 0.02 0 0.5 500")
            say("%6s  %-28s  %-28s  %s" % ("t [s]", "follower site: ok, ms", "leader site: ok, ms", "injected"))
            t0 = time.monotonic()
            readings = []
            halted = False

            def leader_stopped():
                return leader.cmd("stopped").split()[-1] == "1"

            while time.monotonic() - t0 < args.seconds:
                # Every second a reading; a halt of either site ends the run.
                end = time.monotonic() + 1.0
                while time.monotonic() < end and not follower.stopped(0):
                    time.sleep(0.1)
                if follower.stopped(0) or leader_stopped():
                    halted = True
                    break
                ok_f, ms_f = follower.CheckTeleopConnectionLatency(0)
                _, _, ok_l, ms_l = leader.cmd("latency").split()
                readings.append((ms_f, float(ms_l)))
                say("%6.1f  %-28s  %-28s  %g ms" % (time.monotonic() - t0, "%s, %.1f" % (ok_f, ms_f),
                                                    "%s, %s" % (ok_l == "1", ms_l), args.delay))
            sim.command(LEADER, "hand_cart off")
            halted = halted or follower.stopped(0) or leader_stopped()
            follower.Stop()
            leader.cmd("stop")
            if halted:
                causes = ["follower site: %s" % (log.wait_cause(0.5) or "no halt logged"),
                          "leader site: %s" % next(iter(halt_causes(leader.log)), "no halt logged")]
            else:
                med = lambda v: sorted(v)[len(v) // 2]  # noqa: E731
                say("Median reported one-way latency: follower site %.1f ms, leader site %.1f ms; injected %g ms "
                    "(the rest: the 1 ms publishing period, the step period and DDS over TCP)"
                    % (med([r[0] for r in readings]), med([r[1] for r in readings]), args.delay))
        finally:
            del follower
            leader.close()
            relay.close()
    if causes:
        return log.report("Transparent WAN teleoperation of pair [0]", cause="  |  ".join(causes))
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--side", choices=["leader", "follower"], help="run one site on line commands")
    ap.add_argument("--address", default=RELAY_ADDRESS)
    ap.add_argument("--port", type=int, default=PORT)
    ap.add_argument("--pair", nargs=2, default=[LEADER, FOLLOWER])
    ap.add_argument("--delay", type=float, default=50.0, help="injected one-way delay, ms (default %(default)s)")
    ap.add_argument("--seconds", type=float, default=8.0, help="teleoperation time (default %(default)s)")
    args = ap.parse_args()
    if args.side:
        serve_side(args)
        return 0
    return demo(args)


if __name__ == "__main__":
    sys.exit(main())
