// Labels for the data file: unique, at most MAXLABEL characters, no white space.
#include <map>
#include <set>

#include "convert.h"

// A name whose cut form is unique keeps it; names whose cut forms clash all get
// the cut form shortened to make room for "_1", "_2", ... (skipping labels in use).
std::vector<std::string> MakeLabels(const std::vector<std::string> &names) {
  size_t n = names.size();
  std::vector<std::string> cut(n), labels(n);
  std::map<std::string, int> count;
  for (size_t i = 0; i < n; i++) {
    std::string s = names[i];
    for (char &c : s)
      if ((unsigned char)c <= ' ') c = '_';  // the data reader splits tokens at white space
    cut[i] = s.substr(0, MAXLABEL);
    count[cut[i]]++;
  }
  std::set<std::string> taken;
  for (size_t i = 0; i < n; i++)
    if (count[cut[i]] == 1) taken.insert(labels[i] = cut[i]);
  std::map<std::string, int> next;
  for (size_t i = 0; i < n; i++) {
    if (count[cut[i]] == 1) continue;
    int &k = next[cut[i]];
    std::string cand;
    do {
      std::string suffix = "_" + std::to_string(++k);
      cand = cut[i].substr(0, MAXLABEL - suffix.size()) + suffix;
    } while (taken.count(cand));
    taken.insert(labels[i] = cand);
  }
  return labels;
}
