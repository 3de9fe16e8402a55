#!/usr/bin/env python3
"""A signal that ends a run while its final results file is being written leaves neither a
cut results file nor a temporary one.

The run (the case of base/ with 3000 individuals) writes its standard output into a pipe
that nobody reads, so it blocks in the screen echo of the final results, which comes
while the results file is open. Once the run has created its results file (under any
name) it gets the signal; it must end by that signal, leaving only its input files.

usage: signal_results.py BINARY
"""
import os, shutil, signal, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
INPUTS = {"mainparams", "extraparams", "data"}


def data(n):
    rows = []
    for i in range(n):
        a = [101 + 2 * ((i * 7 + j) % 3) for j in range(3)]
        rows.append("i%d %d %d %d %d\ni%d %d %d %d %d\n" % (i, 1 + i % 2, a[0], a[1], a[2],
                                                            i, 1 + i % 2, a[2], a[0], a[1]))
    return "".join(rows)


def one(binary, sig):
    work = tempfile.mkdtemp(prefix="quorvel-signal-")
    try:
        shutil.copytree(os.path.join(HERE, "base"), work, dirs_exist_ok=True)
        open(os.path.join(work, "data"), "w").write(data(3000))
        with open(os.path.join(work, "extraparams"), "a") as f:
            f.write("#define NUMINDS 3000\n")
        r, w = os.pipe()
        p = subprocess.Popen([binary], cwd=work, stdout=w, stdin=subprocess.DEVNULL)
        os.close(w)
        try:
            while p.poll() is None and not set(os.listdir(work)) - INPUTS:
                time.sleep(0.01)
            p.send_signal(sig)
            p.wait(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            os.close(r)
        left = sorted(set(os.listdir(work)) - INPUTS)
        if p.returncode != -sig:
            return "ended with status %d, not by the signal" % p.returncode
        if left:
            return "files left behind: %s" % left
        return None
    finally:
        shutil.rmtree(work)


def main():
    binary = os.path.abspath(sys.argv[1])
    failed = 0
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        r = one(binary, sig)
        print("%s %s%s" % ("FAIL" if r else "ok  ", signal.Signals(sig).name, ": " + r if r else ""))
        failed += r is not None
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
