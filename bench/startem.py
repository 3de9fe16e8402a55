#!/usr/bin/env python3
"""The EM start (STARTEM) against a random start: burn-in to agreement and time to accuracy.

On quorvel-sim data with known ancestry (half the individuals pure, the others Dirichlet(0.5)):
SNPs drifted from common ancestral frequencies, run with DRIFT 1 (sets 500, 1000, quick), or
microsatellites under the default model (micro); on the given thread count:

1. Agreement: four replicates (seeds 1-4) run with PRINTLIKES, with and without the key. For
   every burn-in B of a grid, the rank-normalised split R-hat (the larger of its bulk and its
   folded form) of the ln likelihood over the WINDOW sweeps after B; the burn-in after which
   the replicates agree is the first B of the grid whose R-hat is below 1.01 (the whole row is
   printed: near 1.01 the estimate itself varies by about 0.005).
2. Accuracy: runs of B burn-in and N collected sweeps for every B of a burn-in grid, three
   seeds each (two for "1000"), with and without the key (one after the other, so that both see much the same
   load), every run timed as a whole (reading, EM, sweeps, writing). For each kind the mean
   RMSE(Q) over the seeds; the burn-in that suffices is the first B whose mean is within TOL of
   the smaller mean of the longest burn-in (the converged chain's RMSE at N collected sweeps:
   the Monte Carlo error of the posterior means is part of any RMSE, so N is the same for
   all). The time of a run is the best of its seeds'; the ratio of the times of the two
   runs that suffice. A long run without the key (REF sweeps) gives the RMSE beyond which more
   sweeps do not go.

Clusters are matched to populations by the permutation with the smallest squared error.
These runs are CPU-heavy: run one set at a time (a few minutes for "500", most of an hour for
"1000" on 6 threads; "quick", a small set, checks the script in a minute) and give the load average (uptime) beside the figures.

usage: startem.py BIN_DIR [--set 500|1000|micro|quick] [--threads N] [--em N] [--seed S] [--tol R]
                  [--parts 1,2] [--collect N] [--jobs J] [--grid B,B,...]
                  [--no-long] [--window W] [--only-em]

The agreement runs also print every replicate's mean ln likelihood between the burn-ins of the grid.
"""
import argparse, concurrent.futures, itertools, math, os, re, shutil, statistics, subprocess, sys, tempfile, time

DRIFT_SNPS = ["--snp", "--alpha", 0.5, "--pure", 0.5, "--set", "DRIFT=1"]
SETS = {
    # simulator options, burn-in grid, R-hat window, reference run (burn-in, collected),
    # collected sweeps, burn-in grid and seeds of the accuracy runs
    "quick": (["--inds", 200, "--loci", 500, "--k", 3, "--fmodel", "0.03-0.12"] + DRIFT_SNPS,
              [25, 50, 100, 200], 200, (1000, 3000), (400, [25, 50, 100, 200], 3)),
    "500": (["--inds", 500, "--loci", 2000, "--k", 4, "--fmodel", "0.03-0.12"] + DRIFT_SNPS,
            [25, 50, 100, 200, 400, 800, 1600, 3200], 4000, (4000, 16000),
            (4000, [25, 50, 100, 200, 400, 800, 1600, 3200], 3)),
    "1000": (["--inds", 1000, "--loci", 10000, "--k", 5, "--fmodel", "0.02-0.10"] + DRIFT_SNPS,
             [50, 100, 200, 400, 800, 1600, 3200], 2000, (3000, 9000),
             (2000, [100, 400, 1600, 3200], 2)),
    # microsatellites under the default model: 300 individuals, 30 loci of 12 alleles, K = 3
    "micro": (["--inds", 300, "--loci", 30, "--alleles", 12, "--k", 3, "--fst", 0.1, "--alpha", 0.5,
               "--pure", 0.5, "--missing", 0.02],
              [25, 50, 100, 200, 400, 800, 1600, 3200], 4000, (4000, 16000),
              (4000, [25, 50, 100, 200, 400, 800, 1600, 3200], 3)),
}


def simulate(bin_dir, d, args):
    subprocess.run([os.path.join(bin_dir, "quorvel-sim"), "-o", d, *map(str, args)], check=True,
                   stdout=subprocess.DEVNULL)


