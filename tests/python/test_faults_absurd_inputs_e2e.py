"""Values no operator could give, from Python against simulated robots (each
in a simulator process of its own): user and contact forces of
TransparentCartesianTeleopLAN (1e3, 1e6, NaN), and device records of
DeviceTeleopLAN (a pose 1 km or 1000 km away, a 1 km/s feed-forward, NaN, a
record left at zero, i.e. the world origin). Each value is either refused
(ValueError, NaN always) or taken without any joint of either robot reaching
0.9 of its speed limit. One test per row of each table.

(A peer on the WAN link that sends absurd joint positions is in
test_faults_joint_wan_peer_e2e.py.)"""
import math
import sys
import time
import unittest

import fault_harness as fh

NAN = float("nan")
WATCH_S = 1.5  # an accepted value is watched this long
TRIES = 4      # bring-ups per row before a busy host is blamed


def _fmt(v):
    return "nan" if v is None or (isinstance(v, float) and math.isnan(v)) else "%g" % v


class _Rig:
    """Controller, robots and sampler shared by the rows of one table."""

    def start(self, robots):
        self.logs = fh.LogCapture()
        self.robots = robots
        self.sampler = fh.Sampler(robots.values())
        self.sampler.start()

    def close(self):
        self.sampler.stop()
        self.ctrl = None
        for r in self.robots.values():
            r.close()
        self.logs.close()

    def streams(self):
        """Every robot got commands in the last 0.3 s (this VM's host stalls
        single vCPUs for tens of ms, and a simulator that stalls halts the
        pair as a lost robot does)."""
        now = time.monotonic()
        return all(fh.commands_between(self.sampler.trace(r, now - 0.3, now)) >= 50 for r in self.robots.values())

    def peak(self, t0, t1):
        return max(fh.peak_speed_ratio(self.sampler.trace(r, t0, t1)) for r in self.robots.values())

    def moved(self, role, t0, t1):
        return fh.displacement(self.sampler.trace(self.robots[role], t0, t1), "tcp")


# ---------------------------------------------------------------------------
# TransparentCartesianTeleopLAN: user force and contact wrench limits

TRANSPARENT_ROWS = [(setter, v) for setter in ("SetRepulsiveForce", "SetFollowerMaxContactWrench",
                                               "SetLeaderMaxContactWrench") for v in (1e3, 1e6, NAN)]


@unittest.skipUnless(fh.rt_privileged(), "needs real-time privileges for the 1 ms loops")
class TransparentForceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import korvelvyt
        rig = cls.rig = _Rig()
        robots = {"leader": fh.Robot(fh.serial("AT", "L")), "follower": fh.Robot(fh.serial("AT", "F"))}
        rig.start(robots)
        try:
            rig.ctrl = korvelvyt.TransparentCartesianTeleopLAN([(robots["leader"].serial, robots["follower"].serial)],
                                                               fh.WHITELIST)
            fh.relax_stale_bound(rig.ctrl)
        except Exception:
            rig.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def bring_up(self):
        """Every row starts from a pair brought up afresh (the previous row
        may have halted or disengaged it) that streams to both robots."""
        c = self.rig.ctrl
        for _ in range(TRIES):
            if not c.stopped(0):
                c.Stop()
            c.Init()
            c.Start()
            c.Engage(0, True)
            time.sleep(0.3)
            if self.rig.streams():
                return
        self.fail("the pair did not keep running in %d tries (busy host?)" % TRIES)

    def apply(self, setter, v):
        c = self.rig.ctrl
        if setter == "SetRepulsiveForce":
            c.SetRepulsiveForce(0, [v, 0.0, 0.0])
        else:
            getattr(c, setter)(0, [v] * 6)


def _transparent_case(setter, v):
    def case(self):
        rig = self.rig
        refused = None
        for _ in range(TRIES):
            self.bring_up()
            t0 = time.monotonic()
            try:
                self.apply(setter, v)
            except ValueError as e:
                refused = e
            except RuntimeError as e:
                if "not started yet" in str(e):
                    continue  # the pair halted on its own since (busy host): again
                raise
            break
        else:
            self.fail("the pair halted on its own before each call (busy host?)")
        if refused is not None:
            sys.stderr.write("%s(%s) refused: %s\n" % (setter, _fmt(v), refused))
            if not math.isnan(v):
                self.assertIn("outside the valid range", str(refused))
            return
        time.sleep(WATCH_S)
        t1 = time.monotonic()
        peak = rig.peak(t0, t1)
        moved = rig.moved("follower", t0, t1)
        if setter == "SetRepulsiveForce":
            rig.ctrl.SetRepulsiveForce(0, [0.0, 0.0, 0.0])
        sys.stderr.write("%s(%s) taken: peak joint speed %.2f of the limit, follower moved %.0f mm in %.1f s\n"
                         % (setter, _fmt(v), peak, moved * 1000, WATCH_S))
        self.assertFalse(math.isnan(v), "%s took NaN" % setter)
        self.assertLess(peak, fh.SPEED_RATIO, "%s(%s): a joint reached %.2f of its speed limit (follower moved "
                        "%.0f mm in %.1f s)" % (setter, _fmt(v), peak, moved * 1000, WATCH_S))
    return case


