"""TransparentCartesianTeleopWAN from Python: argument conversion and
defaults, and one run of a pair in two processes (this process the follower
site, TCP server; examples/transparent_cartesian_teleop_wan.py --side leader
the leader site), both robots simulated, each site on its own real-time
scheduler.
"""
import os
import time
import unittest

import korvelvyt

# Not a test of a robot that stops sending: on a loaded host the simulated
# robots may pause for longer than the 50 ms a controller waits for a sample.
korvelvyt._set_stale_sample_bound_for_test(2.0)
import korvelzum  # noqa: F401  (robot states and handles are korvelzum objects)
import boundary_cases
from korvel_sim import SimRobots
import transparent_cartesian_teleop_wan as wan_example


def wait_until(cond, timeout):
    end = time.monotonic() + timeout
    while not cond() and time.monotonic() < end:
        time.sleep(0.02)
    return cond()


PID = os.getpid()
LEADER = "Lyra7-TCWP%dA" % PID
FOLLOWER = "Lyra7-TCWP%dB" % PID
PORT = 17900
IDX_TEXT = "[korvel::vyt::TransparentCartesianTeleopWAN] Input parameter [idx] is outside the valid range"


def cfg(server, port=PORT):
    return wan_example.network_cfg(server, "127.0.0.1", port)


class WanArgumentsTest(unittest.TestCase):
    def test_role_and_settings_are_checked_before_any_robot(self):
        pairs = [(LEADER, FOLLOWER)]
        with self.assertRaises(TypeError):
            korvelvyt.TransparentCartesianTeleopWAN(pairs)
        with self.assertRaises(TypeError):
            korvelvyt.TransparentCartesianTeleopWAN(pairs, 2, cfg(True))
        with self.assertRaises(TypeError):
            korvelvyt.TransparentCartesianTeleopWAN(pairs, korvelvyt.Role.WAN_TELEOP_LEADER, None)
        # The default NetworkCfg (empty address, port 0) fails validation.
        with self.assertRaises(ValueError) as e:
            korvelvyt.TransparentCartesianTeleopWAN(pairs, korvelvyt.Role.WAN_TELEOP_LEADER)
        self.assertEqual(str(e.exception),
                         "[korvel::vyt::TransparentCartesianTeleopWAN] Invalid public IPv4 address.")
        # Pair 1 would listen beyond 65535: refused before any link.
        with self.assertRaises(ValueError) as e:
            korvelvyt.TransparentCartesianTeleopWAN(pairs * 2, korvelvyt.Role.WAN_TELEOP_LEADER, cfg(True, 65535))
        self.assertEqual(str(e.exception), "[korvel::vyt::TransparentCartesianTeleopWAN] Invalid listening_port.")
        doc = korvelvyt.TransparentCartesianTeleopWAN.CheckTeleopConnectionLatency.__doc__
        self.assertIn("Return (connected: bool, latency_ms: float)", doc)


