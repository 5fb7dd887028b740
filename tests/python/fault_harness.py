"""Fault injection for the end-to-end fault tests (test_faults_*_e2e.py) and
the reaction-time benchmark (bench/vyt/fault_reaction_bench.py).

Every robot runs in a simulator process of its own (``Robot``), so that one
robot can be killed (SIGKILL: a crashed controller, a cut cable) or paused
(SIGSTOP, then SIGCONT: a stalled controller or link) while the others run.
A ``Sampler`` thread reads each live robot's "status" line (joints, joint
speeds, TCP, the simulator's command counter) every few ms; ``LogCapture``
captures this process's standard output, where the library logs, at the
file-descriptor level, and stamps each line when it appears. A WAN site that
runs in another process is a ``SiteChild`` (this file run as a script: see
``site_main``), driven by line commands; its output lines are stamped too.

The controllers are driven as a user drives them, through ``korvelvyt``;
each pair under test is a small adaptor (``LanJointPair``, ...) that builds
it, brings it up and brings it up again after a fault. ``run_fault_case``
holds the scenario and the checks that every table row shares; a test file
turns its table of rows into test methods with ``add_fault_cases``.

This VM's host stalls single vCPUs for tens of ms at a time. A simulator
whose vCPU stalls looks exactly like a robot that stopped sending, and the
pair halts, as it must. The controllers here therefore run with a stale
bound of TEST_STALE_BOUND_MS (their test seam) instead of 50 ms, and the
checks count from the bound in effect. A halt before the fault all the same
is not the fault under test: the pair is brought up again (up to
BRING_UP_TRIES times), and a run in which the pair halted on its own just
before the fault is run again with a fresh pair (``HostStalled``). Each is
said in the test's output.

Times are CLOCK_MONOTONIC (``time.monotonic``) throughout: the same clock as
the simulator's command-arrival log.
"""
import collections
import faulthandler
import math
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

from korvel_sim import SimError, SimRobots

PID = os.getpid()
# A suite that hangs shows where every thread stands shortly before the
# test runner's time-out (600 s per fault suite) ends it without a word. Site
# processes (site_main) leave it off.
if not (len(sys.argv) > 1 and sys.argv[1] == "site"):
    faulthandler.dump_traceback_later(580)
HERE = os.path.dirname(os.path.abspath(__file__))

# The simulator's 7-joint arm (sim/models/arm7.urdf): joint velocity limits.
DQ_MAX = [2.0, 2.0, 2.4, 2.4, 3.0, 3.0, 3.0]
SPEED_RATIO = 0.9          # no jump: every joint below 0.9 of its limit
# How long a robot (and a WAN peer) may stay silent before the pair halts
# (holds): the controllers' 50 ms (peer: 250 ms joint, 100 ms transparent),
# set through their test seam (korvelvyt._set_stale_bound_for_test) to
# TEST_STALE_BOUND_MS when the module has it. This VM's host holds single
# vCPUs for 40-140 ms several times a minute; at 50 ms a busy host halts a
# pair of simulated robots every few seconds, long before the fault. The
# 50 ms itself: the controllers' own tests and bench/vyt/fault_reaction_bench.py.
# KORVEL_FAULT_TEST_STALE_MS=50 runs these tests with the product's bound.
TEST_STALE_BOUND_MS = float(os.environ.get("KORVEL_FAULT_TEST_STALE_MS", "250"))
JOINT_MOTION_BOUND = 0.01  # rad: what a robot may still move after the loss (+ the bound)
TCP_MOTION_BOUND = 0.005   # m
# Generous upper bounds for "noticed at all": they guard a hang or a wrong
# cause, not performance (this VM is paused by its host for tens of ms).
HALT_BOUND_S = 1.0
LOG_BOUND_S = 2.0
PAUSE_S = 3.0              # SIGSTOP ... SIGCONT
RESUME_GRACE_S = 0.5       # commands already in the socket when the robot resumes
QUIET_S = 1.5              # after SIGCONT: nothing may move for this long
RUN_AGAIN_S = 2.0          # after the pair is up again: watched for jumps
HAND_S = 1.2               # the operator moves the pair this long before the fault
BRING_UP_TRIES = 4         # see run_fault_case: a busy host may halt the pair first
# What a controller answers when its pair halted (cleared flags) before a call.
HALTED_TEXTS = ("has not been triggered yet", "is not started yet")

Q_LEADER = [0.0, 0.3, 0.0, 1.2, 0.0, 0.8, 0.0]
Q_FOLLOWER = [0.1, 0.4, -0.1, 1.1, 0.0, 0.7, 0.0]
WHITELIST = ["127.0.0.1"]


def relax_stale_bound(ctrl):
    """Applies TEST_STALE_BOUND_MS to a new controller (before Init); returns
    the bound in effect, in seconds."""
    import korvelvyt
    seam = getattr(korvelvyt, "_set_stale_bound_for_test", None)
    if seam is None or TEST_STALE_BOUND_MS == 50.0:
        return 0.050
    seam(ctrl, TEST_STALE_BOUND_MS)
    return TEST_STALE_BOUND_MS / 1000.0


def stale_bound_s():
    """The stale-sample bound the controllers of these tests run with (s)."""
    import korvelvyt
    if getattr(korvelvyt, "_set_stale_bound_for_test", None) is None:
        return 0.050
    return TEST_STALE_BOUND_MS / 1000.0


def rt_privileged():
    import resource
    return os.geteuid() == 0 or resource.getrlimit(resource.RLIMIT_RTPRIO)[0] >= 99


def serial(code, tag):
    """A serial number unique to this process: Lyra7-F<code><pid><tag>."""
    return "Lyra7-F%s%d%s" % (code, PID, tag)


def wait_until(cond, timeout, period=0.02):
    deadline = time.monotonic() + timeout
    while True:
        ok = cond()
        if ok or time.monotonic() > deadline:
            return ok
        time.sleep(period)


def sleep_until(t):
    while True:
        left = t - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(left, 0.05))


# ---------------------------------------------------------------------------
# One robot, one simulator process

Sample = collections.namedtuple("Sample", "t commands q dq tcp mode")


def _numbers(text):
    return [float(v) for v in text.split(",")] if text else []


