// Choosing K by held-out genotypes: the cross-entropy of the genotypes a run held out
// (OUTFILE_holdout.tsv) under its posterior mean ancestry proportions Q and allele frequencies
// P, per run and per K.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "summary.h"

namespace fs = std::filesystem;

// The probability given to a copy whose allele has probability 0 in every cluster of its
// individual (or that the run never saw): the smallest frequency the results file prints.
static const double FLOOR = 0.001;

// For every held-out copy of individual i at locus l with allele a, the probability
// sum_k Q[i][k] P[k][l][a]; the cross-entropy is minus the mean of its logarithm.
HeldOut CrossEntropy(const std::vector<double>& q, int k, const std::vector<int>& index, const Freqs& f,
                     const std::vector<HeldCopy>& copies) {
  std::vector<int> row;  // row of q by individual number
  for (int i = 0; i < (int)index.size(); i++) {
    if (index[i] >= (int)row.size()) row.resize(index[i] + 1, -1);
    row[index[i]] = i;
  }
  HeldOut h;
  double sum = 0;
  for (auto& c : copies) {
    int i = row[c.ind];
    double p = 0;
    for (size_t a = f.start[c.locus - 1]; a < f.start[c.locus]; a++)
      if (f.code[a] == c.allele)
        for (int j = 0; j < k; j++) p += q[i * k + j] * f.p[a * k + j];
    if (!(p > 0)) p = FLOOR, h.floored++;
    sum += std::log(p);
    h.copies++;
  }
  h.ce = h.copies ? -sum / h.copies : NA;
  return h;
}

static bool Whole(const std::string& s, int& v) {
  char* end = nullptr;
  long x = std::strtol(s.c_str(), &end, 10);
  v = (int)x;
  return !s.empty() && *end == '\0' && x == v;
}

// The rows of a tab-separated table after its header, which must be exactly head; every row
// of the given number of fields. Empty with err set when the file does not fit.
static std::vector<std::vector<std::string>> Rows(const std::string& file, const std::vector<std::string>& head,
                                                  std::string& err) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  std::vector<std::vector<std::string>> rows;
  if (!std::getline(in, line) || TabFields(line) != head) {
    err = fs::path(file).filename().string() + " does not begin with the header line of such a file";
    return {};
  }
  for (int n = 2; std::getline(in, line); n++) {
    rows.push_back(TabFields(line));
    if (rows.back().size() != head.size()) {
      err = fs::path(file).filename().string() + " line " + std::to_string(n) + ": " +
            std::to_string(rows.back().size()) + " fields, not " + std::to_string(head.size());
      return {};
    }
  }
  return rows;
}

static std::vector<std::string> Numbered(std::vector<std::string> head, const char* name, int k) {
  for (int c = 1; c <= k; c++) head.push_back(name + std::to_string(c));
  return head;
}

// OUTFILE_meanq.tsv: the full-precision mean Q of every individual, in the order of the run.
static bool ReadMeanQ(const std::string& file, const Run& r, std::vector<double>& q, std::string& err) {
  auto rows = Rows(file, Numbered({"ind"}, "Q", r.k), err);
  if (!err.empty()) return false;
  if ((int)rows.size() != r.n) return err = "meanq.tsv has " + std::to_string(rows.size()) + " rows", false;
  q.clear();
  for (int i = 0; i < r.n; i++) {
    int ind;
    double x;
    if (!Whole(rows[i][0], ind) || ind != r.index[i]) return err = "meanq.tsv row " + std::to_string(i + 1), false;
    for (int c = 1; c <= r.k; c++) {
      if (!FiniteNumber(rows[i][c], x)) return err = "meanq.tsv row " + std::to_string(i + 1), false;
      q.push_back(x);
    }
  }
  return true;
}

