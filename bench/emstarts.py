#!/usr/bin/env python3
"""Several EM climbs (EMSTARTS) against one: how often the chain reaches the top mode.

On a quorvel-sim set where single climbs end in different modes (microsatellites of little
drift, admixed, run with FREQSCORR 1), every seed runs once with EMSTARTS 1 and once with
EMSTARTS N (STARTEM 500 either way), BURNIN and NUMREPS as given. For every run: the ln
likelihood of the climb the chain started from, the results' ln P(D) and mean ln likelihood,
the RMSE of Q against the truth (clusters matched to populations by the permutation of the
smallest squared error) and whether the populations were found: every population's largest
mean share in a cluster of its own (a population: the individuals of a true share above 0.8
in it). A run reaches the top mode when it finds the populations
and its mean ln likelihood is within DELTA of the highest of all runs.

The runs are CPU-light (about a second each for the default set); give the load average
(cat /proc/loadavg) beside the figures.

usage: emstarts.py BIN_DIR [--seeds S] [--starts N] [--burnin B] [--numreps R] [--delta D]
                   [--jobs J] [--sim ARGS]
"""
import argparse, concurrent.futures, itertools, os, re, shutil, subprocess, sys, tempfile

SIM = "--inds 300 --loci 15 --alleles 10 --k 5 --fmodel 0.01-0.08 --alpha 0 --seed 5 --set FREQSCORR=1"


def read_truth(path):
    """Every individual's true Q, and its population: the cluster of its largest true share
    when that share is above 0.8, else 0."""
    q = [[float(x) for x in l.rstrip("\n").split("\t")[4:]] for l in list(open(path))[1:]]
    return [1 + r.index(max(r)) if max(r) > 0.8 else 0 for r in q], q


def read_q(results):
    q, on = [], False
    for line in open(results):
        if line.startswith("Inferred ancestry of individuals"):
            on = True
            continue
        if on:
            m = re.search(r":\s+([0-9. ]+)$", line.rstrip("\n"))
            if m:
                q.append([float(x) for x in m.group(1).split()])
            elif q:
                break
    return q


def number(text, pattern):
    m = re.search(pattern, text)
    return float(m.group(1)) if m else float("nan")


def score(q, truth_q, pops, k):
    best = None
    for perm in itertools.permutations(range(k)):
        e = sum((q[i][perm[j]] - truth_q[i][j]) ** 2 for i in range(len(q)) for j in range(k))
        best = e if best is None or e < best else best
    rmse = (best / (len(q) * k)) ** 0.5
    means = []
    for p in sorted(set(pops) - {0}):
        rows = [q[i] for i in range(len(q)) if pops[i] == p]
        means.append(max(range(k), key=lambda c: sum(r[c] for r in rows)))
    return rmse, len(set(means)) == k


def run(bindir, data, seed, starts, burnin, numreps):
    work = tempfile.mkdtemp(prefix="quorvel-emstarts-")
    try:
        for f in os.listdir(data):
            shutil.copy(os.path.join(data, f), work)
        args = [os.path.join(bindir, "quorvel"), "-D", str(seed), "--start-em", "500", "--em-starts", str(starts)]
        with open(os.path.join(work, "extraparams"), "a") as f:
            f.write("#define BURNIN %d\n#define NUMREPS %d\n" % (burnin, numreps))
        out = subprocess.run(args, cwd=work, capture_output=True, text=True, check=True).stdout
        res = open(os.path.join(work, "results_f")).read()
        climbs = [float(x) for x in re.findall(r"\n\s*\d+:\s+(-[0-9.]+)\nEM stopped", out)]
        start = max(climbs)
        return dict(seed=seed, starts=starts, start=start, lnpd=number(res, r"Estimated Ln Prob of Data\s+=\s+(\S+)"),
                    mean=number(res, r"Mean value of ln likelihood\s+=\s+(\S+)"),
                    q=read_q(os.path.join(work, "results_f")))
    finally:
        shutil.rmtree(work)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir")
    ap.add_argument("--seeds", type=int, default=8)
    ap.add_argument("--starts", type=int, default=5)
    ap.add_argument("--burnin", type=int, default=2000)
    ap.add_argument("--numreps", type=int, default=5000)
    ap.add_argument("--delta", type=float, default=10.0)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--sim", default=SIM)
    a = ap.parse_args()
    a.bindir = os.path.abspath(a.bindir)
    data = tempfile.mkdtemp(prefix="quorvel-emstarts-data-")
    try:
        subprocess.run([os.path.join(a.bindir, "quorvel-sim"), "-o", data] + a.sim.split(), check=True,
                       capture_output=True)
        pops, truth_q = read_truth(os.path.join(data, "truth.tsv"))
        os.remove(os.path.join(data, "truth.tsv"))
        k = len(truth_q[0])
        jobs = [(s, n) for s in range(1, a.seeds + 1) for n in (1, a.starts)]
        with concurrent.futures.ThreadPoolExecutor(a.jobs) as ex:
            runs = list(ex.map(lambda j: run(a.bindir, data, j[0], j[1], a.burnin, a.numreps), jobs))
    finally:
        shutil.rmtree(data)
    top = max(r["mean"] for r in runs)
    print("data: quorvel-sim %s; STARTEM 500, BURNIN %d, NUMREPS %d" % (a.sim, a.burnin, a.numreps))
    print("EMSTARTS\tseed\tclimb ln L\tln P(D)\tmean ln L\tRMSE(Q)\tfound\ttop")
    reached = {1: 0, a.starts: 0}
    for r in runs:
        rmse, found = score(r["q"], truth_q, pops, k)
        at_top = found and r["mean"] >= top - a.delta
        reached[r["starts"]] += at_top
        print("%d\t%d\t%.3f\t%.1f\t%.1f\t%.4f\t%s\t%s" % (r["starts"], r["seed"], r["start"], r["lnpd"], r["mean"], rmse,
                                                        "yes" if found else "no", "yes" if at_top else "no"))
    for n in (1, a.starts):
        print("EMSTARTS %d: %d of %d seeds at the top mode" % (n, reached[n], a.seeds))


if __name__ == "__main__":
    sys.exit(main())
