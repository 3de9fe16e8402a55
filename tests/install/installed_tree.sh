#!/usr/bin/env bash
# The tools as installed: MODE prefix installs the build with cmake --install into a temporary
# prefix; MODE deb makes the Debian package with cpack -G DEB and unpacks it with dpkg-deb -x.
# Then, from the installed bin folder: every tool's --version, the bundled example (installed in
# share/quorvel/examples) giving the bytes of the build's own quorvel, and quorvel-runs (its
# workflow found beside it) with quorvel-summary on a short K range.
# Usage: installed_tree.sh prefix|deb BUILD_DIR BUILD_BIN_DIR
set -euo pipefail
mode=$1 build=$(cd "$2" && pwd) built=$(cd "$3" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }
tools=(quorvel quorvel-convert quorvel-runs quorvel-summary quorvel-sim)
for t in "${tools[@]}"; do [ -x "$built/$t" ] || skip "$built/$t is not built"; done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ "$mode" = prefix ]; then
  cmake --install "$build" --prefix "$tmp/p" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }
  tree=$tmp/p
else
  command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
  (cd "$build" && cpack -G DEB -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail "cpack -G DEB"; }
  deb=$(ls "$tmp"/pkg/quorvel_*.deb)
  echo "package: $(basename "$deb")"
  dpkg-deb -x "$deb" "$tmp/root"
  tree=$tmp/root/usr
  # Its dependencies are declared: the shared libraries of the tools and what they run.
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  for p in libhts libcairo2 libc6 python3 snakemake fonts-dejavu-core; do
    [[ $depends == *"$p"* ]] || fail "the package does not depend on $p"
  done
  [ "$(dpkg-deb -f "$deb" Package)" = quorvel ] || fail "package name"
  # Every line of the long description is indented by one space (" ." for an empty one).
  bad=$(dpkg-deb -f "$deb" Description | tail -n +2 | grep -vE '^ ([^ ].*|\.)$' || true)
  [ -z "$bad" ] || fail "description lines not indented by one space: $bad"
  # Debian's package checker finds no error in it.
  if command -v lintian >/dev/null; then
    lintian --no-tag-display-limit "$deb" >"$tmp/lintian.log" 2>&1 || true
    ! grep -q '^E: ' "$tmp/lintian.log" || { cat "$tmp/lintian.log"; fail "lintian reports errors"; }
    echo "lintian: no errors"
  fi
  # Nothing but the tools, the workflow and the example, the man pages and the manual.
  extra=$(dpkg-deb -c "$deb" | awk '{print $6}' |
          grep -vE '^\./(usr/?|usr/bin/?|usr/share/?|usr/share/quorvel/.*|usr/share/man/?|usr/share/man/man1/?)$' |
          grep -vE '^\./usr/share/doc/(quorvel/(docs/[a-z-]+\.md|docs/|README\.md|copyright|changelog\.gz)?)?$' |
          grep -vE "^\./usr/(bin/($(IFS='|'; echo "${tools[*]}"))|share/man/man1/($(IFS='|'; echo "${tools[*]}"))\.1\.gz)$" || true)
  [ -z "$extra" ] || fail "unexpected files in the package: $extra"
fi

version=$(cmake -L -N "$build" 2>/dev/null | sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p')
[ -n "$version" ] || version=$("$built/quorvel" --version | awk '{print $2; exit}')
for t in "${tools[@]}"; do
  [ -x "$tree/bin/$t" ] || fail "$t is not installed in $tree/bin"
  got=$("$tree/bin/$t" --version | head -n 1)  # quorvel's says how to cite it below
  [ "$got" = "$t $version" ] || fail "$t --version gives '$got', not '$t $version'"
done
echo "every tool's --version: $version"

# man TOOL finds every tool's page in the installed tree and renders it without a warning; the
# licence and the change log lie beside the manual.
for t in "${tools[@]}"; do
  [ -f "$tree/share/man/man1/$t.1.gz" ] || fail "no man page $t.1.gz in $tree/share/man/man1"
  command -v man >/dev/null || { echo "man is not installed: $t.1.gz not rendered"; continue; }
  page=$(MANPATH="$tree/share/man" MANWIDTH=80 man --warnings "$t" 2>"$tmp/man.err") || fail "man $t"
  [ ! -s "$tmp/man.err" ] || { cat "$tmp/man.err"; fail "man $t warns"; }
  [[ $page == *"$version"* ]] || fail "man $t does not name version $version"
done
for f in copyright changelog.gz README.md docs/index.md docs/keys.md; do
  [ -f "$tree/share/doc/quorvel/$f" ] || fail "$f is not installed in $tree/share/doc/quorvel"
done
grep -q '^License: GPL-3.0-or-later' "$tree/share/doc/quorvel/copyright" || fail "the copyright file names no GPL-3.0-or-later"
echo "man pages of every tool, the manual and the copyright file installed"

# The bundled example by the installed quorvel, in a copy of its installed folder.
ex=$tree/share/quorvel/examples/small
[ -f "$ex/mainparams" ] || fail "the example is not installed in $ex"
installed=$(cd "$ex" && ls | tr '\n' ' ')
[ "$installed" = "data.txt extraparams mainparams truth.tsv " ] || fail "the installed example holds $installed"
cp -r "$ex" "$tmp/inst" && cp -r "$ex" "$tmp/ref"
(cd "$tmp/inst" && "$tree/bin/quorvel" >run.log) || fail "the installed quorvel on the example"
(cd "$tmp/ref" && "$built/quorvel" >run.log) || fail "the built quorvel on the example"
cmp "$tmp/inst/results_f" "$tmp/ref/results_f" || fail "the installed quorvel's results differ from the build's"
echo "bundled example: the build's bytes"

# quorvel-runs from the installed tree: its workflow, the installed quorvel and quorvel-summary.
if command -v snakemake >/dev/null; then
  "$tree/bin/quorvel-runs" "$ex" -o "$tmp/runs" --k 1-2 --reps 1 --cores 2 \
    --burnin 20 --numreps 40 >"$tmp/runs.log" 2>&1 || { cat "$tmp/runs.log"; fail "the installed quorvel-runs"; }
  for k in 1 2; do [ -s "$tmp/runs/K$k/rep1/results_f" ] || fail "quorvel-runs made no K$k/rep1/results_f"; done
  grep -q "$tree/bin/quorvel " "$tmp/runs/K1/rep1/run.sh" || fail "the runs did not use the installed quorvel"
  [ "$(wc -l <"$tmp/runs/summary/k.tsv")" -eq 3 ] || fail "the installed quorvel-summary wrote no k.tsv of K 1 and 2"
  echo "quorvel-runs and quorvel-summary: K 1-2 run and summarised"
else
  echo "snakemake is not installed: quorvel-runs not run"
fi
echo "installed tree ($mode) works"
