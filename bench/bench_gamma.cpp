// bench_gamma: how long a gamma draw takes at huge shapes, where rounding makes the GKM2
// acceptance test rare: uniform draws per gamma draw (two per proposal), the share of
// proposals accepted and nanoseconds per draw, over D draws at each shape.
// Run: bench_gamma [D, default 200] [shape...] (default 1e15 2e15 1e16 3e16 1e17 2e17).
// Beyond about 3e17 no proposal is accepted at all; such a shape does not end.
//
// bench_gamma --case DIR [--sweeps W] [--reps R]: the gamma draws of one sweep of the case in
// DIR (mainparams, extraparams, the data) after W sweeps (default 5): the Dirichlet draws of
// the frequency update and of the ancestry update from the shapes of that state, R times
// (default 20), by the program's routine and by the one-draw-at-a-time reference of
// tests/gamma_reference.h, alternately from the same state of the source. Prints ms per sweep's
// draws and ns per draw of each, their ratio, and whether every value and the source's state
// after them agree.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gamma_reference.h"
#include "quorvel.h"

static volatile double sink;
static RanState RAN;

// Draws of the source between two states (the ring is stepped from a until it equals b).
static long Between(RanState a, const RanState &b) {
  long n = 0;
  while (memcmp(a.r, b.r, sizeof a.r) != 0 || a.f != b.f) {
    Rand15From(a);
    n++;
  }
  return n;
}

static double Now() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The rows of one update: n rows of k shapes side by side, their constants, the draws.
struct Rows {
  long long n;
  int k;
  std::vector<double> shape, consts, out, ref;
};

static void Consts(Rows &r) {
  r.consts.assign(5 * r.shape.size(), 0.0);
  for (size_t i = 0; i < r.shape.size(); i++)
    if (r.shape[i] > 1) GammaConsts(r.shape[i], &r.consts[5 * i]);
  r.out.assign(r.shape.size(), 0.0);
  r.ref.assign(r.shape.size(), 0.0);
}

// ms of the draws of r from state s, by the program's routine (ref 0) or the reference.
static double Draws(Rows &r, const RanState &s, int ref, RanState &after) {
  RanState x = s;
  Stream st;
  double t0 = Now();
  OpenStream(st, x);
  if (ref)
    for (long long i = 0; i < r.n; i++)
      reference::DirichletWith(st, &r.shape[i * r.k], &r.consts[5 * i * r.k], r.k, &r.ref[i * r.k]);
  else
    DirichletRows(st, r.shape.data(), r.consts.data(), r.n, r.k, r.out.data());
  CloseStream(st, x);
  double t = Now() - t0;
  after = x;
  return t;
}

static int CaseMode(const char *dir, int sweeps, int reps) {
  if (chdir(dir) != 0) {
    perror(dir);
    return 2;
  }
  if (!freopen("/dev/null", "w", stdout)) return 2;
  Model m = {};
  Chain c = {};
  Sampler s = {};
  s.ran = InitialSource();
  GetParams();
  BURNIN = sweeps;
  NUMREPS = 1;
  THREADS = 1;
  if (!AllocData(m)) return 3;
  ReadInputFile(m);
  MAXALLELES = FindMaxAlleles(m);
  if (!AllocModel(m)) return 3;
  SeedSource(s);
  Initialization(m, c, s);
  for (int rep = 0; rep < sweeps; rep++) Sweep(m, c, s, rep, nullptr);
  // The frequency update's shapes of the default model (every locus of MAXALLELES alleles
  // counted; others as their slots give), and the ancestry update's.
  Rows p, q;
  p.k = MAXALLELES, p.n = (long long)NUMLOCI * MAXPOPS;
  for (int loc = 0; loc < NUMLOCI; loc++)
    for (int k = 0; k < MAXPOPS; k++)
      for (int a = 0; a < MAXALLELES; a++)
        p.shape.push_back(m.FreqPrior[TransPos(loc, a)] * m.CorrFactor[loc] + s.nloc[PPos(loc, k, a)]);
  q.k = MAXPOPS, q.n = NUMINDS;
  for (long long i = 0; i < QPos(NUMINDS, 0); i++) q.shape.push_back(c.CurrentAlpha + s.nind[i]);
  Consts(p);
  Consts(q);
  double t[2][2] = {};
  int same = 1;
  for (int rep = 0; rep < reps; rep++)
    for (int ref = 0; ref < 2; ref++) {
      RanState a0, a1, b0, b1;
      t[ref][0] += Draws(p, s.ran, ref, a0);
      t[ref][1] += Draws(q, a0, ref, a1);
      if (ref) {
        Draws(p, s.ran, 0, b0);
        Draws(q, b0, 0, b1);
        same = same && p.out == p.ref && q.out == q.ref && memcmp(a1.r, b1.r, sizeof a1.r) == 0 && a1.f == b1.f &&
               a1.b == b1.b;
      }
    }
  FILE *o = fdopen(2, "w");
  fprintf(o, "%s: %lld + %lld draws (frequencies + ancestry) after %d sweeps, %d repetitions\n", dir,
          p.n * p.k, q.n * q.k, sweeps, reps);
  fprintf(o, "%-10s %12s %12s %12s %10s %10s\n", "routine", "freq ms", "ancestry ms", "sweep ms", "ns/draw", "ratio");
  for (int ref = 1; ref >= 0; ref--) {
    double ms = (t[ref][0] + t[ref][1]) / reps, draws = (double)(p.n * p.k + q.n * q.k);
    fprintf(o, "%-10s %12.3f %12.3f %12.3f %10.2f %10.2f\n", ref ? "reference" : "program", t[ref][0] / reps,
            t[ref][1] / reps, ms, ms * 1e6 / draws, (t[ref][0] + t[ref][1]) / (t[1][0] + t[1][1]));
  }
  fprintf(o, "values and source state %s\n", same ? "the same" : "DIFFER");
  return same ? 0 : 1;
}

int main(int argc, char **argv) {
  if (argc > 2 && strcmp(argv[1], "--case") == 0) {
    int sweeps = 5, reps = 20;
    for (int i = 3; i + 1 < argc; i += 2) {
      if (strcmp(argv[i], "--sweeps") == 0) sweeps = atoi(argv[i + 1]);
      else if (strcmp(argv[i], "--reps") == 0) reps = atoi(argv[i + 1]);
    }
    return CaseMode(argv[2], sweeps, reps > 0 ? reps : 1);
  }
  int draws = argc > 1 ? atoi(argv[1]) : 200;
  if (draws < 1) draws = 200;
  const char *defaults[] = {"1e15", "2e15", "1e16", "3e16", "1e17", "2e17"};
  int nshapes = argc > 2 ? argc - 2 : 6;
  printf("%-10s %10s %16s %12s %14s\n", "shape", "draws", "uniforms/draw", "accepted", "ns/draw");
  for (int i = 0; i < nshapes; i++) {
    double a = atof(argc > 2 ? argv[i + 2] : defaults[i]);
    SeedRandom(RAN, 1);
    long uniforms = 0;
    double ns = 0.0, acc = 0.0;
    for (int d = 0; d < draws; d++) {
      RanState before = RAN;
      auto t0 = std::chrono::steady_clock::now();
      acc += RGamma(RAN, a, 1);
      ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
      uniforms += Between(before, RAN);
    }
    sink = acc;
    double per = (double)uniforms / draws;
    printf("%-10g %10d %16.1f %11.4f%% %14.0f\n", a, draws, per, 100.0 * 2.0 / per, ns / draws);
  }
  return 0;
}
