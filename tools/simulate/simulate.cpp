// quorvel-sim: writes a simulated genotype data set for quorvel into a directory: the data file
// data.txt, the parameter files mainparams and extraparams that describe it, and truth.tsv.
//
// Model. K source populations. At every locus the ancestral allele frequencies come from a
// Dirichlet over A alleles (flat by default; Dirichlet(L, ..., L) or, for two alleles, a
// Beta(a, b) spectrum on request); each population's frequencies are drawn around them with its
// own drift F_k (Balding-Nichols: Dirichlet with parameters p_anc * (1-F_k)/F_k; F = 0 keeps the
// ancestral frequencies). --fst gives every population the same F; --fmodel one F each. With
// --independent every population instead draws its frequencies independently from the ancestral
// Dirichlet or beta, the prior of quorvel's default model. Individual i (0-based) of N is given
// population floor(i*K/N) + 1, so the populations are contiguous blocks of nearly equal size. Its
// ancestry Q is one-hot on that population when alpha = 0, else drawn from
// Dirichlet(alpha, ..., alpha). With --pops P the individuals form P blocks instead, and
// given population p (0-based) is drawn from source floor(p*K/P). Every allele copy draws its
// origin from Q, then its allele from that population's frequencies. Migrants: the last
// individual of each of the first M populations keeps its given population but has Q one-hot
// on the next population's source (population K wraps to 1), so its genotypes come wholly from
// there. Every genotype entry is then independently missing (-9) with the missing rate.
// --ploidy P gives every individual P copies (P rows of the data file); --mixed Q gives every
// second individual (ind2, ind4, ...) only Q < P of them, its other rows missing at every locus,
// as quorvel reads mixed ploidy. At a ploidy other than 2 the copies of a genotype are written in
// increasing order, missing first, as quorvel-convert writes them; diploid rows are as drawn.
// --vcf writes the same genotypes as data.vcf too (allele index a of a locus is allele a of its
// record: REF 0; an unphased GT of as many copies as the individual has, "." for a missing one).
//
// Randomness: xoshiro256** seeded through splitmix64, with our own normal and gamma routines, drawn
// in a fixed order (ancestral frequencies by locus; population frequencies by locus, population;
// Q by individual; genotypes by individual, row, locus: origin, allele, missing; nothing for the
// surplus rows of --mixed), so one seed gives
// the same files on every machine.
//
// Memory: the frequencies (K x loci x alleles) and the ancestry (individuals x K); the genotypes
// are drawn and written one individual at a time, so a data set of any size is written in one
// pass; with --vcf the genotypes are kept (a byte a copy) for the VCF's locus-major records.

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <utility>
#include <vector>

#ifndef QUORVEL_VERSION
#define QUORVEL_VERSION "unknown"
#endif

using std::string;
using std::vector;

struct Opts {
  string dir;
  int inds = 100, loci = 20, k = 2, alleles = 6, migrants = 0;
  int ploidy = 2, mixed = 0;  // copies of an individual; mixed > 0: those of every second one
  bool vcf = false;           // write data.vcf too
  bool snp = false, independent = false;
  double fst = 0.1, alpha = 0.0, missing = 0.0, pure = 0.0;
  string fstgiven, fmodel;  // the texts of --fst and --fmodel, empty when not given
  vector<double> drift;     // F of every population, from --fst or --fmodel
  string ancestral = "dirichlet";
  vector<double> ancpar;  // the parameters of the ancestral Dirichlet (or beta) over the alleles
  int label = 1, popdata = 1, popflag = 0;
  uint64_t seed = 1;
  int burnin = 500, numreps = 1000, maxpops = 0;  // maxpops 0: same as k
  vector<std::pair<string, string>> extra;        // extraparams, in order
  int pops = 0;             // given populations; 0: one per source
  bool popsgiven = false;   // --pops or --pop-names: populations.tsv is written
  string popnamefile;       // --pop-names
  vector<string> popnames, groups;  // names of the given populations and their groups
};

const int MISSING_CODE = -9;
const int MAXLABELINDS = 99999999;  // "ind" and 8 digits fill the 11 characters quorvel keeps

// ---- random source --------------------------------------------------------

static uint64_t rs[4];

