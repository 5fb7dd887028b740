"""Halts of a teleoperation, as the examples report them.

The library logs why a loop halted (a robot that sent no state, a robot
that is no longer operational, ...) on the process's standard output; the
controllers only say *that* it halted (``stopped(idx)``, ``stopped()`` for
JointTeleopWAN). ``HaltLog`` tees this process's standard output (file
descriptor 1) through a pipe: a reader thread copies every byte to the
original output unchanged and remembers the log lines that tell of a halt,
so that an example can repeat the cause in its closing line.

    with HaltLog() as log:
        ...
        if ctrl.stopped(0):
            return log.report("Cartesian teleoperation")   # prints, returns 1

A line tells of a halt when its text (after the logger's time and level)
says "halted" or "reinitialize and start again". A line that only adds
"Please reinitialize and start again." (or "Exception occurred...") to the
failure logged just before it takes that failure as its cause.
"""
import fcntl
import os
import re
import sys
import threading
import time

# The logger's prefix "[date time] [level] ", with or without colours.
_ANSI = re.compile(r"\x1b\[[0-9;]*m")
_PREFIX = re.compile(r"^\[[^\]]*\] \[(\w+)\] ")
_HALT = re.compile(r"halted|reinitiali[sz]e and start again", re.IGNORECASE)
# A line that follows the failure it is about.
_FOLLOW_UP = re.compile(r"^\S+ (Please reinitialize and start again|Exception occurred)")
_F_SETPIPE_SZ = 1031  # Linux
_PIPE_SIZE = 1 << 20  # the controllers log from their 1 ms thread: never let it wait


def log_text(line):
    """(level, text) of one output line; level None when the line is not
    the logger's."""
    line = _ANSI.sub("", line).rstrip("\r\n")
    m = _PREFIX.match(line)
    if not m:
        return None, line
    return m.group(1), line[m.end():]


class HaltLines:
    """Picks the halt texts out of output lines fed in order (see the
    module's text)."""

    def __init__(self):
        self._previous = ""  # the log line before the current one

    def feed(self, line):
        """The halt text that `line` carries, else None."""
        level, text = log_text(line)
        if level is None:
            return None
        cause = None
        if _HALT.search(text):
            cause = text
            if _FOLLOW_UP.match(text) and self._previous:
                cause = "%s (%s)" % (self._previous, text)
        self._previous = text
        return cause


def halt_causes(lines):
    """The halt texts among `lines` (another process's output, say)."""
    picker = HaltLines()
    return [c for c in (picker.feed(line) for line in lines) if c is not None]


class HaltLog:
    """Tees file descriptor 1 and keeps the halt lines of the log (see the
    module's text). Use it as a context manager around the whole run."""

    def __init__(self):
        self._lock = threading.Lock()
        self._causes = []       # halt texts, in the order logged
        self._taken = 0         # causes already returned by new_causes()
        self._picker = HaltLines()
        self._partial = b""
        self._thread = None
        self._saved = None

    # -- set-up ------------------------------------------------------------
    def __enter__(self):
        sys.stdout.flush()
        self._saved = os.dup(1)
        r, w = os.pipe()
        try:
            fcntl.fcntl(w, _F_SETPIPE_SZ, _PIPE_SIZE)
        except OSError:
            pass  # the default size then
        os.dup2(w, 1)
        os.close(w)
        self._thread = threading.Thread(target=self._copy, args=(r,), name="halt-log", daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Puts the original standard output back; every byte written before
        is copied out first."""
        if self._saved is None:
            return
        try:
            sys.stdout.flush()
        except (OSError, ValueError):
            pass
        os.dup2(self._saved, 1)  # closes the pipe's last write end: the reader sees its end
        self._thread.join(10.0)
        os.close(self._saved)
        self._saved = None

    def _copy(self, r):
        out = self._saved
        while True:
            try:
                chunk = os.read(r, 65536)
            except InterruptedError:
                continue
            if not chunk:
                break
            view = memoryview(chunk)
            while view:
                try:
                    view = view[os.write(out, view):]
                except InterruptedError:
                    continue
                except OSError:
                    break  # the reader of our output went away: keep draining
            self._scan(chunk)
        if self._partial:
            self._line(self._partial)
        os.close(r)

    def _scan(self, chunk):
        data = self._partial + chunk
        lines = data.split(b"\n")
        self._partial = lines.pop()
        for line in lines:
            self._line(line)

    def _line(self, raw):
        cause = self._picker.feed(raw.decode("utf-8", "replace"))
        if cause is not None:
            with self._lock:
                self._causes.append(cause)

    # -- queries -----------------------------------------------------------
    def causes(self):
        """Every halt text logged so far."""
        with self._lock:
            return list(self._causes)

    def new_causes(self):
        """The halt texts logged since the last call."""
        with self._lock:
            out = self._causes[self._taken:]
            self._taken = len(self._causes)
            return out

    def wait_cause(self, timeout=2.0):
        """The first halt text not yet taken (the others logged with it are
        taken too), waiting up to `timeout` s for one: the loop's thread may
        log it just after the query that saw the halt. None when none came."""
        end = time.monotonic() + timeout
        while True:
            with self._lock:
                if len(self._causes) > self._taken:
                    first = self._causes[self._taken]
                    self._taken = len(self._causes)
                    return first
            if time.monotonic() >= end:
                return None
            time.sleep(0.02)

    def report(self, what, cause=None, extra=""):
        """Prints the closing line of a run that ended halted -- `what`
        "HALTED", and the cause the log gave -- and returns the exit status
        1. No figures: a halted run measured no teleoperation."""
        if cause is None:
            cause = self.wait_cause()
        print("%s HALTED%s: %s" % (what, extra, cause or "(the log gave no cause)"), flush=True)
        print("The run ended halted: no figures are reported; exit status 1.", flush=True)
        return 1


def start_loop(start, *args):
    """Calls `start(*args)` (a controller's Start); True once the 1 ms loop
    runs. A loop that cannot start for want of real-time privileges says
    what to grant on standard error and gives False; any other failure
    raises."""
    try:
        start(*args)
    except RuntimeError as e:
        if "scheduler" not in str(e):
            raise
        print("The 1 ms loop could not start (%s).\nGrant real-time privileges: run as root, or "
              "give the user rtprio 99 and unlimited memlock (ulimit -r 99; ulimit -l unlimited, "
              "e.g. in /etc/security/limits.conf)." % e, file=sys.stderr)
        return False
    return True
