#!/usr/bin/env python3.8
"""Joint WAN teleoperation, server side: run it in one terminal, then
joint_teleop_wan_client.py in another.

The server side listens for the client on a TCP port. It starts its own
simulated robot (korvel_sim_robot, loopback only) unless --no-sim is given,
brings it up (Init), keeps its pose (SyncPose without the peer), starts the
1 ms loop and waits; the client syncs its robot to this one and switches the
coupling on for both sides. Meanwhile a simulated operator's hand moves this
robot's joints 0 and 3 slowly, and the client's robot follows. Ctrl-C (or
--seconds) ends it: Stop, then the link and the robot are released.

    python3.8 examples/joint_teleop_wan_server.py [--port 17790] [--seconds 0]

Needs real-time privileges (root, or rtprio 99 and unlimited memlock) for
the 1 ms loop; run it inside a private network namespace, or keep every
address on 127.0.0.1 as the defaults do.
"""
import sys

import korvelvyt

import joint_teleop_wan_common as common
from korvel_halt import HaltLog

HAND = [(0, 0.25, 0.1), (3, 0.2, 0.15)]  # (joint, amplitude rad, frequency Hz)


def main():
    with HaltLog() as log:
        return run(log)


def run(log):
    args = common.parse_args(__doc__, common.SERVER_ROBOT, 0.0)
    with common.simulated_robot(args) as sim:
        wan = korvelvyt.JointTeleopWAN(args.serial, common.network_cfg(args, True))
        wan.Init()
        wan.SyncPose(False)  # stay where it is: the client comes to this pose
        wan.Start()
        common.say("server: started on port %d, waiting for the client side" % args.port)
        if sim is not None:
            for joint, amp, hz in HAND:
                sim.command(args.serial, "hand_joint %d sine %g %g" % (joint, amp, hz))
        common.follow(wan, args.seconds, "server")
        if sim is not None:
            sim.command(args.serial, "hand_joint off")
        faulted = wan.fault()
        halted = wan.stopped()
        wan.Stop()
        del wan
    if halted:
        return log.report("server: teleoperation of %s" % args.serial)
    common.say("server: stopped, fault=%s" % faulted)
    return 1 if faulted else 0


if __name__ == "__main__":
    sys.exit(main())
