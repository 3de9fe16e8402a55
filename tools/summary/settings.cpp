// The settings that define a run's model: runs that differ in one of them are no replicates of
// each other, so a summary either refuses them or summarises each setting on its own.
#include <algorithm>
#include <cctype>
#include <set>

#include "summary.h"

// Keys of the parameter listing that do not define the model: K itself, where the seed
// comes from, the output's names and what is printed, the description of the data file (runs
// of other data are told apart by their data, see SelectRuns), and the length and start of the
// chain, which change how well a run reaches the posterior but not which posterior it is (runs
// of one model that ran longer or shorter are what the convergence check compares), and the
// HOLDOUTSEED of the held-out genotypes (runs of different sets are summarised together, with
// no ln P(D) or R-hat formed across them: see HeldOutApart).
static const std::set<std::string> NOT_MODEL = {
    "MAXPOPS",   "SEED",       "RANDOMIZE",    "THREADS",  "OUTFILE",     "DATAFILE",   "INFILE",
    "NUMINDS",   "NUMLOCI",    "MISSING",      "LABEL",    "POPDATA",     "POPFLAG",    "PHENOTYPE",
    "EXTRACOLS", "UPDATEFREQ", "PRINTLIKES",   "PRINTKLD", "PRINTQHAT",   "ECHODATA",   "PICTUREFILE",
    "INTERMEDSAVE", "REPORTHITRATE", "ANCESTDIST", "NUMBOXES", "ANCESTPINT", "BURNIN", "NUMREPS",
    "PRINTMEANS", "HOLDOUTSEED", "TRACE", "CHECKPOINT", "STARTEM", "EMTOL"};

// A key that the listing holds only when it is set away from its default.
static std::string Unlisted(const std::string& key) { return key == "DRIFT" ? "0" : "not listed"; }

static std::string Value(const Run& r, const std::string& key) {
  for (auto& kv : r.params)
    if (kv.first == key) return kv.second;
  return Unlisted(key);
}

std::vector<std::string> ModelKeys(const std::vector<Run>& runs) {
  std::vector<std::string> keys;
  for (auto& r : runs)
    for (auto& kv : r.params)
      if (!NOT_MODEL.count(kv.first) && std::find(keys.begin(), keys.end(), kv.first) == keys.end())
        keys.push_back(kv.first);
  return keys;
}

static std::string SettingOf(const Run& r, const std::vector<std::string>& keys) {
  std::string s;
  for (auto& key : keys) s += Value(r, key) + "\n";
  return s;
}

// The runs in groups of one setting each, the group of most runs first (ties: the first in
// path order), each group in the order of the runs.
std::vector<Setting> SplitBySetting(const std::vector<Run>& runs) {
  std::vector<std::string> keys = ModelKeys(runs);
  std::vector<Setting> groups;
  std::vector<std::string> of;
  for (size_t i = 0; i < runs.size(); i++) {
    std::string s = SettingOf(runs[i], keys);
    size_t g = std::find(of.begin(), of.end(), s) - of.begin();
    if (g == of.size()) of.push_back(s), groups.push_back(Setting());
    groups[g].runs.push_back(runs[i]);
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Setting& a, const Setting& b) { return a.runs.size() > b.runs.size(); });
  // The keys that tell the groups apart, each with the group's value.
  for (auto& key : keys) {
    std::set<std::string> values;
    for (auto& g : groups) values.insert(Value(g.runs[0], key));
    if (values.size() < 2) continue;
    for (auto& g : groups) g.differs.push_back({key, Value(g.runs[0], key)});
  }
  // Folder names from the differing keys that every group lists, as KEY=VALUE joined by '_';
  // setting1, setting2, ... when these do not tell the groups apart or grow too long.
  std::set<std::string> names;
  bool plain = true;
  for (auto& g : groups) {
    for (auto& [key, value] : g.differs) {
      bool listed = true;
      for (auto& h : groups) listed = listed && Value(h.runs[0], key) != "not listed";
      if (!listed) continue;
      g.name += (g.name.empty() ? "" : "_") + key + "=" + value;
    }
    for (char& c : g.name)
      if (!std::isalnum((unsigned char)c) && c != '.' && c != '=' && c != '_' && c != '-') c = '-';
    plain = plain && !g.name.empty() && g.name.size() <= 80 && names.insert(g.name).second;
  }
  for (size_t g = 0; g < groups.size() && !plain; g++) groups[g].name = "setting" + std::to_string(g + 1);
  return groups;
}

// Empty when every run has the same model; otherwise the first key (in listing order) whose
// value differs, with the values of the two largest groups and a run of each.
std::string SettingConflict(const std::vector<Setting>& groups) {
  if (groups.size() < 2) return "";
  const Setting &a = groups[0], &b = groups[1];
  size_t j = 0;
  while (a.differs[j].second == b.differs[j].second) j++;
  std::string key = a.differs[j].first;
  auto side = [&](const Setting& g) {
    size_t n = g.runs.size();
    return Value(g.runs[0], key) + " (" + std::to_string(n) + (n == 1 ? " run" : " runs") + ", " +
           (n == 1 ? "" : "e.g. ") + g.runs[0].path + ")";
  };
  return "the runs differ in " + key + ": " + side(a) + " and " + side(b) +
         "; summarise them apart, or give --by-setting";
}
