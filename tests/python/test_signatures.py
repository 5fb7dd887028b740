"""What korvelvyt shows and accepts at its boundary, for every class: the
signature that help() prints for each method (its self type and its result
annotation, in registration order), and what a sequence of the wrong length
raises in every call that takes one.

The two transparent classes are built without pairs: their constructors
start a real-time scheduler (no tasks), about 4 s each, so this file takes
the rt_cpu1 lock."""
import re
import unittest

import korvelvyt as kv

import boundary_cases

# Result annotation of every method, in registration order (pybind11 2.10
# spells list[...] and tuple[...] as List[...] and Tuple[...]): a single
# robot or state is "object", a pair "tuple", one robot's digital inputs
# "List[bool]".
PAIR_OF = "Tuple[bool, bool]"
RESULTS = {
    "NetworkCfg": [("__init__", "None"), ("__repr__", "str")],
    "MotionControlCmds": [("__init__", "None"), ("read", "tuple"), ("write", "None"), ("zero", "None"),
                          ("__repr__", "str")],
    "AxisLock": [("__init__", "None"), ("__repr__", "str")],
    "JointTeleopLAN": [
        ("__init__", "None"), ("Init", "None"), ("SyncPose", "None"), ("Start", "None"), ("Stop", "None"),
        ("Activate", "None"), ("SetSoftLimit", "None"), ("SetJointImpedance", "None"),
        ("SetInertiaShaping", "None"), ("robot_states", "tuple"), ("DoF", "int"), ("fault", "tuple"),
        ("any_fault", "bool"), ("stopped", "bool"), ("ClearFault", "List[%s]" % PAIR_OF),
        ("digital_inputs", "tuple"), ("instances", "tuple"), ("__repr__", "str")],
    "JointTeleopWAN": [
        ("__init__", "None"), ("Init", "None"), ("SyncPose", "None"), ("Start", "None"), ("Stop", "None"),
        ("Activate", "None"), ("SetSoftLimit", "None"), ("SetJointImpedance", "None"),
        ("SetInertiaShaping", "None"), ("robot_states", "object"), ("DoF", "int"), ("fault", "bool"),
        ("stopped", "bool"), ("activated", "bool"), ("ClearFault", "bool"), ("digital_inputs", "List[bool]"),
        ("instance", "object"), ("__repr__", "str")],
    "CartesianTeleopLAN": [
        ("__init__", "None"), ("Init", "None"), ("Start", "None"), ("Stop", "None"), ("SyncPose", "None"),
        ("Activate", "None"), ("SetCartesianImpedance", "None"), ("SetNullSpacePostures", "None"),
        ("SetInertiaShaping", "None"), ("robot_states", "tuple"), ("fault", "tuple"), ("any_fault", "bool"),
        ("stopped", "bool"), ("ClearFault", "list"), ("digital_inputs", "tuple"), ("instances", "tuple"),
        ("__repr__", "str")],
    "DeviceTeleopLAN": [
        ("__init__", "None"), ("Init", "None"), ("Start", "None"), ("Stop", "None"),
        ("SetRobotMaxContactWrench", "None"), ("SetNullSpacePostures", "None"), ("robot_states", "object"),
        ("fault", "bool"), ("any_fault", "bool"), ("stopped", "bool"), ("ClearFault", "List[bool]"),
        ("digital_inputs", "List[bool]"), ("instance", "object"), ("__repr__", "str")],
    "TransparentCartesianTeleopLAN": [
        ("__init__", "None"), ("robot_states", "tuple"), ("digital_inputs", "tuple"), ("fault", "tuple"),
        ("any_fault", "bool"), ("stopped", "bool"), ("instances", "tuple"), ("Init", "None"), ("Start", "None"),
        ("Stop", "None"), ("InitWithIdx", "None"), ("StartWithIdx", "None"), ("StopWithIdx", "None"),
        ("Engage", "None"), ("SetRepulsiveForce", "None"), ("SetWrenchFeedbackScalingFactor", "None"),
        ("SetAxisLockCmd", "None"), ("GetAxisLockState", "korvelvyt.AxisLock"),
        ("SetLeaderNullSpacePosture", "None"), ("SetFollowerNullSpacePosture", "None"),
        ("SetFollowerMaxContactWrench", "None"), ("SetLeaderMaxContactWrench", "None"),
        ("SetFollowerCartStiff", "None"), ("ClearFault", "List[%s]" % PAIR_OF), ("__repr__", "str")],
    "TransparentCartesianTeleopWAN": [
        ("__init__", "None"), ("CheckTeleopConnectionLatency", "tuple"), ("robot_states", "object"),
        ("fault", "bool"), ("digital_inputs", "List[bool]"), ("stopped", "bool"), ("instance", "object"),
        ("engaged", "bool"), ("Init", "None"), ("Start", "None"), ("Stop", "None"), ("InitWithIdx", "None"), ("StartWithIdx", "None"),
        ("StopWithIdx", "None"), ("Engage", "None"), ("SetNullSpacePosture", "None"),
        ("SetMaxContactWrench", "None"), ("SetTeleopLatencyLimit", "None"), ("ClearFault", "List[bool]"),
        ("__repr__", "str")],
}

