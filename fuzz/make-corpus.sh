#!/usr/bin/env bash
# make-corpus.sh OUTDIR CASEDIR...
# Writes one seed input per case folder (CASEDIR/input holding mainparams, extraparams
# and one data file): the three files joined by the separator line "@@@@".
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 OUTDIR CASEDIR..."; exit 2; }
out=$1; shift
mkdir -p "$out"
for c in "$@"; do
  in=$c/input
  [ -f "$in/mainparams" ] || continue
  data=$(find "$in" -maxdepth 1 -type f ! -name mainparams ! -name extraparams | sort | head -n 1)
  {
    cat "$in/mainparams"; printf '\n@@@@\n'
    [ -f "$in/extraparams" ] && cat "$in/extraparams"; printf '\n@@@@\n'
    [ -n "$data" ] && cat "$data"
  } > "$out/$(basename "$c")"
done
