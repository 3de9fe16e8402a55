// Statistics per K: ln P(D) mean and SD, Evanno's delta K, mean aligned Q.
#include <cmath>

#include "summary.h"

double Mean(const std::vector<double>& x) {
  if (x.empty()) return NA;
  double s = 0;
  for (double v : x) s += v;
  return s / x.size();
}

// Sample standard deviation (divisor n - 1); NA below two values.
double SD(const std::vector<double>& x) {
  if (x.size() < 2) return NA;
  double m = Mean(x), s = 0;
  for (double v : x) s += (v - m) * (v - m);
  return std::sqrt(s / (x.size() - 1));
}

// Runs without an ln P(D) estimate are left out of the mean and SD.
void LnPStats(const std::vector<Run>& runs, KGroup& g) {
  std::vector<double> l;
  for (int i : g.runs)
    if (!std::isnan(runs[i].lnpd)) l.push_back(runs[i].lnpd);
  g.mean = Mean(l);
  g.sd = SD(l);
}

// L'(K) = L(K) - L(K-1), L''(K) = L(K+1) - 2 L(K) + L(K-1) on the means, and
// delta K = |L''(K)| / SD(K); NA at the ends of the range, next to a missing K, or where SD is 0.
void DeltaK(std::vector<KGroup>& ks) {
  for (size_t j = 0; j < ks.size(); j++) {
    KGroup& g = ks[j];
    g.lprime = g.l2 = g.deltak = NA;
    bool prev = j > 0 && ks[j - 1].k == g.k - 1;
    bool next = j + 1 < ks.size() && ks[j + 1].k == g.k + 1;
    if (prev) g.lprime = g.mean - ks[j - 1].mean;
    if (prev && next) g.l2 = std::fabs(ks[j + 1].mean - 2 * g.mean + ks[j - 1].mean);
    if (!std::isnan(g.l2) && g.sd > 0) g.deltak = g.l2 / g.sd;
  }
}

// Mean of the aligned Q over the replicates in the reference's mode.
void MeanQ(const std::vector<Run>& runs, KGroup& g) {
  int n = runs[g.ref].n, k = g.k;
  g.q.assign(n * k, 0.0);
  g.inmode = 0;
  for (int i : g.runs) {
    const Run& r = runs[i];
    if (r.other) continue;
    std::vector<double> q = Permute(r.q, n, k, r.perm);
    for (int x = 0; x < n * k; x++) g.q[x] += q[x];
    g.inmode++;
  }
  for (double& v : g.q) v /= g.inmode;
}
