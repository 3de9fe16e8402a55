// The tempered sweep: with Sampler::beta below 1 every step that weighs the data must draw from
// its conditional under prior * p(Z | Q) * p(X | Z, P)^beta. Each step runs alone many times on
// a small fixed state at beta 0.37, and the frequencies or means of its draws are checked
// against that conditional written out here; the counts are chosen so that the conditional at
// beta 1 lies many standard errors away. Also the statistic of the stones, CompleteLogLike.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "testutil.h"

static const double kBeta = 0.37;

// Six individuals at three loci; locus 3 is all missing.
static const std::vector<std::vector<int>> kRows = {
    {1, 5, -9}, {2, 5, -9}, {1, 6, -9}, {1, 7, -9}, {2, 5, -9}, {2, 6, -9},
    {3, 7, -9}, {3, 7, -9}, {3, 7, -9}, {1, 5, -9}, {-9, 6, -9}, {2, 7, -9},
};

// Fixed frequencies, far from uniform, for every locus and cluster of a loaded model.
static void FixFrequencies(TestModel &m) {
  for (int loc = 0; loc < NUMLOCI; loc++)
    for (int k = 0; k < MAXPOPS; k++) {
      int na = m.locusalleles[loc];
      double sum = 0.0;
      for (int a = 0; a < na; a++) sum += m.p[PPos(loc, k, a)] = 1.0 + 6.0 * ((a + 2 * k + loc) % na == 0) + a;
      for (int a = 0; a < na; a++) m.p[PPos(loc, k, a)] /= sum;
    }
}

// P given the counts: Dirichlet(prior + beta n), under the default prior and the drift model's.
TEST(Tempered, FrequencyUpdateDrawsFromPriorPlusBetaCounts) {
  const int L = 2, K = 2, A = 3, N = 20000;
  for (int drift : {0, 1}) {
    SetDefaults(4, L, K);
    MAXALLELES = A;
    Sampler s = {};
    s.ran = InitialSource();
    s.threads = 1;
    s.beta = kBeta;
    std::vector<int> nloc = {30, 2, 8, 0, 25, 5, 12, 12, 1, 3, 9, 40}, alleles(L, A);
    s.nloc = nloc.data();
    std::vector<double> fp = {0.5, 1.0, 1.5, 2.0, 0.2, 0.8}, corr = {1.0, 0.6}, P((size_t)L * K * A);
    std::vector<double> ancest = {0.2, 0.5, 0.3, 0.6, 0.3, 0.1}, F = {0.25, 0.1};
    std::vector<double> want(P.size()), sum(P.size(), 0.0), sumsq(P.size(), 0.0), tot(L * K, 0.0);
    for (int l = 0; l < L; l++)
      for (int k = 0; k < K; k++)
        for (int a = 0; a < A; a++) {
          double prior = drift ? ancest[l * A + a] * (1 - F[k]) / F[k] : fp[l * A + a] * corr[l];
          want[PPos(l, k, a)] = prior + kBeta * nloc[PPos(l, k, a)];
          tot[l * K + k] += want[PPos(l, k, a)];
        }
    for (int it = 0; it < N; it++) {
      if (drift) UpdateP(s, P.data(), fp.data(), corr.data(), alleles.data(), ancest.data(), F.data());
      else UpdateP(s, P.data(), fp.data(), corr.data(), alleles.data());
      for (size_t i = 0; i < P.size(); i++) sum[i] += P[i], sumsq[i] += P[i] * P[i];
    }
    for (int l = 0; l < L; l++)
      for (int k = 0; k < K; k++)
        for (int a = 0; a < A; a++) {
          long long i = PPos(l, k, a);
          double mean = want[i] / tot[l * K + k], se = sqrt(mean * (1 - mean) / (tot[l * K + k] + 1) / N);
          EXPECT_NEAR(sum[i] / N, mean, 4 * se) << "drift " << drift << " locus " << l << " cluster " << k << " allele " << a;
        }
  }
}

