// Summaries and output: the progress display, the results-file sections, the
// ancestry tables, the parameter listing and the likelihood lines, each checked
// against its exact text on small hand-made states.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "testutil.h"

// ---------------------------------------------------------------------------
// A hand-made state for the progress display: one locus with two alleles,
// clusters 1..3 with frequencies (0.8, 0.2), (0.2, 0.8), (0.5, 0.5). Symmetric
// divergences: D1,2 = 0.832, D1,3 = D2,3 = 0.208. Two individuals whose four
// copies are all allele 0 and whose Q rows are wholly cluster 2: ln like = 4 ln 0.2 = -6.4.
struct Progress {
  std::vector<int> geno, alleles;
  std::vector<double> p, q, corr;
  double alpha = 0.5432, like = -1234.4;
  Sampler sampler = {};

  explicit Progress(int maxpops = 3) {
    SetDefaults(2, 1, maxpops);
    BURNIN = 1000, UPDATEFREQ = 100, NUMREPS = 1000000, PRINTKLD = 1, COMPUTEPROB = 1;
    MISSING = -9, MAXALLELES = 2;
    geno.assign(4, 0);
    alleles = {2};
    p.assign((size_t)MAXPOPS * 2, 0.5);
    if (MAXPOPS >= 3) p[0] = 0.8, p[1] = 0.2, p[2] = 0.2, p[3] = 0.8;
    q.assign((size_t)2 * MAXPOPS, 0.0);
    if (MAXPOPS >= 2) q[QPos(0, 1)] = q[QPos(1, 1)] = 1.0;
    corr = {1.0};
  }
  ~Progress() { StopSampler(sampler); }
  // The progress line of sweep r, with likelihood sums over the m = r - BURNIN collected
  // sweeps whose mean is -1234 and variance 20 (estimate -1244); the likelihood of sweep r is
  // like after the burn-in, that of the state (-6.4) in it.
  std::string At(int r) {
    double m = r - BURNIN, sum = -1234.0 * m, sumsq = 1234.0 * 1234.0 * m + 20.0 * (m - 1);
    Model v = ModelOf(geno, q, p, corr, alleles);
    Chain c = {alpha, 0.0, like, sum, sumsq, 0};
    LikeKnown(sampler, r, r > BURNIN ? like : CalcLike(sampler, v));
    return Capture([&] {
      ShowProgress(v, c, sampler, r);
      SettleLikes(sampler, c, 0);
    });
  }
};

TEST(Progress, WorkedExampleAtSweep2000) {
  Progress s;
  NUMREPS = 5000;
  EXPECT_EQ(s.At(2000),
            "\n\n Rep#:    Alpha      D1,2  D1,3  D2,3   Ln Like  Est Ln P(D)\n"
            " 2000:    0.543     0.832 0.208 0.208   -1234    -1244 \n");
}

TEST(Progress, CorrelationColumn) {
  Progress s;
  NUMREPS = 5000, FREQSCORR = 1;
  s.corr = {2.34};
  EXPECT_EQ(s.At(2000),
            "\n\n Rep#:    Alpha    Corr     D1,2  D1,3  D2,3   Ln Like  Est Ln P(D)\n"
            " 2000:    0.543    2.3     0.832 0.208 0.208   -1234    -1244 \n");
  // From f = 10 on, the space after the correlation field is left out.
  s.corr = {12.34};
  s.alpha = 12.3456;  // alpha of two digits widens its field; the header has no fill below 1e8
  EXPECT_EQ(s.At(2000),
            "\n\n Rep#:    Alpha    Corr     D1,2  D1,3  D2,3   Ln Like  Est Ln P(D)\n"
            " 2000:    12.346    12.3    0.832 0.208 0.208   -1234    -1244 \n");
}

TEST(Progress, WithoutAlphaColumn) {
  for (int noadmix : {0, 1}) {
    Progress s;
    NUMREPS = 5000, NOADMIX = noadmix, NOADMBURN = 0, NOALPHA = !noadmix;
    EXPECT_EQ(s.At(2000),
              "\n\n Rep#:      D1,2  D1,3  D2,3   Ln Like  Est Ln P(D)\n"
              " 2000:     0.832 0.208 0.208   -1234    -1244 \n");
  }
}

// Where the header, "BURNIN completed" and the estimate appear; divergences off.
TEST(Progress, HeaderBurninMessageAndEstimatePlacement) {
  const char *H = "\n\n Rep#:    Alpha       Ln Like \n";
  const char *HE = "\n\n Rep#:    Alpha       Ln Like  Est Ln P(D)\n";
  struct {
    int burnin, updatefreq, numreps, r;
    std::string want;
  } cases[] = {
      // The first line of the run has a header; burn-in lines recompute the likelihood.
      {1000, 100, 5000, 100, H + std::string("  100:    0.543       -6  \n")},
      {1000, 100, 5000, 500, "  500:    0.543       -6  \n"},
      // During burn-in, every tenth line has a header.
      {3000, 100, 5000, 2000, H + std::string(" 2000:    0.543       -6  \n")},
      {3000, 100, 5000, 2100, " 2100:    0.543       -6  \n"},
      // BURNIN a multiple of UPDATEFREQ: message and a header with the estimate after the line.
      {1000, 100, 5000, 1000, " 1000:    0.543       -6  \n\nBURNIN completed" + std::string(HE)},
      {1000, 100, 5000, 1100, " 1100:    0.543       -1234    -1244 \n"},
      // BURNIN = UPDATEFREQ: a header on both sides of the burn-in line.
      {100, 100, 5000, 100,
       HE + std::string("  100:    0.543       -6  \n\nBURNIN completed") + HE},
      // BURNIN not a multiple: the message opens the first line after burn-in.
      {1050, 100, 5000, 1100, "\nBURNIN completed 1100:    0.543       -1234    -1244 \n"},
      {1050, 100, 5000, 1000, H + std::string(" 1000:    0.543       -6  \n")},
      {1050, 100, 5000, 900, "  900:    0.543       -6  \n"},
      // Headers after burn-in count from BURNIN; never before the last line of the run.
      {1050, 100, 5000, 2050, HE + std::string(" 2050:    0.543       -1234    -1244 \n")},
      {1000, 100, 1000, 2000, " 2000:    0.543       -1234    -1244 \n"},
      {0, 100, 100, 100, "  100:    0.543       -1234    -1244 \n"},
      // The estimate from the third collected sweep on.
      {10, 1, 100, 10, "   10:    0.543       -6  \n\nBURNIN completed" + std::string(HE)},
      {10, 1, 100, 11, "   11:    0.543       -1234  \n"},
      {10, 1, 100, 12, "   12:    0.543       -1234  \n"},
      {10, 1, 100, 13, "   13:    0.543       -1234    -1244 \n"},
      // Five- and six-digit sweep numbers: the header gains one space per digit beyond five.
      {1000, 100, 1000000, 11000, HE + std::string("11000:    0.543       -1234    -1244 \n")},
      {1000, 100, 1000000, 101000, "\n\n " + std::string(HE + 2) +
                                       "101000:    0.543       -1234    -1244 \n"},
  };
  for (auto &c : cases) {
    Progress s;
    PRINTKLD = 0;
    BURNIN = c.burnin, UPDATEFREQ = c.updatefreq, NUMREPS = c.numreps;
    EXPECT_EQ(s.At(c.r), c.want) << "BURNIN " << c.burnin << " UPDATEFREQ " << c.updatefreq
                                 << " r " << c.r;
  }
}

