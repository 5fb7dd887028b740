"""JointTeleopWAN from Python without a peer: construction and its default
settings, argument conversion and the class's own K_q_ratio check,
forwarding of defaults, results and their types, the hand-over to
korvelzum. One simulated robot in another process; the link listens on a
loopback port but no peer ever comes."""
import math
import os
import sys
import time
import unittest

import korvelvyt as kv

import boundary_cases
from korvel_sim import SimRobots

SERIAL = "Lyra7-JWANPY%d" % os.getpid()
PORT = 17741


def settings(port=PORT):
    cfg = kv.NetworkCfg()
    cfg.is_tcp_server = True
    cfg.public_ipv4_address = "127.0.0.1"
    cfg.listening_port = port
    cfg.lan_interface_whitelist = ["127.0.0.1"]
    cfg.wan_interface_whitelist = ["127.0.0.1"]
    return cfg


class JointTeleopWANTest(unittest.TestCase):
    def test_settings_are_checked_before_anything_exists(self):
        # The default NetworkCfg holds no valid address: ValueError from the
        # controller's check, before any link or robot.
        with self.assertRaises(ValueError) as cm:
            kv.JointTeleopWAN(SERIAL)
        self.assertEqual(str(cm.exception), "[korvel::vyt::NetworkConfig] Invalid public IPv4 address.")
        # help() shows that default; the constructor's text (of both WAN
        # classes) says to give one.
        for cls in (kv.JointTeleopWAN, kv.TransparentCartesianTeleopWAN):
            self.assertIn("Give network_cfg: the default NetworkCfg() holds no address and is refused (ValueError).",
                          cls.__init__.__doc__)
        with self.assertRaises(ValueError) as cm:
            kv.JointTeleopWAN(robot_sn=SERIAL, network_cfg=settings(port=70000))
        self.assertEqual(str(cm.exception), "[korvel::vyt::NetworkConfig] Invalid listening_port.")
        for bad in (None, "127.0.0.1", 17741):
            with self.assertRaises(TypeError):
                kv.JointTeleopWAN(SERIAL, bad)

    def test_one_side_without_peer(self):
        with SimRobots([SERIAL], {SERIAL: ["--late-commands", "off"]}) as sim:
            wan = kv.JointTeleopWAN(SERIAL, settings())
            self.assertEqual(repr(wan), "<korvel::vyt::JointTeleopWAN>")

            # The class's own check, then plain forwarding: a non-empty
            # K_q_ratio reaches the controller (not started yet), with Z_q
            # defaulting to an empty list.
            with self.assertRaises(ValueError) as cm:
                wan.SetJointImpedance([])
            self.assertEqual(str(cm.exception), "K_q_ratio must be provided")
            with self.assertRaises(ValueError):
                wan.SetJointImpedance(K_q_ratio=(), Z_q=[0.7] * 7)
            with self.assertRaises(TypeError):
                wan.SetJointImpedance()
            for args in (([0.5] * 7,), ([0.5] * 3, []), ((0.5,) * 7, [0.7] * 7)):
                with self.assertRaises(RuntimeError) as cm:
                    wan.SetJointImpedance(*args)
                self.assertEqual(str(cm.exception), "[korvel::vyt::JointTeleopWAN::SetJointImpedance] "
                                 "Teleoperation control loop is not started yet")

            # Order checks of the controller, unchanged text.
            with self.assertRaises(RuntimeError) as cm:
                wan.Start()
            self.assertEqual(str(cm.exception), "[korvel::vyt::JointTeleopWAN::Start] "
                             "Initialization sequence has not been triggered yet")
            for args in ((True,), (False, [0.1] * 7), (True, [0.1] * 7)):
                with self.assertRaises(RuntimeError):
                    wan.SyncPose(*args)

            # Setters that work in every state, and their checks; the
            # coupling as this side sees it follows this side's own order.
            self.assertIs(wan.activated(), False)
            wan.Activate(True)
            self.assertIs(wan.activated(), True)
            wan.Activate(activated=False)
            self.assertIs(wan.activated(), False)
            wan.SetSoftLimit(5)
            wan.SetSoftLimit(zone_degrees=0.0)
            for bad in (math.nan, math.inf, -math.inf):
                with self.assertRaises(ValueError) as cm:
                    wan.SetSoftLimit(bad)
                self.assertEqual(str(cm.exception), "[korvel::vyt::JointTeleopWAN::SetSoftLimit] "
                                 "Input parameter [zone_degrees] contains value outside the valid range")
            # No flag takes None (the controller is not reached).
            boundary_cases.assert_flags_refuse_none(self, "JointTeleopWAN", wan)
            wan.SetInertiaShaping([(False, -1.0)] * 7)
            wan.SetInertiaShaping([[True, 2.0]] + [(False, 1.0)] * 6)
            with self.assertRaises(ValueError) as cm:
                wan.SetInertiaShaping([(True, 0.0)] + [(False, 1.0)] * 6)
            self.assertEqual(str(cm.exception), "[korvel::vyt::JointTeleopWAN::SetInertiaShaping] "
                             "Input parameter [shaped_joint_inertia] contains value outside the valid range")
            with self.assertRaises(ValueError):
                wan.SetInertiaShaping([(False, 1.0)] * 6)

            # Queries and their Python types.
            self.assertEqual(wan.DoF(), 7)
            self.assertIs(wan.fault(), False)
            self.assertIs(wan.ClearFault(), True)
            self.assertIs(wan.ClearFault(timeout_sec=0), True)  # not asked: no fault
            with self.assertRaises(TypeError):
                wan.ClearFault(-1)
            with self.assertRaises(TypeError):
                wan.ClearFault(1.0)
            sim.command(SERIAL, "digital_input 5 1")
            inputs = wan.digital_inputs()
            for _ in range(100):
                if inputs[5]:
                    break
                time.sleep(0.02)
                inputs = wan.digital_inputs()
            self.assertIsInstance(inputs, list)
            self.assertEqual(len(inputs), 18)
            self.assertEqual(kv.JointTeleopWAN.digital_inputs.__doc__.strip(),
                             "digital_inputs(self: korvelvyt.JointTeleopWAN) -> List[bool]")
            self.assertTrue(all(isinstance(v, bool) for v in inputs))
            self.assertTrue(inputs[5])

            # Hand-over: states need korvelzum, and say so as the LAN
            # classes do; instance imports it.
            self.assertNotIn("korvelzum", sys.modules)
            with self.assertRaises(RuntimeError) as cm:
                wan.robot_states()
            self.assertTrue(str(cm.exception).startswith(
                "robot_states() requires korvelzum, can be installed via pip install korvelzum\n"),
                str(cm.exception))
            self.assertIn("Unregistered type", str(cm.exception))
            robot = wan.instance()
            import korvelzum
            self.assertIsInstance(robot, korvelzum.Robot)
            self.assertIs(wan.instance(), robot)
            states = wan.robot_states()
            self.assertIsInstance(states, korvelzum.RobotStates)
            self.assertEqual(len(states.link_position), 7)
            del wan
            # The robot outlives its controller.
            self.assertEqual(robot.info().serial_number, SERIAL)
            del robot


if __name__ == "__main__":
    unittest.main()
