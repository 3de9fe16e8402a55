// The storage type of the copies and the threads of the per-copy steps: the type chosen at
// its boundaries, the widening while the data are read, and threaded updates that give the
// state of the single-threaded ones exactly.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "testutil.h"

// A data file's text read and recoded as a run reads and recodes it, the messages left out.
static Model ReadAndRecodeText(const std::string &text) {
  ScratchDir dir;
  dir.Write("data", text);
  Model m = {};
  Capture([&] {
    ASSERT_TRUE(AllocData(m));
    ReadInputFile(m);
    MAXALLELES = FindMaxAlleles(m);
    ASSERT_TRUE(AllocModel(m));
    CountAlleles(m);
  });
  return m;
}

// The rows read and recoded as a run reads and recodes its data file.
static Model ReadAndRecode(const std::vector<std::vector<int>> &rows) { return ReadAndRecodeText(DataFile(rows)); }

TEST(Cells, WidthAtTheBoundaries) {
  const struct { long long lo, hi; int width; } cases[] = {
      {-9, 0, 1},          {-128, 127, 1},       {-129, 0, 2},         {-9, 128, 2},
      {-32768, 32767, 2},  {-32769, 0, 4},       {-9, 32768, 4},       {-2147483648LL, 0, 4},
  };
  for (auto c : cases) EXPECT_EQ(CellWidth(c.lo, c.hi), c.width) << c.lo << " " << c.hi;
}

// The run's type follows the clusters, the missing code and the alleles of the data read.
TEST(Cells, TypeFollowsClustersMissingCodeAndAlleles) {
  struct Case {
    int maxpops, missing, alleles;  // distinct values at locus 1
    int width;
  } cases[] = {
      {128, -9, 2, 1},    {129, -9, 2, 2},    {2, -128, 2, 1},   {2, -129, 2, 2},
      {2, -9, 128, 1},    {2, -9, 129, 2},    {2, 999, 3, 2},    {2, 70000, 3, 4},
      {2, 0, 3, 1},       {40000, -9, 2, 4},
  };
  for (const Case &c : cases) {
    int n = (c.alleles + 1) / 2 + 1;
    SetDefaults(n, 2, c.maxpops);
    MISSING = c.missing;
    std::vector<std::vector<int>> rows;
    for (int r = 0; r < 2 * n; r++) rows.push_back({r < c.alleles ? 1000 + r : 1000, r % 3 ? c.missing : 7});
    Model m = ReadAndRecode(rows);
    EXPECT_EQ(m.Width, c.width) << c.maxpops << " " << c.missing << " " << c.alleles;
    EXPECT_EQ(m.LocusAlleles[0], c.alleles);
    // Every copy maps back to the value of the file through Translation.
    MISSING = c.missing;
    TestModel t;
    t.Load(rows);
    for (int i = 0; i < 2 * n; i++) {
      int g = t.geno[GenPos(i / 2, i % 2, 0)];
      EXPECT_EQ(t.trans[TransPos(0, g)], rows[i][0]) << i;
      EXPECT_EQ(t.geno[GenPos(i / 2, i % 2, 1)] == MISSING, rows[i][1] == c.missing) << i;
    }
    FreeAll(m);
  }
}

