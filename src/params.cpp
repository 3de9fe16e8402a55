// Parameters: the keys with their defaults, the reader of mainparams and
// extraparams, the validation of the required settings, the parameter listing.
#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "quorvel.h"

char DATAFILE[NAMELEN], OUTFILE[NAMELEN];
int NUMINDS, NUMLOCI, MISSING, LABEL, POPDATA, POPFLAG, PHENOTYPE, EXTRACOLS, MAXPOPS;
int BURNIN, NUMREPS, USEPOPINFO, INFERALPHA, COMPUTEPROB, NOADMIX, NOADMBURN, PRINTQHAT;
int UPDATEFREQ, PICTUREFILE, PRINTLIKES, INTERMEDSAVE, PRINTKLD, ECHODATA, ANCESTDIST;
int NUMBOXES, GENSBACK, FREQSCORR, UNIFPRIORALPHA, STARTATPOPINFO, RANDOMIZE, METROFREQ;
int REPORTHITRATE, NUMSIMSTATS, NUMPHENS, POOLFREQ, LOCUSxONLY, SEED, THREADS;
int TRACE;
double CHECKPOINT;
double ANCESTPINT, MIGRPRIOR, ALPHA, CORRA, CORRB, EPSILON, ALPHAMAX, ALPHAPRIORA;
double ALPHAPRIORB, ALPHAPROPSD, FPROPSD, EMERROR;
int ORIGMISSING;
FILE *PARAMS;
static int OUTOFRANGE;  // a number in the parameter files that its variable cannot hold

#define I(v, m) {#v, &v, nullptr, nullptr, m}
#define D(v, m) {#v, nullptr, &v, nullptr, m}
const ParamKey PARAMKEYS[] = {
    {"INFILE", nullptr, nullptr, DATAFILE, 1}, {"OUTFILE", nullptr, nullptr, OUTFILE, 1},
    I(NUMINDS, 1), I(NUMLOCI, 1), I(MISSING, 1), I(LABEL, 1), I(POPDATA, 1), I(POPFLAG, 1),
    I(PHENOTYPE, 1), I(EXTRACOLS, 1), I(MAXPOPS, 1), I(BURNIN, 1), I(NUMREPS, 1),
    I(USEPOPINFO, 0), I(INFERALPHA, 0), I(COMPUTEPROB, 0), I(NOADMIX, 0), I(NOADMBURN, 0),
    I(PRINTQHAT, 0), I(UPDATEFREQ, 0), I(PICTUREFILE, 0), I(PRINTLIKES, 0), I(INTERMEDSAVE, 0),
    I(PRINTKLD, 0), I(ECHODATA, 0), I(ANCESTDIST, 0), I(NUMBOXES, 0), D(ANCESTPINT, 0),
    I(GENSBACK, 0), D(MIGRPRIOR, 0), D(ALPHA, 0), I(FREQSCORR, 0), D(CORRA, 0), D(CORRB, 0),
    D(EPSILON, 0), I(UNIFPRIORALPHA, 0), D(ALPHAMAX, 0), D(ALPHAPRIORA, 0), D(ALPHAPRIORB, 0),
    D(ALPHAPROPSD, 0), D(FPROPSD, 0), I(STARTATPOPINFO, 0), I(RANDOMIZE, 0), I(SEED, 0),
    I(THREADS, 0), I(METROFREQ, 0), I(REPORTHITRATE, 0), I(NUMSIMSTATS, 0), D(EMERROR, 0),
    I(NUMPHENS, 0), I(POOLFREQ, 0), I(LOCUSxONLY, 0),
    I(DRIFT, 0), D(ANCESTLAMBDA, 0), D(DRIFTMEAN, 0), D(DRIFTSD, 0), I(ONEDRIFT, 0), D(DRIFTPROPSD, 0),
    D(HOLDOUT, 0), I(HOLDOUTSEED, 0), I(PRINTMEANS, 0), D(CHECKPOINT, 0), I(TRACE, 0), I(STARTEM, 0), D(EMTOL, 0), I(EMSTARTS, 0),
    I(MIXING, 0), I(HEATED, 0), D(HEATSTEP, 0),
    I(STEPSTONE, 0), I(STEPSWEEPS, 0),
    I(PLOIDY, 1),
    I(LOCUSNAMES, 1), {"PROJECT", nullptr, nullptr, PROJECT, 0, PATHLEN},
};
#undef I
#undef D
const int NUMPARAMKEYS = sizeof(PARAMKEYS) / sizeof(PARAMKEYS[0]);

