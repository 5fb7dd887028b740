#!/usr/bin/env bash
# Installs, builds (Release and AddressSanitizer+UBSan) and runs every test
# inside a private network namespace, so that no packet (DDS discovery
# multicast included) can reach a real interface.
#   scripts/test.sh [extra ctest arguments, e.g. -L runtime]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

scripts/setup.sh --asan

jobs=$(nproc)
export SKIP_DEFAULT_XML_FILE=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

inner=$(cat <<'IN'
set -e
ip link set lo up
echo "test: running in a private network namespace:"; ip -brief addr
rc=0
echo "==== Release build ===="
ctest --test-dir build -j "$JOBS" --output-on-failure --timeout 600 "$@" || rc=1
echo "==== AddressSanitizer + UBSan build ===="
ctest --test-dir build-asan -j "$JOBS" --output-on-failure --timeout 900 -LE 'nosanitize' "$@" || rc=1
exit $rc
IN
)

if [ "$(id -u)" -eq 0 ]; then
  JOBS=$jobs unshare -n bash -c "$inner" bash "$@"
else
  # Without root, a user namespace can still give us a private network.
  JOBS=$jobs unshare -r -n bash -c "$inner" bash "$@" || {
    echo "test: could not create a private network namespace (need root or unprivileged user namespaces)" >&2
    exit 1
  }
fi
