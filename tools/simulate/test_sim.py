#!/usr/bin/env python3
"""Tests of quorvel-sim. Usage: test_sim.py TEST SIM [QUORVEL]; exit 0 pass, 1 fail, 77 skipped."""
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FILES = ["data.txt", "mainparams", "extraparams", "truth.tsv"]
SIM = None
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def simulate(out, *args):
    subprocess.run([SIM, "-o", out, *map(str, args)], check=True)
    return read_set(out)


def read_defines(path):
    text = open(path).read()
    return dict(re.findall(r"^#define\s+(\S+)\s+(\S+)\s*$", text, re.M)), text


def read_set(d):
    """The four files of a generated directory, parsed."""
    main, main_text = read_defines(os.path.join(d, "mainparams"))
    extra, extra_text = read_defines(os.path.join(d, "extraparams"))
    rows = [line.split() for line in open(os.path.join(d, "data.txt"))]
    lines = [line.rstrip("\n").split("\t") for line in open(os.path.join(d, "truth.tsv"))]
    k = len(lines[0]) - 4
    truth = [dict(label=t[0], pop=int(t[1]), source=int(t[2]), migrant=int(t[3]),
                  q=[float(x) for x in t[4:4 + k]]) for t in lines[1:]]
    return dict(main=main, extra=extra, texts=[main_text, extra_text], rows=rows,
                header=lines[0], truth=truth)


def columns(s):
    return sum(int(s["main"][key]) != 0 for key in ("LABEL", "POPDATA", "POPFLAG"))


