// Fuzz target of a whole short run: the driver's steps on small fuzzed inputs,
// with at most 8 sweeps. The driver unit is compiled into this file so that the
// run uses its own allocation, initialisation and release of the model arrays.
#include "harness.h"

#define main QuorvelMain
#include "quorvel.cpp"
#undef main

// Inputs larger than these are skipped; sweep counts and table sizes are capped.
#define MAXINDS 64
#define MAXLOCI 32
#define MAXK 8

static Model M;

static int Small() {
  return NUMINDS <= MAXINDS && NUMLOCI <= MAXLOCI && MAXPOPS <= MAXK && EXTRACOLS <= 64 &&
         NUMBOXES <= 1000 && GENSBACK <= 16;
}

// Open fault, reported: the membership table walks every integer from the smallest
// to the largest population number, so a wide range takes minutes. Such inputs are
// skipped until the table walks only the numbers present.
static long long PopSpan() {
  int lo = M.Ind[0].pop, hi = M.Ind[0].pop;
  for (int i = 1; i < NUMINDS; i++) {
    if (M.Ind[i].pop < lo) lo = M.Ind[i].pop;
    if (M.Ind[i].pop > hi) hi = M.Ind[i].pop;
  }
  return (long long)hi - lo;
}

static void Body() {
  Welcome(stdout);
  GetParams();
  if (!Small()) return;
  strcpy(DATAFILE, "data");
  strcpy(OUTFILE, "out");
  if (BURNIN > 4) BURNIN = 4;
  if (NUMREPS > 4) NUMREPS = 4;
  M.Geno = (int *)SafeCalloc(Extent(NUMINDS, 2, NUMLOCI), sizeof(int));
  M.Ind = (IndRecord *)SafeCalloc(NUMINDS, sizeof(IndRecord));
  if (!M.Geno || !M.Ind) abort();
  ReadInputFile(M.Geno, M.Ind);
  if (POPDATA && PopSpan() > 100000) return;
  MAXALLELES = FindMaxAlleles(M.Geno);
  AllocModel(M);
  if (!ModelComplete(M)) abort();
  // The clock's seed would make inputs irreproducible: a fixed or given seed instead.
  if (SEED != SEED_DEFAULT) SeedRandom((unsigned)SEED);
  RANDOMIZE = 0;

  NOALPHA = 0;
  double alpha = ALPHA, alphasum = 0.0, like = 0.0, likesum = 0.0, likesq = 0.0;
  int save = ComputeSaveInterval();
  Initialization(M);
  long long sweeps = (long long)BURNIN + NUMREPS;
  for (int rep = 0; rep < sweeps; rep++) {
    int n = rep + 1;
    UpdateP(M.P, M.FreqPrior, M.CorrFactor, M.LocusAlleles, M.Geno, M.Z);
    UpdateQ(M.Geno, M.Q, M.P, M.Z, alpha, rep, M.Ind, M.GeogProbSum);
    UpdateZ(M.Z, M.Q, M.P, M.Geno);
    if (INFERALPHA) alpha = UpdateAlpha(M.Q, alpha, M.Ind, rep);
    if (FREQSCORR) UpdateFreqPriors(M.FreqPrior, M.CorrFactor, M.P, M.LocusAlleles);
    if (n > BURNIN)
      DataCollection(M.Geno, M.Q, M.SumQ, M.P, M.SumP, M.CorrFactor, M.SumCorr, M.LocusAlleles,
                     M.AncestDist, alpha, &alphasum, &like, &likesum, &likesq);
    if (IntermedDue(n, save))
      OutPutResults(M.Geno, n, save, M.Ind, M.SumP, M.SumQ, M.SumCorr, M.AncestDist,
                    M.GeogProbSum, likesum, likesq, alphasum, M.LocusAlleles, M.Translation, 0);
    if (PRINTLIKES) PrintLike(like, rep, M.Geno, M.Q, M.P);
    if (n % UPDATEFREQ == 0)
      PrintUpdate(n, M.Geno, alpha, M.CorrFactor, M.P, M.Q, like, likesum, likesq, M.LocusAlleles);
  }
  int n = sweeps > 0 ? (int)sweeps : 0;
  if (n % UPDATEFREQ != 0)
    PrintUpdate(n, M.Geno, alpha, M.CorrFactor, M.P, M.Q, like, likesum, likesq, M.LocusAlleles);
  OutPutResults(M.Geno, n, save, M.Ind, M.SumP, M.SumQ, M.SumCorr, M.AncestDist, M.GeogProbSum,
                likesum, likesq, alphasum, M.LocusAlleles, M.Translation, 1);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzSetup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  RunInput(SplitInput(data, size), Body);
  // The arrays of a finished or stopped run; FreeAll reports the missing ones on
  // the discarded standard output.
  if (M.Geno || M.Ind) FreeAll(M);
  M = Model{};
  return 0;
}
