#!/usr/bin/env python3
"""The mixing moves (MIXING 1) against the plain sweep: effective sample size per second and the
burn-in after which replicates from random starts agree.

On quorvel-sim data, for every set, four replicates (seeds 1-4, random starts) of BURNIN +
NUMREPS sweeps with the per-sweep trace (OUTFILE_trace.tsv), without and with --mixing, one
run after the other on the same THREADS, each run alone on its threads (interleaved: seed 1
without, seed 1 with, seed 2 without, ...), so that both see much the same machine load:

- ESS/s: the bulk effective sample size (rank-normalised, split into halves, Geyer's initial
  monotone sequence, as Vehtari, Gelman, Simpson, Carpenter and Buerkner 2021 and R's posterior
  package compute it) of every traced variable over one run's collected sweeps, the mean over
  the replicates, per second of collected sweeps (the median wall time of the replicates'
  runs times the share of their sweeps that are collected).
- burn-in to agreement: for every burn-in B of a grid, the rank-normalised split R-hat (the
  larger of its bulk and folded forms) of the four replicates over the WINDOW sweeps after B;
  the first B whose R-hat is below 1.01, for every variable and for all at once.
- the cost of a sweep: the median wall time of a run over its sweeps, with the key against
  without.

The variables are lnlike, alpha, and under DRIFT the F of every cluster, sorted at every sweep
(F(1) the smallest): replicates from random starts label their clusters differently, and the
sorted values do not depend on the labels (r too under FREQSCORR).

Sets (--sets, in this order by default; the large one last):
  a  500 x 2,000 drift SNPs, K = 4, DRIFT 1, 1,000 + 4,000 sweeps
  b  300 x 1,000 SNPs, K = 3, 10 % missing, the default model, 1,000 + 4,000 sweeps
  d  200 individuals x 30 microsatellites of 10 alleles, K = 3, the default model,
     1,000 + 4,000 sweeps
  c  1,000 x 10,000 drift SNPs, K = 5, DRIFT 1, 500 + 1,000 sweeps (fewer than the others, so
     that its eight runs take about a quarter of an hour on 4 threads)
--quick runs small versions of them (a smoke test of the script, a minute or two).

--runs-check runs quorvel-runs on set b (K 1-5 x 2 replicates of 300 + 700 sweeps; with
--no-mixing those of the plain sweep) and reports the converged runs per K from
quorvel-summary's diagnostics.tsv.

--self-test checks this script's own arithmetic on chains of known answer (and against R's
posterior package where Rscript has it); --posterior TRACE... compares the two on traces.

usage: mixing.py BIN_DIR [--threads N] [--sets a,b,d,c] [--burnin N] [--collect N]
                 [--window W] [--quick] [--seed S] [--keep DIR]
       mixing.py BIN_DIR --runs-check [--no-mixing] [--threads N] [--cores N] [--quick]
       mixing.py --self-test
       mixing.py --posterior TRACE [TRACE...]
The machine is shared: run the sets one at a time if others are working, and give the load
average (printed before and after every set) beside the figures.
"""
import argparse
import csv
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

