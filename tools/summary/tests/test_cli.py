#!/usr/bin/env python3
"""End-to-end tests of quorvel-summary: its command line, damaged runs folders and outputs that
cannot be written, names found beside the data, and the whole path from a VCF.

usage: test_cli.py SUMMARY VERSION DATA                   the summary's own tests
       test_cli.py SUMMARY VERSION DATA CONVERT QUORVEL   from a VCF through quorvel-convert and quorvel
"""
import csv
import os
import random
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

SUMMARY = VERSION = DATA = CONVERT = QUORVEL = None
SVG = "{http://www.w3.org/2000/svg}"


def run(*args, cwd=None, limit=None):
    """Runs a command; limit is a file-size limit in bytes for it."""
    pre = (lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))) if limit is not None else None
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, cwd=cwd, preexec_fn=pre)


def read(path):
    with open(path) as f:
        return f.read()


def table(path):
    """A TSV file as its header and rows of named fields."""
    with open(path, newline="") as f:
        rows = list(csv.reader(f, delimiter="\t"))
    return rows[0], [dict(zip(rows[0], r)) for r in rows[1:]]


def svg_texts(path):
    """The text of every <text> element of an SVG file, which must be well-formed XML."""
    return [t.text for t in ET.parse(path).getroot().iter(SVG + "text")]


def links(html):
    """src and href values of a page that point at another file."""
    return [v for v in re.findall(r'(?:src|href)\s*=\s*"([^"]*)"', html) if not v.startswith(("data:", "#"))]


class Folder(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="summary-test-")
        self.runs = os.path.join(self.tmp, "runs")
        shutil.copytree(os.path.join(DATA, "runs"), self.runs, symlinks=True)
        self.out = os.path.join(self.tmp, "out")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def path(self, *parts):
        return os.path.join(self.runs, *parts)

    def summary(self, *args, limit=None):
        return run(SUMMARY, self.runs, "-o", self.out, *args, limit=limit)


class Usage(Folder):
    def test_help_version_and_bad_usage(self):
        afile = os.path.join(self.tmp, "afile")
        open(afile, "w").close()
        usage = "usage: quorvel-summary RUNS_DIR -o OUT"
        cases = [  # arguments, exit status, text on standard output, text on standard error
            (["--help"], 0, usage, None),
            (["-h"], 0, usage, None),
            (["--version"], 0, "quorvel-summary %s\n" % VERSION, None),
            (["-V"], 0, "quorvel-summary %s\n" % VERSION, None),
            ([], 2, None, "error: give the runs directory"),
            ([self.runs], 2, None, "error: give the output directory with -o OUT"),
            ([self.runs, "-o"], 2, None, "error: -o needs a value"),
            ([self.runs, "-o", self.out, "--bogus"], 2, None, "error: unknown option '--bogus'"),
            ([self.runs, self.runs, "-o", self.out], 2, None, "error: one runs directory only"),
            ([self.runs, "-o", self.out, "--threshold"], 2, None, "error: --threshold needs a value"),
            ([self.runs, "-o", afile], 1, None, "error: %s exists and is not a directory" % afile),
            ([afile, "-o", self.out], 1, None, "error: %s: not a directory" % afile),
            ([self.tmp + "/nothere", "-o", self.out], 1, None, "error: %s/nothere: no such directory" % self.tmp),
            ([self.path("notes"), "-o", self.out], 1, None, "error: no results files (*_f) below"),
            ([self.runs, "-o", self.out, "--pops", afile + "x"], 1, None, "error: cannot open %sx" % afile),
        ]
        for value in ["abc", "0", "1.5", "-0.5", "nan", "", "0.9x"]:
            cases.append(([self.runs, "-o", self.out, "--threshold", value], 2, None,
                          "error: --threshold needs a number in (0, 1], not '%s'" % value))
        for args, status, out, err in cases:
            with self.subTest(args=args):
                r = run(SUMMARY, *args)
                self.assertEqual(r.returncode, status, r.stderr)
                if out is not None:
                    self.assertIn(out, r.stdout)
                    self.assertEqual(r.stderr, "")
                if err is not None:
                    self.assertIn("quorvel-summary: " + err, r.stderr)
                    self.assertEqual(r.stdout, "")
                if status == 2:  # the error line and where the help is, nothing more
                    self.assertTrue(r.stderr.endswith("\nTry 'quorvel-summary --help'.\n"), r.stderr)
                    self.assertEqual(r.stderr.count("\n"), 2, r.stderr)
        r = self.summary("--threshold", "1")  # the upper end is allowed
        self.assertEqual(r.returncode, 0, r.stderr)


