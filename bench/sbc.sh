#!/bin/sh
# Simulation-based calibration, the long version: every configuration below with MIXING 0 and
# 1, more replications and draws than the tests take. Prints the chi-square figures of every
# statistic and configuration, then one line per run (PASS when no p-value falls below 0.001).
# Usage: bench/sbc.sh [name ...]   (the names of the configurations to run; default all)
# Settings: REPS (200), DRAWS (19), BINS (10), BURNIN0 and THIN0, the sweeps before the first
# draw and between two draws without the key (20000, 5000), BURNIN1 and THIN1 with it (5000,
# 1250), JOBS (worker processes of a run, 6), MIXINGS ("0 1"), BUILD_DIR (build-bench).
set -eu
. "$(dirname "$0")/cases.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target sbc -j 6 >/dev/null
reps=${REPS:-200} draws=${DRAWS:-19} bins=${BINS:-10} jobs=${JOBS:-6} mixings=${MIXINGS:-"0 1"}
burnin0=${BURNIN0:-20000} thin0=${THIN0:-5000} burnin1=${BURNIN1:-5000} thin1=${THIN1:-1250}

# A configuration's harness options, by name.
sbc_args() {
  case "$1" in
    default_k2) echo "--model default --k 2 --loci 20" ;;
    default_k3) echo "--model default --k 3 --loci 20" ;;
    gamma_k2) echo "--model default --k 2 --loci 20 --alpha-prior gamma" ;;
    gamma_k3) echo "--model default --k 3 --loci 20 --alpha-prior gamma" ;;
    freqscorr_k2) echo "--model freqscorr --k 2 --loci 20" ;;
    freqscorr_k3) echo "--model freqscorr --k 3 --loci 20 --alpha-prior gamma" ;;
    drift_k2) echo "--model drift --k 2 --loci 20 --driftmean 0.1 --driftsd 0.05" ;;
    drift_k3) echo "--model drift --k 3 --loci 20 --driftmean 0.1 --driftsd 0.05 --alpha-prior gamma" ;;
    # The program's default prior of F: mean 0.01, sd 0.05 (gamma shape 0.04).
    drift_defaultprior_k2) echo "--model drift --k 2 --loci 20" ;;
    *) return 1 ;;
  esac
}
all="default_k2 default_k3 gamma_k2 gamma_k3 freqscorr_k2 freqscorr_k3 drift_k2 drift_k3 drift_defaultprior_k2"
[ $# -gt 0 ] || set -- $all
for name in "$@"; do
  sbc_args "$name" >/dev/null || { echo "bench/sbc.sh: no configuration $name (of: $all)" >&2; exit 2; }
done

bench_machine
echo "load before: $(cat /proc/loadavg)"
summary=""
for name in "$@"; do
  for mixing in $mixings; do
    if [ "$mixing" = 0 ]; then burnin=$burnin0 thin=$thin0; else burnin=$burnin1 thin=$thin1; fi
    start=$(date +%s)
    # shellcheck disable=SC2046  # the options are meant to split
    out=$("$build/bin/sbc" $(sbc_args "$name") --mixing "$mixing" --reps "$reps" --draws "$draws" \
      --bins "$bins" --burnin "$burnin" --thin "$thin" --jobs "$jobs" --hist 2>&1) || true
    secs=$(($(date +%s) - start))
    echo "== $name mixing $mixing (${secs} s)"
    echo "$out"
    verdict=$(echo "$out" | tail -1)
    minp=$(echo "$out" | awk '$1 != "sbc" && $1 != "statistic" {
      for (i = 5; i <= NF; i++) if ($i == "ok" || $i == "FAIL") {
        if (min == "" || $(i - 1) + 0 < min + 0) { min = $(i - 1); who = $1 }
        break
      }
    } END { print (min == "" ? "-" : min " (" who ")") }')
    summary="$summary$(printf '%-24s %6s   min p %-22s %s' "$name" "$mixing" "$minp" "$verdict")
"
  done
done
echo "load after: $(cat /proc/loadavg)"
echo
printf '%-24s %6s\n' configuration mixing
printf '%s' "$summary"
