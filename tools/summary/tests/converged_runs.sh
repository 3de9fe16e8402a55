#!/bin/sh
# Real traced runs of the bundled example (its 1000 + 2000 sweeps), K 1 to 3 with four
# replicates each, of which one replicate of K = 2 has no burn-in and only 40 sweeps: exactly
# that run is flagged as not converged, named on standard error and in the report, and left
# out of the mean ln P(D) and delta K of its K; the other runs are kept.
# Arguments: the summary binary, quorvel and the example folder.
set -eu
. "$(dirname "$0")/runs_lib.sh"
for k in 1 2 3; do
  for r in 1 2 3 4; do
    new_run $k $r $((3000 + 10 * k + r))
    setkey "$d/mainparams" BURNIN 1000
    setkey "$d/mainparams" NUMREPS 2000
    if [ $k = 2 ] && [ $r = 3 ]; then
      setkey "$d/mainparams" BURNIN 0
      setkey "$d/mainparams" NUMREPS 40
    fi
    (cd "$d" && "$quorvel" --trace >run.log) || fail "quorvel --trace, K = $k rep $r"
  done
done
# Without mixing moves alpha moves slowly: over the example's 2000 sweeps its bulk ESS is 4 to
# 30 at K = 2 and 3, which the default --min-ess 100 flags in every run; 3 judges the runs by
# what this test is about, the run without burn-in (a bulk ESS of lnlike of 2).
"$bin" "$tmp/runs" -o "$tmp/out" --min-ess 3 >"$tmp/stdout" 2>"$tmp/err" || fail "the summary: $(cat "$tmp/err")"
flagged=$(grep -c "not converged, left out" "$tmp/err" || true)
[ "$flagged" = 1 ] || fail "expected one run flagged, got $flagged: $(cat "$tmp/err")"
grep -q "not converged, left out: K2/rep3/results_f: " "$tmp/err" || fail "K2/rep3 not flagged: $(cat "$tmp/err")"
# diagnostics.tsv: every run judged, only K2/rep3 not converged.
awk -F'\t' 'NR == 1 { for (i = 1; i <= NF; i++) c[$i] = i; next }
  { key = $c["K"] "/" $c["rep"]; want = key == "2/3" ? 0 : 1
    if ($c["converged"] != want) { print "run K" $c["K"] " rep " $c["rep"] ": converged " $c["converged"]; bad = 1 } }
  END { if (NR != 13) { print NR - 1 " rows"; bad = 1 } exit bad }' "$tmp/out/diagnostics.tsv" ||
  fail "diagnostics.tsv"
# k.tsv: K = 2 keeps three runs in its mean ln P(D), the others four.
awk -F'\t' 'NR == 1 { for (i = 1; i <= NF; i++) c[$i] = i; next }
  { want = $c["K"] == 2 ? 3 : 4
    if ($c["converged_runs"] != want) { print "K " $c["K"] ": converged_runs " $c["converged_runs"]; bad = 1 } }
  END { exit bad }' "$tmp/out/k.tsv" || fail "k.tsv"
# The mean ln P(D) of K = 2 is that of the three converged runs, as runs.tsv gives them.
mean=$(awk -F'\t' 'NR == 1 { for (i = 1; i <= NF; i++) c[$i] = i; next }
  $c["K"] == 2 && $c["rep"] != 3 { s += $c["lnpd"]; n++ } END { printf "%.1f", s / n }' "$tmp/out/runs.tsv")
got=$(awk -F'\t' 'NR == 1 { for (i = 1; i <= NF; i++) c[$i] = i; next } $c["K"] == 2 { printf "%.1f", $c["mean_lnpd"] }' "$tmp/out/k.tsv")
[ "$mean" = "$got" ] || fail "mean ln P(D) of K = 2 is $got, not $mean of the converged runs"
grep -q "Did the runs converge?" "$tmp/out/report.html" || fail "no convergence section in the report"
grep -q "K2/rep3" "$tmp/out/report.html" || fail "the report does not name K2/rep3"
echo "converged runs: K2/rep3 flagged and left out, the other 11 kept"
