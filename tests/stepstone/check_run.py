#!/usr/bin/env python3
"""The stones change nothing of the run they follow, and a resume redoes them.

For end-to-end cases of several models (prior populations with the mixing moves and correlated
frequencies, the drift model, no admixture after an EM start), a run with STEPSTONE against
the same run without: every file written the same bytes but for the results' parameter line
and the estimate's line; standard output the same but for the stones' lines. Then a finished
run with a checkpoint, resumed: the stones again, the same bytes; one without stones, resumed
with them: the results of a run with them throughout. Then settings refused.

usage: check_run.py QUORVEL CASES_DIR
"""
import os, re, shutil, subprocess, sys, tempfile

BIN, CASES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
STONES = "#define STEPSTONE 2\n#define STEPSWEEPS 12\n"
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def run(case, extra, args=(), work=None):
    """Runs the case's input in a fresh folder (or in work); returns stdout, files, folder."""
    if work is None:
        work = tempfile.mkdtemp(prefix="quorvel-stones-run-")
        shutil.copytree(os.path.join(CASES, case, "input"), work, dirs_exist_ok=True)
        with open(os.path.join(work, "extraparams"), "a") as f:
            f.write("\n" + extra)
    before = set(os.listdir(work))
    p = subprocess.run([BIN] + list(args), cwd=work, capture_output=True)
    files = {n: open(os.path.join(work, n), "rb").read() for n in sorted(os.listdir(work))
             if n not in before or n.startswith("results")}
    return p.returncode, p.stdout.decode(), files, work


def without_stones(text):
    """The text without the stones' block on standard output and the lines they add to results."""
    text = re.sub(r"\nStepping-stone sampling: [^\n]*\n(Stone \d+ of \d+: [^\n]*\n)+"
                  r"(WARNING: the log weights [^\n]*\n[^\n]*\n)?", "", text)
    text = re.sub(r"Stepping-stone ln marginal likelihood = [^\n]*\n", "", text)
    return re.sub(r"STEPSTONE=\d+,\tSTEPSWEEPS=\d+,\t", "", text)


for case in ["golden_mixing_popinfo_freqscorr", "golden_mixing_drift", "golden_startem_noadmix"]:
    rc0, out0, files0, w0 = run(case, "")
    rc1, out1, files1, w1 = run(case, STONES)
    check(rc0 == 0 and rc1 == 0, "%s: both runs complete" % case)
    check(len(re.findall(r"Stone \d of 2: beta", out1)) == 2, "%s: a line per stone" % case)
    est = re.findall(r"Stepping-stone ln marginal likelihood = -\d+\.\d\d \(SE \d+\.\d\d\)\n",
                     files1.get("results_f", b"").decode())
    check(len(est) == 1, "%s: the estimate in the final results" % case)
    check(without_stones(out1) == out0, "%s: standard output the same but for the stones" % case)
    check(sorted(files0) == sorted(files1), "%s: the same files written" % case)
    same = all(without_stones(files1[n].decode()) == files0[n].decode() for n in files0 if n in files1)
    check(same, "%s: every file the same but for the stones' lines" % case)
    shutil.rmtree(w0)
    shutil.rmtree(w1)

# A finished run keeps its checkpoint: resumed, it redoes the stones from the same state.
rc, out, files, w = run("golden_stepstone", "#define CHECKPOINT 100\n")
rc2, out2, files2, _ = run(None, None, ["--resume"], w)
check(rc == 0 and rc2 == 0, "resume: both complete")
stones = lambda t: re.findall(r"Stone \d+ of \d+: [^\n]*\n", t)
check(stones(out2) == stones(out) and len(stones(out)) == 3, "resume: the same stones")
check(files2["results_f"] == files["results_f"], "resume: the same results")
shutil.rmtree(w)

# A finished run without stones, resumed with them: the results of a run with them throughout.
rc, out, files, w = run("golden_stepstone", "#define STEPSTONE 0\n#define CHECKPOINT 100\n")
rc2, out2, files2, _ = run(None, None, ["--resume", "--stepstone", "3"], w)
rc3, out3, files3, w3 = run("golden_stepstone", "#define CHECKPOINT 100\n")
check(rc == 0 and rc2 == 0 and rc3 == 0, "stones added on resume: the runs complete")
check("Stepping-stone" not in files["results_f"].decode(), "stones added on resume: none before")
check(files2["results_f"] == files3["results_f"], "stones added on resume: the results of a run with them")
shutil.rmtree(w)
shutil.rmtree(w3)

for setting, message in [("#define STEPSTONE -1\n", "Need to set STEPSTONE between 0 and 100000"),
                         ("#define STEPSTONE 2\n#define STEPSWEEPS 1\n",
                          "Need to set STEPSWEEPS between 2 and 10000000")]:
    rc, out, files, w = run("golden_stepstone", setting)
    check(rc != 0 and message in out and "results_f" not in files, "refused: " + setting.strip())
    shutil.rmtree(w)
sys.exit(1 if failures else 0)
