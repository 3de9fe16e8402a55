// The mixing moves, each run alone many times on a small fixed problem: the mean of its draws
// must be the mean of the target it is meant to leave unchanged, computed here independently
// on a fine grid; the moves that weigh the data also under a power 0.37 of the likelihood
// (Sampler::beta), where every count weighs 0.37 and every frequency of a copy is p^0.37. A wrong Hastings term, prior or density moves the mean by many Monte Carlo
// standard errors. The seeds are fixed, so that every test is deterministic.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "testutil.h"

// The mean of a density known up to its constant, exp(logf), on (lo, hi) by the midpoint rule.
static double GridMean(const std::function<double(double)> &logf, double lo, double hi, int n = 200000) {
  std::vector<double> lf(n);
  double top = -INFINITY;
  for (int i = 0; i < n; i++) {
    lf[i] = logf(lo + (i + 0.5) * (hi - lo) / n);
    if (lf[i] > top) top = lf[i];
  }
  double z = 0.0, zx = 0.0;
  for (int i = 0; i < n; i++) {
    double w = exp(lf[i] - top), x = lo + (i + 0.5) * (hi - lo) / n;
    z += w, zx += w * x;
  }
  return zx / z;
}

// The Dirichlet-multinomial log probability of counts n under Dirichlet(c * pi), written out;
// with beta, of the counts beta n (the tempered chain's B(c pi + beta n) / B(c pi)).
static double DirMult(const std::vector<int> &n, const std::vector<double> &pi, double c, double beta = 1.0) {
  double S = 0.0, N = 0.0, r = 0.0;
  for (size_t a = 0; a < n.size(); a++) {
    S += pi[a], N += beta * n[a];
    r += lgamma(c * pi[a] + beta * n[a]) - lgamma(c * pi[a]);
  }
  return r + lgamma(c * S) - lgamma(c * S + N);
}

struct MixFixture : ::testing::Test {
  Model m = {};
  Sampler s = {};
  std::vector<int> nloc, nind, alleles, missind;
  std::vector<IndRecord> ind;
  std::vector<double> q, p, freqprior, corr, ancest, drift;

  // inds individuals, loci biallelic loci, K clusters; counts and state as the test sets them.
  void Make(int inds, int loci, int K) {
    SetDefaults(inds, loci, K);
    MAXALLELES = 2;
    MIXING = 1;
    BURNIN = 0;  // the step sizes stay at their start: the collected sweeps' kernel
    s.ran = InitialSource();
    s.threads = 1;
    nloc.assign((size_t)loci * K * 2, 0);
    nind.assign((size_t)inds * K, 0);
    s.nloc = nloc.data(), s.nind = nind.data();
    alleles.assign(loci, 2);
    missind.assign(inds, 0);
    ind.assign(inds, IndRecord{});
    q.assign((size_t)inds * K, 1.0 / K);
    p.assign((size_t)loci * K * 2, 0.5);
    freqprior.assign((size_t)loci * 2, 0.5);
    corr.assign(loci, 1.0);
    ancest.assign((size_t)loci * 2, 0.5);
    drift.assign(K, 0.1);
    m.LocusAlleles = alleles.data(), m.MissInd = missind.data(), m.Ind = ind.data();
    m.Q = q.data(), m.P = p.data(), m.FreqPrior = freqprior.data(), m.CorrFactor = corr.data();
    m.Ancest = ancest.data(), m.Drift = drift.data();
    StartMixing(s);
  }
  void TearDown() override { MIXING = 0; }
};

