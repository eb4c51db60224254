#!/usr/bin/env bash
# Installs what building tarvon needs on Debian 12 and prepares the virtual
# environment .venv in the checkout that builds and runs it. Safe to run again:
# it installs only what is missing. The Debian packages need root or sudo.
#
#   bash scripts/install-deps.sh          # to build tarvon and run the SQLite example
#   bash scripts/install-deps.sh --test   # also what the tests need
#
# Without --test: Python 3 with its headers and venv (python3, python3-dev,
# python3-venv), the C++ toolchain (build-essential, cmake, ninja-build,
# pkg-config, ccache), the libraries the engine links (SQLite, libpq, hiredis,
# OpenSSL, nlohmann-json, date/tz, the NATS and Kafka clients); in .venv the build backend
# scikit-build-core. No database server.
# With --test, also: GoogleTest, the PostgreSQL, Redis and NATS servers (the tests
# start their own throw-away instances; see scripts/test-services.sh), and
# pytest with pytest-xdist, and mypy (the typing tests run it on the typed example), in .venv.
#
# Build tools are pinned: CMake and Ninja are Debian 12's (3.25, 1.11; see the
# ranges in pyproject.toml), the Python ones are the versions below.
set -euo pipefail
cd "$(dirname "$0")/.."

SCIKIT_BUILD_CORE="scikit-build-core==1.2.0"
PYTEST="pytest==9.0.3"
MYPY="mypy==2.4.1"
# Runs the Python tests on one process per core (scripts/test.sh: pytest -n auto).
PYTEST_XDIST="pytest-xdist==3.9.0"

DEBS=(python3 python3-dev python3-venv build-essential cmake ninja-build pkg-config ccache
      libsqlite3-dev libpq-dev libhiredis-dev libssl-dev nlohmann-json3-dev libhowardhinnant-date-dev tzdata
      libnats-dev librdkafka-dev)
DEBS+=(libcurl4-openssl-dev libidn2-dev)  # the webhook sink: libcurl over OpenSSL, IDNA for its URL hosts
PIPS=("$SCIKIT_BUILD_CORE")
case "${1:-}" in
  "") ;;
  --test)
    DEBS+=(libgtest-dev postgresql redis-server nats-server openssl strace)
    PIPS+=("$PYTEST" "$PYTEST_XDIST" "$MYPY")
    ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac

step() { echo "==> install-deps: $*"; }

missing=()
for p in "${DEBS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "install-deps: installing ${missing[*]} needs root (or sudo)" >&2; exit 1; }
    SUDO=(sudo)
  fi
  step "updating the Debian package lists"
  "${SUDO[@]}" apt-get -q update
  step "installing Debian packages: ${missing[*]}"
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q install -y --no-install-recommends "${missing[@]}"
else
  step "Debian packages already installed"
fi

# Debian's Python refuses installs outside a virtual environment (PEP 668).
if [ ! -x .venv/bin/python ]; then
  step "creating the virtual environment .venv"
  python3 -m venv .venv
fi
step "installing into .venv: ${PIPS[*]}"
.venv/bin/python -m pip install --disable-pip-version-check "${PIPS[@]}"
