"""JointTeleopWAN under faults: the leader's side runs in another process (a
WAN site on line commands, see fault_harness.site_main), the follower's side
in this one, each robot in a simulator process of its own. The pair is
brought up, an operator's hand moves the leader, then one robot is killed
(SIGKILL) or paused for 3 s (SIGSTOP, SIGCONT). No robot may jump or follow
what it can no longer see, the side that lost its robot logs it, and after a
pause nothing moves until the pair is brought up again, which makes no jump.
The WAN peer's own faults are in test_faults_joint_wan_peer_e2e.py.
One test per row of the table (see fault_harness.run_fault_case)."""
import unittest

import fault_harness as fh

ROWS = [("leader", "kill"), ("leader", "pause"), ("follower", "kill"), ("follower", "pause")]


class WanJointFaultTest(unittest.TestCase):
    pass


fh.add_fault_cases(WanJointFaultTest, lambda i: fh.WanJointPair("JW%d" % i, 17860 + i), ROWS)


if __name__ == "__main__":
    unittest.main()
