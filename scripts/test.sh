#!/usr/bin/env bash
# Runs every test, as CI does (.ci/run): installs what the tests need
# (scripts/install-deps.sh --test), builds the engine, its C++ tests and the
# test module tarvon._tarvon_testing once, in build/test, through pip, which
# installs the package with the test module into .venv from that build;
# starts PostgreSQL, Redis and NATS on loopback, then runs ctest (in
# build/test) and pytest.
#
# Exits non-zero when any of it fails, a server that does not start included
# (its own error is shown). Under this script a test that needs a server or
# the test module fails instead of skipping (TARVON_TEST_STRICT=1).
# JOBS=N limits the parallel compiles and test processes (default: all cores;
# ctest runs one test per core, pytest two processes per core).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Every step reports its wall time, the CPU time (user+sys) of the processes
# it ran and the load average when it began, and the run ends with a table of
# them, so that each run shows where its time goes (CPU time does not depend on
# what else the machine runs; wall time does).
clk_tck=$(getconf CLK_TCK)
timings=()
step_name=
now_us() { now_us=${EPOCHREALTIME/./}; }
cpu_ticks() {  # cutime + cstime of this shell: its finished child processes
  local stat
  read -r -a stat </proc/$$/stat
  cpu_ticks=$((stat[15] + stat[16]))
}
seconds() { printf '%d.%d' $(($1 / 1000000)) $(($1 % 1000000 / 100000)); }
end_step() {
  [ -n "$step_name" ] || return 0
  now_us
  cpu_ticks
  local line
  line="$(seconds $((now_us - step_start_us))) s, CPU $(seconds $(((cpu_ticks - step_start_cpu) * 1000000 / clk_tck))) s, load $step_load"
  echo "==> test: ($line)"
  timings+=("$line: $step_name")
  step_name=
}
step() {
  end_step
  step_name=$*
  now_us
  step_start_us=$now_us
  cpu_ticks
  step_start_cpu=$cpu_ticks
  read -r step_load _ </proc/loadavg
  echo "==> test: $*"
}
timing_summary() {
  end_step
  now_us
  cpu_ticks
  echo "==> test: time per step (wall, CPU user+sys, load average at its start):"
  printf '==> test:   %s\n' "${timings[@]}"
  echo "==> test:   total $(seconds $((now_us - run_start_us))) s, CPU $(seconds $((cpu_ticks * 1000000 / clk_tck))) s"
}
now_us
run_start_us=$now_us
trap timing_summary EXIT

step "installing what the tests need (scripts/install-deps.sh --test)"
bash scripts/install-deps.sh --test
python="$root/.venv/bin/python"

jobs=${JOBS:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

# The compiler command pip's backend takes when CC/CXX are not set is the one
# Python was built with (e.g. x86_64-linux-gnu-g++, where CMake alone would
# take c++); it is set here for every build of the checkout, so that a build
# by hand with cmake (docs/testing.md) shares its objects with this one
# through ccache (see CMakeLists.txt).
python_compiler() {  # sysconfig's CC or CXX without its flags, as pip's backend reads it
  "$python" -c 'import itertools, sys, sysconfig
words = (sysconfig.get_config_var(sys.argv[1]) or "").split()
print(" ".join(itertools.takewhile(lambda w: not w.startswith("-"), words)))' "$1"
}
CC=${CC:-$(python_compiler CC)}
CXX=${CXX:-$(python_compiler CXX)}
if [ -n "$CC" ]; then export CC; fi
if [ -n "$CXX" ]; then export CXX; fi

# One build serves both: pip builds the engine and both modules in build/test
# (with TARVON_TESTING that build also configures the C++ tests) and installs
# the package with the test module into .venv; the C++ tests are then built
# in the same folder and run by ctest while pytest runs, since pytest alone
# keeps about half the cores busy (most of its time is spent waiting for the
# worker processes, servers and signals its tests start). build/py-test, a
# second build this script once made, is only disk now.
rm -rf build/py-test
step "building the engine and the test module in build/test, installing the package into .venv (pip)"
ccache_log=$(mktemp)
CCACHE_STATSLOG=$ccache_log "$python" -m pip install -q --disable-pip-version-check --no-build-isolation \
  --config-settings=build-dir=build/test --config-settings=cmake.define.TARVON_TESTING=ON \
  --config-settings=cmake.define.TARVON_WERROR=$werror \
  --config-settings=build.targets=_tarvon --config-settings=build.targets=_tarvon_testing .
ccache_hits() {  # what a build that logged to $1 took from ccache
  if [ ! -s "$1" ]; then
    echo "==> test: the build compiled nothing (up to date, or no ccache)"
  else
    local hits
    hits=$(CCACHE_STATSLOG=$1 ccache --show-log-stats | awk '$1 == "Hits:" { print $2 " of " $4 " objects " $5; exit }')
    echo "==> test: ccache hits: ${hits:-none}"
  fi
  rm -f "$1"
}
ccache_hits "$ccache_log"

# The servers' files go under /tmp, where the postgres user (the server runs
# as it when this runs as root) can reach them; a checkout under /root cannot.
services_dir=${TARVON_SERVICES_DIR:-}
own_services_dir=
if [ -z "$services_dir" ]; then
  services_dir=$(mktemp -d /tmp/tarvon-services.XXXXXX)
  own_services_dir=$services_dir
fi
export TARVON_SERVICES_DIR=$services_dir
cleanup() {
  timing_summary
  bash scripts/test-services.sh stop >/dev/null 2>&1 || true
  if [ -n "$own_services_dir" ]; then rm -rf "$own_services_dir"; fi
}
trap cleanup EXIT

step "starting PostgreSQL, Redis and NATS on loopback"
# An assignment, not eval "$(...)": a server that fails to start stops the run.
services_env=$(bash scripts/test-services.sh start)
eval "$services_env"
export TARVON_TEST_STRICT=1

status=0
step "building the C++ tests and running them (ctest) beside the Python tests (pytest)"
# The C++ side writes to a file of its own, shown whole when pytest is done,
# so that the two reports do not interleave; it ends with its own timings.
# Its compiles run at a lower priority: they are throughput work, while
# pytest's tests wait on worker processes and servers whose answers a busy
# machine would delay past the short bounds some tests set.
cxx_log=$(mktemp)
(
  set +e
  now_us
  start=$now_us
  ccache_log=$(mktemp)
  CCACHE_STATSLOG=$ccache_log nice -n 10 cmake --build build/test || exit 1
  ccache_hits "$ccache_log"
  now_us
  built=$now_us
  (cd build/test && ctest --output-on-failure -j"$jobs")
  rc=$?
  now_us
  echo "==> test: C++ tests built in $(seconds $((built - start))) s, run by ctest in $(seconds $((now_us - built))) s"
  exit $rc
) >"$cxx_log" 2>&1 &
cxx_pid=$!
# From outside the source tree, so that the installed package is tested. In
# parallel processes (pytest-xdist); tests marked with one xdist_group run in
# one process, one after the other (--dist loadgroup). Two processes per core:
# most of a test's time is spent waiting for a worker process, a server or a
# signal it started.
(cd build && "$python" -m pytest -q -n "$((2 * jobs))" --dist loadgroup "$root/tests/python") || status=1
now_us
echo "==> test: pytest done in $(seconds $((now_us - step_start_us))) s; the C++ tests:"
wait "$cxx_pid" || status=1
cat "$cxx_log"
rm -f "$cxx_log"
exit $status
