// quorvel: shared declarations of every unit.
// Parameter variables, model-state globals and the functions of the units
// quorvel (driver, model state, sampler), params, datain, output, ran, mymath.
#ifndef QUORVEL_H
#define QUORVEL_H

#include <cstdint>
#include <cstdio>

#ifndef QUORVEL_VERSION  // set by the build from the project version
#define QUORVEL_VERSION "unknown"
#endif

#define ORIGIN_MISSING -9  // Z entry of a copy whose genotype is missing
#define NAMELEN 31         // DATAFILE and OUTFILE buffers
#define LABELLEN 12        // IndRecord label buffer

struct IndRecord {
  char label[LABELLEN];
  int pop;
  int popflag;
  int phenotype;
};

// ---- parameters (params) -------------------------------------------------
extern char DATAFILE[NAMELEN], OUTFILE[NAMELEN];
extern int NUMINDS, NUMLOCI, MISSING, LABEL, POPDATA, POPFLAG, PHENOTYPE, EXTRACOLS, MAXPOPS;
extern int BURNIN, NUMREPS, USEPOPINFO, INFERALPHA, COMPUTEPROB, NOADMIX, NOADMBURN, PRINTQHAT;
extern int UPDATEFREQ, PICTUREFILE, PRINTLIKES, INTERMEDSAVE, PRINTKLD, ECHODATA, ANCESTDIST;
extern int NUMBOXES, GENSBACK, FREQSCORR, UNIFPRIORALPHA, STARTATPOPINFO, RANDOMIZE, METROFREQ;
extern int REPORTHITRATE, NUMSIMSTATS, NUMPHENS, POOLFREQ, LOCUSxONLY, SEED;
extern int THREADS;  // threads of the sweeps; 0 = every core the process may use
extern double ANCESTPINT, MIGRPRIOR, ALPHA, CORRA, CORRB, EPSILON, ALPHAMAX, ALPHAPRIORA;
extern double ALPHAPRIORB, ALPHAPROPSD, FPROPSD, EMERROR;
extern int ORIGMISSING;  // MISSING as the parameter files set it
extern FILE *PARAMS;     // parameter file being read

#define SEED_DEFAULT 1

// The key table: one entry per parameter key, in the order of the parameter files.
// Exactly one of ip, dp, sp is set; main says whether the key belongs in mainparams.
struct ParamKey {
  const char *name;
  int *ip;
  double *dp;
  char *sp;
  int main;
};
extern const ParamKey PARAMKEYS[];
extern const int NUMPARAMKEYS;

void GetParams();
FILE *OpenInputFile(const char *name);  // fopen for reading; refuses a directory
void PresetValues();
void OpenFile(const char *name);
void ReadFile();
void GetParamValue();
void SetValue(const char *key);
void CheckIfMissing();
int SetUpdateFreq();
void PrintAllParams(FILE *out);
int ReadString(char *buf, int limit, FILE *f);
int Whitespace(int c);

// ---- model state and driver (quorvel) ------------------------------------
extern int MAXALLELES;
extern int NOALPHA;

// Flat index rules of the model arrays.
#define GenPos(ind, line, loc) ((ind) * 2 * NUMLOCI + (line) * NUMLOCI + (loc))
#define QPos(ind, k) ((ind) * MAXPOPS + (k))
#define PPos(loc, k, a) (((loc) * MAXPOPS + (k)) * MAXALLELES + (a))
#define TransPos(loc, a) ((loc) * MAXALLELES + (a))
#define AncestDistPos(ind, k, box) (((ind) * MAXPOPS + (k)) * NUMBOXES + (box))
#define GeogPos(ind, k, g) (((ind) * MAXPOPS + (k)) * (GENSBACK + 1) + (g))

// The model arrays of a run, owned by main for the whole run.
struct Model {
  int *Geno;
  IndRecord *Ind;
  int *Translation, *LocusAlleles, *Z;
  double *Q, *P, *FreqPrior, *CorrFactor, *SumP, *SumQ, *SumCorr;
  int *AncestDist;
  double *GeogProbSum;
  // The drift model, only when DRIFT is set: ancestral frequencies (as FreqPrior), the drift
  // of every cluster, and their running sums.
  double *Ancest, *Drift, *SumAncest, *SumDrift;
};

// The driver's scalars of a run.
struct Chain {
  double CurrentAlpha, AlphaSum, CurrentLogLike, LogLikeSum, LogLikeSqSum;
  int SaveInterval;
};

void Welcome(FILE *out);
int AllocData(Model &m);
int AllocModel(Model &m);
void FreeAll(Model &m);
void SeedSource();
void Initialization(Model &m, Chain &c);
void Sweep(Model &m, Chain &c, int rep);
void ShowProgress(Model &m, Chain &c, int n);
void WriteResults(Model &m, Chain &c, int n, int final);
int ComputeSaveInterval();
int QUpdateKind(int rep);
int AlphaFrozen(int rep);
int IntermedDue(int n, int saveinterval);
void *SafeCalloc(long long count, long long size);

