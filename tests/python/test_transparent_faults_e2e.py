"""TransparentCartesianTeleopLAN from Python under faults: Ctrl-C during Init
(SIGINT sent from another process while the sensor zeroing waits: a Python
thread could not run, the call holds the interpreter lock) stops both robots
and raises KeyboardInterrupt at once; forces no operator could give are
refused with ValueError before anything moves.

One controller for the whole file: its construction waits >= 4 s for the
scheduler.
"""
import math
import os
import subprocess
import sys
import time
import unittest

import korvelvyt
from korvel_sim import SimRobots

PID = os.getpid()
LEADER = "Lyra7-TCLQ%dA" % PID
FOLLOWER = "Lyra7-TCLQ%dB" % PID
IDLE = "1"
CARTESIAN = "9"
RANGE = "[korvel::vyt::TransparentCartesianTeleopLAN::SetRepulsiveForce] Input parameter [repulsive_force] " \
        "contains value outside the valid range"


def wait_for(pred, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


class TransparentFaultsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        args = ["--late-commands", "off"]
        cls.sim = SimRobots([LEADER, FOLLOWER], robot_args={LEADER: args, FOLLOWER: args})
        try:
            cls.ctrl = korvelvyt.TransparentCartesianTeleopLAN([(LEADER, FOLLOWER)], ["127.0.0.1"])
        except Exception:
            cls.sim.close()
            raise

    @classmethod
    def tearDownClass(cls):
        del cls.ctrl
        cls.sim.close()

    def test_a_ctrl_c_during_init(self):
        # The sensor zeroing never ends by itself: Init waits in it. Another
        # process sends SIGINT after 1.5 s and prints when it did
        # (CLOCK_MONOTONIC, the same clock as time.monotonic here).
        self.sim.command(None, "zero_ft_delay 600000")
        sender = subprocess.Popen(
            [sys.executable, "-c",
             "import os, signal, time; time.sleep(1.5); t = time.monotonic(); "
             "os.kill(%d, signal.SIGINT); print(t)" % PID],
            stdout=subprocess.PIPE, universal_newlines=True)
        try:
            with self.assertRaises(KeyboardInterrupt):
                self.ctrl.Init()
            raised = time.monotonic()
            sent = float(sender.communicate(timeout=30)[0])
        finally:
            if sender.poll() is None:
                sender.kill()
            self.sim.command(None, "zero_ft_delay 200")
        self.assertLess(raised - sent, 0.5)
        self.assertTrue(self.ctrl.stopped(0))
        self.assertTrue(wait_for(lambda: self.sim.status(LEADER)["mode"] == IDLE))
        self.assertTrue(wait_for(lambda: self.sim.status(FOLLOWER)["mode"] == IDLE))
        # Brought up normally afterwards.
        self.ctrl.Init()
        self.assertEqual(self.sim.status(LEADER)["mode"], CARTESIAN)

    def test_b_forces_no_operator_could_give(self):
        c = self.ctrl
        for bad in ([1e6, 0.0, 0.0], [1e3, 0.0, 0.0], [0.0, 40.0, 40.0]):
            with self.assertRaises(ValueError) as e:
                c.SetRepulsiveForce(0, bad)
            self.assertEqual(str(e.exception), RANGE)
        with self.assertRaises(ValueError):
            c.SetRepulsiveForce(0, [math.nan, 0.0, 0.0])
        c.SetRepulsiveForce(0, [0.0, 0.0, 50.0])
        c.SetRepulsiveForce(0, [0.0, 0.0, 0.0])
        c.Init()
        c.Start()
        try:
            for call in (c.SetLeaderMaxContactWrench, c.SetFollowerMaxContactWrench):
                for bad in ([1e6] * 6, [10.0, 10.0, 10.0, 10.0, 10.0, math.inf], [math.nan] * 6):
                    with self.assertRaises(ValueError) as e:
                        call(0, bad)
                    self.assertIn("Input parameter [max_wrench] contains value outside the valid range",
                                  str(e.exception))
                call(0, [150.0, 150.0, 150.0, 30.0, 30.0, 30.0])
        finally:
            c.Stop()


if __name__ == "__main__":
    unittest.main()
