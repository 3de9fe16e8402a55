// Fuzz target of the data reader and the allele recoding: parameter files and
// data file from the input; the data file name is always "data".
#include <cstdlib>
#include <cstring>

#include "harness.h"
#include "quorvel.h"

#define MAXENTRIES (1 << 16)  // genotype entries of one input

static int *Geno, *Raw, *Trans, *Alleles;
static IndRecord *Ind;

static void Body() {
  GetParams();
  strcpy(DATAFILE, "data");
  long long n = (long long)NUMINDS * 2 * NUMLOCI;
  if (n > MAXENTRIES) return;
  Geno = (int *)SafeCalloc(n, sizeof(int));
  Ind = (IndRecord *)SafeCalloc(NUMINDS, sizeof(IndRecord));
  if (!Geno || !Ind) abort();
  ReadInputFile(Geno, Ind);
  for (int i = 0; i < NUMINDS; i++)
    if (!memchr(Ind[i].label, '\0', LABELLEN)) abort();
  MAXALLELES = FindMaxAlleles(Geno);
  Raw = (int *)SafeCalloc(n, sizeof(int));
  Trans = (int *)SafeCalloc((long long)NUMLOCI * MAXALLELES, sizeof(int));
  Alleles = (int *)SafeCalloc(NUMLOCI, sizeof(int));
  if (!Raw || !Trans || !Alleles) abort();
  memcpy(Raw, Geno, n * sizeof(int));
  CountAlleles(Geno, Alleles, Trans);
  // The recoding is a dense per-locus index that maps back to the value read.
  if (MISSING >= 0 && MISSING < MAXALLELES) abort();
  for (int ind = 0; ind < NUMINDS; ind++)
    for (int line = 0; line < 2; line++)
      for (int loc = 0; loc < NUMLOCI; loc++) {
        int p = GenPos(ind, line, loc), g = Geno[p];
        if (Raw[p] == ORIGMISSING) {
          if (g != MISSING) abort();
        } else if (g < 0 || g >= Alleles[loc] || Trans[TransPos(loc, g)] != Raw[p]) {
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
  for (void *p : {(void *)Geno, (void *)Raw, (void *)Trans, (void *)Alleles, (void *)Ind}) free(p);
  Geno = Raw = Trans = Alleles = nullptr;
  Ind = nullptr;
  return 0;
}
