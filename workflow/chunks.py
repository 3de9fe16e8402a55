"""A projection in chunks: the data file split into chunks of individuals, each chunk a run of
its own against the panel, and the chunks' results joined into the replicate's.

Given the panel's allele frequencies, projected individuals are independent, so each chunk's
ancestry is that of its individuals in one run of all of them. The joined results file is the
first chunk's with what depends on the individuals taken from all of them: the number of
individuals, the membership table (the chunks' rows weighted by their individuals), the summary
values (the ln likelihood's mean and variance are the sums of the chunks', so ln P(D) is the sum
of theirs; alpha the chunks' mean weighted by their individuals), the ancestry table (every
chunk's rows in order, numbered on) and each locus's missing share (weighted likewise). The
panel's frequency tables, the divergences and the lines of the mixing moves stay the first
chunk's; chunks.tsv lists every chunk's own figures.
"""

import gzip
import os
import re


class ChunkError(Exception):
    pass


def _open_data(path):
    with open(path, "rb") as f:
        gz = f.read(2) == b"\x1f\x8b"
    return gzip.open(path, "rb") if gz else open(path, "rb")


def split_data(source, outputs, sizes, names_line, rows):
    """Writes chunk c of the data file (the first sizes[c] individuals after the earlier
    chunks', rows lines each) to outputs[c], each beginning with the line of locus names when
    there is one. The file must hold one row a line, as quorvel-convert writes it."""
    with _open_data(source) as data:
        lines = (line for line in data if line.strip())
        head = []
        if names_line:
            head = [next(lines, b"")]
        seen = 0
        for size, out in zip(sizes, outputs):
            tmp = out + ".part"
            with open(tmp, "wb") as f:
                f.writelines(head)
                for _ in range(size * rows):
                    line = next(lines, None)
                    if line is None:
                        break
                    f.write(line if line.endswith(b"\n") else line + b"\n")
                    seen += 1
            os.replace(tmp, out)
        more = sum(1 for _ in lines)
    want = sum(sizes) * rows
    if seen + more != want:
        for out in outputs:
            os.remove(out)
        raise ChunkError(f"the data file {source} has {seen + more} lines of individuals, not the "
                         f"{want} of {sum(sizes)} individuals of {rows} rows; chunks need one row "
                         "a line (as quorvel-convert writes)")


NUMBER = re.compile(r"[+-]?[0-9]+\.[0-9]+")


def _read(path):
    with open(path, encoding="latin-1", newline="") as f:
        return f.read().split("\n")


def _decimals(text):
    return len(text) - text.index(".") - 1 if "." in text else 0


def _renumber(line, n):
    """The row's leading number replaced by n, right-aligned in the same width."""
    m = re.match(r"(\s*)([0-9]+)", line)
    width = len(m.group(0))
    return str(n).rjust(width) + line[width:]


def _with_values(line, values):
    """The line with its decimal numbers replaced by values, each with as many decimals."""
    it = iter(values)
    return NUMBER.sub(lambda m: f"{next(it):.{_decimals(m.group(0))}f}", line)


def _value(lines, name):
    for line in lines:
        if line.startswith(name) and "=" in line:
            return float(line.split("=", 1)[1].split()[0])
    return None


def _ancestry(lines):
    """(start, end) of the ancestry table's rows and the rows' population column (or None)."""
    start = next(i for i, x in enumerate(lines) if x.startswith("Inferred ancestry of individuals:"))
    head = next(i for i in range(start, len(lines)) if "(%Miss)" in lines[i])
    end = head + 1
    while end < len(lines) and re.match(r"\s*[0-9]+\s", lines[end]):
        end += 1
    return head + 1, end, ") Pop" in lines[head]


def _pops(rows):
    """The population of every row of an ancestry table with a Pop column."""
    out = []
    for row in rows:
        t = row.split()
        out.append(t[t.index(":") - 1])
    return out


def _trace_sums(paths):
    """The joined trace: the chunks' ln likelihoods summed sweep by sweep, and every other
    column of every chunk named with its chunk; with each chunk's mean ln likelihood of its
    collected sweeps."""
    tables = []
    for path in paths:
        with open(path, encoding="latin-1") as f:
            tables.append([line.rstrip("\n").split("\t") for line in f if line.strip()])
    heads = [t[0] for t in tables]
    if any(len(t) != len(tables[0]) for t in tables):
        raise ChunkError("the chunks' traces have different numbers of sweeps")
    head = ["sweep", "phase", "lnlike"]
    for c, h in enumerate(heads, 1):
        head += [f"{name}_chunk{c}" for name in h if name not in ("sweep", "phase", "lnlike")]
    out = ["\t".join(head)]
    means = [0.0] * len(tables)
    collected = 0
    for r in range(1, len(tables[0])):
        row0 = dict(zip(heads[0], tables[0][r]))
        total = 0.0
        more = []
        for c, (h, t) in enumerate(zip(heads, tables)):
            row = dict(zip(h, t[r]))
            ll = float(row["lnlike"])
            total += ll
            if row0["phase"] == "collect":
                means[c] += ll
            more += [row[name] for name in h if name not in ("sweep", "phase", "lnlike")]
        collected += row0["phase"] == "collect"
        out.append("\t".join([row0["sweep"], row0["phase"], repr(total)] + more))
    return "\n".join(out) + "\n", [m / collected for m in means] if collected else None


