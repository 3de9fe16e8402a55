// Heated chains: the swap statistic and the swap rule on a fixed pair of states, the pairs each
// sweep proposes, and what a swap moves (the states) and leaves (the sources, the step sizes).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "testutil.h"

// One state of a fixture: its arrays as vectors, pointed to by a HeatState.
struct FixState {
  std::vector<double> q, p, corr;
  std::vector<int> nloc, nind;
  HeatState st{};
  void Make(int inds, int loci, int K, double pa, int na, double alpha) {
    q.assign((size_t)inds * K, 1.0 / K);
    p.assign((size_t)loci * K * 2, 0.0);
    corr.assign(loci, 1.0);
    nloc.assign((size_t)loci * K * 2, 0);
    nind.assign((size_t)inds * K, 0);
    for (int loc = 0; loc < loci; loc++)
      for (int k = 0; k < K; k++) {
        p[PPos(loc, k, 0)] = pa, p[PPos(loc, k, 1)] = 1 - pa;
        nloc[PPos(loc, k, 0)] = na, nloc[PPos(loc, k, 1)] = 2 * k + 1;
      }
    st = HeatState{q.data(), p.data(), corr.data(), nullptr, nullptr, alpha, nloc.data(), nind.data(), 1};
  }
  // sum n ln p written out for the layout above
  double Complete(int loci, int K, double pa, int na) const {
    double l = 0.0;
    for (int loc = 0; loc < loci; loc++)
      for (int k = 0; k < K; k++) l += na * log(pa) + (2 * k + 1) * log(1 - pa);
    return l;
  }
};

struct HeatFixture : ::testing::Test {
  Model m = {};
  Chain c = {};
  Sampler s = {};
  Heat h;
  std::vector<FixState> st;
  std::vector<int> alleles;
  const int inds = 4, loci = 3, K = 2;

  // n copies, copy j's frequency of allele 0 pa[j] and its count of allele 0 na[j]; the cold
  // copy's state in the records, the others in their slots with their statistics.
  void Make(const std::vector<double> &pa, const std::vector<int> &na, double step) {
    SetDefaults(inds, loci, K);
    MAXALLELES = 2;
    HEATED = (int)pa.size();
    HEATSTEP = step;
    h.step = step;
    alleles.assign(loci, 2);
    m.LocusAlleles = alleles.data();
    st.resize(pa.size());
    h.n = HEATED;
    h.slot.assign(HEATED, HeatSlot{});
    h.tried.assign(HEATED - 1, 0.0);
    h.taken.assign(HEATED - 1, 0.0);
    for (int j = 0; j < HEATED; j++) {
      st[j].Make(inds, loci, K, pa[j], na[j], 1.0 + j);
      h.slot[j].ran = InitialSource();
      SeedRandom(h.slot[j].ran, 100 + j);
      h.slot[j].like = st[j].Complete(loci, K, pa[j], na[j]);
    }
    s.ran = InitialSource();
    s.heat = &h;
    Place();
  }
  // Every state back where Make put it.
  void Place() {
    for (int j = 1; j < HEATED; j++) h.slot[j].st = st[j].st;
    m.Q = st[0].st.Q, m.P = st[0].st.P, m.CorrFactor = st[0].st.CorrFactor;
    c.CurrentAlpha = st[0].st.alpha;
    s.nloc = st[0].st.nloc, s.nind = st[0].st.nind, s.counted = 1;
  }
  void TearDown() override { s.heat = nullptr; }
};

TEST_F(HeatFixture, CompleteLogLikeIsTheCountsTimesTheLogFrequencies) {
  Make({0.3, 0.6}, {5, 2}, 0.5);
  EXPECT_NEAR(CompleteLogLike(s, m), st[0].Complete(loci, K, 0.3, 5), 1e-12);
  // A frequency of 0 with no copy counted adds nothing (no 0 * -inf).
  st[0].p[PPos(1, 1, 0)] = 0.0, st[0].nloc[PPos(1, 1, 0)] = 0;
  double want = st[0].Complete(loci, K, 0.3, 5) - 5 * log(0.3);
  EXPECT_NEAR(CompleteLogLike(s, m), want, 1e-12);
}

TEST_F(HeatFixture, SwapChanceIsTheMetropolisRule) {
  struct Case {
    double bi, bj, li, lj;
  } cases[] = {{1.0, 0.5, -100.0, -104.0}, {1.0, 0.5, -104.0, -100.0}, {0.8, 0.4, -10.0, -10.0},
               {1.0, 1.0 / 3, -2000.0, -2003.5}, {1.0, 0.5, -INFINITY, -1.0}, {1.0, 0.5, -1.0, -INFINITY}};
  for (const Case &k : cases) {
    double d = (k.bi - k.bj) * (k.lj - k.li), want = d >= 0 ? 1.0 : exp(d);
    EXPECT_DOUBLE_EQ(SwapChance(k.bi, k.bj, k.li, k.lj), want) << k.li << " " << k.lj;
    EXPECT_DOUBLE_EQ(SwapChance(k.bj, k.bi, k.lj, k.li), want);  // the same pair either way
  }
  EXPECT_EQ(SwapChance(1.0, 0.5, NAN, -1.0), 0.0);  // a state without a statistic never moves
}

