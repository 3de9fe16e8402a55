#!/usr/bin/env python3
"""Real-world faults of the input files, the parameters and the results files.

Each case starts from the small valid run in base/ (a fresh temporary copy),
applies one fault, runs the program and checks how it ends: the exit status
(0, 1 for results that could not be written, or 134 for the fatal stop by abort),
lines that must appear on standard output in this order, text that must appear
neither there nor in the results file, and that nothing was written to standard
error (where the sanitizer builds report). In every case the results file exists
exactly when the run says it was printed, and no temporary file is left behind.

usage: faults.py BINARY [CASE...]
"""
import gzip, os, re, resource, shutil, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from table import edit, in_order, run_table  # noqa: E402
FINAL = b"Final results printed to file results_f"
ABORT = b"Aborting the program due to error(s) listed above."
ALLOC = b"Error in assigning memory (not enough space?)"
NUMBOXES = b"Need to set NUMBOXES>0 when ANCESTDIST is on"
GENSBACK = b"Need to set GENSBACK between 0 and 2147483646 when USEPOPINFO is on"
NEEDS = b"The run needs at least "
ASLIMIT = b"of memory, and its address space is limited to "


def define(name, key, value):
    """Appends a definition, which wins over the earlier one."""
    line = ("#define %s %s\n" % (key, value)).encode()
    return edit(name, lambda b: b + line)


def mkdir(name):
    return lambda d: os.mkdir(os.path.join(d, name))


def read_only_folder(name):
    """A folder in which no file can be created: mode 0555, or for root, who writes into any
    folder whatever its mode, a link to /sys, where even root creates nothing."""
    def apply(d):
        if os.geteuid() == 0:
            os.symlink("/sys", os.path.join(d, name))
        else:
            os.mkdir(os.path.join(d, name), 0o555)
    return apply


def create(name, data):
    def apply(d):
        open(os.path.join(d, name), "wb").write(data)
    return apply


def replace(name, data):
    return edit(name, lambda b: data)


def to_dir(name):
    def apply(d):
        os.remove(os.path.join(d, name))
        os.mkdir(os.path.join(d, name))
    return apply


def utf16(b):
    return b.decode().encode("utf-16-le")


def binary(n):
    """Deterministic bytes with NULs and every other value."""
    return bytes((i * 151 + 7) % 256 for i in range(n))


BASE_DATA = open(os.path.join(HERE, "base", "data"), "rb").read()
ONE_LINE = b" ".join(BASE_DATA.split()) + b"\n"
NONINT = b"WARNING! Possible error in the input file.  Non-integer "
EOFMSG = b"WARNING:  Unexpected end of input file.  The details of the"

