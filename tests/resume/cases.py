#!/usr/bin/env python3
"""Checkpoints and resume as a user meets them: one table of cases.

Every case starts from the same small run (common.make_case, the default model) in a fresh
folder, makes a checkpoint (at the end of a run, or in its middle by SIGTERM), changes what it
changes, runs quorvel with its options and checks the exit status, lines on standard output
in order, and the files: the results of the run never stopped, or, for a refused resume,
no file touched.

usage: cases.py BINARY [CASE...]
"""
import gzip, os, re, shutil, signal, subprocess, sys, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
import common  # noqa: E402
from table import edit, in_order, run_cases  # noqa: E402

CKPT = common.CHECKPOINT


def cannot(why):
    return b"Cannot resume from results.ckpt: " + why


def checkpoint_at_end(binary, d):
    rc, out, err = common.run(binary, d, ["--checkpoint", "60"])
    return None if rc == 0 and os.path.exists(os.path.join(d, CKPT)) else "no run with a checkpoint: %d" % rc


def checkpoint_midway(binary, d, args=()):
    """A run stopped by SIGTERM among its sweeps: its checkpoint and its trace under the
    temporary name."""
    p = subprocess.Popen([binary, "--checkpoint", "60"] + list(args), cwd=d, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    trace = os.path.join(d, "results_trace.tsv.tmp")
    while p.poll() is None and not (os.path.exists(trace) and os.path.getsize(trace) > 20000):
        time.sleep(0.001)
    p.send_signal(signal.SIGTERM)
    out, _ = p.communicate(timeout=120)
    return None if p.returncode == 143 else "the run was not stopped by SIGTERM: %d %r" % (p.returncode, out[-200:])


def define(key, value):
    return edit("extraparams", lambda b: b + b"#define %s %s\n" % (key.encode(), value.encode()))


def remove(name):
    return lambda d: os.remove(os.path.join(d, name))


def mkdir(name):
    return lambda d: os.mkdir(os.path.join(d, name))


def create(name, data):
    return lambda d: open(os.path.join(d, name), "wb").write(data)


def set_format(v):
    return edit(CKPT, lambda b: b[:12] + v.to_bytes(4, "little") + b[16:])


def without_randomize(data):
    """A results file without the lines that say how its seed was chosen."""
    data = data.replace(b"RANDOMIZE turned off\n", b"")
    return re.sub(rb"RANDOMIZE=[01],\t", b"", data)


def send(sig, when, note=b"", ignored=None):
    """A run that gets sig once its trace passes when bytes, started with the signal ignored
    when given; returns (status, stdout, stderr), stderr without the one note expected there
    (a status of -1 when it is not there)."""
    def go(binary, d, args):
        start = (lambda: signal.signal(ignored, signal.SIG_IGN)) if ignored else None
        p = subprocess.Popen([binary] + args, cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=start)
        trace = os.path.join(d, "results_trace.tsv.tmp")
        while p.poll() is None and not (os.path.exists(trace) and os.path.getsize(trace) > when):
            time.sleep(0.001)
        p.send_signal(sig)
        out, err = p.communicate(timeout=120)
        err = common.without_thread_note(err)
        if note:
            if err.count(note) != 1:
                return -1, out, err
            err = err.replace(note, b"")
        return p.returncode, out, err
    return go


def alongside(first, wait_for, poke=None):
    """A second run beside a first one that holds the checkpoint: the first (options first)
    is held still (SIGSTOP) once it prints wait_for (after the signal poke, sent once its trace
    passes 20000 bytes, when given), the second runs with the case's options, and the first
    then goes on to its end. Returns the second's (status, stdout, stderr); a first run that
    does not end well is a status of -1."""
    def go(binary, d, args):
        p = subprocess.Popen([binary] + first, cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        try:
            trace = os.path.join(d, "results_trace.tsv.tmp")
            if poke:
                while p.poll() is None and not (os.path.exists(trace) and os.path.getsize(trace) > 20000):
                    time.sleep(0.001)
                p.send_signal(poke)
            seen = b""
            for line in p.stdout:
                seen += line
                if wait_for in line:
                    break
            p.send_signal(signal.SIGSTOP)
            rc, out, err = common.run(binary, d, args, timeout=60)
            p.send_signal(signal.SIGCONT)
            rest, _ = p.communicate(timeout=120)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        if p.returncode != 0 or wait_for not in seen:
            return -1, seen + rest, b"the first run: status %d" % p.returncode
        return rc, out, err
    return go


# name: (how the checkpoint is made (None: none), edits after it, options of the run, exit
#        status, stdout lines in order, what the files must be: "same" (the run never stopped,
#        options as given), "untouched" (as the checkpoint left them), or a reference made with
#        these options from the start), and for a few cases the way the run is started
REFUSED = "untouched"
def named_loci(d):
    """The data file of the default case with its line of locus names, and a panel for it."""
    p = os.path.join(d, "data")
    data = open(p).read()
    loci = len(data.split("\n", 1)[0].split()) - 3
    open(p, "w").write(" ".join("L%d" % (loc + 1) for loc in range(loci)) + "\n" + data)
    open(os.path.join(d, "panel"), "w").write(common.panel(loci))


PROJECTING = [named_loci, define("LOCUSNAMES", "1"), define("PROJECT", "panel")]

CASES = {
    "no_checkpoint": (None, [], ["--resume"], 0,
                      [b"No checkpoint results.ckpt: starting from the beginning\n", b"Final results printed"],
                      "same"),
    "resume_midway": ("midway", [], ["--resume", "-t", "3"], 0,
                      [b"iterations + 400 burnin\n\n", b"Resuming at sweep ", b"\n\n\n Rep#:", b"Final results printed"],
                      "same"),
    "resume_finished": ("end", [remove("results_f"), remove("results_q")], ["--resume"], 0,
                        [b"Resuming at sweep 1600\n", b"MCMC completed"], "same"),
    "burnin_changed": ("midway", [define("BURNIN", "500")], ["--resume"], 2,
                       [cannot(b"it was made with BURNIN 400, and this run has BURNIN 500\n")], REFUSED),
    "first_key_named": ("midway", [define("ALPHA", "0.5")], ["--resume", "-K", "4"], 2,
                        [cannot(b"it was made with MAXPOPS 3, and this run has MAXPOPS 4\n")], REFUSED),
    "trace_changed": ("midway", [], ["--resume", "-e", "../other"], 2,
                      [cannot(b"it was made with TRACE 1, and this run has TRACE 0\n")], REFUSED),
    "data_changed": ("midway", [edit("data", lambda b: b.replace(b" 101 ", b" 102 ", 1))], ["--resume"], 2,
                     [cannot(b"the data file data is not the one it was made with\n")], REFUSED),
    "format_other": ("midway", [set_format(2)], ["--resume"], 2,
                     [cannot(b"it is a checkpoint of format 2, and this quorvel reads format 1\n")], REFUSED),
    "not_a_checkpoint": ("midway", [create(CKPT, b"sweep\tphase\n")], ["--resume"], 2,
                         [cannot(b"it is not a quorvel checkpoint\n")], REFUSED),
    "cut_short": ("midway", [edit(CKPT, lambda b: b[:len(b) // 2])], ["--resume"], 2,
                  [cannot(b"the file is incomplete or damaged\n")], REFUSED),
    "byte_changed": ("midway", [edit(CKPT, lambda b: b[:-40] + bytes([b[-40] ^ 1]) + b[-39:])], ["--resume"], 2,
                     [cannot(b"the file is incomplete or damaged\n")], REFUSED),
    "trace_gone": ("midway", [remove("results_trace.tsv.tmp")], ["--resume"], 2,
                   [cannot(b"the trace results_trace.tsv.tmp (or results_trace.tsv) is missing or shorter than "
                           b"when the checkpoint was made\n")], REFUSED),
    "numreps_below_checkpoint": ("end", [], ["--resume", "-R", "100"], 2,
                                 [cannot(b"it has completed 1600 sweeps, more than BURNIN + NUMREPS = 500 of this run\n")],
                                 REFUSED),
    # A finished run goes on collecting: the bytes of a run made that long from the start.
    "extend": ("end", [], ["--resume", "-R", "2000", "-t", "4"], 0,
               [b"2000 iterations + 400 burnin\n", b"Resuming at sweep 1600\n", b"Final results printed"],
               ["-R", "2000"]),
    "extend_midway": ("midway", [], ["--resume", "-R", "1500"], 0, [b"Resuming at sweep "], ["-R", "1500"]),
    # A checkpoint that cannot be written is reported; the run goes on to its results.
    "checkpoint_unwritable": (None, [mkdir(CKPT + ".tmp")], ["--checkpoint", "60"], 0,
                              [b"WARNING: Unable to write checkpoint file results.ckpt.\n", b"Final results printed"],
                              "same"),
    # A temporary checkpoint left by a kill within a write is not read, and is replaced.
    "stale_temporary": ("midway", [create(CKPT + ".tmp", b"quorvel ckp\n\x01\x00")], ["--resume", "--checkpoint", "60"],
                        0, [b"Resuming at sweep "], "same"),
    "sigusr1_goes_on": (None, [], ["--checkpoint", "60"], 0,
                        [b"Checkpoint results.ckpt written after sweep ", b"Final results printed"], "same",
                        send(signal.SIGUSR1, 20000)),
    # SIGHUP (a closed terminal) stops a run with checkpoints as SIGTERM does; without
    # checkpoints SIGUSR1 is ignored with a note, and the run ends as it would have.
    "sighup_stops": (None, [], ["--checkpoint", "60"], 129,
                     [b"Checkpoint results.ckpt written after sweep ",
                      b"Stopped by SIGHUP; quorvel --resume goes on from the checkpoint\n"], "stopped",
                     send(signal.SIGHUP, 20000)),
    "sigusr1_without_checkpoints": (None, [], [], 0, [b"Final results printed"], "same",
                                    send(signal.SIGUSR1, 20000, b"quorvel: SIGUSR1 ignored: this run takes no "
                                                                b"checkpoints (CHECKPOINT 0)\n")),
    # A signal the run was started with ignored (a background job's SIGINT, nohup's SIGHUP)
    # stays ignored, with checkpoints or without.
    "sigint_ignored": (None, [], ["--checkpoint", "60"], 0, [b"Final results printed"], "same",
                       send(signal.SIGINT, 20000, ignored=signal.SIGINT)),
    "sigint_ignored_without_checkpoints": (None, [], [], 0, [b"Final results printed"], "same",
                                           send(signal.SIGINT, 20000, ignored=signal.SIGINT)),
    "sighup_ignored": (None, [], ["--checkpoint", "60"], 0, [b"Final results printed"], "same",
                       send(signal.SIGHUP, 20000, ignored=signal.SIGHUP)),
    # A chain that started from the EM climb goes on from its checkpoint without climbing again.
    "em_start": ("midway", [], ["--resume"], 0, [b"Resuming at sweep ", b"Final results printed"], "same", None,
                 [define("STARTEM", "20")]),
    # Several climbs: the one taken and every climb's likelihood come from the checkpoint.
    "em_starts": ("midway", [], ["--resume"], 0, [b"Resuming at sweep ", b"Final results printed"], "same", None,
                  [define("STARTEM", "20"), define("EMSTARTS", "3")]),
    # Heated chains, each from its own climb: every copy goes on from the checkpoint.
    "em_starts_heated": ("midway", [], ["--resume"], 0, [b"Resuming at sweep ", b"Final results printed"], "same",
                         None, [define("STARTEM", "20"), define("EMSTARTS", "3"), define("HEATED", "3")]),
    # A refused resume writes nothing, the held-out list included: not with another
    # HOLDOUTSEED, other data, a damaged checkpoint, nor a holdout the checkpoint's run had not.
    "holdout_seed_changed": ("midway", [], ["--resume", "--holdout-seed", "2"], 2,
                             [cannot(b"it was made with HOLDOUTSEED 1, and this run has HOLDOUTSEED 2\n")], REFUSED,
                             None, [define("HOLDOUT", "0.1")]),
    "holdout_data_changed": ("midway", [edit("data", lambda b: b.replace(b" 101 ", b" 105 "))], ["--resume"], 2,
                             [cannot(b"the data file data is not the one it was made with\n")], REFUSED, None,
                             [define("HOLDOUT", "0.1")]),
    "holdout_checkpoint_damaged": ("midway", [edit(CKPT, lambda b: b[:-40] + bytes([b[-40] ^ 1]) + b[-39:])],
                                   ["--resume"], 2, [cannot(b"the file is incomplete or damaged\n")], REFUSED, None,
                                   [define("HOLDOUT", "0.1")]),
    "holdout_added": ("midway", [], ["--resume", "--holdout", "0.1"], 2,
                      [cannot(b"it was made with HOLDOUT 0, and this run has HOLDOUT 0.1\n")], REFUSED),
    # A checkpoint holds the copies of its own heated chains: another number of them is refused.
    "heated_added": ("midway", [], ["--resume", "--heated", "3"], 2,
                     [cannot(b"it was made with HEATED 1, and this run has HEATED 3\n")], REFUSED),
    # Two processes never go on from one checkpoint: the second is refused at once, and the
    # first goes on to the results of the run never stopped; also when the first is the run
    # that wrote the checkpoint.
    "second_resume_refused": ("midway", [], ["--resume"], 2,
                              [cannot(b"another quorvel process is running from it\n")], "same",
                              alongside(["--resume"], b"Resuming at sweep ")),
    "resume_beside_writer_refused": (None, [], ["--resume"], 2,
                                     [cannot(b"another quorvel process is running from it\n")], "same",
                                     alongside(["--checkpoint", "60"], b"Checkpoint results.ckpt written",
                                               signal.SIGUSR1)),
    # A gzip-compressed data file: the checkpoint's hash is of its own bytes, so the run goes
    # on from it, and the file decompressed in its place is another data file.
    "gzip_data": ("midway", [], ["--resume"], 0, [b"Resuming at sweep ", b"Final results printed"], "same", None,
                  [edit("data", lambda b: gzip.compress(b, mtime=0))]),
    "gzip_data_decompressed": ("midway", [edit("data", gzip.decompress)], ["--resume"], 2,
                               [cannot(b"the data file data is not the one it was made with\n")], REFUSED, None,
                               [edit("data", lambda b: gzip.compress(b, mtime=0))]),
    # A projection goes on with the panel it started with, and is refused another file under
    # the same name: the checkpoint holds the panel's size and hash.
    "project": ("midway", [], ["--resume"], 0, [b"Resuming at sweep ", b"Final results printed"], "same", None,
                PROJECTING),
    "project_panel_changed": ("midway", [edit("panel", lambda b: b[:-2] + b"5\n")],
                              ["--resume"], 2, [cannot(b"it was made with PROJECT panel (a file of ")], REFUSED, None,
                              PROJECTING),
    # The seed drawn from the clock is the checkpoint's: the run repeats with that seed.
    "clock_seed": ("midway", [], ["--resume"], 0, [b"Resuming at sweep "], "seed", None, [define("RANDOMIZE", "1")]),
}


def run_case(binary, name):
    make, edits, args, status, want, files = CASES[name][:6]
    start = CASES[name][6] if len(CASES[name]) > 6 else None
    before = CASES[name][7] if len(CASES[name]) > 7 else []
    base = common.scratch("resume-case")
    try:
        d = os.path.join(base, "run")
        common.make_case(d, "default")
        shutil.copy(os.path.join(d, "extraparams"), os.path.join(base, "other"))
        with open(os.path.join(base, "other"), "a") as f:
            f.write("#define TRACE 0\n")
        for e in before:
            e(d)
        if make:
            r = (checkpoint_at_end if make == "end" else checkpoint_midway)(binary, d)
            if r:
                return r
        for e in edits:
            e(d)
        left = common.outputs(d, stat=True)
        rc, out, err = (start or common.run)(binary, d, args)
        if rc != status:
            return "exit status %d, expected %d: %r %r" % (rc, status, out[-300:], err[:300])
        if err:
            return "standard error: %r" % err[:300]
        miss = in_order(out, want)
        if miss is not None:
            return "missing %r (in order) on standard output: %r" % (miss, out[-400:])
        if b"Resuming at sweep" in out and b"Climbing by EM" in out:
            return "a resumed run climbed by EM again"
        got = common.results(d)
        if files == "stopped":  # the checkpoint and the trace under its temporary name, and the resume
            if sorted(common.outputs(d)) != [CKPT, "results_trace.tsv.tmp"]:
                return "a stopped run left %s" % sorted(common.outputs(d))
            rc, out, err = common.run(binary, d, ["--resume"])
            if rc != 0 or b"Resuming at sweep " not in out:
                return "the resume after the stop: status %d %r" % (rc, out[-300:])
            got, files = common.results(d), "same"
        if files == REFUSED:
            return None if common.outputs(d, stat=True) == left else "a refused resume changed the files"
        ref = os.path.join(base, "reference")
        common.copy_inputs(d, ref)
        if files == "seed":
            seed = re.search(rb"SEED=(\d+),", got["results_f"]).group(1).decode()
            rc, _, _ = common.run(binary, ref, ["-D", seed])
            want_files = common.results(ref)
            want_files["results_f"] = without_randomize(want_files["results_f"])
            got["results_f"] = without_randomize(got["results_f"])
            return common.differences(want_files, got)
        rc, _, _ = common.run(binary, ref, [] if files == "same" else files)
        return common.differences(common.results(ref), got)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    run_cases(CASES, run_case)
