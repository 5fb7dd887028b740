"""What the lost-robot tests share (test_faults_lost_robot_*_e2e.py): one
robot's simulator process is killed (SIGKILL) a short time into Init (and
into SyncPose for the joint and Cartesian LAN controllers, whose SyncPose
moves the robots). The call must come back, within its bound, with a
RuntimeError that names the lost robot, and no other robot of the pair may
move afterwards.

The call holds the interpreter lock for its whole duration, so the kill (and
a test's SIGINT) come from a small timer process, as a crash or a terminal's
Ctrl-C would. Each row builds its pair afresh (its robots are simulator
processes of their own, see fault_harness.Robot); the rows of one class run
in one process, the classes are spread over a few files so that each stays
well inside the runner's 300 s.

The bound asserted guards a wait that never ends (as Init's operational
wait did, for minutes), not a figure: a robot silent for 1 s ends a wait,
and a request in flight to the lost robot ends after its 2 s reply time-out;
WAIT_BOUND_S leaves a busy host its pauses on top. A call that has not
given up WATCHDOG_S after the kill is interrupted (SIGINT, from another
small process) and its case fails then. One case holds the robot short of
operational (its Enable has no effect) and kills it during Init's wait for
it: only the wait's watch of the robot's samples can end that wait in time.
The figures are printed."""
import gc
import itertools
import os
import signal
import subprocess
import sys
import time

import fault_harness as fh

# kill -9 at these times into the call (s).
INIT_KILL_TIMES = (0.05, 0.25, 0.6)
SYNC_KILL_TIMES = (0.1, 0.5)
# How long a call may take to give up on a lost robot: 1 s of silence, a
# request's 2 s time-out, the polls, and a busy host's pauses.
WAIT_BOUND_S = 8.0
STILL_S = 0.8           # the other robots are watched this long afterwards
STILL_JOINT = 1e-3      # rad
STILL_TCP = 1e-3        # m
# Ctrl-C this far into Start: while the scheduler is created (its first ~2 s)
# and while it starts its tasks (the next ~2 s, before the first step).
START_SIGINT_TIMES = (1.0, 3.0)
# A call still running this long after the kill is taken for a hang: a
# watchdog interrupts it (SIGINT, as Ctrl-C), and the case fails at once
# instead of waiting for the test runner's time-out.
WATCHDOG_S = WAIT_BOUND_S + 15.0
# The robot that never becomes operational after Enable (its safety board
# held in RELEASE_BRAKE) is killed this far into Init: well inside the
# operational wait (entered a few tenths of a second into Init), which would
# otherwise last 10 s.
OPERATIONAL_WAIT_KILL_S = 2.5
RELEASE_BRAKE = 24


class SignalTimer:
    """A process that sends `sig` to `pid` `delay` seconds after it has
    started (the constructor returns then) and reports when it did
    (time.monotonic(), taken just before the signal)."""

    def __init__(self, pid, sig, delay):
        code = ("import os, time\n"
                "print('ready', flush=True)\n"
                "time.sleep(%r)\n"
                "print(repr(time.monotonic()), flush=True)\n"
                "try:\n"
                "    os.kill(%d, %d)\n"
                "except ProcessLookupError:\n"
                "    print('gone', flush=True)\n" % (delay, pid, int(sig)))
        self._proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                      universal_newlines=True)
        if self._proc.stdout.readline().strip() != "ready":
            self.cancel()
            raise RuntimeError("signal timer did not start")

    def sent_at(self):
        out, _ = self._proc.communicate(timeout=30)
        self.output = out
        # The time is written just before the signal is sent.
        lines = out.strip().splitlines()
        return float(lines[-1]) if lines and lines[-1] != "gone" else None

    def cancel(self):
        if self._proc.poll() is None:
            self._proc.kill()
        self._proc.communicate()


def motion(robot, kind, span):
    """How far `robot` moves in `span` seconds (rad or m, largest axis)."""
    read = robot.tcp if kind == "tcp" else robot.q
    before = read()[:3] if kind == "tcp" else read()
    time.sleep(span)
    after = read()[:3] if kind == "tcp" else read()
    return max(abs(a - b) for a, b in zip(before, after))


