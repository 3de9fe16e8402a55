#!/usr/bin/env python3
"""End-to-end tests of quorvel-summary: its command line, damaged runs folders and outputs that
cannot be written, names found beside the data, and the whole path from a VCF.

usage: test_cli.py SUMMARY VERSION DATA                   the summary's own tests
       test_cli.py SUMMARY VERSION DATA CONVERT QUORVEL   from a VCF through quorvel-convert and quorvel
"""
import csv
import glob
import math
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

import traced_runs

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


def svg_titles(path):
    """The shown text and the hover title of every <text> element that has a title."""
    return [(t.text, t.find(SVG + "title").text) for t in ET.parse(path).getroot().iter(SVG + "text")
            if t.find(SVG + "title") is not None]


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
        for value in ["abc", "0.99", "nan", "inf", "", "-1"]:
            cases.append(([self.runs, "-o", self.out, "--max-rhat", value], 2, None,
                          "error: --max-rhat needs a number of 1 or more, not '%s'" % value))
        for value in ["-1", "x", "1e999"]:
            cases.append(([self.runs, "-o", self.out, "--min-ess", value], 2, None,
                          "error: --min-ess needs a number of 0 or more, not '%s'" % value))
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


def edit(path, old, new):
    """Replaces the first old in a file by new."""
    text = read(path)
    assert old in text, old
    with open(path, "w") as f:
        f.write(text.replace(old, new, 1))


def listing(path, key, value):
    """Adds KEY=value to the parameter listing of a results file."""
    edit(path, "MAXPOPS=", "%s=%s,\tMAXPOPS=" % (key, value))


def snapshot(folder):
    """Every file below a folder with its bytes."""
    files = {}
    for top, dirs, names in os.walk(folder):
        for n in names:
            p = os.path.join(top, n)
            files[os.path.relpath(p, folder)] = open(p, "rb").read()
    return files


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
            (lambda: edit(self.path("K3/rep1/results_f"), "= -780.0", "= nan"),
             "skipped K3/rep1/results_f: non-finite value: Estimated Ln Prob of Data = nan"),
            (lambda: edit(self.path("K2/rep1/results_f"), "= -800.0", "= 1e999"),
             "skipped K2/rep1/results_f: non-finite value: Estimated Ln Prob of Data = 1e999"),
            (lambda: edit(self.path("K1/rep2/results_f"), "Locus 3\n2 alleles\n0.0% missing data\n   1 ",
                          "Locus 3\n2 alleles\n0.0% missing data\n   4 "),
             "skipped K1/rep2/results_f: other data than in most runs (8 of 9): "
             "the alleles or the missing data of locus 3 differ"),
            (lambda: open(self.path("K2/rep1/results_f"), "wb").write(bytes([0x00, 0x9c, 0x13, 0xff]) * 500),
             "skipped K2/rep1/results_f: damaged results file: binary data, not the text of a results file"),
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


