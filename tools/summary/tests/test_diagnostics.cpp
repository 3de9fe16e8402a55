// The convergence diagnostics: R-hat, bulk and tail ESS against the values of R's posterior
// package (1.4.0) on the draws of data/draws.tsv, against the known ESS of AR(1) series, and
// the judgement of runs and of replicates built on them.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "summary.h"

static const std::string DATA = SUMMARY_DATA;

// Each series of draws.tsv as its chains.
static std::map<std::string, Chains> Draws() {
  std::ifstream in(DATA + "/draws.tsv");
  std::string line, name;
  std::map<std::string, Chains> all;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream s(line);
    size_t chain;
    double x;
    s >> name >> chain >> x;
    Chains& c = all[name];
    if (c.size() < chain) c.resize(chain);
    c[chain - 1].push_back(x);
  }
  return all;
}

static void ExpectRelative(double got, double want, const std::string& what) {
  EXPECT_LE(std::fabs(got - want), 1e-6 * std::fabs(want)) << what << ": " << got << " against " << want;
}

TEST(Diagnostics, AgreeWithPosterior) {
  // rhat(), ess_bulk() and ess_tail() of posterior 1.4.0 on each series as a matrix with one
  // column per chain (make_reference.R prints them).
  struct Case {
    const char* series;
    double rhat, bulk, tail;
  } cases[] = {
      {"ar1", 1.007190496452913, 54.145904997020324, 111.51553080062749},      // one AR(1) chain, rho 0.7
      {"odd", 1.0355544561057251, 137.49509709876557, 73.028885995027778},     // 101 draws: the middle one left out
      {"ties", 1.0002411922171681, 9.1325329372255819, 12.428015155950961},    // a sticky chain with repeated values
      {"trend", 1.5646156488561775, 1.8138484635238619, 15.618122701651281},   // a rising chain
      {"levels", 1.3648936327632328, 4.9353348222067597, 122.04245513327658},  // two chains at different levels
      {"four", 1.0168573283950419, 314.93868736383507, 343.55103831588821},    // four chains
      {"short", 2.0194426890617572, 3, 3},                                      // 7 draws: the bound 1/log10 caps ESS
      {"anti", 0.99249552559218779, 200, 35.778250878615836},                   // negative autocorrelation
      {"lnlike", 1.0045940063854364, 92.495475039941809, 155.25597324760503},   // values like a ln likelihood
  };
  auto draws = Draws();
  ASSERT_EQ(draws.size(), sizeof cases / sizeof cases[0]);
  for (auto& c : cases) {
    const Chains& x = draws.at(c.series);
    ExpectRelative(Rhat(x), c.rhat, std::string(c.series) + " rhat");
    ExpectRelative(EssBulk(x), c.bulk, std::string(c.series) + " ess_bulk");
    ExpectRelative(EssTail(x), c.tail, std::string(c.series) + " ess_tail");
  }
}

TEST(Diagnostics, NormalQuantilesAsR) {
  // R's qnorm() at both tails, the joins of the three ranges and the centre.
  double cases[][2] = {{1e-300, -37.047096299361201}, {1e-20, -9.2623400897984052},
                       {1e-10, -6.3613409024040557},  {1e-07, -5.1993375821928174},
                       {0.0001, -3.71901648545568},   {0.01, -2.3263478740408408},
                       {0.074, -1.4466320671589785},  {0.075, -1.4395314709384557},
                       {0.0751, -1.4388253927525398}, {0.3, -0.52440051270804067},
                       {0.5, 0},                      {0.49999999999900002, -2.5065728237018611e-12},
                       {0.7, 0.52440051270804067},    {0.925, 1.4395314709384559},
                       {0.999, 3.0902323061678132},   {0.99999999989999999, 6.3613408896974208}};
  for (auto& c : cases) EXPECT_NEAR(QNorm(c[0]), c[1], 1e-15 * std::fabs(c[1]) + 1e-300) << c[0];
}

// A stationary Gaussian AR(1) series; its ESS for the mean is n (1 - rho) / (1 + rho).
static std::vector<double> AR1(size_t n, double rho, unsigned seed, double level = 0) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> e;
  double v = e(gen) / std::sqrt(1 - rho * rho);
  std::vector<double> x;
  for (size_t i = 0; i < n; i++) x.push_back(level + (v = rho * v + e(gen)));
  return x;
}

