// Heated chains (HEATED n > 1): n copies of the chain's state, copy j at the temperature
// beta_j = 1 / (1 + j HEATSTEP), whose target is the posterior with the complete-data likelihood
// p(X | Z, P) raised to beta_j (the sweep's steps honour Sampler::beta). Every sweep each heated
// copy takes one sweep of its own target, then swaps of the states of neighbouring copies are
// proposed and accepted by the Metropolis rule, then the cold copy (beta 1) takes its sweep,
// the one collected: the running sums, the likelihoods, the progress lines, the trace and every
// results file are the cold copy's alone.
//
// The cold copy's state lives where a run without heated chains keeps it (Model, Chain,
// Sampler); each heated copy's state is held in a slot and exchanged into those records for its
// sweep, pointers only, and back after it. A swap exchanges the states of two slots, again by
// their pointers. What a slot keeps beside its state belongs to its temperature and never moves
// in a swap: its random source (slot j seeded from SEED and j; slot 0 is the run's own, so that
// HEATED 1 is the run without heated chains) and the mixing moves' step sizes and tallies, which
// adapt to the temperature's target. The swap decisions draw from the cold slot's source.
//
// Which pairs: on sweep n the pairs (j, j + 1) with j of n's parity (all of them at once; with
// HEATED 2 the one pair every sweep), a deterministic alternation that moves a state through the
// temperatures faster than one random pair a sweep. The first sweep proposes none: the cold
// copy has not yet drawn its frequencies. The copies sweep one after another on all threads.
//
// The step of the temperatures: HEATSTEP when set; with HEATSTEP 0 it adapts in the burn-in,
// every SWAPBATCH swaps proposed, towards SWAPTARGET of them accepted, and is fixed from the
// first collected sweep on, so that the collected sweeps are one Markov chain. The spread of
// the statistic grows with the square root of the copies: a step that suits a few hundred
// copies lets no swap through in a million, one that suits a million heats a small set not at all.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "quorvel.h"

int HEATED;
double HEATSTEP;

#define HEATEDMAX 64
#define SWAPTARGET 0.3  // the share of the swaps accepted that an adapted step aims at
#define SWAPBATCH 50    // swaps proposed between two adaptations of the step

void PresetHeated() {
  HEATED = 1;
  HEATSTEP = 0.0;
}

int CheckHeated() {
  int bad = Need(HEATED < 1 || HEATED > HEATEDMAX, "Need to set HEATED between 1 and 64\n");
  bad |= Need(HEATSTEP < 0.0, "Need to set HEATSTEP>=0\n");
  return bad;
}

void PrintHeatedParams(FILE *out) {
  if (HEATED != 1) fprintf(out, "HEATED=%d,\t", HEATED);
  if (HEATSTEP != 0.0) {
    char buf[32];
    ShortestReal(buf, sizeof buf, HEATSTEP);
    fprintf(out, "HEATSTEP=%s,\t", buf);
  }
}

double HeatOf(double step, int j) { return 1.0 / (1.0 + j * step); }

// The first step: HEATSTEP, or with HEATSTEP 0 one over the square root of the observed copies,
// about where the spread of the statistic between the temperatures lets a third of the swaps
// through when the copies' origins are as uncertain as in admixed SNP data.
static double FirstStep(const Model &m) {
  if (HEATSTEP > 0.0) return HEATSTEP;
  long long copies = ObservedCopies(m);
  return 1.0 / sqrt((double)(copies > 1 ? copies : 1));
}

void AdaptStep(Heat &h, long long tried, long long taken, int n) {
  if (HEATSTEP > 0.0 || n > BURNIN) return;
  h.wtried += tried;
  h.wtaken += taken;
  if (h.wtried < SWAPBATCH) return;
  double rate = h.wtaken / h.wtried, b = ++h.batches;
  double delta = 2.0 / sqrt(b) < 0.5 ? 2.0 / sqrt(b) : 0.5;
  h.step *= exp(rate > SWAPTARGET ? delta : -delta);
  h.wtried = h.wtaken = 0.0;
}

double SwapChance(double bi, double bj, double li, double lj) {
  double d = (bi - bj) * (lj - li);
  if (d >= 0.0) return 1.0;
  return d == d ? exp(d) : 0.0;
}

// ---------------------------------------------------------------------------
// The slots

static void ExchangeState(HeatState &st, Model &m, Chain &c, Sampler &s) {
  std::swap(st.Q, m.Q);
  std::swap(st.P, m.P);
  std::swap(st.CorrFactor, m.CorrFactor);
  std::swap(st.Ancest, m.Ancest);
  std::swap(st.Drift, m.Drift);
  std::swap(st.alpha, c.CurrentAlpha);
  std::swap(st.nloc, s.nloc);
  std::swap(st.nind, s.nind);
  std::swap(st.counted, s.counted);
}