// The cold copy's state better than the heated one's by a margin: the swap is accepted with
// chance exp(-(1 - beta_1) (L_0 - L_1)), counted over many proposals from the same pair.
TEST_F(HeatFixture, SwapsAreAcceptedAtTheRatesOfTheRule) {
  Make({0.5, 0.4}, {3, 3}, 0.25);
  double l0 = st[0].Complete(loci, K, 0.5, 3), l1 = st[1].Complete(loci, K, 0.4, 3);
  double want = exp(-(1.0 - 1.0 / 1.25) * (l0 - l1));
  BURNIN = 0;  // the step stays as it is
  ASSERT_GT(want, 0.2);
  ASSERT_LT(want, 0.8);
  const int tries = 20000;
  int taken = 0;
  for (int i = 0; i < tries; i++) {
    ProposeSwaps(m, c, s, 2 + i);
    if (m.P == st[1].st.P) {  // swapped: every part of the two states moved
      taken++;
      ASSERT_EQ(h.slot[1].st.P, st[0].st.P);
      ASSERT_EQ(m.Q, st[1].st.Q);
      ASSERT_EQ(s.nloc, st[1].st.nloc);
      ASSERT_EQ(s.nind, st[1].st.nind);
      ASSERT_EQ(c.CurrentAlpha, 2.0);
      ASSERT_EQ(h.slot[1].st.alpha, 1.0);
      ASSERT_EQ(h.slot[1].st.nloc, st[0].st.nloc);
      Place();
    } else {
      ASSERT_EQ(m.P, st[0].st.P);
      ASSERT_EQ(h.slot[1].st.P, st[1].st.P);
    }
  }
  double se = sqrt(want * (1 - want) / tries);
  EXPECT_NEAR((double)taken / tries, want, 4 * se);
  EXPECT_EQ(h.tried[0], tries);
  EXPECT_EQ(h.taken[0], taken);
  EXPECT_NEAR(SwapRate(s), (double)taken / tries, 1e-12);
}

