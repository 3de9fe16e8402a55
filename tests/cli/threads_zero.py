#!/usr/bin/env python3
"""THREADS 0 gives the bytes of THREADS 1.

A simulated data set large enough for several threads (160,000 allele copies: five blocks of
work) and a run of 22 sweeps, long enough for the choice of THREADS 0 to measure its counts
on a machine of four or more cores, with every sweep's likelihood printed and an
intermediate results file. The run with -t 0, and with -t 2, must give the standard output,
the exit status, standard error and every file of the run with -t 1, byte for byte (the banner
lines masked).

usage: threads_zero.py QUORVEL QUORVEL-SIM
"""
import os, shutil, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from run_case import first_diff, mask  # noqa: E402


def run(binary, data, threads):
    work = tempfile.mkdtemp(prefix="quorvel-threads0-")
    try:
        for f in os.listdir(data):
            shutil.copy(os.path.join(data, f), work)
        p = subprocess.run([binary, "-t", str(threads)], cwd=work, capture_output=True)
        files = {f: open(os.path.join(work, f), "rb").read() for f in sorted(os.listdir(work))}
        return p.returncode, mask(p.stdout), p.stderr, files
    finally:
        shutil.rmtree(work)


def main():
    binary, sim = sys.argv[1], sys.argv[2]
    data = tempfile.mkdtemp(prefix="quorvel-threads0-data-")
    try:
        subprocess.run([sim, "-o", data, "--inds", "200", "--loci", "400", "--snp", "--k", "3",
                        "--alpha", "0.5"], check=True, capture_output=True)
        with open(os.path.join(data, "mainparams"), "a") as f:
            f.write("#define BURNIN 10\n#define NUMREPS 12\n")
        with open(os.path.join(data, "extraparams"), "a") as f:
            f.write("#define PRINTLIKES 1\n#define INTERMEDSAVE 1\n#define UPDATEFREQ 4\n")
        want = run(binary, data, 1)
        failures = 0
        if want[0] != 0 or b"Estimated Ln Prob of Data" not in want[3].get("results_f", b""):
            print("FAIL: the run on one thread did not complete")
            failures += 1
        for t in (0, 2):
            got = run(binary, data, t)
            for what, a, b in (("exit status", str(want[0]).encode(), str(got[0]).encode()),
                               ("standard output", want[1], got[1]), ("standard error", want[2], got[2])):
                if a != b:
                    print(f"FAIL: -t {t}: {what}: " + first_diff(what, a, b))
                    failures += 1
            if sorted(want[3]) != sorted(got[3]):
                print(f"FAIL: -t {t}: files {sorted(got[3])} against {sorted(want[3])}")
                failures += 1
            for name in want[3]:
                if name in got[3] and want[3][name] != got[3][name]:
                    print(f"FAIL: -t {t}: {name}: " + first_diff(name, want[3][name], got[3][name]))
                    failures += 1
        print(f"threads_zero: {failures} failure(s)")
        return 1 if failures else 0
    finally:
        shutil.rmtree(data)


if __name__ == "__main__":
    sys.exit(main())
