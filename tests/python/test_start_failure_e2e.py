"""A Start that fails after it switched robots to their real-time mode
leaves none of them there: every robot is back in IDLE, `stopped` is true,
and the caller gets the error that ended Start (a robot's request names the robot).

The controllers whose Start switches modes (JointTeleopLAN,
CartesianTeleopLAN, DeviceTeleopLAN, JointTeleopWAN; the transparent ones
switch in Init and start their loop in the constructor) are each run
against simulated robots (late commands off: no step runs here) by a child
Python process whose privileges are cut, so that the real-time scheduler,
created by Start after the mode switches, is refused:
  - SCHED_FIFO refused: CAP_SYS_NICE dropped (setpriv) and an rtprio limit
    of 0 (prlimit);
  - memory lock refused: CAP_IPC_LOCK dropped and a memlock limit of 64 KiB,
    while SCHED_FIFO stays allowed.
The child first checks that its refusal really holds (the case is skipped
with the reason when this host cannot produce it), brings its controller up
(Init, SyncPose), calls Start and reports what it raised; the simulator
then reports each robot's mode while the controller still exists (a
destructor stops robots too, and must not be what is seen).

A third table needs no privileges cut: each controller's last robot has its
e-stop pressed just before Start, so Start fails on that robot's switch
(after the others'), and the undo's stop of that robot fails as well: the
switch's error reaches the caller with the robot's serial number after its
text, every other robot is back in IDLE, and the stop failure is logged
once, naming the robot.

The child is this file run as a script (``child``), driven by lines on its
standard input; its own lines start with "@@ ", beside the library's log."""
import ctypes
import ctypes.util
import os
import select
import shutil
import subprocess
import sys
import time
import unittest

from korvel_sim import SimRobots

PID = os.getpid()
PORT = 17971  # the WAN server's listening port (no peer ever comes)
WHITELIST = ["127.0.0.1"]
IDLE = "1"
MEMLOCK_LIMIT = 65536
CHILD_TIMEOUT_S = 120.0  # a bound, not a figure: the whole bring-up and Start
CONTROLLERS = ("JointTeleopLAN", "CartesianTeleopLAN", "DeviceTeleopLAN", "JointTeleopWAN")

# Each refusal: the command that cuts the child's privileges and the text
# the scheduler's error names as the cause (after its unchanged prefix).
SCHEDULER_FAILED = "[korvel::zum::Scheduler] Failed to initialize scheduler: "
REFUSALS = {
    "fifo": (["setpriv", "--bounding-set=-sys_nice", "--inh-caps=-sys_nice", "--",
              "prlimit", "--rtprio=0:0", "--"],
             "its thread runs at SCHED_FIFO priority 99, which this process may not take (Operation not "
             "permitted); run it as root, with CAP_SYS_NICE, or with an rtprio limit of 99"),
    "memlock": (["setpriv", "--bounding-set=-ipc_lock", "--inh-caps=-ipc_lock", "--",
                 "prlimit", "--memlock=%d:%d" % (MEMLOCK_LIMIT, MEMLOCK_LIMIT), "--"],
                "its thread locks the process's memory, which this process may not do (mlockall: Cannot "
                "allocate memory; its memlock limit is %d bytes); run it as root, with CAP_IPC_LOCK, or with "
                "a memlock limit of unlimited" % MEMLOCK_LIMIT),
}


def robots_of(controller, tag):
    """The serial numbers a case's controller drives."""
    base = "Lyra7-STF%d%s%s" % (PID, controller[:4].upper(), tag)
    return [base] if controller == "JointTeleopWAN" else [base + "A", base + "B"]


# ---------------------------------------------------------------------------
# The child: one controller, brought up, then Start


def say(*words):
    print("@@", *words, flush=True)


def refusal_holds(refusal):
    """Whether this process lacks what `refusal` takes away (and keeps the
    rest): '' when it holds, else why not."""
    top = os.sched_get_priority_max(os.SCHED_FIFO)

    def fifo_allowed():
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(top))
        except PermissionError:
            return False
        os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
        return True

    if refusal == "fifo":
        return "SCHED_FIFO %d is still allowed" % top if fifo_allowed() else ""
    if not fifo_allowed():
        return "SCHED_FIFO %d is refused as well" % top
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    mcl_current, mcl_future = 1, 2
    if libc.mlockall(mcl_current | mcl_future) == 0:
        libc.munlockall()
        return "mlockall is still allowed"
    return ""


