#!/usr/bin/env python3
"""The command line of quorvel: one table of cases.

Each case starts from the small valid run in ../faults/base (a fresh temporary copy),
applies its file edits, runs the program with its arguments and checks the exit status,
lines that must appear in order on standard output and on standard error, text that must
not appear on standard output, and the files that must or must not be written. Then the
help is compared with the options table of the manual's page on the program.

usage: cli.py BINARY VERSION PROGRAM_PAGE [CASE...]
"""
import gzip, os, re, shutil, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from table import in_order, run_table  # noqa: E402

BASE = os.path.join(HERE, "..", "faults", "base")
FINAL = b"Final results printed to file results_f"
ABORT = b"Aborting the program due to error(s) listed above."
USAGE = b"usage: quorvel [options]"
TRY = b"Try 'quorvel --help'.\n"
BANNER = b"-" * 52
NAME40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD"


def rename(old, new):
    return lambda d: os.rename(os.path.join(d, old), os.path.join(d, new))


def define(name, key, value):
    """Appends a definition to a parameter file, which wins over the earlier one."""
    def apply(d):
        with open(os.path.join(d, name), "a") as f:
            f.write("#define %s %s\n" % (key, value))
    return apply


def write(name, text):
    return lambda d: open(os.path.join(d, name), "w").write(text)


# Two tetraploid rows sets: a1 a diploid (rows 3 and 4 missing at every locus), b2 tetraploid.
MIXED = ("a1 1 101 12 -9\na1 1 103 12 7\na1 1 -9 -9 -9\na1 1 -9 -9 -9\n"
         "b2 1 101 14 7\nb2 1 101 12 7\nb2 1 103 12 7\nb2 1 -9 12 7\n")


def usage_error(args, message):
    """A usage error: status 2, one line and where the help is on standard error (those two
    lines alone), nothing on standard output (not even the banner) and no file written."""
    return (args, [], 2, [], [b"quorvel: error: " + message + b"\n" + TRY], [BANNER], [], ["results_f"])