static uint64_t splitmix64(uint64_t &x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void SeedRng(uint64_t seed) {
  for (auto &s : rs) s = splitmix64(seed);
}

static inline uint64_t NextU64() {  // xoshiro256**
  uint64_t out = rotl(rs[1] * 5, 7) * 9;
  uint64_t t = rs[1] << 17;
  rs[2] ^= rs[0];
  rs[3] ^= rs[1];
  rs[1] ^= rs[2];
  rs[0] ^= rs[3];
  rs[2] ^= t;
  rs[3] = rotl(rs[3], 45);
  return out;
}

// Uniform on the open interval (0, 1): the top 53 bits, shifted off zero by half a step.
static inline double Unif() { return ((double)(NextU64() >> 11) + 0.5) * 0x1.0p-53; }

double Normal() {  // Marsaglia polar method, one value per call
  for (;;) {
    double u = 2 * Unif() - 1, v = 2 * Unif() - 1, s = u * u + v * v;
    if (s > 0 && s < 1) return u * std::sqrt(-2 * std::log(s) / s);
  }
}

// Log of a Gamma(a, 1) variate (Marsaglia-Tsang). Shapes below 1 use G(a) = G(a+1) * U^(1/a),
// kept in logs because the tiny shapes of strong drift would underflow.
double LogGamma(double a) {
  if (a < 1) return LogGamma(a + 1) + std::log(Unif()) / a;
  double d = a - 1.0 / 3, c = 1 / std::sqrt(9 * d);
  for (;;) {
    double x = Normal(), v = 1 + c * x;
    if (v <= 0) continue;
    v = v * v * v;
    if (std::log(Unif()) < 0.5 * x * x + d - d * v + d * std::log(v)) return std::log(d * v);
  }
}

// Dirichlet draw with parameters par[0..n-1] into out[0..n-1], normalised from the log scale.
void Dirichlet(const double *par, int n, double *out) {
  double top = -HUGE_VAL, sum = 0;
  for (int i = 0; i < n; i++) {
    out[i] = LogGamma(par[i]);
    if (out[i] > top) top = out[i];
  }
  for (int i = 0; i < n; i++) sum += out[i] = std::exp(out[i] - top);
  for (int i = 0; i < n; i++) out[i] /= sum;
}

// Index drawn from the cumulative probabilities cum[0..n-1] (cum[n-1] taken as 1).
static inline int Pick(const double *cum, int n) {
  double u = Unif();
  int i = 0;
  while (i < n - 1 && u >= cum[i]) i++;
  return i;
}

// ---- options --------------------------------------------------------------

const char *USAGE =
    "usage: quorvel-sim -o DIR [options]\n"
    "Writes DIR/data.txt, DIR/mainparams, DIR/extraparams and DIR/truth.tsv.\n"
    "  -o DIR           output directory, created when missing (required)\n"
    "  --inds N         individuals, K <= N <= 1073741823; at most 99999999 with labels\n"
    "                   (default 100)\n"
    "  --loci L         loci, 1 <= L <= 1073741823 (default 20)\n"
    "  --k K            source populations, 1 <= K <= 1000 (default 2)\n"
    "  --alleles A      alleles per locus, 2 <= A <= 1000, coded 100, 102, 104, ... (default 6)\n"
    "  --snp            two alleles per locus, coded 1 and 2\n"
    "  --fst F          drift of every population from the ancestral frequencies, 0 <= F < 1\n"
    "                   (default 0.1)\n"
    "  --fmodel LIST    drift of each population instead: F1,F2,...,FK (one value for all), or\n"
    "                   LO-HI for K values spread evenly from LO to HI; each 0 <= F < 1\n"
    "  --ancestral D    ancestral frequencies: dirichlet (flat), dirichlet:L (Dirichlet(L,...,L)),\n"
    "                   or beta:A,B (two alleles: the first allele's frequency ~ Beta(A, B))\n"
    "                   (default dirichlet)\n"
    "  --independent    every population draws its frequencies independently from the\n"
    "                   ancestral distribution (no drift; not with --fst or --fmodel)\n"
    "  --alpha A        Dirichlet parameter of the ancestry proportions; 0: no admixture\n"
    "                   (default 0)\n"
    "  --missing R      probability that an entry is missing (-9), 0 <= R < 1 (default 0)\n"
    "  --ploidy P       allele copies (data rows) of every individual, 1 <= P <= 64 (default 2)\n"
    "  --mixed Q        every second individual (ind2, ind4, ...) has Q < P copies, its other\n"
    "                   rows missing at every locus (mixed ploidy)\n"
    "  --vcf            write the same genotypes as DIR/data.vcf too\n"
    "  --pure R         with --alpha: a share R of every population, spread evenly through\n"
    "                   it, has the ancestry of that population alone, 0 <= R <= 1 (default 0)\n"
    "  --migrants M     M <= K: the last individual of each of populations 1..M has the\n"
    "                   genotypes of the next population (K wraps to 1) (default 0)\n"
    "  --label 0|1      label column ind1, ind2, ... (default 1)\n"
    "  --popdata 0|1    population column (default 1)\n"
    "  --popflag 0|1    popflag column, 1 for every individual (default 0)\n"
    "  --seed S         seed of the random source (default 1)\n"
    "  --burnin B       BURNIN in mainparams (default 500)\n"
    "  --numreps R      NUMREPS in mainparams (default 1000)\n"
    "  --maxpops K      MAXPOPS in mainparams (default: the value of --k)\n"
    "  --pops P         P >= K given populations in contiguous blocks, population p drawn\n"
    "                   from source floor((p-1)*K/P) + 1; writes populations.tsv (default K)\n"
    "  --pop-names FILE the given populations' names, one a line, each optionally followed\n"
    "                   by a tab and its group (then groups.tsv is written too); the number\n"
    "                   of lines is the number of populations\n"
    "  --set KEY=VALUE  a definition for extraparams, which quorvel reads after mainparams;\n"
    "                   repeatable, a later one replaces an earlier one of the same key\n"
    "  -h, --help       this text\n"
    "  -V, --version    the version\n";

// The most individuals and loci quorvel takes (NUMINDS and NUMLOCI).
constexpr long QUORVEL_MAXDIM = INT_MAX / 2;

// Bad usage: the message and where the help is on standard error, exit status 2, before
// anything is written.
[[noreturn]] void Usage(const string &msg) {
  std::fprintf(stderr, "quorvel-sim: error: %s\nTry 'quorvel-sim --help'.\n", msg.c_str());
  std::exit(2);
}

// A job that could not be done: exit status 1.
[[noreturn]] void Fail(const string &msg) {
  std::fprintf(stderr, "quorvel-sim: error: %s\n", msg.c_str());
  std::exit(1);
}

long ToInt(const string &opt, const string &s, long lo, long hi) {
  long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi)
    Usage(opt + " wants an integer from " + std::to_string(lo) + " to " + std::to_string(hi) +
          ", not '" + s + "'");
  return v;
}