def wait_line(expected):
    ready, _, _ = select.select([sys.stdin], [], [], CHILD_TIMEOUT_S)
    line = sys.stdin.readline().strip() if ready else ""
    if line != expected:
        say("ABORT", "expected %r, got %r" % (expected, line))
        sys.exit(3)


def build(controller, serials):
    import korvelvyt as kv
    if controller == "JointTeleopLAN":
        c = kv.JointTeleopLAN([tuple(serials)], WHITELIST)
        c.Init()
        c.SyncPose(0)
        return c, c.Start
    if controller == "CartesianTeleopLAN":
        c = kv.CartesianTeleopLAN([tuple(serials)], WHITELIST)
        c.instances(0)  # robot_states needs korvelzum
        c.Init()
        c.SyncPose(0, list(c.robot_states(0)[0].tcp_pose))
        return c, c.Start
    if controller == "DeviceTeleopLAN":
        c = kv.DeviceTeleopLAN(serials, WHITELIST)
        c.instance(0)
        c.Init()
        records = []
        for i in range(len(serials)):
            r = kv.MotionControlCmds()
            r.write(list(c.robot_states(i).tcp_pose), [0.0] * 6, [0.0] * 6)
            records.append(r)
        return c, lambda: c.Start(records)
    cfg = kv.NetworkCfg()
    cfg.is_tcp_server = True
    cfg.public_ipv4_address = "127.0.0.1"
    cfg.listening_port = PORT
    cfg.lan_interface_whitelist = WHITELIST
    cfg.wan_interface_whitelist = WHITELIST
    c = kv.JointTeleopWAN(serials[0], cfg)
    c.Init()
    c.SyncPose(False)
    return c, c.Start


def stopped_all(controller, c, count):
    if controller == "JointTeleopWAN":
        return c.stopped()
    if controller == "DeviceTeleopLAN":
        return all(c.stopped(i) for i in range(count))
    return c.stopped(0)


def child_main(controller, refusal, serials):
    why = refusal_holds(refusal) if refusal in REFUSALS else ""
    if why:
        say("NO_REFUSAL", why)
        return
    say("REFUSAL_HOLDS")
    c, start = build(controller, serials)
    say("UP")
    wait_line("start")
    try:
        start()
        say("START_RETURNED")
    except Exception as e:  # the test reports the type and the text
        say("START_RAISED", type(e).__name__, str(e).replace("\n", "\\n"))
    say("STOPPED", stopped_all(controller, c, len(serials)))
    wait_line("exit")
    del c


# ---------------------------------------------------------------------------
# The test


class ChildEnded(AssertionError):
    pass


