// Did the runs converge? The per-sweep trace of every run, the R-hat across the replicates of
// a K and of its modes, the trace plots and the section of the report (the judgement of each
// run is verdict.cpp's).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "summary.h"

namespace fs = std::filesystem;

// The fields of a line of a tab-separated file (a carriage return at its end left out).
std::vector<std::string> TabFields(const std::string& line) {
  std::vector<std::string> f;
  std::string s = line;
  if (!s.empty() && s.back() == '\r') s.pop_back();
  size_t p = 0;
  for (size_t e; (e = s.find('\t', p)) != std::string::npos; p = e + 1) f.push_back(s.substr(p, e - p));
  f.push_back(s.substr(p));
  return f;
}

// A number written in full that is finite.
bool FiniteNumber(const std::string& s, double& x) {
  char* end = nullptr;
  x = std::strtod(s.c_str(), &end);
  return !s.empty() && *end == '\0' && std::isfinite(x);
}

// An alpha column: "alpha", or "alpha" and a number when the run has one alpha per cluster;
// in a projection joined from chunks, each ends in "_chunk" and the chunk's number.
static bool AlphaColumn(const std::string& name) {
  size_t end = name.rfind("_chunk");
  if (end != std::string::npos &&
      (end + 6 == name.size() || name.find_first_not_of("0123456789", end + 6) != std::string::npos))
    return false;
  std::string head = name.substr(0, end);
  return head.rfind("alpha", 0) == 0 && head.find_first_not_of("0123456789", 5) == std::string::npos;
}

// An F column of the drift model ("F1", "F2", ...) or the correlation model's r ("r", "r1", ...).
static bool OtherColumn(const std::string& name) {
  size_t from = name.rfind("F", 0) == 0 ? 1 : name.rfind("r", 0) == 0 ? 1 : 0;
  if (from == 0 || name.find_first_not_of("0123456789", from) != std::string::npos) return false;
  return name[0] == 'r' || name.size() > 1;
}

// Most points of one run drawn in a trace plot: every s-th sweep beyond that.
static const size_t PLOTTED = 1500;

