// Labels for the data file: unique, at most MAXLABEL characters, no white space.
#include <map>
#include <set>

#include "convert.h"

// The first bytes of s, at most n, without cutting a UTF-8 character in two.
std::string CutUtf8(const std::string &s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && ((unsigned char)s[n] & 0xc0) == 0x80) n--;  // s[n] continues the character before
  return s.substr(0, n);
}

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
    cut[i] = CutUtf8(s, MAXLABEL);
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
      cand = CutUtf8(cut[i], MAXLABEL - suffix.size()) + suffix;
    } while (taken.count(cand));
    taken.insert(labels[i] = cand);
  }
  return labels;
}