class Output(Folder):
    """OUT is always the whole of one summary: replaced whole, or left as it was."""

    def leftovers(self):
        return [n for n in os.listdir(self.tmp) if n.startswith(".out.")]

    def test_earlier_summary_replaced_whole(self):
        self.assertEqual(self.summary().returncode, 0)
        for name in ("q_rep_K5_r4.tsv", "plots/barplot_K3_mode3.svg", "notes.txt"):
            open(os.path.join(self.out, name), "w").close()
        shutil.rmtree(self.path("K4"))
        r = self.summary()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "7 runs, K = 1 to 3; written to %s\n" % self.out)
        files = snapshot(self.out)
        for name in ("q_rep_K5_r4.tsv", "plots/barplot_K3_mode3.svg", "notes.txt", "q_aligned_K4.tsv",
                     "plots/barplot_K4.png"):
            self.assertNotIn(name, files)
        self.assertIn("q_aligned_K3.tsv", files)
        self.assertEqual(self.leftovers(), [])

    def test_refused_folders_and_failures_leave_it(self):
        notes = os.path.join(self.tmp, "notes")
        os.makedirs(notes)
        open(os.path.join(notes, "mine.txt"), "w").close()
        empty = os.path.join(self.tmp, "empty")
        os.makedirs(empty)
        cases = [  # -o, the working folder, the error
            (notes, None, "error: %s holds files that are not of a summary (mine.txt); give a new or empty folder, "
                          "or the folder of an earlier summary, which is replaced" % notes),
            (self.runs, None, "error: %s holds the runs folder %s; give another folder for the summary"
             % (self.runs, self.runs)),
            (self.tmp, None, "error: %s holds the runs folder" % self.tmp),
            (".", empty, "error: . holds the current folder; give another folder for the summary"),
        ]
        for out, cwd, err in cases:
            with self.subTest(out=out):
                before = snapshot(os.path.join(cwd or "", out))
                r = run(SUMMARY, self.runs, "-o", out, cwd=cwd)
                self.assertEqual(r.returncode, 1)
                self.assertIn("quorvel-summary: " + err, r.stderr)
                self.assertEqual(snapshot(os.path.join(cwd or "", out)), before)
        # A failure half-way (a file-size limit, an unusable groups table) leaves the earlier summary.
        self.assertEqual(self.summary().returncode, 0)
        before = snapshot(self.out)
        bad = os.path.join(self.tmp, "groups.tsv")
        with open(bad, "w") as f:
            f.write("1\tNorth\tx\n")
        for args, limit in [((), 3000), (("--groups", bad), None)]:
            with self.subTest(args=args, limit=limit):
                r = self.summary(*args, limit=limit)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(snapshot(self.out), before)
                self.assertEqual(self.leftovers(), [])

    def test_interrupted_leaves_the_earlier_summary(self):
        """Ctrl-C while the summary is written: caught with the process stopped as soon as its
        temporary folder is there, then interrupted."""
        for n in range(1, 16):  # many replicates, so that writing takes a while
            shutil.copytree(os.path.join(DATA, "runs"), self.path("copy%d" % n), symlinks=True)
        self.assertEqual(self.summary("--allow-skipped").returncode, 0)
        before = snapshot(self.out)
        for attempt in range(5):
            p = subprocess.Popen([SUMMARY, self.runs, "-o", self.out], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            while p.poll() is None and not self.leftovers():
                pass
            if p.poll() is not None:
                continue  # done before it was seen: try again
            os.kill(p.pid, signal.SIGSTOP)
            seen = self.leftovers()
            os.kill(p.pid, signal.SIGINT)
            os.kill(p.pid, signal.SIGCONT)
            out, err = p.communicate()
            self.assertEqual(p.returncode, -signal.SIGINT, err)
            self.assertEqual(out, b"")
            self.assertEqual(snapshot(self.out), before)
            self.assertEqual(self.leftovers(), [], "left %s" % seen)
            return
        self.fail("the summary was always done before it could be interrupted")


class Settings(Folder):
    """Runs of two models: K3's with correlated allele frequencies, the others without."""

    def setUp(self):
        super().setUp()
        for top, dirs, files in os.walk(self.runs):
            if "results_f" in files:
                listing(os.path.join(top, "results_f"), "FREQSCORR", 1 if "/K3/" in top + "/" else 0)

    def test_refused_or_summarised_apart(self):
        r = self.summary()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.splitlines()[-1],
                         "quorvel-summary: error: the runs differ in FREQSCORR: 0 (6 runs, e.g. K1/rep1/results_f) "
                         "and 1 (3 runs, e.g. K3/rep1/results_f); summarise them apart, or give --by-setting")
        self.assertFalse(os.path.exists(self.out))
        r = self.summary("--by-setting")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "FREQSCORR=0: 6 runs, K = 1 to 4; written to {0}/FREQSCORR=0\n"
                                   "FREQSCORR=1: 3 runs, K = 3; written to {0}/FREQSCORR=1\n".format(self.out))
        self.assertEqual(read(os.path.join(self.out, "settings.tsv")),
                         "folder\truns\tFREQSCORR\nFREQSCORR=0\t6\t0\nFREQSCORR=1\t3\t1\n")
        for folder, reps, model in [("FREQSCORR=0", 6, "independent"), ("FREQSCORR=1", 3, "correlated (FREQSCORR)")]:
            with self.subTest(folder=folder):
                _, rows = table(os.path.join(self.out, folder, "runs.tsv"))
                self.assertEqual(len(rows), reps)
                html = read(os.path.join(self.out, folder, "report.html"))
                self.assertIn("<td>allele frequencies</td><td>%s</td>" % model, html)
        # One K alone: said once, and no delta K plot of nothing.
        html = read(os.path.join(self.out, "FREQSCORR=1", "report.html"))
        self.assertIn("<p>3 runs, K = 3, 6 individuals.", html)
        self.assertNotIn("values of K", html)
        self.assertFalse(os.path.exists(os.path.join(self.out, "FREQSCORR=1", "plots", "deltak.svg")))
        self.assertIn("ancestry proportions, K = 3", svg_texts(os.path.join(self.out, "FREQSCORR=1", "plots",
                                                                            "barplot_all.svg")))
        # Replicates in no rep<R> folder: the report says how they were numbered.
        self.assertIn("2 runs are in no such folder and took the free numbers of their K in path order: "
                      "K4/a/results_f &rarr; 1, K4/b/results_f &rarr; 2.",
                      read(os.path.join(self.out, "FREQSCORR=0", "report.html")))


class Report(Folder):
    def test_colours_scroll_boxes_and_shading(self):
        r = self.summary()
        self.assertEqual(r.returncode, 0, r.stderr)
        # the colour map, and the bar plots drawn in it
        head, colours = table(os.path.join(self.out, "colours.tsv"))
        self.assertEqual(head, ["cluster", "colour"])
        self.assertEqual([(c["cluster"], c["colour"]) for c in colours],
                         [("1", "#0072b2"), ("2", "#e69f00"), ("3", "#009e73"), ("4", "#cc79a7")])
        svg = read(os.path.join(self.out, "plots", "barplot_K3_mode1.svg"))
        self.assertEqual(set(re.findall(r'fill="(#[0-9a-f]{6})"', svg)) - {"#ffffff"},
                         {c["colour"] for c in colours[:3]})
        # the wide tables in boxes that scroll sideways
        html = read(os.path.join(self.out, "report.html"))
        for head in ("<th>chosen by</th>", "<th>empty_clusters</th>", "<th>individuals</th>"):
            start = html.index(head)
            self.assertEqual(html.rfind('<div class="scroll"><table>', 0, start), html.rfind("<table>", 0, start) - 20,
                             head)
        # pink (mark) for runs that did not converge alone; another mode is shaded grey
        _, runs = table(os.path.join(self.out, "runs.tsv"))
        other = sum(row["other_mode"] == "1" for row in runs)
        self.assertGreater(other, 0)
        self.assertEqual(html.count('<tr class="other">'), other)
        self.assertNotIn('<tr class="mark">', html)
        self.assertIn("tr.mark td{background:#fde2e2}", html)
        self.assertIn("shaded grey in the runs table (pink marks a run that did not converge)", html)


