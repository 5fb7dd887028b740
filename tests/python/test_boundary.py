"""Values no operator could give, refused at the boundary before any robot
moves: a JointTeleopLAN pair of simulated robots (one simulator process,
late commands off; no loop runs here) brought up with Init, then SyncPose
given NaN or infinite positions, and flags given None on a pair that
exists. The robots' positions (read from the simulator) stay where they
were; the same call with sound values then works. The simulator's process
is public (SimRobots.pid, SimRobots.wait): a test that stops or kills
robots needs nothing private."""
import math
import os
import signal
import time
import unittest

import korvelvyt as kv

import boundary_cases
from korvel_sim import SimRobots

PID = os.getpid()
LEADER = "Lyra7-BND%dA" % PID
FOLLOWER = "Lyra7-BND%dB" % PID
Q_LEADER = [0.0, 0.3, 0.0, 1.2, 0.0, 0.8, 0.0]
Q_FOLLOWER = [0.1, 0.4, -0.1, 1.1, 0.0, 0.7, 0.0]
OUTSIDE = "[korvel::vyt::JointTeleopLAN::SyncPose] Input parameter [sync_positions] contains value outside the valid range"


def fmt(q):
    return ",".join("%g" % v for v in q)


class JointTeleopLANBoundaryTest(unittest.TestCase):
    def setUp(self):
        self.sim = SimRobots([LEADER, FOLLOWER],
                             {LEADER: ["--q-init", fmt(Q_LEADER), "--late-commands", "off"],
                              FOLLOWER: ["--q-init", fmt(Q_FOLLOWER), "--late-commands", "off"]})
        self.addCleanup(self.sim.close)

    def q(self, serial):
        return [float(v) for v in self.sim.status(serial)["q"].split(",")]

    def test_sync_pose_refuses_non_finite_positions_before_any_robot_moves(self):
        ctrl = kv.JointTeleopLAN([(LEADER, FOLLOWER)], ["127.0.0.1"])
        ctrl.Init()
        before = {s: self.q(s) for s in (LEADER, FOLLOWER)}
        target = [0.05, 0.35, -0.05, 1.15, 0.0, 0.75, 0.0]
        for bad in (math.nan, math.inf, -math.inf):
            for where in (0, 6):
                positions = list(target)
                positions[where] = bad
                with self.subTest(value=bad, joint=where):
                    with self.assertRaises(ValueError) as cm:
                        ctrl.SyncPose(0, positions)
                    self.assertEqual(str(cm.exception), OUTSIDE)
        time.sleep(0.3)  # a move that had started would show by now
        for serial, q in before.items():
            self.assertLess(max(abs(a - b) for a, b in zip(self.q(serial), q)), 1e-6, serial)
        # Refused calls leave the pair unsynced: Start still wants SyncPose.
        with self.assertRaises(RuntimeError) as cm:
            ctrl.Start()
        self.assertEqual(str(cm.exception),
                         "[korvel::vyt::JointTeleopLAN::Start] Pose of robot pair [0] has not been synced yet")
        ctrl.SyncPose(0, target)
        for serial in (LEADER, FOLLOWER):
            self.assertLess(max(abs(a - b) for a, b in zip(self.q(serial), target)), 0.01, serial)

    def test_flags_refuse_none_on_a_pair_that_exists(self):
        ctrl = kv.JointTeleopLAN([(LEADER, FOLLOWER)], ["127.0.0.1"])
        for call in (lambda: ctrl.Activate(0, None), lambda: ctrl.Activate(idx=0, activated=None),
                     lambda: ctrl.SetInertiaShaping(0, [(None, 2.0)] + [(False, 1.0)] * 6)):
            with self.assertRaises(TypeError):
                call()
        ctrl.Activate(0, False)
        ctrl.SetInertiaShaping(0, [(True, 2.0)] + [(False, 1.0)] * 6)
        boundary_cases.assert_flags_refuse_none(self, "JointTeleopLAN", ctrl)

    def test_the_simulator_process_is_public(self):
        pid = self.sim.pid
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv = f.read().split(b"\0")
        # One process serves both robots.
        self.assertIn(LEADER.encode(), argv)
        self.assertIn(FOLLOWER.encode(), argv)
        with self.assertRaises(AttributeError):
            self.sim.pid = os.getpid()
        self.assertEqual(self.sim.pid, pid)
        os.kill(pid, signal.SIGKILL)
        self.assertEqual(self.sim.wait(), -signal.SIGKILL)
        self.assertEqual(self.sim.pid, pid, "the id of an ended process is kept")


if __name__ == "__main__":
    unittest.main()