// A real in [lo, hi), or [lo, hi] when closed.
double ToReal(const string &opt, const string &s, double lo, double hi, bool closed) {
  char *end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end || !(v >= lo) || v > hi || (!closed && v == hi)) {
    char range[64];
    std::snprintf(range, sizeof range, "%g <= x %s %g", lo, closed ? "<=" : "<", hi);
    Usage(opt + " wants a number x with " + range + ", not '" + s + "'");
  }
  return v;
}

// Comma-separated reals, each checked as ToReal does.
vector<double> ToReals(const string &opt, const string &s, double lo, double hi, bool closed) {
  vector<double> v;
  size_t b = 0;
  for (;;) {
    size_t e = s.find(',', b);
    v.push_back(ToReal(opt, s.substr(b, e == string::npos ? string::npos : e - b), lo, hi, closed));
    if (e == string::npos) return v;
    b = e + 1;
  }
}

// --fmodel: K values, one value for all, or LO-HI spread evenly over the K populations.
vector<double> DriftOf(const string &text, int k) {
  const string opt = "--fmodel";
  size_t dash = string::npos;
  for (size_t i = 1; i < text.size(); i++)  // a range's dash, not the sign of an exponent
    if (text[i] == '-' && text[i - 1] != 'e' && text[i - 1] != 'E') dash = i;
  if (dash != string::npos && text.find(',') == string::npos) {
    double lo = ToReal(opt, text.substr(0, dash), 0, 1, false);
    double hi = ToReal(opt, text.substr(dash + 1), 0, 1, false);
    vector<double> f(k, lo);
    for (int i = 1; i < k; i++) f[i] = lo + (hi - lo) * i / (k - 1);
    return f;
  }
  vector<double> f = ToReals(opt, text, 0, 1, false);
  if (f.size() == 1) return vector<double>(k, f[0]);
  if ((int)f.size() != k)
    Usage("--fmodel wants one value, " + std::to_string(k) + " values (one per population) or a "
          "range LO-HI, not '" + text + "'");
  return f;
}

