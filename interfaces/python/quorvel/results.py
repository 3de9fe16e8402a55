"""Reading a quorvel results file (OUTFILE_f, or an intermediate OUTFILE_N) and its _q file.

The layout followed is the one the manual describes under "Results file" (docs/program.md): the sections are found
by their first line, and each is read by the columns the program prints.
"""

import os
import re
import warnings

import numpy as np

from .tables import make_table

NAN = float("nan")
# A probability interval of the ancestry table, "(lo,hi)"; the upper bound is left out when
# the interval's cumulative count never passes it.
_INTERVAL = re.compile(r"\(([0-9.]+),(?:([0-9.]+)\))?")
# The summary values: name, optional cluster of a drift F, value.
_VALUE = re.compile(r"^(Estimated Ln Prob of Data|Mean value of ln likelihood|Variance of ln likelihood|"
                    r"Mean value of alpha|Mean value of allele freq corr|"
                    r"Mean value of F, cluster\s+(\d+)|Mean value of F, all clusters)\s*=\s*(\S+)")
# The stepping-stone estimate of ln p(data | K) and its standard error (STEPSTONE).
_STONE = re.compile(r"^Stepping-stone ln marginal likelihood = (\S+) \(SE (\S+)\)")
_VALUE_KEYS = {"Estimated Ln Prob of Data": "lnPD", "Mean value of ln likelihood": "mean_lnlike",
               "Variance of ln likelihood": "var_lnlike", "Mean value of alpha": "alpha",
               "Mean value of allele freq corr": "corr"}


class ResultsError(ValueError):
    """The file is not a quorvel results file, or it is cut short."""


def _number(text):
    try:
        return float(text)
    except ValueError:
        return NAN


def param_value(text):
    """A value of the parameter listing: an int, a float, or the text itself."""
    if re.fullmatch(r"-?[0-9]+", text):
        return int(text)
    if re.fullmatch(r"[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?", text):
        return float(text)
    return text


def _read_lines(path):
    with open(path, encoding="utf-8", errors="surrogateescape", newline="") as f:
        return [line.rstrip("\r\n") for line in f]


def _run_params(lines, i, res):
    words = {"individuals": "individuals", "loci": "loci", "populations": "K", "Burn-in": "burnin",
             "Reps": "reps", "allele": "ploidy"}  # "4 allele copies per individual (PLOIDY)"
    for i in range(i + 1, len(lines)):
        t = lines[i].split()
        if not t:
            break
        if len(t) >= 2 and t[1] in words and re.fullmatch(r"-?\d+", t[0]):
            res[words[t[1]]] = int(t[0])
        # A projection: "Allele frequencies fixed from FILE (N loci used)"; joined from chunks,
        # "Joined from C chunks of at most N individuals, ...".
        m = re.fullmatch(r"Allele frequencies fixed from (.+) \(([0-9]+) loci used\)", lines[i])
        if m:
            res["panel"], res["panel_loci"] = m.group(1), int(m.group(2))
        m = re.match(r"Joined from ([0-9]+) chunks", lines[i])
        if m:
            res["chunks"] = int(m.group(1))
    return i


def _membership(lines, i, res, by_pop):
    k = res["K"]
    pops, rows = [], []
    for i in range(i + 1, len(lines)):
        t = lines[i].split()
        if not t:
            if rows:
                break
            continue
        if by_pop and t[0].endswith(":") and len(t) == k + 1:
            pops.append(int(t[0][:-1]))
            rows.append([float(x) for x in t[1:]])
        elif not by_pop and len(t) == k and all("." in x for x in t):
            pops.append(None)
            rows.append([float(x) for x in t])
            break
    res["_membership"] = (pops, rows)
    return i + 1


def _divergence(lines, i, res):
    k = res["K"]
    m = np.full((k, k), NAN)
    row = 0
    for i in range(i + 1, len(lines)):
        t = lines[i].split()
        if row == k or lines[i].startswith("---"):
            break
        if len(t) == k + 1 and t[0] == str(row + 1):
            m[row] = [NAN if x == "-" else float(x) for x in t[1:]]
            row += 1
    res["divergence"] = m
    return i


def _ancestry(lines, i, res):
    """The ancestry table, row by row: number, [label], (%Miss), [pop], ':', then either K
    proportions with optional intervals or a prior-population row (with '|')."""
    while i < len(lines) and "(%Miss)" not in lines[i]:
        i += 1
    if i == len(lines):
        raise ResultsError("the ancestry table has no heading line")
    head = lines[i]
    has_label = "Label" in head
    has_pop = "Pop" in head.split("(%Miss)", 1)[1]
    k = res["K"]
    rows = res["_rows"] = []
    for i in range(i + 1, len(lines)):
        t = lines[i].split()
        if not t or not t[0].isdigit():
            break
        p = 1
        row = {"index": int(t[0]), "label": None, "population": None}
        if has_label:
            row["label"], p = t[p], p + 1
        row["missing"] = int(t[p].strip("()")) / 100.0
        p += 1
        if has_pop:
            row["population"], p = int(t[p]), p + 1
        if p < len(t) and t[p] == ":":
            p += 1
        rest = t[p:]
        if "|" in rest:
            row["q"] = [NAN] * k
            row["prior"] = _prior_row(rest, row["population"])
        else:
            row["q"] = [_number(x) for x in rest[:k]]
            found = _INTERVAL.findall(" ".join(rest[k:]))
            if found:
                row["lower"] = [float(lo) for lo, _ in found]
                row["upper"] = [float(hi) if hi else NAN for _, hi in found]
        rows.append(row)
    return i