DRIFT_SNPS = ["--snp", "--alpha", 0.5, "--pure", 0.5]
# name: (description, simulator options, model keys, burn-in, collected sweeps)
SETS = {
    "a": ("500 x 2,000 drift SNPs, K 4",
          ["--inds", 500, "--loci", 2000, "--k", 4, "--fmodel", "0.03-0.12"] + DRIFT_SNPS,
          {"DRIFT": 1}, 1000, 4000),
    "b": ("300 x 1,000 SNPs, K 3, 10 % missing",
          ["--inds", 300, "--loci", 1000, "--k", 3, "--missing", 0.1] + DRIFT_SNPS,
          {}, 1000, 4000),
    "c": ("1,000 x 10,000 drift SNPs, K 5",
          ["--inds", 1000, "--loci", 10000, "--k", 5, "--fmodel", "0.02-0.10"] + DRIFT_SNPS,
          {"DRIFT": 1}, 500, 1000),
    "d": ("200 x 30 microsatellites (10 alleles), K 3",
          ["--inds", 200, "--loci", 30, "--alleles", 10, "--k", 3, "--fst", 0.1, "--alpha", 0.5,
           "--pure", 0.5, "--missing", 0.02],
          {}, 1000, 4000),
}
QUICK = {
    "a": ("quick: 100 x 200 drift SNPs, K 3",
          ["--inds", 100, "--loci", 200, "--k", 3, "--fmodel", "0.03-0.12"] + DRIFT_SNPS,
          {"DRIFT": 1}, 100, 300),
    "b": ("quick: 80 x 200 SNPs, K 2, 10 % missing",
          ["--inds", 80, "--loci", 200, "--k", 2, "--missing", 0.1] + DRIFT_SNPS, {}, 100, 300),
    "c": ("quick: 150 x 400 drift SNPs, K 3",
          ["--inds", 150, "--loci", 400, "--k", 3, "--fmodel", "0.02-0.10"] + DRIFT_SNPS,
          {"DRIFT": 1}, 100, 200),
    "d": ("quick: 60 x 10 microsatellites, K 2",
          ["--inds", 60, "--loci", 10, "--alleles", 10, "--k", 2, "--fst", 0.1, "--alpha", 0.5,
           "--pure", 0.5], {}, 100, 300),
}
ORDER = "a,b,d,c"
GRID = [0, 50, 100, 200, 300, 500, 750, 1000, 1500, 2000, 2500, 3000, 4000, 5000]
REPLICATES = 4
AGREE = 1.01
RUNS_CHECK = dict(k="1-5", reps=2, burnin=300, numreps=700)


# ---- the diagnostics (numpy), as R's posterior package computes them ----

def split_chains(x):
    """Each chain (a column) cut into its first and second half; an odd middle draw is left out."""
    n = x.shape[0]
    half = n / 2
    return np.hstack([x[:int(np.floor(half))], x[int(np.ceil(half)):]])


def average_ranks(x):
    """Ranks 1..S of all draws, ties given their average rank."""
    flat = x.ravel()
    order = np.argsort(flat, kind="mergesort")
    _, first, counts = np.unique(flat[order], return_index=True, return_counts=True)
    r = np.empty(flat.size)
    r[order] = np.repeat(first + (counts + 1) / 2.0, counts)
    return r.reshape(x.shape)


def inverse_normal(p):
    nd = statistics.NormalDist()
    return np.array([nd.inv_cdf(v) for v in np.ravel(p)]).reshape(np.shape(p))


def z_scale(x):
    """Draws replaced by the normal scores of their ranks among all draws (Blom's offset)."""
    return inverse_normal((average_ranks(x) - 3 / 8) / (x.size + 1 / 4))


def constant(x):
    return not np.all(np.isfinite(x)) or np.ptp(x) <= np.finfo(float).eps * max(1.0, np.abs(x).max())


def autocovariance(y):
    """The biased autocovariance of one chain at every lag, through an FFT of twice its length."""
    n = len(y)
    yc = y - y.mean()
    size = 1 << (2 * n - 1).bit_length()
    f = np.fft.rfft(yc, size)
    return np.fft.irfft(f * np.conj(f), size)[:n] / n


