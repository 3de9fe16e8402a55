// The EM start: one step checked by hand, plain steps that never lose likelihood, the stop of
// the climb, the state the chain starts from, and the same bytes on every thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "testutil.h"

// The arrays of a test model as a run's model.
static Model Arrays(TestModel &t) {
  Model m = ModelOf(t.geno, t.q, t.p, t.corr, t.locusalleles);
  m.Ind = t.ind.data(), m.MissInd = t.missind.data();
  m.MissLoc = t.missloc.data(), m.FreqPrior = t.freqprior.data();
  m.Translation = t.trans.data();
  return m;
}

// Two individuals at one SNP, (1, 1) and (1, 2), two clusters, every q 1/2, P of cluster 1
// (0.8, 0.2) and of cluster 2 (0.4, 0.6). Admixture: a copy of allele 1 has the weights
// 0.4 and 0.2 of total 0.6, a copy of allele 2 0.1 and 0.3 of 0.4. Mixture: the individuals'
// likelihoods by cluster are 0.64, 0.16 and 0.16, 0.24. With the second individual held in
// cluster 2 its copies are wholly of cluster 2.
TEST(EMStep, OneStepByHand) {
  const struct Case {
    int noadmix, held;
    double like, q[4], p[4];  // P in the step's layout: allele 1 (k = 1, 2), then allele 2
  } cases[] = {
      {0, 0, 3 * log(0.6) + log(0.4), {2 / 3.0, 1 / 3.0, 11 / 24.0, 13 / 24.0},
       {8 / 9.0, 4 / 7.0, 1 / 9.0, 3 / 7.0}},
      {1, 0, log(0.4) + log(0.2), {0.8, 0.2, 0.4, 0.6}, {5 / 6.0, 5 / 8.0, 1 / 6.0, 3 / 8.0}},
      // Cluster 1 then sees allele 1 only: its other frequency stops at the floor.
      {0, 1, 2 * log(0.6) + log(0.4) + log(0.6), {2 / 3.0, 1 / 3.0, 0, 1},
       {1 - 1e-10, 5 / 8.0, 1e-10, 3 / 8.0}},
  };
  for (const Case &c : cases) {
    SetDefaults(2, 1, 2);
    NOADMIX = c.noadmix, USEPOPINFO = c.held, POPDATA = c.held;
    TestModel t;
    t.Load({{1}, {1}, {1}, {2}});
    t.ind[1].pop = 2, t.ind[1].popflag = c.held;
    Model m = Arrays(t);
    EMPoint in, out;
    in.q = {0.5, 0.5, c.held ? 0.0 : 0.5, c.held ? 1.0 : 0.5};
    in.p = {0.8, 0.4, 0.2, 0.6};
    out = in;
    EXPECT_NEAR(EMStep(t.s, m, in, out), c.like, 1e-12) << c.noadmix << c.held;
    for (int i = 0; i < 4; i++) {
      EXPECT_NEAR(out.q[i], c.q[i], 1e-12) << c.noadmix << c.held << " q " << i;
      EXPECT_NEAR(out.p[i], c.p[i], 1e-12) << c.noadmix << c.held << " p " << i;
    }
  }
}

// Sixty individuals of three groups at 600 SNPs (three blocks of loci), each group with its
// own frequencies; every fourth individual takes each copy from a group drawn anew; about one
// copy in twenty missing, and individual 7 with nothing observed.
static std::vector<std::vector<int>> Groups() {
  const int n = 60, loci = 600;
  unsigned x = 12345;
  auto u = [&x] {
    x = x * 1103515245 + 12345;
    return ((x >> 8) & 0xffff) / 65536.0;
  };
  std::vector<std::vector<double>> f(3, std::vector<double>(loci));
  for (auto &g : f)
    for (double &v : g) v = 0.05 + 0.9 * u();
  std::vector<std::vector<int>> rows;
  for (int ind = 0; ind < n; ind++)
    for (int line = 0; line < 2; line++) {
      std::vector<int> row;
      for (int loc = 0; loc < loci; loc++) {
        int g = ind % 4 == 0 ? (int)(u() * 3) : ind % 3;
        int a = u() < f[g][loc] ? 1 : 2;
        row.push_back(ind == 7 || u() < 0.05 ? -9 : a);
      }
      rows.push_back(row);
    }
  return rows;
}

