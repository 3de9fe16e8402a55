// Mixing moves (MIXING 1): steps added to every sweep that leave the posterior as it is and
// loosen the pairs of blocks that pin each other when the loci are many. Each updates a block
// with the block that pins it integrated out, and the sweep's next step then draws that block
// from its full conditional, so that the pair is one exact update of both:
//   - under DRIFT every F given the copies by origin with P integrated out, under FREQSCORR every
//     locus's correlation factor likewise (before the frequency update, which then draws P from
//     its conditional);
//   - alpha given the copies by origin with Q integrated out (before the admixture update of Q,
//     which then draws Q from its conditional);
//   - every row of Q given P with the origins summed out, one share at a time (after the update
//     of Q, before the origin update, which then draws the origins from their conditional).
// With thousands of loci the origins pin alpha and F, and Q moves only through the origins
// drawn from it, by small steps; the moves on the rows free the small shares of Q, which the
// data leave to the prior, and alpha and F then follow in few sweeps.
// The steps are random walks on the log (alpha, the correlation factors, a share of a row) or
// the logit (F), with the Hastings term of that scale. Their step sizes adapt during the
// burn-in only and are fixed from the first collected sweep on, so that the collected sweeps
// are one Markov chain. Every draw is taken on the caller's thread from
// the run's source in a fixed order; the per-locus and per-individual densities are formed on
// the threads and summed in order, so that every THREADS gives the same bytes.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <vector>

#include "quorvel.h"

int MIXING;

void PresetMixing() { MIXING = 0; }

int CheckMixing() { return Need(MIXING != 0 && MIXING != 1, "Need to set MIXING to 0 or 1\n"); }

void PrintMixingParams(FILE *out) {
  if (MIXING) fprintf(out, "MIXING=%d,\t", MIXING);
}

#define ALPHASTEPS 5     // steps on alpha per sweep
#define DRIFTSTEPS 3     // steps on every F per sweep
#define TARGET 0.44      // the acceptance the step sizes adapt to (a walk in one dimension)
#define BATCH 50         // steps between two adaptations of a step size
#define ROWSCALE 1.0     // the first step size of every share of Q

// The record of one kind of step in Sampler::mix: its step size, the steps tried and taken
// in the whole run and in the current adaptation batch, and the batches adapted so far.
constexpr int MIX_SCALE = 0, MIX_TRIED = 1, MIX_TAKEN = 2, MIX_WTRIED = 3, MIX_WTAKEN = 4, MIX_BATCHES = 5,
              MIX_FIELDS = 6;
// The kinds: alpha, the correlation factors, the rows of Q (their
// tallies; every row has a step size of its own, after the records), alpha with the small
// shares, then every F.
constexpr int MOVE_ALPHA = 0, MOVE_CORR = 1, MOVE_ROWS = 2, MOVE_SHARES = 3, MOVE_DRIFT = 4;

static int Moves() { return MOVE_DRIFT + MAXPOPS; }

long long MixingNumbers() { return MIXING ? (long long)Moves() * MIX_FIELDS + QPos(NUMINDS, 0) : 0; }

static double *RowScales(Sampler &s) { return s.mix.data() + Moves() * MIX_FIELDS; }

void StartMixing(Sampler &s) {
  s.mix.assign((size_t)MixingNumbers(), 0.0);
  if (!MIXING) return;
  for (long long i = 0; i < QPos(NUMINDS, 0); i++) RowScales(s)[i] = ROWSCALE;
  s.mix[MOVE_ALPHA * MIX_FIELDS + MIX_SCALE] = 0.1;
  s.mix[MOVE_CORR * MIX_FIELDS + MIX_SCALE] = 0.5;
  s.mix[MOVE_SHARES * MIX_FIELDS + MIX_SCALE] = 0.1;
  for (int k = 0; k < MAXPOPS; k++) s.mix[(MOVE_DRIFT + k) * MIX_FIELDS + MIX_SCALE] = 0.1;
}

// tried steps of one kind, taken of them accepted; in the burn-in, every BATCH steps the step
// size moves towards TARGET by a factor that shrinks with the batches adapted.
static void Tally(Sampler &s, int move, long long tried, long long taken, int rep) {
  double *m = s.mix.data() + move * MIX_FIELDS;
  m[MIX_TRIED] += tried;
  m[MIX_TAKEN] += taken;
  if (rep + 1 > BURNIN) return;
  m[MIX_WTRIED] += tried;
  m[MIX_WTAKEN] += taken;
  if (m[MIX_WTRIED] < BATCH) return;
  double rate = m[MIX_WTAKEN] / m[MIX_WTRIED];
  double b = ++m[MIX_BATCHES];
  double delta = 2.0 / sqrt(b) < 0.5 ? 2.0 / sqrt(b) : 0.5;
  m[MIX_SCALE] *= exp(rate > TARGET ? delta : -delta);
  m[MIX_WTRIED] = m[MIX_WTAKEN] = 0.0;
}

