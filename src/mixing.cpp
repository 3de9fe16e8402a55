// Mixing moves (MIXING 1): steps added to every sweep that leave the posterior as it is and
// loosen the pairs of blocks that pin each other when the loci are many. Each updates a block
// with the block that pins it integrated out, and the sweep's next step then draws that block
// from its full conditional, so that the pair is one exact block update:
//   - alpha given the copies by origin, Q integrated out (before the admixture update of Q);
//   - under DRIFT every F, then every locus's ancestral frequencies, given the copies by origin,
//     P integrated out (before the frequency update);
//   - under FREQSCORR every locus's correlation factor, P integrated out (likewise).
// Every draw is taken on the caller's thread from the run's source in a fixed order; the
// per-locus densities are formed on the threads and summed in locus order, so that every
// THREADS gives the same bytes.
#include <cmath>
#include <cstdio>

#include "quorvel.h"

int MIXING;

void PresetMixing() { MIXING = 0; }

int CheckMixing() { return Need(MIXING != 0 && MIXING != 1, "Need to set MIXING to 0 or 1\n"); }

void PrintMixingParams(FILE *out) {
  if (MIXING) fprintf(out, "MIXING=%d,\t", MIXING);
}