# name: (edits, status, lines expected in order, text that must not appear)
CASES = {
    "baseline": ([], 0, [FINAL], []),
    # parameter files
    "params_bom": ([edit("mainparams", lambda b: b"\xef\xbb\xbf" + b)], 0, [FINAL], []),
    "params_crlf": ([edit(f, lambda b: b.replace(b"\n", b"\r\n")) for f in ("mainparams", "extraparams")],
                    134, [b"Unable to open the file data\r.", ABORT], []),
    "params_tabs": ([edit("mainparams", lambda b: b.replace(b" ", b"\t"))], 0, [FINAL], []),
    "params_trailing_space": ([edit("mainparams", lambda b: b.replace(b"\n", b"   \n"))], 0, [FINAL], []),
    "params_empty": ([replace("mainparams", b"")], 134,
                     [b"Need to specify the name of the data file", b"Need to set NUMINDS>0",
                      b"Need to set MAXPOPS>0 in the file mainparams", ABORT], []),
    "params_huge_line": ([edit("mainparams", lambda b: b"x" * 2000000 + b"\n#" + b"y" * 100000 + b" " + b)],
                         0, [FINAL], []),
    "params_directory": ([to_dir("extraparams")], 134, [b'Can\'t open the file "extraparams".', ABORT],
                         [b"Need to"]),
    "params_binary": ([replace("extraparams", binary(4096))], 0, [FINAL], []),
    "params_utf16": ([edit("mainparams", utf16)], 134, [b"Need to specify the name of the data file", ABORT], []),
    "params_equals_sign": ([edit("mainparams", lambda b: b.replace(b"NUMINDS    4", b"NUMINDS=4"))], 134,
                           [b"Warning:  Ignoring unrecognized parameter name (NUMINDS=4)",
                            b"Need to set NUMINDS>0 in the file mainparams", ABORT], []),
    "params_int_overflow": ([define("mainparams", "NUMINDS", "4294967300")], 134,
                            [b"Value of NUMINDS is out of range", ABORT], [b"Reading file \"data\""]),
    "params_int_overflow_negative": ([define("extraparams", "BURNIN", "-99999999999999999999")], 134,
                                     [b"Value of BURNIN is out of range", ABORT], []),
    "params_double_overflow": ([define("extraparams", "ALPHA", "1e999")], 134,
                               [b"Value of ALPHA is out of range", ABORT], []),
    "params_double_nan": ([define("extraparams", "MIGRPRIOR", "nan")], 134,
                          [b"Value of MIGRPRIOR is out of range", ABORT], []),
    "negative_burnin": ([define("extraparams", "BURNIN", "-5")], 134,
                        [b"Need to set BURNIN>=0 in the file mainparams", ABORT], [b"starting MCMC"]),
    "negative_numreps": ([define("extraparams", "NUMREPS", "-1")], 134,
                         [b"Need to set NUMREPS>=0 in the file mainparams", ABORT], [b"starting MCMC"]),
    "sweeps_beyond_int": ([define("extraparams", "BURNIN", "2000000000"), define("extraparams", "NUMREPS", "2000000000")],
                          134, [b"Need to set BURNIN+NUMREPS<=2147483647", ABORT], [b"starting MCMC"]),
    "ancestpint_out_of_range": ([define("extraparams", "ANCESTDIST", "1"), define("extraparams", "ANCESTPINT", "1e300")],
                                134, [b"Need to set ANCESTPINT between 0 and 1 when ANCESTDIST is on", ABORT], []),
    "negative_alpha": ([define("extraparams", "ALPHA", "-5")], 134,
                       [b"Need to set ALPHA>=0 in the file extraparams", ABORT], [b"starting MCMC"]),
    "negative_epsilon": ([define("extraparams", "EPSILON", "-101")], 134,
                         [b"Need to set EPSILON>=0 in the file extraparams", ABORT], [b"starting MCMC"]),
    "negative_corra": ([define("extraparams", "FREQSCORR", "1"), define("extraparams", "CORRA", "-1")], 134,
                       [b"Need to set CORRA>=0 and CORRB>=0 when FREQSCORR is on", ABORT], [b"starting MCMC"]),
    "negative_emtol": ([define("extraparams", "STARTEM", "5"), define("extraparams", "EMTOL", "-0.5")], 134,
                       [b"Need to set EMTOL>=0 in the file extraparams", ABORT], [b"Climbing by EM"]),
    # data file
    "data_bom": ([edit("data", lambda b: b"\xef\xbb\xbf" + b)], 134,
                 [b"The value of label", b"does not agree across lines for individual 1", ABORT], []),
    "data_crlf": ([edit("data", lambda b: b.replace(b"\n", b"\r\n"))], 134,
                  [NONINT, b"encountered -9\r while reading", b"the data for individual 1", ABORT], []),
    "data_tabs": ([edit("data", lambda b: b.replace(b" ", b"\t"))], 0, [FINAL], []),
    "data_trailing_space": ([edit("data", lambda b: b.replace(b"\n", b"  \t\n") + b"\n\n  \n")], 0, [FINAL], []),
    "data_empty": ([replace("data", b"")], 134,
                   [EOFMSG, b"the data for individual 1.", b"There are 0 rows of data in the input file", ABORT], []),
    "data_one_line": ([replace("data", ONE_LINE)], 0, [FINAL], []),
    "data_huge_token": ([replace("data", b"x" * 3000000)], 134,
                        [EOFMSG, b"There are 1 rows of data in the input file, with an average of 1.00", ABORT], []),
    "data_directory": ([to_dir("data")], 134, [b"Unable to open the file data.", ABORT], [b"Unexpected end"]),
    "data_binary": ([replace("data", binary(600))], 134, [NONINT, ABORT], [FINAL]),
    "data_utf16": ([edit("data", utf16)], 134, [NONINT, b"encountered ?1? while reading", ABORT], [FINAL]),
    "data_csv": ([edit("data", lambda b: b.replace(b" ", b","))], 134,
                 [EOFMSG, ABORT], []),
    "data_header_row": ([edit("data", lambda b: b"ID Pop L1 L2 L3\n" + b)], 134,
                        [NONINT, b"encountered Pop while reading", b"There may be more data in the input file",
                         ABORT], []),
    "data_na": ([edit("data", lambda b: b.replace(b"-9", b"NA"))], 134,
                [NONINT, b"encountered NA while reading", ABORT], []),
    # A gzip-compressed data file is read as it is, also of several members; one cut short
    # says so, and the reader's diagnosis follows.
    "data_gzip": ([edit("data", lambda b: gzip.compress(b, mtime=0))], 0, [b'Reading file "data".', FINAL],
                  [NONINT]),
    "data_gzip_members": ([edit("data", lambda b: gzip.compress(b[:40], mtime=0) + gzip.compress(b[40:], mtime=0))],
                          0, [FINAL], [NONINT]),
    "data_gzip_cut": ([edit("data", lambda b: gzip.compress(b, mtime=0)[:30])], 134,
                      [b"WARNING: The compressed data file data is damaged or cut short (it ends inside a member); "
                       b"it is read up to there.", EOFMSG, ABORT], [NONINT]),
    # A 10-digit value keeps its first 9 digits, with no message.
    "data_long_number": ([edit("data", lambda b: b.replace(b"101 12", b"1010101019 12"))], 0, [FINAL], []),
    # dimensions and table sizes
    # NUMINDS x 2 x NUMLOCI beyond int range: refused before any allocation of the table.
    "huge_genotype_table": ([define("mainparams", "NUMINDS", "2000000"),
                             define("mainparams", "NUMLOCI", "2000000")], 134, [ALLOC, ABORT],
                            [b"Reading file \"data\""]),
    # The memory a run needs is known from the parameters: a run that cannot fit stops at
    # once, before anything is allocated or read.
    "huge_model_arrays": ([define("mainparams", "MAXPOPS", "2000000000")], 134,
                          [ALLOC, NEEDS, b"of memory, and this machine has", ABORT],
                          [b"Reading file \"data\"", b"free error"]),
    "clusters_beyond_individuals": ([define("mainparams", "MAXPOPS", "5")], 0,
                                    [b"WARNING: MAXPOPS=5 is larger than NUMINDS=4", b"Reading file \"data\"",
                                     FINAL], []),
    "negative_numboxes": ([define("extraparams", "ANCESTDIST", "1"), define("extraparams", "NUMBOXES", "-5")],
                          134, [NUMBOXES, ABORT], [ALLOC]),
    "numboxes_zero": ([define("extraparams", "ANCESTDIST", "1"), define("extraparams", "NUMBOXES", "0")],
                      134, [NUMBOXES, ABORT], [ALLOC]),
    "numboxes_zero_without_histograms": ([define("extraparams", "NUMBOXES", "0")], 0, [FINAL], []),
    "huge_numboxes": ([define("extraparams", "ANCESTDIST", "1"), define("extraparams", "NUMBOXES", "2000000000")],
                      134, [ALLOC, NEEDS, ABORT], [b"free error"]),
    "negative_gensback": ([define("extraparams", "USEPOPINFO", "1"), define("extraparams", "GENSBACK", "-1")],
                          134, [GENSBACK, ABORT], [ALLOC]),
    "gensback_top": ([define("extraparams", "USEPOPINFO", "1"), define("extraparams", "GENSBACK", "2147483647")],
                     134, [GENSBACK, ABORT], [ALLOC]),
    "negative_gensback_without_popinfo": ([define("extraparams", "GENSBACK", "-1")], 0, [FINAL], []),
    # copies per locus (2 NUMINDS) and per individual (2 NUMLOCI) are counted in int
    "individuals_beyond_copy_count": ([define("mainparams", "NUMINDS", "1073741824")], 134,
                                      [b"Need to set NUMINDS<=1073741823 in the file mainparams", ABORT], [ALLOC]),
    "loci_beyond_copy_count": ([define("mainparams", "NUMLOCI", "1073741824")], 134,
                               [b"Need to set NUMLOCI<=1073741823 in the file mainparams", ABORT], [ALLOC]),
    # at PLOIDY p the copies per locus are p NUMINDS, per individual p NUMLOCI
    "individuals_beyond_copy_count_tetraploid": ([define("mainparams", "PLOIDY", "4"), define("mainparams", "NUMINDS", "536870912")],
                                                 134, [b"Need to set NUMINDS<=536870911 in the file mainparams", ABORT], [ALLOC]),
    "ploidy_zero": ([define("mainparams", "PLOIDY", "0")], 134, [b"Need to set PLOIDY between 1 and 64", ABORT], [ALLOC]),
    "ploidy_above_limit": ([define("mainparams", "PLOIDY", "65")], 134, [b"Need to set PLOIDY between 1 and 64", ABORT], [ALLOC]),
    # rows of an individual that disagree on the label: at PLOIDY 3 the third row is checked too
    "ploidy_rows_mismatch": ([define("mainparams", "PLOIDY", "3")], 134,
                             [b"The value of label\ndoes not agree across lines for individual 1",
                              b"should contain 12 rows with 5 entries", ABORT], []),
    "huge_extracols": ([define("mainparams", "EXTRACOLS", "2147483647")], 134,
                       [EOFMSG, b"should contain 8 rows with 2147483652 entries", ABORT], []),
    # population numbers far apart (sample IDs in the population column): the membership
    # table lists the numbers present without walking the range between them
    "population_range_huge": ([edit("data", lambda b: b.replace(b"a1 1 ", b"a1 999999999 ")
                                    .replace(b"b2 1 ", b"b2 -99999999 "))], 0,
                              [b"-99999999:     ", b"999999999:     ", FINAL], []),
    # gamma shapes: beyond 1e17 the draws of the frequencies or proportions would not end
    "alpha_beyond_shape_limit": ([define("extraparams", "ALPHA", "2e17")], 134,
                                 [b"Need to set ALPHA<=1e17 in the file extraparams", ABORT], [b"starting MCMC"]),
    "alpha_at_shape_limit": ([define("extraparams", "ALPHA", "1e17"), define("extraparams", "INFERALPHA", "0")],
                             0, [FINAL], []),
    "alphamax_beyond_shape_limit": ([define("extraparams", "ALPHAMAX", "1e18")], 134,
                                    [b"Need to set ALPHAMAX<=1e17 when INFERALPHA is on", ABORT], []),
    "alphamax_huge_without_inference": ([define("extraparams", "ALPHAMAX", "1e300"),
                                         define("extraparams", "INFERALPHA", "0")], 0, [FINAL], []),
    "epsilon_beyond_shape_limit": ([define("extraparams", "EPSILON", "1e18")], 134,
                                   [b"Need to set EPSILON<=1e17 in the file extraparams", ABORT], []),
    "corr_beyond_shape_limit": ([define("extraparams", "FREQSCORR", "1"), define("extraparams", "CORRA", "1e8"),
                                 define("extraparams", "CORRB", "1e9")], 134,
                                [b"Need to set CORRA*CORRB*NUMINDS<=1e17 when FREQSCORR is on", ABORT], []),
    # a prior that lets the correlation factor wander far up: it stays below the limit
    "corr_walk_below_shape_limit": ([define("extraparams", "FREQSCORR", "1"), define("extraparams", "CORRA", "1e-290"),
                                     define("extraparams", "CORRB", "1e300"), define("extraparams", "FPROPSD", "1e16")],
                                    0, [FINAL], []),
    # results files
    # stopped before the data are read, so before the first sweep
    "outfile_no_directory": ([define("extraparams", "OUTFILE", "nodir/results")], 1,
                             [b'Reading file "extraparams".', b"WARNING: Unable to open output file nodir/results_f."],
                             [b"Final results", b'Reading file "data"', b"Finished initialization"]),
    "outfile_read_only_directory": ([read_only_folder("ro"), define("extraparams", "OUTFILE", "ro/results")], 1,
                                    [b'Reading file "extraparams".', b"WARNING: Unable to open output file ro/results_f."],
                                    [b"Final results", b'Reading file "data"', b"Finished initialization"]),
    "ancestry_file_unwritable": ([define("extraparams", "PRINTQHAT", "1"), mkdir("results_q")], 1,
                                 [b"WARNING: Unable to open output file results_q.", FINAL], []),
    "intermediate_unwritable": ([define("extraparams", "INTERMEDSAVE", "1"), mkdir("results_1")], 0,
                                [b"WARNING: Unable to open output file results_1.", FINAL], []),
    "earlier_results_replaced": ([create("results_f", b"an earlier run\n")], 0, [FINAL], [b"an earlier run"]),
}