static double Scale(const Sampler &s, int move) { return s.mix[move * MIX_FIELDS + MIX_SCALE]; }

// ln of the probability of the counts n[0..na-1] of one cluster at a locus under frequencies
// drawn from Dirichlet(c * pi), the frequencies integrated out (a Dirichlet-multinomial without
// its multinomial coefficient, which no step changes). Alleles not counted add nothing.
// Under a power beta of the likelihood (Sampler::beta) every count weighs beta:
// B(c pi + beta n) / B(c pi).
static double CountsLike(const int *n, const double *pi, double c, int na, double beta) {
  double S = 0.0;
  int N = 0;
  for (int a = 0; a < na; a++) S += pi[a], N += n[a];
  if (beta != 1.0) {
    double r = LogGamma(c * S) - LogGamma(c * S + beta * N);
    for (int a = 0; a < na; a++)
      if (n[a]) r += LogGamma(c * pi[a] + beta * n[a]) - LogGamma(c * pi[a]);
    return r;
  }
  double r = LogGamma(c * S) - LogGamma(c * S + N);
  for (int a = 0; a < na; a++)
    if (n[a]) r += LogGamma(c * pi[a] + n[a]) - LogGamma(c * pi[a]);
  return r;
}

static double *Scratch(Sampler &s, long long n) {
  return ScratchOf(s, s.mixrows, n, "WARNING: unable to allocate array space in the mixing moves\n");
}

// ---------------------------------------------------------------------------
// The drift model: F and the ancestral frequencies with P integrated out

// The clusters whose counts move mv's F governs: one cluster each, or all under ONEDRIFT.
static int FirstOf(int mv) { return ONEDRIFT ? 0 : mv; }
static int EndOf(int mv) { return ONEDRIFT ? MAXPOPS : mv + 1; }

// like[mv] = ln p(counts of move mv's clusters | F = f[mv], Ancest), summed over the loci, for
// every move whose f[mv] is a number: one pass over the loci on the threads for all of them,
// each summed in locus order.
static void DriftCountsLikes(Sampler &s, const double *f, int moves, const Model &m, double *terms,
                             double *like) {
  std::vector<double> c(moves);
  for (int mv = 0; mv < moves; mv++) c[mv] = (1 - f[mv]) / f[mv];
  InRanges(s, NUMLOCI, [&](long long l0, long long l1, int) {
    for (int loc = (int)l0; loc < (int)l1; loc++) {
      int na = m.LocusAlleles[loc];
      for (int mv = 0; mv < moves; mv++) {
        double t = 0.0;
        if (na >= 2 && !std::isnan(f[mv]))
          for (int k = FirstOf(mv); k < EndOf(mv); k++)
            t += CountsLike(s.nloc + PPos(loc, k, 0), m.Ancest + TransPos(loc, 0), c[mv], na, s.beta);
        terms[(long long)loc * moves + mv] = t;
      }
    }
  });
  for (int mv = 0; mv < moves; mv++) {
    double r = 0.0;
    for (int loc = 0; loc < NUMLOCI; loc++)
      if (m.LocusAlleles[loc] >= 2) r += terms[(long long)loc * moves + mv];
    like[mv] = r;
  }
}

// Whether the frequency update can draw from the prior scale (1 - f) / f of F = f: the gamma
// prior of F has a pole at 0 whenever its shape is below 1 (as by default), and the counts of
// a cluster that holds few copies follow it there. A step to or from an F beyond the scale
// SHAPEMAX / 1000 (an F below about 1e-14) is rejected; rejecting both ways keeps the step
// reversible, so the target is still the whole posterior.
static int Drawable(double f) { return (1 - f) / f <= SHAPEMAX / 1000; }

