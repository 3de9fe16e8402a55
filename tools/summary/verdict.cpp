// The verdict on one run: every variable of its trace (lnlike, alpha, F, r) is judged on its
// collected sweeps, and the run converged when none shows a trend beyond what its Monte Carlo
// error explains and each has the bulk effective sample size asked for.
//
// The trend test cuts the chain into four pieces and takes R-hat of the pieces on the normal
// scores of the ranks (and of the distances from the median, which catch a change of spread).
// Were the chain stationary, each piece's mean would scatter about the common mean with the
// variance W / ess_j, so that (pieces - 1) ess (R^2 - (n - 1) / n) / pieces follows about a
// chi-square of three degrees of freedom (n draws a piece, ess the chain's ESS, the smaller of
// that within the pieces and the bulk ESS of the whole chain). R-hat is flagged beyond the
// quantile of that chi-square whose tail, shared over every test of the run (two for every
// variable), is FALSE_FLAG; and never below --max-rhat, so that a trend too small to matter is
// not flagged in a long chain. A fixed limit alone flags short stationary chains often: at a
// bulk ESS of 300 a split R-hat above 1.01 is common. A strong trend also lowers the bulk
// ESS, which the second test asks to be at least --min-ess for every variable.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "summary.h"

const int PIECES = 4;  // QChisq3Upper: pieces - 1 degrees of freedom
const double FALSE_FLAG = 0.01;

// The R-hat beyond which a piece statistic lies in the upper FALSE_FLAG / tests of its
// distribution under stationarity.
double PieceLimit(const PieceStat& p, double tests) {
  if (std::isnan(p.rhat) || std::isnan(p.ess) || p.ess <= 0) return NA;
  double c = QChisq3Upper(FALSE_FLAG / tests), n = (double)p.len;
  return std::sqrt((n - 1) / n + PIECES * c / ((PIECES - 1) * p.ess));
}

// x and a limit printed with the fewest decimals (at least digits) that keep them apart, so
// that a figure never reads as its own limit ("1.010 above 1.01").
std::string Apart(double x, double limit, int digits) {
  char a[48], b[48];
  for (int d = digits; d <= 12; d++) {
    std::snprintf(a, sizeof a, "%.*f", d, x);
    std::snprintf(b, sizeof b, "%.*f", d, limit);
    if (std::string(a) != b) break;
  }
  return a;
}

// Every variable of a run's trace by name: lnlike, the alpha columns, the F and r columns.
static std::vector<std::pair<std::string, const std::vector<double>*>> Variables(const RunCheck& c) {
  std::vector<std::pair<std::string, const std::vector<double>*>> v = {{"lnlike", &c.ll}};
  for (size_t a = 0; a < c.alpha.size(); a++)
    v.push_back({a < c.alpha_name.size() ? c.alpha_name[a] : "alpha", &c.alpha[a]});
  for (size_t a = 0; a < c.other.size(); a++) v.push_back({c.other_name[a], &c.other[a]});
  return v;
}

// The bulk ESS of a variable and the piece R-hat (bulk or folded) furthest beyond its limit.
static VarCheck Judge(const std::string& name, const std::vector<double>& x, double tests, double max_rhat) {
  VarCheck v;
  v.name = name;
  v.ess = EssBulk({x});
  for (bool folded : {false, true}) {
    PieceStat p = PieceRhat(x, PIECES, folded);
    double lim = PieceLimit(p, tests);
    if (std::isnan(lim)) continue;
    double n = (double)p.len, base = (n - 1) / n;
    double excess = (p.rhat * p.rhat - base) / (lim * lim - base);
    if (!std::isnan(v.excess) && excess <= v.excess) continue;
    v.rhat = p.rhat, v.limit = std::max(lim, max_rhat), v.within = p.ess, v.excess = excess, v.folded = folded;
  }
  return v;
}

static std::string Num(const char* fmt, double x) {
  char b[48];
  std::snprintf(b, sizeof b, fmt, x);
  return b;
}

// " (also F1, F2)": the other variables that fail a test, after the worst.
static std::string Also(const std::vector<const VarCheck*>& bad, const VarCheck* worst) {
  std::string also;
  for (auto* v : bad)
    if (v != worst) also += (also.empty() ? "" : ", ") + v->name;
  return also.empty() ? "" : " (also " + also + ")";
}