TEST(Progress, AdmixtureBurninMessage) {
  const std::string msg = "\nAdmixture Burnin complete.  Current alpha = 0.543\n\n";
  struct { int noadmix, noadmburn, r; bool shown; } cases[] = {
      {1, 250, 200, false}, {1, 250, 300, true}, {1, 250, 400, false}, {1, 300, 300, true},
      {1, 300, 400, false}, {1, 0, 200, false},  {0, 250, 300, false},
  };
  for (auto &c : cases) {
    Progress s;
    PRINTKLD = 0, COMPUTEPROB = 0;
    NOADMIX = c.noadmix, NOADMBURN = c.noadmburn;
    std::string line = NOADMIX ? "  " + std::to_string(c.r) + ":     \n"
                               : "  " + std::to_string(c.r) + ":    0.543     \n";
    EXPECT_EQ(s.At(c.r), (c.shown ? msg : "") + line) << c.noadmburn << " " << c.r;
  }
}

TEST(Progress, OneClusterHasNoDivergenceColumns) {
  Progress s(1);
  COMPUTEPROB = 0;
  EXPECT_EQ(s.At(100), "\n\n Rep#:    Alpha     \n  100:    0.543     \n");
}

TEST(Progress, BannerFills) {
  struct { int r; double alpha, f; std::string want; } cases[] = {
      {2000, 0.5, 1.0, "\n\n Rep#:    Alpha    Corr     D1,2   Ln Like  Est Ln P(D)\n"},
      {99999, 9.99, 9.9, "\n\n Rep#:    Alpha    Corr     D1,2   Ln Like  Est Ln P(D)\n"},
      {100000, 12.5, 12.3, "\n\n  Rep#:    Alpha    Corr     D1,2   Ln Like  Est Ln P(D)\n"},
      {1000000000, 1e8, 1e7,
       "\n\n      Rep#:    Alpha     Corr      D1,2   Ln Like   Est Ln P(D)\n"},
      {999, 0.5, 1.0, "\n\n Rep#:    Alpha    Corr     D1,2   Ln Like \n"},
  };
  for (auto &c : cases) {
    SetDefaults(1, 1, 2);
    BURNIN = 1000, FREQSCORR = 1, PRINTKLD = 1, COMPUTEPROB = 1;
    EXPECT_EQ(Capture([&] { PrintBanner(c.r, c.alpha, c.f); }), c.want) << c.r;
  }
}

// With equal frequencies every divergence is 0.000. Alignment spaces come only when
// d(i) + d(j) > 2 for 0-based indices i >= 1, so none below 102 clusters.
TEST(Progress, DivergenceAlignmentSpaces) {
  for (int k : {12, 101}) {
    Progress s(k);
    s.p.assign(s.p.size(), 0.5);
    std::string want;
    for (int i = 0; i < k - 1; i++)
      for (int j = i + 1; j < k; j++) want += (i >= 10 && j >= 100) ? "0.000  " : "0.000 ";
    std::string got = Capture([&] { PrintKLD(stdout, s.p.data(), s.alleles.data(), 1, 0); });
    EXPECT_EQ(got, want) << k;
  }
  Progress s(12);
  COMPUTEPROB = 0;
  std::string head = "\n\n Rep#:    Alpha     ";
  for (int a = 1; a < 12; a++)
    for (int b = a + 1; b <= 12; b++)
      head += " D" + std::to_string(a) + "," + std::to_string(b) + " ";
  std::string out = s.At(100);
  EXPECT_EQ(out.substr(0, out.find('\n', 2) + 1), head + "\n");
}

// ---------------------------------------------------------------------------
// Results-file sections

TEST(Results, DivergenceMatrix) {
  Progress s;
  std::vector<double> sump = s.p;
  for (double &v : sump) v *= 2;
  std::string rows =
      "      1     2     3    \n"
      " 1    -   0.83  0.19  \n"
      " 2  0.83    -   0.19  \n"
      " 3  0.22  0.22    -   \n";
  EXPECT_EQ(Capture([&] { PrintKLD(stdout, sump.data(), s.alleles.data(), 2, 1); }),
            "\nAllele-freq. divergence among pops (Kullback-Leibler distance),\n"
            "computed using point estimates of P.\n\n" + rows);
  EXPECT_EQ(Capture([&] { PrintKLD(stdout, s.p.data(), s.alleles.data(), 1, 1); }),
            "\nAllele-freq. divergence among pops (Kullback-Leibler distance).\n\n" + rows);
  // Two-digit cluster numbers keep the same field widths.
  Progress twelve(12);
  twelve.p.assign(twelve.p.size(), 0.5);
  std::string got =
      Capture([&] { PrintKLD(stdout, twelve.p.data(), twelve.alleles.data(), 3, 1); });
  std::string head = "     ", last = "12  ";
  for (int k = 1; k <= 12; k++) head += (k < 10 ? " " : "") + std::to_string(k) + "    ";
  for (int k = 1; k <= 11; k++) last += "0.00  ";
  size_t at = got.find("P.\n\n") + 4;
  EXPECT_EQ(got.substr(at, head.size() + 1), head + "\n");
  EXPECT_EQ(got.substr(got.rfind("\n12  ") + 1), last + "  -   \n");
}