void PresetValues() {
  OUTOFRANGE = 0;
  DATAFILE[0] = '\0';
  strcpy(OUTFILE, "output");
  NUMINDS = 0;
  NUMLOCI = 0;
  MISSING = -9;
  LABEL = POPDATA = POPFLAG = PHENOTYPE = EXTRACOLS = MAXPOPS = -1;
  BURNIN = 10000;
  NUMREPS = 20000;
  USEPOPINFO = 0;
  INFERALPHA = 1;
  COMPUTEPROB = 1;
  NOADMIX = 0;
  NOADMBURN = 5000;
  PRINTQHAT = 0;
  UPDATEFREQ = 200;
  PICTUREFILE = 0;
  PRINTLIKES = 0;
  INTERMEDSAVE = 0;
  PRINTKLD = 1;
  ANCESTDIST = 0;
  NUMBOXES = 1000;
  ANCESTPINT = 0.9;
  GENSBACK = 2;
  MIGRPRIOR = 0.05;
  ALPHA = 1.0;
  FREQSCORR = 0;
  CORRA = 5.0;
  CORRB = 5.0;
  EPSILON = 1.0;
  UNIFPRIORALPHA = 1;
  ALPHAMAX = 10.0;
  ALPHAPRIORA = 1.0;
  ALPHAPRIORB = 2.0;
  ALPHAPROPSD = 0.05;
  FPROPSD = 5.0;
  STARTATPOPINFO = 0;
  RANDOMIZE = 1;
  SEED = SEED_DEFAULT;
  THREADS = 1;
  METROFREQ = 20;
  REPORTHITRATE = 0;
  CHECKPOINT = 0.0;
  TRACE = 0;
  PresetDrift();
  PresetHoldout();
  PresetEM();
  PresetMixing();
  PresetHeated();
  PresetStones();
  PresetPloidy();
  PresetProject();
}

int ReadString(char *buf, int limit, FILE *f) {
  int c, n = 0;
  do c = getc(f);
  while (c != EOF && Whitespace(c));
  while (c != EOF && !Whitespace(c)) {  // the white space that ends a token is consumed
    buf[n++] = (char)c;
    if (n == limit - 1) break;
    c = getc(f);
  }
  if (n == 0) return 0;
  buf[n] = '\0';
  if (n == limit - 1) {  // drop the rest of an over-long token
    do c = getc(f);
    while (c != EOF && !Whitespace(c));
  }
  return n + 1;
}

static void OutOfRange(const char *key) {
  printf("Value of %s is out of range\n", key);
  OUTOFRANGE = 1;
}

// The switches: keys read as off (0) or on (any other value).
static const char *const SWITCHES[] = {
    "LABEL", "POPDATA", "POPFLAG", "PHENOTYPE", "USEPOPINFO", "INFERALPHA", "COMPUTEPROB",
    "NOADMIX", "PRINTQHAT", "PICTUREFILE", "PRINTLIKES", "PRINTKLD", "ECHODATA", "ANCESTDIST",
    "FREQSCORR", "UNIFPRIORALPHA", "STARTATPOPINFO", "RANDOMIZE", "REPORTHITRATE", "DRIFT",
    "ONEDRIFT", "PRINTMEANS", "TRACE", "LOCUSNAMES"};