// --ancestral: the Dirichlet parameters of the ancestral frequencies over a alleles.
vector<double> AncestralOf(const string &text, int a) {
  const string opt = "--ancestral";
  if (text == "dirichlet") return vector<double>(a, 1.0);
  if (text.rfind("dirichlet:", 0) == 0)
    return vector<double>(a, ToReal(opt, text.substr(10), 0x1p-1022, 1e6, true));
  if (text.rfind("beta:", 0) == 0) {
    vector<double> ab = ToReals(opt, text.substr(5), 0x1p-1022, 1e6, true);
    if (ab.size() != 2) Usage("--ancestral beta wants two numbers A,B, not '" + text + "'");
    if (a != 2) Usage("--ancestral beta needs two alleles per locus (--snp or --alleles 2)");
    return ab;
  }
  Usage("--ancestral wants dirichlet, dirichlet:L or beta:A,B, not '" + text + "'");
}

void SetExtra(Opts &o, const string &key, const string &val) {
  for (auto &kv : o.extra)
    if (kv.first == key) {
      kv.second = val;
      return;
    }
  o.extra.push_back({key, val});
}

void ParseSet(Opts &o, const string &s) {
  size_t eq = s.find('=');
  string key = s.substr(0, eq), val = eq == string::npos ? "" : s.substr(eq + 1);
  bool blank = s.find_first_of(" \t\n\r#") != string::npos;
  if (eq == string::npos || key.empty() || val.empty() || blank)
    Usage("--set wants KEY=VALUE without blanks or '#', not '" + s + "'");
  SetExtra(o, key, val);
}

// --pop-names: a name a line (blank lines skipped), optionally a tab and the group; the
// number of names sets --pops, which must agree when it is given too.
void ReadPopNames(Opts &o) {
  FILE *f = std::fopen(o.popnamefile.c_str(), "r");
  if (!f) Usage("--pop-names: cannot read " + o.popnamefile);
  char buf[4096];
  int line = 0;
  while (std::fgets(buf, sizeof buf, f)) {
    line++;
    string l = buf;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (l.find_first_not_of(" \t") == string::npos) continue;
    size_t tab = l.find('\t');
    string name = l.substr(0, tab), group = tab == string::npos ? "" : l.substr(tab + 1);
    if (name.empty() || group.find('\t') != string::npos || (tab != string::npos && group.empty()))
      Usage("--pop-names: line " + std::to_string(line) + " of " + o.popnamefile + " is not NAME or NAME<tab>GROUP");
    o.popnames.push_back(name);
    o.groups.push_back(group);
  }
  std::fclose(f);
  if (o.popnames.empty()) Usage("--pop-names: no name in " + o.popnamefile);
  if (o.pops > 0 && o.pops != (int)o.popnames.size())
    Usage("--pops " + std::to_string(o.pops) + " but " + std::to_string(o.popnames.size()) + " names in " + o.popnamefile);
  o.pops = (int)o.popnames.size();
}

