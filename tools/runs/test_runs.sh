#!/usr/bin/env bash
# quorvel-runs end to end on the bundled example: K 1..3 x 2 replicates on 2 cores with short
# chains. Checks the run directories, that replicates differ, that a run folder's run.sh
# repeats its run, that a rerun does nothing, and that a run whose results are gone is redone
# alone and comes out the same, also one chunk of a projection in chunks.
# Usage: test_runs.sh BIN_DIR EXAMPLE_DIR; exits 77 (skip) while quorvel or the example is missing.
set -euo pipefail
bin=$1 example=$2

skip() { echo "SKIP: $*"; exit 77; }
[ -x "$bin/quorvel" ] || skip "$bin/quorvel is not built"
for f in mainparams extraparams data.txt; do
  [ -f "$example/$f" ] || skip "the example has no $f"
done
command -v snakemake >/dev/null || skip "snakemake is not installed"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
runs=$tmp/runs
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

runs_cmd() {
  if ! "$bin/quorvel-runs" "$example" -o "$runs" --k 1-3 --reps 2 --cores 2 \
      --burnin 50 --numreps 100 --set UPDATEFREQ=50 >"$tmp/out" 2>&1; then
    cat "$tmp/out"
    echo "FAIL: quorvel-runs exited with an error"
    exit 1
  fi
}

# Time stamps of every file of the runs, snakemake's own bookkeeping and log aside.
stamps() {
  (cd "$runs" && find . -path ./.snakemake -prune -o -name snakemake.log -prune -o -type f -printf '%T@ %p\n' |
     sort -k2)
}
# A results file without its closing parameter listing, which may name the seed.
body() { sed '/^Values of parameters used/,$d' "$1"; }

runs_cmd
for k in 1 2 3; do
  for r in 1 2; do
    d=$runs/K$k/rep$r
    for f in results_f results_q results_trace.tsv results.ckpt run.log; do
      [ -s "$d/$f" ] || fail "K$k/rep$r has no $f"
    done
    [ -s "$d/results_f" ] || continue
    grep -q "^ *$k populations assumed" "$d/results_f" || fail "K$k/rep$r did not run with MAXPOPS $k"
    grep -q "^ *50 Burn-in period" "$d/results_f" || fail "K$k/rep$r did not run with BURNIN 50"
    line=$(tail -n 1 "$d/run.sh")
    [ "$line" = "$bin/quorvel -i ../../data.txt -o results -K $k -D $((1000 * k + r)) --checkpoint 2 --trace \"\$@\" > run.log" ] ||
      fail "K$k/rep$r ran '$line'"
  done
  if [ -s "$runs/K$k/rep1/results_f" ] && [ -s "$runs/K$k/rep2/results_f" ] &&
     cmp -s <(body "$runs/K$k/rep1/results_f") <(body "$runs/K$k/rep2/results_f"); then
    fail "the two replicates of K$k have the same results"
  fi
done
[ -L "$runs/data.txt" ] && cmp -s "$runs/data.txt" "$example/data.txt" ||
  fail "the runs do not share a link to the data file"
[ "$failures" -eq 0 ] || { cat "$tmp/out"; exit 1; }

# A run folder repeats its run by hand, from anywhere, with the same bytes.
for f in results_f results_q run.log; do cp -p "$runs/K3/rep2/$f" "$tmp/$f"; done
(cd "$tmp" && bash "$runs/K3/rep2/run.sh") || fail "run.sh of K3/rep2 failed"
for f in results_f results_q run.log; do
  cmp -s "$runs/K3/rep2/$f" "$tmp/$f" || fail "K3/rep2/run.sh wrote another $f"
  touch -r "$tmp/$f" "$runs/K3/rep2/$f"  # as it was, for the rerun below
done

# Rerun: nothing to do, nothing touched.
stamps >"$tmp/before"
runs_cmd
grep -q "all 6 runs done (0 of them in this start)" "$tmp/out" || fail "the rerun did not report nothing done"
stamps >"$tmp/after"
cmp -s "$tmp/before" "$tmp/after" || fail "the rerun touched files: $(diff "$tmp/before" "$tmp/after" | head -n 4)"

# Resume: only the run whose results were removed is redone, with the same results: it goes on
# from the checkpoint its end left.
cp "$runs/K2/rep1/results_f" "$tmp/K2rep1"
rm "$runs/K2/rep1/results_f"
runs_cmd
cmp -s "$tmp/K2rep1" "$runs/K2/rep1/results_f" || fail "the redone K2/rep1 differs from the first"
grep -q "^Resuming at sweep 150$" "$runs/K2/rep1/run.log" ||
  fail "the redone K2/rep1 did not go on from its checkpoint"
stamps | grep -v -e ' ./K2/rep1/' -e ' ./summary' >"$tmp/after"
grep -v -e ' ./K2/rep1/' -e ' ./summary' "$tmp/before" | cmp -s - "$tmp/after" ||
  fail "redoing K2/rep1 touched other runs"

