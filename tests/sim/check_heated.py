#!/usr/bin/env python3
"""Heated chains leave the posterior of the cold chain as it is.

On a small simulated set (two populations, admixed; alpha fixed, which the chain would
otherwise explore too slowly for a test of seconds), runs with and without HEATED 4 (HEATSTEP
0.05: the hottest copy at beta 0.87, far enough from the posterior that a leak of the hot
states into the collected chain shows), each of its own seed. Each run's posterior mean of
lnlike comes from its trace, Q from its _q file. Then:
  - the mean lnlike of the two kinds agrees within 4 standard errors of the difference (from
    the runs' spread); lnlike is what a wrong swap rule moves most, the hot copies' lnlike being
    lower by several units;
  - for Q, the mean square of the standardised differences is below 2.5 (about 1 when the
    targets are the same; a state that comes into the cold chain under other cluster names
    mixes the clusters and makes it grow many times);
  - swaps were accepted at a usable rate, so that the copies did exchange states.

usage: check_heated.py BIN_DIR
"""
import math, os, re, shutil, subprocess, sys, tempfile
from concurrent.futures import ThreadPoolExecutor

BIN = os.path.abspath(sys.argv[1])
SEEDS = list(range(1, 9))
K = 2
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def run(data, work, seed, heated):
    shutil.copytree(data, work)
    args = [os.path.join(BIN, "quorvel"), "-D", str(seed), "--trace"]
    if heated:
        args += ["--heated", "4", "--heat-step", "0.05"]
    p = subprocess.run(args, cwd=work, capture_output=True)
    if p.returncode != 0:
        raise SystemExit("quorvel failed in %s:\n%s" % (work, p.stdout.decode()[-2000:]))
    rows = [l.split("\t") for l in open(os.path.join(work, "results_trace.tsv")).read().split("\n")[1:] if l]
    kept = [r for r in rows if r[1] == "collect"]
    like = sum(float(r[2]) for r in kept) / len(kept)
    alpha = sum(float(r[3]) for r in kept) / len(kept)
    q = [[float(x) for x in l.split()[2:]] for l in open(os.path.join(work, "results_q"))]
    rates = [float(x) / 100 for x in re.findall(r"proposed, ([0-9.]+)% accepted",
                                               open(os.path.join(work, "results_f")).read())]
    return like, alpha, q, rates


def oriented(q, truth):
    """Q with its two clusters in the order of the populations they match best."""
    same = sum((q[i][0] - truth[i][0]) ** 2 for i in range(len(q)))
    other = sum((q[i][1] - truth[i][0]) ** 2 for i in range(len(q)))
    return q if same <= other else [[r[1], r[0]] for r in q]


def mean_se(xs):
    m = sum(xs) / len(xs)
    v = sum((x - m) ** 2 for x in xs) / (len(xs) - 1)
    return m, v / len(xs)


def main():
    tmp = tempfile.mkdtemp(prefix="quorvel-heated-")
    data = os.path.join(tmp, "data")
    sim = ["--inds", 40, "--loci", 40, "--alleles", 4, "--k", K, "--fst", 0.15, "--alpha", 1.0,
           "--seed", 5, "--burnin", 1000, "--numreps", 12000,
           "--set", "INFERALPHA=0", "--set", "PRINTQHAT=1", "--set", "UPDATEFREQ=100000"]
    subprocess.run([os.path.join(BIN, "quorvel-sim"), "-o", data, *map(str, sim)], check=True,
                   stdout=subprocess.DEVNULL)
    rows = [l.rstrip("\n").split("\t") for l in open(os.path.join(data, "truth.tsv"))][1:]
    truth = [[float(x) for x in r[4:]] for r in rows]
    jobs = [(seed, h) for h in (0, 1) for seed in SEEDS]
    with ThreadPoolExecutor(4) as pool:
        res = list(pool.map(lambda j: run(data, os.path.join(tmp, "%d_%d" % j), *j), jobs))
    shutil.rmtree(tmp)
    kinds = [res[:len(SEEDS)], res[len(SEEDS):]]
    (m0, v0), (m1, v1) = mean_se([r[0] for r in kinds[0]]), mean_se([r[0] for r in kinds[1]])
    z = (m1 - m0) / math.sqrt(v0 + v1)
    check(abs(z) < 4, "mean lnlike %.4f with heated chains, %.4f without: %.2f standard errors apart"
          % (m1, m0, z))
    qs = [[oriented(r[2], truth) for r in runs] for runs in kinds]
    z2 = []
    for i in range(len(truth)):
        for c in range(K):
            (m0, v0), (m1, v1) = mean_se([q[i][c] for q in qs[0]]), mean_se([q[i][c] for q in qs[1]])
            if v0 + v1 > 0:
                z2.append((m1 - m0) ** 2 / (v0 + v1))
    ms = sum(z2) / len(z2)
    check(ms < 2.5, "mean square of the standardised differences of Q %.2f below 2.5" % ms)
    rates = [x for r in kinds[1] for x in r[3]]
    check(len(rates) == 3 * len(SEEDS) and min(rates) > 0.05,
          "every pair's swaps accepted at 5 %% or more (lowest %.1f %%)" % (100 * min(rates or [0])))
    print("%d failed" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
