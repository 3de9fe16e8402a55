#!/bin/sh
# Summarises the hand-made runs with population and sample names, copies report.html alone
# into another folder and renders it there in headless Chromium: the screenshot must show
# the first two cluster colours of the bar plots, and the page as the browser built it must
# hold the population names as SVG text and no link to another file.
set -eu
bin=$1 check=$2 data=$3
browser=${QUORVEL_CHROMIUM:-$(command -v chromium || command -v chromium-browser || command -v google-chrome || true)}
if [ -z "$browser" ]; then
  echo "chromium not found: skipped"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bin" "$data/runs" -o "$tmp/out" --pops "$data/populations.tsv" --labels "$data/labels.tsv" 2>/dev/null
mkdir "$tmp/alone"
cp "$tmp/out/report.html" "$tmp/alone/"
flags="--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
flags="$flags --disable-component-update --disable-sync --hide-scrollbars"
[ "$(id -u)" -eq 0 ] && flags="$flags --no-sandbox"
page="file://$tmp/alone/report.html"
timeout 120 "$browser" $flags --user-data-dir="$tmp/profile" --window-size=1200,2400 \
  --screenshot="$tmp/shot.png" "$page" >"$tmp/browser.log" 2>&1 || {
  cat "$tmp/browser.log"
  exit 1
}
timeout 120 "$browser" $flags --user-data-dir="$tmp/profile" --dump-dom "$page" >"$tmp/dom.html" 2>"$tmp/browser.log" || {
  cat "$tmp/browser.log"
  exit 1
}
"$check" "$tmp/shot.png" 1200 2400 0072b2 e69f00
python3 - "$tmp/dom.html" <<'PY'
import sys
from html.parser import HTMLParser

class Page(HTMLParser):
    def __init__(self):
        super().__init__()
        self.depth, self.texts, self.links, self.svgs = 0, [], [], 0
        self.intext = False

    def handle_starttag(self, tag, attrs):
        self.svgs += tag == "svg"
        self.intext = tag in ("text", "title")  # a shortened name is whole in its title
        self.links += [v for k, v in attrs if k in ("src", "href") and not (v or "").startswith(("data:", "#"))]

    def handle_endtag(self, tag):
        self.intext = False

    def handle_data(self, data):
        if self.intext:
            self.texts.append(data)

p = Page()
p.feed(open(sys.argv[1]).read())
bad = []
if p.svgs < 9:
    bad.append("only %d plots in the page" % p.svgs)
for name in ("Northern_Highlands_of_the_North", "Coast", "cluster 4", "end of burn-in"):
    if name not in p.texts:
        bad.append("no SVG text %r" % name)
if p.links:
    bad.append("links to files: %s" % p.links)
print("\n".join(bad) or "%d plots, names as SVG text, no links" % p.svgs)
sys.exit(1 if bad else 0)
PY