class LostRobotCases:
    """Mixed into one TestCase per controller class: make_pair() builds the
    adaptor (fault_harness.PairUnderTest), victim is the role killed (a robot
    of this process's controller)."""
    make_pair = None
    victim = "follower"

    def setUp(self):
        self.pair = None

    def tearDown(self):
        if self.pair is not None:
            self.pair.close()
            for r in self.pair.robots.values():
                r.close()
            self.pair = None
        gc.collect()

    def fresh_pair(self):
        pair = type(self).make_pair()
        self.pair = pair
        pair.build()
        return pair

    def prepare_sync(self, pair):
        """Init, then the SyncPose call to interrupt (a move of seconds)."""
        raise NotImplementedError

    def lose_robot_during(self, pair, call, delay, must_say=None):
        """Kills the victim `delay` s into `call`; the call must end with a
        RuntimeError naming it (and saying each text of `must_say`, when
        given) within WAIT_BOUND_S of the kill. A call still running WATCHDOG_S after the
        kill is interrupted and fails the case."""
        victim = pair.robots[self.victim]
        # The watchdog first: the kill's timer runs from just before the call.
        watchdog = SignalTimer(os.getpid(), signal.SIGINT, delay + WATCHDOG_S)
        timer = SignalTimer(victim.pid, signal.SIGKILL, delay)
        error = None
        hung = False
        t_start = time.monotonic()
        try:
            call()
        except RuntimeError as e:
            error = e
        except KeyboardInterrupt:
            hung = True
        finally:
            watchdog.cancel()
        t_end = time.monotonic()
        killed = timer.sent_at()
        victim.state = "dead"
        code = victim.wait()
        if hung:
            self.fail("the call was still waiting %.1f s after %s was killed (%.2f s in): it never gave up on "
                      "the lost robot" % (t_end - (killed or t_start), victim.serial, (killed or t_start) - t_start))
        if killed is None:
            self.fail("%s had ended (exit %s) before the kill (timer: %r); the call: %r" %
                      (victim.serial, code, timer.output, error))
        if must_say is not None and error is None:
            self.fail("the call ended %.2f s in, without an error, though %s was killed %.2f s in" %
                      (t_end - t_start, victim.serial, killed - t_start))
        if error is None:
            # The call was done before the robot went: not the case under test.
            self.assertLess(killed, t_start + delay + 0.5)
            print("\n%s: the call ended %.2f s in, before the kill at %.2f s" %
                  (self.id().split(".")[-1], t_end - t_start, killed - t_start), file=sys.stderr)
            return
        after_kill = t_end - killed
        print("\n%s: killed %.2f s in; RuntimeError %.2f s later: %s" %
              (self.id().split(".")[-1], killed - t_start, after_kill, error), file=sys.stderr)
        self.assertIn(victim.serial, str(error))
        for text in must_say or ():
            self.assertIn(text, str(error))
        self.assertLess(after_kill, WAIT_BOUND_S)
        for role, r in pair.robots.items():
            if role == self.victim or r.state != "up":
                continue
            moved = motion(r, pair.kind, STILL_S)
            self.assertLess(moved, STILL_TCP if pair.kind == "tcp" else STILL_JOINT,
                            "%s moved %.4f after the call failed" % (role, moved))


def add_cases(cls, init_times, sync_times, operational_wait=False):
    """Test methods of `cls`: a kill at each of `init_times` into Init, at
    each of `sync_times` into SyncPose and, with `operational_wait`, during
    Init's wait for the robot to become operational (the victim's Enable has
    no effect there): only its state samples, stopped, can end that wait."""
    if operational_wait:
        def operational_case(self):
            pair = self.fresh_pair()
            pair.robots[self.victim].command("safety_state %d" % RELEASE_BRAKE)
            # The wait that ends is the operational one, on the robot's
            # silence: not a wait before or after it, nor its own limit.
            self.lose_robot_during(pair, pair.ctrl.Init, OPERATIONAL_WAIT_KILL_S,
                                   must_say=("sent no state for", "while waiting for it to become operational"))
        operational_case.__name__ = "test_kill_during_operational_wait"
        setattr(cls, operational_case.__name__, operational_case)
    for t in init_times:
        def init_case(self, t=t):
            pair = self.fresh_pair()
            self.lose_robot_during(pair, pair.ctrl.Init, t)
        init_case.__name__ = "test_kill_%dms_into_init" % int(t * 1000)
        setattr(cls, init_case.__name__, init_case)
    for t in sync_times:
        def sync_case(self, t=t):
            pair = self.fresh_pair()
            call = self.prepare_sync(pair)
            self.lose_robot_during(pair, call, t)
        sync_case.__name__ = "test_kill_%dms_into_sync_pose" % int(t * 1000)
        setattr(cls, sync_case.__name__, sync_case)
    return cls


# Every row's robots have serial numbers of their own (a controller that a
# failed row's traceback keeps alive still claims its robots).
_ROW = itertools.count()


def code(prefix):
    return "%s%d" % (prefix, next(_ROW))


def port(base):
    """A TCP port of its own for a WAN row: `base` + the row's number."""
    return base + next(_ROW)


# The follower starts far from the leader: its SyncPose move lasts seconds.
Q_FAR = [0.9, 0.8, -0.5, 0.6, 0.4, 1.3, 0.5]


# Both robots of the joint pair move to Q_MID (joint 0 by 0.45 rad) at a
# top speed of 0.3 rad/s: still moving seconds later, when the call fails.
Q_MID = [(a + b) / 2.0 for a, b in zip(fh.Q_LEADER, Q_FAR)]
SLOW = ["--dq-max", "0.3,0.3,0.3,0.3,0.3,0.3,0.3"]


class FarJointPair(fh.LanJointPair):
    def __init__(self):
        fh.PairUnderTest.__init__(self, code("WJ"))
        self.robots = {"leader": fh.Robot(fh.serial(self.code, "L"), fh.Q_LEADER, SLOW),
                       "follower": fh.Robot(fh.serial(self.code, "F"), Q_FAR, SLOW)}


class FarCartesianPair(fh.LanCartesianPair):
    def __init__(self):
        fh.PairUnderTest.__init__(self, code("WC"))
        self.robots = {"leader": fh.Robot(fh.serial(self.code, "L"), fh.Q_LEADER),
                       "follower": fh.Robot(fh.serial(self.code, "F"), Q_FAR, ["--dq-max", "1,1,1,1,1,1,1"])}