// The origins: Pr(z = k) = q_k p_kx^beta / sum_j q_j p_jx^beta, copy by copy, on one thread and
// on three (the same counts).
TEST(Tempered, OriginsDrawFromQTimesPToTheBeta) {
  SetDefaults(6, 3, 3);
  TestModel m;
  m.Load(kRows);
  FixFrequencies(m);
  for (int ind = 0; ind < NUMINDS; ind++)
    for (int k = 0; k < MAXPOPS; k++) m.q[QPos(ind, k)] = (1.0 + k + ind % 2) / (6.0 + 3 * (ind % 2));
  m.s.beta = kBeta;
  const int N = 20000;
  std::vector<double> want(m.Nloc().size(), 0.0), var(want.size(), 0.0), got(want.size(), 0.0);
  for (int ind = 0; ind < NUMINDS; ind++)
    for (int line = 0; line < 2; line++)
      for (int loc = 0; loc < NUMLOCI; loc++) {
        int a = m.geno[GenPos(ind, line, loc)];
        if (a == MISSING) continue;
        double w[3], t = 0.0;
        for (int k = 0; k < 3; k++) t += w[k] = m.q[QPos(ind, k)] * pow(m.p[PPos(loc, k, a)], kBeta);
        for (int k = 0; k < 3; k++) want[PPos(loc, k, a)] += w[k] / t, var[PPos(loc, k, a)] += w[k] / t * (1 - w[k] / t);
      }
  Cells<int> G(m.geno.data());
  for (int it = 0; it < N; it++) {
    UpdateZ(m.s, m.q.data(), m.p.data(), G, 0);
    std::vector<int> n = m.Nloc();
    for (size_t i = 0; i < n.size(); i++) got[i] += n[i];
  }
  for (size_t i = 0; i < want.size(); i++)
    EXPECT_NEAR(got[i] / N, want[i], 4 * sqrt(var[i] / N) + 1e-12) << "count " << i;
  RanState start = m.s.ran;
  UpdateZ(m.s, m.q.data(), m.p.data(), G, 0);
  std::vector<int> one = m.Nloc();
  m.Threads(3);
  m.s.ran = start;
  UpdateZ(m.s, m.q.data(), m.p.data(), G, 0);
  EXPECT_EQ(m.Nloc(), one);
}

// An origin update asked for the sweep's likelihood gives that of the data, ln p(X | Q, P),
// not the tempered weights' totals, on one thread and on three.
TEST(Tempered, SweepLikelihoodIsOfTheDataAtAnyBeta) {
  for (int threads : {1, 3}) {
    SetDefaults(6, 3, 3);
    TestModel m;
    m.Load(kRows);
    FixFrequencies(m);
    for (double &v : m.q) v = 1.0 / 3;
    if (threads > 1) m.Threads(threads);
    Cells<int> G(m.geno.data());
    std::vector<double> qcopy = m.q;
    double want = CalcLikeCells(m.s, G, qcopy.data(), m.p.data());
    m.s.beta = kBeta;
    m.s.sweep = 1;
    UpdateZ(m.s, m.q.data(), m.p.data(), G, 1);
    double got = NAN;
    AfterLike(m.s, 1, [&](double like) { got = like; });
    Chain c = {};
    SettleLikes(m.s, c, 0);
    EXPECT_EQ(got, want) << threads << " threads";
  }
}