static void GroupModel(TestModel &t) {
  SetDefaults(60, 600, 3);
  t.Load(Groups());
  for (int i = 0; i < NUMINDS; i++) t.ind[i].pop = 1 + i % 3;
}

// Each plain step climbs (to rounding), under both models, with and without held individuals.
TEST(EMStep, PlainStepsNeverLoseLikelihood) {
  for (int noadmix : {0, 1})
    for (int held : {0, 1}) {
      TestModel t;
      GroupModel(t);
      NOADMIX = noadmix, USEPOPINFO = POPDATA = held;
      for (int i = 0; i < NUMINDS; i++) t.ind[i].popflag = held && i % 5 == 1;
      Model m = Arrays(t);
      EMPoint a, b;
      EMStartPoint(t.s, m, a);
      b = a;
      double last = -INFINITY;
      for (int step = 0; step < 25; step++) {
        double like = EMStep(t.s, m, a, b);
        EXPECT_GE(like, last - 1e-9 * fabs(last)) << noadmix << held << " step " << step;
        last = like;
        std::swap(a, b);
      }
      for (int i = 0; i < NUMINDS; i++) {
        if (!held || i % 5 != 1) continue;
        for (int k = 0; k < MAXPOPS; k++) EXPECT_EQ(a.q[QPos(i, k)], k == i % 3 ? 1.0 : 0.0);
      }
    }
}

// The ln likelihoods of the climb's lines, iteration 0 first.
static std::vector<double> Lines(const std::string &out) {
  std::vector<double> v;
  std::istringstream in(out);
  std::string line;
  int it;
  double like;
  while (std::getline(in, line))
    if (sscanf(line.c_str(), "%d: %lf", &it, &like) == 2 && it == (int)v.size()) v.push_back(like);
  return v;
}

// The accelerated climb never loses ground, stops after the first iteration that gains less
// than EMTOL, and early on is ahead of the plain steps it costs (three an iteration).
TEST(EMClimb, RisesAndStopsAtTheTolerance) {
  for (int noadmix : {0, 1}) {
    TestModel t;
    GroupModel(t);
    NOADMIX = noadmix, EMTOL = 0.5;
    Model m = Arrays(t);
    EMPoint start;
    EMStartPoint(t.s, m, start);
    EMPoint theta = start;
    int done = 0;
    std::string out = Capture([&] { done = EMClimb(t.s, m, theta, 200); });
    std::vector<double> like = Lines(out);
    ASSERT_EQ((int)like.size(), done + 1) << out;
    EXPECT_LT(done, 200);
    for (int i = 1; i <= done; i++) {
      EXPECT_GE(like[i], like[i - 1]) << noadmix << " iteration " << i;
      EXPECT_EQ(like[i] - like[i - 1] < EMTOL, i == done) << noadmix << " iteration " << i;
    }
    const int few = 4;
    if (noadmix) continue;  // the mixture of these groups is climbed in a few plain steps
    ASSERT_GT(done, few) << out;
    EMPoint x = start, y = start;
    for (int i = 0; i < 3 * few; i++) {
      EMStep(t.s, m, x, y);
      std::swap(x, y);
    }
    double plain = EMStep(t.s, m, x, y);
    EXPECT_GT(like[few], plain) << noadmix;
  }
}

// The chain's start from the climb's point and the settling sweeps after it: its state, and
// the same bytes on 1, 3 and 8 threads under each model, with one climb and with three.
struct Start {
  std::string out;
  int taken;
  std::vector<double> likes;
  std::vector<int> nloc, nind;  // the origins drawn, as the sampler counts them
  std::vector<double> q, p, corr, ancest, drift;
  double alpha;
  RanState ran;
};

