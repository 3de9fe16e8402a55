// The drift model: every locus has ancestral allele frequencies pi_l ~ Dirichlet(ANCESTLAMBDA),
// every cluster k drifted from them by its own F_k in (0, 1), and the cluster frequencies follow
// p_kl ~ Dirichlet(pi_l (1 - F_k) / F_k). F_k has a gamma prior of mean DRIFTMEAN and standard
// deviation DRIFTSD, truncated to (0, 1); ONEDRIFT shares one F among all clusters.
//
// UpdateP draws P from the prior these give (DriftPrior). After the other updates of a sweep,
// UpdateDriftModel moves every F_k (or the shared F) by a random-walk Metropolis-Hastings step,
// then every pi_l by a step that moves mass between two alleles of the locus.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quorvel.h"

int DRIFT, ONEDRIFT;
double ANCESTLAMBDA, DRIFTMEAN, DRIFTSD, DRIFTPROPSD;

#define ANCESTSTEP 0.5   // standard deviation of the walk on the logit of a pair's split
#define PFLOOR 1e-300    // a frequency that underflowed to 0 counts as this in the densities

void PresetDrift() {
  DRIFT = 0;
  ANCESTLAMBDA = 1.0;
  DRIFTMEAN = 0.01;
  DRIFTSD = 0.05;
  ONEDRIFT = 0;
  DRIFTPROPSD = 0.05;
}

// The settings of the drift model: every problem is printed; returns 1 when there was one.
int CheckDrift() {
  if (!DRIFT) return 0;
  int bad = 0;
  bad |= Need(FREQSCORR != 0,
              "Need to set DRIFT=0 or FREQSCORR=0: the drift model and the correlated "
              "frequency model exclude each other\n");
  bad |= Need(!(ANCESTLAMBDA > 0.0), "Need to set ANCESTLAMBDA>0 when DRIFT is on\n");
  // 1/DRIFTMEAN must be finite: the starting F gives the prior scale (1 - F) / F.
  bad |= Need(!(DRIFTMEAN > 0.0 && DRIFTMEAN < 1.0 && std::isfinite(1.0 / DRIFTMEAN)),
              "Need to set DRIFTMEAN between 0 and 1 when DRIFT is on\n");
  bad |= Need(!(DRIFTSD > 0.0), "Need to set DRIFTSD>0 when DRIFT is on\n");
  bad |= Need(!(DRIFTPROPSD >= 0.0), "Need to set DRIFTPROPSD>=0 when DRIFT is on\n");
  return bad;
}

void PrintDriftParams(FILE *out) {
  if (!DRIFT) return;
  fprintf(out, "DRIFT=%d,\t", DRIFT);
  fprintf(out, "ANCESTLAMBDA=%1.4f,\t", ANCESTLAMBDA);
  fprintf(out, "DRIFTMEAN=%1.4f,\t", DRIFTMEAN);
  fprintf(out, "DRIFTSD=%1.4f,\t", DRIFTSD);
  fprintf(out, "ONEDRIFT=%d,\t", ONEDRIFT);
  fprintf(out, "DRIFTPROPSD=%1.4f,\t", DRIFTPROPSD);
}

// Ancestral frequencies start at the allele frequencies of the whole sample (the prior mean
// where nothing is observed), every F at DRIFTMEAN; the sums at 0. No draw. One pass over the
// copies in their stored order.
template <class T>
void InitDrift(double *Ancest, double *Drift, double *SumAncest, double *SumDrift, const Cells<T> &Geno,
               int *LocusAlleles) {
  long long cells = (long long)NUMLOCI * MAXALLELES;
  int *count = (int *)SafeCalloc(cells, sizeof(int));
  int *n = (int *)SafeCalloc(NUMLOCI, sizeof(int));
  if (!count || !n) {
    printf("Error in assigning memory, InitDrift\n");
    Kill();
  }
  SampleCounts(Geno, LocusAlleles, count, n, "InitDrift");
  for (long long i = 0; i < cells; i++) Ancest[i] = SumAncest[i] = 0.0;
  for (int loc = 0; loc < NUMLOCI; loc++) {
    int na = LocusAlleles[loc];
    for (int a = 0; a < na; a++)
      Ancest[TransPos(loc, a)] = n[loc] > 0 ? (double)count[TransPos(loc, a)] / n[loc] : 1.0 / na;
  }
  free(count);
  free(n);
  for (int k = 0; k < MAXPOPS; k++) Drift[k] = DRIFTMEAN, SumDrift[k] = 0.0;
}

#define INSTANTIATE(T) \
  template void InitDrift(double *, double *, double *, double *, const Cells<T> &, int *);
FOR_CELLS(INSTANTIATE)
#undef INSTANTIATE

