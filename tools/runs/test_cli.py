#!/usr/bin/env python3
"""quorvel-runs as a user meets it: help, version, bad usage, failed and interrupted runs,
the lock of a killed start, threads.
Usage: test_cli.py TEST BIN_DIR EXAMPLE_DIR VERSION; exit 0 pass, 1 fail, 77 skipped."""
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BIN = EXAMPLE = VERSION = TMP = None
CPUS = len(os.sched_getaffinity(0))  # quorvel-runs refuses more cores than these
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
        (["--bogus"], "unknown option '--bogus'"),
        (["extra_argument"], "unexpected argument 'extra_argument'"),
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
        (["--cores", str(CPUS + 1)], f"--cores {CPUS + 1} is more than the {CPUS} CPUs"),
        (["--cores", "1", "--threads", "2"], "--threads 2 is more than the 1 cores"),
        (["--threads", str(CPUS + 1)], f"--threads {CPUS + 1} is more than the {CPUS} cores"),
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
        (["--set", "CHECKPOINT=5"], "give --checkpoint"),
        (["--set", "TRACE=0"], "give --no-trace"),
        (["--set", "MIXING=0"], "give --mixing or --no-mixing"),
        (["--mixing", "--no-mixing"], "argument --no-mixing: not allowed with argument --mixing"),
        (["--checkpoint", "-1"], "--checkpoint: must be a number of minutes, 0 or more"),
        (["--checkpoint", "1e3"], "--checkpoint: must be a number of minutes"),
        (["--set", "BURNIN=5"], "BURNIN is given twice (--burnin 20, --set BURNIN=5)"),
        (["--set", "HOLDOUT=0.1"], "give --holdout"),
        (["--set", "HOLDOUTSEED=2"], "give --holdout"),
        (["--holdout", "1"], "--holdout: must be from 0 to below 1, got 1"),
        (["--holdout", "-0.1"], "--holdout: must be from 0 to below 1"),
        (["--holdout", "nan"], "--holdout: not a number: 'nan'"),
        (["--start-em", "3", "--set", "STARTEM=5"], "STARTEM is given twice (--start-em 3, --set STARTEM=5)"),
        (["--em-starts", "0"], "--em-starts: must be from 1 to 2147483647, got 0"),
        (["--em-starts", "2"], "quorvel refuses the settings: EMSTARTS above 1 needs STARTEM>0"),
        (["--start-em", "3", "--em-starts", "2", "--set", "EMSTARTS=3"], "EMSTARTS is given twice (--em-starts 2"),
        (["--heated", "0"], "--heated: must be from 1 to 2147483647, got 0"),
        (["--heat-step", "-1"], "--heat-step: must be a number, 0 or more, got '-1'"),
        (["--heat-step", "nan"], "--heat-step: must be a number, 0 or more"),
        (["--stepstone", "x"], "--stepstone: not a whole number: 'x'"),
        (["--step-sweeps", "0"], "--step-sweeps: must be from 1 to 2147483647, got 0"),
        (["--set", "NOADMIX"], "expected KEY=VALUE"),
        (["--set", "ANCESTDIST=1", "--set", "ANCESTPINT=2"],
         "quorvel refuses the settings: Need to set ANCESTPINT between 0 and 1"),
        (["--slurm", "--profile", TMP], "--slurm and --profile exclude each other"),
        (["-o", os.path.join(EXAMPLE, "mainparams")], "is not a folder"),
        (["--pops", os.path.join(TMP, "nothere.tsv")], "--pops: no such file: "),
        (["--groups", TMP], "--groups: no such file: "),
        (["--order", "A,B"], "--pops, --groups and --order are for the summary, which --no-summary leaves out"),
    ]
    for n, (args, part) in enumerate(cases):
        runs = os.path.join(TMP, f"usage{n}")
        r = runs_tool(*short(runs), *args, timeout=60)
        lines = r.stderr.rstrip("\n").split("\n")
        what = f"quorvel-runs {' '.join(args)}"
        check(r.returncode == 2, f"{what}: exit {r.returncode}, not 2")
        # the convention of every tool: the error line, then where the help is, nothing else
        check(len(lines) == 2 and lines[0].startswith("quorvel-runs: error: ") and part in lines[0]
              and lines[1] == "Try 'quorvel-runs --help'.",
              f"{what}: {lines!r} is not the error naming {part!r} and the help line")
        check("Traceback" not in r.stderr + r.stdout and "Snakefile" not in r.stderr + r.stdout,
              f"{what}: a traceback:\n{r.stderr[-600:]}")
        check(not os.path.exists(runs), f"{what}: the runs folder was made")
    for data, part in folders:
        r = runs_tool(data, "-o", os.path.join(TMP, "usage_data"), timeout=60)
        check(r.returncode == 2 and part in r.stderr,
              f"data folder {os.path.basename(data)}: exit {r.returncode}, {r.stderr[-300:]!r}")
    check(not os.path.exists(os.path.join(TMP, "usage_data")), "a refused data folder made the runs folder")


