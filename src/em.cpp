// em: the EM start (key STARTEM). Before the burn-in the likelihood of the model is climbed by
// EM from a point drawn from the run's own source, accelerated by squared extrapolation
// (SQUAREM, Varadhan and Roland 2008: the step length from the residuals of two plain steps,
// a plain step after the extrapolated point, the two plain steps themselves when that point
// gains nothing); the chain then starts from the Q and P reached.
//
// The likelihood is the chain's: every observed allele copy of individual i at locus l comes
// independently from sum_k q_ik p_kl(a); under NOADMIX every individual comes wholly from one
// cluster, each cluster with weight 1/K. Individuals with a prior population (USEPOPINFO and
// popflag set) keep the row of their population throughout.
//
// Every sum is formed in an order fixed by the data alone. The loci are cut into blocks whose
// length follows the data's size, never the thread count. Within a block the copies are
// visited individual by individual, so that the expected count of an allele in a cluster is
// summed over the individuals in their order by the one thread that takes the block; an
// individual's expected counts and the log likelihoods are summed within every block, then
// over the blocks in block order. Which thread takes a block never shows in a result.
#include <algorithm>
#include <cmath>
#include <type_traits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "quorvel.h"

int STARTEM, EMITERATIONS, EMSTARTS, EMTAKEN;
double EMTOL;
std::vector<double> EMLIKES;

#define EMTOL_DEFAULT 0.01
#define BLOCKLOCI 256        // loci of a block at least
#define MAXBLOCKS 128        // blocks at most
#define MAXPARTS (1 << 22)   // the blocks' partial sums of the individuals, in doubles, at most
#define EMFLOOR 1e-10        // no frequency or proportion of a climbing point falls below this
#define CLIPSHARE 1e-3       // the share of a prior's range left out at either end of a start
#define SETTLESWEEPS 50      // settling sweeps after the climb

void PresetEM() {
  STARTEM = 0;
  EMTOL = EMTOL_DEFAULT;
  EMSTARTS = 1;
}

int CheckEM() {
  int bad = Need(STARTEM < 0, "Need to set STARTEM>=0 in the file extraparams\n");
  bad |= Need(!(EMTOL >= 0.0), "Need to set EMTOL>=0 in the file extraparams\n");
  bad |= Need(EMSTARTS < 1, "Need to set EMSTARTS>=1 in the file extraparams\n");
  bad |= Need(EMSTARTS > 1 && STARTEM <= 0,
              "EMSTARTS above 1 needs STARTEM>0: the climbs are those of the EM start\n");
  return bad;
}

void PrintEMParams(FILE *out) {
  if (STARTEM != 0) fprintf(out, "STARTEM=%d,\t", STARTEM);
  if (EMTOL != EMTOL_DEFAULT) fprintf(out, "EMTOL=%g,\t", EMTOL);
  if (EMSTARTS != 1) fprintf(out, "EMSTARTS=%d,\t", EMSTARTS);
}

void PrintEMClimbs(FILE *out) {
  if (STARTEM <= 0 || EMSTARTS <= 1) return;
  fprintf(out, "Started from EM climb %d of %d, the highest; ln likelihood of each climb:", EMTAKEN, EMSTARTS);
  for (int j = 0; j < EMSTARTS; j++) fprintf(out, " %.3f", EMLIKES[j]);
  fprintf(out, "\n");
}

static int Held(const IndRecord &rec) { return USEPOPINFO && rec.popflag; }

// The blocks of loci: at least BLOCKLOCI loci each and at most MAXBLOCKS of them, fewer when
// their partial sums of the individuals would pass MAXPARTS.
struct Grid {
  int nb, len;
};

static Grid LociBlocks() {
  long long n = (NUMLOCI + BLOCKLOCI - 1) / BLOCKLOCI, per = (long long)NUMINDS * MAXPOPS;
  if (n > MAXBLOCKS) n = MAXBLOCKS;
  if (n * per > MAXPARTS) n = MAXPARTS / per;
  if (n < 1) n = 1;
  int len = (int)((NUMLOCI + n - 1) / n);
  return {(NUMLOCI + len - 1) / len, len};
}

static void NoRoom() {
  printf("WARNING: unable to allocate array space in the EM start\n");
  Kill();
}

template <class V>
static void Size(V &v, long long n) {
  try {
    v.assign((size_t)n, 0);
  } catch (...) {
    NoRoom();
  }
}

static void SizePoint(EMPoint &e) {
  Size(e.q, (long long)NUMINDS * MAXPOPS);
  Size(e.p, (long long)NUMLOCI * MAXALLELES * MAXPOPS);
}

// The frequencies of cluster k at a locus of na alleles, stride K in the EM's layout, divided
// by their sum; a value below the floor is raised to it and the row divided again.
static void Normalise(double *p, int na, int K) {
  for (int pass = 0; pass < 2; pass++) {
    double s = 0.0;
    int low = 0;
    for (int a = 0; a < na; a++) s += p[a * K];
    for (int a = 0; a < na; a++) {
      p[a * K] /= s;
      if (p[a * K] < EMFLOOR) p[a * K] = EMFLOOR, low = 1;
    }
    if (!low) return;
  }
}

