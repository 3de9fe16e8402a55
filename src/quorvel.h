// quorvel: shared declarations of every unit.
// Parameter variables, model-state globals and the functions of the units
// quorvel (driver, model state, sampler), params, datain, output, ran, mymath and
// threads (the threads of the per-copy steps).
#ifndef QUORVEL_H
#define QUORVEL_H

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifndef QUORVEL_VERSION  // set by the build from the project version
#define QUORVEL_VERSION "unknown"
#endif

#define ORIGIN_MISSING -9  // the origin of a copy whose genotype is missing (never counted)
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
extern int THREADS;  // threads of the sweeps; 0: the run chooses (ChooseThreads)
extern double CHECKPOINT;  // minutes between checkpoints; 0 = none
extern int TRACE;          // write the per-sweep trace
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
  int size = NAMELEN;  // the bytes of sp's buffer
};
extern const ParamKey PARAMKEYS[];
extern const int NUMPARAMKEYS;

void GetParams();
extern const char *MAINFILE, *EXTRAFILE;  // the parameter files, mainparams and extraparams
void DefineLast(const char *key, const char *value);  // a definition read after both files
void PrintParamTable(FILE *out);
FILE *OpenInputFile(const char *name);  // fopen for reading; refuses a directory
void PresetValues();
void OpenFile(const char *name);
void ReadFile();
void GetParamValue();
void SetValue(const char *key);
void CheckIfMissing();
int Need(int fails, const char *msg);
int SetUpdateFreq();
void PrintAllParams(FILE *out);
void ShortestReal(char *buf, int size, double v);  // the shortest text that reads back to v
int ReadString(char *buf, int limit, FILE *f);
// The separators of the parameter and data files' tokens.
static inline int Whitespace(int c) { return c == ' ' || c == '\t' || c == '\n'; }

// ---- command line (cli) --------------------------------------------------
enum { MODE_RUN = 0, MODE_PRINTPARAMS = 1, MODE_CHECK = 2 };
// Reads the options: the files and settings they give are kept for GetParams. Help and
// version end the process with status 0, bad usage with status 2. Returns the mode.
int ReadCommandLine(int argc, char **argv);
int PrintParams();  // --print-params: returns the exit status

// ---- random source and variates (ran) ------------------------------------
// The 15-bit source: an additive-feedback generator r[i] = r[i-31] + r[i-3]
// (mod 2^32) kept in a ring of 31 words; f and b index r[i-31] and r[i-3]. gshape and gc
// keep RGamma's constants for the last shape it accepted above 1 (they change no draw).
struct RanState {
  uint32_t r[31];
  int f, b;
  double gshape, gc[5];
};

// One 15-bit draw, 0..32767. A hot loop works on a local copy of a state (kept in
// registers, out of reach of its own stores) and writes it back after.
static inline int Rand15From(RanState &s) {
  uint32_t v = (s.r[s.f] += s.r[s.b]);
  if (++s.f == 31) s.f = 0;
  if (++s.b == 31) s.b = 0;
  return (int)(v >> 17);
}

#define SCALE15 3.0517578125e-05  // 2^-15: a draw times this is the basic uniform in [0, 1)

// A uniform in [0, total) from state s, formed exactly as RandomReal(0, total) forms it.
static inline double UniformBelow(RanState &s, double total) {
  return 0.0 + (Rand15From(s) * SCALE15) * (total - 0.0);
}

// The same source for a long run of draws: the words come 31 at a time, computed in one
// short loop, instead of one ring update per draw. Draws from a Stream and from the
// RanState it was opened on are the same values; Close writes the state back.
struct Stream {
  uint32_t buf[2][31];
  uint32_t *cur;  // the words of the batch in hand, cur[pos] next
  int pos, f;     // f: the ring position of the state at cur[0]
};

static inline void OpenStream(Stream &st, const RanState &s) {
  st.cur = st.buf[0];
  for (int j = 0; j < 31; j++) st.cur[j] = s.r[(s.f + j) % 31];  // the last 31 words, oldest first
  st.pos = 31;
  st.f = s.f;
}

static inline void NextBatch(Stream &st) {
  uint32_t *w = st.cur, *n = st.cur == st.buf[0] ? st.buf[1] : st.buf[0];
  for (int i = 0; i < 3; i++) n[i] = w[i] + w[i + 28];
  for (int i = 3; i < 31; i++) n[i] = w[i] + n[i - 3];
  st.cur = n;
  st.pos = 0;
}

static inline int Draw15(RanState &s) { return Rand15From(s); }

static inline int Draw15(Stream &st) {
  if (st.pos == 31) NextBatch(st);
  return (int)(st.cur[st.pos++] >> 17);
}

static inline double UniformBelow(Stream &st, double total) {
  return 0.0 + (Draw15(st) * SCALE15) * (total - 0.0);
}

// The state after the draws taken: the ring holds the last 31 words at its position.
static inline void CloseStream(Stream &st, RanState &s) {
  const uint32_t *prev = st.cur == st.buf[0] ? st.buf[1] : st.buf[0];
  int f = (st.f + st.pos) % 31;
  for (int j = 0; j < 31; j++) {
    int at = st.pos + j;  // the word 31 draws before draw number at of the batch
    s.r[(f + j) % 31] = at < 31 ? prev[at] : st.cur[at - 31];
  }
  s.f = f;
  s.b = (f + 28) % 31;
}

// n draws ahead: the polynomial t^n modulo the generator's, which moves a state in O(1).
struct RanJump {
  uint32_t c[31];
  uint64_t n;
};

RanState InitialSource();  // the state of a source never seeded (seed 1)
void SeedRandom(RanState &s, unsigned int seed);
unsigned int Randomize(RanState &s);  // seeds from the clock, returns the seed used
// The clock's seed: seconds, nanoseconds and process id mixed, so that runs started together
// differ; 1 .. 2147483647, a value the key SEED holds.
unsigned int MixSeed(long long sec, long nsec, long pid);
RanJump JumpOf(uint64_t n);
void Jump(RanState &s, const RanJump &j);  // s as it stands after j.n more draws
void JumpAhead(RanState &s, uint64_t n);
double RandomReal(RanState &s, double low, double high);
int RandomInteger(RanState &s, int low, int high);
double rnd(RanState &s);
// The largest gamma shape whose draws end in reasonable time (at least 0.26 % of the
// proposals accepted, about 380 per draw); the parameters keep every shape below it.
#define SHAPEMAX 1e17
double RGamma(RanState &s, double a, double b);
void RDirichlet(RanState &s, const double *params, int k, double *out);
// The five constants of RGamma's branch for a shape above 1, formed as RGamma forms them;
// DirichletWith draws as RDirichlet does, from a Stream, with the constants of every
// parameter given (5 per parameter; those of parameters of at most 1 are not read).
void GammaConsts(double a, double *c);
void DirichletWith(Stream &s, const double *params, const double *consts, int k, double *out);
// n Dirichlet draws of k parameters each, the rows side by side (params and out of row r at
// r * k, its constants at 5 * r * k): the values and the draws of n DirichletWith calls one
// after the other, formed faster.
void DirichletRows(Stream &s, const double *params, const double *consts, long long n, int k,
                   double *out);