// DRIFTSTEPS steps on the logit of every F (of the one F under ONEDRIFT), the clusters' steps
// side by side: each step's proposals are formed in one pass over the loci. Draws per step:
// one normal for every F, in cluster order, then one uniform for every F whose proposal lies
// inside (0, 1) where both it and the current F are drawable, in cluster order.
static void MixDrift(Sampler &s, Model &m, int rep) {
  const int moves = ONEDRIFT ? 1 : MAXPOPS;
  double *terms = Scratch(s, (long long)NUMLOCI * moves);
  std::vector<double> f(moves), g(moves), cur(moves), like(moves);
  std::vector<long long> taken(moves, 0);
  for (int mv = 0; mv < moves; mv++) f[mv] = m.Drift[FirstOf(mv)];
  DriftCountsLikes(s, f.data(), moves, m, terms, like.data());
  for (int mv = 0; mv < moves; mv++) cur[mv] = DriftLogPrior(f[mv]) + like[mv];
  for (int st = 0; st < DRIFTSTEPS; st++) {
    for (int mv = 0; mv < moves; mv++) {
      double x = log(f[mv] / (1 - f[mv])) + Scale(s, MOVE_DRIFT + mv) * snorm(s.ran);
      g[mv] = 1 / (1 + exp(-x));
      if (!(g[mv] > 0.0 && g[mv] < 1.0) || !Drawable(g[mv]) || !Drawable(f[mv])) g[mv] = NAN;
    }
    DriftCountsLikes(s, g.data(), moves, m, terms, like.data());
    for (int mv = 0; mv < moves; mv++) {
      if (std::isnan(g[mv])) continue;
      double prop = DriftLogPrior(g[mv]) + like[mv];
      double d = (prop - cur[mv]) + log((g[mv] * (1 - g[mv])) / (f[mv] * (1 - f[mv])));
      if (rnd(s.ran) < exp(d)) f[mv] = g[mv], cur[mv] = prop, taken[mv]++;
    }
  }
  for (int mv = 0; mv < moves; mv++) {
    for (int k = FirstOf(mv); k < EndOf(mv); k++) m.Drift[k] = f[mv];
    Tally(s, MOVE_DRIFT + mv, DRIFTSTEPS, taken[mv], rep);
  }
}

// ---------------------------------------------------------------------------
// The correlated-frequency model: every correlation factor with P integrated out

// One step on the log of every locus's factor, its prior the gamma of CORRA and CORRB. Draws
// per locus, in locus order before any is decided: one normal, then one uniform when the
// proposal is positive and within the factors' bound.
static void MixCorr(Sampler &s, Model &m, int rep) {
  double *prop = Scratch(s, 3LL * NUMLOCI), *u = prop + NUMLOCI, *took = u + NUMLOCI;
  double step = Scale(s, MOVE_CORR);
  for (int loc = 0; loc < NUMLOCI; loc++) {
    double f = m.CorrFactor[loc], g = f * exp(step * snorm(s.ran));
    took[loc] = 0.0;
    prop[loc] = g > 0.0 && g * NUMINDS <= SHAPEMAX ? g : NAN;
    if (!std::isnan(prop[loc])) u[loc] = rnd(s.ran);
  }
  InRanges(s, NUMLOCI, [&](long long l0, long long l1, int) {
    for (int loc = (int)l0; loc < (int)l1; loc++) {
      double f = m.CorrFactor[loc], g = prop[loc];
      if (std::isnan(g)) continue;
      int na = m.LocusAlleles[loc];
      const double *fp = m.FreqPrior + TransPos(loc, 0);
      double lnew = 0.0, lold = 0.0;
      for (int k = 0; k < MAXPOPS; k++) {
        lnew += CountsLike(s.nloc + PPos(loc, k, 0), fp, g, na, s.beta);
        lold += CountsLike(s.nloc + PPos(loc, k, 0), fp, f, na, s.beta);
      }
      double d = ((FPriorDiff(g, f) + lnew) - lold) + log(g / f);
      if (u[loc] < exp(d)) m.CorrFactor[loc] = g, took[loc] = 1.0;
    }
  });
  long long taken = 0;
  for (int loc = 0; loc < NUMLOCI; loc++) taken += took[loc] != 0.0;
  Tally(s, MOVE_CORR, NUMLOCI, taken, rep);
}

void MixFrequencyModel(Sampler &s, Model &m, int rep) {
  if (DRIFT) MixDrift(s, m, rep);
  if (FREQSCORR) MixCorr(s, m, rep);
}

// ---------------------------------------------------------------------------
// Alpha with Q integrated out

// ln p(counts by origin of the governed individuals | alpha), Q integrated out: a
// Dirichlet-multinomial per individual, summed in individual order.
static double OriginsLike(Sampler &s, const Model &m, double alpha, double *terms) {
  const int K = MAXPOPS;
  InRanges(s, NUMINDS, [&](long long i0, long long i1, int) {
    double la = LogGamma(alpha), lka = LogGamma(K * alpha);
    for (long long ind = i0; ind < i1; ind++) {
      const int *n = s.nind + QPos(ind, 0);
      int total = 0;
      double t = 0.0;
      for (int k = 0; k < K; k++)
        if (n[k]) total += n[k], t += LogGamma(alpha + n[k]) - la;
      terms[ind] = Governed(m.Ind[ind]) ? t + (lka - LogGamma(K * alpha + total)) : 0.0;
    }
  });
  double r = 0.0;
  for (int ind = 0; ind < NUMINDS; ind++) r += terms[ind];
  return r;
}