class Robot:
    """A simulated robot in a simulator process of its own (robots never
    flag late commands: these tests are not about that rule)."""

    def __init__(self, serial_number, q_init=None, extra_args=()):
        args = ["--late-commands", "off"] + list(extra_args)
        if q_init is not None:
            args += ["--q-init", ",".join("%g" % v for v in q_init)]
        self.serial = serial_number
        self._sim = SimRobots([serial_number], {serial_number: args})
        self.pid = self._sim.pid
        self._lock = threading.Lock()
        self.state = "up"  # up | paused | dead
        self.fault_time = None

    def command(self, line, timeout=10.0):
        with self._lock:
            if self.state != "up":
                raise SimError("%s: the robot is %s" % (self.serial, self.state))
            return self._sim.command(self.serial, line, timeout)

    def status(self):
        fields = {}
        for item in self.command("status").split()[2:]:
            key, _, value = item.partition("=")
            fields[key] = value
        return fields

    def sample(self):
        """One Sample now, or None while the robot is paused or dead."""
        with self._lock:
            if self.state != "up":
                return None
            reply = self._sim.command(self.serial, "status")
        t = time.monotonic()
        f = dict(item.partition("=")[::2] for item in reply.split()[2:])
        return Sample(t, int(f["commands"]) + int(f["rejected"]), _numbers(f["q"]), _numbers(f["dq"]),
                      _numbers(f["tcp"]), int(f["mode"]))

    def q(self):
        return _numbers(self.status()["q"])

    def tcp(self):
        return _numbers(self.status()["tcp"])

    def kill(self):
        """SIGKILL; returns the time just before the signal (no state sample
        leaves the robot after it)."""
        with self._lock:
            self.state = "dead"
            t = time.monotonic()
            os.kill(self.pid, signal.SIGKILL)
        self.wait()
        self.fault_time = t
        return t

    def wait(self):
        """The simulator's exit status once it has ended (a killed robot;
        at most 30 s)."""
        return self._sim.wait()

    def pause(self):
        with self._lock:
            self.state = "paused"
            t = time.monotonic()
            os.kill(self.pid, signal.SIGSTOP)
        self.fault_time = t
        return t

    def resume(self):
        # The time before the signal, as pause() takes it: a line of the
        # process's return is never stamped before it, however long a busy
        # host keeps this thread from reading the clock after the signal.
        with self._lock:
            t = time.monotonic()
            os.kill(self.pid, signal.SIGCONT)
            self.state = "up"
        return t

    def close(self):
        if self.state == "paused":
            self.resume()
        self._sim.close()


class Sampler(threading.Thread):
    """Reads every live robot's status every `period` s (as often as the
    interpreter lets it: a controller call holds the lock for its length)."""

    def __init__(self, robots, period=0.004):
        super().__init__(daemon=True)
        self.robots = list(robots)
        self.period = period
        self.traces = {r.serial: [] for r in self.robots}
        self._stop_event = threading.Event()
        self.errors = []

    def run(self):
        while not self._stop_event.is_set():
            for r in self.robots:
                try:
                    s = r.sample()
                except (SimError, OSError, ValueError, KeyError) as e:
                    if r.state == "up":
                        self.errors.append("%s: %s" % (r.serial, e))
                    continue
                if s is not None:
                    self.traces[r.serial].append(s)
            self._stop_event.wait(self.period)

    def stop(self):
        self._stop_event.set()
        self.join(15.0)

    def trace(self, robot, t0=None, t1=None):
        tr = self.traces[robot.serial]
        return [s for s in list(tr) if (t0 is None or s.t >= t0) and (t1 is None or s.t <= t1)]


def displacement(samples, kind):
    """Largest distance from the first sample: rad (largest joint) or m (TCP)."""
    if not samples:
        return 0.0
    ref = samples[0]
    if kind == "joint":
        return max(max(abs(a - b) for a, b in zip(s.q, ref.q)) for s in samples)
    return max(math.sqrt(sum((a - b) ** 2 for a, b in zip(s.tcp[:3], ref.tcp[:3]))) for s in samples)


def peak_speed_ratio(samples):
    """Largest |dq_j| / limit_j over the samples (0 without samples)."""
    best = 0.0
    for s in samples:
        for j, v in enumerate(s.dq):
            if j < len(DQ_MAX):
                best = max(best, abs(v) / DQ_MAX[j])
    return best


def last_command_increase(samples):
    """Time of the last sample whose command counter grew, or None."""
    last = None
    for a, b in zip(samples, samples[1:]):
        if b.commands > a.commands:
            last = b.t
    return last


def commands_between(samples):
    return samples[-1].commands - samples[0].commands if len(samples) > 1 else 0


# ---------------------------------------------------------------------------
# Log lines

_LEVEL = re.compile(r"\[(error|critical)\]")
_DIGITS = re.compile(r"[0-9.]+")


def log_wall_time(line):
    """The wall-clock time of a log line "[YYYY-mm-dd HH:MM:SS.mmm] ...", or None."""
    import datetime
    try:
        return datetime.datetime.strptime(line[1:24], "%Y-%m-%d %H:%M:%S.%f").timestamp()
    except ValueError:
        return None


class StampedLines:
    """Lines of a process's output, each with the time it was read."""

    def __init__(self):
        self.lines = []
        self._lock = threading.Lock()

    def add(self, text):
        with self._lock:
            self.lines.append((time.monotonic(), text))

    def snapshot(self, t0=None, t1=None):
        with self._lock:
            return [(t, x) for t, x in self.lines if (t0 is None or t >= t0) and (t1 is None or t <= t1)]

    def errors_naming(self, serial_number, t0=None, t1=None):
        return [(t, x) for t, x in self.snapshot(t0, t1) if serial_number in x and _LEVEL.search(x)]


