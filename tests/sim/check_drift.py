#!/usr/bin/env python3
"""The drift model against the default and the correlated frequency model on simulated data.

Data from the drift model: K populations drifted from common ancestral frequencies by F spread
evenly over a range, ancestry proportions from Dirichlet(alpha). Data from the default model:
every population's frequencies drawn independently from a flat Dirichlet. quorvel runs with
each frequency model on the same files, the runs in parallel. Checked:
  - drift data: RMSE(Q) of DRIFT at least 30 % below that of the default model and of FREQSCORR;
    the posterior mean F of every cluster within 30 % of its simulated F (with --full under the
    exponential prior below); the posterior mean of alpha within 40 % of the simulated alpha;
  - default-model data: RMSE(Q) of DRIFT at most 10 % above that of the default model.
Clusters are matched to populations by the permutation with the smallest squared error of Q.

usage: check_drift.py BIN_DIR [--full] [--seeds S1,S2,...] [--jobs N]
  without --full: the small set that CTest runs (well under a minute);
  --full: 500 individuals x 2,000 SNPs, K = 4, F 0.02-0.10, alpha 0.5, 3000 + 2000 sweeps, three
  seeds (about seven minutes with fourteen runs in parallel); prints the table of
  "Choosing a model" (docs/models.md), with the drift model under an exponential prior of F beside the others
  (its F is the one checked).
"""
import argparse, itertools, math, os, re, shutil, subprocess, sys, tempfile
from concurrent.futures import ThreadPoolExecutor

SETS = {
    # K, F range, alpha, seeds, then (individuals, SNPs, burn-in, collected sweeps) of the drift
    # data and of the default-model data, whose strong structure settles sooner
    "quick": (3, "0.03-0.09", 0.5, [3], (300, 1200, 1000, 1000), (200, 600, 300, 300)),
    "full": (4, "0.02-0.1", 0.5, [31, 32, 33], (500, 2000, 3000, 2000), (500, 2000, 3000, 2000)),
}
MODELS = {"default": {}, "FREQSCORR": {"FREQSCORR": 1}, "DRIFT": {"DRIFT": 1}}
# Beside them with --full: the drift model under an exponential prior of F (mean 0.05), whose
# posterior mean F is the one checked there. The default prior (mean 0.01, sd 0.05) puts most of
# its mass below 0.01 and pulls the least drifted cluster's F (0.02) below the 30 % band in some
# seeds, while its Q stays as good; the manual recommends the exponential prior for estimating F.
EXPONENTIAL = "DRIFT, DRIFTMEAN = DRIFTSD = 0.05"
EXTRA = {EXPONENTIAL: {"DRIFT": 1, "DRIFTMEAN": 0.05, "DRIFTSD": 0.05}}

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def simulate(bin_dir, d, args):
    subprocess.run([os.path.join(bin_dir, "quorvel-sim"), "-o", d, *map(str, args),
                    "--set", "PRINTQHAT=1", "--set", "UPDATEFREQ=100000"],
                   check=True, stdout=subprocess.DEVNULL)


def run_model(bin_dir, data, name, sets):
    """quorvel with the model's keys added to the data's extraparams; returns Q, alpha, F."""
    d = data + "_" + name
    shutil.copytree(data, d)
    with open(os.path.join(d, "extraparams"), "a") as f:
        for k, v in sets.items():
            f.write("#define %s %s\n" % (k, v))
    p = subprocess.run([os.path.join(bin_dir, "quorvel")], cwd=d, capture_output=True)
    if p.returncode != 0:
        raise SystemExit("quorvel failed in %s:\n%s" % (d, p.stdout.decode()[-2000:]))
    q = [[float(x) for x in line.split()[2:]] for line in open(os.path.join(d, "results_q"))]
    res = open(os.path.join(d, "results_f")).read()
    m = re.search(r"Mean value of alpha\s*= (\S+)", res)
    f = {int(c): float(v) for c, v in re.findall(r"Mean value of F, cluster (\d+)\s*= (\S+)", res)}
    return q, float(m.group(1)) if m else None, [f[c + 1] for c in range(len(f))]


def truth_of(data):
    rows = [l.rstrip("\n").split("\t") for l in open(os.path.join(data, "truth.tsv"))][1:]
    return [[float(x) for x in r[4:]] for r in rows]