TEST(Results, SummaryValues) {
  // Collected log likelihoods -100, -102, -107; alpha 0.5 each sweep; two loci.
  const double sums[] = {0, -100, -202, -309}, sqs[] = {0, 10000, 20404, 31853};
  const std::string rule = "--------------------------------------------\n";
  struct { int m, computeprob, noadmix, freqscorr; std::string want; } cases[] = {
      {1, 1, 0, 0, "Mean value of ln likelihood = -100.0\nMean value of alpha         = 0.5000\n"
                   "Allele frequencies uncorrelated\n"},
      {2, 1, 0, 0, "Mean value of ln likelihood = -101.0\nMean value of alpha         = 0.5000\n"
                   "Allele frequencies uncorrelated\n"},
      {3, 1, 0, 0, "Estimated Ln Prob of Data   = -109.5\nMean value of ln likelihood = -103.0\n"
                   "Variance of ln likelihood   = 13.0\nMean value of alpha         = 0.5000\n"
                   "Allele frequencies uncorrelated\n"},
      {3, 0, 1, 1, "Mean value of allele freq corr = 1.5000\n"},
  };
  for (auto &c : cases) {
    SetDefaults(2, 2, 2);
    BURNIN = 7, COMPUTEPROB = c.computeprob, NOADMIX = c.noadmix, FREQSCORR = c.freqscorr;
    std::vector<double> sumcorr = {1.0 * c.m, 2.0 * c.m};
    std::string got = Capture([&] {
      PrintSums(stdout, BURNIN + c.m, sums[c.m], sqs[c.m], sumcorr.data(), 0.5 * c.m);
    });
    EXPECT_EQ(got, rule + c.want) << c.m;
  }
  // NOALPHA also removes the alpha line.
  SetDefaults(2, 2, 2);
  BURNIN = 0, COMPUTEPROB = 0, NOALPHA = 1;
  EXPECT_EQ(Capture([] { PrintSums(stdout, 3, 0, 0, nullptr, 1.5); }),
            rule + "Allele frequencies uncorrelated\n");
}

// Four individuals; SumQ over two sweeps.
static const double kSumQ[] = {2.0, 0.0, 1.5, 0.5, 0.4, 1.6, 0.5, 1.5};

// By population: rows for the numbers carried (1, 2, 5), none for 3 and 4. Overall: one row.
TEST(Results, MembershipTables) {
  const std::string rule = "\n--------------------------------------------\n";
  struct { int popdata; std::string want; } cases[] = {
      {1, "Proportion of membership of each pre-defined\n population in each of the 2 clusters\n\n"
          "Given    Inferred Clusters\n Pop       1      2   \n\n"
          "  1:     0.200  0.800  \n  2:     0.625  0.375  \n  5:     0.750  0.250  \n\n"},
      {0, "Overall proportion of membership of the\nsample in each of the 2 clusters\n\n"
          "Inferred Clusters\n  1      2    \n0.550  0.450  \n\n\n"},
  };
  for (auto &c : cases) {
    SetDefaults(4, 1, 2);
    POPDATA = c.popdata;
    std::vector<IndRecord> ind(4);
    int pops[] = {2, 5, 1, 2};  // neither the smallest nor the largest comes first
    for (int i = 0; i < 4; i++) ind[i].pop = pops[i];
    std::vector<double> sumq(kSumQ, kSumQ + 8);
    EXPECT_EQ(Capture([&] { PrintMembership(stdout, sumq.data(), ind.data()); }), rule + c.want)
        << c.popdata;
  }
}

TEST(Results, RunParametersOnScreenAndInFile) {
  SetDefaults(6, 3, 2);
  BURNIN = 10, USEPOPINFO = 1, MIGRPRIOR = 0.01, NOADMIX = 1, STARTATPOPINFO = 1, RANDOMIZE = 0;
  strcpy(OUTFILE, "res");
  const std::string tail =
      "\nRun parameters:\n   6 individuals\n   3 loci\n   2 populations assumed\n"
      "   10 Burn-in period\n   4 Reps\nUSEPOPINFO turned on\nMIGRPRIOR = 0.0100\n"
      "NO ADMIXTURE model assumed\nSTARTATPOPINFO turned on\nRANDOMIZE turned off\n\n";
  EXPECT_EQ(Capture([] { PrintMainParams(stdout, 14); }),
            "\nInput File:    data\nOutput File:   res_f\n" + tail);
  ScratchDir dir;
  FILE *f = fopen("main", "w");
  PrintMainParams(f, 14);
  fclose(f);
  EXPECT_EQ(dir.Read("main"), "\nInput File:    data\n" + tail);
}

// ---------------------------------------------------------------------------
// Ancestry tables

// Three individuals at ten loci: 1, 2 and 20 missing copies (5 %, 10 %, 100 %).
struct Ancestry {
  std::vector<int> geno, dist, missind, missloc;
  std::vector<IndRecord> ind;
  std::vector<double> sumq, geog;
  Ancestry() {
    SetDefaults(3, 10, 2);
    LABEL = 1, POPDATA = 1, ANCESTDIST = 1, ANCESTPINT = 0.90, NUMBOXES = 100, BURNIN = 0;
    MISSING = -9;
    geno.assign(3 * 2 * 10, 0);
    geno[GenPos(0, 1, 4)] = MISSING;
    geno[GenPos(1, 0, 0)] = geno[GenPos(1, 1, 9)] = MISSING;
    for (int line = 0; line < 2; line++)
      for (int loc = 0; loc < 10; loc++) geno[GenPos(2, line, loc)] = MISSING;
    ind.resize(3);
    const char *labels[] = {"A12", "B7", "C"};
    int pops[] = {2, 1, 1};
    for (int i = 0; i < 3; i++) strcpy(ind[i].label, labels[i]), ind[i].pop = pops[i];
    sumq = {9.123, 0.877, 0.0, 10.0, 5.0, 5.0};  // means over m = 10 sweeps
    dist.assign(3 * 2 * 100, 0);
    dist[AncestDistPos(0, 0, 91)] = 10;
    dist[AncestDistPos(0, 1, 8)] = dist[AncestDistPos(0, 1, 9)] = 5;
    dist[AncestDistPos(1, 0, 0)] = dist[AncestDistPos(1, 1, 99)] = 10;
    dist[AncestDistPos(2, 0, 50)] = dist[AncestDistPos(2, 1, 50)] = 10;
    Missing(geno, missind, missloc);
  }
  std::string Table() {
    return Capture([&] {
      PrintQ(stdout, missind.data(), 10, sumq.data(), ind.data(), dist.data(),
             geog.empty() ? nullptr : geog.data());
    });
  }
};

