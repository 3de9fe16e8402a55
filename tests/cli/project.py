#!/usr/bin/env python3
"""Projection onto a panel (PROJECT) end to end, each run in a fresh temporary folder as a user
runs it, on data that quorvel-sim draws with known ancestry (admixed, 3 clusters):

- the line of locus names (LOCUSNAMES 1) changes no byte of a run but the key in the
  parameter listing and the name column that ends every row of meanp.tsv;
- a projection keeps the panel's frequencies: its own meanp.tsv gives them back, and it says
  where they come from;
- the projected half of the individuals gets the ancestry that a joint run of all of them
  gives it, and fits the truth as well as the joint run does;
- every model a projection runs with gives the same bytes on 1 and 3 threads.

usage: project.py QUORVEL QUORVEL_SIM
"""
import itertools, math, os, shutil, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from table import run_table  # noqa: E402

BINARY = SIM = TMP = None
INDS, LOCI, K, REF = 240, 400, 3, 160  # the first REF individuals make the panel
LISTING = b"Values of parameters used in quorvel:\n"


def simulate():
    d = os.path.join(TMP, "sim")
    subprocess.run([SIM, "-o", d, "--inds", str(INDS), "--loci", str(LOCI), "--k", str(K), "--snp",
                    "--fst", "0.2", "--alpha", "0.5", "--seed", "11", "--burnin", "300", "--numreps", "500"],
                   check=True, capture_output=True, timeout=120)
    rows = open(os.path.join(d, "data.txt")).read().splitlines()
    truth = [[float(v) for v in line.split("\t")[4:]] for line in open(os.path.join(d, "truth.tsv")).read().splitlines()[1:]]
    return d, rows, truth


def run(name, rows, inds, args=(), names=True, panel=None, extra=b""):
    """quorvel in a fresh folder with the simulation's parameter files and the given rows (2 per
    individual), with the line of locus names or without; returns (status, stdout, {file: bytes})."""
    d = os.path.join(TMP, name)
    os.makedirs(d)
    sim = os.path.join(TMP, "sim")
    shutil.copy(os.path.join(sim, "mainparams"), d)
    with open(os.path.join(d, "extraparams"), "w") as f:
        f.write("#define RANDOMIZE 0\n#define SEED 5\n#define UPDATEFREQ 100\n")
        if names:
            f.write("#define LOCUSNAMES 1\n")
        f.write(extra.decode())
    with open(os.path.join(d, "data.txt"), "w") as f:
        if names:
            f.write(" ".join("rs%d" % (loc + 1) for loc in range(LOCI)) + "\n")
        f.write("".join(r + "\n" for r in rows))
    if panel is not None:
        open(os.path.join(d, "panel.tsv"), "wb").write(panel)
        args = list(args) + ["--project", "panel.tsv"]
    p = subprocess.run([BINARY, "-N", str(inds), "--print-means"] + list(args), cwd=d, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=300)
    if p.returncode != 0:
        raise SystemExit("run %s: exit status %d: %r" % (name, p.returncode, p.stdout[-400:]))
    files = {f: open(os.path.join(d, f), "rb").read() for f in os.listdir(d) if f.startswith("results")}
    return p.returncode, p.stdout, files


RUNS = {}


def runs():
    if not RUNS:
        _, rows, truth = simulate()
        RUNS["truth"] = truth
        RUNS["plain"] = run("plain", rows[:2 * REF], REF, names=False)
        RUNS["ref"] = run("ref", rows[:2 * REF], REF)
        RUNS["joint"] = run("joint", rows, INDS)
        panel = RUNS["ref"][2]["results_meanp.tsv"]
        RUNS["panel"] = panel
        RUNS["proj"] = run("proj", rows[2 * REF:], INDS - REF, panel=panel)
        for model, args in MODELS.items():
            for t in ("1", "3"):
                RUNS["%s_t%s" % (model, t)] = run("%s_t%s" % (model, t), rows[2 * REF:], INDS - REF,
                                                  args + ["-t", t], panel=panel, extra=EXTRA.get(model, b""))
    return RUNS


MODELS = {"default": ["--trace"], "noadmix": ["--trace"], "ancestdist": ["--mixing"]}
EXTRA = {"noadmix": b"#define NOADMIX 1\n#define NOADMBURN 100\n",
         "ancestdist": b"#define ANCESTDIST 1\n#define PRINTQHAT 1\n#define COMPUTEPROB 1\n"}


def meanq(files):
    return [[float(v) for v in line.split("\t")[1:]] for line in files["results_meanq.tsv"].decode().splitlines()[1:]]


def rmse(a, b):
    """The RMSE of two tables of Q, under the order of the clusters of a that fits b best."""
    best = None
    for perm in itertools.permutations(range(K)):
        s = sum((x[perm[k]] - y[k]) ** 2 for x, y in zip(a, b) for k in range(K))
        v = math.sqrt(s / (len(b) * K))
        best = v if best is None or v < best else best
    return best


