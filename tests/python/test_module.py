"""korvelvyt without robots: import and version gate, registration, value
classes, enums, constants, representation, argument conversion (no flag
takes None, no NaN or infinity is written) and the translation of native
exceptions. The signatures and the wrong-length table are in
test_signatures.py, the private loop diagnostics in test_diagnostics.py."""
import copy
import glob
import importlib
import math
import os
import pickle
import re
import subprocess
import sys
import unittest

import korvelvyt as kv

import boundary_cases

# pybind11's TypeError for arguments (or a property value) that do not
# convert: no native code ran.
INCOMPATIBLE = re.compile(r"^\w*\(\): incompatible (function|constructor) arguments\. ")


def assert_incompatible(test, call):
    with test.assertRaises(TypeError) as cm:
        call()
    test.assertRegex(str(cm.exception), INCOMPATIBLE)


class ImportTest(unittest.TestCase):
    def test_import_does_not_load_korvelzum(self):
        # In an interpreter of its own: this process may have imported
        # korvelzum already (instances() does), whatever order tests run in.
        probe = ("import sys, korvelvyt\n"
                 "print('=', korvelvyt.__doc__)\n"
                 "print('=', 'korvelzum' in sys.modules)\n"
                 "korvelvyt.JointTeleopLAN([]).ClearFault()\n"
                 "print('=', 'korvelzum' in sys.modules)\n")
        out = subprocess.run([sys.executable, "-c", probe], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, universal_newlines=True, timeout=60)
        self.assertEqual(out.returncode, 0)
        self.assertEqual([line for line in out.stdout.splitlines() if line.startswith("= ")],
                         ["= Python bindings for Korvel Vytkit (VYT)", "= False", "= False"])
        self.assertEqual(kv.__doc__, "Python bindings for Korvel Vytkit (VYT)")

    def test_another_interpreter_is_refused_at_import(self):
        other = os.environ.get("KORVEL_OTHER_PYTHON")
        if not other:
            self.skipTest("no CPython other than 3.8 on this machine")
        so = glob.glob(os.path.join(os.environ["KORVEL_PY_MODULE_DIR"], "korvelvyt.cpython-38*.so"))[0]
        probe = (
            "import importlib.machinery as m, importlib.util as u, os, sys\n"
            "sys.setdlopenflags(os.RTLD_LAZY | os.RTLD_GLOBAL)\n"
            "l = m.ExtensionFileLoader('korvelvyt', %r)\n"
            "try:\n"
            "    l.create_module(u.spec_from_loader('korvelvyt', l))\n"
            "except ImportError as e:\n"
            "    print('ImportError:', e)\n"
            "print('loaded' if 'korvelvyt' in sys.modules else 'absent')\n" % so)
        out = subprocess.run([other, "-c", probe], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             universal_newlines=True, timeout=60).stdout
        version = subprocess.run([other, "-c", "import sys; print(sys.version)"], stdout=subprocess.PIPE,
                                 universal_newlines=True).stdout.strip()
        self.assertIn("ImportError: Python version mismatch: module was compiled for Python 3.8, "
                      "but the interpreter version is incompatible: %s." % version, out)
        self.assertIn("absent", out)