// ALPHASTEPS steps on the log of alpha, its prior as UpdateAlpha's (uniform on (0, ALPHAMAX)
// or the gamma, within the same bounds). Draws per step: one normal, then one uniform when the
// proposal lies inside (0, ALPHAMAX).
double MixAlpha(Sampler &s, const Model &m, double alpha, int rep) {
  double *terms = Scratch(s, NUMINDS);
  double cur = OriginsLike(s, m, alpha, terms);
  long long taken = 0;
  for (int st = 0; st < ALPHASTEPS; st++) {
    double a = alpha * exp(Scale(s, MOVE_ALPHA) * snorm(s.ran));
    if (!(a > 0.0) || !(a < ALPHAMAX)) continue;
    double prop = OriginsLike(s, m, a, terms);
    double p = UNIFPRIORALPHA ? 0.0 : AlphaPriorDiff(a, alpha);
    double d = ((p + prop) - cur) + log(a / alpha);
    if (rnd(s.ran) < exp(d)) alpha = a, cur = prop, taken++;
  }
  Tally(s, MOVE_ALPHA, ALPHASTEPS, taken, rep);
  return alpha;
}

// ---------------------------------------------------------------------------
// Every row of Q given P, the origins summed out

// Whether the row of ind moves: governed by the prior, with an observed copy.
static int RowMoves(const Model &m, int ind) {
  return Governed(m.Ind[ind]) && m.MissInd[ind] < CopiesOf(m, ind) * NUMLOCI;
}

// Two shares of a row moved in turn, from the pass over the individual's copies that forms the
// likelihoods of the four rows it may pass through: the row q, q with share k1 multiplied by
// e1 (a), with share k2 multiplied by e2 (b), and with both (ab). Each row is taken before it
// is divided by its sum: the sum t of q_j p_j over the clusters of a copy's allele, then t plus
// the changes of the moved shares, times the inverse inv[i] of the row's sum, so that every
// factor is a probability; each folded as a running product in the order of the copies.
// like[0..3] are those of q, a, b and ab.
template <class T, int KK>
static void RowLikes(const Cells<T> &G, const double *__restrict pt, const double *q, int k1, double c1,
                     int k2, double c2, const double *inv, int ind, double *like) {
  const int K = KK ? KK : MAXPOPS, A = MAXALLELES;
  const T miss = (T)MISSING;
  double sum[4] = {0.0, 0.0, 0.0, 0.0}, product[4] = {1.0, 1.0, 1.0, 1.0};
  for (int line = 0; line < PLOIDY; line++)
    ForRow(G, (long long)PLOIDY * ind + line, 0, NUMLOCI, [&](const T *g, int l0, int l1) {
      for (int loc = l0; loc < l1; loc++) {
        int a = g[loc - l0];
        if (a == miss) continue;
        const double *__restrict p = pt + ((long long)loc * A + a) * K;
        double t = 0.0;
#pragma GCC unroll 8
        for (int j = 0; j < K; j++) t += q[j] * p[j];
        double x = c1 * p[k1], y = c2 * p[k2];
        Fold(sum[0], product[0], t * inv[0]);
        Fold(sum[1], product[1], (t + x) * inv[1]);
        Fold(sum[2], product[2], (t + y) * inv[2]);
        Fold(sum[3], product[3], ((t + x) + y) * inv[3]);
      }
    });
  for (int i = 0; i < 4; i++) like[i] = sum[i] + log(product[i]);
}

// The row w divided by its sum into out; returns the sum.
static double Normalised(const double *w, int K, double *out) {
  double sum = 0.0;
  for (int j = 0; j < K; j++) sum += w[j];
  for (int j = 0; j < K; j++) out[j] = w[j] / sum;
  return sum;
}

