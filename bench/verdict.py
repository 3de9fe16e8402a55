#!/usr/bin/env python3
"""How often quorvel-summary's convergence verdict flags a stationary chain, and how often a trend.

1. Stationary quorvel chains: for each set, data from quorvel-sim and one long run with TRACE 1
   (BURNIN sweeps, then LONG collected ones); its collected sweeps are cut into non-overlapping
   windows of every chain size (500, 1000, 2000, 5000 sweeps), each a chain known to be in its
   stationary distribution. Sets: "default" (100 individuals, 30 microsatellites, K = 2, the
   admixture model: lnlike and alpha), "noadmix" (the same data with NOADMIX 1: lnlike alone),
   "drift" (100 x 200 SNPs, K = 2, DRIFT 1: lnlike, alpha, F1, F2) and "corr" (FREQSCORR 1 on
   the microsatellites: lnlike, alpha, r).
   The windows of the sizes at which the slowest variable's bulk ESS over the long run, per
   sweep, comes to 150 or more are counted apart too: those whose every variable has the
   draws to be judged.
2. Stationary AR(1) chains: runs of four independent Gaussian AR(1) variables (named lnlike,
   alpha, F1, F2) of a given length and autocorrelation, 200 runs a cell.
3. Trends: AR(1) runs whose lnlike drifts linearly by D stationary SDs over the chain (alpha
   stationary), runs whose alpha falls steadily (a slow AR(1), rho 0.999, falling by 3 SDs)
   while lnlike stays stationary, and real quorvel runs collected from the first sweep without
   burn-in on 300 x 1,000 SNPs (K = 3), 10 seeds.

For every chain the verdict is that of quorvel-summary at its default limits (bench_verdict
links its code); a flag is counted by what it names: R-hat (a trend beyond the Monte Carlo
error) or the bulk ESS below 100. "lnlike rule" is the judgement on lnlike alone by a split
R-hat of at most 1.01 and a bulk ESS of at least 100, for comparison.

usage: verdict.py BIN_DIR [--parts 1,2,3] [--sets default,noadmix,drift,corr] [--long N]
                  [--mixing] [--timeout S] [--quick]
--mixing runs the quorvel chains with MIXING 1; a long run that does not end within S seconds
(default 1800) leaves its set not measured. --quick: shorter runs, to check the script.
Give `cat /proc/loadavg` beside the figures; the runs take a few minutes on one core each.
"""
import argparse, math, os, random, shutil, subprocess, sys, tempfile

SIZES = [500, 1000, 2000, 5000]
MICRO = ["--inds", 100, "--loci", 30, "--k", 2, "--alpha", 1, "--fst", 0.1]
SETS = {
    "default": MICRO,
    "noadmix": MICRO + ["--set", "NOADMIX=1"],
    "drift": ["--inds", 100, "--loci", 200, "--k", 2, "--snp", "--alpha", 1, "--fmodel", "0.05-0.15",
              "--set", "DRIFT=1"],
    "corr": MICRO + ["--set", "FREQSCORR=1"],
}


def simulate(bin_dir, d, args, burnin, numreps, seed, extra=()):
    subprocess.run([os.path.join(bin_dir, "quorvel-sim"), "-o", d, "--seed", str(seed), "--burnin", str(burnin),
                    "--numreps", str(numreps), *map(str, args), *extra], check=True, stdout=subprocess.DEVNULL)


def run_traced(bin_dir, d, timeout=None):
    subprocess.run([os.path.join(bin_dir, "quorvel"), "--trace"], cwd=d, check=True, stdout=subprocess.DEVNULL,
                   timeout=timeout)
    with open(os.path.join(d, "results_trace.tsv")) as f:
        rows = [line.rstrip("\n").split("\t") for line in f]
    return rows[0], rows[1:]


def write_chain(path, head, rows):
    """rows: the variable columns (after sweep and phase) of every sweep."""
    with open(path, "w") as f:
        f.write("\t".join(["sweep", "phase"] + head) + "\n")
        for i, r in enumerate(rows):
            f.write("%d\tcollect\t%s\n" % (i + 1, "\t".join(r)))


def least_ess(bin_dir, f):
    """The smallest bulk ESS over the variables of one chain (bench_verdict --vars)."""
    p = subprocess.run([os.path.join(bin_dir, "bench_verdict"), "--vars", "--min-ess", "0", f], check=True,
                       capture_output=True, text=True)
    return min(float(v.split(":")[1]) for v in p.stdout.rstrip("\n").split("\t")[5:])