TEST(Ancestry, WorkedExampleWithIntervals) {
  Ancestry a;
  EXPECT_EQ(a.Table(),
            "\nInferred ancestry of individuals:\n"
            "        Label (%Miss) Pop:  Inferred clusters (and 90% probability intervals)\n"
            "  1      A12    (5)    2 :  0.912 0.088     (0.910,0.920) (0.080,0.100) \n"
            "  2       B7   (10)    1 :  0.000 1.000     (0.000,0.010) (0.990,1.000) \n"
            "  3        C   (100)    1 :  0.500 0.500     (0.500,0.510) (0.500,0.510) \n");
}

TEST(Ancestry, HeadingVariants) {
  struct { int label, popdata, ancestdist; double pint; std::string want; } cases[] = {
      {0, 0, 0, 0.9, "     (%Miss) :  Inferred clusters\n"},
      {0, 1, 1, 0.29, "     (%Miss) Pop:  Inferred clusters (and 28% probability intervals)\n"},
      {1, 0, 1, 1.0,
       "        Label (%Miss) :  Inferred clusters (and 100% probability intervals)\n"},
  };
  for (auto &c : cases) {
    Ancestry a;
    LABEL = c.label, POPDATA = c.popdata, ANCESTDIST = c.ancestdist, ANCESTPINT = c.pint;
    std::string t = a.Table();
    size_t start = t.find('\n', 1) + 1;
    EXPECT_EQ(t.substr(start, t.find('\n', start) + 1 - start), c.want) << c.pint;
  }
  Ancestry a;
  LABEL = POPDATA = ANCESTDIST = 0;
  EXPECT_EQ(a.Table(),
            "\nInferred ancestry of individuals:\n"
            "     (%Miss) :  Inferred clusters\n"
            "  1    (5)   :  0.912 0.088 \n"
            "  2   (10)   :  0.000 1.000 \n"
            "  3   (100)   :  0.500 0.500 \n");
}

// The missing share is truncated: 9 of 100 copies shows 9 (with the extra space), 199 of
// 1000 shows 19, 99 of 1000 shows 9.
TEST(Ancestry, MissingShareTruncated) {
  struct { int numloci, missing; const char *row; } cases[] = {
      {50, 9, "  1    (9)   :  1.000 \n"},
      {500, 199, "  1   (19)   :  1.000 \n"},
      {500, 99, "  1    (9)   :  1.000 \n"},
  };
  for (auto &c : cases) {
    SetDefaults(1, c.numloci, 1);
    BURNIN = 0, MISSING = -9;
    std::vector<int> geno(2 * c.numloci, 0);
    for (int i = 0; i < c.missing; i++) geno[i] = MISSING;
    std::vector<IndRecord> ind(1);
    std::vector<double> sumq = {4.0};
    std::vector<int> missind, missloc;
    Missing(geno, missind, missloc);
    std::string t = Capture(
        [&] { PrintQ(stdout, missind.data(), 4, sumq.data(), ind.data(), nullptr, nullptr); });
    EXPECT_EQ(t.substr(t.rfind("\n  1 ") + 1), c.row) << c.missing;
  }
}

TEST(Ancestry, IntervalBoundsAtTheEdges) {
  // NUMBOXES 1000, 20 sweeps: always 1.0 in cluster 1, always 0 in cluster 2.
  SetDefaults(1, 1, 2);
  NUMBOXES = 1000, ANCESTPINT = 0.90, BURNIN = 5;
  std::vector<int> dist(2 * 1000, 0);
  dist[AncestDistPos(0, 0, 999)] = 20;
  dist[AncestDistPos(0, 1, 0)] = 20;
  EXPECT_EQ(Capture([&] { PrintAncestDist(stdout, dist.data(), 0, 25); }),
            "    (0.999,1.000) (0.000,0.001) ");
  // ANCESTPINT = 1: the upper cut is m, never exceeded, so only the opening bounds.
  ANCESTPINT = 1.0;
  EXPECT_EQ(Capture([&] { PrintAncestDist(stdout, dist.data(), 0, 25); }), "    (0.999,(0.000,");
  // Cuts L = trunc(m (1 - p) / 2) and U = m (1 + p) / 2: with m = 20 and p = 0.5, L = 5, U = 15.
  // Cluster 1, counts 6, 9, 5 in boxes 100, 200, 300: the cumulative count first exceeds 5
  // at box 100 and first exceeds 15 at box 300. Cluster 2, counts 5, 10, 5: first above 5
  // at box 200, and 15 is not exceeded before box 300.
  ANCESTPINT = 0.5;
  std::fill(dist.begin(), dist.end(), 0);
  dist[AncestDistPos(0, 0, 100)] = 6, dist[AncestDistPos(0, 0, 200)] = 9;
  dist[AncestDistPos(0, 0, 300)] = 5;
  dist[AncestDistPos(0, 1, 100)] = 5, dist[AncestDistPos(0, 1, 200)] = 10;
  dist[AncestDistPos(0, 1, 300)] = 5;
  EXPECT_EQ(Capture([&] { PrintAncestDist(stdout, dist.data(), 0, 25); }),
            "    (0.100,0.301) (0.200,0.301) ");
  // Both bounds from one box.
  std::fill(dist.begin(), dist.end(), 0);
  dist[AncestDistPos(0, 0, 350)] = dist[AncestDistPos(0, 1, 649)] = 20;
  EXPECT_EQ(Capture([&] { PrintAncestDist(stdout, dist.data(), 0, 25); }),
            "    (0.350,0.351) (0.649,0.650) ");
}