// Two steps on every moving row: shares k1 = (turn + ind) mod K and k2 = (k1 + 1) mod K, a
// cycle that every share of a row takes in turn, each multiplied by exp(d), d = its step size
// times a normal draw, and the row divided by its new sum. In the log-ratio coordinates of the
// row each is a symmetric walk of one coordinate, and the target is the likelihood times
// prod_j q_j^alpha (the Dirichlet prior and the Jacobian). The first step is decided, then the
// second from the row the first left; one pass over the copies gives every likelihood both
// need. Every share has a step size of its own, so that a share the data pin moves by small
// steps and one they leave free by large ones. Draws, in individual order before any row is
// decided: a normal and a uniform for each step. In the burn-in every step size moves towards
// the acceptance of a walk in one dimension. Every row kept is divided by its sum formed
// afresh, so that the rows keep summing to 1 however far a share moves.
template <class T, int KK>
static void MixRowsK(Sampler &s, const Model &m, const Cells<T> &G, double alpha, int rep,
                     long long turn) {
  const int K = KK ? KK : MAXPOPS;
  double *draws = Scratch(s, 6LL * NUMINDS + (long long)MAXALLELES * NUMLOCI * K);
  double *took = draws + 4LL * NUMINDS, *pt = took + 2LL * NUMINDS;
  double *scale = RowScales(s);
  AlleleMajorInto(s, TemperedP(s, m.P), pt);
  for (int ind = 0; ind < NUMINDS; ind++) {
    took[2 * ind] = -1.0;
    if (!RowMoves(m, ind)) continue;
    for (int i = 0; i < 4; i++) draws[4 * ind + i] = i % 2 ? rnd(s.ran) : snorm(s.ran);
    took[2 * ind] = took[2 * ind + 1] = 0.0;
  }
  const double gain = 1.0 / sqrt(1.0 + rep / 10.0);
  const int tune = rep + 1 <= BURNIN;
  InRanges(s, NUMINDS, [&](long long i0, long long i1, int) {
    std::vector<double> buf(KK ? 0 : 2 * K);
    for (int ind = (int)i0; ind < (int)i1; ind++) {
      if (took[2 * ind] < 0) continue;
      const double *dr = draws + 4 * ind;
      int k1 = (int)((turn + ind) % K), k2 = (k1 + 1) % K;
      double *q = m.Q + QPos(ind, 0), &s1 = scale[QPos(ind, k1)], &s2 = scale[QPos(ind, k2)];
      double d1 = s1 * dr[0], d2 = s2 * dr[2], e1 = exp(d1), e2 = exp(d2);
      double fixed[KK ? 2 * KK : 1], *w = KK ? fixed : buf.data(), *row = w + K;
      // The sums of the four rows before they are divided: q, a, b, ab.
      double S[4] = {0.0, 0.0, 0.0, 0.0}, inv[4], like[4], L[4];
      for (int j = 0; j < K; j++) {
        double f1 = j == k1 ? e1 : 1.0, f2 = j == k2 ? e2 : 1.0;
        S[0] += q[j], S[1] += q[j] * f1, S[2] += q[j] * f2, S[3] += (q[j] * f1) * f2;
      }
      for (int i = 0; i < 4; i++) inv[i] = 1.0 / S[i];
      RowLikes<T, KK>(G, pt, q, k1, q[k1] * (e1 - 1), k2, q[k2] * (e2 - 1), inv, ind, like);
      for (int i = 0; i < 4; i++) L[i] = like[i] - alpha * K * log(S[i]);
      int yes1 = dr[1] < exp((L[1] - L[0]) + alpha * d1);
      int from = yes1 ? 1 : 0;
      int yes2 = dr[3] < exp((L[from + 2] - L[from]) + alpha * d2);
      int to = from + (yes2 ? 2 : 0);
      if (to) {
        for (int j = 0; j < K; j++)
          w[j] = (q[j] * (j == k1 && (to & 1) ? e1 : 1.0)) * (j == k2 && (to & 2) ? e2 : 1.0);
        Normalised(w, K, row);
        for (int j = 0; j < K; j++) q[j] = row[j];
      }
      took[2 * ind] = yes1, took[2 * ind + 1] = yes2;
      if (tune) s1 *= exp(gain * (yes1 - TARGET)), s2 *= exp(gain * (yes2 - TARGET));
    }
  });
  long long tried = 0, taken = 0;
  for (int ind = 0; ind < NUMINDS; ind++)
    if (took[2 * ind] >= 0) tried += 2, taken += (took[2 * ind] > 0) + (took[2 * ind + 1] > 0);
  double *r = s.mix.data() + MOVE_ROWS * MIX_FIELDS;
  r[MIX_TRIED] += tried;
  r[MIX_TAKEN] += taken;
}

// The passes over the rows of a sweep: two, except under DRIFT, where a second pass gained
// nothing in alpha or F for its cost (one pass takes about as long as the origin update).
static int RowPasses() { return DRIFT ? 1 : 2; }

