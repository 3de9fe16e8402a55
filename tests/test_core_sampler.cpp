// The initial state and the sampler updates: validity of the state, edge cases,
// and the exact number of random draws each step consumes.
#include <gtest/gtest.h>

#include <cmath>

#include "testutil.h"

// Six individuals at three loci; individual 4 has nothing observed, locus 3 is all missing.
static const std::vector<std::vector<int>> kRows = {
    {1, 5, -9}, {2, 5, -9}, {1, 6, -9}, {1, 7, -9}, {2, 5, -9}, {2, 6, -9},
    {-9, -9, -9}, {-9, -9, -9}, {3, 7, -9}, {1, 5, -9}, {-9, 6, -9}, {2, 7, -9},
};

// Works on the recoded cells, where a missing copy still equals MISSING. kRows gives 19: of the 24
// copies at its first two loci, individual 4 lacks four and individual 6 lacks one.
static int Observed(const TestModel &m) {
  int n = 0;
  for (int g : m.geno) n += g != MISSING;
  return n;
}

// Q and P hold sums of doubles and get a tolerance of 1e-12, while the counts are integers and
// must match exactly. A failed EXPECT does not stop the test, so one call reports each row that is
// off.
static void ExpectValidState(const TestModel &m) {
  for (int ind = 0; ind < NUMINDS; ind++) {
    double s = 0.0;
    for (int k = 0; k < MAXPOPS; k++) s += m.q[QPos(ind, k)];
    EXPECT_NEAR(s, 1.0, 1e-12) << "Q row " << ind;
  }
  for (int loc = 0; loc < NUMLOCI; loc++)
    for (int k = 0; k < MAXPOPS; k++) {
      double s = 0.0;
      for (int a = 0; a < MAXALLELES; a++) s += m.p[PPos(loc, k, a)];
      // A locus with no observed allele has no frequencies, so its rows in P must add up to 0, not
      // 1.
      EXPECT_NEAR(s, m.locusalleles[loc] ? 1.0 : 0.0, 1e-12) << "P row " << loc << "," << k;
    }
  // The counted origins: every observed copy once, in its individual's row and under its
  // allele at its locus, and nothing else.
  std::vector<int> byallele((size_t)NUMLOCI * MAXALLELES, 0), byind(NUMINDS, 0);
  for (int ind = 0; ind < NUMINDS; ind++)
    for (int line = 0; line < 2; line++)
      for (int loc = 0; loc < NUMLOCI; loc++) {
        int a = m.geno[GenPos(ind, line, loc)];
        if (a != MISSING) byallele[TransPos(loc, a)]++, byind[ind]++;
      }
  for (int loc = 0; loc < NUMLOCI; loc++)
    for (int a = 0; a < MAXALLELES; a++) {
      int n = 0;
      for (int k = 0; k < MAXPOPS; k++) {
        // Checked per cluster, because the sum alone would hide a negative count balanced by a
        // surplus elsewhere. With no count below 0, a sum of 0 also means that each cluster holds
        // 0.
        EXPECT_GE(m.s.nloc[PPos(loc, k, a)], 0);
        n += m.s.nloc[PPos(loc, k, a)];
      }
      EXPECT_EQ(n, byallele[TransPos(loc, a)]) << "locus " << loc << " allele " << a;
    }
  for (int ind = 0; ind < NUMINDS; ind++) {
    int n = 0;
    for (int k = 0; k < MAXPOPS; k++) n += m.s.nind[QPos(ind, k)];
    EXPECT_EQ(n, byind[ind]) << "individual " << ind;
  }
}

