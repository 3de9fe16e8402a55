// Which runs a summary takes: finite values only, the data of most runs, one model setting
// (or one group per setting), and replicate numbers that say how they came about.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "summary.h"

namespace fs = std::filesystem;
static const std::string RUNS = std::string(SUMMARY_DATA) + "/runs";

static std::string Slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

static std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? s : s.replace(at, from.size(), to);
}

// A copy of the hand-made runs folder, removed at the end of the test.
struct Copy {
  std::string dir = testing::TempDir() + "/summary_select_" + std::to_string(getpid()) + "_" +
                    testing::UnitTest::GetInstance()->current_test_info()->name();
  Copy() {
    fs::remove_all(dir);
    fs::copy(RUNS, dir, fs::copy_options::recursive);
  }
  ~Copy() { fs::remove_all(dir); }
  void Edit(const std::string& file, const std::string& from, const std::string& to) const {
    std::string text = Replace(Slurp(dir + "/" + file), from, to);
    std::ofstream(dir + "/" + file, std::ios::binary) << text;
  }
  std::vector<::Run> Skipped() const {
    std::vector<::Run> found = FindRuns(dir), skipped;
    SelectRuns(found, skipped);
    return skipped;
  }
};

static std::string Reasons(const std::vector<::Run>& runs) {
  std::string s;
  for (auto& r : runs) s += r.path + ": " + r.problem + "\n";
  return s;
}

TEST(Select, NonFiniteValuesSkipped) {
  struct Case {
    std::string file, from, to, why;
  } cases[] = {
      {"K3/rep1/results_f", "= -780.0", "= nan", "Estimated Ln Prob of Data = nan"},
      {"K3/rep1/results_f", "= -780.0", "= 1e999", "Estimated Ln Prob of Data = 1e999"},
      {"K3/rep1/results_f", "= -780.0", "= -inf", "Estimated Ln Prob of Data = -inf"},
      {"K2/rep1/results_f", "Variance of ln likelihood   = 60.0", "Variance of ln likelihood   = inf",
       "Variance of ln likelihood = inf"},
      {"K2/rep2/results_q", "0.1000", "nan", "ancestry proportion nan of individual 1, cluster 1"},
  };
  for (auto& c : cases) {
    Copy runs;
    runs.Edit(c.file, c.from, c.to);
    std::string dir = c.file.substr(0, c.file.rfind('/'));
    EXPECT_EQ(Reasons(runs.Skipped()), dir + "/results_f: non-finite value: " + c.why + "\n") << c.to;
  }
}

TEST(Select, OtherDataOfTheSameSizesSkipped) {
  // K1/rep2 made into a run of other data of 6 individuals and 4 loci, each way apart.
  struct Case {
    std::string from, to, why;
  } cases[] = {
      {"  3     ind3", "  3     xyz3", "other individuals (labels or populations) than in most runs (8 of 9)"},
      {"Locus 2\n2 alleles\n0.0% missing data\n   1 ", "Locus 2\n2 alleles\n0.0% missing data\n   3 ",
       "other data than in most runs (8 of 9): the alleles or the missing data of locus 2 differ"},
      {"Locus 4\n2 alleles\n0.0%", "Locus 4\n2 alleles\n8.3%",
       "other data than in most runs (8 of 9): the alleles or the missing data of locus 4 differ"},
      {"  5     ind5    (0)", "  5     ind5    (25)",
       "other data than in most runs (8 of 9): the missing data of individual 5 (ind5) differ"},
  };
  for (auto& c : cases) {
    Copy runs;
    runs.Edit("K1/rep2/results_f", c.from, c.to);
    if (c.to.find("xyz3") != std::string::npos) runs.Edit("K1/rep2/results_q", "ind3", "xyz3");
    EXPECT_EQ(Reasons(runs.Skipped()), "K1/rep2/results_f: " + c.why + "\n") << c.to;
  }
  // Another number of loci, the allele sections cut to match.
  std::vector<::Run> found = FindRuns(RUNS), skipped;
  found[1].loci = 3, found[1].locus.pop_back();
  SelectRuns(found, skipped);
  EXPECT_EQ(Reasons(skipped), "K1/rep2/results_f: other data than in most runs (8 of 9): 3 loci, not 4\n");
}

TEST(Select, HeldOutRunsComparedWithinTheirMask) {
  // Runs 0-3 hold out genotypes by seed 1, runs 4-8 by seed 2: each mask shows its own missing
  // data, and only a run that differs within its mask, or in its individuals, is skipped.
  std::vector<::Run> found = FindRuns(RUNS), skipped;
  ASSERT_EQ(found.size(), 9u);
  for (size_t i = 0; i < found.size(); i++) {
    found[i].params.push_back({"HOLDOUT", "0.05"});
    found[i].params.push_back({"HOLDOUTSEED", i < 4 ? "1" : "2"});
    if (i >= 4) found[i].locus[1] += " seed2", found[i].miss[0] += 1;
  }
  found[6].locus[2] += " other";
  found[2].label[0] = "xyz1";
  std::vector<::Run> good = SelectRuns(found, skipped);
  EXPECT_EQ(good.size(), 7u);
  EXPECT_EQ(Reasons(skipped), "K2/rep1/results_f: other individuals (labels or populations) than in most runs (8 of 9)\n"
                              "K3/rep3/results_f: other data than in most runs (4 of 5): the alleles or the missing "
                              "data of locus 3 differ\n");
}

