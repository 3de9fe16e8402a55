#!/usr/bin/env bash
# fuzz/run.sh [SECONDS]
# Builds the fuzz targets with clang (in $FUZZ_BUILD_DIR, default build-fuzz) and runs
# the three in parallel for SECONDS each (default 60) from a scratch copy of the seed
# corpus. Prints runs and executions per second per target; fails when a target
# reports a crash, a leak, a sanitizer error or an input running over 10 s, and keeps
# that input in $FUZZ_BUILD_DIR/fuzz-out/ (crash-*, leak-*, timeout-*).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DQUORVEL_FUZZ=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fuzz_params fuzz_data fuzz_run -j "$(nproc)" >/dev/null
out=$(cd "$build" && pwd)/fuzz-out
rm -rf "$out"
mkdir -p "$out"
targets=(params data run)
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/$t"
  "$build/bin/fuzz_$t" -dict=fuzz/quorvel.dict -max_total_time="$secs" -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$out/" "$out/$t" fuzz/corpus > "$out/$t.log" 2>&1 &
  pids+=($!)
done
fail=0
for p in "${pids[@]}"; do wait "$p" || fail=1; done
for t in "${targets[@]}"; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/$t.log")
  echo "fuzz_$t: ${runs:-?} runs, ${rate:-?} executions per second"
done
if [ "$fail" -ne 0 ]; then
  grep -h -B2 -A25 "ERROR:" "$out"/*.log | head -80
  echo "fuzzing found a fault; the inputs are in $out"
  exit 1
fi