// Alpha given the counts by origin: the marginal of alpha with Q integrated out, under the
// uniform and under the gamma prior.
TEST_F(MixFixture, AlphaMatchesItsMarginalGivenTheOrigins) {
  const int N = 6, K = 3;
  const int counts[N][K] = {{40, 0, 1}, {3, 30, 0}, {0, 0, 25}, {10, 12, 9}, {0, 2, 33}, {20, 0, 0}};
  for (int uniform : {1, 0}) {
    Make(N, 1, K);
    for (int i = 0; i < N; i++)
      for (int k = 0; k < K; k++) nind[i * K + k] = counts[i][k];
    UNIFPRIORALPHA = uniform, ALPHAPRIORA = 2.0, ALPHAPRIORB = 0.5;
    auto logf = [&](double a) {
      double r = uniform ? 0.0 : (ALPHAPRIORA - 1) * log(a) - a / ALPHAPRIORB;
      for (int i = 0; i < N; i++) {
        std::vector<int> n(counts[i], counts[i] + K);
        r += DirMult(n, std::vector<double>(K, 1.0), a);
      }
      return r;
    };
    double want = GridMean(logf, 0.0, ALPHAMAX);
    std::vector<double> draws;
    double alpha = 1.0;
    for (int it = 0; it < 40000; it++) draws.push_back(alpha = MixAlpha(s, m, alpha, it));
    double mean, se;
    MeanAndError(draws, &mean, &se);
    EXPECT_NEAR(mean, want, 4 * se) << "uniform prior " << uniform;
    EXPECT_LT(se, 0.02 * want);  // the test has the power to see a fault of a few percent
  }
}

// F with the frequencies integrated out, given the ancestral frequencies: the mean of F against
// its marginal on a grid, for one F per cluster and for the one F of ONEDRIFT.
TEST_F(MixFixture, DriftMatchesItsMarginalGivenTheOrigins) {
  const int L = 3, K = 2;
  const int counts[L][K][2] = {{{30, 10}, {12, 28}}, {{4, 36}, {9, 31}}, {{20, 20}, {35, 5}}};
  const double pi[L] = {0.55, 0.2, 0.6};
  struct { int one; double beta; } cases[] = {{0, 1.0}, {1, 1.0}, {0, 0.37}};
  for (auto [one, beta] : cases) {
    Make(4, L, K);
    s.beta = beta;
    DRIFT = 1, ONEDRIFT = one;
    DRIFTMEAN = 0.2, DRIFTSD = 0.15;
    for (int l = 0; l < L; l++) {
      ancest[l * 2] = pi[l], ancest[l * 2 + 1] = 1 - pi[l];
      for (int k = 0; k < K; k++)
        for (int a = 0; a < 2; a++) nloc[(l * K + k) * 2 + a] = counts[l][k][a];
    }
    drift.assign(K, DRIFTMEAN);
    auto logf = [&](int k0, int k1, double f) {
      double r = DriftLogPrior(f);
      for (int l = 0; l < L; l++)
        for (int k = k0; k < k1; k++)
          r += DirMult({counts[l][k][0], counts[l][k][1]}, {pi[l], 1 - pi[l]}, (1 - f) / f, beta);
      return r;
    };
    std::vector<std::vector<double>> fs(K);
    for (int it = 0; it < 40000; it++) {
      MixFrequencyModel(s, m, it);
      for (int k = 0; k < K; k++) fs[k].push_back(drift[k]);
    }
    for (int k = 0; k < K; k++) {
      int k0 = one ? 0 : k, k1 = one ? K : k + 1;
      double want = GridMean([&](double f) { return logf(k0, k1, f); }, 0.0, 1.0, 20000);
      double mean, se;
      MeanAndError(fs[k], &mean, &se);
      EXPECT_NEAR(mean, want, 4 * se) << "ONEDRIFT " << one << " beta " << beta << " cluster " << k;
      EXPECT_LT(se, (beta == 1.0 ? 0.03 : 0.05) * want);  // fewer counts' worth: a wider marginal
    }
    if (one) {
      EXPECT_EQ(drift[0], drift[1]);
    }
  }
  DRIFT = ONEDRIFT = 0;
}

