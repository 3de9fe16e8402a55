#!/usr/bin/env python3
"""A run killed again and again: KILLS SIGKILLs at random moments, each followed by
quorvel --resume on 1 or 4 threads (drawn anew for every start, so that thread counts mix
across resumes), then a last resume to the end, gives the files of the uninterrupted run on
one thread without checkpoints: results, ancestry, intermediate files and the trace.

usage: kills.py BINARY DIR [KILLS [SEED]]
DIR holds mainparams, extraparams and the data file of a run (the bundled example, say);
KILLS defaults to 10. Every run also writes the trace.
"""
import os, random, shutil, signal, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

OFTEN = "0.00005"  # minutes: a checkpoint every 3 ms


def start(binary, folder, threads, resume):
    args = [binary, "--trace", "-t", str(threads), "--checkpoint", OFTEN] + (["--resume"] if resume else [])
    return subprocess.Popen(args, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def files(folder, inputs):
    return {f: open(os.path.join(folder, f), "rb").read() for f in sorted(os.listdir(folder))
            if f not in inputs and not f.endswith(".ckpt") and os.path.isfile(os.path.join(folder, f))}


def main():
    binary, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    kills = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else random.randrange(1 << 30)
    rnd = random.Random(seed)
    inputs = set(os.listdir(source))
    base = tempfile.mkdtemp(prefix="quorvel-kills-")
    try:
        ref, run = os.path.join(base, "reference"), os.path.join(base, "run")
        shutil.copytree(source, ref)
        shutil.copytree(source, run)
        t0 = time.time()
        p = subprocess.run([binary, "--trace"], cwd=ref, stdin=subprocess.DEVNULL, capture_output=True)
        span = time.time() - t0
        if p.returncode != 0:
            print("FAIL the uninterrupted run: status %d" % p.returncode)
            return 1
        want = files(ref, inputs)
        resumed, threads = 0, []
        for i in range(kills + 1):
            t = rnd.choice((1, 4))
            threads.append(t)
            p = start(binary, run, t, i > 0)
            if i < kills:
                time.sleep(rnd.uniform(0.05, 0.25) * span)
                p.send_signal(signal.SIGKILL)
            out, err = p.communicate(timeout=600)
            if p.returncode == -signal.SIGKILL:
                common.clear_killed(run, p.pid)
            resumed += b"Resuming at sweep" in out
            if i == kills and (p.returncode != 0 or common.without_thread_note(err)):
                print("FAIL the last resume: status %d %r" % (p.returncode, err[:300]))
                return 1
        got = files(run, inputs)
        problem = None
        if sorted(got) != sorted(want):
            problem = "files %s, expected %s" % (sorted(got), sorted(want))
        else:
            problem = next(("%s differs" % f for f in want if want[f] != got[f]), None)
        if problem is None and resumed < kills // 2:
            problem = "only %d of %d starts went on from a checkpoint" % (resumed, kills + 1)
        print("%s %s: %d kills, %d starts resumed, threads %s (seed %d)%s" % (
            "FAIL" if problem else "ok  ", os.path.basename(source), kills, resumed,
            ",".join(map(str, threads)), seed, ": " + problem if problem else ""))
        return 1 if problem else 0
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