def test_check():
    """The data are checked once, with quorvel --check, before anything is made: a data file
    one locus short of mainparams stops with quorvel's own message, once, in a few lines."""
    d = data_folder("short_locus", lambda text: text.replace("NUMLOCI        12", "NUMLOCI        13"))
    runs = os.path.join(TMP, "checked")
    r = runs_tool(d, "-o", runs, "--k", "1-2", "--reps", 2, timeout=60)
    lines = r.stderr.rstrip("\n").split("\n")
    check(r.returncode == 1 and lines[-1] == "quorvel-runs: error: quorvel --check stops on the data "
          "folder's files (its messages above); nothing was started",
          f"a data file one locus short: exit {r.returncode}, last line {lines[-1]!r}")
    check(any("Unexpected end of input file" in line for line in lines) and len(lines) < 40,
          f"a data file one locus short: {len(lines)} lines, without quorvel's message")
    check("Snakefile" not in r.stderr and not os.path.exists(runs),
          "a data file one locus short: the workflow started or the runs folder was made")


def test_names():
    """Braces in the data folder or the data file's name, which Snakemake would read as
    wildcards, are refused in one line; any runs folder name reaches the shell quoted, also
    through snakemake straight."""
    braced = os.path.join(TMP, "dat{x}")
    shutil.copytree(EXAMPLE, braced)
    named = data_folder("named", lambda text: text + "#define INFILE data{1}.txt\n")
    os.rename(os.path.join(named, "data.txt"), os.path.join(named, "data{1}.txt"))
    for data, part in ((braced, "has { or } in its path"), (named, "INFILE names data{1}.txt, which has { or }")):
        r = runs_tool(*short(os.path.join(TMP, "braced_runs"), data=data), timeout=60)
        lines = r.stderr.rstrip("\n").split("\n")
        check(r.returncode == 2 and len(lines) == 2 and part in lines[0],
              f"{os.path.basename(data)}: exit {r.returncode}, {lines!r}")
    braced_runs = os.path.join(TMP, "runs{1}")
    r = runs_tool(*short(braced_runs), timeout=60)
    lines = r.stderr.rstrip("\n").split("\n")
    check(r.returncode == 2 and len(lines) == 2 and "the runs folder" in lines[0] and "has { or }" in lines[0]
          and not os.path.exists(braced_runs), f"a runs folder with braces: exit {r.returncode}, {lines!r}")
    # a runs folder with blanks and quotes works
    odd = os.path.join(TMP, "runs 'q' $x")
    r = runs_tool(*short(odd, "--k", 1, "--reps", 1))
    check(r.returncode == 0 and os.path.isfile(os.path.join(odd, "K1", "rep1", "results_f")),
          f"a runs folder with blanks and quotes: exit {r.returncode}, {r.stderr[-300:]}")
    # snakemake straight, a failing run in a runs folder whose name is a command
    fake = fake_quorvel("fails", 'case $PWD in */rep1) echo "quorvel: cannot go on"; exit 3;; esac')
    snakefile = os.path.join(BIN, os.pardir, "share", "quorvel", "workflow", "Snakefile")
    sub = subprocess.run(["snakemake", "-s", snakefile, "--cores", "1", "--config", f"data={EXAMPLE}",
                          "runs_dir=r$(touch INJECTED)", "k=1", "replicates=1", f"quorvel={fake}",
                          "summary=false"], cwd=TMP, capture_output=True, text=True, timeout=300)
    check(sub.returncode != 0 and "quorvel failed in" in sub.stdout + sub.stderr,
          f"snakemake with a failing run: exit {sub.returncode}")
    injected = [p for p, _, files in os.walk(TMP) if "INJECTED" in files]
    check(not injected, f"the runs folder's name was run as a command (in {injected})")