def cut(path, mark, skip=0):
    """Cuts a file just before the first place of mark (plus skip characters)."""
    text = read(path)
    with open(path, "w") as f:
        f.write(text[: text.index(mark) + skip])


def fewer(src, dst):
    """A complete run of five individuals: src without its sixth one."""
    os.makedirs(os.path.dirname(dst))
    text = read(src).replace("   6 individuals", "   5 individuals").replace("NUMINDS=6", "NUMINDS=5")
    text = re.sub(r"\n  6 +ind6 .*", "", text)
    with open(dst, "w") as f:
        f.write(text)


class Faults(Folder):
    def test_skipped_runs_named_with_the_reason(self):
        cases = [  # damage to the runs folder, the line on standard error
            (lambda: cut(self.path("K1/rep1/results_f"), "  4     ind4"),
             "skipped K1/rep1/results_f: incomplete results file: the ancestry table has 3 of 6 individuals"),
            (lambda: cut(self.path("K3/rep2/results_f"), "Locus 2", 9),
             "skipped K3/rep2/results_f: incomplete results file: the allele frequencies stop at locus 2 of 4"),
            (lambda: cut(self.path("K2/rep2/results_f"), "REPORTHITRATE"),
             "skipped K2/rep2/results_f: incomplete results file: the parameter listing is cut short"),
            (lambda: open(self.path("K3/rep3/results_f"), "w").close(),
             "skipped K3/rep3/results_f: incomplete results file: it ends before the run parameters"),
            (lambda: fewer(self.path("K1/rep1/results_f"), self.path("K1/rep0/results_f")),
             "skipped K1/rep0/results_f: 5 individuals, not 6 as in most runs (9 of 10)"),
        ]
        for damage, line in cases:
            with self.subTest(line=line):
                self.tearDown()
                self.setUp()
                damage()
                r = self.summary()
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("quorvel-summary: " + line + "\n", r.stderr)
                self.assertIn("error: 1 run(s) skipped (listed above)", r.stderr)
                head, rows = table(os.path.join(self.out, "runs.tsv"))
                self.assertEqual(len(rows), 8 if "rep0" not in line else 9)
                self.assertNotIn(line.split()[1].rstrip(":"), [row["path"] for row in rows])
                self.assertIn("why it was left out", read(os.path.join(self.out, "report.html")))
                r = self.summary("--allow-skipped")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(line, r.stderr)

    def test_link_loops_read_once(self):
        os.symlink("..", self.path("K1", "up"))
        os.symlink(".", self.path("K2", "self"))
        r = self.summary()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("a directory read already (a link loop?), not read again", r.stderr)
        _, rows = table(os.path.join(self.out, "runs.tsv"))
        self.assertEqual(len(rows), 9)

    def test_every_write_checked(self):
        """Under a file-size limit some file cannot be written in full: the run says which and fails."""
        failed = []
        for limit in [0, 3000, 25000]:  # a table first, then a PDF, then a PNG is too large
            with self.subTest(limit=limit):
                shutil.rmtree(self.out, ignore_errors=True)
                r = self.summary(limit=limit)
                self.assertEqual(r.returncode, 1, r.stderr)
                m = re.search(r"quorvel-summary: error: cannot write (\S+): File too large", r.stderr)
                self.assertTrue(m, r.stderr)
                self.assertTrue(m.group(1).startswith(self.out))
                self.assertEqual(r.stdout, "")
                failed.append(os.path.splitext(m.group(1))[1])
        self.assertEqual(failed, [".tsv", ".pdf", ".png"])
        if os.path.exists("/dev/full"):  # standard output that cannot be written
            with open("/dev/full", "w") as full:
                r = subprocess.run([SUMMARY, self.runs, "-o", self.out], stdout=full, stderr=subprocess.PIPE, text=True)
            self.assertEqual(r.returncode, 1)
            self.assertIn("quorvel-summary: error: cannot write to standard output", r.stderr)


