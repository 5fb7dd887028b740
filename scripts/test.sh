#!/usr/bin/env bash
# Installs, builds (Release and AddressSanitizer+UBSan) and runs every test
# inside a private network namespace, so that no packet (DDS discovery
# multicast included) can reach a real interface.
#   scripts/test.sh [extra ctest arguments, e.g. -L runtime]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

# --- ThreadSanitizer run -----------------------------------------------------
#   scripts/test.sh --tsan [extra ctest arguments]
# Builds build-tsan/ and runs the tests of the threaded subsystems under
# ThreadSanitizer in a private network namespace; a report in any process
# (test or child) fails its test. The preload library makes the sanitizer see
# Fast DDS's clock-selecting mutex locks and our timed joins (GCC 12's runtime
# does not intercept them); tests/tsan/tsan.supp holds the reports that lie
# wholly inside Fast DDS. Not part of the default run (see README).
if [ "${1:-}" = "--tsan" ]; then
  shift
  scripts/setup.sh --tsan
  shim="$here/build-tsan/tests/tsan/libkorvel_tsan_shim.so"
  [ -f "$shim" ] || { echo "test: $shim is missing" >&2; exit 1; }
  tsan_inner=$(cat <<'IN'
set -e
ip link set lo up
echo "test: ThreadSanitizer build, in a private network namespace:"; ip -brief addr
export LD_PRELOAD="$SHIM${LD_PRELOAD:+:$LD_PRELOAD}"
ctest --test-dir build-tsan -j "$JOBS" --output-on-failure --timeout 900 \
  -L 'runtime|middleware|robot|sim|vyt_client' -LE 'nosanitize|notsan' "$@"
IN
)
  export SKIP_DEFAULT_XML_FILE=1
  export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$here/tests/tsan/tsan.supp:second_deadlock_stack=1}
  if [ "$(id -u)" -eq 0 ]; then
    exec env JOBS="$(nproc)" SHIM="$shim" unshare -n bash -c "$tsan_inner" bash "$@"
  else
    exec env JOBS="$(nproc)" SHIM="$shim" unshare -r -n bash -c "$tsan_inner" bash "$@"
  fi
fi

scripts/setup.sh

# The sanitizer build compiles, at a lower priority, while the Release tests
# run: they mostly wait on DDS, simulated robots and real-time start-ups, and
# hold on a busy host by design. Its output goes to build-asan.log.
nice -n 10 scripts/setup.sh --asan-only > build-asan.log 2>&1 &
asan_build=$!

# Most tests wait on DDS, simulated robots and real-time start-ups rather
# than compute, so half again as many run at once as there are cores.
jobs=$(( $(nproc) + ($(nproc) + 1) / 2 ))
export SKIP_DEFAULT_XML_FILE=1
# The simulated robots' 1 ms loops run at ordinary priority here: the tests
# start dozens of them side by side, and their real-time loops together
# would starve every ordinary thread of the run on a few cores (start-ups of
# other simulators included). The tests of the real-time path itself (the
# 50 ms stale bound at its default) put it back for their own robots.
export KORVEL_SIM_ORDINARY_PRIORITY=1
# Two checks are off because the packaged Fast DDS trips them inside itself
# (the library-side default does not reach executables now that our
# libraries are shared):
#   new_delete_type_mismatch: it frees some reader objects through a pointer
#     of a smaller type;
#   alloc_dealloc_mismatch: its TCP transport frees a connection its acceptor
#     made with operator new through free() on its own I/O thread (seen on a
#     WAN link's server side, now and then).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:new_delete_type_mismatch=0:alloc_dealloc_mismatch=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

inner=$(cat <<'IN'
set -e
ip link set lo up
echo "test: running in a private network namespace:"; ip -brief addr
exec ctest "$@"
IN
)

in_private_network() {
  if [ "$(id -u)" -eq 0 ]; then
    unshare -n bash -c "$inner" bash "$@"
  else
    # Without root, a user namespace can still give us a private network.
    unshare -r -n true 2>/dev/null || {
      echo "test: could not create a private network namespace (need root or unprivileged user namespaces)" >&2
      return 1
    }
    unshare -r -n bash -c "$inner" bash "$@"
  fi
}

# Two passes: every test of the Release build (C++ and Python, py.*) while
# the sanitizer build compiles at a lower priority beside them, then the
# sanitizer build's tests alone. The Python tests never run beside the
# sanitizer tests: the sanitizer pass's load (its instrumented clients and
# dozens of simulated robots) held the end-to-end suites of both up past the
# bounds they check. Extra arguments (label filters: -L, -LE) apply to both.
rc=0
echo "==== Release build ===="
in_private_network --test-dir build -j "$jobs" --output-on-failure --timeout 600 "$@" || rc=1
echo "==== AddressSanitizer + UBSan build ===="
if ! wait "$asan_build"; then
  tail -n 40 build-asan.log >&2
  echo "test: the AddressSanitizer build failed (build-asan.log)" >&2
  exit 1
fi
# Alone on the machine, the sanitizer tests at $jobs left about a third of
# it idle (on 2 cores), waiting on robots and peers: one more runs at once.
in_private_network --test-dir build-asan -j "$(( jobs + 1 ))" --output-on-failure --timeout 900 -LE 'nosanitize' "$@" || rc=1
exit $rc
