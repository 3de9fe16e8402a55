# Shared by the tests that run the bundled example and summarise the runs. Sourced with the
# script's arguments: the summary binary, quorvel and the example folder.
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

# setkey FILE KEY VALUE: set a "#define KEY VALUE" line, adding it when absent.
setkey() {
  if grep -q "^#define $2 " "$1"; then
    sed -i "s/^#define $2 .*/#define $2 $3/" "$1"
  else
    echo "#define $2 $3" >>"$1"
  fi
}

# new_run K R SEED: the run folder $tmp/runs/K<K>/rep<R>, left in $d, with the example's files,
# K clusters, 100 + 200 sweeps, the given seed and the _q file; the caller adds its own keys.
new_run() {
  d=$tmp/runs/K$1/rep$2
  mkdir -p "$d"
  cp "$example"/mainparams "$example"/extraparams "$example"/data.txt "$d"/
  setkey "$d/mainparams" MAXPOPS "$1"
  setkey "$d/mainparams" BURNIN 100
  setkey "$d/mainparams" NUMREPS 200
  setkey "$d/mainparams" OUTFILE results
  setkey "$d/extraparams" RANDOMIZE 0
  setkey "$d/extraparams" SEED "$3"
  setkey "$d/extraparams" PRINTQHAT 1
}
