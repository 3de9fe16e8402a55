// The drift model: its densities, the draws of its steps, its start, the frequency prior it
// gives, and a long run without data that must return its priors.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "testutil.h"

// Individuals with every genotype missing at loci of the given allele numbers: nothing is
// observed, so the chain's target is the prior of the drift model itself.
struct EmptyDriftModel {
  std::vector<int> geno, locusalleles;
  std::vector<IndRecord> ind;
  std::vector<double> p, freqprior, corr, ancest, drift, sumancest, sumdrift;
  Sampler s = {};

  EmptyDriftModel(int inds, const std::vector<int> &alleles, int k) {
    s.ran = InitialSource();
    s.threads = 1;
    SetDefaults(inds, (int)alleles.size(), k);
    DRIFT = 1;
    MAXALLELES = 1;
    for (int a : alleles) MAXALLELES = a > MAXALLELES ? a : MAXALLELES;
    size_t copies = (size_t)inds * 2 * NUMLOCI, freqs = (size_t)NUMLOCI * MAXALLELES;
    geno.assign(copies, MISSING);
    ind.resize(inds);
    locusalleles = alleles;
    p.assign(freqs * k, 0.0);
    freqprior.assign(freqs, 0.0);
    corr.assign(NUMLOCI, 0.0);
    ancest.assign(freqs, 0.0);
    sumancest = ancest;
    drift.assign(k, 0.0);
    sumdrift = drift;
    InitializeZ(s, Cells<int>(geno.data()), ind.data());
    InitFreqPriors(freqprior.data(), corr.data(), Cells<int>(geno.data()), locusalleles.data());
    InitDrift(ancest.data(), drift.data(), sumancest.data(), sumdrift.data(), Cells<int>(geno.data()),
              locusalleles.data());
  }
  ~EmptyDriftModel() { StopSampler(s); }
  void Sweep() {
    UpdateP(s, p.data(), freqprior.data(), corr.data(), locusalleles.data(), ancest.data(),
            drift.data());
    UpdateDriftModel(s, drift.data(), ancest.data(), p.data(), locusalleles.data());
  }
};

TEST(Drift, PriorDensitiesAgainstHandValues) {
  SetDefaults(1, 1, 2);
  // Defaults: mean 0.01, sd 0.05, so shape 0.04 and scale 0.25.
  EXPECT_NEAR(DriftLogPrior(0.02) - DriftLogPrior(0.01), -0.705421293337547, 1e-12);
  DRIFTMEAN = 0.3, DRIFTSD = 0.1;  // shape 9, scale 1/30
  EXPECT_NEAR(DriftLogPrior(0.4) - DriftLogPrior(0.2), -0.4548225555204404, 1e-12);
  for (double f : {0.0, 1.0, -0.1, 1.5, (double)NAN}) EXPECT_EQ(DriftLogPrior(f), -INFINITY) << f;
  EXPECT_TRUE(std::isfinite(DriftLogPrior(1e-300)));
  EXPECT_TRUE(std::isfinite(DriftLogPrior(1 - 1e-16)));

  const double pi[] = {0.25, 0.75};
  EXPECT_EQ(AncestLogPrior(pi, 2), 0.0);  // flat Dirichlet
  ANCESTLAMBDA = 2.0;
  EXPECT_NEAR(AncestLogPrior(pi, 2), -1.6739764335716716, 1e-12);
}

TEST(Drift, DirichletDensityOfClusterFrequencies) {
  SetDefaults(1, 1, 2);
  struct { std::vector<double> p, pi; double c, want; } cases[] = {
      // Beta(3.6, 5.4) at 0.3: Gamma(9) / (Gamma(3.6) Gamma(5.4)) 0.3^2.6 0.7^4.4
      {{0.3, 0.7}, {0.4, 0.6}, 9.0, 0.7942725172419012},
      {{0.2, 0.5, 0.3}, {0.1, 0.6, 0.3}, 4.0, 0.6180585528920954},
      {{1.0}, {1.0}, 3.0, 0.0},  // a single allele has frequency 1 whatever the drift
  };
  for (auto &c : cases)
    EXPECT_NEAR(DirichletLogDensity(c.p.data(), c.pi.data(), c.c, (int)c.p.size()), c.want, 1e-12);
  double direct = tgamma(9.0) / (tgamma(3.6) * tgamma(5.4)) * pow(0.3, 2.6) * pow(0.7, 4.4);
  EXPECT_NEAR(exp(DirichletLogDensity(cases[0].p.data(), cases[0].pi.data(), 9.0, 2)), direct, 1e-12);

  // A density: over the two-allele simplex it integrates to 1.
  const double pi[] = {0.3, 0.7};
  double sum = 0.0;
  const int n = 200000;
  for (int i = 0; i < n; i++) {
    double x = (i + 0.5) / n, p[] = {x, 1 - x};
    sum += exp(DirichletLogDensity(p, pi, 12.0, 2)) / n;
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);

  // A frequency that underflowed to 0 gives a finite density.
  const double zero[] = {0.0, 1.0};
  EXPECT_TRUE(std::isfinite(DirichletLogDensity(zero, pi, 0.01, 2)));
}

