// The model extensions: the prior-population update, the alpha update and the
// frequency-correlation update, with their draw counts.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "testutil.h"

// Two individuals at four loci: the first with data, the second with nothing observed.
static const std::vector<std::vector<int>> kPair = {
    {1, 2, 1, 2}, {1, 1, 2, 2}, {-9, -9, -9, -9}, {-9, -9, -9, -9}};

static void LoadPair(TestModel &m, int maxpops, int gensback, double migr) {
  SetDefaults(2, 4, maxpops);
  USEPOPINFO = 1, POPDATA = 1, POPFLAG = 1, GENSBACK = gensback, MIGRPRIOR = migr, BURNIN = 10;
  m.Load(kPair);
  for (int i = 0; i < 2; i++) m.ind[i].pop = 1, m.ind[i].popflag = 1;
  m.geog.assign((size_t)NUMINDS * MAXPOPS * (GENSBACK + 1), 0.0);
  UpdateP(m.s, m.p.data(), m.freqprior.data(), m.corr.data(), m.locusalleles.data());
}

TEST(PopPrior, GenerationWeightsCompleteThePrior) {
  for (int k : {2, 3, 5})
    for (int g : {0, 1, 2, 4})
      for (double migr : {0.0, 0.05, 0.5, 1.0}) {
        SetDefaults(1, 1, k);
        GENSBACK = g, MIGRPRIOR = migr;
        std::vector<double> gw(g + 1);
        GenerationWeights(gw.data());
        double s = 1 - MIGRPRIOR;
        for (int j = 0; j <= g; j++) s += (k - 1) * gw[j];
        EXPECT_NEAR(s, 1.0, 1e-15) << k << " " << g << " " << migr;
        for (int j = 1; j <= g; j++) EXPECT_DOUBLE_EQ(gw[j], 2 * gw[j - 1]);
      }
}

// With nothing observed every hypothesis is as likely as its prior: with MIGRPRIOR 1 the
// draws follow 1/7, 2/7, 4/7 over g = 0, 1, 2 and set the rows (0,1), (.5,.5), (.75,.25).
TEST(PopPrior, HypothesesSetTheirRows) {
  TestModel m;
  LoadPair(m, 2, 2, 1.0);
  std::map<std::pair<double, double>, int> rows;
  const int n = 7000;
  for (int rep = 0; rep < n; rep++) {
    UpdateQWithPops(m.s, Cells<int>(m.geno.data()), m.q.data(), m.p.data(), BURNIN, m.ind.data(), m.geog.data());
    rows[{m.q[QPos(1, 0)], m.q[QPos(1, 1)]}]++;
  }
  double h1 = exp(1 * log(0.5)), h2 = exp(2 * log(0.5));  // formed as the update forms them
  EXPECT_NEAR(h1, 0.5, 1e-15);
  EXPECT_NEAR(h2, 0.25, 1e-15);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NEAR((rows[{0.0, 1.0}]), n / 7.0, 5 * sqrt(n / 7.0));
  EXPECT_NEAR((rows[{1 - h1, h1}]), 2 * n / 7.0, 5 * sqrt(2 * n / 7.0));
  EXPECT_NEAR((rows[{1 - h2, h2}]), 4 * n / 7.0, 5 * sqrt(4 * n / 7.0));
  // The posterior added per collected call is the prior itself.
  EXPECT_NEAR(m.geog[GeogPos(1, 1, 0)], n / 7.0, 1e-9);
  EXPECT_NEAR(m.geog[GeogPos(1, 1, 2)], 4 * n / 7.0, 1e-9);
  EXPECT_EQ(m.geog[GeogPos(1, 0, 0)], 0.0);
}

TEST(PopPrior, SingleGenerationNoMigrationAndOneCluster) {
  struct { int k, g; double migr; } cases[] = {{3, 0, 0.3}, {3, 2, 0.0}, {1, 2, 0.05}};
  for (auto c : cases) {
    TestModel m;
    LoadPair(m, c.k, c.g, c.migr);
    for (int rep = 0; rep < 200; rep++) {
      RanState s0 = m.s.ran;
      UpdateQWithPops(m.s, Cells<int>(m.geno.data()), m.q.data(), m.p.data(), rep, m.ind.data(), m.geog.data());
      EXPECT_EQ(DrawsBetween(s0, m.s.ran), 2);  // one uniform per flagged individual, always
      for (int ind = 0; ind < 2; ind++) {
        int ones = 0;
        for (int k = 0; k < c.k; k++) ones += m.q[QPos(ind, k)] == 1.0;
        EXPECT_EQ(ones, 1);  // GENSBACK 0, MIGRPRIOR 0, one cluster: a single cluster each time
      }
    }
    if (c.migr == 0.0 || c.k == 1) {
      // Only (h, 0) has weight: its posterior is 1 in each of the 190 collected calls.
      EXPECT_NEAR(m.geog[GeogPos(0, 0, 0)], 190.0, 1e-9);
      EXPECT_NEAR(m.geog[GeogPos(1, 0, 0)], 190.0, 1e-9);
    }
  }
}

