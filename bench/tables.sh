#!/bin/sh
# The commands behind the tables of the manual's benchmarks page (docs/benchmarks.md), one per table:
#   bench/tables.sh cores      one core: ms per sweep against the kernel, every case
#   bench/tables.sh threads    ms per sweep on 1, 2, 4, 8 and 15 threads (a, c_k2, c_n2000, s1),
#                              with COMPUTEPROB 1, COMPUTEPROB 0 and UPDATEFREQ 1
#   bench/tables.sh scale      s1 and s2: the whole run on 1, 8 and 15 threads, peak memory, CPU
#   bench/tables.sh microsat   peak memory of a case of microsatellites (8 alleles) on 1 and 15
#   bench/tables.sh oversub    the bundled example on one CPU with -t 1, 4 and 1000
#   bench/tables.sh setup      2,000 x 50,000 SNPs on one thread: reading, set-up and writing
#                              against one sweep
#   bench/tables.sh choose     THREADS 0 against the fixed counts: ms per sweep of a and c_k2
#                              (100 sweeps) and s1 (40), the whole run of the bundled example
#   bench/tables.sh serial [REV]  the gamma draws of a sweep of case a (bench_gamma --case) and
#                              the frequency and ancestry updates on 15 threads, this tree's
#                              against those of revision REV (default 2a7c913), built beside it
# Every measurement runs three times and the best run is shown (the least time of its figures;
# every speed-up is against the one-thread figure of that same run), with the load average
# before and after. The cases are generated into $BUILD_DIR/tables (build-bench by default)
# and removed at the end; s2 needs 4.8 GB of disk and about 1 GB of memory.
set -eu
. "$(dirname "$0")/cases.sh"
what=${1:-}
case "$what" in cores | threads | scale | microsat | oversub | choose | serial | setup) ;; *)
  echo "usage: bench/tables.sh cores|threads|scale|microsat|oversub|choose|serial [REV]|setup" >&2
  exit 2 ;;
esac
bench_build
cmake --build "$build" --target quorvel -j 8 >/dev/null
data=$build/tables
mkdir -p "$data"
trap 'rm -rf "$data"' EXIT
bench_machine
echo "load before: $(uptime)"

# gen NAME [CASE] [KEY=VALUE...]: case CASE (default NAME) in $data/NAME, the keys added.
gen() {
  name=$1 from=${2:-$1}
  shift $(($# < 2 ? $# : 2))
  [ -d "$data/$from" ] || bench_gen "$from" "$data/$from"
  if [ "$name" != "$from" ]; then
    mkdir -p "$data/$name"
    ln -sf "$data/$from/data.txt" "$data/$name/data.txt"
    cp "$data/$from/mainparams" "$data/$name/"
    cp "$data/$from/extraparams" "$data/$name/"
    for kv in "$@"; do echo "#define ${kv%%=*} ${kv#*=}" >>"$data/$name/extraparams"; done
  fi
}

# best3 COLUMN CMD...: runs CMD three times and prints the output whose rows of figures (lines
# that start with a case name and a number) have the least sum of column COLUMN (the sweep ms).
best3() {
  col=$1
  shift
  for i in 1 2 3; do "$@" >"$data/run$i.txt"; done
  best=$(for i in 1 2 3; do
    awk -v i="$i" -v c="$col" '$2 ~ /^[0-9]+$/ && NF > 6 {s += $c} END {printf "%s %f\n", i, s}' \
      "$data/run$i.txt"
  done | sort -k2 -g | head -1 | cut -d' ' -f1)
  cat "$data/run$best.txt"
}

case "$what" in
cores)
  for c in $CASES; do gen "$c"; done
  set --
  for c in $CASES; do set -- "$@" "$c=$data/$c"; done
  best3 7 "$build/bin/bench_sweep" "$@"
  ;;
threads)
  for c in a c_k2 c_n2000 s1; do gen "$c"; done
  gen a_prob0 a COMPUTEPROB=0
  gen a_freq1 a UPDATEFREQ=1
  gen s1_freq1 s1 UPDATEFREQ=1
  for c in a a_prob0 a_freq1 c_k2 c_n2000; do
    best3 3 "$build/bin/bench_sweep" --threads 1,2,4,8,15 "$c=$data/$c"
  done
  for c in s1 s1_freq1; do
    best3 3 "$build/bin/bench_sweep" --warmup 2 --sweeps 3 --threads 1,2,4,8,15 "$c=$data/$c"
  done
  ;;
scale)
  for c in s1 s2; do
    gen "$c"
    best3 3 "$build/bin/bench_sweep" --warmup 2 --sweeps 2 --threads 1,8,15 "$c=$data/$c"
    rm -rf "${data:?}/$c"
  done
  ;;
microsat)
  mkdir -p "$data/msat"
  "$build/bin/quorvel-sim" -o "$data/msat" --inds 10000 --loci 10000 --alleles 8 --k 3 >/dev/null
  best3 3 "$build/bin/bench_sweep" --warmup 2 --sweeps 2 --threads 1,15 "msat=$data/msat"
  ;;
setup)
  gen mid
  best3 3 "$build/bin/bench_sweep" --warmup 1 --sweeps 3 --threads 1 "mid=$data/mid"
  ;;
choose)
  for c in a c_k2 s1; do gen "$c"; done
  for c in a c_k2; do
    best3 3 "$build/bin/bench_sweep" --sweeps 100 --threads 1,2,4,8,15,0 "$c=$data/$c"
  done
  best3 3 "$build/bin/bench_sweep" --warmup 4 --sweeps 36 --threads 2,4,8,15,0 "s1=$data/s1"
  ex=$root/examples/small
  for t in 1 2 4 8 15 0; do
    best=
    for i in 1 2 3; do
      rm -rf "$data/ex" && cp -r "$ex" "$data/ex"
      (cd "$data/ex" && /usr/bin/time -f %e -o "$data/time" "$build/bin/quorvel" -t "$t" >/dev/null 2>&1)
      s=$(cat "$data/time")
      best=$(printf '%s\n%s\n' "$best" "$s" | grep . | sort -g | head -1)
    done
    echo "bundled example, quorvel -t $t: $best s"
  done
  ;;
serial)
  rev=${2:-2a7c913}
  gen a
  old=$data/old
  mkdir -p "$old"
  git -C "$root" archive "$rev" | tar -x -C "$old"
  cmake -S "$old" -B "$old/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$old/build" --target bench_sweep -j 4 >/dev/null
  cmake --build "$build" --target bench_gamma -j 4 >/dev/null
  "$build/bin/bench_gamma" --case "$data/a"
  for i in 1 2 3; do
    for b in "$old/build" "$build"; do
      printf '%s: ' "$([ "$b" = "$build" ] && echo this tree || echo "$rev")"
      "$b/bin/bench_sweep" --split --threads 15 "a=$data/a" | awk '/steps/ {print $2, $3, $4, $5}'
    done
  done
  ;;
oversub)
  ex=$root/examples/small
  for t in 1 4 1000; do
    best=
    for i in 1 2 3; do
      rm -rf "$data/ex" && cp -r "$ex" "$data/ex"
      (cd "$data/ex" && /usr/bin/time -f %e -o "$data/time" taskset -c 0 "$build/bin/quorvel" -t "$t" >/dev/null 2>&1)
      s=$(cat "$data/time")
      best=$(printf '%s\n%s\n' "$best" "$s" | grep . | sort -g | head -1)
    done
    echo "taskset -c 0 quorvel -t $t: $best s"
  done
  ;;
esac
echo "load after: $(uptime)"