# The whole first line of help() for the hand-over methods and the digital
# inputs of every class.
FIRST_LINES = [
    (cls, method, "%s(self: korvelvyt.%s%s) -> %s" % (method, cls, args, result))
    for cls, args, single in [("JointTeleopWAN", "", True), ("DeviceTeleopLAN", ", idx: int", True),
                              ("TransparentCartesianTeleopWAN", ", idx: int", True),
                              ("JointTeleopLAN", ", idx: int", False),
                              ("CartesianTeleopLAN", ", idx: int", False),
                              ("TransparentCartesianTeleopLAN", ", idx: int", False)]
    for method, result in ([("robot_states", "object"), ("instance", "object"), ("digital_inputs", "List[bool]")]
                           if single else
                           [("robot_states", "tuple"), ("instances", "tuple"), ("digital_inputs", "tuple")])]

_LINE = re.compile(r"^(?:\d+\. )?(\w+)\((.*)\) -> (.*)$")


def signature_lines(function):
    """Every signature line of a method (one per overload)."""
    return [line.strip() for line in (function.__doc__ or "").splitlines() if _LINE.match(line.strip())]


def methods_in_order(cls):
    """Names of the methods that the class registered, in registration order."""
    return [name for name, value in vars(cls).items() if callable(value) and signature_lines(value)]


class SignaturesTest(unittest.TestCase):
    def test_every_method_shows_its_class_and_result(self):
        self.assertEqual(set(RESULTS), set(boundary_cases.module_classes()) - {"Role", "CoordType"})
        for cls_name, table in RESULTS.items():
            cls = getattr(kv, cls_name)
            with self.subTest(cls=cls_name):
                self.assertEqual(methods_in_order(cls), [method for method, _ in table])
            for method, result in table:
                lines = signature_lines(getattr(cls, method))
                # One line per overload: SetFollowerCartStiff alone has two.
                self.assertEqual(len(lines), 2 if method == "SetFollowerCartStiff" else 1, method)
                for line in lines:
                    with self.subTest(cls=cls_name, signature=line):
                        name, params, shown = _LINE.match(line).groups()
                        self.assertEqual(name, method)
                        self.assertTrue(params.startswith("self: korvelvyt.%s" % cls_name), params)
                        self.assertEqual(shown, result)

    def test_hand_over_and_digital_inputs_first_lines(self):
        for cls, method, line in FIRST_LINES:
            with self.subTest(cls=cls, method=method):
                self.assertEqual(getattr(getattr(kv, cls), method).__doc__.strip().splitlines()[0], line)
        # help() shows the same text.
        import pydoc
        text = pydoc.render_doc(kv.JointTeleopWAN.robot_states, renderer=pydoc.plaintext)
        self.assertIn("robot_states(self: korvelvyt.JointTeleopWAN) -> object", text)

    def test_no_signature_names_a_native_type(self):
        # Defaults may show the fixed representation "<korvel::vyt::NetworkCfg>".
        for name, cls in boundary_cases.module_classes().items():
            for attr, value in vars(cls).items():
                if callable(value) and value.__doc__:
                    for _, params, result in boundary_cases.signatures(value):
                        with self.subTest(cls=name, method=attr):
                            self.assertNotIn("::", result)
                            for _, t in params:
                                self.assertNotIn("::", t)