// A cluster without copies: F follows its prior, whose pole at 0 (shape 0.04 by default) would
// take it to F so small that the frequency update could not draw from the prior it gives. The
// steps keep (1 - F) / F within the bound and F spread over its prior.
TEST_F(MixFixture, DriftOfAnEmptyClusterStaysDrawable) {
  Make(4, 3, 1);
  DRIFT = 1;
  BURNIN = 20000;  // the step size grows as it adapts to a target this flat
  drift[0] = DRIFTMEAN;
  int small = 0;
  for (int it = 0; it < 20000; it++) {
    MixFrequencyModel(s, m, it);
    ASSERT_LE((1 - drift[0]) / drift[0], SHAPEMAX / 1000) << "sweep " << it;
    small += drift[0] < 1e-6;
  }
  EXPECT_GT(small, 2000);  // the pole is visited: the bound, not the step, keeps F away from 0
  DRIFT = 0;
}

// A correlation factor with the frequencies integrated out, under its gamma prior.
TEST_F(MixFixture, CorrFactorMatchesItsMarginalGivenTheOrigins) {
  const int L = 1, K = 2;
  for (double beta : {1.0, 0.37}) {
  Make(4, L, K);
  s.beta = beta;
  FREQSCORR = 1;
  CORRA = 2.0, CORRB = 3.0;
  freqprior = {0.3, 0.7};
  const int counts[K][2] = {{12, 8}, {2, 18}};
  for (int k = 0; k < K; k++)
    for (int a = 0; a < 2; a++) nloc[k * 2 + a] = counts[k][a];
  auto logf = [&](double f) {
    double r = (CORRA - 1) * log(f) - f / CORRB;
    for (int k = 0; k < K; k++) r += DirMult({counts[k][0], counts[k][1]}, freqprior, f, beta);
    return r;
  };
  double want = GridMean(logf, 0.0, 200.0, 400000);
  std::vector<double> fs;
  for (int it = 0; it < 60000; it++) {
    MixFrequencyModel(s, m, it);
    fs.push_back(corr[0]);
  }
  double mean, se;
  MeanAndError(fs, &mean, &se);
  EXPECT_NEAR(mean, want, 4 * se) << "beta " << beta;
  EXPECT_LT(se, 0.03 * want);
  }
  FREQSCORR = 0;
}

