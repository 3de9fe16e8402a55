#!/bin/sh
# The cost of the per-sweep trace and of a checkpoint. Builds quorvel, quorvel-sim and
# bench_checkpoint (in build-bench, or $BUILD_DIR), then:
#  - the trace: whole runs of case a (1000 x 10,000 SNPs, K = 5; BURNIN 20, NUMREPS 40, so a
#    third of the sweeps is burn-in as with the defaults) with TRACE 0 and 1, on 1 thread and
#    on every core, best of three each, in alternation; the size of the trace per 10,000 sweeps;
#  - a checkpoint of the size of s2's (120,000 SNPs, K = 3; only 100 individuals, whose terms
#    are 0.6 MB of s2's 15 MB): written five times and read back, on 1 thread.
# Usage: bench/checkpoint.sh [THREADS] (default 0: every core)
set -eu
. "$(dirname "$0")/cases.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target quorvel quorvel-sim bench_checkpoint -j 8 >/dev/null
many=${1:-0}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
bench_machine
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
bench_gen a "$tmp/a"
# compare DIR THREADS: the best wall times of three runs without and with the trace, in turn.
compare() {
  python3 - "$build/bin/quorvel" "$@" <<'PY'
import subprocess, sys, time
binary, folder, threads = sys.argv[1:4]
best = {}
for _ in range(3):
    for trace in ([], ["--trace"]):
        t0 = time.time()
        subprocess.run([binary, "-R", "40", "-t", threads] + trace, cwd=folder,
                       stdout=subprocess.DEVNULL, check=True)
        best[bool(trace)] = min(best.get(bool(trace), 1e9), time.time() - t0)
print("%-8s %9.2fs %9.2fs %7.1f%%" % (threads, best[False], best[True], (best[True] / best[False] - 1) * 100))
PY
}
printf '#define BURNIN 20\n#define UPDATEFREQ 1000\n' >>"$tmp/a/extraparams"
printf '%-8s %10s %10s %8s\n' threads "TRACE 0" "TRACE 1" cost
for t in 1 "$many"; do compare "$tmp/a" "$t"; done
rows=$(($(wc -l <"$tmp/a/results_trace.tsv") - 1))
echo "trace: $(wc -c <"$tmp/a/results_trace.tsv") bytes for $rows sweeps," \
  "$(($(wc -c <"$tmp/a/results_trace.tsv") * 10 / rows)) kB per 10,000 sweeps"
"$build/bin/quorvel-sim" -o "$tmp/ck" --inds 100 --loci 120000 --snp --k 3 >/dev/null
"$build/bin/bench_checkpoint" "$tmp/ck"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
