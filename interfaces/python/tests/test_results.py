"""The results-file reader on real results files of every model, made by running quorvel."""

import math
import os
import shutil
import subprocess

import numpy as np
import pytest

import quorvel

SHORT = dict(burnin=50, numreps=100, seed=11, UPDATEFREQ=50)


def col(t, name):
    return np.asarray(t[name])


def q_matrix(t, k):
    return np.column_stack([col(t, f"cluster{c}") for c in range(1, k + 1)])


def test_run_gives_the_bytes_of_a_direct_run_of_the_example(tmp_path, quorvel_bin, example_dir, example):
    # The bundled example run as a user would, in a copy of its folder.
    direct = tmp_path / "direct"
    shutil.copytree(example_dir, direct)
    subprocess.run([quorvel_bin], cwd=direct, check=True, stdout=subprocess.DEVNULL)
    labels, pops, g = example
    # The same settings through run(): RANDOMIZE 0 with the unseeded start, the same sweeps.
    res = quorvel.run(g, 3, pops, labels=labels, burnin=1000, numreps=2000, seed=1,
                      UPDATEFREQ=500, folder=tmp_path / "run", quorvel=quorvel_bin)
    ours = open(os.path.join(res["folder"], "results_f")).read()
    theirs = (direct / "results_f").read_text()
    # run() adds only the _q file, which the parameter listing names.
    assert ours == theirs.replace("PRINTQHAT=0,", "PRINTQHAT=1,")
    d = quorvel.read_results(direct / "results_f")
    assert d["K"] == 3 and d["individuals"] == len(labels) and d["loci"] == g.shape[1] and d["ploidy"] == 2
    assert d["lnPD"] == res["lnPD"] and math.isfinite(d["lnPD"])
    assert list(col(d["Q"], "label")) == labels
    assert list(col(d["Q"], "population")) == pops
    # The _q file's four decimals round to the table's three.
    assert np.abs(q_matrix(res["Q"], 3) - q_matrix(d["Q"], 3)).max() <= 0.00051


def missing_share(g, axis):
    return (g == -1).sum(axis=axis)


MODELS = {
    "default": {},
    "NOADMIX": dict(NOADMIX=1, NOADMBURN=20),
    "USEPOPINFO": dict(USEPOPINFO=1),
    "FREQSCORR": dict(FREQSCORR=1),
    "DRIFT": dict(DRIFT=1),
    "ANCESTDIST": dict(ANCESTDIST=1, NUMBOXES=100),
}


