#!/usr/bin/env bash
# Rebuilds quorvel-sim and regenerates the bundled example examples/small.
# Usage: examples/make_small.sh [OUTDIR]   (default examples/small; SIM=path/to/quorvel-sim
# uses that binary instead of building one in BUILD_DIR, default build/)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:-$here/small}
if [ -z "${SIM:-}" ]; then
  build=${BUILD_DIR:-$root/build}
  cmake -S "$root" -B "$build" >/dev/null
  cmake --build "$build" --target quorvel-sim -j "$(nproc)"
  SIM=$build/bin/quorvel-sim
fi
# 3 populations of 20, 12 microsatellite-like loci with 6 alleles, moderate drift, no admixture,
# about 1% missing entries; 3000 sweeps keep a run well under two seconds.
"$SIM" -o "$out" --inds 60 --loci 12 --k 3 --alleles 6 --fst 0.2 --alpha 0 --missing 0.01 \
  --seed 2024 --burnin 1000 --numreps 2000 --set UPDATEFREQ=500
