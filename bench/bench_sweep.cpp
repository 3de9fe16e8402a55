// bench_sweep: the cost of a sampler sweep against a reference kernel, and the peak memory
// of a run against its model arrays.
// Run: bench_sweep [--sweeps N] [--warmup W] [--split] [--threads LIST] [--verbose] NAME=DIR ...
// DIR holds mainparams, extraparams and the data file of one case. For each case the sweep
// and the kernel run in child processes of their own, so that their memory peaks stay apart.
// --threads 1,2,4,0 runs the sweeps again on each thread count (0: THREADS 0, whose row shows
// the count the run chose) and prints ms per sweep, the speed-up over the first count, and
// the wall time of each phase of the short run: reading the data, set-up, the sweeps, writing
// the final results (with --split also the ms of every step on each count); the comparison
// with the kernel is then left out.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <cstring>

#include "child.h"
#include "quorvel.h"

// Targets of the sampler (reported, never enforced).
#define TARGET_A 1.5     // case a: sweep / kernel
#define TARGET_B 2.0     // case b: sweep / kernel
#define TARGET_MEM 1.3   // peak RSS / model bytes
#define TARGET_LIN 0.15  // spread of ns per copy per cluster across a and c*
#define MEM_CASE 64e6    // the memory target applies to cases with at least these model bytes

// The steps of a sweep as --split times them; priors is the correlation factors and the
// drift model's F and pi, output the progress line and the intermediate files.
enum { NSTEPS = 7 };
static const char *STEPNAME[NSTEPS] = {"UpdateP", "UpdateQ",        "UpdateZ", "alpha",
                                       "priors",  "DataCollection", "output"};

// What one child process reports back.
struct Figures {
  int ok, inds, loci, pops, alleles, threads, ploidy;
  double ms;            // per timed sweep
  double read, setup, sweeps, write;  // ms of each phase of the run
  double filemb;        // size of the data file
  double step[NSTEPS];  // ms per timed sweep of each step
  double peak, base;    // peak and starting RSS, bytes
  double cpu;           // seconds of CPU the child used, user and system
  double model;         // bytes of the arrays the run needs
};

struct Case {
  const char *name, *dir;
  Figures run, ref;
};

static int WARMUP = 2, SWEEPS = 20, SPLIT = 0, VERBOSE = 0;
static int RUNTHREADS = 1;  // THREADS of the sweeps' child
static int THREADLIST[16], NTHREADS = 0;

static double Now() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A kB figure of /proc/self/status in bytes (VmHWM, VmRSS), or ru_maxrss without /proc.
static double StatusBytes(const char *key) {
  FILE *f = fopen("/proc/self/status", "r");
  char line[256];
  size_t n = strlen(key);
  long long kb = -1;
  while (f && fgets(line, sizeof line, f))
    if (strncmp(line, key, n) == 0 && line[n] == ':') kb = atoll(line + n + 1);
  if (f) fclose(f);
  if (kb < 0) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    kb = u.ru_maxrss;
  }
  return 1024.0 * kb;
}

[[noreturn]] static void Short() {
  fprintf(stderr, "bench_sweep: out of memory\n");
  _exit(3);
}

static void *Need(long long count, long long size) {
  void *p = SafeCalloc(count, size);
  if (!p) Short();
  return p;
}

// ---------------------------------------------------------------------------
// The program's own steps

// The parameters and the data of the case in the current directory, read as main reads them,
// with the benchmark's sweep counts in place of the parameter files' own: the warm-up sweeps
// are burn-in, every timed sweep is collected.
static void ReadCase(Model &m) {
  GetParams();
  BURNIN = WARMUP;
  NUMREPS = SWEEPS;
  THREADS = RUNTHREADS;
  if (!AllocData(m)) Short();
  ReadInputFile(m);
  MAXALLELES = FindMaxAlleles(m);
}

// Bytes of the model arrays of a run with the current parameters.
static double ModelBytes(const Model &m) {
  double n = NUMINDS, l = NUMLOCI, k = MAXPOPS, a = MAXALLELES, i = sizeof(int), d = sizeof(double);
  double b = (n * PLOIDY) * ((double)m.NarrowBytes + (double)m.WideLoci * m.Width) + n * sizeof(IndRecord) + 2 * (n * k) * d +
             2 * (l * k * a) * d + l * a * (i + d) + l * (i + 2 * d);
  if (ANCESTDIST) b += n * k * NUMBOXES * i;
  if (USEPOPINFO) b += n * k * (GENSBACK + 1) * d;
  return b;
}

