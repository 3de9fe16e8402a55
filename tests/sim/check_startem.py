#!/usr/bin/env python3
"""The EM start leaves the chain's target as it is.

On simulated SNP data (three populations, half of every population pure, the others
Dirichlet(0.5)), four runs with a random start and four with STARTEM, each of its own seed and
long enough to forget its start. After matching every run's clusters to the populations:
  - the posterior means of Q of the two kinds agree within their Monte Carlo error: for every
    individual and cluster the difference of the two kinds' means over their four runs, in
    units of its standard error from the runs' spread, has a mean square below 2.5 (about 1.5
    when the targets are the same; a shifted target makes it grow with the run length);
  - no mean differs by more than 0.05;
  - the RMSE against the simulated ancestry is the same within 2 %.

usage: check_startem.py BIN_DIR
"""
import itertools, math, os, shutil, subprocess, sys, tempfile
from concurrent.futures import ThreadPoolExecutor

BIN = os.path.abspath(sys.argv[1])
SEEDS = [1, 2, 3, 4]
K = 3
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def run(data, work, seed, em):
    shutil.copytree(data, work)
    args = [os.path.join(BIN, "quorvel"), "-D", str(seed)] + (["--start-em", "40"] if em else [])
    p = subprocess.run(args, cwd=work, capture_output=True)
    if p.returncode != 0:
        raise SystemExit("quorvel failed in %s:\n%s" % (work, p.stdout.decode()[-2000:]))
    return [[float(x) for x in l.split()[2:]] for l in open(os.path.join(work, "results_q"))]


def matched(q, truth):
    """Q with its clusters in the order of the populations they match best."""
    perm = min(itertools.permutations(range(K)),
               key=lambda pm: sum((q[i][pm[c]] - truth[i][c]) ** 2
                                  for i in range(len(q)) for c in range(K)))
    return [[row[perm[c]] for c in range(K)] for row in q]


def rmse(q, truth):
    return math.sqrt(sum((q[i][c] - truth[i][c]) ** 2 for i in range(len(q)) for c in range(K))
                     / (len(q) * K))


def main():
    tmp = tempfile.mkdtemp(prefix="quorvel-startem-")
    data = os.path.join(tmp, "data")
    sim = ["--inds", 80, "--loci", 200, "--snp", "--k", K, "--fst", 0.1, "--alpha", 0.5,
           "--pure", 0.5, "--seed", 8, "--burnin", 500, "--numreps", 2500,
           "--set", "PRINTQHAT=1", "--set", "UPDATEFREQ=100000"]
    subprocess.run([os.path.join(BIN, "quorvel-sim"), "-o", data, *map(str, sim)], check=True,
                   stdout=subprocess.DEVNULL)
    rows = [l.rstrip("\n").split("\t") for l in open(os.path.join(data, "truth.tsv"))][1:]
    truth = [[float(x) for x in r[4:]] for r in rows]
    jobs = [(seed, em) for em in (0, 1) for seed in SEEDS]
    with ThreadPoolExecutor(4) as pool:
        qs = list(pool.map(lambda j: matched(run(data, os.path.join(tmp, "%d_%d" % j), *j), truth), jobs))
    shutil.rmtree(tmp)
    kinds = [qs[:len(SEEDS)], qs[len(SEEDS):]]
    n = len(truth)
    mean = [[[sum(q[i][c] for q in runs) / len(runs) for c in range(K)] for i in range(n)]
            for runs in kinds]
    z2, worst = [], 0.0
    for i in range(n):
        for c in range(K):
            var = [sum((q[i][c] - mean[j][i][c]) ** 2 for q in kinds[j]) / (len(SEEDS) - 1)
                   for j in (0, 1)]
            se2 = (var[0] + var[1]) / len(SEEDS)
            d = mean[1][i][c] - mean[0][i][c]
            worst = max(worst, abs(d))
            if se2 > 0:
                z2.append(d * d / se2)
    ms = sum(z2) / len(z2)
    check(ms < 2.5, "mean square of the standardised differences of Q %.2f below 2.5" % ms)
    check(worst <= 0.05, "largest difference of a posterior mean of Q %.4f at most 0.05" % worst)
    r0, r1 = rmse(mean[0], truth), rmse(mean[1], truth)
    check(abs(r1 - r0) <= 0.02 * r0, "RMSE(Q) %.4f with STARTEM, %.4f without, within 2 %%" % (r1, r0))
    print("%d failed" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