static Start StartOn(int threads, int model, int starts) {
  TestModel t;
  GroupModel(t);
  NOADMIX = model == 1;
  FREQSCORR = model == 2;
  DRIFT = model == 3;
  USEPOPINFO = POPDATA = model == 2;
  for (int i = 0; i < NUMINDS; i++) t.ind[i].popflag = model == 2 && i % 5 == 1;
  STARTEM = 12, EMSTARTS = starts;
  if (FREQSCORR)
    InitFreqPriors(t.freqprior.data(), t.corr.data(), Cells<int>(t.geno.data()), t.locusalleles.data());
  if (threads > 1) t.Threads(threads);
  Model m = Arrays(t);
  std::vector<double> ancest((size_t)NUMLOCI * MAXALLELES), drift(MAXPOPS, DRIFTMEAN);
  if (DRIFT) m.Ancest = ancest.data(), m.Drift = drift.data();  // as a run has them
  Chain c = {};
  c.CurrentAlpha = ALPHA;
  Start s;
  s.out = Capture([&] { StartFromEM(m, c, t.s); });
  s.nloc = t.Nloc(), s.nind = t.Nind(), s.q = t.q, s.p = t.p, s.corr = t.corr, s.ancest = ancest, s.drift = drift;
  s.alpha = c.CurrentAlpha, s.ran = t.s.ran;
  s.taken = EMTAKEN, s.likes = EMLIKES;
  EXPECT_GT(EMITERATIONS, 0);
  EXPECT_EQ((int)EMLIKES.size(), starts);
  // The origins are those UpdateZ draws, counted for the next frequency update.
  EXPECT_EQ(t.s.counted, 1);
  STARTEM = 0, EMSTARTS = 1, THREADS = 1;
  return s;
}

TEST(Threads, EMStartGivesTheSingleThreadedBytes) {
  const int runs[][2] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {0, 3}, {1, 3}};  // model, climbs
  for (auto [model, starts] : runs) {
    Start one = StartOn(1, model, starts);
    for (int th : {3, 8}) {
      Start many = StartOn(th, model, starts);
      EXPECT_EQ(many.taken, one.taken) << model << " " << th;
      EXPECT_EQ(many.likes, one.likes) << model << " " << th;
      EXPECT_EQ(many.out, one.out) << model << " " << th;
      EXPECT_EQ(many.nloc, one.nloc) << model << " " << th;
      EXPECT_EQ(many.nind, one.nind) << model << " " << th;
      EXPECT_EQ(many.q, one.q) << model << " " << th;
      EXPECT_EQ(many.p, one.p) << model << " " << th;
      EXPECT_EQ(many.corr, one.corr) << model << " " << th;
      EXPECT_EQ(many.ancest, one.ancest) << model << " " << th;
      EXPECT_EQ(many.drift, one.drift) << model << " " << th;
      EXPECT_EQ(many.alpha, one.alpha) << model << " " << th;
      EXPECT_EQ(DrawsBetween(one.ran, many.ran, 0), 0) << model << " " << th;
    }
  }
}

// The three groups are found and kept through the settling sweeps: every individual drawn from
// one group has its largest share in a cluster of its own group.
TEST(EMStart, FindsTheGroups) {
  Start s = StartOn(1, 0, 1);
  int cluster[3] = {-1, -1, -1};
  for (int ind = 0; ind < 60; ind++) {
    if (ind % 4 == 0 || ind == 7) continue;
    const double *q = &s.q[QPos(ind, 0)];
    int best = (int)(std::max_element(q, q + 3) - q);
    EXPECT_GT(q[best], 0.6) << ind;
    if (cluster[ind % 3] < 0) cluster[ind % 3] = best;
    EXPECT_EQ(best, cluster[ind % 3]) << ind;
  }
  EXPECT_TRUE(cluster[0] != cluster[1] && cluster[1] != cluster[2] && cluster[0] != cluster[2]);
  EXPECT_NE(s.out.find("Climbing by EM from a random start (at most 12 iterations)\n"),
            std::string::npos);
}