def run(bin_dir, data, work, seed, threads, em, sets):
    """One run in a copy of data; returns its standard output, Q and wall time."""
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(data, work)
    with open(os.path.join(work, "extraparams"), "a") as f:
        for k, v in dict(PRINTQHAT=1, UPDATEFREQ=1000000, **sets).items():
            f.write("#define %s %s\n" % (k, v))
    args = [os.path.join(bin_dir, "quorvel"), "-D", str(seed), "-t", str(threads)]
    if em:
        args += ["--start-em", str(em)]
    t0 = time.monotonic()
    p = subprocess.run(args, cwd=work, capture_output=True, text=True)
    took = time.monotonic() - t0
    if p.returncode != 0:
        sys.exit("quorvel failed in %s:\n%s" % (work, p.stdout[-2000:]))
    q = [[float(x) for x in l.split()[2:]] for l in open(os.path.join(work, "results_q"))]
    shutil.rmtree(work)
    return p.stdout, q, took


def truth_of(data):
    rows = [l.rstrip("\n").split("\t") for l in open(os.path.join(data, "truth.tsv"))][1:]
    return [[float(x) for x in r[4:]] for r in rows]


def rmse(q, truth):
    k = len(truth[0])
    best = min(sum((q[i][perm[c]] - truth[i][c]) ** 2 for i in range(len(q)) for c in range(k))
               for perm in itertools.permutations(range(k)))
    return math.sqrt(best / (len(q) * k))


def classic_rhat(chains):
    n = len(chains[0])
    means = [statistics.fmean(c) for c in chains]
    w = statistics.fmean(statistics.variance(c) for c in chains)
    b = n * statistics.variance(means)
    return math.sqrt(((n - 1) / n * w + b / n) / w) if w > 0 else float("inf")


def rank_normal(chains):
    """Draws replaced by the normal scores of their ranks in the pooled draws (ties averaged)."""
    flat = sorted((x, j) for j, x in enumerate(v for c in chains for v in c))
    s, ranks, i = len(flat), [0.0] * len(flat), 0
    while i < s:
        j = i
        while j + 1 < s and flat[j + 1][0] == flat[i][0]:
            j += 1
        for t in range(i, j + 1):
            ranks[flat[t][1]] = (i + j) / 2 + 1
        i = j + 1
    nd, out, at = statistics.NormalDist(), [], 0
    for c in chains:
        out.append([nd.inv_cdf((ranks[at + t] - 3 / 8) / (s + 1 / 4)) for t in range(len(c))])
        at += len(c)
    return out


def split_rhat(chains):
    """Rank-normalised split R-hat: the larger of the bulk and the folded (tail) value."""
    half = len(chains[0]) // 2
    split = [c[:half] for c in chains] + [c[half:2 * half] for c in chains]
    med = statistics.median(v for c in split for v in c)
    folded = [[abs(v - med) for v in c] for c in split]
    return max(classic_rhat(rank_normal(split)), classic_rhat(rank_normal(folded)))


def likelihoods(out):
    """The per-sweep ln likelihoods that PRINTLIKES prints, one number alone on a line."""
    return [float(l) for l in out.split("\n") if re.fullmatch(r"\s*-?\d+", l)]


def agreement(bin_dir, data, tmp, threads, em, grid, window, jobs):
    """The replicates' traces are the same bytes on any thread count, so they may run side by
    side (jobs at a time); nothing of this part is timed."""
    sweeps = grid[-1] + window

    def trace(seed):
        out, _, _ = run(bin_dir, data, os.path.join(tmp, "rhat%d" % seed), seed, threads, em,
                        dict(BURNIN=sweeps, NUMREPS=1, PRINTLIKES=1))
        t = likelihoods(out)[:sweeps]
        assert len(t) == sweeps, len(t)
        return t

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        traces = list(pool.map(trace, range(1, 5)))
    rh = [split_rhat([t[b:b + window] for t in traces]) for b in grid]
    agree = next((grid[i] for i in range(len(grid)) if rh[i] < 1.01), None)
    return rh, agree, traces


