"""JointTeleopWAN end to end from Python: the two example scripts
(examples/joint_teleop_wan_server.py and joint_teleop_wan_client.py) run as
two processes on the real-time scheduler, each driving one robot of a
simulator process that this test owns, over a loopback TCP link. The client
syncs to the server's robot and activates both sides; an operator's hand on
the server's robot then moves the client's robot. Needs real-time
privileges for the loops."""
import os
import select
import signal
import subprocess
import sys
import time
import unittest

from korvel_sim import SimRobots

PID = os.getpid()
SERVER_ROBOT = "Lyra7-JWANPYS%d" % PID
CLIENT_ROBOT = "Lyra7-JWANPYC%d" % PID
PORT = "17742"
EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                        "examples")
Q_SERVER = [0.0, 0.3, 0.0, 1.2, 0.0, 0.8, 0.0]
Q_CLIENT = [0.2, 0.1, -0.2, 1.0, 0.1, 0.6, 0.1]


def rt_privileged():
    import resource
    return os.geteuid() == 0 or resource.getrlimit(resource.RLIMIT_RTPRIO)[0] >= 99


def q_of(sim, serial):
    return [float(v) for v in sim.status(serial)["q"].split(",")]


def wait_until(cond, timeout):
    deadline = time.monotonic() + timeout
    while True:
        ok = cond()
        if ok or time.monotonic() > deadline:
            return ok
        time.sleep(0.05)


class Script:
    """One example script as a child process; its output lines are kept."""

    def __init__(self, name, args):
        self.lines = []
        # Not a test of a robot that stops sending: each side's controller
        # gets a stale-sample bound that a loaded host does not reach.
        relaxed = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                               "run_with_relaxed_stale_bound.py")
        self.proc = subprocess.Popen([sys.executable, relaxed, os.path.join(EXAMPLES, name), "--no-sim"] + args,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     universal_newlines=True, bufsize=1)

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for line in self.lines):
                return True
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.2)
            if ready:
                line = self.proc.stdout.readline()
                if not line:
                    return any(text in l for l in self.lines)
                self.lines.append(line.rstrip("\n"))
        return False

    def finish(self, timeout):
        try:
            out, _ = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
        self.lines += out.splitlines()
        return self.proc.returncode

    def count(self, text):
        return sum(1 for line in self.lines if text in line)


@unittest.skipUnless(rt_privileged(), "needs real-time privileges for the 1 ms loops")
class JointTeleopWANE2ETest(unittest.TestCase):
    def test_two_processes_couple_their_robots(self):
        fmt = lambda q: ",".join("%g" % v for v in q)
        late = ["--late-commands", "off"]
        with SimRobots([SERVER_ROBOT, CLIENT_ROBOT], {SERVER_ROBOT: ["--q-init", fmt(Q_SERVER)] + late,
                                                     CLIENT_ROBOT: ["--q-init", fmt(Q_CLIENT)] + late}) as sim:
            server = Script("joint_teleop_wan_server.py", ["--serial", SERVER_ROBOT, "--port", PORT])
            self.addCleanup(lambda: server.proc.poll() is None and server.proc.kill())
            self.assertTrue(server.wait_for("server: started", 60), "\n".join(server.lines))

            client = Script("joint_teleop_wan_client.py",
                            ["--serial", CLIENT_ROBOT, "--port", PORT, "--seconds", "6"])
            self.addCleanup(lambda: client.proc.poll() is None and client.proc.kill())
            self.assertTrue(client.wait_for("client: activated", 90), "\n".join(client.lines))
            # SyncPose(True) brought the client's robot to the server's pose.
            q_server = q_of(sim, SERVER_ROBOT)
            self.assertLess(max(abs(a - b) for a, b in zip(q_of(sim, CLIENT_ROBOT), q_server)), 0.05)

            # An operator's hand on the server's robot; the client's follows.
            target = q_server[0] + 0.2
            sim.command(SERVER_ROBOT, "hand_joint 0 ramp %g 0.2" % target)
            self.assertTrue(wait_until(lambda: abs(q_of(sim, CLIENT_ROBOT)[0] - target) < 0.06, 5),
                            "client robot at %s, server robot at %s"
                            % (q_of(sim, CLIENT_ROBOT), q_of(sim, SERVER_ROBOT)))
            sim.command(SERVER_ROBOT, "hand_joint off")

            self.assertEqual(client.finish(60), 0, "\n".join(client.lines))
            self.assertEqual(client.count("client: stopped, fault=False"), 1)
            # (the library's log lines come through a buffered pipe: counted at the end)
            self.assertEqual(client.count("[korvel::vyt::JointTeleopWAN] Connected to the remote robot"), 1,
                             "\n".join(client.lines))
            server.proc.send_signal(signal.SIGINT)
            self.assertEqual(server.finish(60), 0, "\n".join(server.lines))
            self.assertEqual(server.count("server: stopped, fault=False"), 1)
            self.assertEqual(server.count(">>>>> Korvel VYT exited <<<<<"), 1)


if __name__ == "__main__":
    unittest.main()
