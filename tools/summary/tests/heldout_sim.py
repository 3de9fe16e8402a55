#!/usr/bin/env python3
"""Choosing K by held-out genotypes on simulated data of three populations: K 1 to 5 with two
replicates, each run holding out 5 % of the observed genotypes (quorvel --holdout 0.05 with
the replicate as the holdout seed, and the full-precision means), for SNPs and for
microsatellites; the smallest mean cross-entropy must be at K = 3.

usage: heldout_sim.py SUMMARY QUORVEL QUORVEL_SIM
"""
import csv
import os
import shutil
import subprocess
import sys
import tempfile

SUMMARY, QUORVEL, SIM = sys.argv[1:4]


def choose(tmp, name, sim_args):
    data = os.path.join(tmp, name)
    subprocess.run([SIM, "-o", data, "--inds", "150", "--k", "3", "--alpha", "0.3", "--fst", "0.1",
                    "--burnin", "300", "--numreps", "700", "--set", "PRINTQHAT=1"] + sim_args, check=True,
                   stdout=subprocess.DEVNULL)
    runs = os.path.join(tmp, name + "_runs")
    started = []
    for rep in (1, 2):
        for k in range(1, 6):
            d = os.path.join(runs, "K%d" % k, "rep%d" % rep)
            os.makedirs(d)
            for f in ("mainparams", "extraparams", "data.txt"):
                shutil.copy(os.path.join(data, f), d)
            with open(os.path.join(d, "run.log"), "w") as log:  # four runs at a time
                started.append(subprocess.Popen([QUORVEL, "-K", str(k), "-D", str(1000 * k + rep), "--holdout", "0.05",
                                                 "--holdout-seed", str(rep), "--print-means"], cwd=d, stdout=log))
            if len(started) == 4 or (rep, k) == (2, 5):
                if any(p.wait() != 0 for p in started):
                    sys.exit("FAIL: %s: a run of quorvel failed" % name)
                started = []
    out = os.path.join(tmp, name + "_out")
    r = subprocess.run([SUMMARY, runs, "-o", out], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("FAIL: %s: quorvel-summary: %s" % (name, r.stderr))
    with open(os.path.join(out, "k.tsv"), newline="") as f:
        ks = list(csv.DictReader(f, delimiter="\t"))
    ce = {int(k["K"]): float(k["cross_entropy"]) for k in ks}
    best = min(ce, key=ce.get)
    print("%s: mean cross-entropy by K %s; smallest at K = %d" % (
        name, ", ".join("%d: %.4f" % kv for kv in sorted(ce.items())), best))
    return best


tmp = tempfile.mkdtemp(prefix="summary-heldout-")
try:
    got = {name: choose(tmp, name, args) for name, args in
           [("snp", ["--snp", "--loci", "200", "--seed", "6"]), ("microsatellites", ["--loci", "40", "--seed", "5"])]}
finally:
    shutil.rmtree(tmp)
if any(best != 3 for best in got.values()):
    sys.exit("FAIL: the smallest mean cross-entropy should be at K = 3")