// A row of Q given P with the origins summed out, for two clusters (one share on a grid) and
// for three (a grid on the simplex): the mean of every share and of its logarithm, which the
// prior's exponent moves most.
TEST_F(MixFixture, RowMatchesItsPosteriorGivenP) {
  struct { int K; double beta; } cases[] = {{2, 1.0}, {3, 1.0}, {2, 0.37}};
  for (auto [K, beta] : cases) {
    const int L = 5;
    Make(1, L, K);
    s.beta = beta;
    // Genotypes: allele 0 or 1 per copy, two copies per locus.
    std::vector<int> geno = {0, 1, 1, 0, 1, 0, 0, 1, 1, 1};  // row 0 then row 1
    const double pk[3][L] = {{0.9, 0.2, 0.6, 0.1, 0.7}, {0.2, 0.8, 0.3, 0.6, 0.1}, {0.5, 0.5, 0.95, 0.3, 0.4}};
    for (int l = 0; l < L; l++)
      for (int k = 0; k < K; k++) p[(l * K + k) * 2] = pk[k][l], p[(l * K + k) * 2 + 1] = 1 - pk[k][l];
    const double alpha = 0.7;
    auto loglike = [&](const double *w) {
      double r = 0.0;
      for (int c = 0; c < 2 * L; c++) {
        int l = c % L, a = geno[c];
        double t = 0.0;
        for (int k = 0; k < K; k++) t += w[k] * pow(p[(l * K + k) * 2 + a], beta);
        r += log(t);
      }
      for (int k = 0; k < K; k++) r += (alpha - 1) * log(w[k]);
      return r;
    };
    std::vector<double> want(2 * K, 0.0);
    const int n = K == 2 ? 200000 : 1500;
    double z = 0.0;
    for (int i = 0; i < n; i++)
      for (int j = 0; j < (K == 3 ? n - i : 1); j++) {
        double w[3];
        if (K == 2) w[0] = (i + 0.5) / n, w[1] = 1 - w[0];
        else {
          w[0] = (i + 1.0 / 3) / n, w[1] = (j + 1.0 / 3) / n, w[2] = 1 - w[0] - w[1];
          if (w[2] <= 0) continue;
        }
        double e = exp(loglike(w));
        z += e;
        for (int k = 0; k < K; k++) want[k] += e * w[k], want[K + k] += e * log(w[k]);
      }
    for (int k = 0; k < 2 * K; k++) want[k] /= z;
    Cells<int> G(geno.data());
    std::vector<std::vector<double>> draws(2 * K);
    for (int it = 0; it < 200000; it++) {
      MixRows(s, m, G, alpha, it);
      for (int k = 0; k < K; k++) draws[k].push_back(q[k]), draws[K + k].push_back(log(q[k]));
    }
    for (int k = 0; k < 2 * K; k++) {
      double mean, se;
      MeanAndError(draws[k], &mean, &se);
      // The grid of the simplex is coarse at its edges, most for the logarithms.
      double grid = K == 2 ? 0.0 : k < K ? 0.002 : 0.02;
      EXPECT_NEAR(mean, want[k], 4 * se + grid)
          << "K " << K << " beta " << beta << (k < K ? " share " : " log share ") << k % K;
    }
    EXPECT_NEAR(q[0] + q[1] + (K == 3 ? q[2] : 0.0), 1.0, 1e-12);
  }
}

// A row of two clusters over many loci, where a step of a share far from the data multiplies
// the likelihood of every copy: the likelihoods must neither overflow nor lose the row's scale.
TEST_F(MixFixture, RowMatchesItsPosteriorOverManyLoci) {
  const int L = 400, K = 2;
  Make(1, L, K);
  RanState r = InitialSource();
  SeedRandom(r, 5);
  std::vector<int> geno(2 * L);
  for (int l = 0; l < L; l++) {
    double a = rnd(r), b = rnd(r);
    p[(l * K) * 2] = a, p[(l * K) * 2 + 1] = 1 - a, p[(l * K + 1) * 2] = b, p[(l * K + 1) * 2 + 1] = 1 - b;
    for (int c = 0; c < 2; c++) geno[c * L + l] = rnd(r) < 0.7 * a + 0.3 * b ? 0 : 1;
  }
  const double alpha = 0.5;
  auto logf = [&](double w) {
    double ll = (alpha - 1) * (log(w) + log(1 - w));
    for (int c = 0; c < 2 * L; c++) {
      int l = c % L, a = geno[c];
      ll += log(w * p[(l * K) * 2 + a] + (1 - w) * p[(l * K + 1) * 2 + a]);
    }
    return ll;
  };
  double want = GridMean(logf, 0.0, 1.0, 100000);
  Cells<int> G(geno.data());
  std::vector<double> draws;
  for (int it = 0; it < 100000; it++) {
    MixRows(s, m, G, alpha, it);
    draws.push_back(q[0]);
  }
  double mean, se;
  MeanAndError(draws, &mean, &se);
  EXPECT_NEAR(mean, want, 4 * se);
  EXPECT_LT(se, 0.002);
}

