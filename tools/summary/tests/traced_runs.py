#!/usr/bin/env python3
"""The hand-made runs of data/runs made runs of 2000 collected sweeps with per-sweep traces
(results_trace.tsv), as quorvel writes them with TRACE 1, and a fourth replicate of K = 3 whose
burn-in was too short: its ln likelihood still climbs through the collected sweeps, and it has
the best ln P(D) of its K. K1/rep1 gets no trace, K2/rep2 (a run without alpha) a trace
without an alpha column.

usage: traced_runs.py DATA DEST     writes the runs folder DEST from DATA/runs
"""
import math
import os
import random
import re
import shutil
import sys

BURNIN, NUMREPS = 100, 2000


def value(text, name):
    m = re.search(re.escape(name) + r" *= *(-?[0-9.]+)", text)
    return float(m.group(1)) if m else None


def ar1(rnd, n, rho, sd):
    v, out = rnd.gauss(0, sd), []
    for _ in range(n):
        v = rho * v + rnd.gauss(0, sd * math.sqrt(1 - rho * rho))
        out.append(v)
    return out


def write_trace(path, rnd, mean_ll, alpha, climb=0.0):
    """Burn-in rising to the level, then collected sweeps of exactly the given mean; climb adds
    a rise through the collected sweeps (a run whose burn-in was too short)."""
    level = mean_ll - climb / 2  # where the collected sweeps start
    burn = [level - 300 * math.exp(-i / 15.0) + e for i, e in enumerate(ar1(rnd, BURNIN, 0.3, 7))]
    coll = [e + climb * i / NUMREPS for i, e in enumerate(ar1(rnd, NUMREPS, 0.2, 7))]
    shift = mean_ll - sum(coll) / NUMREPS
    coll = [v + shift for v in coll]
    alphas = [alpha * math.exp(0.1 * e) for e in ar1(rnd, BURNIN + NUMREPS, 0.5, 1)] if alpha else None
    with open(path, "w") as f:
        f.write("sweep\tphase\tlnlike" + ("\talpha" if alphas else "") + "\n")
        for i, v in enumerate(burn + coll):
            f.write("%d\t%s\t%r" % (i + 1, "burnin" if i < BURNIN else "collect", v))
            f.write(("\t%r\n" % alphas[i]) if alphas else "\n")


def make(data, dest):
    shutil.copytree(os.path.join(data, "runs"), dest, symlinks=True)
    rep4 = os.path.join(dest, "K3", "rep4")
    os.makedirs(rep4)
    shutil.copy(os.path.join(dest, "K3", "rep1", "results_q"), rep4)
    with open(os.path.join(dest, "K3", "rep1", "results_f")) as f:
        text = f.read()
    text = text.replace("Estimated Ln Prob of Data   = -780.0", "Estimated Ln Prob of Data   = -770.0")
    text = text.replace("Mean value of ln likelihood = -750.0", "Mean value of ln likelihood = -740.0")
    with open(os.path.join(rep4, "results_f"), "w") as f:
        f.write(text.replace("SEED=31", "SEED=34"))
    rnd = random.Random(23)
    for top, _, files in sorted(os.walk(dest)):
        if "results_f" not in files or top.endswith(os.path.join("K1", "rep1")):
            continue
        with open(os.path.join(top, "results_f")) as f:
            text = f.read().replace("   200 Reps", "   %d Reps" % NUMREPS).replace("NUMREPS=200", "NUMREPS=%d" % NUMREPS)
        with open(os.path.join(top, "results_f"), "w") as f:
            f.write(text)
        write_trace(os.path.join(top, "results_trace.tsv"), rnd, value(text, "Mean value of ln likelihood"),
                    value(text, "Mean value of alpha"), climb=80.0 if top == rep4 else 0.0)


if __name__ == "__main__":
    make(sys.argv[1], sys.argv[2])
