"""What the README tests take out of README.md (its lines, its fenced blocks,
its named programs, the output it shows and the terminals it tells a user to
open) and what they run them with: the simulated robots' executable as a
user's terminal would run it (korvel_sim_robot, with the late-command rule
off: these tests are not about that rule), a child process whose lines are
gathered, and a user's environment."""
import os
import re
import stat
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
README = os.path.join(ROOT, "README.md")


def readme_lines():
    with open(README, encoding="utf-8") as f:
        return f.read().splitlines()


def fenced_blocks(lines):
    """[(language, first line number (1-based) of the opening fence, body
    lines)] of every fenced block."""
    blocks, i = [], 0
    while i < len(lines):
        m = re.match(r"^```(\w*)\s*$", lines[i])
        if not m:
            i += 1
            continue
        start, body = i, []
        i += 1
        while i < len(lines) and lines[i].rstrip() != "```":
            body.append(lines[i])
            i += 1
        blocks.append((m.group(1), start + 1, body))
        i += 1
    return blocks


def simulator_wrapper(folder, build, pid_file_env=None):
    """An executable korvel_sim_robot in `folder` that runs the build's (or
    $KORVEL_SIM_ROBOT_EXE) with the late-command rule off for every robot.
    With `pid_file_env`, it first appends its process id (the simulator's:
    it replaces itself) to the file that environment variable names."""
    real = os.environ.get("KORVEL_SIM_ROBOT_EXE") or os.path.join(build, "sim", "korvel_sim_robot")
    path = os.path.join(folder, "korvel_sim_robot")
    note_pid = ("with open(os.environ[%r], 'a') as f:\n"
                "    f.write('%%d\\n' %% os.getpid())\n" % pid_file_env) if pid_file_env else ""
    with open(path, "w") as f:
        f.write("#!%s\n"
                "import os, sys\n"
                "REAL = %r\n"
                "%s"
                "argv, out = sys.argv[1:], []\n"
                "for k, a in enumerate(argv):\n"
                "    out.append(a)\n"
                "    if k > 0 and argv[k - 1] == '--robot':\n"
                "        out += ['--late-commands', 'off']\n"
                "os.execv(REAL, [REAL] + out)\n" % (sys.executable, real, note_pid))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


HALTED = "Teleoperation halted; the cause is in the log above."
# A halt the host caused: a simulated robot stalled past the 50 ms bound.
HOST_STALL = re.compile(r"sent no state for [0-9]+ ms")
NUMBER = re.compile(r"[-+]?[0-9]+\.[0-9]+")  # measured values; counts and indexes stay
STAMP = re.compile(r"^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+\] ")


def named_programs(lines):
    """{file name: (first line number, body)} of every ```python block whose
    first line names its file ("# name.py: ...")."""
    programs = {}
    for language, start, body in fenced_blocks(lines):
        m = re.match(r"^# (\w+\.py):", body[0]) if language == "python" and body else None
        if m:
            programs[m.group(1)] = (start, body)
    return programs


def output_after(lines, start):
    """The body of the first ```text block after the block that opens at
    line `start`, before any other ```python block; None without one."""
    for language, at, body in fenced_blocks(lines):
        if at <= start:
            continue
        if language == "python":
            return None
        if language == "text":
            return body
    return None


def terminals_running(lines, program):
    """The command lines of the ```sh block that runs `program` beside the
    relay, comments and blank lines left out."""
    for language, _, body in fenced_blocks(lines):
        if language == "sh" and any(line.startswith("korvel_tcp_relay ") for line in body) \
                and any(program in line for line in body):
            return [line.strip() for line in body if line.strip() and not line.startswith("#")]
    raise AssertionError("README.md has no terminals block that runs %s" % program)


def form(line):
    """A printed line with its time stamp dropped and every measured value
    (a number with a fraction) as #."""
    return NUMBER.sub("#", STAMP.sub("", line.rstrip()))


def is_subsequence(wanted, got):
    it = iter(got)
    return all(any(w == g for g in it) for w in wanted)


class Process:
    """A child whose output lines are gathered as they come."""

    def __init__(self, argv, cwd, env, stdin=False):
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                                     bufsize=1)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def text(self):
        with self.lock:
            return "\n".join(self.lines)

    def wait_for(self, pattern, timeout_s):
        end = time.monotonic() + timeout_s
        while time.monotonic() < end:
            if re.search(pattern, self.text(), re.M):
                return True
            if self.proc.poll() is not None:
                self.reader.join(5)
                return bool(re.search(pattern, self.text(), re.M))
            time.sleep(0.05)
        return False

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def end(self, timeout_s):
        try:
            return self.proc.wait(timeout_s)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.reader.join(5)
            for pipe in (self.proc.stdin, self.proc.stdout):
                if pipe:
                    pipe.close()


def sim_status(sim, serial, timeout_s):
    """The "status" reply of robot `serial` from the simulator `sim` (a
    Process started with stdin), as a dict of its key=value fields."""
    with sim.lock:
        seen = len(sim.lines)
    sim.send(serial + " status")
    end = time.monotonic() + timeout_s
    prefix = "ok status serial=%s " % serial
    while time.monotonic() < end:
        with sim.lock:
            replies = [line for line in sim.lines[seen:] if line.startswith(prefix)]
        if replies:
            return dict(item.partition("=")[::2] for item in replies[0].split()[2:])
        time.sleep(0.02)
    raise AssertionError("the simulator did not answer status for %s within %g s" % (serial, timeout_s))


def user_environment(shipped):
    """The environment a user's terminal gives a program: the shipped
    modules (no test seams), the simulated robots at real-time priority,
    output unbuffered so that its lines and the log come in order."""
    env = dict(os.environ)
    env.pop("KORVEL_SIM_ORDINARY_PRIORITY", None)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    env["PYTHONPATH"] = shipped
    env["PYTHONUNBUFFERED"] = "1"
    return env


def tool_argv(command, tools):
    """argv of a terminal's command line: the project's executables from
    `tools`, "$PY38" as this interpreter."""
    words = command.split()
    if words[0] in tools:
        return [tools[words[0]]] + words[1:]
    if words[0] == '"$PY38"':
        return [sys.executable] + words[1:]
    raise AssertionError("the README's terminals run %r, which a user cannot run" % command)


def run_sites_past_host_stalls(test, run, tries):
    """`run()` -> (exit codes, one site's output, the other's); run again,
    up to `tries` runs in all, while the host stalled a simulated robot past
    the 50 ms bound so that a site halted. Skips `test` without real-time
    privileges, or when the host halted a site in every run."""
    for attempt in range(1, tries + 1):
        result = run()
        outs = "\n".join(result[1:])
        if "Failed to initialize scheduler" in outs:
            test.skipTest("no real-time privileges for the 1 ms loop")
        if not HOST_STALL.search(outs):
            return result
        print("\ntry %d: the host stalled a simulated robot past the 50 ms bound and a site "
              "halted; tried again:\n%s" % (attempt, outs), flush=True)
    test.skipTest("this host halted a site in each of %d tries" % tries)
