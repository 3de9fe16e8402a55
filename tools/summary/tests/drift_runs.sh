#!/bin/sh
# Runs the bundled example under the drift model for K = 2 (two replicates) and K = 3 (one F
# for all clusters), summarises them and checks drift.tsv against each run's summary lines.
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

"$bin" "$tmp/runs" -o "$tmp/out" >/dev/null
t=$tmp/out/drift.tsv
[ -f "$t" ] || fail "no drift.tsv"
[ "$(head -1 "$t")" = "$(printf 'K\trep\tmean_F\tF1\tF2\tF3')" ] || fail "header of drift.tsv: $(head -1 "$t")"
[ "$(wc -l <"$t")" -eq 4 ] || fail "drift.tsv should have 3 runs"
for run in 2:1 2:2 3:1; do
  k=${run%:*} r=${run#*:}
  row=$(awk -F'\t' -v k=$k -v r=$r '$1 == k && $2 == r' "$t")
  [ -n "$row" ] || fail "no row for K$k rep$r"
  # The row's F values are the run's own, in some order, and NA beyond its K.
  got=$(echo "$row" | cut -f4-$((3 + k)) | tr '\t' '\n' | sort | tr '\n' ' ')
  want=$(sed -n 's/^Mean value of F, cluster [0-9]* *= //p; s/^Mean value of F, all clusters = //p' \
    "$tmp/runs/K$k/rep$r/results_f")
  [ "$k" -eq 3 ] && want="$want $want $want"
  want=$(echo $want | tr ' ' '\n' | sort | tr '\n' ' ')
  [ "$got" = "$want" ] || fail "K$k rep$r: F values '$got', results file '$want'"
  [ "$k" -eq 3 ] || [ "$(echo "$row" | cut -f6)" = NA ] || fail "K$k rep$r: F3 should be NA"
done
echo "drift runs summarised"
