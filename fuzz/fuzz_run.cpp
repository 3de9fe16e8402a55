// Fuzz target of a whole short run: the driver's steps on small fuzzed inputs,
// with at most 4 + 4 sweeps, the results written into the private directory.
#include <cstdlib>
#include <cstring>

#include "harness.h"
#include "quorvel.h"

// Inputs larger than these are skipped; sweep counts are capped.
#define MAXINDS 64
#define MAXLOCI 32
#define MAXK 8

static Model M;
static Chain C;
static Sampler S;

// Sizes that keep one input fast; every parameter value the validation lets through is
// run, and every stop of the program (a fatal stop, the allocation stop) ends the input.
static int Small() {
  return NUMINDS <= MAXINDS && NUMLOCI <= MAXLOCI && MAXPOPS <= MAXK && EXTRACOLS <= 64 &&
         NUMBOXES <= 1000 && GENSBACK <= 16 && THREADS <= 4;
}

static void Body() {
  Welcome(stdout);
  GetParams();
  if (!Small()) return;
  strcpy(DATAFILE, "data");
  strcpy(OUTFILE, "out");
  if (BURNIN > 4) BURNIN = 4;
  if (NUMREPS > 4) NUMREPS = 4;
  if (STARTEM > 4) STARTEM = 4;
  // The clock's seed would make inputs irreproducible: the fixed or the given seed.
  RANDOMIZE = 0;
  LoadData(M);
  StartRun(M, C, S);
  int sweeps = BURNIN + NUMREPS;
  for (int rep = 0; rep < sweeps; rep++) Sweep(M, C, S, rep);
  if (sweeps % UPDATEFREQ != 0) ShowProgress(M, C, S, sweeps);
  WriteResults(M, C, sweeps, 1);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzSetup();
  S.ran = InitialSource();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  RunInput(SplitInput(data, size), Body);
  // The arrays of a finished or stopped run; FreeAll reports the missing ones on
  // the discarded standard output.
  if (M.Geno || M.Ind || M.Read) FreeAll(M);
  StopSampler(S);
  M = Model{};
  C = Chain{};
  S = Sampler{};
  S.ran = InitialSource();
  return 0;
}
