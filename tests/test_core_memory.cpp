// The memory a run needs, estimated before anything is allocated: never more than the run
// allocates (a run that fits is never refused), and the limit that falls short.
#include <gtest/gtest.h>
#include <malloc.h>

#include "testutil.h"

static double Held(const void *p) { return p ? (double)malloc_usable_size(const_cast<void *>(p)) : 0.0; }

template <class V>
static double Held(const std::vector<V> &v) {
  return (double)v.capacity() * sizeof(V);
}

static double ModelHeld(const Model &m) {
  const void *arrays[] = {m.Geno, m.Narrow, m.Runs, m.CellOf, m.Ind, m.Translation, m.LocusAlleles, m.Q, m.P,
                          m.FreqPrior, m.CorrFactor, m.SumP, m.SumQ, m.SumCorr, m.MissLoc,
                          m.MissInd, m.AncestDist, m.GeogProbSum, m.Ancest, m.Drift,
                          m.SumAncest, m.SumDrift};
  double b = 0;
  for (const void *p : arrays) b += Held(p);
  return b;
}

static double ReaderHeld(const Model &m) {
  if (!m.Found) return 0;
  return Held(m.Found->vals) + Held(m.Found->two) + Held(m.Found->count);
}

static double SamplerHeld(const Sampler &s) {
  double b = Held(s.nloc) + Held(s.nind) + Held(s.pt) + Held(s.rows) + Held(s.vals);
  for (const auto &t : s.plan.nloc) b += Held(t);
  for (const auto &t : s.plan.zrow) b += Held(t);
  if (s.heat)
    for (int j = 1; j < s.heat->n; j++) {
      const HeatState &st = s.heat->slot[j].st;
      for (const void *p : {(const void *)st.Q, (const void *)st.P, (const void *)st.CorrFactor,
                            (const void *)st.Ancest, (const void *)st.Drift, (const void *)st.nloc,
                            (const void *)st.nind, (const void *)s.heat->slot[j].geog})
        b += Held(p);
    }
  return b;
}

// A run of 9 individuals at 4 loci of up to 5 alleles, as the driver makes it: the estimate
// from the parameters alone, the one once the data are read, and what the arrays hold at the
// two peaks (the reader's lists with the model arrays, then the first sweep's tables).
struct Measured {
  double before, after, peak;
};

static Measured MeasureRun(const std::vector<std::string> &extra) {
  ScratchDir dir;
  dir.Write("mainparams",
            "#define INFILE data\n#define NUMINDS 9\n#define NUMLOCI 4\n#define MAXPOPS 3\n"
            "#define LABEL 0\n#define POPDATA 1\n#define POPFLAG 0\n#define PHENOTYPE 0\n"
            "#define EXTRACOLS 0\n#define BURNIN 2\n#define NUMREPS 2\n#define RANDOMIZE 0\n");
  std::string more;
  for (const auto &line : extra) more += "#define " + line + "\n";
  dir.Write("extraparams", more);
  std::string data;
  for (int ind = 0; ind < 9; ind++)
    for (int line = 0; line < 2; line++) {
      data += std::to_string(ind % 3 + 1);
      for (int loc = 0; loc < 4; loc++) data += " " + std::to_string((ind * 7 + line * 3 + loc) % (loc + 2));
      data += "\n";
    }
  dir.Write("data", data);
  Model m = {};
  Chain c = {};
  Sampler s = {};
  s.ran = InitialSource();
  Measured r;
  Capture([&] {
    GetParams();
    r.before = RunBytes(0, 0).Peak();
    LoadData(m);
    r.after = RunBytes(MAXALLELES, WideLociOf(m)).Peak();
    AllocModel(m);
    double reading = ModelHeld(m) + ReaderHeld(m);
    SeedSource(s);
    Initialization(m, c, s);
    Sweep(m, c, s, 0);
    r.peak = std::max(reading, ModelHeld(m) + SamplerHeld(s));
    FreeAll(m);
    StopSampler(s);
  });
  return r;
}

TEST(Memory, EstimateNeverPassesWhatTheRunAllocates) {
  const std::vector<std::vector<std::string>> settings = {
      {},
      {"ANCESTDIST 1", "NUMBOXES 50"},
      {"USEPOPINFO 1", "GENSBACK 3"},
      {"DRIFT 1"},
      {"NOADMIX 1", "NOADMBURN -1"},
      {"METROFREQ 0"},
      {"THREADS 3"},
      {"FREQSCORR 1", "MISSING 200"},
      {"HEATED 3", "DRIFT 1", "USEPOPINFO 1"},
  };
  for (const auto &extra : settings) {
    Measured r = MeasureRun(extra);
    std::string what = extra.empty() ? "defaults" : extra[0];
    EXPECT_GT(r.before, 0) << what;
    EXPECT_LE(r.before, r.after) << what;
    EXPECT_LE(r.after, r.peak) << what;
    // The estimate follows the arrays closely (the rest is the allocator's rounding).
    EXPECT_GT(r.after, 0.9 * r.peak) << what;
  }
}

TEST(Memory, TheLimitThatFallsShort) {
  struct Case {
    double need, physical, aslimit, used;
    int why;
    double have;
  };
  const Case cases[] = {
      {1e9, 8e9, 0, 0, 0, 0},        // fits; no address-space limit
      {9e9, 8e9, 0, 0, 1, 8e9},      // more than the machine has
      {9e9, 0, 0, 0, 0, 0},          // physical memory not known: nothing refused
      {3e9, 8e9, 4e9, 5e8, 0, 0},    // within the limit with what is in use
      {3e9, 8e9, 3e9, 5e8, 2, 3e9},  // the limit less what is in use falls short
      {9e9, 8e9, 4e9, 0, 1, 8e9},    // both: the physical memory is named
  };
  for (const Case &c : cases) {
    double have = -1;
    EXPECT_EQ(MemoryShort(c.need, c.physical, c.aslimit, c.used, &have), c.why) << c.need;
    if (c.why) {
      EXPECT_EQ(have, c.have) << c.need;
    }
  }
}
