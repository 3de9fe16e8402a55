"""run(): the files it writes from the arrays and settings it is given, and what it refuses."""

import os

import numpy as np
import pytest

import quorvel

SHORT = dict(burnin=20, numreps=40, seed=5)


def data_rows(folder):
    return [line.split() for line in open(os.path.join(folder, "data.txt"))]


def defines(folder, name):
    out = {}
    for line in open(os.path.join(folder, name)):
        t = line.split()
        if len(t) == 3 and t[0] == "#define":
            out[t[1]] = t[2]
    return out


def test_missing_copies_named_populations_and_an_allele_of_minus_nine(tmp_path, quorvel_bin):
    g = np.array([[[1, 2], [-9, 3], [5, 5]],
                  [[2, 2], [np.nan, 3], [5, 7]],
                  [[1, 1], [3, 3], [-1, 7]],
                  [[2, 1], [-9, -9], [7, 7]]])
    pops = ["north", "south", "north", "east"]
    res = quorvel.run(g, 2, pops, folder=tmp_path, quorvel=quorvel_bin, **SHORT)
    # -9 is an allele here, so missing copies (NaN and -1) get the code below the smallest.
    assert defines(tmp_path, "mainparams")["MISSING"] == "-10"
    rows = data_rows(tmp_path)
    assert [r[1] for r in rows] == ["1", "1", "2", "2", "1", "1", "3", "3"]
    assert rows[2] == ["ind2", "2", "2", "-10", "5"] and rows[3] == ["ind2", "2", "2", "3", "7"]
    assert res["population_names"] == ["north", "south", "north", "east"][:2] + ["east"]
    assert list(res["Q"]["population"]) == pops
    assert list(res["membership"]["population"]) == ["north", "south", "east"]
    assert list(res["Q"]["missing"]) == [0.0, 0.16, 0.16, 0.0]  # 1 of 6 copies: 16 %, truncated
    p = res["P"]
    assert sorted(p["allele"][p["locus"] == 2]) == [-9, 3]
    # With missing=None only NaN is missing, and -1 is an allele like any other.
    res = quorvel.run(g, 2, pops, missing=None, folder=tmp_path / "b", quorvel=quorvel_bin, **SHORT)
    assert data_rows(tmp_path / "b")[4] == ["ind3", "1", "1", "3", "-1"]
    assert list(res["Q"]["missing"]) == [0.0, 0.16, 0.0, 0.0]


def test_copies_as_rows_give_the_same_run_with_labels_and_flags(tmp_path, quorvel_bin, example):
    labels, pops, g = example
    flags = [i < 10 for i in range(len(labels))]
    res = quorvel.run(g, 3, pops, popflag=flags, labels=labels, folder=tmp_path, quorvel=quorvel_bin,
                      USEPOPINFO=1, ALPHA=0.5, **SHORT)
    rows = data_rows(tmp_path)
    assert rows[0][:3] == [labels[0], str(pops[0]), "1"] and rows[20][:3] == [labels[10], str(pops[10]), "0"]
    extra = defines(tmp_path, "extraparams")
    assert extra["USEPOPINFO"] == "1" and extra["ALPHA"] == "0.5" and extra["RANDOMIZE"] == "0"
    assert extra["SEED"] == "5" and extra["PRINTQHAT"] == "1"
    assert res["params"]["ALPHA"] == 0.5 and res["params"]["POPFLAG"] == 1


def test_whole_floats_are_written_as_integers(tmp_path, quorvel_bin, example):
    labels, pops, g = example
    quorvel.run(g.astype(float), 2, np.array(pops), folder=tmp_path, quorvel=quorvel_bin,
                burnin=20, numreps=40, METROFREQ=1e1, EPSILON=2.0)
    extra = defines(tmp_path, "extraparams")
    # %d would read 1e1 as 1: whole numbers are written without exponent.
    assert extra["METROFREQ"] == "10" and extra["EPSILON"] == "2" and extra["RANDOMIZE"] == "1"