def match(q, truth):
    """RMSE(Q) under the best matching of clusters to populations, and that matching."""
    k = len(truth[0])
    best = None
    for perm in itertools.permutations(range(k)):
        s = sum((q[i][perm[c]] - truth[i][c]) ** 2 for i in range(len(q)) for c in range(k))
        if best is None or s < best[0]:
            best = (s, perm)
    return math.sqrt(best[0] / (len(q) * k)), best[1]


def drift_values(lo_hi, k):
    lo, hi = map(float, lo_hi.split("-"))
    return [lo + (hi - lo) * c / (k - 1) for c in range(k)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--seeds")
    ap.add_argument("--jobs", type=int, default=5)
    a = ap.parse_args()
    bin_dir = os.path.abspath(a.bin_dir)
    k, frange, alpha, seeds, sized, sizei = SETS["full" if a.full else "quick"]
    if a.seeds:
        seeds = [int(s) for s in a.seeds.split(",")]
    fsim = drift_values(frange, k)
    models = dict(MODELS, **(EXTRA if a.full else {}))
    tmp = tempfile.mkdtemp(prefix="quorvel-drift-")
    jobs, table = [], []
    def size(z):
        return ["--inds", z[0], "--loci", z[1], "--burnin", z[2], "--numreps", z[3]]

    common = ["--snp", "--k", k, "--alpha", alpha]
    for seed in seeds:
        dd, di = os.path.join(tmp, "drift%d" % seed), os.path.join(tmp, "indep%d" % seed)
        simulate(bin_dir, dd, common + size(sized) + ["--fmodel", frange, "--seed", seed])
        simulate(bin_dir, di, common + size(sizei) + ["--independent", "--seed", seed])
        for name, sets in models.items():
            jobs.append((seed, "drift", dd, name, sets))
        for name in ("default", "DRIFT"):
            jobs.append((seed, "default", di, name, MODELS[name]))
    with ThreadPoolExecutor(a.jobs) as pool:
        out = list(pool.map(lambda j: run_model(bin_dir, j[2], j[3], j[4]), jobs))
    res = {}
    for (seed, data, d, name, _), (q, al, f) in zip(jobs, out):
        rmse, perm = match(q, truth_of(d))
        res[seed, data, name] = (rmse, al, [f[perm[c]] for c in range(k)] if f else None)
    shutil.rmtree(tmp)

    for seed in seeds:
        r = {m: res[seed, "drift", m] for m in models}
        dr, fa, _ = r["DRIFT"]
        fname = EXPONENTIAL if a.full else "DRIFT"
        ff = r[fname][2]
        for other in ("default", "FREQSCORR"):
            check(dr <= 0.7 * r[other][0], "seed %d: RMSE(Q) of DRIFT %.4f at least 30%% below %s's %.4f"
                  % (seed, dr, other, r[other][0]))
        check(all(abs(x - t) <= 0.3 * t for x, t in zip(ff, fsim)),
              "seed %d: posterior mean F of %s %s within 30%% of %s"
              % (seed, fname, ", ".join("%.4f" % x for x in ff), ", ".join("%.4f" % t for t in fsim)))
        check(abs(fa - alpha) <= 0.4 * alpha, "seed %d: alpha %.3f within 40%% of %g" % (seed, fa, alpha))
        di, dd_ = res[seed, "default", "DRIFT"][0], res[seed, "default", "default"][0]
        check(di <= 1.1 * dd_, "seed %d, default-model data: RMSE(Q) of DRIFT %.4f at most 10%% above "
              "the default model's %.4f" % (seed, di, dd_))
        table.append((seed, r, res[seed, "default", "default"], res[seed, "default", "DRIFT"]))

    if a.full:
        print("\n| data (seed) | model | RMSE(Q) | mean alpha | mean F by cluster |")
        print("|---|---|---|---|---|")
        for seed, r, idef, idrift in table:
            for m in models:
                rm, al, f = r[m]
                print("| drift, F %s (%d) | %s | %.4f | %.3f | %s |" % (frange, seed, m, rm, al,
                      ", ".join("%.3f" % x for x in f) if f else "—"))
            for m, (rm, al, f) in (("default", idef), ("DRIFT", idrift)):
                print("| independent (%d) | %s | %.4f | %.3f | %s |" % (seed, m, rm, al,
                      ", ".join("%.3f" % x for x in f) if f else "—"))
    print("%d failed" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
