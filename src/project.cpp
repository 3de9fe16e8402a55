// Projection: PROJECT names a panel file, the OUTFILE_meanp.tsv of an earlier run with
// PRINTMEANS 1 and LOCUSNAMES 1, and the allele frequencies of every cluster are fixed at its
// posterior means. The sweeps then sample Q, the origins and alpha alone; the frequency update
// (and with it every move of the frequency model) does not run.
//
// The data's loci are matched with the panel's by name, their alleles by code. A locus that
// only one side has is left out: its copies are made missing and it keeps no allele, so that
// it adds nothing to any step. An allele of the data that the panel lacks at its locus takes
// the smallest frequency of the panel at that locus in every cluster (the frequencies of that
// locus are not scaled again). Each kind of mismatch is reported in a line of its own.
//
// The models whose parameters are the frequencies' prior (FREQSCORR, DRIFT) have nothing to
// fit once the frequencies are fixed; USEPOPINFO ties clusters to the data's population
// numbers, which name nothing in the panel's clusters; the EM start climbs the frequencies
// with Q. Each is refused with PROJECT.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorvel.h"

char PROJECT[PATHLEN];
int LOCUSNAMES;

// The panel's frequencies for the data: by locus, allele of the reader's order and cluster,
// the loci one after the other from START[loc]; the loci used.
static std::vector<double> FREQ;
static std::vector<long long> START;
static int USED;

#define NAMESSHOWN 20  // loci named in the line of mismatched alleles; the rest are counted

void PresetProject() {
  PROJECT[0] = '\0';
  LOCUSNAMES = 0;
}

int CheckProject() {
  if (!PROJECT[0]) return 0;
  int bad = 0;
  bad |= Need(!LOCUSNAMES, "Need to set LOCUSNAMES 1 when PROJECT is set: the loci of the data "
                           "file are matched with the panel's by name\n");
  bad |= Need(FREQSCORR != 0, "PROJECT fixes the allele frequencies: FREQSCORR, a prior of the "
                              "frequencies, has nothing to fit (set FREQSCORR 0)\n");
  bad |= Need(DRIFT != 0, "PROJECT fixes the allele frequencies: DRIFT, a prior of the "
                          "frequencies, has nothing to fit (set DRIFT 0)\n");
  bad |= Need(USEPOPINFO != 0, "PROJECT cannot run with USEPOPINFO: the panel's clusters are not "
                               "the populations of this data file (set USEPOPINFO 0)\n");
  bad |= Need(STARTEM != 0, "PROJECT cannot run with STARTEM: the EM start climbs the allele "
                            "frequencies too (set STARTEM 0)\n");
  return bad;
}

void PrintProjectParams(FILE *out) {
  if (LOCUSNAMES) fprintf(out, "LOCUSNAMES=%d,\t", LOCUSNAMES);
  if (PROJECT[0]) fprintf(out, "PROJECT=%s,\t", PROJECT);
}

void PrintProjectRun(FILE *out) {
  if (PROJECT[0]) fprintf(out, "Allele frequencies fixed from %s (%d loci used)\n", PROJECT, USED);
}

[[noreturn]] static void PanelFault(int line, const char *what) {
  if (line > 0) printf("Error in the panel file \"%s\", line %d: %s\n", PROJECT, line, what);
  else printf("Error in the panel file \"%s\": %s\n", PROJECT, what);
  Kill();
}

static std::vector<std::string> TabFields(const std::string &line) {
  std::vector<std::string> f;
  size_t a = 0;
  for (;;) {
    size_t b = line.find('\t', a);
    f.push_back(line.substr(a, b == std::string::npos ? std::string::npos : b - a));
    if (b == std::string::npos) return f;
    a = b + 1;
  }
}

static int WholeField(const std::string &s, long long *v) {
  char *end = nullptr;
  errno = 0;
  *v = strtoll(s.c_str(), &end, 10);
  return !s.empty() && *end == '\0' && errno == 0 && *v >= INT_MIN && *v <= INT_MAX;
}

// A panel locus: its alleles' codes and their frequencies, K to an allele.
struct PanelLocus {
  std::vector<int> code;
  std::vector<double> p;
};