Opts ParseArgs(int argc, char **argv) {
  Opts o;
  SetExtra(o, "RANDOMIZE", "0");
  const int BIG = 1 << 30;
  for (int i = 1; i < argc; i++) {
    string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(USAGE, stdout);
      std::exit(0);
    }
    if (a == "--version" || a == "-V") {
      std::printf("quorvel-sim %s\n", QUORVEL_VERSION);
      std::exit(0);
    }
    if (a == "--snp") {
      o.snp = true;
      continue;
    }
    if (a == "--vcf") {
      o.vcf = true;
      continue;
    }
    if (a == "--independent") {
      o.independent = true;
      continue;
    }
    if (i + 1 >= argc) Usage("unknown option or missing value: '" + a + "'");
    string v = argv[++i];
    if (a == "-o") o.dir = v;
    else if (a == "--inds") o.inds = ToInt(a, v, 1, QUORVEL_MAXDIM);
    else if (a == "--loci") o.loci = ToInt(a, v, 1, QUORVEL_MAXDIM);
    else if (a == "--k") o.k = ToInt(a, v, 1, 1000);
    else if (a == "--alleles") o.alleles = ToInt(a, v, 2, 1000);
    else if (a == "--fst") o.fst = ToReal(a, v, 0, 1, false), o.fstgiven = v;
    else if (a == "--fmodel") o.fmodel = v;
    else if (a == "--ancestral") o.ancestral = v;
    else if (a == "--alpha") o.alpha = ToReal(a, v, 0, 1e6, true);
    else if (a == "--missing") o.missing = ToReal(a, v, 0, 1, false);
    else if (a == "--ploidy") o.ploidy = ToInt(a, v, 1, 64);
    else if (a == "--mixed") o.mixed = ToInt(a, v, 1, 63);
    else if (a == "--pure") o.pure = ToReal(a, v, 0, 1, true);
    else if (a == "--migrants") o.migrants = ToInt(a, v, 0, 1000);
    else if (a == "--label") o.label = ToInt(a, v, 0, 1);
    else if (a == "--popdata") o.popdata = ToInt(a, v, 0, 1);
    else if (a == "--popflag") o.popflag = ToInt(a, v, 0, 1);
    else if (a == "--seed") o.seed = ToInt(a, v, 0, BIG * (long)BIG);
    else if (a == "--burnin") o.burnin = ToInt(a, v, 0, BIG);
    else if (a == "--numreps") o.numreps = ToInt(a, v, 0, BIG);
    else if (a == "--maxpops") o.maxpops = ToInt(a, v, 1, 1000);
    else if (a == "--pops") o.pops = ToInt(a, v, 1, QUORVEL_MAXDIM);
    else if (a == "--pop-names") o.popnamefile = v;
    else if (a == "--set") ParseSet(o, v);
    else Usage("unknown option '" + a + "'");
  }
  if (o.dir.empty()) Usage("-o DIR is required");
  if (o.snp) o.alleles = 2;
  if (o.mixed >= o.ploidy) Usage("--mixed must be below --ploidy, the copies of the other individuals");
  if (o.ploidy != 2 && ((long)o.inds > INT_MAX / o.ploidy || (long)o.loci > INT_MAX / o.ploidy))
    Usage("--inds and --loci must be at most " + std::to_string(INT_MAX / o.ploidy) + " at ploidy " +
          std::to_string(o.ploidy) + ": quorvel counts the copies of a locus and of an individual in int");
  if (o.vcf && o.alleles > 255) Usage("--vcf takes at most 255 alleles per locus");
  if (!o.popnamefile.empty()) ReadPopNames(o);
  bool given = o.popsgiven = o.pops > 0;
  if (!given) o.pops = o.k;
  if (o.pops < o.k) Usage("--pops must be at least --k, so that every source has a population");
  if (o.inds < o.pops)
    Usage(given ? "--inds must be at least the number of populations, so that every population has members"
                : "--inds must be at least --k, so that every population has members");
  if (o.label && o.inds > MAXLABELINDS)
    Usage("--inds above " + std::to_string(MAXLABELINDS) + " needs --label 0: longer labels than "
          "ind" + std::to_string(MAXLABELINDS) + " are cut by quorvel and would clash");
  if (o.migrants > o.pops || (o.migrants > 0 && o.k < 2))
    Usage("--migrants must be at most --k, and migrants need at least two populations");
  if ((long)o.burnin + o.numreps > INT_MAX) Usage("--burnin and --numreps add up beyond 2147483647");
  if (o.independent && (!o.fmodel.empty() || !o.fstgiven.empty()))
    Usage("--independent draws no drift: give it without --fst and --fmodel");
  if (!o.fmodel.empty() && !o.fstgiven.empty()) Usage("give either --fst or --fmodel, not both");
  o.drift = o.fmodel.empty() ? vector<double>(o.k, o.fst) : DriftOf(o.fmodel, o.k);
  o.ancpar = AncestralOf(o.ancestral, o.alleles);
  if (o.maxpops == 0) o.maxpops = o.k;
  return o;
}

// ---- model ----------------------------------------------------------------

// Cumulative allele frequencies cum[(k*L + l)*A + a] of every population at every locus.
vector<double> DrawFrequencies(const Opts &o) {
  int L = o.loci, K = o.k, A = o.alleles;
  vector<double> cum((size_t)K * L * A), anc(A), par(A), p(A);
  for (int l = 0; l < L; l++) {
    if (!o.independent) Dirichlet(o.ancpar.data(), A, anc.data());
    for (int k = 0; k < K; k++) {
      double f = o.drift[k];
      if (o.independent) {
        Dirichlet(o.ancpar.data(), A, p.data());
      } else if (f > 0) {
        for (int a = 0; a < A; a++) par[a] = anc[a] * (1 - f) / f;
        Dirichlet(par.data(), A, p.data());
      } else {
        p = anc;  // no drift: the population keeps the ancestral frequencies
      }
      double *c = &cum[((size_t)k * L + l) * A], run = 0;
      for (int a = 0; a < A; a++) c[a] = run += p[a];
    }
  }
  return cum;
}

int GivenPop(const Opts &o, int ind) { return (int)((long)ind * o.pops / o.inds); }

