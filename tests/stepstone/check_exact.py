#!/usr/bin/env python3
"""The stepping-stone estimate of ln p(data | K) against its closed form.

Runs quorvel with STEPSTONE on small data sets whose marginal likelihood of the ordered allele
copies can be computed exactly, and checks that the estimate lies within 3 of its standard
errors of it:
  - K = 1 under the default model: a Dirichlet-multinomial per locus;
  - K = 1 under FREQSCORR: per locus, the Dirichlet-multinomial under f times the data's
    frequency prior, integrated over the gamma prior of f by quadrature;
  - K = 1 under DRIFT, biallelic loci: per locus, integrated over the ancestral frequency, then
    over the prior of F (a gamma restricted to (0, 1)), by quadrature;
  - NOADMIX with K = 2 on 5 individuals: every assignment, P integrated out, each 2^-5 a priori.

usage: check_exact.py QUORVEL
"""
import math, os, random, re, shutil, subprocess, sys, tempfile

BIN = os.path.abspath(sys.argv[1])
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def data_set(seed, n, loci, alleles, freqs_of=None, missing=0.05):
    """n diploid individuals, two rows each; allele a of a locus as the value 100 + a."""
    r = random.Random(seed)
    rows = []
    for i in range(n):
        for line in range(2):
            row = []
            for l in range(loci):
                if r.random() < missing:
                    row.append(-9)
                    continue
                w = freqs_of(i, l) if freqs_of else [1.0 + a * a for a in range(alleles[l])]
                row.append(100 + r.choices(range(len(w)), weights=w)[0])
            rows.append(row)
    return rows


def counts(rows, l, who=None):
    """The copies of each value at locus l (of the individuals who, when given)."""
    c = {}
    for j, row in enumerate(rows):
        if who is not None and j // 2 not in who:
            continue
        if row[l] != -9:
            c[row[l]] = c.get(row[l], 0) + 1
    return c


def dirmult(n, lam):
    """ln of the probability of the ordered copies with counts n under Dirichlet(lam)."""
    return (math.lgamma(sum(lam)) - math.lgamma(sum(lam) + sum(n)) +
            sum(math.lgamma(a + x) - math.lgamma(a) for x, a in zip(n, lam)))


def logsumexp(v):
    top = max(v)
    return top + math.log(sum(math.exp(x - top) for x in v))


def observed(rows, l):
    """The values of locus l, in order of first appearance (the clusters' allele order)."""
    seen = []
    for row in rows:
        if row[l] != -9 and row[l] not in seen:
            seen.append(row[l])
    return seen


def exact_default(rows, loci, eps=1.0):
    total = 0.0
    for l in range(loci):
        c = counts(rows, l)
        total += dirmult(list(c.values()), [eps] * len(c))
    return total


def log_grid(lo, hi, n):
    """Midpoints and weights of the rule on ln x: the integral of g over (lo, hi)."""
    h = (math.log(hi) - math.log(lo)) / n
    xs = [math.exp(math.log(lo) + (i + 0.5) * h) for i in range(n)]
    return xs, [x * h for x in xs]


def exact_freqscorr(rows, loci, a=5.0, b=5.0):
    fs, ws = log_grid(1e-4, 2000.0, 6000)
    lprior = [(a - 1) * math.log(f) - f / b - math.lgamma(a) - a * math.log(b) for f in fs]
    total = 0.0
    for l in range(loci):
        c = counts(rows, l)
        n = list(c.values())
        pi = [len(n) * x / sum(n) for x in n]
        total += logsumexp([lp + math.log(w) + dirmult(n, [f * p for p in pi])
                            for f, w, lp in zip(fs, ws, lprior)])
    return total


