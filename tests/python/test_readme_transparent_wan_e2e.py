"""The README's transparent WAN pair on one machine (transparent_site.py),
taken out of the README and run as its terminals tell a user to: the
simulator and the relay with the README's command lines, then the follower
site and the leader site, each the one program with its argument. So its
addresses, port, pair list and order must work as written: the leader
engages once the link measured its delay, both sites print the delay each
second, and both end with status 0.

A stall of the link in the middle of a run (the relay holds every byte for
half a second, longer than the 100 ms after which the pair disengages) ends
neither site: the leader says that it engaged again, the follower follows
the leader's hand again afterwards, and both end with status 0.

The sites run with the shipped korvelvyt (no test seams); the simulated
robots at real-time priority with the late-command rule off. A host that
stalls a simulated robot past the 50 ms bound halts a site: the run is then
tried again (said in the output).
"""
import os
import re
import shutil
import tempfile
import time
import unittest

from readme_blocks import (Process, form, named_programs, output_after, readme_lines, run_sites_past_host_stalls,
                           simulator_wrapper, terminals_running, tool_argv, user_environment)
from readme_blocks import sim_status

LEADER_SN, FOLLOWER_SN = "Lyra7-C0021", "Lyra7-D0034"
ENGAGED_AGAIN = "leader site: the pair was disengaged; engaged again"

SHIPPED = os.environ["KORVEL_PY_MODULE_DIR"]
BUILD = os.environ["KORVEL_BUILD_DIR"]
PROGRAM = "transparent_site.py"
TRIES = 2
START_TIMEOUT_S = 60
SITE_TIMEOUT_S = 150


class ReadmeTransparentWanTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korvel_readme_twan_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def run_pair(self, body, commands, during=None):
        """Runs the four terminals; `during(sim, relay, follower, leader)`,
        when given, acts while the sites run."""
        work = os.path.join(self.dir, "user")
        os.makedirs(work, exist_ok=True)
        with open(os.path.join(work, PROGRAM), "w") as f:
            f.write("\n".join(body) + "\n")
        tools = {"korvel_sim_robot": simulator_wrapper(self.dir, BUILD),
                 "korvel_tcp_relay": os.environ.get("KORVEL_TCP_RELAY_EXE")
                 or os.path.join(BUILD, "sim", "korvel_tcp_relay")}
        env = user_environment(SHIPPED)
        self.assertEqual(len(commands), 4, "the README's four terminals: %s" % commands)
        sim = Process(tool_argv(commands[0], tools), work, env, stdin=True)
        relay = Process(tool_argv(commands[1], tools), work, env, stdin=True)
        sites = []
        try:
            self.assertTrue(sim.wait_for(r"^ready ", START_TIMEOUT_S), "simulator:\n" + sim.text())
            self.assertTrue(relay.wait_for(r"^ready ", START_TIMEOUT_S), "relay:\n" + relay.text())
            sites = [Process(tool_argv(c, tools), work, env) for c in commands[2:]]
            if during:
                during(sim, relay, *sites)
            codes = [p.end(SITE_TIMEOUT_S) for p in reversed(sites)]
            return list(reversed(codes)), sites[0].text(), sites[1].text()
        finally:
            for p in sites:
                if p.proc.poll() is None:
                    p.proc.kill()
            for p in (sim, relay):
                if p.proc.poll() is None:
                    p.send("quit")
                p.end(10)

    def program(self):
        lines = readme_lines()
        programs = named_programs(lines)
        self.assertIn(PROGRAM, programs, "README.md shows no %s" % PROGRAM)
        start, body = programs[PROGRAM]
        commands = terminals_running(lines, PROGRAM)
        self.assertEqual([c.split()[-1] for c in commands[2:]], ["follower", "leader"], commands)
        return lines, start, body, commands

    def test_the_pair_runs_through_the_relay(self):
        lines, start, body, commands = self.program()
        shown = [form(line) for line in (output_after(lines, start) or []) if line.strip()]
        self.assertTrue(shown, "README.md shows no output of %s" % PROGRAM)
        codes, out_f, out_l = run_sites_past_host_stalls(self, lambda: self.run_pair(body, commands), TRIES)
        both = "follower site:\n%s\nleader site:\n%s" % (out_f, out_l)
        self.assertEqual(codes, [0, 0], both)
        for site, out in (("follower", out_f), ("leader", out_l)):
            printed = [form(line) for line in out.splitlines()]
            own = [line for line in printed if line.startswith(site + " site: ")]
            self.assertGreaterEqual(len(own), 3, both)
            for line in shown:
                if line.startswith(site + " site: "):
                    self.assertIn(line, printed, both)
        self.assertTrue(re.search(r"^leader site: one-way delay", out_l, re.M), both)

    def test_a_stall_of_the_link_is_engaged_again(self):
        _, _, body, commands = self.program()
        seen = {}

        def stall_the_relay(sim, relay, follower, leader):
            # The operator's hand swings the leader along y once it runs.
            self.assertTrue(leader.wait_for(r"^leader site: one-way delay", START_TIMEOUT_S), leader.text())
            sim.send(LEADER_SN + " hand_cart hold here 500")
            sim.send(LEADER_SN + " hand_cart sine 0 0.02 0 0.3 500")
            self.assertTrue(leader.wait_for(r"^leader site: one-way delay(.|\n)*^leader site: one-way delay",
                                            START_TIMEOUT_S), leader.text())
            before = leader.text().count(ENGAGED_AGAIN)
            relay.send("stall 500")  # the link holds every byte for half a second
            end = time.monotonic() + 30.0
            while leader.text().count(ENGAGED_AGAIN) == before and time.monotonic() < end \
                    and leader.proc.poll() is None:
                time.sleep(0.05)
            seen["engaged again"] = leader.text().count(ENGAGED_AGAIN) > before
            # Afterwards the follower follows the hand again: its TCP moves.
            ys = []
            end = time.monotonic() + 2.5
            while time.monotonic() < end and leader.proc.poll() is None:
                ys.append(float(sim_status(sim, FOLLOWER_SN, 10.0)["tcp"].split(",")[1]))
                time.sleep(0.1)
            seen["follower swing"] = max(ys) - min(ys) if ys else 0.0

        codes, out_f, out_l = run_sites_past_host_stalls(
            self, lambda: self.run_pair(body, commands, stall_the_relay), TRIES)
        both = "follower site:\n%s\nleader site:\n%s" % (out_f, out_l)
        self.assertEqual(codes, [0, 0], both)
        self.assertTrue(seen.get("engaged again"), both)
        # The hand swings the leader 2 cm either way; an engaged follower
        # follows it, a disengaged one holds still.
        self.assertGreater(seen.get("follower swing", 0.0), 0.003, "%s\nfollower's y range %r" % (both, seen))
        self.assertIn("No sample from the peer for ", out_l, both)


if __name__ == "__main__":
    unittest.main()
