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

// colours.tsv: the colour of every cluster of the plots, "#rrggbb", for clusters 1 to k, so
// that other plots of the aligned tables (the R and Python packages') use the same.
void WriteColours(int k, const std::string& file) {
  std::string t = "cluster\tcolour\n";
  for (int c = 0; c < k; c++) {
    char b[16];
    std::snprintf(b, sizeof b, "#%06x", ColourOf(c));
    t += std::to_string(c + 1) + "\t" + b + "\n";
  }
  SaveFile(file, t);
}

static std::string Num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", std::fabs(v) < 1e-12 ? 0.0 : v);
  return b;
}

// Grouped by population in the order of the populations, then by main cluster, then by
// decreasing share of it.
std::vector<int> BarOrder(const Inds& inds, const std::vector<double>& q, int k) {
  int n = inds.n;
  std::vector<int> order(n), main(n);
  for (int i = 0; i < n; i++) {
    order[i] = i;
    main[i] = (int)(std::max_element(q.begin() + i * k, q.begin() + (i + 1) * k) - (q.begin() + i * k));
  }
  auto rank = [&](int i) { return inds.pop.empty() ? 0 : inds.Rank(inds.pop[i]); };
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    if (main[a] != main[b]) return main[a] < main[b];
    return q[a * k + main[a]] > q[b * k + main[b]];
  });
  return order;
}

static const double NAMESIZE = 10;  // font size of the names under the bars
static const double MAXNAME = 120;  // longest upright name; longer ones are shortened

// s cut (at a character boundary) and ended with an ellipsis so that it is at most w wide.
static std::string Shorten(const std::string& s, double w) {
  if (TextWidth(s, NAMESIZE) <= w) return s;
  std::string t = s;
  while (!t.empty() && TextWidth(t + "\u2026", NAMESIZE) > w) {
    t.pop_back();
    while (!t.empty() && ((unsigned char)t.back() & 0xc0) == 0x80) t.pop_back();
  }
  return t + "\u2026";
}

// A name centred under the span [mid - span/2, mid + span/2] whose band starts at y0:
// written across when it fits, else upright (shortened when longer than MAXNAME).
static BarLabel Place(const std::string& name, double mid, double span, double y0) {
  double asc, desc;
  TextExtent(NAMESIZE, asc, desc);
  BarLabel l;
  double w = TextWidth(name, NAMESIZE);
  l.text = name;
  if (w + 4 <= span) {
    l.x = mid, l.y = y0 + 4 + asc;
    l.box[0] = mid - w / 2, l.box[1] = y0 + 4, l.box[2] = mid + w / 2, l.box[3] = y0 + 4 + asc + desc;
    return l;
  }
  l.upright = true;
  l.text = Shorten(name, MAXNAME);
  if (l.text != name) l.title = name;
  w = TextWidth(l.text, NAMESIZE);
  l.x = mid + (asc - desc) / 2, l.y = y0 + 4;  // the glyphs' middle on mid
  l.box[0] = l.x - asc, l.box[1] = y0 + 4, l.box[2] = l.x + desc, l.box[3] = y0 + 4 + w;
  return l;
}

