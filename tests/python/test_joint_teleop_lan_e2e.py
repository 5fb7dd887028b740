"""JointTeleopLAN from Python against two simulator processes over DDS on
loopback: hand-over to korvelzum (before and after korvelzum is imported,
identity, a robot outliving its controller), queries, and one teleoperation
run -- Init, SyncPose, Start, Activate, the operator's hand on the leader,
the follower tracking, Stop. Needs real-time privileges for the loop."""
import os
import sys
import time
import unittest

import korvelvyt as kv

from korvel_sim import SimRobots

PID = os.getpid()
LEADER = "Lyra7-PY%dA" % PID
FOLLOWER = "Lyra7-PY%dB" % PID
Q_LEADER = [0.0, 0.3, 0.0, 1.2, 0.0, 0.8, 0.0]
Q_FOLLOWER = [0.1, 0.4, -0.1, 1.1, 0.0, 0.7, 0.0]


def rt_privileged():
    import resource
    return os.geteuid() == 0 or resource.getrlimit(resource.RLIMIT_RTPRIO)[0] >= 99


def wait_until(cond, timeout):
    """Polls `cond` every 50 ms; the result of its last call."""
    deadline = time.monotonic() + timeout
    while True:
        ok = cond()
        if ok or time.monotonic() > deadline:
            return ok
        time.sleep(0.05)