// The frequencies of the loci of a block from their expected counts (in place); a cluster
// without any expected copy there keeps the frequencies of in.
static void FrequenciesOf(double *pacc, const double *pin, const int *LocusAlleles, int l0,
                          int l1) {
  const int K = MAXPOPS, A = MAXALLELES;
  for (int loc = l0; loc < l1; loc++) {
    int na = LocusAlleles[loc];
    double *p = pacc + (long long)loc * A * K;
    const double *old = pin + (long long)loc * A * K;
    for (int k = 0; k < K; k++) {
      double s = 0.0;
      for (int a = 0; a < na; a++) s += p[a * K + k];
      if (s > 0.0) Normalise(p + k, na, K);
      else
        for (int a = 0; a < na; a++) p[a * K + k] = old[a * K + k];
    }
  }
}

// One block of the admixture step: the expected counts of its copies into pacc (every
// frequency of its loci) and part (every individual's K counts), its log likelihood returned.
// KK is the number of clusters when known at compile time (0 otherwise): a copy's weights and
// the individual's counts then stay in registers.
template <class T, int KK>
static double AdmixBlock(const Cells<T> &Geno, const EMPoint &in, double *__restrict pacc,
                         double *__restrict part, int l0, int l1) {
  const int K = KK ? KK : MAXPOPS, A = MAXALLELES;
  const T miss = (T)MISSING;
  T *buf = RowBuf<T>(0, l1 - l0);
  std::fill(pacc + (long long)l0 * A * K, pacc + (long long)l1 * A * K, 0.0);
  double like = 0.0, product = 1.0;
  std::vector<double> scratch(KK ? 0 : 3 * K);
  double wb[KK ? KK : 1], qb[KK ? KK : 1], ab[KK ? KK : 1];
  double *__restrict w = KK ? wb : scratch.data(), *__restrict q = KK ? qb : w + K,
                     *__restrict acc = KK ? ab : q + K;
  const double *__restrict pin = in.p.data();
  for (int ind = 0; ind < NUMINDS; ind++) {
    for (int k = 0; k < K; k++) q[k] = in.q[QPos(ind, k)], acc[k] = 0.0;
    for (int line = 0; line < PLOIDY; line++) {
      // g[i]: locus l0 + i of the row, decoded into this thread's buffer where it is narrow
      const T *__restrict g = Geno.Piece((long long)PLOIDY * ind + line, buf, l0, l1);
      for (int loc = l0; loc < l1; loc++) {
        int a = g[loc - l0];
        if (a == miss) continue;
        long long at = ((long long)loc * A + a) * K;
        const double *__restrict p = pin + at;
        double t = 0.0;
#pragma GCC unroll 8
        for (int k = 0; k < K; k++) {
          w[k] = q[k] * p[k];
          t += w[k];
        }
        Fold(like, product, t);
        double inv = 1.0 / t;
        double *__restrict pa = pacc + at;
#pragma GCC unroll 8
        for (int k = 0; k < K; k++) {
          double r = w[k] * inv;
          acc[k] += r;
          pa[k] += r;
        }
      }
    }
    for (int k = 0; k < K; k++) part[QPos(ind, k)] = acc[k];
  }
  return like + log(product);
}

// f(std::integral_constant<int, KK>()) with KK the number of clusters up to 8, 0 beyond.
template <class F>
static auto ByClusters(F &&f) {
  using std::integral_constant;
  switch (MAXPOPS) {
    case 2: return f(integral_constant<int, 2>());
    case 3: return f(integral_constant<int, 3>());
    case 4: return f(integral_constant<int, 4>());
    case 5: return f(integral_constant<int, 5>());
    case 6: return f(integral_constant<int, 6>());
    case 7: return f(integral_constant<int, 7>());
    case 8: return f(integral_constant<int, 8>());
    default: return f(integral_constant<int, 0>());
  }
}

// One block of the mixture's first pass: every individual's K log likelihoods over the block's
// loci, each a running product rescaled below 1e-100, into part.
template <class T, int KK>
static void MixBlockLikes(const Cells<T> &Geno, const EMPoint &in, double *__restrict part, int l0,
                          int l1) {
  const int K = KK ? KK : MAXPOPS, A = MAXALLELES;
  const T miss = (T)MISSING;
  T *buf = RowBuf<T>(0, l1 - l0);
  std::vector<double> scratch(KK ? 0 : 2 * K);
  double lb[KK ? KK : 1], rb[KK ? KK : 1];
  double *__restrict ls = KK ? lb : scratch.data(), *__restrict r = KK ? rb : ls + K;
  const double *__restrict pin = in.p.data();
  for (int ind = 0; ind < NUMINDS; ind++) {
    for (int k = 0; k < K; k++) ls[k] = 0.0, r[k] = 1.0;
    for (int line = 0; line < PLOIDY; line++) {
      // g[i]: locus l0 + i of the row, decoded into this thread's buffer where it is narrow
      const T *__restrict g = Geno.Piece((long long)PLOIDY * ind + line, buf, l0, l1);
      for (int loc = l0; loc < l1; loc++) {
        int a = g[loc - l0];
        if (a == miss) continue;
        const double *__restrict p = pin + ((long long)loc * A + a) * K;
#pragma GCC unroll 8
        for (int k = 0; k < K; k++) Fold(ls[k], r[k], p[k]);
      }
    }
    for (int k = 0; k < K; k++) part[QPos(ind, k)] = ls[k] + log(r[k]);
  }
}