class WanPairTest(unittest.TestCase):
    def test_two_sites(self):
        with SimRobots([LEADER, FOLLOWER], {s: ["--late-commands", "off"] for s in (LEADER, FOLLOWER)}) as sim:
            leader = wan_example.Child(wan_example.leader_side_argv(PORT, "127.0.0.1", LEADER, FOLLOWER),
                                       "ready", timeout=120.0)
            try:
                site = korvelvyt.TransparentCartesianTeleopWAN([(LEADER, FOLLOWER)],
                                                               korvelvyt.Role.WAN_TELEOP_FOLLOWER, cfg(True))
                self.run_follower_site(site, leader, sim)
                del site
            finally:
                leader.close()

    def run_follower_site(self, site, leader, sim):
        self.assertEqual(repr(site), "<korvel::vyt::TransparentCartesianTeleopWAN>")
        ok, ms = site.CheckTeleopConnectionLatency(0)
        self.assertIsInstance(ok, bool)
        self.assertIsInstance(ms, float)
        self.assertTrue(site.stopped(0))
        self.assertIs(site.engaged(0), False)
        self.assertIs(site.fault(0), False)
        self.assertEqual(len(site.digital_inputs(0)), 18)
        self.assertEqual(len(site.robot_states(0).tcp_pose), 7)
        self.assertEqual(site.instance(0).info().serial_number, FOLLOWER)
        with self.assertRaises(ValueError) as e:
            site.stopped(1)
        self.assertEqual(str(e.exception), IDX_TEXT)
        with self.assertRaises(ValueError) as e:
            site.robot_states(1)
        self.assertEqual(str(e.exception), IDX_TEXT)
        with self.assertRaises(ValueError) as e:
            site.engaged(1)
        self.assertEqual(str(e.exception), IDX_TEXT)
        with self.assertRaises(RuntimeError) as e:
            site.instance(1)
        self.assertTrue(str(e.exception).startswith("instance() : "))
        # Defaults and ranges of the latency limit.
        site.SetTeleopLatencyLimit(0, 350.0)
        site.SetTeleopLatencyLimit(0)
        with self.assertRaises(ValueError):
            site.SetTeleopLatencyLimit(0, 351.0)
        with self.assertRaises(ValueError):
            site.SetTeleopLatencyLimit(0, float("nan"))
        with self.assertRaises(TypeError):
            site.SetMaxContactWrench(0, [10.0] * 7)
        # No flag takes None.
        boundary_cases.assert_flags_refuse_none(self, "TransparentCartesianTeleopWAN", site)
        with self.assertRaises(ValueError) as e:
            korvelvyt._recorded_cycles(site, 1)
        self.assertEqual(str(e.exception), IDX_TEXT)
        with self.assertRaises(RuntimeError) as e:
            site.SetMaxContactWrench(0, [10.0] * 6)
        self.assertIn("Teleoperation control loop is not started yet", str(e.exception))

        # The link comes up (TCP discovery takes seconds).
        end = time.monotonic() + 60.0
        while time.monotonic() < end and not site.CheckTeleopConnectionLatency(0)[0]:
            time.sleep(0.1)
        ok, ms = site.CheckTeleopConnectionLatency(0)
        self.assertTrue(ok)
        self.assertGreater(ms, 0.0)
        # The other direction has its own channel and can come up later.
        end = time.monotonic() + 30.0
        view = leader.cmd("latency")
        while time.monotonic() < end and not view.startswith("ok latency 1 "):
            time.sleep(0.1)
            view = leader.cmd("latency")
        self.assertTrue(view.startswith("ok latency 1 "), view)

        # Both sites run; only the leader site may engage.
        self.assertEqual(leader.cmd("init"), "ok init")
        self.assertEqual(leader.cmd("start"), "ok start")
        site.Init()
        site.Start()
        self.assertFalse(site.stopped(0))
        with self.assertRaises(RuntimeError) as e:
            site.Engage(0, True)
        self.assertIn("Current role is not 'leader' !", str(e.exception))
        reply = leader.cmd("engage 1")
        if "Start has not been triggered yet" in reply:
            # The leader site's robot refused late commands after a pause of
            # this VM and its pair stopped: bring it up again, once.
            self.assertEqual(leader.cmd("init"), "ok init")
            self.assertEqual(leader.cmd("start"), "ok start")
            reply = leader.cmd("engage 1")
        self.assertEqual(reply, "ok engage 1", "\n".join(leader.log[-15:]))
        before = int(sim.status(FOLLOWER)["commands"])
        end = time.monotonic() + 10.0
        while time.monotonic() < end and int(sim.status(FOLLOWER)["commands"]) < before + 100:
            time.sleep(0.05)
        self.assertGreaterEqual(int(sim.status(FOLLOWER)["commands"]), before + 100)
        # This follower site is engaged by the leader's flag, and disengaged
        # by the leader's Engage(False).
        self.assertTrue(wait_until(lambda: site.engaged(0), 10.0))
        self.assertEqual(leader.cmd("engage 0"), "ok engage 0")
        self.assertTrue(wait_until(lambda: not site.engaged(0), 10.0))
        site.SetMaxContactWrench(0, (100, 100, 100, 20, 20, 20))
        # An infinite limit (the robot would take it as none) or NaN is
        # refused before it reaches the robot.
        for bad in (float("inf"), float("nan")):
            with self.assertRaises(ValueError) as e:
                site.SetMaxContactWrench(0, [10.0] * 5 + [bad])
            self.assertEqual(str(e.exception), "[korvel::vyt::TransparentCartesianTeleopWAN::SetMaxContactWrench] "
                             "Input parameter [max_wrench] contains value outside the valid range")
        self.assertEqual([s["task_name"] for s in korvelvyt._loop_statistics(site)], ["StepTeleop[0]"])

        site.Stop()
        self.assertTrue(site.stopped(0))
        # A robot without fault is not asked: cleared, with no time to wait.
        self.assertEqual(site.ClearFault(0), [True])
        self.assertEqual(leader.cmd("stop"), "ok stop")


if __name__ == "__main__":
    unittest.main()
