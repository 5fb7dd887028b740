"""A WAN site's listening port, as the other site's network can reach it.

Refused port: a server site whose port another process holds (a plain
listening socket, or a live site of the same class) is refused while it is
built, with a text that names the address and the port, and leaves nothing
running (no link process, no thread); the holder goes on undisturbed.

Malformed input: whatever one connection sends to a running server site's
port (a header that announces a 4 GB message, random bytes after "RTCP",
random bytes), the pair goes on running, and the site's Stop, its
destruction and the end of its process come within a bound: the DDS
library's thread that such a header catches never holds the process.

The server site runs in a process of its own (fault_harness.SiteChild), so
that the end of that process can be waited for; the other site runs here.
"""
import os
import random
import signal
import socket
import struct
import threading
import time
import unittest

import fault_harness as fh

# A hang guard, not a measurement: a site that ends at all ends in a few
# seconds; one caught by the DDS library's loop never does.
END_BOUND_S = 20.0
REFUSE_BOUND_S = 20.0
HELD_TEXT = "Cannot listen on 127.0.0.1:%d: another process holds this port"


def link_processes(port=None):
    """pids of the korvel_wan_link processes on this machine (of `port`)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if not args or not args[0].endswith(b"korvel_wan_link"):
            continue
        if port is None or (b"--port" in args and args[args.index(b"--port") + 1] == str(port).encode()):
            pids.append(int(entry))
    return pids


def own_link_processes():
    mine = []
    for pid in link_processes():
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[1]) == os.getpid():
            mine.append(pid)
    return mine


def thread_count():
    return len(os.listdir("/proc/self/task"))


def accepts(port):
    """Whether something listens on 127.0.0.1:port."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2.0).close()
        return True
    except OSError:
        return False


def joint_site(serial, port):
    import korvelvyt
    return korvelvyt.JointTeleopWAN(serial, fh.network_cfg(True, port))


def transparent_site(leader, follower, port):
    import korvelvyt
    return korvelvyt.TransparentCartesianTeleopWAN([(leader, follower)], korvelvyt.Role.WAN_TELEOP_LEADER,
                                                   fh.network_cfg(True, port))


class RefusedPort(unittest.TestCase):
    """{JointTeleopWAN, TransparentCartesianTeleopWAN} x {a plain listening
    socket, a live site of the same class} holds the port."""

    def run_case(self, kind, holder_kind, port, code):
        robots = []
        holder = None
        plain = None
        try:
            if holder_kind == "socket":
                plain = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                plain.bind(("127.0.0.1", port))
                plain.listen(4)
            else:
                held = fh.Robot(fh.serial(code, "H"))
                robots.append(held)
                if kind == "joint":
                    holder = fh.SiteChild(["joint", held.serial, "server", str(port)])
                else:
                    holder = fh.SiteChild(["transparent", held.serial, fh.serial(code, "X"), "leader", "server",
                                           str(port)])
            self.assertTrue(accepts(port), "the holder listens")
            robot = fh.Robot(fh.serial(code, "R"))
            robots.append(robot)
            before = robot.status()
            threads = thread_count()

            t0 = time.monotonic()
            with self.assertRaises(RuntimeError) as refused:
                if kind == "joint":
                    joint_site(robot.serial, port)
                else:
                    transparent_site(robot.serial, fh.serial(code, "Y"), port)
            took = time.monotonic() - t0
            print("%s, port held by %s: refused in %.2f s: %s" % (kind, holder_kind, took, refused.exception))
            self.assertIn(HELD_TEXT % port, str(refused.exception))
            self.assertLess(took, REFUSE_BOUND_S)

            # Nothing left running: no link process, no thread; the robot as it was.
            self.assertEqual(own_link_processes(), [])
            self.assertTrue(fh.wait_until(lambda: thread_count() <= threads, 5.0), "threads left running")
            after = robot.status()
            self.assertEqual(after["mode"], before["mode"])
            self.assertEqual(after["commands"], before["commands"])

            # The holder goes on.
            if plain is not None:
                client = socket.create_connection(("127.0.0.1", port), timeout=2.0)
                plain.settimeout(2.0)
                conn, _ = plain.accept()
                conn.close()
                client.close()
            else:
                self.assertIsNone(holder.proc.poll(), "the holding site is alive")
                self.assertEqual(holder.cmd("stopped"), "ok stopped 1")
                self.assertTrue(accepts(port), "the holding site still listens")
                self.assertEqual(len(link_processes(port)), 1, "the holder's link process runs on")
        finally:
            if plain is not None:
                plain.close()
            if holder is not None:
                holder.close()
            for r in robots:
                r.close()

    def test_joint_port_held_by_a_socket(self):
        self.run_case("joint", "socket", 18610, "PJS")

    def test_joint_port_held_by_a_joint_site(self):
        self.run_case("joint", "site", 18611, "PJW")

    def test_transparent_port_held_by_a_socket(self):
        self.run_case("transparent", "socket", 18612, "PTS")

    def test_transparent_port_held_by_a_transparent_site(self):
        self.run_case("transparent", "site", 18613, "PTW")