// The mixture's second pass over a block: every copy adds its individual's membership
// probabilities to the expected counts of its allele.
template <class T, int KK>
static void MixBlockCounts(const Cells<T> &Geno, const double *member, double *__restrict pacc, int l0,
                           int l1) {
  const int K = KK ? KK : MAXPOPS, A = MAXALLELES;
  const T miss = (T)MISSING;
  T *buf = RowBuf<T>(0, l1 - l0);
  std::fill(pacc + (long long)l0 * A * K, pacc + (long long)l1 * A * K, 0.0);
  for (int ind = 0; ind < NUMINDS; ind++) {
    const double *__restrict w = member + QPos(ind, 0);
    for (int line = 0; line < PLOIDY; line++) {
      // g[i]: locus l0 + i of the row, decoded into this thread's buffer where it is narrow
      const T *__restrict g = Geno.Piece((long long)PLOIDY * ind + line, buf, l0, l1);
      for (int loc = l0; loc < l1; loc++) {
        int a = g[loc - l0];
        if (a == miss) continue;
        double *__restrict pa = pacc + ((long long)loc * A + a) * K;
#pragma GCC unroll 8
        for (int k = 0; k < K; k++) pa[k] += w[k];
      }
    }
  }
}

// The membership probabilities of an individual from its K log likelihoods (held individuals:
// their population); returns its log likelihood under the mixture.
static double Memberships(const double *ls, double *w, const IndRecord &rec) {
  const int K = MAXPOPS;
  if (Held(rec)) {
    for (int k = 0; k < K; k++) w[k] = 0.0;
    w[rec.pop - 1] = 1.0;
    return ls[rec.pop - 1];
  }
  double m = ls[0], tot = 0.0;
  for (int k = 1; k < K; k++)
    if (ls[k] > m) m = ls[k];
  for (int k = 0; k < K; k++) tot += w[k] = exp(ls[k] - m);
  for (int k = 0; k < K; k++) w[k] /= tot;
  return m + log(tot) - log((double)K);
}

// The sum over the blocks, in block order, of the blocks' partial sums of every individual.
static void SumParts(Sampler &s, const double *part, int nb, double *out) {
  const long long per = QPos(NUMINDS, 0);
  InRanges(s, per, [&](long long i0, long long i1, int) {
    for (long long i = i0; i < i1; i++) {
      double v = 0.0;
      for (int b = 0; b < nb; b++) v += part[b * per + i];
      out[i] = v;
    }
  });
}

template <class T>
static double EMStepCells(Sampler &s, const Model &m, const Cells<T> &Geno, const EMPoint &in,
                          EMPoint &out) {
  const int K = MAXPOPS;
  const Grid gd = LociBlocks();
  const long long per = QPos(NUMINDS, 0);
  Size(s.rows, gd.nb * per);
  Size(s.vals, (long long)gd.nb + NUMINDS);
  double *part = s.rows.data(), *like = s.vals.data();
  const int *LA = m.LocusAlleles;
  double total = 0.0;
  if (!NOADMIX) {
    InRanges(s, gd.nb, [&](long long b0, long long b1, int) {
      for (long long b = b0; b < b1; b++) {
        int l0 = (int)b * gd.len, l1 = std::min(NUMLOCI, l0 + gd.len);
        like[b] = ByClusters([&](auto kk) {
          return AdmixBlock<T, decltype(kk)::value>(Geno, in, out.p.data(), part + b * per, l0, l1);
        });
        FrequenciesOf(out.p.data(), in.p.data(), LA, l0, l1);
      }
    });
    SumParts(s, part, gd.nb, out.q.data());
    InRanges(s, NUMINDS, [&](long long i0, long long i1, int) {
      for (long long ind = i0; ind < i1; ind++) {
        double *q = out.q.data() + ind * K;
        const double *old = in.q.data() + ind * K;
        long long seen = (long long)CopiesOf(m, (int)ind) * NUMLOCI - m.MissInd[ind];
        int keep = Held(m.Ind[ind]) || seen == 0;
        for (int k = 0; k < K; k++) q[k] = keep ? old[k] : q[k] / (double)seen;
      }
    });
    for (int b = 0; b < gd.nb; b++) total += like[b];
    return total;
  }
  InRanges(s, gd.nb, [&](long long b0, long long b1, int) {
    for (long long b = b0; b < b1; b++) {
      int l0 = (int)b * gd.len, l1 = std::min(NUMLOCI, l0 + gd.len);
      ByClusters([&](auto kk) {
        MixBlockLikes<T, decltype(kk)::value>(Geno, in, part + b * per, l0, l1);
      });
    }
  });
  SumParts(s, part, gd.nb, part);  // the first block's room holds the sums
  double *ilike = like + gd.nb;
  InRanges(s, NUMINDS, [&](long long i0, long long i1, int) {
    for (long long ind = i0; ind < i1; ind++)
      ilike[ind] = Memberships(part + ind * K, out.q.data() + ind * K, m.Ind[ind]);
  });
  InRanges(s, gd.nb, [&](long long b0, long long b1, int) {
    for (long long b = b0; b < b1; b++) {
      int l0 = (int)b * gd.len, l1 = std::min(NUMLOCI, l0 + gd.len);
      ByClusters([&](auto kk) {
        MixBlockCounts<T, decltype(kk)::value>(Geno, out.q.data(), out.p.data(), l0, l1);
      });
      FrequenciesOf(out.p.data(), in.p.data(), LA, l0, l1);
    }
  });
  for (int ind = 0; ind < NUMINDS; ind++) total += ilike[ind];
  return total;
}