class ValueClassesTest(unittest.TestCase):
    def test_network_cfg(self):
        c = kv.NetworkCfg()
        self.assertEqual((c.is_tcp_server, c.public_ipv4_address, c.listening_port,
                          c.lan_interface_whitelist, c.wan_interface_whitelist),
                         (False, "", 0, [], []))
        c.listening_port = 70000  # the controller's validation refuses it, not the record
        self.assertEqual(c.listening_port, 70000)
        for bad in (-1, 2 ** 32, 1.5):
            assert_incompatible(self, lambda: setattr(c, "listening_port", bad))
        c.lan_interface_whitelist = ("127.0.0.1",)
        c.lan_interface_whitelist.append("10.0.0.1")  # a copy: the record keeps its list
        self.assertEqual(c.lan_interface_whitelist, ["127.0.0.1"])

    def test_motion_control_cmds(self):
        c = kv.MotionControlCmds()
        self.assertEqual(c.read(), ([0.0] * 7, [0.0] * 6, [0.0] * 6))
        c.zero()
        self.assertEqual(c.read()[0], [0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0])
        c.write((1, 2, 3, 1, 0, 0, 0), [0.1] * 6, [0.2] * 6)  # tuples and ints too
        written = c.read()
        self.assertEqual(written, ([1.0, 2.0, 3.0, 1.0, 0.0, 0.0, 0.0], [0.1] * 6, [0.2] * 6))
        # First failing size wins; nothing is written.
        cases = [([0] * 6, [0] * 7, [0] * 6, "pose must have size kPoseSize"),
                 ([0] * 7, [0] * 7, [0] * 6, "velocity must have size kCartDoF"),
                 ([0] * 7, [0] * 6, [0] * 5, "acceleration must have size kCartDoF")]
        for pose, vel, acc, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(RuntimeError) as cm:
                    c.write(pose, vel, acc)
                self.assertEqual(str(cm.exception), text)
                self.assertEqual(c.read(), written)
        # NaN and infinities: ValueError naming the array; nothing is written.
        # (A pose's quaternion must be of unit length: [0] * 7 is refused as
        # a pose.)
        nan, inf = float("nan"), float("inf")
        unit = [0, 0, 0, 1, 0, 0, 0]
        cases = [([1, 2, 3, 1, nan, 0, 0], [0] * 6, [0] * 6, "pose"),
                 (unit, [0] * 5 + [inf], [0] * 6, "velocity"),
                 (unit, [0] * 6, [-inf] + [0] * 5, "acceleration"),
                 ([0] * 7, [0] * 6, [0] * 6, "pose")]
        for pose, vel, acc, name in cases:
            with self.subTest(name=name):
                with self.assertRaises(ValueError) as cm:
                    c.write(pose, vel, acc)
                self.assertEqual(str(cm.exception),
                                 "[korvel::vyt::MotionControlCmds::write] Input parameter [%s] "
                                 "contains value outside the valid range" % name)
                self.assertEqual(c.read(), written)
        self.assertEqual(kv.MotionControlCmds.read.__doc__.splitlines()[-1].strip(),
                         "Return tuple (pose:list, velocity:list, acceleration:list)")

    def test_axis_lock(self):
        a = kv.AxisLock()
        self.assertEqual((a.coord, a.lock_trans_axis, a.lock_ori_axis),
                         (kv.CoordType.UNKNOWN, [False] * 3, [False] * 3))
        coord = a.coord  # refers to the record's own field
        a.coord = kv.CoordType.WORLD
        self.assertEqual(coord, kv.CoordType.WORLD)
        del a
        self.assertEqual(coord, kv.CoordType.WORLD)  # and keeps the record alive
        a = kv.AxisLock()
        assert_incompatible(self, lambda: setattr(a, "coord", 1))
        # A number that names no frame is kept as given; the controller's
        # SetAxisLockCmd refuses it (test_transparent_cartesian_teleop_lan_e2e).
        a.coord = kv.CoordType(3)
        self.assertEqual(int(a.coord), 3)
        a.coord = kv.CoordType.UNKNOWN
        a.lock_trans_axis = (True, False, 1)
        self.assertEqual(a.lock_trans_axis, [True, False, True])
        for bad in ([True, False], [True] * 4):
            assert_incompatible(self, lambda: setattr(a, "lock_ori_axis", bad))

    def test_repr_is_the_fixed_class_text(self):
        a = kv.AxisLock()
        a.coord = kv.TCP
        cases = [(kv.NetworkCfg(), "NetworkCfg"), (kv.MotionControlCmds(), "MotionControlCmds"),
                 (a, "AxisLock"), (kv.JointTeleopLAN([]), "JointTeleopLAN")]
        for obj, name in cases:
            self.assertEqual(repr(obj), "<korvel::vyt::%s>" % name)

    def test_no_copy_or_pickle(self):
        # No class defines copying or pickling: each refuses with the
        # interpreter's TypeError naming the class.
        for obj in (kv.NetworkCfg(), kv.AxisLock(), kv.MotionControlCmds(), kv.JointTeleopLAN([])):
            text = "cannot pickle 'korvelvyt.%s' object" % type(obj).__name__
            for operation in (pickle.dumps, copy.deepcopy, copy.copy):
                with self.subTest(cls=type(obj).__name__, operation=operation.__name__):
                    with self.assertRaises(TypeError) as cm:
                        operation(obj)
                    self.assertEqual(str(cm.exception), text)

    def test_write_refuses_nan_and_infinities(self):
        c = kv.MotionControlCmds()
        c.write([0.1, 0.2, 0.3, 1, 0, 0, 0], [0.0] * 6, [0.0] * 6)
        written = c.read()
        tag = "[korvel::vyt::MotionControlCmds::write] Input parameter [%s] contains value outside the valid range"
        for bad in (math.nan, math.inf, -math.inf):
            unit = [0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0]
            cases = [(([0.0] * 6 + [bad]), [0.0] * 6, [0.0] * 6, "pose"),
                     (unit, [0.0] * 5 + [bad], [0.0] * 6, "velocity"),
                     (unit, [0.0] * 6, [bad] + [0.0] * 5, "acceleration"),
                     ([bad] * 7, [bad] * 6, [bad] * 6, "pose")]  # the first field named
            for pose, vel, acc, name in cases:
                with self.subTest(value=bad, field=name):
                    with self.assertRaises(ValueError) as cm:
                        c.write(pose, vel, acc)
                    self.assertEqual(str(cm.exception), tag % name)
                    self.assertEqual(c.read(), written)
        # A length is checked before any value (the size texts stay first).
        with self.assertRaises(RuntimeError) as cm:
            c.write([math.nan] * 6, [0.0] * 6, [0.0] * 6)
        self.assertEqual(str(cm.exception), "pose must have size kPoseSize")
        self.assertEqual(c.read(), written)


