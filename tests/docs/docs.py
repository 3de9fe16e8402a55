#!/usr/bin/env python3
"""The manual against the program: one table of checks.

headings     every heading of the single-page manual that README.md was before docs/ has a
             home: a heading of the same words in docs/ (or README.md)
links        every relative link of README.md and docs/ names a file that is there and, with
             #anchor, a heading of that file
readme       README.md stays short (at most 200 lines) and holds the two set-up commands
first_run    the lines README shows of the bundled example's run are those a run prints and
             writes
keys         docs/keys.md is what scripts/keys-reference.py writes from the program's key table
             and docs/keys.tsv, which name the same keys
key_ranges   every range of docs/keys.tsv of the forms below is the one the program checks: a
             value at its bound passes `quorvel --print-params`, one beyond it is refused (a
             switch "0 or 1": another value is refused or warned of)
key_names    no page names a key the program does not know (`#define KEY`, `--set KEY=`,
             `KEY 1`, `KEY` 1)
options      every long option of every tool's --help is in the options table of the tool's
             page, and the table has no other
man          every tool's man page (as the build writes it) renders with `MANWIDTH=80 man -l`
             without a warning, and its OPTIONS section names every option of the tool's --help,
             and no other long option; quorvel(1)'s KEYS section names every key
citation     CITATION.cff, the R and the Python package carry the program's version and the
             licence GPL-3.0-or-later, LICENSE is the GPL 3, and README's "How to cite" is what
             `quorvel --version` says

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


def program_keys():
    """{key: type} of `quorvel --print-params` on the parameter files of a small run."""
    base = os.path.join(SRC, "tests", "faults", "base")
    p = subprocess.run([os.path.join(BIN, "quorvel"), "--print-params", "-m", os.path.join(base, "mainparams"),
                        "-e", os.path.join(base, "extraparams")], capture_output=True, text=True, timeout=60)
    return dict(line.split("\t")[0::2] for line in p.stdout.splitlines())


def check_keys():
    p = subprocess.run([sys.executable, os.path.join(SRC, "scripts", "keys-reference.py"), BIN, "--check"],
                       capture_output=True, text=True, timeout=120)
    return (p.stderr or p.stdout).strip() or "status %d" % p.returncode if p.returncode else None


# The ranges the program checks, as docs/keys.tsv writes them; "(with KEY)": when KEY is on.
RANGE = re.compile(r"(?:(?P<ge>≥) (?P<a>\S+)|(?P<gt>>) (?P<b>\S+)|(?P<le>≤) (?P<c>\S+)"
                   r"|(?P<lo>\S+) to (?P<below>below )?(?P<hi>\S+)|above (?P<x>\S+) and below (?P<y>\S+)"
                   r"|(?P<switch>0 or 1))(?: \(with (?P<cond>[A-Z]+)\))?(?:;.*)?$")


def trials(rng, kind):
    """(value, passes) pairs at and beyond the bounds of a range."""
    def step(v, up):
        d = 1 if kind == "int" else max(0.001, abs(v) * 1e-6)
        return v + d if up else v - d
    num = lambda s: int(s) if kind == "int" else float(s)
    if rng["switch"]:
        return [(0, True), (1, True), (2, False)]
    if rng["ge"]:
        a = num(rng["a"])
        return [(a, True), (step(a, False), False)]
    if rng["gt"]:
        b = num(rng["b"])
        return [(step(b, True), True), (b, False)]
    if rng["le"]:
        c = num(rng["c"])
        return [(c, True), (step(c, True), False)]
    if rng["x"]:
        x, y = num(rng["x"]), num(rng["y"])
        return [(step(x, True), True), (x, False), (step(y, False), True), (y, False)]
    lo, hi = num(rng["lo"]), num(rng["hi"])
    top = [(step(hi, False), True), (hi, False)] if rng["below"] else [(hi, True), (step(hi, True), False)]
    return [(lo, True), (step(lo, False), False)] + top


def check_key_ranges():
    kinds = program_keys()
    base = os.path.join(SRC, "tests", "faults", "base")
    bad, checked = [], 0
    for line in read(os.path.join(SRC, "docs", "keys.tsv")).splitlines()[1:]:
        key, rng = line.split("\t")[:2]
        m = RANGE.match(rng)
        if not m or kinds.get(key) not in ("int", "real"):
            continue
        checked += 1
        for value, passes in trials(m, kinds[key]):
            args = [os.path.join(BIN, "quorvel"), "--print-params", "-m", os.path.join(base, "mainparams"),
                    "-e", os.path.join(base, "extraparams")]
            tmp = tempfile.mkdtemp(prefix="docs-range-")
            try:
                extra = os.path.join(tmp, "extraparams")
                with open(extra, "w") as f:
                    f.write(read(os.path.join(base, "extraparams")))
                    if m["cond"]:
                        f.write("\n#define %s 1\n" % m["cond"])
                    f.write("\n#define %s %s\n" % (key, repr(value) if kinds[key] == "real" else value))
                args[5] = extra
                p = subprocess.run(args, capture_output=True, text=True, timeout=60)
            finally:
                shutil.rmtree(tmp)
            refused = p.returncode != 0 or "is not 0 or 1" in p.stderr
            if refused == passes:
                bad.append("%s %s: %s, but the range is %r" % (key, value, "refused" if refused else "taken", rng))
    if checked < 20:
        bad.append("only %d ranges of docs/keys.tsv are of the forms this check reads" % checked)
    return "; ".join(bad) or None


def check_key_names():
    keys = program_keys()
    bad = set()
    for p in pages():
        text = read(os.path.join(SRC, p))
        for m in re.finditer(r"#define ([A-Za-z]\w*)|--set ([A-Z]\w*)=|`([A-Z][A-Za-z]*[A-Z])(?:[ =]-?[0-9.]+`|` -?[0-9])",
                             text):
            name = next(g for g in m.groups() if g)
            if name not in keys and name != "KEY":
                bad.add("%s names %s" % (p, name))
    return "; ".join(sorted(bad)) or None


# Every tool, and the page and section that hold its options table (None: the whole page).
TOOLS = {"quorvel": ("docs/program.md", "quorvel: command line"),
         "quorvel-convert": ("docs/convert.md", "quorvel-convert: command line"),
         "quorvel-runs": ("docs/many-runs.md", "quorvel-runs: command line"),
         "quorvel-summary": ("docs/summary.md", "quorvel-summary: command line"),
         "quorvel-sim": ("docs/simulate.md", None)}
LONG = r"(?<![\w-])--[a-z][a-z0-9-]*"


def help_options(tool):
    """The options of the tool's --help, [(short or None, long or None)], from its option lines
    (an indented line that starts with '-': the part before two blanks)."""
    p = subprocess.run([os.path.join(BIN, tool), "--help"], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, timeout=60)
    opts = []
    for m in re.finditer(r"^ +(-\S.*?)(?: {2,}|$)", p.stdout, re.M):
        head = m.group(1)
        short = re.findall(r"(?<![\w-])-[A-Za-z](?![\w-])", head)
        long = re.findall(LONG, head)
        opts.append((short[0] if short else None, long[0] if long else None))
    return opts


def page_long_options(tool):
    page, section = TOOLS[tool]
    text = read(os.path.join(SRC, page))
    if section:
        text = text.split("\n## %s\n" % section, 1)[1].split("\n## ", 1)[0]
    return {o for row in re.findall(r"^\|([^|\n]*)\|", text, re.M) for o in re.findall(LONG, row)}


def check_options():
    bad = []
    for tool in TOOLS:
        want = {l for _, l in help_options(tool) if l}
        if len(want) < 3:
            bad.append("%s --help: no long options found" % tool)
        got = page_long_options(tool)
        page = TOOLS[tool][0]
        bad += ["%s: %s of --help is not in the options table of %s" % (tool, o, page) for o in sorted(want - got)]
        bad += ["%s: %s names %s, which --help does not list" % (tool, page, o) for o in sorted(got - want)]
    return "; ".join(bad) or None


def check_man():
    if not shutil.which("man"):
        return "man is not installed (scripts/install-deps.sh --test installs man-db)"
    bad = []
    for tool in TOOLS:
        page = os.path.join(os.path.dirname(BIN), "man", tool + ".1")
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
        p = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True, env=env,
                           stdin=subprocess.DEVNULL, timeout=60)
        if p.returncode != 0 or p.stderr:
            bad.append("man -l %s: status %d, %s" % (page, p.returncode, p.stderr.strip()))
            continue
        section = p.stdout.split("\nOPTIONS\n", 1)[-1]
        section = re.split(r"\n[A-Z][A-Z ]+\n", section, 1)[0] if "\nOPTIONS\n" in p.stdout else ""
        names = set(re.findall(r"(?<![\w-])--?[A-Za-z][\w-]*", section))
        for short, long in help_options(tool):
            bad += ["%s.1: no %s in its OPTIONS" % (tool, o) for o in (short, long) if o and o not in names]
        bad += ["%s.1 names %s, which --help does not list" % (tool, o)
                for o in sorted(set(re.findall(LONG, section)) - {l for _, l in help_options(tool)})]
        if tool == "quorvel":
            listed = re.findall(r"^       (\w+)", p.stdout.split("\nKEYS\n", 1)[-1].split("\nFILES\n", 1)[0], re.M)
            bad += ["quorvel.1: no key %s in its KEYS" % k for k in program_keys() if k not in listed]
    return "; ".join(bad) or None


def version_of(path, pattern):
    m = re.search(pattern, read(os.path.join(SRC, path)), re.M)
    return m.group(1) if m else None


def check_citation():
    p = subprocess.run([os.path.join(BIN, "quorvel"), "--version"], capture_output=True, text=True, timeout=60)
    first, _, cite = p.stdout.partition("\n")
    version = first.split()[-1]
    bad = []
    for path, pattern in [("CITATION.cff", r"^version: (\S+)"), ("interfaces/R/quorvel/DESCRIPTION", r"^Version: (\S+)"),
                          ("interfaces/python/pyproject.toml", r'^version = "([^"]+)"'),
                          ("interfaces/python/quorvel/__init__.py", r'^__version__ = "([^"]+)"')]:
        if version_of(path, pattern) != version:
            bad.append("%s gives version %s, quorvel %s" % (path, version_of(path, pattern), version))
    for path, pattern, want in [("CITATION.cff", r"^license: (\S+)", "GPL-3.0-or-later"),
                                ("interfaces/R/quorvel/DESCRIPTION", r"^License: (.+)$", "GPL (>= 3)"),
                                ("interfaces/python/pyproject.toml", r'^license = "([^"]+)"', "GPL-3.0-or-later")]:
        if version_of(path, pattern) != want:
            bad.append("%s gives licence %s, not %s" % (path, version_of(path, pattern), want))
    licence = read(os.path.join(SRC, "LICENSE"))
    if "GNU GENERAL PUBLIC LICENSE" not in licence or "Version 3, 29 June 2007" not in licence \
            or "END OF TERMS AND CONDITIONS" not in licence:
        bad.append("LICENSE is not the full text of the GPL 3")
    readme = " ".join(read(os.path.join(SRC, "README.md")).split()).lower()
    if not cite.startswith("How to cite: ") or " ".join(cite[len("How to cite: "):].split()).lower() not in readme:
        bad.append("README does not hold what quorvel --version says: %r" % cite)
    return "; ".join(bad) or None


CHECKS = {"headings": check_headings, "links": check_links, "readme": check_readme,
          "first_run": check_first_run, "keys": check_keys, "key_ranges": check_key_ranges,
          "key_names": check_key_names, "options": check_options, "man": check_man,
          "citation": check_citation}


def main():
    global SRC, BIN
    SRC, BIN = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    run_table(sys.argv[3:] or list(CHECKS), lambda name: CHECKS[name]())


if __name__ == "__main__":
    main()
