#!/usr/bin/env python3
"""quorvel-runs as a user meets it: help, version, bad usage, failed and interrupted runs,
the lock of a killed start, threads.
Usage: test_cli.py TEST BIN_DIR EXAMPLE_DIR VERSION; exit 0 pass, 1 fail, 77 skipped."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BIN = EXAMPLE = VERSION = TMP = None
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def runs_tool(*args, timeout=300):
    """quorvel-runs in a session of its own; stopped with all it started when it hangs."""
    p = subprocess.Popen([os.path.join(BIN, "quorvel-runs"), *map(str, args)], text=True,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        kill_groups(p.pid, snakemake_pid(args[args.index("-o") + 1]))
        out, err = p.communicate()
        err += f"\n(stopped: no end within {timeout} s)"
    return subprocess.CompletedProcess(p.args, p.returncode, out, err)


def kill_groups(*groups):
    for group in groups:
        if group:
            try:
                os.killpg(group, signal.SIGKILL)
            except ProcessLookupError:
                pass


def short(runs, *more, data=None):
    """A small, fast set of runs of the example (or of another data folder)."""
    return [data or EXAMPLE, "-o", runs, "--burnin", 20, "--numreps", 20, "--no-summary", *more]


def fake_quorvel(name, body):
    """A quorvel that does `body` (shell) in the run folders first, then runs the real one."""
    path = os.path.join(TMP, name)
    with open(path, "w") as f:
        f.write(f"#!/bin/bash\n{body}\nexec {os.path.join(BIN, 'quorvel')} \"$@\"\n")
    os.chmod(path, 0o755)
    return path


def data_folder(name, edit):
    """A copy of the example with its mainparams edited by edit(text)."""
    d = os.path.join(TMP, name)
    shutil.copytree(EXAMPLE, d)
    path = os.path.join(d, "mainparams")
    with open(path) as f:
        text = edit(f.read())
    with open(path, "w") as f:
        f.write(text)
    return d


def command(run):
    """The command line of a run, from its run.sh."""
    with open(os.path.join(run, "run.sh")) as f:
        return f.read().rstrip("\n").split("\n")[-1]


def missing_runs(runs, ks, reps):
    return [f"K{k}/rep{r}" for k in ks for r in range(1, reps + 1)
            if not os.path.isfile(os.path.join(runs, f"K{k}", f"rep{r}", "results_f"))]


# ---- tests ----

def test_usage():
    """Every bad argument stops before anything is written, with one error line of ours and
    exit 2; the settings the workflow checks are among them."""
    without = lambda key: lambda text: re.sub(rf"#define {key} .*\n", "", text)
    folders = [  # (data folder, part of the message)
        (os.path.join(TMP, "none"), "no such folder"),
        (data_folder("no_infile", without("INFILE")),
         "quorvel refuses the settings: Need to specify the name of the data file"),
        (data_folder("no_numinds", without("NUMINDS")),
         "quorvel refuses the settings: Need to set NUMINDS>0 in the file mainparams"),
        (data_folder("no_data", lambda text: text + "#define INFILE nothere.txt\n"),
         "INFILE names nothere.txt, but there is no such file"),
    ]
    cases = [  # (arguments after the data folder and -o, part of the message)
        (["--bogus"], "unrecognized arguments: --bogus"),
        (["--reps"], "--reps: expected one argument"),
        (["--cores", "0"], "--cores"),
        (["--cores", "two"], "--cores"),
        (["--reps", "0"], "--reps"),
        (["--reps", "1000"], "--reps"),
        (["--reps", "1_0"], "--reps"),
        (["--reps", " 5"], "--reps"),
        (["--burnin", "-1"], "--burnin"),
        (["--numreps", "3.5"], "--numreps"),
        (["--start-em", "-1"], "--start-em"),
        (["--threads", "0"], "--threads"),
        (["--jobs", "0", "--slurm"], "--jobs"),
        (["--mem-mb", "0"], "--mem-mb"),
        (["--runtime", "x"], "--runtime"),
        (["--seed", "1e3"], "--seed"),
        (["--k", "1-100000000"], "--k: every K must be a whole number from 1 to 1000"),
        (["--k", "0-3"], "--k: every K must be"),
        (["--k", "abc"], "--k: cannot read 'abc'"),
        (["--k", "3-1"], "--k: empty range"),
        (["--k", "1", "--reps", "2", "--seed", "-1001"], "seeds 0 to 1"),
        (["--k", "1-3", "--seed", "2147482000"], "--seed 2147482000 gives the runs"),
        (["--set", "FOO=1"], "FOO is not a quorvel parameter key"),
        (["--set", "ALPHA=abc"], "ALPHA takes a number"),
        (["--set", "NUMBOXES=1.5"], "NUMBOXES takes an integer"),
        (["--set", "MAXPOPS=3"], "give --k"),
        (["--set", "SEED=3"], "give --seed"),
        (["--set", "THREADS=3"], "give --threads"),
        (["--set", "BURNIN=5"], "BURNIN is given twice (--burnin 20, --set BURNIN=5)"),
        (["--start-em", "3", "--set", "STARTEM=5"], "STARTEM is given twice (--start-em 3, --set STARTEM=5)"),
        (["--set", "NOADMIX"], "expected KEY=VALUE"),
        (["--set", "ANCESTDIST=1", "--set", "ANCESTPINT=2"],
         "quorvel refuses the settings: Need to set ANCESTPINT between 0 and 1"),
        (["--slurm", "--profile", TMP], "--slurm and --profile exclude each other"),
        (["-o", os.path.join(EXAMPLE, "mainparams")], "is not a folder"),
    ]
    for n, (args, part) in enumerate(cases):
        runs = os.path.join(TMP, f"usage{n}")
        r = runs_tool(*short(runs), *args, timeout=60)
        last = r.stderr.rstrip("\n").split("\n")[-1]
        what = f"quorvel-runs {' '.join(args)}"
        check(r.returncode == 2, f"{what}: exit {r.returncode}, not 2")
        check(last.startswith("quorvel-runs: error: ") and part in last,
              f"{what}: last line {last!r} does not name {part!r}")
        check("Traceback" not in r.stderr + r.stdout and "Snakefile" not in r.stderr + r.stdout,
              f"{what}: a traceback:\n{r.stderr[-600:]}")
        check(not os.path.exists(runs), f"{what}: the runs folder was made")
    for data, part in folders:
        r = runs_tool(data, "-o", os.path.join(TMP, "usage_data"), timeout=60)
        check(r.returncode == 2 and part in r.stderr,
              f"data folder {os.path.basename(data)}: exit {r.returncode}, {r.stderr[-300:]!r}")


def test_help():
    r = runs_tool("--help", timeout=60)
    check(r.returncode == 0 and r.stdout.startswith("usage: quorvel-runs"),
          f"--help: exit {r.returncode}, {r.stdout[:80]!r}")
    for option in ("--k", "--reps", "--seed", "--threads", "--cores", "--slurm", "--version"):
        check(option in r.stdout, f"--help does not list {option}")
    for flag in ("--version", "-V"):
        r = runs_tool(flag, timeout=60)
        check((r.returncode, r.stdout) == (0, f"quorvel-runs {VERSION}\n"),
              f"{flag}: exit {r.returncode}, {r.stdout!r}, not quorvel-runs {VERSION}")


def test_failed():
    """A run that fails is reported by name with exit 1; the same command again redoes it
    alone once it can succeed."""
    runs = os.path.join(TMP, "failed")
    flag = os.path.join(TMP, "fail-once")
    open(flag, "w").close()
    fake = fake_quorvel("failing", f'case $PWD in */K2/rep1) if [ -e {flag} ]; then '
                                   f'echo "quorvel: cannot go on"; exit 3; fi;; esac')
    args = short(runs, "--k", "1-2", "--reps", 2, "--cores", 2, "--quorvel", fake)
    r = runs_tool(*args)
    last = r.stderr.rstrip("\n").split("\n")[-1]
    check(r.returncode == 1, f"a failed run: exit {r.returncode}, not 1")
    check(last.startswith("quorvel-runs: error: 1 of 4 runs failed") and "K2/rep1" in last,
          f"a failed run: last line {last!r}")
    check(missing_runs(runs, [1, 2], 2) == ["K2/rep1"],
          f"a failed run: missing {missing_runs(runs, [1, 2], 2)}")
    kept = {p: os.stat(os.path.join(runs, p, "results_f")).st_mtime_ns
            for p in ("K1/rep1", "K1/rep2", "K2/rep2")}
    os.remove(flag)
    r = runs_tool(*args)
    check(r.returncode == 0 and not missing_runs(runs, [1, 2], 2),
          f"the rerun: exit {r.returncode}, missing {missing_runs(runs, [1, 2], 2)}")
    check(all(os.stat(os.path.join(runs, p, "results_f")).st_mtime_ns == t
              for p, t in kept.items()), "the rerun redid runs that had finished")


def start_slow(runs, name):
    """quorvel-runs in a session of its own, with K2/rep1 held until killed."""
    started = os.path.join(TMP, name + ".started")
    fake = fake_quorvel(name, f'case $PWD in */K2/rep1) touch {started}; while :; do sleep 1; done;; esac')
    log = open(os.path.join(TMP, name + ".log"), "w")
    p = subprocess.Popen([os.path.join(BIN, "quorvel-runs"),
                          *map(str, short(runs, "--k", "1-2", "--reps", 2, "--quorvel", fake))],
                         stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    for _ in range(600):
        if os.path.exists(started) or p.poll() is not None:
            break
        time.sleep(0.1)
    check(os.path.exists(started), f"{name}: K2/rep1 never started")
    return p


def running(program):
    """Process ids of the processes that run program."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if program.encode() in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def snakemake_pid(runs):
    """The snakemake that quorvel-runs started in a group of its own (None: not known)."""
    try:
        with open(os.path.join(runs, ".snakemake", "quorvel-runs.pid")) as f:
            return int(f.read().split()[1])
    except (OSError, IndexError, ValueError):
        return None


