"""Simulated robots for the examples and the Python tests.

Starts one ``korvel_sim_robot`` process that serves the given serial
numbers over DDS on the loopback interface only (whitelist 127.0.0.1), waits
for its "ready" line, and sends it line commands (see sim/line_commands.h),
for example ``sim.command("PY-A", "hand_joint 2 sine 0.3 0.25")``.

    with SimRobots(["PY-A", "PY-B"]) as sim:
        ...

The executable is taken from $KORVEL_SIM_ROBOT_EXE, else from the build
folders of this checkout (build/, then build-*/).
"""
import glob
import os
import select
import subprocess
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
_ROOT = os.path.dirname(_HERE)


def find_sim_executable():
    exe = os.environ.get("KORVEL_SIM_ROBOT_EXE")
    if exe:
        return exe
    for build in [os.path.join(_ROOT, "build")] + sorted(glob.glob(os.path.join(_ROOT, "build-*"))):
        cand = os.path.join(build, "sim", "korvel_sim_robot")
        if os.access(cand, os.X_OK):
            return cand
    raise FileNotFoundError("korvel_sim_robot not found: build the project or set KORVEL_SIM_ROBOT_EXE")


class SimError(RuntimeError):
    pass


class SimRobots:
    """One simulator process serving `serials`; `robot_args` maps a serial
    to extra robot options (e.g. ["--q-init", "0,0.3,0,1.2,0,0.8,0"])."""

    def __init__(self, serials, robot_args=None, exe=None, ready_timeout=20.0):
        robot_args = robot_args or {}
        argv = [exe or find_sim_executable(), "--whitelist", "127.0.0.1"]
        for s in serials:
            argv += ["--robot", s] + list(robot_args.get(s, []))
        self.serials = list(serials)
        self._proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, universal_newlines=True, bufsize=1)
        line = self._read_line(ready_timeout)
        if not line.startswith("ready "):
            self.close()
            raise SimError("simulator did not get ready: %r" % line)

    def _read_line(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise SimError("simulator did not answer within %.1f s" % timeout)
            ready, _, _ = select.select([self._proc.stdout], [], [], left)
            if ready:
                line = self._proc.stdout.readline()
                if not line:
                    raise SimError("simulator exited (status %s)" % self._proc.poll())
                return line.rstrip("\n")

    def command(self, serial, line, timeout=10.0):
        """Runs one line command on robot `serial` (None: every robot) and
        returns its reply; raises SimError when the reply is an error."""
        text = line if serial is None else "%s %s" % (serial, line)
        self._proc.stdin.write(text + "\n")
        self._proc.stdin.flush()
        reply = self._read_line(timeout)
        if not reply.startswith("ok"):
            raise SimError("%s -> %s" % (text, reply))
        return reply

    def status(self, serial):
        """The robot's "status" reply as a dict of its key=value fields."""
        fields = {}
        for item in self.command(serial, "status").split()[2:]:
            key, _, value = item.partition("=")
            fields[key] = value
        return fields

    def close(self, timeout=10.0):
        if self._proc.poll() is None:
            try:
                self._proc.stdin.write("quit\n")
                self._proc.stdin.flush()
            except OSError:
                pass
            try:
                self._proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        for f in (self._proc.stdin, self._proc.stdout):
            try:
                f.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