class EmptyCluster(Folder):
    """K2/rep2 with a cluster of (nearly) no ancestry: a mean Q of 0.004, below 1 %."""

    def test_noted_in_runs_table_and_report(self):
        for name in ("results_f", "results_q"):
            path = self.path("K2", "rep2", name)
            rows = re.sub(r"(ind[2-6] .*?)[0-9.]+ +[0-9.]+ *\n", lambda m: m.group(1) + "0.995 0.005 \n", read(path))
            write(path, re.sub(r"(ind1 .*?)[0-9.]+ +[0-9.]+ *\n", lambda m: m.group(1) + "1.000 0.000 \n", rows))
        r = self.summary()
        self.assertEqual(r.returncode, 0, r.stderr)
        _, runs = table(os.path.join(self.out, "runs.tsv"))
        empty, smallest = column(runs, "empty_clusters"), column(runs, "smallest_share")
        self.assertEqual({key for key, v in empty.items() if v != "NA"}, {("2", "2")})
        self.assertAlmostEqual(float(smallest[("2", "2")]), 0.025 / 6, places=9)
        self.assertAlmostEqual(float(smallest[("2", "1")]), (0.1 + 0.2 + 0.05 + 0.9 + 0.8 + 0.7) / 6, places=6)
        self.assertEqual(smallest[("1", "1")], "NA")  # one cluster holds everything
        # the cluster named is the one of the shown order, as in the run's aligned table
        _, q = table(os.path.join(self.out, "q_rep_K2_r2.tsv"))
        means = [sum(float(row["cluster%d" % c]) for row in q) / len(q) for c in (1, 2)]
        self.assertEqual(empty[("2", "2")], str(1 + means.index(min(means))))
        html = read(os.path.join(self.out, "report.html"))
        self.assertIn("<b>Empty clusters.</b> In these runs a cluster holds less than 1 % of the ancestry", html)
        self.assertIn("<li>K = 2: rep 2 (1 of 2 runs), a cluster's mean Q down to 0.004: K = 2 fits like K = 1</li>", html)
        self.assertIn("Try another frequency model", html)
        r = run(SUMMARY, os.path.join(DATA, "runs"), "-o", self.out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("Empty clusters", read(os.path.join(self.out, "report.html")))


class Projection(Folder):
    """Projections onto one panel keep its clusters: the two replicates of K2, whose clusters
    are swapped, are aligned as ordinary runs and kept as they are as projections; the chunks of
    a run joined from chunks are not read as runs of their own."""

    def first_share(self):
        _, q = table(os.path.join(self.out, "q_rep_K2_r2.tsv"))
        return float(q[0]["cluster1"])

    def test_not_aligned_and_chunks_not_read(self):
        r = self.summary()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.first_share(), 0.9)  # relabelled to rep1: ind1 in cluster 1
        self.assertNotIn("projections onto the panel", read(os.path.join(self.out, "report.html")))
        _, before = table(os.path.join(self.out, "runs.tsv"))
        for rep in ("rep1", "rep2"):
            edit(self.path("K2", rep, "results_f"), "RANDOMIZE turned off\n",
                 "RANDOMIZE turned off\nAllele frequencies fixed from ref/panel.tsv (4 loci used)\n")
        os.makedirs(self.path("K2", "rep1", "chunks", "1"))
        shutil.copy(self.path("K3", "rep1", "results_f"), self.path("K2", "rep1", "chunks", "1", "results_f"))
        write(self.path("K2", "rep1", "chunks.tsv"), "chunk\tfirst\tindividuals\n1\t1\t6\n")
        r = self.summary()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("chunks", r.stderr)
        self.assertEqual(self.first_share(), 0.1)  # the panel's cluster order, as the run has it
        _, rows = table(os.path.join(self.out, "runs.tsv"))
        self.assertEqual(len(rows), len(before))  # the chunk's results file is not a run
        html = read(os.path.join(self.out, "report.html"))
        self.assertIn("The runs of K = 2 are projections onto the panel ref/panel.tsv: their clusters are the "
                      "panel's, in its order, so no alignment is needed across their replicates and none was made", html)
        self.assertNotIn("The runs of K = 3 are projections", html)
        # runs of two panels, or a projection beside an ordinary run, are aligned as before
        edit(self.path("K2", "rep2", "results_f"), "ref/panel.tsv", "other/panel.tsv")
        r = self.summary()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.first_share(), 0.9)
        self.assertNotIn("projections onto the panel", read(os.path.join(self.out, "report.html")))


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
                          "other_mode", "reference", "clusters", "path", "mode", "cross_entropy", "heldout_copies",
                          "floor_copies", "smallest_share", "empty_clusters"]),
            ("k.tsv", ["K", "runs", "mean_lnpd", "sd_lnpd", "l_prime", "abs_l_double_prime", "delta_k", "mean_h",
                       "reference_rep", "runs_in_mode", "modes", "rhat_lnlike", "converged_runs", "cross_entropy",
                       "sd_cross_entropy"]),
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
                # The long name is shortened under the bars, in full on hover.
                shown, title = svg_titles(os.path.join(self.out, "plots", plot + ".svg"))[0]
                self.assertEqual(title, "Northern_Highlands_of_the_North")
                self.assertTrue(shown.endswith("\u2026") and title.startswith(shown[:-1]), shown)
                self.assertIn(shown, texts)
                self.assertIn("Coast", texts)
                self.assertIn("ancestry proportion" if plot != "barplot_all" else "K = 4", texts)
                self.assertIn("cluster 2", texts)
        html = read(os.path.join(self.out, "report.html"))
        self.assertEqual(links(html), [])
        self.assertIn("Northern_Highlands_of_the_North", html)
        # The tables of names by their file names, no path of this machine.
        self.assertIn("Population names from populations.tsv. Sample names from labels.tsv.", html)
        self.assertNotIn(self.tmp, html)

    def test_groups_and_order(self):
        groups = os.path.join(self.tmp, "regions.txt")
        with open(groups, "w") as f:
            f.write("population\tgroup\nNorthern_Highlands_of_the_North\tHills\n2\tShore\n")
        r = self.summary("--groups", groups, "--order", "Shore")
        self.assertEqual(r.returncode, 0, r.stderr)
        head, rows = table(os.path.join(self.out, "q_aligned_K2.tsv"))
        self.assertEqual(head[:6], ["index", "label", "sample", "pop", "population", "group"])
        self.assertEqual([(row["index"], row["group"]) for row in rows],
                         [("4", "Shore"), ("5", "Shore"), ("6", "Shore"), ("1", "Hills"), ("2", "Hills"), ("3", "Hills")])
        _, pops = table(os.path.join(self.out, "pop_q_K2.tsv"))
        self.assertEqual([(p["population"], p["group"]) for p in pops],
                         [("Coast", "Shore"), ("Northern_Highlands_of_the_North", "Hills")])
        _, long = table(os.path.join(self.out, "q_long.tsv"))
        self.assertEqual([row["group"] for row in long[:6]], ["Shore"] * 3 + ["Hills"] * 3)
        texts = svg_texts(os.path.join(self.out, "plots", "barplot_K2.svg"))
        self.assertLess(texts.index("Shore"), texts.index("Hills"))
        html = read(os.path.join(self.out, "report.html"))
        self.assertIn("Groups from regions.txt.", html)
        # the mean Q by group beside that by population, in the order of the figures
        k2 = html[html.index("<h3>K = 2</h3>"):html.index("<h3>K = 3</h3>")]
        bygroup = k2[k2.index("<p>Mean Q by group (mode 1):</p>"):]
        rows = re.findall(r"<tr><td>([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td>", bygroup[:bygroup.index("</table>")])
        self.assertEqual(rows, [("Shore", "1", "3"), ("Hills", "1", "3")])
        _, pops = table(os.path.join(self.out, "pop_q_K2.tsv"))
        shore = re.search(r"<tr><td>Shore</td><td>1</td><td>3</td><td>([^<]*)</td><td>([^<]*)</td></tr>", bygroup)
        self.assertEqual(shore.groups(), tuple("%.3f" % float(pops[0]["cluster%d" % c]) for c in (1, 2)))
        wide = os.path.join(self.tmp, "wide.txt")
        with open(wide, "w") as f:
            f.write("Coast\tShore\nNorthern_Highlands_of_the_North North Hills\n")
        cases = [  # the options, the error
            (["--order", "Coast,Hils"], "error: --order: Hils is neither a group nor a population of the runs"),
            (["--groups", groups + "x"], "error: cannot open %sx" % groups),
            (["--pops", groups], "error: %s: 'population' is not a population number" % groups),
            (["--groups", wide], "error: %s line 2: expected two columns, found 3 (separate the columns by a tab "
                                 "to keep blanks in a name)" % wide),
        ]
        shutil.rmtree(self.out)
        for args, err in cases:
            with self.subTest(args=args):
                r = self.summary(*args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.splitlines()[-1], "quorvel-summary: " + err)
                self.assertFalse(os.path.exists(self.out))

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