TEST(Diagnostics, KnownEssOfAR1) {
  for (double rho : {0.0, 0.5, 0.9}) {
    Chains x = {AR1(50000, rho, 7)};
    double want = 50000 * (1 - rho) / (1 + rho);
    EXPECT_NEAR(EssBulk(x), want, 0.1 * want) << "rho " << rho;
    EXPECT_LT(Rhat(x), 1.01) << "rho " << rho;
    // The indicator of a tail quantile is less autocorrelated than the draws themselves.
    EXPECT_GT(EssTail(x), 0.9 * want) << "rho " << rho;
    EXPECT_LT(EssTail(x), 1.1 * 50000) << "rho " << rho;
  }
  Chains four;  // four chains of one AR(1): the pooled ESS adds up
  for (unsigned s = 1; s <= 4; s++) four.push_back(AR1(5000, 0.5, s));
  EXPECT_NEAR(EssBulk(four), 20000 / 3.0, 0.1 * 20000 / 3.0);
}

TEST(Diagnostics, NoValueForDegenerateDraws) {
  std::vector<Chains> cases = {
      {std::vector<double>(50, -812.5)},        // constant
      {{1, 2, 3, 4, 5}},                        // split halves of 2 draws: no ESS (R-hat has one)
      {std::vector<double>(20, 1), std::vector<double>(20, 1)},
  };
  for (size_t j = 0; j < cases.size(); j++) {
    EXPECT_TRUE(std::isnan(EssBulk(cases[j]))) << j;
    EXPECT_TRUE(std::isnan(EssTail(cases[j]))) << j;
    if (j != 1) {
      EXPECT_TRUE(std::isnan(Rhat(cases[j]))) << j;
    }
  }
  EXPECT_FALSE(std::isnan(Rhat(cases[1])));
}

// A run with a trace of the given collected ln likelihoods.
static ::Run Traced(const std::vector<double>& ll, int k = 2, int rep = 1) {
  ::Run r;
  r.k = k, r.rep = rep, r.path = "K" + std::to_string(k) + "/rep" + std::to_string(rep) + "/results_f";
  r.check.traced = true;
  r.check.ll = ll;
  r.check.alpha = {AR1(ll.size(), 0.3, 99 + rep, 1.0)};
  return r;
}

TEST(Diagnostics, RunsJudgedOnTheirLnLikelihood) {
  std::vector<double> trend = AR1(2000, 0.5, 3, -1000);
  for (size_t i = 0; i < trend.size(); i++) trend[i] += 0.004 * i;  // 8 units over the run, against a spread of 2
  struct Case {
    std::vector<double> ll;
    Limits lim;
    int converged;
    std::string reason;
  } cases[] = {
      {AR1(2000, 0.5, 1, -1000), {}, 1, ""},
      {trend, {}, 0, "bulk ESS of lnlike "},
      {AR1(200, 0.95, 3, -1000), {}, 0, "bulk ESS of lnlike 10 below 100"},
      {AR1(200, 0.95, 3, -1000), {1.01, 9, false}, 1, ""},  // a looser limit passes it
      {AR1(200, 0.95, 3, -1000), {1.5, 11, false}, 0, "bulk ESS of lnlike 10 below 11"},
      {AR1(200, 0.3, 3, -1000), {1.2, 100, false}, 1, ""},  // R-hat of its pieces is below --max-rhat
      {std::vector<double>(300, -900), {}, 0, "the ln likelihood never changed"},
      {{-900, -901, -899, -902, -898}, {}, 0, "5 collected sweeps are too few to judge"},
      {AR1(15, 0.1, 3, -1000), {}, 0, "15 collected sweeps are too few to judge"},  // pieces of 3
  };
  for (auto& c : cases) {
    ::Run r = Traced(c.ll);
    CheckRun(r, c.lim);
    EXPECT_EQ(r.check.converged, c.converged) << c.reason << ": " << r.check.reason;
    if (c.reason.empty())
      EXPECT_EQ(r.check.reason, "");
    else
      EXPECT_NE(r.check.reason.find(c.reason), std::string::npos) << r.check.reason;
    EXPECT_EQ(LeftOut(r), c.converged == 0);
    Limits keep = c.lim;
    keep.keep = true;
    CheckRun(r, keep);
    EXPECT_FALSE(LeftOut(r));
  }
  ::Run none;  // no trace: not judged, not left out
  CheckRun(none, Limits());
  EXPECT_EQ(none.check.converged, -1);
  EXPECT_FALSE(LeftOut(none));
}