class EnumsAndConstantsTest(unittest.TestCase):
    def test_enums(self):
        self.assertIs(kv.UNKNOWN, kv.CoordType.UNKNOWN)  # CoordType exported after Role
        self.assertEqual(kv.LAN_TELEOP, 1)
        self.assertEqual(kv.Role(2), kv.WAN_TELEOP_LEADER)
        self.assertEqual([int(v) for v in kv.Role.__members__.values()], [0, 1, 2, 3])
        self.assertEqual(list(kv.CoordType.__members__), ["UNKNOWN", "TCP", "WORLD"])
        self.assertEqual(kv.TCP, kv.CoordType.TCP)

    def test_get_coord_type(self):
        cases = {"TCP": kv.TCP, "WORLD": kv.WORLD, "UNKNOWN": kv.UNKNOWN, "tcp": kv.UNKNOWN,
                 "TCP ": kv.UNKNOWN, "": kv.UNKNOWN}
        for name, want in cases.items():
            self.assertEqual(kv.GetCoordType(str=name), want, name)

    def test_constants(self):
        self.assertEqual((kv.kCartDoF, kv.kPoseSize, kv.kIOPorts, kv.kMaxRobotPairsNum), (6, 7, 18, 2))
        self.assertIsInstance(kv.kMaxWrenchFeedbackScale, float)
        self.assertEqual(kv.kMaxWrenchFeedbackScale, 3.0)
        self.assertEqual(kv.CoordTypeStr, ["UNKNOWN", "TCP", "WORLD"])
        kv.CoordTypeStr.append("X")  # the module's list is a copy of the native table
        self.assertEqual(kv.GetCoordType("X"), kv.UNKNOWN)


