// bench_ran: nanoseconds per 15-bit draw, per RGamma draw (shapes 0.5, 1, 3, 50) and per
// snorm. Run: bench_ran [millions of calls per figure, default 20].
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "quorvel.h"

// A volatile store counts as a visible effect, so the summed results, and the calls behind them,
// can't be optimized away.
static volatile double sink;
static RanState S;

template <class F>
static void Time(const char *name, long n, F f) {
  // Reseeding S here starts each figure from the same state, whatever ran before it.
  SeedRandom(S, 1);
  double acc = 0.0;
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < n; i++) acc += f();
  auto t1 = std::chrono::steady_clock::now();
  sink = acc;
  double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
  printf("%-16s %8.2f ns/call\n", name, ns);
}

int main(int argc, char **argv) {
  long n = (argc > 1 ? atol(argv[1]) : 20) * 1000000L;
  // atol gives 0 for text that isn't a number, so that and negative counts fall back to 20
  // million.
  if (n <= 0) n = 20000000L;
  printf("bench_ran: %ld calls per figure\n", n);
  Time("Rand15", n, [] { return (double)Rand15From(S); });
  Time("rnd", n, [] { return rnd(S); });
  Time("RGamma(0.5)", n, [] { return RGamma(S, 0.5, 1); });
  Time("RGamma(1)", n, [] { return RGamma(S, 1.0, 1); });
  Time("RGamma(3)", n, [] { return RGamma(S, 3.0, 1); });
  Time("RGamma(50)", n, [] { return RGamma(S, 50.0, 1); });
  Time("snorm", n, [] { return snorm(S); });
  // Runs a thousandth of the calls, 20000 by default; Time divides by the count it is passed, so
  // the figure is still per call.
  Time("JumpOf(2^30)", n / 1000, [] { return (double)JumpOf(1u << 30).c[0]; });
  return 0;
}
