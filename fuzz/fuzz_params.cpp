// Fuzz target of the parameter reader: mainparams and extraparams from the input.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "harness.h"
#include "quorvel.h"

static void Body() {
  GetParams();
  // What the driver relies on once GetParams has returned.
  if (!memchr(DATAFILE, '\0', NAMELEN) || !memchr(OUTFILE, '\0', NAMELEN)) abort();
  if (!DATAFILE[0] || NUMINDS < 1 || NUMLOCI < 1 || MAXPOPS < 1 || EXTRACOLS < 0) abort();
  if (UPDATEFREQ < 1 || BURNIN < 0 || NUMREPS < 0 || (long long)BURNIN + NUMREPS > INT_MAX) abort();
  if (ComputeSaveInterval() < 0) abort();
  // Every gamma shape a run forms stays where the draws end; the tables have their sizes.
  if (ALPHA > SHAPEMAX || (INFERALPHA && ALPHAMAX > SHAPEMAX) || (!FREQSCORR && EPSILON > SHAPEMAX) ||
      (FREQSCORR && CORRA * CORRB * NUMINDS > SHAPEMAX))
    abort();
  if ((ANCESTDIST && NUMBOXES < 1) || (USEPOPINFO && (GENSBACK < 0 || GENSBACK == INT_MAX))) abort();
  // No real holds -0.
  for (int i = 0; i < NUMPARAMKEYS; i++)
    if (PARAMKEYS[i].dp && *PARAMKEYS[i].dp == 0.0 && std::signbit(*PARAMKEYS[i].dp)) abort();
  PrintAllParams(stdout);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzSetup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> parts = SplitInput(data, size);
  if (parts.size() > 2) parts.resize(2);
  RunInput(parts, Body);
  return 0;
}
