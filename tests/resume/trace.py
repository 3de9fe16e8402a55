#!/usr/bin/env python3
"""The per-sweep trace (--trace): for each model of the table below, on 1, 3 and 8 threads.

The trace holds its header and one row per sweep, burn-in included, numbered 1, 2, ... with
its phase; the mean of the collected rows' lnlike is the results file's mean ln likelihood;
the file is the same bytes on every thread count; and the trace changes no byte of the
other files: they are those of the run without it, which writes no trace.

usage: trace.py BINARY
"""
import os, re, shutil, sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
import common  # noqa: E402
from table import run_cases  # noqa: E402

BURNIN, NUMREPS = 100, 150
# name: (model, further settings, the columns after sweep and phase)
CASES = {
    "default": ("default", [], ["lnlike", "alpha"]),
    "drift": ("drift", [], ["lnlike", "alpha", "F1", "F2", "F3"]),
    "freqscorr": ("freqscorr", [], ["lnlike", "alpha", "r"]),
    "noadmix": ("noadmix", [], ["lnlike", "alpha"]),
    "without_likelihoods": ("default", [("COMPUTEPROB", 0)], ["lnlike", "alpha"]),
    "heated": ("default", [("HEATED", 3)], ["lnlike", "alpha", "swaps"]),
}


def check(binary, name):
    model, extra, columns = CASES[name]
    base = common.scratch("trace")
    try:
        inp = os.path.join(base, "input")
        common.make_case(inp, model, inds=60, loci=80, burnin=BURNIN, numreps=NUMREPS, extra=extra)
        plain = os.path.join(base, "plain")
        common.copy_inputs(inp, plain)
        with open(os.path.join(base, "notrace"), "w") as f:
            f.write(open(os.path.join(inp, "extraparams")).read() + "#define TRACE 0\n")
        rc, _, _ = common.run(binary, plain, ["-e", "../notrace"])
        want = common.results(plain)
        if rc != 0 or "results_trace.tsv" in want:
            return "the run without the trace: status %d, files %s" % (rc, sorted(want))
        first = None
        for t in (1, 3, 8):
            d = os.path.join(base, "t%d" % t)
            common.copy_inputs(inp, d)
            rc, out, err = common.run(binary, d, ["-t", str(t)])
            got = common.results(d)
            trace = got.pop("results_trace.tsv", None)
            if rc != 0 or err or trace is None:
                return "%d threads: status %d, no trace or %r" % (t, rc, err[:200])
            r = common.differences(want, got)
            if r:
                return "%d threads, the files besides the trace: %s" % (t, r)
            if first is None:
                first = trace
            elif trace != first:
                return "the trace on %d threads differs from the one on 1 thread" % t
        rows = [line.split("\t") for line in first.decode().split("\n")[:-1]]
        if rows[0] != ["sweep", "phase"] + columns:
            return "header %r" % rows[0]
        body = rows[1:]
        if [int(r[0]) for r in body] != list(range(1, BURNIN + NUMREPS + 1)):
            return "the rows are not one per sweep, 1 to %d" % (BURNIN + NUMREPS)
        if any(r[1] != ("burnin" if int(r[0]) <= BURNIN else "collect") or len(r) != len(columns) + 2
               for r in body):
            return "a row with the wrong phase or number of columns"
        if any(float(x) != float("%.17g" % float(x)) for r in body for x in r[2:]):
            return "a value not in round-trip form"
        collected = [float(r[2]) for r in body if r[1] == "collect"]
        mean = re.search(rb"Mean value of ln likelihood = (\S+)", want["results_f"])
        if mean and "%.1f" % (sum(collected) / len(collected)) != mean.group(1).decode():
            return "mean lnlike of the collected rows %.3f, results file %s" % (
                sum(collected) / len(collected), mean.group(1).decode())
        if not mean and "COMPUTEPROB" not in dict(extra):
            return "no mean ln likelihood in the results file"
        if "swaps" in columns:  # the running share of the swaps accepted, 0 before the first
            swaps = [float(r[-1]) for r in body]
            pairs = re.findall(rb"(\d+) proposed, ([0-9.]+)% accepted", want["results_f"])
            tried = sum(int(n) for n, _ in pairs)
            taken = sum(int(n) * float(pct) / 100 for n, pct in pairs)
            if swaps[0] != 0 or not all(0 <= x <= 1 for x in swaps) or not pairs:
                return "swaps column %r..., results %r" % (swaps[:3], pairs)
            if abs(swaps[-1] * tried - taken) > 0.0005 * tried + 1e-9 or abs(swaps[-1] * tried - round(swaps[-1] * tried)) > 1e-6:
                return "last swaps %.6f of %d, the results file's pairs %r" % (swaps[-1], tried, pairs)
        return None
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    run_cases(CASES, check)