// Reads OUTFILE_trace.tsv: a header, then one row per sweep (burn-in first), the columns found
// by name (sweep, phase, lnlike, alpha, F1 ... FK, r; others are not read). A file that cannot be read, or that belongs to another run than the results file
// (other sweep counts, another mean ln likelihood), is not used: the run is then not checked.
void ReadTraceFile(const std::string& file, Run& r) {
  RunCheck& c = r.check;
  c = RunCheck();
  c.reason = "no trace file (quorvel writes one with TRACE 1)";
  if (!fs::exists(file)) return;
  c.file = file;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  auto refuse = [&](const std::string& why) {
    c.ll.clear(), c.alpha.clear(), c.alpha_name.clear(), c.other.clear(), c.other_name.clear();
    c.reason = "trace file not used: " + why;
    Warn(r.path + ": " + c.reason);
  };
  if (!std::getline(in, line)) return refuse("it is empty");
  std::vector<std::string> head = TabFields(line);
  int sweep = -1, phase = -1, ll = -1;
  std::vector<int> alphas, others;
  for (int j = 0; j < (int)head.size(); j++) {
    if (head[j] == "sweep") sweep = j;
    if (head[j] == "phase") phase = j;
    if (head[j] == "lnlike") ll = j;
    if (AlphaColumn(head[j])) alphas.push_back(j);
    if (OtherColumn(head[j])) others.push_back(j);
  }
  if (sweep < 0 || phase < 0 || ll < 0) return refuse("its header lacks sweep, phase or lnlike");
  c.alpha.assign(alphas.size(), {});
  c.other.assign(others.size(), {});
  std::vector<bool> dead(alphas.size(), false), gone(others.size(), false);
  std::vector<double> all;  // ln likelihood of every sweep, for the plot
  int burnin = 0;
  for (int row = 1; std::getline(in, line); row++) {
    std::vector<std::string> f = TabFields(line);
    std::string at = "line " + std::to_string(row + 1) + ": ";
    if (f.size() != head.size())
      return refuse(at + std::to_string(f.size()) + " fields, not " + std::to_string(head.size()));
    double x;
    if (!FiniteNumber(f[sweep], x) || x != row) return refuse(at + "sweep " + f[sweep] + ", not " + std::to_string(row));
    bool collect = f[phase] == "collect";
    if (!collect && f[phase] != "burnin") return refuse(at + "phase " + f[phase]);
    if (!collect && !c.ll.empty()) return refuse(at + "a burn-in sweep after collected ones");
    if (!FiniteNumber(f[ll], x)) return refuse(at + "lnlike " + f[ll]);
    all.push_back(x);
    if (!collect) {
      burnin++;
      continue;
    }
    c.ll.push_back(x);
    for (size_t a = 0; a < alphas.size(); a++) {  // an alpha that is not a number (NA) drops its column
      if (!FiniteNumber(f[alphas[a]], x)) dead[a] = true;
      if (!dead[a]) c.alpha[a].push_back(x);
    }
    for (size_t a = 0; a < others.size(); a++) {  // so does an F or r
      if (!FiniteNumber(f[others[a]], x)) gone[a] = true;
      if (!gone[a]) c.other[a].push_back(x);
    }
  }
  std::string reps = Param(r, "NUMREPS");
  if (r.burnin >= 0 && burnin != r.burnin)
    return refuse(std::to_string(burnin) + " burn-in sweeps, not the run's " + std::to_string(r.burnin));
  if (!reps.empty() && std::to_string(c.ll.size()) != reps)
    return refuse(std::to_string(c.ll.size()) + " collected sweeps, not the run's " + reps);
  if (c.ll.empty()) return refuse("no collected sweep");
  double sum = 0;
  for (double v : c.ll) sum += v;
  double mean = sum / c.ll.size();  // the results file prints it with one decimal
  if (!std::isfinite(mean)) return refuse("the sum of its lnlike column overflows");
  if (!std::isnan(r.meanll) && !(std::fabs(mean - r.meanll) <= 0.05 + 1e-9 * std::fabs(mean))) {
    char b[96];
    std::snprintf(b, sizeof b, "its mean ln likelihood %.1f is not the run's %.1f", mean, r.meanll);
    return refuse(b);
  }
  for (size_t a = 0; a < alphas.size(); a++)
    if (!dead[a]) c.alpha_name.push_back(head[alphas[a]]);
  for (size_t a = alphas.size(); a-- > 0;)
    if (dead[a]) c.alpha.erase(c.alpha.begin() + a);
  // A column that repeats an earlier one (one F shared by every cluster) is judged once.
  for (size_t a = 0; a < others.size(); a++)
    for (size_t b = 0; b < a && !gone[a]; b++) gone[a] = !gone[b] && c.other[a] == c.other[b];
  for (size_t a = 0; a < others.size(); a++)
    if (!gone[a]) c.other_name.push_back(head[others[a]]);
  for (size_t a = others.size(); a-- > 0;)
    if (gone[a]) c.other.erase(c.other.begin() + a);
  c.traced = true;
  c.reason.clear();
  size_t step = (all.size() + PLOTTED - 1) / PLOTTED;
  r.sweep.clear(), r.trace.clear();
  for (size_t i = 0; i < all.size(); i += step) r.sweep.push_back((int)i + 1), r.trace.push_back(all[i]);
}

static std::string Num(const char* fmt, double x) {
  char b[48];
  std::snprintf(b, sizeof b, fmt, x);
  return b;
}

bool AnyTraced(const std::vector<Run>& runs) {
  for (auto& r : runs)
    if (r.check.traced) return true;
  return false;
}

bool LeftOut(const Run& r) { return r.check.left_out; }

// R-hat across the given runs, each its collected draws of one quantity cut to the shortest;
// NA below two runs.
static double Across(const std::vector<Run>& runs, const std::vector<int>& use,
                     const std::vector<double>& (*draws)(const Run&, size_t), size_t col) {
  if (use.size() < 2) return NA;
  size_t n = SIZE_MAX;
  for (int i : use) n = std::min(n, draws(runs[i], col).size());
  Chains x;
  for (int i : use) x.push_back(std::vector<double>(draws(runs[i], col).begin(), draws(runs[i], col).begin() + n));
  return Rhat(x);
}

static const std::vector<double>& LnLike(const Run& r, size_t) { return r.check.ll; }
static const std::vector<double>& Alpha(const Run& r, size_t a) { return r.check.alpha[a]; }

