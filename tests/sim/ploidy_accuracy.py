#!/usr/bin/env python3
"""Accuracy at any ploidy, measured by hand (not a CTest test: about ten minutes).

On data of known ancestry from quorvel-sim (K = 3, alpha 0.5, F 0.1), the RMSE of the posterior
mean Q against the simulated Q of each set beside that of a diploid set with the same number of
allele copies per individual (the same individuals, half the loci of a haploid set, twice those
of a tetraploid one):
  haploid 300 x 2,000 SNPs            against diploid 300 x 1,000 SNPs
  tetraploid 200 x 1,000 SNPs         against diploid 200 x 2,000 SNPs
  tetraploid 200 x 30 microsatellites against diploid 200 x 60 microsatellites (8 alleles)
Each set on two seeds of the data. Then mixed ploidy: 200 individuals x 600 SNPs, every second
one diploid and the others tetraploid; the diploid half's Q in that run against the Q of a run
of that half alone coded as diploid, beside the difference of two seeds of the chain of that
half (the Monte Carlo error). Clusters are matched to the simulated populations by the
permutation with the smallest squared error.

usage: ploidy_accuracy.py BIN_DIR [--jobs N] [--threads T] [--burnin B] [--numreps R] [--seeds S,...]
                          [--only NAME] [--set KEY=VALUE ...]
(2,000 + 3,000 sweeps and seeds 1 and 2 by default; --set adds a key to every run.)
"""
import argparse, itertools, math, os, re, shutil, subprocess, sys, tempfile
from concurrent.futures import ThreadPoolExecutor

K = 3
SETS = [  # name, ploidy, individuals, loci, options, diploid loci
    ("haploid SNPs", 1, 300, 2000, ["--snp"], 1000),
    ("tetraploid SNPs", 4, 200, 1000, ["--snp"], 2000),
    ("tetraploid microsatellites", 4, 200, 30, ["--alleles", "8"], 60),
]


OPTS = None  # the command line


def simulate(bindir, d, args):
    sets = [x for kv in OPTS.set for x in ("--set", kv)]
    subprocess.run([os.path.join(bindir, "quorvel-sim"), "-o", d, "--k", str(K), "--alpha", "0.5", "--fst", "0.1",
                    "--burnin", str(OPTS.burnin), "--numreps", str(OPTS.numreps), "--set", "PRINTMEANS=1",
                    "--set", "UPDATEFREQ=100000", *sets, *map(str, args)], check=True, stdout=subprocess.DEVNULL)


def run(bindir, d, threads, seed=None):
    extra = ["-t", str(threads)] + (["-D", str(seed)] if seed is not None else [])
    p = subprocess.run([os.path.join(bindir, "quorvel"), *extra], cwd=d, capture_output=True)
    if p.returncode != 0:
        sys.exit("quorvel failed in %s: %s" % (d, p.stdout[-500:]))
    rows = [l.split("\t") for l in open(os.path.join(d, "results_meanq.tsv")).read().splitlines()[1:]]
    return [[float(x) for x in r[1:]] for r in rows]


def truth(d):
    rows = [l.split("\t") for l in open(os.path.join(d, "truth.tsv")).read().splitlines()[1:]]
    return [[float(x) for x in r[4:]] for r in rows]


def aligned(q, ref):
    """q with its clusters permuted to the order closest to ref."""
    best = min(itertools.permutations(range(K)),
               key=lambda p: sum((a[p[k]] - b[k]) ** 2 for a, b in zip(q, ref) for k in range(K)))
    return [[row[best[k]] for k in range(K)] for row in q]


def rmse(q, ref):
    return math.sqrt(sum((a - b) ** 2 for x, y in zip(q, ref) for a, b in zip(x, y)) / (len(q) * K))


def measure_set(bindir, tmp, threads, name, ploidy, inds, loci, opts, diploid_loci, seed):
    out = []
    for p, l in ((ploidy, loci), (2, diploid_loci)):
        d = os.path.join(tmp, "%s_%d_%d" % (name.replace(" ", "_"), p, seed))
        simulate(bindir, d, ["--inds", inds, "--loci", l, "--ploidy", p, "--seed", seed, *opts])
        t = truth(d)
        out.append(rmse(aligned(run(bindir, d, threads), t), t))
    return out


def mixed(bindir, tmp, threads):
    d = os.path.join(tmp, "mixed")
    simulate(bindir, d, ["--inds", 200, "--loci", 600, "--snp", "--ploidy", 4, "--mixed", 2, "--seed", 5])
    t = truth(d)
    q_mixed = aligned(run(bindir, d, threads), t)
    # The diploid half alone, coded as diploid: the first two rows of every second individual.
    half = os.path.join(tmp, "mixed_half")
    shutil.copytree(d, half)
    rows = open(os.path.join(d, "data.txt")).read().splitlines()
    keep = [rows[4 * i + r] for i in range(1, 200, 2) for r in (0, 1)]
    open(os.path.join(half, "data.txt"), "w").write("\n".join(keep) + "\n")
    main = open(os.path.join(half, "mainparams")).read()
    main = re.sub(r"#define NUMINDS +200", "#define NUMINDS 100", re.sub(r"#define PLOIDY +4\n", "", main))
    open(os.path.join(half, "mainparams"), "w").write(main)
    th = t[1::2]
    q_half = [aligned(run(bindir, half, threads, seed), th) for seed in (1, 2)]
    mean_abs = lambda a, b: sum(abs(x - y) for r, s in zip(a, b) for x, y in zip(r, s)) / (len(a) * K)
    return (mean_abs(q_mixed[1::2], q_half[0]), mean_abs(q_half[0], q_half[1]),
            rmse(q_mixed[1::2], th), rmse(q_half[0], th), rmse(q_mixed[0::2], t[0::2]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--burnin", type=int, default=2000)
    ap.add_argument("--numreps", type=int, default=3000)
    ap.add_argument("--seeds", default="1,2")
    ap.add_argument("--only", default=None)
    ap.add_argument("--set", action="append", default=[])
    a = ap.parse_args()
    global OPTS
    OPTS = a
    seeds = [int(x) for x in a.seeds.split(",")]
    sets = [s for s in SETS if a.only is None or a.only in s[0]]
    a.bindir = os.path.abspath(a.bindir)
    tmp = tempfile.mkdtemp(prefix="quorvel-ploidy-accuracy-")
    try:
        with ThreadPoolExecutor(a.jobs) as ex:
            jobs = {(s[0], seed): ex.submit(measure_set, a.bindir, tmp, a.threads, *s, seed) for s in sets for seed in seeds}
            mix = ex.submit(mixed, a.bindir, tmp, a.threads) if a.only is None else None
            print("| data | copies per individual | RMSE(Q) | diploid, same copies | ratio |")
            print("|---|---|---|---|---|")
            for name, ploidy, inds, loci, _, dl in sets:
                r = [jobs[(name, s)].result() for s in seeds]
                got, dip = sum(x[0] for x in r) / len(r), sum(x[1] for x in r) / len(r)
                print("| %s, %d x %d | %d | %.4f | %.4f (%d x %d) | %.2f |" % (name, inds, loci, ploidy * loci, got, dip,
                                                                               inds, dl, got / dip))
            if mix is None:
                return
            m = mix.result()
            print("\nmixed 200 x 600 SNPs (every second individual diploid): mean |Q difference| of the diploid "
                  "half, mixed run against the half alone as diploids %.4f; two chains of the half alone %.4f; "
                  "RMSE(Q) of the diploid half %.4f (mixed run) and %.4f (alone), of the tetraploid half %.4f"
                  % m)
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
