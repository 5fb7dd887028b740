"""The LAN examples (examples/*_teleop_lan.py) run as a user runs them, each
with its own simulator process, which this test holds up (SIGSTOP, then
SIGCONT) for 1.5 s while the 1 ms loop runs: the pair's loop halts, and the
example must say that it halted and why (the cause the library logged),
report no figures and end with status 1. One undisturbed run must still end
with status 0 and print its figures.

The examples start their simulator themselves (examples/korvel_sim.py, from
$KORVEL_SIM_ROBOT_EXE): here that is a wrapper that writes its process id to
a file and then becomes the real simulator (exec keeps the id), with the
late-command rule off for every robot (this is not a test of that rule).
Each example runs under a stale-sample bound of its own (the test seam):
0.5 s when held up -- longer than a busy host stalls a simulator, shorter
than the hold -- and 2 s undisturbed.
"""
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from readme_blocks import simulator_wrapper

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                        "examples")
STARTED = "Teleoperation control loop has started"
HOLD_AFTER_START_S = 0.5
HOLD_S = 1.5
HELD_STALE_BOUND_S = 0.5
UNDISTURBED_STALE_BOUND_S = 2.0
RUN_TIMEOUT_S = 180
CLOSING = "The run ended halted: no figures are reported; exit status 1."

# Runs an example (argv[2:]) under the stale-sample bound argv[1] (s).
RUNNER = ("import runpy, sys, korvelvyt\n"
          "korvelvyt._set_stale_sample_bound_for_test(float(sys.argv[1]))\n"
          "sys.argv = sys.argv[2:]\n"
          "runpy.run_path(sys.argv[0], run_name='__main__')\n")

# (example, its arguments, the start of its closing halt line, words of its
# figures that a halted run must not print)
HELD_CASES = [
    ("cartesian_teleop_lan.py", ["--seconds", "4"], "Cartesian teleoperation of pair [0] HALTED",
     ["tracking error", "faults at the end"]),
    ("device_teleop_lan.py", ["--seconds", "4"], "Device teleoperation of robot [0] HALTED",
     ["path error", "fault at the end"]),
    ("joint_teleop_lan.py", ["--seconds", "4"], "Joint teleoperation of pair [0] HALTED",
     ["tracking error", "trigger latency", "faults at the end"]),
]


def rt_privileged():
    import resource
    return os.geteuid() == 0 or resource.getrlimit(resource.RLIMIT_RTPRIO)[0] >= 99


def signal_if_there(pid, sig):
    """A simulator that already ended (its example ended early) is left be."""
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


class Run:
    """One example as a child process; its output lines are kept."""

    def __init__(self, folder, name, args, stale_bound_s):
        self.pid_file = os.path.join(folder, "sim-pids-%s" % name)
        open(self.pid_file, "w").close()
        env = dict(os.environ, KORVEL_SIM_ROBOT_EXE=simulator_wrapper(folder, os.environ["KORVEL_BUILD_DIR"],
                                                                     "KORVEL_HALT_TEST_SIM_PIDS"),
                   KORVEL_HALT_TEST_SIM_PIDS=self.pid_file)
        argv = [sys.executable, "-c", RUNNER, "%g" % stale_bound_s, os.path.join(EXAMPLES, name)]
        self.proc = subprocess.Popen(argv + args + ["--out", os.path.join(folder, "out")], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        self._buf = b""

    def _read(self, timeout):
        """Reads what is there within `timeout` s; False at the end of the
        output."""
        r, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not r:
            return True
        chunk = os.read(self.proc.stdout.fileno(), 65536)
        if not chunk:
            return False
        self._buf += chunk
        *done, self._buf = self._buf.split(b"\n")
        self.lines += [line.decode("utf-8", "replace") for line in done]
        return True

    def sims(self):
        with open(self.pid_file) as f:
            return [int(p) for p in f.read().split()]

    def hold_simulators_once_started(self):
        """Once the loop has started: every simulator of the example held up
        for HOLD_S. False when the output ended before the loop started."""
        deadline = time.monotonic() + RUN_TIMEOUT_S
        while not any(STARTED in line for line in self.lines):
            if time.monotonic() > deadline or not self._read(0.2):
                return False
        time.sleep(HOLD_AFTER_START_S)
        sims = self.sims()
        try:
            for pid in sims:
                signal_if_there(pid, signal.SIGSTOP)
            time.sleep(HOLD_S)
        finally:
            for pid in sims:
                signal_if_there(pid, signal.SIGCONT)
        return True

    def finish(self):
        deadline = time.monotonic() + RUN_TIMEOUT_S
        while time.monotonic() < deadline and self._read(0.5):
            pass
        if self._buf:
            self.lines.append(self._buf.decode("utf-8", "replace"))
            self._buf = b""
        try:
            return self.proc.wait(max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        finally:
            self.proc.stdout.close()

    def output(self):
        return "\n".join(self.lines)


@unittest.skipUnless(rt_privileged(), "needs real-time privileges for the 1 ms loops")
class ExamplesSayWhenThePairHalted(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="korvel-examples-halt-")
        self.addCleanup(lambda: subprocess.call(["rm", "-rf", self.folder]))

    def start(self, name, args, stale_bound_s):
        run = Run(self.folder, name, args, stale_bound_s)

        def kill_leftovers():
            if run.proc.poll() is None:
                run.proc.kill()
                run.proc.wait()
            for pid in run.sims():  # let a simulator that was held go on to its end
                signal_if_there(pid, signal.SIGCONT)
        self.addCleanup(kill_leftovers)
        return run

    def test_a_held_simulator_halts_the_pair_and_the_example_says_why(self):
        for name, args, halted, figures in HELD_CASES:
            with self.subTest(example=name):
                run = self.start(name, args, HELD_STALE_BOUND_S)
                self.assertTrue(run.hold_simulators_once_started(), run.output())
                status = run.finish()
                out = run.output()
                self.assertEqual(status, 1, out)
                closing = [line for line in run.lines if line.startswith(halted)]
                self.assertEqual(len(closing), 1, out)
                # The cause, as the library logged it.
                self.assertRegex(closing[0], r"Robot \[Lyra7-\w+\] sent no state for \d+ ms, "
                                             r"teleoperation of (pair|robot) \[0\] halted", out)
                self.assertTrue(any(closing[0].endswith(line.split("] ", 2)[-1]) for line in run.lines
                                    if "[error]" in line and "sent no state" in line), out)
                self.assertEqual(run.lines[-1], CLOSING, out)
                for word in figures:
                    self.assertFalse(any(word in line for line in run.lines), "%r in:\n%s" % (word, out))

    def test_an_undisturbed_run_ends_with_status_0_and_its_figures(self):
        run = self.start("cartesian_teleop_lan.py", ["--seconds", "2"], UNDISTURBED_STALE_BOUND_S)
        status = run.finish()
        out = run.output()
        self.assertEqual(status, 0, out)
        self.assertFalse(any("HALTED" in line for line in run.lines), out)
        self.assertTrue(any(line.startswith("  tracking error (distance between the TCPs, mm): p50 ")
                            for line in run.lines), out)
        self.assertIn("  faults at the end (first, second): (False, False)", run.lines, out)


if __name__ == "__main__":
    unittest.main()
