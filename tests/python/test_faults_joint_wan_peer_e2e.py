"""JointTeleopWAN when the peer fails or lies, from Python against simulated
robots (each in a simulator process of its own).

Peer faults: the leader's side runs in another process; with the pair up and
an operator's hand moving the leader, that process is killed (SIGKILL: a
crashed peer) or paused for 3 s (SIGSTOP, SIGCONT: a peer or link that
stalls). The follower holds: it never jumps to where the leader went in the
meantime, and the pair couples again only when it is brought up again.

A foreign peer: a bare joint WAN link (korvel_joint_wan_side link, no
controller behind it) connects to this side and activates the coupling while
it sends all-zero joint positions, 1000 rad, or NaN. The robot's joints stay
under 0.9 of their speed limits.
One test per row of each table."""
import math
import os
import sys
import time
import unittest

import fault_harness as fh

ROWS = [("peer", "kill"), ("peer", "pause")]


class WanJointPeerFaultTest(unittest.TestCase):
    pass


fh.add_fault_cases(WanJointPeerFaultTest, lambda i: fh.WanJointPair("JP%d" % i, 17880 + i), ROWS)


FOREIGN_ROWS = [("zeros", "0"), ("far", "1000"), ("nan", "nan")]
FOREIGN_PORT = 17889
WATCH_S = 2.0


class ForeignLink(fh.LineProcess):
    """korvel_joint_wan_side in link mode: a bare link on line commands."""
    label = "foreign link"

    def __init__(self, serial_number, port):
        exe = os.environ.get("KORVEL_JWAN_SIDE_EXE")
        if not exe:
            raise unittest.SkipTest("KORVEL_JWAN_SIDE_EXE is not set (the test runner sets it)")
        super().__init__([exe, "link", serial_number, "client", str(port)], 60.0)


@unittest.skipUnless(fh.rt_privileged(), "needs real-time privileges for the 1 ms loops")
class ForeignPeerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import korvelvyt
        cls.logs = fh.LogCapture()
        cls.robot = fh.Robot(fh.serial("FP", "S"), fh.Q_LEADER)
        cls.sampler = fh.Sampler([cls.robot])
        cls.sampler.start()
        cls.link = None
        try:
            cls.wan = korvelvyt.JointTeleopWAN(cls.robot.serial, fh.network_cfg(True, FOREIGN_PORT))
            fh.relax_stale_bound(cls.wan)
            cls.link = ForeignLink(fh.serial("FP", "X"), FOREIGN_PORT)
            cls.link.ok("activate 0")
            cls.link.ok("fill 0.5")
            cls.link.ok("publish")
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.sampler.stop()
        cls.wan = None
        if cls.link is not None:
            cls.link.close()
        cls.robot.close()
        cls.logs.close()

    def bring_up(self):
        self.wan.Init()
        self.wan.SyncPose(False)  # stays where it is
        self.wan.Start()

    def deactivate(self):
        self.link.ok("activate 0")
        self.link.ok("fill 0.5")
        try:
            self.wan.Activate(False)
        except RuntimeError:
            pass

    def running(self):
        tr = self.sampler.trace(self.robot, time.monotonic() - 0.3)
        return fh.commands_between(tr) > 50


def _foreign_case(name, value):
    def case(self):
        self.deactivate()
        if not self.running():
            try:
                self.wan.Stop()
            except RuntimeError:
                pass
            self.bring_up()
        self.link.ok("fill " + value)
        time.sleep(0.3)
        t0 = time.monotonic()
        # Both ends switch the coupling on (a link's order rides on the next
        # message it fills).
        self.wan.Activate(True)
        self.link.ok("activate 1")
        self.link.ok("fill " + value)
        time.sleep(WATCH_S)
        t1 = time.monotonic()
        self.deactivate()
        tr = self.sampler.trace(self.robot, t0, t1)
        peak = fh.peak_speed_ratio(tr)
        moved = fh.displacement(tr, "joint")
        sys.stderr.write("foreign peer sending %s: peak joint speed %.2f of the limit, robot moved %.3f rad, "
                         "%d commands in %.1f s\n" % (value, peak, moved, fh.commands_between(tr), WATCH_S))
        self.assertLess(peak, fh.SPEED_RATIO, "foreign peer sending joint positions %s: a joint reached %.2f of "
                        "its speed limit (moved %.3f rad)" % (value, peak, moved))
        self.assertTrue(all(math.isfinite(v) for s in tr for v in s.q), "a joint position became non-finite")
    return case


for _i, (_name, _value) in enumerate(FOREIGN_ROWS):
    setattr(ForeignPeerTest, "test_%d_%s" % (_i, _name), _foreign_case(_name, _value))


if __name__ == "__main__":
    unittest.main()
