#!/bin/sh
# A run whose standard output cannot be written (a full disk) must not end with status 0.
# usage: stdout_full.sh BINARY
set -u
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/base/"* "$work/"
(cd "$work" && "$bin" > /dev/full)
rc=$?
if [ "$rc" -ne 1 ]; then echo "FAIL: exit status $rc with standard output on /dev/full, expected 1"; exit 1; fi
if [ ! -s "$work/results_f" ]; then echo "FAIL: no results_f"; exit 1; fi
echo "ok: exit status 1, results_f written"