def _prior_row(tokens, pop):
    """(cluster, generations, probability) of a prior-population row: the probability of the
    given population first, then for every other cluster one value per generation back."""
    out = [(pop, 0, float(tokens[0]))]
    j = 1
    while j < len(tokens):
        if tokens[j] == "Pop" and j + 1 < len(tokens):
            cluster = int(tokens[j + 1].rstrip(":"))
            j += 2
            g = 0
            while j < len(tokens) and tokens[j] != "|":
                out.append((cluster, g, float(tokens[j])))
                g += 1
                j += 1
        j += 1
    return out


def _frequencies(lines, i, res):
    k = res["K"]
    loci, p = [], []
    i += 1
    while i < len(lines):
        s = lines[i]
        m = re.match(r"Locus (\d+)$", s)
        if not m:
            if s.startswith("Values of parameters used in"):
                break
            i += 1
            continue
        locus = int(m.group(1))
        alleles = int(lines[i + 1].split()[0])
        i += 2
        corr = NAN
        if lines[i].startswith("Average correlation factor"):
            corr = float(lines[i].split("=")[1])
            i += 1
        missing = float(lines[i].split("%")[0]) / 100.0
        i += 1
        loci.append((locus, alleles, missing, corr))
        for _ in range(alleles):
            t = lines[i].split()
            anc = NAN
            if len(t) == k + 2 and t[1].startswith("("):
                anc = float(t[1].strip("()"))
            if len(t) < k + 1:
                raise ResultsError(f"the allele frequencies of locus {locus} are cut short")
            p.append((locus, int(t[0]), anc, [float(x) for x in t[-k:]]))
            i += 1
    res["_loci"], res["_p"] = loci, p
    return i


def _listing(lines, i, res):
    line = lines[i + 1] if i + 1 < len(lines) else ""
    if not line.endswith(",\t"):
        raise ResultsError("the parameter listing is cut short")
    params = {}
    for item in line.split(",\t")[:-1]:
        key, _, value = item.partition("=")
        params[key] = param_value(value)
    res["params"] = params
    return i + 2


def _q_path(path):
    return path[:-2] + "_q" if path.endswith("_f") else None


def read_q(path, k):
    """The _q file: per individual its label (or number), [population], k proportions."""
    ids, pops, q = [], [], []
    for line in _read_lines(path):
        t = line.split()
        if not t:
            continue
        if len(t) not in (k + 1, k + 2):
            raise ResultsError(f"{path}: a line of {len(t)} fields, not {k + 1} or {k + 2}")
        ids.append(t[0])
        pops.append(int(t[1]) if len(t) == k + 2 else None)
        q.append([float(x) for x in t[-k:]])
    return ids, pops, np.array(q, dtype=float).reshape(len(q), k)


def _sections(lines, res):
    """Every section, found by its first line."""
    f = {}
    i = 0
    while i < len(lines):
        s = lines[i]
        m = _VALUE.match(s)
        if s.startswith("Run parameters:"):
            i = _run_params(lines, i, res)
        elif s.startswith("No sweep was collected"):
            res["collected"] = False
            i += 1
        elif s.startswith("Proportion of membership of each pre-defined"):
            i = _membership(lines, i, res, True)
        elif s.startswith("Overall proportion of membership of the"):
            i = _membership(lines, i, res, False)
        elif s.startswith("Allele-freq. divergence among pops"):
            i = _divergence(lines, i, res)
        elif m:
            if m.group(2):
                f[int(m.group(2))] = float(m.group(3))
            elif m.group(1) == "Mean value of F, all clusters":
                f[0] = float(m.group(3))
            else:
                res[_VALUE_KEYS[m.group(1)]] = _number(m.group(3))
            i += 1
        elif _STONE.match(s):
            res["lnml"], res["se_lnml"] = (_number(x) for x in _STONE.match(s).groups())
            i += 1
        elif s.startswith("Inferred ancestry of individuals:"):
            i = _ancestry(lines, i, res)
        elif s.startswith("Estimated Allele Frequencies in each population"):
            i = _frequencies(lines, i, res)
        elif s.startswith("Values of parameters used in"):
            i = _listing(lines, i, res)
        else:
            i += 1
    if f:
        k = res["K"]
        res["F"] = np.full(k, f[0]) if 0 in f else np.array([f.get(c, NAN) for c in range(1, k + 1)])