class ExceptionTranslationTest(unittest.TestCase):
    """The standard mapping holds with korvelvyt loaded (it registers no
    translator of its own, and translators are process-wide)."""

    def test_mapping_table(self):
        probe = importlib.import_module("korvel_exception_probe")
        table = [("invalid_argument", ValueError), ("domain_error", ValueError),
                 ("length_error", ValueError), ("range_error", ValueError),
                 ("out_of_range", IndexError), ("overflow_error", OverflowError),
                 ("bad_alloc", MemoryError), ("logic_error", RuntimeError),
                 ("runtime_error", RuntimeError), ("exception", RuntimeError)]
        for kind, exc in table:
            with self.subTest(kind=kind):
                with self.assertRaises(exc) as cm:
                    probe.throw_(kind, "[tag] text of " + kind)
                self.assertIs(type(cm.exception), exc)
                if kind not in ("bad_alloc", "exception"):
                    self.assertEqual(str(cm.exception), "[tag] text of " + kind)
        with self.assertRaises(RuntimeError) as cm:
            probe.throw_("unknown", "")
        self.assertEqual(str(cm.exception), "Caught an unknown exception!")


class JointTeleopLANWithoutRobotsTest(unittest.TestCase):
    """A controller built with no pairs: every index is out of range."""

    def setUp(self):
        self.c = kv.JointTeleopLAN([])

    def test_indices_that_do_not_convert_never_reach_the_controller(self):
        for bad in (-1, 2 ** 32, 1.0, "0"):
            with self.subTest(idx=bad):
                assert_incompatible(self, lambda: self.c.DoF(bad))
        assert_incompatible(self, lambda: self.c.ClearFault(-1))

    def test_controller_failures_keep_their_tagged_text(self):
        cases = [(lambda: self.c.fault(0), ValueError,
                  "[korvel::vyt::JointTeleopLAN::fault] Input parameter [idx] is outside the valid range"),
                 (lambda: self.c.DoF(idx=0), ValueError,
                  "[korvel::vyt::JointTeleopLAN::DoF] Input parameter [idx] is outside the valid range"),
                 (lambda: self.c.Start(), RuntimeError,
                  "[korvel::vyt::JointTeleopLAN::Start] Initialization sequence has not been triggered yet"),
                 (lambda: self.c.SyncPose(0), RuntimeError,
                  "[korvel::vyt::JointTeleopLAN::SyncPose] Initialization sequence has not been triggered yet"),
                 (lambda: self.c.SetJointImpedance(5, [0.1] * 7), RuntimeError,
                  "[korvel::vyt::JointTeleopLAN::SetJointImpedance] Teleoperation control loop is not started yet"),
                 (lambda: self.c.robot_states(0), ValueError,
                  "[korvel::vyt::JointTeleopLAN::robot_states] Input parameter [idx] is outside the valid range"),
                 (lambda: self.c.instances(0), RuntimeError,
                  "instances() : [korvel::vyt::JointTeleopLAN::instances] Input parameter [idx] is outside the valid range"),
                 (lambda: kv.JointTeleopLAN([], ["127.0.0"]), ValueError,
                  "[korvel::vyt::JointTeleopLAN] Invalid IPv4 address in network_interface_whitelist.")]
        for call, exc, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(exc) as cm:
                    call()
                self.assertIs(type(cm.exception), exc)
                self.assertEqual(str(cm.exception), text)

    def test_queries_without_pairs(self):
        self.assertIs(self.c.any_fault(), False)
        self.assertEqual(self.c.ClearFault(), [])
        # Stop with no robot and no loop stops nothing and leaves the
        # controller uninitialised: twice is fine, Start still needs Init.
        self.assertIsNone(self.c.Stop())
        self.assertIsNone(self.c.Stop())
        with self.assertRaises(RuntimeError) as cm:
            self.c.Start()
        self.assertEqual(str(cm.exception),
                         "[korvel::vyt::JointTeleopLAN::Start] Initialization sequence has not been triggered yet")

    def test_sequence_arguments(self):
        for bad in ("ab", [("a",)], [("a", "b", "c")], [("a", 1)]):
            with self.subTest(pairs=bad):
                assert_incompatible(self, lambda: kv.JointTeleopLAN(bad))
        # A string is not a list of strings.
        assert_incompatible(self, lambda: kv.JointTeleopLAN([], "127.0.0.1"))

    def test_signatures_carry_names_and_defaults(self):
        doc = kv.JointTeleopLAN.SetJointImpedance.__doc__
        self.assertIn("Z_q: List[float] = [0.7, 0.7, 0.7, 0.7, 0.7, 0.7, 0.7]", doc)
        self.assertIn("timeout_sec: int = 30", kv.JointTeleopLAN.ClearFault.__doc__)
        self.assertIn("sync_positions: List[float] = []", kv.JointTeleopLAN.SyncPose.__doc__)
        self.assertIn("-> tuple", kv.JointTeleopLAN.fault.__doc__)


