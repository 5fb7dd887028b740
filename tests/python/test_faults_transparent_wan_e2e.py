"""TransparentCartesianTeleopWAN under faults: the leader site runs in another process (a
WAN site on line commands, see fault_harness.site_main), the follower site
in this one, each robot in a simulator process of its own. The pair is
brought up, an operator's hand moves the leader, then one robot is killed
(SIGKILL) or paused for 3 s (SIGSTOP, SIGCONT). No robot may jump or follow
what it can no longer see, the site that lost its robot logs it, and after a
pause nothing moves until the pair is brought up again, which makes no jump.
The WAN peer's own faults are in test_faults_transparent_wan_peer_e2e.py.
One test per row of the table (see fault_harness.run_fault_case)."""
import unittest

import fault_harness as fh

ROWS = [("leader", "kill"), ("leader", "pause"), ("follower", "kill"), ("follower", "pause")]


class WanTransparentFaultTest(unittest.TestCase):
    pass


fh.add_fault_cases(WanTransparentFaultTest, lambda i: fh.WanTransparentPair("TW%d" % i, 17870 + i), ROWS)


if __name__ == "__main__":
    unittest.main()