static int IsSwitch(const char *key) {
  for (const char *s : SWITCHES)
    if (strcmp(key, s) == 0) return 1;
  return 0;
}

// The token where a number was expected, from start (where the scan began; -1 when the file
// cannot be repositioned): up to white space or the '#' of the next definition, which is left
// to the reader. Bytes that are not printable are shown as '?'.
static std::string ValueToken(long start) {
  if (start >= 0) fseek(PARAMS, start, SEEK_SET);
  int c;
  do c = getc(PARAMS);
  while (c != EOF && isspace(c));
  std::string tok;
  for (; c != EOF && !isspace(c) && c != '#'; c = getc(PARAMS))
    if (tok.size() < 40) tok += isprint(c) ? (char)c : '?';
  if (c != EOF) ungetc(c, PARAMS);
  return tok;
}

// A value that is not a number leaves the key as it was; the warning says so on standard
// error, so that standard output stays that of the run. A key without a value (the next
// definition follows) and a lone sign or point, a number cut short, keep it without a word.
static void NotANumber(const char *key, const std::string &tok, const char *kind, const std::string &kept) {
  if (tok.find_first_not_of("+-.") == std::string::npos) return;
  fprintf(stderr, "quorvel: warning: %s %s is not %s; %s keeps %s\n", key, tok.c_str(), kind, key, kept.c_str());
}

void SetValue(const char *key) {
  for (int i = 0; i < NUMPARAMKEYS; i++) {
    const ParamKey &p = PARAMKEYS[i];
    if (strcmp(key, p.name) != 0) continue;
    if (p.sp) {
      std::string buf((size_t)p.size, '\0');
      if (ReadString(buf.data(), p.size - 1, PARAMS)) strcpy(p.sp, buf.c_str());
    } else if (p.ip) {
      // Scanned wide so that a value beyond int range is refused, not wrapped.
      long long v;
      long start = ftell(PARAMS);
      if (fscanf(PARAMS, "%lld", &v) != 1) {
        NotANumber(key, ValueToken(start), "a whole number", std::to_string(*p.ip));
        return;
      }
      if (v >= INT_MIN && v <= INT_MAX) *p.ip = (int)v;
      else OutOfRange(key);
      if (v != 0 && v != 1 && v >= INT_MIN && v <= INT_MAX && IsSwitch(key))
        fprintf(stderr, "quorvel: warning: %s %lld is not 0 or 1; %s keeps %lld, which is on\n", key, v, key, v);
    } else {
      double v;
      long start = ftell(PARAMS);
      if (fscanf(PARAMS, "%lf", &v) != 1) {
        char buf[32];
        ShortestReal(buf, sizeof buf, *p.dp);
        NotANumber(key, ValueToken(start), "a number", buf);
        return;
      }
      if (v == 0.0) v = 0.0;  // -0 is 0: it passes a sign check and divides to the wrong infinity
      if (std::isfinite(v)) *p.dp = v;
      else OutOfRange(key);
    }
    return;
  }
  printf("Warning:  Ignoring unrecognized parameter name (%s)\n", key);
}

void GetParamValue() {
  char tok[NAMELEN - 1], key[NAMELEN - 1];
  if (!ReadString(tok, NAMELEN - 1, PARAMS)) return;
  if (strcmp(tok, "define") != 0) return;
  if (!ReadString(key, NAMELEN - 1, PARAMS)) return;
  SetValue(key);
}

// Opens a file for reading; a directory, which opens but yields no characters, is refused.
FILE *OpenInputFile(const char *name) {
  FILE *f = fopen(name, "r");
  struct stat st;
  if (f && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    fclose(f);
    f = nullptr;
  }
  return f;
}

void OpenFile(const char *name) {
  PARAMS = OpenInputFile(name);
  if (PARAMS == nullptr) {
    printf("Can't open the file \"%s\".\n", name);
    Kill();
  }
  printf("Reading file \"%s\".\n", name);
}

