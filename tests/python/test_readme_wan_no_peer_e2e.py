"""The README's WAN programs when the other site never comes: each is run
as the README shows it (taken out of README.md), with the simulator and the
relay its terminals start, but without the other site. A program that can
tell ends with status 1 and a line saying what happened, within the bound
it states (plus the bring-up and a margin for a loaded host):

- joint_site.py B, whose SyncPose(True) waits for site A: "site B: site A
  did not run within <WAIT_S> s";
- joint_site.py A, which waits for site B to couple the pair: "site A: site
  B did not couple the pair within <WAIT_S> s";
- transparent_site.py as the leader, and as the follower: "<side> site: the
  other site did not connect within <WAIT_S> s".

Two programs that could meet are never run at once: the leader alone beside
site B alone (both TCP clients), then the follower alone beside site A alone
(both TCP servers). The sites run with
the shipped korvelvyt; the simulated robots at real-time priority with the
late-command rule off.
"""
import os
import re
import shutil
import tempfile
import unittest

from readme_blocks import (Process, named_programs, readme_lines, simulator_wrapper, terminals_running, tool_argv,
                           user_environment)

SHIPPED = os.environ["KORVEL_PY_MODULE_DIR"]
BUILD = os.environ["KORVEL_BUILD_DIR"]
START_TIMEOUT_S = 60    # the simulators' and the relays' "ready" lines
MARGIN_S = 90           # beyond a program's stated wait: its bring-up and end on a loaded host


def stated_wait(body):
    """The program's own bound on the wait for the other site (WAIT_S)."""
    for line in body:
        m = re.match(r"^WAIT_S(?:, \w+)* = (\d+)", line)
        if m:
            return int(m.group(1))
    raise AssertionError("the program states no WAIT_S:\n%s" % "\n".join(body))


class ReadmeWanNoPeerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korvel_readme_nopeer_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.work = os.path.join(self.dir, "user")
        os.makedirs(self.work)
        lines = readme_lines()
        self.programs = named_programs(lines)
        for name in ("joint_site.py", "transparent_site.py"):
            self.assertIn(name, self.programs, "README.md shows no %s" % name)
            with open(os.path.join(self.work, name), "w") as f:
                f.write("\n".join(self.programs[name][1]) + "\n")
        self.tools = {"korvel_sim_robot": simulator_wrapper(self.dir, BUILD),
                      "korvel_tcp_relay": os.environ.get("KORVEL_TCP_RELAY_EXE")
                      or os.path.join(BUILD, "sim", "korvel_tcp_relay")}
        self.env = user_environment(SHIPPED)
        self.commands = {name: terminals_running(lines, name) for name in ("joint_site.py", "transparent_site.py")}
        # Both guides' simulators and relays, as their terminals 1 and 2 start them.
        self.background = []
        for commands in self.commands.values():
            for command in commands[:2]:
                p = Process(tool_argv(command, self.tools), self.work, self.env, stdin=True)
                self.background.append(p)
                self.addCleanup(self.end_background, p)
        for p in self.background:
            self.assertTrue(p.wait_for(r"^ready ", START_TIMEOUT_S), p.text())

    def end_background(self, p):
        if p.proc.poll() is None:
            p.send("quit")
        p.end(10)

    def site(self, guide, index):
        """The guide's terminal `index` as a running process."""
        return Process(tool_argv(self.commands[guide][index], self.tools), self.work, self.env)

    def assert_ends_alone(self, p, name, line):
        bound = stated_wait(self.programs[name][1]) + MARGIN_S
        code = p.end(bound)
        out = p.text()
        self.assertEqual(code, 1, "%s alone did not end with status 1 within %d s:\n%s" % (name, bound, out))
        wanted = line % stated_wait(self.programs[name][1])
        self.assertIn(wanted, out.splitlines(), out)
        self.assertNotIn("Traceback", out)

    def test_each_site_alone_ends_with_status_1_and_says_why(self):
        # Two clients at once (the transparent leader and site B, terminal 4
        # each), then two servers (the follower and site A, terminal 3
        # each): no site meets another.
        rounds = [[("transparent_site.py", 3, "leader site: the other site did not connect within %d s"),
                   ("joint_site.py", 3, "site B: site A did not run within %d s")],
                  [("transparent_site.py", 2, "follower site: the other site did not connect within %d s"),
                   ("joint_site.py", 2, "site A: site B did not couple the pair within %d s")]]
        for sites in rounds:
            running = [(self.site(name, terminal), name, line) for name, terminal, line in sites]
            try:
                for p, name, line in running:
                    self.assert_ends_alone(p, name, line)
            finally:
                for p, _, _ in running:
                    if p.proc.poll() is None:
                        p.proc.kill()
                    p.end(10)

if __name__ == "__main__":
    unittest.main()
