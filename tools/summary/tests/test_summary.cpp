// Tests of quorvel-summary on the hand-made runs in data/runs:
// K1 (2 reps), K2 (rep2 = rep1 with its columns swapped), K3 (rep2 = rep1 with its columns
// cycled, rep3 another mode), K4 in directories without rep numbers (b, the better one, has
// no _q file).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <unistd.h>

#include "summary.h"

namespace fs = std::filesystem;
static const std::string DATA = SUMMARY_DATA;
static const std::string RUNS = DATA + "/runs";

static ::Run Read(const std::string& rel) {
  ::Run r;
  EXPECT_TRUE(ReadResults(RUNS + "/" + rel + "/results_f", r)) << rel;
  if (fs::exists(RUNS + "/" + rel + "/results_q")) {
    EXPECT_TRUE(ReadQFile(RUNS + "/" + rel + "/results_q", r)) << rel;
  }
  return r;
}

static std::vector<::Run> Runs() {
  std::vector<::Run> found = FindRuns(RUNS), skipped;
  std::vector<::Run> runs = SelectRuns(found, skipped);
  NumberReplicates(runs);
  return runs;
}

// Best H' over all column permutations, by brute force.
static double BruteSimilarity(const std::vector<double>& a, const std::vector<double>& b, int n, int k) {
  std::vector<int> p(k);
  for (int c = 0; c < k; c++) p[c] = c;
  double best = -1;
  do best = std::max(best, Similarity(a, Permute(b, n, k, p), n, k));
  while (std::next_permutation(p.begin(), p.end()));
  return best;
}

TEST(Read, SummaryValuesAndSeed) {
  struct Case {
    std::string dir;
    int k;
    std::string seed;
    double lnpd, meanll, varll, alpha;
  } cases[] = {
      {"K1/rep2", 1, "12", -1002.0, -972.0, 60.0, 0.7},
      {"K2/rep1", 2, "1", -800.0, -770.0, 60.0, 0.05},  // RANDOMIZE=0 without SEED: seed 1
      {"K2/rep2", 2, "22", -804.0, -774.0, 60.0, NA},   // no alpha line
      {"K4/b", 4, "NA", -777.0, -747.0, 60.0, 0.05},    // clock seed not listed
  };
  for (auto& c : cases) {
    ::Run r = Read(c.dir);
    EXPECT_EQ(r.k, c.k) << c.dir;
    EXPECT_EQ(r.seed, c.seed) << c.dir;
    EXPECT_DOUBLE_EQ(r.lnpd, c.lnpd) << c.dir;
    EXPECT_DOUBLE_EQ(r.meanll, c.meanll) << c.dir;
    EXPECT_DOUBLE_EQ(r.varll, c.varll) << c.dir;
    if (std::isnan(c.alpha))
      EXPECT_TRUE(std::isnan(r.alpha)) << c.dir;
    else
      EXPECT_DOUBLE_EQ(r.alpha, c.alpha) << c.dir;
  }
}

