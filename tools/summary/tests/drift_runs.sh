#!/bin/sh
# Runs the bundled example under the drift model for K = 2 (two replicates) and K = 3 (one F
# for all clusters), summarises them and checks drift.tsv against each run's summary lines.
set -eu
bin=$1 quorvel=$2 example=$3
if [ ! -x "$quorvel" ] || [ ! -f "$example/mainparams" ]; then
  echo "quorvel or the bundled example is missing: skipped"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

for run in 2:1:0 2:2:0 3:1:1; do
  k=${run%%:*} r=${run#*:} one=${run##*:}
  r=${r%%:*}
  d=$tmp/runs/K$k/rep$r
  mkdir -p "$d"
  cp "$example"/extraparams "$example"/data.txt "$d"/
  sed -e "s/^#define MAXPOPS .*/#define MAXPOPS $k/" -e "s/^#define BURNIN .*/#define BURNIN 100/" \
    -e "s/^#define NUMREPS .*/#define NUMREPS 200/" -e "s/^#define OUTFILE .*/#define OUTFILE results/" \
    "$example"/mainparams >"$d"/mainparams
  printf '#define SEED %d\n#define PRINTQHAT 1\n#define DRIFT 1\n#define ONEDRIFT %d\n' \
    $((100 + 10 * k + r)) "$one" >>"$d"/extraparams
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
