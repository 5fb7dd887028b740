"""Simulated robots for the examples and the Python tests.

Starts one ``korvel_sim_robot`` process that serves the given serial
numbers over DDS on the loopback interface only (whitelist 127.0.0.1), waits
for its "ready" line, and sends it line commands (see sim/line_commands.h),
for example ``sim.command("PY-A", "hand_joint 2 sine 0.3 0.25")``
(``korvel_sim_robot --help`` lists every command).

    with SimRobots(["PY-A", "PY-B"]) as sim:
        ...

``sim.pid`` is the simulator process's id, for a program that tests what
happens when its robots stop or go (``os.kill(sim.pid, signal.SIGSTOP)``
holds up every robot of that SimRobots at once; ``sim.wait()`` collects the
process once it has been killed).

The executables are taken from $KORVEL_SIM_ROBOT_EXE ($KORVEL_TCP_RELAY_EXE
for the relay), else from the build folders of the checkout this file lies
in (build/, then build-*/), else from PATH, else from the bin folder of the
install prefix (`cmake --install`; the prefix the build folder was
configured with, or /usr/local). `cmake --install` puts this file beside the
modules korvelvyt and korvelzum, where it lies in no checkout and takes the
installed executables.
"""
import glob
import os
import re
import select
import shutil
import subprocess
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
_ROOT = os.path.dirname(_HERE)


def _build_folders():
    if not os.path.isfile(os.path.join(_ROOT, "sim", "CMakeLists.txt")):
        return []  # installed beside the modules, not in a checkout
    return [os.path.join(_ROOT, "build")] + sorted(glob.glob(os.path.join(_ROOT, "build-*")))


def _install_prefixes():
    """The install prefixes the build folders were configured with, then
    CMake's default."""
    prefixes = []
    for build in _build_folders():
        try:
            with open(os.path.join(build, "CMakeCache.txt")) as cache:
                for line in cache:
                    m = re.match(r"CMAKE_INSTALL_PREFIX:\w+=(.*)$", line.rstrip("\n"))
                    if m and m.group(1) not in prefixes:
                        prefixes.append(m.group(1))
        except OSError:
            pass
    if "/usr/local" not in prefixes:
        prefixes.append("/usr/local")
    return prefixes


def find_executable(name, env_var):
    """Path of the project's executable `name` (korvel_sim_robot,
    korvel_tcp_relay): $`env_var`, the build folders, PATH, the install
    prefix's bin."""
    exe = os.environ.get(env_var)
    if exe:
        return exe
    for build in _build_folders():
        cand = os.path.join(build, "sim", name)
        if os.access(cand, os.X_OK):
            return cand
    on_path = shutil.which(name)
    if on_path:
        return on_path
    for prefix in _install_prefixes():
        cand = os.path.join(prefix, "bin", name)
        if os.access(cand, os.X_OK):
            return cand
    raise FileNotFoundError("%s not found: build the project, install it (cmake --install) or set %s"
                            % (name, env_var))


def find_sim_executable():
    return find_executable("korvel_sim_robot", "KORVEL_SIM_ROBOT_EXE")


def find_relay_executable():
    return find_executable("korvel_tcp_relay", "KORVEL_TCP_RELAY_EXE")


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

    @property
    def pid(self):
        """The id of the simulator process (read-only). One SimRobots runs
        one process, which serves every serial number it was given: a signal
        to it (SIGSTOP, SIGCONT, SIGKILL) reaches all of its robots at once.
        Robots that must fail alone need a SimRobots each."""
        return self._proc.pid

    def wait(self, timeout=30.0):
        """Waits at most `timeout` seconds for the simulator process to end
        (for instance after a SIGKILL sent to `pid`) and returns its exit
        status (negative: the signal that ended it); raises
        subprocess.TimeoutExpired when it is still running then."""
        return self._proc.wait(timeout)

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