// Climbs one after another: climb j is the single climb from the start drawn after climb j - 1,
// the highest is kept (of equal ones the first), and keeping one point or every point gives
// the same climbs. With nothing observed every climb has ln likelihood 0: the first is taken.
TEST(EMStart, SeveralClimbsTheHighestKept) {
  for (int observed : {1, 0}) {
    TestModel t, u, v;
    for (TestModel *x : {&t, &u, &v}) {
      GroupModel(*x);
      if (!observed) {
        for (int &g : x->geno) g = MISSING;
        std::fill(x->missind.begin(), x->missind.end(), 2 * NUMLOCI);
      }
    }
    STARTEM = 12;
    Model mt = Arrays(t), mu = Arrays(u), mv = Arrays(v);
    std::vector<EMPoint> every(4), one(1);
    std::vector<double> likes, likes1;
    std::vector<int> iters, iters1;
    int best = 0, best1 = 0;
    std::string out = Capture([&] { best = EMClimbs(t.s, mt, 4, every, likes, iters); });
    Capture([&] { best1 = EMClimbs(u.s, mu, 4, one, likes1, iters1); });
    ASSERT_EQ(likes.size(), 4u);
    for (int j = 0; j < 4; j++) {
      EMPoint e;
      double like = 0.0;
      EMStartPoint(v.s, mv, e);
      int done = 0;
      Capture([&] { done = EMClimb(v.s, mv, e, 12, &like); });
      EXPECT_EQ(like, likes[j]) << observed << " climb " << j;
      EXPECT_EQ(done, iters[j]) << observed << " climb " << j;
      EXPECT_EQ(e.q, every[j].q) << observed << " climb " << j;
      EXPECT_EQ(e.p, every[j].p) << observed << " climb " << j;
    }
    int want = (int)(std::max_element(likes.begin(), likes.end()) - likes.begin());
    EXPECT_EQ(best, want) << observed;
    if (!observed) {
      EXPECT_EQ(best, 0);
    }
    EXPECT_EQ(likes1, likes) << observed;
    EXPECT_EQ(iters1, iters) << observed;
    EXPECT_EQ(best1, best) << observed;
    EXPECT_EQ(one[0].q, every[best].q) << observed;
    EXPECT_EQ(one[0].p, every[best].p) << observed;
    EXPECT_EQ(DrawsBetween(t.s.ran, u.s.ran, 0), 0);
    EXPECT_EQ(DrawsBetween(t.s.ran, v.s.ran, 0), 0);
    char line[80];
    snprintf(line, sizeof line, "The chain starts from EM climb %d of 4, of ln likelihood ", best + 1);
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_NE(out.find("Climbing by EM from random start 4 of 4 (at most 12 iterations)\n"), std::string::npos);
  }
  STARTEM = 0;
}

// Two seeds, two starts.
TEST(EMStart, EachSeedItsOwnStart) {
  SetDefaults(60, 600, 3);
  TestModel a, b;
  GroupModel(a);
  GroupModel(b);
  SeedRandom(b.s.ran, 99);
  Model ma = Arrays(a), mb = Arrays(b);
  EMPoint pa, pb;
  EMStartPoint(a.s, ma, pa);
  EMStartPoint(b.s, mb, pb);
  EXPECT_NE(pa.q, pb.q);
  EXPECT_NE(pa.p, pb.p);
}