// The end of each step of a sweep, as Sweep marks them.
static double *MARKS;
static void Mark(int step) { MARKS[step + 1] = Now(); }

// Runs WARMUP + SWEEPS sweeps as main does and times the last SWEEPS of them: whole, or
// step by step with --split.
static void RunSweeps(Figures &f) {
  Model m = {};
  Chain c = {};
  Sampler s = {};
  s.ran = InitialSource();
  double t0 = Now();
  ReadCase(m);
  double t1 = Now();
  if (!AllocModel(m)) Short();
  SeedSource(s);
  Initialization(m, c, s);
  double t2 = Now();
  FILE *data = fopen(DATAFILE, "rb");
  if (data && fseek(data, 0, SEEK_END) == 0) f.filemb = ftell(data) / 1e6;
  if (data) fclose(data);
  double total = 0.0;
  for (int rep = 0; rep < WARMUP + SWEEPS; rep++) {
    double t[NSTEPS + 1];
    t[0] = Now();
    MARKS = t;
    Sweep(m, c, s, rep, SPLIT ? Mark : nullptr);
    double end = Now();
    if (rep < WARMUP) continue;
    for (int s = 0; SPLIT && s < NSTEPS; s++) f.step[s] += (t[s + 1] - t[s]) / SWEEPS;
    total += end - t[0];
  }
  double t3 = Now();
  // The final results, written where they are removed again.
  char tmp[] = "/tmp/quorvel-bench-XXXXXX";
  if (!mkdtemp(tmp) || chdir(tmp) != 0) Short();
  WriteResults(m, c, WARMUP + SWEEPS, 1);
  double t4 = Now();
  for (const char *sfx : {"_f", "_q"}) {
    std::string name = std::string(OUTFILE) + sfx;
    unlink(name.c_str());
  }
  if (chdir("/") != 0 || rmdir(tmp) != 0) {}
  f.ms = total / SWEEPS;
  f.read = t1 - t0, f.setup = t2 - t1, f.sweeps = t3 - t2, f.write = t4 - t3;
  f.threads = s.pool ? PoolActiveOf(s.pool) : s.threads;  // with THREADS 0, the count it chose
  f.model = ModelBytes(m);
  StopSampler(s);
}

// ---------------------------------------------------------------------------
// The reference kernel

// The least work of a sweep: every allele copy once, its K weights and their running total,
// one 15-bit draw, the pick into a row of origins, and the count of the copy by locus, cluster
// and allele.
static void KernelPass(RanState &ran, const int *Geno, const double *Q, const double *P, int *Z,
                       int *counts, double *w) {
  int K = MAXPOPS, A = MAXALLELES;
  memset(counts, 0, sizeof(int) * NUMLOCI * K * A);
  for (int ind = 0; ind < NUMINDS; ind++) {
    const double *q = Q + QPos(ind, 0);
    for (int line = 0; line < PLOIDY; line++) {
      const int *g = Geno + GenPos(ind, line, 0);
      int *z = Z;
      for (int loc = 0; loc < NUMLOCI; loc++) {
        int a = g[loc];
        if (a == MISSING) continue;
        const double *p = P + PPos(loc, 0, a);
        double total = 0.0;
        for (int k = 0; k < K; k++) {
          total += q[k] * p[k * A];
          w[k] = total;
        }
        double r = Rand15From(ran) * (1.0 / 32768) * total;
        int k = 0;
        for (int j = 0; j < K - 1; j++) k += w[j] < r;
        z[loc] = k;
        counts[(loc * K + k) * A + a]++;
      }
    }
  }
}

