"""Orientations no operator could give, refused before anything moves: a
quaternion whose norm lies further than 1e-3 from 1 ([0, 0, 0, 0], [2, 0, 0,
0], [1e-6, 0, 0, 0], NaN) given to CartesianTeleopLAN.SyncPose (a pair of
simulated robots in one simulator process, late commands off; no loop runs
here) or to MotionControlCmds.write. SyncPose raises ValueError with the
class's text and the robots' joints (read from the simulator) stay where
they were; a quaternion off unit length by a caller's rounding (4e-4) is
taken; write stores nothing it refuses."""
import math
import os
import time
import unittest

import korvelvyt as kv
import korvelzum  # noqa: F401  (robot_states returns its types)

from korvel_sim import SimRobots

PID = os.getpid()
FIRST = "Lyra7-ORI%dA" % PID
SECOND = "Lyra7-ORI%dB" % PID
Q_FIRST = [0.0, 0.3, 0.0, 1.2, 0.0, 0.8, 0.0]
Q_SECOND = [0.1, 0.4, -0.1, 1.1, 0.0, 0.7, 0.0]
SYNC_OUTSIDE = ("[korvel::vyt::CartesianTeleopLAN::SyncPose] Input parameter [sync_pose] contains value outside "
                "the valid range")
WRITE_OUTSIDE = ("[korvel::vyt::MotionControlCmds::write] Input parameter [pose] contains value outside the "
                 "valid range")

# Quaternions (qw, qx, qy, qz) that are no rotation.
NOT_ROTATIONS = [("zero", [0.0, 0.0, 0.0, 0.0]),
                 ("twice unit", [2.0, 0.0, 0.0, 0.0]),
                 ("tiny", [1e-6, 0.0, 0.0, 0.0]),
                 ("NaN", [math.nan, 0.0, 0.0, 0.0]),
                 ("off by 2e-3", [1.002, 0.0, 0.0, 0.0])]


def fmt(q):
    return ",".join("%g" % v for v in q)


def off_unit(quat, factor):
    return [v * factor for v in quat]


class OrientationInputTest(unittest.TestCase):
    def test_sync_pose_refuses_a_quaternion_that_is_no_rotation_before_any_robot_moves(self):
        sim = SimRobots([FIRST, SECOND], {FIRST: ["--q-init", fmt(Q_FIRST), "--late-commands", "off"],
                                          SECOND: ["--q-init", fmt(Q_SECOND), "--late-commands", "off"]})
        self.addCleanup(sim.close)
        ctrl = kv.CartesianTeleopLAN([(FIRST, SECOND)], ["127.0.0.1"])
        ctrl.Init()

        def joints(serial):
            return [float(v) for v in sim.status(serial)["q"].split(",")]

        before = {s: joints(s) for s in (FIRST, SECOND)}
        start = list(ctrl.robot_states(0)[0].tcp_pose)
        for name, quat in NOT_ROTATIONS:
            with self.subTest(quaternion=name):
                with self.assertRaises(ValueError) as cm:
                    ctrl.SyncPose(0, start[:3] + quat)
                self.assertEqual(str(cm.exception), SYNC_OUTSIDE)
        time.sleep(0.3)  # a move that had started would show by now
        for serial, q in before.items():
            self.assertLess(max(abs(a - b) for a, b in zip(joints(serial), q)), 1e-6, serial)
        # A caller's rounding (norm 1 + 4e-4) is taken: both robots go to the
        # first robot's pose.
        ctrl.SyncPose(0, start[:3] + off_unit(start[3:], 1.0004))
        s0, s1 = ctrl.robot_states(0)
        self.assertLess(max(abs(a - b) for a, b in zip(list(s0.tcp_pose)[:3], list(s1.tcp_pose)[:3])), 1e-3)
        del ctrl

    def test_write_refuses_a_quaternion_that_is_no_rotation_and_stores_nothing(self):
        c = kv.MotionControlCmds()
        c.write([0.4, 0.1, 0.5, 1.0, 0.0, 0.0, 0.0], [0.0] * 6, [0.0] * 6)
        written = c.read()
        for name, quat in NOT_ROTATIONS:
            with self.subTest(quaternion=name):
                with self.assertRaises(ValueError) as cm:
                    c.write([0.3, 0.2, 0.4] + quat, [0.01] * 6, [0.0] * 6)
                self.assertEqual(str(cm.exception), WRITE_OUTSIDE)
                self.assertEqual(c.read(), written)
        half = math.sqrt(0.5)
        for factor in (1.0004, 0.9996):
            pose = [0.3, 0.2, 0.4] + off_unit([half, 0.0, half, 0.0], factor)
            c.write(pose, [0.0] * 6, [0.0] * 6)
            self.assertEqual(c.read()[0], pose)


if __name__ == "__main__":
    unittest.main()
