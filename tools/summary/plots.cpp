// The plots: bar plots of the aligned Q per K and mode and of every K at once, ln P(D),
// delta K and the cross-entropy against K, ln-likelihood traces per K.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "summary.h"

// Okabe and Ito's eight colours without black, then colours each picked to lie as far as
// possible from the others, also as seen with each of the three common kinds of colour
// blindness; past twenty, hues spaced by the golden angle.
unsigned ColourOf(int c) {
  static const unsigned table[] = {0x0072b2, 0xe69f00, 0x009e73, 0xcc79a7, 0x56b4e9, 0xd55e00, 0xf0e442,
                                   0x8800ff, 0x773311, 0x554455, 0x99bb66, 0x4433aa, 0xbb55ff, 0x00eeaa,
                                   0xdd0044, 0x772277, 0x99ccdd, 0xff4477, 0x995588, 0xccdd77};
  const int nt = sizeof table / sizeof table[0];
  if (c < nt) return table[c];
  double h = std::fmod(c * 137.508, 360.0) / 60.0, x = 1 - std::fabs(std::fmod(h, 2.0) - 1);
  double v[6][3] = {{1, x, 0}, {x, 1, 0}, {0, 1, x}, {0, x, 1}, {x, 0, 1}, {1, 0, x}};
  unsigned rgb = 0;
  for (int i = 0; i < 3; i++) rgb = rgb << 8 | (unsigned)std::lround(255 * (0.15 + 0.7 * v[(int)h % 6][i]));
  return rgb;
}

static std::string Num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", std::fabs(v) < 1e-12 ? 0.0 : v);
  return b;
}

// Grouped by population, then by main cluster, then by decreasing share of it.
std::vector<int> BarOrder(const Inds& inds, const std::vector<double>& q, int k) {
  int n = inds.n;
  std::vector<int> order(n), main(n);
  for (int i = 0; i < n; i++) {
    order[i] = i;
    main[i] = (int)(std::max_element(q.begin() + i * k, q.begin() + (i + 1) * k) - (q.begin() + i * k));
  }
  auto pop = [&](int i) { return inds.pop.empty() ? 0 : inds.pop[i]; };
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    if (pop(a) != pop(b)) return pop(a) < pop(b);
    if (main[a] != main[b]) return main[a] < main[b];
    return q[a * k + main[a]] > q[b * k + main[b]];
  });
  return order;
}

// The layout shared by the bar plots: bar width, margins, the population label band.
struct BarLayout {
  double bw, left = 64, top = 28, labels = 0;
  bool upright = false;  // population names turned to run upwards
};

static BarLayout LayOutBars(const Inds& inds, const std::vector<int>& order) {
  BarLayout b;
  int n = inds.n;
  b.bw = std::clamp(900.0 / n, 2.0, 24.0);
  if (inds.pop.empty()) return b;
  double widest = 0;
  bool fits = true;
  for (int x = 0; x < n;) {
    int e = x, p = inds.pop[order[x]];
    while (e < n && inds.pop[order[e]] == p) e++;
    double w = TextWidth(inds.PopText(p), 10);
    widest = std::max(widest, w);
    fits = fits && w + 4 <= (e - x) * b.bw;
    x = e;
  }
  b.upright = !fits;
  b.labels = (fits ? 16 : widest + 10) + 20;  // the names, then the axis title
  return b;
}

// One panel of stacked bars at (left, top), height ph, with a separator between populations.
static void Bars(Canvas& cv, const Inds& inds, const std::vector<double>& q, int k, const std::vector<int>& order,
                 double left, double top, double bw, double ph) {
  int n = inds.n;
  for (int c = 0; c < k; c++) {  // one colour at a time keeps the SVG groups large
    for (int x = 0; x < n; x++) {
      double below = 0;
      for (int d = 0; d < c; d++) below += q[order[x] * k + d];
      double v = q[order[x] * k + c] * ph;
      if (v > 0) Box(cv, left + x * bw, top + ph - below * ph - v, bw, v, ColourOf(c));
    }
  }
  Frame(cv, left, top, n * bw, ph);
  if (inds.pop.empty()) return;
  for (int x = 1; x < n; x++)
    if (inds.pop[order[x]] != inds.pop[order[x - 1]]) Line(cv, {left + x * bw, top, left + x * bw, top + ph});
}

// The population names under the bars whose top edge is at y, then the axis title.
static void PopNames(Canvas& cv, const Inds& inds, const std::vector<int>& order, const BarLayout& b, double y) {
  int n = inds.n;
  if (inds.pop.empty()) return;
  for (int x = 0; x < n;) {
    int e = x, p = inds.pop[order[x]];
    while (e < n && inds.pop[order[e]] == p) e++;
    double mid = b.left + (x + e) * b.bw / 2;
    if (b.upright)
      Text(cv, mid + 3.5, y + 6, inds.PopText(p), 1, -90, 10);
    else
      Text(cv, mid, y + 14, inds.PopText(p), 0.5, 0, 10);
    x = e;
  }
  Text(cv, b.left + n * b.bw / 2, y + b.labels - 6, "population", 0.5);
}