// "split R-hat of alpha 1.0441 above 1.0190, its limit at ESS 180 in 4 pieces (also lnlike)"
static std::string TrendReason(const std::vector<const VarCheck*>& bad, double max_rhat) {
  const VarCheck* w = bad[0];
  for (auto* v : bad)
    if (v->excess > w->excess) w = v;
  std::string s = "split R-hat of " + w->name + (w->folded ? " (folded)" : "") + " " + Apart(w->rhat, w->limit, 3) +
                  " above " + Apart(w->limit, w->rhat, 3);
  if (w->limit > max_rhat)
    s += ", its limit at ESS " + Num("%.0f", w->within) + " in " + std::to_string(PIECES) + " pieces";
  return s + Also(bad, w);
}

static std::string EssReason(const std::vector<const VarCheck*>& bad, double min_ess) {
  const VarCheck* w = bad[0];
  for (auto* v : bad)
    if (v->ess < w->ess) w = v;
  return "bulk ESS of " + w->name + " " + Apart(w->ess, min_ess, 0) + " below " + Num("%g", min_ess) + Also(bad, w);
}

// A run converged when every variable passes both tests; a run without a trace is not
// judged. A variable other than lnlike that never changed (alpha held fixed) is not judged,
// nor alpha at K = 1.
void CheckRun(Run& r, const Limits& lim) {
  RunCheck& c = r.check;
  c.converged = -1;
  c.left_out = false;
  c.vars.clear();
  if (!c.traced) return;
  c.rhat_ll = Rhat({c.ll});
  c.ess_bulk_ll = EssBulk({c.ll});
  c.ess_tail_ll = EssTail({c.ll});
  c.rhat_alpha = NA, c.ess_bulk_alpha = NA;
  for (auto& a : c.alpha) {
    double rh = Rhat({a}), ess = EssBulk({a});
    if (!std::isnan(rh) && !(rh <= c.rhat_alpha)) c.rhat_alpha = rh;
    if (!std::isnan(ess) && !(ess >= c.ess_bulk_alpha)) c.ess_bulk_alpha = ess;
  }
  auto vars = Variables(c);
  if (r.k == 1)  // alpha does not enter the likelihood of one cluster: it wanders over its prior
    vars.erase(std::remove_if(vars.begin(), vars.end(), [](auto& v) { return v.first.rfind("alpha", 0) == 0; }),
               vars.end());
  std::vector<std::string> why;
  double tests = 2.0 * (double)vars.size();
  for (auto& [name, x] : vars) {
    VarCheck v = Judge(name, *x, tests, lim.max_rhat);
    if (name == "lnlike" && (std::isnan(v.rhat) || std::isnan(v.ess))) {
      auto [lo, hi] = std::minmax_element(x->begin(), x->end());
      why.push_back(*lo == *hi ? "the ln likelihood never changed"
                               : std::to_string(x->size()) + " collected sweeps are too few to judge");
      break;
    }
    if (!std::isnan(v.ess)) c.vars.push_back(v);
  }
  std::vector<const VarCheck*> trend, few;
  for (auto& v : c.vars) {
    if (v.rhat > v.limit) trend.push_back(&v);
    if (v.ess < lim.min_ess) few.push_back(&v);
  }
  if (why.empty() && !trend.empty()) why.push_back(TrendReason(trend, lim.max_rhat));
  if (!few.empty()) why.push_back(EssReason(few, lim.min_ess));
  c.converged = why.empty();
  c.reason.clear();
  for (auto& w : why) c.reason += (c.reason.empty() ? "" : "; ") + w;
  c.left_out = !c.converged && !lim.keep;
}

// Judges every run; those that did not converge are named on standard error.
void CheckRuns(std::vector<Run>& runs, const Limits& lim) {
  for (auto& r : runs) {
    CheckRun(r, lim);
    if (r.check.converged == 0)
      std::cerr << "quorvel-summary: not converged, " << (lim.keep ? "kept" : "left out") << ": " << r.path << ": "
                << r.check.reason << "\n";
  }
}