void ReadFile() {
  int c;
  while ((c = getc(PARAMS)) != EOF)
    if (c == '#') GetParamValue();
}

// One line of the validation: msg is printed when the setting fails; returns whether it did.
int Need(int fails, const char *msg) {
  if (fails) printf("%s", msg);
  return fails != 0;
}

// Settings the run could not carry out: gamma shapes whose draws would not end, sizes whose
// per-locus and per-individual copy counts or hypothesis count leave int range, tables
// without a box or a generation. Prints a line for each; returns 1 when any is found.
static int CheckLimits() {
  int bad = 0;
  bad |= Need(ALPHA > SHAPEMAX, "Need to set ALPHA<=1e17 in the file extraparams\n");
  bad |= Need(INFERALPHA && ALPHAMAX > SHAPEMAX,
              "Need to set ALPHAMAX<=1e17 when INFERALPHA is on\n");
  bad |= Need(!FREQSCORR && EPSILON > SHAPEMAX,
              "Need to set EPSILON<=1e17 in the file extraparams\n");
  // A frequency prior of the correlated model is at most NUMINDS times its factor.
  bad |= Need(FREQSCORR && CORRA * CORRB * NUMINDS > SHAPEMAX,
              "Need to set CORRA*CORRB*NUMINDS<=1e17 when FREQSCORR is on\n");
  if (PLOIDY >= 1) {  // counts of copies per locus and per individual: PLOIDY to a row
    char msg[80];
    snprintf(msg, sizeof msg, "Need to set NUMINDS<=%d in the file mainparams\n", INT_MAX / PLOIDY);
    bad |= Need(NUMINDS > INT_MAX / PLOIDY, msg);
    snprintf(msg, sizeof msg, "Need to set NUMLOCI<=%d in the file mainparams\n", INT_MAX / PLOIDY);
    bad |= Need(NUMLOCI > INT_MAX / PLOIDY, msg);
  }
  bad |= Need(ANCESTDIST && NUMBOXES < 1, "Need to set NUMBOXES>0 when ANCESTDIST is on\n");
  bad |= Need(USEPOPINFO && (GENSBACK < 0 || GENSBACK == INT_MAX),
              "Need to set GENSBACK between 0 and 2147483646 when USEPOPINFO is on\n");
  return bad;
}

void CheckIfMissing() {
  int bad = 0;
  bad |= Need(DATAFILE[0] == '\0', "Need to specify the name of the data file\n");
  bad |= Need(NUMINDS < 1, "Need to set NUMINDS>0 in the file mainparams\n");
  bad |= Need(NUMLOCI < 1, "Need to set NUMLOCI>0 in the file mainparams\n");
  bad |= Need(LABEL == -1, "Need to set LABEL=0 or 1 in the file mainparams\n");
  bad |= Need(POPDATA == -1, "Need to set POPDATA=0 or 1 in the file mainparams\n");
  bad |= Need(POPFLAG == -1, "Need to set POPFLAG=0 or 1 in the file mainparams\n");
  bad |= Need(PHENOTYPE == -1, "Need to set PHENOTYPE=0 or 1 in the file mainparams\n");
  bad |= Need(EXTRACOLS < 0, "Need to set EXTRACOLS>=0 in the file mainparams\n");
  bad |= Need(MAXPOPS < 1, "Need to set MAXPOPS>0 in the file mainparams\n");
  // Sweep counts that the sweep loop and the means divided by NUMREPS can use.
  bad |= Need(BURNIN < 0, "Need to set BURNIN>=0 in the file mainparams\n");
  bad |= Need(NUMREPS < 0, "Need to set NUMREPS>=0 in the file mainparams\n");
  bad |= Need((long long)BURNIN + NUMREPS > INT_MAX, "Need to set BURNIN+NUMREPS<=2147483647\n");
  bad |= Need(ANCESTDIST && !(ANCESTPINT >= 0.0 && ANCESTPINT <= 1.0),
              "Need to set ANCESTPINT between 0 and 1 when ANCESTDIST is on\n");
  // Dirichlet and gamma parameters: a negative one has no distribution and stalls the draws.
  bad |= Need(ALPHA < 0.0, "Need to set ALPHA>=0 in the file extraparams\n");
  bad |= Need(!FREQSCORR && EPSILON < 0.0, "Need to set EPSILON>=0 in the file extraparams\n");
  bad |= Need(FREQSCORR && (CORRA < 0.0 || CORRB < 0.0),
              "Need to set CORRA>=0 and CORRB>=0 when FREQSCORR is on\n");
  bad |= Need(THREADS < 0, "Need to set THREADS>=0 in the file extraparams\n");
  bad |= Need(CHECKPOINT < 0.0, "Need to set CHECKPOINT>=0 in the file extraparams\n");
  bad |= CheckLimits();
  bad |= CheckDrift();
  bad |= CheckHoldout();
  bad |= CheckEM();
  bad |= CheckMixing();
  bad |= CheckHeated();
  bad |= CheckStones();
  bad |= CheckPloidy();
  bad |= CheckProject();
  if (bad || OUTOFRANGE) Kill();
}

