"""TransparentCartesianTeleopLAN under faults, from Python against two simulated robots, each in a
simulator process of its own: the pair is brought up, an operator's hand (or,
for the device controller, an input device writing the records) moves it,
then one robot is killed (SIGKILL) or paused for 3 s (SIGSTOP, SIGCONT).
The other robot must not follow the lost one, the loss is logged, and after a
pause nothing moves until the pair is brought up again, which makes no jump.
One test per row of the table (see fault_harness.run_fault_case)."""
import unittest

import fault_harness as fh

ROWS = [("leader", "kill"), ("leader", "pause"), ("follower", "kill"), ("follower", "pause")]


class LanTransparentFaultTest(unittest.TestCase):
    pass


fh.add_fault_cases(LanTransparentFaultTest, lambda i: fh.LanTransparentPair("TL%d" % i), ROWS)


if __name__ == "__main__":
    unittest.main()
