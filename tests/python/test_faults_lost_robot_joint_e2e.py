"""A robot lost during Init or SyncPose of the joint controllers
(JointTeleopLAN, JointTeleopWAN), and Ctrl-C during Start (see
lost_robot_cases.py for the scenario and its checks)."""
import os
import signal
import sys
import time
import unittest

import fault_harness as fh
from lost_robot_cases import (FarJointPair, INIT_KILL_TIMES, LostRobotCases, Q_MID, START_SIGINT_TIMES,
                              SYNC_KILL_TIMES, SignalTimer, add_cases, code, port)


class JointLanLost(LostRobotCases, unittest.TestCase):
    make_pair = FarJointPair

    def prepare_sync(self, pair):
        # Both robots move: the one left must be stopped when the other goes.
        pair.ctrl.Init()
        return lambda: pair.ctrl.SyncPose(0, Q_MID)


class JointWanLost(LostRobotCases, unittest.TestCase):
    make_pair = staticmethod(lambda: fh.WanJointPair(code("WW"), port=port(17900)))


add_cases(JointLanLost, INIT_KILL_TIMES, SYNC_KILL_TIMES, operational_wait=True)
add_cases(JointWanLost, INIT_KILL_TIMES, ())


class CtrlCDuringStart(unittest.TestCase):
    """Ctrl-C while Start brings the loop up (the real-time scheduler takes
    ~4 s): the scheduler's own waits look for it, so it ends Start before
    the loop's first step: no command ever reaches the robots, and they are
    out of their real-time mode when KeyboardInterrupt arrives."""

    def setUp(self):
        self.pair = fh.LanJointPair(code("WS"))
        self.addCleanup(self.close)

    def close(self):
        self.pair.close()
        for r in self.pair.robots.values():
            r.close()

    def test_ctrl_c_during_start_stops_loop_and_robots_first(self):
        pair = self.pair
        pair.build()
        for delay in START_SIGINT_TIMES:
            with self.subTest(sigint_after_s=delay):
                pair.ctrl.Init()
                pair.ctrl.SyncPose(0)
                before = {role: r.sample().commands for role, r in pair.robots.items()}
                timer = SignalTimer(os.getpid(), signal.SIGINT, delay)
                try:
                    with self.assertRaises(KeyboardInterrupt):
                        pair.ctrl.Start()
                    raised = time.monotonic()
                    modes = {role: r.sample().mode for role, r in pair.robots.items()}
                    sent = timer.sent_at()
                finally:
                    timer.cancel()
                print("\nSIGINT %.1f s into Start: KeyboardInterrupt %.3f s after it; modes %s"
                      % (delay, raised - sent, modes), file=sys.stderr)
                # No step ran: not one command reached a robot, then or later.
                time.sleep(0.5)
                for role, r in pair.robots.items():
                    self.assertEqual(r.sample().commands, before[role], "%s got commands" % role)
                # Both robots left their real-time mode (IDLE is 1).
                self.assertEqual(modes, {"leader": 1, "follower": 1})


if __name__ == "__main__":
    unittest.main()
