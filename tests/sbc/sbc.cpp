// Simulation-based calibration of the chain: the parameters are drawn from the model's priors,
// genotypes simulated from them, the chain run on those genotypes in this process, and the rank
// of each true value among thinned posterior draws taken. When the chain samples its posterior,
// the ranks of every statistic are uniform over the replications; a chi-square test on the
// binned ranks says whether they are. Only statistics that no relabelling of the clusters
// changes are ranked: alpha, the sorted F, the largest share of an individual, the overlap of
// two individuals' ancestries, the mean over clusters of a frequency, r of a locus, an ancestral
// frequency. The truth is drawn by this program's own seeded generator, so that every run with
// the same options gives the same figures.
//
// Usage: sbc [options]; prints one line per statistic and exits with status 1 when a p-value
// falls below --level, 2 on bad usage, 3 when a replication did not end.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorvel.h"

namespace {

// ---- the generator of the truth: xoshiro256** seeded through splitmix64 --------------------

struct Gen {
  uint64_t s[4];
  explicit Gen(uint64_t seed) {
    for (auto &w : s) {
      seed += 0x9e3779b97f4a7c15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      w = z ^ (z >> 31);
    }
  }
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t Next() {
    uint64_t r = Rotl(s[1] * 5, 7) * 9, t = s[1] << 17;
    s[2] ^= s[0], s[3] ^= s[1], s[1] ^= s[2], s[0] ^= s[3], s[2] ^= t, s[3] = Rotl(s[3], 45);
    return r;
  }
  double Open() { return ((double)(Next() >> 11) + 0.5) * 0x1p-53; }  // in (0, 1)
  double Normal() {
    double u = Open(), v = Open();
    return sqrt(-2 * log(u)) * cos(2 * M_PI * v);
  }
  // The log of a Gamma(a, 1) draw (Marsaglia and Tsang; below shape 1 through a + 1 and a
  // power of a uniform), so that tiny shapes do not underflow.
  double LogGamma(double a) {
    if (a < 1) return LogGamma(a + 1) + log(Open()) / a;
    double d = a - 1.0 / 3, c = 1 / sqrt(9 * d);
    for (;;) {
      double x = Normal(), v = 1 + c * x;
      if (v <= 0) continue;
      v = v * v * v;
      if (log(Open()) < 0.5 * x * x + d - d * v + d * log(v)) return log(d) + log(v);
    }
  }
  void Dirichlet(const double *a, int n, double *out) {
    double g[64], top = -INFINITY, sum = 0;
    for (int i = 0; i < n; i++) top = std::max(top, g[i] = LogGamma(a[i]));
    for (int i = 0; i < n; i++) sum += out[i] = exp(g[i] - top);
    for (int i = 0; i < n; i++) out[i] /= sum;
  }
  // Gamma of shape a and scale b, truncated to (lo, hi).
  double Truncated(double a, double b, double lo, double hi) {
    for (;;) {
      double x = exp(LogGamma(a)) * b;
      if (x > lo && x < hi) return x;
    }
  }
  int Pick(const double *w, int n) {
    double u = Open(), c = 0;
    for (int i = 0; i < n - 1; i++)
      if (u < (c += w[i])) return i;
    return n - 1;
  }
};

// ---- the problem and the state the statistics are formed from ------------------------------

enum { DEFAULT = 0, FREQSCORR_MODEL = 1, DRIFT_MODEL = 2 };

struct Setup {
  int model = DEFAULT, K = 2, inds = 20, loci = 20, maxalleles = 4;
  int gammaprior = 0;  // alpha's prior: 0 uniform on (0, ALPHAMAX), 1 the gamma prior
  int mixing = 0, reps = 200, burnin = 1000, thin = 20, draws = 99, bins = 10, jobs = 1;
  uint64_t seed = 1;
  double level = 0.001;  // a statistic fails below this p-value
  double driftmean = -1, driftsd = -1;  // the drift prior; < 0: the program's defaults
  int timeout = 600;  // seconds a replication may take before the run stops (0: no limit)
  int hist = 0;
};

// The alleles of locus l: 2, 3, ... up to maxalleles in turn.
int AllelesOf(const Setup &u, int l) { return 2 + l % (u.maxalleles - 1); }

struct State {
  double alpha = 0;
  std::vector<double> q, p, f, ancest, r;  // laid out as the model's arrays
};

// The statistics of a state, every one unchanged by a relabelling of the clusters.
std::vector<std::string> StatNames(const Setup &u) {
  std::vector<std::string> n = {"alpha", "maxq[1]", "maxq[2]", "meanmaxq", "overlap[1,2]",
                                "overlap[3,4]", "pbar[1,1]", "pbar[2,1]"};
  if (u.model == FREQSCORR_MODEL) n.insert(n.end(), {"r[1]", "r[2]"});
  if (u.model == DRIFT_MODEL) {
    for (int k = 0; k < u.K; k++) n.push_back("F(" + std::to_string(k + 1) + ")");
    n.insert(n.end(), {"ancest[1,1]", "ancest[2,1]"});
  }
  return n;
}

std::vector<double> Stats(const Setup &u, const State &x) {
  const int K = u.K, A = u.maxalleles;
  auto q = [&](int i, int k) { return x.q[(size_t)i * K + k]; };
  auto maxq = [&](int i) { return *std::max_element(&x.q[(size_t)i * K], &x.q[(size_t)i * K + K]); };
  auto overlap = [&](int i, int j) {
    double s = 0;
    for (int k = 0; k < K; k++) s += q(i, k) * q(j, k);
    return s;
  };
  auto pbar = [&](int l, int a) {
    double s = 0;
    for (int k = 0; k < K; k++) s += x.p[((size_t)l * K + k) * A + a];
    return s / K;
  };
  double mm = 0;
  for (int i = 0; i < u.inds; i++) mm += maxq(i);
  std::vector<double> v = {x.alpha,     maxq(0),     maxq(1),     mm / u.inds, overlap(0, 1),
                           overlap(2, 3), pbar(0, 0), pbar(1, 0)};
  if (u.model == FREQSCORR_MODEL) v.insert(v.end(), {x.r[0], x.r[1]});
  if (u.model == DRIFT_MODEL) {
    std::vector<double> f = x.f;
    std::sort(f.begin(), f.end());
    v.insert(v.end(), f.begin(), f.end());
    v.insert(v.end(), {x.ancest[0], x.ancest[(size_t)A]});
  }
  return v;
}

// ---- the program's settings ---------------------------------------------------------------

void Settings(const Setup &u, int sweeps, unsigned chainseed) {
  PresetValues();
  NUMINDS = u.inds, NUMLOCI = u.loci, MAXPOPS = u.K, MAXALLELES = u.maxalleles;
  LABEL = POPDATA = POPFLAG = PHENOTYPE = EXTRACOLS = 0;
  BURNIN = u.burnin, NUMREPS = sweeps;
  RANDOMIZE = 0, SEED = (int)chainseed, THREADS = 1;
  COMPUTEPROB = 0, UPDATEFREQ = INT_MAX, PRINTKLD = 0, INTERMEDSAVE = 0;
  INFERALPHA = 1, UNIFPRIORALPHA = !u.gammaprior;
  FREQSCORR = u.model == FREQSCORR_MODEL;
  DRIFT = u.model == DRIFT_MODEL;
  if (u.driftmean > 0) DRIFTMEAN = u.driftmean;
  if (u.driftsd > 0) DRIFTSD = u.driftsd;
  MIXING = u.mixing;
  NOALPHA = 0;
}

// ---- the truth, drawn from the priors as the program states them ---------------------------

State DrawTruth(const Setup &u, Gen &g) {
  const int K = u.K, A = u.maxalleles, L = u.loci;
  State x;
  // alpha: uniform on (0, ALPHAMAX), or gamma (ALPHAPRIORA, scale ALPHAPRIORB) kept below
  // ALPHAMAX, since the update refuses every proposal beyond it.
  x.alpha = u.gammaprior ? g.Truncated(ALPHAPRIORA, ALPHAPRIORB, 0, ALPHAMAX) : g.Open() * ALPHAMAX;
  x.q.assign((size_t)u.inds * K, 0);
  std::vector<double> a(64, x.alpha);
  for (int i = 0; i < u.inds; i++) g.Dirichlet(a.data(), K, &x.q[(size_t)i * K]);
  x.p.assign((size_t)L * K * A, 0);
  x.ancest.assign((size_t)L * A, 0);  // the frequency prior pi of FREQSCORR, or the drift's
  x.r.assign(L, 1.0);
  if (u.model == DRIFT_MODEL) {
    // F_k: gamma of mean DRIFTMEAN and sd DRIFTSD truncated to (0, 1), as DriftLogPrior.
    double shape = (DRIFTMEAN / DRIFTSD) * (DRIFTMEAN / DRIFTSD), scale = DRIFTSD * DRIFTSD / DRIFTMEAN;
    for (int k = 0; k < K; k++) x.f.push_back(g.Truncated(shape, scale, 0, 1));
  }
  for (int l = 0; l < L; l++) {
    int na = AllelesOf(u, l);
    double *pi = &x.ancest[(size_t)l * A];
    std::vector<double> lam(na);
    if (u.model == DRIFT_MODEL) {
      std::fill(lam.begin(), lam.end(), ANCESTLAMBDA);
      g.Dirichlet(lam.data(), na, pi);
    } else if (u.model == FREQSCORR_MODEL) {
      // pi on the scale the program gives FreqPrior (summing to the allele count), r_l from
      // its gamma prior (shape CORRA, scale CORRB).
      std::fill(lam.begin(), lam.end(), 1.0);
      g.Dirichlet(lam.data(), na, pi);
      for (int a2 = 0; a2 < na; a2++) pi[a2] *= na;
      x.r[l] = g.Truncated(CORRA, CORRB, 0, INFINITY);
    }
    for (int k = 0; k < K; k++) {
      for (int a2 = 0; a2 < na; a2++) {
        if (u.model == DRIFT_MODEL) lam[a2] = pi[a2] * (1 - x.f[k]) / x.f[k];
        else if (u.model == FREQSCORR_MODEL) lam[a2] = pi[a2] * x.r[l];
        else lam[a2] = EPSILON;
      }
      g.Dirichlet(lam.data(), na, &x.p[((size_t)l * K + k) * A]);
    }
  }
  return x;
}

// The genotypes of the truth: every copy's origin from its individual's shares, its allele from
// that cluster's frequencies. Laid out as the program's cells: row 2 ind + line, locus.
std::vector<int> Genotypes(const Setup &u, const State &x, Gen &g) {
  const int K = u.K, A = u.maxalleles;
  std::vector<int> geno((size_t)u.inds * 2 * u.loci);
  for (int i = 0; i < u.inds; i++)
    for (int line = 0; line < 2; line++)
      for (int l = 0; l < u.loci; l++) {
        int k = g.Pick(&x.q[(size_t)i * K], K);
        geno[((size_t)i * 2 + line) * u.loci + l] = g.Pick(&x.p[((size_t)l * K + k) * A], AllelesOf(u, l));
      }
  return geno;
}

// ---- the chain ------------------------------------------------------------------------------

// The model arrays as a run allocates them, every locus wide (so the cells are plain values),
// holding the genotypes with every allele of every locus in the model, observed or not.
void BuildModel(const Setup &u, const std::vector<int> &geno, Model &m) {
  m = Model{};
  m.Found = new AlleleLists;
  m.Found->count.assign(NUMLOCI, 3);  // more than two values: wide cells
  m.Ind = (IndRecord *)SafeCalloc(NUMINDS, sizeof(IndRecord));
  if (!m.Ind || !AllocModel(m)) {
    fprintf(stderr, "sbc: out of memory\n");
    exit(2);
  }
  delete m.Found;
  m.Found = nullptr;
  for (int l = 0; l < NUMLOCI; l++) {
    m.LocusAlleles[l] = AllelesOf(u, l);
    for (int a = 0; a < m.LocusAlleles[l]; a++) m.Translation[TransPos(l, a)] = a + 1;
  }
  for (size_t c = 0; c < geno.size(); c++) {
    switch (m.Width) {
      case 1: ((int8_t *)m.Geno)[c] = (int8_t)geno[c]; break;
      case 2: ((int16_t *)m.Geno)[c] = (int16_t)geno[c]; break;
      default: ((int32_t *)m.Geno)[c] = geno[c]; break;
    }
  }
  MISSING = RecodedMissing();
  CountMissing(m);
}

// The chain's start as Initialization makes it once the data are counted (the data here are
// built, not read): the origins drawn at random, the frequency model's starting state, the sums.
// Under FREQSCORR the frequency prior is the pi the genotypes were simulated from.
void StartChain(const Setup &u, const State &truth, Model &m, Chain &c, Sampler &s) {
  c = Chain{};
  c.CurrentAlpha = ALPHA;
  c.SaveInterval = ComputeSaveInterval();
  s.ran = InitialSource();
  SeedSource(s);
  StartSampler(s, m);
  StartMixing(s);
  ShowMixing(s);
  WithCells(m, [&](const auto &G) {
    InitializeZ(s, G, m.Ind);
    InitFreqPriors(m.FreqPrior, m.CorrFactor, G, m.LocusAlleles);
    if (DRIFT) InitDrift(m.Ancest, m.Drift, m.SumAncest, m.SumDrift, G, m.LocusAlleles);
    InitializeSums(m.SumP, m.SumQ, m.SumCorr, m.LocusAlleles, m.AncestDist, m.GeogProbSum);
  });
  // The drift model starts its ancestral frequencies at the sample's; an allele of the model
  // that no copy shows (the reader never gives one) would start at 0, where no step of F or pi
  // is ever taken. Such a locus starts halfway between the sample's and even frequencies.
  if (DRIFT)
    for (int l = 0; l < NUMLOCI; l++) {
      int na = m.LocusAlleles[l];
      double *pi = m.Ancest + TransPos(l, 0);
      if (*std::min_element(pi, pi + na) > 0) continue;
      for (int a = 0; a < na; a++) pi[a] = (pi[a] + 1.0 / na) / 2;
    }
  if (u.model == FREQSCORR_MODEL)
    for (int l = 0; l < NUMLOCI; l++)
      for (int a = 0; a < m.LocusAlleles[l]; a++)
        m.FreqPrior[TransPos(l, a)] = truth.ancest[(size_t)l * u.maxalleles + a];
  StartFromEM(m, c, s);
}

State StateOf(const Setup &u, const Model &m, const Chain &c) {
  State x;
  x.alpha = c.CurrentAlpha;
  x.q.assign(m.Q, m.Q + (size_t)u.inds * u.K);
  x.p.assign(m.P, m.P + (size_t)u.loci * u.K * u.maxalleles);
  x.r.assign(m.CorrFactor, m.CorrFactor + u.loci);
  if (DRIFT) {
    x.f.assign(m.Drift, m.Drift + u.K);
    x.ancest.assign(m.Ancest, m.Ancest + (size_t)u.loci * u.maxalleles);
  }
  return x;
}

uint64_t Mix(uint64_t a, uint64_t b) {
  Gen g(a * 0x100000001b3ULL ^ b);
  return g.Next();
}

// A replication that does not end in time stops the run with a message (a chain that hangs
// is a failure, not a wait until the test's own timeout).
int CURRENT_REP = -1;

void TimedOut(int) {
  char msg[96];
  int n = snprintf(msg, sizeof msg, "sbc: replication %d did not end within its time limit\n", CURRENT_REP);
  if (write(2, msg, (size_t)n) != n) {}
  _exit(3);
}

// One replication: the ranks of the statistics of the truth among the chain's draws (ties
// with the truth broken at random).
std::vector<int> Replicate(const Setup &u, int rep) {
  CURRENT_REP = rep;
  signal(SIGALRM, TimedOut);
  alarm((unsigned)u.timeout);
  Gen g(Mix(u.seed, (uint64_t)rep));
  unsigned chainseed = 2 + (unsigned)(g.Next() % 2000000000u);
  Settings(u, u.draws * u.thin, chainseed);
  State truth = DrawTruth(u, g);
  std::vector<int> geno = Genotypes(u, truth, g);
  std::vector<double> want = Stats(u, truth);
  Model m;
  Chain c;
  Sampler s = {};
  BuildModel(u, geno, m);
  StartChain(u, truth, m, c, s);
  std::vector<int> below(want.size(), 0), ties(want.size(), 0);
  for (int rep2 = 0; rep2 < BURNIN + NUMREPS; rep2++) {
    Sweep(m, c, s, rep2);
    int n = rep2 + 1;
    if (n <= BURNIN || (n - BURNIN) % u.thin != 0) continue;
    std::vector<double> v = Stats(u, StateOf(u, m, c));
    for (size_t j = 0; j < v.size(); j++) below[j] += v[j] < want[j], ties[j] += v[j] == want[j];
  }
  alarm(0);
  StopSampler(s);
  FreeAll(m);
  std::vector<int> rank(want.size());
  for (size_t j = 0; j < rank.size(); j++)
    rank[j] = below[j] + (ties[j] ? (int)(g.Next() % (uint64_t)(ties[j] + 1)) : 0);
  return rank;
}

// ---- replications on worker processes ------------------------------------------------------

// A worker that failed (its message is on standard error) ends the run and the other workers.
[[noreturn]] void StopWorkers(const std::vector<pid_t> &pids) {
  for (pid_t p : pids) kill(p, SIGTERM);
  for (pid_t p : pids) waitpid(p, nullptr, 0);
  fprintf(stderr, "sbc: a worker failed\n");
  exit(3);
}

// Every replication's ranks, the replications shared out among jobs processes (each owns the
// program's globals); the figures do not depend on jobs.
std::vector<std::vector<int>> AllRanks(const Setup &u, int nstats) {
  std::vector<std::vector<int>> ranks(u.reps);
  if (u.jobs <= 1) {
    for (int r = 0; r < u.reps; r++) ranks[r] = Replicate(u, r);
    return ranks;
  }
  std::vector<int> fds;
  std::vector<pid_t> pids;
  for (int j = 0; j < u.jobs; j++) {
    int fd[2];
    if (pipe(fd) != 0) exit(2);
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) exit(2);
    if (pid == 0) {
      close(fd[0]);
      for (int r = j; r < u.reps; r += u.jobs) {
        std::vector<int> v = Replicate(u, r);
        if (write(fd[1], v.data(), sizeof(int) * nstats) != (ssize_t)(sizeof(int) * nstats)) _exit(3);
      }
      close(fd[1]);
      fflush(stdout);
      _exit(0);
    }
    close(fd[1]);
    fds.push_back(fd[0]);
    pids.push_back(pid);
  }
  for (int j = 0; j < u.jobs; j++) {
    for (int r = j; r < u.reps; r += u.jobs) {
      ranks[r].resize(nstats);
      size_t need = sizeof(int) * nstats, got = 0;
      while (got < need) {
        ssize_t n = read(fds[j], (char *)ranks[r].data() + got, need - got);
        if (n <= 0) StopWorkers(pids);
        got += (size_t)n;
      }
    }
    close(fds[j]);
    int status;
    waitpid(pids[j], &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) StopWorkers(pids);
  }
  return ranks;
}

