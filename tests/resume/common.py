"""Shared pieces of the checkpoint and resume tests: a small data set made here, the model
settings of the table, runs in a scratch folder, and the files a run leaves."""
import os, random, re, shutil, subprocess, tempfile

# Every file a finished run writes besides its inputs, and the ones it writes while it goes.
INPUTS = {"mainparams", "extraparams", "data", "panel"}  # a panel only with PROJECT
CHECKPOINT = "results.ckpt"

MAIN = """#define INFILE data
#define OUTFILE results
#define NUMINDS %d
#define NUMLOCI %d
#define MISSING -9
#define LABEL 1
#define POPDATA 1
#define POPFLAG 1
#define PHENOTYPE 0
#define EXTRACOLS 0
#define MAXPOPS 3
#define BURNIN %d
#define NUMREPS %d
"""
EXTRA = """#define RANDOMIZE 0
#define SEED 4242
#define UPDATEFREQ 100
#define PRINTQHAT 1
#define TRACE 1
"""

# The models of the table: settings appended to extraparams.
MODELS = {
    "default": [],
    "noadmix": [("NOADMIX", 1), ("NOADMBURN", 150)],
    "popinfo": [("USEPOPINFO", 1)],
    "freqscorr": [("FREQSCORR", 1)],
    "drift": [("DRIFT", 1)],
    "ancestdist": [("ANCESTDIST", 1)],
    "intermedsave": [("INTERMEDSAVE", 4)],
    "tetraploid": [("PLOIDY", 4), ("HOLDOUT", 0.05)],  # every third individual a diploid
    # The mixing moves, with their step sizes adapting in the burn-in.
    "mixing_drift": [("DRIFT", 1), ("MIXING", 1)],
    "mixing_popinfo_freqscorr": [("USEPOPINFO", 1), ("FREQSCORR", 1), ("MIXING", 1)],
    # The frequencies fixed at a panel's (make_case writes it), with the moves of Q and alpha.
    "project_mixing": [("LOCUSNAMES", 1), ("PROJECT", "panel"), ("MIXING", 1), ("ANCESTDIST", 1)],
    # Heated chains: every copy's state, source and step sizes, the swaps and the adapting step.
    "heated_mixing_drift": [("HEATED", 2), ("DRIFT", 1), ("MIXING", 1)],
    "heated_popinfo_freqscorr": [("HEATED", 3), ("USEPOPINFO", 1), ("FREQSCORR", 1), ("HEATSTEP", 0.05)],
}


def panel(loci, seed=7):
    """A panel of the 3 clusters for the loci of data(): near the frequencies the data are drawn
    from, the last allele of every fifth locus left out, and one locus the data do not have."""
    rnd = random.Random(seed)
    freqs = [[[rnd.random() ** 2 for _ in range(4)] for _ in range(loci)] for _ in range(3)]
    rows = ["locus\tallele\tP1\tP2\tP3\tname\n"]
    for loc in range(loci + 1):
        for a in range(4 if loc % 5 else 3):
            p = [(freqs[k][loc % loci][a] + 0.01) / (sum(freqs[k][loc % loci]) + 0.04) for k in range(3)]
            rows.append("%d\t%d\t%s\tL%d\n" % (loc + 1, 100 + a, "\t".join("%.17g" % v for v in p),
                                                 loc + 1 if loc < loci else 10**6))
    return "".join(rows)


def data(inds, loci, seed=7, ploidy=2):
    """Ploidy rows per individual: label, population (1..3), flag (every third flagged), then
    one allele a locus, drawn from the population's own frequencies; some copies missing.
    Above ploidy 2 every third individual (the second of each three) is a diploid, its other
    rows missing."""
    rnd = random.Random(seed)
    freqs = [[[rnd.random() ** 2 for _ in range(4)] for _ in range(loci)] for _ in range(3)]
    rows = []
    for i in range(inds):
        pop = i % 3
        for line in range(ploidy):
            alleles = []
            for loc in range(loci):
                if ploidy > 2 and i % 3 == 1 and line >= 2:
                    alleles.append("-9")
                    continue
                if rnd.random() < 0.03:
                    alleles.append("-9")
                    continue
                src = pop if rnd.random() < 0.85 else rnd.randrange(3)
                w = freqs[src][loc]
                alleles.append(str(100 + rnd.choices(range(4), weights=w)[0]))
            rows.append("i%d %d %d %s\n" % (i, pop + 1, int(i % 3 == 0), " ".join(alleles)))
    return "".join(rows)