TEST(Ancestry, PriorPopulationRowsAndStars) {
  struct { double own; std::string stars; } cases[] = {
      {0.05, "***"}, {0.1, "**"}, {0.2, "**"}, {0.3, "*"}, {0.4, "*"}, {0.5, ""}, {0.6, ""},
  };
  for (auto &c : cases) {
    SetDefaults(1, 1, 3);
    USEPOPINFO = 1, GENSBACK = 0, BURNIN = 0;
    std::vector<double> geog(3, 0.0);  // m = 10 sweeps; own population 2
    geog[GeogPos(0, 1, 0)] = c.own * 10;
    geog[GeogPos(0, 0, 0)] = 3.0;
    geog[GeogPos(0, 2, 0)] = 10 - 3.0 - c.own * 10;
    char own[16], other[16];
    snprintf(own, sizeof own, "%1.3f", c.own);
    snprintf(other, sizeof other, "%1.3f", 0.7 - c.own);
    EXPECT_EQ(Capture([&] { PrintGeogQ(stdout, 0, 2, geog.data(), 10); }),
              std::string(own) + " | Pop 1: 0.300  | Pop 3: " + other + "  |  " + c.stars)
        << c.own;
  }
  SetDefaults(1, 1, 2);
  USEPOPINFO = 1, GENSBACK = 2, BURNIN = 0;
  std::vector<double> geog = {0.5, 1.0, 1.5, 7.0, 0.0, 0.0};  // cluster 1: g = 0, 1, 2
  EXPECT_EQ(Capture([&] { PrintGeogQ(stdout, 0, 2, geog.data(), 10); }),
            "0.700 | Pop 1: 0.050 0.100 0.150  |  ");
}

TEST(Ancestry, TableWithPriorPopulations) {
  Ancestry a;
  USEPOPINFO = 1, GENSBACK = 0, MAXPOPS = 2;
  a.ind[0].popflag = 1;
  a.geog = {2.0, 8.0, 0, 0, 0, 0};  // individual 1: cluster 1, own cluster 2
  std::string t = a.Table();
  EXPECT_EQ(t.substr(0, t.find("\n  2 ") + 1),
            "\nInferred ancestry of individuals:\n"
            "Probability of being from assumed population | prob of other pops\n"
            "        Label (%Miss) Pop\n"
            "  1      A12    (5)    2 :  0.800 | Pop 1: 0.200  |  \n");
  // An individual without a flag gets its ordinary row, intervals included.
  EXPECT_NE(t.find("  2       B7   (10)    1 :  0.000 1.000     (0.000,0.010) (0.990,1.000) \n"),
            std::string::npos);
}

TEST(Ancestry, QFile) {
  struct { int label, popdata; std::string want; } cases[] = {
      {1, 1, "         A12  2 0.9123 0.0877 \n          B7  1 0.0000 1.0000 \n"
             "           C  1 0.5000 0.5000 \n"},
      {0, 0, "   1 0.9123 0.0877 \n   2 0.0000 1.0000 \n   3 0.5000 0.5000 \n"},
      {0, 1, "   1  2 0.9123 0.0877 \n   2  1 0.0000 1.0000 \n   3  1 0.5000 0.5000 \n"},
  };
  for (auto &c : cases) {
    Ancestry a;
    LABEL = c.label, POPDATA = c.popdata, USEPOPINFO = 1;  // USEPOPINFO changes nothing here
    strcpy(OUTFILE, "res");
    ScratchDir dir;
    EXPECT_EQ(Capture([&] { PrintQFile(10, a.sumq.data(), a.ind.data()); }), "");
    EXPECT_EQ(dir.Read("res_q"), c.want);
  }
}

TEST(Ancestry, MissingCounts) {
  Ancestry a;
  EXPECT_EQ(a.missind, (std::vector<int>{1, 2, 20}));
  EXPECT_EQ(a.missloc, (std::vector<int>{3, 2, 2, 2, 3, 2, 2, 2, 2, 3}));
}

// ---------------------------------------------------------------------------
// Parameter listing

TEST(Listing, DefaultsInOrderWithoutFinalNewline) {
  const std::string head =
      "Values of parameters used in quorvel:\n"
      "DATAFILE=data,\tOUTFILE=output,\tNUMINDS=6,\tNUMLOCI=3,\tMISSING=0,\tLABEL=0,\t"
      "POPDATA=0,\tPOPFLAG=0,\tPHENOTYPE=0,\tEXTRACOLS=0,\tMAXPOPS=2,\tBURNIN=10000,\t"
      "NUMREPS=20000,\tUSEPOPINFO=0,\tINFERALPHA=1,\tCOMPUTEPROB=1,\tNOADMIX=0,\t"
      "NOADMBURN=5000,\tUPDATEFREQ=200,\tPRINTLIKES=0,\tINTERMEDSAVE=0,\tPRINTKLD=1,\t"
      "ANCESTDIST=0,\tNUMBOXES=1000,\tANCESTPINT=0.90000,\tGENSBACK=2,\tMIGRPRIOR=0.05000,\t"
      "PRINTQHAT=0,\tALPHA=1.0000,\tFREQSCORR=0,\tCORRA=5.0000,\tCORRB=5.0000,\t"
      "EPSILON=1.0000,\tUNIFPRIORALPHA=1,\tALPHAMAX=10.0000,\tALPHAPRIORA=1.0000,\t"
      "ALPHAPRIORB=2.0000,\tALPHAPROPSD=0.0500,\tFPROPSD=5.0000,\tSTARTATPOPINFO=0,\t";
  const std::string tail = "METROFREQ=20,\tREPORTHITRATE=0,\t";
  struct { int randomize, seed; std::string mid; } cases[] = {
      {0, 1, "RANDOMIZE=0,\t"},
      {0, 5, "RANDOMIZE=0,\tSEED=5,\t"},
      {1, 1787569311, "RANDOMIZE=1,\tSEED=1787569311,\t"},  // the seed the clock gave
      {1, 1, "RANDOMIZE=1,\tSEED=1,\t"},
  };
  for (auto &c : cases) {
    SetDefaults(6, 3, 2);
    ORIGMISSING = 0, MISSING = -9;  // the listing shows the value of the parameter files
    RANDOMIZE = c.randomize, SEED = c.seed;
    EXPECT_EQ(Capture([] { PrintAllParams(stdout); }), head + c.mid + tail) << c.seed;
  }
}

