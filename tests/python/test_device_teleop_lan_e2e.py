"""korvelvyt.DeviceTeleopLAN end to end from Python against simulated
robots, on the real 1 ms scheduler: Start shares the very records that
Python writes, so a write after Start -- made after the caller dropped its
list -- moves the robot (the boundary checks are in
test_device_teleop_lan.py)."""
import os
import sys
import time
import unittest

_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(_ROOT, "examples"))

import korvelvyt  # noqa: E402

# Not a test of a robot that stops sending: on a loaded host the simulated
# robots may pause for longer than the 50 ms a controller waits for a sample.
korvelvyt._set_stale_sample_bound_for_test(2.0)
from korvel_sim import SimRobots  # noqa: E402

LO = ["127.0.0.1"]


def serial(tag):
    return "Lyra7-DEVPY%s%d" % (tag, os.getpid())


class DeviceEndToEndTest(unittest.TestCase):
    def test_DEV_PY_010_a_write_after_start_reaches_the_loop(self):
        a, b = serial("A"), serial("B")
        with SimRobots([a, b], {s: ["--late-commands", "off"] for s in (a, b)}) as sim:
            c = korvelvyt.DeviceTeleopLAN([a, b], LO)
            c.instance(0)  # imports korvelzum for robot_states
            c.Init()
            p0 = list(c.robot_states(0).tcp_pose)
            p1 = list(c.robot_states(1).tcp_pose)
            recs = [korvelvyt.MotionControlCmds(), korvelvyt.MotionControlCmds()]
            recs[0].write(p0, [0.0] * 6, [0.0] * 6)
            recs[1].write(p1, [0.0] * 6, [0.0] * 6)
            c.Start(recs)
            second = recs[1]
            del recs  # the controller keeps the records
            self.assertEqual(sim.status(b)["mode"], "9")
            # Written after Start: the second robot moves, the first holds.
            goal = list(p1)
            for k in range(1, 101):  # 1 s at 100 Hz, 4 cm along z
                goal[2] = p1[2] - 0.04 * k / 100.0
                second.write(goal, [0.0] * 6, [0.0] * 6)
                time.sleep(0.01)
            deadline = time.monotonic() + 5.0
            reached = None
            while time.monotonic() < deadline:
                reached = list(c.robot_states(1).tcp_pose)
                if abs(reached[2] - goal[2]) < 1e-3:
                    break
                time.sleep(0.05)
            self.assertLess(abs(reached[2] - goal[2]), 1e-3, reached)
            held = list(c.robot_states(0).tcp_pose)
            self.assertLess(max(abs(x - y) for x, y in zip(held[:3], p0[:3])), 1e-3)
            self.assertEqual(len(c.digital_inputs(1)), 18)
            self.assertEqual(c.fault(1), False)
            c.SetRobotMaxContactWrench(1, [100.0, 100.0, 100.0, 20.0, 20.0, 20.0])
            # A limit that is not finite is refused by the controller (an
            # infinite one would pass the robot's own check as no limit).
            for bad in (float("nan"), float("inf"), float("-inf")):
                with self.subTest(limit=bad):
                    with self.assertRaises(ValueError) as cm:
                        c.SetRobotMaxContactWrench(1, [100.0] * 5 + [bad])
                    self.assertEqual(str(cm.exception),
                                     "[korvel::vyt::DeviceTeleopLan::SetRobotMaxContactWrench] Input parameter "
                                     "[max_wrench] contains value outside the valid range")
            # A write the loop could not stream is refused; the record keeps
            # the last sound command.
            with self.assertRaises(ValueError):
                second.write(goal[:6] + [float("nan")], [0.0] * 6, [0.0] * 6)
            self.assertEqual(second.read()[0], goal)
            c.Stop()
            self.assertEqual(sim.status(b)["mode"], "1")
            del c


if __name__ == "__main__":
    unittest.main()
