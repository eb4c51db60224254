#!/usr/bin/env bash
# Runs every test: builds the engine and its C++ tests, installs the Python
# package, starts PostgreSQL and Redis on loopback, then runs ctest and pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

jobs=$(nproc)
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B build/test -G Ninja -DTARVON_WERROR=$werror >/dev/null
cmake --build build/test -j"$jobs"

# Same flags as the test build, so ccache serves the engine's objects again.
python3 -m pip install -q --disable-pip-version-check --no-build-isolation \
  --config-settings=cmake.define.TARVON_WERROR=$werror .

export TARVON_SERVICES_DIR="${TARVON_SERVICES_DIR:-$root/build/services}"
if [ -x scripts/test-services.sh ]; then
  eval "$(scripts/test-services.sh start)"
  trap 'scripts/test-services.sh stop >/dev/null 2>&1 || true' EXIT
fi

status=0
(cd build/test && ctest --output-on-failure -j"$jobs") || status=1
# Run pytest from outside the source tree so the installed package is tested.
(cd build && python3 -m pytest -q "$root/tests/python") || status=1
exit $status