def test_lock():
    """While a start runs, a second one is refused; after a hard kill of the first, its lock
    is found stale and removed, and the second finishes."""
    runs = os.path.join(TMP, "lock")
    p = start_slow(runs, "held")
    again = short(runs, "--k", "1-2", "--reps", 2)
    try:
        r = runs_tool(*again)
        check(r.returncode == 1 and "is in use by a workflow that is still running" in r.stderr,
              f"a second start: exit {r.returncode}, {r.stderr[-300:]!r}")
    finally:
        kill_groups(p.pid, snakemake_pid(runs))
        p.wait()
    time.sleep(0.5)
    check(bool(os.listdir(os.path.join(runs, ".snakemake", "locks"))),
          "the hard kill left no lock (nothing tested)")
    r = runs_tool(*again)
    check(r.returncode == 0 and "removed the lock of an earlier start" in r.stderr,
          f"start after a hard kill: exit {r.returncode}, {r.stderr[-400:]!r}")
    check(not missing_runs(runs, [1, 2], 2), "start after a hard kill left runs undone")
    # A lock that quorvel-runs cannot prove stale stays, with the command that removes it.
    locks = os.path.join(runs, ".snakemake", "locks")
    record = os.path.join(runs, ".snakemake", "quorvel-runs.pid")
    for owner, where in (("elsewhere 4242\n", "started on elsewhere"),
                         (None, "started by a snakemake that quorvel-runs did not start")):
        with open(os.path.join(locks, "0.input.lock"), "w") as f:
            f.write(os.path.join(runs, "K1", "rep1", "results_f") + "\n")
        if owner:
            with open(record, "w") as f:
                f.write(owner)
        elif os.path.exists(record):
            os.remove(record)
        r = runs_tool(*again)
        last = r.stderr.rstrip("\n").split("\n")[-1]
        check(r.returncode == 1 and where in last and f"rm -r {locks}" in last,
              f"a lock {where}: exit {r.returncode}, {last!r}")


