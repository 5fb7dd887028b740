#!/usr/bin/env python3.8
"""Joint WAN teleoperation, client side: start joint_teleop_wan_server.py
in another terminal first.

The client side connects to the server's address and port. It starts its
own simulated robot unless --no-sim is given, brings it up (Init), waits
until the server side streams and moves its robot to the server robot's
pose (SyncPose with the peer), starts the 1 ms loop and switches the
coupling on for both sides (Activate). Its robot then follows the server's
robot joint by joint, and pushing it would move the server's robot. After
--seconds (or Ctrl-C) it switches the coupling off and stops.

    python3.8 examples/joint_teleop_wan_client.py [--address 127.0.0.1] [--port 17790] [--seconds 20]

Needs real-time privileges, like the server side.
"""
import sys

import korvelvyt

import joint_teleop_wan_common as common
from korvel_halt import HaltLog


def main():
    with HaltLog() as log:
        return run(log)


def run(log):
    args = common.parse_args(__doc__, common.CLIENT_ROBOT, 20.0)
    with common.simulated_robot(args):
        wan = korvelvyt.JointTeleopWAN(args.serial, common.network_cfg(args, False))
        wan.Init()
        common.say("client: waiting for the server side at %s:%d" % (args.address, args.port))
        wan.SyncPose(True)  # returns once the server streams and the robot reached its pose
        wan.Start()
        wan.Activate(True)  # both sides couple
        common.say("client: activated")
        common.follow(wan, args.seconds, "client")
        wan.Activate(False)
        faulted = wan.fault()
        halted = wan.stopped()
        wan.Stop()
        del wan
    if halted:
        return log.report("client: teleoperation of %s" % args.serial)
    common.say("client: stopped, fault=%s" % faulted)
    return 1 if faulted else 0


if __name__ == "__main__":
    sys.exit(main())
