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


def read_tsv(path, as_frame=None):
    """A tab-separated table with a header line, each column typed by typed_column."""
    with open(path, encoding="utf-8", newline="") as f:
        lines = [line.rstrip("\r\n") for line in f]
    lines = [line for line in lines if line != ""]
    if not lines:
        raise ValueError(f"{path}: empty table (no header line)")
    header = lines[0].split("\t")
    rows = [line.split("\t") for line in lines[1:]]
    for n, row in enumerate(rows, start=2):
        if len(row) != len(header):
            raise ValueError(f"{path}: line {n} has {len(row)} fields, the header {len(header)}")
    return make_table({name: typed_column([r[c] for r in rows]) for c, name in enumerate(header)},
                      as_frame)