// The step sizes adapt in the burn-in only: a run of collected sweeps keeps them.
TEST_F(MixFixture, StepSizesAreFixedAfterTheBurnin) {
  const int N = 4, K = 2;
  Make(N, 1, K);
  for (int i = 0; i < N * K; i++) nind[i] = 5 + 7 * (i % 3);
  BURNIN = 100;
  double alpha = 1.0;
  std::vector<double> start = s.mix;
  for (int it = 0; it < 100; it++) alpha = MixAlpha(s, m, alpha, it);
  std::vector<double> tuned = s.mix;
  EXPECT_NE(tuned[0], start[0]);  // the burn-in moved alpha's step size
  for (int it = 100; it < 300; it++) alpha = MixAlpha(s, m, alpha, it);
  EXPECT_EQ(s.mix[0], tuned[0]);
}

// Alpha with the small shares, under the gamma prior of alpha, on individuals without an
// observed copy: every share but a row's largest is free and the likelihood is flat, so that
// with every row drawn afresh from Dirichlet(alpha) before each step the draws of alpha must
// follow its prior. The map's Jacobian and the Dirichlet's constant are all that keep it there.
TEST_F(MixFixture, SharesKeepTheAlphaPriorWithoutData) {
  for (int K : {2, 3, 5}) {
    const int N = 4, L = 2;
    Make(N, L, K);
    missind.assign(N, 2 * L);
    std::vector<int> geno(2 * N * L, MISSING);
    Cells<int> G(geno.data());
    UNIFPRIORALPHA = 0, ALPHAPRIORA = 2.0, ALPHAPRIORB = 0.5;
    double want = GridMean([](double a) { return (ALPHAPRIORA - 1) * log(a) - a / ALPHAPRIORB; }, 0.0, ALPHAMAX);
    RanState r = InitialSource();
    SeedRandom(r, 11);
    std::vector<double> draws;
    double alpha = 1.0;
    BURNIN = 10000;  // the step size grows to the width of the prior, where a fault shows most
    for (int it = 0; it < BURNIN + 200000; it++) {
      std::vector<double> shape(K, alpha);
      for (int i = 0; i < N; i++) RDirichlet(r, shape.data(), K, q.data() + i * K);
      alpha = MixShares(s, m, G, alpha, it);
      if (it >= BURNIN) draws.push_back(alpha);
    }
    double mean, se;
    MeanAndError(draws, &mean, &se);
    EXPECT_NEAR(mean, want, 4 * se) << "K " << K;
    EXPECT_LT(se, 0.02 * want);
    // The second moment of the gamma, k (k + 1) theta^2 (its truncation at ALPHAMAX is below
    // 1e-7): a second step decided against the wrong state shifts it, not the mean.
    std::vector<double> sq;
    for (double x : draws) sq.push_back(x * x);
    MeanAndError(sq, &mean, &se);
    EXPECT_NEAR(mean, ALPHAPRIORA * (ALPHAPRIORA + 1) * ALPHAPRIORB * ALPHAPRIORB, 4 * se) << "K " << K;
  }
  UNIFPRIORALPHA = 1;
}

