// The cost of the EM start: milliseconds per plain EM step and per sweep of the same case, on
// each thread count, and what one iteration of the climb (three steps) costs in sweeps.
// Run: bench_em [--steps N] [--sweeps N] [--threads LIST] NAME=DIR ...
// Each DIR holds a case as quorvel-sim writes it; every thread count runs in a child of its
// own, the program's messages sent to /dev/null.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "child.h"
#include "quorvel.h"

static int STEPS = 10, SWEEPS = 10;

static double Now() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double, std::milli>(since).count();
}

struct Times {
  double step, sweep;
  int threads;
};

// The case in the current directory on n threads: the run's own set-up, then STEPS plain EM
// steps from the EM's random start and SWEEPS sweeps, each timed after one untimed.
static Times Measure(int n) {
  Model m = {};
  Chain c = {};
  Sampler s = {};
  s.ran = InitialSource();
  GetParams();
  THREADS = n;
  STARTEM = 0;
  LoadData(m);
  StartRun(m, c, s);
  EMPoint a, b;
  EMStartPoint(s, m, a);
  b = a;
  EMStep(s, m, a, b);
  double t0 = Now();
  for (int i = 0; i < STEPS; i++) {
    EMStep(s, m, a, b);
    std::swap(a, b);
  }
  double t1 = Now();
  BURNIN = 0;
  NUMREPS = SWEEPS + 1;
  Sweep(m, c, s, 0);
  double t2 = Now();
  for (int rep = 1; rep <= SWEEPS; rep++) Sweep(m, c, s, rep);
  double t3 = Now();
  Times t = {(t1 - t0) / STEPS, (t3 - t2) / SWEEPS, s.threads};
  StopSampler(s);
  return t;
}

int main(int argc, char **argv) {
  std::vector<int> threads;
  std::vector<const char *> names, dirs;
  for (int i = 1; i < argc; i++) {
    const char *eq = strchr(argv[i], '=');
    if (strcmp(argv[i], "--steps") == 0 && i + 1 < argc) STEPS = atoi(argv[++i]);
    else if (strcmp(argv[i], "--sweeps") == 0 && i + 1 < argc) SWEEPS = atoi(argv[++i]);
    else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
      for (char *t = strtok(argv[++i], ","); t; t = strtok(nullptr, ","))
        threads.push_back(atoi(t));
    else if (eq && eq != argv[i]) {
      names.push_back(strndup(argv[i], eq - argv[i]));
      dirs.push_back(eq + 1);
    } else {
      fprintf(stderr, "usage: bench_em [--steps N] [--sweeps N] [--threads LIST] NAME=DIR ...\n");
      return 2;
    }
  }
  if (threads.empty()) threads.push_back(1);
  if (STEPS < 1 || SWEEPS < 1 || names.empty()) return 2;
  printf("%-10s %7s %12s %12s %16s %12s\n", "case", "threads", "ms / step", "ms / sweep",
         "step / sweep", "speed-up");
  int failed = 0;
  for (size_t c = 0; c < names.size(); c++) {
    double first = 0.0;
    for (int n : threads) {
      int ok;
      Times t = InChildOf<Times>(dirs[c], 0, [n](Times &t) { t = Measure(n); }, ok);
      if (!ok) {
        printf("%-10s %7d failed\n", names[c], n);
        failed = 1;
        continue;
      }
      if (first == 0.0) first = t.step;
      printf("%-10s %7d %12.1f %12.1f %16.2f %12.2f\n", names[c], t.threads, t.step, t.sweep,
             t.step / t.sweep, first / t.step);
    }
  }
  return failed;
}
