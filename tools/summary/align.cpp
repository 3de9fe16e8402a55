// Label alignment: within a K against a reference replicate, and across consecutive K.
#include <algorithm>
#include <cmath>
#include <limits>

#include "summary.h"

// Minimum-cost assignment of rows to distinct columns (Hungarian algorithm, rows <= cols).
// cost is rows x cols, row-major; the result gives the column of every row.
std::vector<int> Assign(const std::vector<double>& cost, int rows, int cols) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> u(rows + 1), v(cols + 1);
  std::vector<int> p(cols + 1), way(cols + 1);  // p[j]: row matched to column j (1-based, 0 = none)
  for (int i = 1; i <= rows; i++) {
    p[0] = i;
    int j0 = 0;
    std::vector<double> minv(cols + 1, inf);
    std::vector<bool> used(cols + 1, false);
    do {
      used[j0] = true;
      int i0 = p[j0], j1 = 0;
      double delta = inf;
      for (int j = 1; j <= cols; j++) {
        if (used[j]) continue;
        double cur = cost[(i0 - 1) * cols + j - 1] - u[i0] - v[j];
        if (cur < minv[j]) minv[j] = cur, way[j] = j0;
        if (minv[j] < delta) delta = minv[j], j1 = j;
      }
      for (int j = 0; j <= cols; j++) {
        if (used[j])
          u[p[j]] += delta, v[j] -= delta;
        else
          minv[j] -= delta;
      }
      j0 = j1;
    } while (p[j0] != 0);
    do {
      int j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0);
  }
  std::vector<int> col(rows);
  for (int j = 1; j <= cols; j++)
    if (p[j]) col[p[j] - 1] = j - 1;
  return col;
}

// For every column of a (n x ka), the column of b (n x kb, kb >= ka) it matches best, so that
// the summed squared difference of the matched columns is smallest.
std::vector<int> BestPerm(const std::vector<double>& a, int ka, const std::vector<double>& b, int kb, int n) {
  std::vector<double> cost(ka * kb, 0.0);
  for (int i = 0; i < n; i++)
    for (int x = 0; x < ka; x++)
      for (int y = 0; y < kb; y++) {
        double d = a[i * ka + x] - b[i * kb + y];
        cost[x * kb + y] += d * d;
      }
  return Assign(cost, ka, kb);
}

// Column c of the result is column perm[c] of q.
std::vector<double> Permute(const std::vector<double>& q, int n, int k, const std::vector<int>& perm) {
  std::vector<double> out(q.size());
  for (int i = 0; i < n; i++)
    for (int c = 0; c < k; c++) out[i * k + c] = q[i * k + perm[c]];
  return out;
}

// H' = 1 - ||a - b||_F / sqrt(2n): 1 for identical matrices, 0 for disjoint memberships.
double Similarity(const std::vector<double>& a, const std::vector<double>& b, int n, int k) {
  double s = 0;
  for (int i = 0; i < n * k; i++) s += (a[i] - b[i]) * (a[i] - b[i]);
  return 1.0 - std::sqrt(s) / std::sqrt(2.0 * n);
}

