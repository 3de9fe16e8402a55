#!/usr/bin/env python3
"""What the stepping stones cost and give, on data of known K.

quorvel-sim draws INDS individuals of TRUEK populations at LOCI loci; for every K in KS a run of
SWEEPS (burn-in, collected) without stones and the same run with STEPSTONE STONES (STEPSWEEPS
PER). Prints the run's ms per sweep, the stones' ms per sweep (the tempered sweep with its
statistic, from the difference of the two runs' wall times), and the estimates beside the
run's own Estimated Ln Prob of Data. Not a test: one run of each, timings as the machine's load
allows (print `cat /proc/loadavg` beside them).

usage: bench/stepstone.py BIN_DIR [--inds N] [--loci L] [--truek K] [--ks 1,2,3,4]
                          [--threads T] [--sweeps B,R] [--stones M] [--per N] [--mixing]
"""
import argparse, os, re, shutil, subprocess, sys, tempfile, time


def run(quorvel, cwd, args):
    t = time.monotonic()
    p = subprocess.run([quorvel] + args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True)
    if p.returncode != 0:
        sys.exit("quorvel %s: status %d" % (" ".join(args), p.returncode))
    res = open(os.path.join(cwd, "results_f")).read()
    return time.monotonic() - t, res


def value(res, pattern):
    m = re.search(pattern, res)
    return m.group(1) if m else "-"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir")
    ap.add_argument("--inds", type=int, default=200)
    ap.add_argument("--loci", type=int, default=500)
    ap.add_argument("--truek", type=int, default=3)
    ap.add_argument("--ks", default="1,2,3,4")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--sweeps", default="500,1000")
    ap.add_argument("--stones", type=int, default=30)
    ap.add_argument("--per", type=int, default=1000)
    ap.add_argument("--mixing", action="store_true")
    a = ap.parse_args()
    bindir = os.path.abspath(a.bindir)
    quorvel, sim = os.path.join(bindir, "quorvel"), os.path.join(bindir, "quorvel-sim")
    burnin, numreps = (int(x) for x in a.sweeps.split(","))
    tmp = tempfile.mkdtemp(prefix="bench-stepstone-")
    try:
        subprocess.run([sim, "-o", tmp, "--inds", str(a.inds), "--loci", str(a.loci), "--k", str(a.truek),
                        "--snp", "--fst", "0.05", "--alpha", "0", "--seed", "31"], check=True, capture_output=True)
        print("%d individuals, %d SNPs, %d populations; %d + %d sweeps; %d stones of %d + %d sweeps; "
              "%d threads%s" % (a.inds, a.loci, a.truek, burnin, numreps, a.stones, a.per // 4, a.per,
                                a.threads, ", MIXING 1" if a.mixing else ""))
        print("K\trun ms/sweep\tstones ms/sweep\tEstimated Ln Prob\tstepping stones (SE)")
        stone_sweeps = a.stones * (a.per + a.per // 4)
        main_file, extra = os.path.join(tmp, "mainparams"), os.path.join(tmp, "extraparams")
        text = re.sub(r"#define BURNIN\s+\d+", "#define BURNIN %d" % burnin, open(main_file).read())
        open(main_file, "w").write(text)
        if a.mixing:
            open(extra, "a").write("\n#define MIXING 1\n")
        for k in (int(x) for x in a.ks.split(",")):
            base = ["-K", str(k), "-t", str(a.threads), "-R", str(numreps), "-D", "7"]
            t0, r0 = run(quorvel, tmp, base)
            t1, r1 = run(quorvel, tmp, base + ["--stepstone", str(a.stones), "--step-sweeps", str(a.per)])
            print("%d\t%.2f\t%.2f\t%s\t%s" % (
                k, 1000 * t0 / (burnin + numreps), 1000 * (t1 - t0) / stone_sweeps,
                value(r0, r"Estimated Ln Prob of Data\s*= (\S+)"),
                value(r1, r"Stepping-stone ln marginal likelihood = (\S+ \(SE \S+\))")))
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