enum { QUPDATE_ADMIX = 0, QUPDATE_METRO = 1, QUPDATE_NOADMIX = 2 };

void UpdateQ(int *Geno, double *Q, double *P, int *Z, double alpha, int rep, IndRecord *Ind,
             double *GeogProbSum);
void InitializeZ(int *Geno, IndRecord *Ind, int *Z);
void InitFromGeogPop(int *Geno, IndRecord *Ind, int *Z, int messages);
void InitFreqPriors(double *FreqPrior, double *CorrFactor, int *Geno, int *LocusAlleles);
void InitializeSums(double *SumP, double *SumQ, double *SumCorr, int *LocusAlleles, int *AncestDist,
                    double *GeogProbSum);
void CheckPopPriors(IndRecord *Ind);
// With Ancest and Drift (the drift model) the prior of cluster k is Ancest * (1 - F_k) / F_k.
void UpdateP(double *P, double *FreqPrior, double *CorrFactor, int *LocusAlleles, int *Geno, int *Z,
             const double *Ancest = nullptr, const double *Drift = nullptr);
int *GetNumFromPop(int *counts, int *Geno, int *Z, int loc, int numalleles);
void UpdateZ(int *Z, double *Q, double *P, int *Geno);
// UpdateZ forms, on its way, the log likelihood of the data under the Q and P it used;
// CalcLike takes it from here while neither has been updated since (1 = value set).
int CachedLike(const int *Geno, const double *Q, const double *P, double *value);
void UpdateQNoAdmix(int *Geno, double *Q, double *P, IndRecord *Ind);
void UpdateQAdmixture(double *Q, int *Z, double alpha, IndRecord *Ind);
void UpdateQMetro(int *Geno, double *Q, double *P, double alpha, int rep, IndRecord *Ind);
double CalcLikeInd(int *Geno, double *q, double *P, int ind);
void GetNumLociPop(int *counts, int *Z, int ind);
void UpdateQWithPops(int *Geno, double *Q, double *P, int rep, IndRecord *Ind, double *GeogProbSum);
void GenerationWeights(double *gw);
double UpdateAlpha(double *Q, double alpha, IndRecord *Ind, int rep);
double LogProbQ(double *Q, double alpha, IndRecord *Ind);
double AlphaPriorDiff(double newalpha, double oldalpha);
void UpdateFreqPriors(double *FreqPrior, double *CorrFactor, double *P, int *LocusAlleles);
double FlikeFreqs(double f, double *FreqPrior, double *P, int *LocusAlleles, int loc);
double FPriorDiff(double newf, double oldf);

// ---- drift model (drift) --------------------------------------------------
extern int DRIFT, ONEDRIFT;
extern double ANCESTLAMBDA, DRIFTMEAN, DRIFTSD, DRIFTPROPSD;

void PresetDrift();
int CheckDrift();
void PrintDriftParams(FILE *out);
void InitDrift(double *Ancest, double *Drift, double *SumAncest, double *SumDrift, int *Geno,
               int *LocusAlleles);
void DriftPrior(double *lambda, const double *pi, double f, const int *counts, int na);
double DriftLogPrior(double f);
double AncestLogPrior(const double *pi, int na);
double DirichletLogDensity(const double *p, const double *pi, double c, int na);
double ClusterDriftLike(double f, int k, const double *Ancest, const double *P,
                        const int *LocusAlleles);
double LocusAncestLike(const double *pi, const double *scale, const double *P, int loc, int na);
void UpdateDrift(double *Drift, const double *Ancest, const double *P, const int *LocusAlleles);
double PairMove(const double *pi, double *prop, int na, int i, int j, double y);
void UpdateAncest(double *Ancest, const double *Drift, const double *P, const int *LocusAlleles);
void UpdateDriftModel(double *Drift, double *Ancest, const double *P, const int *LocusAlleles);
void CollectDrift(double *SumAncest, double *SumDrift, const double *Ancest, const double *Drift,
                  const int *LocusAlleles);
double MeanDrift(const double *Drift);
void PrintDriftSums(FILE *out, int r, const double *SumDrift);

// ---- data input (datain) -------------------------------------------------
extern FILE *INPUT;  // data file being read

[[noreturn]] void Kill();
void ReadInputFile(int *Geno, IndRecord *Ind);
void OpenData();
void ReadData(int *Geno, IndRecord *Ind);
int CheckIfValidInt(const char *token, int ind);
int CheckIfValidDouble(const char *token, int ind);
void Mismatch(int ind, const char *field);
[[noreturn]] void WarnEOF(int ind);
void ExtraData();
void CountLineLens();
void PrintSomeData(int *Geno, IndRecord *Ind, FILE *out);
int FindMaxAlleles(int *Geno);
void CountAlleles(int *Geno, int *LocusAlleles, int *Translation);
void PrintTranslation(int *Translation, int *LocusAlleles);

// ---- summaries and output (output) ---------------------------------------
void DataCollection(int *Geno, double *Q, double *SumQ, double *P, double *SumP, double *CorrFactor,
                    double *SumCorr, int *LocusAlleles, int *AncestDist, double alpha,
                    double *AlphaSum, double *CurrentLogLike, double *LogLikeSum,
                    double *LogLikeSqSum);