// With noadmix 0, METROFREQ 4 puts the Metropolis update at sweeps 0, 4 and 8 and Gibbs between
// them. With noadmix 1, NOADMBURN 3 keeps admixture through sweep 3 and the no-admixture update
// follows from sweep 4.
TEST(Sampler, StateStaysValidUnderEveryQUpdate) {
  for (int noadmix : {0, 1})
    for (int k : {1, 3}) {
      SetDefaults(6, 3, k);
      NOADMIX = noadmix, NOADMBURN = 3, BURNIN = 5, METROFREQ = 4;
      TestModel m;
      m.Load(kRows);
      EXPECT_EQ(m.locusalleles[2], 0);
      for (int rep = 0; rep < 12; rep++) {
        m.Sweep(rep, 1.0);
        ExpectValidState(m);
      }
      for (double v : m.p) EXPECT_TRUE(std::isfinite(v));
      if (k == 1) {
        for (int i = 0; i < NUMINDS; i++) EXPECT_EQ(m.q[i], 1.0);
      }
    }
}

TEST(Sampler, DrawCountsOfTheOneDrawSteps) {
  SetDefaults(6, 3, 3);
  TestModel m;
  // Copied before Load, because Load itself draws the first origins from m.s.ran.
  RanState s0 = m.s.ran;
  m.Load(kRows);
  EXPECT_EQ(DrawsBetween(s0, m.s.ran), Observed(m));  // InitializeZ: one per observed copy
  m.Sweep(0, 1.0);
  s0 = m.s.ran;
  UpdateZ(m.s, m.q.data(), m.p.data(), Cells<int>(m.geno.data()), 1);
  EXPECT_EQ(DrawsBetween(s0, m.s.ran), Observed(m));
  s0 = m.s.ran;
  UpdateQNoAdmix(m.s, Cells<int>(m.geno.data()), m.q.data(), m.p.data(), m.ind.data());
  EXPECT_EQ(DrawsBetween(s0, m.s.ran), NUMINDS);
  USEPOPINFO = 1;
  // The flags run 0, 1, 0, 1, 0, 1, so the two updates below split the six individuals three and
  // three. NUMINDS / 2 fits both only while NUMINDS is even.
  for (int i = 0; i < NUMINDS; i++) m.ind[i].pop = 1 + i % 3, m.ind[i].popflag = i % 2;
  m.geog.assign((size_t)NUMINDS * MAXPOPS * (GENSBACK + 1), 0.0);
  s0 = m.s.ran;
  UpdateQNoAdmix(m.s, Cells<int>(m.geno.data()), m.q.data(), m.p.data(), m.ind.data());
  EXPECT_EQ(DrawsBetween(s0, m.s.ran), NUMINDS / 2);  // flagged individuals are left out
  s0 = m.s.ran;
  UpdateQWithPops(m.s, Cells<int>(m.geno.data()), m.q.data(), m.p.data(), 0, m.ind.data(), m.geog.data());
  EXPECT_EQ(DrawsBetween(s0, m.s.ran), NUMINDS / 2);  // one uniform per flagged individual
}

// Repeats the update by hand from the same random state and compares the rows exactly, so the
// replay must draw in the same order as UpdateQMetro.
TEST(Sampler, MetropolisStartsFromUniformRowAtSweepZero) {
  SetDefaults(6, 3, 3);
  TestModel m;
  m.Load(kRows);
  UpdateP(m.s, m.p.data(), m.freqprior.data(), m.corr.data(), m.locusalleles.data());
  // Replay: per individual one proposal, then one uniform against the uniform row.
  RanState start = m.s.ran;
  std::vector<double> want(m.q.size()), prior(MAXPOPS, 1.0), prop(MAXPOPS), uni(MAXPOPS, 1.0 / 3);
  for (int ind = 0; ind < NUMINDS; ind++) {
    RDirichlet(m.s.ran, prior.data(), MAXPOPS, prop.data());
    // A difference of log likelihoods, so exp(d) is the likelihood ratio. It needs no prior term,
    // since the proposal is drawn from the prior itself, a Dirichlet with all parameters 1.
    double d = CalcLikeInd(Cells<int>(m.geno.data()), prop.data(), m.p.data(), ind) -
               CalcLikeInd(Cells<int>(m.geno.data()), uni.data(), m.p.data(), ind);
    // The uniform is drawn even when d is above 0 and acceptance is certain; skipping it would
    // shift the draws of all later individuals. With d = -0.69 the proposal wins about half the
    // time.
    const std::vector<double> &row = RandomReal(m.s.ran, 0.0, 1.0) < exp(d) ? prop : uni;
    for (int k = 0; k < MAXPOPS; k++) want[QPos(ind, k)] = row[k];
    if (ind == 3) {
      EXPECT_EQ(d, 0.0);  // nothing observed: always accepted
    }
  }
  RanState end = m.s.ran;
  // Rewound so that the update meets the same random numbers as the replay. Its sweep argument of
  // 0 is what selects the uniform row over the one in m.q.
  m.s.ran = start;
  UpdateQMetro(m.s, Cells<int>(m.geno.data()), m.q.data(), m.p.data(), 1.0, 0, m.ind.data());
  EXPECT_EQ(m.q, want);
  EXPECT_EQ(DrawsBetween(end, m.s.ran, 0), 0);
}

