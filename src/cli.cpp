// The command line: the options that name the files and settings of a run, the help,
// the version, and --print-params, the parameter stage alone with its table of keys.
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quorvel.h"

static const char USAGE[] =
    "usage: quorvel [options]\n"
    "Runs in the current folder: reads the main and the extra parameter file, then the\n"
    "data file, and writes the results files named from OUTFILE. A setting given here\n"
    "wins over both files, as if defined last in them, and is checked as they are.\n"
    "  -m FILE         main parameter file (default mainparams)\n"
    "  -e FILE         extra parameter file (default extraparams)\n"
    "  -i FILE         data file, INFILE (29 characters kept)\n"
    "  -o NAME         base name of the results files, OUTFILE (29 characters kept)\n"
    "  -K N            number of clusters, MAXPOPS\n"
    "  -N N            number of individuals, NUMINDS\n"
    "  -L N            number of loci, NUMLOCI\n"
    "  -R N            collected sweeps after the burn-in, NUMREPS\n"
    "  -D SEED         a repeatable run from SEED: RANDOMIZE 0 and SEED\n"
    "  -t N            threads of the sweeps, THREADS (0: the run chooses)\n"
    "  --holdout F     hold out the fraction F (0 to below 1) of the observed genotypes,\n"
    "                  HOLDOUT: missing for the run, listed in OUTFILE_holdout.tsv\n"
    "  --holdout-seed S  the seed of their choice, HOLDOUTSEED (default 1)\n"
    "  --print-means   also write the posterior means at full precision, PRINTMEANS:\n"
    "                  OUTFILE_meanq.tsv and OUTFILE_meanp.tsv\n"
    "  --trace         also write OUTFILE_trace.tsv, one row per sweep: TRACE 1\n"
    "  --checkpoint MIN  keep OUTFILE.ckpt, written every MIN minutes, at the end and on\n"
    "                  SIGTERM, SIGINT, SIGHUP or SIGUSR1: CHECKPOINT (0: none)\n"
    "  --resume        go on from OUTFILE.ckpt, with the same files and settings (a larger\n"
    "                  NUMREPS extends a finished run)\n"
    "  --start-em N    start the chain after at most N EM iterations, STARTEM\n"
    "  --em-starts N   N EM climbs from N random starts, the chain from the highest,\n"
    "                  EMSTARTS (default 1; needs STARTEM)\n"
    "  --mixing        add the mixing moves to every sweep (the rows of Q with the\n"
    "                  origins summed out; alpha, F and the correlation factors with Q\n"
    "                  or P integrated out): MIXING 1\n"
    "  --heated N      N copies of the chain at falling temperatures that swap states,\n"
    "                  HEATED (1: none); only the first, the posterior, is collected\n"
    "  --heat-step D   copy j's likelihood to the power 1 / (1 + j D), HEATSTEP\n"
    "  --stepstone M   after the collected sweeps, estimate the ln marginal likelihood\n"
    "                  of the data given K by M stepping stones, power posteriors from the\n"
    "                  prior up to the posterior, STEPSTONE (0: none)\n"
    "  --step-sweeps N  the collected sweeps of every stone, after a burn-in of N / 4,\n"
    "                  STEPSWEEPS (default 1000)\n"
    "  --project FILE  fix the allele frequencies of every cluster at those of FILE, the\n"
    "                  OUTFILE_meanp.tsv of an earlier run with LOCUSNAMES 1, PROJECT: only\n"
    "                  Q, the origins and alpha are sampled (needs LOCUSNAMES 1)\n"
    "  --print-params  check the settings, print every key, its value and its type\n"
    "                  (int, real or name), tab-separated, and stop\n"
    "  --check         read and check the parameter files and the data file as a run\n"
    "                  does, print the data summary, and stop before the first sweep\n"
    "  -h, --help      show this help\n"
    "  -V, --version   show the name and the version\n"
    "Exit status: 0 after a complete run; 1 when the final results, the _q, the held-out,\n"
    "the mean files or the trace could not be written, or standard output could not, or no\n"
    "results file can be created where OUTFILE names; 2 for bad usage or a refused resume;\n"
    "143, 130 or 129 when SIGTERM, SIGINT or SIGHUP stopped a run at a checkpoint; 134\n"
    "(abort) after a fatal error. --print-params: 0, or 1 when the settings do not validate.\n"
    "--check: 0, or 134 with the messages of a run.\n";

