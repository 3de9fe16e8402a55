#!/usr/bin/env python3
"""The bar plots of report.html as headless Chromium lays them out at a window width of 1400 px:
every population name at least 9 px high, no two neighbouring names overlapping, the bar plots
in boxes that scroll sideways when wider than the page, the group names in their order with
every population under its group.

usage: test_browser.py SUMMARY DATA hand                 the hand-made runs with groups and an order
       test_browser.py SUMMARY DATA hgdp SIM QUORVEL     quorvel-sim: 50 populations in 7 groups, long names
Exit 0 pass, 1 fail, 77 skipped (no Chromium, or quorvel not built).
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

WIDTH = 1400

# Appended to a copy of the report: writes every figure's size and scroll box and every text's
# box as the browser laid them out into a <pre> that --dump-dom then shows.
MEASURE = """<script>
(function () {
  var out = [];
  document.querySelectorAll('figure').forEach(function (fig, f) {
    var svg = fig.querySelector('svg');
    if (!svg) return;
    var box = fig.querySelector('.scroll'), r = svg.getBoundingClientRect(), vb = svg.viewBox.baseVal;
    out.push(['figure', f, fig.querySelector('figcaption') ? fig.querySelector('figcaption').textContent : '',
              r.width / vb.width, box ? box.clientWidth : -1, box ? box.scrollWidth : -1].join('\\t'));
    svg.querySelectorAll('text').forEach(function (t) {
      var b = t.getBoundingClientRect(), title = t.querySelector('title');
      out.push(['text', f, b.left, b.top, b.right, b.bottom, parseFloat(t.getAttribute('font-size')) * r.width / vb.width,
                t.firstChild.nodeValue, title ? title.textContent : ''].join('\\t'));
    });
  });
  var pre = document.createElement('pre');
  pre.id = 'measured';
  pre.textContent = out.join('\\n');
  document.body.appendChild(pre);
})();
</script>"""


def browser():
    for name in (os.environ.get("QUORVEL_CHROMIUM"), "chromium", "chromium-browser", "google-chrome"):
        if name and shutil.which(name):
            return shutil.which(name)
    return None


def measure(report, tmp):
    """Figures (caption, scale, scroll box width and content width) with their texts."""
    page = os.path.join(tmp, "measured.html")
    html = open(report).read()
    with open(page, "w") as f:
        f.write(html.replace("</body>", MEASURE + "</body>"))
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--hide-scrollbars", "--window-size=%d,3000" % WIDTH,
             "--user-data-dir=" + os.path.join(tmp, "profile"), "--virtual-time-budget=5000"]
    if os.getuid() == 0:
        flags.append("--no-sandbox")
    r = subprocess.run([browser()] + flags + ["--dump-dom", "file://" + page], capture_output=True, text=True,
                       timeout=120)
    dom = r.stdout
    if '<pre id="measured">' not in dom:
        sys.exit("no measurements from the browser: " + r.stderr[-2000:])
    text = dom.split('<pre id="measured">')[1].split("</pre>")[0]
    text = text.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"').replace("&amp;", "&")
    figures = []
    for line in text.split("\n"):
        f = line.split("\t")
        if f[0] == "figure":
            figures.append(dict(caption=f[2], scale=float(f[3]), box=float(f[4]), content=float(f[5]), texts=[]))
        elif f[0] == "text":
            figures[-1]["texts"].append(dict(box=[float(x) for x in f[2:6]], px=float(f[6]), shown=f[7], title=f[8]))
    return figures


def check_bars(fig, pops, groups, group_order, bad):
    """pops: population name -> group (None without groups); group_order: the expected order."""
    name = fig["caption"] or "a bar plot"
    labels = []
    for t in fig["texts"]:
        full = t["title"] or t["shown"]
        if full in pops:
            labels.append((full, t))
            if t["title"] and not (t["shown"].endswith("\u2026") and full.startswith(t["shown"][:-1])):
                bad.append("%s: %r shortened to %r" % (name, full, t["shown"]))
    shown = sorted(n for n, _ in labels)
    if shown != sorted(pops):
        bad.append("%s: %d of %d population names, each once" % (name, len(set(shown)), len(pops)))
    for full, t in labels:
        x0, y0, x1, y1 = t["box"]
        if t["px"] < 9 or min(x1 - x0, y1 - y0) < 9:
            bad.append("%s: %r is %.1f px (font %.1f px)" % (name, full, min(x1 - x0, y1 - y0), t["px"]))
    labels.sort(key=lambda l: (l[1]["box"][0] + l[1]["box"][2]) / 2)
    for (na, a), (nb, b) in zip(labels, labels[1:]):
        ax0, ay0, ax1, ay1 = a["box"]
        bx0, by0, bx1, by1 = b["box"]
        if ax1 > bx0 and bx1 > ax0 and ay1 > by0 and by1 > ay0:
            bad.append("%s: %r and %r overlap" % (name, na, nb))
    if fig["box"] < 0:
        bad.append("%s: not in a scroll box" % name)
    elif fig["scale"] < 0.999:
        bad.append("%s: drawn at %.2f of its size" % (name, fig["scale"]))
    if groups:
        # Populations left to right go group by group, in the order of the group names.
        seq = []
        for full, _ in labels:
            if not seq or seq[-1] != pops[full]:
                seq.append(pops[full])
        glabels = sorted((t for t in fig["texts"] if (t["title"] or t["shown"]) in groups),
                         key=lambda t: t["box"][0])
        got = [t["title"] or t["shown"] for t in glabels]
        if seq != group_order or got != group_order:
            bad.append("%s: groups %s under names in the order %s, expected %s" % (name, seq, got, group_order))
        for g in glabels:
            mid = (g["box"][0] + g["box"][2]) / 2
            xs = [(t["box"][0] + t["box"][2]) / 2 for n, t in labels if pops[n] == (g["title"] or g["shown"])]
            if not min(xs) <= mid <= max(xs) and len(xs) > 1:
                bad.append("%s: group name %r not under its populations" % (name, g["shown"]))
    return labels


def summarise(summary, runs, out, *args):
    r = subprocess.run([summary, runs, "-o", out, *args], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("quorvel-summary failed: " + r.stderr)


def hand(summary, data, tmp):
    """The hand-made runs (populations 1 and 2, named) in two groups, given in reverse order."""
    groups = os.path.join(tmp, "groups.tsv")
    with open(groups, "w") as f:
        f.write("population\tgroup\nNorthern_Highlands_of_the_North\tHills\nCoast\tShore\n")
    out = os.path.join(tmp, "out")
    summarise(summary, os.path.join(data, "runs"), out, "--pops", os.path.join(data, "populations.tsv"),
              "--groups", groups, "--order", "Shore,Hills")
    pops = {"Northern_Highlands_of_the_North": "Hills", "Coast": "Shore"}
    return out, pops, ["Shore", "Hills"]


def hgdp(summary, sim, quorvel, tmp):
    """50 populations of 20 individuals in 7 groups (the first two groups the other way round),
    names of 2 to 50 characters, two alike; two runs of K = 2 and 3."""
    rng = random.Random(5)
    regions = ["Northern Uplands", "Great River Basin", "Eastern Archipelago", "Southern Steppe",
               "Western Coast", "Central Highlands", "Far Islands"]
    syllables = ["ka", "ru", "mbe", "to", "sa", "len", "dor", "ika", "ve", "nu", "qai", "zor", "pal"]
    names, pops = [], {}
    for p in range(50):
        group = regions[p * 7 // 50]
        name = "".join(rng.choice(syllables) for _ in range(rng.randint(1, 3))).capitalize()
        if p % 4 == 1:
            name += " " + group.split()[0] + " Valley Farmers"
        if p % 9 == 3:  # neighbours of nearly the same long name
            name = "Bantuan %s Coast People of the Lowlands" % ["North", "South"][p % 2]
        while name in pops:
            name += " %d" % p
        names.append(name)
        pops[name] = group
    with open(os.path.join(tmp, "names.txt"), "w") as f:
        f.write("".join("%s\t%s\n" % (n, pops[n]) for n in names))
    data = os.path.join(tmp, "data")
    subprocess.run([sim, "-o", data, "--inds", "1000", "--loci", "40", "--k", "3", "--alpha", "0.1",
                    "--pop-names", os.path.join(tmp, "names.txt"), "--burnin", "50", "--numreps", "100"],
                   check=True)
    runs = os.path.join(tmp, "runs")
    for k in (2, 3):
        for rep in (1, 2):
            d = os.path.join(runs, "K%d" % k, "rep%d" % rep)
            os.makedirs(d)
            with open(os.path.join(d, "run.log"), "w") as log:
                subprocess.run([quorvel, "-m", "../../../data/mainparams", "-e", "../../../data/extraparams",
                                "-i", "../../../data/data.txt", "-K", str(k), "-D", str(10 * k + rep), "-o", "results"],
                               cwd=d, stdout=log, check=True)
    order = [regions[1], regions[0]] + regions[2:]
    out = os.path.join(tmp, "out")
    summarise(summary, runs, out, "--groups", os.path.join(data, "groups.tsv"), "--order", ",".join(order[:2]))
    return out, pops, order


def main():
    summary, case = os.path.abspath(sys.argv[1]), sys.argv[3]
    if not browser():
        print("chromium not found: skipped")
        sys.exit(77)
    if case == "hgdp" and not os.access(sys.argv[5], os.X_OK):
        print("quorvel is not built: skipped")
        sys.exit(77)
    tmp = tempfile.mkdtemp(prefix="summary-browser-")
    try:
        if case == "hand":
            out, pops, order = hand(summary, os.path.abspath(sys.argv[2]), tmp)
        else:
            out, pops, order = hgdp(summary, os.path.abspath(sys.argv[4]), os.path.abspath(sys.argv[5]), tmp)
        figures = measure(os.path.join(out, "report.html"), tmp)
        bars = [f for f in figures if any((t["title"] or t["shown"]) == "ancestry proportion" or
                                          t["shown"].startswith("ancestry proportions") for t in f["texts"])]
        bad = []
        if len(bars) < 3:
            bad.append("only %d bar plots in the report" % len(bars))
        upright = 0
        for fig in bars:
            labels = check_bars(fig, pops, set(order), order, bad)
            upright += sum(t["box"][3] - t["box"][1] > t["box"][2] - t["box"][0] for _, t in labels)
        widest = max(bars, key=lambda f: f["content"])
        if case == "hgdp":
            # The bar plots are wider than the page: they scroll, at their own size.
            if not widest["content"] > widest["box"] + 100:
                bad.append("the widest bar plot (%d px) does not scroll in a box of %d px" %
                           (widest["content"], widest["box"]))
            # Names that fit stand across, the others upright, one by one.
            if not 0 < upright < sum(len(pops) for _ in bars):
                bad.append("%d of the names upright: expected some, not all" % upright)
        print("\n".join(bad) or "%d bar plots: %d names each, at least 9 px, apart, under their groups in order"
              % (len(bars), len(pops)))
        sys.exit(1 if bad else 0)
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
