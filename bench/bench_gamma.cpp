// bench_gamma: how long a gamma draw takes at huge shapes, where rounding makes the GKM2
// acceptance test rare: uniform draws per gamma draw (two per proposal), the share of
// proposals accepted and nanoseconds per draw, over D draws at each shape.
// Run: bench_gamma [D, default 200] [shape...] (default 1e15 2e15 1e16 3e16 1e17 2e17).
// Beyond about 3e17 no proposal is accepted at all; such a shape does not end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quorvel.h"

static volatile double sink;

// Draws of the source between two states (the ring is stepped from a until it equals b).
static long Between(RanState a, const RanState &b) {
  long n = 0;
  while (memcmp(&a, &b, sizeof a) != 0) {
    Rand15From(a);
    n++;
  }
  return n;
}

int main(int argc, char **argv) {
  int draws = argc > 1 ? atoi(argv[1]) : 200;
  if (draws < 1) draws = 200;
  const char *defaults[] = {"1e15", "2e15", "1e16", "3e16", "1e17", "2e17"};
  int nshapes = argc > 2 ? argc - 2 : 6;
  printf("%-10s %10s %16s %12s %14s\n", "shape", "draws", "uniforms/draw", "accepted", "ns/draw");
  for (int i = 0; i < nshapes; i++) {
    double a = atof(argc > 2 ? argv[i + 2] : defaults[i]);
    SeedRandom(1);
    long uniforms = 0;
    double ns = 0.0, acc = 0.0;
    for (int d = 0; d < draws; d++) {
      RanState before = RAN;
      auto t0 = std::chrono::steady_clock::now();
      acc += RGamma(a, 1);
      ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
      uniforms += Between(before, RAN);
    }
    sink = acc;
    double per = (double)uniforms / draws;
    printf("%-10g %10d %16.1f %11.4f%% %14.0f\n", a, draws, per, 100.0 * 2.0 / per, ns / draws);
  }
  return 0;
}