# Projection onto a panel (PROJECT): the data file with its line of locus names, a panel of two
# clusters for its three loci; each case changes one of them or a setting.
PANEL = (b"locus\tallele\tP1\tP2\tname\n1\t101\t0.5\t0.2\tm1\n1\t103\t0.3\t0.3\tm1\n1\t105\t0.2\t0.5\tm1\n"
         b"2\t12\t0.6\t0.4\tm2\n2\t14\t0.4\t0.6\tm2\n3\t7\t0.7\t0.1\tm3\n3\t8\t0.3\t0.9\tm3\n")
PROJECTING = [edit("data", lambda b: b"m1 m2 m3\n" + b), create("panel", PANEL),
              define("extraparams", "LOCUSNAMES", "1"), define("extraparams", "PROJECT", "panel")]
PANELFAULT = b'Error in the panel file "panel"'


def project(*edits):
    return PROJECTING + list(edits)


def panel_edit(fn):
    return edit("panel", fn)


USED = b'Panel "panel": %d loci used; left out: %d loci of the data not in the panel, %d loci of the panel not in the data'
CASES.update({
    "project": (project(), 0, [USED % (3, 0, 0), b"Allele frequencies fixed from panel (3 loci used)", FINAL],
                [b"alleles of the data"]),
    "project_loci_mismatched": (project(panel_edit(lambda b: b.replace(b"\tm2\n", b"\tm9\n"))), 0,
                                [USED % (2, 1, 1), FINAL], []),
    "project_allele_absent": (project(panel_edit(lambda b: b.replace(b"1\t105\t0.2\t0.5\tm1\n", b""))), 0,
                              [USED % (3, 0, 0), b"1 allele of the data at 1 locus is not in the panel and takes the "
                               b"panel's smallest frequency at the locus: m1\n", FINAL], []),
    "project_no_common_locus": (project(edit("data", lambda b: b.replace(b"m1 m2 m3", b"x1 x2 x3", 1))), 134,
                                [USED % (0, 3, 3), b"No locus of the data file is in the panel", ABORT], []),
    "project_maxpops_other": (project(define("mainparams", "MAXPOPS", "3")), 134,
                              [PANELFAULT + b": it holds the frequencies of 2 clusters, and MAXPOPS is 3: they must "
                               b"match", ABORT], [b"starting MCMC"]),
    "project_panel_unnamed": (project(panel_edit(lambda b: re.sub(rb"\t(name|m\d)\n", b"\n", b))),
                              134, [PANELFAULT + b": its loci have no names (write it from a run with LOCUSNAMES 1)",
                                    ABORT], []),
    "project_panel_other_file": (project(replace("panel", BASE_DATA)), 134,
                                 [PANELFAULT + b": no header line locus, allele, P1 ... PK, name", ABORT], []),
    "project_panel_missing": (project(lambda d: os.remove(os.path.join(d, "panel"))), 134,
                              [b'Unable to open the panel file "panel" (PROJECT).', ABORT], []),
    "project_panel_zero": (project(panel_edit(lambda b: b.replace(b"\t0.7\t", b"\t0\t"))), 134,
                           [PANELFAULT + b", line 7: a frequency that is not a number above 0 and at most 1", ABORT], []),
    "project_panel_short_line": (project(panel_edit(lambda b: b.replace(b"\t0.4\tm2", b"\tm2"))), 134,
                                 [PANELFAULT + b", line 5: not the fields of the header", ABORT], []),
    "project_panel_name_twice": (project(panel_edit(lambda b: b.replace(b"\tm3\n", b"\tm1\n"))), 134,
                                 [PANELFAULT + b", line 7: a locus name given to two loci", ABORT], []),
    "project_without_locusnames": (project(define("extraparams", "LOCUSNAMES", "0")), 134,
                                   [b"Need to set LOCUSNAMES 1 when PROJECT is set", ABORT], [b"Reading file \"data\""]),
    "project_freqscorr": (project(define("extraparams", "FREQSCORR", "1")), 134,
                          [b"PROJECT fixes the allele frequencies: FREQSCORR", ABORT], []),
    "project_drift": (project(define("extraparams", "DRIFT", "1")), 134,
                      [b"PROJECT fixes the allele frequencies: DRIFT", ABORT], []),
    "project_usepopinfo": (project(define("extraparams", "USEPOPINFO", "1")), 134,
                           [b"PROJECT cannot run with USEPOPINFO", ABORT], []),
    "project_startem": (project(define("extraparams", "STARTEM", "5")), 134,
                        [b"PROJECT cannot run with STARTEM", ABORT], []),
    # The line of locus names itself, with or without a panel.
    "names_twice": ([edit("data", lambda b: b"m1 m2 m1\n" + b), define("extraparams", "LOCUSNAMES", "1")], 134,
                    [b"The data file gives the locus name m1 to loci 1 and 3", ABORT], []),
    "names_line_missing": ([define("extraparams", "LOCUSNAMES", "1")], 134,
                           [EOFMSG, b"(LOCUSNAMES 1: a first line of 3 locus names before them.)", ABORT], []),
    "names_file_ends": ([replace("data", b"m1 m2\n"), define("extraparams", "LOCUSNAMES", "1")], 134,
                        [b"The data file ends within its first line, the names of the loci (LOCUSNAMES 1): 2 names "
                         b"of 3", ABORT], []),
    "names_too_long": ([edit("data", lambda b: b"m1 " + b"n" * 1025 + b" m3\n" + b),
                        define("extraparams", "LOCUSNAMES", "1")], 134,
                       [b"Locus name 2 of the data file is longer than 1024 characters", ABORT], []),
})