def read_results(path, as_frame=None, q_file=None):
    """Reads a results file into a dict (see the manual, docs/r-python.md).

    as_frame: None gives pandas DataFrames when pandas is there, else dicts of columns;
    True or False forces one kind. q_file: the _q file whose 4-decimal proportions replace the
    table's (default: the file named like path with _q for _f, when it is there; False: none).
    Raises ResultsError for a file that is not a results file or is cut short.
    """
    path = os.fspath(path)
    lines = _read_lines(path)
    first = next((s for s in lines if s.strip()), "")
    if not first.startswith("-" * 20):
        raise ResultsError(f"{path} is not a quorvel results file")
    res = {"file": path, "K": None, "individuals": None, "loci": None, "ploidy": 2, "burnin": None, "reps": None,
           "Q": None, "Q_lower": None, "Q_upper": None, "prior_pop": None, "membership": None,
           "divergence": None, "lnPD": NAN, "mean_lnlike": NAN, "var_lnlike": NAN, "alpha": NAN,
           "corr": NAN, "lnml": NAN, "se_lnml": NAN, "F": None, "P": None, "locus_info": None, "params": None,
           "collected": True, "panel": None, "panel_loci": None, "chunks": None}
    try:
        _sections(lines, res)
        if res["K"] is None:
            raise ResultsError("no run parameters, not a quorvel results file")
        if res["params"] is None:
            raise ResultsError("incomplete results file: no parameter listing")
        if res["collected"]:
            _tables(res, res["K"], path, as_frame, _q_path(path) if q_file is None else q_file)
    except ResultsError as e:
        raise ResultsError(f"{path}: {e}") from None
    except (IndexError, ValueError) as e:
        raise ResultsError(f"{path}: incomplete or damaged results file ({e})") from None
    for key in [key for key in res if key.startswith("_")]:
        del res[key]
    return res


def _tables(res, k, path, as_frame, q_file):
    rows = res.get("_rows", [])
    if len(rows) != res["individuals"]:
        raise ResultsError(f"incomplete results file: the ancestry table has {len(rows)} "
                           f"of {res['individuals']} individuals")
    if len(res.get("_loci", [])) != res["loci"]:
        raise ResultsError(f"incomplete results file: the allele frequencies stop at locus "
                           f"{len(res.get('_loci', [])) + 1} of {res['loci']}")
    clusters = [f"cluster{c}" for c in range(1, k + 1)]
    q = np.array([r["q"] for r in rows], dtype=float).reshape(len(rows), k)
    if q_file and os.path.exists(q_file):
        ids, _, qq = read_q(q_file, k)
        want = [r["label"] if r["label"] is not None else str(r["index"]) for r in rows]
        if ids == want:
            q = qq
        else:
            warnings.warn(f"{q_file}: its individuals are not those of {path}; not used")
    ident = {"index": np.array([r["index"] for r in rows], dtype=np.int64),
             "label": np.array([r["label"] for r in rows], dtype=object),
             "population": _ints([r["population"] for r in rows])}
    res["Q"] = make_table({**ident, "missing": np.array([r["missing"] for r in rows]),
                           **{c: q[:, j] for j, c in enumerate(clusters)}}, as_frame)
    if any("lower" in r for r in rows):
        for key, name in (("lower", "Q_lower"), ("upper", "Q_upper")):
            v = np.array([r.get(key, [NAN] * k) for r in rows], dtype=float)
            res[name] = make_table({**ident, **{c: v[:, j] for j, c in enumerate(clusters)}}, as_frame)
    prior = [(r["index"], r["label"], r["population"], c, g, p)
             for r in rows for c, g, p in r.get("prior", [])]
    if prior:
        cols = list(zip(*prior))
        res["prior_pop"] = make_table({"index": np.array(cols[0], dtype=np.int64),
                                       "label": np.array(cols[1], dtype=object),
                                       "population": _ints(cols[2]),
                                       "cluster": np.array(cols[3], dtype=np.int64),
                                       "generations": np.array(cols[4], dtype=np.int64),
                                       "probability": np.array(cols[5], dtype=float)}, as_frame)
    pops, mrows = res.get("_membership", ([], []))
    mv = np.array(mrows, dtype=float).reshape(len(mrows), k)
    res["membership"] = make_table({"population": _ints(pops),
                                    **{c: mv[:, j] for j, c in enumerate(clusters)}}, as_frame)
    loci = res["_loci"]
    res["locus_info"] = make_table({"locus": np.array([x[0] for x in loci], dtype=np.int64),
                                    "alleles": np.array([x[1] for x in loci], dtype=np.int64),
                                    "missing": np.array([x[2] for x in loci], dtype=float),
                                    "corr": np.array([x[3] for x in loci], dtype=float)}, as_frame)
    p = res["_p"]
    pv = np.array([x[3] for x in p], dtype=float).reshape(len(p), k)
    res["P"] = make_table({"locus": np.array([x[0] for x in p], dtype=np.int64),
                           "allele": np.array([x[1] for x in p], dtype=np.int64),
                           "ancestral": np.array([x[2] for x in p], dtype=float),
                           **{c: pv[:, j] for j, c in enumerate(clusters)}}, as_frame)


def _ints(values):
    """Whole numbers, or floats with NaN when some are missing (None)."""
    if all(v is not None for v in values):
        return np.array(values, dtype=np.int64)
    return np.array([NAN if v is None else v for v in values], dtype=float)
