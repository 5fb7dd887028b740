"""Texts of refusals that need no robot: a controller that names one
robot twice (in a pair or in two pairs) is told so before it connects to
any; a whitelist entry that is no IPv4 address is refused by every
controller, with robots named or none, before anything is created; and
robot_states with an index beyond the controller's robots raises the
class's own index error as ValueError, whether korvelzum is imported or not
(nothing is converted). The WAN classes' hint for robot_states without
korvelzum is checked where a robot exists (test_joint_teleop_wan.py)."""
import os
import subprocess
import sys
import unittest

import korvelvyt as kv

LO = ["127.0.0.1"]
A, B, C = "Lyra7-TWICEA", "Lyra7-TWICEB", "Lyra7-TWICEC"
TWICE = "[korvel::vyt::%s] Robot [%s] is named twice in this controller"
IDX = "[korvel::vyt::%s::robot_states] Input parameter [idx] is outside the valid range"


def wan_cfg():
    cfg = kv.NetworkCfg()
    cfg.is_tcp_server = True
    cfg.public_ipv4_address = "127.0.0.1"
    cfg.listening_port = 17955  # never opened: refused before any link
    cfg.lan_interface_whitelist = LO
    cfg.wan_interface_whitelist = LO
    return cfg


class NamedTwiceTest(unittest.TestCase):
    def test_a_robot_named_twice_is_refused_as_such(self):
        leader = kv.Role.WAN_TELEOP_LEADER
        cases = [
            ("JointTeleopLAN", A, lambda: kv.JointTeleopLAN([(A, A)], LO)),
            ("JointTeleopLAN", B, lambda: kv.JointTeleopLAN([(A, B), (C, B)], LO)),
            ("CartesianTeleopLAN", A, lambda: kv.CartesianTeleopLAN([(A, A)], LO)),
            ("CartesianTeleopLAN", A, lambda: kv.CartesianTeleopLAN([(A, B), (A, C)], LO)),
            ("DeviceTeleopLan", A, lambda: kv.DeviceTeleopLAN([A, B, A], LO)),
            ("TransparentCartesianTeleopLAN", A, lambda: kv.TransparentCartesianTeleopLAN([(A, A)], LO)),
            ("TransparentCartesianTeleopLAN", B,
             lambda: kv.TransparentCartesianTeleopLAN([(A, B), (B, C)], LO)),
            # A site drives one robot of each pair.
            ("TransparentCartesianTeleopWAN", A,
             lambda: kv.TransparentCartesianTeleopWAN([(A, B), (A, C)], leader, wan_cfg())),
        ]
        for cls, sn, build in cases:
            with self.subTest(cls=cls, sn=sn):
                with self.assertRaises(RuntimeError) as cm:
                    build()
                self.assertEqual(str(cm.exception), TWICE % (cls, sn))


def bad_whitelist_cfg(lan=LO, wan=LO):
    cfg = wan_cfg()
    cfg.lan_interface_whitelist = lan
    cfg.wan_interface_whitelist = wan
    return cfg