def test_interrupt():
    """SIGINT, SIGTERM or SIGHUP to quorvel-runs stops the workflow and its running job,
    and the run left undone is reported."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        name = f"interrupted-{sig.name}"
        runs = os.path.join(TMP, name + "-runs")
        p = start_slow(runs, name)
        os.kill(p.pid, sig)
        try:
            status = p.wait(timeout=120)
        except subprocess.TimeoutExpired:
            kill_groups(p.pid, snakemake_pid(runs))
            status = p.wait()
            check(False, f"{sig.name} did not stop quorvel-runs")
        with open(os.path.join(TMP, name + ".log")) as f:
            last = f.read().rstrip("\n").split("\n")[-1]
        check(status == 1 and "K2/rep1" in last, f"after {sig.name}: exit {status}, {last!r}")
        held = running(os.path.join(TMP, name))
        check(not held, f"the held run still runs after {sig.name}: {held}")


def test_threads():
    """--threads N reaches every run as -t N and shares --cores: with 4 cores and 2
    threads at most 2 runs overlap; the results are those of 1 thread."""
    events = os.path.join(TMP, "events")
    fake = fake_quorvel("timed", f'echo start >> {events}; sleep 1; echo end >> {events}')
    one = os.path.join(TMP, "threads1")
    two = os.path.join(TMP, "threads2")
    r1 = runs_tool(*short(one, "--k", "1-2", "--reps", 2, "--cores", 4))
    r2 = runs_tool(*short(two, "--k", "1-2", "--reps", 2, "--cores", 4, "--threads", 2,
                          "--quorvel", fake))
    check(r1.returncode == 0 and r2.returncode == 0, f"threads: exit {r1.returncode}, "
          f"{r2.returncode}: {r2.stderr[-300:]}")
    overlap = most = 0
    for line in open(events).read().split() if os.path.exists(events) else []:
        overlap += 1 if line == "start" else -1
        most = max(most, overlap)
    check(1 <= most <= 2, f"--cores 4 --threads 2 ran {most} runs at once")
    for k in (1, 2):
        for rep in (1, 2):
            d1, d2 = (os.path.join(d, f"K{k}", f"rep{rep}") for d in (one, two))
            check(command(d2).endswith(" -t 2 > run.log"), f"K{k}/rep{rep}: no -t 2")
            check(" -t " not in command(d1), f"K{k}/rep{rep}: -t given with --threads 1")
            for f in ("results_f", "results_q"):
                check(open(os.path.join(d1, f), "rb").read() == open(os.path.join(d2, f), "rb").read(),
                      f"K{k}/rep{rep}/{f} differs between 1 and 2 threads")
    # More threads than cores: Snakemake gives the run the cores there are.
    capped = os.path.join(TMP, "threads_capped")
    r = runs_tool(*short(capped, "--k", 1, "--reps", 1, "--cores", 1, "--threads", 3))
    check(r.returncode == 0 and " -t " not in command(os.path.join(capped, "K1", "rep1")),
          "--cores 1 --threads 3 gave the run threads")


def test_data():
    """All runs share one data file in RUNS_DIR, named ../../NAME from the run folders: a link,
    or one copy with --copy-data; a name too long for that, or one that a runs folder uses
    itself, is shared as data."""
    cases = [  # (data file name, --copy-data, name in RUNS_DIR)
        ("data.txt", False, "data.txt"),
        ("data.txt", True, "data.txt"),
        ("genotypes_of_all_samples.txt", False, "data"),
        ("summary", True, "data"),
    ]
    for n, (name, copy, shared) in enumerate(cases):
        d = data_folder(f"data{n}", lambda text: text + f"#define INFILE {name}\n")
        os.rename(os.path.join(d, "data.txt"), os.path.join(d, name))
        runs = os.path.join(TMP, f"data{n}-runs")
        r = runs_tool(*short(runs, "--k", 2, "--reps", 1, *(["--copy-data"] if copy else []),
                             data=d))
        what = f"data file {name}{' copied' if copy else ''}"
        check(r.returncode == 0, f"{what}: exit {r.returncode}, {r.stderr[-300:]}")
        path = os.path.join(runs, shared)
        check(os.path.islink(path) != copy and os.path.isfile(path),
              f"{what}: RUNS_DIR/{shared} is not {'a copy' if copy else 'a link'}")
        check(f" -i ../../{shared} " in command(os.path.join(runs, "K2", "rep1")),
              f"{what}: the run does not read ../../{shared}")
        check(os.path.isfile(os.path.join(runs, "K2", "rep1", "results_f")), f"{what}: no results")


def test_start_em():
    """--start-em N reaches every run as STARTEM N, whose results then say so."""
    runs = os.path.join(TMP, "start_em")
    r = runs_tool(*short(runs, "--k", "1-2", "--reps", 1, "--start-em", 4))
    check(r.returncode == 0, f"--start-em: exit {r.returncode}, {r.stderr[-300:]}")
    for k in (1, 2):
        d = os.path.join(runs, f"K{k}", "rep1")
        extra = open(os.path.join(d, "extraparams")).read()
        check("#define STARTEM 4\n" in extra, f"K{k}: extraparams without STARTEM 4")
        res = open(os.path.join(d, "results_f")).read() if os.path.exists(os.path.join(d, "results_f")) else ""
        check("Started from " in res and "STARTEM=4,\t" in res, f"K{k}: the results do not name the EM start")


TESTS = {name[5:]: f for name, f in globals().items() if name.startswith("test_")}


def main():
    global BIN, EXAMPLE, VERSION, TMP
    test, BIN, EXAMPLE, VERSION = sys.argv[1:5]
    if not os.access(os.path.join(BIN, "quorvel"), os.X_OK):
        print(f"SKIP: {BIN}/quorvel is not built")
        return 77
    if shutil.which("snakemake") is None:
        print("SKIP: snakemake is not installed")
        return 77
    TMP = tempfile.mkdtemp(prefix="quorvel-runs-cli.")
    try:
        TESTS[test]()
    finally:
        shutil.rmtree(TMP, ignore_errors=True)
    print("FAILED:" if failures else "passed:", test, len(failures) or "")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