TEST(Read, IndividualsAndProportions) {
  ::Run r = Read("K3/rep1");  // Q from the _q file
  ASSERT_EQ(r.n, 6);
  EXPECT_EQ(r.label, (std::vector<std::string>{"ind1", "ind2", "ind3", "ind4", "ind5", "ind6"}));
  EXPECT_EQ(r.pop, (std::vector<int>{1, 1, 1, 2, 2, 2}));
  EXPECT_EQ(r.index, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  ASSERT_EQ(r.q.size(), 18u);
  EXPECT_DOUBLE_EQ(r.q[0 * 3 + 2], 0.8);
  EXPECT_DOUBLE_EQ(r.q[5 * 3 + 1], 0.7);

  ::Run b = Read("K4/b");  // no _q file: Q from the results table
  ASSERT_EQ(b.n, 6);
  ASSERT_EQ(b.q.size(), 24u);
  EXPECT_DOUBLE_EQ(b.q[5 * 4 + 2], 0.55);  // ind6, 4th cluster of K4/a reversed

  ::Run bad;  // a _q file whose rows do not match the results table is refused
  ReadResults(RUNS + "/K3/rep1/results_f", bad);
  EXPECT_FALSE(ReadQFile(RUNS + "/K2/rep1/results_q", bad));
}

TEST(Read, FindRunsLayout) {
  std::vector<::Run> found = FindRuns(RUNS), skipped;  // notes/draft_f is not a results file
  std::vector<::Run> runs = SelectRuns(found, skipped);
  NumberReplicates(runs);
  EXPECT_TRUE(skipped.empty());
  ASSERT_EQ(runs.size(), 9u);
  std::vector<std::string> got;
  for (auto& r : runs) got.push_back(std::to_string(r.k) + "." + std::to_string(r.rep) + " " + r.path);
  EXPECT_EQ(got, (std::vector<std::string>{"1.1 K1/rep1/results_f", "1.2 K1/rep2/results_f", "2.1 K2/rep1/results_f",
                                           "2.2 K2/rep2/results_f", "3.1 K3/rep1/results_f", "3.2 K3/rep2/results_f",
                                           "3.3 K3/rep3/results_f", "4.1 K4/a/results_f", "4.2 K4/b/results_f"}));
  EXPECT_FALSE(runs[2].log.empty());
  EXPECT_TRUE(runs[0].log.empty());
  std::vector<KGroup> ks = GroupByK(runs);
  ASSERT_EQ(ks.size(), 4u);
  EXPECT_EQ(ks[2].runs, (std::vector<int>{4, 5, 6}));
}

static std::string Slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Read, DamagedFilesSayWhy) {
  std::string good = Slurp(RUNS + "/K3/rep1/results_f");
  auto before = [&](const std::string& mark, size_t skip = 0) { return good.substr(0, good.find(mark) + skip); };
  auto without = [&](const std::string& from, const std::string& to) {
    return good.substr(0, good.find(from)) + good.substr(good.find(to));
  };
  struct Case {
    std::string text, why;
  } cases[] = {
      {"", "it ends before the run parameters"},
      {before("Input File:"), "it ends before the run parameters"},
      {before(" 2  0.50    -"), "the divergence matrix is cut short"},
      {before("Variance of ln"), "the summary values are cut short"},
      {before("  4     ind4"), "the ancestry table has 3 of 6 individuals"},
      {before("Locus 3\n2 alleles\n", 18), "the allele frequencies stop at locus 3 of 4"},
      {before("Values of parameters"), "it ends before the parameter listing"},
      {before("SEED=31"), "the parameter listing is cut short"},
      {without("Estimated Allele Frequencies", "Values of parameters"), "no allele frequencies"},
      {without("Allele-freq. divergence", "-----------------------------------------\nEstimated"), "no divergence matrix"},
  };
  std::string file = testing::TempDir() + "/cut_" + std::to_string(getpid()) + "_f";
  for (auto& c : cases) {
    std::ofstream(file, std::ios::binary) << c.text;
    ::Run r;
    EXPECT_TRUE(ReadResults(file, r)) << c.why;
    EXPECT_EQ(r.problem, "incomplete results file: " + c.why) << c.text.size() << " bytes";
  }
  // A run of NUMREPS 0 says that it has no estimates in place of them.
  std::ofstream(file, std::ios::binary)
      << without("--------------------------------------------\nProportion", "Values of parameters")
             .insert(good.find("--------------------------------------------\nProportion"),
                     "--------------------------------------------\nNo sweep was collected (NUMREPS = 0): posterior "
                     "means are undefined\nand no ancestry, membership, divergence or frequency estimate is "
                     "reported.\n\n");
  ::Run none;
  ReadResults(file, none);
  EXPECT_EQ(none.problem, "no sweep was collected (NUMREPS = 0), so there is nothing to summarise");
  std::remove(file.c_str());
  for (auto& r : Runs()) EXPECT_EQ(r.problem, "") << r.path;
  ::Run notes;
  EXPECT_FALSE(ReadResults(RUNS + "/notes/draft_f", notes));
}