// The likelihoods of F and of pi sum those densities over the loci of a cluster and over the
// clusters at a locus; loci with fewer than two alleles add nothing.
TEST(Drift, LikelihoodsSumTheClusterDensities) {
  SetDefaults(1, 3, 2);
  MAXALLELES = 2;
  std::vector<int> alleles = {2, 1, 2};
  std::vector<double> ancest = {0.4, 0.6, 1.0, 0.0, 0.5, 0.5};
  std::vector<double> P(3 * 2 * 2);
  double f[] = {0.1, 0.25};
  double p[3][2][2] = {{{0.3, 0.7}, {0.5, 0.5}}, {{1.0, 0.0}, {1.0, 0.0}}, {{0.9, 0.1}, {0.2, 0.8}}};
  for (int loc = 0; loc < 3; loc++)
    for (int k = 0; k < 2; k++)
      for (int a = 0; a < 2; a++) P[PPos(loc, k, a)] = p[loc][k][a];
  Sampler s = {};
  s.threads = 1;
  for (int k = 0; k < 2; k++) {
    double c = (1 - f[k]) / f[k];
    double want = DirichletLogDensity(p[0][k], &ancest[0], c, 2) + DirichletLogDensity(p[2][k], &ancest[4], c, 2);
    EXPECT_NEAR(ClusterDriftLike(s, f[k], k, ancest.data(), P.data(), alleles.data()), want, 1e-12);
  }
  double scale[] = {9.0, 3.0};
  double want = DirichletLogDensity(p[2][0], &ancest[4], 9.0, 2) + DirichletLogDensity(p[2][1], &ancest[4], 3.0, 2);
  EXPECT_NEAR(LocusAncestLike(&ancest[4], scale, P.data(), 2, 2), want, 1e-12);
}

TEST(Drift, PairMoveKeepsTheShareAndGivesItsHastingsFactor) {
  SetDefaults(1, 1, 2);
  const double pi[] = {0.2, 0.3, 0.5};
  double prop[3];
  // y = 0 splits the share 0.7 of alleles 0 and 2 evenly: 0.35 each.
  EXPECT_NEAR(PairMove(pi, prop, 3, 0, 2, 0.0), 0.2029408439966902, 1e-12);
  EXPECT_DOUBLE_EQ(prop[0], 0.35);
  EXPECT_EQ(prop[1], 0.3);
  EXPECT_DOUBLE_EQ(prop[2], 0.35);
  // The logit of the current split leaves pi as it is, with factor 1.
  EXPECT_NEAR(PairMove(pi, prop, 3, 1, 2, log(0.3 / 0.5)), 0.0, 1e-12);
  EXPECT_NEAR(prop[1], 0.3, 1e-15);
  EXPECT_NEAR(prop[2], 0.5, 1e-15);
  // A step so far that a frequency underflows to 0 is no move.
  EXPECT_TRUE(std::isnan(PairMove(pi, prop, 3, 0, 1, -800.0)));
  EXPECT_TRUE(std::isnan(PairMove(pi, prop, 3, 0, 1, 800.0)));
}