// A run of stationary AR(1) variables: lnlike, alpha, F1 and F2, each of its own seed.
static ::Run Stationary(size_t n, double rho, unsigned seed) {
  ::Run r = Traced(AR1(n, rho, seed, -1000));
  r.check.alpha = {AR1(n, rho, seed + 1000003, 1.0)};
  r.check.alpha_name = {"alpha"};
  r.check.other = {AR1(n, rho, seed + 2000003, 0.1), AR1(n, rho, seed + 3000017, 0.2)};
  r.check.other_name = {"F1", "F2"};
  return r;
}

TEST(Diagnostics, StationaryRunsRarelyFlagged) {
  // 150 runs of four variables in each of four sizes users run; the ESS of every variable is
  // 160 to 1,700. R-hat of the pieces is allowed FALSE_FLAG (1 %) by design, the ESS floor
  // adds the runs whose estimate falls below 100; bench/verdict.py measures the same on
  // longer runs and on quorvel's chains.
  struct Cell {
    size_t n;
    double rho;
    int most;  // flagged runs allowed of 150
  } cells[] = {{300, 0.3, 24}, {1000, 0.7, 16}, {2000, 0.8, 7}, {5000, 0.5, 2}};
  int trend = 0, runs = 0;
  for (auto& cell : cells) {
    int flagged = 0;
    for (unsigned s = 0; s < 150; s++) {
      ::Run r = Stationary(cell.n, cell.rho, 100 * s + 7);
      CheckRun(r, Limits());
      ASSERT_EQ(r.check.vars.size(), 4u);
      flagged += r.check.converged == 0;
      trend += r.check.reason.find("R-hat") != std::string::npos;
      runs++;
    }
    EXPECT_LE(flagged, cell.most) << cell.n << " draws, rho " << cell.rho;
  }
  EXPECT_LE(trend, runs / 50) << "runs flagged by R-hat: " << trend << " of " << runs;  // at most 2 %
}

TEST(Diagnostics, TrendsFlaggedAndNamed) {
  // A drifting ln likelihood, a falling alpha (the slow, steady fall of a chain that has not
  // settled) and a step in one F: each flagged, the reason naming the variable at fault.
  struct Case {
    const char* what;
    int var;       // 0 lnlike, 1 alpha, 2 F1, 3 F2
    double slope;  // total change over the run in stationary SDs, linear
    double step;   // a jump half way, in SDs
    const char* named;
  } cases[] = {
      {"lnlike drifts", 0, 3, 0, "of lnlike "},
      {"alpha falls", 1, -4, 0, "of alpha "},
      {"F2 jumps", 3, 0, 2, "of F2 "},
  };
  for (auto& c : cases) {
    int flagged = 0;
    for (unsigned s = 0; s < 20; s++) {
      ::Run r = Stationary(2000, 0.8, 31 * s + 5);
      std::vector<double>& x = c.var == 0 ? r.check.ll : c.var == 1 ? r.check.alpha[0] : r.check.other[c.var - 2];
      double sd = 1 / std::sqrt(1 - 0.8 * 0.8);
      for (size_t i = 0; i < x.size(); i++) x[i] += sd * (c.slope * i / x.size() + (i >= x.size() / 2 ? c.step : 0));
      CheckRun(r, Limits());
      flagged += r.check.converged == 0;
      EXPECT_NE(r.check.reason.find(c.named), std::string::npos) << c.what << ": " << r.check.reason;
    }
    EXPECT_EQ(flagged, 20) << c.what;
  }
}

TEST(Diagnostics, ReasonNamesTheWorstWithItsDigits) {
  // A small step in the last quarter of lnlike: R-hat of the pieces beyond --max-rhat, where
  // the ESS is high enough to tell; the figure with the digits that set it apart.
  ::Run r = Stationary(4000, 0.0, 11);
  for (size_t i = 3000; i < 4000; i++) r.check.ll[i] += 0.3;
  CheckRun(r, Limits());
  ASSERT_EQ(r.check.converged, 0);
  EXPECT_EQ(r.check.reason.rfind("split R-hat of lnlike 1.01", 0), 0u) << r.check.reason;
  EXPECT_EQ(r.check.reason.find("1.010 above 1.01"), std::string::npos) << r.check.reason;
  // Larger steps in two variables leave few effective draws: the smallest bulk ESS is named,
  // the other variable after it.
  ::Run few = Stationary(4000, 0.0, 13);
  for (size_t i = 3000; i < 4000; i++) few.check.other[0][i] += 1.0, few.check.ll[i] += 0.8;
  CheckRun(few, Limits());
  EXPECT_NE(few.check.reason.find("bulk ESS of F1 "), std::string::npos) << few.check.reason;
  EXPECT_NE(few.check.reason.find(" below 100 (also lnlike)"), std::string::npos) << few.check.reason;
  EXPECT_EQ(Apart(1.0104, 1.01, 3), "1.0104");
  EXPECT_EQ(Apart(1.01, 1.0104, 3), "1.0100");
  EXPECT_EQ(Apart(1.0441, 1.019, 3), "1.044");
  EXPECT_EQ(Apart(99.6, 100, 0), "99.6");
  EXPECT_EQ(Apart(2, 100, 0), "2");
  // A variable that never changed (alpha held fixed) is not judged; a run of lnlike alone is.
  ::Run fixed = Stationary(1000, 0.3, 5);
  fixed.check.alpha[0].assign(1000, 1.0);
  CheckRun(fixed, Limits());
  EXPECT_EQ(fixed.check.vars.size(), 3u);
  EXPECT_EQ(fixed.check.converged, 1) << fixed.check.reason;
}