def make_case(folder, model, inds=90, loci=120, burnin=400, numreps=1200, extra=()):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "mainparams"), "w") as f:
        f.write(MAIN % (inds, loci, burnin, numreps))
    with open(os.path.join(folder, "extraparams"), "w") as f:
        f.write(EXTRA + "".join("#define %s %s\n" % kv for kv in list(MODELS[model]) + list(extra)))
    settings = dict(MODELS[model])
    with open(os.path.join(folder, "data"), "w") as f:
        if settings.get("LOCUSNAMES"):
            f.write(" ".join("L%d" % (loc + 1) for loc in range(loci)) + "\n")
        f.write(data(inds, loci, ploidy=settings.get("PLOIDY", 2)))
    if "PROJECT" in settings:
        with open(os.path.join(folder, settings["PROJECT"]), "w") as f:
            f.write(panel(loci))


def scratch(prefix):
    return tempfile.mkdtemp(prefix="quorvel-%s-" % prefix)


def copy_inputs(src, dst):
    os.makedirs(dst, exist_ok=True)
    for f in INPUTS:
        if os.path.exists(os.path.join(src, f)):
            shutil.copy(os.path.join(src, f), dst)


THREAD_NOTE = re.compile(rb"quorvel: THREADS \d+ is more than the \d+ CPUs this process may use: using \d+\n")


def without_thread_note(err):
    """Standard error without the one note of a thread count above the CPUs the process may
    use (the tests ask for 4 threads on machines of any size)."""
    return THREAD_NOTE.sub(b"", err, count=1)


def run(binary, folder, args=(), timeout=300):
    p = subprocess.run([binary] + list(args), cwd=folder, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=timeout)
    return p.returncode, p.stdout, without_thread_note(p.stderr)


def clear_killed(folder, pid):
    """A SIGKILL that lands while a results file is being written leaves that process's
    temporary file (NAME.PID.N.tmp); no process can remove it. Those of a killed process are
    taken away here, so that any other temporary file left is still a failure."""
    tail = re.compile(r"\.%d\.\d+\.tmp$" % pid)
    for f in os.listdir(folder):
        if tail.search(f):
            os.remove(os.path.join(folder, f))


def outputs(folder, stat=False):
    """The files of a run, by name, its inputs left out; with stat, each with its inode and
    modification time, so that a file written again with the same bytes is told apart."""
    def one(f):
        p = os.path.join(folder, f)
        data = open(p, "rb").read()
        return (data, os.stat(p).st_ino, os.stat(p).st_mtime_ns) if stat else data
    return {f: one(f) for f in sorted(os.listdir(folder))
            if f not in INPUTS and os.path.isfile(os.path.join(folder, f))}


def results(folder):
    """The results of a finished run: every file but the checkpoint, which a run without
    checkpoints does not write."""
    return {f: b for f, b in outputs(folder).items() if f != CHECKPOINT}


def differences(want, got):
    """None when both runs left the same files with the same bytes, else what differs."""
    if sorted(want) != sorted(got):
        return "files %s, expected %s" % (sorted(got), sorted(want))
    for f in want:
        if want[f] != got[f]:
            a, b = want[f].split(b"\n"), got[f].split(b"\n")
            line = next((i for i in range(max(len(a), len(b)))
                         if i >= len(a) or i >= len(b) or a[i] != b[i]), 0)
            return "%s differs from line %d: %r, expected %r" % (
                f, line + 1, b[line][:120] if line < len(b) else None, a[line][:120] if line < len(a) else None)
    return None