// Every F step draws one normal, then one uniform only when the proposal lies inside (0, 1);
// a proposal outside is rejected and F stays. Under ONEDRIFT one step moves every cluster.
TEST(Drift, DriftStepsRejectOutsideTheRangeWithoutAUniform) {
  for (int one : {0, 1}) {
    EmptyDriftModel m(4, {2, 3}, 3);
    ONEDRIFT = one;
    DRIFTPROPSD = 1.0;
    for (double &f : m.drift) f = 0.5;
    m.Sweep();
    int inside = 0, outside = 0;
    for (int call = 0; call < 60; call++) {
      std::vector<double> before = m.drift;
      RanState want = m.s.ran;
      UpdateDrift(m.s, m.drift.data(), m.ancest.data(), m.p.data(), m.locusalleles.data());
      int steps = one ? 1 : 3;
      for (int s = 0; s < steps; s++) {
        double proposal = before[s] + DRIFTPROPSD * snorm(want);
        if (proposal > 0.0 && proposal < 1.0) {
          inside++;
          rnd(want);
        } else {
          outside++;
          EXPECT_EQ(m.drift[s], before[s]);
        }
      }
      EXPECT_EQ(DrawsBetween(want, m.s.ran, 0), 0) << "call " << call;
      for (int k = 0; k < 3; k++) {
        EXPECT_GT(m.drift[k], 0.0);
        EXPECT_LT(m.drift[k], 1.0);
        if (one) {
          EXPECT_EQ(m.drift[k], m.drift[0]);
        }
      }
    }
    EXPECT_GT(inside, 5);
    EXPECT_GT(outside, 5);
  }
}

// Every pi step draws two integers (the pair) when the locus has more than two alleles, one
// normal, then one uniform; a locus with one allele draws nothing.
TEST(Drift, AncestralStepsDrawInTheirOrder) {
  EmptyDriftModel m(3, {2, 1, 4, 3}, 2);
  m.Sweep();
  for (int call = 0; call < 20; call++) {
    RanState want = m.s.ran;
    UpdateAncest(m.s, m.ancest.data(), m.drift.data(), m.p.data(), m.locusalleles.data());
    for (int na : m.locusalleles) {
      if (na < 2) continue;
      if (na > 2) RandomInteger(want, 0, na - 1), RandomInteger(want, 0, na - 2);
      snorm(want);
      rnd(want);
    }
    EXPECT_EQ(DrawsBetween(want, m.s.ran, 0), 0);
    for (int loc = 0; loc < NUMLOCI; loc++) {
      double s = 0.0;
      for (int a = 0; a < m.locusalleles[loc]; a++) {
        EXPECT_GT(m.ancest[TransPos(loc, a)], 0.0);
        s += m.ancest[TransPos(loc, a)];
      }
      EXPECT_NEAR(s, 1.0, 1e-12);
    }
  }
}

// The start: sample frequencies, the prior mean where nothing is observed, every F at DRIFTMEAN;
// no draw. The frequency update then draws cluster k from Dirichlet(pi (1 - F_k) / F_k + counts).
TEST(Drift, StartAndTheFrequencyPriorItGives) {
  SetDefaults(2, 3, 2);
  DRIFT = 1, DRIFTMEAN = 0.2;
  TestModel m;
  m.Load({{1, 5, -9}, {1, 7, -9}, {2, 5, -9}, {1, -9, -9}});
  std::vector<double> ancest(m.freqprior.size()), sa = ancest, drift(2), sd = drift;
  RanState s0 = m.s.ran;
  InitDrift(ancest.data(), drift.data(), sa.data(), sd.data(), Cells<int>(m.geno.data()), m.locusalleles.data());
  EXPECT_EQ(DrawsBetween(s0, m.s.ran, 0), 0);
  EXPECT_NEAR(ancest[TransPos(0, 0)], 0.75, 1e-15);  // allele 1 seen 3 times of 4
  EXPECT_NEAR(ancest[TransPos(0, 1)], 0.25, 1e-15);
  EXPECT_NEAR(ancest[TransPos(1, 0)], 2.0 / 3, 1e-15);
  EXPECT_EQ(m.locusalleles[2], 0);
  EXPECT_EQ(drift, std::vector<double>(2, 0.2));

  m.SetOrigins(std::vector<int>(m.geno.size(), 1));  // every copy from cluster 2
  drift[1] = 0.5;
  RanState after = m.s.ran;
  UpdateP(m.s, m.p.data(), m.freqprior.data(), m.corr.data(), m.locusalleles.data(), ancest.data(),
          drift.data());
  double want[2][2][2] = {{{0.75 * 4, 0.25 * 4}, {0.75 + 3, 0.25 + 1}},
                          {{2.0 / 3 * 4, 1.0 / 3 * 4}, {2.0 / 3 + 2, 1.0 / 3 + 1}}};
  for (int loc = 0; loc < 2; loc++)
    for (int k = 0; k < 2; k++) {
      double out[2];
      RDirichlet(after, want[loc][k], 2, out);
      for (int a = 0; a < 2; a++) EXPECT_EQ(m.p[PPos(loc, k, a)], out[a]) << loc << k << a;
    }
  EXPECT_EQ(DrawsBetween(after, m.s.ran, 0), 0);
}