// ---------------------------------------------------------------------------
// Likelihood lines

// Output that needs a sweep's likelihood waits in line until it is there, and so does the
// output after it, whatever it needs; the likelihood of a collected sweep goes into the sums
// before the lines of that sweep read them; settling with 0 pending runs everything.
TEST(Likelihood, OutputWaitsInLineForItsLikelihood) {
  Progress s;
  Chain c = {};
  std::string log;
  auto line = [&](const char *tag) {
    return [&log, tag](double like) { log += std::string(tag) + std::to_string((int)like) + ";"; };
  };
  Capture([&] {
    AfterLike(s.sampler, -1, line("a"));  // nothing waits: at once
    EXPECT_EQ(log, "a0;");
    AfterLike(s.sampler, 7, line("b"));   // sweep 7's likelihood is not there
    AfterLike(s.sampler, -1, line("c"));  // behind it
    AfterLike(s.sampler, 7, [&c](double like) {
      CollectLike(like, &c.CurrentLogLike, &c.LogLikeSum, &c.LogLikeSqSum);
    });
    AfterLike(s.sampler, 7, [&](double) { log += "sum" + std::to_string((int)c.LogLikeSum) + ";"; });
    AfterLike(s.sampler, 8, line("d"));
    SettleLikes(s.sampler, c, -1);
    EXPECT_EQ(log, "a0;");
    LikeKnown(s.sampler, 8, -80.0);  // a later sweep's: still in line behind sweep 7
    SettleLikes(s.sampler, c, -1);
    EXPECT_EQ(log, "a0;");
    LikeKnown(s.sampler, 7, -70.0);
    SettleLikes(s.sampler, c, 0);
  });
  EXPECT_EQ(log, "a0;b-70;c0;sum-70;d-80;");
  EXPECT_EQ(c.CurrentLogLike, -70.0);
  EXPECT_EQ(c.LogLikeSqSum, 4900.0);
  // Known and nothing waiting: at once; a likelihood line prints the value as PrintLike does.
  EXPECT_EQ(Capture([&] { AfterLike(s.sampler, 8, [](double like) { PrintLike(like); }); }), "   -80\n");
}

TEST(Likelihood, CollectedValueIsTheOneSummed) {
  Progress s;
  std::vector<double> sumq(s.q.size()), sump(s.p.size()), sumcorr(1);
  double alphasum = 0, cur = 0, sum = 0, sumsq = 0;
  for (int i = 0; i < 2; i++) {
    DataCollection(s.q.data(), sumq.data(), s.p.data(), sump.data(), s.corr.data(), sumcorr.data(),
                   s.alleles.data(), nullptr, 0.5, &alphasum);
    CollectLike(CalcLikeCells(s.sampler, Cells<int>(s.geno.data()), s.q.data(), s.p.data()), &cur, &sum,
                &sumsq);
  }
  EXPECT_DOUBLE_EQ(cur, 4 * log(0.2));
  EXPECT_EQ(sum, 2 * cur);
  EXPECT_EQ(sumsq, 2 * cur * cur);
  EXPECT_EQ(alphasum, 1.0);
  LikeKnown(s.sampler, 1001, cur);
  EXPECT_EQ(Capture([&] { AfterLike(s.sampler, 1001, [](double like) { PrintLike(like); }); }),
            "    -6\n");
}

// ---------------------------------------------------------------------------
// OutPutResults: file names, screen echo, unwritable names, no collected sweep

struct ResultsRun {
  TestModel m;
  ResultsRun() {
    SetDefaults(3, 2, 2);
    BURNIN = 2, NUMREPS = 8, RANDOMIZE = 0;
    strcpy(OUTFILE, "res");
    m.Load({{1, 3}, {2, 3}, {1, 4}, {1, 3}, {2, -9}, {2, 4}});
    for (int i = 0; i < NUMINDS; i++) m.ind[i].pop = 1;
  }
  // Sums as after m collected sweeps with Q rows (0.25, 0.75) and P 0.5 everywhere.
  std::string Write(int r, int saveinterval, int final) {
    int n = r - BURNIN;
    for (int i = 0; i < NUMINDS; i++) m.sumq[QPos(i, 0)] = 0.25 * n, m.sumq[QPos(i, 1)] = 0.75 * n;
    for (int loc = 0; loc < NUMLOCI; loc++)
      for (int k = 0; k < MAXPOPS; k++)
        for (int a = 0; a < m.locusalleles[loc]; a++) m.sump[PPos(loc, k, a)] = 0.5 * n;
    return Capture([&] {
      OutPutResults(m.missloc.data(), m.missind.data(), r, saveinterval, m.ind.data(), m.sump.data(), m.sumq.data(),
                    m.sumcorr.data(), nullptr, nullptr, -10.0 * n, 100.0 * n + (n - 1), 0.5 * n,
                    m.locusalleles.data(), m.trans.data(), final);
    });
  }
};

TEST(ResultsFile, IntermediateFileIsNumberedAndSilent) {
  ResultsRun run;
  ScratchDir dir;
  EXPECT_EQ(run.Write(6, 2, 0), "");  // four collected sweeps, interval 2: file 2
  std::string f = dir.Read("res_2");
  EXPECT_NE(f.find("\nRun parameters:\n   3 individuals\n   2 loci\n   2 populations assumed\n"
                   "   2 Burn-in period\n   4 Reps\nRANDOMIZE turned off\n\n"),
            std::string::npos);
  EXPECT_EQ(f.find("Output File:"), std::string::npos);
  EXPECT_NE(f.find("Mean value of ln likelihood = -10.0\n"), std::string::npos);
  EXPECT_NE(f.find("  1    (0)   :  0.250 0.750 \n"), std::string::npos);
  EXPECT_NE(f.find("  3   (25)   :  0.250 0.750 \n"), std::string::npos);
  EXPECT_NE(f.find("Locus 2\n2 alleles\n16.7% missing data\n   3   0.500 0.500 \n"),
            std::string::npos);
  EXPECT_EQ(f.substr(f.size() - 17), "REPORTHITRATE=0,\t");
  EXPECT_EQ(dir.Read("res_q"), "");
}