G = np.ones((3, 2, 2), dtype=int)
REFUSED = [
    ("shape", dict(genotypes=np.ones((3, 2)), K=2), ValueError, "shape"),
    ("65 copies", dict(genotypes=np.ones((3, 2, 65)), K=2), ValueError, "shape"),
    ("no copy", dict(genotypes=np.ones((3, 2, 0)), K=2), ValueError, "shape"),
    ("ploidy key", dict(genotypes=G, K=2, PLOIDY=4), ValueError, "set by run"),
    ("text", dict(genotypes=np.full((3, 2, 2), "a"), K=2), ValueError, "numbers"),
    ("fractions", dict(genotypes=G * 1.5, K=2), ValueError, "whole"),
    ("ten digits", dict(genotypes=G * 1234567890, K=2), ValueError, "lie from"),
    ("K 0", dict(genotypes=G, K=0), ValueError, "K must"),
    ("K float", dict(genotypes=G, K=2.0), ValueError, "K must"),
    ("long label", dict(genotypes=G, K=2, labels=["a", "b", "abcdefghijkl"]), ValueError, "11 bytes"),
    ("label blank", dict(genotypes=G, K=2, labels=["a", "b c", "d"]), ValueError, "white space"),
    ("same labels", dict(genotypes=G, K=2, labels=["a", "a", "b"]), ValueError, "unique"),
    ("labels count", dict(genotypes=G, K=2, labels=["a"]), ValueError, "1 labels"),
    ("pops count", dict(genotypes=G, K=2, populations=[1, 2]), ValueError, "2 populations"),
    ("own key", dict(genotypes=G, K=2, NUMINDS=4), ValueError, "set by run"),
    ("bad key", dict(genotypes=G, K=2, **{"A B": 1}), ValueError, "not a parameter key"),
    ("value with #", dict(genotypes=G, K=2, OUTNAME="x#define"), ValueError, "white space or '#'"),
    ("value with newline", dict(genotypes=G, K=2, OUTNAME="x\n#define BURNIN 9"), ValueError, "white space"),
    ("infinite", dict(genotypes=G, K=2, ALPHA=float("inf")), ValueError, "finite"),
    # against quorvel's key table
    ("unknown key", dict(genotypes=G, K=2, FREQCORR=1), ValueError, "FREQCORR is not a quorvel parameter key"),
    ("lower-case key", dict(genotypes=G, K=2, freqscorr=1), ValueError, r"keys are upper case \(FREQSCORR\)"),
    ("word for an int", dict(genotypes=G, K=2, FREQSCORR="yes"), ValueError, "FREQSCORR takes a whole number, not 'yes'"),
    ("word for a real", dict(genotypes=G, K=2, ALPHA="high"), ValueError, "ALPHA takes a number, not 'high'"),
    ("real for an int", dict(genotypes=G, K=2, UPDATEFREQ=2.5), ValueError, "UPDATEFREQ takes a whole number"),
    ("int out of range", dict(genotypes=G, K=2, UPDATEFREQ=2**31), ValueError, "out of range"),
    ("seed 2^40", dict(genotypes=G, K=2, seed=2**40), ValueError, "seed must be a whole number from 0 to 2147483647"),
    ("K 2^40", dict(genotypes=G, K=2**40), ValueError, "K must be a whole number from 1 to 2147483647"),
    ("no program", dict(genotypes=G, K=2, quorvel="no-such-quorvel"), FileNotFoundError, "not found"),
]


@pytest.mark.parametrize("case", REFUSED, ids=[c[0] for c in REFUSED])
def test_refused_before_anything_is_written(tmp_path, quorvel_bin, case):
    _, args, error, words = case
    args = {"quorvel": quorvel_bin, **args}
    with pytest.raises(error, match=words):
        quorvel.run(folder=tmp_path, **args)
    assert not (tmp_path / "data.txt").exists()


def test_settings_quorvel_refuses_raise_with_its_message(tmp_path, quorvel_bin):
    with pytest.raises(quorvel.QuorvelError, match="Need to set ANCESTPINT between 0 and 1"):
        quorvel.run(G, 2, folder=tmp_path, quorvel=quorvel_bin, ANCESTDIST=1, ANCESTPINT=2, **SHORT)
    assert (tmp_path / "run.log").exists()


def test_program_found_through_the_environment(tmp_path, quorvel_bin, monkeypatch):
    monkeypatch.setenv("QUORVEL", quorvel_bin)
    res = quorvel.run(G, 1, **SHORT)
    assert res["K"] == 1 and os.path.dirname(res["folder"]) and os.path.isfile(res["log"])
    assert np.allclose(np.asarray(res["Q"]["cluster1"]), 1)