// Given fixed cluster and ancestral frequencies, the F steps alone have the conditional of F as
// their target: prior times the densities of the cluster's frequencies, here by quadrature.
TEST(Drift, DriftStepsSampleTheConditionalOfF) {
  EmptyDriftModel m(1, {2, 3, 2}, 2);
  DRIFTMEAN = 0.2, DRIFTSD = 0.2, DRIFTPROPSD = 0.15;
  const double pi[3][3] = {{0.3, 0.7}, {0.2, 0.5, 0.3}, {0.6, 0.4}};
  const double p[3][3] = {{0.45, 0.55}, {0.1, 0.7, 0.2}, {0.5, 0.5}};
  for (int loc = 0; loc < 3; loc++)
    for (int a = 0; a < m.locusalleles[loc]; a++) {
      m.ancest[TransPos(loc, a)] = pi[loc][a];
      for (int k = 0; k < 2; k++) m.p[PPos(loc, k, a)] = p[loc][a];
    }
  const int n = 100000, grid = 20000;
  double w = 0, m1 = 0, m2 = 0;
  for (int i = 0; i < grid; i++) {
    double f = (i + 0.5) / grid;
    double d = exp(DriftLogPrior(f) + ClusterDriftLike(m.s, f, 0, m.ancest.data(), m.p.data(), m.locusalleles.data()));
    w += d, m1 += d * f, m2 += d * f * f;
  }
  double want = m1 / w, wantvar = m2 / w - want * want, s1 = 0, s2 = 0;
  for (int i = 0; i < n; i++) {
    UpdateDrift(m.s, m.drift.data(), m.ancest.data(), m.p.data(), m.locusalleles.data());
    s1 += m.drift[0], s2 += m.drift[0] * m.drift[0];
  }
  double mean = s1 / n;
  EXPECT_NEAR(mean, want, 0.03 * want);
  EXPECT_NEAR(s2 / n - mean * mean, wantvar, 0.08 * wantvar);
}

// Given fixed cluster frequencies and drift, the pair moves alone have the conditional of the
// ancestral frequencies as their target: Dirichlet(ANCESTLAMBDA) prior times the densities of
// the clusters' frequencies, by quadrature over the two- and three-allele simplex.
TEST(Drift, AncestralStepsSampleTheConditionalOfPi) {
  EmptyDriftModel m(1, {2, 3}, 2);
  ANCESTLAMBDA = 1.5;
  m.drift = {0.3, 0.15};
  const double p[2][2][3] = {{{0.2, 0.8}, {0.35, 0.65}}, {{0.5, 0.3, 0.2}, {0.3, 0.6, 0.1}}};
  for (int loc = 0; loc < 2; loc++)
    for (int k = 0; k < 2; k++)
      for (int a = 0; a < m.locusalleles[loc]; a++) m.p[PPos(loc, k, a)] = p[loc][k][a];
  double scale[] = {0.7 / 0.3, 0.85 / 0.15};
  // Target moments of pi_0 at each locus.
  double want[2], wantvar[2];
  const int grid = 600;
  for (int loc = 0; loc < 2; loc++) {
    double w = 0, m1 = 0, m2 = 0;
    for (int i = 0; i < grid; i++)
      for (int j = 0; j < (loc ? grid : 1); j++) {
        double x = (i + 0.5) / grid, y = loc ? (j + 0.5) / grid * (1 - x) : 1 - x;
        double pi[3] = {x, y, 1 - x - y};
        int na = m.locusalleles[loc];
        double d = exp(AncestLogPrior(pi, na) + LocusAncestLike(pi, scale, m.p.data(), loc, na));
        if (loc) d *= 1 - x;  // the inner step shrinks with the room left
        w += d, m1 += d * x, m2 += d * x * x;
      }
    want[loc] = m1 / w, wantvar[loc] = m2 / w - want[loc] * want[loc];
  }
  const int n = 100000;
  double s1[2] = {0, 0}, s2[2] = {0, 0};
  for (int i = 0; i < n; i++) {
    UpdateAncest(m.s, m.ancest.data(), m.drift.data(), m.p.data(), m.locusalleles.data());
    for (int loc = 0; loc < 2; loc++) {
      double x = m.ancest[TransPos(loc, 0)];
      s1[loc] += x, s2[loc] += x * x;
    }
  }
  for (int loc = 0; loc < 2; loc++) {
    double mean = s1[loc] / n;
    EXPECT_NEAR(mean, want[loc], 0.03 * want[loc]) << "locus " << loc;
    EXPECT_NEAR(s2[loc] / n - mean * mean, wantvar[loc], 0.08 * wantvar[loc]) << "locus " << loc;
  }
}

