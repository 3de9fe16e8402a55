#!/usr/bin/env python3
"""Runs of any ploidy against runs whose outcome is known from another ploidy.

  padded   Diploids given at PLOIDY 4 (rows 3 and 4 missing at every locus, the mixed-ploidy
           coding) are the diploid run: every file byte for byte, on 1 and 4 threads, held-out
           genotypes and trace included, apart from the lines that name the ploidy and the
           held-out file's two columns of the surplus copies.
  haploid  Haploids at PLOIDY 1 are the diploid run of the same rows each followed by a
           missing row (at PLOIDY 2 a missing row is missing data): the same Q, P, likelihoods
           and trace; only the missing-data figures differ, and are checked to be those of the
           haploid copies.
  split    Copies of distinct origin: diploids of pure ancestry split into two haploids each,
           at PLOIDY 1, give both halves the ancestry of their diploid within Monte Carlo error,
           and the same allele frequencies.

usage: check_ploidy.py BINDIR [CASE...]
"""
import os, random, re, shutil, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from table import run_cases  # noqa: E402

MAIN = """#define INFILE data
#define OUTFILE results
#define NUMINDS %d
#define NUMLOCI %d
#define MISSING -9
#define LABEL 1
#define POPDATA 1
#define POPFLAG 0
#define PHENOTYPE 0
#define EXTRACOLS 0
#define MAXPOPS %d
#define BURNIN %d
#define NUMREPS %d
#define PLOIDY %d
"""
EXTRA = """#define RANDOMIZE 0
#define SEED 99
#define UPDATEFREQ 50
#define PRINTMEANS 1
#define TRACE 1
"""


def diploids(inds, loci, k=3, seed=3, missing=0.05, pure=False):
    """inds diploid individuals as lists of two rows (alleles 1..4, -9 missing), their label
    and population: admixed around their population, or of pure ancestry."""
    rnd = random.Random(seed)
    freqs = [[[rnd.random() ** 3 for _ in range(4)] for _ in range(loci)] for _ in range(k)]
    out = []
    for i in range(inds):
        pop = i * k // inds
        rows = []
        for _ in range(2):
            row = []
            for loc in range(loci):
                if rnd.random() < missing:
                    row.append(-9)
                    continue
                src = pop if pure or rnd.random() < 0.8 else rnd.randrange(k)
                row.append(1 + rnd.choices(range(4), weights=freqs[src][loc])[0])
            rows.append(row)
        out.append(("i%d" % (i + 1), pop + 1, rows))
    return out


def data_file(inds):
    """The data file of individuals given as (label, pop, rows)."""
    return "".join("%s %d %s\n" % (label, pop, " ".join(map(str, row))) for label, pop, rows in inds
                   for row in rows)


def run(binary, inds, loci, k, ploidy, burnin, numreps, extra="", threads=1):
    d = tempfile.mkdtemp(prefix="quorvel-ploidy-")
    try:
        open(os.path.join(d, "mainparams"), "w").write(MAIN % (len(inds), loci, k, burnin, numreps, ploidy))
        open(os.path.join(d, "extraparams"), "w").write(EXTRA + extra)
        open(os.path.join(d, "data"), "w").write(data_file(inds))
        p = subprocess.run([binary, "-t", str(threads)], cwd=d, capture_output=True, timeout=300)
        files = {f: open(os.path.join(d, f), "rb").read() for f in sorted(os.listdir(d))
                 if f.startswith("results")}
        return p.returncode, p.stdout, files
    finally:
        shutil.rmtree(d)


def first_difference(a, b):
    for name in sorted(set(a) | set(b)):
        if a.get(name) != b.get(name):
            x, y = (a.get(name) or b"").split(b"\n"), (b.get(name) or b"").split(b"\n")
            i = next((i for i in range(max(len(x), len(y))) if i >= len(x) or i >= len(y) or x[i] != y[i]), 0)
            return "%s line %d: %r against %r" % (name, i + 1, x[i] if i < len(x) else None, y[i] if i < len(y) else None)
    return None


def without_ploidy(files, ploidy):
    """The files with the lines that name the ploidy taken out."""
    line = b"   %d allele copies per individual (PLOIDY)\n" % ploidy
    key = b"PLOIDY=%d,\t" % ploidy
    return {f: b.replace(line, b"").replace(key, b"") for f, b in files.items()}


def holdout_columns(data, keep):
    return b"".join(b"\t".join(l.split(b"\t")[:2 + keep]) + b"\n" for l in data.splitlines())


