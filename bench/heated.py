#!/usr/bin/env python3
"""Heated chains on a multimodal set: how many seeds find the top mode, with and without them.

A quorvel-sim set where replicates from random starts disagree (K = 5, weakly differentiated,
admixed SNPs), run from a few seeds without heated chains and with HEATED n, at about equal
wall time (the runs without take n times the sweeps). For every run: the wall time, the mean
ln likelihood of the collected sweeps, the RMSE of the posterior mean Q against the simulated
ancestry after matching the clusters to the populations, the smallest cluster's share and the
swap acceptance. A run finds the top mode when its mean ln likelihood is within TOL of the best
of all runs. One run each; the load average is printed beside the figures.

usage: heated.py BIN_DIR [--inds N] [--loci L] [--k K] [--fst F] [--alpha A] [--sweeps B,R]
                 [--heated N] [--seeds 1,2,3,4] [--threads T] [--parallel P] [--tol T]
"""
import argparse, itertools, math, os, re, shutil, subprocess, tempfile, time
from concurrent.futures import ThreadPoolExecutor


def matched_rmse(q, truth, k):
    """RMSE of q against truth under the best matching of q's clusters to the populations (the
    matching from the summed products, exact over the permutations)."""
    s = [[sum(q[i][a] * truth[i][b] for i in range(len(q))) for b in range(k)] for a in range(k)]
    perm = max(itertools.permutations(range(k)), key=lambda p: sum(s[p[b]][b] for b in range(k)))
    se = sum((q[i][perm[b]] - truth[i][b]) ** 2 for i in range(len(q)) for b in range(k))
    return math.sqrt(se / (len(q) * k))


def run(b, data, work, seed, heated, sweeps, threads):
    shutil.copytree(data, work)
    args = [os.path.join(b, "quorvel"), "-D", str(seed), "-t", str(threads)]
    burnin, numreps = sweeps
    if heated > 1:
        args += ["--heated", str(heated)]
    with open(os.path.join(work, "extraparams"), "a") as f:
        f.write("#define BURNIN %d\n#define NUMREPS %d\n" % (burnin, numreps))
    t0 = time.time()
    p = subprocess.run(args, cwd=work, capture_output=True)
    wall = time.time() - t0
    if p.returncode != 0:
        raise SystemExit("quorvel failed in %s:\n%s" % (work, p.stdout.decode()[-2000:]))
    res = open(os.path.join(work, "results_f")).read()
    like = float(re.search(r"Mean value of ln likelihood = (\S+)", res).group(1))
    q = [[float(x) for x in l.split()[2:]] for l in open(os.path.join(work, "results_q"))]
    rates = re.findall(r"proposed, ([0-9.]+)% accepted", res)
    return wall, like, q, rates


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin")
    ap.add_argument("--inds", type=int, default=200)
    ap.add_argument("--loci", type=int, default=500)
    ap.add_argument("--k", type=int, default=5)
    ap.add_argument("--fst", type=float, default=0.03)
    ap.add_argument("--alpha", type=float, default=0.2)
    ap.add_argument("--fmodel", default="", help="quorvel-sim --fmodel (instead of --fst)")
    ap.add_argument("--sweeps", default="250,1000", help="BURNIN,NUMREPS of the heated runs")
    ap.add_argument("--heated", type=int, default=4)
    ap.add_argument("--seeds", default="1,2,3,4")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--parallel", type=int, default=4)
    ap.add_argument("--tol", type=float, default=20.0)
    ap.add_argument("--alleles", type=int, default=0, help="microsatellites of this many alleles (0: SNPs)")
    ap.add_argument("--equal-sweeps", action="store_true", help="the same sweeps for both kinds")
    a = ap.parse_args()
    b = os.path.abspath(a.bin)
    tmp = tempfile.mkdtemp(prefix="quorvel-bench-heated-")
    data = os.path.join(tmp, "data")
    subprocess.run([os.path.join(b, "quorvel-sim"), "-o", data, "--inds", str(a.inds), "--loci", str(a.loci),
                    *(["--alleles", str(a.alleles)] if a.alleles else ["--snp"]), "--k", str(a.k), *(["--fmodel", a.fmodel] if a.fmodel else ["--fst", str(a.fst)]), "--alpha", str(a.alpha), "--seed", "11",
                    "--set", "PRINTQHAT=1", "--set", "UPDATEFREQ=100000"], check=True, stdout=subprocess.DEVNULL)
    rows = [l.rstrip("\n").split("\t") for l in open(os.path.join(data, "truth.tsv"))][1:]
    truth = [[float(x) for x in r[4:]] for r in rows]
    burnin, numreps = map(int, a.sweeps.split(","))
    seeds = [int(s) for s in a.seeds.split(",")]
    f = 1 if a.equal_sweeps else a.heated
    kinds = {1: (burnin * f, numreps * f), a.heated: (burnin, numreps)}
    jobs = [(seed, h) for h in kinds for seed in seeds]
    kind = "microsatellites of %d alleles" % a.alleles if a.alleles else "SNPs"
    print("%d x %d %s, K = %d, F %s, alpha %.3g; %d thread(s) a run, %d runs at once" %
          (a.inds, a.loci, kind, a.k, a.fmodel or "%.3g" % a.fst, a.alpha, a.threads, a.parallel))
    with ThreadPoolExecutor(a.parallel) as pool:
        res = list(pool.map(lambda j: run(b, data, os.path.join(tmp, "%d_%d" % j), j[0], j[1], kinds[j[1]],
                                          a.threads), jobs))
    load = open("/proc/loadavg").read().split()[:3]
    shutil.rmtree(tmp)
    best = max(r[1] for r in res)
    for h in kinds:
        found = 0
        print("HEATED %d, %d + %d sweeps:" % (h, *kinds[h]))
        for (seed, hh), (wall, like, q, rates) in zip(jobs, res):
            if hh != h:
                continue
            top = like >= best - a.tol
            found += top
            small = min(sum(r[c] for r in q) / len(q) for c in range(a.k))
            print("  seed %d: %6.1f s, mean lnlike %.1f%s, RMSE(Q) %.4f, smallest cluster %.3f%s" %
                  (seed, wall, like, " (top)" if top else "", matched_rmse(q, truth, a.k), small,
                   ", swaps " + "/".join(x + "%" for x in rates) if rates else ""))
        print("  %d of %d seeds in the top mode" % (found, len(seeds)))
    print("load average %s" % " ".join(load))


if __name__ == "__main__":
    main()
