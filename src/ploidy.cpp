// Ploidy: PLOIDY allele copies per individual, PLOIDY rows of it in the data file, the rows of
// one individual one after the other. Every per-copy step works on rows, so that only the rows
// of an individual (PLOIDY ind .. PLOIDY ind + PLOIDY - 1) depend on the key.
//
// Mixed ploidy: PLOIDY is the largest ploidy of the data, and an individual of lower ploidy
// gives its surplus rows as missing at every locus. Those copies are no copies of it: the steps
// skip them as they skip every missing copy, and the missing-data figures and the held-out
// genotypes leave them out. With PLOIDY 2 a wholly missing row stays missing data, as it always
// was, so that a diploid run is the run it always was.
#include <cstdio>

#include "quorvel.h"

int PLOIDY = 2;

void PresetPloidy() { PLOIDY = 2; }

int CheckPloidy() {
  return Need(PLOIDY < 1 || PLOIDY > PLOIDYMAX, "Need to set PLOIDY between 1 and 64\n");
}

void PrintPloidyParams(FILE *out) {
  if (PLOIDY != 2) fprintf(out, "PLOIDY=%d,\t", PLOIDY);
}

void PrintPloidyRun(FILE *out) {
  if (PLOIDY != 2) fprintf(out, "   %d allele copies per individual (PLOIDY)\n", PLOIDY);
}

int IndCopies(const int *missrow, unsigned char *surplus) {
  int n = 0;
  for (int i = 0; i < PLOIDY; i++) n += surplus[i] = PLOIDY != 2 && missrow[i] == NUMLOCI;
  if (n == PLOIDY)
    for (int i = 0; i < PLOIDY; i++) surplus[i] = 0;
  return n == PLOIDY ? PLOIDY : PLOIDY - n;
}