// Across a set of runs: R-hat of the ln likelihood and the worst over the alpha columns.
static void AcrossRuns(const std::vector<Run>& runs, const std::vector<int>& use, double& ll, double& alpha) {
  ll = Across(runs, use, LnLike, 0);
  size_t cols = SIZE_MAX;
  for (int i : use) cols = std::min(cols, runs[i].check.alpha.size());
  alpha = NA;
  for (size_t a = 0; !use.empty() && a < cols; a++) {
    double v = Across(runs, use, Alpha, a);
    if (!std::isnan(v) && (std::isnan(alpha) || v > alpha)) alpha = v;
  }
}

// The runs of a K used across replicates are those with a trace that are not left out; the
// same within every mode.
void CompareReplicates(const std::vector<Run>& runs, KGroup& g) {
  std::vector<int> use;
  g.checked = 0;
  int conv = 0;
  for (int i : g.runs) {
    const RunCheck& c = runs[i].check;
    g.checked += c.converged >= 0;
    conv += c.converged == 1;
    if (c.traced && !c.left_out) use.push_back(i);
  }
  g.converged = g.checked ? conv : -1;
  AcrossRuns(runs, use, g.rhat_ll, g.rhat_alpha);
  g.mode_rhat_ll.assign(g.modes.size(), NA);
  g.mode_rhat_alpha.assign(g.modes.size(), NA);
  for (size_t m = 0; m < g.modes.size(); m++) {
    std::vector<int> in;
    for (int i : use)
      if (std::find(g.modes[m].runs.begin(), g.modes[m].runs.end(), i) != g.modes[m].runs.end()) in.push_back(i);
    AcrossRuns(runs, in, g.mode_rhat_ll[m], g.mode_rhat_alpha[m]);
  }
}

static std::string Converged(const RunCheck& c) { return c.converged < 0 ? "NA" : std::to_string(c.converged); }

// One row per run; full precision in the file, rounded on the page. A run that converged has
// no reason (NA; "ok" on the page).
static Table DiagnosticRows(const std::vector<Run>& runs, bool round) {
  auto F = [round](double x, int d) { return round ? Fixed(x, d) : Fmt(x); };
  Table t = {{"K", "rep", "mode", "sweeps", "ess_bulk_lnlike", "ess_tail_lnlike", "rhat_lnlike", "ess_bulk_alpha",
              "rhat_alpha", "ess_bulk_min", "ess_bulk_min_of", "converged", "reason"}};
  for (auto& r : runs) {
    const RunCheck& c = r.check;
    const VarCheck* least = nullptr;  // the variable judged of the smallest bulk ESS
    for (auto& v : c.vars)
      if (!least || v.ess < least->ess) least = &v;
    t.push_back({std::to_string(r.k), std::to_string(r.rep), std::to_string(r.mode),
                 c.traced ? std::to_string(c.ll.size()) : "NA", F(c.ess_bulk_ll, 0), F(c.ess_tail_ll, 0),
                 F(c.rhat_ll, 3), F(c.ess_bulk_alpha, 0), F(c.rhat_alpha, 3), F(least ? least->ess : NA, 0),
                 least ? least->name : "NA", Converged(c),
                 c.converged == 1 ? (round ? "ok" : "NA") : c.reason});
  }
  return t;
}

void WriteDiagnostics(const std::vector<Run>& runs, const std::string& file) {
  std::string s;
  for (auto& row : DiagnosticRows(runs, false))
    for (size_t c = 0; c < row.size(); c++) s += row[c] + (c + 1 < row.size() ? '\t' : '\n');
  SaveFile(file, s);
}

// Every s-th sweep of the trace, in one series per run.
static Series TraceSeries(const Run& r, int j) {
  Series s;
  s.x.assign(r.sweep.begin(), r.sweep.end());
  s.y = r.trace;
  s.points = false;
  s.name = "rep " + std::to_string(r.rep);
  s.rgb = ColourOf(j);
  return s;
}

// Moves every shape of a canvas down by dy.
static void Shift(Canvas& c, double dy) {
  for (auto& s : c.shapes) {
    if (s.kind == 'l')
      for (size_t i = 1; i < s.v.size(); i += 2) s.v[i] += dy;
    else
      s.v[1] += dy;
  }
}

