#!/usr/bin/env bash
# Installs, builds and runs the main job: joint teleoperation of two
# simulated robots from Python (examples/joint_teleop_lan.py).
#
# Inside a private network namespace (loopback only) the example starts two
# simulated robots, couples them with korvelvyt.JointTeleopLAN (Init,
# SyncPose, Start), lets a simulated operator's hand move the leader, stops,
# and prints the tracking error and the 1 ms loop's trigger latency and step
# run time; the traces go to build/demo/joint_teleop_lan.csv and the plot to
# build/demo/joint_teleop_lan.png.
# Then the force-feedback demo (examples/transparent_cartesian_teleop_lan.py):
# korvelvyt.TransparentCartesianTeleopLAN, an operator's hand pushes the
# leader until the follower meets a wall, with feedback scales 0.5 and 1; it
# prints the wall force against the force the hand feels and writes
# build/demo/transparent_lan_trace.csv, build/demo/transparent_lan_loop.csv
# (the loop's timing) and build/demo/transparent_lan.png.
# The demo stops at the first example that fails (its loop could not start,
# or the pair halted: the example says why) and ends with that example's
# status.
#   scripts/demo.sh [seconds of operator motion, default 10]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
# Builds only what the demo runs and the set-up installs (the two modules,
# the simulated robot, the relay and the libraries they link), so the demo
# starts without compiling the tests and benchmarks; scripts/test.sh builds
# the rest.
scripts/setup.sh --target korvelvyt --target korvelzum --target korvel_sim_robot --target korvel_tcp_relay

secs=${1:-10}
case "$secs" in ''|*[!0-9.]*) echo "demo: seconds must be a number, got '$secs'" >&2; exit 2 ;; esac
PY38=$(sed -n 's/^PYTHON_EXECUTABLE:FILEPATH=//p' build/CMakeCache.txt)
[ -x "$PY38" ] || { echo "demo: CPython 3.8 of the build not found" >&2; exit 1; }
sim=build/sim/korvel_sim_robot
[ -x "$sim" ] || { echo "demo: $sim was not built" >&2; exit 1; }
mkdir -p build/demo

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: the 1 ms loops need real-time privileges and the private network" >&2
  echo "      namespace needs root: run as root (or grant rtprio 99 and unlimited" >&2
  echo "      memlock and run the example inside 'unshare -n' yourself)." >&2
  exit 1
fi

# No packet leaves the machine: a fresh network namespace with only loopback,
# and every DDS participant of the demo limited to 127.0.0.1.
export PY38 SECS="$secs" SIM="$here/$sim" OUT="$here/build/demo"
exec unshare -n bash -c '
  ip link set lo up || exit
  export SKIP_DEFAULT_XML_FILE=1 KORVEL_SIM_ROBOT_EXE="$SIM"
  "$PY38" examples/joint_teleop_lan.py --seconds "$SECS" --out "$OUT" --plot-python /usr/bin/python3 || {
    status=$?
    echo "demo: examples/joint_teleop_lan.py ended with status $status; the force-feedback demo is not run" >&2
    exit "$status"
  }
  echo
  echo "=== Force feedback (examples/transparent_cartesian_teleop_lan.py): the follower meets a wall ==="
  exec "$PY38" examples/transparent_cartesian_teleop_lan.py --out "$OUT"
'