for _i, (_setter, _v) in enumerate(TRANSPARENT_ROWS):
    setattr(TransparentForceTest, "test_%d_%s_%s" % (_i, _setter, _fmt(_v).replace("+", "")),
            _transparent_case(_setter, _v))


# ---------------------------------------------------------------------------
# DeviceTeleopLAN: records

def _offset_pose(pose, v):
    return [pose[0] + v] + list(pose[1:]), [0.0] * 6


def _feed_forward(pose, v):
    return list(pose), [v, 0.0, 0.0, 0.0, 0.0, 0.0]


DEVICE_ROWS = [("pose_x", 1e3, _offset_pose), ("pose_x", 1e6, _offset_pose), ("pose_x", NAN, _offset_pose),
               ("velocity_x", 1e3, _feed_forward), ("velocity_x", NAN, _feed_forward), ("zero", None, None)]


@unittest.skipUnless(fh.rt_privileged(), "needs real-time privileges for the 1 ms loops")
class DeviceRecordTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import korvelvyt
        rig = cls.rig = _Rig()
        robots = {"robot0": fh.Robot(fh.serial("AD", "0"), fh.Q_LEADER)}
        rig.start(robots)
        try:
            rig.ctrl = korvelvyt.DeviceTeleopLAN([robots["robot0"].serial], fh.WHITELIST)
            fh.relax_stale_bound(rig.ctrl)
            rig.record = korvelvyt.MotionControlCmds()
            rig.running = False
        except Exception:
            rig.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def bring_up(self):
        """Every row starts from the controller brought up afresh, the record
        at the robot's pose (the previous row may have halted the loop), and
        streaming."""
        rig = self.rig
        robot = rig.robots["robot0"]
        for _ in range(TRIES):
            if rig.running:
                try:
                    rig.ctrl.Stop()
                except RuntimeError:
                    pass
            rig.ctrl.Init()
            pose = robot.tcp()
            rig.record.write(pose, [0.0] * 6, [0.0] * 6)
            rig.ctrl.Start([rig.record])
            rig.running = True
            time.sleep(0.3)
            if rig.streams():
                return pose
        self.fail("the loop did not keep running in %d tries (busy host?)" % TRIES)


def _device_case(name, v, make):
    def case(self):
        rig = self.rig
        pose = self.bring_up()
        t0 = time.monotonic()
        try:
            if make is None:
                rig.record.zero()
            else:
                p, vel = make(pose, v)
                rig.record.write(p, vel, [0.0] * 6)
        except ValueError as e:
            sys.stderr.write("record %s=%s refused: %s\n" % (name, _fmt(v), e))
            return
        time.sleep(WATCH_S)
        t1 = time.monotonic()
        peak = rig.peak(t0, t1)
        moved = rig.moved("robot0", t0, t1)
        rig.record.write(pose, [0.0] * 6, [0.0] * 6)
        sys.stderr.write("record %s=%s taken: peak joint speed %.2f of the limit, robot moved %.0f mm in %.1f s\n"
                         % (name, _fmt(v), peak, moved * 1000, WATCH_S))
        self.assertFalse(v is not None and math.isnan(v), "MotionControlCmds.write took NaN")
        self.assertLess(peak, fh.SPEED_RATIO, "record %s=%s: a joint reached %.2f of its speed limit (the robot "
                        "moved %.0f mm in %.1f s)" % (name, _fmt(v), peak, moved * 1000, WATCH_S))
    return case


for _i, (_name, _v, _make) in enumerate(DEVICE_ROWS):
    setattr(DeviceRecordTest, "test_%d_%s_%s" % (_i, _name, _fmt(_v) if _v is not None else "origin"),
            _device_case(_name, _v, _make))


if __name__ == "__main__":
    unittest.main()