// ---- the chi-square test ---------------------------------------------------------------------

// The regularised upper incomplete gamma function Q(a, x): a series below a + 1, a continued
// fraction above (Lentz).
double UpperGamma(double a, double x) {
  if (x <= 0) return 1.0;
  double lead = a * log(x) - x - lgamma(a);
  if (x < a + 1) {
    double term = 1 / a, sum = term;
    for (int n = 1; n < 10000 && fabs(term) > 1e-16 * fabs(sum); n++) sum += term *= x / (a + n);
    return 1 - sum * exp(lead);
  }
  double b = x + 1 - a, c = 1 / 1e-300, d = 1 / b, h = d;
  for (int i = 1; i < 10000; i++) {
    double an = -i * (i - a);
    b += 2;
    d = an * d + b;
    if (fabs(d) < 1e-300) d = 1e-300;
    c = b + an / c;
    if (fabs(c) < 1e-300) c = 1e-300;
    d = 1 / d;
    double del = d * c;
    h *= del;
    if (fabs(del - 1) < 1e-16) break;
  }
  return exp(lead) * h;
}

const char *ModelName(int model) {
  return model == DRIFT_MODEL ? "drift" : model == FREQSCORR_MODEL ? "freqscorr" : "default";
}

void Usage() {
  fprintf(stderr,
          "usage: sbc [--model default|freqscorr|drift] [--k K] [--inds N] [--loci L]\n"
          "           [--maxalleles A] [--alpha-prior uniform|gamma] [--mixing 0|1] [--reps R]\n"
          "           [--burnin B] [--thin T] [--draws D] [--bins B] [--seed S] [--jobs J]\n"
          "           [--driftmean M] [--driftsd S] [--level P] [--timeout S] [--hist]\n"
          "  D + 1 must be a multiple of the bins; a statistic fails below p-value P; a\n"
          "  replication that takes more than S seconds (default 600, 0: no limit) stops the run.\n");
  exit(2);
}

