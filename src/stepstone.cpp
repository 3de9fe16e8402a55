// The tempered chain's statistic and the stepping-stone estimate of ln p(X | K).
// A chain with Sampler::beta below 1 targets prior * p(Z | Q) * p(X | Z, P)^beta: the steps of
// the sweeps weigh the copies by p^beta and their counts by beta (quorvel.cpp, mixing.cpp).
// The ratio of two such targets at one state is exp((beta' - beta) ln p(X | Z, P)).
#include <cmath>
#include <vector>

#include "quorvel.h"

double CompleteLogLike(const Sampler &s, const Model &m) {
  std::vector<double> terms((size_t)NUMLOCI);
  auto locus = [&](long long loc) {
    int na = m.LocusAlleles[loc];
    double t = 0.0;
    for (int k = 0; k < MAXPOPS; k++) {
      const int *n = s.nloc + PPos(loc, k, 0);
      const double *p = m.P + PPos(loc, k, 0);
      for (int a = 0; a < na; a++)
        if (n[a]) t += n[a] * log(p[a]);
    }
    return t;
  };
  // The threads only form the loci's terms: the pool is no part of the chain's state.
  InRanges(const_cast<Sampler &>(s), NUMLOCI, [&](long long l0, long long l1, int) {
    for (long long loc = l0; loc < l1; loc++) terms[loc] = locus(loc);
  });
  double r = 0.0;
  for (int loc = 0; loc < NUMLOCI; loc++) r += terms[loc];
  return r;
}

int STEPSTONE, STEPSWEEPS;

void PresetStones() {
  STEPSTONE = 0;
  STEPSWEEPS = STEPSWEEPS_DEFAULT;
}

// The sweeps of the stones continue the run's sweep numbers, which must stay within an int.
int CheckStones() {
  int bad = Need(STEPSTONE < 0 || STEPSTONE > 100000, "Need to set STEPSTONE between 0 and 100000\n");
  bad |= Need(STEPSWEEPS < 2 || STEPSWEEPS > 10000000, "Need to set STEPSWEEPS between 2 and 10000000\n");
  if (!bad && STEPSTONE > 0) {
    double sweeps = (double)BURNIN + NUMREPS + (double)STEPSTONE * (STEPSWEEPS + STEPSWEEPS / 4);
    bad |= Need(sweeps > 2147483647.0, "Need BURNIN + NUMREPS + STEPSTONE * (STEPSWEEPS + STEPSWEEPS / 4) below 2^31\n");
  }
  return bad;
}

void PrintStoneParams(FILE *out) {
  if (STEPSTONE) fprintf(out, "STEPSTONE=%d,\t", STEPSTONE);
  if (STEPSWEEPS != STEPSWEEPS_DEFAULT) fprintf(out, "STEPSWEEPS=%d,\t", STEPSWEEPS);
}

// The ladder that puts most stones near the prior, where the power posteriors change fastest:
// beta_i = (i / m)^(1 / 0.3).
double StoneBeta(int i) {
  if (i <= 0) return 0.0;
  if (i >= STEPSTONE) return 1.0;
  return pow((double)i / STEPSTONE, 1.0 / 0.3);
}

// Geyer's initial positive sequence: the autocorrelations summed in pairs while a pair's sum
// stays positive. A series without variance counts as independent draws.
double EffectiveSize(const double *x, int n) {
  double mean = 0.0;
  for (int i = 0; i < n; i++) mean += x[i];
  mean /= n;
  auto cov = [&](int t) {
    double c = 0.0;
    for (int i = 0; i + t < n; i++) c += (x[i] - mean) * (x[i + t] - mean);
    return c / n;
  };
  double c0 = cov(0);
  if (!(c0 > 0.0)) return n;
  double tau = -1.0;
  for (int t = 0; t + 1 < n; t += 2) {
    double pair = (cov(t) + cov(t + 1)) / c0;
    if (!(pair > 0.0)) break;
    tau += 2.0 * pair;
  }
  if (tau < 1.0 / n) tau = 1.0 / n;
  double ess = n / tau;
  return ess < n ? ess : n;
}