template <class T>
void MixRows(Sampler &s, const Model &m, const Cells<T> &G, double alpha, int rep) {
  if (NOADMIX || MAXPOPS < 2) return;
  const int passes = RowPasses();
  for (int pass = 0; pass < passes; pass++) {
    long long turn = (long long)rep * passes + pass;
    switch (MAXPOPS) {
      case 2: MixRowsK<T, 2>(s, m, G, alpha, rep, turn); break;
      case 3: MixRowsK<T, 3>(s, m, G, alpha, rep, turn); break;
      case 4: MixRowsK<T, 4>(s, m, G, alpha, rep, turn); break;
      case 5: MixRowsK<T, 5>(s, m, G, alpha, rep, turn); break;
      case 6: MixRowsK<T, 6>(s, m, G, alpha, rep, turn); break;
      default: MixRowsK<T, 0>(s, m, G, alpha, rep, turn); break;
    }
  }
}

#define INSTANTIATE(T) template void MixRows(Sampler &, const Model &, const Cells<T> &, double, int);
FOR_CELLS(INSTANTIATE)
#undef INSTANTIATE

// ---------------------------------------------------------------------------
// Alpha with the small shares of Q, the origins summed out

#define FREEOFFSET (-1.0)  // the ln of the multiple of 1 / sqrt(information) below which a share is free

// info[k * K + j]: the information on a small share of cluster k in a row of cluster j that
// one copy gives on average over the loci, sum_a p_ka^2 / p_ja - 1 (a chi-square divergence).
static void ShareInformation(const Model &m, int K, double *info) {
  for (int i = 0; i < K * K; i++) info[i] = 0.0;
  for (int loc = 0; loc < NUMLOCI; loc++) {
    int na = m.LocusAlleles[loc];
    for (int k = 0; k < K; k++)
      for (int j = 0; j < K; j++) {
        double t = -1.0;
        for (int a = 0; a < na; a++) {
          double pk = m.P[PPos(loc, k, a)], pj = m.P[PPos(loc, j, a)];
          if (pk > 0.0) t += pk * pk / pj;
        }
        info[k * K + j] += na >= 2 ? t : 0.0;
      }
  }
  for (int i = 0; i < K * K; i++) info[i] /= NUMLOCI;
}

// The bounds b[k] of the row of ind whose largest share is top: a share whose ratio to the
// largest lies below e^-b[k] is left to the prior. That is where the likelihood of the
// individual's observed copies, of information I on the share, no longer pins it: about
// e^-FREEOFFSET / sqrt(I) (on SNPs this left alpha the freest of the bounds tried). Never
// below 0, so that no share passes the largest.
static void FreeBounds(const Model &m, int ind, int K, int top, const double *info, double *b) {
  long long seen = (long long)CopiesOf(m, ind) * NUMLOCI - m.MissInd[ind];
  for (int k = 0; k < K; k++) {
    double I = seen * info[k * K + top];
    b[k] = I > 1.0 ? std::max(0.0, 0.5 * log(I) + FREEOFFSET) : 0.0;
  }
}

// The ln likelihoods of the individual's copies under the row q and the rows r[0..2], the
// origins summed out, each folded as a running
// product in the order of the copies: like[0] that of q, like[1 + i] that of r[i].
template <class T, int KK>
static void FourLikes(const Cells<T> &G, const double *__restrict pt, const double *q, const double *const *r,
                      int ind, double *like) {
  const int K = KK ? KK : MAXPOPS, A = MAXALLELES;
  const T miss = (T)MISSING;
  double sum[4] = {0.0, 0.0, 0.0, 0.0}, product[4] = {1.0, 1.0, 1.0, 1.0};
  const double *r0 = r[0], *r1 = r[1], *r2 = r[2];
  for (int line = 0; line < PLOIDY; line++)
    ForRow(G, (long long)PLOIDY * ind + line, 0, NUMLOCI, [&](const T *g, int l0, int l1) {
      for (int loc = l0; loc < l1; loc++) {
        int a = g[loc - l0];
        if (a == miss) continue;
        const double *__restrict p = pt + ((long long)loc * A + a) * K;
        double t[4] = {0.0, 0.0, 0.0, 0.0};
#pragma GCC unroll 8
        for (int j = 0; j < K; j++)
          t[0] += q[j] * p[j], t[1] += r0[j] * p[j], t[2] += r1[j] * p[j], t[3] += r2[j] * p[j];
        for (int i = 0; i < 4; i++) Fold(sum[i], product[i], t[i]);
      }
    });
  for (int i = 0; i < 4; i++) like[i] = sum[i] + log(product[i]);
}

