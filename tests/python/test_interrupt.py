"""Ctrl-C during the long calls of a controller: JointTeleopLAN's Init
waiting for an operator (the leader's e-stop pressed), SyncPose waiting
for the follower's move and ClearFault waiting for a fault that stays, against two simulated robots in one simulator
process (late commands off: no loop runs here).

The call holds the interpreter lock for its whole duration, so no Python
thread of this process could run to send the signal (a threading.Timer
fires only once the call returns). The SIGINT comes from outside, as a
terminal's Ctrl-C does: a small timer process sleeps, notes the monotonic
time (CLOCK_MONOTONIC, the same clock in every process) and kills this
process with SIGINT. The call must raise KeyboardInterrupt soon after (the
bound asserted is generous: it guards a wait that ignores the signal, not
the figure, which is printed), leave the robots standing still, and the
controller must come up again afterwards. A construction that waits for a
robot nobody serves is interrupted too (well before the connection's
time-out), and leaves nothing behind."""
import os
import signal
import subprocess
import sys
import time
import unittest

import korvelvyt as kv

from korvel_sim import SimRobots

PID = os.getpid()
LEADER = "Lyra7-INT%dA" % PID
FOLLOWER = "Lyra7-INT%dB" % PID
Q_LEADER = [0.0, 0.3, 0.0, 1.2, 0.0, 0.8, 0.0]
Q_FOLLOWER = [1.2, 0.9, -0.6, 0.6, 0.5, 1.5, 0.6]
# The follower's top speed, lowered so that the move to the leader's pose
# takes about 4.5 s (joint 0 leads: 1.2 rad at half its top speed at most).
DQ_MAX_FOLLOWER = [1.0] * 7
REACTION_BOUND_S = 2.0


def fmt(q):
    return ",".join("%g" % v for v in q)


class SigintTimer:
    """A process that sends SIGINT to this one `delay` seconds after it has
    started (the constructor returns then) and reports when it did
    (time.monotonic())."""

    def __init__(self, delay):
        code = ("import os, signal, time\n"
                "print('ready', flush=True)\n"
                "time.sleep(%r)\n"
                "t = time.monotonic()\n"
                "os.kill(%d, signal.SIGINT)\n"
                "print(repr(t), flush=True)\n" % (delay, PID))
        self._proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                      universal_newlines=True)
        if self._proc.stdout.readline().strip() != "ready":
            self.cancel()
            raise RuntimeError("SIGINT timer did not start")

    def sent_at(self):
        out, _ = self._proc.communicate(timeout=30)
        return float(out.strip().splitlines()[-1])

    def cancel(self):
        if self._proc.poll() is None:
            self._proc.kill()
        self._proc.communicate()


