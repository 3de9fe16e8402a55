# The benchmark cases and the helpers that build the tools and generate a case's data set.
# Sourced by run.sh and profile.sh; BUILD_DIR (default build-bench in the repository)
# is where they build, CASES (default all) which cases run.sh runs.
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
snp="--inds 1000 --loci 10000 --snp --k 5"
CASES=${CASES:-"a b c_k2 c_k10 c_n500 c_n2000 d e f"}
# By name only: mid, 2000 x 50,000 SNPs (the run around the sweeps, bench/tables.sh setup);
# at scale (CASES="s1 s2"): 2000 x 100,000 SNPs (0.8 GB of data) and
# 10,000 x 120,000 SNPs (4.8 GB of data, about 6 GB of memory), K = 3, 2 + 2 sweeps.

# quorvel-sim options of a case: data set and parameter settings.
case_args() {
  case "$1" in
    a) echo "$snp" ;;
    b) echo "--inds 500 --loci 100 --alleles 20 --k 4" ;;
    c_k2) echo "$snp --maxpops 2" ;;
    c_k10) echo "$snp --maxpops 10" ;;
    c_n500) echo "--inds 500 --loci 10000 --snp --k 5" ;;
    c_n2000) echo "--inds 2000 --loci 10000 --snp --k 5" ;;
    d) echo "$snp --set FREQSCORR=1 --set ANCESTDIST=1 --set COMPUTEPROB=1" ;;
    e) echo "$snp --set NOADMIX=1 --set NOADMBURN=0" ;;
    f) echo "$snp --fmodel 0.02-0.1 --alpha 0.5 --set DRIFT=1" ;;
    mid) echo "--inds 2000 --loci 50000 --snp --k 3 --alpha 0.5" ;;
    s1) echo "--inds 2000 --loci 100000 --snp --k 3 --alpha 0.5" ;;
    s2) echo "--inds 10000 --loci 120000 --snp --k 3 --alpha 0.5 --set UPDATEFREQ=1" ;;
    *) return 1 ;;
  esac
}

bench_build() {
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target bench_sweep quorvel-sim -j 8 >/dev/null
}

# bench_gen CASE DIR: the case's data set and parameter files in DIR.
bench_gen() {
  # shellcheck disable=SC2046  # the options are meant to split
  "$build/bin/quorvel-sim" -o "$2" $(case_args "$1") >/dev/null
}

bench_machine() {
  grep -m1 'model name' /proc/cpuinfo 2>/dev/null | sed 's/.*: /machine: /' || true
}