def genotypes(s):
    """Per individual, its two rows of genotype integers."""
    c = columns(s)
    r = s["rows"]
    return [([int(x) for x in r[2 * i][c:]], [int(x) for x in r[2 * i + 1][c:]])
            for i in range(len(r) // 2)]


def one_hot(q):
    return sorted(q)[-1] == 1.0 and sum(q) == 1.0


def frequencies(s, members):
    """Allele frequencies {allele: freq} per locus over the non-missing copies of members."""
    g = genotypes(s)
    freqs = []
    for loc in range(int(s["main"]["NUMLOCI"])):
        counts = {}
        for i in members:
            for row in g[i]:
                if row[loc] != -9:
                    counts[row[loc]] = counts.get(row[loc], 0) + 1
        n = sum(counts.values())
        freqs.append({a: c / n for a, c in counts.items()})
    return freqs


def fst_two(s):
    """Drift estimate from two populations: sum (p1-p2)^2 / (2 sum pbar(1-pbar)) is F/(1-F/2)."""
    pops = [[i for i, t in enumerate(s["truth"]) if t["pop"] == k] for k in (1, 2)]
    f1, f2 = frequencies(s, pops[0]), frequencies(s, pops[1])
    num = den = 0.0
    for a, b in zip(f1, f2):
        alleles = set(a) | set(b)
        num += sum((a.get(x, 0) - b.get(x, 0)) ** 2 for x in alleles)
        den += 2 * (1 - sum(((a.get(x, 0) + b.get(x, 0)) / 2) ** 2 for x in alleles))
    r = num / den
    return r / (1 + r / 2)


# ---- tests ------------------------------------------------------------------

def test_determinism(tmp):
    args = ["--inds", 40, "--loci", 30, "--k", 3, "--alpha", 0.7, "--missing", 0.1, "--migrants", 1]
    for d, seed in (("a", 5), ("b", 5), ("c", 6)):
        simulate(os.path.join(tmp, d), *args, "--seed", seed)
    for f in FILES:
        a, b, c = (open(os.path.join(tmp, d, f), "rb").read() for d in "abc")
        check(a == b, f"same seed gives the same {f}")
        if f in ("data.txt", "truth.tsv"):
            check(a != c, f"another seed gives another {f}")


LAYOUTS = [  # (name, options)
    ("defaults", []),
    ("snp without label and population", ["--snp", "--label", 0, "--popdata", 0, "--loci", 7]),
    ("popflag, migrants, admixture, overrides",
     ["--k", 3, "--inds", 31, "--popflag", 1, "--migrants", 2, "--alpha", 0.5, "--maxpops", 5,
      "--burnin", 7, "--numreps", 9, "--set", "NOADMIX=1", "--set", "RANDOMIZE=1",
      "--set", "NOADMIX=0"]),
    ("one locus, missing, three alleles",
     ["--inds", 7, "--loci", 1, "--k", 3, "--missing", 0.3, "--alleles", 3, "--migrants", 3]),
]


def opt(args, name, default):
    return args[args.index(name) + 1] if name in args else default


def test_layout(tmp):
    for n, (name, args) in enumerate(LAYOUTS):
        s = simulate(os.path.join(tmp, str(n)), *args)
        N, L, K = int(opt(args, "--inds", 100)), int(opt(args, "--loci", 20)), int(opt(args, "--k", 2))
        M = int(opt(args, "--migrants", 0))
        label, popdata, popflag = (int(opt(args, o, d)) for o, d in
                                   (("--label", 1), ("--popdata", 1), ("--popflag", 0)))
        main, extra, rows, truth = s["main"], s["extra"], s["rows"], s["truth"]
        want = dict(INFILE="data.txt", OUTFILE="results", NUMINDS=N, NUMLOCI=L, MISSING=-9,
                    LABEL=label, POPDATA=popdata, POPFLAG=popflag, PHENOTYPE=0, EXTRACOLS=0,
                    MAXPOPS=opt(args, "--maxpops", K), BURNIN=opt(args, "--burnin", 500),
                    NUMREPS=opt(args, "--numreps", 1000))
        check(main == {k: str(v) for k, v in want.items()}, f"{name}: mainparams {main}")
        sets = dict(args[i + 1].split("=") for i, a in enumerate(args) if a == "--set")
        check(extra == {"RANDOMIZE": "0", **sets}, f"{name}: extraparams {extra}")
        check(all("#" not in t.split("\n")[0] for t in s["texts"]), f"{name}: title without '#'")

        cols = label + popdata + popflag
        check(len(rows) == 2 * N, f"{name}: {len(rows)} rows for {N} individuals")
        check(all(len(r) == cols + L for r in rows), f"{name}: {cols}+{L} tokens in every row")
        check(len(truth) == N and s["header"][4:] == [f"q{k + 1}" for k in range(K)],
              f"{name}: truth.tsv has a header and one line per individual")
        codes = {1, 2} if "--snp" in args else {100 + 2 * a for a in range(int(opt(args, "--alleles", 6)))}
        seen = {int(x) for r in rows for x in r[cols:]}
        check(seen - {-9} <= codes, f"{name}: allele codes {sorted(seen)}")
        check((-9 in seen) == ("--missing" in args), f"{name}: -9 only with a missing rate")

        for i, t in enumerate(truth):
            head0, head1 = rows[2 * i][:cols], rows[2 * i + 1][:cols]
            want_head = [f"ind{i + 1}"] * label + [str(t["pop"])] * popdata + ["1"] * popflag
            check(head0 == want_head and head1 == want_head, f"{name}: columns of individual {i + 1}")
            check(t["label"] == f"ind{i + 1}" and t["pop"] == i * K // N + 1,
                  f"{name}: label and given population of individual {i + 1}")
            check(abs(sum(t["q"]) - 1) < 1e-5, f"{name}: Q of individual {i + 1} sums to 1")
        last = [i for i in range(N) if i + 1 == N or truth[i + 1]["pop"] != truth[i]["pop"]]
        migrants = [i for i, t in enumerate(truth) if t["migrant"]]
        check(migrants == last[:M], f"{name}: migrants {migrants}, expected {last[:M]}")
        for i in migrants:
            t = truth[i]
            check(t["source"] == t["pop"] % K + 1 and one_hot(t["q"]) and t["q"][t["source"] - 1] == 1,
                  f"{name}: migrant {i + 1} comes wholly from the next population")


BAD_OPTIONS = [
    ["--k", 0], ["--alleles", 1], ["--fst", 1], ["--fst", -0.1], ["--missing", 1],
    ["--alpha", "x"], ["--pure", 1.5], ["--pure", -0.5], ["--inds", 2, "--k", 3], ["--migrants", 3], ["--k", 1, "--migrants", 1],
    ["--label", 2], ["--set", "NOADMIX"], ["--set", "=1"], ["--set", "A=1 2"], ["--bogus", 1],
    ["--loci"], ["--inds", "10x"], ["--k", 3, "--fmodel", "0.1,0.2"], ["--fmodel", "0.1,1"],
    ["--fmodel", "0.2-1"], ["--fmodel", "-0.1"], ["--fmodel", "0.1", "--fst", "0.1"],
    ["--independent", "--fmodel", "0.1"], ["--independent", "--fst", "0.2"],
    ["--ancestral", "beta:1"], ["--ancestral", "beta:1,2"], ["--snp", "--ancestral", "beta:0,2"],
    ["--ancestral", "dirichlet:-1"], ["--ancestral", "uniform"],
    # Sizes quorvel cannot hold: NUMINDS and NUMLOCI at most 1073741823; labels keep 11
    # characters.
    ["--inds", 1073741824, "--label", 0], ["--loci", 1073741824], ["--inds", 100000000],
    ["--burnin", 1073741824, "--numreps", 1073741824],
    # Given populations: at least one per source, at most one per individual, names readable.
    ["--k", 3, "--pops", 2], ["--inds", 10, "--pops", 11], ["--pops", 0], ["--pop-names", "/nonexistent/names"],
]


def test_options(tmp):
    for n, args in enumerate(BAD_OPTIONS):
        out = os.path.join(tmp, str(n))
        p = subprocess.run([SIM, "-o", out, *map(str, args)], capture_output=True, text=True)
        check(p.returncode == 2 and p.stderr.startswith("quorvel-sim: error: ")
              and p.stderr.endswith("\nTry 'quorvel-sim --help'.\n")
              and p.stderr.count("\n") == 2 and not os.path.exists(out),
              f"{args} is refused as bad usage before anything is written: {p.stderr!r}")
    p = subprocess.run([SIM, "--inds", "5"], capture_output=True, text=True)
    check(p.returncode == 2 and "-o" in p.stderr, "-o is required")
    # A job that cannot be done is a failure, not bad usage.
    open(os.path.join(tmp, "file"), "w").close()
    p = subprocess.run([SIM, "-o", os.path.join(tmp, "file", "sub")], capture_output=True, text=True)
    check(p.returncode == 1 and p.stderr.startswith("quorvel-sim: error: cannot create "),
          f"an output directory that cannot be made: status {p.returncode}, {p.stderr!r}")
    names = ["-o", "--inds", "--loci", "--k", "--alleles", "--snp", "--fst", "--fmodel",
             "--ancestral", "--independent", "--alpha", "--missing", "--pure", "--migrants", "--label",
             "--popdata", "--popflag", "--seed", "--burnin", "--numreps", "--maxpops", "--set",
             "--pops", "--pop-names", "--ploidy", "--mixed", "--vcf", "--help", "--version"]
    for flag in ("--help", "-h"):
        p = subprocess.run([SIM, flag], capture_output=True, text=True)
        check(p.returncode == 0 and p.stdout.startswith("usage: quorvel-sim") and not p.stderr
              and all(re.search(r"^  (-\S, )?" + re.escape(o) + " ", p.stdout, re.M) for o in names),
              f"{flag} lists every option on standard output")
    for flag in ("--version", "-V"):
        p = subprocess.run([SIM, flag], capture_output=True, text=True)
        check(p.returncode == 0 and re.fullmatch(r"quorvel-sim \d+\.\d+\.\d+\n", p.stdout)
              and not p.stderr, f"{flag} prints the name and version: {p.stdout!r}")


def tsv(path):
    return [line.rstrip("\n").split("\t") for line in open(path)]


def test_populations(tmp):
    """--pops and --pop-names: P blocks of individuals, several drawn from one source, with
    population (and group) tables beside the data; without them no such table."""
    s = simulate(os.path.join(tmp, "plain"), "--inds", 20)
    check(not os.path.exists(os.path.join(tmp, "plain", "populations.tsv")), "no populations.tsv by default")
    s = simulate(os.path.join(tmp, "pops"), "--inds", 20, "--k", 2, "--pops", 5, "--migrants", 3)
    truth = s["truth"]
    check([t["pop"] for t in truth] == [i * 5 // 20 + 1 for i in range(20)], "five blocks of given populations")
    sources = [(p - 1) * 2 // 5 + 1 for p in range(1, 6)]  # 1 1 1 2 2
    for i, t in enumerate(truth):
        last = i + 1 == 20 or truth[i + 1]["pop"] != t["pop"]
        want = sources[t["pop"] % 5] if last and t["pop"] <= 3 else sources[t["pop"] - 1]
        check(t["source"] == want and t["q"][want - 1] == 1.0,
              f"individual {i + 1} of population {t['pop']} drawn from source {want}: {t['source']}")
        check(t["migrant"] == (want != sources[t["pop"] - 1]), f"migrant flag of individual {i + 1}")
    check([i + 1 for i, t in enumerate(truth) if t["migrant"]] == [12],
          "one migrant: the last of population 3, drawn from the next population's source")
    check(tsv(os.path.join(tmp, "pops", "populations.tsv")) ==
          [["pop", "population"]] + [[str(p), f"pop{p}"] for p in range(1, 6)], "populations.tsv numbered")
    check(not os.path.exists(os.path.join(tmp, "pops", "groups.tsv")), "no groups.tsv without groups")
    check("5 given populations" in s["texts"][0].split("\n")[0], "the title names the given populations")

    names = os.path.join(tmp, "names.txt")
    with open(names, "w") as f:
        f.write("Coast People of the North\tNorth\nHills\tNorth\n\nDelta\tSouth\n")
    simulate(os.path.join(tmp, "named"), "--inds", 9, "--pop-names", names)
    d = os.path.join(tmp, "named")
    check(tsv(os.path.join(d, "populations.tsv")) ==
          [["pop", "population"], ["1", "Coast People of the North"], ["2", "Hills"], ["3", "Delta"]],
          "populations.tsv with the given names")
    check(tsv(os.path.join(d, "groups.tsv")) ==
          [["population", "group"], ["Coast People of the North", "North"], ["Hills", "North"], ["Delta", "South"]],
          "groups.tsv as quorvel-summary --groups reads it")
    for text, args in [("a\tb\tc\n", []), ("a\t\n", []), ("\n", []), ("a\nb\n", ["--pops", 3])]:
        with open(names, "w") as f:
            f.write(text)
        out = os.path.join(tmp, "bad")
        p = subprocess.run([SIM, "-o", out, "--inds", "9", "--pop-names", names, *map(str, args)],
                           capture_output=True, text=True)
        check(p.returncode == 2 and p.stderr.startswith("quorvel-sim: error: --pop") and not os.path.exists(out),
              f"--pop-names {text!r} {args} refused: {p.stderr!r}")


def test_frequencies(tmp):
    base = ["--inds", 400, "--loci", 400, "--k", 2, "--seed", 3]
    for name, args, lo, hi in [("SNPs, F 0.3", ["--snp", "--fst", 0.3], 0.22, 0.38),
                               ("6 alleles, F 0.3", ["--fst", 0.3], 0.22, 0.38),
                               ("SNPs, F 0.05", ["--snp", "--fst", 0.05], 0.03, 0.07),
                               ("SNPs, F 0", ["--snp", "--fst", 0], -0.01, 0.01)]:
        f = fst_two(simulate(os.path.join(tmp, name.replace(" ", "_")), *base, *args))
        check(lo < f < hi, f"{name}: drift between the populations estimated as {f:.3f}")


def allele_freqs(s, members, code):
    """Per locus, the frequency of allele code among the copies of members."""
    g = genotypes(s)
    out = []
    for loc in range(int(s["main"]["NUMLOCI"])):
        copies = [row[loc] for i in members for row in g[i]]
        out.append(copies.count(code) / len(copies))
    return out


def pops_of(s, k):
    return [[i for i, t in enumerate(s["truth"]) if t["pop"] == p] for p in range(1, k + 1)]


def test_drift(tmp):
    """--fmodel gives each population its own drift; --ancestral and --independent the spectrum."""
    base = ["--inds", 600, "--loci", 400, "--snp", "--seed", 4]
    # Population 1 keeps the ancestral frequencies (F 0), so the others' drift is measured from it:
    # E (p_k - p_1)^2 = F_k p(1-p).
    s = simulate(os.path.join(tmp, "f"), *base, "--k", 3, "--fmodel", "0,0.05,0.3")
    f = [allele_freqs(s, m, 1) for m in pops_of(s, 3)]
    for k, lo, hi in [(1, 0.03, 0.07), (2, 0.24, 0.36)]:
        est = sum((a - b) ** 2 for a, b in zip(f[k], f[0])) / sum(b * (1 - b) for b in f[0])
        check(lo < est < hi, f"--fmodel 0,0.05,0.3: drift of population {k + 1} estimated as {est:.3f}")
    # A range is K values spread evenly; one value is --fst for every population.
    for name, a, b in [("range", ["--k", 3, "--fmodel", "0-0.3"], ["--k", 3, "--fmodel", "0,0.15,0.3"]),
                       ("one value", ["--k", 3, "--fmodel", "0.2"], ["--k", 3, "--fst", "0.2"])]:
        simulate(os.path.join(tmp, name + "a"), "--inds", 30, "--loci", 50, *a)
        simulate(os.path.join(tmp, name + "b"), "--inds", 30, "--loci", 50, *b)
        for fn in ("data.txt", "truth.tsv"):
            same = open(os.path.join(tmp, name + "a", fn), "rb").read() == \
                open(os.path.join(tmp, name + "b", fn), "rb").read()
            check(same, f"--fmodel {name}: the same {fn} as {b}")
    s = read_set(os.path.join(tmp, "rangea"))
    check("F 0,0.15,0.3," in s["texts"][0], "the title names the drift of every population")

    def spectrum(args):
        s = simulate(os.path.join(tmp, "spectrum"), "--inds", 400, "--loci", 600, "--k", 2, *args)
        f = [allele_freqs(s, m, 1) for m in pops_of(s, 2)]
        mean = sum(f[0]) / len(f[0])
        var = sum((x - mean) ** 2 for x in f[0]) / len(f[0])
        m2 = sum(f[1]) / len(f[1])
        cov = sum((x - mean) * (y - m2) for x, y in zip(*f)) / len(f[0])
        return mean, var, cov / math.sqrt(var * sum((y - m2) ** 2 for y in f[1]) / len(f[1]))

    # Beta(1, 9): mean 0.1, variance 9 / (100 * 11); a flat spectrum: 0.5 and 1/12.
    for args, mean, var in [(["--snp", "--fst", 0, "--ancestral", "beta:1,9"], 0.1, 0.0082),
                            (["--snp", "--fst", 0], 0.5, 1 / 12),
                            (["--snp", "--independent", "--ancestral", "beta:1,9"], 0.1, 0.0082)]:
        m, v, r = spectrum(args)
        check(abs(m - mean) < 0.1 * mean and abs(v - var) < 0.2 * var,
              f"{args}: allele frequency mean {m:.3f}, variance {v:.4f}")
        want = (lambda x: x > 0.9) if "--fst" in args else (lambda x: abs(x) < 0.12)
        check(want(r), f"{args}: correlation {r:.3f} of the two populations' frequencies")
    # Dirichlet(L, ..., L) over 6 alleles: mean homozygosity (L + 1) / (6 L + 1).
    for lam in (0.2, 1.0):
        s = simulate(os.path.join(tmp, "dir"), "--inds", 200, "--loci", 300, "--k", 1, "--fst", 0,
                     "--ancestral", f"dirichlet:{lam}")
        h = sum(sum(x * x for x in fr.values()) for fr in frequencies(s, range(200))) / 300
        want = (lam + 1) / (6 * lam + 1)
        check(abs(h - want) < 0.08 * want, f"dirichlet:{lam}: homozygosity {h:.3f}, expected {want:.3f}")


def test_ancestry(tmp):
    s = simulate(os.path.join(tmp, "noadmix"), "--inds", 60, "--k", 3)
    check(all(one_hot(t["q"]) and t["q"][t["pop"] - 1] == 1 and t["source"] == t["pop"]
              and not t["migrant"] for t in s["truth"]), "alpha 0: Q one-hot on the given population")
    for alpha, test in [(0.1, lambda m: m > 0.8), (1, lambda m: 0.55 < m < 0.7), (20, lambda m: m < 0.45)]:
        s = simulate(os.path.join(tmp, f"alpha{alpha}"), "--inds", 300, "--k", 3, "--loci", 2,
                     "--alpha", alpha)
        qs = [t["q"] for t in s["truth"]]
        top = sum(max(q) for q in qs) / len(qs)
        means = [sum(q[k] for q in qs) / len(qs) for k in range(3)]
        check(test(top), f"alpha {alpha}: mean largest share {top:.3f}")
        sd = math.sqrt((1 / 3) * (2 / 3) / (3 * alpha + 1) / len(qs))  # of a mean share
        check(all(abs(m - 1 / 3) < 4 * sd for m in means), f"alpha {alpha}: mean Q {means}")
        check(all(t["source"] == q.index(max(q)) + 1 for t, q in zip(s["truth"], qs)),
              f"alpha {alpha}: source is the largest share")

    # A pure share: every second member of each population wholly of it, the others as
    # without the option; a share of 1 leaves no one admixed.
    base = ["--inds", 61, "--k", 3, "--loci", 3, "--alpha", 0.5, "--seed", 4]
    mixed = simulate(os.path.join(tmp, "pure0"), *base)["truth"]
    half = simulate(os.path.join(tmp, "pure5"), *base, "--pure", 0.5)["truth"]
    whole = simulate(os.path.join(tmp, "pure1"), *base, "--pure", 1)["truth"]
    firsts = [i for i in range(61) if i == 0 or mixed[i]["pop"] != mixed[i - 1]["pop"]]
    pure = [i for i in range(61) if (i - max(f for f in firsts if f <= i)) % 2 == 1]
    check(all(one_hot(half[i]["q"]) and half[i]["source"] == half[i]["pop"] for i in pure),
          "--pure 0.5: every second member wholly of its population")
    check(all(half[i]["q"] == mixed[i]["q"] for i in range(61) if i not in pure),
          "--pure 0.5: the others keep their ancestry")
    check(len(pure) == 30 and all(one_hot(t["q"]) and t["source"] == t["pop"] for t in whole),
          "--pure 1: everyone wholly of the given population")

    # Every individual, migrants included, is most likely under its true source's frequencies.
    s = simulate(os.path.join(tmp, "migrants"), "--inds", 90, "--k", 3, "--loci", 150, "--fst", 0.3,
                 "--migrants", 3, "--missing", 0.05)
    truth, g = s["truth"], genotypes(s)
    freqs = [frequencies(s, [i for i, t in enumerate(truth) if t["pop"] == k and not t["migrant"]])
             for k in (1, 2, 3)]
    for i, t in enumerate(truth):
        ll = [sum(math.log(fk[loc].get(a, 0) + 0.01) for row in g[i] for loc, a in enumerate(row)
                  if a != -9) for fk in freqs]
        best = ll.index(max(ll)) + 1
        check(best == t["source"], f"individual {i + 1} (pop {t['pop']}, source {t['source']}) "
                                   f"looks like population {best}")
    check(sum(t["migrant"] for t in truth) == 3, "three migrants")


def test_missing(tmp):
    for rate in (0, 0.05, 0.3):
        s = simulate(os.path.join(tmp, str(rate)), "--inds", 200, "--loci", 100, "--missing", rate)
        entries = [a for pair in genotypes(s) for row in pair for a in row]
        frac = entries.count(-9) / len(entries)
        check(abs(frac - rate) < 0.015, f"missing rate {rate}: {frac:.4f} of the entries are -9")


def vcf_calls(path):
    """The calls of data.vcf: per record (its ID, REF and ALT) the GT of every sample."""
    recs = []
    for line in open(path):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        recs.append((f[2], f[3], f[4], f[8], f[9:]))
    return recs


def test_ploidy(tmp):
    """--ploidy P: P rows an individual, PLOIDY in mainparams; --mixed Q: every second one with Q
    rows of its own, the others missing at every locus; copies sorted at ploidy other than 2;
    the missing rate and the frequencies those of every copy; --vcf the same genotypes."""
    for name, args, P, Q in [("haploid", ["--ploidy", 1], 1, 1), ("tetraploid", ["--ploidy", 4], 4, 4),
                             ("mixed", ["--ploidy", 4, "--mixed", 2], 4, 2),
                             ("hexaploid mixed haploid", ["--ploidy", 6, "--mixed", 1, "--snp"], 6, 1)]:
        out = os.path.join(tmp, name.replace(" ", "_"))
        s = simulate(out, "--inds", 40, "--loci", 30, "--missing", 0.1, "--vcf", *args)
        main, rows = s["main"], s["rows"]
        check(main.get("PLOIDY") == str(P) and len(rows) == 40 * P, f"{name}: {len(rows)} rows, PLOIDY {main.get('PLOIDY')}")
        check("ploidy %d" % P in s["texts"][0].split("\n")[0], f"{name}: the title names the ploidy")
        vcf = vcf_calls(os.path.join(out, "data.vcf"))
        check(len(vcf) == 30 and all(r[3] == "GT" and len(r[4]) == 40 for r in vcf), f"{name}: a record a locus")
        codes = sorted({int(x) for r in rows for x in r[2:]} - {-9})
        index = {c: i for i, c in enumerate(codes)}
        entries = 0
        for i in range(40):
            own = Q if i % 2 else P
            mine = [[int(x) for x in rows[P * i + line][2:]] for line in range(P)]
            check(all(r[:2] == [f"ind{i + 1}", rows[P * i][1]] for r in rows[P * i:P * i + P]),
                  f"{name}: the columns of individual {i + 1} on each of its rows")
            check(all(v == -9 for row in mine[own:] for v in row) and all(any(v != -9 for v in row) for row in mine[:own]),
                  f"{name}: individual {i + 1} has {own} rows of its own, the others missing")
            for loc in range(30):
                copies = [mine[line][loc] for line in range(own)]
                entries += own
                check(P == 2 or copies == sorted(copies), f"{name}: sorted copies {copies}")
                gt = "/".join("." if v == -9 else str(index[v]) for v in copies)
                check(vcf[loc][4][i] == gt, f"{name}: the VCF call {vcf[loc][4][i]} of {i + 1} at {loc + 1} is {gt}")
        own_missing = sum(v == "-9" for i in range(40) for line in range((Q if i % 2 else P)) for v in rows[P * i + line][2:])
        check(abs(own_missing / entries - 0.1) < 0.03, f"{name}: {own_missing / entries:.3f} of the own copies missing")
    a = simulate(os.path.join(tmp, "two"), "--inds", 10, "--loci", 8, "--seed", 4)
    b = simulate(os.path.join(tmp, "two_vcf"), "--inds", 10, "--loci", 8, "--seed", 4, "--ploidy", 2, "--vcf")
    check(a["rows"] == b["rows"] and a["main"] == b["main"] and a["texts"] == b["texts"],
          "--ploidy 2 and --vcf change nothing of the files of the default")
    for bad in (["--ploidy", 0], ["--ploidy", 65], ["--mixed", 2], ["--ploidy", 4, "--mixed", 4],
                ["--ploidy", 8, "--loci", 300000000], ["--vcf", "--alleles", 256]):
        out = os.path.join(tmp, "bad")
        p = subprocess.run([SIM, "-o", out, *map(str, bad)], capture_output=True, text=True)
        check(p.returncode == 2 and p.stderr.startswith("quorvel-sim: error: ") and not os.path.exists(out),
              f"{bad} is refused: {p.stderr!r}")


def test_example(tmp):
    """examples/make_small.sh regenerates exactly the committed examples/small."""
    out = os.path.join(tmp, "small")
    env = dict(os.environ, SIM=SIM)
    subprocess.run(["bash", os.path.join(ROOT, "examples", "make_small.sh"), out], check=True, env=env)
    ex = os.path.join(ROOT, "examples", "small")
    kept = sorted(f for f in os.listdir(ex) if not f.startswith(("results_", "output_")))
    check(kept == sorted(FILES), f"examples/small holds {kept}")
    for f in FILES:
        check(open(os.path.join(out, f), "rb").read() == open(os.path.join(ex, f), "rb").read(),
              f"examples/small/{f} is what make_small.sh writes")
    s = read_set(ex)
    t = s["truth"]
    check(s["main"]["INFILE"] == "data.txt" and s["extra"].get("RANDOMIZE") == "0"
          and len({x["pop"] for x in t}) == 3 and 50 <= len(t) <= 70, "the example's settings")


def run_quorvel(quorvel, d, name):
    p = subprocess.run([quorvel], cwd=d, capture_output=True, text=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    res = os.path.join(d, "results_f")
    ok = p.returncode == 0 and os.path.isfile(res) and os.path.getsize(res) > 0
    check(ok, f"quorvel on {name}: exit {p.returncode}, results_f written")
    if not ok:
        print(p.stdout[-2000:])


def test_quorvel(tmp, quorvel):
    if not os.access(quorvel, os.X_OK):
        print(f"skipped: {quorvel} is not built")
        sys.exit(77)
    for n, args in enumerate([
            ["--inds", 20, "--loci", 6, "--missing", 0.05],
            ["--inds", 24, "--loci", 10, "--snp", "--label", 0, "--popdata", 0, "--k", 3],
            ["--inds", 20, "--loci", 8, "--popflag", 1, "--migrants", 2, "--alpha", 1,
             "--set", "USEPOPINFO=1", "--set", "FREQSCORR=1"],
            ["--inds", 20, "--loci", 8, "--ploidy", 4, "--mixed", 2, "--set", "HOLDOUT=0.1"],
            ["--inds", 20, "--loci", 8, "--ploidy", 1, "--snp"]]):
        d = os.path.join(tmp, str(n))
        simulate(d, *args, "--burnin", 20, "--numreps", 30)
        run_quorvel(quorvel, d, f"simulated set {args}")
    ex = os.path.join(tmp, "example")
    os.mkdir(ex)
    for f in FILES:
        shutil.copy(os.path.join(ROOT, "examples", "small", f), ex)
    run_quorvel(quorvel, ex, "examples/small")


def main():
    global SIM
    name, SIM = sys.argv[1], os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory() as tmp:
        if name == "quorvel":
            test_quorvel(tmp, sys.argv[3])
        else:
            globals()["test_" + name](tmp)
    print(f"{name}: {len(failures)} failure(s)" if failures else f"{name}: passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