def test_help():
    r = runs_tool("--help", timeout=60)
    check(r.returncode == 0 and r.stdout.startswith("usage: quorvel-runs"),
          f"--help: exit {r.returncode}, {r.stdout[:80]!r}")
    for option in ("--k", "--reps", "--seed", "--threads", "--cores", "--slurm", "--holdout",
                   "--mixing", "--no-mixing", "--version"):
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
    check(last.startswith("quorvel-runs: error: 1 of 4 runs failed") and "K2/rep1" in last
          and "their run.log says why" in last and "slurm-logs" not in last,  # not under Slurm
          f"a failed run: last line {last!r}")
    check(missing_runs(runs, [1, 2], 2) == ["K2/rep1"],
          f"a failed run: missing {missing_runs(runs, [1, 2], 2)}")
    kept = {p: os.stat(os.path.join(runs, p, "results_f")).st_mtime_ns
            for p in ("K1/rep1", "K1/rep2", "K2/rep2")}
    check(any(re.fullmatch(r"quorvel-runs: K=2 rep=1 seed=2001 failed after [0-9.]+ s \(exit 3\); "
                           r"see K2/rep1/run.log", line) for line in r.stderr.splitlines()),
          "a failed run: no line of its end")
    os.remove(flag)
    # A workflow that stops before any run starts says so, not that the runs failed.
    r = runs_tool(*args, "--", "--no-such-snakemake-option")
    last = r.stderr.rstrip("\n").split("\n")[-1]
    check(r.returncode == 1 and "the workflow stopped before any run started" in last
          and "runs failed" not in last, f"a workflow stopped before any run: {last!r}")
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
    """While a start runs, a second one is refused, also one started a moment after it (before
    its Snakemake runs); after a hard kill of the first, its lock is found stale and removed,
    and the second finishes."""
    together = os.path.join(TMP, "together")
    first = subprocess.Popen([os.path.join(BIN, "quorvel-runs"), *map(str, short(together, "--k", "1-2", "--reps", 2))],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(0.3)
    second = runs_tool(*short(together, "--k", "1-2", "--reps", 2))
    _, err = first.communicate(timeout=300)
    ends = sorted([first.returncode, second.returncode])
    refused = second.stderr if second.returncode else err
    check(ends == [0, 1] and "is in use by a workflow that is still running (process " in refused
          and "runs failed" not in refused and "--unlock" not in refused,
          f"two starts 0.3 s apart: exit {first.returncode} and {second.returncode}: {refused[-300:]!r}")
    check(not missing_runs(together, [1, 2], 2), "two starts 0.3 s apart left runs undone")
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
        m = re.fullmatch(r"quorvel-runs: error: interrupted: ([0-9]) (runs?) finished, ([0-9]) to do; "
                         r"the same command resumes", last)
        check(status == 1 and m and int(m.group(1)) + int(m.group(3)) == 4 and int(m.group(3)) >= 1
              and (m.group(2) == "run") == (m.group(1) == "1"), f"after {sig.name}: exit {status}, {last!r}")
        held = running(os.path.join(TMP, name))
        check(not held, f"the held run still runs after {sig.name}: {held}")


def test_dry():
    """-n makes nothing and lists the runs a start would make, with their seeds: every run of a
    new folder, none of a finished one, and each again whose settings change."""
    runs = os.path.join(TMP, "dry")
    args = short(runs, "--k", "2-3", "--reps", 2, "--seed", 5)
    r = runs_tool(*args, "-n", timeout=60)
    rows = [line.split("\t") for line in r.stdout.splitlines()]
    check(r.returncode == 0 and rows == [["K", "rep", "seed", "state"], ["2", "1", "2006", "to do"],
                                         ["2", "2", "2007", "to do"], ["3", "1", "3006", "to do"],
                                         ["3", "2", "3007", "to do"]],
          f"a dry run of a new folder: exit {r.returncode}, {r.stdout!r}")
    check(r.stderr.strip().endswith("4 of 4 runs to make in %s; nothing was written" % os.path.realpath(runs)),
          f"a dry run's last line: {r.stderr!r}")
    check(not os.path.exists(runs), "a dry run made the runs folder")
    check(runs_tool(*args).returncode == 0, "the runs of the dry run failed")
    made = sorted(os.listdir(runs))
    for more, state in (([], "done"), (["--set", "ALPHA=0.5"], "to redo")):
        r = runs_tool(*args, *more, "-n", timeout=60)
        states = {line.split("\t")[3] for line in r.stdout.splitlines()[1:]}
        check(r.returncode == 0 and states == {state}, f"a dry run {more}: {r.stdout!r}")
    check(sorted(os.listdir(runs)) == made, "a dry run wrote into a runs folder")


def test_status():
    """One line per run as it starts and ends (K, replicate, seed, wall time, exit), and the
    sweep reached with the time left from its log; Snakemake's own messages go to
    RUNS_DIR/snakemake.log, and with --verbose also here. On a terminal the running runs are
    one line redrawn at most once a second."""
    runs = os.path.join(TMP, "status")
    slow = ["--k", 2, "--reps", 2, "--numreps", 40000, "--set", "UPDATEFREQ=4000"]
    r = runs_tool(*short(runs, *slow))
    lines = r.stderr.splitlines()
    for rep in (1, 2):
        name = f"quorvel-runs: K=2 rep={rep} seed={2000 + rep}"
        check(f"{name} started" in lines, f"no start line of rep {rep}: {lines[:6]}")
        check(any(re.fullmatch(re.escape(name) + r" finished in [0-9.]+ s \(exit 0\)", x) for x in lines),
              f"no end line of rep {rep}")
        check(any(re.fullmatch(re.escape(name) + r" sweep [0-9]+ of 40020(, about [0-9.]+ s left)?", x)
                  for x in lines), f"no progress line of rep {rep}: {lines}")
    check(r.returncode == 0 and lines[-1].startswith("quorvel-runs: all 2 runs done (2 of them in this start)"),
          f"the last line: {lines[-1:]}")
    # A run whose log holds its tables (rows such as "  1:     0.224 ...") while it is still
    # running is at its last sweep, not back at a sweep of those rows.
    held = os.path.join(TMP, "held_end")
    with open(held, "w") as f:
        f.write(f"#!/bin/bash\n{os.path.join(BIN, 'quorvel')} \"$@\"\ns=$?\nsleep 2\nexit $s\n")
    os.chmod(held, 0o755)
    r = runs_tool(*short(os.path.join(TMP, "status_end"), "--k", 2, "--reps", 1, "--numreps", 4000,
                         "--set", "UPDATEFREQ=400", "--quorvel", held))
    reached = [int(m.group(1)) for m in re.finditer(r"K=2 rep=1 seed=2001 sweep ([0-9]+) of", r.stderr)]
    check(r.returncode == 0 and reached and reached == sorted(reached),
          f"the sweeps shown of a run that ended: {reached}, {r.stderr[-300:]}")
    check("Building DAG" not in r.stderr and os.path.isfile(os.path.join(runs, "snakemake.log"))
          and "Building DAG" in open(os.path.join(runs, "snakemake.log")).read(),
          "Snakemake's messages are not in snakemake.log alone")
    r = runs_tool(*short(runs, *slow), "--verbose")
    check(r.returncode == 0 and "Building DAG" in r.stderr and
          "(0 of them in this start)" in r.stderr.splitlines()[-1], f"--verbose: {r.stderr[-300:]}")
    # on a terminal
    term = os.path.join(TMP, "status_tty")
    master, slave = pty.openpty()
    began = time.time()
    p = subprocess.Popen([os.path.join(BIN, "quorvel-runs"), *map(str, short(term, *slow, "--reps", 1))],
                         stdout=subprocess.DEVNULL, stderr=slave, start_new_session=True)
    os.close(slave)
    shown = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    p.wait()
    took = time.time() - began
    redraws = shown.count(b"running: ")
    check(p.returncode == 0 and redraws >= 1 and redraws <= took + 2,
          f"on a terminal: exit {p.returncode}, {redraws} redraws in {took:.1f} s: {shown[-300:]!r}")


def test_threads():
    """--threads N reaches every run as -t N and shares --cores: with 4 cores (or the 2 or 3
    of the machine) and 2 threads at most 2 runs (1) overlap; the results are those of 1
    thread."""
    cores = min(4, CPUS)
    events = os.path.join(TMP, "events")
    fake = fake_quorvel("timed", f'echo start >> {events}; sleep 1; echo end >> {events}')
    one = os.path.join(TMP, "threads1")
    two = os.path.join(TMP, "threads2")
    r1 = runs_tool(*short(one, "--k", "1-2", "--reps", 2, "--cores", cores))
    r2 = runs_tool(*short(two, "--k", "1-2", "--reps", 2, "--cores", cores, "--threads", 2,
                          "--quorvel", fake))
    check(r1.returncode == 0 and r2.returncode == 0, f"threads: exit {r1.returncode}, "
          f"{r2.returncode}: {r2.stderr[-300:]}")
    overlap = most = 0
    for line in open(events).read().split() if os.path.exists(events) else []:
        overlap += 1 if line == "start" else -1
        most = max(most, overlap)
    check(1 <= most <= cores // 2, f"--cores {cores} --threads 2 ran {most} runs at once")
    for k in (1, 2):
        for rep in (1, 2):
            d1, d2 = (os.path.join(d, f"K{k}", f"rep{rep}") for d in (one, two))
            check(command(d2).endswith(' -t 2 "$@" > run.log'), f"K{k}/rep{rep}: no -t 2")
            check(" -t " not in command(d1), f"K{k}/rep{rep}: -t given with --threads 1")
            for f in ("results_f", "results_q"):
                check(open(os.path.join(d1, f), "rb").read() == open(os.path.join(d2, f), "rb").read(),
                      f"K{k}/rep{rep}/{f} differs between 1 and 2 threads")


def test_data():
    """All runs share one data file in RUNS_DIR, named ../../NAME from the run folders: a link,
    or one copy with --copy-data; a name too long for that, or one that a runs folder uses
    itself, is shared as data."""
    cases = [  # (data file name, --copy-data, name in RUNS_DIR)
        ("data.txt", False, "data.txt"),
        ("data.txt", True, "data.txt"),
        ("genotypes_of_all_samples.txt", False, "data"),
        ("summary", True, "data"),
        ("snakemake.log", False, "data"),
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
        # the data lie in the folder that holds the runs folder: a relative link
        check(copy or os.readlink(path) == os.path.join("..", f"data{n}", name),
              f"{what}: the link is {os.readlink(path) if os.path.islink(path) else None!r}")
        check(f" -i ../../{shared} " in command(os.path.join(runs, "K2", "rep1")),
              f"{what}: the run does not read ../../{shared}")
        check(os.path.isfile(os.path.join(runs, "K2", "rep1", "results_f")), f"{what}: no results")
    # data outside that folder: the absolute path
    runs = os.path.join(TMP, "outside", "runs")
    r = runs_tool(*short(runs, "--k", 2, "--reps", 1))
    link = os.readlink(os.path.join(runs, "data.txt"))
    check(r.returncode == 0 and link == os.path.join(os.path.abspath(EXAMPLE), "data.txt"),
          f"data outside the project: the link is {link!r}")


def test_holdout():
    """--holdout F reaches every run as HOLDOUT F with one HOLDOUTSEED (BASE + 1) and
    PRINTMEANS: every K and replicate holds out the same genotypes, and another --seed
    another set."""
    held = {}
    for base in (0, 5):
        runs = os.path.join(TMP, f"holdout{base}")
        r = runs_tool(*short(runs, "--k", "1-2", "--reps", 2, "--cores", 2, "--holdout", "0.05",
                             "--seed", base))
        check(r.returncode == 0, f"--holdout: exit {r.returncode}, {r.stderr[-300:]}")
        for k in (1, 2):
            for rep in (1, 2):
                d = os.path.join(runs, f"K{k}", f"rep{rep}")
                check(command(d).endswith(f" -K {k} -D {base + 1000 * k + rep} --holdout 0.05 "
                                          f"--holdout-seed {base + 1} --print-means --checkpoint 2 "
                                          "--trace \"$@\" > run.log"),
                      f"K{k}/rep{rep} ran {command(d)!r}")
                for f in ("results_holdout.tsv", "results_meanq.tsv", "results_meanp.tsv"):
                    check(os.path.isfile(os.path.join(d, f)), f"K{k}/rep{rep} has no {f}")
                path = os.path.join(d, "results_holdout.tsv")
                held[base, k, rep] = open(path, "rb").read() if os.path.isfile(path) else None
        one = {held[base, k, rep] for k in (1, 2) for rep in (1, 2)}
        check(len(one) == 1 and None not in one, f"--seed {base}: the runs hold out other genotypes")
    check(held[0, 1, 1] != held[5, 1, 1], "--seed 0 and 5 hold out the same genotypes")


def test_summary():
    """--pops, --groups and --order reach the summary step, and one run is "1 run"."""
    names, groups = os.path.join(TMP, "names.tsv"), os.path.join(TMP, "regions.tsv")
    with open(names, "w") as f:
        f.write("1\tAlpha\n2\tBeta\n3\tGamma\n")
    with open(groups, "w") as f:
        f.write("Alpha\tNorth\nBeta\tNorth\nGamma\tSouth\n")
    runs = os.path.join(TMP, "summary")
    r = runs_tool(EXAMPLE, "-o", runs, "--burnin", 20, "--numreps", 20, "--k", 2, "--reps", 1,
                  "--pops", names, "--groups", groups, "--order", "South,North")
    check(r.returncode == 0, f"--pops --groups --order: exit {r.returncode}, {r.stderr[-300:]}")
    check(r.stderr.splitlines()[-1:] == [f"quorvel-runs: all 1 run done (1 of them in this start); the "
                                         f"summary is in {os.path.realpath(runs)}/summary"],
          f"the last line: {r.stderr.splitlines()[-1:]}")
    path = os.path.join(runs, "summary", "q_aligned_K2.tsv")
    rows = [line.split("\t") for line in open(path).read().splitlines()] if os.path.exists(path) else [[]]
    head = rows[0]
    check("population" in head and "group" in head, f"the summary has no names or groups: {head}")
    if "group" in head:
        seen = [row[head.index("group")] for row in rows[1:]]
        check(seen[0] == "South" and set(seen) == {"South", "North"} and seen == sorted(seen, reverse=True),
              f"the groups are not in the order given: {seen[:3]}...")
        check({row[head.index("population")] for row in rows[1:]} == {"Alpha", "Beta", "Gamma"},
              "the population names are not those given")
    report = open(os.path.join(runs, "summary", "report.html")).read() if os.path.isdir(os.path.join(runs, "summary")) else ""
    check("Groups from regions.tsv." in report, "the report does not name the groups file")


def test_stopped():
    """A run stopped by SIGINT that wrote its checkpoint is interrupted, not failed; a
    finished folder that cannot be written is one error line; the time left of a resumed run
    counts from its resume."""
    fake = os.path.join(TMP, "interrupting")
    with open(fake, "w") as f:
        # job control, so that the run in the background does not ignore SIGINT
        f.write(f"#!/bin/bash\nset -m\ncase $PWD in */K2/rep1)\n  {os.path.join(BIN, 'quorvel')} \"$@\" & pid=$!\n"
                f"  sleep 1; kill -INT $pid; wait $pid; exit $?;;\nesac\nexec {os.path.join(BIN, 'quorvel')} \"$@\"\n")
    os.chmod(fake, 0o755)
    runs = os.path.join(TMP, "stopped")
    r = runs_tool(*short(runs, "--k", 2, "--reps", 1, "--numreps", 500000, "--quorvel", fake))
    lines = r.stderr.splitlines()
    check(r.returncode == 1 and os.path.isfile(os.path.join(runs, "K2", "rep1", "results.ckpt")),
          f"the stopped run: exit {r.returncode}, {lines[-3:]}")
    check(any(re.fullmatch(r"quorvel-runs: K=2 rep=1 seed=2001 interrupted by SIGINT after [0-9.:]+( s)?; it goes "
                           r"on from its checkpoint at the next start", line) for line in lines)
          and not any("failed after" in line for line in lines), f"the stopped run is not interrupted: {lines}")
    check(lines[-1:] == ["quorvel-runs: error: 1 of 1 run failed or did not finish: K2/rep1; their run.log says "
                         "why; the same command again redoes them"], f"the last line: {lines[-1:]}")
    # a finished folder whose .snakemake cannot be made (as on a read-only file system)
    done = os.path.join(TMP, "done")
    check(runs_tool(*short(done, "--k", 1, "--reps", 1)).returncode == 0, "the folder to finish failed")
    shutil.rmtree(os.path.join(done, ".snakemake"))
    open(os.path.join(done, ".snakemake"), "w").close()
    r = runs_tool(*short(done, "--k", 1, "--reps", 1))
    lines = r.stderr.rstrip("\n").split("\n")
    check(r.returncode == 1 and len(lines) == 1 and lines[0].startswith(
        f"quorvel-runs: error: cannot write in the runs folder {os.path.realpath(done)}") and "Traceback" not in r.stderr,
          f"a folder that cannot be written: exit {r.returncode}, {lines}")
    # the time left of a resumed run: at its own pace since the resume
    from importlib.machinery import SourceFileLoader
    tool = SourceFileLoader("quorvel_runs", os.path.join(BIN, "quorvel-runs")).load_module()
    folder = os.path.join(TMP, "pace", "K2", "rep1")
    os.makedirs(folder)
    for resumed, left in (("Resuming at sweep 5000\n", 40.0), ("", 10 * 4000 / 6000)):
        with open(os.path.join(folder, "run.log"), "w") as f:
            f.write(f"{resumed}10000 iterations + 0 burnin\n 5500:  -100\n 6000:  -100\n")
        run = tool.Run(2, 1, 2001, 100.0)
        run.read_log(os.path.join(TMP, "pace"))
        check(run.reached == 6000 and abs(run.left(110.0) - left) < 1e-9,
              f"time left {'after a resume' if resumed else 'from the start'}: {run.left(110.0)}, not {left}")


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


def test_passed_keys():
    """--em-starts, --heated, --heat-step, --stepstone and --step-sweeps reach every run as
    their keys, each only when given: without them the config and the extraparams hold none of
    them. A quorvel without a key refuses its option in one line, before anything runs."""
    keys = {"EMSTARTS": "int", "HEATED": "int", "HEATSTEP": "real", "STEPSTONE": "int", "STEPSWEEPS": "int"}
    table = subprocess.run([os.path.join(BIN, "quorvel"), "--print-params", "-m", os.path.join(EXAMPLE, "mainparams"),
                            "-e", os.path.join(EXAMPLE, "extraparams")], capture_output=True, text=True).stdout
    lacks = [k for k in keys if f"\n{k}\t" not in "\n" + table]
    # A quorvel that lists every key of the options in its table, as a newer one does, and
    # runs the real one without the keys it lacks (in a run's folder, whose extraparams is kept
    # as given; the data folder's is never touched).
    real = os.path.join(BIN, "quorvel")
    listed = fake_quorvel("listed", 'if [ "$1" = --print-params ]; then\n'
                          f'  {real} "$@" || exit $?\n'
                          + "".join(f'  printf "{k}\\t0\\t{keys[k]}\\n"\n' for k in lacks) + "  exit 0\nfi\n"
                          + 'case $PWD in */K*/rep*) ;; *) exec ' + real + ' "$@" ;; esac\n'  # a run's folder only
                          + "cp extraparams given.extraparams\n"
                          + "".join(f"sed -i '/^#define {k} /d' extraparams\n" for k in lacks))
    given = ["--start-em", 4, "--em-starts", 3, "--heated", 2, "--heat-step", 0.25, "--stepstone", 2,
             "--step-sweeps", 5]
    for name, options, want in [("none", [], {}),
                                ("all", given + ["--quorvel", listed],
                                 {"EMSTARTS": "3", "HEATED": "2", "HEATSTEP": "0.25", "STEPSTONE": "2",
                                  "STEPSWEEPS": "5"})]:
        runs = os.path.join(TMP, f"passed_{name}")
        r = runs_tool(*short(runs, "--k", 2, "--reps", 1, *options))
        check(r.returncode == 0, f"{name}: exit {r.returncode}, {r.stderr[-300:]}")
        d = os.path.join(runs, "K2", "rep1")
        extra = open(os.path.join(d, "given.extraparams" if want else "extraparams")).read()
        ours = extra[extra.rfind("// Set for this run by the quorvel workflow"):]
        got = dict(x.split()[1:3] for x in ours.split("\n") if x.startswith("#define") and x.split()[1] in keys)
        check(got == want, f"{name}: the workflow's definitions are {ours!r}")
        cfg = open(os.path.join(runs, "quorvel-runs.yaml")).read()
        for setting in ("em_starts", "heated", "heat_step", "stepstone", "step_sweeps"):
            check((f"\n{setting}: " in cfg) == bool(want), f"{name}: the config {cfg!r} and {setting}")
    res = open(os.path.join(TMP, "passed_all", "K2", "rep1", "results_f")).read()
    check("EMSTARTS=3,\t" in res and "Started from EM climb " in res, "the results do not name the three climbs")
    # The real quorvel: an option whose key it lacks is refused.
    for option, key in (("--heated", "HEATED"), ("--stepstone", "STEPSTONE")):
        if key not in lacks:
            continue
        r = runs_tool(*short(os.path.join(TMP, f"lacks_{key}"), "--k", 2, "--reps", 1, option, 2), timeout=60)
        check(r.returncode == 2 and f"quorvel-runs: error: {option} needs the key {key}, which " in r.stderr,
              f"{option} with a quorvel without {key}: exit {r.returncode}, {r.stderr[-300:]}")


def test_mixing():
    """The mixing moves are on in every run unless --no-mixing: MIXING 1 in extraparams and
    in the results' parameter line, mixing in the runs' config; with --no-mixing no MIXING
    at all, or MIXING 0 where the data folder's extraparams turns it on. Changing it redoes
    the runs."""
    on_in_data = os.path.join(TMP, "mixing_data")
    shutil.copytree(EXAMPLE, on_in_data)
    with open(os.path.join(on_in_data, "extraparams"), "a") as f:
        f.write("#define MIXING 1\n")
    cases = [  # (name, data folder, options, mixing in the config, MIXING line, in the results)
        ("default", EXAMPLE, [], "true", "#define MIXING 1\n", True),
        ("--mixing", EXAMPLE, ["--mixing"], "true", "#define MIXING 1\n", True),
        ("--no-mixing", EXAMPLE, ["--no-mixing"], "false", None, False),
        ("--no-mixing, on in the data", on_in_data, ["--no-mixing"], "false", "#define MIXING 0\n", False),
        ("on in the data", on_in_data, [], "true", "#define MIXING 1\n", True),
    ]
    for n, (name, data, options, config, line, shown) in enumerate(cases):
        runs = os.path.join(TMP, f"mixing{n}")
        r = runs_tool(*short(runs, "--k", 2, "--reps", 1, *options, data=data))
        check(r.returncode == 0, f"{name}: exit {r.returncode}, {r.stderr[-300:]}")
        d = os.path.join(runs, "K2", "rep1")
        cfg = open(os.path.join(runs, "quorvel-runs.yaml")).read()
        check(f"\nmixing: {config}\n" in cfg, f"{name}: the config does not say mixing: {config}:\n{cfg}")
        extra = open(os.path.join(d, "extraparams")).read()
        ours = extra[extra.rfind("// Set for this run by the quorvel workflow"):]
        mixing = [x + "\n" for x in ours.split("\n") if x.startswith("#define MIXING")]
        check(mixing == ([line] if line else []), f"{name}: the workflow's definitions are {ours!r}")
        res = open(os.path.join(d, "results_f")).read() if os.path.exists(os.path.join(d, "results_f")) else ""
        check(res and ("MIXING=1,\t" in res) == shown,
              f"{name}: the results {'do not name' if shown else 'name'} MIXING 1")
    # a finished folder is redone when the setting changes, and only then
    runs = os.path.join(TMP, "mixing0")
    for options, state in (([], "done"), (["--mixing"], "done"), (["--no-mixing"], "to redo")):
        r = runs_tool(*short(runs, "--k", 2, "--reps", 1, *options), "-n", timeout=60)
        states = [line.split("\t")[3] for line in r.stdout.splitlines()[1:]]
        check(r.returncode == 0 and states == [state], f"a dry run {options} after the default: {r.stdout!r}")


def projection_folders():
    """The example as a panel and a study: its first 40 individuals make the panel (a run with
    locus names and full-precision means), the last 20 are the study's data folder, the first 8
    of them given population 1 (the others are of population 3)."""
    with open(os.path.join(EXAMPLE, "data.txt")) as f:
        rows = [line for line in f if line.strip()]
    rows[80:96] = [re.sub(r"^(\S+) \S+", r"\1 1", row) for row in rows[80:96]]
    names = " ".join(f"loc{i}" for i in range(1, 13)) + "\n"
    folders = {}
    for name, part, n in (("ref", rows[:80], 40), ("study", rows[80:], 20)):
        d = os.path.join(TMP, name)
        os.makedirs(d)
        with open(os.path.join(EXAMPLE, "mainparams")) as f:
            main = re.sub(r"#define NUMINDS .*", f"#define NUMINDS {n}", f.read())
        with open(os.path.join(d, "mainparams"), "w") as f:
            f.write(main)
        with open(os.path.join(d, "extraparams"), "w") as f:
            f.write("#define RANDOMIZE 0\n#define LOCUSNAMES 1\n#define UPDATEFREQ 50\n")
        with open(os.path.join(d, "data.txt"), "w") as f:
            f.write(names + "".join(part))
        folders[name] = d
    subprocess.run([os.path.abspath(os.path.join(BIN, "quorvel")), "--print-means", "-R", "200", "-D", "3"], cwd=folders["ref"],
                   check=True, capture_output=True, timeout=120)
    return folders["study"], os.path.join(folders["ref"], "results_meanp.tsv")


def results_body(path):
    """A results file without its line on chunks."""
    with open(path) as f:
        return [line for line in f if not line.startswith("Joined from")]


def test_project():
    """--project runs the replicates of the panel's K against it, as quorvel --project; with
    --chunk the individuals are split into chunks, each a run of its own (seed BASE + 1000 K + R
    + 1000000 (c - 1)), joined in their order: one chunk gives the bytes of the run without
    chunks, three give the chunks' rows and the sum of their ln likelihoods. The refusals."""
    study, panel = projection_folders()
    cases = [  # (arguments, part of the message)
        (["--project", os.path.join(TMP, "nothere.tsv")], "--project: no such file"),
        (["--project", os.path.join(study, "mainparams")], "is not the meanp.tsv of a run with LOCUSNAMES 1"),
        (["--project", panel, "--k", "2"], "--k 2 disagrees with the panel"),
        (["--chunk", "5"], "--chunk splits a projection"),
        (["--project", panel, "--chunk", "5", "--holdout", "0.1"], "--chunk and --holdout exclude each other"),
        (["--project", panel, "--chunk", "0"], "--chunk"),
    ]
    for n, (args, part) in enumerate(cases):
        runs = os.path.join(TMP, f"refused{n}")
        r = runs_tool(*short(runs, *args, data=study), timeout=60)
        check(r.returncode == 2 and part in r.stderr and not os.path.exists(runs),
              f"{' '.join(args)}: exit {r.returncode}, {r.stderr[-300:]!r}")
    dry = runs_tool(study, "-o", os.path.join(TMP, "dry"), "--project", panel, "--chunk", 8, "-n", timeout=60)
    check(dry.returncode == 0 and dry.stdout == "K\trep\tseed\tstate\n" + "".join(f"3\t{r}\t{3000 + r}\tto do\n" for r in
                                                                                 range(1, 6))
          and "5 of 5 runs (each a projection in 3 chunks of at most 8 individuals) to make" in dry.stderr,
          f"a dry run of a projection in chunks: {dry.stdout!r} {dry.stderr!r}")
    got = {}
    for name, more in (("whole", []), ("one", ["--chunk", "20"]), ("three", ["--chunk", "8"])):
        runs = os.path.join(TMP, name)
        r = runs_tool(study, "-o", runs, "--burnin", 20, "--numreps", 20, "--project", panel, "--reps", 2,
                      "--cores", 2, *more)
        check(r.returncode == 0, f"--project {' '.join(more)}: exit {r.returncode}, {r.stderr[-600:]}")
        check(sorted(os.listdir(runs)) == sorted([".snakemake", "K3", "data.txt", "quorvel-runs.yaml", "snakemake.log", "summary",
                                                  "summary.log"] + (["chunks"] if more else [])),
              f"--project {' '.join(more)}: the runs folder holds {sorted(os.listdir(runs))}")
        got[name] = os.path.join(runs, "K3")
    check(f"-K 3 -D 3001 --project {panel} " in command(os.path.join(got["whole"], "rep1")),
          f"the run of a projection: {command(os.path.join(got['whole'], 'rep1'))}")
    for rep in ("rep1", "rep2"):
        whole, one, three = (os.path.join(got[x], rep) for x in ("whole", "one", "three"))
        for f in ("results_q", "results_trace.tsv"):
            check(open(os.path.join(one, f), "rb").read() == open(os.path.join(whole, f), "rb").read(),
                  f"{rep}: the {f} of one chunk is not that of the run without chunks")
        check(results_body(os.path.join(one, "results_f")) == results_body(os.path.join(whole, "results_f")),
              f"{rep}: the results file of one chunk is not that of the run without chunks")
        _, rows = read_tsv(os.path.join(three, "chunks.tsv"))
        seed = 3000 + int(rep[3:])
        check([(r["first"], r["individuals"], r["seed"]) for r in rows] ==
              [("1", "8", str(seed)), ("9", "8", str(seed + 1000000)), ("17", "4", str(seed + 2000000))],
              f"{rep}: chunks.tsv is {rows}")
        parts = [os.path.join(three, "chunks", str(c)) for c in (1, 2, 3)]
        check(b"".join(open(os.path.join(p, "results_q"), "rb").read() for p in parts) ==
              open(os.path.join(three, "results_q"), "rb").read(), f"{rep}: the joined Q is not the chunks' in order")
        text = "".join(results_body(os.path.join(three, "results_f")))
        labels = re.findall(r"^ *([0-9]+) +(ind[0-9]+) ", text, re.M)
        check(labels == [(str(i), f"ind{40 + i}") for i in range(1, 21)], f"{rep}: the joined ancestry table: {labels}")
        check(re.search(r"^ +20 individuals$", text, re.M) and "NUMINDS=20," in text and "DATAFILE=../../data.txt," in text,
              f"{rep}: the joined run's parameters")
        value = lambda t, name: float(re.search(rf"^{name} *= (\S+)", t, re.M).group(1))
        chunk_text = ["".join(open(os.path.join(p, "results_f")).readlines()) for p in parts]
        for name in ("Mean value of ln likelihood", "Variance of ln likelihood"):
            total = sum(value(t, name) for t in chunk_text)
            check(abs(value(text, name) - total) <= 0.16, f"{rep}: {name} {value(text, name)}, the chunks' sum {total}")
        # by population: the chunks' rows weighted by their individuals of it (chunk 1 has none
        # of population 3, chunks 2 and 3 have 8 and 4)
        member = lambda t: {m.group(1): [float(x) for x in m.group(2).split()]
                            for m in re.finditer(r"^ +([0-9]+): +([0-9. ]+)$", t, re.M)}
        rows_of = [member(t) for t in chunk_text]
        want = {"1": rows_of[0]["1"], "3": [(8 * a + 4 * b) / 12 for a, b in zip(rows_of[1]["3"], rows_of[2]["3"])]}
        got_rows = member(text)
        check(sorted(got_rows) == ["1", "3"] and all(abs(x - y) <= 0.0006 for p in want
                                                   for x, y in zip(got_rows[p], want[p])),
              f"{rep}: the joined membership {got_rows}, not {want}")
        check(abs(value(text, "Estimated Ln Prob of Data") - (value(text, "Mean value of ln likelihood") -
                                                            value(text, "Variance of ln likelihood") / 2)) <= 0.1,
              f"{rep}: ln P(D) is not the mean less half the variance")
    report = open(os.path.join(os.path.dirname(got["three"]), "summary", "report.html")).read()
    check("The runs of K = 3 are projections onto the panel" in report and "joined from up to 3 chunks" in report,
          "the summary does not say that the joined projections need no alignment")


def read_tsv(path):
    with open(path) as f:
        rows = [line.rstrip("\n").split("\t") for line in f]
    return rows[0], [dict(zip(rows[0], r)) for r in rows[1:]]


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