// The kernel on the same data, with Q and P drawn from flat Dirichlet priors.
static void RunKernel(Figures &f) {
  Model m = {};
  RanState ran = InitialSource();
  ReadCase(m);
  if (!AllocModel(m)) Short();
  CountAlleles(m);
  long long copies = (long long)PLOIDY * NUMINDS * NUMLOCI, nq = (long long)NUMINDS * MAXPOPS;
  // The kernel's genotypes are ints, as a run held them before the narrow cells.
  int *Geno = (int *)Need(copies, sizeof(int));
  for (long long i = 0; i < copies; i++) Geno[i] = CellAt(m, i / NUMLOCI, (int)(i % NUMLOCI));
  long long np = (long long)NUMLOCI * MAXPOPS * MAXALLELES;
  int *Z = (int *)Need(NUMLOCI, sizeof(int)), *counts = (int *)Need(np, sizeof(int));
  double *Q = (double *)Need(nq, sizeof(double)), *P = (double *)Need(np, sizeof(double));
  double *w = (double *)Need(MAXPOPS > MAXALLELES ? MAXPOPS : MAXALLELES, sizeof(double));
  for (int i = 0; i < MAXPOPS || i < MAXALLELES; i++) w[i] = 1.0;
  for (int ind = 0; ind < NUMINDS; ind++) RDirichlet(ran, w, MAXPOPS, Q + QPos(ind, 0));
  for (int loc = 0; loc < NUMLOCI; loc++)
    for (int k = 0; k < MAXPOPS; k++) RDirichlet(ran, w, m.LocusAlleles[loc], P + PPos(loc, k, 0));
  double total = 0.0;
  for (int pass = 0; pass < WARMUP + SWEEPS; pass++) {
    double t0 = Now();
    KernelPass(ran, Geno, Q, P, Z, counts, w);
    if (pass >= WARMUP) total += Now() - t0;
  }
  f.ms = total / SWEEPS;
  double n = NUMINDS, l = NUMLOCI;
  f.model = (n * PLOIDY * l) * sizeof(int) + nq * sizeof(double) + np * (sizeof(int) + sizeof(double));
}

// ---------------------------------------------------------------------------
// Child processes and the table

// Runs part in a child inside dir, the program's messages sent to /dev/null (to standard
// error with --verbose).
static Figures InChild(const char *dir, void (*part)(Figures &)) {
  int ok;
  Figures f = InChildOf<Figures>(dir, VERBOSE, [part](Figures &f) {
    f.base = StatusBytes("VmRSS");
    part(f);
    f.peak = StatusBytes("VmHWM");
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    f.cpu = u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
    f.inds = NUMINDS, f.loci = NUMLOCI, f.pops = MAXPOPS, f.alleles = MAXALLELES, f.ploidy = PLOIDY;
    f.ok = 1;
  }, ok);
  if (!ok) f.ok = 0;
  return f;
}

static double Copies(const Figures &f) { return (double)f.ploidy * f.inds * f.loci; }
static double NsCopy(const Figures &f) { return f.ms * 1e6 / Copies(f); }
static double NsCopyK(const Figures &f) { return NsCopy(f) / f.pops; }

static void Header() {
  printf("%-8s %5s %6s %3s %3s | %9s %8s %8s | %9s %8s %8s | %6s | %8s %8s %6s %8s\n", "case",
         "inds", "loci", "K", "A", "sweep ms", "ns/copy", "ns/c/K", "kernel ms", "ns/copy",
         "ns/c/K", "ratio", "model MB", "peak MB", "peak/m", "kpeak MB");
}

static void Line(const Case &c) {
  const Figures &r = c.run, &k = c.ref;
  if (!r.ok || !k.ok) {
    printf("%-8s failed (%s); --verbose shows the program's messages\n", c.name,
           r.ok ? "kernel" : "sweep");
    return;
  }
  printf(
      "%-8s %5d %6d %3d %3d | %9.2f %8.2f %8.3f | %9.2f %8.2f %8.3f | %6.2f | %8.1f %8.1f %6.2f "
      "%8.1f\n",
      c.name, r.inds, r.loci, r.pops, r.alleles, r.ms, NsCopy(r), NsCopyK(r), k.ms, NsCopy(k),
      NsCopyK(k), r.ms / k.ms, r.model / 1e6, r.peak / 1e6, r.peak / r.model, k.peak / 1e6);
}

static void SplitHeader() {
  printf("time per step, ms per sweep (share of the sweep):\n%-8s", "case");
  for (int s = 0; s < NSTEPS; s++) printf(" %16s", STEPNAME[s]);
  printf(" | %9s %9s\n", "sweep", "kernel");
}

static void Split(const Case &c) {
  if (!c.run.ok) return;
  printf("%-8s", c.name);
  for (int s = 0; s < NSTEPS; s++)
    printf(" %9.2f (%3.0f%%)", c.run.step[s], 100 * c.run.step[s] / c.run.ms);
  printf(" | %9.2f %9.2f\n", c.run.ms, c.ref.ms);
}