# name: (arguments, edits, status, stdout lines in order, stderr lines in order,
#        text never on stdout, files that must exist (a name, or a name and lines it holds
#        in order), files that must not)
CASES = {
    "no_arguments": ([], [], 0, [BANNER, b'Reading file "mainparams".', FINAL], [], [b"Holding out"],
                     ["results_f"], ["results_holdout.tsv", "results_meanq.tsv", "results_meanp.tsv"]),
    "main_file": (["-m", "main.txt"], [rename("mainparams", "main.txt")], 0,
                  [b'Reading file "main.txt".', b'Reading file "extraparams".', FINAL], [], [], ["results_f"], []),
    "main_file_missing": (["-m", "none"], [], 134, [b'Can\'t open the file "none".', ABORT], [],
                          [b"extraparams"], [], ["results_f"]),
    "extra_file": (["-e", "sub/extra"], [lambda d: os.mkdir(os.path.join(d, "sub")),
                                          rename("extraparams", "sub/extra")], 0,
                   [b'Reading file "mainparams".', b'Reading file "sub/extra".', FINAL], [], [], ["results_f"], []),
    "data_file": (["-i", "geno.txt"], [rename("data", "geno.txt")], 0,
                  [b'Reading file "geno.txt".', b"Input File:    geno.txt", FINAL], [], [], ["results_f"], []),
    "data_file_name_cut": (["-i", NAME40], [rename("data", NAME40[:29])], 0,
                           [b'Reading file "%s".' % NAME40[:29].encode(), FINAL], [], [], ["results_f"], []),
    "data_file_missing": (["-i", "none"], [], 134, [b"Unable to open the file none.", ABORT], [], [], [], ["results_f"]),
    "output_name": (["-o", "mine"], [], 0, [b"Output File:   mine_f", b"Final results printed to file mine_f"],
                    [], [], ["mine_f"], ["results_f"]),
    "output_name_cut": (["-o", NAME40], [], 0, [b"Final results printed to file %s_f" % NAME40[:29].encode()],
                        [], [], [NAME40[:29] + "_f"], ["results_f"]),
    "clusters": (["-K", "3"], [], 0, [b"   3 populations assumed", FINAL], [], [], ["results_f"], []),
    "clusters_joined": (["-K3"], [], 0, [b"   3 populations assumed", FINAL], [], [], ["results_f"], []),
    "clusters_zero": (["-K", "0"], [], 134, [b"Need to set MAXPOPS>0 in the file mainparams", ABORT], [],
                      [b'Reading file "data"'], [], ["results_f"]),
    "clusters_beyond_int": (["-K", "4294967298"], [], 134, [b"Value of MAXPOPS is out of range", ABORT], [],
                            [], [], ["results_f"]),
    "individuals_and_loci_win": (["-N", "4", "-L", "3"], [define("mainparams", "NUMINDS", "9"),
                                                          define("extraparams", "NUMLOCI", "7")], 0,
                                 [b"   4 individuals", b"   3 loci", FINAL], [], [], ["results_f"], []),
    "individuals_negative": (["-N", "-4"], [], 134, [b"Need to set NUMINDS>0 in the file mainparams", ABORT], [],
                             [], [], ["results_f"]),
    "loci_zero": (["-L", "+0"], [], 134, [b"Need to set NUMLOCI>0 in the file mainparams", ABORT], [], [], [],
                  ["results_f"]),
    "seed": (["-D", "17"], [define("extraparams", "RANDOMIZE", "1")], 0,
             [b"RANDOMIZE turned off", FINAL], [], [],
             [("results_f", [b"RANDOMIZE turned off", b"RANDOMIZE=0,\t", b"SEED=17,\t"])], []),
    "threads_negative": (["-t", "-1"], [], 134, [b"Need to set THREADS>=0 in the file extraparams", ABORT], [],
                         [], [], ["results_f"]),
    "start_em": (["--start-em", "5"], [], 0,
                 [b"Climbing by EM from a random start (at most 5 iterations)", b"    0:    ",
                  b"Finished initialization", b"Started from ", FINAL], [], [],
                 [("results_f", [b"Started from ", b"STARTEM=5,\t"])], []),
    "start_em_joined": (["--start-em=1"], [], 0, [b"Started from 1 EM iterations", FINAL], [], [],
                        ["results_f"], []),
    # Three climbs, one after another from starts of their own; the chain from the highest.
    "em_starts": (["--start-em", "5", "--em-starts", "3"], [], 0,
                  [b"Climbing by EM from random start 1 of 3 (at most 5 iterations)", b"    0:    ",
                   b"Climbing by EM from random start 2 of 3", b"Climbing by EM from random start 3 of 3",
                   b"The chain starts from EM climb ", b"Finished initialization", FINAL], [],
                  [b"from a random start"],
                  [("results_f", [b"Started from ", b"Started from EM climb ", b" of 3, the highest; ln likelihood "
                                  b"of each climb: ", b"EMSTARTS=3,\t"])], []),
    "em_starts_zero": (["--start-em", "5", "--em-starts", "0"], [], 134,
                       [b"Need to set EMSTARTS>=1 in the file extraparams", ABORT], [], [], [], ["results_f"]),
    "em_starts_without_em": (["--em-starts", "2"], [], 134,
                             [b"EMSTARTS above 1 needs STARTEM>0: the climbs are those of the EM start", ABORT],
                             [], [], [], ["results_f"]),
    # Heated chains: the options as their keys, the results' lines, the settings refused.
    "heated": (["--heated", "3", "--heat-step=0.05"], [], 0, [b"Heated chains: 3 (HEATSTEP 0.05)\n", FINAL], [], [],
               [("results_f", [b"Heated chains: 3 (HEATSTEP 0.05)\n",
                               b"   swaps of chains 1 and 2 (beta 1.0000 and 0.9524): ",
                               b"   swaps of chains 2 and 3 (beta 0.9524 and 0.9091): ",
                               b"REPORTHITRATE=0,\tHEATED=3,\tHEATSTEP=0.05,\t"])], []),
    "heated_adapted": (["--heated", "2"], [], 0, [b" adapted in the burn-in)\n", FINAL], [], [b"HEATSTEP="],
                       [("results_f", [b"Heated chains: 2 (HEATSTEP ", b"HEATED=2,\t"])], []),
    "heated_zero": (["--heated", "0"], [], 134, [b"Need to set HEATED between 1 and 64", ABORT], [], [], [],
                    ["results_f"]),
    "heat_step_negative": (["--heated", "2", "--heat-step", "-0.1"], [], 134, [b"Need to set HEATSTEP>=0", ABORT],
                           [], [], [], ["results_f"]),
    "heated_not_a_number": usage_error(["--heated", "two"], b"--heated needs a whole number, not 'two'"),
    "start_em_negative": (["--start-em", "-1"], [], 134,
                          [b"Need to set STARTEM>=0 in the file extraparams", ABORT], [], [], [], ["results_f"]),
    "last_option_wins": (["-K", "5", "-K", "3"], [], 0, [b"   3 populations assumed"], [], [], ["results_f"], []),
    "holdout": (["--holdout", "0.2", "--holdout-seed", "3"], [], 0,
                [b'Reading file "data".', b"Holding out 2 of the 10 observed genotypes (HOLDOUTSEED 3)\n",
                 b"Number of alleles per locus", FINAL], [], [],
                [("results_holdout.tsv", [b"ind\tlocus\tallele1\tallele2\n"]),
                 ("results_f", [b"REPORTHITRATE=0,\tHOLDOUT=0.2,\tHOLDOUTSEED=3,\t"])],
                ["results_meanq.tsv", "results_meanp.tsv"]),
    "holdout_joined_and_key": (["--holdout=0.2"], [define("extraparams", "HOLDOUTSEED", "3")], 0,
                               [b"Holding out 2 of the 10 observed genotypes (HOLDOUTSEED 3)\n"], [], [],
                               ["results_holdout.tsv"], []),
    "holdout_key_rounds": ([], [define("extraparams", "HOLDOUT", "0.25")], 0,
                           [b"Holding out 3 of the 10 observed genotypes (HOLDOUTSEED 1)\n"], [], [],
                           [("results_f", [b"REPORTHITRATE=0,\tHOLDOUT=0.25,\t"])], []),
    "holdout_one": (["--holdout", "1"], [], 134,
                    [b"Need to set HOLDOUT>=0 and HOLDOUT<1 in the file extraparams\n", ABORT], [],
                    [b'Reading file "data"'], [], ["results_f", "results_holdout.tsv"]),
    "holdout_negative_key": ([], [define("extraparams", "HOLDOUT", "-0.1")], 134,
                             [b"Need to set HOLDOUT>=0 and HOLDOUT<1 in the file extraparams\n", ABORT], [],
                             [], [], ["results_f", "results_holdout.tsv"]),
    "holdout_seed_alone": (["--holdout-seed", "3"], [], 0, [FINAL], [], [b"Holding out"],
                           [("results_f", [b"REPORTHITRATE=0,\tHOLDOUTSEED=3,\t"])], ["results_holdout.tsv"]),
    "holdout_unwritable": (["--holdout", "0.2"], [lambda d: os.mkdir(os.path.join(d, "results_holdout.tsv"))], 1,
                           [b"Holding out 2 of", b"WARNING: Unable to open output file results_holdout.tsv.\n",
                            FINAL], [], [], ["results_f"], []),
    "print_means": (["--print-means"], [], 0, [FINAL], [], [b"WARNING"],
                    [("results_meanq.tsv", [b"ind\tQ1\tQ2\n1\t"]),
                     ("results_meanp.tsv", [b"locus\tallele\tP1\tP2\n1\t101\t"]),
                     ("results_f", [b"REPORTHITRATE=0,\tPRINTMEANS=1,\t"])], ["results_holdout.tsv"]),
    "print_means_no_sweeps": (["--print-means"], [define("mainparams", "NUMREPS", "0")], 0, [FINAL], [], [],
                              ["results_f"], ["results_meanq.tsv", "results_meanp.tsv"]),
    "print_means_unwritable": (["--print-means"], [lambda d: os.mkdir(os.path.join(d, "results_meanq.tsv"))],
                               1, [FINAL, b"WARNING: Unable to open output file results_meanq.tsv.\n"], [], [],
                               ["results_f", "results_meanp.tsv"], []),
    "help": (["-h"], [], 0, [USAGE, b"  -K N"], [], [BANNER], [], ["results_f"]),
    "help_long": (["--help"], [], 0, [USAGE], [], [BANNER], [], ["results_f"]),
    "help_first_reads_nothing": (["-h", "-x"], [lambda d: os.remove(os.path.join(d, "mainparams"))], 0,
                                 [USAGE], [], [b"Can't open"], [], []),
    "print_params": (["--print-params"], [define("extraparams", "UPDATEFREQ", "0")], 0,
                     [b"INFILE\tdata\tname\n", b"MAXPOPS\t2\tint\n", b"UPDATEFREQ\t8500\tint\n",
                      b"ANCESTPINT\t0.9\treal\n", b"LOCUSxONLY\t0\tint\n"],
                     [b'Reading file "mainparams".', b'Reading file "extraparams".'],
                     [BANNER, b"Reading file"], [], ["results_f"]),
    "print_params_options": (["-K", "5", "--print-params", "-i", "x.txt", "-D", "9", "-t", "0", "-o", NAME40],
                             [], 0, [b"INFILE\tx.txt\tname\n", b"OUTFILE\t%s\tname\n" % NAME40[:29].encode(),
                                     b"MAXPOPS\t5\tint\n", b"RANDOMIZE\t0\tint\n", b"SEED\t9\tint\n",
                                     b"THREADS\t0\tint\n"], [b'Reading file "mainparams".'], [], [],
                             ["results_f"]),
    "print_params_holdout": (["--print-params", "--holdout", "5e-2", "--print-means"], [], 0,
                             [b"HOLDOUT\t0.05\treal\nHOLDOUTSEED\t1\tint\nPRINTMEANS\t1\tint\n"],
                             [b'Reading file "extraparams".'], [b"Holding out"], [],
                             ["results_holdout.tsv"]),
    "print_params_invalid": (["--print-params", "-K", "0", "-N", "0"], [], 1, [],
                             [b"Need to set NUMINDS>0 in the file mainparams",
                              b"Need to set MAXPOPS>0 in the file mainparams", ABORT], [b"\t"], [], []),
    "print_params_no_file": (["--print-params", "-e", "none"], [], 1, [],
                             [b'Can\'t open the file "none".', ABORT], [b"\t"], [], []),
    # --check: the parameter files and the data file read and checked as a run does, the
    # data summary, and no sweep, no file
    "check": (["--check"], [], 0, [BANNER, b'Reading file "mainparams".', b'Reading file "data".',
                                   b"Number of alleles per locus: min= 2; ave=2.3; max= 3",
                                   b'Check passed: "data" holds the 4 individuals and 3 loci',
                                   b"2 of 24 allele copies missing (8.3%); MAXPOPS 2, 10 + 20 sweeps"],
              [], [b"starting MCMC", b"Rep#"], [], ["results_f"]),
    "check_options": (["--check", "-K", "3", "-i", "geno"], [rename("data", "geno")], 0,
                      [b'Reading file "geno".', b"MAXPOPS 3, 10 + 20 sweeps"], [], [FINAL], [], ["results_f"]),
    "check_locus_short": (["--check", "-L", "4"], [], 134,
                          [b"Unexpected end of input file", b"the data for individual 4.",
                           b"should contain 8 rows with 6 entries", ABORT], [], [b"Check passed"], [],
                          ["results_f"]),
    "check_holdout_writes_nothing": (["--check", "--holdout", "0.2", "--print-means"], [], 0,
                                     [b'Check passed: "data" holds the 4 individuals and 3 loci'], [],
                                     [b"Holding out"], [], ["results_holdout.tsv", "results_f"]),
    # at PLOIDY 4 the copies are the individuals' own: the diploid's surplus rows are none
    "check_mixed_ploidy": (["--check", "-N", "2"], [define("mainparams", "PLOIDY", "4"), write("data", MIXED)], 0,
                           [b'Check passed: "data" holds the 2 individuals and 3 loci',
                            b"2 of 18 allele copies missing (11.1%); MAXPOPS 2"], [], [b"Rep#"], [], ["results_f"]),
    "check_memory": (["--check", "-K", "2000000000"], [], 134,
                     [b"Error in assigning memory (not enough space?)", ABORT], [], [b"Check passed"], [], []),
    "unknown_option": usage_error(["-x"], b"unknown option '-x'"),
    "unknown_long_option": usage_error(["--threads", "2"], b"unknown option '--threads'"),
    "unknown_long_option_prefix": usage_error(["--start-emx", "3"], b"unknown option '--start-emx'"),
    "long_option_missing_value": usage_error(["--start-em"], b"option --start-em needs a value"),
    "long_option_not_a_number": usage_error(["--start-em=5x"], b"--start-em needs a whole number, not '5x'"),
    "unexpected_argument": usage_error(["data"], b"unexpected argument 'data'"),
    "missing_value": usage_error(["-K"], b"option -K needs a value"),
    "missing_value_last": usage_error(["-i", "data", "-o"], b"option -o needs a value"),
    "value_not_a_number": usage_error(["-K", "abc"], b"-K needs a whole number, not 'abc'"),
    "value_real": usage_error(["-N", "4.0"], b"-N needs a whole number, not '4.0'"),
    "value_exponent": usage_error(["-D", "1e3"], b"-D needs a whole number, not '1e3'"),
    "value_empty": usage_error(["-L", ""], b"-L needs a whole number, not ''"),
    "value_space": usage_error(["-t", " 2"], b"-t needs a whole number, not ' 2'"),
    "value_sign_only": usage_error(["-K", "-"], b"-K needs a whole number, not '-'"),
    "name_empty": usage_error(["-i", ""], b"-i needs a name without white space, not ''"),
    "name_with_space": usage_error(["-o", "my run"], b"-o needs a name without white space, not 'my run'"),
    "holdout_not_a_number": usage_error(["--holdout", "abc"], b"--holdout needs a number, not 'abc'"),
    "holdout_not_finite": usage_error(["--holdout", "nan"], b"--holdout needs a number, not 'nan'"),
    "holdout_trailing": usage_error(["--holdout=0.1x"], b"--holdout needs a number, not '0.1x'"),
    "holdout_missing_value": usage_error(["--holdout"], b"option --holdout needs a value"),
    "holdout_seed_real": usage_error(["--holdout-seed", "1.5"], b"--holdout-seed needs a whole number, not '1.5'"),
    "holdout_misspelt": usage_error(["--holdouts", "0.1"], b"unknown option '--holdouts'"),
    "bad_usage_before_reading": usage_error(["-m", "none", "-Q"], b"unknown option '-Q'"),
}


