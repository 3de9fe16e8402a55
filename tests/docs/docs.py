#!/usr/bin/env python3
"""The manual against the program: one table of checks.

headings     every heading of the single-page manual that README.md was before docs/ has a
             home: a heading of the same words in docs/ (or README.md)
links        every relative link of README.md and docs/ names a file that is there and, with
             #anchor, a heading of that file
readme       README.md stays short (at most 200 lines) and holds the two set-up commands
first_run    the lines README shows of the bundled example's run are those a run prints and
             writes

usage: docs.py SOURCE_DIR BIN_DIR [CHECK...]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from table import run_table  # noqa: E402

# The headings of README.md when it held the whole manual, in order.
OLD_HEADINGS = """quorvel
Install
Usage examples
quorvel: command line
Input files
Parameter files
Data file
Outputs
Held-out genotypes and full-precision means
Progress display
Results file
Long runs: checkpoints, resume and the trace
Choosing a model
From a VCF (or PLINK files) to results
quorvel-convert: command line
Many runs: choosing K
quorvel-runs: command line
Summaries across runs: quorvel-summary
quorvel-summary: command line
Simulated data: quorvel-sim
From R and Python
Tests, sanitizers and fuzzing
Troubleshooting
quorvel-convert and quorvel-summary
Benchmark
Memory
One core
Threads
At scale
The EM start""".split("\n")

SETUP = ["bash scripts/install-deps.sh && cmake -S . -B build && cmake --build build -j && "
         "(cd examples/small && ../../build/bin/quorvel)",
         "bash scripts/install-deps.sh --test && bash scripts/test.sh"]

SRC = BIN = None


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def pages():
    """README.md and every page of docs/, as paths relative to the source folder."""
    docs = sorted(os.path.join("docs", n) for n in os.listdir(os.path.join(SRC, "docs")) if n.endswith(".md"))
    return ["README.md"] + docs


def strip_code(text):
    """The text without its fenced code blocks (whose # lines are no headings)."""
    return re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)


def headings(path):
    return [m.group(2).strip() for m in re.finditer(r"^(#+) (.*)$", strip_code(read(path)), re.M)]


def slug(heading):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation dropped,
    blanks to hyphens."""
    s = heading.lower().replace("`", "")
    s = re.sub(r"[^\w\- ]", "", s)
    return s.replace(" ", "-")


def check_headings():
    have = set()
    for p in pages():
        have.update(headings(os.path.join(SRC, p)))
    missing = [h for h in OLD_HEADINGS if h not in have]
    return "no heading in docs/ for: " + "; ".join(missing) if missing else None


def check_links():
    bad = []
    for p in pages():
        text = strip_code(read(os.path.join(SRC, p)))
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"[a-z]+:", target):
                continue  # a web address
            file, _, anchor = target.partition("#")
            dest = os.path.normpath(os.path.join(SRC, os.path.dirname(p), file)) if file else os.path.join(SRC, p)
            if not os.path.exists(dest):
                bad.append("%s: %s: no such file" % (p, target))
            elif anchor and dest.endswith(".md") and anchor not in {slug(h) for h in headings(dest)}:
                bad.append("%s: %s: no such heading" % (p, target))
    return "; ".join(bad) or None


def check_readme():
    text = read(os.path.join(SRC, "README.md"))
    n = text.count("\n")
    if n > 200:
        return "README.md has %d lines, more than 200" % n
    blocks = re.findall(r"^```sh\n(.*?)\n```", text, re.S | re.M)
    missing = [c for c in SETUP if c not in blocks]
    return "README.md lacks the set-up command %r" % missing[0] if missing else None


def check_first_run():
    text = read(os.path.join(SRC, "README.md"))
    section = text.split("\n## A first run\n", 1)[1].split("\n## ", 1)[0]
    shown = [ln.rstrip() for b in re.findall(r"^```\n(.*?)```", section, re.S | re.M)
             for ln in b.split("\n") if ln.strip()]
    if len(shown) < 5:
        return "no lines of the example's run in README's section A first run"
    tmp = tempfile.mkdtemp(prefix="docs-first-run-")
    try:
        run = os.path.join(tmp, "small")
        shutil.copytree(os.path.join(SRC, "examples", "small"), run)
        p = subprocess.run([os.path.join(BIN, "quorvel")], cwd=run, capture_output=True, timeout=120)
        if p.returncode != 0:
            return "the example's run ended with status %d" % p.returncode
        got = set(ln.rstrip() for ln in (p.stdout.decode() + read(os.path.join(run, "results_f"))).split("\n"))
        wrong = [ln for ln in shown if ln not in got]
        return "README shows lines the example's run does not print: %r" % wrong if wrong else None
    finally:
        shutil.rmtree(tmp)


CHECKS = {"headings": check_headings, "links": check_links, "readme": check_readme,
          "first_run": check_first_run}


def main():
    global SRC, BIN
    SRC, BIN = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    run_table(sys.argv[3:] or list(CHECKS), lambda name: CHECKS[name]())


if __name__ == "__main__":
    main()