// Slot h's state and temperature into the run's records, or back out of them (the same call).
static void Enter(HeatSlot &h, Model &m, Chain &c, Sampler &s) {
  ExchangeState(h.st, m, c, s);
  std::swap(h.ran, s.ran);
  h.mix.swap(s.mix);
  std::swap(h.geog, m.GeogProbSum);
}

template <class T>
static T *Alloc(long long n) {
  return n > 0 ? (T *)SafeCalloc(n, sizeof(T)) : nullptr;
}

// A copy of the cold copy's state as the set-up left it.
static int CopyState(HeatState &st, const Model &m, const Chain &c, const Sampler &s) {
  const long long NK = Extent(NUMINDS, MAXPOPS), P = Extent(NUMLOCI, MAXPOPS, MAXALLELES);
  st.Q = Alloc<double>(NK);
  st.P = Alloc<double>(P);
  st.CorrFactor = Alloc<double>(NUMLOCI);
  st.Ancest = DRIFT ? Alloc<double>(Extent(NUMLOCI, MAXALLELES)) : nullptr;
  st.Drift = DRIFT ? Alloc<double>(MAXPOPS) : nullptr;
  st.nloc = Alloc<int>(P);
  st.nind = Alloc<int>(NK);
  if (!st.Q || !st.P || !st.CorrFactor || !st.nloc || !st.nind || (DRIFT && (!st.Ancest || !st.Drift)))
    return 0;
  memcpy(st.Q, m.Q, sizeof(double) * NK);
  memcpy(st.P, m.P, sizeof(double) * P);
  memcpy(st.CorrFactor, m.CorrFactor, sizeof(double) * NUMLOCI);
  if (DRIFT) {
    memcpy(st.Ancest, m.Ancest, sizeof(double) * Extent(NUMLOCI, MAXALLELES));
    memcpy(st.Drift, m.Drift, sizeof(double) * MAXPOPS);
  }
  memcpy(st.nloc, s.nloc, sizeof(int) * P);
  memcpy(st.nind, s.nind, sizeof(int) * NK);
  st.alpha = c.CurrentAlpha;
  st.counted = s.counted;
  return 1;
}

static void FreeState(HeatState &st) {
  for (double *p : {st.Q, st.P, st.CorrFactor, st.Ancest, st.Drift}) free(p);
  free(st.nloc);
  free(st.nind);
  st = HeatState{};
}

// The source of slot j: from SEED and j.
static RanState SlotSource(int j) {
  RanState r = InitialSource();
  SeedRandom(r, MixSeed(SEED, j, 0x68656174));
  return r;
}

static const Heat *SHOWN;  // the heated copies the results files report

void StartHeated(Model &m, Chain &c, Sampler &s) {
  SHOWN = nullptr;
  if (HEATED <= 1) return;
  Heat *h = new Heat;
  h->n = HEATED;
  h->step = FirstStep(m);
  h->slot.resize(HEATED);
  h->tried.assign(HEATED - 1, 0.0);
  h->taken.assign(HEATED - 1, 0.0);
  s.heat = h;
  for (int j = 1; j < HEATED; j++) {
    HeatSlot &sl = h->slot[j];
    int ok = CopyState(sl.st, m, c, s);
    sl.ran = SlotSource(j);
    sl.mix = s.mix;
    sl.geog = USEPOPINFO ? Alloc<double>(GeogPos(NUMINDS, 0, 0)) : nullptr;
    if (!ok || (USEPOPINFO && !sl.geog)) {
      printf("Error in assigning memory for the heated chains (not enough space?)\n");
      Kill();
    }
  }
  SHOWN = h;
  if (RESUMING) return;  // the checkpoint's state for every copy
  if (STARTEM > 0) {     // the climb's state for every copy, or with several climbs its own
    for (int j = 1; j < HEATED && ClimbOfCopy(j) >= 0; j++) {
      printf("Heated chain %d starts from EM climb %d\n", j + 1, ClimbOfCopy(j) + 1);
      Enter(h->slot[j], m, c, s);
      StartFromPoint(m, c, s, ClimbEnd(ClimbOfCopy(j)));
      Enter(h->slot[j], m, c, s);
    }
    ForgetClimbs();
    return;
  }
  // Every heated copy from origins of its own, drawn as the cold copy's were.
  for (int j = 1; j < HEATED; j++) {
    Enter(h->slot[j], m, c, s);
    WithCells(m, [&](const auto &G) {
      if (USEPOPINFO || STARTATPOPINFO) InitFromGeogPop(s, G, m.Ind, 0);
      else InitializeZ(s, G, m.Ind);
    });
    Enter(h->slot[j], m, c, s);
  }
}