// Loci of every kind side by side: narrow (at most two alleles, 2 bits a copy) and wide, a locus
// whose third allele comes only in the last row (narrow while read, wide once laid out), one
// with 200 alleles (wide cells of two bytes), one with nothing observed, runs that start wide,
// a run of narrow loci over whole bytes, a row length that is no multiple of 4, and the three
// missing codes. Every cell reads back as
// the allele index of its file value, and a decoded row is the row of its cells.
// The reader takes runs of one-digit tokens a space apart four at a time: the values read are
// the file's whatever the separators (tabs, several spaces, a space at the row's end or not),
// the tokens' lengths (one digit, two, a missing -9 or a missing 0) and where in a run of four
// a longer token or another separator falls.
TEST(Reader, RunsOfOneDigitTokensReadAsAnyOther) {
  for (int missing : {-9, 0}) {
    const int n = 8, L = 13;
    SetDefaults(n, L, 2);
    MISSING = missing;
    std::vector<std::vector<int>> rows(2 * n, std::vector<int>(L));
    std::string text;
    const char *seps[] = {" ", "\t", "  ", " \t "};
    for (int r = 0; r < 2 * n; r++) {
      for (int loc = 0; loc < L; loc++) {
        int v = 1 + (r + loc) % 2;
        if ((r * 7 + loc * 3) % 11 == 0) v = missing;  // missing at every place of a run
        if (loc == 5 && r % 3 == 1) v = 10 + r % 3;      // longer tokens at loci with more alleles
        if (loc == 9 && r % 4 == 2) v = 3;
        rows[r][loc] = v;
        text += std::to_string(v);
        // Mostly one space; another separator at every place of a run in some rows.
        text += r % 5 == 0 || (r + loc) % 6 != 0 ? " " : seps[(r + loc) % 4];
      }
      text += r % 2 ? "\n" : "\t\n";
    }
    Model m = ReadAndRecodeText(text);
    for (int r = 0; r < 2 * n; r++)
      for (int loc = 0; loc < L; loc++) {
        int c = CellAt(m, r, loc);
        int v = c == MISSING ? missing : m.Translation[TransPos(loc, c)];
        ASSERT_EQ(v, rows[r][loc]) << "missing " << missing << " row " << r << " locus " << loc;
      }
    FreeAll(m);
  }
}

// A character just outside the digits at any place of a run of one-digit tokens is not taken
// for a digit: the reader warns of the token and the run stops, as for any other bad token.
TEST(ReaderDeath, NoDigitsBeyondTheDigitsInARun) {
  for (char bad : {'/', ':', 'a', '\xba'})
    for (int at = 0; at < 4; at++) {
      SetDefaults(2, 8, 2);
      std::string row = "1 2 1 2 1 2 1 2 \n";
      row[2 * at] = bad;
      ScratchDir dir;
      dir.Write("data", row + "1 2 1 2 1 2 1 2 \n1 2 1 2 1 2 1 2 \n1 2 1 2 1 2 1 2 \n");
      EXPECT_EXIT(
          {
            Model m = {};
            if (!freopen("out", "w", stdout) || !AllocData(m)) exit(9);
            ReadInputFile(m);
            exit(0);
          },
          ::testing::KilledBySignal(SIGABRT), "")
          << (int)(unsigned char)bad << " at " << at;
      EXPECT_NE(dir.Read("out").find(std::string("encountered ") + bad + " while reading"), std::string::npos)
          << (int)(unsigned char)bad << " at " << at;
    }
}

