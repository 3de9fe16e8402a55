// The tempered chain's statistic and the stepping-stone estimate of ln p(X | K).
// A chain with Sampler::beta below 1 targets prior * p(Z | Q) * p(X | Z, P)^beta: the steps of
// the sweeps weigh the copies by p^beta and their counts by beta (quorvel.cpp, mixing.cpp).
// The ratio of two such targets at one state is exp((beta' - beta) ln p(X | Z, P)).
#include <cmath>
#include <vector>

#include "quorvel.h"

double CompleteLogLike(const Sampler &s, const Model &m) {
  std::vector<double> terms((size_t)NUMLOCI);
  auto locus = [&](long long loc) {
    int na = m.LocusAlleles[loc];
    double t = 0.0;
    for (int k = 0; k < MAXPOPS; k++) {
      const int *n = s.nloc + PPos(loc, k, 0);
      const double *p = m.P + PPos(loc, k, 0);
      for (int a = 0; a < na; a++)
        if (n[a]) t += n[a] * log(p[a]);
    }
    return t;
  };
  // The threads only form the loci's terms: the pool is no part of the chain's state.
  InRanges(const_cast<Sampler &>(s), NUMLOCI, [&](long long l0, long long l1, int) {
    for (long long loc = l0; loc < l1; loc++) terms[loc] = locus(loc);
  });
  double r = 0.0;
  for (int loc = 0; loc < NUMLOCI; loc++) r += terms[loc];
  return r;
}