// The Dirichlet parameters of one cluster's frequencies at a locus: the prior pi (1 - f) / f
// plus the copies counted there.
void DriftPrior(double *lambda, const double *pi, double f, const int *counts, int na, double beta) {
  double c = (1 - f) / f;
  if (beta == 1.0)
    for (int a = 0; a < na; a++) lambda[a] = pi[a] * c + counts[a];
  else
    for (int a = 0; a < na; a++) lambda[a] = pi[a] * c + beta * counts[a];
}

// Log of the gamma prior density of F, up to its constant; minus infinity outside (0, 1).
double DriftLogPrior(double f) {
  if (!(f > 0.0 && f < 1.0)) return -INFINITY;
  double shape = (DRIFTMEAN / DRIFTSD) * (DRIFTMEAN / DRIFTSD);
  double scale = DRIFTSD * DRIFTSD / DRIFTMEAN;
  return (shape - 1) * log(f) - f / scale;
}

// Log of the Dirichlet(ANCESTLAMBDA) density of ancestral frequencies, up to its constant.
double AncestLogPrior(const double *pi, int na) {
  double s = 0.0;
  for (int a = 0; a < na; a++) s += log(pi[a]);
  return (ANCESTLAMBDA - 1) * s;
}

// Log density of frequencies p[0..na-1] under Dirichlet(c * pi).
double DirichletLogDensity(const double *p, const double *pi, double c, int na) {
  double s = 0.0;
  for (int a = 0; a < na; a++) s += pi[a];
  double r = LogGamma(c * s);
  for (int a = 0; a < na; a++) {
    double g = c * pi[a];
    r = (r - LogGamma(g)) + (g - 1) * log(p[a] > PFLOOR ? p[a] : PFLOOR);
  }
  return r;
}

// The densities of cluster k's frequencies at every locus under drift f, into terms[loc],
// formed on the threads (0 where the locus has one allele).
static void DriftTerms(Sampler &s, double f, int k, const double *Ancest, const double *P,
                       const int *LocusAlleles, double *terms) {
  double c = (1 - f) / f;
  InRanges(s, NUMLOCI, [&](long long l0, long long l1, int) {
    for (int loc = (int)l0; loc < (int)l1; loc++) {
      int na = LocusAlleles[loc];
      terms[loc] = na < 2 ? 0.0
                          : DirichletLogDensity(P + PPos(loc, k, 0), Ancest + TransPos(loc, 0), c, na);
    }
  });
}

// The terms of the loci with at least two alleles (a single allele has frequency 1 whatever
// f), summed in locus order.
static double SumTerms(const double *terms, const int *LocusAlleles) {
  double r = 0.0;
  for (int loc = 0; loc < NUMLOCI; loc++)
    if (LocusAlleles[loc] >= 2) r += terms[loc];
  return r;
}

static double *Scratch(Sampler &s, long long n) {
  return ScratchOf(s, s.drift, n, "WARNING: unable to allocate array space in the drift model\n");
}

// Log likelihood of drift f for cluster k: the density of its frequencies at every locus.
double ClusterDriftLike(Sampler &s, double f, int k, const double *Ancest, const double *P,
                        const int *LocusAlleles) {
  double *terms = Scratch(s, NUMLOCI);
  DriftTerms(s, f, k, Ancest, P, LocusAlleles, terms);
  return SumTerms(terms, LocusAlleles);
}

// Log likelihood of ancestral frequencies pi at a locus: the densities of the frequencies of
// every cluster, scale[k] = (1 - F_k) / F_k.
double LocusAncestLike(const double *pi, const double *scale, const double *P, int loc, int na) {
  double r = 0.0;
  for (int k = 0; k < MAXPOPS; k++) r += DirichletLogDensity(P + PPos(loc, k, 0), pi, scale[k], na);
  return r;
}

// One random-walk step per cluster, or one for all under ONEDRIFT. Draws: one normal, then one
// uniform when the proposal lies inside (0, 1).
void UpdateDrift(Sampler &s, double *Drift, const double *Ancest, const double *P,
                 const int *LocusAlleles) {
  int steps = ONEDRIFT ? 1 : MAXPOPS;
  for (int st = 0; st < steps; st++) {
    int k0 = ONEDRIFT ? 0 : st, k1 = ONEDRIFT ? MAXPOPS : st + 1;
    double old = Drift[k0], proposal = RNormal(s.ran, old, DRIFTPROPSD);
    if (!(proposal > 0.0 && proposal < 1.0)) continue;
    double lnew = DriftLogPrior(proposal), lold = DriftLogPrior(old);
    for (int k = k0; k < k1; k++) {
      lnew += ClusterDriftLike(s, proposal, k, Ancest, P, LocusAlleles);
      lold += ClusterDriftLike(s, old, k, Ancest, P, LocusAlleles);
    }
    if (rnd(s.ran) < exp(lnew - lold))
      for (int k = k0; k < k1; k++) Drift[k] = proposal;
  }
}

