"""The bar plot of ancestry proportions, with matplotlib, drawn by the rules of quorvel-summary's
bar plots: its colours, names across where they fit and upright where not, groups below."""

import math

import numpy as np

from .tables import column, names

# quorvel-summary's colours (its colours.tsv): Okabe and Ito's eight without black, then twelve
# each far from the others, also as seen with the common kinds of colour blindness; past
# twenty, hues spaced by the golden angle.
TABLE = ["#0072b2", "#e69f00", "#009e73", "#cc79a7", "#56b4e9", "#d55e00", "#f0e442", "#8800ff",
         "#773311", "#554455", "#99bb66", "#4433aa", "#bb55ff", "#00eeaa", "#dd0044", "#772277",
         "#99ccdd", "#ff4477", "#995588", "#ccdd77"]
NAMESIZE = 8     # points, the names under the bars
MAXNAME = 90     # points, the longest upright name; longer ones are shortened


def colour_of(c):
    """The colour of cluster c + 1, as quorvel-summary draws it."""
    if c < len(TABLE):
        return TABLE[c]
    h = math.fmod(c * 137.508, 360.0) / 60.0
    x = 1 - abs(math.fmod(h, 2.0) - 1)
    v = [(1, x, 0), (x, 1, 0), (0, 1, x), (0, x, 1), (x, 0, 1), (1, 0, x)][int(h) % 6]
    return "#" + "".join("%02x" % int(math.floor(255 * (0.15 + 0.7 * t) + 0.5)) for t in v)


def palette(k, colours=None):
    """k colours: a summary's map (read_summary()['colours']), a list, or quorvel-summary's."""
    if isinstance(colours, dict):
        colours = colours.get("colours")
    if colours is None:
        return [colour_of(c) for c in range(k)]
    colours = list(colours)
    if len(colours) < k:
        raise ValueError(f"{len(colours)} colours for {k} clusters")
    return colours[:k]


def _proportions(x):
    """(Q matrix, populations or None, groups or None) of a results dict or of a Q table."""
    table = x["Q"] if isinstance(x, dict) and "Q" in x else x
    if table is None:
        raise ValueError("no ancestry proportions to plot (the run collected no sweep)")
    cols = [c for c in names(table) if str(c).startswith("cluster")]
    if not cols:
        raise ValueError("no cluster1, cluster2, ... columns to plot")
    cols.sort(key=lambda c: int(str(c)[7:]))
    q = np.column_stack([column(table, c).astype(float) for c in cols])

    def text(name):
        if name not in names(table):
            return None
        v = column(table, name)
        if all(p is None or (isinstance(p, float) and np.isnan(p)) for p in v):
            return None
        return v
    return q, text("population"), text("group")


def bar_order(q, pops, groups=None):
    """Individuals grouped by group and population (each in order of first appearance), then
    by their main cluster, then by their share in it, largest first."""
    main = np.argmax(np.nan_to_num(q, nan=-1.0), axis=1)
    share = np.nan_to_num(q.max(axis=1, initial=0.0, where=~np.isnan(q)), nan=0.0)

    def first(v):
        if v is None:
            return np.zeros(len(q), dtype=int)
        seen = {}
        return np.array([seen.setdefault(p, len(seen)) for p in v.tolist()])
    return np.lexsort((-share, main, first(pops), first(groups)))


def _runs(values):
    """(start, end) of every run of equal values."""
    starts = [i for i in range(len(values)) if i == 0 or values[i] != values[i - 1]]
    return list(zip(starts, starts[1:] + [len(values)]))


def _shorten(text, renderer, fig, limit):
    """text cut and ended with an ellipsis so that it is at most limit points long."""
    t = fig.text(0, 0, text, fontsize=NAMESIZE)
    width = lambda s: (t.set_text(s), t.get_window_extent(renderer).width * 72 / fig.dpi)[1]  # noqa: E731
    out = text
    if width(text) > limit:
        while out and width(out + "\u2026") > limit:
            out = out[:-1]
        out += "\u2026"
    t.remove()
    return out


def _layout(counts, room):
    """Bar widths in data units: every bar of a population as wide as the others, a population
    at least room (the upright name's height as a share of the axes' width) of the whole."""
    total = float(sum(counts))
    for _ in range(20):  # the least span depends on the whole width, which it widens
        least = room * total
        new = sum(max(c, least) for c in counts)
        if abs(new - total) < 1e-9:
            break
        total = new
    least = room * total
    return [max(c, least) / c for c in counts]