class FlagsTest(unittest.TestCase):
    """None is not a bool: every parameter that carries a bool refuses it
    (TypeError, nothing reaches the controller); True, False and ints are
    taken as before."""

    def test_every_flag_of_the_module_has_its_case(self):
        classes = boundary_cases.module_classes()
        self.assertTrue({"JointTeleopLAN", "TransparentCartesianTeleopWAN", "AxisLock", "Role"} <= set(classes))
        for name, cls in classes.items():
            with self.subTest(cls=name):
                self.assertEqual(boundary_cases.flag_parameters(cls),
                                 set(boundary_cases.NONE_CASES.get(name, {})))

    def test_robot_free_classes_refuse_none(self):
        objects = {"NetworkCfg": kv.NetworkCfg(), "AxisLock": kv.AxisLock(),
                   "JointTeleopLAN": kv.JointTeleopLAN([]), "CartesianTeleopLAN": kv.CartesianTeleopLAN([]),
                   "DeviceTeleopLAN": kv.DeviceTeleopLAN([]), "MotionControlCmds": kv.MotionControlCmds()}
        for name, obj in objects.items():
            boundary_cases.assert_flags_refuse_none(self, name, obj)

    def test_truth_values_other_than_none_are_kept(self):
        cfg = kv.NetworkCfg()
        for value, want in ((True, True), (0, False), (1, True), (False, False)):
            cfg.is_tcp_server = value
            self.assertIs(cfg.is_tcp_server, want)
        cfg.is_tcp_server = True
        assert_incompatible(self, lambda: setattr(cfg, "is_tcp_server", None))
        self.assertIs(cfg.is_tcp_server, True)  # unchanged
        a = kv.AxisLock()
        a.lock_ori_axis = [1, 0, True]
        self.assertEqual(a.lock_ori_axis, [True, False, True])
        assert_incompatible(self, lambda: setattr(a, "lock_ori_axis", [None, None, None]))
        self.assertEqual(a.lock_ori_axis, [True, False, True])
        for bad in ("yes", [True], object()):
            assert_incompatible(self, lambda: kv.JointTeleopLAN([]).Activate(0, bad))


class StoppedIndexTest(unittest.TestCase):
    """stopped(idx) of the LAN controllers refuses an index beyond the pairs
    (the device controller: the robots) as the class's own queries do, with
    its text naming the operation."""

    def test_index_refused_as_by_the_class_queries(self):
        for ctrl, tag in [(kv.JointTeleopLAN([]), "JointTeleopLAN"), (kv.CartesianTeleopLAN([]), "CartesianTeleopLAN"),
                          (kv.DeviceTeleopLAN([]), "DeviceTeleopLan")]:
            for idx in (0, 1, 2 ** 32 - 1):
                with self.subTest(cls=tag, idx=idx):
                    with self.assertRaises(ValueError) as by_stopped:
                        ctrl.stopped(idx)
                    with self.assertRaises(ValueError) as by_fault:
                        ctrl.fault(idx)
                    text = "[korvel::vyt::%s::stopped] Input parameter [idx] is outside the valid range" % tag
                    self.assertEqual(str(by_stopped.exception), text)
                    self.assertEqual(str(by_fault.exception), text.replace("::stopped]", "::fault]"))
            assert_incompatible(self, lambda: ctrl.stopped(-1))


if __name__ == "__main__":
    unittest.main()