def case_padded(binary):
    inds = diploids(60, 40)
    padded = [(l, p, rows + [[-9] * 40, [-9] * 40]) for l, p, rows in inds]
    extra = "#define HOLDOUT 0.1\n"
    rc, out2, want = run(binary, inds, 40, 3, 2, 100, 200, extra)
    if rc != 0:
        return "the diploid run failed: %d" % rc
    for threads in (1, 4):
        rc, out4, got = run(binary, padded, 40, 3, 4, 100, 200, extra, threads)
        if rc != 0:
            return "the run at PLOIDY 4 failed: %d" % rc
        got = without_ploidy(got, 4)
        if got.get("results_holdout.tsv", b"").split(b"\n")[0] != b"ind\tlocus\tallele1\tallele2\tallele3\tallele4":
            return "the held-out file of PLOIDY 4 has not four allele columns"
        if any(not l.endswith(b"\t-9\t-9") for l in got["results_holdout.tsv"].splitlines()[1:]):
            return "a held-out diploid genotype has more than its two copies"
        got["results_holdout.tsv"] = holdout_columns(got["results_holdout.tsv"], 2)
        out4 = without_ploidy({"stdout": out4}, 4)["stdout"]
        diff = first_difference(dict(want, stdout=out2), dict(got, stdout=out4))
        if diff:
            return "threads %d: %s" % (threads, diff)
    return None


def case_haploid(binary):
    inds = [(l, p, rows[:1]) for l, p, rows in diploids(80, 30, seed=5)]
    padded = [(l, p, rows + [[-9] * 30]) for l, p, rows in inds]
    rc, _, want = run(binary, padded, 30, 3, 2, 100, 200)
    rc1, _, got = run(binary, inds, 30, 3, 1, 100, 200)
    if rc or rc1:
        return "a run failed: %d %d" % (rc, rc1)
    for f in ("results_meanq.tsv", "results_meanp.tsv", "results_trace.tsv"):
        if want[f] != got[f]:
            return "%s differs" % f
    # The results file: Q and P the same; the missing-data figures those of one copy.
    miss = re.compile(rb" *\(\s*(\d+)\)|([\d.]+)% missing data")
    a = miss.sub(b"", without_ploidy(got, 1)["results_f"])
    b = miss.sub(b"", want["results_f"])
    if a != b:
        return first_difference({"results_f": b}, {"results_f": a})
    per = [int(m.group(1)) for m in re.finditer(rb"\n *\d+ +i\d+ +\( *(\d+)\)", got["results_f"])]
    expect = [int(100 * sum(v == -9 for v in rows[0]) / 30) for _, _, rows in inds]
    if per != expect:
        return "the %%Miss of the haploids is %s, not %s" % (per[:8], expect[:8])
    return None


def meanq(files):
    rows = [l.split(b"\t") for l in files["results_meanq.tsv"].splitlines()[1:]]
    return [[float(v) for v in r[-3:]] for r in rows]


def meanp(files):
    rows = [l.split(b"\t") for l in files["results_meanp.tsv"].splitlines()[1:]]
    return {(r[0], r[1]): [float(v) for v in r[2:]] for r in rows}


def case_split(binary):
    inds = diploids(60, 150, seed=8, pure=True)
    halves = [(l + s, p, [rows[j]]) for l, p, rows in inds for j, s in ((0, "a"), (1, "b"))]
    rc, _, dip = run(binary, inds, 150, 3, 2, 300, 600)
    rc1, _, hap = run(binary, halves, 150, 3, 1, 300, 600)
    if rc or rc1:
        return "a run failed: %d %d" % (rc, rc1)
    qd, qh = meanq(dip), meanq(hap)
    # The clusters of the two runs matched by the population whose members they hold most.
    def order(q):
        return [max(range(3), key=lambda k: sum(r[k] for r in q[p * len(q) // 3:(p + 1) * len(q) // 3]))
                for p in range(3)]
    od, oh = order(qd), order(qh)
    if len(set(od)) < 3 or len(set(oh)) < 3:
        return "the clusters were not found: %s %s" % (od, oh)
    worst = max(abs(qh[2 * i + j][oh[p]] - qd[i][od[p]]) for i in range(60) for j in (0, 1) for p in range(3))
    if worst > 0.08:
        return "a haploid half's ancestry is %.3f from its diploid's" % worst
    # The frequencies, from the same copies: within Monte Carlo error of each other.
    pd, ph = meanp(dip), meanp(hap)
    if sorted(pd) != sorted(ph):
        return "the alleles of the two runs differ"
    gap = sum(abs(ph[a][oh[p]] - pd[a][od[p]]) for a in pd for p in range(3)) / (3 * len(pd))
    return None if gap < 0.01 else "the frequencies of the haploid run are %.4f from the diploid's" % gap


CASES = {"padded": case_padded, "haploid": case_haploid, "split": case_split}

if __name__ == "__main__":
    bindir = sys.argv[1]
    sys.argv[1] = os.path.join(bindir, "quorvel")
    run_cases(CASES, lambda binary, name: CASES[name](binary))
