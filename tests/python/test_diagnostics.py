"""The private loop diagnostics of korvelvyt (_loop_statistics,
_record_cycles, _recorded_cycles, _step_failures) on controllers without
robots: which classes have them, what they return before any loop ran, and
that an index is refused with the same error type and text as the class's
own queries. What they record from a running loop is tested end to end
(test_joint_teleop_lan_e2e.py, test_transparent_cartesian_teleop_*_e2e.py).

The transparent classes are built without pairs: their constructors start a
real-time scheduler (no tasks), about 4 s each, so this file takes the
rt_cpu1 lock."""
import re
import unittest

import korvelvyt as kv

import boundary_cases

INCOMPATIBLE = re.compile(r"^\w+\(\): incompatible function arguments\. ")

DIAGNOSTICS = ("_loop_statistics", "_record_cycles", "_recorded_cycles", "_step_failures")
# The classes that keep each figure (one overload each).
HAVE = {
    "_loop_statistics": {"JointTeleopLAN", "TransparentCartesianTeleopLAN", "TransparentCartesianTeleopWAN"},
    "_record_cycles": {"JointTeleopLAN", "TransparentCartesianTeleopLAN", "TransparentCartesianTeleopWAN"},
    "_recorded_cycles": {"JointTeleopLAN", "TransparentCartesianTeleopLAN", "TransparentCartesianTeleopWAN"},
    "_step_failures": {"JointTeleopLAN"},
}


def loopback_settings():
    cfg = kv.NetworkCfg()
    cfg.is_tcp_server = True
    cfg.public_ipv4_address = "127.0.0.1"
    cfg.listening_port = 17901
    cfg.lan_interface_whitelist = ["127.0.0.1"]
    cfg.wan_interface_whitelist = ["127.0.0.1"]
    return cfg


class DiagnosticsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.controllers = {
            "JointTeleopLAN": kv.JointTeleopLAN([]),
            "TransparentCartesianTeleopLAN": kv.TransparentCartesianTeleopLAN([], ["127.0.0.1"]),
            "TransparentCartesianTeleopWAN": kv.TransparentCartesianTeleopWAN([], kv.Role.WAN_TELEOP_LEADER,
                                                                                loopback_settings()),
            "CartesianTeleopLAN": kv.CartesianTeleopLAN([]),
            "DeviceTeleopLAN": kv.DeviceTeleopLAN([]),
        }

    @classmethod
    def tearDownClass(cls):
        cls.controllers.clear()

    def test_one_overload_per_class_that_keeps_the_figures(self):
        for name in DIAGNOSTICS:
            with self.subTest(function=name):
                sigs = boundary_cases.signatures(getattr(kv, name))
                self.assertEqual(sorted(params[0][1] for _, params, _ in sigs),
                                 sorted("korvelvyt." + cls for cls in HAVE[name]))
            # Every other object fails the signature, before native code.
            args = {"_record_cycles": (5,), "_recorded_cycles": (0,)}.get(name, ())
            for cls, ctrl in self.controllers.items():
                if cls in HAVE[name]:
                    continue
                for obj in (ctrl, None):
                    with self.subTest(function=name, cls=cls, obj=type(obj).__name__):
                        with self.assertRaises(TypeError) as cm:
                            getattr(kv, name)(obj, *args)
                        self.assertRegex(str(cm.exception), INCOMPATIBLE)

    def test_index_refused_as_by_the_class_queries(self):
        # (the class's own query on the same index, the text it gives for a
        # call named `op`): JointTeleopLAN names the operation, the
        # transparent classes only the class.
        queries = {
            "JointTeleopLAN": (lambda c, i: c.fault(i),
                               "[korvel::vyt::JointTeleopLAN::%s] Input parameter [idx] is outside the valid range"),
            "TransparentCartesianTeleopLAN": (
                lambda c, i: c.stopped(i),
                "[korvel::vyt::TransparentCartesianTeleopLAN] Input parameter [idx] is outside the valid range"),
            "TransparentCartesianTeleopWAN": (
                lambda c, i: c.stopped(i),
                "[korvel::vyt::TransparentCartesianTeleopWAN] Input parameter [idx] is outside the valid range"),
        }
        for cls, (query, text) in queries.items():
            ctrl = self.controllers[cls]
            for idx in (0, 5, 2 ** 32 - 1):
                with self.subTest(cls=cls, idx=idx):
                    with self.assertRaises(ValueError) as by_query:
                        query(ctrl, idx)
                    with self.assertRaises(ValueError) as by_diagnostic:
                        kv._recorded_cycles(ctrl, idx)
                    self.assertIs(type(by_diagnostic.exception), type(by_query.exception))
                    self.assertEqual(str(by_query.exception), text.replace("%s", "fault"))
                    self.assertEqual(str(by_diagnostic.exception), text.replace("%s", "_recorded_cycles"))
                    # By keyword as well.
                    with self.assertRaises(ValueError) as cm:
                        kv._recorded_cycles(controller=ctrl, idx=idx)
                    self.assertEqual(str(cm.exception), str(by_diagnostic.exception))
            # An index or a capacity that does not convert never reaches it.
            for bad in (-1, 2 ** 32, 1.0, "0", None):
                with self.subTest(cls=cls, idx=bad):
                    with self.assertRaises(TypeError) as cm:
                        kv._recorded_cycles(ctrl, bad)
                    self.assertRegex(str(cm.exception), INCOMPATIBLE)
            for bad in (-1, 1.5, None):
                with self.subTest(cls=cls, capacity=bad):
                    with self.assertRaises(TypeError) as cm:
                        kv._record_cycles(ctrl, bad)
                    self.assertRegex(str(cm.exception), INCOMPATIBLE)

    def test_results_before_any_loop_ran(self):
        joint = self.controllers["JointTeleopLAN"]
        cases = [
            # (function, arguments, result)
            (kv._loop_statistics, (joint,), []),
            (kv._step_failures, (joint,), 0),
            (kv._record_cycles, (joint, 5), None),  # before Start: allowed, returns None
            (kv._record_cycles, (joint, 0), None),
        ]
        for cls in ("TransparentCartesianTeleopLAN", "TransparentCartesianTeleopWAN"):
            ctrl = self.controllers[cls]
            cases += [(kv._loop_statistics, (ctrl,), []),
                      # No pair is recording yet (there is none): True, also again.
                      (kv._record_cycles, (ctrl, 5), True),
                      (kv._record_cycles, (ctrl, 5), True)]
        for function, args, want in cases:
            with self.subTest(function=function.__name__, cls=type(args[0]).__name__):
                got = function(*args)
                self.assertEqual(got, want)
                self.assertIs(type(got), type(want))
        self.assertIsNone(kv._record_cycles(controller=joint, capacity=3))


if __name__ == "__main__":
    unittest.main()
