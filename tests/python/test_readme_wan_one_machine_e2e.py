"""The README's WAN pair on one machine, taken out of the README and run as
its guide tells a user to: the site program as it stands (site A and site
B, each the one program with its argument), the
simulator and the relay with the guide's command lines, the hand's command
typed into the simulator once site B prints its joint. So the guide cannot
drift from the code: its addresses, ports, DDS domain and order must work
as written.

The sites run with the shipped korvelvyt (no test seams). The simulated
robots run their 1 ms loops at real-time priority with the late-command
rule off (this is not a test of that rule). A host that stalls a simulated
robot past the 50 ms stale bound halts a site: the run is then tried again
(said in the output).
"""
import os
import re
import shutil
import tempfile
import unittest

from readme_blocks import (Process, named_programs, readme_lines, run_sites_past_host_stalls, simulator_wrapper,
                           terminals_running, tool_argv, user_environment)

SHIPPED = os.environ["KORVEL_PY_MODULE_DIR"]
BUILD = os.environ["KORVEL_BUILD_DIR"]

TRIES = 2
START_TIMEOUT_S = 60    # the simulator's and the relay's "ready" lines
SITE_TIMEOUT_S = 200    # a site's whole run: bring-up, its loop, its end
JOINT = re.compile(r"^site ([AB]): joint 0 at ([-+][0-9.]+) rad$")


def guide():
    """The guide's pieces: {"joint_site.py": lines}, the terminals' command
    lines in order, and the command typed into terminal 1."""
    lines = readme_lines()
    named = named_programs(lines)
    if "joint_site.py" not in named:
        raise AssertionError("README.md's one-machine guide lacks joint_site.py")
    programs = {"joint_site.py": named["joint_site.py"][1]}
    commands = terminals_running(lines, "joint_site.py")
    typed = re.search(r"type into terminal 1\s+`([^`]+)`", "\n".join(lines))
    if not typed:
        raise AssertionError("README.md's one-machine guide names no command for terminal 1")
    return programs, commands, " ".join(typed.group(1).split())  # one line, as Markdown shows it


class ReadmeWanOneMachineTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korvel_readme_wan_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def argv(self, command, tools):
        return tool_argv(command, tools)

    def run_pair(self, programs, commands, typed):
        work = os.path.join(self.dir, "user")
        os.makedirs(work, exist_ok=True)
        for name, body in programs.items():
            with open(os.path.join(work, name), "w") as f:
                f.write("\n".join(body) + "\n")
        tools = {"korvel_sim_robot": simulator_wrapper(self.dir, BUILD),
                 "korvel_tcp_relay": os.environ.get("KORVEL_TCP_RELAY_EXE")
                 or os.path.join(BUILD, "sim", "korvel_tcp_relay")}
        env = user_environment(SHIPPED)
        self.assertEqual(len(commands), 4, "the guide's four terminals: %s" % commands)
        sim = Process(self.argv(commands[0], tools), work, env, stdin=True)
        relay = Process(self.argv(commands[1], tools), work, env, stdin=True)
        sites = []
        try:
            self.assertTrue(sim.wait_for(r"^ready ", START_TIMEOUT_S), "simulator:\n" + sim.text())
            self.assertTrue(relay.wait_for(r"^ready ", START_TIMEOUT_S), "relay:\n" + relay.text())
            site_a = Process(self.argv(commands[2], tools), work, env)
            site_b = Process(self.argv(commands[3], tools), work, env)
            sites = [site_a, site_b]
            # Terminal 1, once site B prints its joint: the operator's hand.
            if site_b.wait_for(r"^site B: joint 0 at ", SITE_TIMEOUT_S):
                sim.send(typed)
            codes = [site_b.end(SITE_TIMEOUT_S), site_a.end(SITE_TIMEOUT_S)]
            return codes, site_a.text(), site_b.text()
        finally:
            for p in sites:
                if p.proc.poll() is None:
                    p.proc.kill()
            for p in (sim, relay):
                if p.proc.poll() is None:
                    p.send("quit")
                p.end(10)

    def test_the_guide_runs_a_pair_through_the_relay(self):
        programs, commands, typed = guide()
        codes, out_a, out_b = run_sites_past_host_stalls(
            self, lambda: self.run_pair(programs, commands, typed), TRIES)
        both = "site A:\n%s\nsite B:\n%s" % (out_a, out_b)
        self.assertEqual(codes, [0, 0], both)
        joints = {"A": [], "B": []}
        for line in (out_a + "\n" + out_b).splitlines():
            m = JOINT.match(line)
            if m:
                joints[m.group(1)].append(float(m.group(2)))
        # Both sites run their 20 s coupled; the hand swings site A's joint 0
        # by 0.3 rad either way and site B's follows.
        self.assertGreaterEqual(len(joints["B"]), 15, both)
        self.assertGreaterEqual(len(joints["A"]), 15, both)
        for site in "AB":
            self.assertGreater(max(joints[site]) - min(joints[site]), 0.3,
                               "site %s's joint 0 did not swing with the hand:\n%s" % (site, both))
            self.assertLess(max(joints[site]) - min(joints[site]), 0.8, both)
        # Neither site says that anything went wrong.
        for site, out in (("A", out_a), ("B", out_b)):
            self.assertEqual([l for l in out.splitlines() if l.startswith("site %s: " % site) and not JOINT.match(l)],
                             [], both)


if __name__ == "__main__":
    unittest.main()
