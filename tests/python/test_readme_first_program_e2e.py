"""The README's first program, taken out of the README and run as a user runs
it, so that the README cannot drift from the code.

The first ```python block of README.md is written as it stands into a file
in a folder of its own and run from there with the shipped korvelvyt (the
module that cmake --install installs, without the tests' seams) and
korvel_sim beside it, as the installation puts them. It starts its two
simulated robots itself and must end with status 0, printing the lines the
README shows under it (measured values and time stamps aside, in the same order;
lines the host adds, such as a note on a late state sample, may come
between). The README must also keep its two set-up commands and that
program near its top.

Its simulated robots run their 1 ms loops at real-time priority, as a robot
does, with the late-command rule off (this is not a test of that rule). The
shipped module keeps the 50 ms stale-sample bound, so a host that stalls
the simulator for that long halts the pair: the program then says so and
ends with status 1, and the run is tried again (said in the output); a
run that fails otherwise fails the test.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from readme_blocks import (HALTED, HOST_STALL, ROOT, fenced_blocks, form, is_subsequence, readme_lines,
                           simulator_wrapper)

SIM_HELPER = os.path.join(ROOT, "examples", "korvel_sim.py")
SHIPPED = os.environ["KORVEL_PY_MODULE_DIR"]
TESTS_COPY = os.environ["KORVEL_PY_TEST_MODULE_DIR"]
BUILD = os.environ["KORVEL_BUILD_DIR"]

TRIES = 3
RUN_TIMEOUT_S = 240
COMMANDS_WITHIN = 60   # lines from the top: the two set-up commands
PROGRAM_WITHIN = 150   # and the first program


def first_program_and_output():
    """The first python block, and the first text block after it (the
    output the README shows)."""
    blocks = fenced_blocks(readme_lines())
    py = [k for k, b in enumerate(blocks) if b[0] == "python"]
    if not py:
        raise AssertionError("README.md has no ```python block")
    after = [b for b in blocks[py[0] + 1:] if b[0] == "text"]
    if not after:
        raise AssertionError("README.md shows no ```text output after its first program")
    return blocks[py[0]], after[0]


def install_destination(file_name):
    """Where the build's install scripts put `file_name`, or None."""
    for dirpath, _, files in os.walk(BUILD):
        if "cmake_install.cmake" not in files:
            continue
        with open(os.path.join(dirpath, "cmake_install.cmake")) as f:
            for m in re.finditer(r'file\(INSTALL DESTINATION "([^"]+)" TYPE \w+ FILES "([^"]+)"\)', f.read()):
                if os.path.basename(m.group(2)) == file_name:
                    return m.group(1)
    return None


class ReadmeFirstProgramTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korvel_readme_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_commands_and_first_program_stand_near_the_top(self):
        lines = readme_lines()
        for command in ("scripts/demo.sh", "scripts/test.sh"):
            at = [n for n, line in enumerate(lines, 1) if line.strip() == command]
            self.assertTrue(at, "README.md has no line holding only %s" % command)
            self.assertLessEqual(at[0], COMMANDS_WITHIN, "%s stands at line %d" % (command, at[0]))
        (_, start, body), _ = first_program_and_output()
        self.assertLessEqual(start + len(body), PROGRAM_WITHIN,
                             "the first program ends at line %d" % (start + len(body)))

    def test_the_simulator_helper_is_installed_beside_the_modules(self):
        modules = install_destination(os.path.basename(
            [f for f in os.listdir(SHIPPED) if f.startswith("korvelvyt.") and f.endswith(".so")][0]))
        self.assertIsNotNone(modules, "no install script installs the shipped korvelvyt")
        self.assertEqual(install_destination("korvel_sim.py"), modules)

    def site_packages(self):
        """A folder standing for site-packages: korvel_sim as installed; the
        modules come from the shipped folder."""
        site = os.path.join(self.dir, "site")
        os.mkdir(site)
        shutil.copy(SIM_HELPER, site)
        return site

    def simulator_wrapper(self):
        return simulator_wrapper(self.dir, BUILD)

    def run_program(self, program, env):
        return subprocess.run([sys.executable, program], cwd=os.path.dirname(program), env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                              timeout=RUN_TIMEOUT_S)

    def test_first_program_runs_as_written(self):
        (_, _, body), (_, _, shown) = first_program_and_output()
        work = os.path.join(self.dir, "user")
        os.mkdir(work)
        program = os.path.join(work, "first_program.py")
        with open(program, "w") as f:
            f.write("\n".join(body) + "\n")
        env = dict(os.environ)
        env["PYTHONPATH"] = SHIPPED + os.pathsep + self.site_packages()
        self.assertNotIn(os.path.realpath(TESTS_COPY),
                         [os.path.realpath(p) for p in env["PYTHONPATH"].split(os.pathsep)])
        env["KORVEL_SIM_ROBOT_EXE"] = self.simulator_wrapper()
        env.pop("KORVEL_SIM_ORDINARY_PRIORITY", None)
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        # Its lines and the library's log in the order they are written, as
        # on a terminal (a pipe would hold the program's own lines back).
        env["PYTHONUNBUFFERED"] = "1"
        for attempt in range(1, TRIES + 1):
            out = self.run_program(program, env)
            if out.returncode == 1 and HALTED in out.stdout and HOST_STALL.search(out.stdout):
                print("\ntry %d: the host stalled a simulated robot past the 50 ms bound and the pair "
                      "halted; tried again:\n%s" % (attempt, out.stdout), flush=True)
                continue
            break
        else:
            self.skipTest("this host halted the pair in each of %d tries" % TRIES)
        if "Failed to initialize scheduler" in out.stdout:
            self.skipTest("no real-time privileges for the 1 ms loop")
        self.assertEqual(out.returncode, 0, "the README's first program ended with status %d:\n%s"
                         % (out.returncode, out.stdout))
        printed = [form(line) for line in out.stdout.splitlines()]
        wanted = [form(line) for line in shown if line.strip()]
        self.assertTrue(is_subsequence(wanted, printed),
                        "the README shows lines its first program did not print (in this order):\n"
                        "shown:\n%s\nprinted:\n%s" % ("\n".join(wanted), "\n".join(printed)))


if __name__ == "__main__":
    unittest.main()
