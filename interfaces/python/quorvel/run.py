"""quorvel.run: write the data file and the two parameter files of a run, run quorvel on them
and read its results."""

import numbers
import os
import re
import shutil
import subprocess
import tempfile

import numpy as np

from .results import read_results
from .tables import make_table, names

# The keys that run() writes itself from its arguments.
OWN_KEYS = ("INFILE", "OUTFILE", "NUMINDS", "NUMLOCI", "MISSING", "LABEL", "POPDATA", "POPFLAG",
            "PHENOTYPE", "EXTRACOLS", "MAXPOPS", "BURNIN", "NUMREPS", "RANDOMIZE", "SEED",
            "PRINTQHAT", "PLOIDY")
# quorvel keeps 9 characters of an allele token and 11 of a label.
ALLELE_MIN, ALLELE_MAX = -99999999, 999999999
LABEL_CHARS = 11
INT_MAX = 2147483647  # quorvel's integers are C ints
# The value types of quorvel's key table (quorvel --print-params), as a parameter file writes them.
VALUE_PATTERN = {"int": r"[+-]?[0-9]+", "real": r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?"}
KIND = {"int": "a whole number", "real": "a number"}
# The smallest parameter files that quorvel reads, for its key table.
TABLE_MAIN = "".join(f"#define {k} {v}\n" for k, v in (
    ("INFILE", "data.txt"), ("OUTFILE", "results"), ("NUMINDS", 1), ("NUMLOCI", 1), ("MISSING", -9),
    ("LABEL", 0), ("POPDATA", 0), ("POPFLAG", 0), ("PHENOTYPE", 0), ("EXTRACOLS", 0), ("MAXPOPS", 1),
    ("BURNIN", 0), ("NUMREPS", 1)))
_tables = {}


class QuorvelError(RuntimeError):
    """quorvel stopped with an error; the message holds its last lines."""


def find_quorvel(quorvel=None):
    """The quorvel program: the one given, else $QUORVEL, else quorvel on PATH."""
    name = quorvel or os.environ.get("QUORVEL") or "quorvel"
    found = shutil.which(name)
    if not found:
        raise FileNotFoundError(f"quorvel program not found: {name!r} (put quorvel on PATH, set "
                                "QUORVEL or pass quorvel=...)")
    return found


def _alleles(genotypes, missing):
    """The allele codes as int64 of shape (individuals, loci, ploidy) and a mask of missing copies."""
    g = np.asarray(genotypes)
    if g.ndim != 3 or not 1 <= g.shape[2] <= 64 or g.shape[0] < 1 or g.shape[1] < 1:
        raise ValueError(f"genotypes must have the shape (individuals, loci, ploidy), ploidy 1 to 64, not {g.shape}")
    if g.dtype.kind not in "iuf" and g.dtype != bool:
        raise ValueError(f"genotypes must hold numbers, not {g.dtype}")
    gf = g.astype(float)
    miss = np.isnan(gf)
    if missing is not None:
        miss |= gf == missing
    present = gf[~miss]
    if np.any(present != np.round(present)):
        raise ValueError("allele codes must be whole numbers")
    if present.size and (present.min() < ALLELE_MIN or present.max() > ALLELE_MAX):
        raise ValueError(f"allele codes must lie from {ALLELE_MIN} to {ALLELE_MAX}")
    return np.where(miss, 0, gf).astype(np.int64), miss


def _missing_code(codes, miss):
    """-9, or one below the smallest allele when -9 is an allele."""
    present = codes[~miss]
    if present.size == 0 or not np.any(present == -9):
        return -9
    code = int(present.min()) - 1
    if code < ALLELE_MIN:
        raise ValueError("no code is left for missing data: the alleles take -9 and the smallest codes")
    return code


def _labels(labels, n):
    if labels is None:
        return [f"ind{i}" for i in range(1, n + 1)]
    labels = [str(x) for x in labels]
    if len(labels) != n:
        raise ValueError(f"{len(labels)} labels for {n} individuals")
    for x in labels:
        if not x or len(x.encode()) > LABEL_CHARS or re.search(r"\s", x):
            raise ValueError(f"label {x!r}: labels must have 1 to {LABEL_CHARS} bytes without "
                             "white space (quorvel keeps 11)")
    if len(set(labels)) != n:
        raise ValueError("labels must be unique")
    return labels


def population_numbers(populations, n):
    """Population numbers for the data file and the names they stand for (None when the
    populations are whole numbers of 1 or more, which are written as they are)."""
    pops = list(populations)
    if len(pops) != n:
        raise ValueError(f"{len(pops)} populations for {n} individuals")
    if all(isinstance(p, numbers.Integral) and not isinstance(p, bool) and 1 <= p <= ALLELE_MAX
           for p in pops):
        return [int(p) for p in pops], None
    order = list(dict.fromkeys(pops))  # numbered in order of first appearance
    number = {p: i for i, p in enumerate(order, start=1)}
    return [number[p] for p in pops], order


def format_value(key, value):
    """A value for a '#define KEY VALUE' line; refuses what could change the file's meaning."""
    if not re.fullmatch(r"[A-Za-z][A-Za-z0-9]*", key):
        raise ValueError(f"{key!r} is not a parameter key")
    if key in OWN_KEYS:
        raise ValueError(f"{key} is set by run() from its arguments")
    if isinstance(value, (bool, np.bool_)):
        return str(int(value))
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        x = float(value)
        if not np.isfinite(x):
            raise ValueError(f"{key}: {value} is not a finite number")
        return str(int(x)) if x == int(x) and abs(x) < 2**53 else repr(x)
    text = str(value)
    if not re.fullmatch(r"[^\s#]{1,29}", text):
        raise ValueError(f"{key}: the value {text!r} must be 1 to 29 characters without white space or '#'")
    return text


def key_table(exe):
    """quorvel's own key table, {KEY: type} (int, real or name), from quorvel --print-params on
    the smallest parameter files; kept for each program file as long as it is unchanged."""
    st = os.stat(exe)
    mark = (exe, st.st_mtime_ns, st.st_size)
    if mark not in _tables:
        with tempfile.TemporaryDirectory(prefix="quorvel-keys-") as d:
            for name, text in (("mainparams", TABLE_MAIN), ("extraparams", "")):
                with open(os.path.join(d, name), "w", encoding="utf-8") as f:
                    f.write(text)
            r = subprocess.run([exe, "--print-params"], cwd=d, capture_output=True,
                               stdin=subprocess.DEVNULL)
        table = {}
        for line in r.stdout.decode("latin-1").splitlines():
            field = line.split("\t")
            if len(field) == 3:
                table[field[0]] = field[2]
        if r.returncode != 0 or "INFILE" not in table:
            raise QuorvelError(f"{exe} --print-params gave no key table (status {r.returncode}): "
                               "a quorvel without --print-params?")
        _tables[mark] = table
    return _tables[mark]


def check_key(key, text, table):
    """A key and its formatted value against quorvel's key table: quorvel would skip an
    unknown key with a warning and keep the earlier value of a value that is not a number."""
    if key not in table:
        upper = f": keys are upper case ({key.upper()})" if key.upper() in table else ""
        raise ValueError(f"{key} is not a quorvel parameter key{upper or ' (quorvel --print-params lists them)'}")
    kind = table[key]
    if kind in VALUE_PATTERN and not re.fullmatch(VALUE_PATTERN[kind], text):
        raise ValueError(f"{key} takes {KIND[kind]}, not {text!r}")
    if kind == "int" and abs(int(text)) > INT_MAX:
        raise ValueError(f"{key}: {text} is out of range (at most {INT_MAX} in size)")


def write_files(folder, codes, miss, k, labels, pops, flags, burnin, numreps, seed, keys):
    """data.txt, mainparams and extraparams in folder; keys: further keys, their values
    formatted by format_value."""
    n, loci, ploidy = codes.shape
    code = _missing_code(codes, miss)
    g = np.where(miss, code, codes)
    with open(os.path.join(folder, "data.txt"), "w", encoding="utf-8") as f:
        for i in range(n):
            head = labels[i]
            if pops is not None:
                head += f" {pops[i]}"
            if flags is not None:
                head += f" {flags[i]}"
            for line in range(ploidy):
                f.write(head + " " + " ".join(map(str, g[i, :, line].tolist())) + "\n")
    main = {"INFILE": "data.txt", "OUTFILE": "results", "NUMINDS": n, "NUMLOCI": loci,
            "MISSING": code, "LABEL": 1, "POPDATA": int(pops is not None),
            "POPFLAG": int(flags is not None), "PHENOTYPE": 0, "EXTRACOLS": 0, "MAXPOPS": k,
            "BURNIN": burnin, "NUMREPS": numreps}
    if ploidy != 2:
        main["PLOIDY"] = ploidy
    extra = {"RANDOMIZE": 1 if seed is None else 0}
    if seed is not None:
        extra["SEED"] = seed
    extra["PRINTQHAT"] = 1
    extra.update(keys)
    for name, d in (("mainparams", main), ("extraparams", extra)):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write("Written by the quorvel Python package\n\n")
            f.writelines(f"#define {key} {v}\n" for key, v in d.items())
    return code


def _whole(name, value, low):
    if (not isinstance(value, numbers.Integral) or isinstance(value, bool) or value < low
            or value > INT_MAX):
        raise ValueError(f"{name} must be a whole number from {low} to {INT_MAX}, not {value!r}")
    return int(value)


def run(genotypes, K, populations=None, popflag=None, labels=None, *, burnin=10000, numreps=20000,
        seed=None, missing=-1, folder=None, quorvel=None, as_frame=None, **keys):
    """Runs quorvel on genotypes and returns its results (the dict of read_results, with
    'folder', 'log' and, when the populations were names, 'population_names').

    genotypes: array of shape (individuals, loci, ploidy) of whole allele codes (ploidy 1 to 64,
    PLOIDY of the run; 2 for diploids); NaN or the code `missing` (default -1; None: NaN alone)
    marks a missing copy. Individuals of lower ploidy give their surplus copies as missing at
    every locus (mixed ploidy). populations: one per individual, whole numbers
    from 1 (written as they are) or names (numbered in order of first appearance; the results
    show the names). popflag: one truth value per individual (the POPFLAG column, for
    USEPOPINFO). labels: up to 11 characters each, no white space (default ind1, ind2, ...).
    seed: a repeatable run (RANDOMIZE 0 and SEED); None draws a seed from the clock.
    folder: where the files and the results go (default: a new temporary folder, kept).
    Further keyword arguments are parameter keys for extraparams (NOADMIX=1, FREQSCORR=1, ...),
    each checked against quorvel's key table (quorvel --print-params) before anything is
    written: an unknown or lower-case key, or a value not of the key's type, is refused.
    """
    k = _whole("K", K, 1)
    burnin = _whole("burnin", burnin, 0)
    numreps = _whole("numreps", numreps, 0)
    if seed is not None:
        seed = _whole("seed", seed, 0)
    keys = {key: format_value(key, v) for key, v in keys.items()}
    exe = find_quorvel(quorvel)
    if keys:
        table = key_table(exe)
        for key, text in keys.items():
            check_key(key, text, table)
    codes, miss = _alleles(genotypes, missing)
    n = codes.shape[0]
    lab = _labels(labels, n)
    pops, pop_names = (None, None) if populations is None else population_numbers(populations, n)
    flags = None
    if popflag is not None:
        flags = [int(bool(x)) for x in popflag]
        if len(flags) != n:
            raise ValueError(f"{len(flags)} popflag values for {n} individuals")
    folder = os.fspath(folder) if folder is not None else tempfile.mkdtemp(prefix="quorvel-")
    os.makedirs(folder, exist_ok=True)
    write_files(folder, codes, miss, k, lab, pops, flags, burnin, numreps, seed, keys)
    log = os.path.join(folder, "run.log")
    with open(log, "wb") as out:
        status = subprocess.run([exe], cwd=folder, stdout=out, stderr=subprocess.STDOUT).returncode
    if status != 0:
        with open(log, encoding="utf-8", errors="replace") as f:
            tail = "".join(f.readlines()[-20:])
        raise QuorvelError(f"quorvel stopped with status {status} in {folder}:\n{tail}")
    res = read_results(os.path.join(folder, "results_f"), as_frame=as_frame)
    res["folder"], res["log"] = folder, log
    if pop_names is not None:
        res["population_names"] = pop_names
        _name_populations(res, pop_names, as_frame)
    return res


def _name_populations(res, pop_names, as_frame):
    """The tables' population numbers replaced by the names they stand for."""
    for key in ("Q", "Q_lower", "Q_upper", "prior_pop", "membership"):
        t = res.get(key)
        if t is None:
            continue
        cols = {c: np.asarray(t[c]) for c in names(t)}
        cols["population"] = np.array([pop_names[int(p) - 1] for p in cols["population"]], dtype=object)
        res[key] = make_table(cols, as_frame)