// The moment estimates, by hand: two clusters of 50 individuals each at one SNP with
// frequencies (0.6, 0.4) and (0.4, 0.6). Drift: pi = 0.5, F = 2 * 0.02 / 0.5 - 1/100 = 0.07;
// identical clusters or clusters fixed for different alleles are clipped into (0, 1).
TEST(EMStart, MomentEstimatesByHand) {
  const struct { double p1, f; } cases[] = {{0.6, 0.07}, {0.5, 0.001}, {1.0, 0.999}};
  for (auto c : cases) {
    SetDefaults(100, 1, 2);
    DRIFT = 1;
    std::vector<int> geno(400, 0), alleles = {2};
    std::vector<double> q(200), p = {c.p1, 1 - c.p1, 1 - c.p1, c.p1}, corr(1), ancest(2), drift(2);
    MAXALLELES = 2;
    for (int i = 0; i < 100; i++) q[2 * i + (i < 50 ? 0 : 1)] = 1.0;
    Model m = ModelOf(geno, q, p, corr, alleles);
    m.Ancest = ancest.data(), m.Drift = drift.data();
    DriftFromEM(m);
    EXPECT_DOUBLE_EQ(ancest[0], 0.5);
    EXPECT_NEAR(drift[0], c.f, 1e-12) << c.p1;
    EXPECT_NEAR(drift[1], c.f, 1e-12) << c.p1;
  }
  // Correlated model, around the sample's frequencies 0.5 (FreqPrior 1, 1): F = 0.04 - 0.01,
  // so the factor (1/0.03 - 1)/2.
  SetDefaults(100, 1, 2);
  FREQSCORR = 1;
  std::vector<int> geno(400, 0), alleles = {2};
  std::vector<double> q(200), p = {0.6, 0.4, 0.4, 0.6}, corr(1), prior = {1.0, 1.0};
  for (int i = 0; i < 100; i++) q[2 * i + (i < 50 ? 0 : 1)] = 1.0;
  Model m = ModelOf(geno, q, p, corr, alleles);
  m.FreqPrior = prior.data();
  CorrFromEM(m);
  EXPECT_NEAR(corr[0], (1 / 0.03 - 1) / 2, 1e-9);
  // Clusters nearly alike: the factor stops at the 99.9 % quantile of its gamma prior.
  p = {0.5001, 0.4999, 0.4999, 0.5001};
  CorrFromEM(m);
  EXPECT_DOUBLE_EQ(corr[0], GammaQuantile(CORRA, CORRB, 0.999));
}

// Alpha from the spread of Q: rows (0.75, 0.25) and (0.25, 0.75) give 2 alpha + 1 = 0.5 /
// 0.125; rows at the corners give 0, rows all alike infinity, each clipped into (0, ALPHAMAX).
// A third individual, held in its population or without an observed copy, does not count.
TEST(EMStart, AlphaFromTheSpreadOfQ) {
  SetDefaults(3, 1, 2);
  USEPOPINFO = 1;
  std::vector<IndRecord> ind(3);
  std::vector<int> miss(3, 0), geno, alleles;
  std::vector<double> p, corr;
  ind[2].pop = 1;
  const struct { double q[6], alpha; int held; } cases[] = {
      {{0.75, 0.25, 0.25, 0.75, 1, 0}, 1.5, 1}, {{0.75, 0.25, 0.25, 0.75, 0.5, 0.5}, 1.5, 0},
      {{1, 0, 0, 1, 1, 0}, 0.01, 1}, {{0.5, 0.5, 0.5, 0.5, 0.9, 0.1}, 9.99, 0}};
  for (auto c : cases) {
    std::vector<double> q(c.q, c.q + 6);
    Model m = ModelOf(geno, q, p, corr, alleles);
    m.Ind = ind.data(), m.MissInd = miss.data();
    ind[2].popflag = c.held;
    miss[2] = c.held ? 0 : 2;
    EXPECT_NEAR(AlphaFromQ(m, 1.0), c.alpha, 1e-12) << c.alpha << c.held;
  }
  // One individual counts: the starting alpha.
  std::vector<double> q = {0.75, 0.25, 0.25, 0.75, 0.5, 0.5};
  miss = {0, 2, 2};
  Model m = ModelOf(geno, q, p, corr, alleles);
  m.Ind = ind.data(), m.MissInd = miss.data();
  EXPECT_EQ(AlphaFromQ(m, 0.7), 0.7);
}