TEST(Read, MajorityOfIndividualsDecides) {
  // A complete run of other individuals first in path order is left out, not the others.
  auto make = [](const std::string& path, std::vector<std::string> labels, const std::string& problem = "") {
    ::Run r;
    r.path = path, r.k = 1, r.n = (int)labels.size(), r.label = labels, r.problem = problem;
    for (int i = 0; i < r.n; i++) r.index.push_back(i + 1);
    return r;
  };
  std::vector<std::string> six = {"a", "b", "c", "d", "e", "f"};
  std::vector<::Run> found = {make("K1/rep1", {"a", "b", "c", "d", "e"}), make("K1/rep2", six), make("K1/rep3", six),
                              make("K1/rep4", {"a", "b", "c", "d", "e", "x"}), make("K1/rep5", six),
                              make("K1/rep6", six, "incomplete results file: x")};
  std::vector<::Run> skipped, runs = SelectRuns(found, skipped);
  std::vector<std::string> kept, why;
  for (auto& r : runs) kept.push_back(r.path);
  for (auto& r : skipped) why.push_back(r.path + ": " + r.problem);
  EXPECT_EQ(kept, (std::vector<std::string>{"K1/rep2", "K1/rep3", "K1/rep5"}));
  EXPECT_EQ(why, (std::vector<std::string>{"K1/rep1: 5 individuals, not 6 as in most runs (3 of 5)",
                                           "K1/rep4: other individuals (labels or populations) than in most runs (3 of 5)",
                                           "K1/rep6: incomplete results file: x"}));
}

TEST(Read, ReplicateNumbers) {
  // Numbers from rep<R> directories are kept; a repeated one and the missing ones take the
  // free numbers in path order.
  std::vector<::Run> runs(5);
  int k[] = {2, 2, 2, 2, 3}, rep[] = {0, 3, 0, 3, 0};
  for (int i = 0; i < 5; i++) runs[i].k = k[i], runs[i].rep = rep[i], runs[i].path = std::to_string(i);
  NumberReplicates(runs);
  std::vector<std::string> got;
  for (auto& r : runs) got.push_back(r.path + ":" + std::to_string(r.k) + "." + std::to_string(r.rep));
  EXPECT_EQ(got, (std::vector<std::string>{"0:2.1", "2:2.2", "1:2.3", "3:2.4", "4:3.1"}));
}

TEST(Read, TraceByHeaderLabels) {
  ::Run r;
  ReadTrace(RUNS + "/K2/rep1/run.log", r);  // "BURNIN completed" before a line, a second header, table after the end
  EXPECT_EQ(r.sweep, (std::vector<int>{40, 80, 120, 160, 200, 240, 300}));
  EXPECT_EQ(r.trace, (std::vector<double>{-850, -830, -812, -805, -801, -799, -798}));

  struct Case {
    std::string log;
    std::vector<double> want;
  } cases[] = {
      {"\n Rep#:    Corr     Ln Like \n  10:    1.2      -900  \n  20:    1.1      -890  \n", {-900, -890}},
      {"\n Rep#:      D1,2  D1,3  D2,3   Ln Like  Est Ln P(D)\n  10:     0.1 0.2 0.3   -700    -720 \n", {-700}},
      {"\n Rep#:    Alpha    \n  10:    0.5    \n", {}},  // no likelihood column
      {"  10:    0.5     -900  \n", {}},                   // no header
  };
  for (auto& c : cases) {
    std::string file = testing::TempDir() + "/trace_" + std::to_string(getpid()) + ".log";
    std::ofstream(file) << c.log;
    ::Run t;
    ReadTrace(file, t);
    EXPECT_EQ(t.trace, c.want) << c.log;
  }
}