def ess_basic(x):
    """Effective sample size of the draws x (sweeps x chains) by Geyer's initial monotone
    sequence over the chains' mean autocorrelations."""
    n, m = x.shape
    if n < 3 or constant(x):
        return float("nan")
    acov = np.mean([autocovariance(x[:, j]) for j in range(m)], axis=0)
    mean_var = acov[0] * n / (n - 1)
    var_plus = mean_var * (n - 1) / n
    if m > 1:
        var_plus += np.var(x.mean(axis=0), ddof=1)
    rho = np.zeros(n)
    rho[0] = 1.0
    rho_even, rho_odd = 1.0, 1 - (mean_var - acov[1]) / var_plus
    rho[1] = rho_odd
    t = 0
    while t < n - 5 and np.isfinite(rho_even + rho_odd) and rho_even + rho_odd > 0:
        t += 2
        rho_even = 1 - (mean_var - acov[t]) / var_plus
        rho_odd = 1 - (mean_var - acov[t + 1]) / var_plus
        if rho_even + rho_odd >= 0:
            rho[t], rho[t + 1] = rho_even, rho_odd
    max_t = t
    if rho_even > 0:
        rho[max_t] = rho_even
    t = 0
    while t <= max_t - 4:  # monotone: no pair sum above the one before
        t += 2
        if rho[t] + rho[t + 1] > rho[t - 2] + rho[t - 1]:
            rho[t] = rho[t + 1] = (rho[t - 2] + rho[t - 1]) / 2
    tau = -1 + 2 * rho[:max_t].sum() + rho[max_t]
    tau = max(tau, 1 / np.log10(n * m))
    return n * m / tau


def rhat_basic(x):
    n = x.shape[0]
    if constant(x):
        return float("nan")
    between = n * np.var(x.mean(axis=0), ddof=1)
    within = np.mean(np.var(x, axis=0, ddof=1))
    return float(np.sqrt((between / within + n - 1) / n))


def ess_bulk(x):
    """Bulk ESS of draws x: a 1-d array is one chain, a 2-d one has a chain per column."""
    x = np.asarray(x, float).reshape(len(x), -1)
    return ess_basic(z_scale(split_chains(x)))


def rhat(x):
    """Rank-normalised split R-hat: the larger of the bulk and the folded (tail) value."""
    x = np.asarray(x, float).reshape(len(x), -1)
    folded = np.abs(x - np.median(x))
    return max(rhat_basic(z_scale(split_chains(x))), rhat_basic(z_scale(split_chains(folded))))


# ---- R's posterior package, for the comparison ----

R_CODE = r"""
suppressMessages(library(posterior))
x <- as.matrix(read.table(commandArgs(TRUE)[1], header = FALSE))
cat(sprintf("%.15g", c(ess_bulk(x), rhat(x), apply(x, 2, ess_bulk))), sep = "\n")
"""


def have_posterior():
    if shutil.which("Rscript") is None:
        return False
    r = subprocess.run(["Rscript", "-e", "suppressMessages(library(posterior))"],
                       capture_output=True)
    return r.returncode == 0


def posterior_figures(x):
    """(multi-chain bulk ESS, R-hat, the bulk ESS of every chain) from R's posterior."""
    with tempfile.TemporaryDirectory(prefix="quorvel-mixing-r.") as d:
        data, code = os.path.join(d, "x.tsv"), os.path.join(d, "f.R")
        np.savetxt(data, x, fmt="%.17g", delimiter="\t")
        with open(code, "w") as f:
            f.write(R_CODE)
        r = subprocess.run(["Rscript", code, data], capture_output=True, text=True, check=True)
    v = [float(s) for s in r.stdout.split()]
    return v[0], v[1], v[2:]


def ours(x):
    return ess_bulk(x), rhat(x), [ess_bulk(x[:, j]) for j in range(x.shape[1])]


def agree_with_posterior(x, what, tol=1e-6):
    """Our figures against posterior's on the draws x; returns the lines of the failures."""
    a, b = ours(x), posterior_figures(x)
    flat_a, flat_b = [a[0], a[1], *a[2]], [b[0], b[1], *b[2]]
    names = ["bulk ESS", "R-hat"] + [f"bulk ESS of chain {j + 1}" for j in range(x.shape[1])]
    bad = [f"{what}: {n} {u:.10g} here, {v:.10g} in posterior"
           for n, u, v in zip(names, flat_a, flat_b) if not abs(u - v) <= tol * max(1, abs(v))]
    print(f"{what}: bulk ESS {a[0]:.2f} (posterior {b[0]:.2f}), R-hat {a[1]:.5f} "
          f"(posterior {b[1]:.5f})")
    return bad


