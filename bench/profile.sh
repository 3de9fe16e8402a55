#!/bin/sh
# Time split per step (UpdateP, UpdateQ, UpdateZ, alpha, priors, DataCollection) of one
# benchmark case. Usage: bench/profile.sh CASE [bench_sweep options]
set -eu
. "$(dirname "$0")/cases.sh"
if [ $# -lt 1 ] || ! case_args "$1" >/dev/null; then
  echo "usage: bench/profile.sh CASE [bench_sweep options]; CASE is one of: $CASES" >&2
  exit 2
fi
name=$1
shift
bench_build
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
bench_gen "$name" "$tmp/$name"
bench_machine
"$build/bin/bench_sweep" --split "$@" "$name=$tmp/$name"
