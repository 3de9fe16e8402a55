// Reading a runs directory: results files, ancestry (_q) files and progress logs.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "summary.h"

namespace fs = std::filesystem;

static std::vector<std::string> Tokens(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> t;
  std::string w;
  while (in >> w) t.push_back(w);
  return t;
}

static bool Number(const std::string& s, double& x) {
  char* end = nullptr;
  x = std::strtod(s.c_str(), &end);
  return !s.empty() && *end == '\0';
}

// The number after "=" on a summary line such as "Mean value of alpha         = 0.0642".
static double ValueAfter(const std::string& line) {
  double x;
  std::string v = line.substr(line.find('=') + 1);
  auto t = Tokens(v);
  return !t.empty() && Number(t[0], x) ? x : NA;
}

static bool Starts(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// The value of the item "KEY=value," of the parameter listing; empty when absent.
static std::string Item(const std::string& line, const std::string& key) {
  std::string pat = key + "=";
  for (size_t p = line.find(pat); p != std::string::npos; p = line.find(pat, p + 1))
    if (p == 0 || std::isspace((unsigned char)line[p - 1])) {
      size_t v = p + pat.size();
      return line.substr(v, line.find(',', v) - v);
    }
  return "";
}

// One row of the ancestry table: number, [label], (%miss), [pop], ':', K proportions.
// Returns false for rows without plain proportions (prior-population rows).
static bool ReadRow(const std::string& line, bool haslabel, bool haspop, Run& r, bool& qok) {
  auto t = Tokens(line);
  size_t p = 0;
  double x;
  if (t.empty() || !Number(t[0], x)) return false;
  r.index.push_back((int)x);
  p++;
  if (haslabel && p < t.size()) r.label.push_back(t[p++]);
  if (p < t.size() && t[p][0] == '(') p++;
  if (haspop && p < t.size()) r.pop.push_back(Number(t[p], x) ? (int)x : 0), p++;
  if (p < t.size() && t[p] == ":") p++;
  if (line.find('|') != std::string::npos || t.size() < p + r.k) qok = false;
  for (int c = 0; c < r.k; c++) r.q.push_back(qok && Number(t[p + c], x) ? x : NA);
  return true;
}

bool ReadResults(const std::string& file, Run& r) {
  std::ifstream in(file);
  std::string line;
  bool qok = true;
  while (std::getline(in, line)) {
    int k;
    if (std::sscanf(line.c_str(), " %d populations assumed", &k) == 1 &&
        line.find("populations assumed") != std::string::npos)
      r.k = k;
    else if (Starts(line, "Estimated Ln Prob of Data"))
      r.lnpd = ValueAfter(line);
    else if (Starts(line, "Mean value of ln likelihood"))
      r.meanll = ValueAfter(line);
    else if (Starts(line, "Variance of ln likelihood"))
      r.varll = ValueAfter(line);
    else if (Starts(line, "Mean value of alpha"))
      r.alpha = ValueAfter(line);
    else if (Starts(line, "Inferred ancestry of individuals:") && r.k > 0) {
      std::string head;
      while (std::getline(in, head) && head.find("(%Miss)") == std::string::npos) {}
      bool haslabel = head.find("Label") != std::string::npos;
      bool haspop = head.find(") Pop") != std::string::npos;
      while (std::getline(in, line) && ReadRow(line, haslabel, haspop, r, qok)) r.n++;
    } else if (Starts(line, "Values of parameters used in")) {
      std::getline(in, line);
      std::string seed = Item(line, "SEED");
      double x;
      if (Number(seed, x))
        r.seed = seed;
      else if (Item(line, "RANDOMIZE") == "0")
        r.seed = std::to_string(1);  // an unseeded source starts as if seeded with 1
    }
  }
  if (!qok) r.q.clear();  // proportions must then come from the _q file
  return r.k > 0;
}

bool ReadQFile(const std::string& file, Run& r) {
  std::ifstream in(file);
  std::string line;
  std::vector<double> q;
  std::vector<int> pop;
  std::vector<std::string> first;
  while (std::getline(in, line)) {
    auto t = Tokens(line);
    if (t.empty()) continue;
    if ((int)t.size() != r.k + 1 && (int)t.size() != r.k + 2) return false;
    int i = (int)first.size();
    if (r.n > 0) {  // the rows must be the individuals of the results table
      std::string id = r.label.empty() ? std::to_string(r.index[i]) : r.label[i];
      bool pop = !r.pop.empty();
      if (i >= r.n || t[0] != id || (int)t.size() != r.k + 1 + pop || (pop && t[1] != std::to_string(r.pop[i])))
        return false;
    }
    double x;
    for (size_t c = t.size() - r.k; c < t.size(); c++) {
      if (!Number(t[c], x)) return false;
      q.push_back(x);
    }
    first.push_back(t[0]);
    if ((int)t.size() == r.k + 2) pop.push_back(Number(t[1], x) ? (int)x : 0);
  }
  int n = (int)first.size();
  if (n == 0 || (r.n > 0 && n != r.n)) return false;
  if (r.n == 0) {  // no usable table in the results file: take the individuals from here
    r.n = n;
    r.index.clear();
    for (int i = 0; i < n; i++) r.index.push_back(i + 1);
    r.label = first;
    r.pop = (int)pop.size() == n ? pop : std::vector<int>();
  }
  r.q = q;
  return true;
}

// The progress lines of a log: columns named by the last header line ("Rep#:", "Ln Like", ...).
void ReadTrace(const std::string& file, Run& r) {
  std::ifstream in(file);
  std::string line;
  int col = -1;  // value column of "Ln Like", counted after the sweep number
  while (std::getline(in, line)) {
    if (line.find("MCMC completed") != std::string::npos) break;
    if (line.find("Rep#:") != std::string::npos) {
      auto t = Tokens(line.substr(line.find("Rep#:") + 5));
      col = -1;
      for (size_t p = 0, c = 0; p < t.size(); c++) {  // labels of two or three words count as one
        if (t[p] == "Ln" && p + 1 < t.size() && t[p + 1] == "Like")
          col = (int)c, p += 2;
        else if (t[p] == "Est" && p + 2 < t.size() && t[p + 1] == "Ln" && t[p + 2] == "P(D)")
          p += 3;
        else
          p++;
      }
      continue;
    }
    if (Starts(line, "BURNIN completed")) line = line.substr(16);
    auto t = Tokens(line);
    double x, v;
    if (col < 0 || t.size() < 2 || t[0].back() != ':' || !Number(t[0].substr(0, t[0].size() - 1), x)) continue;
    if ((int)t.size() > col + 1 && Number(t[col + 1], v)) {
      r.sweep.push_back((int)x);
      r.trace.push_back(v);
    }
  }
}

// Replicate numbers: from a "rep<R>" directory when there is one; the others get the
// free numbers of their K in sorted path order.
void NumberReplicates(std::vector<Run>& runs) {
  std::map<int, std::set<int>> taken;
  for (auto& r : runs) {
    if (r.rep > 0 && !taken[r.k].insert(r.rep).second) r.rep = 0;  // a repeated number
  }
  for (auto& r : runs) {
    if (r.rep > 0) continue;
    int next = 1;
    while (taken[r.k].count(next)) next++;
    r.rep = next;
    taken[r.k].insert(next);
  }
  std::stable_sort(runs.begin(), runs.end(),
                   [](const Run& a, const Run& b) { return a.k != b.k ? a.k < b.k : a.rep < b.rep; });
}

static int RepFromPath(const fs::path& rel) {
  int rep = 0;
  for (auto& part : rel.parent_path()) {  // the deepest rep<R> (or rep_<R>) wins
    std::string s = part.string();
    for (char& c : s) c = (char)std::tolower((unsigned char)c);
    if (!Starts(s, "rep")) continue;
    size_t p = s[3] == '_' ? 4 : 3;
    if (p < s.size() && s.find_first_not_of("0123456789", p) == std::string::npos) rep = std::stoi(s.substr(p));
  }
  return rep;
}

std::vector<Run> FindRuns(const std::string& dir) {
  std::vector<fs::path> files;
  for (auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::follow_directory_symlink)) {
    std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.size() > 2 && name.substr(name.size() - 2) == "_f") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<Run> runs;
  for (auto& f : files) {
    Run r;
    r.path = f.lexically_relative(dir).generic_string();
    if (!ReadResults(f.string(), r)) {
      std::cerr << "quorvel-summary: " << r.path << ": not a results file, skipped\n";
      continue;
    }
    std::string stem = f.string().substr(0, f.string().size() - 2);
    if (fs::exists(stem + "_q") && !ReadQFile(stem + "_q", r))
      std::cerr << "quorvel-summary: " << r.path << ": unreadable _q file, using the results table\n";
    if (r.n == 0 || r.q.empty()) {
      std::cerr << "quorvel-summary: " << r.path << ": no ancestry proportions, skipped\n";
      continue;
    }
    if (!runs.empty() && r.n != runs[0].n) {
      std::cerr << "quorvel-summary: " << r.path << ": " << r.n << " individuals, not " << runs[0].n
                << " as in " << runs[0].path << ", skipped\n";
      continue;
    }
    for (auto log : {f.parent_path() / "run.log", fs::path(stem + ".log")})
      if (r.log.empty() && fs::exists(log)) r.log = log.string();
    if (!r.log.empty()) ReadTrace(r.log, r);
    r.rep = RepFromPath(f.lexically_relative(dir));
    runs.push_back(r);
  }
  NumberReplicates(runs);
  return runs;
}

std::vector<KGroup> GroupByK(std::vector<Run>& runs) {
  std::vector<KGroup> ks;
  for (int i = 0; i < (int)runs.size(); i++) {
    if (ks.empty() || ks.back().k != runs[i].k) {
      ks.push_back(KGroup());
      ks.back().k = runs[i].k;
    }
    ks.back().runs.push_back(i);
  }
  return ks;
}