def verdicts(bin_dir, files):
    """Per file: (converged, lnlike split R-hat, lnlike bulk ESS, reason)."""
    out = {}
    for j in range(0, len(files), 500):
        p = subprocess.run([os.path.join(bin_dir, "bench_verdict"), *files[j:j + 500]], check=True,
                           capture_output=True, text=True)
        for line in p.stdout.splitlines():
            f, conv, rhat, ess, reason = line.split("\t")[:5]
            out[f] = (conv == "1", float(rhat) if rhat != "NA" else math.nan,
                      float(ess) if ess != "NA" else math.nan, reason)
    return out


def tally(results):
    n = len(results)
    flagged = sum(not c for c, _, _, _ in results)
    by_rhat = sum(not c and "R-hat" in why for c, _, _, why in results)
    by_ess = sum(not c and "bulk ESS" in why for c, _, _, why in results)
    old = sum(not (rh <= 1.01 and ess >= 100) for _, rh, ess, _ in results)
    return n, flagged, by_rhat, by_ess, old


def pct(k, n):
    return "%d (%.1f %%)" % (k, 100.0 * k / n) if n else "-"


HEAD = "| %-28s | %6s | %-14s | %-14s | %-14s | %-14s |" % ("chains", "number", "flagged",
                                                           "by R-hat", "by bulk ESS", "lnlike rule")


def row(name, results):
    n, flagged, by_rhat, by_ess, old = tally(results)
    return "| %-28s | %6d | %-14s | %-14s | %-14s | %-14s |" % (name, n, pct(flagged, n), pct(by_rhat, n),
                                                               pct(by_ess, n), pct(old, n))


def ar1(n, rho, rng):
    v = rng.gauss(0, 1) / math.sqrt(1 - rho * rho)
    out = []
    for _ in range(n):
        v = rho * v + rng.gauss(0, 1)
        out.append(v)
    return out