def run(binary, args, edits):
    work = tempfile.mkdtemp(prefix="quorvel-cli-")
    try:
        shutil.copytree(BASE, work, dirs_exist_ok=True)
        for e in edits:
            e(work)
        before = set(os.listdir(work))
        p = subprocess.run([binary] + args, cwd=work, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=120)
        files = {f: open(os.path.join(work, f), "rb").read()
                 for f in set(os.listdir(work)) - before if os.path.isfile(os.path.join(work, f))}
        rc = p.returncode if p.returncode >= 0 else 128 - p.returncode
        return rc, p.stdout, p.stderr, files
    finally:
        shutil.rmtree(work)


def check(binary, name):
    args, edits, status, out_want, err_want, never, made, not_made = CASES[name]
    rc, out, err, files = run(binary, args, edits)
    if rc != status:
        return "exit status %d, expected %d; stdout ends %r, stderr %r" % (rc, status, out[-200:], err[:200])
    miss = in_order(out, out_want)
    if miss is not None:
        return "missing %r (in order) on standard output" % miss
    miss = in_order(err, err_want)
    if miss is not None:
        return "missing %r (in order) on standard error %r" % (miss, err[:300])
    if not err_want and err:
        return "standard error: %r" % err[:300]
    if rc == 2 and err.count(b"\n") != 2:
        return "a usage error is not two lines on standard error: %r" % err[:300]
    for text in never:
        if text in out:
            return "unexpected %r on standard output" % text
    for f in made:
        f, lines = (f, []) if isinstance(f, str) else f
        if f not in files:
            return "no file %s (written: %s)" % (f, sorted(files))
        miss = in_order(files[f], lines)
        if miss is not None:
            return "missing %r (in order) in %s" % (miss, f)
    for f in not_made:
        if f in files:
            return "file %s written" % f
    if "--print-params" in args and rc == 0:
        rows = [line.split(b"\t") for line in out.splitlines()]
        if any(len(r) != 3 or r[2] not in (b"int", b"real", b"name") for r in rows):
            return "a --print-params line is not KEY, value and type: %r" % out[:300]
    return None


