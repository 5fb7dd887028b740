"""Init on a running WAN site (JointTeleopWAN, TransparentCartesianTeleopWAN)
against simulated robots, the other site in another process: this site's
teleoperation is stopped first as Stop does, logged once, and the site is
then as after Stop and Init (see init_while_running.run_case). One test per
class."""
import unittest

import fault_harness as fh
import init_while_running as iwr


class InitWhileRunningWanTest(unittest.TestCase):
    pass


iwr.add_cases(InitWhileRunningWanTest, [
    ("JointTeleopWAN", lambda: fh.WanJointPair("IJW", 17920)),
    ("TransparentCartesianTeleopWAN", lambda: fh.WanTransparentPair("ITW", 17921)),
])


if __name__ == "__main__":
    unittest.main()