# ---- self-test ----

def ar1(rng, n, rho, chains=1):
    x = np.empty((n, chains))
    x[0] = rng.standard_normal(chains) / np.sqrt(1 - rho * rho)
    e = rng.standard_normal((n, chains))
    for t in range(1, n):
        x[t] = rho * x[t - 1] + e[t]
    return x


def self_test():
    """Known answers at fixed seeds: white noise has an ESS near its length, an AR(1) chain
    one near n(1-rho)/(1+rho); chains of one distribution have R-hat near 1, chains of shifted
    or of different spread well above; ties and an odd length are handled."""
    rng = np.random.default_rng(20210101)
    fails = []

    def expect(ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            fails.append(what)

    n = 4000
    for label, x in (("white noise", rng.standard_normal(n)),
                     ("white noise, uniform", rng.uniform(size=n))):
        e = ess_bulk(x)
        expect(0.85 * n < e < 1.15 * n, f"bulk ESS of {label} ({n} draws): {e:.0f}")
    for r in (0.5, 0.9, 0.99):
        m = 40000 if r == 0.99 else 10000
        x = ar1(rng, m, r)[:, 0]
        want = m * (1 - r) / (1 + r)
        e = ess_bulk(x)
        expect(0.75 * want < e < 1.3 * want, f"bulk ESS of AR(1), rho {r}, {m} draws: {e:.0f}, "
               f"expected about {want:.0f}")
    # a monotone transform changes no rank, hence no bulk figure
    x = ar1(rng, 3001, 0.7, 4)
    expect(abs(ess_bulk(x) - ess_bulk(np.exp(x))) < 1e-9 and abs(rhat(x) - rhat(x ** 3)) < 1e-12,
           "bulk ESS and R-hat are the same after a monotone transform")
    e = ess_bulk(x)
    expect(0.7 * 4 * 3001 * 0.3 / 1.7 < e < 1.3 * 4 * 3001 * 0.3 / 1.7,
           f"bulk ESS of four AR(1) chains, rho 0.7, odd length: {e:.0f}")
    same = rhat(ar1(rng, 2000, 0.5, 4))
    expect(1 <= same + 1e-3 and same < 1.01, f"R-hat of four chains of one distribution: {same:.4f}")
    shifted = ar1(rng, 2000, 0.5, 4) + np.array([0, 0, 0, 1.0])
    expect(rhat(shifted) > 1.05, f"R-hat with one chain shifted by half an SD: {rhat(shifted):.3f}")
    spread = rng.standard_normal((2000, 4)) * np.array([1, 1, 1, 3.0])
    expect(rhat(spread) > 1.05, f"R-hat with one chain of three times the spread (folded): "
           f"{rhat(spread):.3f}")
    trend = np.linspace(0, 1, 2000)[:, None] + 0.2 * rng.standard_normal((2000, 4))
    expect(rhat(trend) > 1.1, f"split R-hat of four chains with one trend: {rhat(trend):.3f}")
    ties = np.round(rng.standard_normal((1000, 4)), 1)
    expect(np.isfinite(ess_bulk(ties)) and rhat(ties) < 1.01, "draws with ties")
    expect(np.isnan(ess_bulk(np.ones(100))) and np.isnan(rhat(np.ones((100, 4)))),
           "a constant variable has no ESS and no R-hat")
    # sorting F at every sweep takes away the labels: two chains with swapped labels agree
    f = np.abs(rng.standard_normal((1000, 2))) * 0.01 + np.array([0.05, 0.1])
    g = f[:, ::-1] + 0.0005 * rng.standard_normal((1000, 2))
    expect(sorted_f(f)[0].shape == (1000,) and
           rhat(np.column_stack([sorted_f(f)[1], sorted_f(g)[1]])) < 1.01,
           "F sorted at every sweep does not depend on the labels")
    if have_posterior():
        for what, x in (("one AR(1) chain, rho 0.9", ar1(rng, 2000, 0.9)),
                        ("four AR(1) chains, rho 0.6", ar1(rng, 1501, 0.6, 4)),
                        ("four chains, one shifted", shifted)):
            for line in agree_with_posterior(x, what):
                expect(False, line)
    else:
        print("skip the comparison with R's posterior package: no Rscript with posterior")
    print(f"{'FAILED' if fails else 'passed'}: the arithmetic of bench/mixing.py ({len(fails)} failed)")
    return 1 if fails else 0


# ---- traces ----

def sorted_f(f):
    """The columns of F sorted at every sweep, smallest first, as a list of columns."""
    s = np.sort(np.asarray(f, float), axis=1)
    return [s[:, k] for k in range(s.shape[1])]


def read_trace(path):
    """{variable: values at every sweep} of a trace, burn-in included, with F sorted."""
    with open(path) as f:
        head = f.readline().rstrip("\n").split("\t")
        rows = [line.rstrip("\n").split("\t") for line in f]
    cols = {h: np.array([float(r[i]) for r in rows]) for i, h in enumerate(head) if h != "phase"}
    out = {"lnlike": cols["lnlike"], "alpha": cols["alpha"]}
    fs = [h for h in head if h.startswith("F") and h[1:].isdigit()]
    if fs:
        for k, v in enumerate(sorted_f(np.column_stack([cols[h] for h in fs]))):
            out[f"F({k + 1})"] = v
    if "r" in cols:
        out["r"] = cols["r"]
    return out


def posterior_traces(paths):
    """Our figures against posterior's for every variable of the given traces' collected
    sweeps (one chain per trace)."""
    if not have_posterior():
        sys.exit("no Rscript with R's posterior package (r-cran-posterior)")
    traces, bad = [], []
    for p in paths:
        with open(p) as f:
            f.readline()
            keep = sum(1 for line in f if "\tcollect\t" in line)
        traces.append({k: v[-keep:] for k, v in read_trace(p).items()})
    for var in traces[0]:
        x = np.column_stack([t[var] for t in traces])
        bad += agree_with_posterior(x, var)
    for line in bad:
        print("DIFFERS:", line)
    print("agree" if not bad else "differ", "with posterior on", len(paths), "trace(s)")
    return 1 if bad else 0


# ---- runs ----

def simulate(bin_dir, d, options, seed):
    subprocess.run([os.path.join(bin_dir, "quorvel-sim"), "-o", d, *map(str, options),
                    "--seed", str(seed)], check=True, stdout=subprocess.DEVNULL)


class Stuck(Exception):
    pass


def run(bin_dir, data, name, seed, threads, burnin, collect, keys, mixing, limit=None):
    """One run of the data folder with its trace; returns (trace, seconds). A run that has
    not ended after limit seconds is stopped and raises Stuck, which names it."""
    extra = os.path.join(data, f"{name}.extra")
    shutil.copyfile(os.path.join(data, "extraparams"), extra)
    with open(extra, "a") as f:
        for k, v in dict(keys, BURNIN=burnin, NUMREPS=collect, UPDATEFREQ=1000000).items():
            f.write(f"#define {k} {v}\n")
    cmd = [os.path.join(bin_dir, "quorvel"), "-e", extra, "-o", name, "-D", str(seed),
           "-t", str(threads), "--trace"] + (["--mixing"] if mixing else [])
    began = time.monotonic()
    with open(os.path.join(data, f"{name}.log"), "w") as log:
        p = subprocess.Popen(cmd, cwd=data, stdout=log, stderr=subprocess.STDOUT)
        try:
            p.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            raise Stuck(f"{name} (seed {seed}{', --mixing' if mixing else ''}) had not ended "
                        f"after {limit:.0f} s; rerun it in {data} with: {' '.join(cmd)}")
    took = time.monotonic() - began
    if p.returncode != 0:
        sys.exit(f"quorvel failed (exit {p.returncode}) in {data}: see {name}.log")
    if mixing:
        with open(os.path.join(data, f"{name}_f")) as f:
            if "MIXING=1," not in f.read():
                sys.exit(f"{name}_f does not say MIXING=1")
    return read_trace(os.path.join(data, f"{name}_trace.tsv")), took


def first_agreement(traces, var, grid, window):
    """[(B, R-hat)] over the grid for var, and the first B with R-hat below AGREE (None)."""
    row = [(b, rhat(np.column_stack([t[var][b:b + window] for t in traces]))) for b in grid]
    return row, next((b for b, r in row if r < AGREE), None)


def measure(bin_dir, data, threads, burnin, collect, keys, window):
    total = burnin + collect
    grid = [b for b in GRID if b + window <= total]
    result = {}
    runs = {False: [], True: []}
    for seed in range(1, REPLICATES + 1):
        for mixing in (False, True):
            name = f"{'mix' if mixing else 'plain'}{seed}"
            # a run with the key that takes far longer than the one without is stuck
            limit = 20 * runs[False][-1][1] + 60 if mixing else None
            runs[mixing].append(run(bin_dir, data, name, seed, threads, burnin, collect, keys,
                                    mixing, limit))
            print(f"  {name}: {runs[mixing][-1][1]:.1f} s", file=sys.stderr, flush=True)
    same = all(all(np.array_equal(a[v], b[v]) for v in a)
               for (a, _), (b, _) in zip(runs[False], runs[True]))
    for mixing, done in runs.items():
        traces = [t for t, _ in done]
        # the median run, so that a burst of load from elsewhere on one run weighs little
        per_sweep = statistics.median(s for _, s in done) / total
        sampling = per_sweep * collect
        figures = {}
        for var in traces[0]:
            ess = statistics.fmean(ess_bulk(t[var][burnin:]) for t in traces)
            row, agreed = first_agreement(traces, var, grid, window)
            figures[var] = dict(ess=ess, ess_s=ess / sampling, row=row, agreed=agreed)
        worst = [max((figures[v]["row"][i][1] for v in figures), key=lambda r: (r == r, r))
                 for i in range(len(grid))]
        figures["all"] = dict(row=list(zip(grid, worst)),
                              agreed=next((b for b, r in zip(grid, worst) if r < AGREE), None))
        result[mixing] = dict(figures=figures, per_sweep=per_sweep, grid=grid, same=same)
    return result


def fmt(v, digits=1):
    if v is None:
        return "—"
    if isinstance(v, float) and v != v:
        return "NA"
    return f"{v:,.{digits}f}"


def later(b, grid):
    return fmt(b, 0) if b is not None else f"> {grid[-1]}" if grid else "—"


def report(name, desc, keys, burnin, collect, window, res, load):
    model = " ".join(f"{k} {v}" for k, v in keys.items()) or "default"
    plain, mix = res[False], res[True]
    print(f"\n### set {name}: {desc}, {model}, {burnin:,} + {collect:,} sweeps, "
          f"{REPLICATES} replicates each way")
    print(f"load average before {load[0]}, after {load[1]}")
    print("\n| set | model | variable | ESS without | ESS with | ESS/s without | ESS/s with | "
          "ratio | burn-in to agreement without | with |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for var in plain["figures"]:
        a, b = plain["figures"][var], mix["figures"][var]
        if var == "all":
            print(f"| {name} | {model} | every variable | | | | | | "
                  f"{later(a['agreed'], plain['grid'])} | {later(b['agreed'], mix['grid'])} |")
            continue
        ratio = b["ess_s"] / a["ess_s"] if a["ess_s"] > 0 else float("nan")
        print(f"| {name} | {model} | {var} | {fmt(a['ess'])} | {fmt(b['ess'])} | "
              f"{fmt(a['ess_s'], 2)} | {fmt(b['ess_s'], 2)} | {fmt(ratio, 2)} | "
              f"{later(a['agreed'], plain['grid'])} | {later(b['agreed'], mix['grid'])} |")
    print(f"\nR-hat of the {REPLICATES} replicates over the {window:,} sweeps after each burn-in "
          "(the largest over the variables)")
    print("| burn-in | " + " | ".join(str(b) for b in plain["grid"]) + " |")
    print("|---" * (len(plain["grid"]) + 1) + "|")
    for label, r in (("without", plain), ("with", mix)):
        print(f"| {label} | " + " | ".join(fmt(v, 3) for _, v in r["figures"]["all"]["row"]) + " |")
    if plain["same"]:
        print("\nwith and without the key the traces are the same values: this quorvel's "
              "--mixing adds no move")
    print(f"\ncost of a sweep: {1000 * plain['per_sweep']:.2f} ms without the key, "
          f"{1000 * mix['per_sweep']:.2f} ms with it (ratio {mix['per_sweep'] / plain['per_sweep']:.3f})",
          flush=True)


def benchmark(a):
    bin_dir = os.path.abspath(a.bin_dir)
    table = QUICK if a.quick else SETS
    names = a.sets.split(",")
    bad = [n for n in names if n not in table]
    if bad:
        sys.exit(f"unknown set(s) {','.join(bad)}: choose from {','.join(sorted(table))}")
    tmp = a.keep or tempfile.mkdtemp(prefix="quorvel-mixing.")
    failed = 0
    print(f"bench/mixing.py: {a.threads} threads, sets {','.join(names)}"
          + (" (quick)" if a.quick else ""))
    for name in names:
        desc, sim, keys, burnin, collect = table[name]
        burnin = a.burnin if a.burnin is not None else burnin
        collect = a.collect or collect
        window = a.window or min(2000, (burnin + collect) // 2)
        data = os.path.join(tmp, name)
        shutil.rmtree(data, ignore_errors=True)
        simulate(bin_dir, data, sim, a.seed)
        before = open("/proc/loadavg").read().split()[:3] if os.path.exists("/proc/loadavg") else "?"
        try:
            res = measure(bin_dir, data, a.threads, burnin, collect, keys, window)
        except Stuck as e:
            print(f"\n### set {name}: {desc}: not measured: {e}", flush=True)
            failed = 1
            continue
        after = open("/proc/loadavg").read().split()[:3] if os.path.exists("/proc/loadavg") else "?"
        report(name, desc, keys, burnin, collect, window, res, (" ".join(before), " ".join(after)))
        if not a.keep:
            shutil.rmtree(data)
    if not a.keep and not failed:
        shutil.rmtree(tmp, ignore_errors=True)
    return failed


def runs_check(a):
    """quorvel-runs on set b, K 1-5 x 2 replicates of 300 + 700 sweeps: the converged runs per
    K from quorvel-summary's diagnostics.tsv."""
    bin_dir = os.path.abspath(a.bin_dir)
    desc, sim, keys, _, _ = (QUICK if a.quick else SETS)["b"]
    tmp = a.keep or tempfile.mkdtemp(prefix="quorvel-mixing-runs.")
    data, runs = os.path.join(tmp, "data"), os.path.join(tmp, "runs")
    shutil.rmtree(data, ignore_errors=True)
    shutil.rmtree(runs, ignore_errors=True)
    simulate(bin_dir, data, sim, a.seed)
    c = RUNS_CHECK
    cores = a.cores or 2 * a.threads
    cmd = [os.path.join(bin_dir, "quorvel-runs"), data, "-o", runs, "--k", c["k"], "--reps",
           str(c["reps"]), "--burnin", str(c["burnin"]), "--numreps", str(c["numreps"]),
           "--threads", str(a.threads), "--cores", str(cores), "--checkpoint", "0",
           "--no-mixing" if a.no_mixing else "--mixing"]
    cmd += [x for k, v in keys.items() for x in ("--set", f"{k}={v}")]
    load = open("/proc/loadavg").read().split()[:3]
    began = time.monotonic()
    p = subprocess.run(cmd, capture_output=True, text=True)
    took = time.monotonic() - began
    if p.returncode != 0:
        sys.exit(f"quorvel-runs failed (exit {p.returncode}):\n{p.stderr[-2000:]}")
    with open(os.path.join(runs, "summary", "diagnostics.tsv")) as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    verdict = {}
    for r in rows:  # a run may have a row per mode; it converged when its rows say so
        key = (int(r["K"]), int(r["rep"]))
        ok = r["converged"] == "1"
        verdict[key] = (verdict.get(key, (True, []))[0] and ok,
                        verdict.get(key, (True, []))[1] + ([r.get("reason", "")] if not ok else []))
    ks = sorted({k for k, _ in verdict})
    print(f"quorvel-runs on set b ({desc}), K {c['k']} x {c['reps']} replicates of {c['burnin']} + "
          f"{c['numreps']} sweeps, {'without' if a.no_mixing else 'with'} the mixing moves, "
          f"{a.threads} thread{'s' if a.threads > 1 else ''} a run, {cores} cores: {took:.0f} s; load average before "
          f"{' '.join(load)}, after {' '.join(open('/proc/loadavg').read().split()[:3])}")
    print("\n| K | converged runs | not converged: reason |")
    print("|---|---|---|")
    for k in ks:
        mine = [(rep, v) for (kk, rep), v in sorted(verdict.items()) if kk == k]
        print(f"| {k} | {sum(v[0] for _, v in mine)} of {len(mine)} | "
              + "; ".join(f"rep {rep}: {' / '.join(v[1])}" for rep, v in mine if not v[0]) + " |")
    good = sum(v[0] for v in verdict.values())
    every_k = all(any(v[0] for (kk, _), v in verdict.items() if kk == k) for k in ks)
    total = len(verdict)
    passed = good >= total - 1 and every_k and total == 10
    print(f"\n{good} of {total} runs converged, {'every K among them' if every_k else 'some K without one'}: "
          f"{'passes' if passed else 'fails'} (at least 9 of 10, every K)")
    if not a.keep:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("bin_dir", nargs="?", help="the folder of quorvel and quorvel-sim (build/bin)")
    ap.add_argument("--threads", type=int, default=4, help="THREADS of every run (4)")
    ap.add_argument("--sets", default=ORDER, help=f"the sets to run, in order ({ORDER})")
    ap.add_argument("--burnin", type=int, help="BURNIN of every run (default: the set's)")
    ap.add_argument("--collect", type=int, help="NUMREPS of every run (default: the set's)")
    ap.add_argument("--window", type=int,
                    help="sweeps after a burn-in that R-hat sees (default: 2,000, or half the "
                         "sweeps when they are fewer than 4,000)")
    ap.add_argument("--quick", action="store_true", help="small sets: a smoke test of the script")
    ap.add_argument("--seed", type=int, default=11, help="seed of the simulated data (11)")
    ap.add_argument("--keep", metavar="DIR", help="work in DIR and keep the runs there")
    ap.add_argument("--runs-check", action="store_true",
                    help="quorvel-runs on set b, K 1-5 x 2 of 300 + 700: converged runs per K")
    ap.add_argument("--no-mixing", action="store_true", help="with --runs-check: without the key")
    ap.add_argument("--cores", type=int, help="with --runs-check: --cores of quorvel-runs "
                                              "(default: twice --threads)")
    ap.add_argument("--self-test", action="store_true", help="check the arithmetic and stop")
    ap.add_argument("--posterior", nargs="+", metavar="TRACE",
                    help="compare the figures with R's posterior on these traces and stop")
    a = ap.parse_args()
    if a.self_test:
        return self_test()
    if a.posterior:
        return posterior_traces(a.posterior)
    if not a.bin_dir:
        ap.error("BIN_DIR is needed")
    return runs_check(a) if a.runs_check else benchmark(a)


if __name__ == "__main__":
    sys.exit(main())