// The source population that given population p (0-based) is drawn from.
int SourceOf(const Opts &o, int p) { return (int)((long)p * o.k / o.pops); }

// Ancestry q[ind*K + k]; src[ind] is the population genotypes come from wholly, or -1 if admixed.
void DrawAncestry(const Opts &o, vector<double> &q, vector<int> &src) {
  int N = o.inds, K = o.k;
  q.assign((size_t)N * K, 0.0);
  src.assign(N, -1);
  vector<double> par(K, o.alpha);
  for (int i = 0; i < N; i++) {
    if (o.alpha > 0) Dirichlet(par.data(), K, &q[(size_t)i * K]);
    else src[i] = SourceOf(o, GivenPop(o, i));
  }
  // The pure share: the members at which the running count of pure ones, R per member of the
  // population, passes a whole number. Their Dirichlet draws are taken all the same, so that
  // the others keep the ancestry they have without it.
  for (int i = 0, j = 0; o.pure > 0 && i < N; i++, j++) {
    if (i > 0 && GivenPop(o, i) != GivenPop(o, i - 1)) j = 0;
    if (std::floor((j + 1) * o.pure) > std::floor(j * o.pure)) src[i] = GivenPop(o, i);
  }
  for (int i = 0; i < N; i++) {
    int pop = GivenPop(o, i);
    bool last = i + 1 == N || GivenPop(o, i + 1) != pop;
    if (last && pop < o.migrants) src[i] = SourceOf(o, (pop + 1) % o.pops);
  }
  for (int i = 0; i < N; i++)
    if (src[i] >= 0) {
      std::fill(&q[(size_t)i * K], &q[(size_t)(i + 1) * K], 0.0);
      q[(size_t)i * K + src[i]] = 1.0;
    }
}

// ---- output ---------------------------------------------------------------

FILE *OpenOut(const Opts &o, const char *name) {
  string path = (std::filesystem::path(o.dir) / name).string();
  FILE *f = std::fopen(path.c_str(), "w");
  if (!f) Fail("cannot write " + path);
  return f;
}

void CloseOut(FILE *f, const char *name) {
  bool bad = std::ferror(f);
  if (std::fclose(f) != 0 || bad) Fail(string("error while writing ") + name);
}

int AlleleCode(const Opts &o, int a) { return o.snp ? a + 1 : 100 + 2 * a; }

// The copies of individual i: every second one has the --mixed number.
int CopiesOf(const Opts &o, int i) { return o.mixed > 0 && i % 2 == 1 ? o.mixed : o.ploidy; }

// The genotypes kept for the VCF: a byte a copy, individual-major as the data file, 255 missing.
const uint8_t KEPTMISSING = 255;

// Draws and writes the genotypes, PLOIDY rows per individual, one individual at a time: every
// token is copied from a table of the allele codes and the missing code, each with a trailing
// blank. g[line * L + l] holds allele indices, A for a missing copy.
void WriteData(const Opts &o, const vector<double> &cum, const vector<double> &q, vector<uint8_t> *keep) {
  int L = o.loci, K = o.k, A = o.alleles, P = o.ploidy;
  FILE *f = OpenOut(o, "data.txt");
  vector<string> token(A + 1);
  for (int a = 0; a <= A; a++) token[a] = std::to_string(a < A ? AlleleCode(o, a) : MISSING_CODE) + " ";
  size_t width = 0;
  for (auto &t : token) width = t.size() > width ? t.size() : width;
  vector<char> row(64 + (size_t)L * width);
  vector<double> qcum(K);
  vector<int> g((size_t)P * L), col(P);
  if (keep) keep->resize((size_t)o.inds * P * L);
  for (int i = 0; i < o.inds; i++) {
    double run = 0;
    for (int k = 0; k < K; k++) qcum[k] = run += q[(size_t)i * K + k];
    string head;
    if (o.label) head += "ind" + std::to_string(i + 1) + " ";
    if (o.popdata) head += std::to_string(GivenPop(o, i) + 1) + " ";
    if (o.popflag) head += "1 ";
    int own = CopiesOf(o, i);
    for (int line = 0; line < P; line++)
      for (int l = 0; l < L; l++) {
        int &c = g[(size_t)line * L + l];
        c = A;  // a surplus row draws nothing
        if (line >= own) continue;
        int k = Pick(qcum.data(), K);
        int a = Pick(&cum[((size_t)k * L + l) * A], A);
        bool miss = o.missing > 0 && Unif() < o.missing;
        c = miss ? A : a;
      }
    if (P != 2)  // the copies of a genotype in increasing order, missing first
      for (int l = 0; l < L; l++) {
        for (int line = 0; line < own; line++) col[line] = g[(size_t)line * L + l];
        std::sort(col.begin(), col.begin() + own, [A](int x, int y) { return (x == A ? -1 : x) < (y == A ? -1 : y); });
        for (int line = 0; line < own; line++) g[(size_t)line * L + l] = col[line];
      }
    for (int line = 0; line < P; line++) {
      char *w = row.data();
      memcpy(w, head.data(), head.size());
      w += head.size();
      for (int l = 0; l < L; l++) {
        int c = g[(size_t)line * L + l];
        const string &t = token[c];
        memcpy(w, t.data(), t.size());
        w += t.size();
        if (keep) (*keep)[((size_t)i * P + line) * L + l] = c == A ? KEPTMISSING : (uint8_t)c;
      }
      w[-1] = '\n';  // the last blank ends the row
      std::fwrite(row.data(), 1, (size_t)(w - row.data()), f);
    }
  }
  CloseOut(f, "data.txt");
}

