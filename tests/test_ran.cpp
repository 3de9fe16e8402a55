// The random source, the variates and the numeric routines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "gamma_reference.h"
#include "quorvel.h"

// Test hooks and tables of ran.cpp (not in the shared header).
extern int RGammaBranchForTest(double a);  // 0 GS, 1 exponential, 2 GKM1, 3 GKM2
extern const double SnormA[32], SnormT[31], SnormH[31], SnormD[31], SexpoQ[8];

// The source every test here draws from.
static RanState RAN = InitialSource();

// Two states of the source that will draw the same values (RGamma's saved constants aside).
static bool SameSource(const RanState &a, const RanState &b) {
  return memcmp(a.r, b.r, sizeof a.r) == 0 && a.f == b.f && a.b == b.b;
}

// Make the next 15-bit draw equal v (0..32767) by setting the ring word it adds into.
static void ForceNext(int v) { RAN.r[RAN.f] = ((uint32_t)v << 17) - RAN.r[RAN.b]; }

// The number of draws `call` consumes, from seed `seed` after `setup`.
template <class S, class F>
static int DrawsOf(unsigned seed, S setup, F call) {
  SeedRandom(RAN, seed);
  setup();
  RanState before = RAN;
  call();
  RanState after = RAN;
  RAN = before;
  for (int n = 0; n < 1000; n++) {
    if (SameSource(RAN, after)) return n;
    Rand15From(RAN);
  }
  return -1;
}
template <class F>
static int DrawsOf(unsigned seed, F call) {
  return DrawsOf(seed, [] {}, call);
}

// ---- the source ------------------------------------------------------------

// Runs first in this file's order: the unseeded source starts from seed 1.
TEST(Source, UnseededStartsFromSeedOne) {
  RanState start = RAN;
  int first[3];
  for (int &x : first) x = Rand15From(RAN);
  EXPECT_EQ(first[0], 27531);
  EXPECT_EQ(first[1], 12923);
  EXPECT_EQ(first[2], 25660);
  SeedRandom(RAN, 1);
  EXPECT_TRUE(SameSource(RAN, start));
  SeedRandom(RAN, 0);  // 0 is taken as 1
  EXPECT_TRUE(SameSource(RAN, start));
}

#ifdef __GLIBC__
// The only place the C library's generator is called.
TEST(Source, AgreesWithGlibcRand) {
  for (unsigned seed : {0u, 1u, 2u, 12345u, 2147483648u, 4294967295u}) {
    SeedRandom(RAN, seed);
    srand(seed);
    int bad = 0;
    for (int k = 0; k < 100000; k++) bad += Rand15From(RAN) != (rand() >> 16);
    EXPECT_EQ(bad, 0) << "seed " << seed;
  }
}
#endif

TEST(Source, RandomizeSeedsFromTheClock) {
  unsigned seed = Randomize(RAN);
  RanState s = RAN;
  SeedRandom(RAN, seed);
  EXPECT_TRUE(SameSource(RAN, s));
  EXPECT_GE(seed, 1u);
  EXPECT_LE(seed, 2147483647u);
  // Within one second and one process the sub-second clock still gives another seed.
  EXPECT_NE(Randomize(RAN), seed);
}

