"""The README's program for each LAN controller (cartesian_teleop.py,
device_teleop.py, transparent_teleop.py), taken out of the README and run
one after the other as a user runs them, so that the README cannot drift
from the code.

Each is written as it stands into a folder of its own and run with the
shipped korvelvyt (no test seams) and korvel_sim beside it, as the
installation puts them. It starts its own simulated robots and must end
with status 0, printing the lines the README shows under it (measured values
aside, in the same order, log lines between). Its robots run their 1 ms loops at
real-time priority with the late-command rule off (this is not a test of
that rule); a host that stalls a simulated robot past the 50 ms bound halts
the pair: the program then says so and ends with status 1, and it is tried
again (said in the output). Any other failure fails the test.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from readme_blocks import (HALTED, HOST_STALL, ROOT, form, is_subsequence, named_programs, output_after,
                           readme_lines, simulator_wrapper, user_environment)

SHIPPED = os.environ["KORVEL_PY_MODULE_DIR"]
BUILD = os.environ["KORVEL_BUILD_DIR"]
PROGRAMS = ("cartesian_teleop.py", "device_teleop.py", "transparent_teleop.py")
TRIES = 3
RUN_TIMEOUT_S = 120


class ReadmeProgramsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korvel_readme_programs_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        site = os.path.join(self.dir, "site")
        os.mkdir(site)
        shutil.copy(os.path.join(ROOT, "examples", "korvel_sim.py"), site)
        self.env = user_environment(SHIPPED + os.pathsep + site)
        self.env["KORVEL_SIM_ROBOT_EXE"] = simulator_wrapper(self.dir, BUILD)

    def run_program(self, name, body):
        work = os.path.join(self.dir, name[:-3])
        os.mkdir(work)
        program = os.path.join(work, name)
        with open(program, "w") as f:
            f.write("\n".join(body) + "\n")
        for attempt in range(1, TRIES + 1):
            out = subprocess.run([sys.executable, program], cwd=work, env=self.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, universal_newlines=True, timeout=RUN_TIMEOUT_S)
            if out.returncode == 1 and HALTED in out.stdout and HOST_STALL.search(out.stdout):
                print("\n%s, try %d: the host stalled a simulated robot past the 50 ms bound and the "
                      "pair halted; tried again:\n%s" % (name, attempt, out.stdout), flush=True)
                continue
            return out
        return None

    def test_each_program_runs_as_written(self):
        lines = readme_lines()
        programs = named_programs(lines)
        for name in PROGRAMS:
            with self.subTest(program=name):
                self.assertIn(name, programs, "README.md shows no %s" % name)
                start, body = programs[name]
                shown = output_after(lines, start)
                self.assertIsNotNone(shown, "README.md shows no ```text output after %s" % name)
                out = self.run_program(name, body)
                if out is None:
                    print("\n%s: this host halted the pair in each of %d tries" % (name, TRIES), flush=True)
                    continue
                if "Failed to initialize scheduler" in out.stdout:
                    self.skipTest("no real-time privileges for the 1 ms loop")
                self.assertEqual(out.returncode, 0, "%s ended with status %d:\n%s"
                                 % (name, out.returncode, out.stdout))
                printed = [form(line) for line in out.stdout.splitlines()]
                wanted = [form(line) for line in shown if line.strip()]
                self.assertTrue(is_subsequence(wanted, printed),
                                "README.md shows lines %s did not print (in this order):\nshown:\n%s\n"
                                "printed:\n%s" % (name, "\n".join(wanted), "\n".join(printed)))


if __name__ == "__main__":
    unittest.main()
