// Reading a runs directory: results files, ancestry (_q) files and progress logs.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

static bool Starts(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

static bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r") == std::string::npos; }

std::string Param(const Run& r, const std::string& key) {
  for (auto& kv : r.params)
    if (kv.first == key) return kv.second;
  return "";
}

// One row of the ancestry table: number, [label], (%miss), [pop], ':', K proportions.
// Returns false for a line that is no row; prior-population rows clear qok.
static bool ReadRow(const std::string& line, bool haslabel, bool haspop, Run& r, bool& qok) {
  auto t = Tokens(line);
  size_t p = 0;
  double x;
  if (t.empty() || !Number(t[0], x)) return false;
  r.index.push_back((int)x);
  p++;
  if (haslabel && p < t.size()) r.label.push_back(t[p++]);
  if (p < t.size() && t[p][0] == '(') r.miss.push_back(std::atoi(t[p++].c_str() + 1));
  if (haspop && p < t.size()) r.pop.push_back(Number(t[p], x) ? (int)x : 0), p++;
  if (p < t.size() && t[p] == ":") p++;
  if (line.find('|') != std::string::npos || t.size() < p + r.k) qok = false;
  for (int c = 0; c < r.k; c++) r.q.push_back(qok && Number(t[p + c], x) ? x : NA);
  return true;
}

// The section readers. Each starts at its heading line i and returns the line after what it
// read; a section cut short is said in r.problem (the first problem found is kept).
using Lines = std::vector<std::string>;

static void Problem(Run& r, const std::string& why) {
  if (r.problem.empty()) r.problem = "incomplete results file: " + why;
}

// A value that is no finite number (nan, inf, or beyond the range of a double).
static void NonFinite(Run& r, const std::string& what) {
  if (r.problem.empty()) r.problem = "non-finite value: " + what;
}

static size_t ReadRunParams(const Lines& L, size_t i, Run& r) {
  int n = 0, loci = 0, k = 0, burnin = -1;
  const std::string fixed = "Allele frequencies fixed from ", joined = "Joined from ";
  for (i++; i < L.size() && !Blank(L[i]); i++) {
    // A projection: "Allele frequencies fixed from FILE (N loci used)"; joined from chunks,
    // "Joined from C chunks ...".
    size_t used = L[i].rfind(" (");
    if (Starts(L[i], fixed) && used != std::string::npos && used > fixed.size())
      r.panel = L[i].substr(fixed.size(), used - fixed.size());
    if (Starts(L[i], joined)) r.chunks = std::atoi(L[i].c_str() + joined.size());
    int v;
    char what[32] = "";
    if (std::sscanf(L[i].c_str(), " %d %31s", &v, what) != 2) continue;
    std::string w = what;
    if (w == "individuals") n = v;
    else if (w == "loci") loci = v;
    else if (w == "populations") k = v;
    else if (w == "Burn-in") burnin = v;
  }
  if (n <= 0 || loci <= 0 || k <= 0) Problem(r, "the run parameters lack individuals, loci or clusters");
  r.k = k, r.nind = n, r.loci = loci, r.burnin = burnin;
  return i;
}

// Membership (by population or overall): rows of K proportions up to a blank line.
static size_t ReadMembership(const Lines& L, size_t i, Run& r) {
  size_t rows = 0;
  for (i++; i < L.size() && !(rows && Blank(L[i])); i++) {
    auto t = Tokens(L[i]);
    if (!t.empty() && t[0].back() == ':') t.erase(t.begin());
    double x;
    bool row = (int)t.size() == r.k && r.k > 0 && t[0].find('.') != std::string::npos;
    for (auto& s : t) row = row && Number(s, x);
    rows += row;
  }
  if (!rows) Problem(r, "the membership table is cut short");
  return i;
}

// The divergence matrix: K rows, each a cluster number and K entries.
static size_t ReadDivergence(const Lines& L, size_t i, Run& r) {
  int rows = 0;
  for (i++; i < L.size() && rows < r.k && !Starts(L[i], "---"); i++) {
    auto t = Tokens(L[i]);
    double x;
    if ((int)t.size() == r.k + 1 && Number(t[0], x) && x == rows + 1) rows++;
  }
  if (rows < r.k) Problem(r, "the divergence matrix is cut short");
  return i;
}

// Summary values, "name = value" lines up to a blank line; the last one a run always
// writes says how the allele frequencies were modelled (under the drift model: the F of the
// last cluster).
static size_t ReadValues(const Lines& L, size_t i, Run& r) {
  bool end = false;
  for (; i < L.size() && !Blank(L[i]); i++) {
    const std::string& s = L[i];
    if (Starts(s, "Allele frequencies uncorrelated")) end = true;
    size_t eq = s.find('=');
    if (eq == std::string::npos) continue;
    std::string name = s.substr(0, eq);
    name.erase(name.find_last_not_of(' ') + 1);
    auto t = Tokens(s.substr(eq + 1));
    double x;
    if (t.empty() || !Number(t[0], x)) continue;
    if (!std::isfinite(x)) NonFinite(r, name + " = " + t[0]);
    r.values[name] = x;
    end = end || Starts(name, "Mean value of allele freq corr");
    // Under the drift model the F of every cluster (or the one F) closes the section.
    end = end || name == "Mean value of F, all clusters" ||
          Tokens(name) == Tokens("Mean value of F, cluster " + std::to_string(r.k));
  }
  if (!end) Problem(r, "the summary values are cut short");
  auto get = [&](const char* name) { return r.values.count(name) ? r.values[name] : NA; };
  r.lnpd = get("Estimated Ln Prob of Data");
  r.meanll = get("Mean value of ln likelihood");
  r.varll = get("Variance of ln likelihood");
  r.alpha = get("Mean value of alpha");
  return i;
}

static size_t ReadAncestry(const Lines& L, size_t i, Run& r) {
  for (i++; i < L.size() && L[i].find("(%Miss)") == std::string::npos; i++) {}
  if (i >= L.size()) {
    Problem(r, "the ancestry table is cut short");
    return i;
  }
  bool haslabel = L[i].find("Label") != std::string::npos;
  bool haspop = L[i].find(") Pop") != std::string::npos, qok = true;
  for (i++; i < L.size() && ReadRow(L[i], haslabel, haspop, r, qok); i++) r.n++;
  if (r.n != r.nind)
    Problem(r, "the ancestry table has " + std::to_string(r.n) + " of " + std::to_string(r.nind) + " individuals");
  if (!qok) r.q.clear();  // proportions must then come from the _q file
  return i;
}

// Per locus: "Locus L", "A alleles", an optional correlation line, the missing share, A rows.
// The columns of an allele's row: the allele and one per cluster; the drift model's
// ancestral frequency in parentheses does not count.
static int FreqColumns(const std::string& line) {
  auto t = Tokens(line);
  int n = (int)t.size();
  if (n > 1 && t[1].front() == '(' && t[1].back() == ')') n--;
  return n;
}

// An allele's row kept: its code, then its frequency in every cluster.
static void KeepFreq(const std::string& line, Freqs& f) {
  auto t = Tokens(line);
  double x;
  f.code.push_back(Number(t[0], x) ? (int)x : 0);
  for (size_t c = t.size() - (FreqColumns(line) - 1); c < t.size(); c++) f.p.push_back(Number(t[c], x) ? x : 0);
}

static size_t ReadFreqs(const Lines& L, size_t i, Run& r) {
  int loc = 0;
  i++;
  while (loc < r.loci) {
    while (i < L.size() && (Blank(L[i]) || Starts(L[i], "(ancestral frequency"))) i++;
    int l = 0, a = -1;
    if (i + 2 >= L.size() || std::sscanf(L[i].c_str(), "Locus %d", &l) != 1 || l != loc + 1 ||
        std::sscanf(L[i + 1].c_str(), "%d alleles", &a) != 1)
      break;
    i += 2;
    if (Starts(L[i], "Average correlation factor")) i++;
    if (i >= L.size() || L[i].find("missing data") == std::string::npos) break;
    std::string data = std::to_string(a) + " alleles, " + Tokens(L[i])[0] + " missing:";
    int rows = 0;
    for (i++; rows < a && i < L.size() && FreqColumns(L[i]) == r.k + 1; i++) {
      rows++;
      data += " " + Tokens(L[i])[0];
      if (r.keepfreq) KeepFreq(L[i], r.freq);
    }
    if (rows < a) break;
    r.locus.push_back(data);
    loc++;
    if (r.keepfreq) r.freq.start.push_back(r.freq.code.size());
  }
  if (loc < r.loci)
    Problem(r, "the allele frequencies stop at locus " + std::to_string(loc + 1) + " of " + std::to_string(r.loci));
  return i;
}

// The parameter listing: one line of "KEY=value," items, each ending in a tab.
static size_t ReadListing(const Lines& L, size_t i, Run& r) {
  std::string line = ++i < L.size() ? L[i] : "";
  for (size_t p = 0, e; (e = line.find(",\t", p)) != std::string::npos; p = e + 2) {
    std::string item = line.substr(p, e - p);
    size_t eq = item.find('=');
    if (eq != std::string::npos) r.params.push_back({item.substr(0, eq), item.substr(eq + 1)});
  }
  bool ends = line.size() >= 2 && line.compare(line.size() - 2, 2, ",\t") == 0;
  if (!ends || Param(r, "REPORTHITRATE").empty()) Problem(r, "the parameter listing is cut short");
  double x;
  std::string seed = Param(r, "SEED");
  if (Number(seed, x))
    r.seed = seed;
  else if (Param(r, "RANDOMIZE") == "0")
    r.seed = "1";  // an unseeded source starts as if seeded with 1
  return i + 1;
}

// A run that collected no sweep reports no estimate in place of the sections after the run
// parameters.
static size_t ReadNoSweeps(const Lines&, size_t i, Run& r) {
  if (r.problem.empty()) r.problem = "no sweep was collected (NUMREPS = 0), so there is nothing to summarise";
  return i + 1;
}

// Every section a run writes, in file order, by the start of its first line. A new section
// is one more row here and a reader above.
struct Section {
  const char* heading;
  const char* name;
  size_t (*read)(const Lines&, size_t, Run&);
};
static const Section SECTIONS[] = {
    {"Run parameters:", "run parameters", ReadRunParams},
    {"No sweep was collected", "no sweeps", ReadNoSweeps},
    {"Proportion of membership of each pre-defined", "membership table", ReadMembership},
    {"Overall proportion of membership of the", "membership table", ReadMembership},
    {"Allele-freq. divergence among pops", "divergence matrix", ReadDivergence},
    {"Estimated Ln Prob of Data", "summary values", ReadValues},
    {"Mean value of ln likelihood", "summary values", ReadValues},
    {"Mean value of alpha", "summary values", ReadValues},
    {"Mean value of allele freq corr", "summary values", ReadValues},
    {"Allele frequencies uncorrelated", "summary values", ReadValues},
    {"Allele frequencies drifted from ancestral frequencies", "summary values", ReadValues},
    {"Inferred ancestry of individuals:", "ancestry table", ReadAncestry},
    {"Estimated Allele Frequencies in each population", "allele frequencies", ReadFreqs},
    {"Values of parameters used in", "parameter listing", ReadListing},
};
static const char* REQUIRED[] = {"run parameters", "membership table", "divergence matrix", "summary values",
                                 "ancestry table", "allele frequencies", "parameter listing"};

// Binary data: a NUL byte, or more control characters than a text has, among the first bytes.
static bool Binary(const Lines& L) {
  size_t seen = 0, odd = 0;
  for (size_t i = 0; i < L.size() && seen < 4096; i++)
    for (unsigned char c : L[i]) {
      if (c == 0) return true;
      odd += c < 32 && c != '\t' && c != '\r' && c != '\f';
      seen++;
    }
  return odd * 20 > seen;
}

// False when the file is not a results file at all (it neither is empty nor begins with the
// banner, and is text); a results file cut short or lacking a section is read with r.problem
// set, and so is one of binary data (a damaged results file, not another text).
bool ReadResults(const std::string& file, Run& r) {
  std::ifstream in(file, std::ios::binary);
  Lines L;
  for (std::string line; std::getline(in, line);) L.push_back(line);
  if (Binary(L)) {
    r.problem = "damaged results file: binary data, not the text of a results file";
    return true;
  }
  size_t first = 0;
  while (first < L.size() && L[first].empty()) first++;
  if (first < L.size() && !Starts(L[first], std::string(52, '-'))) return false;
  std::set<std::string> seen;
  for (size_t i = first; i < L.size();) {
    const Section* s = nullptr;
    for (auto& sec : SECTIONS)
      if (Starts(L[i], sec.heading) && !seen.count(sec.name)) s = &sec;
    if (!s) {
      i++;
      continue;
    }
    seen.insert(s->name);
    i = s->read(L, i, r);
  }
  for (auto& line : L) ReadRunLine(line, r);
  const int nreq = sizeof REQUIRED / sizeof REQUIRED[0];
  for (int j = 0; j < nreq; j++) {
    if (seen.count(REQUIRED[j])) continue;
    bool later = false;
    for (int m = j + 1; m < nreq; m++) later = later || seen.count(REQUIRED[m]);
    Problem(r, (later ? "no " : "it ends before the ") + std::string(REQUIRED[j]));
  }
  return true;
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

// Replicate numbers: from a "rep<R>" directory when there is one; the others, and a number
// that an earlier run of the same K has taken already, get the free numbers of their K in
// sorted path order. numbered says how such a number came about.
void NumberReplicates(std::vector<Run>& runs) {
  std::map<int, std::map<int, std::string>> taken;  // K -> rep -> path
  for (auto& r : runs) {
    if (r.rep <= 0) {
      r.numbered = "in no rep<R> folder";
      r.rep = 0;
    } else if (!taken[r.k].insert({r.rep, r.path}).second) {
      r.numbered = "rep " + std::to_string(r.rep) + " repeats that of " + taken[r.k][r.rep];
      r.rep = 0;
    }
  }
  for (auto& r : runs) {
    if (r.rep > 0) continue;
    int next = 1;
    while (taken[r.k].count(next)) next++;
    r.rep = next;
    taken[r.k][next] = r.path;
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

// Every file ending in "_f" below dir, following links to directories but entering each
// directory once, so that a link loop ends.
static void ListResults(const fs::path& dir, std::set<std::pair<dev_t, ino_t>>& seen, std::vector<fs::path>& files) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return;
  if (!seen.insert({st.st_dev, st.st_ino}).second) {
    Warn(dir.string() + ": a directory read already (a link loop?), not read again");
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) Warn("cannot read the directory " + dir.string() + ": " + ec.message());
  std::vector<fs::path> subdirs;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    std::error_code e2;
    // A projection joined from chunks (chunks.tsv) has its chunks' own runs in chunks/: the
    // joined results stand for them.
    if (name == "chunks" && fs::is_regular_file(dir / "chunks.tsv", e2)) continue;
    if (fs::is_directory(p, e2))
      subdirs.push_back(p);
    else if (fs::is_regular_file(p, e2) && name.size() > 2 && name.substr(name.size() - 2) == "_f")
      files.push_back(p);
  }
  std::sort(subdirs.begin(), subdirs.end());
  for (auto& d : subdirs) ListResults(d, seen, files);
}

// Every results file below dir, read with its _q file and log; those that cannot be used
// carry the reason in problem.
std::vector<Run> FindRuns(const std::string& dir) {
  std::vector<fs::path> files;
  std::set<std::pair<dev_t, ino_t>> seen;
  ListResults(dir, seen, files);
  std::sort(files.begin(), files.end());
  std::vector<Run> runs;
  for (auto& f : files) {
    Run r;
    r.path = f.lexically_relative(dir).generic_string();
    r.dir = f.parent_path().string();
    std::string stem = f.string().substr(0, f.string().size() - 2);
    r.keepfreq = fs::exists(stem + "_holdout.tsv") && !fs::exists(stem + "_meanp.tsv");
    if (!ReadResults(f.string(), r)) {
      Warn(r.path + ": not a results file, ignored");
      continue;
    }
    if (r.problem.empty() && fs::exists(stem + "_q") && !ReadQFile(stem + "_q", r))
      Warn(r.path + ": unreadable _q file, using the results table");
    if (r.problem.empty() && (r.n == 0 || r.q.empty()))
      r.problem = "no ancestry proportions (prior-population rows and no _q file)";
    for (size_t x = 0; r.problem.empty() && x < r.q.size(); x++)
      if (!std::isfinite(r.q[x])) {
        char v[32];
        std::snprintf(v, sizeof v, "%g", r.q[x]);
        NonFinite(r, "ancestry proportion " + std::string(v) + " of individual " + std::to_string(x / r.k + 1) +
                         ", cluster " + std::to_string(x % r.k + 1));
      }
    r.drift = ReadDrift(f.string(), r.k);
    for (auto log : {f.parent_path() / "run.log", fs::path(stem + ".log")})
      if (r.log.empty() && fs::exists(log)) r.log = log.string();
    if (!r.log.empty()) ReadTrace(r.log, r);
    if (r.problem.empty()) ReadTraceFile(stem + "_trace.tsv", r);
    if (r.problem.empty()) ReadHeldOut(stem, r);
    r.freq = Freqs();
    r.rep = RepFromPath(f.lexically_relative(dir));
    runs.push_back(std::move(r));  // traces can be large: moved, not copied
  }
  return runs;
}

// The individuals of a run, as one text for comparing runs.
static std::string Who(const Run& r) {
  std::string s = std::to_string(r.n);
  for (int i = 0; i < r.n; i++)
    s += " " + (r.label.empty() ? std::to_string(r.index[i]) : r.label[i]) + "/" +
         (r.pop.empty() ? "" : std::to_string(r.pop[i]));
  return s;
}

// The individuals and what the run shows of their data, as one text.
static std::string DataOf(const Run& r) {
  std::string s = Who(r) + "\n" + std::to_string(r.loci);
  for (auto& l : r.locus) s += "\n" + l;
  s += "\n";
  for (int m : r.miss) s += std::to_string(m) + " ";
  return s;
}

// Why run r is not of the data of run m, which most runs share; of says how many those are.
static std::string OtherData(const Run& r, const Run& m, const std::string& of) {
  if (r.n != m.n) return std::to_string(r.n) + " individuals, not " + std::to_string(m.n) + " as in most runs" + of;
  if (Who(r) != Who(m)) return "other individuals (labels or populations) than in most runs" + of;
  std::string other = "other data than in most runs" + of + ": ";
  if (r.loci != m.loci) return other + std::to_string(r.loci) + " loci, not " + std::to_string(m.loci);
  for (size_t l = 0; l < r.locus.size() && l < m.locus.size(); l++)
    if (r.locus[l] != m.locus[l]) return other + "the alleles or the missing data of locus " + std::to_string(l + 1) + " differ";
  for (size_t i = 0; i < r.miss.size() && i < m.miss.size(); i++)
    if (r.miss[i] != m.miss[i])
      return other + "the missing data of individual " + std::to_string(i + 1) +
             (r.label.empty() ? "" : " (" + r.label[i] + ")") + " differ";
  return other + "the ancestry table differs";
}

// Runs that hold genotypes out show the data less those, so only runs of one mask (the same
// HOLDOUT and HOLDOUTSEED) can show the same data; runs of other masks still share the
// individuals and the loci.
static std::string MaskOf(const Run& r) { return Param(r, "HOLDOUT") + "/" + Param(r, "HOLDOUTSEED"); }
static std::string SizesOf(const Run& r) { return Who(r) + "\n" + std::to_string(r.loci); }

// The text most runs share by what(run), the first run that has it and how many do, among the
// usable runs for which in(run) holds.
struct Majority {
  std::string text;
  const Run* lead = nullptr;
  int count = 0, total = 0;
};
template <class What, class In>
static Majority MostOf(const std::vector<Run>& found, What what, In in) {
  std::map<std::string, int> count;
  Majority m;
  for (auto& r : found) {
    if (!r.problem.empty() || !in(r)) continue;
    m.total++;
    std::string d = what(r);
    if (++count[d] > m.count) m.text = d, m.lead = &r, m.count = count[d];
  }
  return m;
}

// The usable runs: complete, with finite values, and of the data that most runs have (the
// same individuals, loci, alleles and missing data; with held-out genotypes, the same
// individuals and loci as most runs and the same data as most runs of their mask). Every other
// run goes to skipped with its reason. The runs are moved out of found.
std::vector<Run> SelectRuns(std::vector<Run>& found, std::vector<Run>& skipped) {
  auto all = [](const Run&) { return true; };
  Majority sizes = MostOf(found, SizesOf, all);
  std::map<std::string, Majority> masks;
  for (auto& r : found)
    if (r.problem.empty() && !masks.count(MaskOf(r)))
      masks[MaskOf(r)] = MostOf(found, DataOf, [&](const Run& x) { return MaskOf(x) == MaskOf(r); });
  auto of = [](const Majority& m) { return " (" + std::to_string(m.count) + " of " + std::to_string(m.total) + ")"; };
  for (auto& r : found) {
    if (!r.problem.empty()) continue;
    const Majority& d = masks[MaskOf(r)];
    if (masks.size() > 1 && SizesOf(r) != sizes.text) r.problem = OtherData(r, *sizes.lead, of(sizes));
    else if (DataOf(r) != d.text) r.problem = OtherData(r, *d.lead, of(d));
  }
  std::vector<Run> good;
  for (auto& r : found) (r.problem.empty() ? good : skipped).push_back(std::move(r));
  return good;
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
