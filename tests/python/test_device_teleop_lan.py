"""korvelvyt.DeviceTeleopLAN from Python: Start shares the very records that
Python writes, refuses None and foreign elements without reaching the
controller, the binding's own length check, and one end-to-end run against
simulated robots (the real 1 ms scheduler) where a write after Start, made
after the caller dropped the list, moves the robot."""
import os
import sys
import time
import unittest

_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(_ROOT, "examples"))

import korvelvyt  # noqa: E402
from korvel_sim import SimRobots  # noqa: E402

LO = ["127.0.0.1"]
NOT_A_RECORD = "Each element in cmds must be MotionControlCmds or shared_ptr thereof: "
NOT_INITIALIZED = "[korvel::vyt::DeviceTeleopLan::Start] Initialization sequence has not been triggered yet"


def serial(tag):
    return "Lyra7-DEVPY%s%d" % (tag, os.getpid())


class DeviceBoundaryTest(unittest.TestCase):
    """On a controller without robots: the binding's checks come before the
    controller, whose own first check (Init missing) would answer otherwise."""

    @classmethod
    def setUpClass(cls):
        cls.ctrl = korvelvyt.DeviceTeleopLAN([], LO)

    @classmethod
    def tearDownClass(cls):
        del cls.ctrl

    def test_DEV_PY_001_start_refuses_foreign_elements_before_the_controller(self):
        rec = korvelvyt.MotionControlCmds()
        for cmds in ([None], [rec, None], [rec, 1], ("pose",), [korvelvyt.AxisLock()]):
            with self.subTest(cmds=cmds):
                with self.assertRaises(ValueError) as cm:
                    self.ctrl.Start(cmds)
                self.assertTrue(str(cm.exception).startswith(NOT_A_RECORD), str(cm.exception))
        # Records reach the controller from any iterable: its own check answers.
        for cmds in ([], [rec], (rec, rec), (r for r in [rec]), iter([rec])):
            with self.subTest(cmds=type(cmds).__name__):
                with self.assertRaises(RuntimeError) as cm:
                    self.ctrl.Start(cmds)
                self.assertEqual(str(cm.exception), NOT_INITIALIZED)
        with self.assertRaises(TypeError):
            self.ctrl.Start(5)

        def failing():
            yield rec
            raise KeyError("from the generator")

        with self.assertRaises(KeyError):
            self.ctrl.Start(failing())

    def test_DEV_PY_002_length_check_and_results(self):
        c = self.ctrl
        for n in (5, 7, 0):
            with self.subTest(n=n):
                with self.assertRaises(RuntimeError) as cm:
                    c.SetRobotMaxContactWrench(0, [1.0] * n)
                self.assertEqual(str(cm.exception), "max_wrench must have size kCartDoF")
        with self.assertRaises(RuntimeError) as cm:
            c.SetRobotMaxContactWrench(0, [1.0] * 6)
        self.assertEqual(str(cm.exception), "[korvel::vyt::DeviceTeleopLan::SetRobotMaxContactWrench] "
                                            "Teleoperation control loop is not started yet")
        with self.assertRaises(ValueError) as cm:
            c.digital_inputs(0)
        self.assertEqual(str(cm.exception), "[korvel::vyt::DeviceTeleopLan::digital_inputs] Input "
                                            "parameter [idx] is outside the valid range")
        with self.assertRaises(RuntimeError) as cm:
            c.instance(0)
        self.assertEqual(str(cm.exception), "instance() : [korvel::vyt::DeviceTeleopLan::instance] "
                                            "Input parameter [idx] is outside the valid range")
        for bad in (-1, 2 ** 32, 1.0):
            with self.assertRaises(TypeError):
                c.fault(bad)
        self.assertEqual(c.ClearFault(), [])
        self.assertIs(c.any_fault(), False)
        self.assertEqual(repr(c), "<korvel::vyt::DeviceTeleopLAN>")
        self.assertEqual(korvelvyt.DeviceTeleopLAN.Start.__doc__.strip().splitlines()[0],
                         "Start(self: korvelvyt.DeviceTeleopLAN, cmds: Iterable) -> None")
        self.assertEqual(korvelvyt.DeviceTeleopLAN.SetRobotMaxContactWrench.__doc__.strip().splitlines()[0],
                         "SetRobotMaxContactWrench(self: korvelvyt.DeviceTeleopLAN, idx: int, "
                         "max_wrench: List[float]) -> None")


class DeviceEndToEndTest(unittest.TestCase):
    def test_DEV_PY_010_a_write_after_start_reaches_the_loop(self):
        a, b = serial("A"), serial("B")
        with SimRobots([a, b]) as sim:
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
            self.assertEqual(second.read()[0], goal)
            c.Stop()
            self.assertEqual(sim.status(b)["mode"], "1")
            del c


if __name__ == "__main__":
    unittest.main()
