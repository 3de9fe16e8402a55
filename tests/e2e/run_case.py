#!/usr/bin/env python3
"""Runs quorvel as a user would on one case folder and compares with its expectation.

A case folder holds input/ (mainparams, extraparams, data file) and expected/ with
stdout.txt, status.txt (0, or 134 for a fatal stop by abort) and files/ (every file the
run writes). The run happens in a fresh temporary copy of input/. The three banner lines
between the 52-hyphen rules read "<banner line>" in the expected files.

usage: run_case.py BINARY CASEDIR [--update] [--extra LINE]

--extra LINE appends LINE to extraparams first: for a key that must change no output byte
(THREADS), the case is then compared with its single-threaded expectation. THREADS above the
CPUs the run may use gives one note on standard error when the threads start, and nothing
else may differ.

An input/ with a file named generate has its data made first: that file holds the name of a
script beside this one and its arguments, run in the run's folder (a data set too large to
keep as a file).
"""
import os, shutil, signal, subprocess, sys, tempfile

RULE = b"-" * 52


def mask(data):
    ls = data.split(b"\n")
    for i in range(len(ls)):
        if ls[i] == RULE and i + 4 < len(ls) and ls[i + 4] == RULE:
            for j in (1, 2, 3):
                ls[i + j] = b"<banner line>"
    return b"\n".join(ls)


def first_diff(name, want, got):
    a, b = want.split(b"\n"), got.split(b"\n")
    for i in range(max(len(a), len(b))):
        x = a[i] if i < len(a) else None
        y = b[i] if i < len(b) else None
        if x != y:
            return "%s line %d: expected %r, got %r" % (name, i + 1, x, y)
    return None


def drop_thread_note(err, extra):
    """err without the note of a THREADS above the CPUs: once when the run starts its threads,
    not at all when it stops before."""
    words = (extra or "").split()
    if words[:2] != ["#define", "THREADS"]:
        return err
    asked, cpus = int(words[2]), len(os.sched_getaffinity(0))
    if asked <= cpus:
        return err
    note = b"quorvel: THREADS %d is more than the %d CPUs this process may use: using %d\n" % (
        asked, cpus, cpus)
    return err.replace(note, b"", 1) if err.count(note) <= 1 else err


def run(binary, inp, extra=None):
    work = tempfile.mkdtemp(prefix="quorvel-case-")
    shutil.copytree(inp, work, dirs_exist_ok=True)
    if extra is not None and os.path.exists(os.path.join(work, "extraparams")):
        with open(os.path.join(work, "extraparams"), "a") as f:
            f.write("\n%s\n" % extra)
    gen = os.path.join(work, "generate")
    if os.path.exists(gen):
        words = open(gen).read().split()
        os.remove(gen)
        subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), words[0])] + words[1:],
                       cwd=work, check=True)
    before = set(os.listdir(work))
    p = subprocess.run([binary], cwd=work, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=300)
    rc = p.returncode if p.returncode >= 0 else 128 - p.returncode
    files = {f: open(os.path.join(work, f), "rb").read()
             for f in sorted(set(os.listdir(work)) - before)}
    shutil.rmtree(work)
    return rc, p.stdout, p.stderr, files


def main():
    binary, case = os.path.abspath(sys.argv[1]), sys.argv[2]
    update = "--update" in sys.argv
    extra = sys.argv[sys.argv.index("--extra") + 1] if "--extra" in sys.argv else None
    exp = os.path.join(case, "expected")
    rc, out, err, files = run(binary, os.path.join(case, "input"), extra)
    if update:
        shutil.rmtree(exp, ignore_errors=True)
        os.makedirs(os.path.join(exp, "files"))
        open(os.path.join(exp, "status.txt"), "w").write("%d\n" % rc)
        open(os.path.join(exp, "stdout.txt"), "wb").write(mask(out))
        for f, data in files.items():
            open(os.path.join(exp, "files", f), "wb").write(mask(data))
        print("updated", case)
        return 0
    problems = []
    want_rc = int(open(os.path.join(exp, "status.txt")).read())
    if rc != want_rc:
        problems.append("exit status %d, expected %d" % (rc, want_rc))
    err = drop_thread_note(err, extra)
    if err:
        problems.append("wrote to standard error: %r" % err[:200])
    d = first_diff("stdout", open(os.path.join(exp, "stdout.txt"), "rb").read(), mask(out))
    if d:
        problems.append(d)
    fdir = os.path.join(exp, "files")
    want = sorted(os.listdir(fdir)) if os.path.isdir(fdir) else []
    if sorted(files) != want:
        problems.append("files written %s, expected %s" % (sorted(files), want))
    for f in want:
        if f in files:
            d = first_diff(f, open(os.path.join(fdir, f), "rb").read(), mask(files[f]))
            if d:
                problems.append(d)
    for p in problems:
        print("FAIL %s: %s" % (os.path.basename(case), p))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
