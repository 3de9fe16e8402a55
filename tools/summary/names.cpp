// The individuals of the runs with the names of their samples and populations: from
// populations.tsv and labels.tsv beside the runs' data file (as quorvel-convert writes them),
// or from the files given on the command line.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "summary.h"

namespace fs = std::filesystem;

std::string Inds::PopText(int p) const {
  auto it = popname.find(p);
  return it != popname.end() ? it->second : std::to_string(p);
}

// The rows of a two-column table: columns split at tabs when the line has one (so a name
// may hold blanks), else at blanks; the first row is a header when its first field is one of
// the given words. A row of other than two columns is an error with its line number. Empty
// when the file cannot be read.
std::vector<std::pair<std::string, std::string>> ReadPairs(const std::string& file,
                                                           const std::vector<std::string>& heads, std::string& err) {
  std::ifstream in(file);
  std::vector<std::pair<std::string, std::string>> rows;
  if (!in) {
    err = "cannot open " + file;
    return rows;
  }
  std::string line;
  for (int n = 1; std::getline(in, line); n++) {
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    const char* sep = line.find('\t') != std::string::npos ? "\t" : " ";
    std::vector<std::string> f;
    for (size_t p = line.find_first_not_of(sep), e; p != std::string::npos; p = line.find_first_not_of(sep, e)) {
      e = line.find_first_of(sep, p);
      f.push_back(line.substr(p, e == std::string::npos ? e : e - p));
    }
    for (auto& x : f) x.erase(0, x.find_first_not_of(' ')), x.erase(x.find_last_not_of(' ') + 1);
    if (rows.empty() && n == 1 && std::find(heads.begin(), heads.end(), f[0]) != heads.end()) continue;
    if (f.size() != 2 || f[0].empty() || f[1].empty()) {
      err = file + " line " + std::to_string(n) + ": expected two columns, found " + std::to_string(f.size()) +
            (f.size() > 2 && *sep == ' ' ? " (separate the columns by a tab to keep blanks in a name)" : "");
      return {};
    }
    rows.push_back({f[0], f[1]});
  }
  return rows;
}

static std::map<int, std::string> PopNames(const std::string& file, std::string& err) {
  std::map<int, std::string> names;
  for (auto& [num, name] : ReadPairs(file, {"pop"}, err)) {
    size_t end = 0;
    int p = 0;
    try {
      p = std::stoi(num, &end);
    } catch (...) {
    }
    if (end != num.size() || end == 0) {
      err = file + ": '" + num + "' is not a population number";
      return {};
    }
    names[p] = name;
  }
  return names;
}

// A file of that name beside the data file of some run: the folder of the data file after
// links are followed, then the folder that names it. Empty when there is none.
static std::string BesideData(const std::vector<Run>& runs, const std::string& name) {
  std::string found;
  for (auto& r : runs) {
    std::string data = Param(r, "DATAFILE");
    if (data.empty()) continue;
    fs::path p = fs::path(r.dir) / data;
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    for (const fs::path& d : {ec ? p.parent_path() : real.parent_path(), p.parent_path()}) {
      fs::path f = d / name;
      if (!fs::is_regular_file(f, ec)) continue;
      std::string s = fs::weakly_canonical(f, ec).string();
      if (found.empty()) found = s;
      else if (s != found) {
        Warn("the runs' data files have different " + name + " files; the names are from " + found);
        return found;
      }
      break;
    }
  }
  return found;
}

// The sample name of every individual: by label, or by row order when the runs have no labels.
static void SampleNames(Inds& inds, const std::string& file, bool given) {
  std::string err;
  auto rows = ReadPairs(file, {"label"}, err);
  if (!err.empty()) {
    if (given) Fail(err);
    Warn(err + "; no sample names");
    return;
  }
  std::map<std::string, std::string> byLabel(rows.begin(), rows.end());
  std::vector<std::string> names(inds.n);
  int unknown = 0;
  for (int i = 0; i < inds.n; i++) {
    if (inds.label.empty()) {
      if ((int)rows.size() != inds.n) {
        Warn(file + " has " + std::to_string(rows.size()) + " rows for " + std::to_string(inds.n) +
             " individuals without labels; no sample names");
        return;
      }
      names[i] = rows[i].second;
    } else if (byLabel.count(inds.label[i])) {
      names[i] = byLabel[inds.label[i]];
    } else {
      names[i] = inds.label[i];
      unknown++;
    }
  }
  if (unknown == inds.n) {
    Warn("no label of the runs is in " + file + "; no sample names");
    return;
  }
  if (unknown) Warn(std::to_string(unknown) + " labels of the runs are not in " + file + "; they stand as they are");
  inds.sample = names;
  inds.labelfile = file;
}

static void PopulationNames(Inds& inds, const std::string& file, bool given) {
  std::string err;
  auto names = PopNames(file, err);
  if (!err.empty()) {
    if (given) Fail(err);
    Warn(err + "; no population names");
    return;
  }
  std::set<int> missing;
  for (int p : inds.pop)
    if (!names.count(p)) missing.insert(p);
  if (!missing.empty())
    Warn(std::to_string(missing.size()) + " population number(s) of the runs have no name in " + file +
         ", e.g. " + std::to_string(*missing.begin()));
  inds.popname = names;
  inds.popfile = file;
}

Inds MakeInds(const std::vector<Run>& runs, const std::string& popfile, const std::string& labelfile,
              const std::string& groupfile, const std::string& order) {
  const Run& first = runs[0];
  Inds inds;
  inds.n = first.n;
  inds.index = first.index;
  inds.pop = first.pop;
  inds.label = first.label;
  std::string pf = popfile.empty() && !inds.pop.empty() ? BesideData(runs, "populations.tsv") : popfile;
  std::string lf = labelfile.empty() ? BesideData(runs, "labels.tsv") : labelfile;
  if (!pf.empty() && inds.pop.empty())
    Warn("the runs have no population column; " + pf + " is not used");
  else if (!pf.empty())
    PopulationNames(inds, pf, !popfile.empty());
  if (!lf.empty()) SampleNames(inds, lf, !labelfile.empty());
  if (!groupfile.empty()) ReadGroups(inds, groupfile);
  SettleOrder(inds, order);
  return inds;
}