// The ln-likelihood traces of a K: the runs that converged (or were not judged) in one panel,
// those that did not converge in a panel of their own below it, both with the end of the
// burn-in marked. Burn-in sweeps far below the collected range are not drawn, so that the
// collected sweeps keep the height of the panel.
Canvas TracePanels(const std::vector<Run>& runs, const KGroup& g) {
  std::vector<Series> good, bad;
  std::vector<std::pair<double, std::string>> marks;
  std::string names;
  double lo = INFINITY, hi = -INFINITY;
  for (int i : g.runs) {
    const Run& r = runs[i];
    for (size_t p = 0; p < r.sweep.size(); p++)
      if (r.sweep[p] > r.burnin) lo = std::min(lo, r.trace[p]), hi = std::max(hi, r.trace[p]);
  }
  for (size_t j = 0; j < g.runs.size(); j++) {
    const Run& r = runs[g.runs[j]];
    Series s = TraceSeries(r, (int)j);
    for (size_t p = 0; r.check.traced && p < s.x.size(); p++)
      if (s.y[p] < lo - (hi - lo)) s.y[p] = NA;
    bool failed = r.check.converged == 0;
    (failed ? bad : good).push_back(s);
    if (failed) names += (names.empty() ? "" : ", ") + s.name;
    bool have = r.burnin < 0;
    for (auto& m : marks) have = have || m.first == r.burnin;
    if (!have) marks.push_back({(double)r.burnin, "end of burn-in"});
  }
  std::string k = std::to_string(g.k);
  if (bad.empty()) return Chart(640, 320, "ln likelihood, K = " + k, "sweep", "Ln Like", good, false, NA, NA, marks);
  if (good.empty())  // no panel of nothing: every run of the K was flagged
    return Chart(640, 320, "ln likelihood, K = " + k + ", not converged: " + names, "sweep", "Ln Like", bad, false,
                 NA, NA, marks);
  double xlo = INFINITY, xhi = -INFINITY;  // both panels over the same sweeps
  for (auto* set : {&good, &bad})
    for (auto& s : *set)
      if (!s.x.empty()) xlo = std::min(xlo, s.x.front()), xhi = std::max(xhi, s.x.back());
  for (auto& m : marks) xlo = std::min(xlo, m.first), xhi = std::max(xhi, m.first);
  Canvas top = Chart(640, 320, "ln likelihood, K = " + k + ", runs that converged", "sweep", "Ln Like", good, false,
                     xlo, xhi, marks);
  Canvas below = Chart(640, 320, "K = " + k + ", not converged: " + names, "sweep", "Ln Like", bad, false, xlo, xhi,
                       marks);
  Shift(below, top.h);
  top.shapes.insert(top.shapes.end(), below.shapes.begin(), below.shapes.end());
  top.w = std::max(top.w, below.w);
  top.h += below.h;
  return top;
}

// "K = 5: 2 of 3 runs converged; across them R-hat 1.002."
static std::string Sentence(const std::vector<Run>& runs, const KGroup& g, const Limits& lim) {
  std::string s = "K = " + std::to_string(g.k) + ": ";
  int n = (int)g.runs.size(), unchecked = n - g.checked;
  if (!g.checked) return s + "not checked (no usable trace file).";
  s += std::to_string(g.converged) + " of " + std::to_string(n) + (n == 1 ? " run" : " runs") + " converged";
  if (unchecked) s += ", " + std::to_string(unchecked) + " not checked (no usable trace file)";
  if (!std::isnan(g.rhat_ll)) {
    s += std::string("; across ") + (lim.keep ? "the checked runs" : "them") + " R-hat " +
         (g.rhat_ll > lim.max_rhat ? Apart(g.rhat_ll, lim.max_rhat, 3) : Fixed(g.rhat_ll, 3));
    if (g.rhat_ll > lim.max_rhat) s += ", above " + Num("%g", lim.max_rhat) + ": the replicates do not agree";
  }
  std::string out;
  for (int i : g.runs)
    if (runs[i].check.converged == 0) out += (out.empty() ? "" : ", ") + std::string("rep ") + std::to_string(runs[i].rep);
  if (!out.empty()) s += " (not converged: " + out + (lim.keep ? ", kept" : ", left out") + ")";
  return s + ".";
}

