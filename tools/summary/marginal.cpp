// The stepping-stone marginal likelihood of the runs (their line "Stepping-stone ln marginal
// likelihood = X (SE S)") and the swap acceptance of their heated chains ("swaps of chains i
// and j ...: N proposed, R% accepted"): read from the results file, combined per K, plotted,
// and a criterion for K. Runs without them change nothing in any table.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "summary.h"

static const char STONE[] = "Stepping-stone ln marginal likelihood = ";

// The number at the start of s; NA when there is none or it is not finite.
static double Lead(const char* s) {
  char* end;
  double x = std::strtod(s, &end);
  return end == s || !std::isfinite(x) ? NA : x;
}

void ReadRunLine(const std::string& line, Run& r) {
  if (line.compare(0, sizeof STONE - 1, STONE) == 0) {
    const char* s = line.c_str() + sizeof STONE - 1;
    const char* se = std::strstr(s, "(SE ");
    r.lnml = Lead(s);
    r.se_lnml = se ? Lead(se + 4) : NA;
    if (std::isnan(r.lnml)) r.se_lnml = NA;
    return;
  }
  size_t at = line.find_first_not_of(' ');
  if (at == std::string::npos || line.compare(at, 16, "swaps of chains ") != 0) return;
  size_t pc = line.rfind("% accepted");
  if (pc == std::string::npos) return;
  size_t from = line.find_last_of(" ,", pc);
  double x = from == std::string::npos ? NA : Lead(line.c_str() + from + 1);
  if (!std::isnan(x)) r.swaps.push_back(x);
}

bool AnyMarginal(const std::vector<Run>& runs) {
  for (auto& r : runs)
    if (!std::isnan(r.lnml)) return true;
  return false;
}

bool AnySwaps(const std::vector<Run>& runs) {
  for (auto& r : runs)
    if (!r.swaps.empty()) return true;
  return false;
}

// The mean over the replicates that have an estimate and are not left out. Its SE is the
// larger of the two measures of the mean's error: sqrt(sum of the runs' SE^2) / n from the
// runs' own Monte Carlo errors, and SD / sqrt(n) from their spread (n >= 2), which is the
// larger when the replicates sit in different modes.
void MarginalStats(const std::vector<Run>& runs, KGroup& g) {
  std::vector<double> x;
  double var = 0;
  for (int i : g.runs) {
    const Run& r = runs[i];
    if (LeftOut(r) || std::isnan(r.lnml)) continue;
    x.push_back(r.lnml);
    var += r.se_lnml * r.se_lnml;  // an SE that is NA leaves the runs' measure NA
  }
  g.lnml = Mean(x);
  double n = (double)x.size(), within = x.empty() ? NA : std::sqrt(var) / n;
  double between = x.size() < 2 ? NA : SD(x) / std::sqrt(n);
  g.se_lnml = std::isnan(within) ? between : std::isnan(between) ? within : std::fmax(within, between);
}

int BestMarginal(const std::vector<KGroup>& ks) {
  int best = -1;
  for (size_t j = 0; j < ks.size(); j++)
    if (!std::isnan(ks[j].lnml) && (best < 0 || ks[j].lnml > ks[best].lnml)) best = (int)j;
  return best;
}

// Whether the lnml of K j lies within two SE of the highest one's (the SE of their difference,
// sqrt(se_j^2 + se_best^2)); not for the best K itself, nor when either SE is unknown.
bool NearBestMarginal(const std::vector<KGroup>& ks, int j) {
  int b = BestMarginal(ks);
  if (b < 0 || j == b || std::isnan(ks[j].lnml)) return false;
  double se = std::hypot(ks[j].se_lnml, ks[b].se_lnml);
  return !std::isnan(se) && ks[b].lnml - ks[j].lnml <= 2 * se;
}

Canvas MarginalPlot(const std::vector<KGroup>& ks) {
  Series s;
  for (auto& g : ks) s.x.push_back(g.k), s.y.push_back(g.lnml), s.err.push_back(g.se_lnml);
  s.rgb = ColourOf(0);
  return Chart(480, 320, "stepping-stone ln marginal likelihood, mean \u00b1 SE", "K", "ln p(data | K)", {s}, true,
               ks.front().k, ks.back().k);
}