// The row q under alpha moved to a: its ratios y_j = ln(q_j / q_top) to its largest share,
// those at or above -b_j kept and those below mapped to -b_j + (alpha / a) (y_j + b_j), so
// that the depth of the shares the data leave free scales as 1 / alpha, as that of a share of
// Dirichlet(alpha) does. The new row goes to out (divided by its sum). Returns the ln of the
// ratio of the row's densities (the Dirichlet in the coordinates y, its normalising constant
// left to the caller) times the map's Jacobian: for every kept share (a - alpha) y_j, for
// every free one b_j (alpha - a) + ln(alpha / a) (its depth cancels, so that a share that
// underflowed to 0 needs no infinity), and K (alpha ln S - a ln S') for the sums S, S' of
// e^y. *moved: whether a share was free.
static double ShareMap(const double *q, int K, int top, const double *b, double alpha, double a, double *out,
                       int *moved) {
  double S = 0.0, S2 = 0.0, d = 0.0, la = log(alpha / a);
  *moved = 0;
  for (int j = 0; j < K; j++) {
    double ratio = q[j] / q[top], y = log(ratio);
    S += ratio;
    if (j == top || y >= -b[j]) {
      out[j] = ratio;
      d += (a - alpha) * y;
    } else {
      out[j] = ratio > 0.0 ? exp(-b[j] + (alpha / a) * (y + b[j])) : 0.0;
      d += b[j] * (alpha - a) + la;
      *moved = 1;
    }
    S2 += out[j];
  }
  for (int j = 0; j < K; j++) out[j] /= S2;
  return d + K * (alpha * log(S) - a * log(S2));
}

// Two steps on the log of alpha that carry the small shares of every governed row with it
// (ShareMap), accepted by the alpha prior, the rows' Dirichlet densities with the map's
// Jacobian, the likelihoods of the moved rows' copies with their origins summed out (each
// copy's factor from P to the power beta, as in the rows move), and the Hastings term of the
// log scale. Given the origins the small shares pin alpha and alpha pins
// them, so that alone either moves by small steps; moved together they follow alpha's
// marginal. One pass over the copies serves both steps: the maps compose (the map from alpha
// to c then from c to c' is the map from alpha to c'), so that the pass forms the rows and
// their terms against the current state for the three values alpha may pass through: c1 =
// alpha e^(s z1), c2 = alpha e^(s z2) and c3 = c1 e^(s z2); the first step is decided, then
// the second from the value the first left. Draws: the two normals, then a uniform for every
// step whose proposal lies inside (0, ALPHAMAX). The rows' terms are formed on the threads and
// summed in individual order.
template <class T, int KK>
static double MixSharesK(Sampler &s, Model &m, const Cells<T> &G, double alpha, int rep) {
  const int K = KK ? KK : MAXPOPS;
  const long long NK = (long long)NUMINDS * K;
  double *terms = Scratch(s, 4LL * NUMINDS + 3 * NK + (long long)MAXALLELES * NUMLOCI * K);
  double *rows = terms + 3LL * NUMINDS, *flag = rows + 3 * NK, *pt = flag + NUMINDS;
  AlleleMajorInto(s, TemperedP(s, m.P), pt);  // the likelihood's factors, to the power beta
  std::vector<double> info(K * K);
  ShareInformation(m, K, info.data());
  const double step = Scale(s, MOVE_SHARES), z1 = snorm(s.ran), z2 = snorm(s.ran);
  double c[4] = {alpha, alpha * exp(step * z1), alpha * exp(step * z2), 0.0};
  c[3] = c[1] * exp(step * z2);
  int in[4];
  for (int i = 0; i < 4; i++) in[i] = c[i] > 0.0 && c[i] < ALPHAMAX;
  InRanges(s, NUMINDS, [&](long long i0, long long i1, int) {
    std::vector<double> bound(K);
    for (long long ind = i0; ind < i1; ind++) {
      double *t = terms + 3 * ind;
      t[0] = t[1] = t[2] = flag[ind] = 0.0;
      if (!Governed(m.Ind[ind])) continue;
      const double *q = m.Q + QPos(ind, 0);
      double *r[3], like[4];
      int top = 0, moved = 0;
      for (int j = 1; j < K; j++)
        if (q[j] > q[top]) top = j;
      FreeBounds(m, (int)ind, K, top, info.data(), bound.data());
      for (int i = 0; i < 3; i++) {
        r[i] = rows + i * NK + QPos(ind, 0);
        if (in[i + 1]) t[i] = ShareMap(q, K, top, bound.data(), alpha, c[i + 1], r[i], &moved);
        else for (int j = 0; j < K; j++) r[i][j] = q[j];
      }
      if (!moved) continue;
      flag[ind] = 1.0;
      if (m.MissInd[ind] >= CopiesOf(m, (int)ind) * NUMLOCI) continue;
      FourLikes<T, KK>(G, pt, q, r, (int)ind, like);
      for (int i = 0; i < 3; i++) t[i] += like[i + 1] - like[0];
    }
  });
  // D[i]: the ln of the ratio of the target at (c_i, its rows) to that at the current state,
  // with the Jacobian and Hastings terms of the way there.
  double D[4] = {0.0, 0.0, 0.0, 0.0};
  int n = 0;
  for (int ind = 0; ind < NUMINDS; ind++) n += Governed(m.Ind[ind]);
  const double lc = LogGamma(K * alpha) - K * LogGamma(alpha);
  for (int i = 1; i < 4; i++) {
    if (!in[i]) continue;
    double d = 0.0;
    for (int ind = 0; ind < NUMINDS; ind++) d += terms[3 * ind + i - 1];
    d += n * ((LogGamma(K * c[i]) - K * LogGamma(c[i])) - lc);
    D[i] = d + (UNIFPRIORALPHA ? 0.0 : AlphaPriorDiff(c[i], alpha)) + log(c[i] / alpha);
  }
  long long tried = 0, taken = 0;
  int from = 0;
  if (in[1]) {
    tried++;
    if (rnd(s.ran) < exp(D[1])) from = 1, taken++;
  }
  int to = from;
  if (in[from + 2]) {
    tried++;
    if (rnd(s.ran) < exp(D[from + 2] - D[from])) to = from + 2, taken++;
  }
  Tally(s, MOVE_SHARES, tried, taken, rep);
  if (to == 0) return alpha;
  for (int ind = 0; ind < NUMINDS; ind++)
    if (flag[ind] != 0.0)
      for (int j = 0; j < K; j++) m.Q[QPos(ind, j)] = rows[(to - 1) * NK + QPos(ind, j)];
  return c[to];
}