// The cluster colours in columns of at most rows entries, from (x, top); returns the width.
static double Legend(Canvas& cv, int k, double x, double top, int rows) {
  double colw = TextWidth("cluster " + std::to_string(k)) + 24;
  for (int c = 0; c < k; c++) {
    double cx = x + (c / rows) * colw, cy = top + (c % rows) * 14;
    Box(cv, cx, cy, 10, 10, ColourOf(c));
    Text(cv, cx + 14, cy + 9, "cluster " + std::to_string(c + 1));
  }
  return ((k + rows - 1) / rows) * colw;
}

static Canvas BarPlot(const Inds& inds, const std::vector<double>& q, int k, const std::string& title) {
  std::vector<int> order = BarOrder(inds, q, k);
  BarLayout b = LayOutBars(inds, order);
  double ph = 200, right = b.left + inds.n * b.bw + 14;
  Canvas cv;
  Text(cv, b.left, 18, title);
  Bars(cv, inds, q, k, order, b.left, b.top, b.bw, ph);
  for (double t : {0.0, 0.5, 1.0}) Text(cv, b.left - 6, b.top + ph * (1 - t) + 4, Num(t), 1);
  Text(cv, 18, b.top + ph / 2, "ancestry proportion", 0.5, -90);
  PopNames(cv, inds, order, b, b.top + ph);
  double lw = Legend(cv, k, right, b.top, 14);
  cv.w = (int)std::ceil(right + lw + 6);
  cv.h = (int)std::ceil(b.top + ph + std::max(b.labels, 10.0) + 6);
  return cv;
}

// Every K in one figure: one panel per K, the individuals in the order of the largest K.
static Canvas AllBars(const std::vector<KGroup>& ks, const Inds& inds) {
  std::vector<int> order = BarOrder(inds, ks.back().q, ks.back().k);
  BarLayout b = LayOutBars(inds, order);
  double ph = 80, gap = 8, right = b.left + inds.n * b.bw + 14;
  Canvas cv;
  Text(cv, b.left, 18, "ancestry proportions, K = " + std::to_string(ks.front().k) + " to " + std::to_string(ks.back().k));
  double y = b.top;
  for (auto& g : ks) {
    Bars(cv, inds, g.q, g.k, order, b.left, y, b.bw, ph);
    Text(cv, b.left - 8, y + ph / 2 + 4, "K = " + std::to_string(g.k), 1);
    y += ph + gap;
  }
  y -= gap;
  PopNames(cv, inds, order, b, y);
  double lw = Legend(cv, ks.back().k, right, b.top, std::max(1, (int)((y - b.top) / 14)));
  cv.w = (int)std::ceil(right + lw + 6);
  cv.h = (int)std::ceil(y + std::max(b.labels, 10.0) + 6);
  return cv;
}

// A step of 1, 2 or 5 times a power of ten giving about five ticks over [lo, hi].
static double TickStep(double lo, double hi) {
  double raw = (hi - lo) / 5, p = std::pow(10.0, std::floor(std::log10(raw)));
  return raw / p < 1.5 ? p : raw / p < 3.5 ? 2 * p : raw / p < 7.5 ? 5 * p : 10 * p;
}