double snorm(RanState &s);
double RNormal(RanState &s, double mean, double sd);
double sexpo(RanState &s);
double RExpon(RanState &s, double mean);

// ---- ploidy (ploidy) -------------------------------------------------------
// PLOIDY: the allele copies of an individual, and its rows in the data file. An individual of
// lower ploidy gives its surplus rows as missing at every locus.
extern int PLOIDY;
#define PLOIDYMAX 64

void PresetPloidy();
int CheckPloidy();
void PrintPloidyParams(FILE *out);  // the key in the parameter listing, when not 2
void PrintPloidyRun(FILE *out);     // the line of the results' run parameters, when not 2
// From the missing copies of each of an individual's PLOIDY rows: its surplus rows (missing at
// every locus) marked in surplus, and its allele copies returned. With PLOIDY 2, as always, and
// when every row is missing, no row is surplus.
int IndCopies(const int *missrow, unsigned char *surplus);

// ---- model state and driver (quorvel) ------------------------------------
extern int MAXALLELES;
extern int NOALPHA;

// lgamma without its write to the global signgam, so that threads can call it.
static inline double LogGamma(double x) {
  int sign;
  return lgamma_r(x, &sign);
}

// Flat index rules of the model arrays, in 64 bits: a product of dimensions may pass int.
#define GenPos(ind, line, loc) \
  ((long long)(ind) * PLOIDY * NUMLOCI + (long long)(line) * NUMLOCI + (loc))
#define QPos(ind, k) ((long long)(ind) * MAXPOPS + (k))
#define PPos(loc, k, a) (((long long)(loc) * MAXPOPS + (k)) * MAXALLELES + (a))
#define TransPos(loc, a) ((long long)(loc) * MAXALLELES + (a))
#define AncestDistPos(ind, k, box) (((long long)(ind) * MAXPOPS + (k)) * NUMBOXES + (box))
#define GeogPos(ind, k, g) (((long long)(ind) * MAXPOPS + (k)) * (GENSBACK + 1) + (g))

// The genotypes: one cell per allele copy, row r = PLOIDY ind + line holding the NUMLOCI copies
// of one data row. A locus with at most two alleles (after the recoding) is narrow: its cells take
// 2 bits, four to a byte (0 and 1 the alleles, 2 missing). Every other locus is wide: its cells
// are of one integer type per run, the narrowest (1, 2 or 4 bytes) that holds every allele
// index, the missing code and every cluster. Loops over the copies are templates over that
// type and read a whole row at a time (Cells::Row); WithCells picks the instance once per call.
// The origins of the copies are not stored: the origin update draws them row by row and keeps
// only their counts (Sampler::nloc, Sampler::nind).
int CellWidth(long long lo, long long hi);

template <class T>
struct Cells;
// Loci loc0..loc1-1 of row r into out[0..loc1-loc0-1].
template <class T>
void DecodeRow(const Cells<T> &c, long long r, T *out, int loc0, int loc1);

// The genotype cells as the per-copy loops read them.
template <class T>
struct Cells {
  using Type = T;
  const T *wide = nullptr;          // the wide loci's cells, wstride to a row
  const uint8_t *narrow = nullptr;  // the narrow loci's cells, nstride bytes to a row
  long long wstride = 0, nstride = 0;
  const int *runs = nullptr;  // lengths of the runs of narrow and wide loci in turn, narrow first
  int nruns = 0;
  Cells() = default;
  Cells(const T *g) : wide(g), wstride(NUMLOCI) {}  // every locus wide, in NUMLOCI cells a row
  // Loci loc0..loc1-1 of row r: p[i] is the value of locus loc0 + i, from the cells
  // themselves when every locus is wide, else decoded into out.
  const T *Piece(long long r, T *out, int loc0, int loc1) const {
    if (!narrow) return wide + r * wstride + loc0;
    DecodeRow(*this, r, out, loc0, loc1);
    return out;
  }
  const T *Row(long long r, T *out) const { return Piece(r, out, 0, NUMLOCI); }  // whole
};

// A buffer of this thread for decoded cells (which = 0 or 1), at least n long.
template <class T>
T *RowBuf(int which, long long n = NUMLOCI) {
  thread_local std::vector<T> buf[2];
  if (buf[which].size() < (size_t)n) buf[which].resize((size_t)n);
  return buf[which].data();
}

#define PIECELOCI 4096  // loci of a piece of a row, as the threads' loops decode them

// f(g, loc0, loc1) for loci a..b-1 of row r in pieces of at most PIECELOCI loci, in order;
// g[i] is the value of locus loc0 + i. The threads' buffers stay small however long a row.
template <class T, class F>
void ForRow(const Cells<T> &G, long long r, int a, int b, F &&f) {
  for (int loc0 = a; loc0 < b; loc0 += PIECELOCI) {
    int loc1 = b - loc0 > PIECELOCI ? loc0 + PIECELOCI : b;
    f(G.Piece(r, RowBuf<T>(0, PIECELOCI), loc0, loc1), loc0, loc1);
  }
}

// The distinct values of every locus in order of first appearance, as the reader meets
// them: the rows of Translation before MAXALLELES is known.
struct AlleleLists {
  std::vector<std::vector<int>> vals;
  std::vector<int> two;    // the first two values of every locus, side by side, for the reader
  std::vector<int> count;  // the number of values of every locus
  std::vector<int> turned;  // loci whose third value came in the row being read
  int most;                 // the largest number of values of a locus
};

struct ReadCells;  // the cells as the reader fills them (datain.cpp)

// The model arrays of a run, owned by main for the whole run.
struct Model {
  int Width;       // bytes per cell of the wide loci
  void *Geno;      // the wide loci's cells: NUMINDS x PLOIDY rows of WideLoci cells of that width
  uint8_t *Narrow;  // the narrow loci's cells: NUMINDS x PLOIDY rows of NarrowBytes
  int WideLoci, NarrowLoci, NRuns;
  long long NarrowBytes;
  int *Runs;       // lengths of the runs of narrow and wide loci in turn, narrow first
  int *CellOf;     // per locus: its place in a row of its kind, -1 - place for a narrow locus
  ReadCells *Read;  // the cells as the reader filled them, until CountAlleles lays them out
  IndRecord *Ind;
  int *Translation, *LocusAlleles;
  double *Q, *P, *FreqPrior, *CorrFactor, *SumP, *SumQ, *SumCorr;
  int *AncestDist;
  double *GeogProbSum;
  int *MissLoc, *MissInd;  // missing copies per locus and per individual, once recoded
  // The allele copies of every individual, once recoded: PLOIDY less its rows that are missing
  // at every locus (mixed ploidy; those copies are no copies of it). Null: PLOIDY each, as
  // always with PLOIDY 2, where a wholly missing row is missing data.
  int *Copies;
  AlleleLists *Found;      // the reader's allele values, until CountAlleles
  std::vector<std::string> *Names;  // the loci's names (LOCUSNAMES 1), else null
  // The drift model, only when DRIFT is set: ancestral frequencies (as FreqPrior), the drift
  // of every cluster, and their running sums.
  double *Ancest, *Drift, *SumAncest, *SumDrift;
};

