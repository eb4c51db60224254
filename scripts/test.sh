#!/usr/bin/env bash
# Runs every test, as CI does (.ci/run): installs what the tests need
# (scripts/install-deps.sh --test), starts PostgreSQL, Redis and NATS on
# loopback, builds the engine and the test module tarvon._tarvon_testing
# through pip in build/test-py, which installs the package with the test
# module into .venv, and the C++ tests in build/test; then runs pytest and,
# beside it, ctest (in build/test).
#
# Exits non-zero when any of it fails, a server that does not start included
# (its own error is shown). Under this script a test that needs a server or
# the test module fails instead of skipping (TARVON_TEST_STRICT=1).
# JOBS=N limits the parallel compiles and test processes (default: all cores;
# ctest runs one test per core beside pytest, two once pytest is done, and
# pytest two processes per core).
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

ccache_hits() {  # what a build that logged to $1 took from ccache
  if [ ! -s "$1" ]; then
    echo "==> test: the build compiled nothing (up to date, or no ccache)"
  else
    local hits
    # "Hits: 0 / 171 ( 0.00%)": ccache pads the share inside its parentheses, so it is read as one piece.
    hits=$(CCACHE_STATSLOG=$1 ccache --show-log-stats | awk '$1 == "Hits:" {
      pct = $0; sub(/^[^(]*\(/, "", pct); sub(/\).*/, "", pct); gsub(/ /, "", pct)
      print $2 " of " $4 " objects (" pct ")"; exit }')
    echo "==> test: ccache hits: ${hits:-none}"
  fi
  rm -f "$1"
}

# The servers' files go under /tmp, where the postgres user (the server runs
# as it when this runs as root) can reach them; a checkout under /root cannot.
services_dir=${TARVON_SERVICES_DIR:-}
own_services_dir=
if [ -z "$services_dir" ]; then
  services_dir=$(mktemp -d /tmp/tarvon-services.XXXXXX)
  own_services_dir=$services_dir
fi
export TARVON_SERVICES_DIR=$services_dir
cxx_pid=
cxx_log=
py_log=
pip_done=$(mktemp -u)
pytest_done=$(mktemp -u)
cleanup() {
  # The C++ side runs in a process group of its own: a run that stops early
  # (pip's build failed, or an interrupt) ends its compiles and tests too.
  if [ -n "$cxx_pid" ]; then kill -- "-$cxx_pid" 2>/dev/null || true; fi
  timing_summary
  bash scripts/test-services.sh stop >/dev/null 2>&1 || true
  if [ -n "$own_services_dir" ]; then rm -rf "$own_services_dir"; fi
  rm -f "$pip_done" "$pytest_done" "${cxx_log:-}" "${py_log:-}"
}
trap cleanup EXIT

step "starting PostgreSQL, Redis and NATS on loopback"
# An assignment, not eval "$(...)": a server that fails to start stops the run.
services_env=$(bash scripts/test-services.sh start)
eval "$services_env"
export TARVON_TEST_STRICT=1

# Two builds of the checkout, which share their objects through ccache (see
# CMakeLists.txt): pip's, in build/test-py, builds the engine and both
# modules and installs the package with the test module into .venv; the C++
# tests', in build/test, is the one to use by hand (docs/testing.md). pytest
# needs only pip's. The C++ side starts at once, in the background: the test
# code, about half of all the compiling, compiles while pip builds, at a low
# priority (nice), so mostly on the cores pip's build leaves free; once pip
# is done it builds the rest (the engine's objects are pip's, from ccache),
# and runs ctest beside pytest. Its compiles stay at that priority beside
# pytest too: they are throughput work, while pytest's tests wait on worker
# processes and servers whose answers a busy machine would delay past the
# short bounds some tests set. Not the idle class (chrt --idle): on a machine
# that other work keeps busy, that would never run. It writes to a file of
# its own, shown whole when pytest is done, so that the reports do not mix.
cxx_log=$(mktemp)
set -m  # its own process group, which cleanup ends
(
  set +e
  low() { nice -n 10 "$@"; }
  now_us
  start=$now_us
  ccache_log=$(mktemp)
  export CCACHE_STATSLOG=$ccache_log
  low cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVON_TESTING=ON \
    -DTARVON_WERROR=$werror -DPython3_EXECUTABLE="$python" >/dev/null || exit 1
  ninja=$(sed -n 's/^CMAKE_MAKE_PROGRAM:[A-Z]*=//p' build/test/CMakeCache.txt)
  mapfile -t own < <("$ninja" -C build/test -t targets all | grep -o '^CMakeFiles/tarvon_tests\.dir/[^:]*\.o')
  low cmake --build build/test --target "${own[@]}" || exit 1
  now_us
  own_done=$now_us
  # The engine's objects are compiled by pip's build; compiled here at the
  # same time, each would be compiled twice.
  while [ ! -e "$pip_done" ]; do sleep 0.2; done
  now_us
  waited=$((now_us - own_done))
  low cmake --build build/test --target tarvon_tests || exit 1
  now_us
  built=$now_us
  # The rest of build/test (the benches, and the modules pip's build made
  # too) builds while ctest runs: no test needs it, and built first it held
  # ctest back by half a minute on a cold cache. A failure fails the run.
  rest_log=$(mktemp)
  low cmake --build build/test >"$rest_log" 2>&1 &
  rest_pid=$!
  # Most C++ tests wait on a store or a thread they started: beside pytest,
  # one per core; with pytest done, two per core finish sooner. ctest keeps
  # the number it started with, so the tests run as two halves (every other
  # one), each one per core: the first at once, the second once pytest is
  # done (or the first half is). Each half reports on its own, in turn.
  # The list of tests is read from the binary once, first (ctest -N): each
  # ctest would otherwise write it again beside the other.
  (cd build/test && ctest -N >/dev/null) || exit 1
  rc=0
  half_logs=("$(mktemp)" "$(mktemp)")
  first_done=$(mktemp -u)
  (cd build/test && ctest --output-on-failure -j"$jobs" -I 1,,2 >"${half_logs[0]}" 2>&1
   echo $? >"$first_done") &
  first_pid=$!
  while [ ! -e "$pytest_done" ] && [ ! -e "$first_done" ]; do sleep 0.2; done
  (cd build/test && ctest --output-on-failure -j"$jobs" -I 2,,2) >"${half_logs[1]}" 2>&1 || rc=1
  wait "$first_pid"
  [ "$(cat "$first_done")" = 0 ] || rc=1
  cat "${half_logs[@]}"
  rm -f "${half_logs[@]}" "$first_done"
  if ! wait "$rest_pid"; then
    cat "$rest_log"
    echo "==> test: building the rest of build/test failed"
    rc=1
  fi
  rm -f "$rest_log"
  ccache_hits "$ccache_log"
  now_us
  echo "==> test: C++ tests built in $(seconds $((built - start - waited))) s (their own code by" \
    "$(seconds $((own_done - start))) s from the start), run by ctest (the rest of build/test built beside it)" \
    "in $(seconds $((now_us - built))) s"
  exit $rc
) </dev/null >"$cxx_log" 2>&1 &
cxx_pid=$!
set +m

step "building the engine and the test module in build/test-py, installing the package into .venv (pip)"
ccache_log=$(mktemp)
CCACHE_STATSLOG=$ccache_log "$python" -m pip install -q --disable-pip-version-check --no-build-isolation \
  --config-settings=build-dir=build/test-py --config-settings=cmake.define.TARVON_TESTING=ON \
  --config-settings=cmake.define.TARVON_WERROR=$werror \
  --config-settings=build.targets=_tarvon --config-settings=build.targets=_tarvon_testing .
touch "$pip_done"
ccache_hits "$ccache_log"

status=0
step "running the Python tests (pytest) beside the C++ tests' build and ctest"
# From outside the source tree, so that the installed package is tested. In
# parallel processes (pytest-xdist); tests marked with one xdist_group run in
# one process, one after the other (--dist loadgroup). Two processes per core:
# most of a test's time is spent waiting for a worker process, a server or a
# signal it started.
# Its report is kept too: the C++ report follows it, and a log read from its
# end would otherwise show only that one, so pytest's summary comes again last.
py_log=$(mktemp)
py_status=0
# Its 25 slowest tests are listed at its end, where the time of the run goes.
(cd build && "$python" -m pytest -q -n "$((2 * jobs))" --dist loadgroup --durations=25 "$root/tests/python") 2>&1 |
  tee "$py_log" || py_status=1
touch "$pytest_done"
now_us
echo "==> test: pytest done in $(seconds $((now_us - step_start_us))) s; the C++ tests:"
wait "$cxx_pid" || status=1
cxx_pid=
cat "$cxx_log"
if [ "$py_status" != 0 ]; then
  status=1
  echo "==> test: pytest failed; its summary again:"
  if grep -q 'short test summary info' "$py_log"; then
    sed -n '/short test summary info/,$p' "$py_log"
  else
    tail -n 40 "$py_log"
  fi
fi
exit $status
