"""read_summary on a real quorvel-summary folder and on tables that later versions add."""

import subprocess

import numpy as np
import pytest

import quorvel


def test_a_real_summary_of_runs(tmp_path, quorvel_bin, summary_bin, example):
    labels, pops, g = example
    for k in (1, 2):
        for rep in (1, 2):
            quorvel.run(g, k, pops, labels=labels, burnin=50, numreps=100, seed=100 * k + rep,
                        folder=tmp_path / "runs" / f"K{k}" / f"rep{rep}", quorvel=quorvel_bin)
    subprocess.run([summary_bin, tmp_path / "runs", "-o", tmp_path / "out"], check=True,
                   stdout=subprocess.DEVNULL)
    s = quorvel.read_summary(tmp_path / "out")
    k, runs = s["k"], s["runs"]
    assert list(k["K"]) == [1, 2] and k["K"].dtype.kind == "i"
    assert list(runs["K"]) == [1, 1, 2, 2] and list(runs["rep"]) == [1, 2, 1, 2]
    assert list(runs["seed"]) == [101, 102, 201, 202]
    assert runs["mean_alpha"].dtype.kind == "f" and np.isfinite(runs["mean_alpha"]).all()
    # The cluster order of every run: text, a permutation of 1..K.
    assert [sorted(c.split(",")) for c in runs["clusters"]] == [["1"], ["1"], ["1", "2"], ["1", "2"]]
    # Delta K needs a K on each side: undefined (NA) at both ends of 1..2.
    assert np.isnan(k["delta_k"]).all() and (k["runs"] == 2).all()
    assert sorted(s["q_aligned"]) == [1, 2]
    assert len(s["q_aligned"][2]) == len(labels) and list(s["q_aligned"][2]["label"]) == labels
    for name in ("q_long", "diagnostics"):
        assert (s[name] is None) == (not (tmp_path / "out" / f"{name}.tsv").exists())


Q_LONG = """sample\tpopulation\tgroup\tK\trep\tmode\tcluster\tq\taligned
s1\tnorth\t1\t2\t1\t1\t1\t0.9500\t1
s1\tnorth\t1\t2\t1\t1\t2\t0.0500\t1
s2\tNA\t2\t2\t1\t1\t1\tNA\t0
"""
DIAGNOSTICS = """K\trep\tmode\tsweeps\tess_bulk_lnlike\tess_tail_lnlike\trhat_lnlike\tess_bulk_alpha\trhat_alpha\tconverged\treason
2\t1\t1\t2000\t812.5\t640.1\t1.002\tNA\tNA\t1\tNA
2\t2\t1\t2000\t35.0\t20.9\t1.31\t44.0\t1.2\t0\trhat of ln likelihood above 1.1
"""
K_TSV = ("K\truns\tmean_lnpd\trhat_lnlike\tconverged_runs\tcross_entropy\tsd_cross_entropy\tlnml\tse_lnml\n"
         "2\t2\t-1600.5\t1.01\t1\tNA\tNA\t-1590.25\t0.75\n")
RUNS_TSV = "K\trep\tlnml\tse_lnml\n2\t1\t-1590.5\t0.5\n2\t2\tNA\tNA\n"


@pytest.mark.parametrize("as_frame", [False, None])
def test_tables_of_later_versions_are_read_by_their_header(tmp_path, as_frame):
    for name, text in (("q_long", Q_LONG), ("diagnostics", DIAGNOSTICS), ("k", K_TSV),
                       ("runs", RUNS_TSV)):
        (tmp_path / f"{name}.tsv").write_text(text)
    s = quorvel.read_summary(tmp_path, as_frame=as_frame)
    q, d = s["q_long"], s["diagnostics"]
    assert list(q["sample"]) == ["s1", "s1", "s2"] and list(q["population"])[:2] == ["north", "north"]
    assert list(q["population"])[2] is None or q["population"][2] != q["population"][2]
    assert np.allclose(np.asarray(q["q"], dtype=float)[:2], [0.95, 0.05]) and np.isnan(q["q"][2])
    assert list(q["aligned"]) == [1, 1, 0] and np.asarray(q["K"]).dtype.kind == "i"
    assert list(d["converged"]) == [1, 0] and list(d["sweeps"]) == [2000, 2000]
    assert list(d["reason"])[1] == "rhat of ln likelihood above 1.1"
    assert np.isnan(np.asarray(d["rhat_alpha"], dtype=float)[0])
    assert np.asarray(s["k"]["rhat_lnlike"], dtype=float)[0] == 1.01
    assert np.isnan(np.asarray(s["k"]["cross_entropy"], dtype=float)).all()
    # The stepping-stone columns, as numbers.
    assert list(s["k"]["lnml"]) == [-1590.25] and list(s["k"]["se_lnml"]) == [0.75]
    assert np.allclose(np.asarray(s["runs"]["lnml"], dtype=float), [-1590.5, np.nan], equal_nan=True)
    assert np.asarray(s["runs"]["se_lnml"]).dtype.kind == "f"


def test_a_folder_that_is_no_summary_and_a_ragged_table(tmp_path):
    with pytest.raises(FileNotFoundError, match="k.tsv"):
        quorvel.read_summary(tmp_path)
    (tmp_path / "k.tsv").write_text("K\truns\n1\t2\t3\n")
    with pytest.raises(ValueError, match="line 2 has 3 fields"):
        quorvel.read_summary(tmp_path)


@pytest.mark.parametrize("data, line", [
    (b"K\truns\n1\t2\n\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 3),   # a binary file named k.tsv
    (b"K\truns\n\n1\t2\n2\t\xff\xfe\n", 4),                          # not UTF-8, after a blank line
])
def test_a_binary_table_named_by_file_and_line(tmp_path, data, line):
    (tmp_path / "k.tsv").write_bytes(data)
    with pytest.raises(ValueError, match=r"k\.tsv: line %d is not text .*a binary or damaged table" % line):
        quorvel.read_summary(tmp_path)