def loopback_settings():
    cfg = kv.NetworkCfg()
    cfg.is_tcp_server = True
    cfg.public_ipv4_address = "127.0.0.1"
    cfg.listening_port = 17902
    cfg.lan_interface_whitelist = ["127.0.0.1"]
    cfg.wan_interface_whitelist = ["127.0.0.1"]
    return cfg


INCOMPATIBLE = re.compile(r"^\w*\(\): incompatible (function|constructor) arguments\. ")
IDX = "[korvel::vyt::%s] Input parameter [idx] is outside the valid range"


class ListLengthTest(unittest.TestCase):
    """A sequence of the wrong length, for every call that takes one:
    - a fixed-size argument (shown as List[float[N]] or List[bool[N]]), a
      pair or a tuple of two lists: TypeError from the conversion, nothing
      reaches native code;
    - a list that the binding turns into a fixed-size array: RuntimeError
      "<name> must have size kCartDoF|kPoseSize[ if provided]", before the
      controller sees any argument;
    - JointTeleopWAN.SetJointImpedance with an empty K_q_ratio: ValueError
      "K_q_ratio must be provided" (tests/python/test_joint_teleop_wan.py, it
      needs a robot);
    - every other list reaches the controller, whatever its length, and the
      controller judges it (ValueError with its tagged text, or its own order
      and index checks first, as here without robots)."""

    @classmethod
    def setUpClass(cls):
        cls.objects = {
            "JointTeleopLAN": kv.JointTeleopLAN([]),
            "CartesianTeleopLAN": kv.CartesianTeleopLAN([]),
            "DeviceTeleopLAN": kv.DeviceTeleopLAN([]),
            "MotionControlCmds": kv.MotionControlCmds(),
            "AxisLock": kv.AxisLock(),
            "TransparentCartesianTeleopLAN": kv.TransparentCartesianTeleopLAN([], ["127.0.0.1"]),
            "TransparentCartesianTeleopWAN": kv.TransparentCartesianTeleopWAN([], kv.Role.WAN_TELEOP_LEADER,
                                                                                loopback_settings()),
        }

    @classmethod
    def tearDownClass(cls):
        cls.objects.clear()

    def test_wrong_lengths(self):
        six, seven = [0.1] * 6, [0.1] * 7
        not_started = "[korvel::vyt::%s::%s] Teleoperation control loop is not started yet"
        cases = [
            # Conversion: TypeError.
            ("JointTeleopLAN", lambda c: kv.JointTeleopLAN([("A", "B", "C")]), TypeError, None),
            ("JointTeleopLAN", lambda c: c.SetInertiaShaping(0, [(True, 1.0, 2.0)]), TypeError, None),
            ("CartesianTeleopLAN", lambda c: c.SetNullSpacePostures(0, (seven, seven, seven)), TypeError, None),
            ("CartesianTeleopLAN", lambda c: c.SetInertiaShaping(0, [(True,)] * 6), TypeError, None),
            ("AxisLock", lambda c: setattr(c, "lock_trans_axis", [True] * 2), TypeError, None),
            ("AxisLock", lambda c: setattr(c, "lock_ori_axis", [True] * 4), TypeError, None),
            ("TransparentCartesianTeleopLAN", lambda c: c.SetRepulsiveForce(0, [0.0, 5.0]), TypeError, None),
            ("TransparentCartesianTeleopLAN", lambda c: c.SetFollowerMaxContactWrench(0, [10.0] * 5),
             TypeError, None),
            ("TransparentCartesianTeleopLAN", lambda c: c.SetLeaderMaxContactWrench(0, [10.0] * 7),
             TypeError, None),
            ("TransparentCartesianTeleopLAN", lambda c: c.SetFollowerCartStiff(0, [0.2] * 5), TypeError, None),
            ("TransparentCartesianTeleopWAN", lambda c: c.SetMaxContactWrench(0, [10.0] * 7), TypeError, None),
            # The binding's own size checks: RuntimeError.
            ("CartesianTeleopLAN", lambda c: c.SyncPose(0, six), RuntimeError, "sync_pose must have size kPoseSize"),
            ("CartesianTeleopLAN", lambda c: c.SetCartesianImpedance(0, [0.1] * 5), RuntimeError,
             "K_x_ratio must have size kCartDoF"),
            ("CartesianTeleopLAN", lambda c: c.SetCartesianImpedance(0, six, [0.7] * 7), RuntimeError,
             "Z_x must have size kCartDoF if provided"),
            ("CartesianTeleopLAN", lambda c: c.SetInertiaShaping(0, [(True, 1.0)] * 5), RuntimeError,
             "shaped_cart_inertia must have size kCartDoF"),
            ("DeviceTeleopLAN", lambda c: c.SetRobotMaxContactWrench(0, [1.0] * 5), RuntimeError,
             "max_wrench must have size kCartDoF"),
            ("MotionControlCmds", lambda c: c.write(six, six, six), RuntimeError, "pose must have size kPoseSize"),
            ("MotionControlCmds", lambda c: c.write(seven, seven, six), RuntimeError,
             "velocity must have size kCartDoF"),
            ("MotionControlCmds", lambda c: c.write(seven, six, seven), RuntimeError,
             "acceleration must have size kCartDoF"),
            # Any length reaches the controller, which answers first with its
            # order or index check.
            ("JointTeleopLAN", lambda c: c.SetJointImpedance(0, [0.1] * 3, [0.7]), RuntimeError,
             not_started % ("JointTeleopLAN", "SetJointImpedance")),
            ("JointTeleopLAN", lambda c: c.SetInertiaShaping(0, [(True, 1.0)] * 3), ValueError,
             IDX % "JointTeleopLAN::SetInertiaShaping"),
            ("JointTeleopLAN", lambda c: c.SyncPose(0, [0.0] * 3), RuntimeError,
             "[korvel::vyt::JointTeleopLAN::SyncPose] Initialization sequence has not been triggered yet"),
            ("CartesianTeleopLAN", lambda c: c.SetNullSpacePostures(0, ([0.0] * 3, [])), RuntimeError,
             not_started % ("CartesianTeleopLAN", "SetNullSpacePostures")),
            ("DeviceTeleopLAN", lambda c: c.SetNullSpacePostures(0, [0.0] * 3), RuntimeError,
             not_started % ("DeviceTeleopLan", "SetNullSpacePostures")),
            ("TransparentCartesianTeleopLAN", lambda c: c.SetLeaderNullSpacePosture(0, []), ValueError,
             IDX % "TransparentCartesianTeleopLAN"),
            ("TransparentCartesianTeleopLAN", lambda c: c.SetFollowerNullSpacePosture(0, [0.0] * 3), ValueError,
             IDX % "TransparentCartesianTeleopLAN"),
            ("TransparentCartesianTeleopWAN", lambda c: c.SetNullSpacePosture(0, [0.0] * 3), ValueError,
             IDX % "TransparentCartesianTeleopWAN"),
        ]
        for cls_name, call, exc, text in cases:
            obj = self.objects[cls_name]
            with self.subTest(cls=cls_name, text=text or "TypeError", code=call.__code__.co_firstlineno):
                before = obj.read() if cls_name == "MotionControlCmds" else None
                with self.assertRaises(exc) as cm:
                    call(obj)
                self.assertIs(type(cm.exception), exc)
                if text is None:
                    self.assertRegex(str(cm.exception), INCOMPATIBLE)
                else:
                    self.assertEqual(str(cm.exception), text)
                if before is not None:
                    self.assertEqual(obj.read(), before)  # nothing written

    def test_device_start_counts_its_records(self):
        # The record count is the controller's check (RuntimeError), once it
        # has been initialised (a controller without robots needs no robot).
        d = kv.DeviceTeleopLAN([])
        d.Init()
        with self.assertRaises(RuntimeError) as cm:
            d.Start([kv.MotionControlCmds()])
        self.assertEqual(str(cm.exception), "[korvel::vyt::DeviceTeleopLan::Start] Number of MotionControlCmds "
                                            "does not match number of connected robots")


if __name__ == "__main__":
    unittest.main()