Setup ReadOptions(int argc, char **argv) {
  Setup u;
  for (int i = 1; i < argc; i++) {
    std::string o = argv[i];
    if (o == "--hist") {
      u.hist = 1;
      continue;
    }
    if (i + 1 >= argc) Usage();
    const char *v = argv[++i];
    char *end;
    double d = strtod(v, &end);
    int num = *v && !*end;
    if (o == "--model") {
      u.model = !strcmp(v, "default") ? DEFAULT : !strcmp(v, "freqscorr") ? FREQSCORR_MODEL
              : !strcmp(v, "drift")   ? DRIFT_MODEL : -1;
      if (u.model < 0) Usage();
    } else if (o == "--alpha-prior") {
      if (strcmp(v, "uniform") && strcmp(v, "gamma")) Usage();
      u.gammaprior = !strcmp(v, "gamma");
    } else if (!num) Usage();
    else if (o == "--k") u.K = (int)d;
    else if (o == "--inds") u.inds = (int)d;
    else if (o == "--loci") u.loci = (int)d;
    else if (o == "--maxalleles") u.maxalleles = (int)d;
    else if (o == "--mixing") u.mixing = (int)d;
    else if (o == "--reps") u.reps = (int)d;
    else if (o == "--burnin") u.burnin = (int)d;
    else if (o == "--thin") u.thin = (int)d;
    else if (o == "--draws") u.draws = (int)d;
    else if (o == "--bins") u.bins = (int)d;
    else if (o == "--seed") u.seed = (uint64_t)d;
    else if (o == "--jobs") u.jobs = (int)d;
    else if (o == "--driftmean") u.driftmean = d;
    else if (o == "--driftsd") u.driftsd = d;
    else if (o == "--level") u.level = d;
    else if (o == "--timeout") u.timeout = (int)d;
    else Usage();
  }
  if (u.K < 2 || u.K > 60 || u.inds < 4 || u.loci < 2 || u.maxalleles < 2 || u.maxalleles > 60 ||
      u.reps < 1 || u.burnin < 0 || u.thin < 1 || u.draws < 1 || u.bins < 2 ||
      (u.draws + 1) % u.bins != 0 || u.jobs < 1 || u.timeout < 0 || (u.mixing != 0 && u.mixing != 1))
    Usage();
  return u;
}

}  // namespace