TEST(Cells, NarrowAndWideLociReadBackAsWritten) {
  for (int missing : {-9, 0, 999}) {
    const int n = 110, L = 20;
    SetDefaults(n, L, 3);
    MISSING = missing;
    std::vector<std::vector<int>> rows(2 * n, std::vector<int>(L));
    for (int r = 0; r < 2 * n; r++) {
      auto &v = rows[r];
      v[0] = 10 + r % 3;                          // wide from the first rows
      v[1] = r % 5 == 0 ? missing : 40 + r % 2;  // narrow with missing copies
      v[2] = 7;                                   // one allele
      v[3] = missing;                             // nothing observed
      v[4] = r == 2 * n - 1 ? 5 : 3 + r % 2;      // a third allele in the last row only
      v[5] = 1000 + r % 200;                      // 200 alleles: wide cells of two bytes
      v[6] = r % 7 == 3 ? missing : 1 + r % 2;
      v[7] = 20 + r % 4;
      v[8] = 60 + (r / 3) % 2;
      v[9] = r % 4 ? 30 : missing;
      v[10] = 50 + r % 6;
      for (int loc = 11; loc < L; loc++) v[loc] = (r * loc) % 9 == 4 ? missing : 2 + (r / loc) % 2;
    }
    TestModel t;
    t.Load(rows);
    // The layout from the recoded data, as AllocModel and CountAlleles give it.
    MISSING = missing;
    Model m = ReadAndRecode(rows);
    const int narrow[L] = {0, 1, 1, 1, 0, 0, 1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    int nn = 0;
    for (int loc = 0; loc < L; loc++) {
      nn += narrow[loc];
      EXPECT_EQ(m.CellOf[loc] < 0, narrow[loc] == 1) << loc;
    }
    EXPECT_EQ(m.NarrowLoci, nn);
    EXPECT_EQ(m.Width, 2);  // 200 alleles
    std::vector<int16_t> row(L);
    for (int r = 0; r < 2 * n; r++) {
      const int16_t *g = CellsOf<int16_t>(m).Row(r, row.data());
      for (int loc = 0; loc < L; loc++) {
        int c = CellAt(m, r, loc);
        EXPECT_EQ(g[loc], c) << r << " " << loc;
        if (rows[r][loc] == missing) {
          EXPECT_EQ(c, MISSING) << r << " " << loc;
        } else {
          ASSERT_TRUE(c >= 0 && c < m.LocusAlleles[loc]) << r << " " << loc;
          EXPECT_EQ(m.Translation[TransPos(loc, c)], rows[r][loc]) << r << " " << loc;
        }
      }
    }
    // The test model's ints are the same cells.
    for (int r = 0; r < 2 * n; r++)
      for (int loc = 0; loc < L; loc++) EXPECT_EQ(t.geno[(size_t)r * L + loc], CellAt(m, r, loc));
    FreeAll(m);
  }
}

// Forty individuals with missing copies everywhere and one with nothing observed: several
// blocks of uneven size per thread count. At another ploidy, count rows of ploidy rows an
// individual, and every third individual above ploidy 2 a diploid (its other rows missing).
static std::vector<std::vector<int>> Rows(int count = 80, int ploidy = 2) {
  std::vector<std::vector<int>> rows;
  unsigned x = 7;
  for (int r = 0; r < count; r++) {
    std::vector<int> row;
    int ind = r / ploidy, line = r % ploidy, surplus = ploidy > 2 && ind % 3 == 1 && line >= 2;
    for (int loc = 0; loc < 25; loc++) {
      x = x * 1103515245 + 12345;
      int v = (x >> 16) % 5;
      row.push_back(ind == 9 || surplus || v == 4 ? -9 : (loc % 7 ? v % 2 : v));
    }
    rows.push_back(row);
  }
  return rows;
}

// The rows of the tests at another ploidy: 120, so that 1, 3, 4 and 6 each make individuals.
#define PLOIDYROWS 120

struct State {
  std::vector<int> nloc, nind;
  std::vector<double> q, p, geog;
  RanState ran;
  double like;
};

// Sweeps with every update on n threads (1: all on the caller's thread).
static State SweepOn(int threads, int noadmix, int metro, int popinfo, int ploidy = 2) {
  int rows = ploidy == 2 ? 80 : PLOIDYROWS;
  SetDefaults(rows / ploidy, 25, 3);
  PLOIDY = ploidy;
  NOADMIX = noadmix, NOADMBURN = 3, BURNIN = 4, METROFREQ = metro;
  USEPOPINFO = popinfo, POPDATA = popinfo, GENSBACK = 1;
  TestModel m;
  m.Load(Rows(rows, ploidy));
  for (int i = 0; i < NUMINDS; i++) m.ind[i].pop = 1 + i % 3, m.ind[i].popflag = popinfo && i % 4 == 0;
  if (threads > 1) m.Threads(threads);
  for (int rep = 0; rep < 9; rep++) m.Sweep(rep, 0.8);
  State s{m.Nloc(), m.Nind(), m.q, m.p, m.geog, m.s.ran,
          CalcLikeCells(m.s, Cells<int>(m.geno.data()), m.q.data(), m.p.data())};
  THREADS = 1;
  PLOIDY = 2;
  return s;
}

// Every model at ploidy 2 and at 1, 3, 4 and 6 (mixed: diploids among them).
TEST(Threads, SweepsGiveTheSingleThreadedState) {
  const struct { int noadmix, metro, popinfo; } models[] = {{0, 2, 0}, {1, 0, 0}, {0, 1, 1}};
  for (int ploidy : {2, 1, 3, 4, 6})
    for (auto md : models) {
      State one = SweepOn(1, md.noadmix, md.metro, md.popinfo, ploidy);
      for (int t : {2, 3, 7, 64}) {
        State many = SweepOn(t, md.noadmix, md.metro, md.popinfo, ploidy);
        EXPECT_EQ(many.nloc, one.nloc) << t << " ploidy " << ploidy;
        EXPECT_EQ(many.nind, one.nind) << t << " ploidy " << ploidy;
        EXPECT_EQ(many.q, one.q) << t << " ploidy " << ploidy;
        EXPECT_EQ(many.p, one.p) << t << " ploidy " << ploidy;
        EXPECT_EQ(many.geog, one.geog) << t << " ploidy " << ploidy;
        EXPECT_EQ(DrawsBetween(one.ran, many.ran, 0), 0) << t << " ploidy " << ploidy;
        EXPECT_EQ(many.like, one.like) << t << " ploidy " << ploidy;
      }
    }
}

// The threads' own tables and the fold give the counts of the origins the single-threaded
// draw gives, and the likelihood of one pass over the data; with 400 individuals a thread's
// byte table is emptied on the way (every 255 rows).
TEST(Threads, CountsAndLikelihoodMatchAFreshPass) {
  struct { int inds, loci, threads; } cases[] = {{40, 25, 5}, {400, 3, 2}};
  for (auto c : cases) {
    SetDefaults(c.inds, c.loci, 3);
    std::vector<std::vector<int>> rows = Rows();
    rows.resize(2 * c.inds, rows[3]);
    for (auto &r : rows) r.resize(c.loci);
    TestModel m;
    m.Load(rows);
    m.Threads(c.threads);
    for (int rep = 0; rep < 3; rep++) m.Sweep(rep, 0.8);
    RanState ref = m.s.ran;
    std::vector<int> z = m.ReferenceOrigins(ref), nloc, nind;
    m.CountsOf(z, nloc, nind);
    UpdateZ(m.s, m.q.data(), m.p.data(), Cells<int>(m.geno.data()), 1);
    EXPECT_EQ(m.Nloc(), nloc) << c.inds;
    EXPECT_EQ(m.Nind(), nind) << c.inds;
    EXPECT_EQ(DrawsBetween(ref, m.s.ran, 0), 0);
    std::vector<double> q = m.q;  // another array: the likelihood is formed afresh, on the threads
    double folded = WaitLike(m.s);
    EXPECT_EQ(CalcLikeCells(m.s, Cells<int>(m.geno.data()), q.data(), m.p.data()), folded);
    Sampler one = {};
    EXPECT_EQ(CalcLikeCells(one, Cells<int>(m.geno.data()), q.data(), m.p.data()), folded);
  }
}

// The threads of a run: never more than the CPUs of the affinity mask (one note when THREADS
// asks for more), the individuals, or the blocks of work of the observed copies.
TEST(ThreadsDeath, NeverMoreThanTheCpusTheIndividualsOrTheWork) {
  EXPECT_EXIT(
      {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) exit(9);
        int got = 0;
        for (int t : {0, 1, 4, 1000}) {
          THREADS = t;
          got = got * 10 + ThreadCount();
        }
        exit(got == 1111 ? 0 : 8);
      },
      ::testing::ExitedWithCode(0),
      "^quorvel: THREADS 4 is more than the 1 CPUs this process may use: using 1\n$");
  struct { int threads, inds; long long copies; int want; } cases[] = {
      {8, 100, BLOCKCOPIES - 1, 1},  // less than a block of work
      {8, 100, 3 * BLOCKCOPIES, 3},  {8, 100, 20 * BLOCKCOPIES, 8},
      {8, 5, 20 * BLOCKCOPIES, 8},   // blocks end inside the rows of big individuals
      {8, 100, 0, 1},                // nothing observed
  };
  for (auto c : cases) {
    SetDefaults(c.inds, (int)(std::max(c.copies, 1LL) + 2 * c.inds - 1) / (2 * c.inds), 2);
    long long cells = 2LL * NUMINDS * NUMLOCI;
    std::vector<int> geno(cells, 0), missind(NUMINDS), alleles(NUMLOCI, 1);
    for (long long i = c.copies; i < cells; i++) geno[i] = MISSING, missind[i / (2 * NUMLOCI)]++;
    std::vector<double> none;
    Model m = ModelOf(geno, none, none, none, alleles);
    m.MissInd = missind.data();
    Sampler s = {};
    StartThreadsOn(s, m, c.threads, BLOCKCOPIES);
    EXPECT_EQ(s.threads, c.want) << c.threads << " " << c.inds << " " << c.copies;
    EXPECT_EQ(s.pool != nullptr, c.want > 1);
    StopSampler(s);
  }
}