// The no-admixture assignment: Pr(cluster k) proportional to the product of p^beta over the
// individual's copies (the clusters equally likely a priori).
TEST(Tempered, NoAdmixtureAssignsByProductOfPToTheBeta) {
  SetDefaults(6, 3, 2);
  NOADMIX = 1;
  TestModel m;
  m.Load(kRows);
  FixFrequencies(m);
  m.s.beta = kBeta;
  const int N = 20000;
  std::vector<double> hits(NUMINDS, 0.0);
  Cells<int> G(m.geno.data());
  for (int it = 0; it < N; it++) {
    UpdateQNoAdmix(m.s, G, m.q.data(), m.p.data(), m.ind.data());
    for (int ind = 0; ind < NUMINDS; ind++) hits[ind] += m.q[QPos(ind, 0)];
  }
  for (int ind = 0; ind < NUMINDS; ind++) {
    double l[2] = {0.0, 0.0};
    for (int k = 0; k < 2; k++)
      for (int line = 0; line < 2; line++)
        for (int loc = 0; loc < NUMLOCI; loc++) {
          int a = m.geno[GenPos(ind, line, loc)];
          if (a != MISSING) l[k] += kBeta * log(m.p[PPos(loc, k, a)]);
        }
    double w = 1.0 / (1.0 + exp(l[1] - l[0]));
    EXPECT_NEAR(hits[ind] / N, w, 4 * sqrt(w * (1 - w) / N) + 1e-12) << "individual " << ind;
  }
  NOADMIX = 0;
}

// The Metropolis update of Q: a row's target is Dirichlet(alpha) times the product over its
// copies of sum_k q_k p_kx^beta; the mean of the first share against that target on a grid.
TEST(Tempered, MetropolisRowTargetsTheTemperedLikelihood) {
  SetDefaults(6, 3, 2);
  TestModel m;
  m.Load(kRows);
  FixFrequencies(m);
  m.s.beta = kBeta;
  const double alpha = 0.8;
  const int N = 40000, n = 20000;
  for (double &v : m.q) v = 0.5;
  std::vector<std::vector<double>> draws(NUMINDS);
  Cells<int> G(m.geno.data());
  for (int it = 0; it < N; it++) {
    UpdateQMetro(m.s, G, m.q.data(), m.p.data(), alpha, 1, m.ind.data());
    for (int ind = 0; ind < NUMINDS; ind++) draws[ind].push_back(m.q[QPos(ind, 0)]);
  }
  for (int ind = 0; ind < NUMINDS; ind++) {
    double z = 0.0, zx = 0.0;
    for (int i = 0; i < n; i++) {
      double w = (i + 0.5) / n, lf = (alpha - 1) * (log(w) + log(1 - w));
      for (int line = 0; line < 2; line++)
        for (int loc = 0; loc < NUMLOCI; loc++) {
          int a = m.geno[GenPos(ind, line, loc)];
          if (a != MISSING)
            lf += log(w * pow(m.p[PPos(loc, 0, a)], kBeta) + (1 - w) * pow(m.p[PPos(loc, 1, a)], kBeta));
        }
      z += exp(lf), zx += exp(lf) * w;
    }
    double mean, se;
    MeanAndError(draws[ind], &mean, &se);
    EXPECT_NEAR(mean, zx / z, 4 * se) << "individual " << ind;
  }
}

// The prior-population hypotheses (no migrant generations back): an individual of population
// h stays there with prior 1 - MIGRPRIOR or comes from another cluster with MIGRPRIOR / (K - 1),
// each weighed by the product of p^beta over its copies.
TEST(Tempered, PriorPopulationHypothesesUseTheTemperedLikelihood) {
  SetDefaults(6, 3, 3);
  USEPOPINFO = 1, GENSBACK = 0, MIGRPRIOR = 0.3;
  TestModel m;
  m.Load(kRows);
  FixFrequencies(m);
  for (int i = 0; i < NUMINDS; i++) m.ind[i].pop = 1 + i % 3, m.ind[i].popflag = 1;
  m.geog.assign((size_t)NUMINDS * MAXPOPS, 0.0);
  m.s.beta = kBeta;
  const int N = 20000;
  std::vector<double> hits((size_t)NUMINDS * MAXPOPS, 0.0);
  Cells<int> G(m.geno.data());
  for (int it = 0; it < N; it++) {
    UpdateQWithPops(m.s, G, m.q.data(), m.p.data(), 0, m.ind.data(), m.geog.data());
    for (size_t i = 0; i < hits.size(); i++) hits[i] += m.q[i];
  }
  for (int ind = 0; ind < NUMINDS; ind++) {
    int h = m.ind[ind].pop - 1;
    double w[3], t = 0.0;
    for (int k = 0; k < 3; k++) {
      double l = 0.0;
      for (int line = 0; line < 2; line++)
        for (int loc = 0; loc < NUMLOCI; loc++) {
          int a = m.geno[GenPos(ind, line, loc)];
          if (a != MISSING) l += kBeta * log(m.p[PPos(loc, k, a)]);
        }
      t += w[k] = (k == h ? 1 - MIGRPRIOR : MIGRPRIOR / 2) * exp(l);
    }
    for (int k = 0; k < 3; k++) {
      double f = w[k] / t;
      EXPECT_NEAR(hits[QPos(ind, k)] / N, f, 4 * sqrt(f * (1 - f) / N) + 1e-12) << ind << " " << k;
    }
  }
  USEPOPINFO = 0;
}