void StopHeated(Sampler &s) {
  Heat *h = s.heat;
  if (!h) return;
  for (int j = 1; j < h->n; j++) {
    FreeState(h->slot[j].st);
    free(h->slot[j].geog);
  }
  if (SHOWN == h) SHOWN = nullptr;
  delete h;
  s.heat = nullptr;
}

// ---------------------------------------------------------------------------
// The sweeps of the heated copies and the swaps

// Slot j's sweep rep, in the run's records, then the statistic of its swaps.
static void SweepCopy(Model &m, Chain &c, Sampler &s, int rep, int j) {
  HeatSlot &h = s.heat->slot[j];
  int liked = s.liked, sweep = s.sweep;
  const double *likeq = s.likeq, *likep = s.likep;
  double like = s.like;
  Enter(h, m, c, s);
  s.copy = j;
  s.beta = HeatOf(s.heat->step, j);
  Sweep(m, c, s, rep);
  h.like = CompleteLogLike(s, m);
  s.copy = 0;
  s.beta = 1.0;
  Enter(h, m, c, s);
  s.liked = liked, s.sweep = sweep, s.likeq = likeq, s.likep = likep, s.like = like;
}

// The clusters of a state are named arbitrarily: every copy finds the modes under names of its
// own, and a state that came into the cold copy with other names would mix the clusters of the
// collected sums. So a state that comes in takes the names that match the cold copy's last
// state best: the permutation sigma that maximises sum_k S[k][sigma(k)], S[k][l] the products
// of the old state's Q column k and the new one's column l summed over the individuals. The
// target is the same under every naming (every prior treats the clusters alike), and so is the
// swap statistic; with USEPOPINFO or PROJECT the names mean a population or a panel's cluster
// and no state is renamed. The cold copy can also pass through a state of merged clusters that
// a swap brought and split them again under other names, which no look at its last state sees:
// so every collected state is named after the running sums of Q, as the collected sweeps
// before it named their clusters.
static int Renamed() { return !USEPOPINFO && !PROJECT[0]; }

// The assignment of the K columns of S (K x K, row-major) that maximises the sum, in best[k]:
// exactly over subsets for K up to 16, greedily (largest entry first) beyond.
void BestAssignment(const std::vector<double> &S, int K, std::vector<int> &best) {
  best.assign(K, 0);
  if (K > 16) {
    std::vector<int> rowdone(K, 0), coldone(K, 0);
    for (int step = 0; step < K; step++) {
      int bk = -1, bl = -1;
      for (int k = 0; k < K; k++)
        for (int l = 0; l < K; l++)
          if (!rowdone[k] && !coldone[l] && (bk < 0 || S[k * K + l] > S[bk * K + bl])) bk = k, bl = l;
      best[bk] = bl, rowdone[bk] = coldone[bl] = 1;
    }
    return;
  }
  // v[mask]: the best sum of rows 0..popcount(mask)-1 given the columns in mask.
  std::vector<double> v((size_t)1 << K, -INFINITY);
  std::vector<int> from((size_t)1 << K, -1);
  v[0] = 0.0;
  for (unsigned mask = 0; mask < (1u << K); mask++) {
    if (v[mask] == -INFINITY) continue;
    int k = __builtin_popcount(mask);
    if (k == K) continue;
    for (int l = 0; l < K; l++) {
      if (mask & (1u << l)) continue;
      double t = v[mask] + S[k * K + l];
      unsigned next = mask | (1u << l);
      if (t > v[next]) v[next] = t, from[next] = l;
    }
  }
  for (unsigned mask = (1u << K) - 1; mask;) {
    int l = from[mask], k = __builtin_popcount(mask) - 1;
    best[k] = l;
    mask &= ~(1u << l);
  }
}

