#!/bin/sh
# Runs the bundled example under the drift model for K = 2 (two replicates) and K = 3 (one F
# for all clusters, another setting), summarises each setting apart and checks drift.tsv
# against each run's summary lines.
set -eu
. "$(dirname "$0")/runs_lib.sh"

for run in 2:1:0 2:2:0 3:1:1; do
  k=${run%%:*} r=${run#*:} one=${run##*:}
  r=${r%%:*}
  new_run $k $r $((100 + 10 * k + r))
  setkey "$d/extraparams" DRIFT 1
  setkey "$d/extraparams" ONEDRIFT "$one"
  (cd "$d" && "$quorvel" >run.log)
done

# One F for all clusters is another model than one F per cluster: not summarised together.
if "$bin" "$tmp/runs" -o "$tmp/out" 2>"$tmp/err" >/dev/null; then fail "runs of ONEDRIFT 0 and 1 summarised together"; fi
grep -q "^quorvel-summary: error: the runs differ in ONEDRIFT: 0 (2 runs, e.g. K2/rep1/results_f) and 1 (1 run, K3/rep1/results_f)" \
  "$tmp/err" || fail "refusal of mixed models: $(cat "$tmp/err")"
[ ! -e "$tmp/out" ] || fail "a refused summary wrote $tmp/out"
"$bin" "$tmp/runs" -o "$tmp/out" --by-setting >/dev/null
[ "$(cat "$tmp/out/settings.tsv")" = "$(printf 'folder\truns\tONEDRIFT\nONEDRIFT=0\t2\t0\nONEDRIFT=1\t1\t1')" ] ||
  fail "settings.tsv: $(cat "$tmp/out/settings.tsv")"
for run in 2:1:0 2:2:0 3:1:1; do
  k=${run%%:*} r=${run#*:} one=${run##*:}
  r=${r%%:*}
  t=$tmp/out/ONEDRIFT=$one/drift.tsv
  [ -f "$t" ] || fail "no $t"
  want_head=$(printf 'K\trep\tmean_F\tF1\tF2')
  [ "$k" -eq 3 ] && want_head=$(printf '%s\tF3' "$want_head")
  [ "$(head -1 "$t")" = "$want_head" ] || fail "header of $t: $(head -1 "$t")"
  row=$(awk -F'\t' -v k=$k -v r=$r '$1 == k && $2 == r' "$t")
  [ -n "$row" ] || fail "no row for K$k rep$r"
  # The row's F values are the run's own, in some order.
  got=$(echo "$row" | cut -f4-$((3 + k)) | tr '\t' '\n' | sort | tr '\n' ' ')
  want=$(sed -n 's/^Mean value of F, cluster [0-9]* *= //p; s/^Mean value of F, all clusters = //p' \
    "$tmp/runs/K$k/rep$r/results_f")
  [ "$k" -eq 3 ] && want="$want $want $want"
  want=$(echo $want | tr ' ' '\n' | sort | tr '\n' ' ')
  [ "$got" = "$want" ] || fail "K$k rep$r: F values '$got', results file '$want'"
done
# The report names the model and shows the mean F of every cluster beside the mean Q.
grep -q '<td>allele frequencies</td><td>drift (DRIFT)</td>' "$tmp/out/ONEDRIFT=0/report.html" || fail "model not named"
[ "$(grep -c 'Posterior mean F (drift model), mean of' "$tmp/out/ONEDRIFT=0/report.html")" -eq 1 ] ||
  fail "no F table in the report"
echo "drift runs summarised"