TEST(Sampler, AcceptanceReportSchedule) {
  SetDefaults(6, 3, 2);
  TestModel m;
  m.Load(kRows);
  m.Sweep(0, 1.0);
  REPORTHITRATE = 1, UPDATEFREQ = 100;
  // A report falls on the first Metropolis sweep at or after a multiple of UPDATEFREQ: with
  // METROFREQ 30, 100 gives 120 and 200 gives 210. Sweep 0 is silent for 10 and 30, but at 150,
  // above UPDATEFREQ, each call reports, sweep 0 included.
  struct { int metro; std::vector<int> want; } cases[] = {{10, {100, 200, 300, 400}},
                                                         {30, {120, 210, 300, 420}},
                                                         {150, {0, 150, 300, 450}}};
  for (auto &c : cases) {
    METROFREQ = c.metro;
    std::vector<int> got;
    for (int rep = 0; rep <= 450; rep += METROFREQ) {
      std::string out = Capture([&] {
        UpdateQMetro(m.s, Cells<int>(m.geno.data()), m.q.data(), m.p.data(), 1.0, rep, m.ind.data());
      });
      if (out.empty()) continue;
      EXPECT_EQ(out.rfind("Acceptance rate in UpdateQMetro ", 0), 0u) << out;
      // The rate depends on the draws, so only the length of the line is compared.
      EXPECT_EQ(out.size(), std::string("Acceptance rate in UpdateQMetro 0.500\n").size());
      got.push_back(rep);
    }
    EXPECT_EQ(got, c.want) << c.metro;
  }
}

TEST(Sampler, NoAdmixtureWithImpossibleGenotypeDrawsUniformly) {
  SetDefaults(6, 3, 3);
  TestModel m;
  m.Load(kRows);
  m.Sweep(0, 1.0);
  // Allele 0 of locus 0 gets frequency 0 in every cluster: individual 1 fits no cluster.
  for (int k = 0; k < MAXPOPS; k++) m.p[PPos(0, k, 0)] = 0.0;
  for (int rep = 0; rep < 50; rep++) {
    RanState s0 = m.s.ran;
    UpdateQNoAdmix(m.s, Cells<int>(m.geno.data()), m.q.data(), m.p.data(), m.ind.data());
    EXPECT_EQ(DrawsBetween(s0, m.s.ran), NUMINDS);
    double s = 0.0;
    for (int k = 0; k < MAXPOPS; k++) {
      double v = m.q[QPos(0, k)];
      // Normalising weights that are all 0 would give NaN, which equals neither value and fails
      // here. With the sum below, exactly one cluster must hold 1.
      EXPECT_TRUE(v == 0.0 || v == 1.0);
      s += v;
    }
    EXPECT_EQ(s, 1.0);
  }
}