enum { ARG_FILE, ARG_NAME, ARG_INT, ARG_REAL };

// The options that take a value; key is the parameter they define (none for the files).
static const struct {
  char letter;
  int kind;
  const char *key;
} OPTIONS[] = {
    {'m', ARG_FILE, nullptr}, {'e', ARG_FILE, nullptr}, {'i', ARG_NAME, "INFILE"},
    {'o', ARG_NAME, "OUTFILE"}, {'K', ARG_INT, "MAXPOPS"}, {'N', ARG_INT, "NUMINDS"},
    {'L', ARG_INT, "NUMLOCI"}, {'R', ARG_INT, "NUMREPS"}, {'D', ARG_INT, "SEED"},
    {'t', ARG_INT, "THREADS"},
};

// The long options that take a value, given as --NAME VALUE or --NAME=VALUE.
static const struct {
  const char *name;
  int kind;
  const char *key;
} LONGOPTIONS[] = {
    {"--holdout", ARG_REAL, "HOLDOUT"}, {"--holdout-seed", ARG_INT, "HOLDOUTSEED"},
    {"--checkpoint", ARG_REAL, "CHECKPOINT"}, {"--start-em", ARG_INT, "STARTEM"}, {"--em-starts", ARG_INT, "EMSTARTS"},
    {"--project", ARG_NAME, "PROJECT"}, {"--heated", ARG_INT, "HEATED"},
    {"--heat-step", ARG_REAL, "HEATSTEP"},
    {"--stepstone", ARG_INT, "STEPSTONE"}, {"--step-sweeps", ARG_INT, "STEPSWEEPS"},
};

// One line naming the fault and where the help is, on standard error; status 2.
[[noreturn]] static void UsageError(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "quorvel: error: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\nTry 'quorvel --help'.\n");
  va_end(ap);
  exit(2);
}

// How to cite the program, after its version; CITATION.cff holds the same.
#define CITE                                                                                  \
  "How to cite: the quorvel developers (2027). quorvel: Bayesian clustering of multilocus\n" \
  "genotypes by MCMC, version " QUORVEL_VERSION ". GPL-3.0-or-later.\n"

[[noreturn]] static void Show(const char *text) {
  fputs(text, stdout);
  exit(fflush(stdout) != 0 || ferror(stdout) ? 1 : 0);
}

// A whole number as the files write one: an optional sign and digits, nothing else.
static int WholeNumber(const char *s) {
  if (*s == '+' || *s == '-') s++;
  if (!*s) return 0;
  for (; *s; s++)
    if (*s < '0' || *s > '9') return 0;
  return 1;
}

// A real number as the files write one: an optional sign, digits with an optional point
// (or a point and digits), an optional exponent; nothing else.
static int RealNumber(const char *s) {
  if (*s == '+' || *s == '-') s++;
  int digits = 0;
  for (; *s >= '0' && *s <= '9'; s++) digits++;
  if (*s == '.')
    for (s++; *s >= '0' && *s <= '9'; s++) digits++;
  if (!digits) return 0;
  if (*s == 'e' || *s == 'E') {
    s++;
    if (*s == '+' || *s == '-') s++;
    if (*s < '0' || *s > '9') return 0;
    while (*s >= '0' && *s <= '9') s++;
  }
  return *s == '\0';
}