def edit(path, old, new):
    """Replaces the first place of old in a file, which must hold it."""
    text = read(path)
    assert old in text, (path, old)
    with open(path, "w") as f:
        f.write(text.replace(old, new, 1))


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def column(rows, name, key="K"):
    return {(row[key], row["rep"]) if "rep" in row else row[key]: row[name] for row in rows}


class Convergence(Folder):
    """The hand-made runs with traces: K3/rep4 was collected before its ln likelihood levelled off."""

    def setUp(self):
        super().setUp()
        shutil.rmtree(self.runs)
        traced_runs.make(DATA, self.runs)

    def test_short_burnin_flagged_and_left_out(self):
        r = self.summary()
        self.assertEqual(r.returncode, 0, r.stderr)
        flagged = [line for line in r.stderr.splitlines() if "not converged" in line]
        self.assertEqual(len(flagged), 1, r.stderr)
        self.assertTrue(flagged[0].startswith("quorvel-summary: not converged, left out: K3/rep4/results_f: "
                                              "bulk ESS of lnlike "), flagged[0])
        head, diag = table(os.path.join(self.out, "diagnostics.tsv"))
        self.assertEqual(head, ["K", "rep", "mode", "sweeps", "ess_bulk_lnlike", "ess_tail_lnlike", "rhat_lnlike",
                                "ess_bulk_alpha", "rhat_alpha", "ess_bulk_min", "ess_bulk_min_of", "converged",
                                "reason"])
        conv = {(d["K"], d["rep"]): d["converged"] for d in diag}
        self.assertEqual(conv, {("1", "1"): "NA", ("1", "2"): "1", ("2", "1"): "1", ("2", "2"): "1", ("3", "1"): "1",
                                ("3", "2"): "1", ("3", "3"): "1", ("3", "4"): "0", ("4", "1"): "1", ("4", "2"): "1"})
        by = {(d["K"], d["rep"]): d for d in diag}
        self.assertIn("no trace file", by[("1", "1")]["reason"])
        self.assertEqual(by[("3", "1")]["reason"], "NA")  # converged: no reason
        self.assertEqual(by[("1", "1")]["sweeps"], "NA")
        self.assertEqual(by[("3", "4")]["sweeps"], "2000")
        self.assertGreater(float(by[("3", "4")]["rhat_lnlike"]), 1.5)
        self.assertEqual(by[("2", "2")]["rhat_alpha"], "NA")  # a run without alpha
        # The smallest bulk ESS over the variables judged, and whose: lnlike where there is no alpha.
        self.assertEqual((by[("2", "2")]["ess_bulk_min_of"], by[("2", "2")]["ess_bulk_min"]),
                         ("lnlike", by[("2", "2")]["ess_bulk_lnlike"]))
        self.assertEqual(by[("1", "1")]["ess_bulk_min_of"], "NA")  # not judged
        for d in diag:
            if d["ess_bulk_min"] != "NA":
                self.assertLessEqual(float(d["ess_bulk_min"]), float(d["ess_bulk_lnlike"]))
        _, ks = table(os.path.join(self.out, "k.tsv"))
        k3 = ks[2]
        # Reps 1 to 3 only: the mean and delta K of the fixtures without rep 4, whose ln P(D) of
        # -770 would otherwise be the best and make it the reference.
        self.assertEqual((k3["mean_lnpd"], k3["sd_lnpd"], k3["delta_k"], k3["reference_rep"]), ("-785", "5", "2", "1"))
        self.assertEqual(column(ks, "converged_runs"), {"1": "1", "2": "2", "3": "3", "4": "2"})
        self.assertEqual(ks[0]["rhat_lnlike"], "NA")  # one checked run at K1
        self.assertNotEqual(k3["rhat_lnlike"], "NA")
        html = read(os.path.join(self.out, "report.html"))
        for text in ["<h2>Did the runs converge?</h2>", "K = 1: 1 of 2 runs converged, 1 not checked",
                     "K = 3: 3 of 4 runs converged; across them R-hat ", "(not converged: rep 4, left out).",
                     "<b>What to do.</b>", "1 run that did not converge is left out of these."]:
            self.assertIn(text, html)
        texts = svg_texts(os.path.join(self.out, "plots", "trace_K3.svg"))
        self.assertIn("K = 3, not converged: rep 4", texts)
        self.assertIn("ln likelihood, K = 3, runs that converged", texts)
        self.assertIn("end of burn-in", texts)
        self.assertEqual(svg_texts(os.path.join(self.out, "plots", "trace_K2.svg"))[0], "ln likelihood, K = 2")

    def test_every_run_of_a_k_flagged(self):
        # No traced run reaches an ESS of 10^6: K 2 to 4 keep no run, K 1 its untraced one.
        r = self.summary("--min-ess", "1000000")
        self.assertEqual(r.returncode, 0, r.stderr)
        html = read(os.path.join(self.out, "report.html"))
        self.assertIn("No run of K = 2, 3 and 4 converged, so they take no part in the choice", html)
        # Each K within the range is named with why it has no delta K.
        self.assertIn('<p class="choice">Delta K could not be formed at K = 2 (no converged run at K = 3; no '
                      "converged run at K = 2, so no SD) and K = 3 (", html)
        texts = svg_texts(os.path.join(self.out, "plots", "trace_K2.svg"))
        self.assertTrue(texts[0].startswith("ln likelihood, K = 2, not converged: rep 1, rep 2"), texts[0])
        self.assertNotIn("ln likelihood, K = 2, runs that converged", texts)

    def test_limits_and_keeping(self):
        cases = [  # options, K3's mean ln P(D), its reference, the line on standard error
            (["--keep-unconverged"], "-781.25", "4", "not converged, kept: K3/rep4/results_f"),
            (["--max-rhat", "3", "--min-ess", "1"], "-781.25", "4", None),
            (["--max-rhat", "3"], "-785", "1", "bulk ESS of lnlike 1 below 100"),
        ]
        for args, mean, ref, line in cases:
            with self.subTest(args=args):
                r = self.summary(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                _, ks = table(os.path.join(self.out, "k.tsv"))
                self.assertEqual((ks[2]["mean_lnpd"], ks[2]["reference_rep"]), (mean, ref))
                if line:
                    self.assertIn(line, r.stderr)
                else:
                    self.assertNotIn("not converged", r.stderr)

    def test_trace_files_that_do_not_fit_are_not_used(self):
        trace = lambda: self.path("K2", "rep1", "results_trace.tsv")  # noqa: E731 (the folder is made anew)
        lines = read(trace()).splitlines(True)
        cases = [  # the damage, the reason
            (lambda: write(trace(), "".join(lines[:-1])), "1999 collected sweeps, not the run's 2000"),
            (lambda: write(trace(), lines[0].replace("lnlike", "loglike") + "".join(lines[1:])),
             "its header lacks sweep, phase or lnlike"),
            (lambda: write(trace(), "".join(lines[:5]) + lines[5].replace("burnin", "burn") + "".join(lines[6:])),
             "line 6: phase burn"),
            (lambda: write(trace(), "".join(lines[:7]) + "".join(lines[8:])), "line 8: sweep 8, not 7"),
            (lambda: write(trace(), "".join(lines[:9]) + "9\tburnin\tnan\t0.1\n" + "".join(lines[10:])),
             "line 10: lnlike nan"),
            (lambda: edit(self.path("K2", "rep1", "results_f"), "likelihood = -770.0", "likelihood = -771.0"),
             "its mean ln likelihood -770.0 is not the run's -771.0"),
            (lambda: write(trace(), ""), "it is empty"),
            # every ln likelihood -1e308: each is a number, their sum is not
            (lambda: (write(trace(), lines[0] + "".join("\t".join(f[:2] + ["-1e308"] + f[3:]) for f in
                                                        (line.split("\t") for line in lines[1:]))),
                      edit(self.path("K2", "rep1", "results_f"), "likelihood = -770.0", "likelihood = -1e308")),
             "the sum of its lnlike column overflows"),
        ]
        for damage, why in cases:
            with self.subTest(why=why):
                self.tearDown()
                self.setUp()
                damage()
                r = self.summary()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("quorvel-summary: warning: K2/rep1/results_f: trace file not used: " + why + "\n",
                              r.stderr)
                _, diag = table(os.path.join(self.out, "diagnostics.tsv"))
                self.assertEqual(column(diag, "converged")[("2", "1")], "NA")
                self.assertEqual(column(diag, "reason")[("2", "1")], "trace file not used: " + why)

    def test_alpha_that_is_no_number_left_out(self):
        trace = self.path("K2", "rep1", "results_trace.tsv")
        lines = read(trace).splitlines(True)
        write(trace, lines[0] + "".join(line.rsplit("\t", 1)[0] + "\tNA\n" for line in lines[1:]))
        r = self.summary()
        self.assertEqual(r.returncode, 0, r.stderr)
        _, diag = table(os.path.join(self.out, "diagnostics.tsv"))
        row = [d for d in diag if (d["K"], d["rep"]) == ("2", "1")][0]
        self.assertEqual((row["converged"], row["rhat_alpha"], row["ess_bulk_alpha"]), ("1", "NA", "NA"))

    def test_without_traces_not_checked(self):
        shutil.rmtree(self.runs)
        shutil.copytree(os.path.join(DATA, "runs"), self.runs)
        r = self.summary()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.out, "diagnostics.tsv")))
        _, ks = table(os.path.join(self.out, "k.tsv"))
        self.assertEqual(set(column(ks, "converged_runs").values()), {"NA"})
        html = read(os.path.join(self.out, "report.html"))
        self.assertIn("Convergence was not checked: no run has a usable trace file", html)
        self.assertIn("<h2>Ln-likelihood traces</h2>", html)  # from the logs, as before