double EMStep(Sampler &s, const Model &m, const EMPoint &in, EMPoint &out) {
  double like = 0.0;
  WithCells(m, [&](const auto &G) { like = EMStepCells(s, m, G, in, out); });
  return like;
}

// ---------------------------------------------------------------------------
// The accelerated climb

// The coordinates that the climb moves, in a fixed order: the rows of Q of the individuals
// without a prior population (not under NOADMIX, where the memberships follow from P), then
// every frequency of an observed allele. f(i) is called with each index into q, then into p.
template <class FQ, class FP>
static void ForFree(const Model &m, FQ &&fq, FP &&fp) {
  const int K = MAXPOPS, A = MAXALLELES;
  if (!NOADMIX)
    for (int ind = 0; ind < NUMINDS; ind++)
      if (!Held(m.Ind[ind]))
        for (int k = 0; k < K; k++) fq(QPos(ind, k));
  for (int loc = 0; loc < NUMLOCI; loc++)
    for (int a = 0; a < m.LocusAlleles[loc]; a++)
      for (int k = 0; k < K; k++) fp(((long long)loc * A + a) * K + k);
}

// The extrapolated point theta + 2 alpha r + alpha^2 v, with r = f1 - theta and
// v = f2 - 2 f1 + theta, brought back into the simplexes: raised to the floor, divided by the
// sums. A coordinate that is not a number makes its rows so, and the point fails.
static void Extrapolate(const Model &m, const EMPoint &theta, const EMPoint &f1, const EMPoint &f2,
                        double alpha, EMPoint &x) {
  const int K = MAXPOPS, A = MAXALLELES;
  x = theta;
  auto at = [&](const std::vector<double> &t, const std::vector<double> &a,
                const std::vector<double> &b, std::vector<double> &o, long long i) {
    double r = a[i] - t[i], v = (b[i] - 2.0 * a[i]) + t[i];
    o[i] = (t[i] + 2.0 * alpha * r) + alpha * alpha * v;
    if (o[i] < EMFLOOR) o[i] = EMFLOOR;
  };
  ForFree(
      m, [&](long long i) { at(theta.q, f1.q, f2.q, x.q, i); },
      [&](long long i) { at(theta.p, f1.p, f2.p, x.p, i); });
  if (!NOADMIX)
    for (int ind = 0; ind < NUMINDS; ind++)
      if (!Held(m.Ind[ind])) Normalise(x.q.data() + QPos(ind, 0), K, 1);
  for (int loc = 0; loc < NUMLOCI; loc++)
    for (int k = 0; k < K; k++)
      Normalise(x.p.data() + (long long)loc * A * K + k, m.LocusAlleles[loc], K);
}

static void PrintEMLine(int it, double like) { printf("%5d:    %.3f\n", it, like); }

int EMClimb(Sampler &s, const Model &m, EMPoint &theta, int iterations, double *like) {
  EMPoint f1, f2, f3, x;
  SizePoint(f1), SizePoint(f2), SizePoint(f3), SizePoint(x);
  double lt = EMStep(s, m, theta, f1), lprev = lt, stepmax = 1.0;
  PrintEMLine(0, lt);
  int it = 0;
  for (; it < iterations; it++) {
    if (it > 0 && !(lt - lprev >= EMTOL)) break;
    EMStep(s, m, f1, f2);
    double sr2 = 0.0, sv2 = 0.0;
    auto sums = [&](const std::vector<double> &t, const std::vector<double> &a,
                    const std::vector<double> &b, long long i) {
      double r = a[i] - t[i], v = (b[i] - 2.0 * a[i]) + t[i];
      sr2 += r * r;
      sv2 += v * v;
    };
    ForFree(
        m, [&](long long i) { sums(theta.q, f1.q, f2.q, i); },
        [&](long long i) { sums(theta.p, f1.p, f2.p, i); });
    double alpha = sv2 > 0.0 ? sqrt(sr2 / sv2) : 1.0;
    if (!(alpha >= 1.0)) alpha = 1.0;
    if (alpha > stepmax) alpha = stepmax;
    Extrapolate(m, theta, f1, f2, alpha, x);
    double lx = EMStep(s, m, x, f3);
    if (lx >= lt) {
      std::swap(theta, f3);
      if (alpha == stepmax) stepmax *= 4.0;
    } else {
      std::swap(theta, f2);
      if (alpha == stepmax) stepmax = std::max(1.0, stepmax / 4.0);
    }
    lprev = lt;
    lt = EMStep(s, m, theta, f1);
    PrintEMLine(it + 1, lt);
  }
  if (NOADMIX) theta.q = f1.q;  // the memberships under the P reached
  if (like) *like = lt;
  return it;
}

