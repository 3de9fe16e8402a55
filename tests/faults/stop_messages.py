#!/usr/bin/env python3
"""A fatal stop as a user meets it with `quorvel > run.log` on a terminal.

Standard output goes to a file and standard error to a terminal (a pseudo-terminal): the
messages of the stop are repeated on standard error, of very many the first and the last;
with both on the terminal they show once; a complete run writes nothing there. A stop never
leaves a core file, even with core files allowed.

usage: stop_messages.py BINARY
"""
import os, pty, resource, shutil, subprocess, sys, tempfile, tty

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from table import run_table  # noqa: E402

ABORT = b"\nAborting the program due to error(s) listed above.\n\n"
BANNER_END = b"-" * 52 + b"\n\n\n"


def allow_core():
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def read_all(fd):
    data = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # the terminal's other end is closed
            break
        if not chunk:
            break
        data += chunk
    return data


def run(binary, edit, both_on_terminal=False):
    """(wait status, standard output, standard error, files left) of a run in a copy of base/."""
    work = tempfile.mkdtemp(prefix="quorvel-stop-")
    try:
        shutil.copytree(os.path.join(HERE, "base"), work, dirs_exist_ok=True)
        edit(work)
        master, slave = pty.openpty()
        tty.setraw(slave)  # the bytes as written, no newline translation
        with open(os.path.join(work, "run.log"), "wb") as log:
            p = subprocess.Popen([binary], cwd=work, stdin=subprocess.DEVNULL,
                                 stdout=slave if both_on_terminal else log, stderr=slave,
                                 preexec_fn=allow_core)
            os.close(slave)
            err = read_all(master)
            _, status = os.waitpid(p.pid, 0)
            os.close(master)
        out = open(os.path.join(work, "run.log"), "rb").read()
        return status, out, err, sorted(os.listdir(work))
    finally:
        shutil.rmtree(work)


def remove(name):
    return lambda d: os.remove(os.path.join(d, name))


def crlf_rows(n):
    """A data file of n individuals with Windows line ends: one warning per line."""
    def apply(d):
        rows = b"".join(b"i%d 1 101 12 7\r\n" % (i // 2) for i in range(2 * n))
        open(os.path.join(d, "data"), "wb").write(rows)
        open(os.path.join(d, "mainparams"), "ab").write(b"#define NUMINDS %d\n" % n)
    return apply


def stopped(status, files):
    if not os.WIFSIGNALED(status) or os.WTERMSIG(status) != 6:
        return "not stopped by abort: wait status %d" % status
    if os.WCOREDUMP(status) or any(f.startswith("core") for f in files):
        return "a core file was written (%s)" % files
    return None


def case_no_mainparams(binary):
    status, out, err, files = run(binary, remove("mainparams"))
    fault = stopped(status, files)
    if fault:
        return fault
    want = b'Can\'t open the file "mainparams".\n' + ABORT
    if not out.endswith(BANNER_END + want):
        return "standard output ends %r" % out[-200:]
    return None if err == want else "standard error %r, expected %r" % (err, want)


def case_data_diagnosis(binary):
    """A stop after the data file: the stage's lines from the parameter files on, the
    warnings and the per-line diagnosis, as standard output has them."""
    status, out, err, files = run(binary, crlf_rows(3))
    fault = stopped(status, files)
    if fault:
        return fault
    stage = out[out.index(BANNER_END) + len(BANNER_END):]
    if err != stage or b"# Entries:   Line numbers" not in err or not err.endswith(ABORT):
        return "standard error %r is not the stop's part of standard output %r" % (err[:200], stage[:200])
    return None


def case_many_warnings(binary):
    """Thousands of warnings: the first and the last of them, the diagnosis at the end."""
    status, out, err, files = run(binary, crlf_rows(400))
    fault = stopped(status, files)
    if fault:
        return fault
    head, sep, tail = err.partition(b" more lines in standard output]\n")
    if not sep or len(err) > 20000 or len(out) < 100000:
        return "standard error of %d bytes (output %d) without the left-out lines" % (len(err), len(out))
    stage = out[out.index(BANNER_END) + len(BANNER_END):]
    first = head[:head.rindex(b"\n[")]
    if not stage.startswith(first) or not stage.endswith(tail) or not tail.endswith(ABORT):
        return "standard error is not the first and the last lines of the stop: %r ... %r" % (head[:100], tail[-100:])
    if b"There are 800 rows of data in the input file" not in tail:
        return "the diagnosis is not in the end kept: %r" % tail[-400:]
    return None


def case_both_on_terminal(binary):
    status, _, err, files = run(binary, remove("mainparams"), both_on_terminal=True)
    fault = stopped(status, files)
    if fault:
        return fault
    return None if err.count(b"Can't open the file") == 1 else "shown %d times" % err.count(b"Can't open")


def case_complete_run(binary):
    status, out, err, _ = run(binary, lambda d: None)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0 or b"Final results printed" not in out:
        return "wait status %d" % status
    return None if err == b"" else "standard error %r" % err[:200]


CASES = {name[5:]: f for name, f in globals().items() if name.startswith("case_")}


def main():
    binary = os.path.abspath(sys.argv[1])
    run_table(list(CASES), lambda name: CASES[name](binary))


if __name__ == "__main__":
    main()
