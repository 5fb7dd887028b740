"""TransparentCartesianTeleopLAN from Python: argument conversion (the two
forms of SetFollowerCartStiff, fixed-size sequences, defaults) and one run
against a pair of simulated robots on the real-time scheduler.

One controller for the whole file: its construction waits >= 4 s for the
scheduler.
"""
import math
import os
import time
import unittest

import korvelvyt

# Not a test of a robot that stops sending: on a loaded host the simulated
# robots may pause for longer than the 50 ms a controller waits for a sample.
korvelvyt._set_stale_sample_bound_for_test(2.0)
import boundary_cases
from korvel_sim import SimRobots

PID = os.getpid()
LEADER = "Lyra7-TCLP%dA" % PID
FOLLOWER = "Lyra7-TCLP%dB" % PID
IDX_TEXT = "[korvel::vyt::TransparentCartesianTeleopLAN] Input parameter [idx] is outside the valid range"
CARTESIAN = "9"  # RT_CARTESIAN_MOTION_FORCE
IDLE = "1"


def wait_for(pred, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


class TransparentLanTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = SimRobots([LEADER, FOLLOWER], {s: ["--late-commands", "off"] for s in (LEADER, FOLLOWER)})
        try:
            # A pair given as a list of two strings; the whitelist by keyword.
            cls.ctrl = korvelvyt.TransparentCartesianTeleopLAN([[LEADER, FOLLOWER]],
                                                               network_interface_whitelist=["127.0.0.1"])
        except Exception:
            cls.sim.close()
            raise

    @classmethod
    def tearDownClass(cls):
        del cls.ctrl
        cls.sim.close()

    # -- conversions, before any robot acts -------------------------------

    def test_a_repr_refusals_and_fixed_sizes(self):
        c = self.ctrl
        self.assertEqual(repr(c), "<korvel::vyt::TransparentCartesianTeleopLAN>")
        with self.assertRaises(ValueError) as e:
            korvelvyt.TransparentCartesianTeleopLAN([("Lyra7-X1", "Lyra7-X2")] * 3)
        self.assertIn("size of robot_pairs_sn is: 3, exceeds the allowed robot pairs: 2", str(e.exception))
        for bad in (-1, 1.0, 4294967296):
            with self.assertRaises(TypeError):
                c.stopped(bad)
        with self.assertRaises(ValueError) as e:
            c.stopped(1)
        self.assertEqual(str(e.exception), IDX_TEXT)
        with self.assertRaises(ValueError) as e:
            c.robot_states(1)
        self.assertEqual(str(e.exception), IDX_TEXT)
        with self.assertRaises(RuntimeError) as e:
            c.instances(1)
        self.assertTrue(str(e.exception).startswith("instances() : "))
        # Fixed-size sequences: another length does not match (TypeError);
        # the right length reaches the controller (index refused).
        for call, good, bad in [
                (c.SetRepulsiveForce, [0.0, 0.0, 5.0], [[0.0, 5.0], [0.0] * 4]),
                (c.SetFollowerMaxContactWrench, [10.0] * 6, [[10.0] * 5, [10.0] * 7]),
                (c.SetLeaderMaxContactWrench, (10.0,) * 6, [[10.0] * 5, [10.0] * 7])]:
            for b in bad:
                with self.assertRaises(TypeError):
                    call(1, b)
            with self.assertRaises(ValueError):
                call(1, good)
        with self.assertRaises(TypeError):
            c.SetAxisLockCmd(0, None)
        # No flag takes None.
        boundary_cases.assert_flags_refuse_none(self, "TransparentCartesianTeleopLAN", c)
        # The private diagnostics check the index with the class's text.
        with self.assertRaises(ValueError) as e:
            korvelvyt._recorded_cycles(c, 1)
        self.assertEqual(str(e.exception), IDX_TEXT)

    def test_b_cart_stiff_overloads_in_order(self):
        doc = self.ctrl.SetFollowerCartStiff.__doc__
        self.assertLess(doc.index("stiff_scale: float"), doc.index("K_x: "))
        for good in (0.5, 1, [0.2] * 6, (1, 1, 1, 1, 1, 1)):
            with self.assertRaises(ValueError):
                self.ctrl.SetFollowerCartStiff(1, good)
        for bad in ([0.2] * 5, [0.2] * 7, "0.5", None):
            with self.assertRaises(TypeError):
                self.ctrl.SetFollowerCartStiff(0, bad)

    # -- one run against the simulated pair --------------------------------

    def test_c_life_cycle(self):
        c = self.ctrl
        self.assertTrue(c.stopped(0))
        self.assertEqual(c.fault(0), (False, False))
        self.assertFalse(c.any_fault())
        di = c.digital_inputs(0)
        self.assertEqual([len(x) for x in di], [18, 18])
        leader, follower = c.instances(0)
        self.assertEqual((leader.info().serial_number, follower.info().serial_number), (LEADER, FOLLOWER))
        states = c.robot_states(0)
        self.assertEqual(len(states), 2)
        self.assertEqual(len(states[0].tcp_pose), 7)
        with self.assertRaises(RuntimeError) as e:
            c.Start()
        self.assertIn("Initialization sequence has not been triggered yet", str(e.exception))
        # Before Init both forms of SetFollowerCartStiff give the same text.
        for v in (0.5, [1.0] * 6):
            with self.assertRaises(RuntimeError) as e:
                c.SetFollowerCartStiff(0, v)
            self.assertIn("SetFollowerCartStiff] Initialization sequence has not been triggered yet",
                          str(e.exception))

        c.Init()
        self.assertTrue(c.stopped(0))
        self.assertEqual(self.sim.status(LEADER)["mode"], CARTESIAN)
        # The one-value form judges the scale, the six-value form does not.
        with self.assertRaises(ValueError) as e:
            c.SetFollowerCartStiff(0, 1.5)
        self.assertIn("Input scale outside the valid range (0,1].", str(e.exception))
        c.SetFollowerCartStiff(0, 1)
        c.SetFollowerCartStiff(0, (1, 1, 1, 1, 1, 1))

        c.Start()
        self.assertFalse(c.stopped(0))
        before = int(self.sim.status(FOLLOWER)["commands"])
        self.assertTrue(wait_for(lambda: int(self.sim.status(FOLLOWER)["commands"]) > before + 50))
        c.Engage(0, True)
        c.SetWrenchFeedbackScalingFactor(0)
        with self.assertRaises(ValueError):
            c.SetWrenchFeedbackScalingFactor(0, 3.5)
        c.SetRepulsiveForce(0, [0.0, 0.0, 0.0])
        # An infinite contact-wrench limit (the robot would take it as none)
        # or NaN is refused before it reaches a robot.
        for call, op in [(c.SetFollowerMaxContactWrench, "SetFollowerMaxContactWrench"),
                         (c.SetLeaderMaxContactWrench, "SetLeaderMaxContactWrench")]:
            for bad in (math.inf, math.nan):
                with self.assertRaises(ValueError) as e:
                    call(0, [10.0] * 5 + [bad])
                self.assertEqual(str(e.exception), "[korvel::vyt::TransparentCartesianTeleopLAN::%s] Input "
                                 "parameter [max_wrench] contains value outside the valid range" % op)
            call(0, [100.0, 100.0, 100.0, 20.0, 20.0, 20.0])
        lock = korvelvyt.AxisLock()
        lock.coord = korvelvyt.CoordType.TCP
        lock.lock_ori_axis = [True, True, True]
        c.SetAxisLockCmd(0, lock)
        got = c.GetAxisLockState(0)
        self.assertIsNot(got, c.GetAxisLockState(0))
        self.assertEqual((got.coord, list(got.lock_ori_axis)), (korvelvyt.CoordType.TCP, [True] * 3))
        # A frame number that names no frame: the controller refuses the
        # command, the lock stays.
        bad = korvelvyt.AxisLock()
        bad.coord = korvelvyt.CoordType(3)
        with self.assertRaises(ValueError) as e:
            c.SetAxisLockCmd(0, bad)
        self.assertEqual(str(e.exception), "[korvel::vyt::TransparentCartesianTeleopLAN::SetAxisLockCmd] Input "
                         "parameter [coord] contains value outside the valid range")
        self.assertEqual(c.GetAxisLockState(0).coord, korvelvyt.CoordType.TCP)
        stats = korvelvyt._loop_statistics(c)
        self.assertEqual([s["task_name"] for s in stats], ["StepTeleop[0]"])
        self.assertEqual(sorted(stats[0]), ["count", "latency", "run_time", "task_name"])
        self.assertEqual([len(stats[0][k]) for k in ("latency", "run_time")], [4, 4])
        # Recording: the next 50 cycles, once.
        self.assertIs(korvelvyt._record_cycles(c, 50), True)
        self.assertIs(korvelvyt._record_cycles(c, 50), False)
        self.assertTrue(wait_for(lambda: len(korvelvyt._recorded_cycles(c, 0)) == 50))
        cycles = korvelvyt._recorded_cycles(c, idx=0)
        self.assertTrue(all(len(x) == 2 and x[1] > 0.0 for x in cycles), cycles[:3])

        c.Stop()
        self.assertTrue(c.stopped(0))
        self.assertTrue(wait_for(lambda: self.sim.status(FOLLOWER)["mode"] == IDLE))
        # Robots without fault are not asked: cleared, with no time to wait.
        self.assertEqual(c.ClearFault(0), [(True, True)])


if __name__ == "__main__":
    unittest.main()
