// ran: the one 15-bit uniform source, its jump ahead, and the variate generators.
//
// The source is an additive-feedback generator (the same recurrence and seeding as glibc's
// random(), so draw k equals the k-th rand() after srand(seed) on glibc): the ring of a
// RanState holds 31 words, Rand15From() (quorvel.h) adds r[i-3] into r[i-31] and returns the
// top 15 bits. It is written here in our own code; nothing calls the C library's generator.
// Every generator takes the state it draws from: the run's one source lives in the sampler
// that main owns, and a thread of the per-copy steps draws from its own copy, moved ahead to
// the place of its first draw in the run's stream.
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>

#include "quorvel.h"

// ---- the source ------------------------------------------------------------

// The state after seeding with `seed` and discarding 310 draws (glibc's srandom_r).
static constexpr RanState SeededState(unsigned int seed) {
  RanState s{};
  if (seed == 0) seed = 1;
  int32_t word = (int32_t)seed;
  s.r[0] = (uint32_t)word;
  for (int i = 1; i < 31; i++) {
    // 16807 * word mod (2^31 - 1) without overflow (Schrage).
    int64_t hi = word / 127773;
    int64_t lo = word % 127773;
    word = (int32_t)(16807 * lo - 2836 * hi);
    if (word < 0) word += 2147483647;
    s.r[i] = (uint32_t)word;
  }
  s.f = 3;
  s.b = 0;
  for (int k = 0; k < 310; k++) {
    s.r[s.f] += s.r[s.b];
    if (++s.f == 31) s.f = 0;
    if (++s.b == 31) s.b = 0;
  }
  return s;
}

// Never seeded, the source starts from seed 1; the state is computed at compile time.
static constexpr RanState INITIAL = SeededState(1);

RanState InitialSource() { return INITIAL; }

void SeedRandom(RanState &s, unsigned int seed) { s = SeededState(seed); }