TEST(Align, AssignMatchesBruteForce) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(0, 10);
  for (auto [rows, cols] : std::vector<std::pair<int, int>>{{1, 1}, {2, 2}, {3, 3}, {5, 5}, {6, 6}, {2, 5}, {4, 6}}) {
    for (int trial = 0; trial < 5; trial++) {
      std::vector<double> cost(rows * cols);
      for (double& c : cost) c = u(gen);
      std::vector<int> got = Assign(cost, rows, cols);
      double sum = 0;
      for (int i = 0; i < rows; i++) sum += cost[i * cols + got[i]];
      std::vector<int> p(cols);
      for (int j = 0; j < cols; j++) p[j] = j;
      double best = 1e300;
      do {
        double s = 0;
        for (int i = 0; i < rows; i++) s += cost[i * cols + p[i]];
        best = std::min(best, s);
      } while (std::next_permutation(p.begin(), p.end()));
      std::sort(got.begin(), got.end());
      EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "a column used twice";
      EXPECT_NEAR(sum, best, 1e-9) << rows << "x" << cols;
    }
  }
}

TEST(Align, PermutedCopyAlignsBackExactly) {
  ::Run r = Read("K3/rep1");
  std::vector<int> p = {0, 1, 2};
  do {
    std::vector<double> copy = Permute(r.q, r.n, 3, p);
    std::vector<int> back = BestPerm(r.q, 3, copy, 3, r.n);
    EXPECT_EQ(Permute(copy, r.n, 3, back), r.q);
    EXPECT_EQ(Similarity(r.q, Permute(copy, r.n, 3, back), r.n, 3), 1.0);
  } while (std::next_permutation(p.begin(), p.end()));
}

