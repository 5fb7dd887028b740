"""Shared part of the two joint WAN examples (joint_teleop_wan_server.py and
joint_teleop_wan_client.py): command line, network settings, the simulated
robot of one side, and the sampling loop that prints the robot's joints.
"""
import argparse
import contextlib
import signal
import time

import korvelvyt
import korvelzum  # noqa: F401  (robot states are korvelzum objects)

from korvel_sim import SimRobots

DEFAULT_PORT = 17790
SERVER_ROBOT = "Lyra7-PYWAN1"
CLIENT_ROBOT = "Lyra7-PYWAN2"
# The client's robot starts elsewhere, so that SyncPose(True) has work to do.
POSTURE = {SERVER_ROBOT: [0.0, 0.3, 0.0, 1.2, 0.0, 0.8, 0.0],
           CLIENT_ROBOT: [0.2, 0.1, -0.2, 1.0, 0.1, 0.6, 0.1]}


def parse_args(doc, default_serial, default_seconds):
    ap = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    ap.add_argument("--serial", default=default_serial, help="the local robot (default %(default)s)")
    ap.add_argument("--address", default="127.0.0.1",
                    help="the server's public IPv4 address (default %(default)s)")
    ap.add_argument("--port", type=int, default=DEFAULT_PORT, help="TCP port of the link (default %(default)s)")
    ap.add_argument("--lan", default="127.0.0.1", help="interface towards the robot (default %(default)s)")
    ap.add_argument("--wan", default="127.0.0.1", help="interface of the WAN link (default %(default)s)")
    ap.add_argument("--seconds", type=float, default=default_seconds,
                    help="teleoperation time; 0 runs until Ctrl-C (default %(default)s)")
    ap.add_argument("--no-sim", action="store_true",
                    help="do not start a simulated robot: the robot is already on the network")
    return ap.parse_args()


def network_cfg(args, is_server):
    cfg = korvelvyt.NetworkCfg()
    cfg.is_tcp_server = is_server
    cfg.public_ipv4_address = args.address
    cfg.listening_port = args.port
    cfg.lan_interface_whitelist = [args.lan]
    cfg.wan_interface_whitelist = [args.wan]
    return cfg


def simulated_robot(args):
    """The side's own simulated robot, or nothing with --no-sim."""
    if args.no_sim:
        return contextlib.nullcontext(None)
    posture = POSTURE.get(args.serial, POSTURE[SERVER_ROBOT])
    return SimRobots([args.serial], {args.serial: ["--q-init", ",".join("%g" % v for v in posture)]})


def say(text):
    print(text, flush=True)


def follow(wan, seconds, label):
    """Prints the robot's joint positions once a second for `seconds`
    (0: until Ctrl-C) or until the loop halted (wan.stopped()); returns the
    number of samples that printed."""
    # Ctrl-C and SIGTERM end the loop, also when the shell started this
    # script with SIGINT ignored (a background job).
    def interrupt(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGINT, interrupt)
    signal.signal(signal.SIGTERM, interrupt)
    t0 = time.monotonic()
    lines = 0
    try:
        while seconds <= 0 or time.monotonic() - t0 < seconds:
            if wan.stopped():
                break
            q = wan.robot_states().link_position
            say("%s t=%5.1f s  q = [%s]  fault=%s" % (label, time.monotonic() - t0,
                                                     ", ".join("%+.3f" % v for v in q), wan.fault()))
            lines += 1
            # A halt ends the wait early.
            end = time.monotonic() + 1.0
            while time.monotonic() < end and not wan.stopped():
                time.sleep(0.05)
    except KeyboardInterrupt:
        say("%s interrupted" % label)
    return lines
