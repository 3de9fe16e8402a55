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
    "  -D SEED         a repeatable run from SEED: RANDOMIZE 0 and SEED\n"
    "  -t N            threads of the sweeps, THREADS (0: every core)\n"
    "  --start-em N    start the chain after at most N EM iterations, STARTEM\n"
    "  --print-params  check the settings, print every key, its value and its type\n"
    "                  (int, real or name), tab-separated, and stop\n"
    "  -h, --help      show this help\n"
    "  -V, --version   show the name and the version\n"
    "Exit status: 0 after a complete run; 1 when the final results or the _q file could\n"
    "not be written, or standard output could not; 2 for bad usage; 134 (abort) after a\n"
    "fatal error. --print-params: 0, or 1 when the settings do not validate.\n";

enum { ARG_FILE, ARG_NAME, ARG_INT };

// The options that take a value; key is the parameter they define (none for the files).
static const struct {
  char letter;
  int kind;
  const char *key;
} OPTIONS[] = {
    {'m', ARG_FILE, nullptr}, {'e', ARG_FILE, nullptr}, {'i', ARG_NAME, "INFILE"},
    {'o', ARG_NAME, "OUTFILE"}, {'K', ARG_INT, "MAXPOPS"}, {'N', ARG_INT, "NUMINDS"},
    {'L', ARG_INT, "NUMLOCI"}, {'D', ARG_INT, "SEED"}, {'t', ARG_INT, "THREADS"},
};

// The long options that take a value: the name, then the parameter they define.
static const struct {
  const char *name, *key;
} LONGOPTIONS[] = {{"--start-em", "STARTEM"}};

// One line naming the fault and the usage, on standard error; status 2.
[[noreturn]] static void UsageError(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "quorvel: error: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n%s", USAGE);
  va_end(ap);
  exit(2);
}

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

// A name as the files' token rule can give one: not empty, no white space.
static int TokenName(const char *s) {
  if (!*s) return 0;
  for (; *s; s++)
    if (Whitespace(*s)) return 0;
  return 1;
}

static void TakeValue(int kind, char letter, const char *key, const char *v) {
  if (kind == ARG_INT && !WholeNumber(v)) UsageError("-%c needs a whole number, not '%s'", letter, v);
  if (kind == ARG_NAME && !TokenName(v)) UsageError("-%c needs a name without white space, not '%s'", letter, v);
  if (letter == 'm') MAINFILE = v;
  else if (letter == 'e') EXTRAFILE = v;
  else {
    if (letter == 'D') DefineLast("RANDOMIZE", "0");
    DefineLast(key, v);
  }
}

int ReadCommandLine(int argc, char **argv) {
  int mode = MODE_RUN;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (!strcmp(a, "-h") || !strcmp(a, "--help")) Show(USAGE);
    if (!strcmp(a, "-V") || !strcmp(a, "--version")) Show("quorvel " QUORVEL_VERSION "\n");
    if (!strcmp(a, "--print-params")) {
      mode = MODE_PRINTPARAMS;
      continue;
    }
    if (a[0] != '-') UsageError("unexpected argument '%s'", a);
    int found = 0;
    for (const auto &o : LONGOPTIONS) {
      size_t n = strlen(o.name);
      if (strncmp(a, o.name, n) != 0 || (a[n] && a[n] != '=')) continue;
      found = 1;
      // The value follows in the next argument or after an equals sign (--start-em=50).
      const char *v = a[n] ? a + n + 1 : (i + 1 < argc ? argv[++i] : nullptr);
      if (!v) UsageError("option %s needs a value", o.name);
      if (!WholeNumber(v)) UsageError("%s needs a whole number, not '%s'", o.name, v);
      DefineLast(o.key, v);
    }
    if (found) continue;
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
