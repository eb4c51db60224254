#!/usr/bin/env bash
# Runs every test, as CI does (.ci/run): installs what the tests need
# (scripts/install-deps.sh --test), builds the engine, its C++ tests and the
# test module tarvon._tarvon_testing in build/test, installs the package with
# the test module into .venv, starts PostgreSQL and Redis on loopback, then
# runs ctest and pytest.
#
# Exits non-zero when any of it fails, a server that does not start included
# (its own error is shown). Under this script a test that needs a server or
# the test module fails instead of skipping (TARVON_TEST_STRICT=1).
# JOBS=N limits the parallel compiles and test processes (default: all cores;
# pytest then runs one process per core, pytest-xdist's -n auto).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

step() { echo "==> test: $*"; }

bash scripts/install-deps.sh --test
python="$root/.venv/bin/python"

jobs=${JOBS:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

# pip's build reuses the objects of the test build (and the test build those
# of an earlier pip build) from ccache; see CMakeLists.txt. For that both run
# the compiler command that pip's backend takes when CC/CXX are not set: the
# one Python was built with (e.g. x86_64-linux-gnu-g++, where CMake alone
# would take c++).
python_compiler() {  # sysconfig's CC or CXX without its flags, as pip's backend reads it
  "$python" -c 'import itertools, sys, sysconfig
words = (sysconfig.get_config_var(sys.argv[1]) or "").split()
print(" ".join(itertools.takewhile(lambda w: not w.startswith("-"), words)))' "$1"
}
CC=${CC:-$(python_compiler CC)}
CXX=${CXX:-$(python_compiler CXX)}
if [ -n "$CC" ]; then export CC; fi
if [ -n "$CXX" ]; then export CXX; fi

step "building the engine, its C++ tests and the test module (build/test)"
cmake -S . -B build/test -G Ninja -DTARVON_WERROR=$werror -DTARVON_TESTING=ON -DPython3_EXECUTABLE="$python" >/dev/null
cmake --build build/test

step "installing the package with the test module into .venv (build/py-test)"
ccache_log=$(mktemp)
CCACHE_STATSLOG=$ccache_log "$python" -m pip install -q --disable-pip-version-check --no-build-isolation \
  --config-settings=build-dir=build/py-test --config-settings=cmake.define.TARVON_TESTING=ON \
  --config-settings=cmake.define.TARVON_WERROR=$werror .
if [ ! -s "$ccache_log" ]; then
  step "pip's build compiled nothing (up to date, or no ccache)"
else
  hits=$(CCACHE_STATSLOG=$ccache_log ccache --show-log-stats | awk '$1 == "Hits:" { print $2 " of " $4 " objects " $5; exit }')
  step "ccache hits in pip's build: ${hits:-none}"
fi
rm -f "$ccache_log"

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
step "running the C++ tests (ctest)"
(cd build/test && ctest --output-on-failure -j"$jobs") || status=1
step "running the Python tests (pytest)"
# From outside the source tree, so that the installed package is tested. In
# parallel processes (pytest-xdist); tests marked with one xdist_group run in
# one process, one after the other (--dist loadgroup).
(cd build && "$python" -m pytest -q -n "${JOBS:-auto}" --dist loadgroup "$root/tests/python") || status=1
exit $status