TEST(Init, StartFromGivenPopulationsWarnsAboutOutOfRange) {
  SetDefaults(6, 3, 3);
  POPDATA = 1;
  TestModel m;
  m.Load(kRows);
  // Individual 4 has no observed copy: it draws nothing and is not counted.
  int pops[] = {1, 0, 3, 9, 2, 7};
  for (int i = 0; i < 6; i++) m.ind[i].pop = pops[i];
  // The pops outside 1..3 are 0, 9 and 7, but the 9 belongs to individual 4, so the warning says
  // 2.
  std::string out = Capture([&] { InitFromGeogPop(m.s, Cells<int>(m.geno.data()), m.ind.data(), 1); });
  EXPECT_EQ(out,
            "USING GIVEN POPULATION INFO TO SET INITIAL CONDITION\n"
            "WARNING: unable to initialize 2 individuals to the predefined\n"
            "populations because their population names were not in the range\n"
            "{1..3}.  These individuals were initialized at random.\n");
  // The others start with every observed copy in cluster pop - 1.
  for (int ind : {0, 2, 4}) {
    int observed = 0;
    for (int i = 0; i < 2 * NUMLOCI; i++) observed += m.geno[GenPos(ind, 0, i)] != MISSING;
    for (int k = 0; k < MAXPOPS; k++)
      EXPECT_EQ(m.s.nind[QPos(ind, k)], k == pops[ind] - 1 ? observed : 0) << ind << " " << k;
  }
  POPDATA = 0;
  out = Capture([&] { InitFromGeogPop(m.s, Cells<int>(m.geno.data()), m.ind.data(), 1); });
  EXPECT_EQ(out, "Starting from a random configuration because POP=0\n");
}

TEST(Init, CorrelatedFrequencyPriorFollowsTheData) {
  SetDefaults(20, 1, 2);
  FREQSCORR = 1;
  std::vector<std::vector<int>> rows;
  for (int i = 0; i < 40; i++) rows.push_back({i < 30 ? 4 : 9});
  TestModel m;
  m.Load(rows);
  // The allele's share of the copies times the number of alleles: 30 of 40 times 2 is 1.5, and 10
  // of 40 times 2 is 0.5.
  EXPECT_EQ(m.freqprior[0], 1.5);
  EXPECT_EQ(m.freqprior[1], 0.5);
  EXPECT_EQ(m.corr[0], 25.0);
  FREQSCORR = 0;
  InitFreqPriors(m.freqprior.data(), m.corr.data(), Cells<int>(m.geno.data()), m.locusalleles.data());
  EXPECT_EQ(m.freqprior[0], 1.0);
  EXPECT_EQ(m.corr[0], 1.0);
}

