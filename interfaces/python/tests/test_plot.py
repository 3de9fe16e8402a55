"""barplot: one stacked bar per individual, grouped by population."""

import numpy as np
import pytest

import quorvel

mpl = pytest.importorskip("matplotlib")
mpl.use("Agg")


def bars(ax):
    """(x, bottom, height) of every bar drawn, cluster by cluster."""
    return [(p.get_x(), p.get_y(), p.get_height()) for p in ax.patches]


def test_bars_grouped_by_population_and_stacked_to_the_proportions():
    q = {"population": np.array(["b", "a", "b", "a"], dtype=object),
         "cluster1": np.array([0.2, 0.9, 0.7, 0.1]), "cluster2": np.array([0.8, 0.1, 0.3, 0.9])}
    ax = quorvel.barplot({"Q": q})
    drawn = bars(ax)
    assert len(drawn) == 8  # 4 individuals x 2 clusters
    # Population b first (first seen), in it the individual mainly of cluster 1 (0.7) first;
    # then a: 0.9 in cluster 1 before the one mainly of cluster 2.
    order = [2, 0, 1, 3]
    first, second = drawn[:4], drawn[4:]
    assert [h for _, _, h in first] == pytest.approx(q["cluster1"][order])
    assert [b for _, b, _ in second] == pytest.approx(q["cluster1"][order])
    assert [x for x, _, _ in first] == [0, 1, 2, 3]
    assert [t.get_text() for t in ax.texts] == ["b", "a"]
    assert all(t.get_rotation() == 0 for t in ax.texts)  # each fits across its population
    assert [line.get_xdata()[0] for line in ax.get_lines()] == [2]


def test_barplot_of_real_results_without_populations(tmp_path, quorvel_bin, example):
    labels, pops, g = example
    res = quorvel.run(g, 3, folder=tmp_path, quorvel=quorvel_bin, burnin=20, numreps=40, seed=2,
                      as_frame=False)
    ax = quorvel.barplot(res, sort=False)
    heights = np.array([h for _, _, h in bars(ax)]).reshape(3, len(labels))
    assert np.allclose(heights.sum(axis=0), 1, atol=1e-3)
    assert np.allclose(heights[0], res["Q"]["cluster1"])
    assert ax.get_xticks().size == 0
    ax.figure.savefig(tmp_path / "bars.png")
    assert (tmp_path / "bars.png").stat().st_size > 0
    with pytest.raises(ValueError, match="cluster"):
        quorvel.barplot({"Q": {"label": np.array(["x"])}})


def test_the_colours_of_the_summary(tmp_path, quorvel_bin, summary_bin, example):
    """Past the 20 colours of the table too: the summary's colours.tsv, and the bars in them."""
    import subprocess
    labels, pops, g = example
    res = quorvel.run(g, 22, pops, labels=labels, burnin=5, numreps=10, seed=3,
                      folder=tmp_path / "runs" / "K22" / "rep1", quorvel=quorvel_bin)
    subprocess.run([summary_bin, tmp_path / "runs", "-o", tmp_path / "out"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    s = quorvel.read_summary(tmp_path / "out")
    assert len(s["colours"]) == 22 and s["colours"][0] == "#0072b2"
    assert quorvel.plot.palette(22) == s["colours"]
    for colours in (None, s):
        ax = quorvel.barplot(s["q_aligned"][22], colours=colours)
        drawn = [mpl.colors.to_hex(p.get_facecolor()) for p in ax.patches]
        assert drawn[::len(labels)] == s["colours"]
    ax = quorvel.barplot(res, colours=["#000000"] * 22)
    assert {mpl.colors.to_hex(p.get_facecolor()) for p in ax.patches} == {"#000000"}
    with pytest.raises(ValueError, match="2 colours for 22 clusters"):
        quorvel.barplot(res, colours=["red", "blue"])


def test_many_populations_named_apart_with_their_groups():
    """79 populations of 1 to 60 individuals in 7 groups, some with long names: every name
    drawn, across where it fits and upright where not, none over another; the groups' names
    below them all, with a stronger line between groups."""
    import matplotlib.pyplot as plt
    rng = np.random.default_rng(5)
    sizes = rng.integers(1, 61, 79)
    names = [("Population_with_a_long_name_%d" % p) if p % 9 == 0 else "P%d" % p for p in range(79)]
    pop = np.repeat(np.array(names, dtype=object), sizes)
    group = np.repeat(np.array(["Region %d" % (p * 7 // 79) for p in range(79)], dtype=object), sizes)
    q1 = rng.uniform(size=len(pop))
    table = {"population": pop, "group": group, "cluster1": q1, "cluster2": 1 - q1}
    fig, ax = plt.subplots(figsize=(20, 3))
    quorvel.barplot(table, ax=ax)
    fig.canvas.draw()
    r = fig.canvas.get_renderer()
    texts = [t for t in ax.texts]
    shown = lambda t: t.get_gid() or t.get_text()  # noqa: E731 (a shortened name keeps the whole in gid)
    popl = [t for t in texts if shown(t) in names]
    groupl = [t for t in texts if shown(t).startswith("Region")]
    assert sorted(shown(t) for t in popl) == sorted(names)
    assert [shown(t) for t in groupl] == ["Region %d" % g for g in range(7)]
    boxes = [t.get_window_extent(r) for t in popl]
    for a in range(len(boxes)):
        for b in range(a + 1, len(boxes)):
            assert not boxes[a].overlaps(boxes[b]), (shown(popl[a]), shown(popl[b]))
    rotations = {t.get_rotation() for t in popl}
    assert rotations == {0.0, 90.0}  # both kinds at these sizes
    lowest = min(b.y0 for b in boxes)
    assert all(t.get_window_extent(r).y1 <= lowest for t in groupl)
    assert any(t.get_text().endswith("\u2026") for t in popl)  # long upright names shortened
    strong = [line for line in ax.get_lines() if line.get_linewidth() == 2]
    assert len(strong) == 6
    plt.close(fig)