// MIGRPRIOR 1 gives (h, 0) no weight; when the data make every other hypothesis underflow
// against it, the prior takes the place of the undefined posterior.
TEST(PopPrior, UnderflowingPosteriorFallsBackToThePrior) {
  SetDefaults(1, 40, 2);
  USEPOPINFO = 1, POPDATA = 1, POPFLAG = 1, GENSBACK = 1, MIGRPRIOR = 1.0, BURNIN = 0;
  std::vector<std::vector<int>> rows(2, std::vector<int>(40, 1));
  TestModel m;
  m.Load(rows);
  m.ind[0].pop = 1, m.ind[0].popflag = 1;
  m.geog.assign(4, 0.0);
  for (int loc = 0; loc < 40; loc++) m.p[PPos(loc, 0, 0)] = 1.0, m.p[PPos(loc, 1, 0)] = 1e-30;
  UpdateQWithPops(m.s, Cells<int>(m.geno.data()), m.q.data(), m.p.data(), 0, m.ind.data(), m.geog.data());
  double s = 0.0;
  for (double v : m.geog) {
    EXPECT_TRUE(std::isfinite(v));
    s += v;
  }
  EXPECT_NEAR(s, 1.0, 1e-12);
  EXPECT_NEAR(m.geog[GeogPos(0, 1, 0)], 1.0 / 3, 1e-12);
  EXPECT_NEAR(m.geog[GeogPos(0, 1, 1)], 2.0 / 3, 1e-12);
  EXPECT_NEAR(m.q[0] + m.q[1], 1.0, 1e-15);
}

TEST(Alpha, PriorDifferencesAndLogProbQ) {
  SetDefaults(3, 1, 2);
  for (double x : {0.01, 1.0, 7.5}) {
    EXPECT_EQ(AlphaPriorDiff(x, x), 0.0);
    EXPECT_EQ(FPriorDiff(x, x), 0.0);
  }
  ALPHAPRIORA = 1.0, ALPHAPRIORB = 2.0, CORRA = 1.0, CORRB = 4.0;
  EXPECT_DOUBLE_EQ(AlphaPriorDiff(3.0, 1.0), -1.0);
  EXPECT_DOUBLE_EQ(FPriorDiff(1.0, 3.0), 0.5);
  std::vector<double> q = {0.5, 0.5, 1.0, 0.0, 0.25, 0.75};
  std::vector<IndRecord> ind(3);
  double want = 3 * (lgamma(2 * 0.8) - 2 * lgamma(0.8)) +
                (0.8 - 1) * (log(0.5) + log(0.5) + log(1.0) + log(1e-50) + log(0.25) + log(0.75));
  EXPECT_NEAR(LogProbQ(q.data(), 0.8, ind.data()), want, 1e-9);
  USEPOPINFO = 1;
  for (auto &r : ind) r.popflag = 1;
  EXPECT_EQ(LogProbQ(q.data(), 0.8, ind.data()), 0.0);  // nobody governed by the prior
  EXPECT_EQ(LogProbQ(q.data(), 3.1, ind.data()), 0.0);
}

// Replays n standard normal draws from state s; returns the state after them.
static RanState AfterNormals(RanState s, int n) {
  for (int i = 0; i < n; i++) snorm(s);
  return s;
}

TEST(Alpha, ProposalOnTheBoundsIsRejectedWithoutAUniform) {
  SetDefaults(3, 1, 2);
  std::vector<double> q = {0.5, 0.5, 1.0, 0.0, 0.25, 0.75};
  std::vector<IndRecord> ind(3);
  Sampler s = {};
  s.ran = InitialSource();
  ALPHAPROPSD = 0.0;  // the proposal is the current value: 0 and ALPHAMAX lie outside (0, ALPHAMAX)
  for (double a : {0.0, ALPHAMAX}) {
    RanState s0 = s.ran;
    EXPECT_EQ(UpdateAlpha(s, q.data(), a, ind.data(), 0), a);
    EXPECT_EQ(DrawsBetween(AfterNormals(s0, 1), s.ran, 0), 0);
  }
  NOADMIX = 1, NOADMBURN = 0;
  RanState s0 = s.ran;
  EXPECT_EQ(UpdateAlpha(s, q.data(), 1.0, ind.data(), 0), 1.0);
  EXPECT_EQ(DrawsBetween(s0, s.ran, 0), 0);  // frozen: no draw at all
}

TEST(FreqCorr, EqualProposalAcceptedWithoutAUniformAndEmptyLocusNeverMoves) {
  SetDefaults(3, 3, 2);
  FREQSCORR = 1;
  TestModel m;
  m.Load({{1, 2, -9}, {2, 2, -9}, {1, 3, -9}, {1, 3, -9}, {2, 2, -9}, {1, 3, -9}});
  m.Sweep(0, 1.0);
  FPROPSD = 0.0;
  std::vector<double> before = m.corr;
  RanState s0 = m.s.ran;
  UpdateFreqPriors(m.s, m.freqprior.data(), m.corr.data(), m.p.data(), m.locusalleles.data());
  EXPECT_EQ(m.corr, before);
  // Loci 1 and 2: d = 0, accepted without a uniform; locus 3 (no alleles): d is NaN, one uniform.
  RanState s1 = AfterNormals(s0, 3);
  EXPECT_EQ(DrawsBetween(s1, m.s.ran, 20), 1);
  FPROPSD = 1.0;
  for (int i = 0; i < 50; i++)
    UpdateFreqPriors(m.s, m.freqprior.data(), m.corr.data(), m.p.data(), m.locusalleles.data());
  EXPECT_EQ(m.corr[2], before[2]);
  EXPECT_NE(m.corr[0], before[0]);
  EXPECT_GT(m.corr[0], 0.0);
}
