// Plots with cairo, each written as SVG, PNG and PDF: bar plots of the aligned Q per K,
// ln P(D) and delta K against K, ln-likelihood traces per K.
#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "summary.h"

// Cluster colours; clusters past the table get hues spaced by the golden angle.
void ColourOf(int c, double rgb[3]) {
  static const unsigned table[] = {0x1f77b4, 0xff7f0e, 0x2ca02c, 0xd62728, 0x9467bd, 0x8c564b,
                                   0xe377c2, 0x7f7f7f, 0xbcbd22, 0x17becf, 0xaec7e8, 0xffbb78,
                                   0x98df8a, 0xff9896, 0xc5b0d5, 0xc49c94};
  const int nt = sizeof table / sizeof table[0];
  if (c < nt) {
    for (int i = 0; i < 3; i++) rgb[i] = ((table[c] >> (16 - 8 * i)) & 0xff) / 255.0;
    return;
  }
  double h = std::fmod(c * 137.508, 360.0) / 60.0, x = 1 - std::fabs(std::fmod(h, 2.0) - 1);
  double v[6][3] = {{1, x, 0}, {x, 1, 0}, {0, 1, x}, {0, x, 1}, {x, 0, 1}, {1, 0, x}};
  for (int i = 0; i < 3; i++) rgb[i] = 0.15 + 0.7 * v[(int)h % 6][i];
}

static void Save(const std::string& base, int w, int h, const std::function<void(cairo_t*)>& draw) {
  auto paint = [&](cairo_surface_t* s) {
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 11);
    draw(cr);
    cairo_destroy(cr);
  };
  cairo_surface_t* s = cairo_svg_surface_create((base + ".svg").c_str(), w, h);
  paint(s);
  cairo_surface_destroy(s);
  s = cairo_pdf_surface_create((base + ".pdf").c_str(), w, h);
  paint(s);
  cairo_surface_destroy(s);
  s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  paint(s);
  cairo_surface_write_to_png(s, (base + ".png").c_str());
  cairo_surface_destroy(s);
}

// Text anchored at (x, y): ax = 0 left, 0.5 centre, 1 right; the baseline sits at y.
static void Text(cairo_t* cr, double x, double y, const std::string& s, double ax = 0, double angle = 0) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  cairo_save(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_move_to(cr, x, y);
  cairo_rotate(cr, angle);
  cairo_rel_move_to(cr, -ax * e.x_advance, 0);
  cairo_show_text(cr, s.c_str());
  cairo_restore(cr);
}

static std::string Num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", std::fabs(v) < 1e-12 ? 0.0 : v);
  return b;
}

// Grouped by population, then by main cluster, then by decreasing share of it.
std::vector<int> BarOrder(const Run& first, const KGroup& g) {
  int n = first.n, k = g.k;
  std::vector<int> order(n), main(n);
  for (int i = 0; i < n; i++) {
    order[i] = i;
    main[i] = (int)(std::max_element(g.q.begin() + i * k, g.q.begin() + (i + 1) * k) - (g.q.begin() + i * k));
  }
  auto pop = [&](int i) { return first.pop.empty() ? 0 : first.pop[i]; };
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    if (pop(a) != pop(b)) return pop(a) < pop(b);
    if (main[a] != main[b]) return main[a] < main[b];
    return g.q[a * k + main[a]] > g.q[b * k + main[b]];
  });
  return order;
}

