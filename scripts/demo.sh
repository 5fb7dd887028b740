#!/usr/bin/env bash
# Installs, builds and runs the main job.
# Today the main job is the real-time runtime demo: a 1 ms task at the
# controllers' priority, its trigger latency and run time printed beside what
# cyclictest measures on the same CPU and priority.
#   scripts/demo.sh [seconds]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
scripts/setup.sh
exe=$(find build/examples -type f -name korvel_runtime_demo -perm -u+x | head -n 1)
[ -n "$exe" ] || { echo "demo: korvel_runtime_demo was not built" >&2; exit 1; }
exec "$exe" "$@"