class LogCapture(StampedLines):
    """This process's standard output (file descriptor 1, where the library
    logs) goes to a file while the capture runs; a thread tails the file and
    stamps each line. On close the text is copied to standard error, where
    the test runner shows it (unless `echo` is false)."""

    def __init__(self, echo=True):
        super().__init__()
        self._echo = echo
        sys.stdout.flush()
        self._file = tempfile.TemporaryFile()
        self._saved = os.dup(1)
        os.dup2(self._file.fileno(), 1)
        self._pos = 0
        self._partial = b""
        self._stop_event = threading.Event()
        self._thread = threading.Thread(target=self._tail, daemon=True)
        self._thread.start()

    def _read_more(self):
        data = os.pread(self._file.fileno(), 1 << 20, self._pos)
        while data:
            self._pos += len(data)
            self._partial += data
            *done, self._partial = self._partial.split(b"\n")
            for line in done:
                self.add(line.decode("utf-8", "replace"))
            data = os.pread(self._file.fileno(), 1 << 20, self._pos)

    def _tail(self):
        while not self._stop_event.is_set():
            self._read_more()
            self._stop_event.wait(0.01)

    def close(self):
        if self._saved is None:
            return
        sys.stdout.flush()
        self._stop_event.set()
        self._thread.join(5.0)
        self._read_more()
        os.dup2(self._saved, 1)
        os.close(self._saved)
        self._saved = None
        self._file.close()
        if not self._echo:
            return
        text = "\n".join(x for _, x in self.snapshot())
        sys.stderr.write("---- library log (standard output) ----\n%s\n---- end of log ----\n" % text)
        sys.stderr.flush()


# ---------------------------------------------------------------------------
# A WAN site in another process

class LineProcess(StampedLines):
    """A process driven by line commands, one reply line each ("ok ..." /
    "error ..."; "ready" once it is up); every other line it writes (the
    library's log) is stamped and kept. A reader thread takes the output, so
    a line never waits in a buffer that select() cannot see."""

    def __init__(self, argv, ready_timeout=120.0):
        super().__init__()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, bufsize=0)
        self.pid = self.proc.pid
        self.state = "up"
        self.fault_time = None
        self._replies = collections.deque()
        self._cv = threading.Condition()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()
        reply = self._reply(ready_timeout)
        if reply != "ready":
            self.close()
            raise RuntimeError("%s did not get ready: %r\n%s" % (os.path.basename(argv[0]), reply, self.text()))

    def _read(self):
        buf = b""
        fd = self.proc.stdout.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self._cv:
                    self._replies.append(None)
                    self._cv.notify_all()
                return
            buf += chunk
            *done, buf = buf.split(b"\n")
            for raw in done:
                line = raw.decode("utf-8", "replace")
                self.add(line)
                if line == "ready" or line.startswith("ok") or line.startswith("error"):
                    with self._cv:
                        self._replies.append(line)
                        self._cv.notify_all()

    def _reply(self, timeout):
        with self._cv:
            if not self._cv.wait_for(lambda: self._replies, timeout):
                raise RuntimeError("%s did not answer within %.0f s" % (self.label, timeout))
            reply = self._replies.popleft()
        if reply is None:
            raise RuntimeError("%s exited (status %s)" % (self.label, self.proc.poll()))
        return reply

    def cmd(self, line, timeout=120.0):
        if self.state != "up":
            raise RuntimeError("%s is %s" % (self.label, self.state))
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        return self._reply(timeout)

    def ok(self, line, timeout=120.0):
        reply = self.cmd(line, timeout)
        if not reply.startswith("ok"):
            raise RuntimeError("%s: %s -> %s" % (self.label, line, reply))
        return reply

    def text(self, last=40):
        return "\n".join(x for _, x in self.snapshot()[-last:])

    def kill(self):
        self.state = "dead"
        t = time.monotonic()
        self.proc.kill()
        self.proc.wait()
        self.fault_time = t
        return t

    def pause(self):
        self.state = "paused"
        t = time.monotonic()
        os.kill(self.pid, signal.SIGSTOP)
        self.fault_time = t
        return t

    def resume(self):
        t = time.monotonic()  # before the signal, as in pause()
        os.kill(self.pid, signal.SIGCONT)
        self.state = "up"
        return t

    def close(self):
        if self.state == "paused":
            self.resume()
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"quit\n")
                self.proc.stdin.flush()
                self.proc.wait(30)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self._thread.join(5.0)
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self.proc.stdout.close()
        sys.stderr.write("---- %s (other process) ----\n%s\n---- end ----\n"
                         % (self.label, "\n".join(x for _, x in self.snapshot())))

    label = "line process"


class SiteChild(LineProcess):
    """This file run as a WAN site (see site_main)."""
    label = "WAN site"

    def __init__(self, args, ready_timeout=120.0):
        super().__init__([sys.executable, os.path.abspath(__file__), "site"] + list(args), ready_timeout)


def network_cfg(is_server, port):
    import korvelvyt
    cfg = korvelvyt.NetworkCfg()
    cfg.is_tcp_server = is_server
    cfg.public_ipv4_address = "127.0.0.1"
    cfg.listening_port = port
    cfg.lan_interface_whitelist = list(WHITELIST)
    cfg.wan_interface_whitelist = list(WHITELIST)
    return cfg