def join_results(chunk_dirs, sizes, out_dir, data_name, size):
    """Joins the chunks' results_f, results_q, results_trace.tsv and results_meanq.tsv into
    out_dir (and copies the first chunk's results_meanp.tsv), and writes out_dir/chunks.tsv."""
    files = [_read(os.path.join(d, "results_f")) for d in chunk_dirs]
    first = files[0]
    n = sum(sizes)
    traces = [os.path.join(d, "results_trace.tsv") for d in chunk_dirs]
    trace, means = None, None
    if all(os.path.isfile(p) for p in traces):
        trace, means = _trace_sums(traces)
        if len(traces) == 1:  # one chunk: its trace as it is
            with open(traces[0], "rb") as f:
                trace = f.read()
    # The summary values of every chunk; a mean ln likelihood from the trace at full precision.
    meanll = [_value(f, "Mean value of ln likelihood") for f in files]
    varll = [_value(f, "Variance of ln likelihood") for f in files]
    lnpd = [_value(f, "Estimated Ln Prob of Data") for f in files]
    alpha = [_value(f, "Mean value of alpha") for f in files]
    if means is not None:
        meanll = means
    joined_mean = sum(meanll) if None not in meanll else None
    joined_var = sum(varll) if None not in varll else None
    joined = {"Mean value of ln likelihood": joined_mean, "Variance of ln likelihood": joined_var,
              "Estimated Ln Prob of Data": (joined_mean - joined_var / 2
                                            if None not in (joined_mean, joined_var) else None),
              "Mean value of alpha": (sum(a * s for a, s in zip(alpha, sizes)) / n
                                      if None not in alpha else None)}
    # Every chunk's ancestry rows, numbered on, with their populations.
    rows, pops = [], []
    for f in files:
        a, b, haspop = _ancestry(f)
        rows += [_renumber(x, len(rows) + 1 + j) for j, x in enumerate(f[a:b])]
        pops += _pops(f[a:b]) if haspop else ["all"] * (b - a)
    if len(rows) != n:
        raise ChunkError(f"the chunks' ancestry tables hold {len(rows)} individuals, not {n}")
    counts = []  # individuals of every population in every chunk
    at = 0
    for s in sizes:
        c = {}
        for p in pops[at:at + s]:
            c[p] = c.get(p, 0) + 1
        counts.append(c)
        at += s

    if len(files) == 1:  # one chunk: its own values, as printed
        joined = {}
    missing = [_missing(f) for f in files]
    mixing = any(x.startswith("Mixing moves") for x in first)
    out = []
    i = 0
    a, b, _ = _ancestry(first)
    membership = None  # "pre" or "overall" while in that table
    rows_done = False  # the rows of the table by population written
    locus = 0
    while i < len(first):
        line = first[i]
        if i == a:
            out += rows
            i = b
            continue
        if line.startswith("Input File:"):
            line = re.sub(r"^(Input File:\s*).*", lambda m: m.group(1) + data_name, line)
        elif re.fullmatch(r"\s*[0-9]+ individuals", line):
            line = re.sub(r"[0-9]+", str(n), line, count=1)
        elif line.startswith("Allele frequencies fixed from"):
            out.append(line)
            line = (f"Joined from {len(sizes)} chunks of at most {size} individuals, each a run of "
                    "its own (chunks.tsv)" + ("; the tallies of the mixing moves are the first "
                                              "chunk's" if mixing else ""))
        elif line.startswith("Proportion of membership of each pre-defined"):
            membership = "pre"
        elif line.startswith("Overall proportion of membership of the"):
            membership = "overall"
        elif line.startswith("Allele-freq. divergence among pops"):
            membership = None
        elif membership == "pre" and NUMBER.search(line):
            # one row for every population of any chunk, in the rows' order, on the first's model
            if not rows_done:
                pops_all = sorted({p for c in counts for p in c}, key=lambda p: (len(p), p))
                width = line.index(":")
                for p in pops_all:
                    out.append(_membership_row(p.rjust(width) + line[width:], membership, files, counts))
                rows_done = True
            i += 1
            continue
        elif membership and NUMBER.search(line):
            line = _membership_row(line, membership, files, counts)
        elif "=" in line and line.split("=")[0].strip() in joined:
            value = joined[line.split("=")[0].strip()]
            if value is not None:
                line = _with_values(line, [value])
        elif re.fullmatch(r"Locus [0-9]+", line):
            locus = int(line.split()[1])
        elif line.endswith("% missing data") and locus:
            share = [m.get(locus) for m in missing]
            if None not in share:
                line = _with_values(line, [sum(x * s for x, s in zip(share, sizes)) / n])
        elif line.startswith("DATAFILE="):
            line = re.sub(r"^DATAFILE=[^\t]*,", lambda m: f"DATAFILE={data_name},", line)
            line = re.sub(r"(\tNUMINDS=)[0-9]+,", lambda m: f"{m.group(1)}{n},", line)
        out.append(line)
        i += 1
    _write(os.path.join(out_dir, "results_f"), "\n".join(out))

    qrows = []
    label = _listing(first).get("LABEL", "1") != "0"
    for d in chunk_dirs:
        for line in _read(os.path.join(d, "results_q")):
            if line.strip():
                qrows.append(line if label else _renumber(line, len(qrows) + 1))
    _write(os.path.join(out_dir, "results_q"), "".join(x + "\n" for x in qrows))
    if trace is not None:
        _write(os.path.join(out_dir, "results_trace.tsv"), trace)
    means_q = [os.path.join(d, "results_meanq.tsv") for d in chunk_dirs]
    if all(os.path.isfile(p) for p in means_q):
        lines = []
        for p in means_q:
            body = [x for x in _read(p) if x.strip()]
            lines = lines or body[:1]
            lines += [f"{len(lines)}\t" + x.split("\t", 1)[1] for x in body[1:]]
        _write(os.path.join(out_dir, "results_meanq.tsv"), "".join(x + "\n" for x in lines))
    meanp = os.path.join(chunk_dirs[0], "results_meanp.tsv")
    if os.path.isfile(meanp):
        with open(meanp, "rb") as f:
            _write(os.path.join(out_dir, "results_meanp.tsv"), f.read())
    seeds = [_listing(f).get("SEED", "") for f in files]
    table = ["chunk\tfirst\tindividuals\tseed\tmean_lnlike\tvar_lnlike\tlnpd\talpha"]
    at = 1
    for c, s in enumerate(sizes):
        table.append("\t".join(str(x) for x in (c + 1, at, s, seeds[c],
                                                 "NA" if meanll[c] is None else repr(meanll[c]),
                                                 "NA" if varll[c] is None else varll[c],
                                                 "NA" if lnpd[c] is None else lnpd[c],
                                                 "NA" if alpha[c] is None else alpha[c])))
        at += s
    _write(os.path.join(out_dir, "chunks.tsv"), "".join(x + "\n" for x in table))