# Under an address-space limit (ulimit -v) of 8 GB: a run that does not fit stops at once with
# the allocation message, and never touches more than a little of the memory.
AS_LIMIT = 8 << 30
AS_LIMITED = {
    # two individuals and many loci: the reader's record of every locus's alleles alone
    # passes the limit
    "memory_many_loci": ([define("mainparams", "NUMINDS", "2"), define("mainparams", "NUMLOCI", "300000000")],
                         134, [ALLOC, NEEDS, ASLIMIT, ABORT], [b"Reading file \"data\""]),
    # many clusters for four individuals: the sweeps' scratch passes the limit
    "memory_many_clusters": ([define("mainparams", "MAXPOPS", "100000000")], 134,
                             [b"WARNING: MAXPOPS=100000000 is larger than NUMINDS=4", ALLOC, NEEDS, ASLIMIT,
                              ABORT], [b"starting MCMC", b"UpdateP"]),
    # one more than what fits: the model arrays of the alleles the data hold (3 loci with
    # 3 alleles at most) pass the limit only once the data are read
    "memory_after_reading": ([define("mainparams", "MAXPOPS", "30000000")], 134,
                             [b"Reading file \"data\"", b"Number of alleles per locus", ALLOC, ASLIMIT, ABORT],
                             [b"starting MCMC"]),
}
CASES.update(AS_LIMITED)

