// The F values of drift-model runs: read from the summary lines, tabulated in aligned order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "scratch.h"
#include "summary.h"

namespace fs = std::filesystem;

namespace {

// The summary values as quorvel writes them, with the drift lines of k clusters or of one F.
static std::string Results(const std::vector<double>& f, bool one) {
  std::string t = "Mean value of ln likelihood = -770.0\nMean value of alpha         = 0.0500\n";
  if (f.empty()) return t + "Allele frequencies uncorrelated\n";
  t += "Allele frequencies drifted from ancestral frequencies\n";
  char b[80];
  for (size_t c = 0; c < (one ? 1 : f.size()); c++) {
    if (one) std::snprintf(b, sizeof b, "Mean value of F, all clusters = %1.4f\n", f[c]);
    else std::snprintf(b, sizeof b, "Mean value of F, cluster %-2d = %1.4f\n", (int)c + 1, f[c]);
    t += b;
  }
  return t + "\nInferred ancestry of individuals:\n";
}

}  // namespace

TEST(Drift, ReadsEveryClusterOrTheOneF) {
  Scratch s;
  struct { std::string text; int k; std::vector<double> want; } cases[] = {
      {Results({0.0289, 0.0129, 0.008}, false), 3, {0.0289, 0.0129, 0.008}},
      {Results({0.106}, true), 4, {0.106, 0.106, 0.106, 0.106}},
      {Results({}, false), 2, {}},  // no drift model
      {Results({0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.11, 0.12}, false), 11,
       {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.11, 0.12}},  // two-digit cluster numbers
  };
  int n = 0;
  for (auto& c : cases) {
    std::string f = s.Write("r" + std::to_string(n++) + "_f", c.text);
    EXPECT_EQ(ReadDrift(s.dir + "/" + f, c.k), c.want) << c.text;
  }
}

// Rows by run; the F of shown cluster c is that of the run's own cluster perm[c]; NA beyond a
// run's K and for runs without the drift model, which have no row.
TEST(Drift, TableFollowsTheAlignment) {
  Scratch s;
  std::vector<::Run> runs(4);
  runs[0].path = s.Write("K2/rep1/results_f", Results({0.02, 0.08}, false));
  runs[0].k = 2, runs[0].rep = 1, runs[0].perm = {1, 0};
  runs[1].path = s.Write("K2/rep2/results_f", Results({}, false));
  runs[1].k = 2, runs[1].rep = 2, runs[1].perm = {0, 1};
  runs[2].path = s.Write("K3/rep1/results_f", Results({0.05}, true));
  runs[2].k = 3, runs[2].rep = 1, runs[2].perm = {2, 0, 1};
  runs[3].path = s.Write("K3/rep2/results_f", Results({0.01, 0.02, 0.06}, false));
  runs[3].k = 3, runs[3].rep = 2;  // not aligned: its own order
  ASSERT_TRUE(WriteDriftTable(s.dir, runs, s.dir + "/drift.tsv"));
  EXPECT_EQ(s.Read("drift.tsv"),
            "K\trep\tmean_F\tF1\tF2\tF3\n"
            "2\t1\t0.0500\t0.0800\t0.0200\tNA\n"
            "3\t1\t0.0500\t0.0500\t0.0500\t0.0500\n"
            "3\t2\t0.0300\t0.0100\t0.0200\t0.0600\n");

  std::vector<::Run> plain(runs.begin() + 1, runs.begin() + 2);
  EXPECT_FALSE(WriteDriftTable(s.dir, plain, s.dir + "/none.tsv"));
  EXPECT_FALSE(fs::exists(s.dir + "/none.tsv"));
}

// The summary of runs without the drift model writes no drift table.
TEST(Drift, NoTableForRunsWithoutTheModel) {
  Scratch s;
  std::string cmd = std::string(SUMMARY_BIN) + " " + SUMMARY_DATA + "/runs -o " + s.dir + "/out 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_TRUE(fs::exists(s.dir + "/out/runs.tsv"));
  EXPECT_FALSE(fs::exists(s.dir + "/out/drift.tsv"));
}
