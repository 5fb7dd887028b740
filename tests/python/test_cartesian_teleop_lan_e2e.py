"""korvelvyt.CartesianTeleopLAN end to end from Python against simulated
robots, on the real 1 ms scheduler: the operator's hand moves the first
robot and the second follows (the boundary checks are in
test_cartesian_teleop_lan.py)."""
import os
import sys
import time
import unittest

_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(_ROOT, "examples"))

import korvelvyt  # noqa: E402
from korvel_sim import SimRobots  # noqa: E402

LO = ["127.0.0.1"]


def serial(tag):
    return "Lyra7-CARTPY%s%d" % (tag, os.getpid())


def tcp(states):
    return list(states.tcp_pose)


class CartesianEndToEndTest(unittest.TestCase):
    def test_CART_PY_010_hand_moves_first_robot_second_follows(self):
        a, b = serial("A"), serial("B")
        with SimRobots([a, b], {s: ["--late-commands", "off"] for s in (a, b)}) as sim:
            c = korvelvyt.CartesianTeleopLAN([(a, b)], LO)
            first, second = c.instances(0)  # imports korvelzum
            self.assertEqual(first.info().serial_number, a)
            c.Init()
            start = tcp(c.robot_states(0)[0])
            c.SyncPose(0, start)
            s0, s1 = c.robot_states(0)
            self.assertLess(max(abs(x - y) for x, y in zip(tcp(s0)[:3], tcp(s1)[:3])), 1e-5)
            c.Start()
            c.Activate(0, True)
            c.SetCartesianImpedance(0, [0.3, 0.3, 0.3, 0.02, 0.02, 0.02])
            c.SetInertiaShaping(0, [(False, 1.0)] * 6)
            self.assertEqual(c.fault(0), (False, False))
            inputs = c.digital_inputs(0)
            self.assertEqual([len(inputs[0]), len(inputs[1])], [18, 18])
            self.assertEqual(c.ClearFault(), [(True, True)])
            goal = [start[0] + 0.05, start[1], start[2]]
            sim.command(a, "hand_cart ramp %f %f %f 0.1" % tuple(goal))
            gap = 1.0
            deadline = time.monotonic() + 10.0
            while time.monotonic() < deadline:
                time.sleep(0.2)
                s0, s1 = c.robot_states(0)
                gap = max(abs(x - y) for x, y in zip(tcp(s0)[:3], tcp(s1)[:3]))
                if abs(tcp(s1)[0] - start[0]) > 0.04 and gap < 1e-3:
                    break
            self.assertGreater(abs(tcp(s1)[0] - start[0]), 0.04, "the second robot followed")
            self.assertLess(gap, 1e-3, "at rest the two TCPs agree within 1 mm")
            sim.command(a, "hand_cart off")
            c.Stop()
            self.assertEqual(sim.status(a)["mode"], "1")
            del c


if __name__ == "__main__":
    unittest.main()
