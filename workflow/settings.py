"""The settings of the many-runs workflow, read and checked in one place.

The Snakefile resolves its config with this module, and quorvel-runs resolves the same config
before it starts Snakemake, so that a bad setting is one line of ours and nothing has run.
"""

import os
import re
import shutil
import subprocess
import tempfile


class SettingsError(Exception):
    pass


def fail(message):
    raise SettingsError(message)


# The keys the workflow sets in every run, with the setting that chooses each where there is one.
WORKFLOW_KEYS = {"INFILE": "", "OUTFILE": "", "PRINTQHAT": "", "MAXPOPS": "k",
                 "RANDOMIZE": "base_seed", "SEED": "base_seed", "THREADS": "threads",
                 "HOLDOUT": "holdout", "HOLDOUTSEED": "holdout", "CHECKPOINT": "checkpoint", "TRACE": "trace",
                 "MIXING": "mixing"}
# The settings that set one key of every run, each only when given.
PASSED_KEYS = (("burnin", "BURNIN"), ("numreps", "NUMREPS"), ("start_em", "STARTEM"), ("em_starts", "EMSTARTS"),
               ("heated", "HEATED"), ("heat_step", "HEATSTEP"), ("stepstone", "STEPSTONE"),
               ("step_sweeps", "STEPSWEEPS"))
