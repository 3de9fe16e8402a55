// The drift model's F values: read from the summary lines of each results file and tabulated,
// one row per run, in the aligned cluster order of the run's other tables.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "summary.h"

// The posterior mean F of every cluster of a results file, in the run's own order; empty when
// the run did not use the drift model. A run with one F for all clusters gives it k times.
std::vector<double> ReadDrift(const std::string& file, int k) {
  std::ifstream in(file);
  std::string line;
  std::vector<double> f(k, NA);
  bool found = false;
  while (std::getline(in, line)) {
    int c;
    double x;
    if (std::sscanf(line.c_str(), "Mean value of F, cluster %d = %lf", &c, &x) == 2 && c >= 1 && c <= k)
      f[c - 1] = x, found = true;
    else if (std::sscanf(line.c_str(), "Mean value of F, all clusters = %lf", &x) == 1)
      f.assign(k, x), found = true;
  }
  return found ? f : std::vector<double>();
}

static std::string Cell(double x) {
  if (x != x) return "NA";
  char b[32];
  std::snprintf(b, sizeof b, "%.4f", x);
  return b;
}

// drift.tsv: K, rep, the mean of the F values, then F of every shown cluster (NA beyond a run's
// K). Written only when some run used the drift model; returns whether it was.
bool WriteDriftTable(const std::string& dir, const std::vector<Run>& runs, const std::string& file) {
  std::vector<std::vector<double>> f;
  int kmax = 0;
  for (auto& r : runs) {
    f.push_back(ReadDrift(dir + "/" + r.path, r.k));
    if (!f.back().empty() && r.k > kmax) kmax = r.k;
  }
  if (kmax == 0) return false;
  std::ostringstream t;
  t << "K\trep\tmean_F";
  for (int c = 1; c <= kmax; c++) t << "\tF" << c;
  t << "\n";
  for (size_t i = 0; i < runs.size(); i++) {
    if (f[i].empty()) continue;
    const Run& r = runs[i];
    double s = 0;
    for (double x : f[i]) s += x;
    t << r.k << "\t" << r.rep << "\t" << Cell(s / r.k);
    for (int c = 0; c < kmax; c++) {
      int own = c < r.k && (int)r.perm.size() == r.k ? r.perm[c] : c;
      t << "\t" << (c < r.k ? Cell(f[i][own]) : "NA");
    }
    t << "\n";
  }
  SaveFile(file, t.str());
  return true;
}