# -0 is 0 for every real key: no hang (ALPHA -0 looped for ever in the gamma draw), no -0 shown.
MINUS_ZERO = {"ALPHA": [], "EPSILON": [], "ALPHAMAX": [], "ALPHAPROPSD": [], "CORRA": ["FREQSCORR"],
              "CORRB": ["FREQSCORR"], "FPROPSD": ["FREQSCORR"], "MIGRPRIOR": ["USEPOPINFO"],
              "ANCESTPINT": ["ANCESTDIST"], "ALPHAPRIORA": [], "ALPHAPRIORB": []}
for key, switches in MINUS_ZERO.items():
    CASES["minus_zero_" + key.lower()] = ([define("extraparams", k, "1") for k in switches] +
                                          [define("extraparams", "UNIFPRIORALPHA", "0"),
                                           define("extraparams", key, "-0")], 0, [FINAL], [b"-0.0"])

# Runs with the file-size limit at 1 KB, the limit's signal ignored by the shell first or
# left to the program: a write beyond the limit fails and is reported.
WRITE_FAILS = [b"WARNING: Unable to write output file results_f."]
LIMITED = {"outfile_full": (True, 1, WRITE_FAILS, [b"Final results"]),
           "outfile_size_limit": (False, 1, WRITE_FAILS, [b"Final results"])}


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (AS_LIMIT, AS_LIMIT))