class HeldOut(Folder):
    """Held-out genotypes of K1 and K2; the alleles of the fixtures are 1 and 2 with frequency 0.5."""

    def hold(self, run, rows):
        write(self.path(run, "results_holdout.tsv"), "ind\tlocus\tallele1\tallele2\n" + "".join(
            "%d\t%d\t%d\t%d\n" % row for row in rows))

    def setUp(self):
        super().setUp()
        for run in ["K1/rep1", "K1/rep2"]:  # 3 copies (one is missing), each of probability 0.5
            self.hold(run, [(1, 1, 1, 2), (4, 2, 2, -9)])
        # K2/rep1: ind4 has Q (0.1, 0.9) in its _q file; allele 1 of locus 1 gets the
        # frequencies 0.9 and 0, so 0.09; allele 3 the run never saw.
        edit(self.path("K2/rep1/results_f"), "   1   0.500 0.500 \n   2   0.500 0.500 ",
             "   1   0.900 0.000 \n   2   0.100 1.000 ")
        self.hold("K2/rep1", [(4, 1, 1, 3)])
        # K2/rep2 has full-precision means: ind4 (0.25, 0.75), allele 1 of locus 1 (0.5, 0.1): 0.2.
        write(self.path("K2/rep2/results_meanq.tsv"), "ind\tQ1\tQ2\n" + "".join(
            "%d\t%r\t%r\n" % (i, 0.25 if i == 4 else 0.5, 0.75 if i == 4 else 0.5) for i in range(1, 7)))
        write(self.path("K2/rep2/results_meanp.tsv"), "locus\tallele\tP1\tP2\n" + "".join(
            "%d\t%d\t%r\t%r\n" % (l, a, *((0.5, 0.1) if (l, a) == (1, 1) else (0.5, 0.9) if l == 1 else (0.5, 0.5)))
            for l in range(1, 5) for a in (1, 2)))
        self.hold("K2/rep2", [(4, 1, 1, 1)])

    def test_cross_entropy_per_run_and_k(self):
        r = self.summary()
        self.assertEqual(r.returncode, 0, r.stderr)
        ce21, ce22 = -(math.log(0.09) + math.log(0.001)) / 2, -math.log(0.2)
        _, runs = table(os.path.join(self.out, "runs.tsv"))
        got = {(row["K"], row["rep"]): (row["cross_entropy"], row["heldout_copies"], row["floor_copies"]) for row in runs}
        for key, (ce, copies, floor) in {("1", "1"): (math.log(2), "3", "0"), ("1", "2"): (math.log(2), "3", "0"),
                                          ("2", "1"): (ce21, "2", "1"), ("2", "2"): (ce22, "2", "0")}.items():
            self.assertAlmostEqual(float(got[key][0]), ce, places=9, msg=key)
            self.assertEqual(got[key][1:], (copies, floor), key)
        self.assertEqual(got[("3", "1")], ("NA", "NA", "NA"))
        _, ks = table(os.path.join(self.out, "k.tsv"))
        self.assertAlmostEqual(float(ks[0]["cross_entropy"]), math.log(2), places=9)
        self.assertEqual(ks[0]["sd_cross_entropy"], "0")
        self.assertAlmostEqual(float(ks[1]["cross_entropy"]), (ce21 + ce22) / 2, places=9)
        self.assertAlmostEqual(float(ks[1]["sd_cross_entropy"]), abs(ce21 - ce22) / math.sqrt(2), places=9)
        self.assertEqual((ks[2]["cross_entropy"], ks[2]["sd_cross_entropy"]), ("NA", "NA"))
        self.assertIn("cross-entropy of held-out genotypes, mean \u00b1 SD",
                      svg_texts(os.path.join(self.out, "plots", "cross_entropy.svg")))
        html = read(os.path.join(self.out, "report.html"))
        self.assertIn("The mean cross-entropy of the held-out genotypes is lowest at <b>K = 1</b> (0.6931)", html)
        self.assertRegex(html, r'<tr class="best"><td>1</td>(<td>[^<]*</td>)*<td>cross-entropy</td></tr>')
        self.assertIn("cross-entropy of held-out genotypes", html)  # the plot in the page

    def test_copies_of_any_ploidy(self):
        """A run at PLOIDY 4 lists four copies a genotype; the missing code marks the surplus
        copies of a diploid among them, which are not scored; a diploid file is refused there."""
        for f in glob.glob(self.path("*", "*", "results_f")):  # every run at PLOIDY 4, as one set
            edit(f, "   4 loci\n", "   4 loci\n   4 allele copies per individual (PLOIDY)\n")
            edit(f, "BURNIN=", "PLOIDY=4,\tBURNIN=")
        write(self.path("K1/rep1", "results_holdout.tsv"), "ind\tlocus\tallele1\tallele2\tallele3\tallele4\n"
              "1\t1\t1\t2\t2\t1\n4\t2\t2\t1\t-9\t-9\n")
        r = self.summary()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("quorvel-summary: warning: K1/rep2/results_f: held-out genotypes not scored: results_holdout.tsv "
                      "does not begin with the header", r.stderr)
        _, runs = table(os.path.join(self.out, "runs.tsv"))
        got = {(row["K"], row["rep"]): (row["cross_entropy"], row["heldout_copies"]) for row in runs}
        self.assertAlmostEqual(float(got[("1", "1")][0]), math.log(2), places=9)
        self.assertEqual(got[("1", "1")][1], "6")
        self.assertEqual(got[("1", "2")], ("NA", "NA"))

    def test_means_with_locus_names(self):
        # A run with LOCUSNAMES 1 ends every row of meanp.tsv with the locus's name: the same score.
        meanp = self.path("K2/rep2/results_meanp.tsv")
        lines = read(meanp).splitlines()
        write(meanp, "".join(line + ("\tname" if n == 0 else "\tsnp%s" % line.split("\t")[0]) + "\n"
                             for n, line in enumerate(lines)))
        r = self.summary()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("not scored", r.stderr)
        _, runs = table(os.path.join(self.out, "runs.tsv"))
        self.assertAlmostEqual(float(column(runs, "cross_entropy")[("2", "2")]), -math.log(0.2), places=9)

    def test_files_that_do_not_fit_are_not_scored(self):
        cases = [  # the damage, the warning
            (lambda: write(self.path("K1/rep1/results_holdout.tsv"), "ind locus allele1 allele2\n1 1 1 2\n"),
             "K1/rep1/results_f: held-out genotypes not scored: results_holdout.tsv does not begin with the header"),
            (lambda: self.hold("K1/rep1", [(7, 1, 1, 2)]),
             "K1/rep1/results_f: held-out genotypes not scored: results_holdout.tsv line 2 does not fit the run"),
            (lambda: self.hold("K1/rep1", [(1, 5, 1, 2)]),
             "K1/rep1/results_f: held-out genotypes not scored: results_holdout.tsv line 2 does not fit the run"),
            (lambda: edit(self.path("K2/rep2/results_meanp.tsv"), "3\t1\t", "1\t1\t"),  # a locus out of order
             "K2/rep2/results_f: held-out genotypes not scored: results_meanp.tsv line 6 does not fit the run"),
            (lambda: write(self.path("K2/rep2/results_meanq.tsv"), "ind\tQ1\tQ2\n1\t0.5\t0.5\n"),
             "K2/rep2/results_f: held-out genotypes not scored: results_meanq.tsv has 1 rows, not 6"),
        ]
        for damage, warning in cases:
            with self.subTest(warning=warning):
                self.tearDown()
                self.setUp()
                damage()
                r = self.summary()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("quorvel-summary: warning: " + warning, r.stderr)
                _, runs = table(os.path.join(self.out, "runs.tsv"))
                key = tuple(warning.split("/")[0][1:] + warning.split("/")[1][3:4])
                self.assertEqual(column(runs, "cross_entropy")[key], "NA")

    def test_runs_left_out_count_for_nothing(self):
        # With traces, K3/rep4 did not converge: its cross-entropy (allele 1 at 0.9 in every
        # cluster, so -ln 0.9) is left out of K3's, which is that of reps 1 to 3, ln 2.
        shutil.rmtree(self.runs)
        traced_runs.make(DATA, self.runs)
        for rep in (1, 2, 3, 4):
            self.hold("K3/rep%d" % rep, [(1, 1, 1, 1)])
        edit(self.path("K3/rep4/results_f"), "   1   0.500 0.500 0.500 ", "   1   0.900 0.900 0.900 ")
        for args, want in [([], math.log(2)), (["--keep-unconverged"], (3 * math.log(2) - math.log(0.9)) / 4)]:
            with self.subTest(args=args):
                r = self.summary(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                _, ks = table(os.path.join(self.out, "k.tsv"))
                self.assertAlmostEqual(float(ks[2]["cross_entropy"]), want, places=9)

    def test_runs_of_other_held_out_sets_not_compared(self):
        # Replicate R held out the genotypes of HOLDOUTSEED R: no mean ln P(D), delta K or R-hat
        # across them, and the report says why; one HOLDOUTSEED for all keeps them.
        shutil.rmtree(self.runs)
        traced_runs.make(DATA, self.runs)
        files = sorted(os.path.join(top, "results_f") for top, _, names in os.walk(self.runs) if "results_f" in names)
        for seeds, apart in [(lambda i: i % 4 + 1, True), (lambda i: 7, False)]:
            with self.subTest(apart=apart):
                for i, path in enumerate(files):
                    write(path, re.sub(r"HOLDOUT=[^\t]*\tHOLDOUTSEED=[^\t]*\t", "", read(path)))
                    listing(path, "HOLDOUT", "0.1,\tHOLDOUTSEED=%d" % seeds(i))
                r = self.summary()
                self.assertEqual(r.returncode, 0, r.stderr)
                _, ks = table(os.path.join(self.out, "k.tsv"))
                _, rows = table(os.path.join(self.out, "runs.tsv"))
                self.assertNotIn("NA", column(rows, "lnpd").values())
                html = read(os.path.join(self.out, "report.html"))
                said = "the runs hold out 4 different sets of genotypes (HOLDOUTSEED 1, 2, 3, 4), so they fit different data"
                if apart:
                    for name in ("mean_lnpd", "sd_lnpd", "delta_k", "rhat_lnlike"):
                        self.assertEqual(set(column(ks, name).values()), {"NA"}, name)
                    self.assertIn("quorvel-summary: warning: " + said, r.stderr)
                    self.assertIn("No mean ln P(D), delta K or R-hat across replicates is formed: " + said, html)
                    self.assertNotIn("The mean ln P(D) is highest", html)
                else:
                    self.assertEqual(ks[2]["mean_lnpd"], "-785")
                    self.assertNotEqual(ks[2]["rhat_lnlike"], "NA")
                    self.assertNotIn("different sets of genotypes", r.stderr + html)


STONE = "Stepping-stone ln marginal likelihood = %s (SE %s)\n"
SWAPS = ("Heated chains: 3 (HEATSTEP 0.3)\n"
         "   swaps of chains 1 and 2 (beta 1.0000 and 0.7000): 500 proposed, 23.4% accepted\n"
         "   swaps of chains 2 and 3 (beta 0.7000 and 0.4000): 500 proposed, 31.0% accepted\n")


class MarginalLikelihood(Folder):
    """The stepping-stone line and the heated chains' swap lines of the results files."""

    def add(self, run, text):
        edit(self.path(run, "results_f"), "Estimated Ln Prob of Data", text + "Estimated Ln Prob of Data")

    def outputs(self):
        """Every output file; a PDF without its creation date, the one part that follows the clock."""
        r = self.summary()
        self.assertEqual(r.returncode, 0, r.stderr)
        return {name: re.sub(rb"/CreationDate \(D:[0-9]+Z?\)", b"", data) if name.endswith(".pdf") else data
                for name, data in snapshot(self.out).items()}

    def test_per_run_per_k_chosen_and_plotted(self):
        # K1: -100 and -101, SE 0.5 each: the runs' measure sqrt(0.5) / 2 is below their spread's
        # SD / sqrt(2) = 0.5. K2: -90 and -90.4, SE 2 each: sqrt(8) / 2 above the spread's 0.2.
        # K3: one run of three has the line. K2 is highest; K3 (SE 1) lies within 2 SE of it,
        # sqrt(2 + 1) * 2 = 3.46 > 1.8; K1 does not. K4 has none.
        for run, lnml, se in [("K1/rep1", "-100.00", "0.50"), ("K1/rep2", "-101.00", "0.50"),
                              ("K2/rep1", "-90.00", "2.00"), ("K2/rep2", "-90.40", "2.00"),
                              ("K3/rep2", "-92.00", "1.00")]:
            self.add(run, STONE % (lnml, se))
        self.add("K2/rep1", SWAPS)
        self.add("K3/rep1", STONE % ("nan", "1.00"))  # no number: no estimate
        r = self.summary()
        self.assertEqual(r.returncode, 0, r.stderr)
        _, ks = table(os.path.join(self.out, "k.tsv"))
        want = {"1": (-100.5, 0.5), "2": (-90.2, math.sqrt(8) / 2), "3": (-92.0, 1.0)}
        for row in ks:
            if row["K"] in want:
                self.assertAlmostEqual(float(row["lnml"]), want[row["K"]][0], places=9, msg=row["K"])
                self.assertAlmostEqual(float(row["se_lnml"]), want[row["K"]][1], places=9, msg=row["K"])
            else:
                self.assertEqual((row["lnml"], row["se_lnml"]), ("NA", "NA"))
        _, runs = table(os.path.join(self.out, "runs.tsv"))
        self.assertEqual(column(runs, "lnml")[("1", "2")], "-101")
        self.assertEqual(column(runs, "se_lnml")[("2", "1")], "2")
        self.assertEqual((column(runs, "lnml")[("3", "1")], column(runs, "se_lnml")[("3", "1")]), ("NA", "NA"))
        self.assertEqual(column(runs, "swaps_accepted")[("2", "1")], "23.4,31")
        self.assertEqual(column(runs, "swaps_accepted")[("2", "2")], "NA")
        html = read(os.path.join(self.out, "report.html"))
        self.assertIn("The stepping-stone ln marginal likelihood is highest at <b>K = 2</b> (-90.2, SE 1.4); K = 3 lies "
                      "within two standard errors of it", html)
        self.assertRegex(html, r'<tr class="best"><td>2</td>(<td>[^<]*</td>)*<td>[^<]*marginal likelihood</td></tr>')
        self.assertRegex(html, r'<tr><td>3</td>(<td>[^<]*</td>)*<td>marginal likelihood \(within 2 SE\)</td></tr>')
        self.assertRegex(html, r'<td>1</td>(<td>[^<]*</td>)*<td>(?![^<]*marginal)[^<]*</td></tr>')
        self.assertIn("stepping-stone ln marginal likelihood, mean \u00b1 SE",
                      svg_texts(os.path.join(self.out, "plots", "lnml.svg")))
        self.assertIn("<td>23.4,31.0</td>", html)

    def test_without_the_lines_nothing_changes(self):
        # The runs without either line give the columns documented before them, and adding the
        # lines to some runs changes nothing but their columns, their plot and the report.
        before = self.outputs()
        for name in ("lnml.svg", "lnml.png", "lnml.pdf"):
            self.assertNotIn(os.path.join("plots", name), before)
        self.assertNotIn("marginal likelihood", before["report.html"].decode())
        self.assertNotIn("swaps_accepted", before["runs.tsv"].decode())
        self.add("K2/rep1", STONE % ("-90.00", "2.00") + SWAPS)
        after = self.outputs()
        for name in sorted(set(before) | set(after)):
            if name in ("report.html",) or name.startswith(os.path.join("plots", "lnml.")):
                continue
            if name in ("k.tsv", "runs.tsv"):  # the same but for the added columns at the end
                drop = 2 if name == "k.tsv" else 3
                cut = "\n".join("\t".join(l.split("\t")[:-drop]) for l in after[name].decode().splitlines()) + "\n"
                self.assertEqual(cut, before[name].decode(), name)
                continue
            self.assertEqual(after.get(name), before.get(name), name)
        self.assertIn(os.path.join("plots", "lnml.svg"), after)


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
             unittest.TestSuite([loader.loadTestsFromTestCase(c)
                                 for c in (Usage, Faults, Output, Settings, Report, EmptyCluster, Projection, Names, Convergence,
                                           HeldOut, MarginalLikelihood)]))
    ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    sys.exit(0 if ok else 1)