def check_names_keep_bytes():
    _, out_plain, plain = runs()["plain"]
    _, out_ref, ref = runs()["ref"]
    if out_plain != out_ref:
        return "the line of locus names changes standard output"
    for f in ("results_q", "results_meanq.tsv"):
        if plain.get(f) != ref.get(f):
            return "the line of locus names changes %s" % f
    body_p, listing_p = plain["results_f"].split(LISTING)
    body_r, listing_r = ref["results_f"].split(LISTING)
    if body_p != body_r or listing_r.replace(b"LOCUSNAMES=1,\t", b"") != listing_p or listing_r == listing_p:
        return "results_f differs by more than LOCUSNAMES in its listing"
    named = ref["results_meanp.tsv"].decode().splitlines()
    want = ["\t".join(["locus", "allele"] + ["P%d" % (k + 1) for k in range(K)] + ["name"])]
    if named[0] != want[0]:
        return "meanp.tsv header %r" % named[0]
    for line, old in zip(named[1:], plain["results_meanp.tsv"].decode().splitlines()[1:]):
        cells = line.split("\t")
        if "\t".join(cells[:-1]) != old or cells[-1] != "rs" + cells[0]:
            return "meanp.tsv row %r, without names %r" % (line, old)
    if len(named) != len(plain["results_meanp.tsv"].decode().splitlines()):
        return "meanp.tsv has other rows with names"
    return None


def check_frequencies_fixed():
    _, out, files = runs()["proj"]
    if b'Panel "panel.tsv": %d loci used; left out: 0 loci of the data not in the panel, 0 loci of the panel ' \
       b'not in the data\n' % LOCI not in out:
        return "no line on the loci used"
    if b"Allele frequencies fixed from panel.tsv (%d loci used)\n" % LOCI not in files["results_f"]:
        return "results_f does not say where its frequencies come from"
    panel = {tuple(r.split("\t")[:2]): [float(v) for v in r.split("\t")[2:-1]]
             for r in runs()["panel"].decode().splitlines()[1:]}
    got = files["results_meanp.tsv"].decode().splitlines()[1:]
    if {r.split("\t")[0] for r in got} != {str(loc + 1) for loc in range(LOCI)}:
        return "not every locus has its frequencies"
    # An allele that the panel's individuals do not carry takes the panel's smallest frequency
    # at its locus, in every cluster.
    least = {}
    for (loc, _), p in panel.items():
        least[loc] = min([least.get(loc, 1.0)] + p)
    absent = []  # the loci's names, in order
    for r in got:
        cells = r.split("\t")
        want = panel.get(tuple(cells[:2]))
        if want is None:
            want = [least[cells[0]]] * K
            absent += [cells[-1]] if cells[-1] not in absent else []
        if any(abs(float(v) - w) > 1e-12 * w for v, w in zip(cells[2:-1], want)):
            return "locus %s allele %s: %r, the panel %r" % (cells[0], cells[1], cells[2:-1], want)
    said = [line for line in out.decode().splitlines() if "not in the panel and take" in line]
    if not absent or len(said) != 1 or not said[0].startswith("%d allele" % len(absent)) or \
            any(n not in said[0] for n in absent[:3]):
        return "alleles absent from the panel at %r, said %r" % (absent, said)
    return None


def check_recovers_q():
    truth = runs()["truth"][REF:]
    proj = meanq(runs()["proj"][2])
    joint = meanq(runs()["joint"][2])[REF:]
    vs_joint, p_truth, j_truth = rmse(proj, joint), rmse(proj, truth), rmse(joint, truth)
    if vs_joint > 0.03:
        return "the projected Q is %.4f (RMSE) from the joint run's" % vs_joint
    if p_truth > 1.1 * j_truth:
        return "the projected Q fits the truth to %.4f, the joint run to %.4f" % (p_truth, j_truth)
    return None


def check_threads_same_bytes():
    for model in MODELS:
        a, b = runs()[model + "_t1"], runs()[model + "_t3"]
        if a[1] != b[1] or a[2] != b[2]:
            return "%s: 3 threads give other bytes than 1" % model
    files = runs()["ancestdist_t1"][2]
    if "results_q" not in files or b"probability intervals" not in files["results_f"]:
        return "ANCESTDIST and PRINTQHAT: no intervals or no _q file"
    if "results_trace.tsv" not in runs()["noadmix_t1"][2]:
        return "no trace"
    return None


CHECKS = {name[6:]: f for name, f in globals().items() if name.startswith("check_")}


def main():
    global BINARY, SIM, TMP
    BINARY, SIM = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    TMP = tempfile.mkdtemp(prefix="quorvel-project-")
    try:
        run_table(list(CHECKS), lambda name: CHECKS[name]())
    finally:
        shutil.rmtree(TMP, ignore_errors=True)


if __name__ == "__main__":
    main()