std::string ConvergenceSection(const std::vector<Run>& runs, const std::vector<KGroup>& ks, const Plots& plots,
                               const Limits& lim) {
  std::string o = "<h2>Did the runs converge?</h2>\n";
  if (!AnyTraced(runs))
    return o + "<p>Convergence was not checked: no run has a usable trace file (quorvel writes "
               "OUTFILE_trace.tsv with TRACE 1 or --trace; quorvel-runs turns it on).</p>\n";
  o += "<p>Each run is judged on every variable of its trace (lnlike, alpha, F, r) over its collected sweeps: "
       "it converged when, for every variable, the R-hat of four pieces of its chain (which catches a trend) is at "
       "most " + Num("%g", lim.max_rhat) + " or within the limit that the Monte Carlo error at its effective sample "
       "size allows, and the bulk effective sample size is at least " + Num("%g", lim.min_ess) +
       " (--max-rhat, --min-ess). Across the replicates of a K, and of each mode, the rank-normalised split R-hat "
       "compares the runs used, cut to the shortest. " +
       (lim.keep ? std::string("Runs that did not converge are kept (--keep-unconverged).")
                 : std::string("Runs that did not converge are left out of the mean ln P(D), delta K, the "
                               "cross-entropy and the choice of the alignment reference (--keep-unconverged "
                               "keeps them); they are still aligned and shown in their modes.")) +
       "</p>\n<ul>\n";
  bool failed = false, disagree = false, modes = false, across = false;
  for (auto& g : ks) {
    o += "<li>" + Esc(Sentence(runs, g, lim)) + "</li>\n";
    disagree = disagree || g.rhat_ll > lim.max_rhat;
    across = across || !std::isnan(g.rhat_ll);
    for (int i : g.runs) failed = failed || runs[i].check.converged == 0;
    for (double v : g.mode_rhat_ll) modes = modes || !std::isnan(v);
  }
  o += "</ul>\n";
  std::vector<std::string> cls;
  for (auto& r : runs) cls.push_back(r.check.converged == 0 ? "mark" : "");
  o += Html(DiagnosticRows(runs, true), cls);
  if (modes || across) {
    auto used = [&](const std::vector<int>& of) {
      int n = 0;
      for (int i : of) n += runs[i].check.traced && !runs[i].check.left_out;
      return std::to_string(n);
    };
    Table m = {{"K", "mode", "runs used", "rhat_lnlike", "rhat_alpha"}};
    for (auto& g : ks) {
      m.push_back({std::to_string(g.k), "all", used(g.runs), Fixed(g.rhat_ll, 3), Fixed(g.rhat_alpha, 3)});
      for (size_t j = 0; g.modes.size() > 1 && j < g.modes.size(); j++)
        m.push_back({std::to_string(g.k), std::to_string(j + 1), used(g.modes[j].runs), Fixed(g.mode_rhat_ll[j], 3),
                     Fixed(g.mode_rhat_alpha[j], 3)});
    }
    o += "<p>R-hat across the replicates of each K and, where a K has several, of each mode:</p>\n" + Html(m);
  }
  for (auto& g : ks) {
    int step = 0;  // 0: no trace file, the progress lines of the logs
    for (int i : g.runs)
      if (runs[i].check.traced) step = std::max({step, 1, runs[i].sweep.size() > 1 ? runs[i].sweep[1] - runs[i].sweep[0] : 1});
    o += Figure(plots, "trace_K" + std::to_string(g.k),
                step == 0 ? "from the progress lines of the logs"
                : step == 1 ? "every sweep drawn" : "one sweep in " + std::to_string(step) + " drawn");
  }
  if (failed || disagree)
    o += "<p><b>What to do.</b> A run whose ln likelihood, alpha, F or r still trends or drifts needs a longer "
         "burn-in (BURNIN: the trace should be level before the dashed line) and more collected sweeps (NUMREPS), "
         "enough for a bulk ESS of " + Num("%g", lim.min_ess) +
         " or more of every variable; run it again with both raised (quorvel-runs --burnin N --numreps N redoes the "
         "runs whose settings changed). Where alpha, F or r move slowly, the mixing moves (MIXING 1; quorvel-runs "
         "turns them on) raise their ESS. An R-hat across replicates above " + Num("%g", lim.max_rhat) +
         " means the replicates do not sample the same distribution: longer runs, or modes of their own (the "
         "table above gives the R-hat within each mode).</p>\n";
  else
    o += "<p>Every checked run converged.</p>\n";
  return o;
}