// A whole run in this process: the parameter files and data of Rows() in the current folder,
// the sweeps on threads (blocks of 64 copies cut into units pieces, the given ring and drop
// zone; 1: on the caller), with rest 1 a count of them that changes every sweep taking the
// steps and the others resting, with rest 2 the choice of THREADS 0 measuring the counts,
// and everything the run prints and writes.
static std::string WholeRun(int threads, long long width, int drop, int units = 1, int rest = 0) {
  Model m = {};
  Chain c = {};
  Sampler s = {};
  s.ran = InitialSource();
  std::string out = Capture([&] {
    GetParams();
    LoadData(m);
    StartRun(m, c, s);
    if (threads > 1) {
      StopThreads(s);
      StartThreadsOn(s, m, threads, 64, units);
      LikeLimits(s, width, drop);
      if (rest == 2) s.choice = ThreadChoice{1, 0, 0, 0.0, 0.0, 0, 0.0};
    }
    for (int rep = 0; rep < BURNIN + NUMREPS; rep++) {
      if (rest == 1) PoolActive(s.pool, 1 + rep * 3 % threads);
      Sweep(m, c, s, rep);
    }
    FinishRun(m, c, s, BURNIN + NUMREPS);
  });
  FreeAll(m);
  StopSampler(s);
  std::ifstream f("results_f");
  std::stringstream all;
  all << f.rdbuf();
  return out + all.str();
}