// Instantiates X for every cell type.
#define FOR_CELLS(X) X(int8_t) X(int16_t) X(int32_t)

template <class T>
Cells<T> CellsOf(const Model &m) {
  Cells<T> c;
  c.wide = (const T *)m.Geno;
  c.wstride = m.WideLoci;
  if (m.NarrowLoci > 0) {
    c.narrow = m.Narrow;
    c.nstride = m.NarrowBytes;
    c.runs = m.Runs;
    c.nruns = m.NRuns;
  }
  return c;
}

template <class F>
void WithCells(const Model &m, F &&f) {
  switch (m.Width) {
    case 1: f(CellsOf<int8_t>(m)); break;
    case 2: f(CellsOf<int16_t>(m)); break;
    default: f(CellsOf<int32_t>(m)); break;
  }
}

// The allele copies of individual ind (Model::Copies).
static inline int CopiesOf(const Model &m, int ind) { return m.Copies ? m.Copies[ind] : PLOIDY; }

// The value of one cell of the laid-out genotypes (row r = PLOIDY ind + line), for the slow paths.
int CellAt(const Model &m, long long r, int loc);

// The driver's scalars of a run.
struct Chain {
  double CurrentAlpha, AlphaSum, CurrentLogLike, LogLikeSum, LogLikeSqSum;
  int SaveInterval;
};

struct Pool;     // threads.cpp
struct Likes;    // likes.cpp
struct LikeJob;  // likes.cpp
struct Trace;    // trace.cpp
struct Heat;     // heated.cpp

// How the per-copy steps share the copies out among threads: blocks of consecutive cells (a
// block may end inside a row), each with the place of its first draw in the run's stream, and
// each thread's own tables.
struct Plan {
  int nblocks;
  std::vector<long long> first;  // first cell of each block, row * NUMLOCI + locus; then the end
  std::vector<RanJump> jump;     // the draws before each block: its observed copies
  long long maxcopies;           // observed copies of the largest block
  // Each block cut again into unit consecutive pieces (the last block may have fewer): the
  // likelihood's totals take a slot of the ring a piece at a time, so that a ring of few bytes
  // has slots enough for the threads. Their first cells, the observed copies before each,
  // and the copies of the largest.
  int unit, units;
  std::vector<long long> ufirst, uoff;
  long long umax;
  // Each thread's copies by origin, laid out as Sampler::nloc, in bytes: a table is emptied
  // into Sampler::nloc before it could pass 255 (every 255 rows) and at the end of a count.
  std::vector<std::vector<uint8_t>> nloc;
  std::vector<int> rows;  // the rows each thread's table holds
  std::vector<std::vector<int32_t>> zrow;  // each thread's row of origins, drawn and counted
  std::vector<std::vector<int>> cnt;       // each thread's counts of a row piece by cluster
  std::vector<double> ring;      // factors of the blocks that wait for their turn to fold
  long long keep;                // bytes the likelihood's factors and kept states may take
};

// The mutable state of a run's sweeps, owned by main and passed to every step that draws,
// counts or caches: the one random source, the copies by origin that UpdateZ counted, the
// likelihood it formed, the threads with their plan, and the steps' scratch.
// THREADS 0: the choice of the threads that take the steps (ChooseThreads).
struct ThreadChoice {
  int on;       // still choosing
  int sweeps;   // sweeps ended while choosing
  int best;     // the fastest count so far and its time, seconds
  double time;
  double last;  // when the last sweep ended (seconds of the monotonic clock)
  int at;       // sweeps on the current count, and their time so far
  double took;
};

struct Sampler {
  RanState ran;
  int threads;  // of the per-copy steps; 1 runs everything on the caller's thread
  Pool *pool;
  Likes *likes;  // the likelihoods of the sweeps and the output that waits for them
  int sweep;     // the sweep (1-based) whose likelihood the next origin update forms
  Plan plan;
  int *nloc, *nind;  // copies by origin per (loc, k, a) (allele stride MAXALLELES), per (ind, k)
  int counted;       // nloc and nind hold the origins of the current state
  const double *likeq, *likep;  // the Q and P under which UpdateZ formed like
  double like;
  int liked;
  std::vector<double> pt;    // P by locus, allele and cluster, for the per-copy loops
  std::vector<double> rows;  // per-individual scratch of the ancestry updates
  std::vector<double> vals;
  std::vector<double> drift;  // the drift model's density terms and proposals
  std::vector<double> mix;      // the mixing moves' step sizes and tallies (MIXING)
  std::vector<double> mixrows;  // their scratch
  Trace *trace;            // the per-sweep trace, with TRACE
  double nextcheckpoint;   // when the next checkpoint is due (seconds of the monotonic clock)
  // The power of the likelihood of the copies given their origins and P that the sweeps
  // target: 1 is the posterior, 0 the prior. Every step that weighs the data weighs them by
  // p^beta and beta times the counts; the priors stay as they are.
  double beta = 1.0;
  std::vector<double> ptemp;  // P to the power beta, for the steps that weigh the copies
  ThreadChoice choice;  // THREADS 0: how many of the pool's threads take the steps
  Heat *heat;  // the heated copies (HEATED > 1), else null
  int copy;    // the heated copy whose state the records hold; 0: the cold one, collected
  std::vector<double> stones;  // per stone (STEPSTONE): its beta, ln ratio, variance, ESS, spread
};

// Whether the ancestry prior governs an individual: not one held in its population.
static inline int Governed(const IndRecord &rec) { return !(USEPOPINFO && rec.popflag); }
// v with room for n doubles, for a step of the sweeps; a run that cannot have them stops with
// msg after the output due.
double *ScratchOf(Sampler &s, std::vector<double> &v, long long n, const char *msg);

