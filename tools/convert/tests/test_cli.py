#!/usr/bin/env python3
"""End-to-end tests of quorvel-convert on small VCF, BCF and PLINK files made with bcftools and plink2.

usage: test_cli.py CONVERT VERSION            the converter's tests
       test_cli.py CONVERT VERSION QUORVEL    quorvel runs in a converted directory
"""
import glob
import gzip
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

CONVERT = VERSION = QUORVEL = None

HEADER = """##fileformat=VCFv4.2
##contig=<ID=1,length=100000>
##contig=<ID=2,length=100000>
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t"""

SAMPLES = ["ind_A1", "ind_A2", "ind_B1", "sample_with_a_long_name_1", "sample_with_a_long_name_2", "z"]
SITES = [  # phased and unphased hets in either order: the data file writes the smaller code first
    ("1", 100, "rs1", "A", "G", "0/0 0/1 1/1 0|1 ./. 0/1"),
    ("1", 200, "rs2", "C", "T", "1/0 0/0 0/0 1|1 0/0 ./."),
    ("1", 300, "rs3", "G", "A,T", "0/2 2/1 0/0 2/2 0/1 0/0"),
    ("1", 400, "rs4", "T", "C", "0/1 1|0 . 0/0 1/1 0/0"),
    ("2", 50, "rs5", "A", "C", "1/1 1|0 0/0 0/0 0/1 1/1"),
]
POPMAP = "z popB\nind_A1 popA\nind_A2 popA\nind_B1 popB\nsample_with_a_long_name_1 popC\nsample_with_a_long_name_2 popA\n"

# The data file of the six samples and five sites with the map above (popB 1, popA 2, popC 3).
DATA = """ind_A1 2 0 0 0 0 1
ind_A1 2 0 1 2 1 1
ind_A2 2 0 0 1 0 0
ind_A2 2 1 0 2 1 1
ind_B1 1 1 0 0 -9 0
ind_B1 1 1 0 0 -9 0
sample_wi_1 3 0 1 2 0 0
sample_wi_1 3 1 1 2 0 0
sample_wi_2 2 -9 0 0 1 0
sample_wi_2 2 -9 0 1 1 1
z 1 0 -9 0 0 1
z 1 1 -9 0 0 1
"""

# Every key with its default; the converter sets the data layout keys and MAXPOPS.
MAIN_DEFAULTS = {"OUTFILE": "output", "BURNIN": "10000", "NUMREPS": "20000"}
EXTRA_DEFAULTS = {
    "USEPOPINFO": "0", "INFERALPHA": "1", "COMPUTEPROB": "1", "NOADMIX": "0", "NOADMBURN": "5000",
    "PRINTQHAT": "0", "UPDATEFREQ": "200", "PICTUREFILE": "0", "PRINTLIKES": "0", "INTERMEDSAVE": "0",
    "PRINTKLD": "1", "ECHODATA": "0", "ANCESTDIST": "0", "NUMBOXES": "1000", "ANCESTPINT": "0.9",
    "GENSBACK": "2", "MIGRPRIOR": "0.05", "ALPHA": "1", "FREQSCORR": "0", "CORRA": "5", "CORRB": "5",
    "EPSILON": "1", "UNIFPRIORALPHA": "1", "ALPHAMAX": "10", "ALPHAPRIORA": "1", "ALPHAPRIORB": "2",
    "ALPHAPROPSD": "0.05", "FPROPSD": "5", "STARTATPOPINFO": "0", "RANDOMIZE": "1", "METROFREQ": "20",
    "REPORTHITRATE": "0", "NUMSIMSTATS": "0", "EMERROR": "0", "NUMPHENS": "0", "POOLFREQ": "0",
    "LOCUSxONLY": "0",
}


def vcf_text(samples, sites):
    lines = [HEADER + "\t".join(samples)]
    for chrom, pos, rid, ref, alt, gts in sites:
        lines.append("\t".join([chrom, str(pos), rid, ref, alt, ".", ".", ".", "GT"] + gts.split()))
    return "\n".join(lines) + "\n"


def run(*args, cwd=None, text=True):
    return subprocess.run([str(a) for a in args], capture_output=True, text=text, cwd=cwd)


def read(path):
    with open(path) as f:
        return f.read()


def defines(path):
    """The #define pairs of a parameter file, checking that nothing else is defined."""
    keys = {}
    for line in read(path).splitlines():
        if "#" in line:
            words = line.split()
            assert words[0] == "#define" and len(words) == 3, line
            keys[words[1]] = words[2]
    return keys


