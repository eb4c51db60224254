#!/usr/bin/env bash
# Installs what building and testing tarvon needs: the Debian libraries and
# servers, and the Python build and test packages. Safe to run again.
set -euo pipefail

DEBS=(build-essential cmake ninja-build pkg-config ccache
      libsqlite3-dev libpq-dev libhiredis-dev libssl-dev nlohmann-json3-dev
      libhowardhinnant-date-dev tzdata libgtest-dev postgresql redis-server)

missing=()
for p in "${DEBS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python3 -m pip install -q --disable-pip-version-check "scikit-build-core>=0.9" "cmake>=3.24" ninja pytest cloudpickle
