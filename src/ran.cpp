// ran: the one 15-bit uniform source and the variates built on it: uniforms, gamma,
// Dirichlet, normal and exponential.
//
// The source is an additive-feedback generator (the same recurrence and seeding as glibc's
// random(), so draw k equals the k-th rand() after srand(seed) on glibc): the ring RAN holds
// 31 words, Rand15() (quorvel.h) adds r[i-3] into r[i-31] and returns the top 15 bits.
// It is written here in our own code; nothing calls the C library's generator.
#include <unistd.h>

#include <cmath>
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
constinit RanState RAN = SeededState(1);

void SeedRandom(unsigned int seed) { RAN = SeededState(seed); }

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

unsigned int Randomize() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  unsigned int seed = MixSeed(t.tv_sec, t.tv_nsec, (long)getpid());
  SeedRandom(seed);
  return seed;
}

// ---- uniforms ----------------------------------------------------------------

double RandomReal(double low, double high) {
  double u = Rand15() * SCALE15;
  return low + u * (high - low);
}

int RandomInteger(int low, int high) {
  double u = Rand15() * SCALE15;
  return low + (int)(u * (double)(high - low + 1));
}

// The open uniform: redrawn while 0 or 1.
double rnd() {
  double u;
  do {
    u = Rand15() * SCALE15;
  } while (u == 0.0 || u == 1.0);
  return u;
}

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

// The shape of the last draw accepted in the a > 1 branch and its constants.
static double gkmShape = 0.0;
static double gkmC1 = 0.0, gkmC2 = 0.0, gkmC3 = 0.0, gkmC4 = 0.0, gkmC5 = 0.0;

double RGamma(double a, double b) {
  switch (GammaBranch(a)) {
    case 0: {  // GS of Ahrens and Dieter
      const double e = 2.71828182;
      const double c = (a + e) / e;
      for (;;) {
        double p = c * rnd();
        if (p <= 1) {
          double x = exp(log(p) / a);
          if (x <= -log(rnd())) return x / b;
        } else {
          double x = -log((c - p) / a);
          if (log(rnd()) <= (a - 1) * log(x)) return x / b;
        }
      }
    }
    case 1: {  // von Neumann's comparison method for the exponential distribution
      double k = 0.0;
      for (;;) {
        double u0 = rnd();
        double m = u0;
        for (;;) {
          double v = rnd();
          if (m < v) return (k + u0) / b;
          double w = rnd();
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
      if (a != gkmShape) {
        gkmC1 = a - 1.0;
        double aa = 1.0 / gkmC1;
        gkmC2 = aa * (a - 1.0 / (6.0 * a));
        gkmC3 = 2.0 / gkmC1;
        gkmC4 = gkmC3 + 2.0;
        if (a > 2.5) gkmC5 = 1.0 / sqrt(a);
      }
      const bool gkm2 = a > 2.5;
      for (;;) {
        double u1 = rnd();
        double u2 = rnd();
        if (gkm2) {
          u1 = u2 + gkmC5 * (1.0 - 1.86 * u1);
          if (u1 <= 0 || u1 >= 1) continue;
        }
        double w = gkmC2 * u2 / u1;
        if (gkmC3 * u1 + w + 1.0 / w < gkmC4 || !(gkmC3 * log(u1) - log(w) + w >= 1)) {
          gkmShape = a;
          return gkmC1 * w / b;
        }
      }
    }
  }
}

void RDirichlet(const double *params, int k, double *out) {
  double sum = 0.0;
  for (int i = 0; i < k; i++) {
    out[i] = RGamma(params[i], 1);
    sum += out[i];
  }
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

double snorm() {
  const double *a = SnormA, *t = SnormT, *h = SnormH, *d = SnormD;
  double u = rnd();
  double s = u > 0.5 ? 1.0 : 0.0;
  u = u + (u - s);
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
      u = rnd();
      w = u * (a[i] - aa);
      tt = (w / 2 + aa) * w;
      for (;;) {
        if (ustar > tt) goto exit;
        u = rnd();
        if (ustar < u) break;
        tt = u;
        ustar = rnd();
      }
      ustar = rnd();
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
        ustar = rnd();
        if (ustar > tt) goto exit;
        u = rnd();
        if (ustar < u) break;
        tt = u;
      }
      u = rnd();
    }
  }
exit:
  double y = aa + w;
  return s == 1.0 ? -y : y;
}

double RNormal(double mean, double sd) { return mean + sd * snorm(); }

double sexpo() {
  const double *q = SexpoQ;
  double a = 0.0;
  double u = rnd();
  u = u + u;
  while (u <= 1.0) {
    a = a + q[0];
    u = u + u;
  }
  u = u - 1.0;
  if (u <= q[0]) return a + u;
  int i = 1;
  double ustar = rnd();
  double m = ustar;
  do {
    ustar = rnd();
    if (ustar < m) m = ustar;
    i = i + 1;
  } while (u > q[i - 1]);
  return a + m * q[0];
}

double RExpon(double mean) { return sexpo() * mean; }
