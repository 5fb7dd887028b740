#!/usr/bin/env bash
# Installs what the project needs on Debian 12, finds CPython 3.8 and builds.
#   scripts/setup.sh            Release build in build/
#   scripts/setup.sh --asan     also an AddressSanitizer + UBSan build in build-asan/
#   scripts/setup.sh --tsan     also a ThreadSanitizer build in build-tsan/
#   scripts/setup.sh --asan-only only the AddressSanitizer + UBSan build (the test
#                               command compiles it while the Release tests run)
#   scripts/setup.sh --target T [--target T ...]
#                               build only these targets of the Release build
#                               (and what they need), then install; the demo
#                               builds what it runs this way, and the test
#                               command's plain call builds the rest
# Idempotent: packages already installed and an up-to-date build cost a few seconds.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

asan=0
tsan=0
release=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --asan) asan=1 ;;
    --asan-only) asan=1; release=0 ;;
    --tsan) tsan=1 ;;
    --target)
      [ $# -ge 2 ] && [ -n "$2" ] || { echo "setup: --target needs a target name" >&2; exit 2; }
      targets+=("$2"); shift ;;
    *) echo "setup: unknown option '$1'" >&2; exit 2 ;;
  esac
  shift
done

die() { echo "setup: $*" >&2; exit 1; }

if [ ! -r /etc/debian_version ]; then
  die "this script expects Debian 12 (no /etc/debian_version found)"
fi

# --- Debian packages -------------------------------------------------------
[ -r scripts/packages.txt ] || die "scripts/packages.txt is missing"
mapfile -t pkgs < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' scripts/packages.txt)
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || die "need root (or sudo) to install: ${missing[*]}"
    sudo=sudo
  fi
  $sudo apt-get update -qq || die "apt-get update failed"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    || die "apt-get install failed for: ${missing[*]}"
fi

# --- CPython 3.8 -----------------------------------------------------------
find_python38() {
  local cand exe
  # 1. python3.8 on PATH (a pyenv shim counts only if it really runs 3.8)
  if command -v python3.8 >/dev/null 2>&1; then
    exe=$(python3.8 -c 'import sys; print(sys.executable) if sys.version_info[:2]==(3,8) else None' 2>/dev/null | tail -n 1 || true)
    if [ -n "$exe" ] && [ "$exe" != "None" ] && [ -x "$exe" ]; then echo "$exe"; return 0; fi
  fi
  # 2. the pyenv root
  local roots=()
  if command -v pyenv >/dev/null 2>&1; then roots+=("$(pyenv root)"); fi
  roots+=("${PYENV_ROOT:-}" "$HOME/.pyenv" /root/.pyenv /opt/pyenv)
  for r in "${roots[@]}"; do
    [ -n "$r" ] || continue
    for cand in $(ls -d "$r"/versions/3.8.*/bin/python3.8 2>/dev/null | sort -V -r); do
      if [ -x "$cand" ]; then echo "$cand"; return 0; fi
    done
  done
  return 1
}
PY38=$(find_python38) || die "CPython 3.8 not found: put python3.8 on PATH or install it under the pyenv root (\$(pyenv root)/versions/3.8.*)"
inc=$("$PY38" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
[ -f "$inc/Python.h" ] || die "CPython 3.8 at $PY38 has no headers ($inc/Python.h missing)"
echo "setup: CPython 3.8 is $PY38"

# --- build -------------------------------------------------------------------
jobs=$(nproc)
# build <dir> [options for a new build dir] [-- options for every configure]
# Builds every target, or only those in $build_targets when it is set.
build_targets=()
build() {
  local dir=$1; shift
  local first=() always=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do first+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  always=("$@")
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -DPYTHON_EXECUTABLE="$PY38" "${first[@]}" "${always[@]}" >/dev/null
  else
    cmake -S . -B "$dir" -DPYTHON_EXECUTABLE="$PY38" "${always[@]}" >/dev/null
  fi
  if [ ${#build_targets[@]} -gt 0 ]; then
    cmake --build "$dir" -j "$jobs" --target "${build_targets[@]}"
  else
    cmake --build "$dir" -j "$jobs"
  fi
}
if [ $release -eq 1 ]; then
  # The installation below needs only the libraries, the two modules, the
  # simulated robot and the relay: a build of chosen targets that includes
  # those installs as a full one does.
  build_targets=("${targets[@]}")
  build build -DCMAKE_BUILD_TYPE=Release
  build_targets=()
fi
if [ $asan -eq 1 ]; then
  # Tests only: benchmarks are not run under the sanitizers.
  # -O1 with line tables only: the sanitizers' reports keep their file and
  # line, the build takes far less time than -O2 -g.
  [ -x build/sim/korvel_sim_robot ] || die "build the Release build first (scripts/setup.sh): the sanitizer build's tests start its simulated robot"
  # The client and controller tests start the Release build's simulated
  # robot (tests/CMakeLists.txt says why); the simulator's own tests, this
  # build's.
  build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_SANITIZE=ON -DKORVEL_BUILD_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
    -- "-DKORVEL_TEST_SIM_ROBOT=$here/build/sim/korvel_sim_robot"
fi
if [ $tsan -eq 1 ]; then
  # Tests only: benchmarks are not run under the sanitizer.
  build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_TSAN=ON -DKORVEL_BUILD_BENCH=OFF
fi

if [ $release -eq 0 ]; then
  exit 0
fi

# --- install ---------------------------------------------------------------
# The libraries, headers and CMake package go under the install prefix
# (/usr/local); the Python modules korvelvyt and korvelzum into CPython 3.8's
# site-packages, so that `python3.8 -c "import korvelvyt, korvelzum"` works
# from any folder without PYTHONPATH.
isudo=""
if [ "$(id -u)" -ne 0 ]; then isudo=sudo; fi
$isudo cmake --install build >/dev/null || die "cmake --install build failed"
if [ "$(id -u)" -eq 0 ]; then ldconfig 2>/dev/null || true; fi
(cd / && "$PY38" -c "import korvelvyt, korvelzum") \
  || die "the installed modules do not import in $PY38"
echo "setup: korvelvyt and korvelzum installed for $PY38"