class InterruptTest(unittest.TestCase):
    def setUp(self):
        self.sim = SimRobots([LEADER, FOLLOWER],
                             {LEADER: ["--q-init", fmt(Q_LEADER), "--late-commands", "off"],
                              FOLLOWER: ["--q-init", fmt(Q_FOLLOWER), "--dq-max", fmt(DQ_MAX_FOLLOWER),
                                         "--late-commands", "off"]})
        self.addCleanup(self.sim.close)

    def q(self, serial):
        return [float(v) for v in self.sim.status(serial)["q"].split(",")]

    def interrupted(self, call, delay):
        """Runs `call` with a SIGINT arriving after `delay` s; the seconds
        from the signal to the KeyboardInterrupt reaching this frame."""
        timer = SigintTimer(delay)
        try:
            with self.assertRaises(KeyboardInterrupt):
                call()
            raised = time.monotonic()
            sent = timer.sent_at()
        finally:
            timer.cancel()
        reaction = raised - sent
        print("\n%s: KeyboardInterrupt %.1f ms after SIGINT" % (self.id().split(".")[-1], reaction * 1e3),
              file=sys.stderr)
        self.assertGreaterEqual(reaction, 0.0)
        self.assertLess(reaction, REACTION_BOUND_S)
        return reaction

    def assert_standing_still(self, serial):
        time.sleep(0.3)
        before = self.q(serial)
        time.sleep(0.5)
        after = self.q(serial)
        self.assertLess(max(abs(a - b) for a, b in zip(before, after)), 1e-3,
                        "%s still moving: %s -> %s" % (serial, before, after))
        return after

    def test_ctrl_c_while_init_waits_for_the_e_stop(self):
        ctrl = kv.JointTeleopLAN([(LEADER, FOLLOWER)], ["127.0.0.1"])
        self.sim.command(LEADER, "estop press")
        self.interrupted(ctrl.Init, 0.5)
        q_follower = self.assert_standing_still(FOLLOWER)
        self.assertLess(max(abs(a - b) for a, b in zip(q_follower, Q_FOLLOWER)), 1e-3)
        # The interrupt left nothing half-done that blocks a new bring-up.
        with self.assertRaises(RuntimeError):
            ctrl.Start()  # Init never completed
        self.sim.command(LEADER, "estop release")
        ctrl.Init()

    def test_ctrl_c_during_sync_pose_stops_the_move(self):
        ctrl = kv.JointTeleopLAN([(LEADER, FOLLOWER)], ["127.0.0.1"])
        ctrl.Init()
        start = self.q(FOLLOWER)
        # The follower goes to the leader's pose; the signal comes 2 s into
        # the call (a loaded host may start the move late).
        self.interrupted(lambda: ctrl.SyncPose(0), 2.0)
        stopped = self.assert_standing_still(FOLLOWER)
        # Interrupted under way: it had left its start and not arrived.
        self.assertGreater(max(abs(a - b) for a, b in zip(stopped, start)), 0.02)
        self.assertGreater(max(abs(a - b) for a, b in zip(stopped, Q_LEADER)), 0.05)
        self.assert_standing_still(LEADER)
        # Brought up again, the same call completes.
        ctrl.Init()
        ctrl.SyncPose(0)
        self.assertLess(max(abs(a - b) for a, b in zip(self.q(FOLLOWER), Q_LEADER)), 0.01)

    def test_ctrl_c_while_clear_fault_waits(self):
        ctrl = kv.JointTeleopLAN([(LEADER, FOLLOWER)], ["127.0.0.1"])
        self.sim.command(FOLLOWER, "clear_fault_delay never")
        self.sim.command(FOLLOWER, "fault")
        deadline = time.monotonic() + 10.0
        while not ctrl.fault(0)[1]:
            self.assertLess(time.monotonic(), deadline, "the follower's fault never arrived")
            time.sleep(0.05)
        # A fault that does not clear holds ClearFault for its whole 30 s,
        # unless the caller ends it.
        self.interrupted(lambda: ctrl.ClearFault(30), 0.5)
        self.sim.command(FOLLOWER, "clear_fault_delay 0")
        self.assertEqual(ctrl.ClearFault(), [(True, True)])

    def test_ctrl_c_during_construction(self):
        # Nobody serves these robots: the robot client would wait for its
        # connection time-out, then fail.
        unserved = ("Lyra7-INT%dX" % PID, "Lyra7-INT%dY" % PID)
        self.interrupted(lambda: kv.JointTeleopLAN([unserved], ["127.0.0.1"]), 0.3)
        # Every half-built part is gone: the robots can be claimed again (and
        # the connection fails as it does for a robot nobody serves, after
        # the product's wait: no longer one can make it answer).
        kv._set_connect_wait_for_test(0)
        try:
            with self.assertRaises(RuntimeError) as caught:
                kv.JointTeleopLAN([unserved], ["127.0.0.1"])
        finally:
            kv._set_connect_wait_for_test(float(os.environ.get("KORVEL_TEST_CONNECT_WAIT_S", "0")))
        self.assertIn("Failed to connect", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
