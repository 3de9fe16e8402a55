#!/bin/sh
# quorvel-summary's diagnostics against R's posterior package, skipped when Rscript or
# r-cran-posterior is missing: on the traced hand-made runs, and on real traced runs of the
# bundled example once quorvel writes traces (--trace).
# Arguments: the summary binary, quorvel, the example folder, the test data folder, python3.
set -eu
. "$(dirname "$0")/runs_lib.sh"
data=$4 python=$5 here=$(dirname "$0")
if ! Rscript -e 'library(posterior)' >/dev/null 2>&1; then
  echo "Rscript with the posterior package is missing: skipped"
  exit 77
fi

"$python" "$here/traced_runs.py" "$data" "$tmp/made"
"$bin" "$tmp/made" -o "$tmp/made_out" 2>"$tmp/err" || fail "summary of the traced runs: $(cat "$tmp/err")"
Rscript "$here/posterior_check.R" "$tmp/made_out" "$tmp/made" "$here/test_diagnostics.cpp" "$data/draws.tsv" ||
  fail "the traced hand-made runs"

if "$quorvel" --help 2>&1 | grep -q -- '--trace'; then
  for k in 2 3; do
    for r in 1 2; do
      new_run $k $r $((2000 + 10 * k + r))
      (cd "$d" && "$quorvel" --trace >run.log) || fail "quorvel --trace, K = $k rep $r"
    done
  done
  "$bin" "$tmp/runs" -o "$tmp/out" 2>"$tmp/err" || fail "summary of the real runs: $(cat "$tmp/err")"
  [ -s "$tmp/out/diagnostics.tsv" ] || fail "no diagnostics.tsv from the real runs"
  Rscript "$here/posterior_check.R" "$tmp/out" "$tmp/runs" || fail "the real runs"
else
  echo "quorvel writes no traces yet: the real runs are left out"
fi
