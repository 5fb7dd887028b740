"""Rules every controller class keeps alike, against simulated robots in one
simulator process (late commands off: no loop is started here):

- ClearFault: a robot without fault is not asked and counts as cleared,
  whatever the timeout (a timeout of 0 included); a robot in fault is asked,
  and is reported cleared only once its fault has gone within the timeout.
- The transparent controllers drive only the models their law is made for:
  a robot of another model (here a Lyra7R, a 7-joint arm with a
  force-torque sensor that the robot client serves) is refused by the
  constructor, whichever robot of the pair it is and on either site.
"""
import os
import time
import unittest

import korvelvyt
import korvelzum  # noqa: F401  (robot states are korvelzum objects)
from korvel_sim import SimRobots
import fault_harness

PID = os.getpid()
FIRST = "Lyra7-CLF%dA" % PID
SECOND = "Lyra7-CLF%dB" % PID
OTHER_MODEL = "Lyra7R-CLF%dC" % PID
PORT = 17970


def wan_cfg(server, port=PORT):
    return fault_harness.network_cfg(server, port)


LEADER, FOLLOWER = korvelvyt.Role.WAN_TELEOP_LEADER, korvelvyt.Role.WAN_TELEOP_FOLLOWER

# Each class: how it is built over FIRST and SECOND, the robots it drives
# (in the order of ClearFault's results), that result as a flat list, and
# the handle of the last of those robots.
CLASSES = [
    ("JointTeleopLAN", lambda: korvelvyt.JointTeleopLAN([(FIRST, SECOND)], ["127.0.0.1"]),
     [FIRST, SECOND], lambda r: [r[0][0], r[0][1]], lambda c: c.instances(0)[1]),
    ("CartesianTeleopLAN", lambda: korvelvyt.CartesianTeleopLAN([(FIRST, SECOND)], ["127.0.0.1"]),
     [FIRST, SECOND], lambda r: [r[0][0], r[0][1]], lambda c: c.instances(0)[1]),
    ("DeviceTeleopLAN", lambda: korvelvyt.DeviceTeleopLAN([FIRST, SECOND], ["127.0.0.1"]),
     [FIRST, SECOND], list, lambda c: c.instance(1)),
    ("TransparentCartesianTeleopLAN",
     lambda: korvelvyt.TransparentCartesianTeleopLAN([(FIRST, SECOND)], ["127.0.0.1"]),
     [FIRST, SECOND], lambda r: [r[0][0], r[0][1]], lambda c: c.instances(0)[1]),
    ("JointTeleopWAN", lambda: korvelvyt.JointTeleopWAN(FIRST, wan_cfg(True)),
     [FIRST], lambda r: [r], lambda c: c.instance()),
    ("TransparentCartesianTeleopWAN",
     lambda: korvelvyt.TransparentCartesianTeleopWAN([(FIRST, SECOND)], FOLLOWER, wan_cfg(True)),
     [SECOND], list, lambda c: c.instance(0)),
]


def wait_until(predicate, timeout_s, period_s=0.05):
    end = time.monotonic() + timeout_s
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(period_s)
    return predicate()


def build(test, make):
    try:
        return make()
    except RuntimeError as e:
        if "Failed to initialize scheduler" in str(e):
            test.skipTest("no real-time privileges for the transparent controllers' loop")
        raise


class ClearFaultTest(unittest.TestCase):
    def setUp(self):
        self.sim = SimRobots([FIRST, SECOND], {s: ["--late-commands", "off"] for s in (FIRST, SECOND)})
        self.addCleanup(self.sim.close)

    def test_one_rule_in_every_class(self):
        for name, make, robots, flat, last in CLASSES:
            with self.subTest(name):
                ctrl = build(self, make)
                try:
                    # Healthy robots: cleared, also with no time to wait.
                    self.assertEqual(flat(ctrl.ClearFault(0)), [True] * len(robots))
                    self.assertEqual(flat(ctrl.ClearFault()), [True] * len(robots))
                    # The last robot in fault, cleared only after 1.5 s: no
                    # time to wait is not cleared; the others still are.
                    faulty = robots[-1]
                    self.assertTrue(self.sim.command(faulty, "clear_fault_delay 1500").startswith("ok"))
                    self.assertTrue(self.sim.command(faulty, "fault").startswith("ok"))
                    instance = last(ctrl)
                    self.assertTrue(wait_until(instance.fault, 10.0), "%s reported no fault" % faulty)
                    self.assertEqual(flat(ctrl.ClearFault(0)), [True] * (len(robots) - 1) + [False])
                    # Time enough: asked, and cleared within it.
                    self.assertEqual(flat(ctrl.ClearFault(10)), [True] * len(robots))
                    self.assertFalse(instance.fault())
                finally:
                    self.sim.command(robots[-1], "clear_fault_delay 0")
                    del ctrl


class TransparentModelTest(unittest.TestCase):
    """A Lyra7R is no model of the transparent law's list: refused as the
    leader or follower of a LAN pair and as either WAN site's robot, with
    the class's tag; no robot of it is left driven (the next controller
    takes the same robots)."""

    def test_a_model_not_in_the_list_is_refused(self):
        with SimRobots([FIRST, OTHER_MODEL], {s: ["--late-commands", "off"] for s in (FIRST, OTHER_MODEL)}):
            lan_text = "[korvel::vyt::TransparentCartesianTeleopLAN] Lyra7R is not supported."
            wan_text = "[korvel::vyt::TransparentCartesianTeleopWAN] Lyra7R is not supported."
            cases = [
                ("LAN leader", lambda: korvelvyt.TransparentCartesianTeleopLAN([(OTHER_MODEL, FIRST)]), lan_text),
                ("LAN follower", lambda: korvelvyt.TransparentCartesianTeleopLAN([(FIRST, OTHER_MODEL)]), lan_text),
                ("WAN leader site", lambda: korvelvyt.TransparentCartesianTeleopWAN(
                    [(OTHER_MODEL, FIRST)], LEADER, wan_cfg(False, PORT + 1)), wan_text),
                ("WAN follower site", lambda: korvelvyt.TransparentCartesianTeleopWAN(
                    [(FIRST, OTHER_MODEL)], FOLLOWER, wan_cfg(True, PORT + 1)), wan_text),
            ]
            for what, make, text in cases:
                with self.subTest(what):
                    with self.assertRaises(RuntimeError) as e:
                        build(self, make)
                    self.assertEqual(str(e.exception), text)
            # The robots were let go: a controller of a supported pair takes
            # the first robot again.
            ctrl = korvelvyt.JointTeleopWAN(FIRST, wan_cfg(True, PORT + 2))
            self.assertEqual(ctrl.instance().info().serial_number, FIRST)
            del ctrl


if __name__ == "__main__":
    unittest.main()