// A name as the files' token rule can give one: not empty, no white space.
static int TokenName(const char *s) {
  if (!*s) return 0;
  for (; *s; s++)
    if (Whitespace(*s)) return 0;
  return 1;
}

// The value of option opt, refused with a usage error when it is not of its kind.
static void CheckValue(int kind, const char *opt, const char *v) {
  if (kind == ARG_INT && !WholeNumber(v)) UsageError("%s needs a whole number, not '%s'", opt, v);
  if (kind == ARG_REAL && !RealNumber(v)) UsageError("%s needs a number, not '%s'", opt, v);
  if (kind == ARG_NAME && !TokenName(v)) UsageError("%s needs a name without white space, not '%s'", opt, v);
}

static void TakeValue(int kind, char letter, const char *key, const char *v) {
  const char opt[3] = {'-', letter, '\0'};
  CheckValue(kind, opt, v);
  if (letter == 'm') MAINFILE = v;
  else if (letter == 'e') EXTRAFILE = v;
  else {
    if (letter == 'D') DefineLast("RANDOMIZE", "0");
    DefineLast(key, v);
  }
}

// A long option with its value at argv[*i] (moving *i past the value); 0 when a is none.
static int TakeLongOption(int argc, char **argv, int *i) {
  const char *a = argv[*i];
  for (const auto &o : LONGOPTIONS) {
    size_t n = strlen(o.name);
    if (strncmp(a, o.name, n) != 0 || (a[n] != '\0' && a[n] != '=')) continue;
    const char *v = a[n] == '=' ? a + n + 1 : (*i + 1 < argc ? argv[++*i] : nullptr);
    if (!v) UsageError("option %s needs a value", o.name);
    CheckValue(o.kind, o.name, v);
    DefineLast(o.key, v);
    return 1;
  }
  return 0;
}

int ReadCommandLine(int argc, char **argv) {
  int mode = MODE_RUN;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (!strcmp(a, "-h") || !strcmp(a, "--help")) Show(USAGE);
    if (!strcmp(a, "-V") || !strcmp(a, "--version")) Show("quorvel " QUORVEL_VERSION "\n" CITE);
    if (!strcmp(a, "--print-params") || !strcmp(a, "--check")) {
      mode = a[2] == 'p' ? MODE_PRINTPARAMS : MODE_CHECK;
      continue;
    }
    if (!strcmp(a, "--print-means")) {
      DefineLast("PRINTMEANS", "1");
      continue;
    }
    if (!strcmp(a, "--trace")) {
      DefineLast("TRACE", "1");
      continue;
    }
    if (!strcmp(a, "--mixing")) {
      DefineLast("MIXING", "1");
      continue;
    }
    if (!strcmp(a, "--resume")) {
      RESUME = 1;
      continue;
    }
    if (TakeLongOption(argc, argv, &i)) continue;
    if (a[0] != '-') UsageError("unexpected argument '%s'", a);
    int found = 0;
    for (const auto &o : OPTIONS) {
      if (a[1] != o.letter) continue;
      found = 1;
      // The value follows in the next argument or is joined to the letter (-K3).
      const char *v = a[2] ? a + 2 : (i + 1 < argc ? argv[++i] : nullptr);
      if (!v) UsageError("option -%c needs a value", o.letter);
      TakeValue(o.kind, o.letter, o.key, v);
      break;
    }
    if (!found) UsageError("unknown option '%s'", a);
  }
  return mode;
}

static void StopWithOne(int) { _exit(1); }

// The parameter stage of a run, its messages on standard error, then the key table on
// standard output. A fatal stop of the stage ends with status 1.
int PrintParams() {
  int table = dup(STDOUT_FILENO);
  if (table < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
  signal(SIGABRT, StopWithOne);
  GetParams();
  fflush(stdout);
  FILE *out = fdopen(table, "w");
  if (!out) return 1;
  PrintParamTable(out);
  int failed = ferror(out);
  failed |= fclose(out) != 0;
  return failed ? 1 : 0;
}