# A value that is not a number leaves its key as it was, and a switch out of 0 and 1 is on as
# before: standard output and the files are those of the run without the definition (of the
# run with the switch at 1 for the switches, but for the listed key), and standard error holds
# the one warning.
NOT_NUMBERS = {
    "HOLDOUT text": b"HOLDOUT text is not a number; HOLDOUT keeps 0",
    "CHECKPOINT abc": b"CHECKPOINT abc is not a number; CHECKPOINT keeps 0",
    "TRACE abc": b"TRACE abc is not a whole number; TRACE keeps 0",
    "THREADS abc": b"THREADS abc is not a whole number; THREADS keeps 1",
    # the earlier value is the one of mainparams, and the next definition is still read
    "BURNIN abc#define NUMREPS 21": b"BURNIN abc is not a whole number; BURNIN keeps 10",
    "ALPHA -x": b"ALPHA -x is not a number; ALPHA keeps 1",
    "UPDATEFREQ .x": b"UPDATEFREQ .x is not a whole number; UPDATEFREQ keeps 10",
}
# A key without a value and a lone sign keep the value without a word.
SILENT = ["UPDATEFREQ", "ALPHA -", "MISSING #define NUMREPS 21"]
SWITCHES_OUT = {
    "TRACE 2": (b"TRACE 2 is not 0 or 1; TRACE keeps 2, which is on", "TRACE 1", b""),
    "TRACE -1": (b"TRACE -1 is not 0 or 1; TRACE keeps -1, which is on", "TRACE 1", b""),
    "PRINTMEANS -5": (b"PRINTMEANS -5 is not 0 or 1; PRINTMEANS keeps -5, which is on", "PRINTMEANS 1",
                      b"PRINTMEANS=-5,\t"),
}


