#!/bin/sh
# Summarises the hand-made runs, renders report.html in headless Chromium and checks the
# screenshot: its size, and the first two cluster colours of the bar plots in it.
set -eu
bin=$1 check=$2 runs=$3
browser=${QUORVEL_CHROMIUM:-$(command -v chromium || command -v chromium-browser || command -v google-chrome || true)}
if [ -z "$browser" ]; then
  echo "chromium not found: skipped"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bin" "$runs" -o "$tmp/out" 2>/dev/null
flags="--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
flags="$flags --disable-component-update --disable-sync --hide-scrollbars"
[ "$(id -u)" -eq 0 ] && flags="$flags --no-sandbox"
timeout 120 "$browser" $flags --user-data-dir="$tmp/profile" --window-size=1200,2400 \
  --screenshot="$tmp/shot.png" "file://$tmp/out/report.html" >"$tmp/browser.log" 2>&1 || {
  cat "$tmp/browser.log"
  exit 1
}
"$check" "$tmp/shot.png" 1200 2400 1f77b4 ff7f0e
