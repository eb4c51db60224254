#!/usr/bin/env bash
# Fuzzes the readers of outside input with libFuzzer, each target for a time
# budget: "protocol" (the executor protocol: frames, executor and scheduler
# messages, step snapshots) and "events" (the events configuration, subject
# templates and trace context).
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     default 300 seconds, every target
#
# Builds build/fuzz/<target>_fuzzer with clang (CLANGXX, default clang++-16;
# installed from Debian when missing), seeds a working corpus from
# core/<folder>/fuzz/corpus, and runs it for the budget. When an input
# crashes a reader (or breaks one of the checks of its target) the input is
# copied into core/<folder>/fuzz/regressions, which the normal test build
# replays, and the script exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

budget=${1:-300}
case "$budget" in
  '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS] [protocol|events...]" >&2; exit 2 ;;
esac
shift || true
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(protocol events)
for t in "${targets[@]}"; do
  case "$t" in
    protocol | events) ;;
    *) echo "unknown fuzz target '$t' (protocol, events)" >&2; exit 2 ;;
  esac
done

clangxx=${CLANGXX:-clang++-16}
clangc=${CLANGC:-${clangxx/clang++/clang}}
if ! command -v "$clangxx" >/dev/null 2>&1; then
  pkgs=(clang-16 libclang-rt-16-dev)
  apt-get install -y -q "${pkgs[@]}" >/dev/null 2>&1 || { apt-get update -q >/dev/null && apt-get install -y -q "${pkgs[@]}" >/dev/null; }
fi

out=build/fuzz
cmake -S . -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_C_COMPILER="$clangc" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVON_FUZZ=ON -DTARVON_BUILD_TESTS=OFF >/dev/null
cmake --build "$out" --target "${targets[@]/%/_fuzzer}" -j"${FUZZ_BUILD_JOBS:-3}"

failed=0
for t in "${targets[@]}"; do
  case "$t" in
    protocol) src=core/worker/fuzz dict=core/worker/fuzz/protocol.dict ;;
    events) src=core/events/fuzz dict=core/events/fuzz/events.dict ;;
  esac
  work="$out/$t"
  mkdir -p "$work/corpus" "$work/artifacts"
  rm -f "$work"/artifacts/*
  # New inputs go to the first folder; the kept seeds are only read.
  set +e
  "$out/${t}_fuzzer" -max_total_time="$budget" -max_len=8192 -timeout=30 -rss_limit_mb=4096 \
    -dict="$dict" -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$src/corpus" \
    >"$work/last-run.log" 2>&1
  status=$?
  set -e
  grep -E '^(#[0-9]+ *(INITED|DONE)|==[0-9]+==|stat::|SUMMARY|Test unit written)' "$work/last-run.log" || true

  shopt -s nullglob
  found=("$work"/artifacts/*)
  shopt -u nullglob
  for f in "${found[@]}"; do
    cp "$f" "$src/regressions/"
    echo "kept $(basename "$f") in $src/regressions" >&2
  done
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/last-run.log" | tail -1)
  echo "fuzz $t: ${executed:-0} executions in ${budget}s, exit status $status, ${#found[@]} crashing input(s)"
  if [ "$status" -ne 0 ] || [ "${#found[@]}" -ne 0 ]; then failed=1; fi
done
exit "$failed"
