"""The settings of the many-runs workflow, read and checked in one place.

The Snakefile resolves its config with this module, and quorvel-runs resolves the same config
before it starts Snakemake, so that a bad setting is one line of ours and nothing has run.
"""

import os
import re


class SettingsError(Exception):
    pass


def fail(message):
    raise SettingsError(message)


# Parameter keys and the value type quorvel reads for each. The keys that the workflow itself
# sets in every run are kept apart: a user value for one of them would break the layout or
# the seeding.
INT, DOUBLE = "an integer", "a number"
KEY_TYPES = {
    "NUMINDS": INT, "NUMLOCI": INT, "MISSING": INT, "LABEL": INT, "POPDATA": INT,
    "POPFLAG": INT, "PHENOTYPE": INT, "EXTRACOLS": INT, "BURNIN": INT, "NUMREPS": INT,
    "USEPOPINFO": INT, "INFERALPHA": INT, "COMPUTEPROB": INT, "NOADMIX": INT,
    "NOADMBURN": INT, "UPDATEFREQ": INT, "PICTUREFILE": INT, "PRINTLIKES": INT,
    "INTERMEDSAVE": INT, "PRINTKLD": INT, "ECHODATA": INT, "ANCESTDIST": INT,
    "NUMBOXES": INT, "ANCESTPINT": DOUBLE, "GENSBACK": INT, "MIGRPRIOR": DOUBLE,
    "ALPHA": DOUBLE, "FREQSCORR": INT, "CORRA": DOUBLE, "CORRB": DOUBLE, "EPSILON": DOUBLE,
    "UNIFPRIORALPHA": INT, "ALPHAMAX": DOUBLE, "ALPHAPRIORA": DOUBLE, "ALPHAPRIORB": DOUBLE,
    "ALPHAPROPSD": DOUBLE, "FPROPSD": DOUBLE, "STARTATPOPINFO": INT, "METROFREQ": INT,
    "REPORTHITRATE": INT, "NUMSIMSTATS": INT, "EMERROR": DOUBLE, "NUMPHENS": INT,
    "POOLFREQ": INT, "LOCUSxONLY": INT,
}
# The keys the workflow sets in every run, with the setting that chooses each where there is one.
WORKFLOW_KEYS = {"INFILE": "", "OUTFILE": "", "PRINTQHAT": "", "MAXPOPS": "k",
                 "RANDOMIZE": "base_seed", "SEED": "base_seed", "THREADS": "threads"}