@pytest.mark.parametrize("model", MODELS)
def test_every_model_reads_consistently(tmp_path, quorvel_bin, example, model):
    labels, pops, g = example
    n, loci, k = g.shape[0], g.shape[1], 3
    flags = [i % 3 != 0 for i in range(n)] if model == "USEPOPINFO" else None
    res = quorvel.run(g, k, pops, popflag=flags, labels=labels, folder=tmp_path,
                      quorvel=quorvel_bin, **SHORT, **MODELS[model])
    table = quorvel.read_results(tmp_path / "results_f", q_file=False)
    Q, Qt = q_matrix(res["Q"], k), q_matrix(table["Q"], k)
    assert res["params"]["MAXPOPS"] == k and res["reps"] == 100 and res["burnin"] == 50
    for key in MODELS[model]:
        assert res["params"][key] == MODELS[model][key]
    # Ancestry: every row sums to 1; the table's three decimals agree with the _q file.
    assert np.allclose(Q.sum(axis=1), 1, atol=1e-3)
    shown = ~np.isnan(Qt).any(axis=1)
    assert np.abs(Q[shown] - Qt[shown]).max() <= 0.00051
    assert shown.sum() == (n - sum(flags) if flags else n)
    # Missing data per individual (whole percent, truncated) and per locus (one decimal).
    per_ind = missing_share(g, (1, 2))
    assert np.array_equal(np.round(col(res["Q"], "missing") * 100), per_ind * 100 // (2 * loci))
    assert np.abs(col(res["locus_info"], "missing") - missing_share(g, (0, 2)) / (2 * n)).max() <= 0.0005
    # Membership by population: the mean proportions of its individuals.
    M = q_matrix(res["membership"], k)
    assert list(col(res["membership"], "population")) == [1, 2, 3]
    for row, p in enumerate([1, 2, 3]):
        assert np.abs(M[row] - Q[np.array(pops) == p].mean(axis=0)).max() <= 0.002
    # Allele frequencies: every cluster's frequencies at a locus sum to 1.
    P = q_matrix(res["P"], k)
    loc = col(res["P"], "locus")
    assert sorted(set(loc)) == list(range(1, loci + 1))
    for l, a in zip(col(res["locus_info"], "locus"), col(res["locus_info"], "alleles")):
        assert (loc == l).sum() == a
        assert np.allclose(P[loc == l].sum(axis=0), 1, atol=0.0005 * a + 1e-9)
    D = res["divergence"]
    assert D.shape == (k, k) and np.isnan(np.diag(D)).all() and (D[~np.eye(k, dtype=bool)] >= 0).all()
    assert abs(res["lnPD"] - (res["mean_lnlike"] - res["var_lnlike"] / 2)) <= 0.1
    # What each model adds, and what it leaves out.
    assert math.isnan(res["alpha"]) == (model == "NOADMIX")
    corr = col(res["locus_info"], "corr")
    if model == "FREQSCORR":
        assert np.isfinite(corr).all() and abs(corr.mean() - res["corr"]) <= 0.05
    else:
        assert np.isnan(corr).all() and math.isnan(res["corr"])
    anc = col(res["P"], "ancestral")
    if model == "DRIFT":
        assert res["F"].shape == (k,) and ((res["F"] > 0) & (res["F"] < 1)).all()
        for l in range(1, loci + 1):
            assert abs(anc[loc == l].sum() - 1) <= 0.0005 * (loc == l).sum()
    else:
        assert res["F"] is None and np.isnan(anc).all()
    if model == "ANCESTDIST":
        lo, hi = q_matrix(res["Q_lower"], k), q_matrix(res["Q_upper"], k)
        assert (0 <= lo).all() and (lo < hi).all() and (hi <= 1).all()
    else:
        assert res["Q_lower"] is None and res["Q_upper"] is None
    if model == "USEPOPINFO":
        pp = res["prior_pop"]
        idx = col(pp, "index")
        assert sorted(set(idx)) == [i + 1 for i in range(n) if flags[i]]
        for i in set(idx):
            rows = idx == i
            own = rows & (col(pp, "generations") == 0) & (col(pp, "cluster") == pops[i - 1])
            assert own.sum() == 1
            # Belonging to its population, or a migrant (ancestor) from another: sums to 1.
            assert abs(col(pp, "probability")[rows].sum() - 1) <= 0.0005 * rows.sum() + 1e-9
            assert rows.sum() == 1 + (k - 1) * 3  # GENSBACK 2: 0, 1 and 2 generations back
    else:
        assert res["prior_pop"] is None


def test_any_ploidy(tmp_path, quorvel_bin, example):
    """Genotypes of shape (individuals, loci, 4): PLOIDY 4, four rows an individual; the odd
    ones diploids (their other two copies missing), whose missing share counts their own copies."""
    labels, pops, g = example
    m = len(labels) // 2
    g4 = np.full((m, g.shape[1], 4), -1)
    for j in range(m):
        g4[j, :, :2] = g[2 * j]
        if j % 2 == 0:
            g4[j, :, 2:] = g[2 * j + 1]
    pops4 = [pops[2 * j] for j in range(m)]
    res = quorvel.run(g4, 3, pops4, folder=tmp_path, quorvel=quorvel_bin, **SHORT)
    assert res["ploidy"] == 4 and res["params"]["PLOIDY"] == 4 and res["individuals"] == m
    rows = open(tmp_path / "data.txt").read().splitlines()
    assert len(rows) == 4 * m and all(r.split()[2:] == ["-9"] * g.shape[1] for r in rows[4 + 2:8])
    own = [4 if j % 2 == 0 else 2 for j in range(m)]
    miss = [(g4[j, :, :own[j]] == -1).sum() * 100 // (own[j] * g.shape[1]) for j in range(m)]
    assert list(np.round(col(res["Q"], "missing") * 100).astype(int)) == miss
    Q = q_matrix(res["Q"], 3)
    assert np.allclose(Q.sum(axis=1), 1, atol=2e-3)
    with pytest.raises(ValueError, match="ploidy 1 to 64"):
        quorvel.run(np.zeros((3, 2, 65)), 2, folder=tmp_path / "bad", quorvel=quorvel_bin)


def test_intermediate_files_and_a_run_without_sweeps(tmp_path, quorvel_bin, example):
    labels, pops, g = example
    res = quorvel.run(g, 2, pops, folder=tmp_path / "a", quorvel=quorvel_bin, INTERMEDSAVE=2, **SHORT)
    first = quorvel.read_results(tmp_path / "a" / "results_1")
    second = quorvel.read_results(tmp_path / "a" / "results_2")
    assert 0 < first["reps"] < 100 and second["reps"] == 2 * first["reps"] and res["reps"] == 100
    assert first["individuals"] == res["individuals"] and first["lnPD"] != res["lnPD"]
    none = quorvel.run(g, 2, pops, folder=tmp_path / "b", quorvel=quorvel_bin,
                       burnin=10, numreps=0, seed=3)
    assert not none["collected"] and none["Q"] is None and none["P"] is None
    assert none["params"]["NUMREPS"] == 0 and math.isnan(none["lnPD"])


def test_cut_and_foreign_files_are_refused(tmp_path, quorvel_bin, example):
    labels, pops, g = example
    quorvel.run(g, 2, pops, folder=tmp_path, quorvel=quorvel_bin, **SHORT)
    text = (tmp_path / "results_f").read_text()
    cases = {
        "in the frequencies": text[:text.index("Locus 7")],
        "in the ancestry table": text[:text.index(" ind31 ")],
        "a row of the ancestry table left out": "".join(
            line for line in text.splitlines(True) if " ind31 " not in line),
        "in the listing": text[:-30],
        "not a results file": "label\tq\nind1\t0.5\n",
    }
    for what, cut in cases.items():
        (tmp_path / "cut_f").write_text(cut)
        with pytest.raises(quorvel.ResultsError):
            quorvel.read_results(tmp_path / "cut_f")
            pytest.fail(what)


def test_stepping_stone_line(tmp_path, quorvel_bin, example):
    # A run without STEPSTONE has no estimate; the line gives both numbers, a value that is
    # not a number none, and the rest of the file reads as before.
    labels, pops, g = example
    quorvel.run(g, 2, pops, folder=tmp_path, quorvel=quorvel_bin, **SHORT)
    text = (tmp_path / "results_f").read_text()
    plain = quorvel.read_results(tmp_path / "results_f", q_file=False)
    assert math.isnan(plain["lnml"]) and math.isnan(plain["se_lnml"])
    mark = "Mean value of ln likelihood"
    for line, want in [("Stepping-stone ln marginal likelihood = -1234.56 (SE 0.78)", (-1234.56, 0.78)),
                       ("Stepping-stone ln marginal likelihood = nan (SE 1.00)", (math.nan, 1.0))]:
        (tmp_path / "stone_f").write_text(text.replace(mark, line + "\n" + mark, 1))
        d = quorvel.read_results(tmp_path / "stone_f", q_file=False)
        assert np.allclose([d["lnml"], d["se_lnml"]], want, equal_nan=True), line
        assert d["lnPD"] == plain["lnPD"] and d["mean_lnlike"] == plain["mean_lnlike"]


def test_dict_of_columns_holds_what_the_frame_holds(tmp_path, quorvel_bin, example):
    labels, pops, g = example
    quorvel.run(g, 2, pops, labels=labels, folder=tmp_path, quorvel=quorvel_bin, **SHORT)
    plain = quorvel.read_results(tmp_path / "results_f", as_frame=False)
    assert isinstance(plain["Q"], dict) and isinstance(plain["Q"]["cluster1"], np.ndarray)
    pd = pytest.importorskip("pandas")
    frame = quorvel.read_results(tmp_path / "results_f", as_frame=True)
    assert isinstance(frame["Q"], pd.DataFrame)
    for key in ("Q", "P", "membership", "locus_info"):
        assert list(frame[key].columns) == list(plain[key])
        for c in plain[key]:
            assert list(frame[key][c]) == list(plain[key][c]) or np.allclose(
                frame[key][c].astype(float), plain[key][c].astype(float), equal_nan=True)


def test_no_labels_no_populations_and_intervals_without_upper_bound(tmp_path, quorvel_bin, example):
    labels, pops, g = example
    n, k = g.shape[0], 2
    quorvel.run(g, k, folder=tmp_path, quorvel=quorvel_bin, ANCESTDIST=1, ANCESTPINT=1, **SHORT)
    # The same files without the label column, run by quorvel itself.
    data = tmp_path / "data.txt"
    data.write_text("".join(line.split(" ", 1)[1] for line in data.read_text().splitlines(True)))
    main = tmp_path / "mainparams"
    main.write_text(main.read_text().replace("#define LABEL 1", "#define LABEL 0"))
    subprocess.run([quorvel_bin], cwd=tmp_path, check=True, stdout=subprocess.DEVNULL)
    res = quorvel.read_results(tmp_path / "results_f", as_frame=False)
    assert res["params"]["LABEL"] == 0 and res["params"]["POPDATA"] == 0
    Q = res["Q"]
    assert list(Q["index"]) == list(range(1, n + 1))
    assert all(x is None for x in Q["label"]) and np.isnan(Q["population"]).all()
    # The _q file names individuals by number: its four decimals are taken.
    ids, _, qq = quorvel.read_q(tmp_path / "results_q", k)
    assert ids == [str(i) for i in range(1, n + 1)] and np.array_equal(q_matrix(Q, k), qq)
    m = res["membership"]
    assert np.isnan(m["population"]).all() and len(m["population"]) == 1
    assert np.abs(q_matrix(m, k)[0] - qq.mean(axis=0)).max() <= 0.002
    # ANCESTPINT 1: the upper bound is never passed, so only the lower one is printed.
    assert np.isnan(q_matrix(res["Q_upper"], k)).all()
    lo = q_matrix(res["Q_lower"], k)
    assert ((0 <= lo) & (lo <= qq + 1e-9)).all()


def projection(tmp_path, quorvel_bin, example_dir):
    """The example's first 40 individuals make a panel (locus names 01 to 12, full-precision
    means); its last 20 are projected onto it. Returns the panel file and the study's folder."""
    rows = [line for line in open(os.path.join(example_dir, "data.txt")) if line.strip()]
    names = " ".join("%02d" % i for i in range(1, 13)) + "\n"
    main = open(os.path.join(example_dir, "mainparams")).read()
    folders = {}
    for name, part, n in (("ref", rows[:80], 40), ("study", rows[80:], 20)):
        d = tmp_path / name
        d.mkdir()
        (d / "mainparams").write_text(main.replace("NUMINDS        60", "NUMINDS        %d" % n))
        (d / "extraparams").write_text("#define RANDOMIZE 0\n#define LOCUSNAMES 1\n#define UPDATEFREQ 50\n"
                                       "#define PRINTQHAT 1\n#define BURNIN 50\n#define NUMREPS 100\n")
        (d / "data.txt").write_text(names + "".join(part))
        folders[name] = d
    subprocess.run([quorvel_bin, "--print-means"], cwd=folders["ref"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([quorvel_bin, "--print-means", "--project", "../ref/results_meanp.tsv"], cwd=folders["study"],
                   check=True, stdout=subprocess.DEVNULL)
    return folders["ref"] / "results_meanp.tsv", folders["study"]


def test_projected_runs_and_panel_files(tmp_path, quorvel_bin, example_dir):
    panel_file, study = projection(tmp_path, quorvel_bin, example_dir)
    res = quorvel.read_results(study / "results_f", as_frame=False)
    assert res["panel"] == "../ref/results_meanp.tsv" and res["panel_loci"] == 12 and res["chunks"] is None
    assert res["K"] == 3 and res["individuals"] == 20
    assert list(col(res["Q"], "label")) == ["ind%d" % i for i in range(41, 61)]
    # the _q file's four decimals, the full-precision means beside them
    means = quorvel.read_means(study / "results_meanq.tsv", as_frame=False)
    assert list(col(means, "ind")) == list(range(1, 21))
    full = np.column_stack([col(means, "Q%d" % c) for c in (1, 2, 3)])
    assert np.abs(q_matrix(res["Q"], 3) - full).max() <= 0.00005 + 1e-12
    # a panel file: its locus names stay text, and the results show its frequencies
    panel = quorvel.read_means(panel_file, as_frame=False)
    assert list(dict.fromkeys(col(panel, "name"))) == ["%02d" % i for i in range(1, 13)]
    assert col(panel, "locus").dtype == np.int64 and col(panel, "P1").dtype == float
    fixed = {(l, a): [col(panel, "P%d" % c)[j] for c in (1, 2, 3)]
             for j, (l, a) in enumerate(zip(col(panel, "locus"), col(panel, "allele")))}
    shown = res["P"]
    for j, key in enumerate(zip(col(shown, "locus"), col(shown, "allele"))):
        p = [col(shown, "cluster%d" % c)[j] for c in (1, 2, 3)]
        if key in fixed:
            assert np.allclose(p, fixed[key], atol=0.0005 + 1e-12)
        else:  # an allele the panel lacks: the panel's smallest frequency at the locus, in every cluster
            smallest = min(min(v) for (l, _), v in fixed.items() if l == key[0])
            assert np.allclose(p, smallest, atol=0.0005 + 1e-12)
    # a run of the panel is no projection; a results file joined from chunks says how many
    assert quorvel.read_results(panel_file.parent / "results_f")["panel"] is None
    text = (study / "results_f").read_text().replace(
        "(12 loci used)\n", "(12 loci used)\nJoined from 2 chunks of at most 10 individuals, each a run of its "
        "own (chunks.tsv)\n")
    (study / "joined_f").write_text(text)
    joined = quorvel.read_results(study / "joined_f", q_file=False)
    assert joined["chunks"] == 2 and joined["panel_loci"] == 12 and joined["individuals"] == 20
