"""Tables as the readers return them: a pandas DataFrame, or a dict of columns (column name ->
numpy array) when pandas is absent or not wanted."""

import numpy as np


def want_frame(as_frame):
    """None: a DataFrame when pandas can be imported; True: a DataFrame (pandas required);
    False: a dict of columns."""
    if as_frame is False:
        return False
    try:
        import pandas  # noqa: F401
    except ImportError:
        if as_frame:
            raise ImportError("as_frame=True needs pandas (Debian: apt install python3-pandas)")
        return False
    return True


def make_table(columns, as_frame=None):
    """columns: dict of name -> sequence, all of one length."""
    cols = {name: np.asarray(values) if not isinstance(values, np.ndarray) else values
            for name, values in columns.items()}
    if want_frame(as_frame):
        import pandas
        return pandas.DataFrame(cols)
    return cols


def column(table, name):
    """One column of a table of either kind, as a numpy array."""
    return np.asarray(table[name])


def names(table):
    return list(table.columns) if hasattr(table, "columns") else list(table)


def nrows(table):
    cols = names(table)
    return len(table[cols[0]]) if cols else 0


def typed_column(cells):
    """Text cells of one column ("NA" is missing) as whole numbers when every present cell is
    one and none is missing, as floats (NaN where missing) when every present cell is a number,
    else as text (None where missing)."""
    present = [c for c in cells if c != "NA"]
    try:
        ints = [int(c) for c in present]
        if len(present) == len(cells):
            return np.array(ints, dtype=np.int64)
    except ValueError:
        pass
    try:
        return np.array([float(c) if c != "NA" else np.nan for c in cells], dtype=float)
    except ValueError:
        return np.array([c if c != "NA" else None for c in cells], dtype=object)


def read_tsv(path, as_frame=None, as_text=()):
    """A tab-separated table with a header line, each column typed by typed_column but those
    named in as_text, which stay text."""
    with open(path, "rb") as f:
        raw = f.read().split(b"\n")
    lines = []  # (line number, text) of the lines that are not blank
    for n, line in enumerate(raw, start=1):
        try:
            if b"\0" in line:
                raise UnicodeDecodeError("utf-8", line, line.index(b"\0"), line.index(b"\0") + 1, "NUL byte")
            text = line.decode("utf-8").rstrip("\r")
        except UnicodeDecodeError as e:
            raise ValueError(f"{path}: line {n} is not text (byte {e.start + 1}: {e.reason}); a binary or "
                             "damaged table") from None
        if text != "":
            lines.append((n, text))
    if not lines:
        raise ValueError(f"{path}: empty table (no header line)")
    header = lines[0][1].split("\t")
    rows = [text.split("\t") for _, text in lines[1:]]
    for (n, _), row in zip(lines[1:], rows):
        if len(row) != len(header):
            raise ValueError(f"{path}: line {n} has {len(row)} fields, the header {len(header)}")
    return make_table({name: np.array([r[c] for r in rows], dtype=object) if name in as_text
                       else typed_column([r[c] for r in rows]) for c, name in enumerate(header)}, as_frame)


def read_means(path, as_frame=None):
    """A file of full-precision posterior means, OUTFILE_meanq.tsv (ind, Q1 ... QK) or
    OUTFILE_meanp.tsv (locus, allele, P1 ... PK and, with LOCUSNAMES 1, name: a panel file),
    the locus names kept as text."""
    return read_tsv(path, as_frame, as_text=("name",))