TEST(ResultsFile, SectionOrderOfFileAndScreen) {
  ResultsRun run;
  PRINTQHAT = 1;
  ScratchDir dir;
  std::string out = run.Write(10, 2, 1);
  std::string f = dir.Read("res_f");
  const char *file_order[] = {"----\n\n\n\nInput File:", "Overall proportion", "Allele-freq. div",
                              "Mean value of ln", "Inferred ancestry", "Estimated Allele",
                              "Values of parameters"};
  size_t at = 0;
  for (const char *s : file_order) {
    size_t pos = f.find(s, at);
    EXPECT_NE(pos, std::string::npos) << s;
    at = pos;
  }
  EXPECT_EQ(out.rfind("\nMCMC completed\n\nInferred ancestry of individuals:\n", 0), 0u);
  const char *screen_order[] = {"Inferred ancestry", "Output File:   res_f\n", "   8 Reps\n",
                                "Mean value of alpha         = 0.5000\n", "Overall proportion"};
  at = 0;
  for (const char *s : screen_order) {
    size_t pos = out.find(s, at);
    EXPECT_NE(pos, std::string::npos) << s;
    at = pos;
  }
  const std::string end = "0.250  0.750  \n\n\nFinal results printed to file res_f\n\n";
  EXPECT_EQ(out.substr(out.size() - end.size()), end);
  EXPECT_EQ(out.find("Values of parameters"), std::string::npos);
  EXPECT_EQ(dir.Read("res_q"), "   1 0.2500 0.7500 \n   2 0.2500 0.7500 \n   3 0.2500 0.7500 \n");
}