static void BarPlot(const Run& first, const KGroup& g, const std::string& base) {
  int n = first.n, k = g.k;
  double bw = std::clamp(900.0 / n, 2.0, 24.0), left = 45, top = 28, ph = 200;
  int w = (int)(left + n * bw + 20), h = (int)(top + ph + 48);
  std::vector<int> order = BarOrder(first, g);
  Save(base, w, h, [&](cairo_t* cr) {
    Text(cr, left, 18, "K = " + std::to_string(k));
    for (int x = 0; x < n; x++) {
      double y = top + ph;
      for (int c = 0; c < k; c++) {
        double rgb[3], v = g.q[order[x] * k + c] * ph;
        ColourOf(c, rgb);
        cairo_set_source_rgb(cr, rgb[0], rgb[1], rgb[2]);
        cairo_rectangle(cr, left + x * bw, y - v, bw, v);
        cairo_fill(cr);
        y -= v;
      }
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, left, top, n * bw, ph);
    cairo_stroke(cr);
    for (double t : {0.0, 0.5, 1.0}) Text(cr, left - 6, top + ph * (1 - t) + 4, Num(t), 1);
    if (first.pop.empty()) return;
    for (int x = 0; x < n;) {  // a separator and a label for every population
      int e = x, p = first.pop[order[x]];
      while (e < n && first.pop[order[e]] == p) e++;
      if (x > 0) {
        cairo_move_to(cr, left + x * bw, top);
        cairo_line_to(cr, left + x * bw, top + ph);
        cairo_stroke(cr);
      }
      Text(cr, left + (x + e) * bw / 2, top + ph + 16, std::to_string(p), 0.5);
      x = e;
    }
    Text(cr, left + n * bw / 2, top + ph + 38, "population", 0.5);
  });
}

struct Series {
  std::vector<double> x, y, err;  // err empty: no error bars
  double rgb[3] = {0, 0, 0};
  bool points = true;
  std::string name;  // legend entry; empty: none
};

// A step of 1, 2 or 5 times a power of ten giving about five ticks over [lo, hi].
static double TickStep(double lo, double hi) {
  double raw = (hi - lo) / 5, p = std::pow(10.0, std::floor(std::log10(raw)));
  return raw / p < 1.5 ? p : raw / p < 3.5 ? 2 * p : raw / p < 7.5 ? 5 * p : 10 * p;
}