void Welcome(FILE *out);
int AllocData(Model &m);
int AllocModel(Model &m);
void AllocDataOrStop(Model &m);
void AllocModelOrStop(Model &m);
void LoadData(Model &m, int holdout = 1);
void AlleleMajorInto(Sampler &s, const double *P, double *pt);
// P to the power Sampler::beta, laid out as P (in Sampler::ptemp); P itself when beta is 1.
const double *TemperedP(Sampler &s, const double *P);
void StartRun(Model &m, Chain &c, Sampler &s);
void FreeAll(Model &m);
// The threads of a run: as THREADS asks, but never more than the CPUs or the blocks of work
// of the observed copies; then the plan of the blocks. m's cells are laid out and counted.
void StartSampler(Sampler &s, const Model &m);
// The same with the thread count and the block size given (tests).
// units: the pieces of a block whose likelihood totals take a slot of the ring each (0: as the
// ring's bytes ask, 1 to 4).
void StartThreadsOn(Sampler &s, const Model &m, int threads, long long blockcopies, int units = 0);
void StopSampler(Sampler &s);
void StopThreads(Sampler &s);  // the pool and the likelihood queue; the counts stay
void SeedSource(Sampler &s);
void Initialization(Model &m, Chain &c, Sampler &s);
void Sweep(Model &m, Chain &c, Sampler &s, int rep, void (*mark)(int step) = nullptr);
// The updates of sweep rep alone: no likelihood, sums, trace or output; the prior-population
// update adds its posterior weights to geog (a scratch array of GeogProbSum's size).
void StateSweep(Model &m, Chain &c, Sampler &s, int rep, double *geog);
void ShowProgress(Model &m, Chain &c, Sampler &s, int n);
void FinishRun(Model &m, Chain &c, Sampler &s, int n);
void WriteResults(Model &m, Chain &c, int n, int final);
int ComputeSaveInterval();
int QUpdateKind(int rep);
int AlphaFrozen(int rep);
int IntermedDue(int n, int saveinterval);
int LikeDue(int n);
void *SafeCalloc(long long count, long long size);
// The bytes of a run's arrays: the data arrays, the reader's record of the alleles, the model
// arrays, the tables of the sweeps.
struct RunSize {
  double data, reader, model, sweep;
  double Peak() const;
};
RunSize RunBytes(int alleles, long long wide);
long long WideLociOf(const Model &m);  // once the data are read
int MemoryShort(double need, double physical, double aslimit, double used, double *have);
void NeedMemory(double need, double held);
void CheckRunSize();
int CheckRun(Model &m);  // --check: the checks of a run once the data are read; the exit status
// A product of dimensions, -1 when a factor is negative or the product passes 2^62.
long long Extent(long long a, long long b, long long c = 1);
void CountMissing(Model &m);

enum { QUPDATE_ADMIX = 0, QUPDATE_METRO = 1, QUPDATE_NOADMIX = 2 };

template <class T>
void UpdateQ(Sampler &s, const Cells<T> &Geno, double *Q, double *P, double alpha, int rep,
             IndRecord *Ind, double *GeogProbSum);
// The initial origins, counted into Sampler::nloc and Sampler::nind as they are drawn.
template <class T>
void InitializeZ(Sampler &s, const Cells<T> &Geno, IndRecord *Ind);
template <class T>
void InitFromGeogPop(Sampler &s, const Cells<T> &Geno, IndRecord *Ind, int messages);
template <class T>
void SampleCounts(const Cells<T> &Geno, const int *LocusAlleles, int *count, int *n, const char *step);
template <class T>
void InitFreqPriors(double *FreqPrior, double *CorrFactor, const Cells<T> &Geno, int *LocusAlleles);
void InitializeSums(double *SumP, double *SumQ, double *SumCorr, int *LocusAlleles, int *AncestDist,
                    double *GeogProbSum);
void CheckPopPriors(IndRecord *Ind);
// The frequencies from the counted origins (Sampler::nloc). With Ancest and Drift (the drift
// model) the prior of cluster k is Ancest * (1 - F_k) / F_k.
void UpdateP(Sampler &s, double *P, double *FreqPrior, double *CorrFactor, int *LocusAlleles,
             const double *Ancest = nullptr, const double *Drift = nullptr);
// UpdateZ redraws the origin of every observed copy from Q and P and counts it; with like set
// it also forms the log likelihood of the data under the Q and P it used, which CalcLike then
// takes while neither has been updated since.
template <class T>
void UpdateZ(Sampler &s, const double *Q, const double *P, const Cells<T> &Geno, int like);
template <class T>
void UpdateQNoAdmix(Sampler &s, const Cells<T> &Geno, double *Q, double *P, IndRecord *Ind);
void UpdateQAdmixture(Sampler &s, double *Q, double alpha, IndRecord *Ind);
template <class T>
void UpdateQMetro(Sampler &s, const Cells<T> &Geno, double *Q, double *P, double alpha, int rep,
                  IndRecord *Ind);
template <class T>
double CalcLikeInd(const Cells<T> &Geno, const double *q, const double *P, int ind);
template <class T>
void UpdateQWithPops(Sampler &s, const Cells<T> &Geno, double *Q, double *P, int rep, IndRecord *Ind,
                     double *GeogProbSum);
void GenerationWeights(double *gw);
double UpdateAlpha(Sampler &s, double *Q, double alpha, IndRecord *Ind, int rep);
double LogProbQ(double *Q, double alpha, IndRecord *Ind);
double AlphaPriorDiff(double newalpha, double oldalpha);
void UpdateFreqPriors(Sampler &s, double *FreqPrior, double *CorrFactor, double *P,
                      int *LocusAlleles);
double FlikeFreqs(double f, double *FreqPrior, double *P, int *LocusAlleles, int loc);
double FPriorDiff(double newf, double oldf);
template <class T>
double CalcLikeCells(Sampler &s, const Cells<T> &Geno, const double *Q, const double *P);

// The running product of the likelihood: one more factor, folded into the log sum whenever it
// falls below 1e-100.
static inline void Fold(double &like, double &product, double t) {
  product *= t;
  if (product < 1e-100) {
    like += log(product);
    product = 1.0;
  }
}

// The factors of one block, left in slot in the order of the copies, folded on in that order.
static inline void FoldSlot(double &like, double &product, const double *slot, long long n) {
  for (long long i = 0; i < n; i++) {
    if ((i & 7) == 0) __builtin_prefetch(slot + i + 512);  // lines that other threads wrote
    Fold(like, product, slot[i]);
  }
}

// ---- threads (threads) ---------------------------------------------------
#define SPIN 512  // polls of a waiting thread before it sleeps

static inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Waits until done() holds: a short spin, then sleeps on word (an atomic integer, a futex)
// until it changes. Whoever makes done() true changes word after it and wakes it (Wake), so
// no change is missed; a waiter costs nothing while it sleeps.
template <class A, class F>
static void WaitFor(A &word, F done) {
  for (int i = 0; i < SPIN; i++) {
    if (done()) return;
    Pause();
  }
  for (;;) {
    auto seen = word.load(std::memory_order_acquire);
    if (done()) return;
    word.wait(seen, std::memory_order_acquire);
  }
}

template <class A>
static void Wake(A &word) {
  word.fetch_add(1, std::memory_order_release);
  word.notify_all();
}

