// Choosing K by held-out genotypes: the cross-entropy of the genotypes a run held out
// (OUTFILE_holdout.tsv) under its posterior mean ancestry proportions Q and allele frequencies
// P, per run and per K.
#include <cmath>
#include <filesystem>
#include <set>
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

// Each row of a tab-separated table after its header, which must be exactly head, given to
// row(fields, n) with n its number from 1; a row of another number of fields, or one that row()
// refuses, stops the reading with err set. Rows are read one at a time: the tables can be long.
template <class F>
static void EachRow(const std::string& file, const std::vector<std::string>& head, std::string& err, F row) {
  std::ifstream in(file, std::ios::binary);
  std::string line, name = fs::path(file).filename().string();
  if (!std::getline(in, line) || TabFields(line) != head) {
    err = name + " does not begin with the header line of such a file";
    return;
  }
  for (int n = 1; err.empty() && std::getline(in, line); n++) {
    std::vector<std::string> f = TabFields(line);
    if (f.size() != head.size())
      err = name + " line " + std::to_string(n + 1) + ": " + std::to_string(f.size()) + " fields, not " +
            std::to_string(head.size());
    else if (!row(f, n))
      err = name + " line " + std::to_string(n + 1) + " does not fit the run";
  }
}

static std::vector<std::string> Numbered(std::vector<std::string> head, const char* name, int k) {
  for (int c = 1; c <= k; c++) head.push_back(name + std::to_string(c));
  return head;
}

// Fields from..to-1 as finite numbers appended to v.
static bool Numbers(const std::vector<std::string>& f, size_t from, std::vector<double>& v) {
  double x;
  for (size_t c = from; c < f.size(); c++) {
    if (!FiniteNumber(f[c], x)) return false;
    v.push_back(x);
  }
  return true;
}

// OUTFILE_meanq.tsv: the full-precision mean Q of every individual, in the order of the run.
static void ReadMeanQ(const std::string& file, const Run& r, std::vector<double>& q, std::string& err) {
  int rows = 0;
  q.clear();
  EachRow(file, Numbered({"ind"}, "Q", r.k), err, [&](const std::vector<std::string>& f, int n) {
    int ind;
    rows = n;
    return n <= r.n && Whole(f[0], ind) && ind == r.index[n - 1] && Numbers(f, 1, q);
  });
  if (err.empty() && rows != r.n)
    err = fs::path(file).filename().string() + " has " + std::to_string(rows) + " rows, not " + std::to_string(r.n);
}

// OUTFILE_meanp.tsv: the full-precision mean P, one row per locus and allele, loci in order
// (a locus without alleles has no row); a run with LOCUSNAMES 1 ends every row with the
// locus's name.
static void ReadMeanP(const std::string& file, const Run& r, Freqs& f, std::string& err) {
  f = Freqs();
  std::vector<std::string> head = Numbered({"locus", "allele"}, "P", r.k), named = head;
  named.push_back("name");
  std::string first;
  std::ifstream peek(file, std::ios::binary);
  bool names = std::getline(peek, first) && TabFields(first) == named;
  EachRow(file, names ? named : head, err, [&](const std::vector<std::string>& t, int) {
    int loc, a;
    if (!Whole(t[0], loc) || !Whole(t[1], a) || loc < (int)f.start.size() || loc > r.loci) return false;
    while ((int)f.start.size() < loc) f.start.push_back(f.code.size());  // the loci before it are done
    f.code.push_back(a);
    std::vector<std::string> freqs(t.begin(), t.end() - (names ? 1 : 0));
    return Numbers(freqs, 2, f.p);
  });
  while ((int)f.start.size() <= r.loci) f.start.push_back(f.code.size());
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
  std::vector<bool> known;  // by individual number
  for (int i : r.index) {
    if (i >= (int)known.size()) known.resize(i + 1, false);
    known[i] = true;
  }
  int missing, ploidy;
  if (!Whole(Param(r, "MISSING"), missing)) missing = -9;
  // A column a copy: PLOIDY of them (listed only when not 2); a surplus copy of an individual of
  // lower ploidy has the missing code.
  if (!Whole(Param(r, "PLOIDY"), ploidy) || ploidy < 1) ploidy = 2;
  std::vector<HeldCopy> copies;
  EachRow(file, Numbered({"ind", "locus"}, "allele", ploidy), err, [&](const std::vector<std::string>& f, int) {
    std::vector<int> v(2 + ploidy);
    for (int c = 0; c < 2 + ploidy; c++)
      if (!Whole(f[c], v[c])) return false;
    if (v[0] < 1 || v[0] >= (int)known.size() || !known[v[0]] || v[1] < 1 || v[1] > r.loci) return false;
    for (int c = 2; c < 2 + ploidy; c++)
      if (v[c] != missing) copies.push_back({v[0], v[1], v[c]});
    return true;
  });
  if (err.empty() && fullq) ReadMeanQ(stem + "_meanq.tsv", r, q, err);
  if (err.empty() && fullp) ReadMeanP(stem + "_meanp.tsv", r, mean, err);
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

// The held-out set of a run that holds genotypes out is its HOLDOUTSEED (HOLDOUT is a model
// key, the same for all; seeds 0 and 1 choose the same genotypes). Runs of different sets fit
// different data, so their ln P(D) and ln likelihoods are not comparable. Empty when the runs
// hold out one set or none; else the sentence that names the sets.
std::string HeldOutApart(const std::vector<Run>& runs) {
  std::set<long long> seeds;
  for (auto& r : runs) {
    std::string held = Param(r, "HOLDOUT");
    if (held.empty() || std::strtod(held.c_str(), nullptr) == 0) continue;
    std::string s = Param(r, "HOLDOUTSEED");
    long long v = s.empty() ? 1 : std::strtoll(s.c_str(), nullptr, 10);
    seeds.insert(v == 0 ? 1 : v);
  }
  if (seeds.size() < 2) return "";
  std::string list;
  int n = 0;
  for (long long v : seeds) {
    if (n++ == 6) {
      list += ", ...";
      break;
    }
    list += (list.empty() ? "" : ", ") + std::to_string(v);
  }
  return "the runs hold out " + std::to_string(seeds.size()) + " different sets of genotypes (HOLDOUTSEED " + list +
         "), so they fit different data";
}

// Runs of different held-out sets: no mean ln P(D) (nor delta K), marginal likelihood or R-hat
// across them.
void ApartByHeldOut(const std::vector<Run>& runs, std::vector<KGroup>& ks) {
  std::string why = HeldOutApart(runs);
  if (why.empty()) return;
  Warn(why + ": no mean ln P(D), delta K or R-hat across replicates is formed; give every run one HOLDOUTSEED");
  for (auto& g : ks) {
    g.mean = g.sd = g.rhat_ll = g.rhat_alpha = g.lnml = g.se_lnml = NA;
    g.mode_rhat_ll.assign(g.mode_rhat_ll.size(), NA);
    g.mode_rhat_alpha.assign(g.mode_rhat_alpha.size(), NA);
  }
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