class Child:
    """This file run as ``child`` under `prefix`; reads its "@@ " lines and
    keeps every line of its output."""

    def __init__(self, prefix, controller, refusal, serials):
        self.lines = []
        self._pending = b""
        self._proc = subprocess.Popen(
            prefix + [sys.executable, os.path.abspath(__file__), "child", controller, refusal] + serials,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def next(self, timeout=CHILD_TIMEOUT_S):
        """The words of the child's next own line."""
        deadline = time.monotonic() + timeout
        fd = self._proc.stdout.fileno()
        while True:
            while b"\n" in self._pending:
                raw, self._pending = self._pending.split(b"\n", 1)
                line = raw.decode("utf-8", "replace")
                self.lines.append(line)
                if line.startswith("@@ "):
                    return line[3:].split(" ", 2)
            left = deadline - time.monotonic()
            ready, _, _ = select.select([fd], [], [], max(left, 0.0))
            if not ready:
                raise AssertionError("the child said nothing within %.0f s; its output:\n%s"
                                     % (timeout, "\n".join(self.lines)))
            chunk = os.read(fd, 65536)
            if not chunk:
                if self._pending:
                    self.lines.append(self._pending.decode("utf-8", "replace"))
                    self._pending = b""
                raise ChildEnded("the child ended (status %s); its output:\n%s"
                                 % (self._proc.wait(), "\n".join(self.lines)))
            self._pending += chunk

    def send(self, line):
        self._proc.stdin.write((line + "\n").encode())
        self._proc.stdin.flush()

    def finish(self):
        """Ends the child; its remaining output is kept."""
        try:
            self.send("exit")
        except OSError:
            pass
        try:
            out, _ = self._proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            out, _ = self._proc.communicate()
        self.lines += (self._pending + out).decode("utf-8", "replace").splitlines()
        self._pending = b""
        return self._proc.returncode


class StartFailureTest(unittest.TestCase):
    def run_child(self, controller, refusal, serials, prefix=(), before_start=None):
        """Brings the child's controller up, runs Start; returns (exception
        type, text, the robots' modes, stopped, the child's output)."""
        with SimRobots(serials, {s: ["--late-commands", "off"] for s in serials}) as sim:
            child = Child(list(prefix), controller, refusal, serials)
            try:
                try:
                    said = child.next()
                except ChildEnded:
                    # The tools that cut the privileges say why they could not.
                    tools = [x for x in child.lines if x.startswith(("setpriv:", "prlimit:"))]
                    if tools:
                        self.skipTest("the privileges cannot be cut here: %s" % " ".join(tools))
                    raise
                if said[0] == "NO_REFUSAL":
                    child.finish()
                    self.skipTest("this host cannot refuse %s here: %s" % (refusal, said[1:]))
                self.assertEqual(said, ["REFUSAL_HOLDS"], "\n".join(child.lines))
                self.assertEqual(child.next(), ["UP"], "\n".join(child.lines))
                if before_start:
                    before_start(sim)
                child.send("start")
                raised = child.next()
                self.assertEqual(raised[0], "START_RAISED", "\n".join(child.lines))
                stopped = child.next()
                # Asked while the controller still exists.
                modes = {s: sim.status(s)["mode"] for s in serials}
            finally:
                status = child.finish()
            self.assertEqual(status, 0, "\n".join(child.lines))
        return raised[1], raised[2], modes, stopped, child.lines

    def test_a_refused_scheduler_leaves_every_robot_idle(self):
        for tool in ("setpriv", "prlimit"):
            if shutil.which(tool) is None:
                self.skipTest("%s is not installed: the privileges cannot be cut" % tool)
        for refusal, (prefix, cause) in sorted(REFUSALS.items()):
            for controller in CONTROLLERS:
                with self.subTest(controller=controller, refusal=refusal):
                    serials = robots_of(controller, refusal[0].upper())
                    kind, text, modes, stopped, lines = self.run_child(controller, refusal, serials, prefix)
                    print("\n%s, %s refused: %s %s" % (controller, refusal, kind, text), file=sys.stderr)
                    self.assertEqual(kind, "RuntimeError")
                    self.assertTrue(text.startswith(SCHEDULER_FAILED), text)
                    self.assertIn(cause, text)
                    self.assertEqual(modes, {s: IDLE for s in serials}, "\n".join(lines))
                    self.assertEqual(stopped, ["STOPPED", "True"])

    def test_a_failed_switch_names_its_robot_and_stops_every_switched_robot(self):
        for controller in CONTROLLERS:
            with self.subTest(controller=controller):
                serials = robots_of(controller, "E")
                last = serials[-1]
                kind, text, modes, stopped, lines = self.run_child(
                    controller, "none", serials,
                    before_start=lambda sim: sim.command(last, "estop press"))
                print("\n%s, e-stop of %s pressed: %s %s" % (controller, last, kind, text), file=sys.stderr)
                # The last robot's switch failed: its own error, naming it, not the undo's.
                self.assertEqual(kind, "RuntimeError")
                # Which of the switch's refusals it is depends on whether the
                # robot's state stream told its client of the e-stop yet.
                self.assertIn(text, ["[korvel::zum::Robot::SwitchMode] %s [%s]" % (why, last) for why in
                                     ("Robot is not operational", "Failed to switch control mode to IDLE")])
                self.assertEqual({s: modes[s] for s in serials[:-1]}, {s: IDLE for s in serials[:-1]},
                                 "\n".join(lines))
                self.assertEqual(stopped, ["STOPPED", "True"])
                # The undo's lines: those before the child reports `stopped`
                # (a JointTeleopWAN's destruction tries the robot again).
                undo = lines[:lines.index("@@ STOPPED True")]
                refused = [x for x in undo if "Failed to stop the robot [%s]" % last in x]
                self.assertEqual(len(refused), 1, "\n".join(lines))
                self.assertIn("error", refused[0])
                for s in serials[:-1]:
                    self.assertFalse([x for x in undo if "Failed to stop the robot [%s]" % s in x],
                                     "\n".join(lines))

if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "child":
        child_main(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        unittest.main()