// The cold copy's new state renamed after old's Q: its cluster k becomes the one named sigma(k).
static void Rename(Model &m, Sampler &s, const double *oldQ) {
  const int K = MAXPOPS;
  if (K < 2 || !Renamed()) return;
  std::vector<double> S((size_t)K * K, 0.0);
  for (int ind = 0; ind < NUMINDS; ind++)
    for (int k = 0; k < K; k++)
      for (int l = 0; l < K; l++) S[k * K + l] += oldQ[QPos(ind, k)] * m.Q[QPos(ind, l)];
  std::vector<int> sigma;
  BestAssignment(S, K, sigma);  // old cluster k is the new state's sigma[k]
  int same = 1;
  for (int k = 0; k < K; k++) same &= sigma[k] == k;
  if (same) return;
  std::vector<double> d(K);
  std::vector<int> n(K);
  auto permute = [&](double *v) {
    for (int k = 0; k < K; k++) d[k] = v[sigma[k]];
    for (int k = 0; k < K; k++) v[k] = d[k];
  };
  auto permuten = [&](int *v) {
    for (int k = 0; k < K; k++) n[k] = v[sigma[k]];
    for (int k = 0; k < K; k++) v[k] = n[k];
  };
  for (int ind = 0; ind < NUMINDS; ind++) {
    permute(m.Q + QPos(ind, 0));
    permuten(s.nind + QPos(ind, 0));
  }
  std::vector<double> p((size_t)K * MAXALLELES);
  std::vector<int> c((size_t)K * MAXALLELES);
  for (int loc = 0; loc < NUMLOCI; loc++) {
    double *P = m.P + PPos(loc, 0, 0);
    int *N = s.nloc + PPos(loc, 0, 0);
    for (int k = 0; k < K; k++)
      for (int a = 0; a < MAXALLELES; a++)
        p[k * MAXALLELES + a] = P[sigma[k] * MAXALLELES + a], c[k * MAXALLELES + a] = N[sigma[k] * MAXALLELES + a];
    memcpy(P, p.data(), sizeof(double) * p.size());
    memcpy(N, c.data(), sizeof(int) * c.size());
  }
  if (DRIFT) permute(m.Drift);
}

void NameForSums(Model &m, Sampler &s, int n) {
  if (s.heat && !s.copy && n > BURNIN) Rename(m, s, m.SumQ);
}

// The swap of the states of slots j and j + 1 (slot 0: the run's records).
static void SwapStates(Model &m, Chain &c, Sampler &s, int j) {
  Heat &h = *s.heat;
  if (j == 0) {
    ExchangeState(h.slot[1].st, m, c, s);
    Rename(m, s, h.slot[1].st.Q);
    s.liked = 0;  // the cold copy's likelihood cache names the state it left
  } else {
    std::swap(h.slot[j].st, h.slot[j + 1].st);
  }
}

void HeatedSweeps(Model &m, Chain &c, Sampler &s, int rep) {
  if (!s.heat) return;
  for (int j = 1; j < s.heat->n; j++) SweepCopy(m, c, s, rep, j);
  if (rep + 1 >= 2) ProposeSwaps(m, c, s, rep + 1);
}

void ProposeSwaps(Model &m, Chain &c, Sampler &s, int n) {
  Heat *h = s.heat;
  int first = h->n == 2 ? 0 : n % 2;
  std::vector<double> like(h->n);
  like[0] = CompleteLogLike(s, m);
  for (int j = 1; j < h->n; j++) like[j] = h->slot[j].like;
  long long tried = 0, taken = 0;
  for (int j = first; j + 1 < h->n; j += 2) {
    double chance = SwapChance(HeatOf(h->step, j), HeatOf(h->step, j + 1), like[j], like[j + 1]);
    h->tried[j]++, tried++;
    if (rnd(s.ran) < chance) {
      h->taken[j]++, taken++;
      SwapStates(m, c, s, j);
    }
  }
  AdaptStep(*h, tried, taken, n);
}

double SwapRate(const Sampler &s) {
  const Heat *h = s.heat;
  if (!h) return 0.0;
  double tried = 0.0, taken = 0.0;
  for (int j = 0; j + 1 < h->n; j++) tried += h->tried[j], taken += h->taken[j];
  return tried > 0.0 ? taken / tried : 0.0;
}

void PrintHeatedRun(FILE *out) {
  if (!SHOWN) return;
  fprintf(out, "Heated chains: %d (HEATSTEP %.4g%s)\n", SHOWN->n, SHOWN->step,
          HEATSTEP > 0.0 ? "" : ", adapted in the burn-in");
  for (int j = 0; j + 1 < SHOWN->n; j++) {
    double tried = SHOWN->tried[j], taken = SHOWN->taken[j];
    fprintf(out, "   swaps of chains %d and %d (beta %.4f and %.4f): %.0f proposed, %.1f%% accepted\n",
            j + 1, j + 2, HeatOf(SHOWN->step, j), HeatOf(SHOWN->step, j + 1), tried, tried > 0 ? 100.0 * taken / tried : 0.0);
  }
}
