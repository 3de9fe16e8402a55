// mainparams and extraparams: every key of quorvel's table, defaults except the data layout;
// checked by quorvel itself when it is there.
#include <cstdio>
#include <cstring>

#include "convert.h"
#include "quorvel.h"

static void WriteKeys(const std::string &path, const char *title, int main) {
  FILE *f = CreateFile(path);
  fprintf(f, "%s\n\n", title);  // no '#': the reader skips text up to the next '#'
  for (int i = 0; i < NUMPARAMKEYS; i++) {
    const ParamKey &k = PARAMKEYS[i];
    if (k.main != main) continue;
    if (k.ip == &LOCUSNAMES && !LOCUSNAMES) continue;  // written only for a data file that names its loci
    if (k.ip) fprintf(f, "#define %-15s %d\n", k.name, *k.ip);
    else if (k.dp) fprintf(f, "#define %-15s %g\n", k.name, *k.dp);
    else if (k.sp[0]) fprintf(f, "#define %-15s %s\n", k.name, k.sp);  // an empty name would eat the next token
  }
  CloseFile(f, path);
}

void WriteParams(const std::string &dir, const std::string &dataname, int ninds, int nloci,
                 bool popdata, int maxpops, int ploidy, bool locusnames) {
  PresetValues();
  snprintf(DATAFILE, NAMELEN, "%s", dataname.c_str());
  NUMINDS = ninds;
  NUMLOCI = nloci;
  MISSING = MISSINGCODE;
  LABEL = 1;
  POPDATA = popdata ? 1 : 0;
  POPFLAG = 0;
  PHENOTYPE = 0;
  EXTRACOLS = 0;
  MAXPOPS = maxpops;
  PLOIDY = ploidy;
  LOCUSNAMES = locusnames ? 1 : 0;
  WriteKeys(dir + "/mainparams", "Main parameters of quorvel, written by quorvel-convert.", 1);
  WriteKeys(dir + "/extraparams",
            "Further parameters of quorvel, written by quorvel-convert.\n"
            "For many SNPs from clusters that drifted apart only a little from a common ancestral\n"
            "population, DRIFT 1 fits ancestral frequencies and a drift F per cluster (not with\n"
            "FREQSCORR; see Choosing a model in the manual, docs/models.md).",
            0);
  auto num = [](int v) { return std::to_string(v); };
  std::vector<std::pair<std::string, std::string>> want = {
      {"INFILE", dataname}, {"NUMINDS", num(ninds)}, {"NUMLOCI", num(nloci)}, {"MISSING", num(MISSINGCODE)},
      {"LABEL", "1"}, {"POPDATA", popdata ? "1" : "0"}, {"POPFLAG", "0"}, {"PHENOTYPE", "0"},
      {"EXTRACOLS", "0"}, {"MAXPOPS", num(maxpops)}, {"PLOIDY", num(ploidy)}};
  if (locusnames) want.push_back({"LOCUSNAMES", "1"});
  CheckParams(dir, want);
}