// splitmix64's finaliser: every bit of the result depends on every bit of x.
static uint64_t Scramble(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

unsigned int MixSeed(long long sec, long nsec, long pid) {
  uint64_t x = Scramble(Scramble(Scramble((uint64_t)sec) ^ (uint64_t)nsec) ^ (uint64_t)pid);
  return (unsigned int)(x % 2147483647u) + 1;
}

unsigned int Randomize(RanState &s) {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  unsigned int seed = MixSeed(t.tv_sec, t.tv_nsec, (long)getpid());
  SeedRandom(s, seed);
  return seed;
}

// ---- jump ahead ----------------------------------------------------------------
// The words x[i] of the stream obey x[i] = x[i-31] + x[i-3] modulo 2^32, a linear recurrence
// with the characteristic polynomial t^31 - t^28 - 1. With t^m = sum c[j] t^j modulo that
// polynomial, x[i-31+m] = sum c[j] x[i-31+j]: n draws ahead is 31 such sums over the ring.

// c times t, modulo the polynomial: t^31 = t^28 + 1.
static void TimesT(uint32_t *c) {
  uint32_t top = c[30];
  for (int j = 30; j > 0; j--) c[j] = c[j - 1];
  c[0] = top;
  c[28] += top;
}

// a times b, modulo the polynomial, into out.
static void PolyTimes(const uint32_t *a, const uint32_t *b, uint32_t *out) {
  uint32_t prod[61] = {};
  for (int i = 0; i < 31; i++)
    for (int j = 0; j < 31; j++) prod[i + j] += a[i] * b[j];
  for (int d = 60; d >= 31; d--) {  // t^d = t^(d-3) + t^(d-31)
    prod[d - 3] += prod[d];
    prod[d - 31] += prod[d];
  }
  for (int j = 0; j < 31; j++) out[j] = prod[j];
}

RanJump JumpOf(uint64_t n) {
  RanJump j{}, base{};
  j.c[0] = 1;     // t^0
  base.c[1] = 1;  // t^1
  j.n = n;
  for (; n; n >>= 1) {
    uint32_t tmp[31];
    if (n & 1) {
      PolyTimes(j.c, base.c, tmp);
      for (int i = 0; i < 31; i++) j.c[i] = tmp[i];
    }
    if (n > 1) {
      PolyTimes(base.c, base.c, tmp);
      for (int i = 0; i < 31; i++) base.c[i] = tmp[i];
    }
  }
  return j;
}

void Jump(RanState &s, const RanJump &jump) {
  uint32_t x[31], c[31], out[31];
  for (int j = 0; j < 31; j++) x[j] = s.r[(s.f + j) % 31];  // x[i-31], ..., x[i-1]
  for (int j = 0; j < 31; j++) c[j] = jump.c[j];
  for (int m = 0; m < 31; m++) {  // x[i-31+n+m]
    uint32_t v = 0;
    for (int j = 0; j < 31; j++) v += c[j] * x[j];
    out[m] = v;
    TimesT(c);
  }
  int shift = (int)(jump.n % 31);
  s.f = (s.f + shift) % 31;
  s.b = (s.b + shift) % 31;
  for (int m = 0; m < 31; m++) s.r[(s.f + m) % 31] = out[m];
}

void JumpAhead(RanState &s, uint64_t n) { Jump(s, JumpOf(n)); }

// ---- uniforms ----------------------------------------------------------------

double RandomReal(RanState &s, double low, double high) {
  double u = Rand15From(s) * SCALE15;
  return low + u * (high - low);
}

int RandomInteger(RanState &s, int low, int high) {
  double u = Rand15From(s) * SCALE15;
  return low + (int)(u * (double)(high - low + 1));
}

// The open uniform: redrawn while 0 or 1.
template <class S>
static inline double OpenUniform(S &s) {
  double u;
  do {
    u = Draw15(s) * SCALE15;
  } while (u == 0.0 || u == 1.0);
  return u;
}

double rnd(RanState &s) { return OpenUniform(s); }

// ---- gamma and Dirichlet --------------------------------------------

// The branch of RGamma for shape a: 0 GS (a < 1), 1 exponential (a == 1),
// 2 GKM1 (1 < a <= 2.5), 3 GKM2 (a > 2.5).
static inline int GammaBranch(double a) {
  if (a < 1) return 0;
  if (a == 1) return 1;
  return a > 2.5 ? 3 : 2;
}

// Test hook, declared only in the unit tests.
int RGammaBranchForTest(double a) { return GammaBranch(a); }

void GammaConsts(double a, double *c) {
  c[0] = a - 1.0;
  double aa = 1.0 / c[0];
  c[1] = aa * (a - 1.0 / (6.0 * a));
  c[2] = 2.0 / c[0];
  c[3] = c[2] + 2.0;
  if (a > 2.5) c[4] = 1.0 / sqrt(a);
}

// RGamma for shape a with the constants c of its branch (used only for a > 1).
template <class S>
static double GammaWith(S &s, double a, double b, const double *c) {
  switch (GammaBranch(a)) {
    case 0: {  // GS of Ahrens and Dieter
      const double e = 2.71828182;
      const double cc = (a + e) / e;
      for (;;) {
        double p = cc * OpenUniform(s);
        if (p <= 1) {
          double x = exp(log(p) / a);
          if (x <= -log(OpenUniform(s))) return x / b;
        } else {
          double x = -log((cc - p) / a);
          if (log(OpenUniform(s)) <= (a - 1) * log(x)) return x / b;
        }
      }
    }
    case 1: {  // von Neumann's comparison method for the exponential distribution
      double k = 0.0;
      for (;;) {
        double u0 = OpenUniform(s);
        double m = u0;
        for (;;) {
          double v = OpenUniform(s);
          if (m < v) return (k + u0) / b;
          double w = OpenUniform(s);
          if (w < v) {
            m = w;
          } else {
            break;
          }
        }
        k += 1.0;
      }
    }
    default: {  // GKM1 (a <= 2.5) and GKM2 (a > 2.5) of Cheng and Feast
      // Rounding makes acceptance rare for huge shapes (0.26 % of the proposals at 1e17,
      // none at 4e17): the parameters are checked so that no shape passes SHAPEMAX.
      const bool gkm2 = a > 2.5;
      for (;;) {
        double u1 = OpenUniform(s);
        double u2 = OpenUniform(s);
        if (gkm2) {
          u1 = u2 + c[4] * (1.0 - 1.86 * u1);
          if (u1 <= 0 || u1 >= 1) continue;
        }
        double w = c[1] * u2 / u1;
        if (c[2] * u1 + w + 1.0 / w < c[3] || !(c[2] * log(u1) - log(w) + w >= 1)) return c[0] * w / b;
      }
    }
  }
}

double RGamma(RanState &s, double a, double b) {
  // The constants of the a > 1 branch are kept for the last shape it accepted.
  if (a > 1 && a != s.gshape) GammaConsts(a, s.gc);
  double x = GammaWith(s, a, b, s.gc);
  if (a > 1) s.gshape = a;
  return x;
}

// Normalises k gamma draws into a Dirichlet draw.
static void Normalise(const double *params, int k, double *out, double sum) {
  if (sum == 0.0) {
    // Every component underflowed to 0 (0/0 otherwise): all mass goes to the
    // component with the largest parameter, the first such on ties.
    int best = 0;
    for (int i = 1; i < k; i++)
      if (params[i] > params[best]) best = i;
    for (int i = 0; i < k; i++) out[i] = i == best ? 1.0 : 0.0;
    return;
  }
  for (int i = 0; i < k; i++) out[i] = out[i] / sum;
}

void RDirichlet(RanState &s, const double *params, int k, double *out) {
  double sum = 0.0;
  for (int i = 0; i < k; i++) {
    out[i] = RGamma(s, params[i], 1);
    sum += out[i];
  }
  Normalise(params, k, out, sum);
}

void DirichletWith(Stream &s, const double *params, const double *consts, int k, double *out) {
  double sum = 0.0;
  for (int i = 0; i < k; i++) {
    out[i] = GammaWith(s, params[i], 1, consts + 5 * i);
    sum += out[i];
  }
  Normalise(params, k, out, sum);
}

// ---- many gamma draws at once ------------------------------------------------
// The words of the source in one straight buffer: w[at] is the next, the 31 before it the
// history the recurrence needs; read counts the words taken. A run of draws reads ahead in it
// without a test per word.
struct Words {
  enum { AHEAD = 1024 };
  uint32_t w[31 + AHEAD];
  int at, end;
  long long read;
};

static void OpenWords(Words &W, const Stream &st) {
  const uint32_t *prev = st.cur == st.buf[0] ? st.buf[1] : st.buf[0];
  for (int j = 0; j < 31; j++) {
    int i = st.pos + j;  // the 31 words before the next draw, oldest first
    W.w[j] = i < 31 ? prev[i] : st.cur[i - 31];
  }
  W.at = W.end = 31;
  W.read = 0;
}

// At least n (at most AHEAD) words from at on: the unread ones and their history moved to
// the front, then the buffer filled.
static void Ensure(Words &W, int n) {
  if (W.end - W.at >= n) return;
  int keep = W.end - W.at + 31;
  memmove(W.w, W.w + W.at - 31, sizeof(uint32_t) * keep);
  W.at = 31;
  for (int i = keep; i < 31 + Words::AHEAD; i++) W.w[i] = W.w[i - 31] + W.w[i - 3];
  W.end = 31 + Words::AHEAD;
}

static inline int Draw15(Words &W) {
  Ensure(W, 1);
  W.read++;
  return (int)(W.w[W.at++] >> 17);
}

// The stream as it stands after the words read: its batch in hand is the last 31 of them,
// fully drawn, and its ring position moves on by the words read.
static void CloseWords(const Words &W, Stream &st) {
  st.f = (int)((st.f + st.pos + W.read) % 31);
  st.cur = st.buf[0];
  for (int j = 0; j < 31; j++) st.cur[j] = W.w[W.at - 31 + j];
  st.pos = 31;
}

// ---- the log test of GKM1 and GKM2, decided cheaply where that is certain ----
// log x = e ln 2 + log m for x = m 2^e, m in [1, 2); m = c (1 + r) with c the start of m's
// 1/256 of the octave, so that 0 <= r < 2^-8, and log(1 + r) by three terms of its series
// (error below 1e-10). The table holds 1/c and log c (from the C library's log).
enum { LOGBITS = 8 };
static double LOGINV[1 << LOGBITS], LOGOF[1 << LOGBITS];
static const int LOGREADY = [] {
  for (int i = 0; i < (1 << LOGBITS); i++) {
    double c = 1.0 + i / (double)(1 << LOGBITS);
    LOGINV[i] = 1.0 / c;
    LOGOF[i] = log(c);
  }
  return 1;
}();

// log x within about 1e-10 (absolute) for a positive normal x.
__attribute__((always_inline)) static inline double RoughLog(double x) {
  uint64_t bits;
  memcpy(&bits, &x, sizeof bits);
  int e = (int)(bits >> 52) - 1023;
  int i = (int)(bits >> (52 - LOGBITS)) & ((1 << LOGBITS) - 1);
  uint64_t mb = (bits & 0x000fffffffffffffull) | 0x3ff0000000000000ull;
  double m;
  memcpy(&m, &mb, sizeof m);
  double r = m * LOGINV[i] - 1.0;
  double l1p = r - (r * r) * (0.5 - r * (1.0 / 3.0));
  return (e * 0.6931471805599453 + LOGOF[i]) + l1p;
}

// Whether x is a positive normal number.
static inline int PositiveNormal(double x) {
  uint64_t bits;
  memcpy(&bits, &x, sizeof bits);
  unsigned ex = (unsigned)(bits >> 52);
  return ex != 0 && ex < 0x7ff;
}

// Whether a proposal (u, w = n / u) of GKM1 or GKM2 is accepted: the first test
// c2 u + w + 1 / w < c3 or else the second, !(c2 log(u) - log(w) + w >= 1), as they decide it
// with the C library's logs. The first test implies the second (log x <= x - 1 bounds each log
// of the second): where rough logs put the second farther from its edge than a margin (their
// error and that of the exact evaluation are below it by orders of magnitude), its outcome is
// the answer and neither the exact logs nor the first test are needed. log w is taken as
// log n - log u, so that the rough logs need not wait for the division.
__attribute__((always_inline)) static inline int Accepts(double c2, double c3, double u, double n, double w) {
  double lu = RoughLog(u), ln = RoughLog(n);
  double t = ((c2 + 1.0) * lu - ln) + w;
  double margin = 1e-7 * ((1.0 + c2) * (1.0 + fabs(lu) + fabs(ln)) + w);
  int yes = t < 1.0 - margin, sure = yes | (t >= 1.0 + margin);
  if (__builtin_expect(!(sure & PositiveNormal(u) & PositiveNormal(n) & PositiveNormal(w)), 0))
    return c2 * u + w + 1.0 / w < c3 || !(c2 * log(u) - log(w) + w >= 1);
  return yes;
}

// One proposal of GKM1 or GKM2 from two nonzero uniforms: whether it is accepted, and its
// value (a - 1) W.
struct Gkm {
  double c0, c1, c2, c3, c4;
  bool gkm2;
};

__attribute__((always_inline)) static inline int Propose(const Gkm &g, double u1, double u2, double &x) {
  int in = 1;
  if (g.gkm2) {
    u1 = u2 + g.c4 * (1.0 - 1.86 * u1);
    in = (u1 > 0) & (u1 < 1);
    u1 = in ? u1 : 0.5;  // out of range: rejected; a harmless value for the tests
  }
  double n = g.c1 * u2, w = n / u1;
  x = g.c0 * w;
  return in & Accepts(g.c2, g.c3, u1, n, w);
}

// One draw of GKM1 (1 < a <= 2.5) or GKM2 (a > 2.5) with rate 1, the values and draws of
// GammaWith, each proposal accepted as Accepts decides. Two proposals are formed side by side
// from the next four words, so that a rejected first one costs no wait for the second; a zero
// word among them (redrawn by the open uniform) takes the proposals one at a time.
static inline double GkmDraw(Words &W, double a, const double *c) {
  const Gkm g{c[0], c[1], c[2], c[3], a > 2.5 ? c[4] : 0.0, a > 2.5};
  for (;;) {
    Ensure(W, 4);
    const uint32_t *x = W.w + W.at;
    int w0 = (int)(x[0] >> 17), w1 = (int)(x[1] >> 17), w2 = (int)(x[2] >> 17), w3 = (int)(x[3] >> 17);
    double va, vb;
    if (__builtin_expect((w0 == 0) | (w1 == 0) | (w2 == 0) | (w3 == 0), 0)) {
      double u1 = OpenUniform(W);
      double u2 = OpenUniform(W);
      if (Propose(g, u1, u2, va)) return va;
      continue;
    }
    int a1 = Propose(g, w0 * SCALE15, w1 * SCALE15, va);
    int b1 = Propose(g, w2 * SCALE15, w3 * SCALE15, vb);
    if (a1) {
      W.at += 2, W.read += 2;
      return va;
    }
    W.at += 4, W.read += 4;
    if (b1) return vb;
  }
}

// Gamma draws of shapes a[0..n) in order with rate 1 (c: the constants, 5 a shape), each as
// GammaWith draws it.
static void GammaRun(Words &W, const double *a, const double *c, long long n, double *out) {
  for (long long e = 0; e < n; e++)
    out[e] = a[e] > 1 ? GkmDraw(W, a[e], c + 5 * e) : GammaWith(W, a[e], 1, c + 5 * e);
}

void DirichletRows(Stream &s, const double *params, const double *consts, long long n, int k,
                   double *out) {
  Words W;
  OpenWords(W, s);
  GammaRun(W, params, consts, n * k, out);
  CloseWords(W, s);
  for (long long r = 0; r < n; r++) {
    double sum = 0.0, *o = out + r * k;
    for (int i = 0; i < k; i++) sum += o[i];
    Normalise(params + r * k, k, o, sum);
  }
}

// ---- normal and exponential ------------------------------------------

// Tables of snorm (FL, m = 5) and sexpo, each entry its rule to 7 significant digits,
// generated once with python3's statistics.NormalDist().inv_cdf:
//   A[j] = PhiInv((32 + j)/64), A[0] = 0;  T[j] = (A[j+1]^2 - A[j]^2)/2;
//   H[j] = (A[j+1] - A[j])/(1 - T[j]);  D[j] = PhiInv(1 - 2^-(j+2)) - PhiInv(1 - 2^-(j+1)), j >= 5;
//   Q[k-1] = sum_{j=1..k} (ln 2)^j / j!, k = 1..7, Q[7] = 1.
// External linkage so that the unit tests can check them.
extern const double SnormA[32] = {
    0.0, 0.03917609, 0.07841241, 0.1177699, 0.1573107, 0.1970991,
    0.2372021, 0.2776904, 0.3186394, 0.3601299, 0.4022501, 0.4450965,
    0.4887764, 0.5334097, 0.5791322, 0.626099, 0.6744898, 0.7245144,
    0.7764218, 0.8305109, 0.8871466, 0.9467818, 1.00999, 1.077516,
    1.150349, 1.229859, 1.318011, 1.417797, 1.534121, 1.67594,
    1.862732, 2.153875,
};
extern const double SnormT[31] = {
    0.0007673828, 0.00230687, 0.003860618, 0.005438454, 0.007050699, 0.008708396,
    0.01042357, 0.01220953, 0.01408125, 0.01605579, 0.0181529, 0.02039573,
    0.02281177, 0.02543407, 0.02830296, 0.03146822, 0.03499233, 0.03895483,
    0.04345878, 0.04864035, 0.05468334, 0.06184222, 0.07047983, 0.08113195,
    0.09462444, 0.1123001, 0.136498, 0.1716886, 0.2276241, 0.330498,
    0.5847031,
};
extern const double SnormH[31] = {
    0.03920617, 0.03932705, 0.03950999, 0.03975703, 0.04007093, 0.04045533,
    0.04091481, 0.04145507, 0.04208311, 0.04280748, 0.04363863, 0.04458932,
    0.04567523, 0.04691571, 0.04833487, 0.04996298, 0.05183859, 0.05401138,
    0.05654656, 0.0595313, 0.06308489, 0.06737503, 0.07264544, 0.07926471,
    0.08781922, 0.09930398, 0.1155599, 0.1404344, 0.1836142, 0.2790016,
    0.7010474,
};
extern const double SnormD[31] = {
    0.0, 0.0, 0.0, 0.0, 0.0, 0.2636843,
    0.2425085, 0.2255674, 0.2116342, 0.1999243, 0.1899108, 0.1812252,
    0.1736014, 0.1668419, 0.1607967, 0.1553497, 0.1504094, 0.1459026,
    0.14177, 0.1379632, 0.1344418, 0.1311722, 0.128126, 0.1252791,
    0.1226109, 0.1201036, 0.1177417, 0.1155119, 0.1134023, 0.1114027,
    0.1095039,
};
extern const double SexpoQ[8] = {
    0.6931472, 0.9333737, 0.9888778, 0.9984959, 0.9998293, 0.9999833, 0.9999986,
    1.0,  // exactly 1, not the rounded sum 0.9999999
};

double snorm(RanState &s) {
  const double *a = SnormA, *t = SnormT, *h = SnormH, *d = SnormD;
  double u = rnd(s);
  double sg = u > 0.5 ? 1.0 : 0.0;
  u = u + (u - sg);
  u = 32.0 * u;
  int i = (int)u;
  if (i == 32) i = 31;
  double ustar, aa, w, tt;
  if (i != 0) {
    // centre
    ustar = u - i;
    aa = a[i - 1];
    for (;;) {
      if (ustar > t[i - 1]) {
        w = (ustar - t[i - 1]) * h[i - 1];
        break;
      }
      u = rnd(s);
      w = u * (a[i] - aa);
      tt = (w / 2 + aa) * w;
      for (;;) {
        if (ustar > tt) goto exit;
        u = rnd(s);
        if (ustar < u) break;
        tt = u;
        ustar = rnd(s);
      }
      ustar = rnd(s);
    }
  } else {
    // tail
    i = 6;
    aa = a[31];
    for (;;) {
      u = u + u;
      if (u >= 1) break;
      aa = aa + d[i - 1];
      i = i + 1;
    }
    u = u - 1;
    for (;;) {
      w = u * d[i - 1];
      tt = (w / 2 + aa) * w;
      for (;;) {
        ustar = rnd(s);
        if (ustar > tt) goto exit;
        u = rnd(s);
        if (ustar < u) break;
        tt = u;
      }
      u = rnd(s);
    }
  }
exit:
  double y = aa + w;
  return sg == 1.0 ? -y : y;
}

double RNormal(RanState &s, double mean, double sd) { return mean + sd * snorm(s); }

double sexpo(RanState &s) {
  const double *q = SexpoQ;
  double a = 0.0;
  double u = rnd(s);
  u = u + u;
  while (u <= 1.0) {
    a = a + q[0];
    u = u + u;
  }
  u = u - 1.0;
  if (u <= q[0]) return a + u;
  int i = 1;
  double ustar = rnd(s);
  double m = ustar;
  do {
    ustar = rnd(s);
    if (ustar < m) m = ustar;
    i = i + 1;
  } while (u > q[i - 1]);
  return a + m * q[0];
}

double RExpon(RanState &s, double mean) { return sexpo(s) * mean; }