static const Case *Find(const Case *cs, int n, const char *name) {
  for (int i = 0; i < n; i++)
    if (strcmp(cs[i].name, name) == 0 && cs[i].run.ok && cs[i].ref.ok) return cs + i;
  return nullptr;
}

// One target of the summary: the figure, its limit and whether it is met.
static void Target(const char *what, int known, double v, double limit, int percent) {
  double m = percent ? 100 : 1;
  if (!known) printf("%s n/a", what);
  else
    printf("%s %.2f%s (<= %.2f%s %s)", what, v * m, percent ? "%" : "", limit * m,
           percent ? "%" : "", v <= limit ? "met" : "NOT met");
}

// The cases that show the growth of the cost: a and every c*.
static int Growth(const Case &c) {
  return c.run.ok && c.ref.ok && (strcmp(c.name, "a") == 0 || c.name[0] == 'c');
}

// max/min - 1 of ns per copy per cluster over the growth cases, of those with K clusters
// only when K > 0; of the kernel when ref. Negative with fewer than two cases.
static double Spread(const Case *cs, int n, int ref, int K) {
  double lo = 0, hi = 0;
  int m = 0;
  for (int i = 0; i < n; i++) {
    if (!Growth(cs[i]) || (K > 0 && cs[i].run.pops != K)) continue;
    double v = NsCopyK(ref ? cs[i].ref : cs[i].run);
    if (m == 0 || v < lo) lo = v;
    if (m == 0 || v > hi) hi = v;
    m++;
  }
  return m >= 2 ? hi / lo - 1 : -1;
}

// Least-squares line ns per copy = c0 + c1 K over the growth cases; 0 without two K values.
static int Fit(const Case *cs, int n, int ref, double *c0, double *c1) {
  double m = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int i = 0; i < n; i++) {
    if (!Growth(cs[i])) continue;
    double x = cs[i].run.pops, y = NsCopy(ref ? cs[i].ref : cs[i].run);
    m++, sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  double det = m * sxx - sx * sx;
  if (m < 2 || det <= 0) return 0;
  *c1 = (m * sxy - sx * sy) / det;
  *c0 = (sy - *c1 * sx) / m;
  return 1;
}

// The targets: ratios of a and b, the worst peak/model of the large cases, and the spread
// of ns per copy per cluster over the growth cases; then how that cost grows.
static void Summary(const Case *cs, int n) {
  const Case *a = Find(cs, n, "a"), *b = Find(cs, n, "b");
  double mem = 0, lin = Spread(cs, n, 0, 0);
  for (int i = 0; i < n; i++) {
    const Figures &r = cs[i].run;
    if (r.ok && cs[i].ref.ok && r.model >= MEM_CASE && r.peak / r.model > mem)
      mem = r.peak / r.model;
  }
  printf("targets: ");
  Target("a sweep/kernel", a != nullptr, a ? a->run.ms / a->ref.ms : 0, TARGET_A, 0);
  Target("; b sweep/kernel", b != nullptr, b ? b->run.ms / b->ref.ms : 0, TARGET_B, 0);
  Target("; peak/model (worst case of >= 64 MB)", mem > 0, mem, TARGET_MEM, 0);
  Target("; ns/copy/K spread over a,c* (max/min - 1)", lin >= 0, lin, TARGET_LIN, 1);
  printf("\n");
  double c0, c1, k0, k1;
  if (lin < 0 || !Fit(cs, n, 0, &c0, &c1) || !Fit(cs, n, 1, &k0, &k1)) return;
  printf(
      "growth over a,c*: ns/copy/K spread sweep %.1f%%, kernel %.1f%%; ns/copy = fixed + "
      "per cluster x K: sweep %.2f + %.2f K, kernel %.2f + %.2f K",
      100 * lin, 100 * Spread(cs, n, 1, 0), c0, c1, k0, k1);
  if (a && Spread(cs, n, 0, a->run.pops) >= 0)
    printf("; at K = %d only: sweep %.1f%%, kernel %.1f%%", a->run.pops,
           100 * Spread(cs, n, 0, a->run.pops), 100 * Spread(cs, n, 1, a->run.pops));
  printf("\n");
}