def check_values_kept(binary):
    def runs(definition, reference):
        rc, out, err, files = run(binary, [], [define("extraparams", *(definition.split(" ", 1) + [""])[:2])])
        ref = run(binary, [], [define("extraparams", *reference.split(" ", 1))] if reference else [])
        return (rc, out, files), err, ref
    for definition, warning in NOT_NUMBERS.items():
        got, err, ref = runs(definition, "NUMREPS 21" if "NUMREPS" in definition else None)
        if err != b"quorvel: warning: " + warning + b"\n":
            return "%s: standard error %r" % (definition, err[:300])
        if got != (ref[0], ref[1], ref[3]):
            return "%s: the run is not the one without the definition" % definition
    for definition in SILENT:
        got, err, ref = runs(definition, "NUMREPS 21" if "NUMREPS" in definition else None)
        if err or got != (ref[0], ref[1], ref[3]):
            return "%s: standard error %r, or the run is not the one without it" % (definition, err[:300])
    for definition, (warning, reference, listed) in SWITCHES_OUT.items():
        got, err, ref = runs(definition, reference)
        if err != b"quorvel: warning: " + warning + b"\n":
            return "%s: standard error %r" % (definition, err[:300])
        key = reference.split()[0].encode()
        tidy = lambda b: b.replace(listed, key + b"=1,\t") if listed else b
        files = {f: tidy(b) for f, b in got[2].items()}
        if (got[0], tidy(got[1]), files) != (ref[0], ref[1], ref[3]):
            return "%s: the run is not the one of %s" % (definition, reference)
    return None


