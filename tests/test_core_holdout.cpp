// Held-out genotypes: the mask against a fresh read of the data file with the listed
// genotypes missing, the number held out, the equal chance of every set, and the keys in
// the parameter listing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "testutil.h"

// Six individuals, three loci, 14 observed genotypes, with missing copies (M) of both kinds:
// one copy of a genotype (ind 1 locus 3, ind 6 locus 1) and both (ind 3 locus 2, ind 5
// locus 1). Allele 11 of locus 1 and 6 of locus 3 are met once each: held out, they leave
// the lists; ind 1 holds the first allele met at locus 2: held out, the order changes.
static std::vector<std::vector<int>> Fixture(int M) {
  return {{5, 1, M}, {7, 1, 3},  {7, 2, 4}, {7, 1, 4}, {9, M, 3}, {5, M, 3},
          {9, 1, 3}, {11, 2, 4}, {M, 2, 4}, {M, 2, 6}, {M, 1, 3}, {5, 2, 4}};
}

// The data file read as a run reads it, before the allele count.
struct Read {
  Model m = {};
  explicit Read(const ScratchDir &dir, const std::vector<std::vector<int>> &rows) {
    dir.Write("data", DataFile(rows));
    Capture([&] {
      if (!AllocData(m)) abort();
      ReadInputFile(m);
    });
  }
  ~Read() {
    FreeReadCells(m);
    free(m.Ind);
    delete m.Found;
  }
  // Cell i (row i / NUMLOCI, locus i % NUMLOCI) as the reader's allele index.
  int Cell(long long i) const { return Row(i / NUMLOCI)[i % NUMLOCI]; }
  std::vector<int32_t> Row(long long r) const {
    std::vector<int32_t> row(NUMLOCI);
    ReadRowCells(m, r, row.data());
    return row;
  }
};

struct Held {
  int ind, loc, a1, a2;
};

static std::vector<Held> HeldRows(const std::string &text, std::string *header) {
  std::istringstream in(text);
  std::getline(in, *header);
  std::vector<Held> rows;
  Held h;
  while (in >> h.ind >> h.loc >> h.a1 >> h.a2) rows.push_back(h);
  return rows;
}

static void SetHoldout(int missing, double holdout, int seed) {
  SetDefaults(6, 3, 2);
  MISSING = missing;
  strcpy(OUTFILE, "out");
  HOLDOUT = holdout;
  HOLDOUTSEED = seed;
}

// For every seed and fraction: the listed genotypes are observed ones of the file with their
// values, in order, as many as the rounded fraction; and the masked cells with the reader's
// allele lists are exactly those of the file in which the listed genotypes are missing.
TEST(HoldOut, MaskIsTheDataFileWithTheListedGenotypesMissing) {
  struct { double holdout; long long held; } fractions[] = {
      {0.01, 0}, {0.1, 1}, {0.25, 4}, {0.5, 7}, {0.97, 14}};  // of 14 observed; 3.5 rounds up
  ScratchDir dir;
  for (int missing : {-9, 0}) {
    for (auto &f : fractions) {
      for (int seed = 1; seed <= 25; seed++) {
        SetHoldout(missing, f.holdout, seed);
        std::vector<std::vector<int>> rows = Fixture(missing);
        Read masked(dir, rows);
        std::string said = Capture([&] { HoldOutGenotypes(masked.m); });
        std::string header;
        std::vector<Held> held = HeldRows(dir.Read("out_holdout.tsv"), &header);
        std::string where = "MISSING " + std::to_string(missing) + ", HOLDOUT " +
                            std::to_string(f.holdout) + ", seed " + std::to_string(seed);
        EXPECT_EQ(header, "ind\tlocus\tallele1\tallele2") << where;
        EXPECT_EQ(said, "Holding out " + std::to_string(f.held) +
                            " of the 14 observed genotypes (HOLDOUTSEED " + std::to_string(seed) +
                            ")\n") << where;
        ASSERT_EQ((long long)held.size(), f.held) << where;
        for (size_t i = 0; i < held.size(); i++) {
          const Held &h = held[i];
          ASSERT_TRUE(h.ind >= 1 && h.ind <= 6 && h.loc >= 1 && h.loc <= 3) << where;
          if (i > 0) {
            EXPECT_LT(std::make_pair(held[i - 1].ind, held[i - 1].loc),
                      std::make_pair(h.ind, h.loc)) << where;
          }
          int &r0 = rows[2 * (h.ind - 1)][h.loc - 1], &r1 = rows[2 * (h.ind - 1) + 1][h.loc - 1];
          EXPECT_EQ(std::make_pair(h.a1, h.a2), std::make_pair(r0, r1)) << where;
          EXPECT_NE(r0, missing) << where;
          EXPECT_NE(r1, missing) << where;
          r0 = r1 = missing;
        }
        Read plain(dir, rows);
        for (long long i = 0; i < GenPos(NUMINDS, 0, 0); i++)
          ASSERT_EQ(masked.Cell(i), plain.Cell(i)) << where << ", copy " << i;
        EXPECT_EQ(masked.m.Found->vals, plain.m.Found->vals) << where;
        EXPECT_EQ(masked.m.Found->count, plain.m.Found->count) << where;
        EXPECT_EQ(masked.m.Found->two, plain.m.Found->two) << where;
      }
    }
  }
}