int CpuCount();     // the CPUs of the process's affinity mask
// THREADS resolved: 0 is every CPU the process may run on, and never more than those (a
// note on standard error, once, when THREADS asks for more).
int ThreadCount();
#define BLOCKCOPIES 32768  // observed copies a block of the per-copy steps aims at
// The blocks of work of the observed copies: a thread is worth starting for each.
long long WorkBlocks(long long observed, long long blockcopies);
long long ObservedCopies(const Model &m);  // from its missing copies per individual
// piece, when given, is background work: between steps the pool's threads call
// piece(ctx, t) while it returns 1 (it did a short piece); OfferBackground wakes them for more.
Pool *StartPool(int threads, int (*piece)(void *ctx, int t) = nullptr, void *ctx = nullptr);
void StopPool(Pool *p);
// fn(ctx, t) on every thread t of the pool at once, t = 0 on the caller; returns when all did.
void PoolRun(Pool *p, void (*fn)(void *ctx, int t), void *ctx);
void OfferBackground(Pool *p, int all = 1);  // all = 0 wakes one sleeping thread
// Only threads 0 .. n-1 take the steps from the next one on (1 <= n <= the pool's); the
// others rest. Called between steps by the thread that runs them.
void PoolActive(Pool *p, int n);
int PoolActiveOf(const Pool *p);
// After each sweep of the cold chain: with THREADS 0, the measurement that picks the threads
// the run goes on with (see threads.cpp).
void ChooseThreads(Sampler &s);
template <class F>
void OnEveryThread(Pool *p, F &f) {
  PoolRun(p, [](void *c, int t) { (*(F *)c)(t); }, &f);
}
// f(r, loc0, loc1) for the pieces of rows that cells c0..c1-1 (row * NUMLOCI + locus) cover,
// in order.
template <class F>
void ForPieces(long long c0, long long c1, F &&f) {
  const long long L = NUMLOCI;
  for (long long r = c0 / L; r * L < c1; r++) {
    long long a = r * L > c0 ? 0 : c0 - r * L, b = (r + 1) * L <= c1 ? L : c1 - r * L;
    if (a < b) f(r, (int)a, (int)b);
  }
}

// fn(ctx, i0, i1, t) over consecutive ranges [i0, i1) of 0..n-1 on every thread.
void ParallelRanges(Sampler &s, long long n, void (*fn)(void *, long long, long long, int),
                    void *ctx);
template <class F>
void InRanges(Sampler &s, long long n, F &&f) {
  ParallelRanges(
      s, n, [](void *c, long long i0, long long i1, int t) { (*(F *)c)(i0, i1, t); }, &f);
}
// The blocks of m's cells with about blockcopies observed copies each; the threads are started.
void MakePlan(Sampler &s, const Model &m, long long blockcopies = BLOCKCOPIES, int units = 0);
// The bytes the threads may keep for the likelihoods: a sixteenth of the genotype cells' bytes,
// at least 4 MB, or, where that holds no earlier sweep's Q and P, up to the bytes of three
// within the run's growth with its threads; half for the fold ring, half for the Q and P kept
// for the blocks whose totals are formed again. One thread keeps nothing.
long long LikeKeep(const Model &m, int threads);
// The sweeps whose Q and P (kept for the totals formed again) fit into half of keep bytes.
int KeptSweeps(long long keep);
// The blocks of the plan on every thread: run(ctx, block, t, slot) for each; when fold is
// given, run leaves the block's factors in slot and fold(ctx, block, slot) sees the blocks
// one at a time in block order.
struct BlockWork {
  void (*run)(void *ctx, int block, int t, double *slot);
  void (*fold)(void *ctx, int block, const double *slot);
  void *ctx;
};
void RunBlocks(Sampler &s, const BlockWork &w);

// ---- likelihoods of the sweeps and the output that waits for them (likes) -
// What a block's totals are formed again from: the genotype cells and the function of their
// type that forms the totals of the observed copies of cells c0..c1-1 under Q q and P by locus,
// allele and cluster pt, in the order of the copies, as the origin update forms them.
struct LikeSource {
  long long (*totals)(const LikeSource &src, const double *q, const double *pt, long long c0,
                      long long c1, double *out);  // the number of totals
  const void *wide;
  const uint8_t *narrow;
  long long wstride, nstride;
  const int *runs;
  int nruns;
};
Likes *StartLikes(const Sampler &s);  // after the plan; with one thread only the output's line
void StopLikes(Likes *L);
int LikePiece(void *sampler, int t);  // the pool's work between steps: LikeWork
int LikeWork(Likes *L);               // one short piece of the likelihoods' work; 0: none
// The origin update's part with threads: a job for the sweep's likelihood; each block's slot
// for its totals (null: the block leaves none, they are formed again later); the block drawn;
// the end of the update (Q and P kept when a block left no totals).
LikeJob *BeginLike(Sampler &s, const LikeSource &src, const double *Q);
double *LikeSlot(Sampler &s, LikeJob *j, int b);
void LikeDrawn(Sampler &s, LikeJob *j, int b, const double *slot);
void EndLike(Sampler &s, LikeJob *j);
void LikeKnown(Sampler &s, int n, double like);  // sweep n's likelihood, formed on one thread
// The ring's slots and the number of an update's last blocks that always leave no totals;
// drop < 0: no block leaves none, each waits for a slot (tests: the fold far behind, blocks
// formed again, blocks that wait).
void LikeLimits(Sampler &s, long long width, int drop);
// emit(like) once the log likelihood of sweep n (0: before any sweep) is there and all output
// queued before it has run; n = -1 needs none and only keeps its place. Runs at once when
// nothing waits. The run's output to standard output during the sweeps goes this way.
void AfterLike(Sampler &s, int n, std::function<void(double)> emit);
void Say(Sampler &s, const char *text);  // text, in its place
[[noreturn]] void StopInSweeps(Sampler &s, const char *msg);  // msg after the output due, then Kill
// Takes in the likelihoods that are there and runs the output that is due, until at most
// leave sweeps' likelihoods are pending (leave 0: none, and no output waits); leave < 0 waits
// for nothing. The one call that settles every pending likelihood in sweep order.
void SettleLikes(Sampler &s, Chain &c, int leave);
double WaitLike(Sampler &s);  // the likelihood of the last origin update that formed one
extern void (*KILLHOOK)();     // called by Kill first

// ---- drift model (drift) --------------------------------------------------
extern int DRIFT, ONEDRIFT;
extern double ANCESTLAMBDA, DRIFTMEAN, DRIFTSD, DRIFTPROPSD;

void PresetDrift();
int CheckDrift();
void PrintDriftParams(FILE *out);
template <class T>
void InitDrift(double *Ancest, double *Drift, double *SumAncest, double *SumDrift, const Cells<T> &Geno,
               int *LocusAlleles);
// beta: the power of the likelihood (Sampler::beta); the counts weigh beta each.
void DriftPrior(double *lambda, const double *pi, double f, const int *counts, int na,
                double beta = 1.0);
double DriftLogPrior(double f);
double AncestLogPrior(const double *pi, int na);
double DirichletLogDensity(const double *p, const double *pi, double c, int na);
double ClusterDriftLike(Sampler &s, double f, int k, const double *Ancest, const double *P,
                        const int *LocusAlleles);
double LocusAncestLike(const double *pi, const double *scale, const double *P, int loc, int na);
void UpdateDrift(Sampler &s, double *Drift, const double *Ancest, const double *P,
                 const int *LocusAlleles);
double PairMove(const double *pi, double *prop, int na, int i, int j, double y);
void UpdateAncest(Sampler &s, double *Ancest, const double *Drift, const double *P,
                  const int *LocusAlleles);
void UpdateDriftModel(Sampler &s, double *Drift, double *Ancest, const double *P,
                      const int *LocusAlleles);
void CollectDrift(double *SumAncest, double *SumDrift, const double *Ancest, const double *Drift,
                  const int *LocusAlleles);
double MeanDrift(const double *Drift);
void PrintDriftSums(FILE *out, int r, const double *SumDrift);