TEST(Align, ReplicatesAgainstBestReference) {
  std::vector<::Run> runs = Runs();
  std::vector<KGroup> ks = GroupByK(runs);
  KGroup& g = ks[2];  // K3: rep1 -780 (best), rep2 its cycled copy -790, rep3 another mode -785
  AlignReplicates(runs, g, 0.9);
  const ::Run &r1 = runs[4], &r2 = runs[5], &r3 = runs[6];
  EXPECT_EQ(g.ref, 4);
  EXPECT_TRUE(r1.ref);
  EXPECT_EQ(r2.perm, (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(r2.href, 1.0);
  EXPECT_FALSE(r2.other);
  double h13 = BruteSimilarity(r1.q, r3.q, 6, 3);
  EXPECT_LT(h13, 0.9);
  EXPECT_NEAR(r3.href, h13, 1e-12);
  EXPECT_TRUE(r3.other);
  EXPECT_NEAR(g.hmean, (1.0 + h13 + BruteSimilarity(r2.q, r3.q, 6, 3)) / 3, 1e-12);

  MeanQ(runs, g);  // rep3 is left out: the mean is rep1 itself
  EXPECT_EQ(g.inmode, 2);
  for (int x = 0; x < 18; x++) EXPECT_NEAR(g.q[x], r1.q[x], 1e-12);

  AlignReplicates(runs, g, 0.4);  // a lower threshold keeps rep3 in
  EXPECT_FALSE(runs[6].other);
}

TEST(Align, AcrossKKeepsColours) {
  std::vector<::Run> runs = Runs();
  std::vector<KGroup> ks = GroupByK(runs);
  for (auto& g : ks) AlignReplicates(runs, g, 0.9), MeanQ(runs, g);
  std::vector<double> q3 = ks[2].q;
  AlignAcrossK(runs, ks);
  // K2's clusters are pop-1-like then pop-2-like; K3's rep1 has them in columns 3 and 1.
  EXPECT_EQ(runs[4].perm, (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(ks[2].q, Permute(q3, 6, 3, {2, 0, 1}));
  EXPECT_EQ(runs[5].perm, (std::vector<int>{0, 1, 2}));  // rep2 = rep1 with columns cycled
  EXPECT_EQ(runs[2].perm, (std::vector<int>{0, 1}));     // K2, the smallest K with several clusters
}

TEST(Align, EveryModeKeptMajorFirst) {
  // Two solutions of 4 individuals: A (reps 1, 2 = 1 with columns swapped, 5) and B (reps 3
  // and 4); rep 3, of B, has the best ln P(D), so the reference's mode is the smaller one.
  std::vector<double> a = {0.95, 0.05, 0.9, 0.1, 0.05, 0.95, 0.1, 0.9};
  std::vector<double> b = {0.95, 0.05, 0.1, 0.9, 0.9, 0.1, 0.05, 0.95};
  auto noisy = [](std::vector<double> q, double e) {
    for (size_t i = 0; i < q.size(); i += 2) q[i] -= e, q[i + 1] += e;
    return q;
  };
  std::vector<std::vector<double>> qs = {a, Permute(a, 4, 2, {1, 0}), b, Permute(noisy(b, 0.03), 4, 2, {1, 0}), noisy(a, 0.02)};
  double lnpd[] = {-100, -101, -99, -102, -103};
  std::vector<::Run> runs(5);
  KGroup g;
  g.k = 2;
  for (int i = 0; i < 5; i++) {
    runs[i].k = 2, runs[i].n = 4, runs[i].rep = i + 1, runs[i].q = qs[i], runs[i].lnpd = lnpd[i];
    g.runs.push_back(i);
  }
  AlignReplicates(runs, g, 0.9);
  MeanQ(runs, g);
  std::vector<int> modes, other;
  for (auto& r : runs) modes.push_back(r.mode), other.push_back(r.other);
  EXPECT_EQ(modes, (std::vector<int>{1, 1, 2, 2, 1}));
  EXPECT_EQ(other, (std::vector<int>{1, 1, 0, 0, 1}));
  ASSERT_EQ(g.modes.size(), 2u);
  EXPECT_EQ(g.ref, 2);
  EXPECT_EQ(g.refmode, 1);
  EXPECT_EQ(g.inmode, 2);
  EXPECT_EQ(g.q, g.modes[1].q);
  // Members of a mode line up with each other, whatever their own column order.
  EXPECT_EQ(Permute(runs[0].q, 4, 2, runs[0].perm), Permute(runs[1].q, 4, 2, runs[1].perm));
  for (int x = 0; x < 8; x++) {
    EXPECT_NEAR(g.modes[0].q[x], Permute(a, 4, 2, runs[0].perm)[x], 0.01) << x;
    EXPECT_NEAR(g.modes[1].q[x], (b[x] + Permute(runs[3].q, 4, 2, runs[3].perm)[x]) / 2, 1e-12) << x;
  }
}

TEST(Stats, DeltaKByHand) {
  struct Case {
    std::vector<int> k;
    std::vector<double> mean, sd, want;
  } cases[] = {
      // dK(2) = |-780 - 2(-800) + (-1000)| / 4 = 180 / 4; dK(3) = |-775 + 1560 - 800| / 10
      {{1, 2, 3, 4}, {-1000, -800, -780, -775}, {NA, 4, 10, 20}, {NA, 45, 1.5, NA}},
      {{1, 2, 4, 5}, {-1000, -800, -780, -775}, {1, 4, 10, 20}, {NA, NA, NA, NA}},  // K3 missing
      {{1, 2, 3}, {-1000, -800, -780}, {1, 0, 1}, {NA, NA, NA}},                    // SD 0
      {{2, 3, 4}, {-900, -850, -845}, {1, NA, 1}, {NA, NA, NA}},                    // one run at K3
  };
  for (auto& c : cases) {
    std::vector<KGroup> ks(c.k.size());
    for (size_t j = 0; j < ks.size(); j++) ks[j].k = c.k[j], ks[j].mean = c.mean[j], ks[j].sd = c.sd[j];
    DeltaK(ks);
    for (size_t j = 0; j < ks.size(); j++) {
      if (std::isnan(c.want[j]))
        EXPECT_TRUE(std::isnan(ks[j].deltak)) << "K" << c.k[j];
      else
        EXPECT_DOUBLE_EQ(ks[j].deltak, c.want[j]) << "K" << c.k[j];
    }
  }
  EXPECT_DOUBLE_EQ(SD({-800, -804}), std::sqrt(8.0));
  EXPECT_TRUE(std::isnan(SD({-800})));
}

TEST(Stats, PopulationMeans) {
  Inds inds;
  inds.n = 3, inds.pop = {2, 1, 2};
  std::vector<int> pops, sizes;
  std::vector<double> m = PopMeans(inds, {0.2, 0.8, 0.9, 0.1, 0.4, 0.6}, 2, pops, sizes);
  EXPECT_EQ(pops, (std::vector<int>{1, 2}));
  EXPECT_EQ(sizes, (std::vector<int>{1, 2}));
  EXPECT_EQ(m, (std::vector<double>{0.9, 0.1, (0.2 + 0.4) / 2, (0.8 + 0.6) / 2}));
  inds.pop.clear();  // no population column: one row for everyone
  m = PopMeans(inds, {0.2, 0.8, 0.9, 0.1, 0.4, 0.6}, 2, pops, sizes);
  EXPECT_EQ(sizes, (std::vector<int>{3}));
  EXPECT_NEAR(m[0], 0.5, 1e-12);
}

// CIE L*a*b* of an sRGB colour, after the simulation of a colour-vision deficiency
// (Machado, Oliveira and Fernandes 2009, full severity; sim 0 is normal vision).
static std::array<double, 3> Lab(unsigned rgb, int sim) {
  static const double M[4][9] = {{1, 0, 0, 0, 1, 0, 0, 0, 1},
                                 {0.152286, 1.052583, -0.204868, 0.114503, 0.786281, 0.099216, -0.003882, -0.048116, 1.051998},
                                 {0.367322, 0.860646, -0.227968, 0.280085, 0.672501, 0.047413, -0.011820, 0.042940, 0.968881},
                                 {1.255528, -0.076749, -0.178779, -0.078411, 0.930809, 0.147602, 0.004733, 0.691367, 0.303900}};
  double c[3], l[3];
  for (int i = 0; i < 3; i++) {
    double v = (rgb >> (16 - 8 * i) & 0xff) / 255.0;
    c[i] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  }
  for (int i = 0; i < 3; i++) l[i] = std::clamp(M[sim][3 * i] * c[0] + M[sim][3 * i + 1] * c[1] + M[sim][3 * i + 2] * c[2], 0.0, 1.0);
  double x = (0.4124 * l[0] + 0.3576 * l[1] + 0.1805 * l[2]) / 0.95047, y = 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2],
         z = (0.0193 * l[0] + 0.1192 * l[1] + 0.9505 * l[2]) / 1.08883;
  auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116; };
  return {116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}

TEST(Plots, TwentyColoursApartAlsoForColourBlindness) {
  // Every pair of the first 20 cluster colours, and each of them and the white ground, stay
  // well apart (CIE76 distance of 15 or more) in normal vision and for protanopia,
  // deuteranopia and tritanopia.
  std::vector<unsigned> c;
  for (int i = 0; i < 20; i++) c.push_back(ColourOf(i));
  c.push_back(0xffffff);
  for (int sim = 0; sim < 4; sim++)
    for (size_t i = 0; i < c.size(); i++)
      for (size_t j = i + 1; j < c.size(); j++) {
        auto a = Lab(c[i], sim), b = Lab(c[j], sim);
        double d = std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
        EXPECT_GE(d, 15) << std::hex << c[i] << " and " << c[j] << " in vision " << sim;
      }
  EXPECT_NE(ColourOf(20), ColourOf(21));  // past the table the colours still differ
}

// A TSV file as rows of named fields.
static std::vector<std::map<std::string, std::string>> Tsv(const std::string& file) {
  std::ifstream in(file);
  std::string line, f;
  std::vector<std::string> head;
  std::vector<std::map<std::string, std::string>> rows;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::vector<std::string> v;
    while (std::getline(s, f, '\t')) v.push_back(f);
    if (head.empty()) {
      head = v;
      continue;
    }
    EXPECT_EQ(v.size(), head.size()) << file;
    rows.push_back({});
    for (size_t c = 0; c < head.size() && c < v.size(); c++) rows.back()[head[c]] = v[c];
  }
  return rows;
}

static std::vector<std::string> Column(std::vector<std::map<std::string, std::string>>& rows, const std::string& name) {
  std::vector<std::string> v;
  for (auto& row : rows) v.push_back(row[name]);
  return v;
}

class Summary : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    out = testing::TempDir() + "/summary_out_" + std::to_string(getpid());  // ctest runs tests in parallel
    fs::remove_all(out);
    std::string cmd = std::string(SUMMARY_BIN) + " " + RUNS + " -o " + out + " 2>/dev/null";
    status = std::system(cmd.c_str());
  }
  static void TearDownTestSuite() { fs::remove_all(out); }
  void SetUp() override { ASSERT_EQ(status, 0) << "quorvel-summary failed"; }
  static std::string out;
  static int status;
};
std::string Summary::out;
int Summary::status;