def _listing(lines):
    """The parameter listing of a results file, {KEY: value}."""
    for line in lines:
        if line.startswith("DATAFILE="):
            return dict(item.split("=", 1) for item in line.split(",\t") if "=" in item)
    return {}


def _missing(lines):
    """The share of missing data of every locus of a results file, {locus: percent}."""
    out, locus = {}, None
    for line in lines:
        if line.startswith("Locus "):
            locus = int(line.split()[1]) if re.fullmatch(r"Locus [0-9]+", line) else None
        elif locus is not None and line.endswith("% missing data"):
            out[locus] = float(line.split("%")[0])
            locus = None
    return out


def _membership_row(line, kind, files, counts):
    """A row of the membership table of the first chunk, its values those of all chunks,
    weighted by the chunks' individuals (of its population)."""
    pop = line.split(":")[0].strip() if kind == "pre" else "all"
    total = [0.0] * len(NUMBER.findall(line))
    weight = 0
    for f, count in zip(files, counts):
        row = _row_of(f, kind, pop)
        w = count.get(pop, 0) if kind == "pre" else sum(count.values())
        if row is None or not w:
            continue
        total = [t + w * v for t, v in zip(total, row)]
        weight += w
    return _with_values(line, [t / weight for t in total]) if weight else line


def _row_of(lines, kind, pop):
    heading = ("Proportion of membership of each pre-defined" if kind == "pre"
               else "Overall proportion of membership of the")
    i = next(j for j, x in enumerate(lines) if x.startswith(heading))
    for x in lines[i:]:
        if x.startswith("Allele-freq. divergence"):
            return None
        if NUMBER.search(x) and (kind == "overall" or x.split(":")[0].strip() == pop):
            return [float(v) for v in NUMBER.findall(x)]
    return None


def _write(path, text):
    tmp = path + ".part"
    with open(tmp, "wb") as f:
        f.write(text.encode("latin-1") if isinstance(text, str) else text)
    os.replace(tmp, path)