class Names(Folder):
    """The runs' data file is a link into a folder that holds populations.tsv and labels.tsv."""

    def setUp(self):
        super().setUp()
        data = os.path.join(self.tmp, "data")
        os.makedirs(data)
        for name in ["populations.tsv", "labels.tsv"]:
            shutil.copy(os.path.join(DATA, name), data)
        open(os.path.join(data, "geno.txt"), "w").close()
        for top, dirs, files in os.walk(self.runs):
            if "results_f" in files:
                os.symlink(os.path.join(data, "geno.txt"), os.path.join(top, "data.txt"))

    def test_names_beside_the_data_and_the_documented_columns(self):
        r = self.summary()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("warning: the runs", r.stderr)
        q = ["index", "label", "sample", "pop", "population", "cluster1", "cluster2", "cluster3"]
        tables = [
            ("q_aligned_K3.tsv", q), ("q_aligned_K3_mode1.tsv", q), ("q_aligned_K3_mode2.tsv", q),
            ("q_rep_K3_r1.tsv", q), ("q_rep_K3_r3.tsv", q),
            ("pop_q_K3.tsv", ["pop", "population", "individuals", "cluster1", "cluster2", "cluster3"]),
            ("runs.tsv", ["K", "rep", "seed", "lnpd", "mean_lnlike", "var_lnlike", "mean_alpha", "h_ref",
                          "other_mode", "reference", "clusters", "path", "mode"]),
            ("k.tsv", ["K", "runs", "mean_lnpd", "sd_lnpd", "l_prime", "abs_l_double_prime", "delta_k", "mean_h",
                       "reference_rep", "runs_in_mode", "modes"]),
        ]
        for name, columns in tables:
            with self.subTest(table=name):
                head, rows = table(os.path.join(self.out, name))
                self.assertEqual(head, columns)
                self.assertTrue(rows and all(len(row) == len(head) for row in rows))
        _, rows = table(os.path.join(self.out, "q_rep_K3_r3.tsv"))
        self.assertEqual([(row["sample"], row["population"]) for row in rows[2:4]],
                         [("HG00099", "Northern_Highlands_of_the_North"), ("NA18486", "Coast")])
        for plot in ["barplot_K2", "barplot_K3_mode2", "barplot_all"]:
            with self.subTest(plot=plot):
                texts = svg_texts(os.path.join(self.out, "plots", plot + ".svg"))
                self.assertIn("Northern_Highlands_of_the_North", texts)
                self.assertIn("Coast", texts)
                self.assertIn("ancestry proportion" if plot != "barplot_all" else "K = 4", texts)
                self.assertIn("cluster 2", texts)
        html = read(os.path.join(self.out, "report.html"))
        self.assertEqual(links(html), [])
        self.assertIn("Northern_Highlands_of_the_North", html)

    def test_given_files_win_and_numbers_without_names(self):
        other = os.path.join(self.tmp, "pops2.tsv")
        with open(other, "w") as f:
            f.write("1 north\n2 south\n")  # no header, a blank between the columns
        r = self.summary("--pops", other)
        self.assertEqual(r.returncode, 0, r.stderr)
        _, rows = table(os.path.join(self.out, "pop_q_K2.tsv"))
        self.assertEqual([row["population"] for row in rows], ["north", "south"])
        for top, dirs, files in os.walk(self.runs):
            if "data.txt" in files:
                os.remove(os.path.join(top, "data.txt"))
        shutil.rmtree(self.out)
        r = self.summary()
        self.assertEqual(r.returncode, 0, r.stderr)
        head, _ = table(os.path.join(self.out, "q_aligned_K2.tsv"))
        self.assertEqual(head, ["index", "label", "pop", "cluster1", "cluster2"])
        self.assertIn("2", svg_texts(os.path.join(self.out, "plots", "barplot_K2.svg")))


# A VCF of three populations, 10 samples each, 60 SNPs with frequencies of their own.
POPS = ["Highland_population_of_the_north", "Coast", "Valley"]


