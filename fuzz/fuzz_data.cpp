// Fuzz target of the data reader and the allele recoding: parameter files and
// data file from the input; the data file name is always "data".
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "quorvel.h"

#define MAXENTRIES (1 << 16)  // genotype entries of one input
#define MAXBYTES (256.0 * (1 << 20))  // the memory a run of one input may need

static Model M;

// The genotype values of the data file as a plain reading gives them: tokens split at
// space, tab and newline, each cut to its first 9 characters and read with atoi.
static std::vector<int> PlainValues() {
  std::vector<int> vals;
  FILE *f = fopen("data", "rb");
  if (!f) return vals;
  f = Decompressed(f, "data");  // the bytes the reader got
  std::string tok;
  std::vector<std::string> toks;
  for (int c; (c = getc(f)) != EOF;) {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!tok.empty()) toks.push_back(tok);
      tok.clear();
    } else {
      tok += (char)c;
    }
  }
  if (!tok.empty()) toks.push_back(tok);
  fclose(f);
  size_t lead = (LABEL != 0) + (POPDATA != 0) + (POPFLAG != 0) + (PHENOTYPE != 0) + EXTRACOLS, at = 0;
  for (long long row = 0; row < (long long)PLOIDY * NUMINDS; row++) {
    at += lead;
    for (int loc = 0; loc < NUMLOCI && at < toks.size(); loc++, at++)
      vals.push_back(atoi(toks[at].substr(0, 9).c_str()));
  }
  return vals;
}

static void Body() {
  GetParams();
  strcpy(DATAFILE, "data");
  long long n = (long long)NUMINDS * PLOIDY * NUMLOCI;
  if (n > MAXENTRIES) return;
  // The program's memory check comes before every allocation, as in a run: a size that no
  // machine could hold is refused there. A run that this machine could hold but the fuzzer's
  // memory limit could not is skipped.
  CheckRunSize();
  if (RunBytes(0, 0).Peak() > MAXBYTES) return;
  if (!AllocData(M)) abort();
  ReadInputFile(M);
  for (int i = 0; i < NUMINDS; i++)
    if (!memchr(M.Ind[i].label, '\0', LABELLEN)) abort();
  MAXALLELES = FindMaxAlleles(M);
  RunSize size = RunBytes(MAXALLELES, WideLociOf(M));
  NeedMemory(size.Peak(), size.data + size.reader);
  if (size.Peak() > MAXBYTES) return;
  if (!AllocModel(M)) abort();
  CountAlleles(M);
  // The recoding is a dense per-locus index over distinct values, and the missing marker
  // lies outside it.
  if (MISSING >= 0 && MISSING < MAXALLELES) abort();
  for (int loc = 0; loc < NUMLOCI; loc++)
    for (int a = 0; a < M.LocusAlleles[loc]; a++)
      for (int b = 0; b < a; b++)
        if (M.Translation[TransPos(loc, a)] == M.Translation[TransPos(loc, b)]) abort();
  // Every copy maps back to the value written in the file.
  std::vector<int> vals = PlainValues();
  if ((long long)vals.size() != n) abort();
  for (int ind = 0; ind < NUMINDS; ind++)
    for (int line = 0; line < PLOIDY; line++)
      for (int loc = 0; loc < NUMLOCI; loc++) {
        long long p = GenPos(ind, line, loc);
        int g = CellAt(M, (long long)PLOIDY * ind + line, loc);
        if (vals[p] == ORIGMISSING) {
          if (g != MISSING) abort();
        } else if (g < 0 || g >= M.LocusAlleles[loc] || M.Translation[TransPos(loc, g)] != vals[p]) {
          abort();
        }
      }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzSetup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  RunInput(SplitInput(data, size), Body);
  if (M.Geno || M.Ind || M.Read) FreeAll(M);
  M = Model{};
  return 0;
}
