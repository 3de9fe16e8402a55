#!/usr/bin/env python3
"""Held-out genotypes and the mean files, end to end on the bundled example (with some
missing copies added), each run in a fresh temporary folder as a user runs it:

- the same HOLDOUTSEED holds out the same genotypes at another K and SEED, another seed
  other genotypes;
- the listed genotypes are observed ones of the data file with their values, in order, as
  many as the rounded fraction;
- the run is the run of the data file with the listed genotypes missing: the same stdout
  (the line on the held-out genotypes aside), results_f (the parameter listing aside, which
  names HOLDOUT), results_q and mean files;
- the mean files give, rounded, the values that results_f prints, in its order;
- 3 threads give the bytes of 1.

usage: holdout.py BINARY EXAMPLE_DIR
"""
import os, re, shutil, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from table import run_table  # noqa: E402

BINARY = EXAMPLE = TMP = None
SETTINGS = "#define BURNIN 30\n#define NUMREPS 40\n#define UPDATEFREQ 10\n#define PRINTQHAT 1\n"
LISTING = b"Values of parameters used in quorvel:\n"


def data_rows(text):
    """The rows of the example's data file as token lists (label, population, genotypes)."""
    return [line.split() for line in text.splitlines() if line.strip()]


def with_missing(rows):
    """Missing copies: both of every 31st genotype, one of every 23rd other one."""
    n = 0
    for i in range(0, len(rows), 2):
        for j in range(2, len(rows[i])):
            n += 1
            if n % 31 == 0:
                rows[i][j] = rows[i + 1][j] = "-9"
            elif n % 23 == 0:
                rows[i + n % 2][j] = "-9"
    return rows


def run(name, rows, *args):
    """quorvel in a fresh folder with the example's files, the data file given by rows;
    returns (status, stdout, {file: bytes})."""
    d = os.path.join(TMP, name)
    os.makedirs(d)
    for f in ("mainparams", "extraparams"):
        shutil.copy(os.path.join(EXAMPLE, f), d)
    with open(os.path.join(d, "extraparams"), "a") as f:
        f.write("\n" + SETTINGS)
    with open(os.path.join(d, "data.txt"), "w") as f:
        f.write("".join(" ".join(r) + "\n" for r in rows))
    p = subprocess.run([BINARY, *args], cwd=d, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=300)
    files = {f: open(os.path.join(d, f), "rb").read() for f in os.listdir(d)
             if f.startswith("results")}
    return p.returncode, p.stdout, files


def held_rows(files):
    lines = files["results_holdout.tsv"].decode().splitlines()
    return lines[0], [tuple(int(v) for v in line.split("\t")) for line in lines[1:]]


def base_rows():
    with open(os.path.join(EXAMPLE, "data.txt")) as f:
        return with_missing(data_rows(f.read()))


RUNS = {}


def runs():
    """The runs the checks compare, made once."""
    if not RUNS:
        rows = base_rows()
        RUNS["a"] = run("a", rows, "-K", "2", "-D", "5", "--holdout", "0.1", "--print-means")
        RUNS["k3"] = run("k3", rows, "-K", "3", "-D", "9", "--holdout", "0.1")
        RUNS["seed2"] = run("seed2", rows, "-K", "2", "-D", "5", "--holdout", "0.1",
                            "--holdout-seed", "2")
        RUNS["threads"] = run("threads", rows, "-K", "2", "-D", "5", "--holdout", "0.1",
                              "--print-means", "-t", "3")
        _, held = held_rows(RUNS["a"][2])
        for ind, loc, _, _ in held:
            rows[2 * (ind - 1)][loc + 1] = rows[2 * (ind - 1) + 1][loc + 1] = "-9"
        RUNS["masked"] = run("masked", rows, "-K", "2", "-D", "5", "--print-means")
    for name, (status, out, _) in RUNS.items():
        if status != 0:
            raise SystemExit("run %s: exit status %d: %r" % (name, status, out[-300:]))
    return RUNS


def check_same_mask():
    a, k3, seed2 = (runs()[n][2]["results_holdout.tsv"] for n in ("a", "k3", "seed2"))
    if a != k3:
        return "K 3 and SEED 9 hold out other genotypes than K 2 and SEED 5"
    if a == seed2:
        return "HOLDOUTSEED 2 holds out the genotypes of HOLDOUTSEED 1"
    return None