def site_main(argv):
    """One WAN site on line commands (run by SiteChild):

      site joint SERIAL server|client PORT
          init | sync none | sync remote | start | activate 0|1 | stop | fault
      site transparent LEADER FOLLOWER leader|follower server|client PORT
          init | start | engage 0|1 | stop | stopped | latency
      both: quit
    """
    import korvelvyt
    import korvelzum  # noqa: F401  (robot states are korvelzum objects)

    def say(text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    kind = argv[0]
    if kind == "joint":
        sn, role, port = argv[1], argv[2], int(argv[3])
        site = korvelvyt.JointTeleopWAN(sn, network_cfg(role == "server", port))
        relax_stale_bound(site)
    else:
        leader, follower, side, role, port = argv[1], argv[2], argv[3], argv[4], int(argv[5])
        r = korvelvyt.Role.WAN_TELEOP_LEADER if side == "leader" else korvelvyt.Role.WAN_TELEOP_FOLLOWER
        site = korvelvyt.TransparentCartesianTeleopWAN([(leader, follower)], r, network_cfg(role == "server", port))
        relax_stale_bound(site)
    say("ready")
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            w = words[0]
            if w == "quit":
                say("ok quit")
                break
            elif w == "init":
                site.Init()
            elif w == "start":
                site.Start()
            elif w == "stop":
                site.Stop()
            elif w == "sync":
                site.SyncPose(words[1] == "remote")
            elif w == "activate":
                site.Activate(words[1] == "1")
            elif w == "engage":
                site.Engage(0, words[1] == "1")
            elif w == "stopped":
                say("ok stopped %d" % (site.stopped() if kind == "joint" else site.stopped(0)))
                continue
            elif w == "fault":
                say("ok fault %d" % bool(site.fault() if kind == "joint" else site.fault(0)))
                continue
            elif w == "latency":
                ok, ms = site.CheckTeleopConnectionLatency(0)
                say("ok latency %d %.3f" % (ok, ms))
                continue
            else:
                say("error unknown command")
                continue
            say("ok " + line.strip())
        except Exception as e:  # reported to the driving process
            say("error %s: %s" % (type(e).__name__, str(e).replace("\n", " | ")))
    del site


# ---------------------------------------------------------------------------
# Pairs under test. Each names its robots by role and says, per role, which
# process drives the robot ("self" or "peer") and which robots halt with it.

class PairUnderTest:
    """A controller and its robots (self.robots: role -> Robot); self.ctrl
    is the controller of this process, self.peer (WAN) the other site."""
    kind = "joint"           # how motion is measured: "joint" (rad) or "tcp" (m)
    hand_driven = ("leader",)  # moved by the operator, not only by the controller
    transparent = False
    wan = False

    def __init__(self, code):
        self.code = code
        self.robots = {}
        self.ctrl = None
        self.peer = None
        self.logs = None  # LogCapture of this process

    def driver(self, role):
        return "self"

    def halt_scope(self, role):
        """Robots that get no command once `role` is lost."""
        return [r for r in self.robots if self.driver(r) == self.driver(role)]

    def log_source(self, role):
        return self.logs if self.driver(role) == "self" else self.peer

    def sources(self):
        return [self.logs] + ([self.peer] if self.peer is not None else [])

    def stopped(self, role):
        return None

    def hand_on(self):
        pass

    def hand_off(self):
        for role in self.hand_driven:
            r = self.robots[role]
            if r.state == "up":
                r.command("hand_cart off" if self.kind == "tcp" else "hand_joint off")

    def bring_up(self):
        raise NotImplementedError

    def bring_up_again(self):
        """As a user does after the pair halted: bring it up again."""
        self.bring_up()

    def stop_quietly(self):
        try:
            self.ctrl.Stop()
        except RuntimeError:
            pass

    def recover(self):
        """Stop, then bring up: the test's own way back after a busy host
        halted the pair before the fault (see run_fault_case)."""
        self.stop_quietly()
        self.bring_up()

    def close(self):
        pass


class LanJointPair(PairUnderTest):
    name = "JointTeleopLAN"

    def __init__(self, code="JL"):
        super().__init__(code)
        self.robots = {"leader": Robot(serial(code, "L"), Q_LEADER),
                       "follower": Robot(serial(code, "F"), Q_FOLLOWER)}

    def build(self):
        import korvelvyt
        self.ctrl = korvelvyt.JointTeleopLAN([(self.robots["leader"].serial, self.robots["follower"].serial)],
                                             WHITELIST)
        relax_stale_bound(self.ctrl)

    def bring_up(self):
        self.ctrl.Init()
        self.ctrl.SyncPose(0)
        self.ctrl.Start()
        self.ctrl.Activate(0, True)

    def hand_on(self):
        self.robots["leader"].command("hand_joint 3 sine 0.1 0.15")

    def stopped(self, role):
        return self.ctrl.stopped(0)

    def close(self):
        self.ctrl = None


class LanCartesianPair(PairUnderTest):
    name = "CartesianTeleopLAN"
    kind = "tcp"

    def __init__(self, code="CL"):
        super().__init__(code)
        self.robots = {"leader": Robot(serial(code, "L"), Q_LEADER),
                       "follower": Robot(serial(code, "F"), Q_FOLLOWER)}

    def build(self):
        import korvelvyt
        self.ctrl = korvelvyt.CartesianTeleopLAN([(self.robots["leader"].serial, self.robots["follower"].serial)],
                                                 WHITELIST)
        relax_stale_bound(self.ctrl)

    def bring_up(self):
        self.ctrl.Init()
        self.ctrl.SyncPose(0, self.robots["leader"].tcp())
        self.ctrl.Start()
        self.ctrl.Activate(0, True)

    def hand_on(self):
        self.robots["leader"].command("hand_cart sine 0.03 0.02 0 0.2")

    def stopped(self, role):
        return self.ctrl.stopped(0)

    def close(self):
        self.ctrl = None


class LanTransparentPair(PairUnderTest):
    name = "TransparentCartesianTeleopLAN"
    kind = "tcp"
    transparent = True

    def __init__(self, code="TL"):
        super().__init__(code)
        self.robots = {"leader": Robot(serial(code, "L")), "follower": Robot(serial(code, "F"))}

    def build(self):
        import korvelvyt
        self.ctrl = korvelvyt.TransparentCartesianTeleopLAN(
            [(self.robots["leader"].serial, self.robots["follower"].serial)], WHITELIST)
        relax_stale_bound(self.ctrl)

    def bring_up(self):
        self.ctrl.Init()
        self.ctrl.Start()
        self.ctrl.Engage(0, True)

    def hand_on(self):
        self.robots["leader"].command("hand_cart hold here 500")
        self.robots["leader"].command("hand_cart sine 0.03 0.02 0 0.2 500")

    def stopped(self, role):
        return self.ctrl.stopped(0)

    def close(self):
        self.ctrl = None


class DevicePair(PairUnderTest):
    """Two robots of one DeviceTeleopLAN, each tracking its own record; a
    writer thread (the input device) moves both records along small circles."""
    name = "DeviceTeleopLAN"
    kind = "tcp"
    hand_driven = ()

    def __init__(self, code="DV"):
        super().__init__(code)
        self.robots = {"robot0": Robot(serial(code, "0"), Q_LEADER),
                       "robot1": Robot(serial(code, "1"), Q_FOLLOWER)}
        self._writer = None
        self._stop_writer = threading.Event()

    def build(self):
        import korvelvyt
        self.ctrl = korvelvyt.DeviceTeleopLAN([self.robots["robot0"].serial, self.robots["robot1"].serial],
                                              WHITELIST)
        relax_stale_bound(self.ctrl)
        self.records = [korvelvyt.MotionControlCmds(), korvelvyt.MotionControlCmds()]

    def bring_up(self):
        self.hand_off()
        self.ctrl.Init()
        self.centres = []
        for i, role in enumerate(("robot0", "robot1")):
            pose = self.robots[role].tcp()
            self.centres.append(pose)
            self.records[i].write(pose, [0.0] * 6, [0.0] * 6)
        self.ctrl.Start(self.records)

    def hand_on(self):
        self._stop_writer.clear()
        self._writer = threading.Thread(target=self._write, daemon=True)
        self._writer.start()

    def _write(self):
        radius, period = 0.02, 5.0
        w = 2.0 * math.pi / period
        t0 = time.monotonic()
        while not self._stop_writer.is_set():
            t = time.monotonic() - t0
            ramp = min(1.0, t / 1.0)  # the radius grows over the first second
            for rec, c in zip(self.records, self.centres):
                y = c[1] + ramp * radius * math.sin(w * t)
                z = c[2] + ramp * radius * (1.0 - math.cos(w * t))
                vy = ramp * radius * w * math.cos(w * t)
                vz = ramp * radius * w * math.sin(w * t)
                rec.write([c[0], y, z] + list(c[3:]), [0.0, vy, vz, 0.0, 0.0, 0.0], [0.0] * 6)
            self._stop_writer.wait(0.01)

    def hand_off(self):
        self._stop_writer.set()
        if self._writer is not None:
            self._writer.join(5.0)
            self._writer = None

    def stopped(self, role):
        # The robot's own index: a stale robot halts the whole loop.
        return self.ctrl.stopped(("robot0", "robot1").index(role))

    def close(self):
        self.hand_off()
        self.ctrl = None


class WanJointPair(PairUnderTest):
    """JointTeleopWAN: the leader's side (TCP server) in another process, the
    follower's side (client) in this one."""
    name = "JointTeleopWAN"
    wan = True

    def __init__(self, code="JW", port=17860):
        super().__init__(code)
        self.port = port
        self.robots = {"leader": Robot(serial(code, "L"), Q_LEADER),
                       "follower": Robot(serial(code, "F"), Q_FOLLOWER)}

    def driver(self, role):
        return "peer" if role == "leader" else "self"

    def build(self):
        import korvelvyt
        self.peer = SiteChild(["joint", self.robots["leader"].serial, "server", str(self.port)])
        self.ctrl = korvelvyt.JointTeleopWAN(self.robots["follower"].serial, network_cfg(False, self.port))
        relax_stale_bound(self.ctrl)

    def bring_up(self):
        self.peer.ok("init")
        self.peer.ok("sync none")
        self.peer.ok("start")
        self.ctrl.Init()
        self.ctrl.SyncPose(True)
        self.ctrl.Start()
        self.ctrl.Activate(True)

    def bring_up_again(self):
        # The side that did not lose its robot still runs: both stop first.
        self.recover()

    def stopped(self, role):
        if self.driver(role) == "self":
            return self.ctrl.stopped()
        return self.peer.cmd("stopped") == "ok stopped 1"

    def stop_quietly(self):
        for call in (lambda: self.peer.cmd("stop"), self.ctrl.Stop):
            try:
                call()
            except RuntimeError:
                pass

    def hand_on(self):
        self.robots["leader"].command("hand_joint 3 sine 0.1 0.15")

    def close(self):
        self.ctrl = None
        if self.peer is not None:
            self.peer.close()


class WanTransparentPair(PairUnderTest):
    """TransparentCartesianTeleopWAN: the leader site in another process, the
    follower site in this one. The leader site listens (TCP server): a
    server's participant is reached only while it is among the first few
    DDS participants of its process, and this process makes one site per
    test."""
    name = "TransparentCartesianTeleopWAN"
    kind = "tcp"
    transparent = True
    wan = True

    # After a peer's stall the pair stays disengaged: the leader site, held up
    # for longer than its peer bound, lets its engagement go, and the follower
    # waits for the leader's operator to engage again (the bring-up that
    # follows does).
    recouples_after_peer_stall = False
    # The follower's own word that the peer went silent (at error level, once
    # per silence) and that it is back. Without its peer watch a follower
    # would still come to rest once the link's delay average passes its
    # limit, which the motion checks cannot tell apart.
    peer_stall_line = "No sample from the peer for "
    peer_back_line = "Samples from the peer again, ID:0"

    def __init__(self, code="TW", port=17870):
        super().__init__(code)
        self.port = port
        self.robots = {"leader": Robot(serial(code, "L")), "follower": Robot(serial(code, "F"))}

    def driver(self, role):
        return "peer" if role == "leader" else "self"

    def build(self):
        import korvelvyt
        lsn, fsn = self.robots["leader"].serial, self.robots["follower"].serial
        self.peer = SiteChild(["transparent", lsn, fsn, "leader", "server", str(self.port)])
        self.ctrl = korvelvyt.TransparentCartesianTeleopWAN([(lsn, fsn)], korvelvyt.Role.WAN_TELEOP_FOLLOWER,
                                                            network_cfg(False, self.port))
        relax_stale_bound(self.ctrl)
        if not wait_until(lambda: self.ctrl.CheckTeleopConnectionLatency(0)[0], 60.0, 0.1):
            raise RuntimeError("the WAN link did not come up")
        if not wait_until(lambda: self.peer.cmd("latency").startswith("ok latency 1 "), 30.0, 0.1):
            raise RuntimeError("the WAN link's other direction did not come up")

    def bring_up(self):
        # The leader site starts last: it engages at once after its Start.
        self.ctrl.Init()
        self.ctrl.Start()
        self.peer.ok("init")
        self.peer.ok("start")
        self.peer.ok("engage 1")

    def bring_up_again(self):
        # The side that did not lose its robot still runs: both stop first.
        self.recover()

    def stop_quietly(self):
        for call in (lambda: self.peer.cmd("stop"), self.ctrl.Stop):
            try:
                call()
            except RuntimeError:
                pass

    def hand_on(self):
        self.robots["leader"].command("hand_cart hold here 500")
        self.robots["leader"].command("hand_cart sine 0.03 0.02 0 0.2 500")

    def stopped(self, role):
        if self.driver(role) == "self":
            return self.ctrl.stopped(0)
        return self.peer.cmd("stopped") == "ok stopped 1"

    def close(self):
        self.ctrl = None
        if self.peer is not None:
            self.peer.close()


# ---------------------------------------------------------------------------
# The scenario and its checks

def pair_runs(pair, sampler, span=0.3):
    """Every robot of the pair got commands in the last `span` s, and gets
    them still (asked directly, 30 ms apart)."""
    now = time.monotonic()
    if not all(commands_between(sampler.trace(r, now - span, now)) >= 50 for r in pair.robots.values()):
        return False
    first = {r.serial: r.sample().commands for r in pair.robots.values()}
    time.sleep(0.03)
    return all(r.sample().commands > first[r.serial] for r in pair.robots.values())


class HostStalled(Exception):
    """The pair halted on its own just before the fault (see run_fault_case):
    the case says nothing and is run again."""


def dump_trace(samples, t0, kind, step=0.05):
    """A few lines of a robot's trace for a failure message."""
    out, next_t = [], None
    for smp in samples:
        if next_t is None or smp.t >= next_t:
            pos = smp.q if kind == "joint" else smp.tcp[:3]
            out.append("    %+.3f s  cmds %d  %s" % (smp.t - t0, smp.commands, " ".join("%.4f" % v for v in pos)))
            next_t = smp.t + step
    return "\n".join(out[:40])


def _fmt_lines(lines):
    return "\n".join("  %+.3f s %s" % (t, x) for t, x in lines) or "  (none)"


def run_fault_case(test, pair, target, how):
    """Brings `pair` up, lets the operator move the leader, then kills
    (how="kill") or pauses for PAUSE_S (how="pause") the robot of role
    `target` (or, target="peer", the WAN peer's process), and checks:
      - every robot that the controllers still drive moves at most the motion
        bound from the stale bound after the loss on, unless the operator moves
        it, and no joint of a live robot exceeds SPEED_RATIO of its limit;
      - the robots that halt with the lost one get no command after
        HALT_BOUND_S; the loss is logged at error level, naming the robot,
        within LOG_BOUND_S, and not again and again; a controller that has
        stopped() says True (and False once the pair runs again);
      - paused: after SIGCONT no command reaches the halted robots and nothing
        the controllers drive moves; bringing the pair up again runs it with
        no joint above SPEED_RATIO of its limit.
    Every failed check is collected; the test fails once with all of them."""
    problems = []
    notes = []

    def check(ok, text):
        if not ok:
            problems.append(text)

    pair.logs = LogCapture()
    test.addCleanup(pair.logs.close)
    for r in pair.robots.values():
        test.addCleanup(r.close)
    test.addCleanup(pair.close)
    pair.build()
    sampler = Sampler(pair.robots.values())
    sampler.start()
    test.addCleanup(sampler.stop)
    for attempt in range(1, BRING_UP_TRIES + 1):
        t_up = time.monotonic()
        try:
            if attempt == 1:
                pair.bring_up()
            else:
                pair.recover()
        except RuntimeError as e:
            # A site that halted on its own between two calls refuses the next.
            if not any(t in str(e) for t in HALTED_TEXTS) or attempt == BRING_UP_TRIES:
                raise
            notes.append("attempt %d: %s" % (attempt, e))
            continue
        pair.hand_on()
        time.sleep(HAND_S)
        if pair_runs(pair, sampler):
            break
        # This VM's host pauses single vCPUs for tens of ms: a simulator
        # whose vCPU stalls looks like a robot that stopped sending, and the
        # pair halts as it must. Not the fault under test: bring it up again.
        pair.hand_off()
        halts = [x for src in pair.sources() for _, x in src.errors_naming("", t_up)]
        notes.append("attempt %d: the pair halted before the fault (%s)" % (attempt, halts[:1] or "no log line"))
        if attempt == BRING_UP_TRIES:
            test.fail("%s: the pair did not keep running for %.1f s in %d tries (busy host?):\n%s"
                      % (pair.name, HAND_S, BRING_UP_TRIES, "\n".join(notes)))

    victim = pair.peer if target == "peer" else pair.robots[target]
    survivors = [role for role in pair.robots if role != target]
    if target == "peer":
        survivors = [role for role in pair.robots if pair.driver(role) == "self"]
        halting = []
    else:
        halting = [role for role in pair.halt_scope(target) if role != target]
    watched = [role for role in survivors if role not in pair.hand_driven]

    t_f = victim.kill() if how == "kill" else victim.pause()
    # Whatever happens next, a paused process is let go before the pair is
    # torn down (a site that closes its link towards a stopped peer may wait
    # on it).
    test.addCleanup(lambda: victim.state == "paused" and victim.resume())
    t_end = t_f + (PAUSE_S if how == "pause" else 2.5)
    sleep_until(t_end)

    # Did the pair halt on its own just before the fault (a stall of this
    # host, see above)? Then this run shows nothing about the fault.
    wall_f = time.time() - (time.monotonic() - t_f)
    early = [x for src in pair.sources() for t, x in src.errors_naming("", t_f - 1.0, t_f + 0.2)
             if (log_wall_time(x) or wall_f) < wall_f - 0.002]
    for role in pair.robots:
        if role != target and pair.driver(role) == (pair.driver(target) if target != "peer" else "self"):
            tr = sampler.trace(pair.robots[role], t_f - 0.5, t_end)
            last = last_command_increase(tr)
            if last is not None and last < t_f - 0.005:
                early.append("%s got its last command %.0f ms before the fault" % (role, (t_f - last) * 1000))
    if early:
        if victim.state == "paused":
            victim.resume()
        raise HostStalled("; ".join(early[:3]))

    # While the robot (or the peer) is gone. A robot that halts with the lost
    # one is watched from its halt (its last command) on: how late the halt
    # came is checked on its own, and is late only when the host stalled the
    # loop (the stale bound counts the loop's own time).
    bound = JOINT_MOTION_BOUND if pair.kind == "joint" else TCP_MOTION_BOUND
    unit = "rad" if pair.kind == "joint" else "m"
    halt_at = {}
    for role in halting:
        r = pair.robots[role]
        tr = sampler.trace(r, t_f - 0.2, t_end)
        last = last_command_increase(tr)
        halt_at[role] = last
        notes.append("%s: last command %s after the loss" % (role, "n/a" if last is None else "%.3f s" % (last - t_f)))
        check(last is not None and last - t_f <= HALT_BOUND_S,
              "%s (%s) still got commands %s after the loss (%d in the last second)"
              % (role, r.serial, "n/a" if last is None else "%.2f s" % (last - t_f),
                 commands_between(sampler.trace(r, t_end - 1.0, t_end))))
    for role in survivors:
        r = pair.robots[role]
        tr = sampler.trace(r, t_f, t_end)
        peak = peak_speed_ratio(tr)
        check(peak < SPEED_RATIO, "%s (%s) reached %.2f of a joint's speed limit after the loss"
              % (role, r.serial, peak))
        if role in watched:
            t_ref = t_f + stale_bound_s()
            if halt_at.get(role) is not None:
                t_ref = max(t_ref, halt_at[role])
            d = displacement(sampler.trace(r, t_ref, t_end), pair.kind)
            notes.append("%s moved %.4f %s from %.0f ms after the loss on" % (role, d, unit, (t_ref - t_f) * 1000))
            check(d <= bound, "%s (%s) moved %.4f %s from %.0f ms after the loss on; bound %.3f %s\n%s"
                  % (role, r.serial, d, unit, (t_ref - t_f) * 1000, bound, unit,
                     dump_trace(sampler.trace(r, t_f - 0.1, t_end), t_f, pair.kind)))
    stall_line = getattr(pair, "peer_stall_line", None) if target == "peer" else None
    if stall_line:
        said = [(t - t_f, x) for t, x in pair.logs.errors_naming(stall_line, t_f, t_end)]
        check(said and said[0][0] <= LOG_BOUND_S,
              "the peer's silence was not logged at error level within %.1f s; lines after the loss:\n%s"
              % (LOG_BOUND_S, _fmt_lines([(t - t_f, x) for t, x in pair.logs.snapshot(t_f)][:15])))
        check(len(said) <= 1, "the peer's silence was logged %d times:\n%s" % (len(said), _fmt_lines(said[:5])))
    if target != "peer":
        src = pair.log_source(target)
        errs = src.errors_naming(victim.serial, t_f, None)
        first = errs[0][0] - t_f if errs else None
        check(errs and first <= LOG_BOUND_S,
              "the loss of %s (%s) was not logged at error level naming it within %.1f s; lines after the loss:\n%s"
              % (target, victim.serial, LOG_BOUND_S, _fmt_lines([(t - t_f, x) for t, x in src.snapshot(t_f)][:15])))
        shapes = collections.Counter(_DIGITS.sub("#", x.split("] ", 2)[-1]) for _, x in errs)
        check(len(errs) <= 3 and all(n == 1 for n in shapes.values()),
              "the loss of %s was logged %d times:\n%s" % (victim.serial, len(errs),
                                                         _fmt_lines([(t - t_f, x) for t, x in errs][:10])))
        if pair.stopped(target) is not None:
            check(pair.stopped(target) is True, "stopped() is not True after the loss of the %s" % target)

    if how == "pause":
        t_c = victim.resume()
        t_q = t_c + QUIET_S
        sleep_until(t_q)
        if stall_line:
            back = [t - t_c for t, x in pair.logs.snapshot(t_c, t_q) if pair.peer_back_line in x]
            check(len(back) == 1, "the peer's return was logged %d times in the %.1f s after SIGCONT (once expected)"
                  % (len(back), QUIET_S))
        live = [role for role in pair.robots if pair.robots[role].state == "up"]
        if target != "peer":
            for role in [target] + halting:
                r = pair.robots[role]
                tr = sampler.trace(r, t_c + RESUME_GRACE_S, t_q)
                n = commands_between(tr)
                check(n == 0, "%s (%s) got %d commands after SIGCONT, before the pair was brought up again"
                      % (role, r.serial, n))
        for role in live:
            r = pair.robots[role]
            tr = sampler.trace(r, t_c, t_q)
            peak = peak_speed_ratio(tr)
            check(peak < SPEED_RATIO, "%s (%s) reached %.2f of a joint's speed limit after SIGCONT"
                  % (role, r.serial, peak))
            recoupled = target == "peer" and getattr(pair, "recouples_after_peer_stall", False)
            if role not in pair.hand_driven and not recoupled:
                # A robot that was paused, or halted with it, first carries
                # out the commands already in its socket (those of the stale
                # bound before the halt): from then on nothing may move it.
                if target != "peer" and role in [target] + halting:
                    tr = sampler.trace(r, t_c + RESUME_GRACE_S, t_q)
                d = displacement(tr, pair.kind)
                check(d <= bound, "%s (%s) moved %.4f %s after SIGCONT (bound %.3f)\n%s"
                      % (role, r.serial, d, unit, bound, dump_trace(tr, t_c, pair.kind)))
        # Brought up again as after any failure: it runs, and nothing jumps.
        pair.hand_off()
        for attempt in (1, 2):
            t_b = time.monotonic()
            try:
                if attempt == 1:
                    pair.bring_up_again()
                else:
                    pair.recover()
            except Exception as e:  # noqa: BLE001  (reported with the other checks)
                errs = [x for src in pair.sources() for _, x in src.errors_naming("", t_b)]
                if (attempt == 1 and any(t in str(e) for t in HALTED_TEXTS) and errs
                        and all("sent no state for" in x for x in errs)):
                    notes.append("up again: a stall of this host halted the pair during the bring-up (%s); "
                                 "once more" % errs[0])
                    continue
                problems.append("bringing the pair up again failed: %s: %s%s" % (
                    type(e).__name__, e, "; errors logged meanwhile:\n" + _fmt_lines([(0.0, x) for x in errs[:5]])
                    if errs else ""))
                break
            # Up again: stopped() says so, unless a stall of this host
            # halted the pair once more meanwhile (then an error is logged).
            if pair.stopped(target) is True:
                time.sleep(0.1)  # the log's reader thread waits for the interpreter lock
                errs = [x for src in pair.sources() for _, x in src.errors_naming("", t_b)]
                check(errs, "stopped() is not False once the pair was brought up again, and no halt was logged")
            t_a = time.monotonic()
            pair.hand_on()
            sleep_until(t_a + RUN_AGAIN_S)
            pair.hand_off()
            for role in pair.robots:
                r = pair.robots[role]
                peak = peak_speed_ratio(sampler.trace(r, t_a, t_a + RUN_AGAIN_S))
                check(peak < SPEED_RATIO, "%s (%s) reached %.2f of a joint's speed limit once up again"
                      % (role, r.serial, peak))
            counts = {role: commands_between(sampler.trace(r, t_a, t_a + RUN_AGAIN_S))
                      for role, r in pair.robots.items()}
            if all(n > 100 for n in counts.values()):
                break
            errs = [x for src in pair.sources() for _, x in src.errors_naming("", t_b)]
            if attempt == 1 and errs and all("sent no state for" in x for x in errs):
                # A busy host's stall (see above), not the pair's recovery.
                notes.append("up again: halted by a stall of this host (%s); once more" % errs[0])
                continue
            problems.append("once up again the pair does not run (commands in %.0f s: %s); errors:\n%s"
                            % (RUN_AGAIN_S, counts, _fmt_lines([(0.0, x) for x in errs[:5]])))
            break
    pair.hand_off()
    sampler.stop()
    sys.stderr.write("%s %s %s: %s\n" % (pair.name, target, how, "; ".join(notes)))
    if sampler.errors:
        sys.stderr.write("sampler: %s\n" % "; ".join(sampler.errors[:5]))
    if problems:
        test.fail("%s, %s %s:\n- %s" % (pair.name, target, "killed" if how == "kill" else "paused %.0f s" % PAUSE_S,
                                        "\n- ".join(problems)))


# A foreign client's pushes (force N, moment N m) on a follower: far beyond a
# hand's, each sent for PUSH_S.
FOREIGN_PUSHES = [("1000 N", "0 1000 0 0 0 0"), ("1000 N m", "0 0 0 0 0 1000")]
PUSH_S = 0.15


def run_foreign_wrench_case(test, code, port):
    """A foreign client on a TransparentCartesianTeleopWAN follower's link
    (korvel_vyt_wan_peer --foreign: the link alone, sending whatever wrench
    it is told) engages the follower and pushes with wrenches no hand gives.
    Each is clamped to what a follower takes (logged), so no joint of the
    follower exceeds SPEED_RATIO of its limit and the body never runs so far
    ahead of the arm that the target jump guard must hold it. (The TCP speed
    is not judged here: the sampler stamps a position when the simulator's
    reply arrives, which a loaded host delays by tens of ms.)"""
    import korvelvyt
    exe = os.environ.get("KORVEL_WAN_PEER_EXE")
    if not exe or not os.path.exists(exe):
        test.skipTest("no foreign WAN client (KORVEL_WAN_PEER_EXE)")
    if not rt_privileged():
        test.skipTest("needs real-time privileges for the 1 ms loops")
    logs = LogCapture()
    test.addCleanup(logs.close)
    follower = Robot(serial(code, "F"))
    test.addCleanup(follower.close)
    # The foreign client listens: its process holds no other participant.
    foreign = LineProcess([exe, "--foreign", "--server", "1", "--address", "127.0.0.1", "--port", str(port),
                           "--idx", "0"])
    foreign.label = "foreign WAN client"
    test.addCleanup(foreign.close)
    ctrl = korvelvyt.TransparentCartesianTeleopWAN([(serial(code, "L"), follower.serial)],
                                                   korvelvyt.Role.WAN_TELEOP_FOLLOWER, network_cfg(False, port))
    # Not a test of the robot's or the peer's silence: a loaded host that
    # holds either up for a while must not halt or disengage the follower.
    seam = getattr(korvelvyt, "_set_stale_bound_for_test", None)
    if seam is not None:
        seam(ctrl, 10000.0)
    sampler = Sampler([follower])
    sampler.start()
    test.addCleanup(sampler.stop)
    ctrl.Init()
    ctrl.Start()
    foreign.ok("engage 1")
    if not wait_until(lambda: ctrl.CheckTeleopConnectionLatency(0)[0], 60.0, 0.1):
        test.fail("the WAN link did not come up:\n%s" % foreign.text())
    # Engaged: a small push moves the follower.
    foreign.ok("wrench 0 3 0 0 0 0")
    t0 = time.monotonic()
    moved = wait_until(lambda: displacement(sampler.trace(follower, t0), "tcp") > 0.002, 10.0)
    foreign.ok("wrench 0 0 0 0 0 0")
    test.assertTrue(moved, "the follower did not follow the foreign client's push (not engaged?)")
    time.sleep(1.0)
    problems = []
    for what, wrench in FOREIGN_PUSHES:
        t_p = time.monotonic()
        foreign.ok("wrench " + wrench)
        time.sleep(PUSH_S)
        foreign.ok("wrench 0 0 0 0 0 0")
        time.sleep(1.5)
        tr = sampler.trace(follower, t_p)
        ratio = peak_speed_ratio(tr)
        sys.stderr.write("foreign push %s: the follower moved %.1f mm, its joints at up to %.2f of their limits\n"
                         % (what, displacement(tr, "tcp") * 1000.0, ratio))
        if ratio >= SPEED_RATIO:
            problems.append("%s: a joint of the follower reached %.2f of its limit" % (what, ratio))
    lines = [x for _, x in logs.snapshot()]
    clamped = [x for x in lines if "is clamped, ID:0" in x]
    held = [x for x in lines if "from its TCP" in x]
    if not clamped:
        problems.append("no push was said to be clamped")
    if held:
        problems.append("the target jump guard had to hold the follower:\n  " + "\n  ".join(held[:3]))
    if ctrl.stopped(0):
        problems.append("the follower site stopped")
    ctrl.Stop()
    if problems:
        test.fail("a foreign client's wrenches on a follower:\n- " + "\n- ".join(problems))


def add_fault_cases(cls, make_pair, rows):
    """Adds one test method per (target, how) row to the TestCase `cls`;
    make_pair(index) builds a fresh PairUnderTest (index < 10: the row, and
    4 more for its second run; serial numbers and ports follow from it)."""
    for i, (target, how) in enumerate(rows):
        def case(self, i=i, target=target, how=how):
            if not rt_privileged():
                self.skipTest("needs real-time privileges for the 1 ms loops")
            for run in (0, 1):
                try:
                    run_fault_case(self, make_pair(i + 4 * run), target, how)
                    return
                except HostStalled as e:
                    sys.stderr.write("the pair halted on its own just before the fault (%s): %s\n"
                                     % (e, "run again with a fresh pair" if run == 0 else "giving up"))
                    self.doCleanups()
                    if run == 1:
                        self.fail("the pair halted on its own just before the fault, twice (busy host): %s" % e)
                except self.failureException:
                    raise
                except Exception:  # shown at once: a test runner's timeout would swallow it
                    traceback.print_exc(file=sys.stderr)
                    raise
        case.__name__ = "test_%d_%s_%s" % (i, target, "killed" if how == "kill" else "paused")
        case.__doc__ = "%s %s" % (target, "killed (SIGKILL)" if how == "kill" else "paused 3 s (SIGSTOP/SIGCONT)")
        setattr(cls, case.__name__, case)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "site":
        site_main(sys.argv[2:])
    else:
        sys.exit("usage: fault_harness.py site joint|transparent ...")