template <class T>
double MixShares(Sampler &s, Model &m, const Cells<T> &G, double alpha, int rep) {
  if (NOADMIX || MAXPOPS < 2) return alpha;
  switch (MAXPOPS) {
    case 2: return MixSharesK<T, 2>(s, m, G, alpha, rep);
    case 3: return MixSharesK<T, 3>(s, m, G, alpha, rep);
    case 4: return MixSharesK<T, 4>(s, m, G, alpha, rep);
    case 5: return MixSharesK<T, 5>(s, m, G, alpha, rep);
    case 6: return MixSharesK<T, 6>(s, m, G, alpha, rep);
    default: return MixSharesK<T, 0>(s, m, G, alpha, rep);
  }
}

#define INSTANTIATE(T) template double MixShares(Sampler &, Model &, const Cells<T> &, double, int);
FOR_CELLS(INSTANTIATE)
#undef INSTANTIATE

// ---------------------------------------------------------------------------
// What the results file says

static const double *SHOWN;  // the run's records of the steps, for the results file

void ShowMixing(const Sampler &s) { SHOWN = s.mix.empty() ? nullptr : s.mix.data(); }

static void PrintMove(FILE *out, const char *what, int move) {
  const double *r = SHOWN + move * MIX_FIELDS;
  if (r[MIX_TRIED] <= 0) return;
  fprintf(out, "   %s: %.0f steps, %.1f%% accepted", what, r[MIX_TRIED],
          100.0 * r[MIX_TAKEN] / r[MIX_TRIED]);
  if (move == MOVE_ROWS) fprintf(out, ", a step size for every share of every row\n");
  else fprintf(out, ", step size %.4g\n", r[MIX_SCALE]);
}

void PrintMixingMoves(FILE *out) {
  if (!MIXING || !SHOWN) return;
  fprintf(out, "Mixing moves (MIXING 1):\n");
  PrintMove(out, "alpha given the origins, Q integrated out", MOVE_ALPHA);
  PrintMove(out, "rows of Q given P, the origins summed out", MOVE_ROWS);
  PrintMove(out, "alpha with the small shares of Q, the origins summed out", MOVE_SHARES);
  if (DRIFT) {
    char what[64];
    for (int k = 0; k < (ONEDRIFT ? 1 : MAXPOPS); k++) {
      if (ONEDRIFT) snprintf(what, sizeof what, "F given the origins, P integrated out");
      else snprintf(what, sizeof what, "F of cluster %d given the origins, P integrated out", k + 1);
      PrintMove(out, what, MOVE_DRIFT + k);
    }
  }
  if (FREQSCORR) PrintMove(out, "correlation factors given the origins, P integrated out", MOVE_CORR);
}
