"""korvelvyt.DeviceTeleopLAN from Python: Start refuses None and foreign
elements without reaching the controller and takes records from any
iterable, the binding's own length check, results and signatures, on a
controller without robots (no simulator needed; the run against simulated
robots, where a write after Start reaches the loop, is
test_device_teleop_lan_e2e.py)."""
import math
import unittest

import korvelvyt

LO = ["127.0.0.1"]
NOT_A_RECORD = "Each element in cmds must be MotionControlCmds or shared_ptr thereof: "
NOT_INITIALIZED = "[korvel::vyt::DeviceTeleopLan::Start] Initialization sequence has not been triggered yet"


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
        # The values are the controller's to judge, after its state check:
        # a NaN or infinite limit on a loop that is not running gets the
        # same refusal as a sound one (the running case is in the e2e test).
        for values in ([1.0] * 6, [1.0] * 5 + [math.nan], [1.0] * 5 + [math.inf]):
            with self.subTest(values=values):
                with self.assertRaises(RuntimeError) as cm:
                    c.SetRobotMaxContactWrench(0, values)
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


if __name__ == "__main__":
    unittest.main()
