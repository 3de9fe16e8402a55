// The cross-entropy of held-out genotypes on a fixture of three individuals, computed by hand.
#include <gtest/gtest.h>

#include <cmath>

#include "summary.h"

TEST(CrossEntropy, ThreeIndividualsByHand) {
  // K = 2; Q of individuals 1, 2, 3 (numbered 1 to 3, stored in the order 3, 1, 2).
  std::vector<int> index = {3, 1, 2};
  std::vector<double> q = {0.2, 0.8, 0.9, 0.1, 0.5, 0.5};
  // Locus 1: alleles 101 (0.7, 0.1), 103 (0.3, 0), 105 (0, 0.9), 109 (0, 0); locus 2: 1 (0.6, 0.4), 2 (0.4, 0.6).
  Freqs f;
  f.start = {0, 4, 6};
  f.code = {101, 103, 105, 109, 1, 2};
  f.p = {0.7, 0.1, 0.3, 0, 0, 0.9, 0, 0, 0.6, 0.4, 0.4, 0.6};
  std::vector<HeldCopy> copies = {
      {1, 1, 101}, {1, 1, 103},  // 0.9 * 0.7 + 0.1 * 0.1 = 0.64; 0.9 * 0.3 = 0.27
      {2, 2, 2},   {2, 2, 2},    // 0.5 * 0.4 + 0.5 * 0.6 = 0.5, twice
      {3, 1, 105}, {3, 1, 107},  // 0.8 * 0.9 = 0.72; an allele the run never saw: the floor
      {2, 1, 109}, {2, 1, 103},  // probability 0 in every cluster: the floor; 0.5 * 0.3 = 0.15
  };
  HeldOut h = CrossEntropy(q, 2, index, f, copies);
  double want = -(std::log(0.64) + std::log(0.27) + 2 * std::log(0.5) + std::log(0.72) + 2 * std::log(0.001) +
                  std::log(0.15)) / 8;
  EXPECT_NEAR(h.ce, want, 1e-12);
  EXPECT_EQ(h.copies, 8);
  EXPECT_EQ(h.floored, 2);
  // An individual's share of 0 in the one cluster that has the allele also gives the floor.
  h = CrossEntropy({1, 0, 1, 0, 1, 0}, 2, {1, 2, 3}, f, {{1, 1, 105}});
  EXPECT_EQ(h.floored, 1);
  EXPECT_NEAR(h.ce, -std::log(0.001), 1e-12);
  EXPECT_TRUE(std::isnan(CrossEntropy(q, 2, index, f, {}).ce));  // nothing held out
}

TEST(CrossEntropy, ChosenKAndSpreadOverReplicates) {
  std::vector<::Run> runs(5);
  double ce[] = {0.9, 0.8, 0.6, 0.7, 0.1};
  for (int i = 0; i < 5; i++) runs[i].held.ce = ce[i];
  runs[4].check.left_out = true;  // a run that did not converge counts for nothing
  std::vector<KGroup> ks(2);
  ks[0].k = 2, ks[0].runs = {0, 1};
  ks[1].k = 3, ks[1].runs = {2, 3, 4};
  for (auto& g : ks) CrossEntropyStats(runs, g);
  EXPECT_DOUBLE_EQ(ks[0].ce, 0.85);
  EXPECT_DOUBLE_EQ(ks[1].ce, 0.65);
  EXPECT_NEAR(ks[1].ce_sd, std::sqrt(0.005), 1e-15);
  EXPECT_EQ(BestCrossEntropy(ks), 1);
  ks[1].ce = NA;
  EXPECT_EQ(BestCrossEntropy(ks), 0);
}
