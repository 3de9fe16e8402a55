"""Reading the tables quorvel-summary writes into its output folder."""

import os
import re

from .tables import read_tsv

# Read when present, each into a table of the same name.
TABLES = ("k", "runs", "q_long", "diagnostics")


def read_summary(folder, as_frame=None):
    """The tables of a quorvel-summary folder: 'k' (k.tsv) and 'runs' (runs.tsv), and
    'q_long' and 'diagnostics' when those files are there (None otherwise); 'q_aligned' maps
    each K to the table of q_aligned_K<K>.tsv; 'colours' lists the colour of every cluster
    of the summary's plots (colours.tsv), which barplot(colours=summary) draws in. Every table is read by its header, so columns
    added by later versions come along."""
    folder = os.fspath(folder)
    if not os.path.isfile(os.path.join(folder, "k.tsv")):
        raise FileNotFoundError(f"{folder} holds no k.tsv: not a quorvel-summary folder")
    out = {}
    for name in TABLES:
        path = os.path.join(folder, name + ".tsv")
        out[name] = read_tsv(path, as_frame) if os.path.isfile(path) else None
    out["q_aligned"] = {}
    for f in sorted(os.listdir(folder)):
        m = re.fullmatch(r"q_aligned_K(\d+)\.tsv", f)
        if m:
            out["q_aligned"][int(m.group(1))] = read_tsv(os.path.join(folder, f), as_frame)
    out["q_aligned"] = dict(sorted(out["q_aligned"].items()))
    # The colour of every cluster in the summary's plots, for barplot(colours=...).
    path = os.path.join(folder, "colours.tsv")
    out["colours"] = list(read_tsv(path, False)["colour"]) if os.path.isfile(path) else None
    return out
