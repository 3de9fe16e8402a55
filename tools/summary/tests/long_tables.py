#!/usr/bin/env python3
"""q_long.tsv as R and pandas read it: read.delim and pandas.read_csv(sep="\\t") give one row per
value with the documented columns, and the three lines of R (readr, ggplot2) and of pandas on the
manual's page on quorvel-summary (docs/summary.md) draw their bar plot from it.

usage: long_tables.py SUMMARY DATA PAGE
Exit 0 pass, 1 fail, 77 skipped (neither R with readr and ggplot2 nor pandas with matplotlib).
"""
import csv
import os
import re
import shutil
import subprocess
import sys
import tempfile

COLUMNS = ["sample", "population", "group", "K", "rep", "mode", "cluster", "q", "aligned"]


def has_r():
    return shutil.which("Rscript") and subprocess.run(
        ["Rscript", "-e", "library(readr); library(ggplot2)"], capture_output=True).returncode == 0


def pandas_python():
    for py in ("python3", "/usr/bin/python3"):  # the one on PATH, else the system's own
        if shutil.which(py) and subprocess.run([py, "-c", "import pandas, matplotlib"],
                                               capture_output=True).returncode == 0:
            return py
    return None


def block(page, lang):
    """The code block of that language that follows the words on q_long.tsv in the page."""
    text = open(page).read()
    start = text.index("A bar plot of `q_long.tsv`")
    return re.search(r"```%s\n(.*?)```" % lang, text[start:], re.S).group(1)


def main():
    summary, data, page = (os.path.abspath(a) for a in sys.argv[1:4])
    r, py = has_r(), pandas_python()
    if not r and not py:
        print("neither R with readr and ggplot2 nor pandas with matplotlib: skipped")
        sys.exit(77)
    tmp = tempfile.mkdtemp(prefix="summary-long-")
    bad = []
    try:
        out = os.path.join(tmp, "out")
        p = subprocess.run([summary, os.path.join(data, "runs"), "-o", out, "--pops",
                            os.path.join(data, "populations.tsv"), "--labels", os.path.join(data, "labels.tsv")],
                           capture_output=True, text=True)
        if p.returncode != 0:
            sys.exit("quorvel-summary failed: " + p.stderr)
        with open(os.path.join(out, "runs.tsv")) as f:
            runs = list(csv.DictReader(f, delimiter="\t"))
        with open(os.path.join(out, "q_aligned_K1.tsv")) as f:
            n = sum(1 for _ in f) - 1
        values = n * sum(int(row["K"]) for row in runs)  # one row per value of every run
        want = "%d %s" % (values, " ".join(COLUMNS))
        steps = []
        if r:
            steps.append(("R", ["Rscript", "-e", 'q <- read.delim("q_long.tsv"); cat(nrow(q), names(q))'],
                          ["Rscript", "-e", block(page, "r")]))
        if py:
            steps.append(("pandas", [py, "-c", 'import pandas as pd; q = pd.read_csv("q_long.tsv", sep="\\t"); '
                                              'print(len(q), " ".join(q.columns), end="")'],
                          [py, "-c", block(page, "python")]))
        for name, read, draw in steps:
            got = subprocess.run(read, cwd=out, capture_output=True, text=True)
            if got.stdout.strip() != want:
                bad.append("%s reads %r, expected %r %s" % (name, got.stdout.strip(), want, got.stderr[-500:]))
            png = os.path.join(out, "q_K3.png")
            if os.path.exists(png):
                os.remove(png)
            p = subprocess.run(draw, cwd=out, capture_output=True, text=True, env=dict(os.environ, MPLBACKEND="Agg"))
            if p.returncode != 0 or not os.path.exists(png) or os.path.getsize(png) < 2000:
                bad.append("the page's %s lines drew no q_K3.png: %s" % (name, p.stderr[-1000:]))
        print("\n".join(bad) or "q_long.tsv: %d rows; read and drawn by %s" % (values, ", ".join(s[0] for s in steps)))
        sys.exit(1 if bad else 0)
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