// The bar widths and the names under the bars: every bar of a population is as wide as the
// others, and a population at least as wide as an upright name, so that neighbouring names
// never meet; the group names stand in a band of their own below the population names.
BarLayout LayOutBars(const Inds& inds, const std::vector<int>& order) {
  BarLayout b;
  int n = inds.n;
  double bw = std::clamp(900.0 / n, 2.0, 24.0), asc, desc;
  TextExtent(NAMESIZE, asc, desc);
  double minspan = inds.pop.empty() ? 0 : asc + desc + 3;
  b.x.resize(n), b.w.resize(n);
  std::vector<std::pair<int, int>> spans;  // first and end place of every population
  for (int x = 0; x < n;) {
    int e = x;
    while (e < n && (inds.pop.empty() || inds.pop[order[e]] == inds.pop[order[x]])) e++;
    spans.push_back({x, e});
    double w = std::max((e - x) * bw, minspan) / (e - x);
    for (int j = x; j < e; j++) b.x[j] = b.width, b.w[j] = w, b.width += w;
    x = e;
  }
  if (inds.pop.empty()) return b;
  double end = 0;
  for (size_t s = 0; s < spans.size(); s++) {
    auto [x, e] = spans[s];
    double lo = b.x[x], hi = b.x[e - 1] + b.w[e - 1];
    if (s > 0) b.popcuts.push_back(lo);
    b.pops.push_back(Place(inds.PopText(inds.pop[order[x]]), (lo + hi) / 2, hi - lo, 0));
    end = std::max(end, b.pops.back().box[3]);
  }
  b.band = end + 4;
  if (!inds.group.empty()) {
    double gend = b.band;
    for (int x = 0; x < n;) {
      std::string g = inds.GroupOf(inds.pop[order[x]]);
      int e = x;
      while (e < n && inds.GroupOf(inds.pop[order[e]]) == g) e++;
      double lo = b.x[x], hi = b.x[e - 1] + b.w[e - 1];
      if (x > 0) b.groupcuts.push_back(lo);
      if (!g.empty()) {
        b.groups.push_back(Place(g, (lo + hi) / 2, hi - lo, b.band));
        gend = std::max(gend, b.groups.back().box[3]);
      }
      x = e;
    }
    b.groupband = gend + 4 - b.band;
  }
  b.band += b.groupband + 20;  // the names, then the axis title
  return b;
}

// One panel of stacked bars at (left, top), height ph, with a line between populations and
// a stronger one between groups.
static void Bars(Canvas& cv, const Inds& inds, const std::vector<double>& q, int k, const std::vector<int>& order,
                 const BarLayout& b, double top, double ph) {
  int n = inds.n;
  for (int c = 0; c < k; c++) {  // one colour at a time keeps the SVG groups large
    for (int x = 0; x < n; x++) {
      double below = 0;
      for (int d = 0; d < c; d++) below += q[order[x] * k + d];
      double v = q[order[x] * k + c] * ph;
      if (v > 0) Box(cv, b.left + b.x[x], top + ph - below * ph - v, b.w[x], v, ColourOf(c));
    }
  }
  Frame(cv, b.left, top, b.width, ph);
  for (double x : b.popcuts) Line(cv, {b.left + x, top, b.left + x, top + ph});
  for (double x : b.groupcuts) Line(cv, {b.left + x, top, b.left + x, top + ph}, 0, 2);
}

// The population names under the bars whose bottom edge is at y, the group names under
// them with the lines between groups drawn down to them, then the axis title.
static void PopNames(Canvas& cv, const Inds& inds, const BarLayout& b, double y) {
  if (inds.pop.empty()) return;
  for (auto* labels : {&b.pops, &b.groups})
    for (auto& l : *labels)
      Text(cv, b.left + l.x, y + l.y, l.text, l.upright ? 1 : 0.5, l.upright ? -90 : 0, NAMESIZE, l.title);
  double bottom = y + b.band - 20;
  for (double x : b.groupcuts) Line(cv, {b.left + x, y, b.left + x, bottom}, 0x555555, 1);
  Text(cv, b.left + b.width / 2, y + b.band - 6, inds.group.empty() ? "population" : "population, group", 0.5);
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
  double ph = 200, right = b.left + b.width + 14;
  Canvas cv;
  Text(cv, b.left, 18, title);
  Bars(cv, inds, q, k, order, b, b.top, ph);
  for (double t : {0.0, 0.5, 1.0}) Text(cv, b.left - 6, b.top + ph * (1 - t) + 4, Num(t), 1);
  Text(cv, 18, b.top + ph / 2, "ancestry proportion", 0.5, -90);
  PopNames(cv, inds, b, b.top + ph);
  double lw = Legend(cv, k, right, b.top, 14);
  cv.w = (int)std::ceil(right + lw + 6);
  cv.h = (int)std::ceil(b.top + ph + std::max(b.band, 10.0) + 6);
  return cv;
}

// "K = 5", or "K = 1 to 4" for several K.
std::string KRange(const std::vector<KGroup>& ks) {
  std::string s = "K = " + std::to_string(ks.front().k);
  return ks.size() == 1 ? s : s + " to " + std::to_string(ks.back().k);
}