def check_gzip_same_bytes(binary):
    """A run and --check of a gzip-compressed data file print and write the bytes of the plain
    file's."""
    gz = lambda d: open(os.path.join(d, "data"), "wb").write(
        gzip.compress(open(os.path.join(BASE, "data"), "rb").read(), mtime=0))
    for args in ([], ["--check"]):
        plain, packed = run(binary, args, []), run(binary, args, [gz])
        if plain != packed or plain[0] != 0:
            return "%s: status %d, %r; of the plain file: status %d, %r" % (
                args, packed[0], packed[1][-200:], plain[0], plain[1][-200:])
    return None


def check_same_stop_as_run(binary):
    """--check stops on bad data with the bytes a run prints: one locus short, a bad token."""
    for edits in ([define("mainparams", "NUMLOCI", "4")],
                  [lambda d: open(os.path.join(d, "data"), "a").write("x\n")]):
        rc, out, err, _ = run(binary, [], edits)
        crc, cout, cerr, files = run(binary, ["--check"], edits)
        if (rc, out, err) != (crc, cout, cerr) or rc != 134 or files:
            return "--check: status %d, %r; a run: status %d, %r" % (crc, cout[-200:], rc, out[-200:])
    return None


def check_version(binary, version):
    for flag in ("-V", "--version"):
        p = subprocess.run([binary, flag], capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
        first, _, rest = p.stdout.partition(b"\n")
        if p.returncode != 0 or first != b"quorvel %s" % version.encode() or p.stderr \
                or not rest.startswith(b"How to cite: ") or version.encode() not in rest:
            return "%s: status %d, stdout %r, stderr %r" % (flag, p.returncode, p.stdout, p.stderr)
    return None


def help_options(text):
    """Option and description of every option line of the help; continuation lines are
    joined to the description."""
    opts = []
    for line in text.splitlines():
        m = re.match(r"  (-\S.*?)  +(\S.*)", line)
        if m:
            opts.append([m.group(1), m.group(2)])
        elif opts and re.match(r" {4,}\S", line):
            opts[-1][1] += " " + line.strip()
        elif opts:
            break
    return opts


def page_options(page):
    """The rows of the options table of the section on quorvel's command line."""
    text = open(page, encoding="utf-8").read()
    section = text.split("\n## quorvel: command line\n", 1)[1].split("\n## ", 1)[0]
    rows = []
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 2 and cells[0].startswith("`-"):
            rows.append([cells[0].replace("`", ""), cells[1].replace("`", "")])
    return rows


def check_page(binary, page):
    p = subprocess.run([binary, "-h"], capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
    want = help_options(p.stdout.decode())
    got = page_options(page)
    if not want:
        return "no option lines in the help"
    if want != got:
        return "the help and the options table of %s differ:\n  help:  %r\n  table: %r" % (page, want, got)
    return None


def main():
    binary, version, page = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
    extra = {"version": lambda: check_version(binary, version),
             "check_same_stop_as_run": lambda: check_same_stop_as_run(binary),
             "values_not_numbers_kept": lambda: check_values_kept(binary),
             "gzip_same_bytes": lambda: check_gzip_same_bytes(binary),
             "help_is_documented": lambda: check_page(binary, page)}
    names = sys.argv[4:] or list(CASES) + list(extra)
    run_table(names, lambda name: extra[name]() if name in extra else check(binary, name))


if __name__ == "__main__":
    main()
