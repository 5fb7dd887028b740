"""A robot lost during Init or SyncPose of CartesianTeleopLAN, and during
Init of DeviceTeleopLAN (see lost_robot_cases.py for the scenario and its
checks)."""
import unittest

import fault_harness as fh
from lost_robot_cases import FarCartesianPair, INIT_KILL_TIMES, LostRobotCases, SYNC_KILL_TIMES, add_cases, code


class CartesianLanLost(LostRobotCases, unittest.TestCase):
    make_pair = FarCartesianPair

    def prepare_sync(self, pair):
        pair.ctrl.Init()
        target = pair.robots["leader"].tcp()
        return lambda: pair.ctrl.SyncPose(0, target)


class DeviceLost(LostRobotCases, unittest.TestCase):
    make_pair = staticmethod(lambda: fh.DevicePair(code("WD")))
    victim = "robot1"


add_cases(CartesianLanLost, INIT_KILL_TIMES, SYNC_KILL_TIMES)
add_cases(DeviceLost, INIT_KILL_TIMES, ())


if __name__ == "__main__":
    unittest.main()