// ---- held-out genotypes (holdout) ---------------------------------------
extern double HOLDOUT;              // fraction of the observed genotypes held out; 0 = none
extern int HOLDOUTSEED, PRINTMEANS;  // the seed of their choice; write the mean files

void PresetHoldout();
int CheckHoldout();
void PrintHoldoutParams(FILE *out);
// Makes HOLDOUT of the observed genotypes missing, as read and before the recoding, and lists
// them in OUTFILE_holdout.tsv.
void HoldOutGenotypes(Model &m);

// ---- projection onto a panel (project) ------------------------------------
// PROJECT: the allele frequencies of every cluster fixed at those of a panel file, the
// OUTFILE_meanp.tsv of an earlier run with LOCUSNAMES 1; only Q, the origins and alpha are
// sampled. LOCUSNAMES: the data file's first line names the loci.
#define PATHLEN 4096
extern char PROJECT[PATHLEN];
extern int LOCUSNAMES;

void PresetProject();
int CheckProject();
void PrintProjectParams(FILE *out);  // the keys in the parameter listing, when set
void PrintProjectRun(FILE *out);     // the line of the results' run parameters, when projecting
// Once the data are read, before the held-out genotypes: the loci matched by name with the
// panel's, the loci that only one side has left out (missing at every copy, without alleles),
// every allele of the data given its panel frequencies; a line for each kind of mismatch.
void MatchPanel(Model &m);
// Once the model arrays are laid out: P from the panel, for every locus and allele.
void SetPanelFrequencies(Model &m);

// ---- data input (datain) -------------------------------------------------
extern FILE *INPUT;  // data file being read

// The data file's stream: f itself, or the decompressed bytes of a gzip file (compressed).
FILE *Decompressed(FILE *f, const char *name);
[[noreturn]] void Kill();
// With standard output not a terminal and standard error one, Kill repeats on standard error
// what was printed since the last StageStarts.
void KeepStopMessages();
void StageStarts();
#ifdef QUORVEL_FUZZ
struct KillStop {};  // what Kill throws in the fuzz build, while the harness has armed it
extern int KILLARMED;
#endif
void ReadInputFile(Model &m);
void OpenData();
void ReadData(Model &m);
int CheckIfValidInt(const char *token, int ind);
int CheckIfValidDouble(const char *token, int ind);
void Mismatch(int ind, const char *field);
[[noreturn]] void WarnEOF(int ind);
void ExtraData();
void CountLineLens();
void PrintSomeData(const Model &m, FILE *out);
int FindMaxAlleles(const Model &m);
int ReadMissing();     // the missing marker while the data are read
int RecodedMissing();  // the missing marker from the recoding on
int RecodedMissingFor(int alleles);  // the same for alleles alleles at the most
// The reader's cells between reading and the recoding: row r as the reader's allele indices
// (ReadMissing() for a missing copy), and a row written back in the same form (a step that
// changes the data between reading and recoding, with the values of each locus kept in range).
int NewReadCells(Model &m);  // 0 when memory is short
// The layout of the cells for the sweeps, from the values the reader found (Runs, CellOf,
// NarrowLoci, WideLoci, NarrowBytes); 0 when memory is short.
int LayOutCells(Model &m);
void ReadRowCells(const Model &m, long long r, int32_t *out);
void WriteRowCells(Model &m, long long r, const int32_t *in);
void FreeReadCells(Model &m);
void CountAlleles(Model &m);
void PrintTranslation(int *Translation, int *LocusAlleles);

// ---- summaries and output (output) ---------------------------------------
// The running sums of a collected sweep; with COMPUTEPROB its log likelihood goes into
// the likelihood sums through CollectLike, in sweep order, once it is there (AfterLike).
void DataCollection(double *Q, double *SumQ, double *P, double *SumP, double *CorrFactor,
                    double *SumCorr, int *LocusAlleles, int *AncestDist, double alpha,
                    double *AlphaSum);
void CollectLike(double like, double *CurrentLogLike, double *LogLikeSum, double *LogLikeSqSum);
void UpdateSums(double *Q, double *SumQ, double *P, double *SumP, double *CorrFactor, double *SumCorr,
                int *LocusAlleles, int *AncestDist);
double CalcLike(Sampler &s, const Model &m);
void PrintLike(double value);
double EstLogProb(double sum, double sumsq, int m);
double AveF(double *CorrFactor);
// lnlike: the log likelihood shown, of the sweep just collected or, in the burn-in, afresh.
void PrintUpdate(int r, double alpha, double *CorrFactor, double *P, int *LocusAlleles, double lnlike,
                 double sum, double sumsq, const double *Drift = nullptr);
// A progress line in two parts: what the state of sweep r gives, taken at the sweep, and the
// line printed from it once the likelihood and its sums are there.
struct UpdateLine {
  int r;
  double alpha, f, drift;
  std::string kld;  // the divergences of the line, as printed
};
UpdateLine UpdateLineOf(int r, double alpha, double *CorrFactor, double *P, int *LocusAlleles,
                        const double *Drift);
void PrintUpdateLine(const UpdateLine &u, double lnlike, double sum, double sumsq);
void PrintBanner(int r, double alpha, double f);
void PrintKLD(FILE *out, double *freqs, int *LocusAlleles, int count, int tofile);
double KLDiv(int i, int j, double *freqs, int *LocusAlleles, int count);
void OutPutResults(const int *MissLoc, const int *MissInd, int r, int saveinterval, IndRecord *Ind,
                   double *SumP, double *SumQ, double *SumCorr, int *AncestDist,
                   double *GeogProbSum, double LogLikeSum, double LogLikeSqSum, double AlphaSum,
                   int *LocusAlleles, int *Translation, int final,
                   const double *SumAncest = nullptr, const double *SumDrift = nullptr,
                   const int *Copies = nullptr);
void PrintMainParams(FILE *out, int r);
void PrintMembership(FILE *out, double *SumQ, IndRecord *Ind);
void PrintSums(FILE *out, int r, double sum, double sumsq, double *SumCorr, double alphasum);
void PrintP(FILE *out, int r, const int *MissLoc, double *SumP, double *SumCorr, int *Translation,
            int *LocusAlleles, const double *SumAncest = nullptr, const int *Copies = nullptr);
void PrintQ(FILE *out, const int *MissInd, int r, double *SumQ, IndRecord *Ind, int *AncestDist,
            double *GeogProbSum, const int *Copies = nullptr);
void PrintGeogQ(FILE *out, int ind, int pop, double *GeogProbSum, int r);
void PrintAncestDist(FILE *out, int *AncestDist, int ind, int r);
void PrintQFile(int r, double *SumQ, IndRecord *Ind);
// OUTFILE_meanq.tsv and OUTFILE_meanp.tsv: the posterior means of Q and P at full precision.
// With names (LOCUSNAMES 1) meanp.tsv ends every row with the locus's name, a panel file.
void PrintMeans(int r, const double *SumQ, const double *SumP, const int *LocusAlleles,
                const int *Translation, const std::vector<std::string> *names = nullptr);