// Quantiles of the gamma distribution against closed forms: shape 1 (exponential), shape 2
// (1 - e^-x (1 + x)) and shape 1/2 (erf of the root).
TEST(EMStart, GammaQuantiles) {
  for (double u : {0.001, 0.5, 0.999}) {
    EXPECT_NEAR(GammaQuantile(1, 2, u), -2 * log(1 - u), 1e-9 * (1 - 2 * log(1 - u)));
    double x = GammaQuantile(2, 1, u);
    EXPECT_NEAR(1 - exp(-x) * (1 + x), u, 1e-12);
    EXPECT_NEAR(erf(sqrt(GammaQuantile(0.5, 1, u))), u, 1e-12);
  }
}

// The settling steps draw a row from its posterior given P: one individual at 12 SNPs, P
// fixed, the mean of the rows over many passes against the posterior mean by quadrature in
// the coordinates y_k = log(q_k / q_K), where the density is the likelihood times
// prod_k q_k^alpha. Two clusters with alpha 0.5 and three with alpha 2; the row starts at a
// corner of the simplex, as a pure individual's climb leaves it.
TEST(EMStart, SettlingStepsDrawTheRowsPosterior) {
  const int loci = 12;
  for (int K : {2, 3}) {
    SetDefaults(1, loci, K);
    const double alpha = K == 2 ? 0.5 : 2.0;
    std::vector<std::vector<int>> rows(2);
    for (int l = 0; l < loci; l++)
      rows[0].push_back(1 + l % 2), rows[1].push_back(1 + (l % 3 == 0));
    TestModel t;
    t.Load(rows);
    for (int l = 0; l < loci; l++)
      for (int k = 0; k < K; k++) {
        double f = 0.15 + 0.7 * ((l * 7 + k * 5) % 11) / 10.0;
        t.p[PPos(l, k, 0)] = f, t.p[PPos(l, k, 1)] = 1 - f;
      }
    Model m = Arrays(t);
    for (int k = 0; k < K; k++) t.q[k] = k == 0 ? 1 - 1e-6 * (K - 1) : 1e-6;
    // The posterior mean by quadrature over y in [-40, 40]^(K-1).
    const double step = K == 2 ? 0.002 : 0.04;
    const int n = (int)(80 / step);
    std::vector<double> mean(K, 0.0), q(K);
    double total = 0.0;
    for (int i = 0; i < n; i++)
      for (int j = 0; j < (K == 2 ? 1 : n); j++) {
        double y[2] = {-40 + step * (i + 0.5), -40 + step * (j + 0.5)}, s = 1.0;
        for (int k = 0; k < K - 1; k++) s += exp(y[k]);
        for (int k = 0; k < K; k++) q[k] = (k < K - 1 ? exp(y[k]) : 1.0) / s;
        double lw = 0.0;
        for (int k = 0; k < K; k++) lw += alpha * log(q[k]);
        for (int line = 0; line < 2; line++)
          for (int l = 0; l < loci; l++) {
            double c = 0.0;
            for (int k = 0; k < K; k++) c += q[k] * t.p[PPos(l, k, t.geno[line * loci + l])];
            lw += log(c);
          }
        total += exp(lw);
        for (int k = 0; k < K; k++) mean[k] += exp(lw) * q[k];
      }
    Settle st;
    SettleStart(m, st);
    const int passes = 40000;
    std::vector<double> drawn(K, 0.0);
    for (int pass = 0; pass < passes + 1000; pass++) {
      SettleRows(t.s, m, st, alpha, pass < 1000);
      for (int k = 0; k < K && pass >= 1000; k++) drawn[k] += t.q[k] / passes;
    }
    for (int k = 0; k < K; k++) EXPECT_NEAR(drawn[k], mean[k] / total, 0.01) << K << " " << k;
  }
}