// data.vcf: a record a locus (chromosome 1, position and ID its number), the alleles A, C, G, T
// and then longer runs of them; every individual an unphased call of its own copies.
string VcfAllele(int a) {
  static const char *base = "ACGT";
  string s(1, base[a % 4]);
  for (int n = a / 4; n > 0; n /= 4) s += base[n % 4];
  return a < 4 ? s : s + "A";  // never one base: a longer allele for every index from 4 on
}

void WriteVcf(const Opts &o, const vector<uint8_t> &g) {
  int L = o.loci, P = o.ploidy;
  FILE *f = OpenOut(o, "data.vcf");
  std::fputs("##fileformat=VCFv4.2\n##source=quorvel-sim\n", f);
  std::fprintf(f, "##contig=<ID=1,length=%d>\n", L);
  std::fputs("##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n", f);
  std::fputs("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT", f);
  for (int i = 0; i < o.inds; i++) std::fprintf(f, "\tind%d", i + 1);
  std::fputs("\n", f);
  string line;
  for (int l = 0; l < L; l++) {
    line = "1\t" + std::to_string(l + 1) + "\tlocus" + std::to_string(l + 1) + "\t" + VcfAllele(0) + "\t";
    for (int a = 1; a < o.alleles; a++) line += (a > 1 ? "," : "") + VcfAllele(a);
    line += "\t.\tPASS\t.\tGT";
    for (int i = 0; i < o.inds; i++) {
      line += '\t';
      for (int c = 0, own = CopiesOf(o, i); c < own; c++) {
        uint8_t v = g[((size_t)i * P + c) * L + l];
        if (c) line += '/';
        line += v == KEPTMISSING ? "." : std::to_string(v);
      }
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
  }
  CloseOut(f, "data.vcf");
}

// The drift of the populations as the title shows it: one value, or every population's.
string DriftText(const Opts &o) {
  if (o.independent) return "independent";
  char buf[32];
  if (o.fmodel.empty()) {
    std::snprintf(buf, sizeof buf, "%g", o.fst);
    return buf;
  }
  string s;
  for (int k = 0; k < o.k; k++) {
    std::snprintf(buf, sizeof buf, "%s%g", k ? "," : "", o.drift[k]);
    s += buf;
  }
  return s;
}

// One line without '#' (the parameter reader skips it) that says where the files came from.
string Title(const Opts &o) {
  string t = "Simulated by quorvel-sim: " + std::to_string(o.inds) + " individuals, " +
             std::to_string(o.loci) + " loci, " + std::to_string(o.k) + " populations, " +
             std::to_string(o.alleles) + " alleles" + (o.snp ? " (SNP)" : "") + ", F " + DriftText(o);
  if (o.ancestral != "dirichlet") t += ", ancestral " + o.ancestral;
  if (o.pops != o.k) t += ", " + std::to_string(o.pops) + " given populations";
  if (o.ploidy != 2) t += ", ploidy " + std::to_string(o.ploidy);
  if (o.mixed > 0) t += " (every second individual " + std::to_string(o.mixed) + ")";
  if (o.pure > 0) {
    char share[40];
    std::snprintf(share, sizeof share, ", pure %g", o.pure);
    t += share;
  }
  char buf[160];
  std::snprintf(buf, sizeof buf, ", alpha %g, missing %g, migrants %d, seed %llu\n\n", o.alpha,
                o.missing, o.migrants, (unsigned long long)o.seed);
  return t + buf;
}

void WriteDefines(const Opts &o, const char *name,
                  const vector<std::pair<string, string>> &defs) {
  FILE *f = OpenOut(o, name);
  std::fputs(Title(o).c_str(), f);
  for (auto &[key, val] : defs) std::fprintf(f, "#define %-14s %s\n", key.c_str(), val.c_str());
  CloseOut(f, name);
}

void WriteParams(const Opts &o) {
  auto s = [](long v) { return std::to_string(v); };
  vector<std::pair<string, string>> main = {
      {"MAXPOPS", s(o.maxpops)}, {"BURNIN", s(o.burnin)}, {"NUMREPS", s(o.numreps)},
      {"INFILE", "data.txt"}, {"OUTFILE", "results"}, {"NUMINDS", s(o.inds)},
      {"NUMLOCI", s(o.loci)}, {"MISSING", s(MISSING_CODE)}, {"LABEL", s(o.label)},
      {"POPDATA", s(o.popdata)}, {"POPFLAG", s(o.popflag)}, {"PHENOTYPE", "0"},
      {"EXTRACOLS", "0"}};
  if (o.ploidy != 2) main.push_back({"PLOIDY", s(o.ploidy)});
  WriteDefines(o, "mainparams", main);
  WriteDefines(o, "extraparams", o.extra);
}

// truth.tsv: a header, then per individual its label, given population, source (the population
// with the largest share of Q), migrant flag (1 when source differs from the given population
// by construction) and Q.
void WriteTruth(const Opts &o, const vector<double> &q, const vector<int> &src) {
  int K = o.k;
  FILE *f = OpenOut(o, "truth.tsv");
  std::fputs("label\tpop\tsource\tmigrant", f);
  for (int k = 0; k < K; k++) std::fprintf(f, "\tq%d", k + 1);
  std::fputs("\n", f);
  for (int i = 0; i < o.inds; i++) {
    const double *qi = &q[(size_t)i * K];
    int best = 0;
    for (int k = 1; k < K; k++)
      if (qi[k] > qi[best]) best = k;
    int pop = GivenPop(o, i);
    bool migrant = src[i] >= 0 && src[i] != SourceOf(o, pop);
    std::fprintf(f, "ind%d\t%d\t%d\t%d", i + 1, pop + 1, best + 1, migrant ? 1 : 0);
    for (int k = 0; k < K; k++) std::fprintf(f, "\t%.6f", qi[k]);
    std::fputs("\n", f);
  }
  CloseOut(f, "truth.tsv");
}

// populations.tsv (number and name) when the populations were given by --pops or
// --pop-names, and groups.tsv (population name and group) when the names have groups.
void WritePopTables(const Opts &o) {
  FILE *f = OpenOut(o, "populations.tsv");
  std::fputs("pop\tpopulation\n", f);
  for (int p = 0; p < o.pops; p++)
    std::fprintf(f, "%d\t%s\n", p + 1, o.popnames.empty() ? ("pop" + std::to_string(p + 1)).c_str() : o.popnames[p].c_str());
  CloseOut(f, "populations.tsv");
  bool groups = false;
  for (auto &g : o.groups) groups = groups || !g.empty();
  if (!groups) return;
  f = OpenOut(o, "groups.tsv");
  std::fputs("population\tgroup\n", f);
  for (int p = 0; p < o.pops; p++)
    if (!o.groups[p].empty()) std::fprintf(f, "%s\t%s\n", o.popnames[p].c_str(), o.groups[p].c_str());
  CloseOut(f, "groups.tsv");
}

int main(int argc, char **argv) {
  Opts o = ParseArgs(argc, argv);
  std::error_code ec;
  std::filesystem::create_directories(o.dir, ec);
  if (ec) Fail("cannot create " + o.dir + ": " + ec.message());

  try {
    SeedRng(o.seed);
    vector<double> cum = DrawFrequencies(o), q;
    vector<int> src;
    DrawAncestry(o, q, src);
    vector<uint8_t> kept;
    WriteData(o, cum, q, o.vcf ? &kept : nullptr);
    if (o.vcf) WriteVcf(o, kept);
    WriteParams(o);
    WriteTruth(o, q, src);
    if (o.popsgiven) WritePopTables(o);
  } catch (const std::bad_alloc &) {
    Fail("not enough memory for the frequencies of " + std::to_string(o.loci) + " loci and the "
         "ancestry of " + std::to_string(o.inds) + " individuals");
  }
  return 0;
}
