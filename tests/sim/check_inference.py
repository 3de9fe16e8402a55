#!/usr/bin/env python3
"""The sampler recovers what the simulator put in.

Runs quorvel-sim and quorvel in temporary folders and checks that: well-separated clusters are
found under the admixture and the no-admixture model (after relabelling clusters); migrants are
flagged by the prior-population model; the posterior mean of alpha is near the simulated
admixture; the correlation factor follows the simulated drift.

usage: check_inference.py BIN_DIR
"""
import os, re, shutil, subprocess, sys, tempfile

BIN = os.path.abspath(sys.argv[1])
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def run(sim_args, sets):
    d = tempfile.mkdtemp(prefix="quorvel-inf-")
    args = [os.path.join(BIN, "quorvel-sim"), "-o", d] + sim_args
    for k, v in sets.items():
        args += ["--set", "%s=%s" % (k, v)]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    p = subprocess.run([os.path.join(BIN, "quorvel")], cwd=d, capture_output=True)
    if p.returncode != 0:
        raise SystemExit("quorvel failed in %s:\n%s" % (d, p.stdout.decode()[-2000:]))
    truth = [l.split("\t") for l in open(os.path.join(d, "truth.tsv")).read().split("\n")[1:] if l]
    res = open(os.path.join(d, "results_f")).read()
    q = [l.split() for l in open(os.path.join(d, "results_q"))] if os.path.exists(
        os.path.join(d, "results_q")) else None
    shutil.rmtree(d)
    return truth, res, q


def separated(truth, q, k):
    """Each true population maps to a distinct cluster holding every one of its members."""
    rows = [[float(x) for x in r[2:2 + k]] for r in q]
    src = [int(t[2]) for t in truth]
    best = {}
    for p in set(src):
        sums = [sum(rows[i][c] for i in range(len(rows)) if src[i] == p) for c in range(k)]
        best[p] = sums.index(max(sums))
    if len(set(best.values())) != len(best):
        return False
    return all(max(range(k), key=lambda c: rows[i][c]) == best[src[i]] for i in range(len(rows)))


def mean_value(res, name):
    m = re.search(re.escape(name) + r"\s*= (\S+)", res)
    return float(m.group(1)) if m else None


base = ["--inds", "60", "--loci", "30", "--k", "3", "--alleles", "8", "--fst", "0.3",
        "--alpha", "0", "--seed", "5", "--burnin", "300", "--numreps", "500"]
truth, res, q = run(base, {"PRINTQHAT": 1, "UPDATEFREQ": 800})
check(separated(truth, q, 3), "admixture model puts every individual with its own cluster")
truth, res, q = run(base, {"PRINTQHAT": 1, "UPDATEFREQ": 800, "NOADMIX": 1, "NOADMBURN": 100})
check(separated(truth, q, 3), "no-admixture model puts every individual with its own cluster")

# Migrants: genotypes from another population than the given one.
truth, res, q = run(["--inds", "60", "--loci", "30", "--k", "3", "--alleles", "8", "--fst", "0.3",
                     "--alpha", "0", "--migrants", "3", "--popflag", "1", "--seed", "6",
                     "--burnin", "300", "--numreps", "500"],
                    {"USEPOPINFO": 1, "UPDATEFREQ": 800, "MIGRPRIOR": 0.05})
rows = [l for l in res.split("\n") if re.match(r"^\s*\d+ +ind\d+ ", l) and "|" in l]
check(len(rows) == 60, "every individual has a prior-population row")
mig = [t[3] == "1" for t in truth]
stars = [l.rstrip().endswith("*") for l in rows]
given = [float(l.split(":  ")[1].split()[0]) for l in rows]
check(all(stars[i] for i in range(60) if mig[i]), "every migrant is starred")
check(all(given[i] < 0.1 for i in range(60) if mig[i]), "migrants: P(given population) below 0.1")
check(sum(1 for i in range(60) if not mig[i] and given[i] > 0.9) >= 55,
      "residents: P(given population) above 0.9 for nearly all")

# Alpha: admixed individuals drawn with alpha 0.3. The posterior mean sits somewhat below the
# simulated value while the allele frequencies are uncertain (blurred frequencies explain part
# of the mixture), and approaches it as they sharpen: many individuals, few loci, strong drift.
truth, res, q = run(["--inds", "800", "--loci", "20", "--k", "3", "--alleles", "6", "--fst", "0.6",
                     "--alpha", "0.3", "--seed", "7", "--burnin", "1500", "--numreps", "1500"],
                    {"UPDATEFREQ": 5000})
a = mean_value(res, "Mean value of alpha")
check(a is not None and 0.2 <= a <= 0.4, "posterior mean of alpha %s near 0.3" % a)

# Correlated frequencies: the factor is about (1 - F) / F, so it falls as drift grows.
f = {}
for fst in ("0.03", "0.3"):
    truth, res, q = run(["--inds", "200", "--loci", "40", "--k", "4", "--alleles", "4", "--fst", fst,
                         "--alpha", "0", "--seed", "8", "--burnin", "500", "--numreps", "1000"],
                        {"FREQSCORR": 1, "UPDATEFREQ": 5000})
    f[fst] = mean_value(res, "Mean value of allele freq corr")
check(f["0.03"] > 3 * f["0.3"], "correlation factor %s (F 0.03) well above %s (F 0.3)"
      % (f["0.03"], f["0.3"]))

print("%d passed, %d failed" % (9 - len(failures), len(failures)))
sys.exit(1 if failures else 0)