def exact_drift(rows, loci, mean, sd, lam=1.0):
    shape, scale = (mean / sd) ** 2, sd * sd / mean
    nf, nu = 300, 300
    fs = [(i + 0.5) / nf for i in range(nf)]  # F on (0, 1)
    lprior = [(shape - 1) * math.log(f) - f / scale for f in fs]
    z = logsumexp(lprior)  # the prior restricted to (0, 1), normalised on the grid
    us = [0.5 - 0.5 * math.cos(math.pi * (j + 0.5) / nu) for j in range(nu)]  # denser at 0, 1
    uw = [0.5 * math.pi / nu * math.sin(math.pi * (j + 0.5) / nu) for j in range(nu)]
    lbeta = math.lgamma(2 * lam) - 2 * math.lgamma(lam)
    ancest = [lbeta + (lam - 1) * (math.log(u) + math.log(1 - u)) + math.log(w) for u, w in zip(us, uw)]
    per = [list(counts(rows, l).values()) for l in range(loci)]
    terms = []
    for f, lp in zip(fs, lprior):
        c = (1 - f) / f
        t = lp - z
        for n in per:
            t += logsumexp([la + dirmult(n, [c * u, c * (1 - u)]) for u, la in zip(us, ancest)])
        terms.append(t)
    return logsumexp(terms)


def exact_noadmix(rows, n, loci, k=2, eps=1.0):
    vals = [observed(rows, l) for l in range(loci)]
    terms = []
    for z in range(k ** n):
        who = [[i for i in range(n) if (z // k ** i) % k == c] for c in range(k)]
        t = -n * math.log(k)
        for l in range(loci):
            for c in range(k):
                cnt = counts(rows, l, set(who[c]))
                t += dirmult([cnt.get(v, 0) for v in vals[l]], [eps] * len(vals[l]))
        terms.append(t)
    return logsumexp(terms)


def estimate(rows, n, loci, k, extra):
    d = tempfile.mkdtemp(prefix="quorvel-stones-")
    try:
        with open(os.path.join(d, "data.txt"), "w") as f:
            for j, row in enumerate(rows):
                f.write("ind%d %s\n" % (j // 2 + 1, " ".join(map(str, row))))
        with open(os.path.join(d, "mainparams"), "w") as f:
            f.write("#define MAXPOPS %d\n#define BURNIN 200\n#define NUMREPS 200\n"
                    "#define INFILE data.txt\n#define OUTFILE results\n#define NUMINDS %d\n"
                    "#define NUMLOCI %d\n#define MISSING -9\n#define LABEL 1\n#define POPDATA 0\n"
                    "#define POPFLAG 0\n#define PHENOTYPE 0\n#define EXTRACOLS 0\n" % (k, n, loci))
        with open(os.path.join(d, "extraparams"), "w") as f:
            f.write("#define RANDOMIZE 0\n#define UPDATEFREQ 1000\n#define STEPSTONE 24\n"
                    "#define STEPSWEEPS 2000\n" + "".join("#define %s %s\n" % kv for kv in extra))
        p = subprocess.run([BIN], cwd=d, capture_output=True)
        if p.returncode != 0:
            raise SystemExit("quorvel failed:\n" + p.stdout.decode()[-2000:])
        res = open(os.path.join(d, "results_f")).read()
        m = re.search(r"Stepping-stone ln marginal likelihood = (\S+) \(SE (\S+)\)", res)
        return float(m.group(1)), float(m.group(2))
    finally:
        shutil.rmtree(d)


def compare(what, exact, est):
    # Both numbers are printed to 0.01: the half unit of each is the rounding's.
    value, se = est
    check(abs(value - exact) <= 3 * (se + 0.005) + 0.005 and se < 1.0,
          "%s: estimate %.2f (SE %.2f), exact %.2f" % (what, value, se, exact))


L = 6
rows = data_set(1, 10, L, [2, 3, 4, 2, 5, 3])
compare("K = 1, default model", exact_default(rows, L), estimate(rows, 10, L, 1, []))
compare("K = 1, FREQSCORR", exact_freqscorr(rows, L),
        estimate(rows, 10, L, 1, [("FREQSCORR", 1)]))
bi = data_set(2, 10, 4, [2] * 4)
compare("K = 1, DRIFT", exact_drift(bi, 4, 0.2, 0.1),
        estimate(bi, 10, 4, 1, [("DRIFT", 1), ("DRIFTMEAN", 0.2), ("DRIFTSD", 0.1)]))
two = data_set(3, 5, 4, None, lambda i, l: [6, 1, 1] if i < 3 else [1, 1, 6])
compare("NOADMIX, K = 2, 5 individuals", exact_noadmix(two, 5, 4),
        estimate(two, 5, 4, 2, [("NOADMIX", 1), ("NOADMBURN", 50)]))
sys.exit(1 if failures else 0)
