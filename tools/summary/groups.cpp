// Groups of populations (--groups, e.g. regions) and the order of groups and populations
// (--order), settled into one order of the populations that every figure and table follows.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "summary.h"

std::string Inds::GroupOf(int p) const {
  auto it = group.find(p);
  return it != group.end() ? it->second : "";
}

int Inds::Rank(int p) const {
  auto it = rank.find(p);
  return it != rank.end() ? it->second : (int)poporder.size() + p;
}

// The population numbers of the runs that a name or number stands for: the numbers whose
// name it is, else the number itself when the runs have it.
static std::vector<int> PopsNamed(const Inds& inds, const std::set<int>& pops, const std::string& name) {
  std::vector<int> found;
  for (int p : pops)
    if (inds.popname.count(p) && inds.popname.at(p) == name) found.push_back(p);
  if (found.empty() && name.find_first_not_of("0123456789") == std::string::npos && name.size() < 10 &&
      pops.count(std::stoi(name)))
    found.push_back(std::stoi(name));
  return found;
}

static std::set<int> PopsOf(const Inds& inds) { return std::set<int>(inds.pop.begin(), inds.pop.end()); }

// The groups table, population (name or number) and group, one pair a line; a header line
// "population ..." or "pop ..." is skipped. A population given two groups is an error.
void ReadGroups(Inds& inds, const std::string& file) {
  if (inds.pop.empty()) {
    Warn("the runs have no population column; " + file + " is not used");
    return;
  }
  std::string err;
  auto rows = ReadPairs(file, {"population", "pop"}, err);
  if (!err.empty()) Fail(err);
  std::set<int> pops = PopsOf(inds);
  std::set<std::string> unknown;
  for (auto& [name, grp] : rows) {
    std::vector<int> ps = PopsNamed(inds, pops, name);
    if (ps.empty()) unknown.insert(name);
    for (int p : ps) {
      if (inds.group.count(p) && inds.group[p] != grp)
        Fail(file + ": population " + name + " is in two groups, " + inds.group[p] + " and " + grp);
      inds.group[p] = grp;
      if (std::find(inds.grouporder.begin(), inds.grouporder.end(), grp) == inds.grouporder.end())
        inds.grouporder.push_back(grp);
    }
  }
  if (!unknown.empty())
    Warn(std::to_string(unknown.size()) + " population(s) of " + file + " are not in the runs, e.g. " + *unknown.begin());
  int none = 0;
  std::string example;
  for (int p : pops)
    if (!inds.group.count(p) && none++ == 0) example = inds.PopText(p);
  if (none)
    Warn(std::to_string(none) + " population(s) of the runs have no group in " + file + ", e.g. " + example +
         "; they stand last, without a group");
  inds.groupfile = file;
}

// The items of --order: the lines of a file of that name, else the comma-separated list.
static std::vector<std::string> OrderItems(const std::string& arg) {
  std::vector<std::string> items;
  std::error_code ec;
  if (std::filesystem::is_regular_file(arg, ec)) {
    std::ifstream in(arg);
    for (std::string line; std::getline(in, line);) {
      line.erase(line.find_last_not_of(" \t\r") + 1);
      line.erase(0, line.find_first_not_of(" \t"));
      if (!line.empty()) items.push_back(line);
    }
    return items;
  }
  for (size_t p = 0;;) {
    size_t e = arg.find(',', p);
    std::string item = arg.substr(p, e == std::string::npos ? e : e - p);
    item.erase(item.find_last_not_of(' ') + 1);
    item.erase(0, item.find_first_not_of(' '));
    if (!item.empty()) items.push_back(item);
    if (e == std::string::npos) return items;
    p = e + 1;
  }
}

// The order of the populations: groups as --order lists them, then the others in the order
// of the groups table, the populations without a group last; within a group the populations
// as --order lists them, then the others by number. An item that is neither a group nor a
// population of the runs is an error.
void SettleOrder(Inds& inds, const std::string& order) {
  std::set<int> pops = PopsOf(inds);
  std::vector<std::string> groups;
  std::vector<int> listed;
  if (!order.empty() && inds.pop.empty()) Warn("the runs have no population column; --order is not used");
  if (!order.empty() && !inds.pop.empty()) {
    for (auto& item : OrderItems(order)) {
      bool group = std::find(inds.grouporder.begin(), inds.grouporder.end(), item) != inds.grouporder.end();
      if (group && std::find(groups.begin(), groups.end(), item) == groups.end()) groups.push_back(item);
      std::vector<int> ps = PopsNamed(inds, pops, item);
      if (!group && ps.empty()) Fail("--order: " + item + " is neither a group nor a population of the runs");
      for (int p : ps)
        if (std::find(listed.begin(), listed.end(), p) == listed.end()) listed.push_back(p);
    }
    inds.ordered = true;
  }
  for (auto& g : inds.grouporder)
    if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
  groups.push_back("");  // the populations without a group
  for (int p : pops)
    if (std::find(listed.begin(), listed.end(), p) == listed.end()) listed.push_back(p);
  inds.poporder.clear();
  inds.rank.clear();
  for (auto& g : groups)
    for (int p : listed)
      if (inds.GroupOf(p) == g) inds.rank[p] = (int)inds.poporder.size(), inds.poporder.push_back(p);
  inds.ordered = inds.ordered || !inds.group.empty();
}

// The individuals in the order of the tables: by population rank when an order or groups are
// given, else as in the data.
std::vector<int> TableOrder(const Inds& inds) {
  std::vector<int> order(inds.n);
  for (int i = 0; i < inds.n; i++) order[i] = i;
  if (inds.ordered)
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return inds.Rank(inds.pop[a]) < inds.Rank(inds.pop[b]); });
  return order;
}