// A results file under a temporary name in one of two slots, renamed when closed; one that
// cannot be made or written is reported, and counts as a failed run when final.
FILE *OpenResults(const char *name, int slot, int final);
int CloseResults(FILE *out, const char *name, int slot, int final);
// Ignores SIGXFSZ and removes a results file being written when a signal ends the run.
void ProtectResults();
int FinalFilesFailed();  // 1 when a final results, ancestry, held-out, mean or trace file was not written
void FinalFileFailed();
void StopBySignal(int sig);  // removes the results files being written, then dies by sig
void RemovedOnSignal(const char *name);  // a file of the run that a signal removes (null: none)
void CheckResultsFolder();  // stops the run with status 1 when no results file can be created

// ---- the per-sweep trace (trace) ------------------------------------------
// The rows of the sweeps are kept as the sweeps end and written when their likelihoods are
// settled, in sweep order.
Trace *StartTrace();                    // a new trace, with its header
Trace *ResumeTrace(long long keep);     // the first keep bytes of the earlier run's; null if gone
int TraceResumable(long long keep);     // whether ResumeTrace(keep) finds them; nothing written
// swaps: the swaps of heated chains accepted so far, a column only with HEATED > 1.
void KeepTraceRow(Trace *t, int n, double alpha, const double *Drift, const double *CorrFactor,
                  double swaps = 0.0);
void TraceLike(Trace *t, int n, double like);
long long FlushTrace(Trace *t);         // the bytes written so far; -1 when a write failed
void EndTrace(Trace *t, int final);     // closes it; final: under its own name

// ---- checkpoints and resume (checkpoint) ----------------------------------
extern int RESUME;    // --resume: go on from the checkpoint of OUTFILE
extern int RESUMING;  // the checkpoint was taken: the set-up needs no start of its own
void NoteSettings();   // the settings a checkpoint must match, right after GetParams
void NoteDataFile();   // the data file's size and hash, when checkpoints are read or written
int WriteCheckpoint(Model &m, Chain &c, Sampler &s, int n);
// Before the data are read, after NoteDataFile: 1 when the checkpoint of OUTFILE is there,
// belongs to this run and no other process runs from it (its lock is then held), 0 when there
// is none; one of other settings, data or format, a damaged one or one in use ends the run
// with status 2, before any file is written.
int CheckResume(Sampler &s);
// Once the data are read, with found from CheckResume: 1 when the run goes on from the
// checkpoint (its trace then resumed into s), 0 when it starts from the beginning.
int ResumeAfterData(Sampler &s, int found);
// After the set-up: the chain's state from the checkpoint; returns the sweeps completed.
int ResumeRun(Model &m, Chain &c, Sampler &s);
void CatchCheckpointSignals();    // with CHECKPOINT: SIGTERM, SIGINT, SIGUSR1 ask for one
void ReleaseCheckpointSignals();  // after the sweeps: signals end the run again at once
// The sweep the run starts from: the checkpoint's when resumed (a column header then comes
// before the progress lines), else 0; the trace opened and the checkpoint clock started.
int StartSweeps(Model &m, Chain &c, Sampler &s, int resume);
int AtSweepEnd(Model &m, Chain &c, Sampler &s, int n);  // 128 + signal when the run must stop

// ---- discrete choice and numeric routines (mymath) -----------------------
int PickAnOption(RanState &s, int n, double total, const double *weights);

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
void RandomOrder(RanState &s, int *list, int n);
double SampleVar(double sumsq, double sum, int n);
double SD(double sumsq, double sum, int n);
double Square(double x);
double Factorial(int n);
double LDirichletProb(const double *prior, const double *p, int k);
double LGammaDistProb(double shape, double scale, double y);
double FindAveLogs(double *max, double *sum, double v, int rep);
double ChiSq(const int *list1, int size1, const int *list2, int size2, int mincount, int missing,
             int *df);

// ---- EM start (em) -------------------------------------------------------
extern int STARTEM;       // EM iterations before the chain at most; 0: none
extern double EMTOL;      // the climb stops after an iteration that gains less in ln likelihood
extern int EMITERATIONS;  // the EM iterations the chain started from; 0 without the EM start
extern int EMSTARTS;      // climbs, each from its own start; the chain starts from the highest
extern int EMTAKEN;       // the climb the chain started from, 1 to EMSTARTS; 0 without the EM start
extern std::vector<double> EMLIKES;  // the ln likelihood every climb reached

void PresetEM();
int CheckEM();
void PrintEMParams(FILE *out);
// With EMSTARTS above 1, the results' line of the climb taken and every climb's ln likelihood.
void PrintEMClimbs(FILE *out);
// A point of the climb: Q laid out as the model's, P by locus, allele and cluster (as pt).
struct EMPoint {
  std::vector<double> q, p;
};
// One plain EM step from in into out; returns the ln likelihood of in. Under NOADMIX out.q
// holds the memberships of the individuals under in.p (in.q is not read).
double EMStep(Sampler &s, const Model &m, const EMPoint &in, EMPoint &out);
void EMStartPoint(Sampler &s, const Model &m, EMPoint &e);
// The accelerated climb from theta, at most iterations of it; prints a line for each and
// returns how many ran, with the ln likelihood of the point reached in *like when given.
int EMClimb(Sampler &s, const Model &m, EMPoint &theta, int iterations, double *like = nullptr);
// n climbs of at most STARTEM iterations, climb j from a start drawn from s's source after
// climb j - 1 ended: likes[j] the ln likelihood and iters[j] the iterations of climb j. ends
// comes sized by the caller: with n points, ends[j] is where climb j ended; with one, the
// point of the highest climb. Returns the index of the highest climb (of equals, the first).
int EMClimbs(Sampler &s, const Model &m, int n, std::vector<EMPoint> &ends, std::vector<double> &likes,
             std::vector<int> &iters);
double GammaQuantile(double a, double b, double u);
// The chain's state from the point reached (Q and P in the model's arrays): the drift model's
// ancestral frequencies and F, the correlation factors, alpha; each a moment estimate.
void DriftFromEM(Model &m);
void CorrFromEM(Model &m);
double AlphaFromQ(const Model &m, double alpha);
// The settling sweeps' steps on the rows of Q given P: every row's reference cluster (its
// largest at the start), the scale of the step of each other cluster, P by locus, allele and
// cluster, and a pass's draws. SettleStart sets them up for m's Q; SettleRows makes one pass
// of Metropolis steps over every row given m's P and alpha, with tune set tuning every step's
// scale after it.
struct Settle {
  std::vector<int> ref;
  std::vector<double> scale, pt, draws;
};
void SettleStart(const Model &m, Settle &st);
void SettleRows(Sampler &s, const Model &m, Settle &st, double alpha, int tune);
// The chain's state from the point e: Q and P, the frequency model's state and alpha from it,
// the origins drawn from that Q and P by UpdateZ, then the settling sweeps.
void StartFromPoint(Model &m, Chain &c, Sampler &s, const EMPoint &e);
// With STARTEM set: the EMSTARTS climbs, then StartFromPoint from the highest. With HEATED
// above 1 and several climbs, every climb's end is kept for the heated copies' start.
void StartFromEM(Model &m, Chain &c, Sampler &s);
// The climb heated copy j starts from: the climbs ranked by falling ln likelihood (copy 0, the
// cold one, the highest), copy j the one of rank j modulo EMSTARTS; -1 when no climbs are kept.
int ClimbOfCopy(int j);
const EMPoint &ClimbEnd(int climb);  // where climb (from 0) ended, while kept
void ForgetClimbs();                 // the kept climbs freed

