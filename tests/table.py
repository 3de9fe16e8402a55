"""Shared pieces of the tables of end-to-end cases (tests/faults, tests/cli)."""
import sys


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
