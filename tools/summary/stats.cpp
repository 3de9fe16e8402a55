// Statistics per K: ln P(D) mean and SD, Evanno's delta K, mean aligned Q.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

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

// Runs without an ln P(D) estimate, and runs left out as not converged, are left out of the
// mean and SD.
void LnPStats(const std::vector<Run>& runs, KGroup& g) {
  std::vector<double> l;
  for (int i : g.runs)
    if (!std::isnan(runs[i].lnpd) && !LeftOut(runs[i])) l.push_back(runs[i].lnpd);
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

// Mean of the aligned Q over the replicates of each mode; q is the reference's mode.
void MeanQ(const std::vector<Run>& runs, KGroup& g) {
  int n = runs[g.ref].n, k = g.k;
  for (auto& m : g.modes) {
    m.q.assign(n * k, 0.0);
    for (int i : m.runs) {
      std::vector<double> q = Permute(runs[i].q, n, k, runs[i].perm);
      for (int x = 0; x < n * k; x++) m.q[x] += q[x];
    }
    for (double& v : m.q) v /= m.runs.size();
  }
  g.q = g.modes[g.refmode].q;
  g.inmode = (int)g.modes[g.refmode].runs.size();
}

// Mean Q over the individuals of each population, in the order of the populations (one row
// for all individuals when the runs have no population column).
std::vector<double> PopMeans(const Inds& inds, const std::vector<double>& q, int k, std::vector<int>& pops,
                             std::vector<int>& sizes) {
  auto of = [&](int i) { return inds.pop.empty() ? 0 : inds.pop[i]; };
  std::set<int> seen;
  for (int i = 0; i < inds.n; i++) seen.insert(of(i));
  pops.assign(seen.begin(), seen.end());
  std::stable_sort(pops.begin(), pops.end(), [&](int a, int b) { return inds.Rank(a) < inds.Rank(b); });
  std::map<int, int> row;
  for (size_t r = 0; r < pops.size(); r++) row[pops[r]] = (int)r;
  std::vector<double> m(pops.size() * k, 0.0);
  sizes.assign(pops.size(), 0);
  for (int i = 0; i < inds.n; i++) {
    int r = row[of(i)];
    sizes[r]++;
    for (int c = 0; c < k; c++) m[r * k + c] += q[i * k + c];
  }
  for (size_t r = 0; r < pops.size(); r++)
    for (int c = 0; c < k; c++) m[r * k + c] /= sizes[r];
  return m;
}

// The mean Q of every cluster of every run, in the shown order: a cluster below EMPTY_SHARE
// holds (nearly) no individual, and the run is one of K - 1 clusters.
void EmptyClusters(std::vector<Run>& runs) {
  for (auto& r : runs) {
    r.empty.clear();
    r.smallest = NA;
    if (r.n == 0 || r.k < 2) continue;
    for (int c = 0; c < r.k; c++) {
      double s = 0;
      for (int i = 0; i < r.n; i++) s += r.q[i * r.k + r.perm[c]];
      s /= r.n;
      if (std::isnan(r.smallest) || s < r.smallest) r.smallest = s;
      if (s < EMPTY_SHARE) r.empty.push_back(c + 1);
    }
  }
}

// Index of the K with the largest value of a statistic; -1 when no K has one.
static int BestOf(const std::vector<KGroup>& ks, double KGroup::*stat) {
  int best = -1;
  for (size_t j = 0; j < ks.size(); j++)
    if (!std::isnan(ks[j].*stat) && (best < 0 || ks[j].*stat > ks[best].*stat)) best = (int)j;
  return best;
}

int BestDeltaK(const std::vector<KGroup>& ks) { return BestOf(ks, &KGroup::deltak); }

int BestMeanLnP(const std::vector<KGroup>& ks) { return BestOf(ks, &KGroup::mean); }