TEST(ResultsFile, UnwritableName) {
  for (int final : {0, 1}) {
    ResultsRun run;
    PRINTQHAT = 1;
    strcpy(OUTFILE, "nodir/out");
    ScratchDir dir;
    EXPECT_EQ(run.Write(6, 2, final), final ? "WARNING: Unable to open output file nodir/out_f.\n"
                                            : "WARNING: Unable to open output file nodir/out_2.\n");
  }
  // An ancestry file that cannot be opened: its warning where it would have been written,
  // between the ancestry table and the run parameters on screen; the rest goes on.
  ResultsRun run;
  PRINTQHAT = 1;
  ScratchDir dir;
  ASSERT_EQ(system("mkdir res_q"), 0);
  std::string out = run.Write(10, 2, 1);
  EXPECT_NE(out.find("  3   (25)   :  0.250 0.750 \nWARNING: Unable to open output file res_q.\n"
                     "\nInput File:    data\nOutput File:   res_f\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.substr(out.size() - 37), "Final results printed to file res_f\n\n");
}

TEST(ResultsFile, NoCollectedSweepIsSound) {
  ResultsRun run;
  NUMREPS = 0, PRINTQHAT = 1;
  ScratchDir dir;
  std::string out = run.Write(2, 0, 1);
  std::string f = dir.Read("res_f");
  for (const std::string &s : {out, f}) {
    EXPECT_EQ(s.find("nan"), std::string::npos) << s;
    EXPECT_EQ(s.find("inf"), std::string::npos) << s;
    EXPECT_EQ(s.find("Division by zero"), std::string::npos) << s;
  }
  EXPECT_NE(f.find("   0 Reps\n"), std::string::npos);
  EXPECT_EQ(f.substr(f.size() - 17), "REPORTHITRATE=0,\t");
  EXPECT_EQ(out.substr(out.size() - 37), "Final results printed to file res_f\n\n");
}

// ---------------------------------------------------------------------------
// Running sums and the likelihood

TEST(Sums, BoxesAllelesCorrelationAndScalars) {
  SetDefaults(1, 1, 3);
  ANCESTDIST = 1, NUMBOXES = 1000, MAXALLELES = 3, FREQSCORR = 0;
  std::vector<double> q = {1.0, 0.0, 0.9995}, sumq(3, 0.0);
  std::vector<double> p = {0.5, 0.5, 7.0, 0.2, 0.8, 7.0, 1.0, 0.0, 7.0}, sump(9, 0.0);
  std::vector<double> corr = {3.5}, sumcorr = {0.0};
  std::vector<int> alleles = {2}, dist(3 * 1000, 0), geno = {0, 1};
  for (int i = 0; i < 2; i++)
    UpdateSums(q.data(), sumq.data(), p.data(), sump.data(), corr.data(), sumcorr.data(),
               alleles.data(), dist.data());
  EXPECT_EQ(dist[AncestDistPos(0, 0, 999)], 2);  // q = 1 goes into the last box
  EXPECT_EQ(dist[AncestDistPos(0, 1, 0)], 2);
  EXPECT_EQ(dist[AncestDistPos(0, 2, 999)], 2);
  for (int k = 0; k < 3; k++) {
    int total = 0;
    for (int b = 0; b < 1000; b++) total += dist[AncestDistPos(0, k, b)];
    EXPECT_EQ(total, 2) << k;
    EXPECT_EQ(sumq[k], 2 * q[k]);
    EXPECT_EQ(sump[PPos(0, k, 0)], 2 * p[PPos(0, k, 0)]);
    EXPECT_EQ(sump[PPos(0, k, 2)], 0.0);  // beyond the locus' alleles
  }
  EXPECT_EQ(sumcorr[0], 0.0);
  FREQSCORR = 1, NUMBOXES = 4;
  std::vector<int> dist4(3 * 4, 0);
  q = {0.25, 0.7499, 0.0};
  UpdateSums(q.data(), sumq.data(), p.data(), sump.data(), corr.data(), sumcorr.data(),
             alleles.data(), dist4.data());
  EXPECT_EQ(sumcorr[0], 3.5);
  EXPECT_EQ(dist4[AncestDistPos(0, 0, 1)], 1);
  EXPECT_EQ(dist4[AncestDistPos(0, 1, 2)], 1);

  // Alpha only under admixture with alpha kept; likelihood sums only with COMPUTEPROB.
  MISSING = -9;
  struct { int noadmix, noalpha, computeprob; double alphasum; bool like; } cases[] = {
      {0, 0, 1, 0.7, true}, {1, 0, 1, 0.0, true}, {0, 1, 0, 0.0, false}};
  for (auto &c : cases) {
    NOADMIX = c.noadmix, NOALPHA = c.noalpha, COMPUTEPROB = c.computeprob, ANCESTDIST = 0;
    double alphasum = 0, cur = 42, sum = 1, sumsq = 2;
    Sampler sampler = {};
    DataCollection(q.data(), sumq.data(), p.data(), sump.data(), corr.data(), sumcorr.data(),
                   alleles.data(), nullptr, 0.7, &alphasum);
    if (COMPUTEPROB)
      CollectLike(CalcLikeCells(sampler, Cells<int>(geno.data()), q.data(), p.data()), &cur, &sum, &sumsq);
    EXPECT_EQ(alphasum, c.alphasum);
    double like = log(0.25 * 0.5 + 0.7499 * 0.2) + log(0.25 * 0.5 + 0.7499 * 0.8);
    EXPECT_EQ(cur, c.like ? like : 42);
    EXPECT_EQ(sum, c.like ? 1 + like : 1);
    EXPECT_EQ(sumsq, c.like ? 2 + like * like : 2);
  }
}

TEST(Sums, LikelihoodEdges) {
  SetDefaults(1, 200, 2);
  MISSING = -9, MAXALLELES = 1;
  std::vector<int> geno(400, 0);
  std::vector<double> p(200 * 2, 0.1), q = {0.0, 1.0};
  Sampler s = {};
  // 400 copies of probability 0.1: the running product is rescaled, not underflowed.
  EXPECT_NEAR(CalcLikeCells(s, Cells<int>(geno.data()), q.data(), p.data()), 400 * log(0.1), 1e-9);
  // A cluster with Q exactly 0 adds nothing, even a frequency that is not a number.
  for (int loc = 0; loc < 200; loc++) p[PPos(loc, 0, 0)] = NAN;
  EXPECT_NEAR(CalcLikeCells(s, Cells<int>(geno.data()), q.data(), p.data()), 400 * log(0.1), 1e-9);
  // Missing copies contribute nothing; all missing gives 0.
  for (int i = 1; i < 400; i++) geno[i] = MISSING;
  EXPECT_EQ(CalcLikeCells(s, Cells<int>(geno.data()), q.data(), p.data()), log(0.1));
  geno[0] = MISSING;
  EXPECT_EQ(CalcLikeCells(s, Cells<int>(geno.data()), q.data(), p.data()), 0.0);
  // A copy of probability 0 gives minus infinity.
  geno[7] = 0;
  p[PPos(7, 1, 0)] = 0.0;
  EXPECT_EQ(CalcLikeCells(s, Cells<int>(geno.data()), q.data(), p.data()), -INFINITY);
}

TEST(Sums, EstimateMeanCorrelationAndSelfDivergence) {
  EXPECT_DOUBLE_EQ(EstLogProb(-309, 31853, 3), -109.5);
  SetDefaults(1, 4, 3);
  std::vector<double> ones(4, 1.0), corr = {1.0, 2.0, 3.0, 6.0};
  EXPECT_EQ(AveF(ones.data()), 1.0);
  EXPECT_EQ(AveF(corr.data()), 3.0);
  Progress s;
  for (int k = 0; k < 3; k++) EXPECT_EQ(KLDiv(k, k, s.p.data(), s.alleles.data(), 1), 0.0);
  EXPECT_DOUBLE_EQ(KLDiv(0, 2, s.p.data(), s.alleles.data(), 1), 0.8 * log(1.6) + 0.2 * log(0.4));
  EXPECT_DOUBLE_EQ(KLDiv(2, 0, s.p.data(), s.alleles.data(), 1), 0.5 * log(0.625) + 0.5 * log(2.5));
}

// ---------------------------------------------------------------------------
// Allele-frequency table

TEST(Results, AlleleFrequencyTable) {
  SetDefaults(2, 2, 2);
  BURNIN = 0;
  TestModel m;
  m.Load({{112, -9}, {118, -9}, {-9, -9}, {112, -9}});
  for (int k = 0; k < 2; k++) {
    m.sump[PPos(0, k, 0)] = k ? 1.5 : 3.0;
    m.sump[PPos(0, k, 1)] = k ? 2.5 : 1.0;
  }
  m.sumcorr = {14.0, 4.0};
  std::string want_loci =
      "Locus 1\n2 alleles\n%s25.0%% missing data\n 112   0.750 0.375 \n 118   0.250 0.625 \n\n"
      "Locus 2\n0 alleles\n%s100.0%% missing data\n\n";
  for (int freqscorr : {0, 1}) {
    FREQSCORR = freqscorr;
    char want[512];
    snprintf(want, sizeof want, want_loci.c_str(),
             freqscorr ? "Average correlation factor = 3.5\n" : "",
             freqscorr ? "Average correlation factor = 1.0\n" : "");
    EXPECT_EQ(Capture([&] {
                PrintP(stdout, 4, m.missloc.data(), m.sump.data(), m.sumcorr.data(), m.trans.data(),
                       m.locusalleles.data());
              }),
              "\n\nEstimated Allele Frequencies in each population\n\n" + std::string(want));
  }
}

// A burn-in at the top of the int range: the estimate test must not overflow.
TEST(ProgressDisplay, BurninAtTheTopOfTheIntRange) {
  SetDefaults(1, 1, 1);
  BURNIN = 2147483646, NUMREPS = 1, UPDATEFREQ = 1, PRINTKLD = 0;
  std::vector<double> corr = {1.0}, p = {1.0}, q = {1.0};
  std::vector<int> geno = {MISSING, MISSING}, la = {1};
  MAXALLELES = 1;
  std::string out = Capture(
      [&] { PrintUpdate(2147483647, 1.0, corr.data(), p.data(), la.data(), -5.0, -5.0, 25.0); });
  EXPECT_EQ(out, "2147483647:    1.000       -5  \n");
}