TEST(Source, ClockSeedMixesSecondsNanosecondsAndProcess) {
  const struct { long long sec; long nsec, pid; } base = {1700000000, 123456789, 4242}, other[] = {
      {1700000000, 123456789, 4243}, {1700000000, 123456790, 4242}, {1700000001, 123456789, 4242}};
  unsigned b = MixSeed(base.sec, base.nsec, base.pid);
  for (auto o : other) EXPECT_NE(MixSeed(o.sec, o.nsec, o.pid), b) << o.sec << " " << o.nsec << " " << o.pid;
  // Runs started together: every pid of a range gets its own seed, each one SEED can hold.
  std::set<unsigned> seen;
  for (long pid = 1; pid <= 1000; pid++) {
    unsigned v = MixSeed(base.sec, 0, pid);
    ASSERT_GE(v, 1u);
    ASSERT_LE(v, 2147483647u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// ---- uniforms --------------------------------------------------------------

TEST(Uniform, EdgeCasesAndDrawCounts) {
  EXPECT_EQ(DrawsOf(5, [] { EXPECT_EQ(RandomInteger(RAN, 0, 0), 0); }), 1);
  EXPECT_EQ(DrawsOf(5, [] { EXPECT_EQ(RandomReal(RAN, 2, 2), 2.0); }), 1);
  EXPECT_EQ(DrawsOf(5, [] { ForceNext(32767); }, [] { EXPECT_LT(RandomReal(RAN, 0, 1), 1.0); }), 1);
  EXPECT_EQ(DrawsOf(5, [] { ForceNext(32767); }, [] { EXPECT_EQ(RandomInteger(RAN, 3, 7), 7); }), 1);
  EXPECT_EQ(DrawsOf(5, [] { ForceNext(0); }, [] { EXPECT_GT(rnd(RAN), 0.0); }), 2);  // 0 is redrawn
  SeedRandom(RAN, 7);
  ForceNext(1);
  EXPECT_EQ(rnd(RAN), 1.0 / 32768);
  ForceNext(32767);
  EXPECT_EQ(rnd(RAN), 32767.0 / 32768);
  for (int k = 0; k < 100000; k++) {
    double u = rnd(RAN), v = RandomReal(RAN, 0, 1);
    int i = RandomInteger(RAN, -2, 2);
    ASSERT_TRUE(u > 0 && u < 1 && v >= 0 && v < 1 && i >= -2 && i <= 2);
  }
}

TEST(Uniform, PickAnOption) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char *what;
    int forced;  // next draw, or -1 for none
    double w[3];
    double total;
    int expect;
  } cases[] = {
      {"all weights 0", -1, {0, 0, 0}, 0, 0},
      {"draw 0 picks index 0 with weight 0", 0, {0, 1, 1}, 2, 0},
      {"draw 1 skips a zero weight", 1, {0, 1, 1}, 2, 1},
      {"largest draw picks the last", 32767, {1, 1, 1}, 3, 2},
      {"NaN weights: last positive", -1, {nan, 1, nan}, nan, 1},
      {"NaN weights, none positive: n - 1", -1, {nan, nan, nan}, nan, 2},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(DrawsOf(
                  9, [&] { if (c.forced >= 0) ForceNext(c.forced); },
                  [&] { EXPECT_EQ(PickAnOption(RAN, 3, c.total, c.w), c.expect) << c.what;
              }),
              1)
        << c.what;
  }
}

TEST(Uniform, RandomOrderIsAPermutation) {
  int list[10], seen[10] = {0};
  EXPECT_EQ(DrawsOf(3, [&] { RandomOrder(RAN, list, 10); }), 10);
  for (int x : list) seen[x]++;
  for (int s : seen) EXPECT_EQ(s, 1);
}

// ---- gamma and Dirichlet ----------------------------------------------------

// Moving a state n draws ahead gives the state of n draws, from any ring position.
TEST(Source, JumpAheadEqualsDraws) {
  for (unsigned seed : {1u, 77u}) {
    for (uint64_t n : {0ull, 1ull, 2ull, 3ull, 30ull, 31ull, 32ull, 62ull, 1000ull, 123457ull}) {
      SeedRandom(RAN, seed);
      for (int k = 0; k < (int)(n % 7); k++) Rand15From(RAN);  // another ring position
      RanState jumped = RAN;
      JumpAhead(jumped, n);
      for (uint64_t k = 0; k < n; k++) Rand15From(RAN);
      EXPECT_EQ(memcmp(jumped.r, RAN.r, sizeof RAN.r), 0) << seed << " " << n;
      EXPECT_EQ(jumped.f, RAN.f);
      EXPECT_EQ(jumped.b, RAN.b);
    }
  }
  // Jumps compose: 2^40 draws as 2^39 + 2^39.
  RanState a = InitialSource(), b = a;
  JumpAhead(a, 1ull << 40);
  JumpAhead(b, 1ull << 39);
  JumpAhead(b, 1ull << 39);
  EXPECT_EQ(memcmp(&a, &b, offsetof(RanState, gshape)), 0);
}

// A Stream draws the state's own values and leaves the state where the draws left it.
TEST(Source, StreamEqualsDraws) {
  for (int n : {0, 1, 30, 31, 32, 61, 62, 63, 500}) {
    SeedRandom(RAN, 3);
    Rand15From(RAN);
    RanState s = RAN;
    Stream st;
    OpenStream(st, s);
    for (int k = 0; k < n; k++) ASSERT_EQ(Draw15(st), Rand15From(RAN)) << n << " " << k;
    CloseStream(st, s);
    EXPECT_EQ(memcmp(s.r, RAN.r, sizeof s.r), 0) << n;
    EXPECT_EQ(s.f, RAN.f);
    EXPECT_EQ(s.b, RAN.b);
  }
}

TEST(Gamma, BranchSelection) {
  const struct { double a; int branch; } cases[] = {
      {0.999, 0}, {1.0, 1}, {1.001, 2}, {2.5, 2}, {2.5000001, 3}};
  for (auto c : cases) EXPECT_EQ(RGammaBranchForTest(c.a), c.branch) << c.a;
}

// Sample mean and variance against a and a, 5 standard errors each.
// Huge shapes take GKM2 as every shape above 2.5 does, up to the largest the parameters
// allow: one pair of uniforms per proposal, and the result (a - 1) W of the last pair.
TEST(Gamma, HugeShapesDrawByGKM2) {
  for (double a : {2e15, 1e16, SHAPEMAX})
    for (unsigned seed : {1u, 7u, 99u}) {
      SeedRandom(RAN, seed);
      RanState before = RAN;
      double x = RGamma(RAN, a, 1);
      RanState after = RAN;
      RAN = before;
      std::vector<double> u;
      while (!SameSource(RAN, after)) {
        u.push_back(Rand15From(RAN) * 3.0517578125e-05);
        ASSERT_NE(u.back(), 0.0) << "a redrawn zero: choose another seed";
        ASSERT_LT(u.size(), 10000000u);
      }
      size_t n = u.size();
      ASSERT_TRUE(n >= 2 && n % 2 == 0) << a << " seed " << seed << ": " << n << " draws";
      double c1 = a - 1.0, c2 = (1.0 / c1) * (a - 1.0 / (6.0 * a));
      double u1 = u[n - 1] + (1.0 / std::sqrt(a)) * (1.0 - 1.86 * u[n - 2]);
      EXPECT_EQ(x, c1 * (c2 * u[n - 1] / u1)) << a << " seed " << seed;
    }
}

TEST(Gamma, MomentsInEveryBranch) {
  const int n = 200000;
  for (double a : {0.3, 1.0, 2.0, 10.0}) {
    SeedRandom(RAN, 2024);
    double s = 0, s2 = 0;
    for (int i = 0; i < n; i++) {
      double x = RGamma(RAN, a, 1);
      ASSERT_GE(x, 0.0);
      s += x;
      s2 += x * x;
    }
    double mean = s / n, var = SampleVar(s2, s, n);
    EXPECT_NEAR(mean, a, 5 * std::sqrt(a / n)) << "shape " << a;
    EXPECT_NEAR(var, a, 5 * std::sqrt((2 * a * a + 6 * a) / n)) << "shape " << a;
  }
  SeedRandom(RAN, 11);
  double s = 0;
  for (int i = 0; i < n; i++) s += RGamma(RAN, 3.0, 2);
  EXPECT_NEAR(s / n, 1.5, 5 * std::sqrt(3.0 / 4 / n));
}

TEST(Gamma, Dirichlet) {
  double out[4];
  const double one[1] = {2.0};
  RDirichlet(RAN, one, 1, out);
  EXPECT_EQ(out[0], 1.0);

  // Every shape so small that each gamma draw underflows to 0: all mass on the largest
  // parameter, the first such on ties.
  const double tiny[4] = {1e-300, 3e-300, 3e-300, 2e-300};
  EXPECT_EQ(RGamma(RAN, tiny[0], 1), 0.0);
  RDirichlet(RAN, tiny, 4, out);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[1], 1.0);
  EXPECT_EQ(out[2], 0.0);
  EXPECT_EQ(out[3], 0.0);

  const double mixed[4] = {0.5, 1.0, 3.0, 50.0};
  RDirichlet(RAN, mixed, 4, out);
  double sum = 0;
  for (double x : out) {
    EXPECT_GE(x, 0.0);
    sum += x;
  }
  EXPECT_NEAR(sum, 1.0, 1e-12);
}

