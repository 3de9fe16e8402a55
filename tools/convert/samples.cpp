// Sample selection (--samples) and the population map (--pops).
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "convert.h"

// The first few names, for error messages.
std::string ListNames(const std::vector<std::string> &names) {
  std::string s;
  for (size_t i = 0; i < names.size() && i < 5; i++) s += (i ? ", " : "") + names[i];
  if (names.size() > 5) s += ", ... (" + std::to_string(names.size()) + " in all)";
  return s;
}

static std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r"), e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

static std::ifstream OpenList(const std::string &file, const char *what) {
  std::ifstream in(file);
  if (!in) Fail("cannot open the %s %s", what, file.c_str());
  return in;
}

// Indices of the kept samples, in the order of the input; every sample without a list.
std::vector<int> SelectSamples(const std::vector<std::string> &names, const std::string &file) {
  std::vector<int> keep;
  if (file.empty()) {
    for (size_t i = 0; i < names.size(); i++) keep.push_back((int)i);
    return keep;
  }
  std::ifstream in = OpenList(file, "sample list");
  std::set<std::string> want, found;
  std::string line;
  while (std::getline(in, line))
    if (!Trim(line).empty()) want.insert(Trim(line));
  for (size_t i = 0; i < names.size(); i++)
    if (want.count(names[i])) keep.push_back((int)i), found.insert(names[i]);
  std::vector<std::string> absent;
  for (const std::string &w : want)
    if (!found.count(w)) absent.push_back(w);
  if (!absent.empty())
    Fail("%zu sample(s) of %s are not in the input: %s", absent.size(), file.c_str(),
         ListNames(absent).c_str());
  if (keep.empty()) Fail("the sample list %s names no sample", file.c_str());
  return keep;
}

// Population numbers 1..n in order of first appearance in the map, counting kept samples only.
PopMap ReadPopMap(const std::string &file, const std::vector<std::string> &names,
                  const std::vector<int> &keep) {
  PopMap pm;
  if (file.empty()) return pm;
  std::ifstream in = OpenList(file, "population map");
  std::map<std::string, std::string> popof;
  std::vector<std::string> order;  // samples in map order
  std::string line;
  for (int n = 1; std::getline(in, line); n++) {
    std::istringstream ss(line);
    std::string sample, pop, extra;
    if (!(ss >> sample) || sample[0] == '#') continue;
    if (n == 1 && sample == "sample") continue;  // a header line
    if (!(ss >> pop) || (ss >> extra))
      Fail("%s line %d: write a sample and its population, nothing else", file.c_str(), n);
    if (!popof.emplace(sample, pop).second)
      Fail("%s line %d: sample %s is listed twice", file.c_str(), n, sample.c_str());
    order.push_back(sample);
  }
  std::set<std::string> inFile(names.begin(), names.end()), isKept;
  for (int i : keep) isKept.insert(names[i]);
  std::vector<std::string> stray, unmapped;
  // A sample of the input left out by --samples may stay in the map; an unknown one may not.
  for (const std::string &s : order)
    if (!inFile.count(s)) stray.push_back(s);
  for (int i : keep)
    if (!popof.count(names[i])) unmapped.push_back(names[i]);
  if (!stray.empty())
    Fail("%zu sample(s) of %s are not in the input: %s", stray.size(), file.c_str(),
         ListNames(stray).c_str());
  if (!unmapped.empty())
    Fail("%zu sample(s) of the input have no population in %s: %s", unmapped.size(), file.c_str(),
         ListNames(unmapped).c_str());
  std::map<std::string, int> number;
  for (const std::string &s : order)
    if (isKept.count(s) && !number.count(popof[s])) {
      pm.popnames.push_back(popof[s]);
      number[popof[s]] = (int)pm.popnames.size();
    }
  for (int i : keep) pm.pop.push_back(number[popof[names[i]]]);
  return pm;
}