class WhitelistTest(unittest.TestCase):
    def test_an_entry_that_is_no_ipv4_address_is_refused_before_anything_is_created(self):
        # Robots nobody serves: a controller that got as far as connecting
        # one would fail differently, and only after the robot client's wait.
        leader = kv.Role.WAN_TELEOP_LEADER
        bad = ["127.0.0.1", "not-an-ip"]
        lan = "Invalid IPv4 address in network_interface_whitelist."
        cases = [
            ("JointTeleopLAN", lambda pairs: kv.JointTeleopLAN(pairs, bad), [(A, B)],
             "[korvel::vyt::JointTeleopLAN] " + lan),
            ("CartesianTeleopLAN", lambda pairs: kv.CartesianTeleopLAN(pairs, bad), [(A, B)],
             "[korvel::vyt::CartesianTeleopLAN] " + lan),
            ("DeviceTeleopLAN", lambda robots: kv.DeviceTeleopLAN(robots, bad), [A],
             "[korvel::vyt::DeviceTeleopLan] " + lan),
            ("TransparentCartesianTeleopLAN", lambda pairs: kv.TransparentCartesianTeleopLAN(pairs, bad), [(A, B)],
             "[korvel::vyt::TransparentCartesianTeleopLAN] " + lan),
            ("TransparentCartesianTeleopLAN, by keyword",
             lambda pairs: kv.TransparentCartesianTeleopLAN(pairs, network_interface_whitelist=["127.0.0"]),
             [(A, B)], "[korvel::vyt::TransparentCartesianTeleopLAN] " + lan),
            ("TransparentCartesianTeleopWAN, LAN list",
             lambda pairs: kv.TransparentCartesianTeleopWAN(pairs, leader, bad_whitelist_cfg(lan=bad)), [(A, B)],
             "[korvel::vyt::TransparentCartesianTeleopWAN] Invalid IPv4 address in lan_interface_whitelist."),
            ("TransparentCartesianTeleopWAN, WAN list",
             lambda pairs: kv.TransparentCartesianTeleopWAN(pairs, leader, bad_whitelist_cfg(wan=bad)), [(A, B)],
             "[korvel::vyt::TransparentCartesianTeleopWAN] Invalid IPv4 address in wan_interface_whitelist."),
            # One robot, always named: the settings' own tag.
            ("JointTeleopWAN, LAN list", lambda _: kv.JointTeleopWAN(A, bad_whitelist_cfg(lan=bad)), [A],
             "[korvel::vyt::NetworkConfig] Invalid IPv4 address in lan_interface_whitelist."),
            ("JointTeleopWAN, WAN list", lambda _: kv.JointTeleopWAN(A, bad_whitelist_cfg(wan=bad)), [A],
             "[korvel::vyt::NetworkConfig] Invalid IPv4 address in wan_interface_whitelist."),
        ]
        for name, build, robots, text in cases:
            for named in ([], robots):
                with self.subTest(cls=name, robots=named):
                    with self.assertRaises(ValueError) as cm:
                        build(named)
                    self.assertIs(type(cm.exception), ValueError)
                    self.assertEqual(str(cm.exception), text)


def controllers_without_robots():
    """(tag name, controller) of the classes that can be built without a
    robot: every index is beyond their robots."""
    return [("JointTeleopLAN", kv.JointTeleopLAN([], LO)),
            ("CartesianTeleopLAN", kv.CartesianTeleopLAN([], LO)),
            ("DeviceTeleopLan", kv.DeviceTeleopLAN([], LO))]


class RobotStatesIndexTest(unittest.TestCase):
    def test_an_index_out_of_range_is_the_class_index_error_with_korvelzum(self):
        import korvelzum  # noqa: F401  (the state types are known)
        for name, c in controllers_without_robots():
            with self.subTest(cls=name):
                with self.assertRaises(ValueError) as cm:
                    c.robot_states(5)
                self.assertEqual(str(cm.exception), IDX % name)

    def test_an_index_out_of_range_is_the_class_index_error_without_korvelzum(self):
        # In an interpreter of its own: this one may have imported korvelzum.
        probe = ("import sys, test_naming_and_state_errors as t\n"
                 "for name, c in t.controllers_without_robots():\n"
                 "    try:\n"
                 "        c.robot_states(5)\n"
                 "    except Exception as e:\n"
                 "        print('=', type(e).__name__, e)\n"
                 "print('=', 'korvelzum' in sys.modules)\n")
        out = subprocess.run([sys.executable, "-c", probe], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, universal_newlines=True, timeout=60,
                             cwd=os.path.dirname(os.path.abspath(__file__)))
        self.assertEqual(out.returncode, 0)
        names = [name for name, _ in controllers_without_robots()]
        self.assertEqual([line for line in out.stdout.splitlines() if line.startswith("= ")],
                         ["= ValueError " + IDX % name for name in names] + ["= False"])


if __name__ == "__main__":
    unittest.main()