class Fixture(unittest.TestCase):
    """Writes the main VCF and its .vcf.gz, .bcf and PLINK forms once."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="convert-test-")
        cls.vcf = cls.write("cohort.vcf", vcf_text(SAMPLES, SITES))
        cls.gz = cls.path("cohort.vcf.gz")
        cls.bcf = cls.path("cohort.bcf")
        cls.tool("bcftools", "view", "-Oz", "-o", cls.gz, cls.vcf)
        cls.tool("bcftools", "index", "-t", cls.gz)
        cls.tool("bcftools", "view", "-Ob", "-o", cls.bcf, cls.vcf)
        cls.tool("bcftools", "index", cls.bcf)
        cls.plink = cls.path("cohort_pl")
        cls.tool("plink2", "--vcf", cls.vcf, "--max-alleles", "2", "--make-bed", "--out", cls.plink)
        cls.pops = cls.write("pops.txt", POPMAP)
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.tmp, name)

    @classmethod
    def write(cls, name, text, mode="w"):
        with open(cls.path(name), mode) as f:
            f.write(text)
        return cls.path(name)

    @classmethod
    def tool(cls, *args):
        if args[0] == "plink2":  # it would take half the memory and every core of the machine
            args += ("--threads", "1", "--memory", "640")
        r = run(*args)
        assert r.returncode == 0, r.stdout + r.stderr

    def convert(self, *args):
        """Runs the converter into a new directory; returns it and the run."""
        type(self).count += 1
        out = self.path("out%d" % self.count)
        return out, run(CONVERT, *args, "-o", out)

    def converted(self, *args):
        out, r = self.convert(*args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return out, r


class Output(Fixture):
    def test_data_file_and_parameters_exact(self):
        out, r = self.converted("vcf", self.gz, "--pops", self.pops)
        self.assertEqual(sorted(os.listdir(out)),
                         ["cohort.txt", "extraparams", "labels.tsv", "loci.tsv", "mainparams", "populations.tsv"])
        self.assertEqual(read(os.path.join(out, "cohort.txt")), DATA)
        main = dict(MAIN_DEFAULTS, INFILE="cohort.txt", NUMINDS="6", NUMLOCI="5", MISSING="-9", LABEL="1",
                    POPDATA="1", POPFLAG="0", PHENOTYPE="0", EXTRACOLS="0", MAXPOPS="3", PLOIDY="2")
        got_main, got_extra = defines(os.path.join(out, "mainparams")), defines(os.path.join(out, "extraparams"))
        self.assertEqual(got_main, main)
        self.assertEqual({k: got_extra[k] for k in EXTRA_DEFAULTS}, EXTRA_DEFAULTS)
        self.assertEqual(read(os.path.join(out, "populations.tsv")), "pop\tpopulation\n1\tpopB\n2\tpopA\n3\tpopC\n")
        self.assertEqual(read(os.path.join(out, "labels.tsv")),
                         "label\tsample\n" + "".join("%s\t%s\n" % (l.split()[0], s)
                                                     for l, s in zip(DATA.splitlines()[::2], SAMPLES)))
        self.assertEqual(read(os.path.join(out, "loci.tsv")).splitlines()[1:],
                         ["%d\t%s\t%d\t%s\t%s\t%s" % ((i + 1,) + s[:5]) for i, s in enumerate(SITES)])
        for line in ["samples: 6 kept of 6 in the input", "variants: 5 read, 5 kept, 0 dropped",
                     "missing: 6 of 60 allele copies (10.0%)", "labels: 2 shortened or made unique",
                     "next: cd %s && quorvel" % out]:
            self.assertIn(line, r.stderr)
        self.assertNotIn("warning", r.stderr)

    def test_map_with_a_header_line(self):
        """A first line `sample ...` is a header, as in quorvel-summary's tables; the output is
        that of the map without it."""
        out, _ = self.converted("vcf", self.gz, "--pops", self.pops)
        for header in ("sample\tpopulation\n", "sample pop\n"):
            with self.subTest(header=header):
                mapped = self.write("pops_header.txt", header + POPMAP)
                out2, _ = self.converted("vcf", self.gz, "--pops", mapped)
                for f in ("cohort.txt", "populations.tsv", "mainparams"):
                    self.assertEqual(read(os.path.join(out2, f)), read(os.path.join(out, f)), f)

    def test_htslib_warnings_are_ours(self):
        """A site on a contig the header lacks: htslib's warning comes out once, as ours."""
        src = self.write("contig.vcf", vcf_text(["s1", "s2"], [("1", 10, "a", "A", "G", "0/0 0/1"),
                                                             ("3", 10, "b", "A", "G", "0/0 0/1"),
                                                             ("3", 20, "c", "A", "G", "0/1 0/1")]))
        out, r = self.converted("vcf", src)
        self.assertEqual([l for l in r.stderr.splitlines() if "htslib" in l or "::" in l],
                         ["quorvel-convert: warning: htslib: Contig '3' is not defined in the header. "
                          "(Quick workaround: index the file with tabix.)"])
        self.assertEqual(len(read(os.path.join(out, "contig.txt")).splitlines()), 4)

    def test_next_command_is_shell_quoted(self):
        for name in ["plain_dir", "my run", "it's", "a$(touch x)"]:
            with self.subTest(name=name):
                out = self.path(name)
                r = run(CONVERT, "vcf", self.gz, "-o", out)
                self.assertEqual(r.returncode, 0, r.stderr)
                line = [l for l in r.stderr.splitlines() if "next: cd " in l][0]
                if name == "plain_dir":
                    self.assertEqual(line, "quorvel-convert: next: cd %s && quorvel" % out)
                # the line as a shell runs it reaches the directory, and runs nothing else
                sh = subprocess.run(["sh", "-c", line.split("next: ", 1)[1].replace("&& quorvel", "&& pwd")],
                                    capture_output=True, text=True, cwd=self.tmp)
                self.assertEqual(sh.stdout.strip(), os.path.realpath(out))
                self.assertFalse(os.path.exists(self.path("x")))

    def test_without_map_no_population_column_and_maxpops(self):
        for extra, maxpops in [([], "2"), (["--maxpops", "4"], "4")]:
            with self.subTest(extra=extra):
                out, _ = self.converted("vcf", self.vcf, *extra)
                rows = [" ".join(l.split()[:1] + l.split()[2:]) for l in DATA.splitlines()]
                self.assertEqual(read(os.path.join(out, "cohort.txt")).splitlines(), rows)
                params = defines(os.path.join(out, "mainparams"))
                self.assertEqual((params["POPDATA"], params["MAXPOPS"]), ("0", maxpops))
                self.assertFalse(os.path.exists(os.path.join(out, "populations.tsv")))

    def test_vcf_bgzip_bcf_and_plink_give_the_same_data(self):
        """Biallelic sites: every input form, and PLINK's A2 taken as the reference, agree, also
        for phased hets written 1|0, which PLINK stores as 0 1."""
        runs = [("vcf", self.vcf, "--biallelic-only"), ("vcf", self.gz, "--biallelic-only"),
                ("vcf", self.bcf, "--biallelic-only"), ("plink", self.plink), ("plink", self.plink + ".bed")]
        results = []
        for args in runs:
            out, r = self.converted(*args, "--pops", self.pops, "--data-name", "geno.txt")
            results.append([read(os.path.join(out, f)) for f in ("geno.txt", "loci.tsv", "mainparams")])
        want = "".join(" ".join(w[:4] + w[5:]) + "\n" for w in map(str.split, DATA.splitlines()))
        self.assertEqual(results[0][0], want)
        for args, res in zip(runs[1:], results[1:]):
            self.assertEqual(res, results[0], args)

    def test_multiallelic_sites_kept_or_counted(self):
        out, r = self.converted("vcf", self.bcf, "--biallelic-only")
        self.assertIn("variants: 5 read, 4 kept, 1 dropped (1 multi-allelic)", r.stderr)
        self.assertEqual(defines(os.path.join(out, "mainparams"))["NUMLOCI"], "4")

    def test_samples_and_region(self):
        keep = self.write("keep.txt", "z\nind_A1\r\n\n")
        rows = DATA.splitlines()
        cases = [  # args, rows of DATA kept, loci kept (0-based)
            (("vcf", self.gz, "--samples", keep), [0, 1, 10, 11], [0, 1, 2, 3, 4]),
            (("vcf", self.bcf, "--region", "1:150-350"), range(12), [1, 2]),
            (("vcf", self.gz, "--region", "1:200"), range(12), [1]),
            (("vcf", self.gz, "--region", "2"), range(12), [4]),
            (("vcf", self.bcf, "--region", "1:300-", "--biallelic-only"), range(12), [3]),
            (("plink", self.plink, "--region", "1:150-350"), range(12), [1]),
            (("plink", self.plink, "--region", "1:300-", "--samples", keep), [0, 1, 10, 11], [3]),
        ]
        for args, keptrows, keptloci in cases:
            with self.subTest(args=args):
                out, _ = self.converted(*args, "--data-name", "d.txt")
                want = []
                for i in keptrows:
                    w = rows[i].split()
                    want.append(" ".join([w[0]] + [w[2 + l] for l in keptloci]))
                self.assertEqual(read(os.path.join(out, "d.txt")).splitlines(), want)

    def test_map_numbers_only_kept_samples(self):
        keep = self.write("keep2.txt", "ind_A1\nsample_with_a_long_name_1\n")
        out, _ = self.converted("vcf", self.vcf, "--samples", keep, "--pops", self.pops)
        self.assertEqual(read(os.path.join(out, "populations.tsv")), "pop\tpopulation\n1\tpopA\n2\tpopC\n")
        self.assertEqual([l.split()[:2] for l in read(os.path.join(out, "cohort.txt")).splitlines()],
                         [["ind_A1", "1"]] * 2 + [["sample_with", "2"]] * 2)  # unique among the kept
        self.assertEqual(defines(os.path.join(out, "mainparams"))["MAXPOPS"], "2")

    def test_round_trip_of_random_genotypes(self):
        """Decoding the data file through loci.tsv gives back bcftools' own reading of the calls."""
        rng = random.Random(7)
        names = ["r%d" % i for i in range(7)]
        sites = []
        for i in range(25):
            alts = ["C", "G", "T"][: rng.choice([1, 1, 2, 3])]
            calls = []
            for _ in names:
                a, b = (rng.choice(["."] + [str(k) for k in range(len(alts) + 1)]) for _ in range(2))
                calls.append(a + rng.choice("/|") + b)
            sites.append(("1", 10 * (i + 1), "v%d" % i, "A", ",".join(alts), " ".join(calls)))
        src = self.write("random.vcf", vcf_text(names, sites))
        bcf = self.path("random.bcf")
        self.tool("bcftools", "view", "-Ob", "-o", bcf, src)
        out, _ = self.converted("vcf", bcf)
        loci = [l.split("\t") for l in read(os.path.join(out, "loci.tsv")).splitlines()[1:]]
        alleles = [[l[4]] + l[5].split(",") for l in loci]
        rows = [l.split() for l in read(os.path.join(out, "random.txt")).splitlines()]
        decoded = [[] for _ in loci]
        for i in range(len(names)):
            for l in range(len(loci)):
                pair = [int(rows[2 * i + c][1 + l]) for c in (0, 1)]
                decoded[l].append("/".join("." if a == -9 else alleles[l][a] for a in pair))
        q = run("bcftools", "query", "-f", "[%TGT ]\\n", bcf)
        want = [["/".join(sorted(call.replace("|", "/").split("/"), key=lambda a: -1 if a == "." else alleles[l].index(a)))
                 for call in line.split()] for l, line in enumerate(q.stdout.splitlines())]
        self.assertEqual(decoded, want)

    def test_phased_partial_and_lone_missing_calls(self):
        """The two copies are written smaller code first (missing, -9, first), whatever the phase."""
        src = self.write("edge.vcf", vcf_text(["a", "b", "c", "d", "e", "f"],
                                              [("1", 5, ".", "A", "G,T", "1|0 ./1 0/. . 0|1 2/1")]))
        out, _ = self.converted("vcf", src)
        self.assertEqual(read(os.path.join(out, "edge.txt")),
                         "a 0\na 1\nb -9\nb 1\nc -9\nc 0\nd -9\nd -9\ne 0\ne 1\nf 1\nf 2\n")

    def test_progress_lines_on_large_input(self):
        sites = [("1", i + 1, ".", "A", "G", "0/1 1/1") for i in range(25000)]
        src = self.write("big.vcf", vcf_text(["p", "q"], sites))
        _, r = self.converted("vcf", src)
        progress = [l for l in r.stderr.splitlines() if "variants read" in l]
        self.assertEqual(progress, ["quorvel-convert: 10000 variants read, 10000 kept",
                                    "quorvel-convert: 20000 variants read, 20000 kept"])

    def test_clashing_plink_iids_named_fid_iid(self):
        shutil.copy(self.plink + ".bed", self.path("fam2.bed"))
        shutil.copy(self.plink + ".bim", self.path("fam2.bim"))
        self.write("fam2.fam", "".join("F%d S%d 0 0 0 -9\n" % (i % 2, i // 2) for i in range(6)))
        out, _ = self.converted("plink", self.path("fam2"))
        self.assertEqual(read(os.path.join(out, "labels.tsv")).split()[2::2],
                         ["F0_S0", "F1_S0", "F0_S1", "F1_S1", "F0_S2", "F1_S2"])


# Eight samples; the missing share and the minor allele frequency (among the called copies) of each site.
FILTER_SITES = [
    ("1", 100, "f1", "A", "G", "0/0 0/1 1/1 0/1 0/0 1/1 0/1 0/1"),  # missing 0, MAF 8/16
    ("1", 150, "f2", "A", "G", "0/0 0/0 0/0 0/0 0/0 0/0 0/0 0/1"),  # missing 0, MAF 1/16
    ("1", 1100, "f3", "A", "G", "./. ./. 0/1 0/1 0/1 0/0 0/0 0/0"),  # missing 4/16, MAF 3/12
    ("1", 1200, "f4", "A", "G", "0/0 0/0 0/0 0/0 0/0 0/0 0/0 0/0"),  # missing 0, MAF 0
    ("1", 2500, "f5", "A", "G", "./. ./. ./. ./. 0/1 0/1 1/1 0/0"),  # missing 8/16, MAF 4/8
    ("2", 100, "f6", "A", "G", "./. 0/1 0/1 0/0 0/0 1/1 0/0 0/0"),  # missing 2/16, MAF 4/14
    ("2", 150, "f7", "A", "G", "./. ./. ./. ./. ./. ./. ./. ./."),  # every copy missing: MAF 0
]


class Filters(Fixture):
    def test_filters_keep_and_count(self):
        src = self.write("filters.vcf", vcf_text(["s%d" % i for i in range(1, 9)], FILTER_SITES))
        bfile = self.path("filters_pl")
        self.tool("plink2", "--vcf", src, "--make-bed", "--out", bfile)
        miss = lambda f: "%d with a missing share over %s" % (f[1], f[0])
        rare = lambda f: "%d with a minor allele frequency below %s" % (f[1], f[0])
        cases = [  # arguments, the sites kept, what the summary says was dropped
            (["--max-missing", "0.2"], "f1 f2 f4 f6", miss(("0.2", 3))),
            (["--max-missing", "0.5"], "f1 f2 f3 f4 f5 f6", miss(("0.5", 1))),  # a share of 0.5 is not over 0.5
            (["--max-missing", "0"], "f1 f2 f4", miss(("0", 4))),
            (["--max-missing", "1"], "f1 f2 f3 f4 f5 f6 f7", None),
            (["--min-maf", "0.1"], "f1 f3 f5 f6", rare(("0.1", 3))),
            (["--min-maf", "0.0625"], "f1 f2 f3 f5 f6", rare(("0.0625", 2))),  # 1/16 is not below 1/16
            (["--min-maf", "0.5"], "f1 f5", rare(("0.5", 5))),
            (["--thin", "1000"], "f1 f3 f5 f6", "3 thinned to one per 1000 bp"),
            (["--thin", "1"], "f1 f2 f3 f4 f5 f6 f7", None),
            # Thinning keeps the first site of a window that passed the other filters.
            (["--thin", "1000", "--max-missing", "0.2"], "f1 f4 f6", miss(("0.2", 3)) + ", 1 thinned to one per 1000 bp"),
            (["--max-missing", "0.2", "--min-maf", "0.1"], "f1 f6", miss(("0.2", 3)) + ", " + rare(("0.1", 2))),
            (["--min-maf", "0.1", "--thin", "1000", "--region", "1:1-2000"], "f1 f3",
             "3 outside the region, 2 with a minor allele frequency below 0.1"),
        ]
        for args, kept, dropped in cases:
            for kind, source in [("vcf", src), ("plink", bfile)]:
                if "--region" in args and kind == "vcf":
                    continue  # the plain VCF has no index
                with self.subTest(kind=kind, args=args):
                    out, r = self.converted(kind, source, *args)
                    loci = [l.split("\t")[3] for l in read(os.path.join(out, "loci.tsv")).splitlines()[1:]]
                    self.assertEqual(" ".join(loci), kept)
                    n = 7 - len(loci)
                    self.assertIn("variants: 7 read, %d kept, %d dropped%s\n" % (len(loci), n, " (%s)" % dropped if n else ""),
                                  r.stderr)
                    self.assertEqual(defines(os.path.join(out, "mainparams"))["NUMLOCI"], str(len(loci)))
        out, r = self.convert("plink", bfile, "--region", "1:150-2000", "--max-missing", "0", "--min-maf", "0.1")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no variant left to convert: 7 read, dropped 4 outside the region, %s, %s"
                      % (miss(("0", 1)), rare(("0.1", 2))), r.stderr)

    def test_vcf_and_bcf_from_standard_input(self):
        bcf = run("bcftools", "view", "-Ob", self.vcf, text=False).stdout
        for name, data in [("vcf", read(self.vcf).encode()), ("bcf", bcf)]:
            with self.subTest(input=name):
                out = self.path("stdin_" + name)
                r = subprocess.run([CONVERT, "vcf", "-", "--pops", self.pops, "--max-missing", "0.1", "-o", out],
                                   input=data, capture_output=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                rows = [l.split() for l in DATA.splitlines()]
                want = "".join(" ".join(w[:2] + [w[2 + l] for l in (2, 4)]) + "\n" for w in rows)  # rs3, rs5: nothing missing
                self.assertEqual(read(os.path.join(out, "data.txt")), want)
                self.assertEqual(defines(os.path.join(out, "mainparams"))["INFILE"], "data.txt")


class Signals(Fixture):
    def test_stopped_while_writing_leaves_nothing(self):
        """SIGINT or SIGTERM while the output is written: the .part directory goes and the
        converter ends by that signal."""
        n, m = 400, 20000  # a data file of about 32 MB takes a while to write
        prefix = self.path("big")
        with open(prefix + ".fam", "w") as f:
            f.write("".join("F I%d 0 0 0 -9\n" % i for i in range(n)))
        with open(prefix + ".bim", "w") as f:
            f.write("".join("1 v%d 0 %d A G\n" % (i, i + 1) for i in range(m)))
        with open(prefix + ".bed", "wb") as f:
            f.write(b"\x6c\x1b\x01" + random.Random(1).randbytes(n // 4 * m))
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                for attempt in range(5):  # on a busy machine the writing may pass unseen: again
                    out = self.path("stopped%d_%d" % (sig, attempt))
                    p = subprocess.Popen([CONVERT, "plink", prefix, "-o", out], stderr=subprocess.DEVNULL)
                    part = []
                    while not part and p.poll() is None:
                        part = glob.glob(out + ".part*")
                    if part:
                        break
                    p.wait()
                self.assertTrue(part, "the converter ended each time before it was seen writing")
                p.send_signal(signal.SIGSTOP)
                self.assertTrue(os.path.isdir(part[0]))
                p.send_signal(sig)
                p.send_signal(signal.SIGCONT)
                self.assertEqual(p.wait(), -sig)
                self.assertEqual(glob.glob(out + "*"), [])


class ClosedPipe(Fixture):
    def test_closed_standard_error_leaves_nothing(self):
        """`quorvel-convert ... 2>&1 | head -n 0`: the first message while the output is written
        (quorvel's check of the parameter files) meets a closed pipe; the converter stops by
        SIGPIPE and leaves no .part directory."""
        quorvel = os.path.join(os.path.dirname(CONVERT), "quorvel")
        if not os.access(quorvel, os.X_OK):
            self.skipTest("no quorvel beside the converter")
        out = self.path("piped")
        r, w = os.pipe()
        os.close(r)
        p = subprocess.run([CONVERT, "vcf", self.gz, "-o", out], stderr=w, stdout=subprocess.DEVNULL)
        os.close(w)
        self.assertEqual(p.returncode, -signal.SIGPIPE)
        self.assertEqual(glob.glob(out + "*"), [])


class Plink(Fixture):
    def test_padding_bits_read_as_samples_are_warned(self):
        """A .fam of more samples than the .bed was written for, but no more bytes a variant."""
        five = self.write("five.vcf", vcf_text(SAMPLES[:5], [s[:5] + (" ".join(s[5].split()[:5]),) for s in SITES]))
        prefix = self.path("five_pl")
        self.tool("plink2", "--vcf", five, "--max-alleles", "2", "--make-bed", "--out", prefix)
        with open(prefix + ".fam", "a") as f:
            f.write("extra extra 0 0 0 -9\n")
        out, r = self.converted("plink", prefix)
        self.assertIn("quorvel-convert: warning: the last 1 sample(s) of %s.fam (extra) are homozygous for A1 at "
                      "every variant" % prefix, r.stderr)
        rows = read(os.path.join(out, "five_pl.txt")).splitlines()
        self.assertEqual(rows[-2:], ["extra 1 1 1 1"] * 2)
        _, r = self.converted("plink", self.plink)  # the six samples it was written for: no warning
        self.assertNotIn("warning", r.stderr)


class Check(Fixture):
    """quorvel beside the converter is asked how it reads the parameter files; stand-ins for it."""

    def converter_with(self, script):
        d = tempfile.mkdtemp(dir=self.tmp)
        shutil.copy(CONVERT, d)
        if script is not None:
            with open(os.path.join(d, "quorvel"), "w") as f:
                f.write("#!/bin/sh\n" + script)
            os.chmod(os.path.join(d, "quorvel"), 0o755)
        return os.path.join(d, os.path.basename(CONVERT)), os.path.join(d, "quorvel")

    def test_parameter_files_checked_when_quorvel_is_there(self):
        version = 'if [ "$1" = --version ]; then echo "quorvel 9.9"; exit 0; fi\n'
        cases = [  # stand-in for quorvel, exit status, its error message after its path
            (version + "printf 'INFILE\\tcohort.txt\\tname\\nNUMINDS\\t5\\tint\\n'\n", 1,
             " reads NUMINDS from the parameter files written as '5', not '6'"),
            (version + "printf 'INFILE\\tcohort.txt\\tname\\n'\n", 1,
             " reads NUMINDS from the parameter files written as (nothing), not '6'"),
            (version + "exit 1\n", 1, " --print-params refuses the parameter files written (status 1)"),
            # one without options would start a run: it is only ever asked in an empty folder
            ("[ -f mainparams ] && touch ran_in_the_output\nexit 134\n", 0, None),
            (None, 0, None),  # none at all
        ]
        for script, status, line in cases:
            with self.subTest(script=script):
                out = self.path("checked%d" % len(os.listdir(self.tmp)))
                convert, quorvel = self.converter_with(script)
                r = subprocess.run([convert, "vcf", self.gz, "-o", out], capture_output=True,
                                   text=True, env=dict(os.environ, PATH="/nonexistent"))
                self.assertEqual(r.returncode, status, r.stderr)
                if line:
                    self.assertIn("quorvel-convert: error: " + quorvel + line + "\n", r.stderr)
                    self.assertFalse(os.path.exists(out))
                else:
                    self.assertNotIn("checked with", r.stderr)
                    self.assertEqual(read(os.path.join(out, "cohort.txt")).splitlines(),
                                     [" ".join(l.split()[:1] + l.split()[2:]) for l in DATA.splitlines()])


class Errors(Fixture):
    def fam_short(self):
        """The six samples' .bed with a .fam of the first five: the same bytes a variant."""
        shutil.copy(self.plink + ".bed", self.path("short5.bed"))
        shutil.copy(self.plink + ".bim", self.path("short5.bim"))
        self.write("short5.fam", "".join(read(self.plink + ".fam").splitlines(True)[:5]))
        return self.path("short5")

    def bed(self, name, head, size):
        shutil.copy(self.plink + ".bim", self.path(name + ".bim"))
        shutil.copy(self.plink + ".fam", self.path(name + ".fam"))
        self.write(name + ".bed", head + b"\0" * (size - len(head)), "wb")
        return self.path(name)

    def test_every_error_stops_cleanly(self):
        one_site = lambda gts, name: self.write(name, vcf_text(["s1", "s2"], [
            ("1", 10, "a", "A", "G", "0/0 0/1"), ("1", 40, "b", "A", "G", gts)]))
        haploid = one_site("0/1 1", "haploid.vcf")
        triploid = one_site("0/1/1 0/1", "triploid.vcf")
        unindexed = self.path("noindex.vcf.gz")
        shutil.copy(self.gz, unindexed)
        garbage = self.write("garbage.vcf", "this is not a VCF\n")
        binary = self.write("binary.vcf", bytes([0x00, 0xff, 0x13, 0x80]) * 75, "wb")
        # cut within the first nine columns of the last record, and a record of eight in the middle
        text = vcf_text(["s1", "s2"], [("1", 10, "a", "A", "G", "0/0 0/1"), ("1", 40, "b", "A", "G", "0/1 1/1")])
        cut = self.write("cut.vcf", text[:text.rindex("\tb\t") + 4])
        eight = self.write("eight.vcf", text.replace("\t.\tGT\t0/0\t0/1\n", "\t.\n"))
        dup = self.write("dup.vcf", vcf_text(["s1", "s1"], [("1", 10, "a", "A", "G", "0/0 0/1")]))
        sites = self.write("sites.vcf", "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                        "1\t5\t.\tA\tG\t.\t.\t.\n")
        nogt = self.write("nogt.vcf", vcf_text(["s1", "s2"], [("1", 10, "a", "A", "G", "0/0 0/1")])
                          .replace("\tGT\t0/0\t0/1", "\tDP\t3\t4"))
        size = 3 + 2 * 4  # 6 samples: 2 bytes a variant, 4 variants
        good = {"vcf": self.gz, "pops": self.pops}
        map_file = lambda text, name: self.write(name, text)
        plaingz = self.path("plain.vcf.gz")
        with open(self.vcf, "rb") as src, gzip.open(plaingz, "wb") as dst:
            dst.write(src.read())
        full = self.path("full")
        os.makedirs(full, exist_ok=True)
        self.write("full/x", "")
        cases = [
            # --ploidy refuses a call of other ploidy with its line (a VCF read whole) or record
            (["vcf", haploid, "--ploidy", "2"], "sample s2 has a haploid genotype at 1:40 (b) (line 7), and --ploidy is 2"),
            (["vcf", triploid, "--ploidy", "2"], "sample s1 has a 3-copy genotype at 1:40 (b) (line 7), and --ploidy is 2"),
            (["vcf", triploid, "--ploidy", "3"], "sample s1 has a diploid genotype at 1:10 (a) (line 6), and --ploidy is 3"),
            (["vcf", good["vcf"], "--pops", map_file(POPMAP + "ghost popA\n", "m1")],
             "1 sample(s) of %s are not in the input: ghost" % self.path("m1")),
            (["vcf", good["vcf"], "--pops", map_file(POPMAP.replace("z popB\n", ""), "m2")],
             "1 sample(s) of the input have no population in %s: z" % self.path("m2")),
            (["vcf", good["vcf"], "--pops", map_file("z popB extra\n", "m3")],
             "%s line 1: write a sample and its population, nothing else" % self.path("m3")),
            (["vcf", good["vcf"], "--pops", map_file("z a\nz b\n", "m4")],
             "%s line 2: sample z is listed twice" % self.path("m4")),
            (["vcf", good["vcf"], "--pops", self.path("nomap")], "cannot open the population map"),
            (["vcf", good["vcf"], "--samples", map_file("z\nghost\nghost2\n", "s1")],
             "2 sample(s) of %s are not in the input: ghost, ghost2" % self.path("s1")),
            (["vcf", good["vcf"], "--samples", map_file("\n", "s2")],
             "the sample list %s names no sample" % self.path("s2")),
            (["vcf", good["vcf"], "--region", "3:1-10"], "no variant left to convert: 0 read in the region"),
            (["vcf", self.bcf, "--region", "1:300", "--biallelic-only"],
             "no variant left to convert: 1 read, dropped 1 multi-allelic"),
            (["plink", self.plink, "--region", "2:1-10"], "no variant left to convert: 4 read, dropped 4 outside the region"),
            (["vcf", unindexed, "--region", "1"], "--region needs an indexed file, and %s has no index: make one "
                                                   "with 'bcftools index %s'" % (unindexed, unindexed)),
            (["vcf", self.vcf, "--region", "1"], "--region needs an indexed file, and %s is not compressed with bgzip, so "
                                                "it has no index: run 'bgzip %s' and 'bcftools index %s.gz'"
                                                % ((self.vcf,) * 3)),

            (["vcf", self.gz, "--data-name", "a" * 30],
             "the data file name %s is longer than 29 characters, more than quorvel reads from its parameter "
             "files; choose a shorter one with --data-name" % ("a" * 30)),
            (["vcf", self.gz, "--data-name", "mainparams"], "the data file cannot be named mainparams"),
            # htslib's reason in the converter's own line
            (["vcf", garbage], "%s is not a VCF or BCF file: it reads as unknown text, without the VCF header line "
                               "##fileformat=VCF..." % garbage),
            (["vcf", binary], "%s is not a VCF or BCF file: it begins neither with a VCF header (##fileformat=VCF...) "
                              "nor as BCF, plain or compressed" % binary),
            (["vcf", cut], "cannot read %s: variant 2 (1:40) ends within its first nine columns, before the sample "
                           "columns: the file is cut short or damaged" % cut),
            (["vcf", eight], "cannot read %s: variant 1 (1:10) ends within its first nine columns" % eight),
            (["vcf", dup], "cannot read a VCF/BCF header from %s: Duplicated sample name 's1'" % dup),
            # an allele beyond the site's list is never written
            (["vcf", one_site("0/1 0/3", "beyond.vcf")], "sample s2 calls allele 3 at 1:40 (b), which has 1 "
                                                        "alternative allele"),
            (["vcf", one_site("2|0 0/0", "beyond2.vcf")], "sample s1 calls allele 2 at 1:40 (b)"),
            # a .fam one sample short of the .bed: the left-out sample is in the padding bits
            (["plink", self.fam_short()], "%s.bed has genotypes after the last of the 5 samples of %s.fam "
                                          "(variant 1, rs1): the .bed was written for more samples than the .fam "
                                          "lists" % (self.path("short5"), self.path("short5"))),
            # a header is the first line alone; later, "sample" is a sample's name
            (["vcf", good["vcf"], "--pops", map_file(POPMAP + "sample popA\n", "m5")],
             "1 sample(s) of %s are not in the input: sample" % self.path("m5")),
            (["vcf", good["vcf"], "--pops", map_file("sample population\n" + POPMAP.replace("z popB", "z popB 7"),
                                                     "m6")],
             "%s line 2: write a sample and its population, nothing else" % self.path("m6")),
            (["vcf", sites], "%s has no sample columns" % sites),
            (["vcf", nogt], "no variant left to convert: 1 read, dropped 1 without genotypes (no GT)"),
            (["vcf", self.path("nothere.vcf")], "cannot open %s" % self.path("nothere.vcf")),
            (["plink", self.bed("badmagic", b"\x6c\x1c\x01", size)],
             "%s.bed is not a PLINK .bed file (its first bytes are not 0x6c 0x1b)" % self.path("badmagic")),
            (["plink", self.bed("indmajor", b"\x6c\x1b\x00", size)],
             "%s.bed is in individual-major mode; rewrite it SNP-major with 'plink2 --bfile PREFIX --make-bed'"
             % self.path("indmajor")),
            (["plink", self.bed("short", b"\x6c\x1b\x01", size - 1)],
             "%s.bed has 10 bytes, but 4 variants of 6 samples need 11" % self.path("short")),
            (["plink", self.path("noprefix")], "cannot open %s.fam" % self.path("noprefix")),
            (["vcf", plaingz, "--region", "1"],
             "--region needs an indexed file, and %s is compressed with plain gzip, not bgzip, so it cannot have an "
             "index: run 'gunzip %s', 'bgzip %s' and 'bcftools index %s'" % (plaingz, plaingz, plaingz[:-3], plaingz)),
        ]
        usage = [  # bad usage: exit status 2 and the usage after the message
            (["vcf", self.gz, "--region", "1:x"], "cannot read the region '1:x'"),
            (["vcf", self.gz, "--bogus"], "unknown option '--bogus'"),
            (["vcf", self.gz, "--maxpops", "0"], "--maxpops needs a whole number >= 1, not '0'"),
            (["tsv", self.gz], "give the input kind (vcf or plink) and one input"),
            (["vcf", self.gz, self.vcf], "give the input kind (vcf or plink) and one input"),
            (["plink", "-"], "PLINK input is three files and cannot come from standard input"),
            (["plink", self.plink, "--ploidy", "4"], "PLINK genotypes are diploid: --ploidy can only be 2 with plink"),
            (["vcf", self.gz, "--ploidy", "0"], "--ploidy needs a whole number from 1 to 64, not '0'"),
            (["vcf", self.gz, "--ploidy", "65"], "--ploidy needs a whole number from 1 to 64, not '65'"),
            (["vcf", "-", "--region", "1"], "--region needs an indexed file, and standard input has no index"),
        ]
        for opt, bad, most in [("--max-missing", ["1.5", "-0.1", "abc", "", "0.5x"], "1"),
                               ("--min-maf", ["0.6", "-1", "x"], "0.5")]:
            usage += [(["vcf", self.gz, opt, v], "%s needs a number from 0 to %s, not '%s'" % (opt, most, v)) for v in bad]
        usage += [(["vcf", self.gz, "--thin", v], "--thin needs a whole number >= 1, not '%s'" % v)
                  for v in ["0", "-5", "1.5", "1e3"]]
        for status, table in [(1, cases), (2, usage)]:
            for args, message in table:
                with self.subTest(args=args):
                    out, r = self.convert(*args)
                    self.assertEqual(r.returncode, status, r.stderr)
                    self.assertIn("quorvel-convert: error: " + message, r.stderr)
                    # bad usage: the error line, then where the help is, and nothing else
                    self.assertEqual(r.stderr.endswith("\nTry 'quorvel-convert --help'.\n"), status == 2)
                    self.assertNotIn("usage:", r.stderr)
                    self.assertNotIn("[E::", r.stderr)  # a library's messages are folded into ours
                    self.assertFalse(os.path.exists(out))
        r = run(CONVERT, "vcf", self.gz, "-o", full)
        self.assertIn("error: %s exists and is not empty" % full, r.stderr)
        self.assertEqual(os.listdir(full), ["x"])
        for args, message in [([], "give the output directory with -o OUTDIR"),
                              (["-o", self.path("o2"), "--pops"], "--pops needs a value")]:
            r = run(CONVERT, "vcf", self.gz, *args)
            self.assertEqual(r.returncode, 2)
            self.assertEqual("quorvel-convert: error: %s\nTry 'quorvel-convert --help'.\n" % message, r.stderr)
        self.assertEqual([f for f in os.listdir(self.tmp) if ".part" in f], [])

    def test_help_and_version(self):
        for args, want in [(["--help"], "usage: quorvel-convert vcf"), (["-h"], "--max-missing F"),
                           (["--version"], "quorvel-convert %s\n" % VERSION), (["-V"], "quorvel-convert %s\n" % VERSION)]:
            with self.subTest(args=args):
                r = run(CONVERT, *args)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertIn(want, r.stdout)


class Ploidy(Fixture):
    def data_rows(self, out, name):
        return [l.split() for l in read(os.path.join(out, name)).splitlines()]

    def test_any_ploidy_from_the_calls(self):
        """Each sample's ploidy is the most copies its calls list, PLOIDY the largest: a sample's
        copies sorted (missing first) in its first rows, the rest missing; "." and "./." a
        missing call of the sample's ploidy; a haploid call of a diploid one copy missing."""
        cases = [
            ("tetraploid", [("1", 10, "a", "A", "G", "0/0/1/1 1|0|0|1 0/1/./1"),
                            ("1", 20, "b", "A", "G,T", "2/1/0/0 . 1/1/1/1")], 4,
                [["0", "0", "1", "1"], ["0", "0", "1", "1"], ["-9", "0", "1", "1"]],
                [["0", "0", "1", "2"], ["-9"] * 4, ["1", "1", "1", "1"]], 5, 24),
            ("mixed", [("1", 10, "a", "A", "G", "0/0/1/1 0/1 1"),
                       ("1", 20, "b", "A", "G", "./. 1/1 0/1")], 4,
                [["0", "0", "1", "1"], ["0", "1", "-9", "-9"], ["1", "-9", "-9", "-9"]],
                [["-9"] * 4, ["1", "1", "-9", "-9"], ["0", "1", "-9", "-9"]], 5, 16),
            ("haploid", [("1", 10, "a", "A", "G", "0 1 ."), ("1", 20, "b", "A", "G", "1 . 0")], 1,
                [["0"], ["1"], ["-9"]], [["1"], ["-9"], ["0"]], 2, 6),
        ]
        for name, sites, ploidy, at_a, at_b, missing, copies in cases:
            with self.subTest(name=name):
                vcf = self.write(name + ".vcf", vcf_text(["s1", "s2", "s3"], sites))
                out, r = self.converted("vcf", vcf)
                self.assertEqual(defines(os.path.join(out, "mainparams"))["PLOIDY"], str(ploidy))
                rows = self.data_rows(out, name + ".txt")
                self.assertEqual(len(rows), 3 * ploidy)
                for j, label in enumerate(["s1", "s2", "s3"]):
                    mine = rows[ploidy * j:ploidy * (j + 1)]
                    self.assertTrue(all(r[0] == label for r in mine))
                    self.assertEqual([r[1] for r in mine], at_a[j])
                    self.assertEqual([r[2] for r in mine], at_b[j])
                self.assertIn("quorvel-convert: missing: %d of %d allele copies" % (missing, copies), r.stderr)
                # --ploidy of the file's own ploidy gives the same files
                if name != "mixed":
                    out2, _ = self.converted("vcf", vcf, "--ploidy", str(ploidy))
                    self.assertEqual(read(os.path.join(out2, name + ".txt")), read(os.path.join(out, name + ".txt")))

    def test_simulated_tetraploid_vcf_gives_the_simulated_data(self):
        """quorvel-sim --vcf: the VCF converted is the data file quorvel-sim wrote, each allele
        its index in the record (quorvel-sim codes index a as 100 + 2a), and quorvel gives both
        the same ancestry."""
        sim = os.path.join(os.path.dirname(CONVERT), "quorvel-sim")
        if not os.access(sim, os.X_OK):
            self.skipTest("quorvel-sim is not built")
        d = self.path("simulated")
        r = run(sim, "-o", d, "--inds", 30, "--loci", 25, "--k", 2, "--ploidy", 4, "--missing", 0.05,
                "--alleles", 5, "--vcf", "--burnin", 20, "--numreps", 40)
        self.assertEqual(r.returncode, 0, r.stderr)
        truth = [l.split("\t") for l in read(os.path.join(d, "truth.tsv")).splitlines()[1:]]
        popmap = self.write("simulated_pops.txt", "".join("%s pop%s\n" % (t[0], t[1]) for t in truth))
        out, r = self.converted("vcf", os.path.join(d, "data.vcf"), "--pops", popmap, "--data-name", "data.txt")
        want = [[c if c == "-9" or i < 2 else str((int(c) - 100) // 2) for i, c in enumerate(l.split())]
                for l in read(os.path.join(d, "data.txt")).splitlines()]
        self.assertEqual(self.data_rows(out, "data.txt"), want)
        main = defines(os.path.join(out, "mainparams"))
        self.assertEqual((main["PLOIDY"], main["NUMINDS"], main["NUMLOCI"]), ("4", "30", "25"))
        if QUORVEL or os.access(os.path.join(os.path.dirname(CONVERT), "quorvel"), os.X_OK):
            quorvel = QUORVEL or os.path.join(os.path.dirname(CONVERT), "quorvel")
            ancestry = []
            for folder, results in ((d, "results_f"), (out, "output_f")):
                with open(os.path.join(folder, "extraparams"), "a") as f:
                    f.write("\n#define RANDOMIZE 0\n#define BURNIN 20\n#define NUMREPS 40\n")
                p = run(quorvel, cwd=folder)
                self.assertEqual(p.returncode, 0, p.stdout[-2000:])
                text = read(os.path.join(folder, results))
                ancestry.append(text[text.index("Inferred ancestry"):text.index("Estimated Allele Frequencies")])
            self.assertEqual(ancestry[0], ancestry[1])


class LocusNames(Fixture):
    """--locus-names and --loci-of: the data file's first line names the loci, for PROJECT."""

    NAMED = [("1", 100, "rs1", "A", "G", "0/0 0/1"), ("1", 200, ".", "C", "T", "1/1 0/0"),
             ("1", 300, "rs1", "G", "A", "0/1 0/1"), ("2", 50, "rs9", "A", "C", "0/0 1/1")]

    def test_names_line_and_parameters(self):
        src = self.write("named.vcf", vcf_text(["s1", "s2"], self.NAMED))
        plain, _ = self.converted("vcf", src)
        named, r = self.converted("vcf", src, "--locus-names")
        lines = read(os.path.join(named, "named.txt")).splitlines(True)
        # An ID of '.' and an ID given before are CHR:POS:REF:ALT.
        self.assertEqual(lines[0], "rs1 1:200:C:T 1:300:G:A rs9\n")
        self.assertEqual("".join(lines[1:]), read(os.path.join(plain, "named.txt")))
        self.assertEqual(defines(os.path.join(named, "mainparams")),
                         dict(defines(os.path.join(plain, "mainparams")), LOCUSNAMES="1"))
        self.assertNotIn("LOCUSNAMES", read(os.path.join(plain, "mainparams")))
        self.assertEqual(read(os.path.join(named, "loci.tsv")).splitlines()[:3],
                         ["locus\tchrom\tpos\tid\tref\talt\tname", "1\t1\t100\trs1\tA\tG\trs1",
                          "2\t1\t200\t.\tC\tT\t1:200:C:T"])
        self.assertIn("locus names: the first line of named.txt (LOCUSNAMES 1), 1 named CHR:POS:REF:ALT for an ID "
                      "used before", r.stderr)

    def test_plink_names_from_the_bim(self):
        out, _ = self.converted("plink", self.plink, "--locus-names")
        self.assertEqual(read(os.path.join(out, "cohort_pl.txt")).splitlines()[0], "rs1 rs2 rs4 rs5")

    def test_loci_of_a_panel(self):
        panel = self.write("panel.tsv", "locus\tallele\tP1\tP2\tname\n1\t0\t0.5\t0.5\trs2\n1\t1\t0.5\t0.5\trs2\n"
                                        "2\t0\t0.1\t0.9\trs5\n3\t0\t1\t1\trs77\n")
        out, r = self.converted("vcf", self.gz, "--loci-of", panel)
        rows = read(os.path.join(out, "cohort.txt")).splitlines()
        self.assertEqual(rows[0], "rs2 rs5")
        full = read(os.path.join(self.converted("vcf", self.gz)[0], "cohort.txt")).splitlines()
        self.assertEqual([r.split() for r in rows[1:]], [[r.split()[i] for i in (0, 2, 5)] for r in full])
        self.assertEqual(defines(os.path.join(out, "mainparams"))["LOCUSNAMES"], "1")
        for line in ["variants: 5 read, 2 kept, 3 dropped (3 not among the loci of %s)" % panel,
                     "panel %s: 2 of its 3 loci kept" % panel]:
            self.assertIn(line, r.stderr)
        for text, why in [("locus\tallele\tP1\tP2\n1\t0\t0.5\t0.5\n", "is no panel file"),
                          ("locus\tallele\tP1\tname\n1\t0\trs1\n", "line 2: not a row of the panel's header"),
                          ("locus\tallele\tP1\tname\n", "names no locus")]:
            with self.subTest(why=why):
                _, r = self.convert("vcf", self.gz, "--loci-of", self.write("bad.tsv", text))
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(why, r.stderr)


class QuorvelRuns(Fixture):
    def test_projection_through_the_converter(self):
        """The first samples converted with their locus names, run with PRINTMEANS; the others
        converted to the panel's loci and projected onto it."""
        ref, _ = self.converted("vcf", self.gz, "--samples", self.write("ref.txt", "\n".join(SAMPLES[:4]) + "\n"),
                                "--locus-names", "--biallelic-only")
        r = run(QUORVEL, "-D", "3", "-R", "200", "--print-means", cwd=ref)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        panel = os.path.join(ref, "output_meanp.tsv")
        study, _ = self.converted("vcf", self.gz, "--samples", self.write("study.txt", "\n".join(SAMPLES[4:]) + "\n"),
                                  "--loci-of", panel)
        r = run(QUORVEL, "-D", "3", "-R", "200", "--project", panel, cwd=study)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        self.assertIn('Panel "%s": 4 loci used; left out: 0 loci of the data not in the panel, 0 loci of the panel '
                      'not in the data' % panel, r.stdout)
        self.assertIn("Allele frequencies fixed from %s (4 loci used)" % panel, read(os.path.join(study, "output_f")))


    def test_quorvel_runs_in_the_converted_directory(self):
        out, r = self.converted("vcf", self.gz, "--pops", self.pops)
        if os.path.dirname(QUORVEL) == os.path.dirname(CONVERT):  # the one beside checked the files
            self.assertIn("quorvel-convert: checked with %s --print-params" % QUORVEL, r.stderr)
        r = run(QUORVEL, cwd=out)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        results = read(os.path.join(out, "output_f"))
        self.assertIn("DATAFILE=cohort.txt,\tOUTFILE=output,\tNUMINDS=6,\tNUMLOCI=5,\tMISSING=-9,\tLABEL=1,\t"
                      "POPDATA=1,\tPOPFLAG=0,\tPHENOTYPE=0,\tEXTRACOLS=0,\tMAXPOPS=3,\t", results)
        for label in ["ind_A1", "sample_wi_1", "sample_wi_2", "z"]:
            self.assertIn(label, results)


if __name__ == "__main__":
    CONVERT, VERSION = os.path.abspath(sys.argv[1]), sys.argv[2]
    QUORVEL = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    loader = unittest.TestLoader()
    suite = (loader.loadTestsFromTestCase(QuorvelRuns) if QUORVEL else
             unittest.TestSuite([loader.loadTestsFromTestCase(c)
                                 for c in (Output, Filters, Signals, ClosedPipe, Plink, Check, Errors, Ploidy, LocusNames)]))
    ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    sys.exit(0 if ok else 1)