// One line per thread count: ms per sweep, speed-up over the first count, the run's phases.
static void ThreadsTable(const Case &c, const Figures *runs) {
  for (int i = 0; i < NTHREADS; i++) {
    const Figures &r = runs[i];
    if (!r.ok) {
      printf("%-8s %7d failed\n", c.name, THREADLIST[i]);
      continue;
    }
    double copies = Copies(r);
    printf("%-8s %7d %10.2f %8.2f | %9.0f %7.0f %9.0f %9.0f %9.0f %9.0f | %8.1f %6.2f | %7.2f %6.2f%s\n",
           c.name, r.threads, r.ms, runs[0].ok ? runs[0].ms / r.ms : 0.0, r.read,
           r.read > 0 ? r.filemb / (r.read / 1000) : 0.0, r.setup, r.sweeps, r.write,
           r.read + r.setup + r.sweeps + r.write, r.peak / 1e6, r.peak / copies, r.cpu,
           runs[0].ok && runs[0].cpu > 0 ? r.cpu / runs[0].cpu : 0.0, THREADLIST[i] == 0 ? "  (THREADS 0)" : "");
    if (SPLIT) {
      printf("%-8s %7s", "", "steps");
      for (int s = 0; s < NSTEPS; s++) printf(" %s %.2f", STEPNAME[s], r.step[s]);
      printf("\n");
    }
  }
}

static int Usage() {
  fprintf(stderr,
          "usage: bench_sweep [--sweeps N] [--warmup W] [--split] [--threads LIST] [--verbose] "
          "NAME=DIR ...\n");
  return 2;
}

int main(int argc, char **argv) {
  Case cs[64];
  int n = 0;
  for (int i = 1; i < argc; i++) {
    char *eq = strchr(argv[i], '=');
    if (strcmp(argv[i], "--split") == 0) SPLIT = 1;
    else if (strcmp(argv[i], "--verbose") == 0) VERBOSE = 1;
    else if (strcmp(argv[i], "--sweeps") == 0 && i + 1 < argc) SWEEPS = atoi(argv[++i]);
    else if (strcmp(argv[i], "--warmup") == 0 && i + 1 < argc) WARMUP = atoi(argv[++i]);
    else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      for (char *t = strtok(argv[++i], ","); t && NTHREADS < 16; t = strtok(nullptr, ","))
        THREADLIST[NTHREADS++] = atoi(t);
    }
    else if (eq && eq != argv[i] && n < 64) {
      *eq = '\0';
      cs[n++] = {argv[i], eq + 1, {}, {}};
    } else return Usage();
  }
  if (n == 0 || SWEEPS < 1 || WARMUP < 0) return Usage();
  printf(
      "bench_sweep: %d warm-up + %d timed sweeps per case; ms and ns per sweep, copies = PLOIDY x inds "
      "x loci\n",
      WARMUP, SWEEPS);
  if (!NTHREADS) {
    Header();
    for (int i = 0; i < n; i++) {
      cs[i].run = InChild(cs[i].dir, RunSweeps);
      cs[i].ref = InChild(cs[i].dir, RunKernel);
      Line(cs[i]);
    }
    printf("process start RSS %.1f MB (in every peak)\n", cs[0].run.base / 1e6);
    Summary(cs, n);
  }
  if (SPLIT && !NTHREADS) {
    SplitHeader();
    for (int i = 0; i < n; i++) Split(cs[i]);
  }
  if (NTHREADS) {
    printf("\nthreads (THREADS 0: the count the run chose): ms per sweep, speed-up over %d thread(s); phases of the run in "
           "ms: read (MB/s), set-up, %d + %d sweeps, write; peak memory, bytes per allele copy; CPU\n"
           "seconds of the whole run (user and system) and their ratio to the first count's\n",
           THREADLIST[0], WARMUP, SWEEPS);
    printf("%-8s %7s %10s %8s | %9s %7s %9s %9s %9s %9s | %8s %6s | %7s %6s\n", "case", "threads",
           "sweep ms", "speed-up", "read", "MB/s", "set-up", "sweeps", "write", "run", "peak MB",
           "B/copy", "CPU s", "CPU/1");
    for (int i = 0; i < n; i++) {
      Figures runs[16];
      for (int t = 0; t < NTHREADS; t++) {
        RUNTHREADS = THREADLIST[t];
        runs[t] = InChild(cs[i].dir, RunSweeps);
      }
      ThreadsTable(cs[i], runs);
    }
  }
  return 0;
}