def header_4gb():
    return b"RTCP" + struct.pack("<I", 0xFFFFFFF0) + bytes(64)


def random_after_rtcp():
    rng = random.Random(39)
    return b"RTCP" + bytes(rng.getrandbits(8) for _ in range(68))


def random_bytes():
    rng = random.Random(40)
    return bytes(rng.getrandbits(8) for _ in range(4096))


class MalformedInput(unittest.TestCase):
    """{JointTeleopWAN, TransparentCartesianTeleopWAN} x {a header that
    announces 4 GB, random bytes after "RTCP", random bytes}."""

    def run_case(self, pair, payload):
        sampler = None
        try:
            pair.build()
            pair.bring_up()
            pair.hand_on()
            sampler = fh.Sampler(pair.robots.values())
            sampler.start()
            self.assertTrue(fh.wait_until(lambda: fh.pair_runs(pair, sampler), 10.0), "the pair runs")

            # One connection to the server site's port; it sends and goes.
            s = socket.create_connection(("127.0.0.1", pair.port), timeout=5.0)
            s.sendall(payload)
            time.sleep(0.3)
            s.close()
            time.sleep(1.0)
            self.assertTrue(fh.wait_until(lambda: fh.pair_runs(pair, sampler), 5.0),
                            "the pair runs on after the message")
            self.assertFalse(pair.stopped("leader") or pair.stopped("follower"), "no site halted")

            # The attacked site (the other process) stops, is destroyed and ends.
            t0 = time.monotonic()
            pair.peer.ok("stop")
            stopped = time.monotonic() - t0
            pair.peer.proc.stdin.write(b"quit\n")
            pair.peer.proc.stdin.flush()
            try:
                status = pair.peer.proc.wait(END_BOUND_S)
            except Exception:
                status = None
            ended = time.monotonic() - t0
            print("Stop %.2f s, Stop + destruction + exit %.2f s (status %s)" % (stopped, ended, status))
            self.assertEqual(status, 0, "the attacked site's process ended (Stop, destruction, exit)")
            # The attacked site's link process went with it; this site's
            # own is the only one left on the port, and it ends with it.
            self.assertEqual(len(link_processes(pair.port)), 1)
            t1 = time.monotonic()
            pair.ctrl.Stop()
            pair.ctrl = None
            print("this site: Stop + destruction %.2f s" % (time.monotonic() - t1))
            self.assertEqual(link_processes(pair.port), [])
        finally:
            if sampler is not None:
                sampler.stop()
            pair.ctrl = None
            if pair.peer is not None:
                pair.peer.close()
            for r in pair.robots.values():
                r.close()

    def test_joint_header_announcing_4gb(self):
        self.run_case(fh.WanJointPair("MJH", 18614), header_4gb())

    def test_joint_random_bytes_after_rtcp(self):
        self.run_case(fh.WanJointPair("MJR", 18615), random_after_rtcp())

    def test_joint_random_bytes(self):
        self.run_case(fh.WanJointPair("MJB", 18616), random_bytes())

    def test_transparent_header_announcing_4gb(self):
        self.run_case(fh.WanTransparentPair("MTH", 18617), header_4gb())

    def test_transparent_random_bytes_after_rtcp(self):
        self.run_case(fh.WanTransparentPair("MTR", 18618), random_after_rtcp())

    def test_transparent_random_bytes(self):
        self.run_case(fh.WanTransparentPair("MTB", 18619), random_bytes())


if __name__ == "__main__":
    unittest.main()