# Other settings: every run starts afresh, its checkpoint refused and replaced.
"$bin/quorvel-runs" "$example" -o "$runs" --k 1-3 --reps 2 --cores 2 --burnin 60 --numreps 100 \
  --set UPDATEFREQ=50 >"$tmp/out" 2>&1 || fail "the start with another burn-in failed"
for k in 1 2 3; do
  for r in 1 2; do
    d=$runs/K$k/rep$r
    grep -q "^ *60 Burn-in period" "$d/results_f" && ! grep -q "Resuming" "$d/run.log" ||
      fail "K$k/rep$r did not start afresh with the new burn-in"
  done
done
grep -q "Cannot resume from results.ckpt: it was made with BURNIN 50, and this run has BURNIN 60" "$runs/snakemake.log" ||
  fail "the refused checkpoints were not reported in the workflow's log"

# A checkpoint that another quorvel process holds (its lock taken here as that process would
# hold it) is left alone: the run fails with the message, the checkpoint stays.
rm "$runs/K2/rep1/results_f"
cp "$runs/K2/rep1/results.ckpt" "$tmp/held.ckpt"
python3 -c 'import fcntl, sys, time; f = open(sys.argv[1]); fcntl.flock(f, fcntl.LOCK_EX); time.sleep(60)' \
  "$runs/K2/rep1/results.ckpt" &
holder=$!
sleep 0.5
"$bin/quorvel-runs" "$example" -o "$runs" --k 1-3 --reps 2 --cores 2 --burnin 60 --numreps 100 \
  --set UPDATEFREQ=50 >"$tmp/out" 2>&1 && fail "a run whose checkpoint another process holds did not fail"
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
cmp -s "$tmp/held.ckpt" "$runs/K2/rep1/results.ckpt" || fail "the held checkpoint was removed or changed"
grep -q "another quorvel process is running from it" "$runs/snakemake.log" ||
  fail "the held checkpoint was not reported in the workflow's log"

# A projection in chunks: the example's first 40 individuals make the panel, the last 20 are
# projected in chunks of 8. A replicate stopped while a chunk ran is finished by redoing that
# chunk alone, from its checkpoint, and the join gives the same bytes; nothing else is touched.
proj=$tmp/proj
names=$(seq -f 'loc%g' 1 12 | tr '\n' ' ')
for part in ref:40:1,80p study:20:81,120p; do
  IFS=: read -r name n rows <<<"$part"
  mkdir -p "$proj/$name"
  sed "s/^#define NUMINDS .*/#define NUMINDS $n/" "$example/mainparams" >"$proj/$name/mainparams"
  printf '#define RANDOMIZE 0\n#define LOCUSNAMES 1\n#define UPDATEFREQ 50\n' >"$proj/$name/extraparams"
  { echo "$names"; sed -n "$rows" "$example/data.txt"; } >"$proj/$name/data.txt"
done
(cd "$proj/ref" && "$bin/quorvel" --print-means -R 200 -D 3 >/dev/null) || fail "the panel's run failed"
chunked() {
  "$bin/quorvel-runs" "$proj/study" -o "$proj/runs" --project "$proj/ref/results_meanp.tsv" --chunk 8 \
    --reps 2 --cores 2 --burnin 50 --numreps 100 --no-summary >"$tmp/out" 2>&1 ||
    fail "the projection in chunks failed: $(tail -n 5 "$tmp/out")"
}
chunked
joined=$proj/runs/K3/rep2
for f in results_f results_q results_trace.tsv chunks.tsv; do cp "$joined/$f" "$tmp/joined_$f"; done
rm "$joined/chunks/2/results_f" "$joined/results_f"  # as if stopped while chunk 2 ran
others() { (cd "$proj/runs" && find K3 -path K3/rep2/chunks/2 -prune -o -path K3/rep2/results_f -prune -o \
  -path K3/rep2/results_q -prune -o -path K3/rep2/results_trace.tsv -prune -o -path K3/rep2/chunks.tsv -prune -o \
  -type f -printf '%T@ %p\n' | sort -k2); }
others >"$tmp/before"
chunked
grep -q "^Resuming at sweep 150$" "$joined/chunks/2/run.log" || fail "the redone chunk did not go on from its checkpoint"
grep -q "K=3 rep=2 chunk=2 seed=1003002 finished" "$tmp/out" || fail "the redone chunk was not reported: $(cat "$tmp/out")"
for f in results_f results_q results_trace.tsv chunks.tsv; do
  cmp -s "$joined/$f" "$tmp/joined_$f" || fail "the join after the redone chunk wrote another $f"
done
others | cmp -s "$tmp/before" - || fail "redoing one chunk touched other runs: $(others | diff "$tmp/before" - | head -n 4)"

[ "$failures" -eq 0 ] || { cat "$tmp/out"; exit 1; }
echo "runs workflow: all checks passed"