static void Chart(const std::string& base, int w, int h, const std::string& title, const std::string& xlab,
                  const std::string& ylab, const std::vector<Series>& ss, bool intx, double xlo = NA, double xhi = NA) {
  double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
  for (auto& s : ss)
    for (size_t i = 0; i < s.x.size(); i++) {
      if (std::isnan(s.y[i])) continue;
      double e = s.err.empty() || std::isnan(s.err[i]) ? 0 : s.err[i];
      x0 = std::min(x0, s.x[i]), x1 = std::max(x1, s.x[i]);
      y0 = std::min(y0, s.y[i] - e), y1 = std::max(y1, s.y[i] + e);
    }
  bool empty = !(x0 <= x1);
  if (empty) x0 = 0, x1 = 1, y0 = 0, y1 = 1;
  if (!std::isnan(xlo)) x0 = xlo, x1 = xhi;
  if (x1 - x0 < 1e-9) x0 -= 1, x1 += 1;
  if (y1 - y0 < 1e-9) y0 -= 1, y1 += 1;
  double pad = (y1 - y0) * 0.08, xpad = (x1 - x0) * 0.04;
  y0 -= pad, y1 += pad, x0 -= xpad, x1 += xpad;
  double left = 70, right = 20, top = 30, bottom = 45, pw = w - left - right, ph = h - top - bottom;
  auto X = [&](double v) { return left + (v - x0) / (x1 - x0) * pw; };
  auto Y = [&](double v) { return top + (y1 - v) / (y1 - y0) * ph; };
  Save(base, w, h, [&](cairo_t* cr) {
    Text(cr, left, 18, title);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, left, top, pw, ph);
    cairo_stroke(cr);
    double sx = intx ? std::max(1.0, std::ceil(TickStep(x0, x1))) : TickStep(x0, x1), sy = TickStep(y0, y1);
    for (double t = std::ceil(x0 / sx) * sx; t <= x1 + 1e-9; t += sx) Text(cr, X(t), top + ph + 15, Num(t), 0.5);
    for (double t = std::ceil(y0 / sy) * sy; t <= y1 + 1e-9; t += sy) Text(cr, left - 5, Y(t) + 4, Num(t), 1);
    Text(cr, left + pw / 2, h - 8, xlab, 0.5);
    Text(cr, 14, top + ph / 2, ylab, 0.5, -M_PI / 2);
    if (empty) Text(cr, left + pw / 2, top + ph / 2, "no values", 0.5);
    int legend = 0;
    for (auto& s : ss) {
      cairo_set_source_rgb(cr, s.rgb[0], s.rgb[1], s.rgb[2]);
      bool pen = false;  // the line breaks at missing values
      for (size_t i = 0; i < s.x.size(); i++) {
        if (std::isnan(s.y[i])) {
          pen = false;
          continue;
        }
        pen ? cairo_line_to(cr, X(s.x[i]), Y(s.y[i])) : cairo_move_to(cr, X(s.x[i]), Y(s.y[i]));
        pen = true;
      }
      cairo_stroke(cr);
      for (size_t i = 0; i < s.x.size(); i++) {
        if (std::isnan(s.y[i])) continue;
        if (s.points) {
          cairo_arc(cr, X(s.x[i]), Y(s.y[i]), 3.5, 0, 2 * M_PI);
          cairo_fill(cr);
        }
        if (!s.err.empty() && !std::isnan(s.err[i])) {
          for (double e : {-s.err[i], s.err[i]}) {
            cairo_move_to(cr, X(s.x[i]), Y(s.y[i]));
            cairo_line_to(cr, X(s.x[i]), Y(s.y[i] + e));
            cairo_rel_move_to(cr, -4, 0);
            cairo_rel_line_to(cr, 8, 0);
          }
          cairo_stroke(cr);
        }
      }
      if (s.name.empty()) continue;
      double ly = top + 12 + 14 * legend++;
      cairo_rectangle(cr, left + pw - 70, ly - 8, 10, 10);
      cairo_fill(cr);
      Text(cr, left + pw - 55, ly + 1, s.name);
    }
  });
}

bool HasTrace(const std::vector<Run>& runs, const KGroup& g) {
  for (int i : g.runs)
    if (!runs[i].trace.empty()) return true;
  return false;
}

void DrawPlots(const std::vector<Run>& runs, const std::vector<KGroup>& ks, const std::string& dir) {
  std::filesystem::create_directories(dir);
  Series lnp, dk;
  for (auto& g : ks) {
    BarPlot(runs[g.ref], g, dir + "/barplot_K" + std::to_string(g.k));
    lnp.x.push_back(g.k), lnp.y.push_back(g.mean), lnp.err.push_back(g.sd);
    dk.x.push_back(g.k), dk.y.push_back(g.deltak);
    if (!HasTrace(runs, g)) continue;
    std::vector<Series> ts;
    for (size_t j = 0; j < g.runs.size(); j++) {
      const Run& r = runs[g.runs[j]];
      Series s;
      s.x.assign(r.sweep.begin(), r.sweep.end());
      s.y = r.trace;
      s.points = false;
      s.name = "rep " + std::to_string(r.rep);
      ColourOf((int)j, s.rgb);
      ts.push_back(s);
    }
    Chart(dir + "/trace_K" + std::to_string(g.k), 640, 320, "ln likelihood, K = " + std::to_string(g.k),
          "sweep", "Ln Like", ts, false);
  }
  Chart(dir + "/lnpd", 480, 320, "ln P(D), mean \u00b1 SD over replicates", "K", "ln P(D)", {lnp}, true, ks.front().k,
        ks.back().k);
  Chart(dir + "/deltak", 480, 320, "delta K", "K", "delta K", {dk}, true, ks.front().k, ks.back().k);
  cairo_debug_reset_static_data();  // release the font caches, so leak checkers stay quiet
  FcFini();
}
