#!/bin/sh
# Runs the bundled example for K = 1..3 with two seeded replicates each, in the agreed
# layout RUNS/K<K>/rep<R>/, then summarises them and checks the tables and files.
set -eu
. "$(dirname "$0")/runs_lib.sh"

for k in 1 2 3; do
  for r in 1 2; do
    new_run $k $r $((1000 + 10 * k + r))
    setkey "$d/extraparams" UPDATEFREQ 20
    (cd "$d" && "$quorvel" >run.log)
  done
done

"$bin" "$tmp/runs" -o "$tmp/out"
out=$tmp/out
[ "$(wc -l <"$out/runs.tsv")" -eq 7 ] || fail "runs.tsv should have 6 runs"
[ "$(wc -l <"$out/k.tsv")" -eq 4 ] || fail "k.tsv should have K = 1, 2, 3"
# Every run carries its own seed and an ln P(D) estimate.
awk -F'\t' 'NR > 1 { if ($3 != 1000 + 10 * $1 + $2 || $4 == "NA") exit 1 }' "$out/runs.tsv" ||
  fail "seeds or ln P(D) wrong in runs.tsv"
# Delta K is defined at K = 2 only (1 and 3 are the ends of the range).
awk -F'\t' 'NR > 1 { d = ($1 == 2) != ($7 == "NA"); if (!d) exit 1 }' "$out/k.tsv" || fail "delta K column"
n=$(grep -c . "$tmp/runs/K1/rep1/results_q")
for k in 1 2 3; do
  f=$out/q_aligned_K$k.tsv
  [ "$(wc -l <"$f")" -eq $((n + 1)) ] || fail "$f should have $n individuals"
  # Each row of mean Q sums to 1 (to the rounding of the _q files).
  awk -F'\t' -v k=$k 'NR > 1 { s = 0; for (c = 4; c < 4 + k; c++) s += $c; if (s < 0.995 || s > 1.005) exit 1 }' "$f" ||
    fail "rows of $f do not sum to 1"
  for ext in svg png pdf; do
    [ -s "$out/plots/barplot_K$k.$ext" ] || fail "barplot_K$k.$ext missing"
    [ -s "$out/plots/trace_K$k.$ext" ] || fail "trace_K$k.$ext missing"
  done
done
for k in 1 2 3; do
  # Every replicate aligned, with the columns of the mean table; every mode has a table.
  for r in 1 2; do
    head -1 "$out/q_rep_K${k}_r$r.tsv" | grep -q "^index	label	pop	cluster1" || fail "q_rep_K${k}_r$r.tsv"
  done
  modes=$(awk -F'\t' -v k=$k '$1 == k { print $11 }' "$out/k.tsv")
  [ -f "$out/q_aligned_K${k}_mode$modes.tsv" ] || fail "no table of mode $modes at K = $k"
  [ "$(wc -l <"$out/pop_q_K$k.tsv")" -eq 4 ] || fail "pop_q_K$k.tsv should have the 3 populations"
done
[ -s "$out/plots/barplot_all.pdf" ] || fail "barplot_all.pdf missing"
[ "$(grep -c '<svg' "$out/report.html")" -ge 7 ] || fail "report without the plots"
grep -q 'end of burn-in' "$out/plots/trace_K2.svg" || fail "trace without the burn-in mark"
echo "example runs summarised"
