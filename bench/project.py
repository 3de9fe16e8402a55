#!/usr/bin/env python3
"""Projection onto a panel against a joint run, on data of known ancestry.

quorvel-sim draws INDS individuals; the even-numbered ones make the panel (a run with
PRINTMEANS 1), the odd-numbered ones are projected onto it (PROJECT) with the panel run's
sweeps and with SHORT sweeps, and a joint run takes all of them. Prints each run's time and
maximum resident set, and the RMSE of the odd half's Q against the truth and against the joint
run (clusters matched by the best permutation). The odd half is also projected onto the joint
run's own frequencies, which separates what the projection loses from the noise of a panel of
half the individuals. Not a test: one run of each, timings as the
machine's load allows (print `cat /proc/loadavg` beside them).

usage: bench/project.py BIN_DIR [--inds N] [--loci L] [--k K] [--threads T] [--sweeps B,R]
                        [--short B,R] [--mixing]
"""
import argparse, itertools, math, os, shutil, subprocess, sys, tempfile, time


def run(cmd, cwd):
    """The command's wall time and its maximum resident set in MB (its own, from wait4)."""
    t = time.monotonic()
    p = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit("%s: status %d" % (" ".join(cmd), p.returncode))
    return time.monotonic() - t, usage.ru_maxrss / 1024


def meanq(path):
    return [[float(v) for v in line.split("\t")[1:]] for line in open(path).read().splitlines()[1:]]


def rmse(a, b, k):
    return min(math.sqrt(sum((x[p[c]] - y[c]) ** 2 for x, y in zip(a, b) for c in range(k)) / (len(b) * k))
               for p in itertools.permutations(range(k)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir")
    ap.add_argument("--inds", type=int, default=1000)
    ap.add_argument("--loci", type=int, default=10000)
    ap.add_argument("--k", type=int, default=5)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--sweeps", default="500,1000")
    ap.add_argument("--short", default="100,200")
    ap.add_argument("--mixing", action="store_true")
    a = ap.parse_args()
    bindir = os.path.abspath(a.bindir)
    quorvel, sim = os.path.join(bindir, "quorvel"), os.path.join(bindir, "quorvel-sim")
    tmp = tempfile.mkdtemp(prefix="bench-project-")
    try:
        subprocess.run([sim, "-o", tmp, "--inds", str(a.inds), "--loci", str(a.loci), "--k", str(a.k), "--snp",
                        "--fst", "0.1", "--alpha", "0.3", "--seed", "21"], check=True, capture_output=True)
        rows = open(os.path.join(tmp, "data.txt")).read().splitlines()
        names = " ".join("snp%d" % (l + 1) for l in range(a.loci)) + "\n"
        halves = {"all.txt": range(a.inds), "even.txt": range(0, a.inds, 2), "odd.txt": range(1, a.inds, 2)}
        for f, inds in halves.items():
            with open(os.path.join(tmp, f), "w") as out:
                out.write(names + "".join(rows[2 * i] + "\n" + rows[2 * i + 1] + "\n" for i in inds))
        truth = [[float(v) for v in line.split("\t")[4:]]
                 for line in open(os.path.join(tmp, "truth.tsv")).read().splitlines()[1:]]
        odd = [truth[i] for i in halves["odd.txt"]]

        def quorvel_run(data, out, sweeps, *more):
            b, r = sweeps.split(",")
            with open(os.path.join(tmp, "extraparams"), "w") as f:
                f.write("#define RANDOMIZE 0\n#define SEED 7\n#define LOCUSNAMES 1\n#define UPDATEFREQ 100\n"
                        "#define BURNIN %s\n#define NUMREPS %s\n" % (b, r))
            cmd = [quorvel, "-i", data, "-N", str(len(halves[data])), "-o", out, "-K", str(a.k), "--print-means",
                   "-t", str(a.threads)] + (["--mixing"] if a.mixing else []) + list(more)
            return run(cmd, tmp)

        runs = [("joint", "all.txt", a.sweeps, ()), ("panel", "even.txt", a.sweeps, ()),
                ("projection", "odd.txt", a.sweeps, ("--project", "panel_meanp.tsv")),
                ("short projection", "odd.txt", a.short, ("--project", "panel_meanp.tsv")),
                # the same individuals onto the joint run's own frequencies: what the projection
                # itself loses, apart from a panel estimated from fewer individuals
                ("onto joint meanp", "odd.txt", a.sweeps, ("--project", "joint_meanp.tsv"))]
        got = {}
        for name, data, sweeps, more in runs:
            out = name.replace(" ", "_")
            got[name] = quorvel_run(data, out, sweeps, *more) + (meanq(os.path.join(tmp, out + "_meanq.tsv")),)
        joint = [got["joint"][2][i] for i in halves["odd.txt"]]
        print("%d x %d SNPs, K %d, %d threads%s" % (a.inds, a.loci, a.k, a.threads, ", MIXING" if a.mixing else ""))
        print("%-18s %-10s %9s %8s %12s %12s" % ("run", "sweeps", "time (s)", "MB", "odd:truth", "odd:joint"))
        for name, data, sweeps, _ in runs:
            secs, mb, q = got[name]
            if name == "panel":
                mine = "%12.4f" % rmse(q, [truth[i] for i in halves["even.txt"]], a.k) + " (its own)"
                print("%-18s %-10s %9.1f %8.0f %s" % (name, sweeps, secs, mb, mine))
                continue
            q = joint if name == "joint" else q
            print("%-18s %-10s %9.1f %8.0f %12.4f %12s" % (name, sweeps, secs, mb, rmse(q, odd, a.k),
                                                          "—" if name == "joint" else "%.4f" % rmse(q, joint, a.k)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
