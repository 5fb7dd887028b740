"""What the README tests take out of README.md: its lines, its fenced blocks,
and the simulated robots' executable as a user's terminal would run it
(korvel_sim_robot, with the late-command rule off: these tests are not about
that rule)."""
import os
import re
import stat
import sys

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


def simulator_wrapper(folder, build):
    """An executable korvel_sim_robot in `folder` that runs the build's (or
    $KORVEL_SIM_ROBOT_EXE) with the late-command rule off for every robot."""
    real = os.environ.get("KORVEL_SIM_ROBOT_EXE") or os.path.join(build, "sim", "korvel_sim_robot")
    path = os.path.join(folder, "korvel_sim_robot")
    with open(path, "w") as f:
        f.write("#!%s\n"
                "import os, sys\n"
                "REAL = %r\n"
                "argv, out = sys.argv[1:], []\n"
                "for k, a in enumerate(argv):\n"
                "    out.append(a)\n"
                "    if k > 0 and argv[k - 1] == '--robot':\n"
                "        out += ['--late-commands', 'off']\n"
                "os.execv(REAL, [REAL] + out)\n" % (sys.executable, real))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path