def check_listed():
    rows = base_rows()
    header, held = held_rows(runs()["a"][2])
    if header != "ind\tlocus\tallele1\tallele2":
        return "header %r" % header
    observed = sum(1 for i in range(0, len(rows), 2) for j in range(2, len(rows[i]))
                   if rows[i][j] != "-9" and rows[i + 1][j] != "-9")
    want = int(0.1 * observed + 0.5)
    if len(held) != want or want == 0:
        return "%d genotypes held out of %d observed, not %d" % (len(held), observed, want)
    if [h[:2] for h in held] != sorted(set(h[:2] for h in held)):
        return "the list is not in order of individual and locus, or repeats one"
    for ind, loc, a1, a2 in held:
        pair = (rows[2 * (ind - 1)][loc + 1], rows[2 * (ind - 1) + 1][loc + 1])
        if pair != (str(a1), str(a2)) or "-9" in pair:
            return "individual %d locus %d is %r in the data file, listed as %d %d" % (ind, loc, pair, a1, a2)
    out = runs()["a"][1]
    if b"Holding out %d of the %d observed genotypes (HOLDOUTSEED 1)\n" % (want, observed) not in out:
        return "no line on the held-out genotypes on standard output"
    return None


def check_masked_file_run():
    _, out_a, a = runs()["a"]
    _, out_m, m = runs()["masked"]
    if set(a) != set(m) | {"results_holdout.tsv"}:
        return "files %s and %s" % (sorted(a), sorted(m))
    for f in ("results_q", "results_meanq.tsv", "results_meanp.tsv"):
        if a[f] != m[f]:
            return "%s differs from the masked file's run" % f
    body_a, listing_a = a["results_f"].split(LISTING)
    body_m, listing_m = m["results_f"].split(LISTING)
    if body_a != body_m:
        return "results_f differs from the masked file's run before the parameter listing"
    if listing_a.replace(b"HOLDOUT=0.1,\t", b"") != listing_m or listing_a == listing_m:
        return "the listings differ by more than HOLDOUT: %r, %r" % (listing_a[-80:], listing_m[-80:])
    said = re.sub(rb"Holding out .*\n", b"", out_a)
    if said == out_a or said != out_m:
        return "standard output differs from the masked file's run"
    return None


def check_means():
    files = runs()["a"][2]
    text = files["results_f"].decode()
    q = [line.split(":")[-1].split() for line in
         text.split("Inferred ancestry of individuals:\n")[1].split("\n\n")[0].splitlines()[1:]]
    p = re.findall(r"^ *(-?\d+)   ((?:\d\.\d{3} )+)$", text.split("Estimated Allele Frequencies")[1], re.M)
    meanq = [line.split("\t") for line in files["results_meanq.tsv"].decode().splitlines()]
    meanp = [line.split("\t") for line in files["results_meanp.tsv"].decode().splitlines()]
    if meanq[0] != ["ind", "Q1", "Q2"] or meanp[0] != ["locus", "allele", "P1", "P2"]:
        return "headers %r, %r" % (meanq[0], meanp[0])
    if [r[0] for r in meanq[1:]] != [str(i) for i in range(1, 61)] or len(q) != 60:
        return "meanq has %d rows, results_f %d" % (len(meanq) - 1, len(q))
    for i, (row, shown) in enumerate(zip(meanq[1:], q)):
        if ["%1.3f" % float(v) for v in row[1:]] != shown:
            return "individual %d: meanq %r, results_f %r" % (i + 1, row, shown)
    if len(meanp) - 1 != len(p) or not p:
        return "meanp has %d rows, results_f %d" % (len(meanp) - 1, len(p))
    loci = [int(r[0]) for r in meanp[1:]]
    if loci != sorted(loci) or set(loci) != set(range(1, 13)):
        return "meanp's loci are not 1 to 12 in order"
    for row, (allele, shown) in zip(meanp[1:], p):
        if row[1] != allele or ["%1.3f" % float(v) for v in row[2:]] != shown.split():
            return "locus %s: meanp %r, results_f %s %s" % (row[0], row, allele, shown)
    return None


def check_threads():
    a, t = runs()["a"], runs()["threads"]
    if a[1] != t[1] or a[2] != t[2]:
        return "3 threads give other bytes than 1"
    return None


CHECKS = {name[6:]: f for name, f in globals().items() if name.startswith("check_")}


def main():
    global BINARY, EXAMPLE, TMP
    BINARY, EXAMPLE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    TMP = tempfile.mkdtemp(prefix="quorvel-holdout-")
    try:
        run_table(list(CHECKS), lambda name: CHECKS[name]())
    finally:
        shutil.rmtree(TMP, ignore_errors=True)


if __name__ == "__main__":
    main()