// The output of a run does not depend on the threads, on how far the fold of the likelihoods
// falls behind the sweeps, or on which blocks' totals are formed again: every likelihood line,
// progress line, acceptance report and sum in its place, with the intermediate file between.
TEST(Threads, WholeRunGivesTheSingleThreadedOutput) {
  ScratchDir dir;
  dir.Write("mainparams",
            "#define INFILE data\n#define OUTFILE results\n#define NUMINDS 40\n#define NUMLOCI 25\n"
            "#define MISSING -9\n#define LABEL 0\n#define POPDATA 0\n#define POPFLAG 0\n"
            "#define PHENOTYPE 0\n#define EXTRACOLS 0\n#define MAXPOPS 3\n#define BURNIN 5\n"
            "#define NUMREPS 9\n");
  dir.Write("extraparams",
            "#define RANDOMIZE 0\n#define UPDATEFREQ 3\n#define PRINTLIKES 1\n#define METROFREQ 2\n"
            "#define REPORTHITRATE 1\n#define INTERMEDSAVE 1\n");
  SetDefaults(40, 25, 3);
  dir.Write("data", DataFile(Rows()));
  std::string one = WholeRun(1, 0, 0);
  EXPECT_NE(one.find("Acceptance rate in UpdateQMetro"), std::string::npos);
  const struct { int threads; long long width; int drop, units, rest; } cases[] = {
      {3, 1000, 0, 1, 0},  // a ring of every block
      {5, 1, -1, 1, 0},    // one slot, no block leaves its totals out: the blocks wait for the fold
      {6, 2, 0, 4, 0},     // two slots for units of a quarter block: the units beyond the
                           // fold's reach are formed again
      {5, 2, 1000, 2, 0},  // no unit leaves its totals: all formed again, the fold behind
      {8, 2, 10, 3, 0},    // the last units of a sweep formed again while the next sweep draws
      {4, 3, -1, 4, 0},    // units that wait for a slot
      {64, 3, 20, 1, 0},
      {6, 2, 0, 4, 1},  // every sweep another count of the threads at work, the others resting
      {5, 1, -1, 1, 1},
      {7, 1000, 0, 2, 1},
      {8, 2, 10, 3, 2},  // THREADS 0: the counts measured, the rest of the run on the fastest
      {16, 1, -1, 1, 2},
  };
  for (auto c : cases)
    EXPECT_EQ(WholeRun(c.threads, c.width, c.drop, c.units, c.rest), one)
        << c.threads << " " << c.width << " " << c.units << " " << c.rest;
}