class JointTeleopLANE2ETest(unittest.TestCase):
    def setUp(self):
        fmt = lambda q: ",".join("%g" % v for v in q)
        self.sim = SimRobots([LEADER, FOLLOWER],
                             {LEADER: ["--q-init", fmt(Q_LEADER), "--late-commands", "off"],
                              FOLLOWER: ["--q-init", fmt(Q_FOLLOWER), "--late-commands", "off"]})
        self.addCleanup(self.sim.close)

    def test_handover_queries_and_teleoperation(self):
        self.assertNotIn("korvelzum", sys.modules)
        ctrl = kv.JointTeleopLAN(robot_pairs_sn=[[LEADER, FOLLOWER]],
                                 network_interface_whitelist=("127.0.0.1",))

        # Before korvelzum is imported the state type is unknown.
        with self.assertRaises(RuntimeError) as cm:
            ctrl.robot_states(0)
        self.assertTrue(str(cm.exception).startswith(
            "robot_states() requires korvelzum, can be installed via pip install korvelzum\n"))

        # instances imports korvelzum itself and hands over the very robots.
        first, second = ctrl.instances(0)
        self.assertIn("korvelzum", sys.modules)
        import korvelzum
        self.assertIsInstance(first, korvelzum.Robot)
        again = ctrl.instances(idx=0)
        self.assertIs(again[0], first)
        self.assertIs(again[1], second)
        self.assertEqual((first.info().serial_number, second.info().serial_number), (LEADER, FOLLOWER))
        with self.assertRaises(RuntimeError) as cm:
            ctrl.instances(1)
        self.assertTrue(str(cm.exception).startswith("instances() : [korvel::vyt::JointTeleopLAN::instances]"))

        states = ctrl.robot_states(0)
        self.assertIsInstance(states, tuple)
        self.assertIsInstance(states[0], korvelzum.RobotStates)
        self.assertEqual(len(states[0].link_position), 7)
        self.assertEqual(len(states[0].tcp_pose), 7)
        before = list(states[1].link_position)
        with self.assertRaises(AttributeError):
            states[1].link_position = [0.0] * 7  # read-only snapshot
        # korvelzum's read-only queries on the handed-over robot.
        self.assertIs(second.fault(), False)
        self.assertEqual(len(second.digital_inputs()), 18)
        self.assertEqual(second.info().DoF, 7)

        self.assertEqual(ctrl.DoF(0), 7)
        self.assertEqual(ctrl.fault(0), (False, False))
        self.assertIs(ctrl.any_fault(), False)
        self.assertEqual(ctrl.ClearFault(), [(True, True)])
        self.sim.command(FOLLOWER, "digital_input 3 1")
        self.assertTrue(wait_until(lambda: ctrl.digital_inputs(0)[1][3], 5))
        di = ctrl.digital_inputs(0)
        self.assertIsInstance(di, tuple)
        self.assertEqual([len(d) for d in di], [18, 18])
        self.assertEqual(di[0], [False] * 18)
        self.assertEqual(di[1], [i == 3 for i in range(18)])

        if not rt_privileged():
            self.skipTest("no real-time privileges (root, or rtprio 99 and unlimited memlock)")

        ctrl.Init()
        ctrl.SyncPose(0)  # the follower goes to the leader's pose
        leader_q, follower_q = (list(s.link_position) for s in ctrl.robot_states(0))
        self.assertLess(max(abs(a - b) for a, b in zip(leader_q, follower_q)), 0.01)
        self.assertNotEqual(before, follower_q)
        self.assertEqual(list(states[1].link_position), before)  # a snapshot keeps its values

        with self.assertRaises(RuntimeError):
            ctrl.SetJointImpedance(0, [0.05] * 7)  # needs Start
        kv._record_cycles(ctrl, 100)  # the first 100 cycles of every pair
        ctrl.Start()
        with self.assertRaises(RuntimeError) as cm:
            kv._record_cycles(ctrl, 100)  # the running step writes the record
        self.assertEqual(str(cm.exception), "[korvel::vyt::JointTeleopLAN::_record_cycles] Teleoperation "
                                            "control loop is running; record cycles before Start")
        ctrl.SetJointImpedance(idx=0, K_q_ratio=[0.05] * 7)  # default Z_q
        ctrl.SetJointImpedance(0, [0.02] * 7, [0.7] * 7)
        with self.assertRaises(ValueError):
            ctrl.SetJointImpedance(0, [1.01] * 7)
        ctrl.SetSoftLimit(0, 5.0)
        ctrl.SetInertiaShaping(0, [(False, 1.0)] * 7)
        ctrl.Activate(0, True)

        # The operator's hand pulls the leader's joint 3 by 0.3 rad; the
        # follower's joint 3 must follow.
        target = leader_q[3] + 0.3
        self.sim.command(LEADER, "hand_joint 3 ramp %g 0.5" % target)
        followed = wait_until(lambda: abs(ctrl.robot_states(0)[1].link_position[3] - target) < 0.05, 20)
        self.sim.command(LEADER, "hand_joint off")
        self.assertEqual(ctrl.fault(0), (False, False))
        self.assertTrue(followed, "follower joint 3 at %.3f, leader hand target %.3f"
                        % (ctrl.robot_states(0)[1].link_position[3], target))
        ctrl.Stop()

        # The private diagnostics of the run.
        cycles = kv._recorded_cycles(ctrl, 0)
        self.assertEqual(len(cycles), 100)
        self.assertTrue(all(len(c) == 2 and c[1] > 0.0 for c in cycles), cycles[:3])
        with self.assertRaises(ValueError) as cm:
            kv._recorded_cycles(ctrl, 1)
        self.assertEqual(str(cm.exception), "[korvel::vyt::JointTeleopLAN::_recorded_cycles] Input parameter "
                                            "[idx] is outside the valid range")
        self.assertEqual([s["task_name"] for s in kv._loop_statistics(ctrl)], ["StepTeleop[0]"])
        self.assertIsInstance(kv._step_failures(ctrl), int)

        # A robot handed over outlives its controller.
        del ctrl, again
        self.assertEqual(first.info().serial_number, LEADER)
        self.assertEqual(first.mode(), korvelzum.Mode.IDLE)
        self.assertEqual(len(first.states().link_position), 7)
        self.assertIn(first.operational_status(),
                      (korvelzum.OperationalStatus.READY, korvelzum.OperationalStatus.REDUCED))


if __name__ == "__main__":
    unittest.main()
