#!/usr/bin/env python3
"""A run's log can be followed: with standard output sent to a file, the first progress
line reaches the file on its own, while the run goes on, and not only with a full buffer.

The run (the small case of ../faults/base with a practically endless NUMREPS) is watched
until its first progress line is in the file, then killed. The file must then hold less
than one buffer (4096 bytes): with standard output block-buffered, nothing reaches the
file before 4096 bytes have gathered.

usage: follow_log.py BINARY
"""
import os, re, shutil, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
BASE = os.path.join(HERE, "..", "faults", "base")
PROGRESS = re.compile(rb"\n *[0-9]+:    ")
BUFFER = 4096


def main():
    binary = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="quorvel-follow-")
    try:
        shutil.copytree(BASE, work, dirs_exist_ok=True)
        with open(os.path.join(work, "extraparams"), "a") as f:
            f.write("#define BURNIN 0\n#define NUMREPS 2000000000\n#define UPDATEFREQ 100000\n")
        log = os.path.join(work, "run.log")
        with open(log, "wb") as out:
            p = subprocess.Popen([binary], cwd=work, stdout=out, stdin=subprocess.DEVNULL)
        try:
            while True:
                data = open(log, "rb").read()
                if PROGRESS.search(data) or len(data) >= BUFFER or p.poll() is not None:
                    break
                time.sleep(0.02)
        finally:
            p.kill()
            p.wait()
        if len(data) < BUFFER and not PROGRESS.search(data):
            print("FAIL: the run ended (status %s) without a progress line in its log" % p.returncode)
            return 1
        if len(data) >= BUFFER:
            print("FAIL: the first progress line reached the file only with a full buffer "
                  "(%d bytes, ending %r)" % (len(data), data[-40:]))
            return 1
        print("ok: the first progress line was in the log while the run went on (%d bytes)" % len(data))
        return 0
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