int SetUpdateFreq() {
  if (UPDATEFREQ > 0) return UPDATEFREQ;
  long long x = 200000LL / ((long long)NUMINDS * PLOIDY * NUMLOCI);
  if (x <= 15) return 10;
  if (x <= 37) return 25;
  if (x <= 75) return 50;
  if (x <= 250) return (int)(((x + 50) / 100) * 100);
  return (int)(((x + 250) / 500) * 500);
}

// ---- settings of the command line ------------------------------------------

const char *MAINFILE = "mainparams", *EXTRAFILE = "extraparams";
static std::string LASTDEFS;  // definitions of the command line, read after both files

void DefineLast(const char *key, const char *value) {
  LASTDEFS = LASTDEFS + "#define " + key + " " + value + "\n";
}

// The command line's definitions, read by the file reader's own rules.
static void ReadLastDefinitions() {
  if (LASTDEFS.empty()) return;
  PARAMS = fmemopen(LASTDEFS.data(), LASTDEFS.size(), "r");
  if (!PARAMS) {
    printf("Error in assigning memory (not enough space?)\n");
    Kill();
  }
  ReadFile();
  fclose(PARAMS);
}

void ShortestReal(char *buf, int size, double v) {
  *std::to_chars(buf, buf + size - 1, v).ptr = '\0';
}

// Every key with its value and type, one tab-separated line each; a real in the shortest
// form that reads back to the same value.
void PrintParamTable(FILE *out) {
  for (int i = 0; i < NUMPARAMKEYS; i++) {
    const ParamKey &p = PARAMKEYS[i];
    if (p.sp) {
      fprintf(out, "%s\t%s\tname\n", p.name, p.sp);
    } else if (p.ip) {
      fprintf(out, "%s\t%d\tint\n", p.name, *p.ip);
    } else {
      char buf[64];
      ShortestReal(buf, sizeof buf, *p.dp);
      fprintf(out, "%s\t%s\treal\n", p.name, buf);
    }
  }
}

void GetParams() {
  PresetValues();
  OpenFile(MAINFILE);
  ReadFile();
  fclose(PARAMS);
  OpenFile(EXTRAFILE);
  ReadFile();
  fclose(PARAMS);
  ReadLastDefinitions();
  PARAMS = nullptr;
  CheckIfMissing();
  UPDATEFREQ = SetUpdateFreq();
}

