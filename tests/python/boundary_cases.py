"""Cases shared by the boundary tests of korvelvyt: every parameter that
carries a bool (found from the signatures that Python shows), and per class
a call that passes None there, beside one that passes a bool (where such a
call has no effect on a robot: the controller refuses an index, or a setter
that works in every state).

    flag_parameters(korvelvyt.JointTeleopLAN)
        -> {"Activate.activated", "SetInertiaShaping.shaped_joint_inertia"}
    assert_flags_refuse_none(test, "JointTeleopLAN", ctrl)
"""
import re

import korvelvyt

_SIGNATURE = re.compile(r"^(?:\d+\. )?(\w*)\((.*)\) -> (.*)$")


def _split_top_level(text):
    """Splits "a: int, b: Tuple[bool, float] = (1, 2)" at the commas that are
    not inside brackets or parentheses."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "[(<":
            depth += 1
        elif ch in "])>":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def signatures(function):
    """(name, [(parameter, type)], result) of every signature line of a
    function of the module (one per overload); `self` left out."""
    out = []
    for line in (function.__doc__ or "").splitlines():
        m = _SIGNATURE.match(line.strip())
        if not m:
            continue
        params = []
        for p in _split_top_level(m.group(2)):
            name, _, rest = p.partition(": ")
            if name == "self":
                continue
            params.append((name, rest.split(" = ")[0]))
        out.append((m.group(1), params, m.group(3)))
    return out


def flag_parameters(cls):
    """{"Method.parameter"} for every method parameter of `cls` whose type
    carries a bool, and {"property"} for every property whose setter takes
    one."""
    found = set()
    for attr, value in vars(cls).items():
        if isinstance(value, property):
            if value.fset is None:
                continue
            for _, params, _ in signatures(value.fset):
                if any(re.search(r"\bbool\b", t) for _, t in params):
                    found.add(attr)
            continue
        if not callable(value) or attr.startswith("__"):
            continue
        for _, params, _ in signatures(value):
            for name, t in params:
                if re.search(r"\bbool\b", t):
                    found.add("%s.%s" % (attr, name))
    return found


def _set(obj, attr, value):
    setattr(obj, attr, value)


_OTHERS = [(False, 1.0)] * 6  # six more joints or axes, shaping off

# Per class: flag -> list of (call with None, call with a bool or None).
# Both receive the object. The bool call must not raise TypeError; None
# stands for "no call that leaves every robot untouched".
NONE_CASES = {
    "NetworkCfg": {
        "is_tcp_server": [(lambda o: _set(o, "is_tcp_server", None),
                           lambda o: _set(o, "is_tcp_server", True))],
    },
    "AxisLock": {
        "lock_trans_axis": [(lambda o: _set(o, "lock_trans_axis", [True, None, False]),
                             lambda o: _set(o, "lock_trans_axis", [True, 0, False]))],
        "lock_ori_axis": [(lambda o: _set(o, "lock_ori_axis", (None,) * 3),
                           lambda o: _set(o, "lock_ori_axis", (False,) * 3))],
    },
    "JointTeleopLAN": {
        "Activate.activated": [(lambda c: c.Activate(99, None), lambda c: c.Activate(99, True)),
                               (lambda c: c.Activate(idx=99, activated=None),
                                lambda c: c.Activate(idx=99, activated=1))],
        "SetInertiaShaping.shaped_joint_inertia": [
            (lambda c: c.SetInertiaShaping(99, [(None, 1.0)] + _OTHERS),
             lambda c: c.SetInertiaShaping(99, [(True, 1.0)] + _OTHERS))],
    },
    "JointTeleopWAN": {
        "SyncPose.sync_with_remote": [(lambda c: c.SyncPose(None), None),
                                      (lambda c: c.SyncPose(sync_with_remote=None, sync_positions=[0.0] * 7),
                                       None)],
        "Activate.activated": [(lambda c: c.Activate(None), lambda c: c.Activate(False))],
        "SetInertiaShaping.shaped_joint_inertia": [
            (lambda c: c.SetInertiaShaping([(None, 1.0)] + _OTHERS),
             lambda c: c.SetInertiaShaping([(False, 1.0)] + _OTHERS))],
    },
    "CartesianTeleopLAN": {
        "Activate.activated": [(lambda c: c.Activate(99, None), lambda c: c.Activate(99, False))],
        "SetInertiaShaping.shaped_cart_inertia": [
            (lambda c: c.SetInertiaShaping(99, [(None, 1.0)] + _OTHERS[:5]),
             lambda c: c.SetInertiaShaping(99, [(True, 1.0)] + _OTHERS[:5]))],
    },
    "DeviceTeleopLAN": {},
    "MotionControlCmds": {},
    "TransparentCartesianTeleopLAN": {
        "Init.limit_wrist_singular": [(lambda c: c.Init(None), None),
                                      (lambda c: c.Init(limit_wrist_singular=None), None)],
        "InitWithIdx.limit_wrist_singular": [(lambda c: c.InitWithIdx(99, None),
                                              lambda c: c.InitWithIdx(99, True))],
        "Engage.engaged": [(lambda c: c.Engage(99, None), lambda c: c.Engage(99, False))],
        "SetRepulsiveForce.in_world": [(lambda c: c.SetRepulsiveForce(99, [0.0] * 3, None),
                                        lambda c: c.SetRepulsiveForce(99, [0.0] * 3, False)),
                                       (lambda c: c.SetRepulsiveForce(99, [0.0] * 3, in_world=None),
                                        lambda c: c.SetRepulsiveForce(99, [0.0] * 3, in_world=True))],
    },
    "TransparentCartesianTeleopWAN": {
        "Init.limit_wrist_singular": [(lambda c: c.Init(None), None)],
        "InitWithIdx.limit_wrist_singular": [(lambda c: c.InitWithIdx(99, None),
                                              lambda c: c.InitWithIdx(99, True))],
        "Engage.engaged": [(lambda c: c.Engage(99, None), lambda c: c.Engage(99, True))],
    },
}


def module_classes():
    """Every class that korvelvyt registers (enums included)."""
    return {name: value for name, value in vars(korvelvyt).items()
            if isinstance(value, type) and value.__module__ == "korvelvyt"}


def assert_flags_refuse_none(test, class_name, obj):
    """Every flag of `class_name` refuses None with TypeError on `obj`; the
    same call with a bool gets past the conversion."""
    cases = NONE_CASES[class_name]
    test.assertEqual(set(cases), flag_parameters(getattr(korvelvyt, class_name)))
    for flag, calls in cases.items():
        for none_call, bool_call in calls:
            with test.subTest(cls=class_name, flag=flag):
                with test.assertRaises(TypeError) as cm:
                    none_call(obj)
                test.assertIn("incompatible function arguments", str(cm.exception))
                if bool_call is not None:
                    try:
                        bool_call(obj)
                    except TypeError as e:  # pragma: no cover - the failure message
                        test.fail("a bool does not convert for %s: %s" % (flag, e))
                    except (ValueError, RuntimeError):
                        pass  # the controller's own answer: the flag got through