// The start: for every individual without a prior population a row of Q from the flat
// Dirichlet (not under NOADMIX, whose memberships follow from P), then for every locus and
// cluster the frequencies of its alleles from the flat Dirichlet, in that order.
void EMStartPoint(Sampler &s, const Model &m, EMPoint &e) {
  const int K = MAXPOPS, A = MAXALLELES;
  SizePoint(e);
  std::vector<double> ones(std::max(K, A), 1.0), row(std::max(K, A));
  for (int ind = 0; ind < NUMINDS; ind++) {
    double *q = e.q.data() + QPos(ind, 0);
    const IndRecord &rec = m.Ind[ind];
    if (Held(rec)) q[rec.pop - 1] = 1.0;
    else if (NOADMIX)
      for (int k = 0; k < K; k++) q[k] = 1.0 / K;
    else RDirichlet(s.ran, ones.data(), K, q);
  }
  for (int loc = 0; loc < NUMLOCI; loc++)
    for (int k = 0; k < K; k++) {
      int na = m.LocusAlleles[loc];
      RDirichlet(s.ran, ones.data(), na, row.data());
      for (int a = 0; a < na; a++) e.p[((long long)loc * A + a) * K + k] = row[a];
      Normalise(e.p.data() + (long long)loc * A * K + k, na, K);
    }
}

// ---------------------------------------------------------------------------
// The chain's start from the point reached

static double Clip(double x, double lo, double hi) { return x < lo ? lo : x > hi ? hi : x; }