def make_vcf(path, rng):
    names = ["%s_%02d" % (p[:3].lower(), i) for p in POPS for i in range(10)]
    lines = ["##fileformat=VCFv4.2", "##contig=<ID=1,length=1000000>",
             '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
             "\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT"] + names)]
    for s in range(60):
        freq = [rng.choice([0.05, 0.5, 0.95]) for _ in POPS]
        calls = []
        for n in range(len(names)):
            f = freq[n // 10]
            calls.append("%d/%d" % tuple(sorted(int(rng.random() < f) for _ in range(2))))
        lines.append("\t".join(["1", str(100 * (s + 1)), "s%d" % s, "A", "G", ".", ".", ".", "GT"] + calls))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return names


class FromVcf(unittest.TestCase):
    def test_converted_vcf_with_population_map(self):
        tmp = tempfile.mkdtemp(prefix="summary-vcf-")
        self.addCleanup(shutil.rmtree, tmp)
        names = make_vcf(os.path.join(tmp, "cohort.vcf"), random.Random(3))
        with open(os.path.join(tmp, "map.txt"), "w") as f:
            f.write("".join("%s %s\n" % (n, POPS[i // 10]) for i, n in enumerate(names)))
        data = os.path.join(tmp, "data")
        r = run(CONVERT, "vcf", os.path.join(tmp, "cohort.vcf"), "--pops", os.path.join(tmp, "map.txt"), "-o", data)
        self.assertEqual(r.returncode, 0, r.stderr)
        runs = os.path.join(tmp, "runs")
        for k in (1, 2, 3):
            for rep in (1, 2):
                d = os.path.join(runs, "K%d" % k, "rep%d" % rep)
                os.makedirs(d)
                shutil.copy(os.path.join(data, "mainparams"), d)
                with open(os.path.join(d, "mainparams"), "a") as f:
                    f.write("\n#define MAXPOPS %d\n#define BURNIN 100\n#define NUMREPS 200\n#define OUTFILE results\n" % k)
                with open(os.path.join(d, "extraparams"), "w") as f:
                    f.write("#define RANDOMIZE 0\n#define SEED %d\n#define PRINTQHAT 1\n#define UPDATEFREQ 20\n"
                            % (1000 * k + rep))
                os.symlink(os.path.join(data, "cohort.txt"), os.path.join(d, "cohort.txt"))
                with open(os.path.join(d, "run.log"), "w") as log:
                    self.assertEqual(subprocess.run([QUORVEL], cwd=d, stdout=log).returncode, 0)
        out = os.path.join(tmp, "out")
        r = run(SUMMARY, runs, "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        _, rows = table(os.path.join(out, "q_aligned_K3.tsv"))
        self.assertEqual([row["sample"] for row in rows], names)
        self.assertEqual(sorted(set(row["population"] for row in rows)), sorted(POPS))
        _, pops = table(os.path.join(out, "pop_q_K3.tsv"))
        self.assertEqual([p["population"] for p in pops], POPS)
        # Three clear populations at K = 3: each has most of its ancestry in a cluster of its own.
        main = [max(range(3), key=lambda c: float(p["cluster%d" % (c + 1)])) for p in pops]
        self.assertEqual(sorted(main), [0, 1, 2])
        _, ks = table(os.path.join(out, "k.tsv"))
        for k in ks:
            modes = int(k["modes"])
            for m in range(1, modes + 1):
                self.assertTrue(os.path.exists(os.path.join(out, "q_aligned_K%s_mode%d.tsv" % (k["K"], m))))
            for rep in (1, 2):
                self.assertTrue(os.path.exists(os.path.join(out, "q_rep_K%s_r%d.tsv" % (k["K"], rep))))
        for ext in ("svg", "png", "pdf"):
            self.assertGreater(os.path.getsize(os.path.join(out, "plots", "barplot_all." + ext)), 1000)
        texts = svg_texts(os.path.join(out, "plots", "barplot_all.svg"))
        for p in POPS:
            self.assertIn(p, texts)
        self.assertIn("end of burn-in", svg_texts(os.path.join(out, "plots", "trace_K3.svg")))
        html = read(os.path.join(out, "report.html"))
        self.assertEqual(links(html), [])
        self.assertIn("burn-in sweeps (BURNIN)</td><td>100</td>", html)
        self.assertIn("1001 to 3002, all different", html)


if __name__ == "__main__":
    SUMMARY, VERSION, DATA = os.path.abspath(sys.argv[1]), sys.argv[2], os.path.abspath(sys.argv[3])
    if len(sys.argv) > 5:
        CONVERT, QUORVEL = os.path.abspath(sys.argv[4]), os.path.abspath(sys.argv[5])
    loader = unittest.TestLoader()
    suite = (loader.loadTestsFromTestCase(FromVcf) if CONVERT else
             unittest.TestSuite([loader.loadTestsFromTestCase(c) for c in (Usage, Faults, Names)]))
    ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    sys.exit(0 if ok else 1)