// The program's runs of Dirichlet draws against the reference one draw at a time: the same
// values and the same state of the source after them, on a table of shapes of every branch
// (and at their edges), rows of several widths, many seeds, streams opened at every place of a
// batch, runs long enough to refill the buffer of words, and words forced to zero (redrawn by
// the open uniform) at every place of a proposal.
TEST(Gamma, RowsEqualTheReferenceDrawForDraw) {
  const double shapes[] = {1e-300, 1e-3,  0.05, 0.3,  0.999, 1.0,  1.0 + 1e-12, 1.0000001, 1.001, 1.5,
                           2.0,    2.5,   2.5000001, 3.0, 7.5, 10.0, 100.0, 1e4,  1e8,  1e15, SHAPEMAX};
  const int nshapes = sizeof shapes / sizeof shapes[0];
  struct Run { int k; long long rows; int pick; };  // pick: 0 cycles the table, 1 pseudo-random, 2 one shape a run
  const Run runs[] = {{1, 300, 0}, {2, 700, 1}, {3, 200, 0}, {5, 400, 1}, {2, 3000, 2}, {4, 50, 2}};
  long long draws = 0;
  for (unsigned seed = 1; seed <= 100; seed++)
    for (const Run &r : runs) {
      const long long n = r.rows * r.k;
      std::vector<double> shape(n), consts(5 * n, 0.0), got(n), want(n);
      for (long long i = 0; i < n; i++) {
        unsigned h = (unsigned)(i * 2654435761u + seed * 40503u);
        shape[i] = r.pick == 0 ? shapes[(i + seed) % nshapes]
                 : r.pick == 1 ? shapes[(h >> 7) % nshapes]
                               : shapes[seed % nshapes];
        if (shape[i] > 1) GammaConsts(shape[i], &consts[5 * i]);
      }
      SeedRandom(RAN, seed);
      for (unsigned d = 0; d < seed % 31; d++) Rand15From(RAN);  // every place of the ring
      if (seed % 7 == 0) ForceNext(0);                          // a zero word first
      RanState a = RAN, b = RAN;
      Stream sa, sb;
      OpenStream(sa, a);
      OpenStream(sb, b);
      for (unsigned d = 0; d < seed % 37; d++) {  // streams opened at every place of a batch
        Draw15(sa);
        Draw15(sb);
      }
      DirichletRows(sa, shape.data(), consts.data(), r.rows, r.k, got.data());
      for (long long row = 0; row < r.rows; row++)
        reference::DirichletWith(sb, &shape[row * r.k], &consts[5 * row * r.k], r.k, &want[row * r.k]);
      // The streams go on alike, and close onto the same state.
      for (int d = 0; d < 40; d++) ASSERT_EQ(Draw15(sa), Draw15(sb)) << "seed " << seed << " k " << r.k;
      CloseStream(sa, a);
      CloseStream(sb, b);
      ASSERT_TRUE(SameSource(a, b)) << "seed " << seed << " k " << r.k;
      for (long long i = 0; i < n; i++)
        ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(double)), 0)
            << "seed " << seed << " k " << r.k << " value " << i << " shape " << shape[i] << ": " << got[i]
            << " against " << want[i];
      draws += n;
    }
  EXPECT_GT(draws, 1000000);

  // A zero word at each of the first eight places of a run of large and of middling shapes:
  // the proposal that meets it takes the next nonzero word, as the open uniform does.
  SeedRandom(RAN, 1);
  long long zero = -1;
  for (long long z = 0; z < 10000000 && zero < 0; z++)
    if (Rand15From(RAN) == 0 && z >= 8) zero = z;
  ASSERT_GE(zero, 0);
  for (double big : {2.0, 50.0, 1e6})
    for (int at = 0; at < 8; at++) {
      const double shape[6] = {big, big, big, big, big, big};
      double consts[30] = {}, got[6], want[6];
      for (int i = 0; i < 6; i++) GammaConsts(shape[i], consts + 5 * i);
      SeedRandom(RAN, 1);
      JumpAhead(RAN, (uint64_t)(zero - at));
      RanState a = RAN, b = RAN;
      Stream sa, sb;
      OpenStream(sa, a);
      OpenStream(sb, b);
      DirichletRows(sa, shape, consts, 3, 2, got);
      for (int row = 0; row < 3; row++)
        reference::DirichletWith(sb, shape + 2 * row, consts + 10 * row, 2, want + 2 * row);
      CloseStream(sa, a);
      CloseStream(sb, b);
      EXPECT_TRUE(SameSource(a, b)) << big << " " << at;
      for (int i = 0; i < 6; i++) EXPECT_EQ(got[i], want[i]) << big << " " << at << " " << i;
    }
}