VALUE_PATTERN = {INT: r"[+-]?[0-9]+", DOUBLE: r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?"}
WHITE = " \t\n"

MAX_K = 1000          # the largest K; the run list is built before anything starts
MAX_REPLICATES = 999  # seeds stay distinct while the replicate number is below the K step
SEED_STEP = 1000
# quorvel's seeds 0 and 1 start the same stream, so every run's seed is at least 1; the top
# of the int range is the other end.
MIN_SEED, MAX_SEED = 1, 2147483646
MAX_THREADS = 1024
RUN_FILES = ("mainparams", "extraparams", "run.log", "results_f", "results_q")


# ---- quorvel's parameter-file syntax: only what is needed to find the data file ----

def read_token(text, i, limit=30):
    """quorvel's token rule: skip white space, take at most limit-1 characters, and drop the
    rest of a longer token. Returns (token or None at the end, position after it)."""
    n = len(text)
    while i < n and text[i] in WHITE:
        i += 1
    j = i
    while j < n and text[j] not in WHITE and j - i < limit - 1:
        j += 1
    token = text[i:j]
    if not token:
        return None, j
    if len(token) == limit - 1:
        while j < n and text[j] not in WHITE:
            j += 1
    return token, j + 1


def data_file_name(param_files):
    """The INFILE value that quorvel would end up with after reading the files in order."""
    name = None
    for path in param_files:
        with open(path, encoding="latin-1", newline="") as f:
            text = f.read()
        i = text.find("#")
        while i >= 0:
            token, i = read_token(text, i + 1)
            if token == "define":
                key, i = read_token(text, i)
                if key in ("INFILE", "OUTFILE"):
                    value, after = read_token(text, i)
                    if value is not None:
                        i = after
                        if key == "INFILE":
                            name = value
            if token is None:
                break
            i = text.find("#", i)
    return name


# ---- settings ----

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


def seed(base, k, rep):
    return base + SEED_STEP * int(k) + int(rep)


class Settings:
    """Everything the workflow derives from its config. names gives the name of each setting
    in the messages (quorvel-runs names its options)."""

    def __init__(self, cfg, names=None):
        self.cfg = cfg
        self.names = names or {}
        self.data_dir = os.path.abspath(str(cfg["data"]))
        self.ks = parse_k(cfg["k"], self.name("k"))
        self.replicates = self.whole_in("replicates", 1, MAX_REPLICATES)
        self.base_seed = self.whole_in("base_seed", None, None)
        self.check_seeds()
        self.threads = self.whole_in("threads", 1, MAX_THREADS)
        resources = cfg.get("resources") or {}
        self.mem_mb = self.whole_in("mem_mb", 1, None, resources)
        self.runtime = self.whole_in("runtime", 1, None, resources)
        self.overrides = self.checked_overrides()
        self.summary = str(cfg.get("summary", "auto")).lower()
        if self.summary not in ("auto", "true", "false"):
            fail(f"summary must be auto, true or false, got {cfg.get('summary')!r}")
        self.find_data()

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

    def checked_overrides(self):
        """The definitions to append to every run's extraparams, as (KEY, value text), with
        the keys checked, so that a misspelt key or a bad value fails here rather than being
        skipped with a warning in hundreds of logs."""
        cfg, given = self.cfg, dict(self.cfg.get("set") or {})
        for short, key in (("burnin", "BURNIN"), ("numreps", "NUMREPS")):
            if cfg.get(short) is not None:
                if key in given and str(given[key]) != str(cfg[short]):
                    fail(f"{key} is given twice ({self.name(short)} {cfg[short]}, "
                         f"{self.name('set')} {key}={given[key]})")
                given[key] = cfg[short]
        out = []
        for key, value in given.items():
            if key in WORKFLOW_KEYS:
                chosen = WORKFLOW_KEYS[key]
                fail(f"{key} is set by the workflow for every run and cannot be overridden"
                     + (f"; give {self.name(chosen)}" if chosen else ""))
            if key not in KEY_TYPES and not cfg.get("allow_unknown_keys"):
                fail(f"{key} is not a quorvel parameter key (keys are case-sensitive)")
            text = str(value).strip()
            if isinstance(value, bool) or text == "" or any(c in text for c in WHITE + "#\r"):
                fail(f"{key}: bad value {value!r}")
            kind = KEY_TYPES.get(key)
            if kind in VALUE_PATTERN and not re.fullmatch(VALUE_PATTERN[kind], text):
                fail(f"{key} takes {kind}, got {value!r}")
            out.append((key, text))
        return out

    def find_data(self):
        d = self.data_dir
        if not os.path.isdir(d):
            fail(f"no such data folder: {d}")
        self.source_main = os.path.join(d, "mainparams")
        self.source_extra = os.path.join(d, "extraparams")
        if not os.path.isfile(self.source_main):
            fail(f"no mainparams in the data folder {d}")
        self.source_params = [self.source_main] + (
            [self.source_extra] if os.path.isfile(self.source_extra) else [])
        name = data_file_name(self.source_params)
        if name is None:
            fail(f"the parameter files in {d} do not set INFILE")
        # A parameter file with Windows line ends leaves a carriage return on the name.
        name = name.rstrip("\r")
        self.source_data = os.path.join(d, name)
        if not os.path.isfile(self.source_data):
            fail(f"INFILE names {name}, but there is no such file in {d}")
        self.run_data_name = os.path.basename(name)
        if self.run_data_name in RUN_FILES:
            fail(f"the data file may not be called {self.run_data_name}: "
                 "a run directory has a file of that name")

    def seed(self, k, rep):
        return seed(self.base_seed, k, rep)