SETTING_OF = {key: short for short, key in PASSED_KEYS}
# The value types of quorvel's key table, as a parameter file must write them.
VALUE_PATTERN = {"int": r"[+-]?[0-9]+", "real": r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?"}
KIND = {"int": "an integer", "real": "a number", "name": "a name"}
WHITE = " \t\n"

MAX_K = 1000          # the largest K; the run list is built before anything starts
MAX_REPLICATES = 999  # seeds stay distinct while the replicate number is below the K step
SEED_STEP = 1000
# quorvel's seeds 0 and 1 start the same stream, so every run's seed is at least 1; the top
# of the int range is the other end.
MIN_SEED, MAX_SEED = 1, 2147483646
MAX_THREADS = 1024
NAME_LIMIT = 29  # quorvel keeps this many characters of a name
# What a runs folder holds besides the data file.
RUNS_FILES = ("quorvel-runs.yaml", "summary", "summary.log", "slurm-logs", "snakemake.log", "chunks")
# With chunks, chunk c of replicate R of K runs with the replicate's seed + CHUNK_SEED_STEP·(c-1):
# the first chunk has the replicate's own seed, and no two runs of a folder share a seed.
CHUNK_SEED_STEP = 1000000


def shared_data_name(name):
    """The name of the one data file of all runs in the runs folder; the runs name it
    ../../NAME, which must fit in quorvel's names."""
    if (len("../../" + name) > NAME_LIMIT or name in RUNS_FILES or name.startswith(".")
            or re.fullmatch(r"K[0-9]+", name)):
        return "data"
    return name


# ---- what quorvel makes of the parameter files ----

def appended(lines):
    """Definitions for the end of a parameter file, where they win over earlier ones. The
    comment line comes first: a definition left without its value at the end of the user's
    file takes the next token, which is then this comment's and not one of ours."""
    return "\n// Set for this run by the quorvel workflow; later definitions win.\n" + "".join(
        f"#define {key} {value}\n" for key, value in lines)


def quorvel_table(quorvel, main, extra_text, options):
    """quorvel's own reading of the parameter files: {key: (value, type)} from
    --print-params with the extra file's text and the options given, or its messages when
    the settings do not pass its checks."""
    with tempfile.NamedTemporaryFile("w", prefix="quorvel-extra.", encoding="latin-1") as f:
        f.write(extra_text)
        f.flush()
        try:
            r = subprocess.run([quorvel, "--print-params", "-m", main, "-e", f.name, *options],
                               capture_output=True, timeout=120)
        except (OSError, subprocess.SubprocessError) as e:
            fail(f"cannot run {quorvel} --print-params: {e}")
    err = r.stderr.decode("latin-1")
    if r.returncode != 0:
        said = [line.strip() for line in err.splitlines() if line.strip()
                and not line.startswith(("Reading file", "Aborting the program"))]
        fail("quorvel refuses the settings: " + ("; ".join(said) or
             f"{quorvel} --print-params ended with status {r.returncode}"))
    table = {}
    for line in r.stdout.decode("latin-1").splitlines():
        key, value, kind = (line.split("\t") + ["", ""])[:3]
        table[key] = (value, kind)
    if "INFILE" not in table:
        fail(f"{quorvel} --print-params gave no key table (a quorvel without --print-params?)")
    return table


def check_data(s, k, rep):
    """quorvel --check on the data folder's files with the settings of run (k, rep): [] when
    the run can start, else the messages of its stop (the banner, the files' names and the
    closing line left out)."""
    extra = s.extra_text() + (s.extra_lines() if s.overrides else "")
    options = s.run_options(k, rep) + ["-t", str(s.threads)]
    with tempfile.NamedTemporaryFile("w", prefix="quorvel-extra.", encoding="latin-1") as f:
        f.write(extra)
        f.flush()
        try:
            r = subprocess.run([shutil.which(s.quorvel) or s.quorvel, "--check", "-m", s.source_main,
                                "-e", f.name, *options], cwd=s.data_dir, capture_output=True,
                               stdin=subprocess.DEVNULL)
        except (OSError, subprocess.SubprocessError) as e:
            fail(f"cannot run {s.quorvel} --check: {e}")
    if r.returncode == 0:
        return []
    out = r.stdout.decode("latin-1")
    rule = "-" * 52 + "\n"
    if out.count(rule) >= 2:
        out = out.split(rule, 2)[2]
    said = [line.rstrip() for line in out.splitlines() if line.strip() and not line.startswith(
        ("Reading file", "Aborting the program"))]
    return said or [f"{s.quorvel} --check ended with status {r.returncode}"]


# ---- settings ----

def program(command):
    """A command name is looked up on PATH when the job runs; a path is made absolute, since
    the jobs run inside their run directories."""
    command = str(command)
    return os.path.abspath(command) if "/" in command else command


def whole(value):
    return isinstance(value, int) and not isinstance(value, bool)


def parse_k(given, name="k"):
    """K values from 3, [1, 2, 5], "1-10" or "1-4,6,8"; a range is checked against MAX_K
    before it is expanded."""
    bad = f"{name}: every K must be a whole number from 1 to {MAX_K}, got {given!r}"
    if whole(given):
        values = [given]
    elif isinstance(given, list):
        values = given
    elif isinstance(given, str):
        values = []
        for part in given.replace(" ", "").split(","):
            m = re.fullmatch(r"([0-9]+)(?:-([0-9]+))?", part)
            if not m:
                fail(f"{name}: cannot read {given!r}; write e.g. 1-10 or 1-4,6,8")
            lo, hi = int(m.group(1)), int(m.group(2) or m.group(1))
            if hi < lo:
                fail(f"{name}: empty range {part!r}")
            if lo < 1 or hi > MAX_K:
                fail(bad)
            values.extend(range(lo, hi + 1))
    else:
        fail(f"{name}: cannot read {given!r}")
    if not values or not all(whole(v) and 1 <= v <= MAX_K for v in values):
        fail(bad)
    return sorted(set(values))


def fraction_text(value):
    """A held-out fraction as quorvel's options take it: the shortest text of the number,
    or None when it is not a number from 0 to below 1."""
    if isinstance(value, bool):
        return None
    if isinstance(value, str):
        if not re.fullmatch(VALUE_PATTERN["real"], value.strip()):
            return None
        value = float(value)
    if not isinstance(value, (int, float)) or not 0 <= value < 1:
        return None
    return repr(float(value))


def seed(base, k, rep):
    return base + SEED_STEP * int(k) + int(rep)


def panel_clusters(path):
    """The number of clusters of a panel file (a run's OUTFILE_meanp.tsv with locus names),
    from its header line: locus, allele, P1 ... PK, name."""
    try:
        with open(path, encoding="latin-1") as f:
            head = f.readline().rstrip("\r\n").split("\t")
    except OSError as e:
        fail(f"cannot read the panel {path}: {e.strerror}")
    k = len(head) - 3
    if (k < 1 or head[:2] != ["locus", "allele"] or head[-1] != "name"
            or head[2:-1] != [f"P{c}" for c in range(1, k + 1)]):
        fail(f"the panel {path} is not the meanp.tsv of a run with LOCUSNAMES 1 (its first line "
             "is not locus, allele, P1 ... PK, name)")
    return k


class Settings:
    """Everything the workflow derives from its config. names gives the name of each setting
    in the messages (quorvel-runs names its options)."""

    def __init__(self, cfg, names=None):
        self.cfg = cfg
        self.names = names or {}
        self.data_dir = os.path.abspath(str(cfg["data"]))
        if re.search("[{}]", str(cfg.get("runs_dir", ""))):
            fail(f"the runs folder {cfg['runs_dir']} has {{ or }} in its name, which Snakemake "
                 "reads as a wildcard; choose another name")
        self.project = cfg.get("project")
        if self.project is not None:
            if not isinstance(self.project, str) or not os.path.isfile(self.project):
                fail(f"{self.name('project')}: no such file: {self.project}")
            self.project = os.path.abspath(self.project)
            if re.search("[{}]", self.project):
                fail(f"the panel {self.project} has {{ or }} in its path, which Snakemake reads as "
                     "a wildcard; rename it, or give a link to it without them")
            clusters = panel_clusters(self.project)
            given = cfg.get("k")
            if given is not None and parse_k(given, self.name("k")) != [clusters]:
                fail(f"{self.name('k')} {given} disagrees with the panel {self.project}, which "
                     f"holds the frequencies of {clusters} clusters: a projection runs with the "
                     f"panel's K (leave {self.name('k')} out)")
            self.ks = [clusters]
        else:
            self.ks = parse_k("1-10" if cfg.get("k") is None else cfg["k"], self.name("k"))
        self.replicates = self.whole_in("replicates", 1, MAX_REPLICATES)
        self.base_seed = self.whole_in("base_seed", None, None)
        self.check_seeds()
        self.threads = self.whole_in("threads", 1, MAX_THREADS)
        self.holdout = fraction_text(cfg.get("holdout", 0))
        if self.holdout is None:
            fail(f"{self.name('holdout')} must be a number from 0 to below 1, got "
                 f"{cfg.get('holdout')!r}")
        if float(self.holdout) == 0:
            self.holdout = None
        self.checkpoint = cfg.get("checkpoint", 2)
        if (isinstance(self.checkpoint, bool) or not isinstance(self.checkpoint, (int, float))
                or not 0 <= self.checkpoint < float("inf")):
            fail(f"{self.name('checkpoint')} must be a number of minutes, 0 or more, got "
                 f"{self.checkpoint!r}")
        self.trace = cfg.get("trace", True)
        if not isinstance(self.trace, bool):
            fail(f"trace must be true or false, got {self.trace!r}")
        self.mixing = cfg.get("mixing", True)
        if not isinstance(self.mixing, bool):
            fail(f"mixing must be true or false, got {self.mixing!r}")
        resources = cfg.get("resources") or {}
        self.mem_mb = self.whole_in("mem_mb", 1, None, resources)
        self.runtime = self.whole_in("runtime", 1, None, resources)
        self.summary = str(cfg.get("summary", "auto")).lower()
        if self.summary not in ("auto", "true", "false"):
            fail(f"summary must be auto, true or false, got {cfg.get('summary')!r}")
        self.summary_options = self.summary_flags()
        self.chunk = cfg.get("chunk")
        if self.chunk is not None:
            if not whole(self.chunk) or self.chunk < 1:
                fail(f"{self.name('chunk')} must be a whole number of at least 1, got {self.chunk!r}")
            if self.project is None:
                fail(f"{self.name('chunk')} splits a projection (individuals are independent given "
                     f"the panel's frequencies): give {self.name('project')} too")
            if self.holdout:
                fail(f"{self.name('chunk')} and {self.name('holdout')} exclude each other: each chunk "
                     "would hold out genotypes of its own")
        self.find_data()
        self.chunks = self.chunk_sizes()

    def summary_flags(self):
        """quorvel-summary's options for the names, groups and order of the populations:
        --pops and --groups name files (made absolute: the summary runs in the runs folder),
        --order a list of names or a file."""
        flags = []
        for key, option in (("summary_pops", "--pops"), ("summary_groups", "--groups"),
                            ("summary_order", "--order")):
            value = self.cfg.get(key)
            if value is None:
                continue
            if not isinstance(value, str) or not value.strip():
                fail(f"{self.name(key)} must be a file name{' or a list of names' if key == 'summary_order' else ''}, "
                     f"got {value!r}")
            if key != "summary_order" or os.path.isfile(value):
                if not os.path.isfile(value):
                    fail(f"{self.name(key)}: no such file: {value}")
                value = os.path.abspath(value)
            flags += [option, value]
        return flags

    def name(self, setting):
        return self.names.get(setting, setting)

    def whole_in(self, setting, low, high, where=None):
        value = (self.cfg if where is None else where).get(setting)
        if whole(value) and (low is None or low <= value) and (high is None or value <= high):
            return value
        span = (f" from {low} to {high}" if high is not None else
                f" of at least {low}" if low is not None else "")
        fail(f"{self.name(setting)} must be a whole number{span}, got {value!r}")

    def check_seeds(self):
        low = seed(self.base_seed, self.ks[0], 1)
        high = seed(self.base_seed, self.ks[-1], self.replicates)
        if low < MIN_SEED or high > MAX_SEED:
            fail(f"{self.name('base_seed')} {self.base_seed} gives the runs the seeds {low} to "
                 f"{high}; every seed must lie from {MIN_SEED} to {MAX_SEED} (seeds 0 and 1 "
                 "are the same stream)")

    def checked_overrides(self, table):
        """The definitions to append to every run's extraparams, as (KEY, value text), with
        the keys and value types checked against quorvel's table, so that a misspelt key or
        a bad value fails here rather than being skipped with a warning in hundreds of logs."""
        cfg, given = self.cfg, dict(self.cfg.get("set") or {})
        for short, key in PASSED_KEYS:
            if cfg.get(short) is not None:
                if key in given and str(given[key]) != str(cfg[short]):
                    fail(f"{key} is given twice ({self.name(short)} {cfg[short]}, "
                         f"{self.name('set')} {key}={given[key]})")
                given[key] = cfg[short]
        out = []
        for key, value in given.items():
            key = str(key)
            if key in WORKFLOW_KEYS:
                chosen = WORKFLOW_KEYS[key]
                fail(f"{key} is set by the workflow for every run and cannot be overridden"
                     + (f"; give {self.name(chosen)}" if chosen else ""))
            short = SETTING_OF.get(key)
            if key not in table and short and cfg.get(short) is not None:
                fail(f"{self.name(short)} needs the key {key}, which {self.quorvel} does not have (an "
                     f"older quorvel?); give a newer one with {self.name('quorvel')}")
            if key not in table:
                fail(f"{key} is not a quorvel parameter key (keys are case-sensitive)")
            text = str(value).strip()
            if isinstance(value, bool) or text == "" or any(c in text for c in WHITE + "#\r"):
                fail(f"{key}: bad value {value!r}")
            kind = table[key][1]
            if kind in VALUE_PATTERN and not re.fullmatch(VALUE_PATTERN[kind], text):
                fail(f"{key} takes {KIND[kind]}, got {value!r}")
            out.append((key, text))
        return out

    def mixing_override(self, quorvel, table):
        """MIXING for every run: 1 with mixing, else 0 where the data folder's files turn it
        on (and nothing where they leave it off, so that such runs are those of a workflow
        without the setting)."""
        if "MIXING" not in table:
            if self.mixing:
                fail(f"{quorvel} has no MIXING key (an older quorvel?); give a newer one with "
                     f"{self.name('quorvel')}, or leave the mixing moves out with "
                     f"{self.name('mixing')} false")
            return []
        if self.mixing:
            return [("MIXING", "1")]
        return [("MIXING", "0")] if table["MIXING"][0].strip() not in ("0", "") else []

    def find_quorvel(self):
        """quorvel for the jobs, and here where it reads the parameter files for us."""
        command = self.cfg.get("quorvel", "quorvel")
        self.quorvel = program(command)
        found = shutil.which(self.quorvel)
        if found is None:
            fail(f"cannot find quorvel ({command}); give the program with "
                 f"{self.name('quorvel')}")
        return found

    def run_options(self, k, rep):
        """The options of one run that replace definitions of the parameter files (the
        threads aside, which the scheduler gives). With a held-out fraction, every run holds
        out the genotypes of one HOLDOUTSEED, and writes the full-precision means."""
        options = ["-o", "results", "-K", str(k), "-D", str(self.seed(k, rep))]
        if self.project:
            options += ["--project", self.project]
        if self.holdout:
            options += ["--holdout", self.holdout, "--holdout-seed", str(self.holdout_seed()),
                        "--print-means"]
        return options

    def run_flags(self):
        """The options of every run that change none of its results: checkpoints and the
        trace. They are not among the rule's params, so that changing them redoes no run."""
        flags = ["--checkpoint", repr(self.checkpoint)] if self.checkpoint > 0 else []
        return flags + (["--trace"] if self.trace else [])

    def extra_lines(self):
        return appended(self.overrides + [("PRINTQHAT", 1)])

    def extra_text(self):
        """The data folder's extraparams as it is, '' when there is none."""
        if not os.path.isfile(self.source_extra):
            return ""
        with open(self.source_extra, encoding="latin-1", newline="") as f:
            return f.read()

    def expected_extra(self):
        """The extraparams that a run of these settings is given."""
        return self.extra_text() + self.extra_lines()

    def data_link(self, runs_dir):
        """What the runs folder's link to the data file points to: a path relative to the runs
        folder when the data file lies inside the folder that holds the runs folder (the
        project, which can then move), else its absolute path."""
        data, runs = os.path.realpath(self.source_data), os.path.realpath(runs_dir)
        if data.startswith(os.path.dirname(runs).rstrip(os.sep) + os.sep):
            return os.path.relpath(data, runs)
        return self.source_data

    def find_data(self):
        """The parameter files of the data folder and the data file, as quorvel reads them
        with the settings of the runs."""
        d = self.data_dir
        if not os.path.isdir(d):
            fail(f"no such data folder: {d}")
        if re.search("[{}]", d):
            fail(f"the data folder {d} has {{ or }} in its path, which Snakemake reads as a "
                 "wildcard; rename it, or give a link to it without them")
        self.source_main = os.path.join(d, "mainparams")
        self.source_extra = os.path.join(d, "extraparams")
        if not os.path.isfile(self.source_main):
            fail(f"no mainparams in the data folder {d}")
        has_extra = os.path.isfile(self.source_extra)
        self.source_params = [self.source_main] + ([self.source_extra] if has_extra else [])
        quorvel = self.find_quorvel()
        extra = self.extra_text()
        options = self.run_options(self.ks[-1], self.replicates) + ["-t", str(self.threads)]
        table = quorvel_table(quorvel, self.source_main, extra, options)
        self.table = table
        self.overrides = self.checked_overrides(table) + self.mixing_override(quorvel, table)
        if self.overrides:  # quorvel's own checks of the values, in the runs' files
            quorvel_table(quorvel, self.source_main, extra + self.extra_lines(), options)
        # A parameter file with Windows line ends leaves a carriage return on the name.
        name = table["INFILE"][0].rstrip("\r")
        if re.search("[{}]", name):
            fail(f"INFILE names {name}, which has {{ or }} in its name, which Snakemake reads as "
                 "a wildcard; rename the data file")
        self.source_data = os.path.join(d, name)
        if not os.path.isfile(self.source_data):
            fail(f"INFILE names {name}, but there is no such file in {d}")
        self.data_name = shared_data_name(os.path.basename(name))

    def seed(self, k, rep):
        return seed(self.base_seed, k, rep)

    def chunk_sizes(self):
        """The number of individuals of every chunk, in the data file's order (None without
        chunks); the seeds of all chunks must lie in the range of seeds."""
        if self.chunk is None:
            return None
        n = int(self.table["NUMINDS"][0])
        sizes = [min(self.chunk, n - first) for first in range(0, n, self.chunk)]
        high = seed(self.base_seed, self.ks[-1], self.replicates) + CHUNK_SEED_STEP * (len(sizes) - 1)
        if high > MAX_SEED:
            fail(f"{self.name('chunk')} {self.chunk} makes {len(sizes)} chunks of the {n} "
                 f"individuals, whose seeds would reach {high}, beyond {MAX_SEED}: take larger chunks")
        return sizes

    def chunk_seed(self, k, rep, c):
        return self.seed(k, rep) + CHUNK_SEED_STEP * (int(c) - 1)

    def chunk_options(self, k, rep, c):
        """The options of chunk c (from 1) of a replicate: the replicate's, with the chunk's
        individuals and seed."""
        options = self.run_options(k, rep)
        options[options.index("-D") + 1] = str(self.chunk_seed(k, rep, c))
        return options + ["-N", str(self.chunks[int(c) - 1])]

    def holdout_seed(self):
        """The HOLDOUTSEED of every run of the folder: the same held-out genotypes for every K
        and replicate, so that the replicates fit the same data (their ln P(D) and R-hat stay
        comparable) and the cross-entropy compares K on one set. BASE + 1 (1 by default), the
        base seed's own, so that another base seed draws another set."""
        return self.base_seed + 1
