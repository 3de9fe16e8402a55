"""Shared pieces of the tables of end-to-end cases (tests/faults, tests/cli, tests/resume)."""
import os
import sys


def edit(name, fn):
    """An edit of a case folder: the file name's bytes replaced by fn(bytes)."""
    def apply(d):
        p = os.path.join(d, name)
        data = open(p, "rb").read()
        open(p, "wb").write(fn(data))
    return apply


def in_order(text, lines):
    """The first of lines that does not appear in text after the ones before it, or None."""
    pos = 0
    for line in lines:
        at = text.find(line, pos)
        if at < 0:
            return line
        pos = at + len(line)
    return None


def run_table(names, check):
    """Runs check(name) for every name (None when the case holds, else the fault), prints
    one line per case and the totals, and exits with status 1 when a case failed."""
    failed = 0
    for name in names:
        r = check(name)
        print("%s %s%s" % ("FAIL" if r else "ok  ", name, ": " + r if r else ""))
        failed += r is not None
    print("%d passed, %d failed" % (len(names) - failed, failed))
    sys.exit(1 if failed else 0)


def run_cases(cases, check):
    """The table of cases as a script runs it: BINARY [CASE...] on the command line,
    check(binary, name) for each case named (all of them when none is)."""
    binary = os.path.abspath(sys.argv[1])
    run_table(sys.argv[2:] or list(cases), lambda name: check(binary, name))