void PrintAllParams(FILE *out) {
  fprintf(out, "Values of parameters used in quorvel:\n");
  fprintf(out, "DATAFILE=%s,\t", DATAFILE);
  fprintf(out, "OUTFILE=%s,\t", OUTFILE);
  fprintf(out, "NUMINDS=%d,\t", NUMINDS);
  fprintf(out, "NUMLOCI=%d,\t", NUMLOCI);
  fprintf(out, "MISSING=%d,\t", ORIGMISSING);
  fprintf(out, "LABEL=%d,\t", LABEL);
  fprintf(out, "POPDATA=%d,\t", POPDATA);
  fprintf(out, "POPFLAG=%d,\t", POPFLAG);
  fprintf(out, "PHENOTYPE=%d,\t", PHENOTYPE);
  fprintf(out, "EXTRACOLS=%d,\t", EXTRACOLS);
  fprintf(out, "MAXPOPS=%d,\t", MAXPOPS);
  fprintf(out, "BURNIN=%d,\t", BURNIN);
  fprintf(out, "NUMREPS=%d,\t", NUMREPS);
  fprintf(out, "USEPOPINFO=%d,\t", USEPOPINFO);
  fprintf(out, "INFERALPHA=%d,\t", INFERALPHA);
  fprintf(out, "COMPUTEPROB=%d,\t", COMPUTEPROB);
  fprintf(out, "NOADMIX=%d,\t", NOADMIX);
  fprintf(out, "NOADMBURN=%d,\t", NOADMBURN);
  fprintf(out, "UPDATEFREQ=%d,\t", UPDATEFREQ);
  fprintf(out, "PRINTLIKES=%d,\t", PRINTLIKES);
  fprintf(out, "INTERMEDSAVE=%d,\t", INTERMEDSAVE);
  fprintf(out, "PRINTKLD=%d,\t", PRINTKLD);
  fprintf(out, "ANCESTDIST=%d,\t", ANCESTDIST);
  fprintf(out, "NUMBOXES=%d,\t", NUMBOXES);
  fprintf(out, "ANCESTPINT=%1.5f,\t", ANCESTPINT);
  fprintf(out, "GENSBACK=%d,\t", GENSBACK);
  fprintf(out, "MIGRPRIOR=%1.5f,\t", MIGRPRIOR);
  fprintf(out, "PRINTQHAT=%d,\t", PRINTQHAT);
  fprintf(out, "ALPHA=%1.4f,\t", ALPHA);
  fprintf(out, "FREQSCORR=%d,\t", FREQSCORR);
  fprintf(out, "CORRA=%1.4f,\t", CORRA);
  fprintf(out, "CORRB=%1.4f,\t", CORRB);
  fprintf(out, "EPSILON=%1.4f,\t", EPSILON);
  fprintf(out, "UNIFPRIORALPHA=%d,\t", UNIFPRIORALPHA);
  fprintf(out, "ALPHAMAX=%1.4f,\t", ALPHAMAX);
  fprintf(out, "ALPHAPRIORA=%1.4f,\t", ALPHAPRIORA);
  fprintf(out, "ALPHAPRIORB=%1.4f,\t", ALPHAPRIORB);
  fprintf(out, "ALPHAPROPSD=%1.4f,\t", ALPHAPROPSD);
  fprintf(out, "FPROPSD=%1.4f,\t", FPROPSD);
  fprintf(out, "STARTATPOPINFO=%d,\t", STARTATPOPINFO);
  fprintf(out, "RANDOMIZE=%d,\t", RANDOMIZE);
  // The seed, so that every run can be repeated: the clock's seed, or one set by SEED.
  if (RANDOMIZE || SEED != SEED_DEFAULT) fprintf(out, "SEED=%d,\t", SEED);
  fprintf(out, "METROFREQ=%d,\t", METROFREQ);
  fprintf(out, "REPORTHITRATE=%d,\t", REPORTHITRATE);
  PrintDriftParams(out);
  PrintHoldoutParams(out);
  PrintEMParams(out);
  PrintMixingParams(out);
  PrintHeatedParams(out);
  PrintStoneParams(out);
  PrintPloidyParams(out);
  PrintProjectParams(out);
}
