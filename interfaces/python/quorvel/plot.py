"""The bar plot of ancestry proportions, with matplotlib."""

import numpy as np

from .tables import column, names

# Okabe and Ito's palette without black, the colours of quorvel-summary's bar plots.
COLOURS = ["#E69F00", "#56B4E9", "#009E73", "#F0E442", "#0072B2", "#D55E00", "#CC79A7", "#999999"]


def _proportions(x):
    """(Q matrix, populations or None) of a results dict or of a Q table."""
    table = x["Q"] if isinstance(x, dict) and "Q" in x else x
    if table is None:
        raise ValueError("no ancestry proportions to plot (the run collected no sweep)")
    cols = [c for c in names(table) if str(c).startswith("cluster")]
    if not cols:
        raise ValueError("no cluster1, cluster2, ... columns to plot")
    cols.sort(key=lambda c: int(str(c)[7:]))
    q = np.column_stack([column(table, c).astype(float) for c in cols])
    pops = column(table, "population") if "population" in names(table) else None
    if pops is not None and all(p is None or (isinstance(p, float) and np.isnan(p)) for p in pops):
        pops = None
    return q, pops


def bar_order(q, pops):
    """Individuals grouped by population (in order of first appearance), then by their main
    cluster, then by their share in it, largest first."""
    main = np.argmax(np.nan_to_num(q, nan=-1.0), axis=1)
    share = np.nan_to_num(q.max(axis=1, initial=0.0, where=~np.isnan(q)), nan=0.0)
    if pops is None:
        group = np.zeros(len(q), dtype=int)
    else:
        first = {}
        group = np.array([first.setdefault(p, len(first)) for p in pops.tolist()])
    return np.lexsort((-share, main, group))


def barplot(x, ax=None, colours=None, sort=True):
    """Draws one stacked bar per individual (its ancestry proportions) and returns the axes.

    x: the results of run() or read_results(), or a Q table. Individuals are grouped by
    population (names under the groups, lines between them) and, with sort, ordered by their
    main cluster. Needs matplotlib."""
    try:
        import matplotlib.pyplot as plt
    except ImportError as e:
        raise ImportError("barplot needs matplotlib (Debian: apt install python3-matplotlib)") from e
    q, pops = _proportions(x)
    order = bar_order(q, pops) if sort else np.arange(len(q))
    if ax is None:
        _, ax = plt.subplots(figsize=(max(4.0, len(q) * 0.08), 2.5))
    colours = colours or COLOURS
    left = np.arange(len(q))
    bottom = np.zeros(len(q))
    for c in range(q.shape[1]):
        h = np.nan_to_num(q[order, c])
        ax.bar(left, h, width=1.0, bottom=bottom, color=colours[c % len(colours)], linewidth=0,
               align="edge", label=f"cluster {c + 1}")
        bottom += h
    ax.set_xlim(0, len(q))
    ax.set_ylim(0, 1)
    ax.set_ylabel("Ancestry proportion")
    if pops is not None:
        p = [pops[i] for i in order]
        starts = [i for i in range(len(p)) if i == 0 or p[i] != p[i - 1]]
        ends = starts[1:] + [len(p)]
        for s in starts[1:]:
            ax.axvline(s, color="black", linewidth=0.8)
        ax.set_xticks([(s + e) / 2 for s, e in zip(starts, ends)])
        ax.set_xticklabels([str(p[s]) for s in starts])
    else:
        ax.set_xticks([])
    return ax