TEST(Diagnostics, LimitGrowsWithTheMonteCarloError) {
  // The limit of R-hat of four pieces at a given ESS: near 1 for a long, well mixed chain,
  // far above 1.01 for a short one; the quantile of chi-square(3) is R's qchisq().
  EXPECT_NEAR(QChisq3Upper(0.05), 7.814727903251178, 1e-9);
  EXPECT_NEAR(QChisq3Upper(0.01), 11.34486673014437, 1e-9);
  EXPECT_NEAR(QChisq3Upper(0.001), 16.26623619623813, 1e-9);
  PieceStat small, large;
  small.rhat = large.rhat = 1;
  small.len = 250, small.ess = 150;
  large.len = 25000, large.ess = 20000;
  EXPECT_GT(PieceLimit(small, 8), 1.05);
  EXPECT_LT(PieceLimit(large, 8), 1.001);
}

TEST(Diagnostics, ReplicatesAtDifferentLevelsDisagree) {
  // Three runs of one K, each stationary on its own; rep 3 sits higher. They converge one by
  // one, but across them R-hat is high; within the mode of reps 1 and 2 it is not.
  std::vector<::Run> runs = {Traced(AR1(1000, 0.3, 1, -1000), 2, 1), Traced(AR1(1200, 0.3, 2, -1000), 2, 2),
                           Traced(AR1(1000, 0.3, 3, -995), 2, 3)};
  for (auto& r : runs) CheckRun(r, Limits());
  for (auto& r : runs) EXPECT_EQ(r.check.converged, 1) << r.rep;
  KGroup g;
  g.k = 2, g.runs = {0, 1, 2};
  g.modes.resize(2);
  g.modes[0].runs = {0, 1}, g.modes[1].runs = {2};
  CompareReplicates(runs, g);
  EXPECT_GT(g.rhat_ll, 1.5);
  EXPECT_LT(g.mode_rhat_ll[0], 1.01);
  EXPECT_TRUE(std::isnan(g.mode_rhat_ll[1]));  // one run
  EXPECT_LT(g.rhat_alpha, 1.01);
  EXPECT_EQ(g.converged, 3);
  // Across replicates the chains are cut to the shortest: rep 2's extra sweeps do not count.
  runs[1].check.ll.resize(1000);
  runs[1].check.alpha[0].resize(1000);
  double cut = g.rhat_ll;
  CompareReplicates(runs, g);
  EXPECT_EQ(g.rhat_ll, cut);
  // A run left out is not used across replicates.
  runs[2].check.left_out = true;
  CompareReplicates(runs, g);
  EXPECT_LT(g.rhat_ll, 1.01);
}

TEST(Diagnostics, ReplicatesThatDisagreeShownWithTheirDigits) {
  // An R-hat across replicates just above the limit reads as above it, not as "1.010 above 1.01".
  std::vector<::Run> runs = {Traced(AR1(1000, 0.3, 1, -1000), 2, 1), Traced(AR1(1000, 0.3, 2, -1000), 2, 2)};
  for (auto& r : runs) CheckRun(r, Limits());
  KGroup g;
  g.k = 2, g.runs = {0, 1};
  g.modes.resize(1);
  g.modes[0].runs = {0, 1};
  CompareReplicates(runs, g);
  g.rhat_ll = 1.01041;
  std::string html = ConvergenceSection(runs, {g}, Plots(), Limits());
  EXPECT_NE(html.find("across them R-hat 1.0104, above 1.01: the replicates do not agree"), std::string::npos) << html;
}