// Every K in one figure: one panel per K, the individuals in the order of the largest K.
static Canvas AllBars(const std::vector<KGroup>& ks, const Inds& inds) {
  std::vector<int> order = BarOrder(inds, ks.back().q, ks.back().k);
  BarLayout b = LayOutBars(inds, order);
  double ph = 80, gap = 8, right = b.left + b.width + 14;
  Canvas cv;
  Text(cv, b.left, 18, "ancestry proportions, " + KRange(ks));
  double y = b.top;
  for (auto& g : ks) {
    Bars(cv, inds, g.q, g.k, order, b, y, ph);
    Text(cv, b.left - 8, y + ph / 2 + 4, "K = " + std::to_string(g.k), 1);
    y += ph + gap;
  }
  y -= gap;
  PopNames(cv, inds, b, y);
  double lw = Legend(cv, ks.back().k, right, b.top, std::max(1, (int)((y - b.top) / 14)));
  cv.w = (int)std::ceil(right + lw + 6);
  cv.h = (int)std::ceil(y + std::max(b.band, 10.0) + 6);
  return cv;
}

// A step of 1, 2 or 5 times a power of ten giving about five ticks over [lo, hi].
static double TickStep(double lo, double hi) {
  double raw = (hi - lo) / 5, p = std::pow(10.0, std::floor(std::log10(raw)));
  return raw / p < 1.5 ? p : raw / p < 3.5 ? 2 * p : raw / p < 7.5 ? 5 * p : 10 * p;
}

// A tick's text with the decimals its step needs, in plain digits (-2678000, not -2.678e+06).
static std::string TickText(double v, double step) {
  int d = std::max(0, (int)std::ceil(-std::log10(step) - 1e-9));
  char b[48];
  std::snprintf(b, sizeof b, "%.*f", d, std::fabs(v) < step * 1e-6 ? 0.0 : v);
  return b;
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
  double sx = intx ? std::max(1.0, std::ceil(TickStep(x0, x1))) : TickStep(x0, x1), sy = TickStep(y0, y1);
  std::vector<std::pair<double, std::string>> yticks;
  double widest = 0, asc, desc;
  for (double t = std::ceil(y0 / sy) * sy; t <= y1 + 1e-9; t += sy) {
    yticks.push_back({t, TickText(t, sy)});
    widest = std::max(widest, TextWidth(yticks.back().second));
  }
  // The y-axis title upright at the left edge, then a gap, then the widest tick label.
  TextExtent(11, asc, desc);
  double titlex = 6 + asc, left = std::max(50.0, titlex + desc + 8 + widest + 5);
  double right = 20, top = 30, bottom = 45, pw = w - left - right, ph = h - top - bottom;
  auto X = [&](double v) { return left + (v - x0) / (x1 - x0) * pw; };
  auto Y = [&](double v) { return top + (y1 - v) / (y1 - y0) * ph; };
  Canvas cv;
  cv.w = (int)std::ceil(w + legend), cv.h = h;
  Text(cv, left, 18, title);
  Frame(cv, left, top, pw, ph);
  for (double t = std::ceil(x0 / sx) * sx; t <= x1 + 1e-9; t += sx) Text(cv, X(t), top + ph + 15, TickText(t, sx), 0.5);
  for (auto& [t, text] : yticks) Text(cv, left - 5, Y(t) + 4, text, 1);
  Text(cv, left + pw / 2, h - 8, xlab, 0.5);
  Text(cv, titlex, top + ph / 2, ylab, 0.5, -90);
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
  if (BestDeltaK(ks) >= 0)  // no plot of nothing: delta K needs three consecutive K
    plots.list.push_back({"deltak", Chart(480, 320, "delta K", "K", "delta K", {dk}, true, ks.front().k, ks.back().k)});
  if (AnyHeldOut(runs)) plots.list.push_back({"cross_entropy", CrossEntropyPlot(ks)});
  if (AnyMarginal(runs)) plots.list.push_back({"lnml", MarginalPlot(ks)});
  return plots;
}