// Moments of the gamma(shape, scale) truncated to (0, 1), by the midpoint rule.
static void TruncatedGammaMoments(double shape, double scale, double *mean, double *var) {
  const int n = 200000;
  double w = 0.0, m1 = 0.0, m2 = 0.0;
  for (int i = 0; i < n; i++) {
    double x = (i + 0.5) / n, d = exp((shape - 1) * log(x) - x / scale);
    w += d, m1 += d * x, m2 += d * x * x;
  }
  *mean = m1 / w;
  *var = m2 / w - *mean * *mean;
}

// With nothing observed the chain of P, F and pi has the prior as its target: the draws of F
// follow the truncated gamma and those of pi the Dirichlet(ANCESTLAMBDA), in mean and variance
// (the first allele's mean; the variance over every allele, which are exchangeable).
TEST(Drift, RunWithoutDataRecoversThePriors) {
  struct { int one, k; double mean, sd, lambda, propsd; } cases[] = {
      {0, 3, 0.3, 0.1, 2.0, 0.15},  // truncation negligible
      {1, 2, 0.6, 0.4, 2.0, 0.4},   // about a fifth of the gamma lies beyond 1
      {0, 2, 0.5, 0.2, 1.5, 0.3},
  };
  for (auto &c : cases) {
    EmptyDriftModel m(2, {2, 3}, c.k);
    ONEDRIFT = c.one, DRIFTMEAN = c.mean, DRIFTSD = c.sd, ANCESTLAMBDA = c.lambda;
    DRIFTPROPSD = c.propsd;
    InitDrift(m.ancest.data(), m.drift.data(), m.sumancest.data(), m.sumdrift.data(),
              Cells<int>(m.geno.data()), m.locusalleles.data());
    for (int i = 0; i < 1000; i++) m.Sweep();
    const int sweeps = 200000;
    double f1 = 0, f2 = 0, first[2] = {0, 0}, a1[2] = {0, 0}, a2[2] = {0, 0};
    for (int i = 0; i < sweeps; i++) {
      m.Sweep();
      f1 += m.drift[0], f2 += m.drift[0] * m.drift[0];
      for (int loc = 0; loc < 2; loc++) {
        first[loc] += m.ancest[TransPos(loc, 0)];
        for (int a = 0; a < m.locusalleles[loc]; a++) {
          double x = m.ancest[TransPos(loc, a)];
          a1[loc] += x, a2[loc] += x * x;
        }
      }
    }
    double fmean = f1 / sweeps, fvar = f2 / sweeps - fmean * fmean, want, wantvar;
    TruncatedGammaMoments(pow(c.mean / c.sd, 2), c.sd * c.sd / c.mean, &want, &wantvar);
    EXPECT_NEAR(fmean, want, 0.04 * want) << c.mean << " " << c.sd;
    EXPECT_NEAR(fvar, wantvar, 0.15 * wantvar) << c.mean << " " << c.sd;
    for (int loc = 0; loc < 2; loc++) {
      int A = m.locusalleles[loc];
      double draws = (double)sweeps * A, mean = a1[loc] / draws, var = a2[loc] / draws - mean * mean;
      double pm = 1.0 / A, pv = pm * (1 - pm) / (A * c.lambda + 1);
      EXPECT_NEAR(first[loc] / sweeps, pm, 0.05 * pm) << "locus " << loc << " lambda " << c.lambda;
      EXPECT_NEAR(var, pv, 0.15 * pv) << "locus " << loc << " lambda " << c.lambda;
    }
  }
}