// Every set of the same size equally likely: 3 of 10 genotypes, over 6000 seeds, is each
// of the 120 sets about 50 times and each genotype about 1800 times (sd 35). The data are
// read once and their cells restored for every seed; the list goes to a folder that is not
// there (the mask does not depend on it), so that the loop does no file work.
TEST(HoldOut, EverySetOfGenotypesEquallyLikely) {
  ScratchDir dir;
  SetDefaults(5, 2, 2);
  strcpy(OUTFILE, "nodir/out");
  HOLDOUT = 0.3;
  Read r(dir, {{1, 2}, {2, 1}, {1, 1}, {2, 2}, {1, 2}, {1, 2}, {2, 1}, {2, 1}, {1, 1}, {1, 2}});
  std::vector<std::vector<int32_t>> cells;
  for (long long row = 0; row < 10; row++) cells.push_back(r.Row(row));
  const AlleleLists lists = *r.m.Found;
  std::vector<std::vector<int>> chosen;  // the genotypes held out, by seed
  std::string said = Capture([&] {
    for (int seed = 1; seed <= 6000; seed++) {
      for (long long row = 0; row < 10; row++) WriteRowCells(r.m, row, cells[row].data());
      *r.m.Found = lists;
      HOLDOUTSEED = seed;
      HoldOutGenotypes(r.m);
      chosen.emplace_back();
      for (int ind = 0; ind < 5; ind++)
        for (int loc = 0; loc < 2; loc++)
          if (r.Cell(GenPos(ind, 0, loc)) == ReadMissing()) chosen.back().push_back(ind * 2 + loc);
    }
  });
  EXPECT_NE(said.find("WARNING: Unable to open output file nodir/out_holdout.tsv.\n"),
            std::string::npos);
  std::map<std::vector<int>, int> sets;
  std::vector<int> times(10, 0);
  for (auto &set : chosen) {
    ASSERT_EQ(set.size(), 3u);
    sets[set]++;
    for (int g : set) times[g]++;
  }
  EXPECT_EQ(sets.size(), 120u);
  for (auto &[set, n] : sets) EXPECT_TRUE(n >= 20 && n <= 85) << n;
  for (int g = 0; g < 10; g++) EXPECT_NEAR(times[g], 1800, 140) << "genotype " << g;
}

TEST(HoldOut, SeedsZeroAndOneHoldOutTheSameAndOthersDiffer) {
  std::set<std::string> lists;
  std::string first;
  ScratchDir dir;
  for (int seed : {0, 1, 2, 3, -4}) {
    SetHoldout(-9, 0.3, seed);
    Read r(dir, Fixture(-9));
    Capture([&] { HoldOutGenotypes(r.m); });
    std::string text = dir.Read("out_holdout.tsv");
    if (seed == 0) first = text;
    if (seed == 1) {
      EXPECT_EQ(text, first);
    }
    lists.insert(text);
  }
  EXPECT_EQ(lists.size(), 4u);
}

TEST(Listing, HeldOutKeysOnlyAwayFromTheirDefaults) {
  struct { double holdout; int seed, means; const char *tail; } cases[] = {
      {0.0, 1, 0, "REPORTHITRATE=0,\t"},
      {0.05, 1, 0, "REPORTHITRATE=0,\tHOLDOUT=0.05,\t"},
      {0.125, 7, 1, "REPORTHITRATE=0,\tHOLDOUT=0.125,\tHOLDOUTSEED=7,\tPRINTMEANS=1,\t"},
      {0.0, 0, 0, "REPORTHITRATE=0,\tHOLDOUTSEED=0,\t"},
      {0.0, 1, 1, "REPORTHITRATE=0,\tPRINTMEANS=1,\t"},
  };
  for (auto &c : cases) {
    SetDefaults(6, 3, 2);
    HOLDOUT = c.holdout, HOLDOUTSEED = c.seed, PRINTMEANS = c.means;
    std::string listing = Capture([] { PrintAllParams(stdout); });
    std::string tail = c.tail;
    ASSERT_GE(listing.size(), tail.size());
    EXPECT_EQ(listing.substr(listing.size() - tail.size()), tail) << c.holdout;
  }
}