// The pair move: prop is pi with the share s = pi_i + pi_j of alleles i and j split anew, the
// logit of the split x = pi_i / s moved to y. The walk on the logit is symmetric; in x its
// density carries 1 / (x'(1 - x')), so the Hastings factor of the move is x'(1 - x') / (x(1 - x)),
// that is pi'_i pi'_j / (pi_i pi_j). Returns its log, or NaN when a new frequency is not positive.
double PairMove(const double *pi, double *prop, int na, int i, int j, double y) {
  double s = pi[i] + pi[j];
  memcpy(prop, pi, sizeof(double) * na);
  prop[i] = s / (1 + exp(-y));
  prop[j] = s / (1 + exp(y));
  if (!(prop[i] > 0.0 && prop[j] > 0.0)) return NAN;
  return log((prop[i] * prop[j]) / (pi[i] * pi[j]));
}

// One pair move per locus with two or more alleles: alleles i and j are the only two, or drawn.
// Draws: two integers when the locus has more than two alleles, one normal (the step on the
// logit), then one uniform when both new frequencies are positive. A locus's draws depend on
// its own pi alone, so every proposal and uniform is drawn first, in locus order, and the loci
// are then decided on the threads.
void UpdateAncest(Sampler &s, double *Ancest, const double *Drift, const double *P,
                  const int *LocusAlleles) {
  const long long A = MAXALLELES;
  double *prop = Scratch(s, NUMLOCI * (A + 2) + MAXPOPS);
  double *hastings = prop + NUMLOCI * A, *u = hastings + NUMLOCI, *scale = u + NUMLOCI;
  for (int k = 0; k < MAXPOPS; k++) scale[k] = (1 - Drift[k]) / Drift[k];
  for (int loc = 0; loc < NUMLOCI; loc++) {
    int na = LocusAlleles[loc], i = 0, j = 1;
    hastings[loc] = NAN;
    if (na < 2) continue;
    if (na > 2) {
      i = RandomInteger(s.ran, 0, na - 1);
      j = RandomInteger(s.ran, 0, na - 2);
      if (j >= i) j++;
    }
    const double *pi = Ancest + TransPos(loc, 0);
    double y = RNormal(s.ran, log(pi[i] / pi[j]), ANCESTSTEP);
    hastings[loc] = PairMove(pi, prop + loc * A, na, i, j, y);
    if (!std::isnan(hastings[loc])) u[loc] = rnd(s.ran);
  }
  InRanges(s, NUMLOCI, [&](long long l0, long long l1, int) {
    for (int loc = (int)l0; loc < (int)l1; loc++) {
      if (std::isnan(hastings[loc])) continue;
      int na = LocusAlleles[loc];
      double *pi = Ancest + TransPos(loc, 0);
      const double *pr = prop + loc * A;
      double d = ((AncestLogPrior(pr, na) + LocusAncestLike(pr, scale, P, loc, na)) -
                  (AncestLogPrior(pi, na) + LocusAncestLike(pi, scale, P, loc, na))) +
                 hastings[loc];
      if (u[loc] < exp(d)) memcpy(pi, pr, sizeof(double) * na);
    }
  });
}

// The drift model's steps of a sweep, after the other updates: every F, then every pi.
void UpdateDriftModel(Sampler &s, double *Drift, double *Ancest, const double *P,
                      const int *LocusAlleles) {
  UpdateDrift(s, Drift, Ancest, P, LocusAlleles);
  UpdateAncest(s, Ancest, Drift, P, LocusAlleles);
}

void CollectDrift(double *SumAncest, double *SumDrift, const double *Ancest, const double *Drift,
                  const int *LocusAlleles) {
  for (int loc = 0; loc < NUMLOCI; loc++)
    for (int a = 0; a < LocusAlleles[loc]; a++) SumAncest[TransPos(loc, a)] += Ancest[TransPos(loc, a)];
  for (int k = 0; k < MAXPOPS; k++) SumDrift[k] += Drift[k];
}

double MeanDrift(const double *Drift) {
  double s = 0.0;
  for (int k = 0; k < MAXPOPS; k++) s += Drift[k];
  return s / MAXPOPS;
}

// The summary lines of the drift model: the posterior mean F of every cluster, or the one F.
void PrintDriftSums(FILE *out, int r, const double *SumDrift) {
  int m = r - BURNIN;
  fprintf(out, "Allele frequencies drifted from ancestral frequencies\n");
  if (ONEDRIFT) {
    fprintf(out, "Mean value of F, all clusters = %1.4f\n", SumDrift[0] / m);
    return;
  }
  for (int k = 0; k < MAXPOPS; k++)
    fprintf(out, "Mean value of F, cluster %-2d = %1.4f\n", k + 1, SumDrift[k] / m);
}
