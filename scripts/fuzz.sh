#!/usr/bin/env bash
# Fuzzes the readers of the executor protocol (frames, executor and
# scheduler messages, step snapshots) with libFuzzer for a time budget.
#
#   scripts/fuzz.sh [SECONDS]     default 300
#
# Builds build/fuzz/protocol_fuzzer with clang (CLANGXX, default clang++-16;
# installed from Debian when missing), seeds a working corpus from
# core/worker/fuzz/corpus, and runs for the budget. When an input crashes a
# reader (or makes it disagree with its writer) the input is copied into
# core/worker/fuzz/regressions, which the normal test build replays, and the
# script exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

budget=${1:-300}
case "$budget" in
  '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2 ;;
esac

clangxx=${CLANGXX:-clang++-16}
clangc=${CLANGC:-${clangxx/clang++/clang}}
if ! command -v "$clangxx" >/dev/null 2>&1; then
  pkgs=(clang-16 libclang-rt-16-dev)
  apt-get install -y -q "${pkgs[@]}" >/dev/null 2>&1 || { apt-get update -q >/dev/null && apt-get install -y -q "${pkgs[@]}" >/dev/null; }
fi

out=build/fuzz
cmake -S . -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_C_COMPILER="$clangc" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVON_FUZZ=ON -DTARVON_BUILD_TESTS=OFF >/dev/null
cmake --build "$out" --target protocol_fuzzer -j"${FUZZ_BUILD_JOBS:-3}"

mkdir -p "$out/corpus" "$out/artifacts"
rm -f "$out"/artifacts/*
# New inputs go to the first folder; the kept seeds are only read.
set +e
"$out/protocol_fuzzer" -max_total_time="$budget" -max_len=8192 -timeout=30 -rss_limit_mb=4096 \
  -dict=core/worker/fuzz/protocol.dict -print_final_stats=1 -artifact_prefix="$out/artifacts/" "$out/corpus" core/worker/fuzz/corpus \
  >"$out/last-run.log" 2>&1
status=$?
set -e
grep -E '^(#[0-9]+ *(INITED|DONE)|==[0-9]+==|stat::|SUMMARY|Test unit written)' "$out/last-run.log" || true

shopt -s nullglob
found=("$out"/artifacts/*)
for f in "${found[@]}"; do
  cp "$f" core/worker/fuzz/regressions/
  echo "kept $(basename "$f") in core/worker/fuzz/regressions" >&2
done
executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/last-run.log" | tail -1)
echo "fuzz: ${executed:-0} executions in ${budget}s, exit status $status, ${#found[@]} crashing input(s)"
[ "$status" -eq 0 ] && [ "${#found[@]}" -eq 0 ]