// ---- tempering and the stepping-stone marginal likelihood (stepstone) ------
// ln p(X | Z, P) of the current state: the sum over loci, clusters and alleles of the copies
// by origin (Sampler::nloc) times ln P, observed copies only, the loci summed in locus order.
double CompleteLogLike(const Sampler &s, const Model &m);
extern int STEPSTONE;   // stones of the stepping-stone marginal likelihood; 0 = none
extern int STEPSWEEPS;  // the collected sweeps of every stone, after a burn-in of a quarter of them
#define STEPSWEEPS_DEFAULT 1000
#define STONEFIELDS 5  // the numbers of a stone in Sampler::stones
void PresetStones();
int CheckStones();
void PrintStoneParams(FILE *out);  // the keys in the parameter listing, when set
double StoneBeta(int i);           // beta_i of the ladder, i = 0..STEPSTONE
// The stones, downwards from the run's final state: for i = STEPSTONE - 1 .. 0 the chain at
// beta_i, its burn-in and its collected sweeps, each giving CompleteLogLike. A line per stone
// on standard output; the estimate kept in Sampler::stones. The state, the random source and
// the mixing moves' records go on from the run's (the records are restored after).
void RunStones(Model &m, Chain &c, Sampler &s);
// From the stones' statistics: ln p(X | K) and its standard error. weights[j] = (beta_k -
// beta_{k-1}) L_j of the n draws at beta_{k-1}: ln mean exp of them (log-sum-exp), and the
// variance of that by the delta method with the weights' effective sample size.
// spread: the standard deviation of the weights.
void StoneRatio(const double *weights, int n, double *lnr, double *var, double *ess, double *spread);
double EffectiveSize(const double *x, int n);  // n over the integrated autocorrelation time
void ShowStones(const Sampler &s);             // the estimate that the results file reports
void PrintStoneLine(FILE *out);                // its line, when the stones ran

// ---- mixing moves (mixing) -----------------------------------------------
extern int MIXING;  // add the mixing moves to every sweep

void PresetMixing();
int CheckMixing();
void PrintMixingParams(FILE *out);
void StartMixing(Sampler &s);  // the step sizes at their start, the tallies at 0
long long MixingNumbers();     // the numbers of Sampler::mix a checkpoint keeps
// Before the frequency update: under DRIFT every F, under FREQSCORR every correlation factor,
// each given the copies by origin with P integrated out.
void MixFrequencyModel(Sampler &s, Model &m, int rep);
// Before the admixture update of Q: alpha given the copies by origin with Q integrated out;
// returns the new alpha.
double MixAlpha(Sampler &s, const Model &m, double alpha, int rep);
// After the update of Q, before the origins: every row of Q given P, the origins summed out.
template <class T>
void MixRows(Sampler &s, const Model &m, const Cells<T> &G, double alpha, int rep);
// After the rows: alpha with the shares of every row that the data leave to the prior carried
// with it, the origins summed out; returns the new alpha.
template <class T>
double MixShares(Sampler &s, Model &m, const Cells<T> &G, double alpha, int rep);
void ShowMixing(const Sampler &s);  // the tallies the results file reports
void PrintMixingMoves(FILE *out);   // the moves that ran, in the run parameters

// ---- heated chains (heated) -----------------------------------------------
extern int HEATED;       // copies of the chain state; 1: the chain alone
extern double HEATSTEP;  // the step of the temperatures; 0: adapted in the burn-in

void PresetHeated();
int CheckHeated();
void PrintHeatedParams(FILE *out);
double HeatOf(double step, int j);  // beta_j = 1 / (1 + j step)
// The state a sweep changes, as a slot of the heated copies holds it (FreqPrior, fixed by the
// set-up, is shared).
struct HeatState {
  double *Q, *P, *CorrFactor, *Ancest, *Drift;
  double alpha;
  int *nloc, *nind;
  int counted;
};
// A temperature's slot: the state it holds now, and what stays with the temperature in a swap:
// its random source, the mixing moves' step sizes and tallies, the hypotheses' sums of the
// prior populations (never read), and the swap statistic after its last sweep.
struct HeatSlot {
  HeatState st{};
  RanState ran{};
  std::vector<double> mix;
  double *geog = nullptr;
  double like = 0.0;
};
// The heated copies: slots 1..n-1 (the cold copy's state is the run's records), and the swaps
// proposed and accepted of every neighbouring pair (j, j + 1).
// The step of the temperatures, and its adaptation: the swaps of the batch under way, the batches.
struct Heat {
  int n;
  std::vector<HeatSlot> slot;
  std::vector<double> tried, taken;
  double step;
  double wtried = 0.0, wtaken = 0.0, batches = 0.0;
};
// After the swaps of sweep n: with HEATSTEP 0 and in the burn-in, the step moves towards a third
// of the swaps accepted once a batch of them is complete.
void AdaptStep(Heat &h, long long tried, long long taken, int n);
// The chance that a swap of states i and j (temperatures bi, bj, statistics li, lj) is
// accepted: min(1, exp((bi - bj) (lj - li))).
double SwapChance(double bi, double bj, double li, double lj);
// After the set-up: the heated copies, each from the cold copy's start with origins of its own
// (the start of the EM climb or of the checkpoint as it is).
void StartHeated(Model &m, Chain &c, Sampler &s);
void StopHeated(Sampler &s);
// Before the cold copy's sweep rep: every heated copy's sweep, then the swaps of the sweep.
void HeatedSweeps(Model &m, Chain &c, Sampler &s, int rep);
// The swaps of sweep n: the pairs (j, j + 1) with j of n's parity (with HEATED 2 the one pair),
// each accepted with SwapChance by one uniform of the cold copy's source. The cold copy's
// statistic is formed here, the heated copies' are those of their sweeps (HeatSlot::like).
void ProposeSwaps(Model &m, Chain &c, Sampler &s, int n);
// The assignment sigma of the K columns of S (K x K, row-major) to its rows with the largest
// sum of S[k][sigma(k)] (exact up to K = 16, greedy beyond): how a state that comes into the
// cold copy renames its clusters after the cold copy's last state.
void BestAssignment(const std::vector<double> &S, int K, std::vector<int> &best);
// Before the cold copy's collected sweep n is summed: its state renamed after the running sums of
// Q (heated chains only; see BestAssignment).
void NameForSums(Model &m, Sampler &s, int n);
double SwapRate(const Sampler &s);  // the swaps accepted of those proposed so far (0: none yet)
void PrintHeatedRun(FILE *out);     // the lines of the results' run parameters, with HEATED > 1

#endif
