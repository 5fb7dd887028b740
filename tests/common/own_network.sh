#!/bin/sh
# Runs one test command in a network namespace of its own with only loopback
# up. Tests that run side by side then never discover each other's DDS
# participants: each test's discovery traffic stays among its own processes,
# and none can reach another test's robots or ports.
#   own_network.sh <command> [args...]
# Where no namespace can be made (no root, no unprivileged user namespaces),
# the command runs as it is, after one line on standard error.
set -u
if [ "${KORVEL_TEST_SHARED_NETWORK:-0}" = "1" ]; then exec "$@"; fi
inner='ip link set lo up && exec "$@"'
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c "$inner" sh "$@"
elif unshare -r -n true 2>/dev/null; then
  exec unshare -r -n sh -c "$inner" sh "$@"
fi
echo "own_network: no private network namespace here; running in the current one" >&2
exec "$@"