TEST_F(Summary, KTable) {
  auto k = Tsv(out + "/k.tsv");
  ASSERT_EQ(k.size(), 4u);
  // ln P(D) of the fixtures: K1 -1000, -1002; K2 -800, -804; K3 -780, -790, -785; K4 -779, -777.
  double sd2 = std::sqrt((4.0 + 4.0) / 1), dk2 = std::fabs(-785 - 2 * -802 + -1001) / sd2;
  EXPECT_EQ(Column(k, "mean_lnpd"), (std::vector<std::string>{"-1001", "-802", "-785", "-778"}));
  EXPECT_NEAR(std::stod(k[1]["sd_lnpd"]), sd2, 1e-8);
  EXPECT_EQ(k[2]["sd_lnpd"], "5");
  auto dk = Column(k, "delta_k");
  EXPECT_NEAR(std::stod(dk[1]), dk2, 1e-8);
  EXPECT_EQ(dk, (std::vector<std::string>{"NA", dk[1], "2", "NA"}));  // dK(3) = |-778 + 1570 - 802| / 5
  EXPECT_EQ(Column(k, "runs"), (std::vector<std::string>{"2", "2", "3", "2"}));
  EXPECT_EQ(Column(k, "runs_in_mode"), (std::vector<std::string>{"2", "2", "2", "2"}));
  EXPECT_EQ(k[1]["mean_h"], "1");
  EXPECT_EQ(Column(k, "reference_rep"), (std::vector<std::string>{"1", "1", "1", "2"}));  // best ln P(D)
  EXPECT_EQ(Column(k, "modes"), (std::vector<std::string>{"1", "1", "2", "1"}));
}

