// The driver's schedule: which update runs at which sweep, intermediate files,
// the settled UPDATEFREQ; and the token reader shared by both readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "testutil.h"

// Expected intervals split the sweeps into save + 1 parts: 1000 reps with 3 saves gives 1000 / 4 =
// 250, and with 6 saves 1000 / 7 = 142.9 becomes 143. More saves than sweeps (20 in 10) still
// gives 1, while a save count or rep count of zero or below gives 0.
TEST(Schedule, SaveInterval) {
  struct { int save, reps, want; } cases[] = {
      {0, 1000, 0}, {3, 1000, 250}, {6, 1000, 143}, {20, 10, 1}, {1, 0, 0}, {-2, 50, 0}};
  for (auto c : cases) {
    SetDefaults(1, 1, 1);
    INTERMEDSAVE = c.save;
    NUMREPS = c.reps;
    EXPECT_EQ(ComputeSaveInterval(), c.want) << c.save << " " << c.reps;
  }
}

// Saves are counted from the end of burn-in, and the last sweep is left out. With burn-in 100 and
// interval 250 they fall at 350, 600 and 850, but not at 1100, where the run ends. An interval of
// 0 must make no sweep due.
TEST(Schedule, IntermediateFilesNumberedAndNoneAtTheEnd) {
  struct { int save, burnin, reps; std::vector<int> due; } cases[] = {
      {3, 100, 1000, {350, 600, 850}},
      {6, 0, 1000, {143, 286, 429, 572, 715, 858}},
      {20, 5, 10, {6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {2, 10, 0, {}},
  };
  for (auto &c : cases) {
    SetDefaults(1, 1, 1);
    INTERMEDSAVE = c.save;
    BURNIN = c.burnin;
    NUMREPS = c.reps;
    int si = ComputeSaveInterval();
    std::vector<int> due;
    // Sweeps count from 1 here, unlike the rep arguments below, and the loop includes the final
    // sweep so that a wrongly due save there would show up.
    for (int n = 1; n <= BURNIN + NUMREPS; n++)
      if (IntermedDue(n, si)) due.push_back(n);
    EXPECT_EQ(due, c.due) << c.save;
  }
}

// The Q update used at each sweep, as a string of A (Gibbs), M (Metropolis), N (no admixture).
static std::string Kinds(int n) {
  std::string s;
  // The return value is used directly as an index into the literal, so it must stay within 0 to 2.
  for (int rep = 0; rep < n; rep++) s += "AMN"[QUpdateKind(rep)];
  return s;
}

TEST(Schedule, QUpdateDispatch) {
  SetDefaults(1, 1, 1);
  NOADMIX = 1, NOADMBURN = 5, BURNIN = 10;
  // With NOADMBURN at 5, sweeps 0 to 5 are Gibbs and the switch comes at sweep 6.
  EXPECT_EQ(Kinds(9), "AAAAAANNN");
  NOADMBURN = 20;
  // BURNIN caps a longer NOADMBURN: sweeps 0 to 10 are Gibbs although 20 was asked for.
  EXPECT_EQ(Kinds(13), "AAAAAAAAAAANN");
  NOADMBURN = 0;
  EXPECT_EQ(Kinds(3), "ANN");
  NOADMIX = 0, METROFREQ = 20;
  std::string k = Kinds(45);
  EXPECT_EQ(k[0], 'M');
  EXPECT_EQ(k[20], 'M');
  EXPECT_EQ(k[40], 'M');
  // Sweeps 0 to 44 hold exactly three multiples of 20, so the count rules out Metropolis updates
  // elsewhere.
  EXPECT_EQ(std::count(k.begin(), k.end(), 'M'), 3);
  METROFREQ = 0;
  EXPECT_EQ(Kinds(4), "AAAA");
  METROFREQ = -3;
  EXPECT_EQ(Kinds(4), "AAAA");
  METROFREQ = 1;
  EXPECT_EQ(Kinds(4), "MMMM");
}

TEST(Schedule, AlphaUpdatedOnlyDuringAdmixtureBurnin) {
  SetDefaults(1, 1, 1);
  NOADMIX = 1, NOADMBURN = 5, BURNIN = 10;
  std::string s;
  for (int rep = 0; rep < 8; rep++) s += AlphaFrozen(rep) ? '-' : 'u';
  // Alpha freezes at sweep 5, one sweep before Q leaves the Gibbs update in the dispatch test.
  // When BURNIN is the cap, as below, both change at sweep 11.
  EXPECT_EQ(s, "uuuuu---");
  NOADMBURN = 20, s = "";
  for (int rep = 0; rep < 13; rep++) s += AlphaFrozen(rep) ? '-' : 'u';
  EXPECT_EQ(s, "uuuuuuuuuuu--");
  NOADMBURN = 0;
  EXPECT_TRUE(AlphaFrozen(0));
  NOADMIX = 0;
  EXPECT_FALSE(AlphaFrozen(100000));
}

// A positive UPDATEFREQ is kept. Otherwise the wanted value follows 100000 / (inds * loci), moved
// to a coarser step: 10x5 gives 2000, 100x4 gives 300 rather than 250, and 1000x100 gives 10
// rather than 1.
TEST(Params, UpdateFreqSettling) {
  struct { int inds, loci, freq, want; } cases[] = {
      {100, 10, 0, 100},  {10, 5, 0, 2000},  {1000, 100, -1, 10}, {5, 7, 300, 300},
      {2000, 4, 0, 10}, {2000, 2, 0, 25},   {1000, 1, 0, 100}, {2000, 1, 0, 50},    {100, 1, 0, 1000},
      {3000, 2, 0, 25},   {100, 4, 0, 300},
  };
  for (auto c : cases) {
    SetDefaults(c.inds, c.loci, 1);
    UPDATEFREQ = c.freq;
    EXPECT_EQ(SetUpdateFreq(), c.want) << c.inds << "x" << c.loci;
  }
}

TEST(Params, ReadStringTokens) {
  ScratchDir dir;
  dir.Write("t", "  abc\tdefghijkl\n\nxy\r\n12345678901234 z");
  // Opening by bare name relies on the scratch directory being the current one.
  FILE *f = fopen("t", "r");
  char buf[10];
  // The return value is the stored length plus one. Ten bytes hold nine characters, so the 14
  // digits are cut to nine and the rest is dropped, making z the next token. A return of 10
  // therefore does not reveal a cut, as defghijkl fits exactly.
  struct { int ret; const char *tok; } want[] = {
      {4, "abc"}, {10, "defghijkl"}, {4, "xy\r"}, {10, "123456789"}, {2, "z"}};
  for (auto w : want) {
    ASSERT_EQ(ReadString(buf, 10, f), w.ret);
    EXPECT_STREQ(buf, w.tok);
  }
  strcpy(buf, "kept");
  // End of file returns 0 and leaves the buffer untouched.
  EXPECT_EQ(ReadString(buf, 10, f), 0);
  EXPECT_STREQ(buf, "kept");
  fclose(f);
  EXPECT_TRUE(Whitespace(' ') && Whitespace('\t') && Whitespace('\n'));
  // Carriage return is not a separator, which is why xy keeps its one above.
  EXPECT_FALSE(Whitespace('\r') || Whitespace('\v') || Whitespace('#'));
}

TEST(Params, KeyTableCoversEveryKey) {
  PresetValues();
  const char *keys[] = {"INFILE", "OUTFILE", "NUMINDS", "NUMLOCI", "MISSING", "LABEL", "POPDATA",
                        "POPFLAG", "PHENOTYPE", "EXTRACOLS", "MAXPOPS", "BURNIN", "NUMREPS",
                        "USEPOPINFO", "INFERALPHA", "COMPUTEPROB", "NOADMIX", "NOADMBURN",
                        "PRINTQHAT", "UPDATEFREQ", "PICTUREFILE", "PRINTLIKES", "INTERMEDSAVE",
                        "PRINTKLD", "ECHODATA", "ANCESTDIST", "NUMBOXES", "ANCESTPINT", "GENSBACK",
                        "MIGRPRIOR", "ALPHA", "FREQSCORR", "CORRA", "CORRB", "EPSILON",
                        "UNIFPRIORALPHA", "ALPHAMAX", "ALPHAPRIORA", "ALPHAPRIORB", "ALPHAPROPSD",
                        "FPROPSD", "STARTATPOPINFO", "RANDOMIZE", "SEED", "THREADS", "METROFREQ",
                        "REPORTHITRATE", "NUMSIMSTATS", "EMERROR", "NUMPHENS", "POOLFREQ",
                        "LOCUSxONLY", "DRIFT", "ANCESTLAMBDA", "DRIFTMEAN", "DRIFTSD", "ONEDRIFT",
                        "DRIFTPROPSD", "HOLDOUT", "HOLDOUTSEED", "PRINTMEANS", "CHECKPOINT", "TRACE", "STARTEM", "EMTOL", "EMSTARTS",
                        "MIXING", "HEATED", "HEATSTEP", "STEPSTONE", "STEPSWEEPS", "PLOIDY", "LOCUSNAMES",
                        "PROJECT"};
  // A size mismatch must stop the test here, since the loop would otherwise index past keys. Table
  // order matters too, as entries are compared by position.
  ASSERT_EQ(NUMPARAMKEYS, (int)(sizeof keys / sizeof keys[0]));
  for (int i = 0; i < NUMPARAMKEYS; i++) EXPECT_STREQ(PARAMKEYS[i].name, keys[i]);
  EXPECT_EQ(PARAMKEYS[11].main, 1);  // BURNIN goes to mainparams
  EXPECT_EQ(PARAMKEYS[13].main, 0);  // USEPOPINFO to extraparams
}
