"""korvelvyt.CartesianTeleopLAN from Python: the boundary's length checks,
their order and texts, arguments that do not convert, results and the
signatures, on a controller without robot pairs (no simulator needed; the
run against simulated robots is test_cartesian_teleop_lan_e2e.py)."""
import unittest

import korvelvyt

LO = ["127.0.0.1"]
K6 = [0.1] * 6


class CartesianBoundaryTest(unittest.TestCase):
    """Checks that the binding makes itself, on a controller without pairs:
    they come before the controller sees the call."""

    @classmethod
    def setUpClass(cls):
        cls.ctrl = korvelvyt.CartesianTeleopLAN([], LO)

    @classmethod
    def tearDownClass(cls):
        del cls.ctrl

    def assertRaisesText(self, exc, text, fn, *args):
        with self.assertRaises(exc) as cm:
            fn(*args)
        self.assertEqual(str(cm.exception), text)

    def test_CART_PY_001_size_checks_in_order(self):
        c = self.ctrl
        not_started = ("[korvel::vyt::CartesianTeleopLAN::SetCartesianImpedance] "
                       "Teleoperation control loop is not started yet")
        table = [
            # (call, arguments, exception, text)
            (c.SyncPose, (0, [0.0] * 6), RuntimeError, "sync_pose must have size kPoseSize"),
            (c.SyncPose, (0, [0.0] * 8), RuntimeError, "sync_pose must have size kPoseSize"),
            # K_x_ratio is examined first, whatever Z_x holds.
            (c.SetCartesianImpedance, (0, [0.1] * 5), RuntimeError, "K_x_ratio must have size kCartDoF"),
            (c.SetCartesianImpedance, (0, [0.1] * 5, [0.7] * 5), RuntimeError,
             "K_x_ratio must have size kCartDoF"),
            (c.SetCartesianImpedance, (0, K6, [0.7] * 5), RuntimeError,
             "Z_x must have size kCartDoF if provided"),
            (c.SetCartesianImpedance, (0, K6, [0.7] * 7), RuntimeError,
             "Z_x must have size kCartDoF if provided"),
            # Both lengths right: the controller's own check answers.
            (c.SetCartesianImpedance, (0, K6), RuntimeError, not_started),
            (c.SetCartesianImpedance, (0, K6, [0.5] * 6), RuntimeError, not_started),
            # The shaping length comes before the controller's index check.
            (c.SetInertiaShaping, (7, [(True, 1.0)] * 5), RuntimeError,
             "shaped_cart_inertia must have size kCartDoF"),
            (c.SetInertiaShaping, (0, [(False, 1.0)] * 7), RuntimeError,
             "shaped_cart_inertia must have size kCartDoF"),
            (c.SetInertiaShaping, (0, [(False, 1.0)] * 6), ValueError,
             "[korvel::vyt::CartesianTeleopLAN::SetInertiaShaping] Input parameter [idx] is "
             "outside the valid range"),
            (c.SetNullSpacePostures, (0, ([0.0] * 7, [0.0] * 7)), RuntimeError,
             "[korvel::vyt::CartesianTeleopLAN::SetNullSpacePostures] Teleoperation control loop "
             "is not started yet"),
            (c.SetNullSpacePostures, (0, [[0.0] * 7, [0.0] * 7]), RuntimeError,
             "[korvel::vyt::CartesianTeleopLAN::SetNullSpacePostures] Teleoperation control loop "
             "is not started yet"),
            (c.Activate, (0, True), ValueError,
             "[korvel::vyt::CartesianTeleopLAN::Activate] Input parameter [idx] is outside the "
             "valid range"),
            (c.fault, (0,), ValueError,
             "[korvel::vyt::CartesianTeleopLAN::fault] Input parameter [idx] is outside the valid "
             "range"),
            (c.Start, (), RuntimeError,
             "[korvel::vyt::CartesianTeleopLAN::Start] Initialization sequence has not been "
             "triggered yet"),
        ]
        for fn, args, exc, text in table:
            with self.subTest(fn=fn.__name__, args=args):
                self.assertRaisesText(exc, text, fn, *args)

    def test_CART_PY_002_arguments_that_do_not_convert(self):
        c = self.ctrl
        for fn, args in [
            (c.SyncPose, (0,)),                                   # no default
            (c.SyncPose, (-1, [0.0] * 7)),
            (c.SyncPose, (2 ** 32, [0.0] * 7)),
            (c.SyncPose, (1.0, [0.0] * 7)),
            (c.SetNullSpacePostures, (0, ([0.0], [0.0], [0.0]))),  # three postures
            (c.SetInertiaShaping, (0, [1.0] * 6)),
            (c.ClearFault, (-1,)),
        ]:
            with self.subTest(fn=fn.__name__, args=args):
                with self.assertRaises(TypeError):
                    fn(*args)

    def test_CART_PY_003_results_and_hand_over_texts(self):
        c = self.ctrl
        self.assertEqual(c.ClearFault(), [])
        self.assertIs(c.any_fault(), False)
        self.assertEqual(repr(c), "<korvel::vyt::CartesianTeleopLAN>")
        with self.assertRaises(ValueError) as cm:
            c.robot_states(0)
        self.assertEqual(str(cm.exception),
                         "[korvel::vyt::CartesianTeleopLAN::robot_states] Input parameter [idx] is outside the "
                         "valid range")
        with self.assertRaises(RuntimeError) as cm:
            c.instances(0)
        self.assertEqual(str(cm.exception),
                         "instances() : [korvel::vyt::CartesianTeleopLAN::instances] Input parameter "
                         "[idx] is outside the valid range")

    def test_CART_PY_004_signatures_have_no_overloads(self):
        cls = korvelvyt.CartesianTeleopLAN
        expected = {
            "SyncPose": "SyncPose(self: korvelvyt.CartesianTeleopLAN, idx: int, sync_pose: List[float]) -> None",
            "SetCartesianImpedance": "SetCartesianImpedance(self: korvelvyt.CartesianTeleopLAN, idx: int, "
                                     "K_x_ratio: List[float], Z_x: List[float] = []) -> None",
            "SetNullSpacePostures": "SetNullSpacePostures(self: korvelvyt.CartesianTeleopLAN, idx: int, "
                                    "ref_positions: Tuple[List[float], List[float]]) -> None",
            "SetInertiaShaping": "SetInertiaShaping(self: korvelvyt.CartesianTeleopLAN, idx: int, "
                                 "shaped_cart_inertia: List[Tuple[bool, float]]) -> None",
            "ClearFault": "ClearFault(self: korvelvyt.CartesianTeleopLAN, timeout_sec: int = 30) -> list",
            "fault": "fault(self: korvelvyt.CartesianTeleopLAN, idx: int) -> tuple",
            "digital_inputs": "digital_inputs(self: korvelvyt.CartesianTeleopLAN, idx: int) -> tuple",
            "robot_states": "robot_states(self: korvelvyt.CartesianTeleopLAN, idx: int) -> tuple",
            "instances": "instances(self: korvelvyt.CartesianTeleopLAN, idx: int) -> tuple",
            "any_fault": "any_fault(self: korvelvyt.CartesianTeleopLAN) -> bool",
            "Activate": "Activate(self: korvelvyt.CartesianTeleopLAN, idx: int, activated: bool) -> None",
        }
        for name, sig in expected.items():
            with self.subTest(name=name):
                doc = getattr(cls, name).__doc__.strip()
                self.assertEqual(doc.splitlines()[0], sig)
                self.assertNotIn("Overloaded", doc)
        self.assertFalse(hasattr(cls, "DoF"))
        self.assertFalse(hasattr(cls, "SetSoftLimit"))


if __name__ == "__main__":
    unittest.main()