// CompleteLogLike: the sum over the observed copies of ln p of the copy's origin and allele,
// written out copy by copy; the same bytes on three threads.
TEST(Tempered, CompleteLogLikeSumsTheCopiesLogFrequencies) {
  SetDefaults(6, 3, 3);
  TestModel m;
  m.Load(kRows);
  FixFrequencies(m);
  for (double &v : m.q) v = 1.0 / 3;
  RanState r = InitialSource();
  SeedRandom(r, 11);
  std::vector<int> z = m.ReferenceOrigins(r);
  m.SetOrigins(z);
  double want = 0.0;
  int copies = 0;
  for (size_t i = 0; i < z.size(); i++)
    if (z[i] != ORIGIN_MISSING) want += log(m.p[PPos(i % NUMLOCI, z[i], m.geno[i])]), copies++;
  ASSERT_EQ(copies, 23);
  Model model = ModelOf(m.geno, m.q, m.p, m.corr, m.locusalleles);
  double one = CompleteLogLike(m.s, model);
  EXPECT_NEAR(one, want, 1e-12 * fabs(want));
  EXPECT_LT(want, -10.0);
  m.Threads(3);
  m.SetOrigins(z);
  EXPECT_EQ(CompleteLogLike(m.s, model), one);
}

// The stones' effective sample size: n for independent draws and for a constant series, n (1 -
// rho) / (1 + rho) for an autoregressive series of coefficient rho.
TEST(Stones, EffectiveSizeOfKnownSeries) {
  RanState r = InitialSource();
  SeedRandom(r, 3);
  const int n = 100000;
  for (double rho : {0.0, 0.8}) {
    std::vector<double> x(n);
    double v = 0.0;
    for (int i = 0; i < n; i++) x[i] = v = rho * v + snorm(r);
    double want = n * (1 - rho) / (1 + rho);
    EXPECT_NEAR(EffectiveSize(x.data(), n), want, 0.1 * want) << "rho " << rho;
  }
  std::vector<double> flat(50, 2.5);
  EXPECT_EQ(EffectiveSize(flat.data(), 50), 50.0);
}

// One stone's ratio: ln of the mean of exp of the log weights, formed without overflow; the
// delta method's variance with independent weights; the spread their standard deviation.
TEST(Stones, RatioOfKnownWeights) {
  const double lw[4] = {1000.0, 1000.0 + log(3.0), 1000.0, 1000.0 + log(3.0)};
  double lnr, var, ess, spread;
  StoneRatio(lw, 4, &lnr, &var, &ess, &spread);
  EXPECT_NEAR(lnr, 1000.0 + log(2.0), 1e-12);
  // The weights 1, 3, 1, 3 relative to the largest: mean 2, sample variance 4/3.
  EXPECT_NEAR(var, (4.0 / 3.0) / (ess * 4.0), 1e-12);
  EXPECT_GT(ess, 3.99);
  EXPECT_NEAR(spread, log(3.0) / 2 * sqrt(4.0 / 3.0), 1e-12);
}