TEST(Init, CheckPopPriors) {
  SetDefaults(4, 1, 2);
  USEPOPINFO = 1, POPDATA = 1, POPFLAG = 0;
  std::vector<IndRecord> ind(4);
  for (int i = 0; i < 4; i++) ind[i].pop = 1 + i % 2;
  std::string out = Capture([&] { CheckPopPriors(ind.data()); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(INFERALPHA, 0);  // every individual uses its prior: no alpha to infer
  EXPECT_EQ(NOALPHA, 1);

  SetDefaults(4, 1, 2);
  USEPOPINFO = 1, POPDATA = 1, POPFLAG = 1;
  // Individual 3 has pop 0, also out of range, but it is not flagged and so gets no warning.
  int pops[] = {1, 5, 0, 2}, flags[] = {1, 1, 0, 1};
  for (int i = 0; i < 4; i++) ind[i].pop = pops[i], ind[i].popflag = flags[i];
  out = Capture([&] { CheckPopPriors(ind.data()); });
  EXPECT_EQ(out,
            "Warning: population prior for individual 2 is 5, which is not\n"
            "  in the range 1..2.  Population prior for this individual will\n"
            "  be ignored\n");
  EXPECT_EQ(ind[1].popflag, 0);
  EXPECT_EQ(INFERALPHA, 1);

  // POPFLAG 0 switched alpha inference off in the first case; with NOADMIX on, both settings must
  // stay as they are.
  NOADMIX = 1, POPFLAG = 0;
  CheckPopPriors(ind.data());
  EXPECT_EQ(INFERALPHA, 1);
  EXPECT_EQ(NOALPHA, 0);
}

TEST(InitDeath, CheckPopPriorsStops) {
  std::vector<IndRecord> ind(4);
  SetDefaults(4, 1, 2);
  USEPOPINFO = 1, POPDATA = 1, MIGRPRIOR = 1.0001;
  EXPECT_KILL(CheckPopPriors(ind.data()),
               "MIGRPRIOR \\(which is currently set to 1.000\\) must be in the range \\[0.0, 1.0\\]\n"
               "\nAborting the program due to error\\(s\\) listed above.\n\n$");
  // The bound 1.0 itself is allowed: the ^ leaves no room for a MIGRPRIOR message before this one.
  MIGRPRIOR = 1.0, POPDATA = 0;
  EXPECT_KILL(CheckPopPriors(ind.data()), "^Can't apply USEPOPINFO because no POPDATA in input");
}

// UpdateZ counts the origins it draws and forms the likelihood on its way: the counts must be
// those of the origins the stated draw gives, the likelihood what a fresh CalcLike gives, and
// the next frequency update must draw from those counts.
TEST(Sampler, CountsAndLikelihoodOfTheOriginUpdate) {
  SetDefaults(6, 3, 3);
  TestModel m;
  m.Load(kRows);
  for (int rep = 0; rep < 5; rep++) {
    m.Sweep(rep, 0.7);
    // ReferenceOrigins advances this copy, not m.s.ran, so UpdateZ starts from the same state and
    // must end where ref ends.
    RanState ref = m.s.ran;
    std::vector<int> z = m.ReferenceOrigins(ref), nloc, nind;
    m.CountsOf(z, nloc, nind);
    UpdateZ(m.s, m.q.data(), m.p.data(), Cells<int>(m.geno.data()), 1);
    EXPECT_EQ(m.Nloc(), nloc) << rep;
    EXPECT_EQ(m.Nind(), nind) << rep;
    EXPECT_EQ(DrawsBetween(ref, m.s.ran, 0), 0);
    std::vector<double> qcopy = m.q;  // another array: CalcLike computes afresh
    // Given the same q array as UpdateZ, this may return the stored likelihood. It must equal the
    // fresh one exactly, so both have to round alike.
    double cached = CalcLikeCells(m.s, Cells<int>(m.geno.data()), m.q.data(), m.p.data());
    EXPECT_EQ(cached, CalcLikeCells(m.s, Cells<int>(m.geno.data()), qcopy.data(), m.p.data()));
    std::vector<double> p1 = m.p, p2 = m.p;
    RanState s0 = m.s.ran;
    UpdateP(m.s, p1.data(), m.freqprior.data(), m.corr.data(), m.locusalleles.data());
    m.s.ran = s0;
    std::vector<double> lambda(MAXALLELES);
    // The draws must go locus by locus, and cluster by cluster within a locus. Each parameter is
    // prior plus count: freqprior 1, corr 1 and 4 copies give 5. A locus without alleles has na =
    // 0, and its cells keep the values copied from m.p.
    for (int loc = 0; loc < NUMLOCI; loc++) {
      int na = m.locusalleles[loc];
      for (int k = 0; k < MAXPOPS; k++) {
        for (int a = 0; a < na; a++)
          lambda[a] = m.freqprior[TransPos(loc, a)] * m.corr[loc] + nloc[PPos(loc, k, a)];
        RDirichlet(m.s.ran, lambda.data(), na, p2.data() + PPos(loc, k, 0));
      }
    }
    EXPECT_EQ(p1, p2);
  }
}