TEST_F(Summary, RunsTable) {
  auto r = Tsv(out + "/runs.tsv");
  ASSERT_EQ(r.size(), 9u);
  auto clusters = Column(r, "clusters");
  EXPECT_EQ(Column(r, "seed"), (std::vector<std::string>{"11", "12", "1", "22", "31", "32", "33", "7", "NA"}));
  EXPECT_EQ(Column(r, "other_mode"), (std::vector<std::string>{"0", "0", "0", "0", "0", "0", "1", "0", "0"}));
  EXPECT_EQ(clusters[3], "2,1");  // the swapped copy
  EXPECT_EQ(clusters[4], "3,1,2");
  EXPECT_EQ(r[3]["mean_alpha"], "NA");
  EXPECT_EQ(r[3]["h_ref"], "1");
  EXPECT_EQ(r[7]["path"], "K4/a/results_f");
  EXPECT_EQ(Column(r, "reference"), (std::vector<std::string>{"1", "0", "1", "0", "1", "0", "0", "0", "1"}));
  EXPECT_EQ(Column(r, "mode"), (std::vector<std::string>{"1", "1", "1", "1", "1", "1", "2", "1", "1"}));
}

TEST_F(Summary, AlignedQTables) {
  auto q2 = Tsv(out + "/q_aligned_K2.tsv");
  ASSERT_EQ(q2.size(), 6u);
  EXPECT_EQ(q2[2]["label"], "ind3");
  EXPECT_EQ(q2[2]["pop"], "1");
  EXPECT_EQ(q2[2]["cluster1"], "0.950000");  // both replicates agree once aligned
  EXPECT_EQ(q2[2]["cluster2"], "0.050000");
  auto q3 = Tsv(out + "/q_aligned_K3.tsv");
  ASSERT_EQ(q3.size(), 6u);
  // K3 rep1's third column (0.8 0.7 0.1 0.1 0.2 0.1) comes first, under K2's first cluster.
  EXPECT_EQ(Column(q3, "cluster1"), (std::vector<std::string>{"0.800000", "0.700000", "0.100000", "0.100000", "0.200000", "0.100000"}));
}

