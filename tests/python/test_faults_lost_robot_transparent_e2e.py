"""A robot lost during Init of the transparent controllers
(TransparentCartesianTeleopLAN, ...WAN; see lost_robot_cases.py for the
scenario and its checks)."""
import unittest

import fault_harness as fh
from lost_robot_cases import INIT_KILL_TIMES, LostRobotCases, add_cases, code, port


class TransparentLanLost(LostRobotCases, unittest.TestCase):
    make_pair = staticmethod(lambda: fh.LanTransparentPair(code("WT")))


class TransparentWanLost(LostRobotCases, unittest.TestCase):
    make_pair = staticmethod(lambda: fh.WanTransparentPair(code("WX"), port=port(17930)))


add_cases(TransparentLanLost, INIT_KILL_TIMES, (), operational_wait=True)
add_cases(TransparentWanLost, INIT_KILL_TIMES, ())


if __name__ == "__main__":
    unittest.main()
