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
    assert [t.get_text() for t in ax.get_xticklabels()] == ["b", "a"]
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