// The reference is the replicate with the highest ln P(D) (the first one when none has it)
// among those not left out as not converged (among all when every one is).
// Modes: taking the replicates from the highest ln P(D) down, each joins the first mode whose
// lead (its first member) is within the threshold of H', or leads a new mode; the mode with
// most runs comes first. Every replicate is relabelled to its lead, and each lead to the
// reference, so that a mode's members agree among themselves and colours agree across modes.
// h_ref and other_mode compare with the reference itself. hmean is the mean H' over all
// pairs, each pair under its own best permutation.
// Projections onto one panel share its clusters in its order: every permutation is then the
// identity, and the modes are formed without relabelling.
void AlignReplicates(std::vector<Run>& runs, KGroup& g, double threshold) {
  g.panel = runs[g.runs[0]].panel;
  for (int i : g.runs)
    if (runs[i].panel != g.panel) g.panel.clear();
  g.ref = g.runs[0];
  for (int i : g.runs)
    if (LeftOut(runs[g.ref]) && !LeftOut(runs[i])) g.ref = i;
  for (int i : g.runs)
    if (!std::isnan(runs[i].lnpd) && (std::isnan(runs[g.ref].lnpd) || runs[i].lnpd > runs[g.ref].lnpd) &&
        LeftOut(runs[i]) <= LeftOut(runs[g.ref]))
      g.ref = i;
  const Run& ref = runs[g.ref];
  int n = ref.n, k = g.k;
  std::vector<int> order = g.runs, same(k);
  for (int c = 0; c < k; c++) same[c] = c;
  auto BestPerm = [&](const std::vector<double>& a, int ka, const std::vector<double>& b, int kb, int n) {
    return g.panel.empty() ? ::BestPerm(a, ka, b, kb, n) : same;
  };
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    double x = runs[a].lnpd, y = runs[b].lnpd;
    return !std::isnan(x) && (std::isnan(y) || x > y);
  });
  g.modes.clear();
  for (int i : order) {
    Run& r = runs[i];
    r.ref = i == g.ref;
    r.href = Similarity(ref.q, Permute(r.q, n, k, BestPerm(ref.q, k, r.q, k, n)), n, k);
    r.other = !r.ref && r.href < threshold;
    size_t m = 0;
    std::vector<int> tolead;
    for (; m < g.modes.size(); m++) {
      const Run& lead = runs[g.modes[m].lead];
      tolead = BestPerm(lead.q, k, r.q, k, n);
      if (Similarity(lead.q, Permute(r.q, n, k, tolead), n, k) >= threshold) break;
    }
    if (m == g.modes.size()) {
      g.modes.push_back(Mode());
      g.modes[m].lead = i;
      r.perm = r.ref ? same : BestPerm(ref.q, k, r.q, k, n);
    } else {
      const std::vector<int>& lp = runs[g.modes[m].lead].perm;
      r.perm.resize(k);
      for (int c = 0; c < k; c++) r.perm[c] = tolead[lp[c]];
    }
    g.modes[m].runs.push_back(i);
  }
  std::stable_sort(g.modes.begin(), g.modes.end(),
                   [](const Mode& a, const Mode& b) { return a.runs.size() > b.runs.size(); });
  for (size_t m = 0; m < g.modes.size(); m++) {
    std::sort(g.modes[m].runs.begin(), g.modes[m].runs.end());
    for (int i : g.modes[m].runs) runs[i].mode = (int)m + 1;
    if (runs[g.ref].mode == (int)m + 1) g.refmode = (int)m;
  }
  double sum = 0;
  int pairs = 0;
  for (size_t a = 0; a < g.runs.size(); a++)
    for (size_t b = a + 1; b < g.runs.size(); b++) {
      const Run &x = runs[g.runs[a]], &y = runs[g.runs[b]];
      sum += Similarity(x.q, Permute(y.q, n, k, BestPerm(x.q, k, y.q, k, n)), n, k);
      pairs++;
    }
  g.hmean = pairs ? sum / pairs : NA;
}

// Relabels each K (its runs' permutations and mean Q of every mode) so that its first
// clusters match those of the next smaller K present; the clusters left over take the next
// colours. The match is between the means of the reference's modes.
void AlignAcrossK(std::vector<Run>& runs, std::vector<KGroup>& ks) {
  for (size_t j = 1; j < ks.size(); j++) {
    KGroup &lo = ks[j - 1], &hi = ks[j];
    int n = runs[hi.ref].n;
    std::vector<int> perm = BestPerm(lo.q, lo.k, hi.q, hi.k, n);
    std::vector<bool> used(hi.k, false);
    for (int c : perm) used[c] = true;
    for (int c = 0; c < hi.k; c++)
      if (!used[c]) perm.push_back(c);
    hi.q = Permute(hi.q, n, hi.k, perm);
    for (auto& m : hi.modes) m.q = Permute(m.q, n, hi.k, perm);
    for (int i : hi.runs) {
      std::vector<int> p(hi.k);
      for (int c = 0; c < hi.k; c++) p[c] = runs[i].perm[perm[c]];
      runs[i].perm = p;
    }
  }
}
