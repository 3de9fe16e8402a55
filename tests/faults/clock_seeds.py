#!/usr/bin/env python3
"""Runs started together with RANDOMIZE 1 get different seeds, and the seed in the
parameter listing repeats a run with RANDOMIZE 0 and SEED.

Four runs of the case in base/ start at once, each in its own folder. Their listed seeds
must all differ (with the clock in seconds alone they were the same). Then the first run
is repeated with its seed given as RANDOMIZE 0 and SEED: its results file must be the
same but for the lines that tell the seed's source.

usage: clock_seeds.py BINARY
"""
import os, re, shutil, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = re.compile(rb"RANDOMIZE=1,\tSEED=([0-9]+),\t")


def folder(top, name, extra):
    d = os.path.join(top, name)
    shutil.copytree(os.path.join(HERE, "base"), d)
    with open(os.path.join(d, "extraparams"), "a") as f:
        f.write(extra)
    return d


def results(d):
    return open(os.path.join(d, "results_f"), "rb").read()


def main():
    binary = os.path.abspath(sys.argv[1])
    top = tempfile.mkdtemp(prefix="quorvel-seeds-")
    try:
        dirs = [folder(top, "run%d" % i, "#define RANDOMIZE 1\n") for i in range(4)]
        runs = [subprocess.Popen([binary], cwd=d, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
                for d in dirs]
        if any(p.wait(timeout=120) for p in runs):
            print("FAIL: a run ended with a status other than 0")
            return 1
        seeds = []
        for d in dirs:
            m = SEED.search(results(d))
            if not m:
                print("FAIL: no RANDOMIZE=1 and SEED in the listing of %s" % d)
                return 1
            seeds.append(int(m.group(1)))
        if len(set(seeds)) != len(seeds):
            print("FAIL: runs started together share a seed: %s" % seeds)
            return 1
        again = folder(top, "again", "#define RANDOMIZE 0\n#define SEED %d\n" % seeds[0])
        if subprocess.run([binary], cwd=again, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL).returncode:
            print("FAIL: the repeated run ended with a status other than 0")
            return 1
        want = results(dirs[0]).replace(b"   20 Reps\n", b"   20 Reps\nRANDOMIZE turned off\n")
        want = want.replace(b"RANDOMIZE=1,", b"RANDOMIZE=0,")
        if results(again) != want:
            print("FAIL: RANDOMIZE 0 and SEED %d do not repeat the run" % seeds[0])
            return 1
        print("ok: seeds %s; SEED %d repeats its run" % (seeds, seeds[0]))
        return 0
    finally:
        shutil.rmtree(top)


if __name__ == "__main__":
    sys.exit(main())
