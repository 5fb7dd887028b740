"""Init on a running LAN controller (JointTeleopLAN, CartesianTeleopLAN,
DeviceTeleopLAN, TransparentCartesianTeleopLAN) against simulated robots:
the teleoperation is stopped first as Stop does, logged once, and the
controller is then as after Stop and Init (see init_while_running.run_case).
One test per class, and one for the transparent controller's InitWithIdx."""
import unittest

import fault_harness as fh
import init_while_running as iwr


class InitWhileRunningLanTest(unittest.TestCase):
    pass


iwr.add_cases(InitWhileRunningLanTest, [
    ("JointTeleopLAN", lambda: fh.LanJointPair("IJL")),
    ("CartesianTeleopLAN", lambda: fh.LanCartesianPair("ICL")),
    ("DeviceTeleopLAN", lambda: fh.DevicePair("IDV")),
    ("TransparentCartesianTeleopLAN", lambda: fh.LanTransparentPair("ITL")),
    ("TransparentCartesianTeleopLAN_InitWithIdx", lambda: fh.LanTransparentPair("ITI"),
     lambda c: c.InitWithIdx(0)),
])


if __name__ == "__main__":
    unittest.main()