void UpdateSums(double *Q, double *SumQ, double *P, double *SumP, double *CorrFactor, double *SumCorr,
                int *LocusAlleles, int *AncestDist);
double CalcLike(int *Geno, double *Q, double *P);
void PrintLike(double like, int rep, int *Geno, double *Q, double *P);
double EstLogProb(double sum, double sumsq, int m);
double AveF(double *CorrFactor);
void PrintUpdate(int r, int *Geno, double alpha, double *CorrFactor, double *P, double *Q, double like,
                 double sum, double sumsq, int *LocusAlleles, const double *Drift = nullptr);
void PrintBanner(int r, double alpha, double f);
void PrintKLD(FILE *out, double *freqs, int *LocusAlleles, int count, int tofile);
double KLDiv(int i, int j, double *freqs, int *LocusAlleles, int count);
void OutPutResults(int *Geno, int r, int saveinterval, IndRecord *Ind, double *SumP, double *SumQ,
                   double *SumCorr, int *AncestDist, double *GeogProbSum, double LogLikeSum,
                   double LogLikeSqSum, double AlphaSum, int *LocusAlleles, int *Translation,
                   int final, const double *SumAncest = nullptr, const double *SumDrift = nullptr);
void PrintMainParams(FILE *out, int r);
void PrintMembership(FILE *out, double *SumQ, IndRecord *Ind);
void PrintSums(FILE *out, int r, double sum, double sumsq, double *SumCorr, double alphasum);
void PrintP(FILE *out, int r, int *Geno, double *SumP, double *SumCorr, int *Translation,
            int *LocusAlleles, const double *SumAncest = nullptr);
int MissingLoc(int *Geno, int loc);
void PrintQ(FILE *out, int *Geno, int r, double *SumQ, IndRecord *Ind, int *AncestDist,
            double *GeogProbSum);
int MissingInd(int *Geno, int ind);
void PrintGeogQ(FILE *out, int ind, int pop, double *GeogProbSum, int r);
void PrintAncestDist(FILE *out, int *AncestDist, int ind, int r);
void PrintQFile(int r, double *SumQ, IndRecord *Ind);

// ---- random source and variates (ran) ------------------------------------
// The 15-bit source: an additive-feedback generator r[i] = r[i-31] + r[i-3]
// (mod 2^32) kept in a ring of 31 words; f and b index r[i-31] and r[i-3].
struct RanState {
  uint32_t r[31];
  int f, b;
};
extern RanState RAN;

// One 15-bit draw, 0..32767, from a given state: a hot loop works on a local copy of
// RAN (kept in registers, out of reach of its own stores) and writes it back after.
static inline int Rand15From(RanState &s) {
  uint32_t v = (s.r[s.f] += s.r[s.b]);
  if (++s.f == 31) s.f = 0;
  if (++s.b == 31) s.b = 0;
  return (int)(v >> 17);
}

// One 15-bit draw, 0..32767.
static inline int Rand15() { return Rand15From(RAN); }

#define SCALE15 3.0517578125e-05  // 2^-15: a draw times this is the basic uniform in [0, 1)

// A uniform in [0, total) from state s, formed exactly as RandomReal(0, total) forms it.
static inline double UniformBelow(RanState &s, double total) {
  return 0.0 + (Rand15From(s) * SCALE15) * (total - 0.0);
}

void SeedRandom(unsigned int seed);
unsigned int Randomize();  // seeds from the clock, returns the seed used
double RandomReal(double low, double high);
int RandomInteger(int low, int high);
double rnd();
double RGamma(double a, double b);
void RDirichlet(const double *params, int k, double *out);
double snorm();
double RNormal(double mean, double sd);
double sexpo();
double RExpon(double mean);

// ---- discrete choice and numeric routines (mymath) -----------------------
int PickAnOption(int n, double total, const double *weights);

// The body of PickAnOption, inline for the per-copy loop of UpdateZ: one uniform on
// [0, total) exactly as RandomReal(0, total) forms it, then the cumulative walk.
static inline int PickFromWeights(RanState &s, int n, double total, const double *weights) {
  double r = UniformBelow(s, total);
  double c = 0.0;
  for (int i = 0; i < n; i++) {
    c += weights[i];
    if (r <= c) return i;
  }
  // Only weights that are not numbers end the walk: take the last positive one.
  for (int i = n - 1; i >= 0; i--)
    if (weights[i] > 0) return i;
  return n > 0 ? n - 1 : 0;
}
void RandomOrder(int *list, int n);
double SampleVar(double sumsq, double sum, int n);
double SD(double sumsq, double sum, int n);
double Square(double x);
double Factorial(int n);
double LDirichletProb(const double *prior, const double *p, int k);
double LGammaDistProb(double shape, double scale, double y);
double FindAveLogs(double *max, double *sum, double v, int rep);
double ChiSq(const int *list1, int size1, const int *list2, int size2, int mincount, int missing,
             int *df);

#endif