// ---- normal ------------------------------------------------------------------

TEST(Normal, Tables) {
  const struct { const char *name; double got, want; } cases[] = {
      {"A[0]", SnormA[0], 0.0},           {"A[1]", SnormA[1], 0.03917609},
      {"A[16]", SnormA[16], 0.6744898},   {"A[31]", SnormA[31], 2.153875},
      {"T[0]", SnormT[0], 0.0007673828},  {"T[30]", SnormT[30], 0.5847031},
      {"H[0]", SnormH[0], 0.03920617},    {"H[30]", SnormH[30], 0.7010474},
      {"D[5]", SnormD[5], 0.2636843},     {"D[30]", SnormD[30], 0.1095039},
      {"Q[0]", SexpoQ[0], 0.6931472},     {"Q[6]", SexpoQ[6], 0.9999986},
      {"Q[7]", SexpoQ[7], 1.0},
  };
  for (auto c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // The rules, up to the rounding of A.
  for (int j = 0; j < 31; j++) {
    double t = (SnormA[j + 1] * SnormA[j + 1] - SnormA[j] * SnormA[j]) / 2;
    double h = (SnormA[j + 1] - SnormA[j]) / (1 - SnormT[j]);
    EXPECT_NEAR(SnormT[j], t, 3e-6) << "T[" << j << "]";
    EXPECT_NEAR(SnormH[j], h, 3e-6) << "H[" << j << "]";
  }
}

TEST(Normal, Moments) {
  const int n = 400000;
  SeedRandom(RAN, 99);
  double s = 0, s2 = 0;
  int tail = 0;
  for (int i = 0; i < n; i++) {
    double y = snorm(RAN);
    s += y;
    s2 += y * y;
    tail += std::fabs(y) > 2.153875;
  }
  EXPECT_NEAR(s / n, 0.0, 5 / std::sqrt(n));
  EXPECT_NEAR(SampleVar(s2, s, n), 1.0, 5 * std::sqrt(2.0 / n));
  double p = 1.0 / 32;
  EXPECT_NEAR((double)tail / n, p, 5 * std::sqrt(p * (1 - p) / n));
  EXPECT_EQ(DrawsOf(4, [] { EXPECT_EQ(RNormal(RAN, 3.5, 0), 3.5); }),
            DrawsOf(4, [] { snorm(RAN); }));
}

TEST(Normal, HalfAndTail) {
  // u = 0.5: i clamped to 31, u* = 1 > T[30]: A[30] + (1 - T[30]) H[30], that is A[31].
  EXPECT_EQ(DrawsOf(
                1, [] { ForceNext(16384); }, [] { EXPECT_NEAR(snorm(RAN), SnormA[31], 1e-6);
            }),
            1);
  // Every first draw that leads to the tail: |y| >= A[31], negative for u > 0.5.
  for (int k = 1; k < 32768; k++) {
    double u = k / 32768.0, s = u > 0.5 ? 1 : 0;
    if (32 * (u + (u - s)) >= 1) continue;
    SeedRandom(RAN, k);
    ForceNext(k);
    double y = snorm(RAN);
    ASSERT_GE(std::fabs(y), 2.153875) << k;
    ASSERT_EQ(y < 0, s == 1) << k;
  }
}

TEST(Exponential, Mean) {
  const int n = 200000;
  SeedRandom(RAN, 5);
  double s = 0;
  for (int i = 0; i < n; i++) s += RExpon(RAN, 2.0);
  EXPECT_NEAR(s / n, 2.0, 5 * 2.0 / std::sqrt(n));
}

// ---- numeric routines ---------------------------------------------------------

TEST(Numeric, SampleVar) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(SampleVar(14, 6, 3), 1.0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  EXPECT_EQ(SampleVar(5, 2, 0), 0.0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Division by zero in variance calculation.\n");
  EXPECT_DOUBLE_EQ(SD(14 * 4, 12, 3), 2.0);
}

TEST(Numeric, SmallRoutines) {
  EXPECT_EQ(Factorial(0), 1.0);
  EXPECT_EQ(Factorial(1), 1.0);
  EXPECT_EQ(Factorial(5), 120.0);
  double max = -1e300, sum = 0;
  EXPECT_EQ(FindAveLogs(&max, &sum, -42.5, 0), -42.5);
  EXPECT_NEAR(FindAveLogs(&max, &sum, -42.5 + std::log(3.0), 1), -42.5 + std::log(2.0), 1e-12);
  const double prior[2] = {1, 1}, p[2] = {0.3, 0.7};
  EXPECT_NEAR(LDirichletProb(prior, p, 2), 0.0, 1e-12);
  EXPECT_NEAR(LGammaDistProb(1, 2, 3), -std::log(2.0) - 1.5, 1e-12);
  const int l1[6] = {1, 1, 1, 2, 2, -9}, l2[6] = {1, 2, 2, 2, 2, 2};
  int df = -1;
  double chi = ChiSq(l1, 6, l2, 6, 0, -9, &df);
  EXPECT_EQ(df, 1);
  EXPECT_NEAR(chi, 1.0 + 4.5 / 3.5, 1e-12);  // categories 1: (3,1), 2: (2,5)
}