def replicate_means(traces, grid, window):
    """Every replicate's mean ln likelihood over the sweeps from one burn-in of the grid to the
    next (the last: its window), so that a replicate that moves later shows."""
    ends = grid[1:] + [grid[-1] + window]
    return [[statistics.fmean(t[a:b]) for a, b in zip(grid, ends)] for t in traces]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("--set", default="500", choices=SETS)
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--em", type=int, default=500)
    ap.add_argument("--seed", type=int, default=11)
    ap.add_argument("--tol", type=float, default=0.02)
    ap.add_argument("--collect", type=int)
    ap.add_argument("--parts", default="1,2")
    ap.add_argument("--jobs", type=int, default=1, help="replicates of part 1 run side by side")
    ap.add_argument("--no-long", action="store_true", help="leave out the long run without the key")
    ap.add_argument("--grid", help="burn-ins of part 2, e.g. 100,400 (default: the set's)")
    ap.add_argument("--only-em", action="store_true",
                    help="the runs with the key only (a random start's runs do not change with the EM start)")
    ap.add_argument("--window", type=int, help="sweeps after the burn-in that R-hat sees (default: the set's)")
    a = ap.parse_args()
    bin_dir = os.path.abspath(a.bin_dir)
    sim, grid, window, (rb, rn), (ncollect, agrid, nseeds) = SETS[a.set]
    window = a.window or window
    tmp = tempfile.mkdtemp(prefix="quorvel-startem-")
    data = os.path.join(tmp, "data")
    simulate(bin_dir, data, sim + ["--seed", a.seed])
    truth = truth_of(data)
    print("set %s, %d threads, STARTEM %d; load average %s" % (a.set, a.threads, a.em, os.getloadavg()))

    if "1" in a.parts:
        print("\n1. R-hat of the ln likelihood of four replicates over %d sweeps after the burn-in" % window)
        print("| burn-in | " + " | ".join(str(b) for b in grid) + " | agree after |")
        print("|---" * (len(grid) + 2) + "|")
    means = {}
    starts = (a.em,) if a.only_em else (0, a.em)
    for em in starts if "1" in a.parts else ():
        rh, agree, traces = agreement(bin_dir, data, tmp, a.threads, em, grid, window, a.jobs)
        means[em] = replicate_means(traces, grid, window)
        print("| %s | %s | %s |" % ("STARTEM %d" % em if em else "random start",
                                  " | ".join("%.3f" % r for r in rh), agree if agree else "—"), flush=True)
    if means:
        print("\nMean ln likelihood of every replicate from each burn-in to the next (the last over its window)")
        print("| start, seed | " + " | ".join(str(b) for b in grid) + " |")
        print("|---" * (len(grid) + 1) + "|")
        for em, rows in means.items():
            for seed, row in enumerate(rows, 1):
                print("| %s, %d | %s |" % ("STARTEM %d" % em if em else "random", seed,
                                         " | ".join("%.0f" % v for v in row)))

    if "2" not in a.parts:
        shutil.rmtree(tmp)
        return
    n = a.collect or ncollect
    if a.grid:
        agrid = [int(b) for b in a.grid.split(",")]
    print("\n2. RMSE(Q) and time of whole runs of B + %d sweeps, seeds 1-%d (load average %s)" %
          (n, nseeds, os.getloadavg()))
    print("| B | random start: mean RMSE | best time (s) | STARTEM %d: mean RMSE | best time (s) |" % a.em)
    print("|---|---|---|---|---|")
    res = {}
    for b in agrid:
        row = []
        for em in starts:
            rs, ts = [], []
            for seed in range(1, nseeds + 1):
                _, q, took = run(bin_dir, data, os.path.join(tmp, "acc"), seed, a.threads, em,
                                 dict(BURNIN=b, NUMREPS=n))
                rs.append(rmse(q, truth))
                ts.append(took)
            res[em, b] = (statistics.fmean(rs), min(ts))
            row += list(res[em, b])
        if a.only_em:
            row = [math.nan, math.nan] + row
        print("| %d | %.4f | %.1f | %.4f | %.1f |" % (b, *row), flush=True)
    if a.only_em:
        shutil.rmtree(tmp)
        return
    plateau = min(res[0, agrid[-1]][0], res[a.em, agrid[-1]][0])
    goal = (1 + a.tol) * plateau
    enough = {em: next((b for b in agrid if res[em, b][0] <= goal), None) for em in (0, a.em)}
    print("converged RMSE at %d collected sweeps %.4f; within %g %%: %.4f" %
          (n, plateau, 100 * a.tol, goal))
    for em in (0, a.em):
        name = "STARTEM %d" % em if em else "random start"
        b = enough[em]
        print("%s: burn-in %s suffices%s" % (name, b, ", whole run %d + %d sweeps %.1f s" %
                                             (b, n, res[em, b][1]) if b is not None else ""))
    if None not in enough.values():
        print("time ratio, random start / STARTEM: %.2f" % (res[0, enough[0]][1] / res[a.em, enough[a.em]][1]))
    if a.no_long:
        shutil.rmtree(tmp)
        return
    _, q, took = run(bin_dir, data, os.path.join(tmp, "ref"), 1, a.threads, 0, dict(BURNIN=rb, NUMREPS=rn))
    print("long run without the key, %d + %d sweeps: RMSE %.4f (%.0f s)" % (rb, rn, rmse(q, truth), took))
    print("load average at the end %s" % (os.getloadavg(),))
    shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