// Whole runs at ploidy 1, 3, 4 and 6 (diploids among the individuals above 2, genotypes held
// out): the output of every thread count and ring is the single-threaded output.
TEST(Threads, WholeRunAtAnyPloidyGivesTheSingleThreadedOutput) {
  for (int ploidy : {1, 3, 4, 6}) {
    ScratchDir dir;
    dir.Write("mainparams",
              "#define INFILE data\n#define OUTFILE results\n#define NUMINDS " +
                  std::to_string(PLOIDYROWS / ploidy) +
                  "\n#define NUMLOCI 25\n"
                  "#define MISSING -9\n#define LABEL 0\n#define POPDATA 0\n#define POPFLAG 0\n"
                  "#define PHENOTYPE 0\n#define EXTRACOLS 0\n#define MAXPOPS 3\n#define BURNIN 5\n"
                  "#define NUMREPS 9\n#define PLOIDY " + std::to_string(ploidy) + "\n");
    dir.Write("extraparams",
              "#define RANDOMIZE 0\n#define UPDATEFREQ 3\n#define PRINTLIKES 1\n#define METROFREQ 2\n"
              "#define HOLDOUT 0.1\n#define INTERMEDSAVE 1\n");
    SetDefaults(PLOIDYROWS / ploidy, 25, 3);
    dir.Write("data", DataFile(Rows(PLOIDYROWS, ploidy)));
    std::string one = WholeRun(1, 0, 0);
    EXPECT_NE(one.find("allele copies per individual (PLOIDY)"), std::string::npos);
    const struct { int threads; long long width; int drop, units; } cases[] = {
        {3, 1000, 0, 1}, {5, 1, -1, 1}, {6, 2, 0, 4}, {8, 2, 10, 3}, {64, 3, 20, 1}};
    for (auto c : cases)
      EXPECT_EQ(WholeRun(c.threads, c.width, c.drop, c.units), one) << "ploidy " << ploidy << " threads " << c.threads;
  }
  PLOIDY = 2;
}

// Every step of the pool is taken exactly once by each thread that is not resting and by none
// of the others, while the count of threads changes between steps: a resting thread that sees
// a step late must not take the next step in its place (nor twice).
TEST(Threads, PoolStepOncePerActiveThreadWhileTheCountChanges) {
  const int n = 8;
  Pool *p = StartPool(n);
  std::atomic<int> ran[n];
  int bad = 0;
  for (int step = 0; step < 20000 && !bad; step++) {
    int active = 1 + (step * 5 + step / 7) % n;
    PoolActive(p, active);
    for (auto &r : ran) r.store(0);
    auto f = [&](int t) { ran[t].fetch_add(1); };
    OnEveryThread(p, f);
    for (int t = 0; t < n; t++)
      if (ran[t].load() != (t < active)) bad = 1 + step;
  }
  StopPool(p);
  EXPECT_EQ(bad, 0) << "step " << bad - 1 << " was not taken once by each active thread";
}