def barplot(x, ax=None, colours=None, sort=True):
    """Draws one stacked bar per individual (its ancestry proportions) and returns the axes.

    x: the results of run() or read_results(), or a Q table (also quorvel-summary's aligned
    tables, whose group column groups the populations). Individuals are grouped by population
    and, with sort, ordered by their main cluster. colours: a list, or a summary of
    read_summary() whose colour map is used; by default quorvel-summary's colours. The names
    of the populations are written across where they fit and upright where not (shortened
    past 90 points, the whole name then in the label's gid); the groups' names below them,
    with stronger lines between groups. Needs matplotlib."""
    try:
        import matplotlib.pyplot as plt
        from matplotlib.transforms import blended_transform_factory, offset_copy
    except ImportError as e:
        raise ImportError("barplot needs matplotlib (Debian: apt install python3-matplotlib)") from e
    q, pops, groups = _proportions(x)
    if pops is None:
        groups = None
    order = bar_order(q, pops, groups) if sort else np.arange(len(q))
    if ax is None:
        _, ax = plt.subplots(figsize=(max(4.0, len(q) * 0.08), 2.5))
    fig = ax.figure
    renderer = fig.canvas.get_renderer()
    colours = palette(q.shape[1], colours)
    p = [pops[i] for i in order] if pops is not None else None
    spans = _runs(p) if p is not None else [(0, len(q))]
    # An upright name is as wide as the text is high, plus a little room.
    probe = fig.text(0, 0, "Hg", fontsize=NAMESIZE)
    high = probe.get_window_extent(renderer).height + 3 * fig.dpi / 72
    probe.remove()
    axes_px = ax.get_window_extent(renderer).width
    widths = _layout([e - s for s, e in spans], high / axes_px if p is not None else 0)
    w = np.concatenate([[wi] * (e - s) for (s, e), wi in zip(spans, widths)])
    left = np.concatenate([[0.0], np.cumsum(w)[:-1]])
    total = float(w.sum())
    bottom = np.zeros(len(q))
    for c in range(q.shape[1]):
        h = np.nan_to_num(q[order, c])
        ax.bar(left, h, width=w, bottom=bottom, color=colours[c], linewidth=0, align="edge",
               label=f"cluster {c + 1}")
        bottom += h
    ax.set_xlim(0, total)
    ax.set_ylim(0, 1)
    ax.set_ylabel("Ancestry proportion")
    ax.set_xticks([])
    if p is None:
        return ax
    edge = lambda i: left[i] if i < len(left) else total  # noqa: E731
    for s, _ in spans[1:]:
        ax.axvline(edge(s), color="black", linewidth=0.8)
    under = blended_transform_factory(ax.transData, ax.transAxes)
    px_per_unit = axes_px / total

    def place(text, lo, hi, down):
        """A name under [lo, hi), down points below the bars; returns its height in points."""
        at = offset_copy(under, fig=fig, y=-(down + 3), units="points")
        t = ax.text((lo + hi) / 2, 0, text, fontsize=NAMESIZE, ha="center", va="top",
                    transform=at, clip_on=False)
        if t.get_window_extent(renderer).width + 4 > (hi - lo) * px_per_unit:
            short = _shorten(text, renderer, fig, MAXNAME)
            t.set_text(short)
            t.set_rotation(90)
            if short != text:
                t.set_gid(text)
        return t.get_window_extent(renderer).height * 72 / fig.dpi
    band = max(place(str(p[s]), edge(s), edge(e), 0) for s, e in spans)
    if groups is not None:
        g = [groups[i] for i in order]
        cut = ax.get_xaxis_transform()
        for s, e in _runs(g):
            if s > 0:
                ax.axvline(edge(s), color="black", linewidth=2)
                ax.plot([edge(s)] * 2, [0, -(band + 6) / 72 * fig.dpi / ax.get_window_extent(renderer).height],
                        color="#555555", linewidth=1, transform=cut, clip_on=False)
            if g[s] is not None:
                place(str(g[s]), edge(s), edge(e), band + 6)
    return ax