def run(binary, name, edits, limit, trap):
    work = tempfile.mkdtemp(prefix="quorvel-fault-")
    try:
        shutil.copytree(os.path.join(HERE, "base"), work, dirs_exist_ok=True)
        for e in edits:
            e(work)
        before = {f: os.path.getmtime(os.path.join(work, f)) for f in os.listdir(work)}
        cmd = [binary]
        if limit:
            cmd = ["bash", "-c", ("trap '' XFSZ; " if trap else "") + "ulimit -f 1; exec \"$0\"", binary]
        try:
            p = subprocess.run(cmd, cwd=work, stdin=subprocess.DEVNULL, capture_output=True, timeout=300,
                               preexec_fn=limit_address_space if name in AS_LIMITED else None)
        except subprocess.TimeoutExpired:
            return None, b"", b"no end after 300 s", {}
        rc = p.returncode if p.returncode >= 0 else 128 - p.returncode
        written = {f: open(os.path.join(work, f), "rb").read() if os.path.isfile(os.path.join(work, f)) else b""
                   for f in os.listdir(work) if before.get(f) != os.path.getmtime(os.path.join(work, f))}
        return rc, p.stdout, p.stderr, written
    finally:
        shutil.rmtree(work)


def check(binary, name):
    if name in LIMITED:
        edits, (trap, status, want, never) = [], LIMITED[name]
    else:
        (edits, status, want, never), trap = CASES[name], None
    rc, out, err, written = run(binary, name, edits, name in LIMITED, trap)
    if rc is None:
        return "hang: " + err.decode()
    # A sanitizer build notes each allocation it refuses (the program then reports it).
    err = re.sub(rb"==\d+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes\n", b"", err)
    if err:
        return "standard error: %r" % err[:300]
    if rc != status:
        return "exit status %s, expected %s; output ends %r" % (rc, status, out[-300:])
    miss = in_order(out, want)
    if miss is not None:
        return "missing %r (in order) in the output" % miss
    results = written.get("results_f", b"")
    for text in never:
        if text in out or text in results:
            return "unexpected %r in the output or the results file" % text
    if (FINAL in out) != ("results_f" in written):
        return "results_f %s, but the run says %s" % ("written" if "results_f" in written else "not written",
                                                      "it was" if FINAL in out else "it was not")
    left = [f for f in written if f.endswith(".tmp")]
    if left:
        return "temporary files left: %s" % left
    return None


def main():
    binary = os.path.abspath(sys.argv[1])
    names = sys.argv[2:] or list(CASES) + list(LIMITED)
    # The sanitizers reserve more address space than any limit leaves.
    if os.environ.get("QUORVEL_SANITIZED"):
        names = [n for n in names if n not in AS_LIMITED]
    run_table(names, lambda name: check(binary, name))


if __name__ == "__main__":
    main()
