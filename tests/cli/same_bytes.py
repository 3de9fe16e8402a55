#!/usr/bin/env python3
"""The same settings from options give the same bytes as from the parameter files.

For each case folder (input/ and expected/ as in tests/e2e and the worked cases), the
definitions of INFILE, OUTFILE, MAXPOPS, NUMINDS, NUMLOCI and, in a run with RANDOMIZE 0,
of RANDOMIZE and SEED are taken out of the parameter files and given as -i, -o, -K, -N,
-L and -D instead ("moved"), or left in the files with other values that the options must
win over ("overridden"). Both runs must give the expected standard output, exit status and
files, byte for byte (the banner lines masked as everywhere).

usage: same_bytes.py BINARY CASEDIR...
"""
import os, re, shutil, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from run_case import first_diff, mask  # noqa: E402

OPTIONS = {"INFILE": "-i", "OUTFILE": "-o", "MAXPOPS": "-K", "NUMINDS": "-N", "NUMLOCI": "-L"}
WRONG = {"INFILE": b"wrong.txt", "OUTFILE": b"wrong", "MAXPOPS": b"9", "NUMINDS": b"1", "NUMLOCI": b"1",
         "RANDOMIZE": b"1", "SEED": b"5"}
FILES = ("mainparams", "extraparams")


def definition(key):
    return re.compile(rb"#[ \t\n]*define[ \t\n]+" + key.encode() + rb"[ \t\n]+([^ \t\n]+)")


def last_value(texts, key):
    value = None
    for t in texts:
        for m in definition(key).finditer(t):
            value = m.group(1)
    return value


def edit(texts, mode):
    """The parameter files without the moved definitions (or with wrong values in them)
    and the options that give the settings instead."""
    keys = [k for k in OPTIONS if last_value(texts, k) is not None]
    args = []
    for k in keys:
        args += [OPTIONS[k], last_value(texts, k).decode()]
    if last_value(texts, "RANDOMIZE") == b"0":
        seed = last_value(texts, "SEED") or b"1"
        keys += ["RANDOMIZE", "SEED"]
        args += ["-D", seed.decode()]
    out = []
    for t in texts:
        for k in keys:
            if mode == "moved":
                t = definition(k).sub(b"", t)
            else:
                t = definition(k).sub(lambda m: m.group(0)[:m.start(1) - m.start(0)] + WRONG[k], t)
        out.append(t)
    return out, args


def run(binary, case, mode):
    work = tempfile.mkdtemp(prefix="quorvel-same-")
    try:
        shutil.copytree(os.path.join(case, "input"), work, dirs_exist_ok=True)
        texts = [open(os.path.join(work, f), "rb").read() for f in FILES]
        texts, args = edit(texts, mode)
        for f, t in zip(FILES, texts):
            open(os.path.join(work, f), "wb").write(t)
        before = set(os.listdir(work))
        p = subprocess.run([binary] + args, cwd=work, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=300)
        rc = p.returncode if p.returncode >= 0 else 128 - p.returncode
        files = {f: open(os.path.join(work, f), "rb").read() for f in set(os.listdir(work)) - before}
        return args, rc, p.stdout, p.stderr, files
    finally:
        shutil.rmtree(work)


def check(binary, case, mode):
    args, rc, out, err, files = run(binary, case, mode)
    exp = os.path.join(case, "expected")
    want_rc = int(open(os.path.join(exp, "status.txt")).read())
    if rc != want_rc:
        return args, "exit status %d, expected %d" % (rc, want_rc)
    if err:
        return args, "standard error: %r" % err[:200]
    d = first_diff("stdout", mask(open(os.path.join(exp, "stdout.txt"), "rb").read()), mask(out))
    if d:
        return args, d
    fdir = os.path.join(exp, "files")
    want = sorted(os.listdir(fdir)) if os.path.isdir(fdir) else []
    if sorted(files) != want:
        return args, "files written %s, expected %s" % (sorted(files), want)
    for f in want:
        d = first_diff(f, mask(open(os.path.join(fdir, f), "rb").read()), mask(files[f]))
        if d:
            return args, d
    return args, None


def main():
    binary = os.path.abspath(sys.argv[1])
    failed = n = 0
    for case in sys.argv[2:]:
        for mode in ("moved", "overridden"):
            args, r = check(binary, case, mode)
            n += 1
            print("%s %s %s (%s)%s" % ("FAIL" if r else "ok  ", os.path.basename(case), mode, " ".join(args),
                                       ": " + r if r else ""))
            failed += r is not None
    print("%d passed, %d failed" % (n - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