TEST_F(Summary, EveryModeAndReplicate) {
  // K3 rep3 is a mode of its own, with its own table and plot; the reference's mode is the
  // q_aligned table.
  auto m1 = Tsv(out + "/q_aligned_K3_mode1.tsv"), m2 = Tsv(out + "/q_aligned_K3_mode2.tsv");
  auto q3 = Tsv(out + "/q_aligned_K3.tsv"), r3 = Tsv(out + "/q_rep_K3_r3.tsv");
  ASSERT_EQ(m2.size(), 6u);
  EXPECT_EQ(m1, q3);
  EXPECT_EQ(m2, r3);  // a mode of one run is that run
  EXPECT_FALSE(fs::exists(out + "/q_aligned_K3_mode3.tsv"));
  // Every replicate aligned: rep2 is rep1 with its columns cycled, so their aligned Q agree.
  EXPECT_EQ(Tsv(out + "/q_rep_K3_r1.tsv"), Tsv(out + "/q_rep_K3_r2.tsv"));
  EXPECT_EQ(Tsv(out + "/q_rep_K2_r1.tsv")[0]["cluster1"], "0.900000");
  EXPECT_EQ(Tsv(out + "/q_rep_K2_r2.tsv")[0]["cluster1"], "0.900000");
  auto pq = Tsv(out + "/pop_q_K3.tsv");
  ASSERT_EQ(pq.size(), 2u);
  EXPECT_EQ(Column(pq, "individuals"), (std::vector<std::string>{"3", "3"}));
  EXPECT_EQ(pq[0]["cluster1"], "0.533333");  // (0.8 + 0.7 + 0.1) / 3
  EXPECT_EQ(pq[0].count("population"), 0u);  // no names without populations.tsv
}

TEST_F(Summary, PlotsAndReport) {
  for (std::string name : {"barplot_K1", "barplot_K4", "barplot_K3_mode2", "barplot_all", "lnpd", "deltak", "trace_K2"})
    for (std::string ext : {".svg", ".png", ".pdf"}) EXPECT_GT(fs::file_size(out + "/plots/" + name + ext), 200u) << name + ext;
  EXPECT_FALSE(fs::exists(out + "/plots/trace_K1.png"));  // K1 runs have no log
  std::string html = Slurp(out + "/report.html");
  EXPECT_EQ(html.find("http"), std::string::npos);  // nothing to fetch
  for (std::string link : {"src=", "href="}) EXPECT_EQ(html.find(link), std::string::npos) << link;
  size_t svgs = 0;
  for (size_t p = html.find("<svg"); p != std::string::npos; p = html.find("<svg", p + 1)) svgs++;
  EXPECT_EQ(svgs, 9u);  // the plots of the 5 modes, all K, ln P(D), delta K, the one trace
  for (std::string s : {"K = 3, mode 2: 1 of 3 runs", "end of burn-in", "Delta K is highest at <b>K = 2</b>"})
    EXPECT_NE(html.find(s), std::string::npos) << s;
  EXPECT_NE(html.find("<tr class=\"other\"><td>3</td><td>3</td>"), std::string::npos);  // K3 rep3 shaded grey
  EXPECT_NE(html.find("<tr class=\"best\"><td>2</td>"), std::string::npos);            // chosen by delta K
  EXPECT_NE(html.find("<td>-785.0</td>"), std::string::npos);                           // ln P(D) to one decimal
}