// The panel file read whole: its loci by name.
static void ReadPanel(std::vector<PanelLocus> &loci, std::unordered_map<std::string, int> &byname) {
  FILE *f = OpenInputFile(PROJECT);
  if (!f) {
    printf("Unable to open the panel file \"%s\" (PROJECT).\n", PROJECT);
    Kill();
  }
  std::string line;
  int n = 0, lastlocus = INT_MIN, K = 0;
  char *buf = nullptr;
  size_t cap = 0;
  ssize_t got;
  while ((got = getline(&buf, &cap, f)) >= 0) {
    line.assign(buf, (size_t)got);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    n++;
    std::vector<std::string> t = TabFields(line);
    if (n == 1) {
      K = (int)t.size() - 3;
      int ok = K >= 1 && t[0] == "locus" && t[1] == "allele";
      for (int k = 0; ok && k < K; k++) ok = t[2 + k] == "P" + std::to_string(k + 1);
      if (!ok || t.back() != "name") {
        free(buf);
        fclose(f);
        PanelFault(0, ok || (t.size() >= 3 && t[0] == "locus" && t[1] == "allele")
                          ? "its loci have no names (write it from a run with LOCUSNAMES 1)"
                          : "no header line locus, allele, P1 ... PK, name (an OUTFILE_meanp.tsv "
                            "of a run with PRINTMEANS 1 and LOCUSNAMES 1)");
      }
      if (K != MAXPOPS) {
        char msg[160];
        snprintf(msg, sizeof msg, "it holds the frequencies of %d clusters, and MAXPOPS is %d: they must match",
                 K, MAXPOPS);
        free(buf);
        fclose(f);
        PanelFault(0, msg);
      }
      continue;
    }
    const char *fault = nullptr;
    long long locus = 0, code = 0;
    std::vector<double> p(K);
    if ((int)t.size() != K + 3) fault = "not the fields of the header";
    else if (!WholeField(t[0], &locus) || !WholeField(t[1], &code)) fault = "a locus or allele that is no whole number";
    else if (t.back().empty()) fault = "a locus without a name";
    for (int k = 0; !fault && k < K; k++) {
      char *end = nullptr;
      p[k] = strtod(t[2 + k].c_str(), &end);
      if (t[2 + k].empty() || *end || !(p[k] > 0.0 && p[k] <= 1.0))
        fault = "a frequency that is not a number above 0 and at most 1";
    }
    if (!fault) {
      auto at = byname.find(t.back());
      if (locus != lastlocus) {
        if (at != byname.end()) fault = "a locus name given to two loci";
        else {
          byname.emplace(t.back(), (int)loci.size());
          loci.emplace_back();
          lastlocus = (int)locus;
        }
      } else if (at == byname.end() || at->second != (int)loci.size() - 1) {
        fault = "two names for one locus";
      }
    }
    if (!fault) {
      PanelLocus &pl = loci.back();
      for (int c : pl.code)
        if (c == code) fault = "an allele given twice at its locus";
      pl.code.push_back((int)code);
      pl.p.insert(pl.p.end(), p.begin(), p.end());
    }
    if (fault) {
      free(buf);
      fclose(f);
      PanelFault(n, fault);
    }
  }
  free(buf);
  fclose(f);
  if (n == 0) PanelFault(0, "it is empty");
}

void MatchPanel(Model &m) {
  if (!PROJECT[0]) return;
  std::vector<PanelLocus> panel;
  std::unordered_map<std::string, int> byname;
  ReadPanel(panel, byname);
  const int K = MAXPOPS;
  AlleleLists &al = *m.Found;
  std::vector<int> of(NUMLOCI, -1);  // the panel locus of every locus of the data
  std::vector<char> inpanel(panel.size(), 0);
  int dataonly = 0;
  for (int loc = 0; loc < NUMLOCI; loc++) {
    auto at = byname.find((*m.Names)[loc]);  // the reader refused a name given twice
    if (at == byname.end()) dataonly++;
    else of[loc] = at->second, inpanel[at->second] = 1;
  }
  USED = NUMLOCI - dataonly;
  int panelonly = (int)panel.size() - USED;
  printf("Panel \"%s\": %d loci used; left out: %d loci of the data not in the panel, %d loci of "
         "the panel not in the data\n",
         PROJECT, USED, dataonly, panelonly);
  if (USED == 0) {
    printf("No locus of the data file is in the panel: nothing to project\n");
    Kill();
  }
  // The loci left out: missing at every copy, no allele of their own.
  if (dataonly > 0) {
    int32_t *row = RowBuf<int32_t>(0);
    const int32_t miss = ReadMissing();
    for (long long r = 0; r < (long long)PLOIDY * NUMINDS; r++) {
      ReadRowCells(m, r, row);
      for (int loc = 0; loc < NUMLOCI; loc++)
        if (of[loc] < 0) row[loc] = miss;
      WriteRowCells(m, r, row);
    }
    for (int loc = 0; loc < NUMLOCI; loc++)
      if (of[loc] < 0) al.vals[loc].clear(), al.count[loc] = 0;
  }
  FREQ.clear();
  START.assign((size_t)NUMLOCI + 1, 0);
  long long absent = 0;
  int mismatched = 0;
  std::string names;
  for (int loc = 0; loc < NUMLOCI; loc++) {
    START[loc] = (long long)FREQ.size();
    if (of[loc] < 0) continue;
    const PanelLocus &pl = panel[of[loc]];
    double least = pl.p[0];
    for (double v : pl.p) least = v < least ? v : least;
    int bad = 0;
    for (int code : al.vals[loc]) {
      size_t a = 0;
      while (a < pl.code.size() && pl.code[a] != code) a++;
      for (int k = 0; k < K; k++) FREQ.push_back(a < pl.code.size() ? pl.p[a * K + k] : least);
      if (a == pl.code.size()) absent++, bad = 1;
    }
    if (bad && ++mismatched <= NAMESSHOWN) names += (mismatched > 1 ? ", " : "") + (*m.Names)[loc];
  }
  START[NUMLOCI] = (long long)FREQ.size();
  if (mismatched > 0) {
    printf("%lld allele%s of the data at %d loc%s %s not in the panel and take%s the panel's smallest "
           "frequency at the locus: %s",
           absent, absent == 1 ? "" : "s", mismatched, mismatched == 1 ? "us" : "i", absent == 1 ? "is" : "are",
           absent == 1 ? "s" : "", names.c_str());
    if (mismatched > NAMESSHOWN) printf(", and %d more", mismatched - NAMESSHOWN);
    printf("\n");
  }
}

void SetPanelFrequencies(Model &m) {
  if (!PROJECT[0]) return;
  for (int loc = 0; loc < NUMLOCI; loc++)
    for (int a = 0; a < m.LocusAlleles[loc]; a++)
      for (int k = 0; k < MAXPOPS; k++) m.P[PPos(loc, k, a)] = FREQ[START[loc] + (long long)a * MAXPOPS + k];
}