// A line chart; the legend of named series stands right of the plot area, and each mark is a
// dashed vertical line at its x with its text at the top.
Canvas Chart(int w, int h, const std::string& title, const std::string& xlab, const std::string& ylab,
             const std::vector<Series>& ss, bool intx, double xlo, double xhi,
             const std::vector<std::pair<double, std::string>>& marks) {
  double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY, legend = 0;
  for (auto& s : ss) {
    if (!s.name.empty()) legend = std::max(legend, TextWidth(s.name) + 30);
    for (size_t i = 0; i < s.x.size(); i++) {
      if (std::isnan(s.y[i])) continue;
      double e = s.err.empty() || std::isnan(s.err[i]) ? 0 : s.err[i];
      x0 = std::min(x0, s.x[i]), x1 = std::max(x1, s.x[i]);
      y0 = std::min(y0, s.y[i] - e), y1 = std::max(y1, s.y[i] + e);
    }
  }
  for (auto& m : marks) x0 = std::min(x0, m.first), x1 = std::max(x1, m.first);
  bool empty = !(y0 <= y1);
  if (empty) x0 = 0, x1 = 1, y0 = 0, y1 = 1;
  if (!std::isnan(xlo)) x0 = xlo, x1 = xhi;
  if (x1 - x0 < 1e-9) x0 -= 1, x1 += 1;
  if (y1 - y0 < 1e-9) y0 -= 1, y1 += 1;
  double pad = (y1 - y0) * 0.08, xpad = (x1 - x0) * 0.04;
  y0 -= pad, y1 += pad, x0 -= xpad, x1 += xpad;
  double left = 70, right = 20, top = 30, bottom = 45, pw = w - left - right, ph = h - top - bottom;
  auto X = [&](double v) { return left + (v - x0) / (x1 - x0) * pw; };
  auto Y = [&](double v) { return top + (y1 - v) / (y1 - y0) * ph; };
  Canvas cv;
  cv.w = (int)std::ceil(w + legend), cv.h = h;
  Text(cv, left, 18, title);
  Frame(cv, left, top, pw, ph);
  double sx = intx ? std::max(1.0, std::ceil(TickStep(x0, x1))) : TickStep(x0, x1), sy = TickStep(y0, y1);
  for (double t = std::ceil(x0 / sx) * sx; t <= x1 + 1e-9; t += sx) Text(cv, X(t), top + ph + 15, Num(t), 0.5);
  for (double t = std::ceil(y0 / sy) * sy; t <= y1 + 1e-9; t += sy) Text(cv, left - 5, Y(t) + 4, Num(t), 1);
  Text(cv, left + pw / 2, h - 8, xlab, 0.5);
  Text(cv, 14, top + ph / 2, ylab, 0.5, -90);
  if (empty) Text(cv, left + pw / 2, top + ph / 2, "no values", 0.5);
  for (auto& m : marks) {
    Line(cv, {X(m.first), top, X(m.first), top + ph}, 0x555555, 1, true);
    Text(cv, X(m.first) + 3, top + 11, m.second, 0, 0, 9);
  }
  int named = 0;
  for (auto& s : ss) {
    std::vector<double> pts;  // the line breaks at missing values
    for (size_t i = 0; i <= s.x.size(); i++) {
      if (i < s.x.size() && !std::isnan(s.y[i])) {
        pts.push_back(X(s.x[i])), pts.push_back(Y(s.y[i]));
        continue;
      }
      if (pts.size() >= 4) Line(cv, pts, s.rgb);
      pts.clear();
    }
    for (size_t i = 0; i < s.x.size(); i++) {
      if (std::isnan(s.y[i])) continue;
      if (s.points) Dot(cv, X(s.x[i]), Y(s.y[i]), 3.5, s.rgb);
      if (!s.err.empty() && !std::isnan(s.err[i]))
        for (double e : {-s.err[i], s.err[i]}) {
          double x = X(s.x[i]), y = Y(s.y[i] + e);
          Line(cv, {x, Y(s.y[i]), x, y}, s.rgb);
          Line(cv, {x - 4, y, x + 4, y}, s.rgb);
        }
    }
    if (s.name.empty()) continue;
    double ly = top + 4 + 14 * named++;
    Box(cv, w - right + 12, ly, 10, 10, s.rgb);
    Text(cv, w - right + 26, ly + 9, s.name);
  }
  return cv;
}

bool HasTrace(const std::vector<Run>& runs, const KGroup& g) {
  for (int i : g.runs)
    if (!runs[i].trace.empty()) return true;
  return false;
}

static std::string RunsOf(const Mode& m, const KGroup& g) {
  return std::to_string(m.runs.size()) + " of " + std::to_string(g.runs.size()) + (g.runs.size() == 1 ? " run" : " runs");
}

const Canvas* Plots::Find(const std::string& name) const {
  for (auto& p : list)
    if (p.first == name) return &p.second;
  return nullptr;
}

Plots DrawPlots(const std::vector<Run>& runs, const std::vector<KGroup>& ks, const Inds& inds) {
  Plots plots;
  Series lnp, dk;
  for (auto& g : ks) {
    std::string k = std::to_string(g.k);
    const Mode& ref = g.modes[g.refmode];
    plots.list.push_back({"barplot_K" + k, BarPlot(inds, g.q, g.k, "K = " + k + ", mode " +
                                                                       std::to_string(g.refmode + 1) + ": " + RunsOf(ref, g))});
    for (size_t m = 0; m < g.modes.size(); m++) {
      std::string name = "barplot_K" + k + "_mode" + std::to_string(m + 1);
      plots.list.push_back({name, BarPlot(inds, g.modes[m].q, g.k,
                                          "K = " + k + ", mode " + std::to_string(m + 1) + ": " + RunsOf(g.modes[m], g))});
    }
    lnp.x.push_back(g.k), lnp.y.push_back(g.mean), lnp.err.push_back(g.sd);
    dk.x.push_back(g.k), dk.y.push_back(g.deltak);
    if (HasTrace(runs, g)) plots.list.push_back({"trace_K" + k, TracePanels(runs, g)});
  }
  plots.list.push_back({"barplot_all", AllBars(ks, inds)});
  lnp.rgb = dk.rgb = ColourOf(0);
  plots.list.push_back({"lnpd", Chart(480, 320, "ln P(D), mean \u00b1 SD over replicates", "K", "ln P(D)", {lnp}, true,
                                      ks.front().k, ks.back().k)});
  plots.list.push_back({"deltak", Chart(480, 320, "delta K", "K", "delta K", {dk}, true, ks.front().k, ks.back().k)});
  if (AnyHeldOut(runs)) plots.list.push_back({"cross_entropy", CrossEntropyPlot(ks)});
  return plots;
}