// Alpha with the small shares beside the rows move, for two clusters: individuals of every
// kind of row (many observed copies, where shares near the largest are kept and the small ones
// free; few; none, whose row is drawn from Dirichlet(alpha) as the update of Q draws it), so
// that the chain's alpha and the depth of the small share must follow the joint posterior of
// alpha and Q given P, computed on a grid of alpha and of each row; also under the power beta.
TEST_F(MixFixture, SharesMatchTheJointPosteriorGivenP) {
  for (double beta : {1.0, 0.37}) {
    const int N = 4, L = 40, K = 2;
    Make(N, L, K);
    s.beta = beta;
    RanState r = InitialSource();
    SeedRandom(r, 7);
    const int observed[N] = {L, L, 6, 0};
    const double share[N] = {0.97, 0.7, 0.5, 0.5};  // of cluster 0 in the genotypes simulated
    std::vector<int> geno(2 * N * L, MISSING);
    for (int l = 0; l < L; l++) {
      double a = l % 2 ? 0.9 : 0.15, b = l % 2 ? 0.2 : 0.75;  // clusters apart at every locus
      p[l * K * 2] = a, p[l * K * 2 + 1] = 1 - a, p[(l * K + 1) * 2] = b, p[(l * K + 1) * 2 + 1] = 1 - b;
    }
    for (int i = 0; i < N; i++) {
      missind[i] = 2 * (L - observed[i]);
      for (int c = 0; c < 2; c++)
        for (int l = 0; l < observed[i]; l++) {
          double f = share[i] * p[l * K * 2] + (1 - share[i]) * p[(l * K + 1) * 2];
          geno[(2 * i + c) * L + l] = rnd(r) < f ? 0 : 1;
        }
    }
    UNIFPRIORALPHA = 0, ALPHAPRIORA = 2.0, ALPHAPRIORB = 0.5;
    // ln likelihood of individual i's copies under the row (w, 1 - w), each frequency p^beta
    std::vector<double> pb(p.size());
    for (size_t j = 0; j < p.size(); j++) pb[j] = pow(p[j], beta);
    auto loglike = [&](int i, double w) {
      double t = 0.0;
      for (int c = 0; c < 2 * L; c++) {
        int g = geno[(2 * i + c / L) * L + c % L];
        if (g != MISSING) t += log(w * pb[(c % L) * K * 2 + g] + (1 - w) * pb[((c % L) * K + 1) * 2 + g]);
      }
      return t;
    };
    // On a grid of alpha: the prior times, for every row, the integral of Beta(w; a, a) times its
    // likelihood, with w = u^(1/a) on each half (the pole of the density at 0 taken out), and the
    // integral of the same times ln min(w, 1 - w).
    const int NA = 400, NU = 1000;
    double z = 0.0, za = 0.0, zlog[N] = {0.0, 0.0, 0.0, 0.0};
    for (int ia = 0; ia < NA; ia++) {
      double a = (ia + 0.5) * ALPHAMAX / NA, top = pow(0.5, a);
      double lw = (ALPHAPRIORA - 1) * log(a) - a / ALPHAPRIORB, rowz[N], rowm[N];
      for (int i = 0; i < N; i++) {
        double s0 = 0.0, s1 = 0.0;
        for (int iu = 0; iu < NU; iu++) {
          double w = pow((iu + 0.5) * top / NU, 1 / a);
          double e = pow(1 - w, a - 1) * (exp(loglike(i, w)) + exp(loglike(i, 1 - w)));
          s0 += e, s1 += e * log(w);
        }
        double lbeta = 2 * lgamma(a) - lgamma(2 * a);
        rowz[i] = log(s0 * top / NU / a) - lbeta, rowm[i] = s1 / s0;
        lw += rowz[i];
      }
      double e = exp(lw);
      z += e, za += e * a;
      for (int i = 0; i < N; i++) zlog[i] += e * rowm[i];
    }
    Cells<int> G(geno.data());
    std::vector<double> alphas;
    std::vector<std::vector<double>> depth(N);
    double alpha = 1.0;
    for (int it = 0; it < 200000; it++) {
      double shape[K] = {alpha, alpha};
      RDirichlet(r, shape, K, q.data() + 3 * K);
      MixRows(s, m, G, alpha, it);
      alphas.push_back(alpha = MixShares(s, m, G, alpha, it));
      for (int i = 0; i < N; i++) depth[i].push_back(log(std::min(q[i * K], q[i * K + 1])));
    }
    double mean, se;
    MeanAndError(alphas, &mean, &se);
    EXPECT_NEAR(mean, za / z, 4 * se) << "beta " << beta;
    EXPECT_LT(se, 0.02 * za / z);
    for (int i = 0; i < N - 1; i++) {  // the last row is the test's own draw, moved by the step
      MeanAndError(depth[i], &mean, &se);
      EXPECT_NEAR(mean, zlog[i] / z, 4 * se) << "beta " << beta << " row " << i;
    }
    }
  UNIFPRIORALPHA = 1;
  s.beta = 1.0;
}