// The regularised lower incomplete gamma function P(a, x): its series below a + 1, its
// continued fraction (modified Lentz) above.
static double GammaP(double a, double x) {
  if (!(x > 0.0)) return 0.0;
  int sign;
  double front = -x + a * log(x) - lgamma_r(a, &sign);
  if (x < a + 1.0) {
    double ap = a, del = 1.0 / a, sum = del;
    for (int n = 0; n < 10000 && fabs(del) > fabs(sum) * 1e-16; n++) {
      ap += 1.0;
      del *= x / ap;
      sum += del;
    }
    return sum * exp(front);
  }
  const double tiny = 1e-300;
  double b = x + 1.0 - a, c = 1.0 / tiny, d = 1.0 / b, h = d;
  for (int i = 1; i < 10000; i++) {
    double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    if (fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (fabs(c) < tiny) c = tiny;
    d = 1.0 / d;
    double del = d * c;
    h *= del;
    if (fabs(del - 1.0) < 1e-16) break;
  }
  return 1.0 - exp(front) * h;
}

// The u-quantile of the gamma distribution of shape a and scale b, by bisection on log x.
double GammaQuantile(double a, double b, double u) {
  double lo = -800.0, hi = log(a + 1.0) + 60.0;  // on the log of x / b
  for (int i = 0; i < 200; i++) {
    double mid = 0.5 * (lo + hi);
    if (GammaP(a, exp(mid)) < u) lo = mid;
    else hi = mid;
  }
  return b * exp(0.5 * (lo + hi));
}

// The expected number of individuals of every cluster: the column sums of Q.
static std::vector<double> ClusterSizes(const double *Q) {
  std::vector<double> n(MAXPOPS, 0.0);
  for (int ind = 0; ind < NUMINDS; ind++)
    for (int k = 0; k < MAXPOPS; k++) n[k] += Q[QPos(ind, k)];
  return n;
}

// The drift model: the ancestral frequencies the clusters' mean pi, every F by the method of
// moments. With p_k = pi0 + e_k, var e_k = F_k pi0 (1 - pi0), the share of the variance
// S_k = sum (p_k - pi)^2 / sum pi (1 - pi) has the mean F_k (1 - 2/K) + mean(F)/K, so that
// mean(F) = sum S_k / (K - 1) and F_k = (S_k - mean(F)/K) / (1 - 2/K) (two clusters: both
// the mean); less the sampling share 1/(2 n_k) of a cluster of n_k individuals. Under ONEDRIFT
// the mean of them. Clipped into (0, 1) with CLIPSHARE left out at either end. With one
// cluster F stays as it starts.
void DriftFromEM(Model &m) {
  const int K = MAXPOPS;
  std::vector<double> n = ClusterSizes(m.Q), num(K, 0.0);
  double den = 0.0;
  for (int loc = 0; loc < NUMLOCI; loc++) {
    int na = m.LocusAlleles[loc];
    for (int a = 0; a < na; a++) {
      double pi = 0.0;
      for (int k = 0; k < K; k++) pi += m.P[PPos(loc, k, a)];
      pi /= K;
      m.Ancest[TransPos(loc, a)] = pi;
      if (na < 2) continue;
      den += pi * (1.0 - pi);
      for (int k = 0; k < K; k++) {
        double d = m.P[PPos(loc, k, a)] - pi;
        num[k] += d * d;
      }
    }
  }
  if (K < 2 || !(den > 0.0)) return;
  double sum = 0.0;
  for (int k = 0; k < K; k++) sum += num[k] / den;
  double fbar = sum / (K - 1), mean = 0.0;
  std::vector<double> f(K);
  for (int k = 0; k < K; k++) {
    double fk = K == 2 ? fbar : (num[k] / den - fbar / K) / (1.0 - 2.0 / K);
    f[k] = fk - (n[k] > 0.0 ? 0.5 / n[k] : 0.0);
    mean += f[k] / K;
  }
  for (int k = 0; k < K; k++) m.Drift[k] = Clip(ONEDRIFT ? mean : f[k], CLIPSHARE, 1.0 - CLIPSHARE);
}

// The correlated model: at every locus of two or more alleles F = sum (p - m)^2 / (K sum
// m (1 - m)) around the sample's frequencies m, less the mean sampling share of the clusters;
// the factor (1/F - 1)/A that gives the clusters' frequencies that variance; clipped into the
// 0.1 % to 99.9 % quantiles of its gamma prior and below the sampler's bound.
void CorrFromEM(Model &m) {
  const int K = MAXPOPS;
  if (!(CORRA > 0.0 && CORRB > 0.0)) return;
  double lo = GammaQuantile(CORRA, CORRB, CLIPSHARE);
  double hi = GammaQuantile(CORRA, CORRB, 1.0 - CLIPSHARE);
  hi = std::min(hi, SHAPEMAX / NUMINDS);
  lo = std::min(lo, hi);
  std::vector<double> n = ClusterSizes(m.Q);
  double share = 0.0;
  for (int k = 0; k < K; k++) share += (n[k] > 0.0 ? 0.5 / n[k] : 0.0) / K;
  for (int loc = 0; loc < NUMLOCI; loc++) {
    int na = m.LocusAlleles[loc];
    if (na < 2) continue;
    double num = 0.0, den = 0.0;
    for (int a = 0; a < na; a++) {
      double mf = m.FreqPrior[TransPos(loc, a)] / na;
      den += mf * (1.0 - mf);
      for (int k = 0; k < K; k++) num += (m.P[PPos(loc, k, a)] - mf) * (m.P[PPos(loc, k, a)] - mf);
    }
    double f = num / (K * den) - share;
    m.CorrFactor[loc] = f > 0.0 ? Clip((1.0 / f - 1.0) / na, lo, hi) : hi;
  }
}

// Alpha of the symmetric Dirichlet whose proportions spread as the rows of Q do, of the
// individuals without a prior population that have an observed copy: K alpha + 1 =
// sum m_k (1 - m_k) / sum var_k. Clipped into (0, ALPHAMAX) with CLIPSHARE left out at either
// end; the starting alpha when fewer than two individuals count.
double AlphaFromQ(const Model &m, double alpha) {
  const int K = MAXPOPS;
  std::vector<double> s(K, 0.0), ss(K, 0.0);
  int n = 0;
  for (int ind = 0; ind < NUMINDS; ind++) {
    if (Held(m.Ind[ind]) || m.MissInd[ind] == CopiesOf(m, ind) * NUMLOCI) continue;
    n++;
    for (int k = 0; k < K; k++) {
      double q = m.Q[QPos(ind, k)];
      s[k] += q;
      ss[k] += q * q;
    }
  }
  if (K < 2 || n < 2) return alpha;
  double num = 0.0, var = 0.0;
  for (int k = 0; k < K; k++) {
    double mk = s[k] / n;
    num += mk * (1.0 - mk);
    var += std::max(0.0, ss[k] / n - mk * mk);
  }
  double a = var > 0.0 ? (num / var - 1.0) / K : INFINITY;
  return Clip(a, CLIPSHARE * ALPHAMAX, (1.0 - CLIPSHARE) * ALPHAMAX);
}

// ---------------------------------------------------------------------------
// The settling sweeps
//
// From the point of the climb the chain's own sweeps take several hundred sweeps to reach its
// typical values: Q moves only through the origins drawn from it, by about the square root of
// a cluster's copies a sweep, while a row's posterior spreads much wider. The settling sweeps
// are the chain's sweeps with the update of Q replaced by Metropolis steps on every row given
// P, the origins summed out, which cross a row's posterior in a few sweeps; then the origins
// are drawn from the rows reached. Both moves leave the chain's target unchanged (the steps once
// their scales are kept).

#define SETTLEAIM 0.44   // the acceptance every step's scale is tuned toward
#define SETTLEGAIN 0.4   // a step's log scale moves by this times (accepted - SETTLEAIM)
#define SETTLESCALE 0.5  // the first scale of every step
#define SETTLETUNE 30    // the settling sweeps that tune the scales; the later ones keep them
#define SETTLEALPHA 5    // steps of alpha given Q in a settling sweep

// The log likelihood of individual ind, every copy from (sum_j q_j p_j + c p_k) / (1 + c):
// the row q with c added to q_k and divided by its new sum (c = 0: q itself).
template <class T, int KK>
static double IndLike(const Cells<T> &G, const double *__restrict pt, const double *q, int ind,
                      int k, double c) {
  const int K = KK ? KK : MAXPOPS, A = MAXALLELES;
  const T miss = (T)MISSING;
  double like = 0.0, product = 1.0, inv = 1.0 / (1.0 + c);
  for (int line = 0; line < PLOIDY; line++)
    ForRow(G, (long long)PLOIDY * ind + line, 0, NUMLOCI, [&](const T *g, int l0, int l1) {
      for (int loc = l0; loc < l1; loc++) {
        int a = g[loc - l0];
        if (a == miss) continue;
        const double *__restrict p = pt + ((long long)loc * A + a) * K;
        double t = 0.0;
#pragma GCC unroll 8
        for (int j = 0; j < K; j++) t += q[j] * p[j];
        Fold(like, product, (t + c * p[k]) * inv);
      }
    });
  return like + log(product);
}

// Whether the steps move individual ind: not held in its population, with an observed copy.
static int Settled(const Model &m, int ind) {
  return !Held(m.Ind[ind]) && m.MissInd[ind] < CopiesOf(m, ind) * NUMLOCI;
}

// One pass over the rows: for every cluster k but the row's reference r, y = log(q_k / q_r)
// takes a normal step. In these coordinates the target is the likelihood times
// prod_j q_j^alpha (the Dirichlet prior and the Jacobian). Every normal and uniform is drawn
// first, in individual and cluster order; the rows are then moved on the threads.
template <class T, int KK>
static void SettleQ(Sampler &s, const Model &m, const Cells<T> &G, Settle &st, double alpha,
                    int tune) {
  const int K = KK ? KK : MAXPOPS;
  AlleleMajorInto(s, m.P, st.pt.data());
  for (int ind = 0; ind < NUMINDS; ind++)
    if (Settled(m, ind))
      for (int k = 0; k < K; k++) {
        st.draws[2 * QPos(ind, k)] = RNormal(s.ran, 0.0, 1.0);
        st.draws[2 * QPos(ind, k) + 1] = rnd(s.ran);
      }
  InRanges(s, NUMINDS, [&](long long i0, long long i1, int) {
    for (int ind = (int)i0; ind < (int)i1; ind++) {
      if (!Settled(m, ind)) continue;
      double *q = m.Q + QPos(ind, 0);
      double cur = IndLike<T, KK>(G, st.pt.data(), q, ind, 0, 0.0);
      for (int k = 0; k < K; k++) {
        if (k == st.ref[ind]) continue;
        const double *draw = st.draws.data() + 2 * QPos(ind, k);
        double &scale = st.scale[QPos(ind, k)];
        double d = scale * draw[0], c = q[k] * expm1(d), D = 1.0 + c;
        double like = IndLike<T, KK>(G, st.pt.data(), q, ind, k, c);
        int yes = draw[1] < exp((like - cur) + alpha * (d - K * log(D)));
        if (yes) {
          q[k] += c;
          for (int j = 0; j < K; j++) q[j] /= D;
          cur = like;
        }
        if (tune) scale *= exp(SETTLEGAIN * (yes - SETTLEAIM));
      }
    }
  });
}

void SettleStart(const Model &m, Settle &st) {
  const int K = MAXPOPS;
  st.ref.assign(NUMINDS, 0);
  Size(st.scale, QPos(NUMINDS, 0));
  Size(st.draws, 2 * QPos(NUMINDS, 0));
  Size(st.pt, (long long)NUMLOCI * MAXALLELES * K);
  for (int ind = 0; ind < NUMINDS; ind++)
    for (int k = 0; k < K; k++) {
      st.scale[QPos(ind, k)] = SETTLESCALE;
      if (m.Q[QPos(ind, k)] > m.Q[QPos(ind, st.ref[ind])]) st.ref[ind] = k;
    }
}

void SettleRows(Sampler &s, const Model &m, Settle &st, double alpha, int tune) {
  WithCells(m, [&](const auto &G) {
    using T = typename std::remove_reference_t<decltype(G)>::Type;
    ByClusters([&](auto kk) { SettleQ<T, decltype(kk)::value>(s, m, G, st, alpha, tune); });
  });
}

// The settling sweeps from the origins drawn at the point of the climb: P, then every row of Q
// by SettleQ, alpha given Q, the origins, the frequency model: the chain's sweep with its
// update of Q replaced.
static void SettleSweeps(Model &m, Chain &c, Sampler &s, int sweeps) {
  const int K = MAXPOPS;
  if (NOADMIX || K < 2 || sweeps <= 0) return;
  printf("Settling the start: %d sweeps that move every row of Q given P\n", sweeps);
  Settle st;
  SettleStart(m, st);
  for (int n = 0; n < sweeps; n++) {
    UpdateP(s, m.P, m.FreqPrior, m.CorrFactor, m.LocusAlleles, m.Ancest, m.Drift);
    SettleRows(s, m, st, c.CurrentAlpha, n < SETTLETUNE);
    if (INFERALPHA)
      for (int j = 0; j < SETTLEALPHA; j++)
        c.CurrentAlpha = UpdateAlpha(s, m.Q, c.CurrentAlpha, m.Ind, 0);
    WithCells(m, [&](const auto &G) { UpdateZ(s, m.Q, m.P, G, 0); });
    if (FREQSCORR) UpdateFreqPriors(s, m.FreqPrior, m.CorrFactor, m.P, m.LocusAlleles);
    if (DRIFT) UpdateDriftModel(s, m.Drift, m.Ancest, m.P, m.LocusAlleles);
  }
}

// One climb after another, each from a start drawn from s's source after the climbs before it.
int EMClimbs(Sampler &s, const Model &m, int n, std::vector<EMPoint> &ends, std::vector<double> &likes,
             std::vector<int> &iters) {
  const int keep = (int)ends.size();
  likes.assign(n, 0.0), iters.assign(n, 0);
  EMPoint cur;
  int best = 0;
  for (int j = 0; j < n; j++) {
    if (n == 1) printf("\nClimbing by EM from a random start (at most %d iterations)\n", STARTEM);
    else printf("\nClimbing by EM from random start %d of %d (at most %d iterations)\n", j + 1, n, STARTEM);
    printf("  EM#:    Ln Like\n");
    EMPoint &e = keep == n ? ends[j] : j == 0 ? ends[0] : cur;
    EMStartPoint(s, m, e);
    int done = iters[j] = EMClimb(s, m, e, STARTEM, &likes[j]);
    if (done < STARTEM)
      printf("EM stopped after %d iterations: the last gained less than %g\n\n", done, EMTOL);
    else printf("EM stopped after %d iterations\n\n", done);
    if (j > 0 && likes[j] > likes[best]) {
      best = j;
      if (keep != n) std::swap(ends[0], cur);
    }
  }
  if (n > 1)
    printf("The chain starts from EM climb %d of %d, of ln likelihood %.3f\n\n", best + 1, n, likes[best]);
  return best;
}

void StartFromPoint(Model &m, Chain &c, Sampler &s, const EMPoint &e) {
  const int K = MAXPOPS, A = MAXALLELES;
  memcpy(m.Q, e.q.data(), sizeof(double) * QPos(NUMINDS, 0));
  for (int loc = 0; loc < NUMLOCI; loc++)
    for (int k = 0; k < K; k++)
      for (int a = 0; a < m.LocusAlleles[loc]; a++)
        m.P[PPos(loc, k, a)] = e.p[((long long)loc * A + a) * K + k];
  if (DRIFT) DriftFromEM(m);
  if (FREQSCORR) CorrFromEM(m);
  if (INFERALPHA && !NOADMIX) c.CurrentAlpha = AlphaFromQ(m, c.CurrentAlpha);
  WithCells(m, [&](const auto &G) { UpdateZ(s, m.Q, m.P, G, 0); });
  SettleSweeps(m, c, s, SETTLESWEEPS);
}

// With heated copies and several climbs, every climb's end and the climbs by falling ln
// likelihood (of equal ones the first first), kept from the climbs to the copies' start.
static std::vector<EMPoint> ENDS;
static std::vector<int> RANKED;

void StartFromEM(Model &m, Chain &c, Sampler &s) {
  EMITERATIONS = EMTAKEN = 0;
  EMLIKES.clear();
  ForgetClimbs();
  if (STARTEM <= 0) return;
  int every = HEATED > 1 && EMSTARTS > 1;
  std::vector<EMPoint> ends(every ? EMSTARTS : 1);
  std::vector<int> iters;
  int best = EMClimbs(s, m, EMSTARTS, ends, EMLIKES, iters);
  EMITERATIONS = iters[best];
  EMTAKEN = best + 1;
  StartFromPoint(m, c, s, ends[every ? best : 0]);
  if (!every) return;
  ENDS.swap(ends);
  for (int j = 0; j < EMSTARTS; j++) RANKED.push_back(j);
  std::stable_sort(RANKED.begin(), RANKED.end(), [](int a, int b) { return EMLIKES[a] > EMLIKES[b]; });
}

int ClimbOfCopy(int j) { return RANKED.empty() ? -1 : RANKED[j % RANKED.size()]; }

const EMPoint &ClimbEnd(int climb) { return ENDS[climb]; }

void ForgetClimbs() {
  std::vector<EMPoint>().swap(ENDS);
  RANKED.clear();
}