void StoneRatio(const double *weights, int n, double *lnr, double *var, double *ess, double *spread) {
  double top = weights[0];
  for (int j = 1; j < n; j++)
    if (weights[j] > top) top = weights[j];
  std::vector<double> w(n);
  double sum = 0.0;
  for (int j = 0; j < n; j++) sum += w[j] = exp(weights[j] - top);
  double mean = sum / n, ss = 0.0;
  for (int j = 0; j < n; j++) ss += (w[j] - mean) * (w[j] - mean);
  *lnr = top + log(mean);
  double m = 0.0, v = 0.0;
  for (int j = 0; j < n; j++) m += weights[j];
  m /= n;
  for (int j = 0; j < n; j++) v += (weights[j] - m) * (weights[j] - m);
  *spread = sqrt(v / (n - 1));
  *ess = EffectiveSize(w.data(), n);
  *var = (ss / (n - 1)) / (*ess * mean * mean);
}

// A stone's log weights (beta_k - beta_{k-1}) L spread by more than this (their standard
// deviation) make the mean of exp of them rest on few draws, and the log of that mean falls
// short by more than its standard error says: on the bundled example at K = 3, stones of spread
// up to 5.9, 3.2 and 1.6 (10, 20 and 40 stones) gave -1835.4, -1824.5 and -1819.9 against
// -1822.4 from 80 longer stones, each standard error about 1.
#define WIDE 3.0

void RunStones(Model &m, Chain &c, Sampler &s) {
  const int n = STEPSWEEPS, burn = STEPSWEEPS / 4;
  std::vector<double> mix = s.mix, L(n), geog(USEPOPINFO ? (size_t)GeogPos(NUMINDS, 0, 0) : 0);
  double *g = geog.empty() ? nullptr : geog.data();
  int rep = BURNIN + NUMREPS, wide = 0;  // the run's schedule of the steps goes on
  printf("\nStepping-stone sampling: %d stones of %d sweeps, each after %d burn-in sweeps\n",
         STEPSTONE, n, burn);
  s.stones.assign((size_t)STONEFIELDS * STEPSTONE, 0.0);
  for (int k = STEPSTONE; k >= 1; k--) {
    s.beta = StoneBeta(k - 1);
    double step = StoneBeta(k) - s.beta;
    for (int i = 0; i < burn; i++) StateSweep(m, c, s, rep++, g);
    for (int i = 0; i < n; i++) {
      StateSweep(m, c, s, rep++, g);
      L[i] = step * CompleteLogLike(s, m);
    }
    double *st = s.stones.data() + STONEFIELDS * (k - 1);
    st[0] = s.beta;
    StoneRatio(L.data(), n, &st[1], &st[2], &st[3], &st[4]);
    printf("Stone %d of %d: beta %.6f, ln ratio %.2f, spread %.2f, ESS %.0f\n", STEPSTONE - k + 1,
           STEPSTONE, s.beta, st[1], st[4], st[3]);
    wide += st[4] > WIDE;
  }
  if (wide)
    printf("WARNING: the log weights of %d stones spread by more than %.0f: the estimate may lie\n"
           "below the marginal likelihood by more than its standard error; take more stones\n",
           wide, WIDE);
  s.beta = 1.0;
  s.mix = mix;  // the results report the run's own steps
  ShowStones(s);
}

static const std::vector<double> *SHOWN;  // the run's stones, for the results file

void ShowStones(const Sampler &s) { SHOWN = s.stones.empty() ? nullptr : &s.stones; }

void PrintStoneLine(FILE *out) {
  if (!STEPSTONE || !SHOWN || SHOWN->size() != (size_t)STONEFIELDS * STEPSTONE) return;
  double lnml = 0.0, var = 0.0;
  for (int k = 0; k < STEPSTONE; k++) lnml += (*SHOWN)[STONEFIELDS * k + 1], var += (*SHOWN)[STONEFIELDS * k + 2];
  fprintf(out, "Stepping-stone ln marginal likelihood = %1.2f (SE %1.2f)\n", lnml, sqrt(var));
}