def part_quorvel(bin_dir, tmp, sets, long, burnin, mixing, timeout):
    print("Stationary quorvel chains: windows of the collected sweeps of one run of %d + %d sweeps" % (burnin, long))
    print(HEAD)
    allres, enough_all = [], []
    for name in sets:
        d = os.path.join(tmp, name)
        simulate(bin_dir, d, SETS[name], burnin, long, 11, ["--set", "MIXING=1"] if mixing else [])
        try:
            head, rows = run_traced(bin_dir, d, timeout)
        except subprocess.TimeoutExpired:
            print("| %s: the run did not end within %d s: not measured" % (name, timeout))
            continue
        coll = [r[2:] for r in rows if r[1] == "collect"]
        whole = os.path.join(d, "whole.tsv")
        write_chain(whole, head[2:], coll)
        per_sweep = least_ess(bin_dir, whole) / len(coll)  # of the slowest variable, over the long run
        res, enough = [], []
        for size in SIZES:
            files = []
            for w in range(len(coll) // size):
                f = os.path.join(d, "w%d_%d.tsv" % (size, w))
                write_chain(f, head[2:], coll[w * size:(w + 1) * size])
                files.append(f)
            v = verdicts(bin_dir, files)
            res_size = [v[f] for f in files]
            print(row("%s, %d sweeps" % (name, size), res_size))
            res += res_size
            if per_sweep * size >= 150:
                enough += res_size
        print(row("%s, all sizes" % name, res))
        print("|   the slowest variable's bulk ESS over the long run: %.4f a sweep" % per_sweep)
        if enough:
            print(row("%s, sizes of ESS 150 or more" % name, enough))
        allres += res
        enough_all += enough
        # the reasons of the first flagged windows, to see what is flagged
        shown = [why for c, _, _, why in res if not c][:2]
        for why in shown:
            print("|   e.g. " + why)
    print(row("every set and size", allres))
    if enough_all:
        print(row("every window of ESS 150 or more", enough_all))
    print()


def part_ar1(bin_dir, tmp, quick):
    print("Stationary AR(1) chains: lnlike, alpha, F1, F2 independent, of one length and autocorrelation")
    print(HEAD)
    rng = random.Random(20240)
    cells = [(300, 0.3), (1000, 0.7), (2000, 0.8), (5000, 0.9), (5000, 0.5), (500, 0.9), (2000, 0.95)]
    per = 40 if quick else 200
    allres = []
    for n, rho in cells:
        files = []
        for c in range(per):
            f = os.path.join(tmp, "ar_%d_%g_%d.tsv" % (n, rho, c))
            cols = [ar1(n, rho, rng) for _ in range(4)]
            rows = [["%.6f" % (cols[0][i] - 1000)] + ["%.6f" % (cols[j][i] + 5) for j in range(1, 4)] for i in range(n)]
            write_chain(f, ["lnlike", "alpha", "F1", "F2"], rows)
            files.append(f)
        v = verdicts(bin_dir, files)
        res = [v[f] for f in files]
        ess = n * (1 - rho) / (1 + rho)
        print(row("n %d, rho %g (ESS %.0f)" % (n, rho, ess), res))
        if ess >= 150:
            allres += res
    print(row("those of ESS 150 or more", allres))
    print()


def part_trends(bin_dir, tmp, quick):
    print("Trends: the share flagged is the detection rate")
    print(HEAD)
    rng = random.Random(977)
    per = 20 if quick else 100
    for n, rho in [(1000, 0.5), (5000, 0.9)]:
        sd = 1 / math.sqrt(1 - rho * rho)
        for drift in (0.5, 1, 2, 4):
            files = []
            for c in range(per):
                f = os.path.join(tmp, "tr_%d_%g_%g_%d.tsv" % (n, rho, drift, c))
                x, a = ar1(n, rho, rng), ar1(n, 0.5, rng)
                write_chain(f, ["lnlike", "alpha"],
                            [["%.6f" % (x[i] + drift * sd * i / n - 1000), "%.6f" % (a[i] + 5)] for i in range(n)])
                files.append(f)
            v = verdicts(bin_dir, files)
            print(row("lnlike drifts %g SD, n %d rho %g" % (drift, n, rho), [v[f] for f in files]))
    for n in (1000, 5000):
        files = []
        for c in range(per):
            f = os.path.join(tmp, "fall_%d_%d.tsv" % (n, c))
            x, a = ar1(n, 0.5, rng), ar1(n, 0.999, rng)
            sd = 1 / math.sqrt(1 - 0.999 ** 2)
            write_chain(f, ["lnlike", "alpha"], [["%.6f" % (x[i] - 1000), "%.6f" % (
                math.exp(0.02 * (a[i] - 3 * sd * i / n)))] for i in range(n)])
            files.append(f)
        v = verdicts(bin_dir, files)
        print(row("alpha falls 3 SD, n %d" % n, [v[f] for f in files]))
    seeds = 3 if quick else 10
    for collect in (300, 1000):
        files = []
        for seed in range(1, seeds + 1):
            d = os.path.join(tmp, "start_%d_%d" % (collect, seed))
            simulate(bin_dir, d, ["--inds", 300, "--loci", 1000, "--k", 3, "--snp", "--alpha", 0.5], 0, collect, seed,
                     ["--set", "SEED=%d" % seed])
            head, rows = run_traced(bin_dir, d)
            f = os.path.join(d, "chain.tsv")
            write_chain(f, head[2:], [r[2:] for r in rows])
            files.append(f)
        v = verdicts(bin_dir, files)
        print(row("quorvel, no burn-in, %d sweeps" % collect, [v[f] for f in files]))
    print()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("bin_dir")
    ap.add_argument("--parts", default="1,2,3")
    ap.add_argument("--sets", default=",".join(SETS))
    ap.add_argument("--long", type=int, default=60000)
    ap.add_argument("--burnin", type=int, default=5000)
    ap.add_argument("--mixing", action="store_true")
    ap.add_argument("--timeout", type=int, default=1800, help="seconds a long run may take (default 1800)")
    ap.add_argument("--quick", action="store_true")
    a = ap.parse_args()
    a.bin_dir = os.path.abspath(a.bin_dir)
    if a.quick:
        a.long, a.burnin = 10000, 1000
    parts = a.parts.split(",")
    tmp = tempfile.mkdtemp(prefix="verdict.")
    try:
        if "1" in parts:
            part_quorvel(a.bin_dir, tmp, a.sets.split(","), a.long, a.burnin, a.mixing, a.timeout)
        if "2" in parts:
            part_ar1(a.bin_dir, tmp, a.quick)
        if "3" in parts:
            part_trends(a.bin_dir, tmp, a.quick)
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    sys.exit(main())
