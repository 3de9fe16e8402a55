#!/bin/sh
# Builds bench_sweep, generates every benchmark case with quorvel-sim into a temporary
# directory and runs them one at a time. Usage: bench/run.sh [bench_sweep options]
set -eu
. "$(dirname "$0")/cases.sh"
bench_build
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for c in $CASES; do
  bench_gen "$c" "$tmp/$c"
  set -- "$@" "$c=$tmp/$c"
done
bench_machine
"$build/bin/bench_sweep" "$@"