TEST(Select, HowReplicatesWereNumbered) {
  std::vector<::Run> runs(4);
  std::string paths[] = {"a/K2/rep1/results_f", "b/K2/rep1/results_f", "K2/x/results_f", "K2/rep2/results_f"};
  int reps[] = {1, 1, 0, 2};
  for (int i = 0; i < 4; i++) runs[i].k = 2, runs[i].rep = reps[i], runs[i].path = paths[i];
  NumberReplicates(runs);
  std::vector<std::string> got;
  for (auto& r : runs) got.push_back(std::to_string(r.rep) + " " + r.path + " [" + r.numbered + "]");
  EXPECT_EQ(got, (std::vector<std::string>{"1 a/K2/rep1/results_f []", "2 K2/rep2/results_f []",
                                           "3 b/K2/rep1/results_f [rep 1 repeats that of a/K2/rep1/results_f]",
                                           "4 K2/x/results_f [in no rep<R> folder]"}));
}

// Runs of K1 and K2 with parameter listings as given.
static std::vector<::Run> Listed(const std::vector<std::vector<std::pair<std::string, std::string>>>& params) {
  std::vector<::Run> runs;
  for (size_t i = 0; i < params.size(); i++) {
    Run r;
    r.k = 1 + (int)i % 2, r.path = "K" + std::to_string(r.k) + "/rep" + std::to_string(1 + i / 2) + "/results_f";
    r.params = {{"DATAFILE", "data.txt"}, {"MAXPOPS", std::to_string(r.k)}, {"BURNIN", "100"}, {"INFERALPHA", "1"}, {"FREQSCORR", "0"},
                {"SEED", std::to_string(i)}};
    for (auto& kv : params[i]) {
      bool set = false;
      for (auto& p : r.params) set = set || (p.first == kv.first && (p.second = kv.second, true));
      if (!set) r.params.push_back(kv);
    }
    runs.push_back(r);
  }
  return runs;
}

TEST(Settings, OneModelOrAGroupPerSetting) {
  using P = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::vector<P> params;
    std::string conflict;
    std::vector<std::string> folders;  // with the runs of each
  } cases[] = {
      // Seeds, threads, output and printing keys and the data file's name do not count.
      {{{}, {{"THREADS", "4"}}, {{"UPDATEFREQ", "7"}, {"OUTFILE", "x"}}, {{"DATAFILE", "../d.txt"}, {"PRINTQHAT", "1"}}},
       "",
       {""}},
      {{{}, {}, {{"FREQSCORR", "1"}}},
       "the runs differ in FREQSCORR: 0 (2 runs, e.g. K1/rep1/results_f) and 1 (1 run, K1/rep2/results_f); "
       "summarise them apart, or give --by-setting",
       {"FREQSCORR=0 K1/rep1/results_f K2/rep1/results_f", "FREQSCORR=1 K1/rep2/results_f"}},
      // The drift keys are listed only with DRIFT 1: an unlisted DRIFT is 0, and the keys that
      // come with it do not name the folders.
      {{{{"DRIFT", "1"}, {"DRIFTMEAN", "0.0100"}}, {{"DRIFT", "1"}, {"DRIFTMEAN", "0.0100"}}, {}},
       "the runs differ in DRIFT: 1 (2 runs, e.g. K1/rep1/results_f) and 0 (1 run, K1/rep2/results_f); "
       "summarise them apart, or give --by-setting",
       {"DRIFT=1 K1/rep1/results_f K2/rep1/results_f", "DRIFT=0 K1/rep2/results_f"}},
      // Two keys apart; the largest groups are named, ties in path order.
      {{{{"INFERALPHA", "0"}}, {}, {{"FREQSCORR", "1"}}, {{"FREQSCORR", "1"}}, {}},
       "the runs differ in FREQSCORR: 0 (2 runs, e.g. K2/rep1/results_f) and 1 (2 runs, e.g. K1/rep2/results_f); "
       "summarise them apart, or give --by-setting",
       {"INFERALPHA=1_FREQSCORR=0 K2/rep1/results_f K1/rep3/results_f",
        "INFERALPHA=1_FREQSCORR=1 K1/rep2/results_f K2/rep2/results_f", "INFERALPHA=0_FREQSCORR=0 K1/rep1/results_f"}},
      // The length and the start of the chain and the holdout seed of a replicate are no model.
      {{{{"BURNIN", "0"}, {"NUMREPS", "50"}}, {{"STARTEM", "30"}, {"TRACE", "1"}}, {{"HOLDOUTSEED", "2"}}},
       "",
       {""}},
      // Values that would make clashing folder names give numbered ones.
      {{{{"ALPHA", "../x"}}, {{"ALPHA", "..-x"}}},
       "the runs differ in ALPHA: ../x (1 run, K1/rep1/results_f) and ..-x (1 run, K2/rep1/results_f); "
       "summarise them apart, or give --by-setting",
       {"setting1 K1/rep1/results_f", "setting2 K2/rep1/results_f"}},
  };
  for (auto& c : cases) {
    std::vector<Setting> groups = SplitBySetting(Listed(c.params));
    std::vector<std::string> got;
    for (auto& g : groups) {
      got.push_back(g.name);
      for (auto& r : g.runs) got.back() += " " + r.path;
    }
    if (groups.size() == 1) got = {""};
    EXPECT_EQ(SettingConflict(groups), c.conflict);
    EXPECT_EQ(got, c.folders);
  }
}