// OUTFILE_meanp.tsv: the full-precision mean P, one row per locus and allele, loci in order
// (a locus without alleles has no row).
static bool ReadMeanP(const std::string& file, const Run& r, Freqs& f, std::string& err) {
  auto rows = Rows(file, Numbered({"locus", "allele"}, "P", r.k), err);
  if (!err.empty()) return false;
  f = Freqs();
  for (size_t j = 0; j < rows.size(); j++) {
    int loc = 0, a = 0;
    double x = 0;
    bool ok = Whole(rows[j][0], loc) && Whole(rows[j][1], a) && loc >= (int)f.start.size() && loc <= r.loci;
    while (ok && (int)f.start.size() < loc) f.start.push_back(f.code.size());  // the loci before it are done
    f.code.push_back(a);
    for (int c = 2; ok && c < 2 + r.k; c++) ok = FiniteNumber(rows[j][c], x), f.p.push_back(x);
    if (!ok) return err = "meanp.tsv row " + std::to_string(j + 1), false;
  }
  while ((int)f.start.size() <= r.loci) f.start.push_back(f.code.size());
  return true;
}

// The held-out genotypes of a run, scored under its means: from the full-precision files
// (PRINTMEANS 1) when they are there, else the printed Q (the _q file or the results table)
// and the printed frequencies of the results file. Nothing when the run held nothing out.
void ReadHeldOut(const std::string& stem, Run& r) {
  std::string file = stem + "_holdout.tsv", err;
  Freqs mean;
  std::vector<double> q;
  bool fullq = fs::exists(stem + "_meanq.tsv"), fullp = fs::exists(stem + "_meanp.tsv");
  Freqs freq = std::move(r.freq);
  r.freq = Freqs();
  r.keepfreq = false;
  if (!fs::exists(file)) return;
  auto rows = Rows(file, {"ind", "locus", "allele1", "allele2"}, err);
  std::vector<HeldCopy> copies;
  int missing;
  if (!Whole(Param(r, "MISSING"), missing)) missing = -9;
  for (size_t j = 0; err.empty() && j < rows.size(); j++) {
    int v[4];
    bool ok = true;
    for (int c = 0; c < 4; c++) ok = ok && Whole(rows[j][c], v[c]);
    bool known = false;
    for (int i : r.index) known = known || i == v[0];
    if (!ok || !known || v[1] < 1 || v[1] > r.loci) err = "holdout.tsv line " + std::to_string(j + 2) + " names no genotype of the run";
    for (int c = 2; c < 4 && err.empty(); c++)
      if (v[c] != missing) copies.push_back({v[0], v[1], v[c]});
  }
  if (err.empty() && fullq && !ReadMeanQ(stem + "_meanq.tsv", r, q, err)) {}
  if (err.empty() && fullp && !ReadMeanP(stem + "_meanp.tsv", r, mean, err)) {}
  if (err.empty() && !fullp && freq.start.size() != (size_t)r.loci + 1) err = "no allele frequencies";
  if (!err.empty()) {
    Warn(r.path + ": held-out genotypes not scored: " + err);
    return;
  }
  r.held = CrossEntropy(fullq ? q : r.q, r.k, r.index, fullp ? mean : freq, copies);
  r.held.full = fullq && fullp;
}

// Mean and SD over the replicates that have a cross-entropy and are not left out.
void CrossEntropyStats(const std::vector<Run>& runs, KGroup& g) {
  std::vector<double> ce;
  for (int i : g.runs)
    if (!LeftOut(runs[i]) && !std::isnan(runs[i].held.ce)) ce.push_back(runs[i].held.ce);
  g.ce = Mean(ce);
  g.ce_sd = SD(ce);
}

// Index of the K with the smallest mean cross-entropy; -1 when none has one.
int BestCrossEntropy(const std::vector<KGroup>& ks) {
  int best = -1;
  for (size_t j = 0; j < ks.size(); j++)
    if (!std::isnan(ks[j].ce) && (best < 0 || ks[j].ce < ks[best].ce)) best = (int)j;
  return best;
}

bool AnyHeldOut(const std::vector<Run>& runs) {
  for (auto& r : runs)
    if (!std::isnan(r.held.ce)) return true;
  return false;
}

Canvas CrossEntropyPlot(const std::vector<KGroup>& ks) {
  Series s;
  for (auto& g : ks) s.x.push_back(g.k), s.y.push_back(g.ce), s.err.push_back(g.ce_sd);
  s.rgb = ColourOf(0);
  return Chart(480, 320, "cross-entropy of held-out genotypes, mean \u00b1 SD", "K", "cross-entropy", {s}, true,
               ks.front().k, ks.back().k);
}