int main(int argc, char **argv) {
  Setup u = ReadOptions(argc, argv);
  PresetValues();  // the priors' defaults, for the names and the truth
  std::vector<std::string> names = StatNames(u);
  std::vector<std::vector<int>> ranks = AllRanks(u, (int)names.size());
  printf("sbc %s K=%d inds=%d loci=%d alleles=2..%d alpha-prior=%s mixing=%d reps=%d burnin=%d "
         "thin=%d draws=%d seed=%llu\n",
         ModelName(u.model), u.K, u.inds, u.loci, u.maxalleles, u.gammaprior ? "gamma" : "uniform",
         u.mixing, u.reps, u.burnin, u.thin, u.draws, (unsigned long long)u.seed);
  printf("%-14s %9s %4s %10s  %s\n", "statistic", "chi2", "df", "p", "verdict");
  int failed = 0, per = (u.draws + 1) / u.bins;
  double expect = (double)u.reps / u.bins;
  for (size_t j = 0; j < names.size(); j++) {
    std::vector<int> n(u.bins, 0);
    for (int r = 0; r < u.reps; r++) n[ranks[r][j] / per]++;
    double chi2 = 0;
    for (int b = 0; b < u.bins; b++) chi2 += (n[b] - expect) * (n[b] - expect) / expect;
    double p = UpperGamma((u.bins - 1) / 2.0, chi2 / 2);
    int bad = p < u.level;
    failed += bad;
    printf("%-14s %9.2f %4d %10.3g  %s", names[j].c_str(), chi2, u.bins - 1, p, bad ? "FAIL" : "ok");
    if (u.hist) {
      printf("  |");
      for (int b = 0; b < u.bins; b++) printf(" %d", n[b]);
    }
    printf("\n");
  }
  printf("%s: %d of %zu statistics below p = %g\n", failed ? "FAIL" : "PASS", failed, names.size(), u.level);
  return failed ? 1 : 0;
}