// Sweep n proposes the pairs (j, j + 1) with j of n's parity, all at once; the states move
// with the swaps, the sources stay with their temperatures, the decisions draw from the cold
// copy's source only.
TEST_F(HeatFixture, EvenAndOddPairsInTurn) {
  // Equal states: every swap proposed is accepted.
  Make({0.5, 0.5, 0.5, 0.5}, {3, 3, 3, 3}, 1.0);
  RanState src1 = h.slot[1].ran, src3 = h.slot[3].ran, cold = s.ran;
  double *p1 = h.slot[1].st.P, *p2 = h.slot[2].st.P, *p3 = h.slot[3].st.P, *p0 = m.P;
  ProposeSwaps(m, c, s, 2);  // pairs (0, 1) and (2, 3)
  EXPECT_EQ(h.tried, (std::vector<double>{1, 0, 1}));
  EXPECT_EQ(h.taken, (std::vector<double>{1, 0, 1}));
  EXPECT_EQ(m.P, p1);
  EXPECT_EQ(h.slot[1].st.P, p0);
  EXPECT_EQ(h.slot[2].st.P, p3);
  EXPECT_EQ(h.slot[3].st.P, p2);
  ProposeSwaps(m, c, s, 3);  // pair (1, 2)
  EXPECT_EQ(h.tried, (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(h.slot[1].st.P, p3);
  EXPECT_EQ(h.slot[2].st.P, p0);
  EXPECT_EQ(DrawsBetween(h.slot[1].ran, src1, 0), 0);
  EXPECT_EQ(DrawsBetween(h.slot[3].ran, src3, 0), 0);
  EXPECT_GT(DrawsBetween(cold, s.ran, 100), 0);  // three decisions from the cold source
  EXPECT_DOUBLE_EQ(SwapRate(s), 1.0);
}

TEST_F(HeatFixture, TwoCopiesSwapEverySweep) {
  Make({0.5, 0.5}, {3, 3}, 0.5);
  ProposeSwaps(m, c, s, 2);
  ProposeSwaps(m, c, s, 3);
  EXPECT_EQ(h.tried[0], 2);
}

TEST(Heat, Temperatures) {
  EXPECT_DOUBLE_EQ(HeatOf(0.25, 0), 1.0);
  EXPECT_DOUBLE_EQ(HeatOf(0.25, 1), 0.8);
  EXPECT_DOUBLE_EQ(HeatOf(0.25, 4), 0.5);
}

// With HEATSTEP 0 the step moves in the burn-in, once a batch of swaps is complete, up when more
// than the target were accepted and down when fewer, by shrinking factors; then it stays.
TEST(Heat, StepAdaptsInTheBurnInOnly) {
  SetDefaults(4, 3, 2);
  BURNIN = 100;
  HEATSTEP = 0.0;
  Heat h;
  h.step = 0.01;
  AdaptStep(h, 30, 30, 10);
  EXPECT_EQ(h.step, 0.01);  // the batch is not complete
  AdaptStep(h, 30, 30, 11);
  EXPECT_GT(h.step, 0.01);
  double up = h.step;
  EXPECT_NEAR(up, 0.01 * exp(0.5), 1e-15);
  AdaptStep(h, 60, 0, 12);
  EXPECT_NEAR(h.step, 0.01, 1e-15);  // the same factor down while the batches are few
  for (int b = 3; b <= 16; b++) AdaptStep(h, 50, b % 2 ? 50 : 0, 12);
  double before = h.step;
  AdaptStep(h, 50, 50, 12);  // batch 17: a factor of exp(2 / sqrt(17))
  EXPECT_NEAR(h.step / before, exp(2.0 / sqrt(17.0)), 1e-12);
  double held = h.step;
  AdaptStep(h, 60, 0, 101);  // a collected sweep
  EXPECT_EQ(h.step, held);
  HEATSTEP = 0.02;  // a step given is never moved
  AdaptStep(h, 60, 0, 13);
  EXPECT_EQ(h.step, held);
}

// The renaming of a state that comes into the cold copy: the assignment of largest sum, exact
// where the greedy choice fails, a permutation recovered, and the greedy rule beyond 16 clusters.
TEST(Heat, BestAssignment) {
  std::vector<int> best;
  // Greedy takes S[0][0] = 10 and is left with 0 + 1; the best is 9 + 9 + 1.
  BestAssignment({10, 9, 0, 9, 0, 0, 0, 0, 1}, 3, best);
  EXPECT_EQ(best, (std::vector<int>{1, 0, 2}));
  const int sigma[5] = {3, 0, 4, 1, 2};
  std::vector<double> S(25, 0.1);
  for (int k = 0; k < 5; k++) S[k * 5 + sigma[k]] = 2.0 + k;
  BestAssignment(S, 5, best);
  EXPECT_EQ(best, (std::vector<int>{3, 0, 4, 1, 2}));
  std::vector<double> big(20 * 20, 0.0);
  for (int k = 0; k < 20; k++) big[k * 20 + (k + 7) % 20] = 1.0 + k;
  BestAssignment(big, 20, best);
  for (int k = 0; k < 20; k++) EXPECT_EQ(best[k], (k + 7) % 20);
}

// A collected state of the cold copy under other cluster names than the running sums': every
// array by cluster is renamed (Q, P, the copies by origin); with prior populations none is.
TEST_F(HeatFixture, CollectedStatesTakeTheNamesOfTheSums) {
  Make({0.3, 0.3}, {5, 5}, 0.5);
  BURNIN = 10;
  std::vector<double> sumq((size_t)inds * K);
  for (int ind = 0; ind < inds; ind++) {
    st[0].q[QPos(ind, 0)] = 0.9, st[0].q[QPos(ind, 1)] = 0.1;  // the state: cluster 0 large
    sumq[QPos(ind, 0)] = 1.0, sumq[QPos(ind, 1)] = 8.0;        // the sums: cluster 1 large
    st[0].nind[QPos(ind, 0)] = 7, st[0].nind[QPos(ind, 1)] = 2;
  }
  m.SumQ = sumq.data();
  std::vector<double> p0 = st[0].p;
  std::vector<int> n0 = st[0].nloc;
  NameForSums(m, s, BURNIN);  // a sweep of the burn-in: nothing renamed
  EXPECT_EQ(st[0].q[QPos(0, 0)], 0.9);
  NameForSums(m, s, BURNIN + 1);
  for (int ind = 0; ind < inds; ind++) {
    EXPECT_EQ(st[0].q[QPos(ind, 0)], 0.1);
    EXPECT_EQ(st[0].q[QPos(ind, 1)], 0.9);
    EXPECT_EQ(st[0].nind[QPos(ind, 0)], 2);
  }
  for (int loc = 0; loc < loci; loc++)
    for (int a = 0; a < 2; a++) {
      EXPECT_EQ(st[0].p[PPos(loc, 0, a)], p0[PPos(loc, 1, a)]);
      EXPECT_EQ(st[0].nloc[PPos(loc, 0, a)], n0[PPos(loc, 1, a)]);
      EXPECT_EQ(st[0].nloc[PPos(loc, 1, a)], n0[PPos(loc, 0, a)]);
    }
  USEPOPINFO = 1;  // the names are the populations': kept
  for (int ind = 0; ind < inds; ind++) st[0].q[QPos(ind, 0)] = 0.9, st[0].q[QPos(ind, 1)] = 0.1;
  NameForSums(m, s, BURNIN + 1);
  EXPECT_EQ(st[0].q[QPos(0, 0)], 0.9);
  EXPECT_EQ(st[0].nind[QPos(0, 0)], 2);
}
