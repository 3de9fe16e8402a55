// quorvel: the run driver, the model state and the sampler updates.
//
// The steps whose cost grows with individuals x loci run on the sampler's threads and give
// the bytes of the single-threaded run: a thread draws from its own copy of the source,
// moved ahead to the place of its block's first draw; counts are summed from the threads'
// own tables; running products are folded in the order of the copies; and where a step draws
// once per individual after an expensive likelihood, the likelihoods are formed on the
// threads and the draws are taken in order on the caller's thread.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <mutex>

#include "quorvel.h"

int MAXALLELES;
int NOALPHA;

#define FLOOR 1e-50  // factor floor and rescaling threshold of the running products

// ---------------------------------------------------------------------------
// Start-up and close-down

void Welcome(FILE *out) {
  fprintf(out, "\n\n");
  fprintf(out, "----------------------------------------------------\n");
  fprintf(out, "QUORVEL by the quorvel developers: Bayesian clustering of genotypes (2026)\n");
  fprintf(out, "             Code by the quorvel team\n");
  fprintf(out, "             Version %s\n", QUORVEL_VERSION);
  fprintf(out, "----------------------------------------------------\n");
  fprintf(out, "\n\n");
}

// Zero-filled array of count elements, or null when count is negative, when its bytes
// would pass what memory can address, or when memory is short. An empty array still gets
// one element so that a successful allocation is never null.
void *SafeCalloc(long long count, long long size) {
  if (count < 0 || size <= 0 || count > (long long)(PTRDIFF_MAX / size)) return nullptr;
  return calloc(count > 0 ? (size_t)count : 1, (size_t)size);
}

long long Extent(long long a, long long b, long long c) {
  if (a < 0 || b < 0 || c < 0) return -1;
  const long long lim = 1LL << 62;
  if (a && b > lim / a) return -1;
  long long ab = a * b;
  if (ab && c > lim / ab) return -1;
  return ab * c;
}

// The cells the reader fills and the individual records, the first arrays of a run. The
// reader's cells start with 2 bits for every copy (Genotypes comes with the recoding).
int AllocData(Model &m) {
  m.Geno = nullptr;
  int read = NewReadCells(m);
  m.Ind = (IndRecord *)SafeCalloc(NUMINDS, sizeof(IndRecord));
  return read && m.Ind;
}

// Every other model array; returns 0 when one of them could not be had. The wide loci's cells
// take the type that holds the recoded missing marker, every allele and every cluster.
int AllocModel(Model &m) {
  long long lo = RecodedMissing(), hi = MAXPOPS - 1;
  if (MAXALLELES - 1 > hi) hi = MAXALLELES - 1;
  if (lo > hi) hi = lo;
  m.Width = CellWidth(lo < -9 ? lo : -9, hi);
  int laid = LayOutCells(m);
  m.Geno = laid ? SafeCalloc(Extent(NUMINDS, PLOIDY, m.WideLoci), m.Width) : nullptr;
  m.Translation = (int *)SafeCalloc(Extent(NUMLOCI, MAXALLELES), sizeof(int));
  m.LocusAlleles = (int *)SafeCalloc(NUMLOCI, sizeof(int));
  m.Q = (double *)SafeCalloc(Extent(NUMINDS, MAXPOPS), sizeof(double));
  m.P = (double *)SafeCalloc(Extent(NUMLOCI, MAXPOPS, MAXALLELES), sizeof(double));
  m.FreqPrior = (double *)SafeCalloc(Extent(NUMLOCI, MAXALLELES), sizeof(double));
  m.CorrFactor = (double *)SafeCalloc(NUMLOCI, sizeof(double));
  m.SumP = (double *)SafeCalloc(Extent(NUMLOCI, MAXPOPS, MAXALLELES), sizeof(double));
  m.SumQ = (double *)SafeCalloc(Extent(NUMINDS, MAXPOPS), sizeof(double));
  m.SumCorr = (double *)SafeCalloc(NUMLOCI, sizeof(double));
  m.MissLoc = (int *)SafeCalloc(NUMLOCI, sizeof(int));
  m.MissInd = (int *)SafeCalloc(NUMINDS, sizeof(int));
  m.Copies = PLOIDY != 2 ? (int *)SafeCalloc(NUMINDS, sizeof(int)) : nullptr;
  m.AncestDist = nullptr;
  m.GeogProbSum = nullptr;
  m.Ancest = m.Drift = m.SumAncest = m.SumDrift = nullptr;
  // A histogram needs at least one box and the hypotheses at least generation 0.
  if (ANCESTDIST)
    m.AncestDist =
        (int *)SafeCalloc(NUMBOXES < 1 ? -1 : Extent(NUMINDS, MAXPOPS, NUMBOXES), sizeof(int));
  if (USEPOPINFO)
    m.GeogProbSum = (double *)SafeCalloc(
        GENSBACK < 0 ? -1 : Extent(NUMINDS, MAXPOPS, (long long)GENSBACK + 1), sizeof(double));
  if (DRIFT) {
    m.Ancest = (double *)SafeCalloc(Extent(NUMLOCI, MAXALLELES), sizeof(double));
    m.Drift = (double *)SafeCalloc(MAXPOPS, sizeof(double));
    m.SumAncest = (double *)SafeCalloc(Extent(NUMLOCI, MAXALLELES), sizeof(double));
    m.SumDrift = (double *)SafeCalloc(MAXPOPS, sizeof(double));
  }
  return laid && m.Geno && m.Translation && m.LocusAlleles && m.Q && m.P && m.FreqPrior &&
         m.CorrFactor && m.SumP && m.SumQ && m.SumCorr && m.MissLoc && m.MissInd &&
         (PLOIDY == 2 || m.Copies) &&
         (!ANCESTDIST || m.AncestDist) && (!USEPOPINFO || m.GeogProbSum) &&
         (!DRIFT || (m.Ancest && m.Drift && m.SumAncest && m.SumDrift));
}

// The loci of more than two alleles in the data read: those whose cells stay wide.
long long WideLociOf(const Model &m) {
  long long n = 0;
  for (int loc = 0; loc < NUMLOCI; loc++) n += m.Found->count[loc] > 2;
  return n;
}

// The bytes a run holds, with alleles the most alleles of one locus and wide the loci of more
// than two (both 0 before the data are read: the least they can be). One term per array of
// AllocData, of the reader and of AllocModel, then the tables of the first sweep; each term is
// the array's own size and nothing is added for slack, so that the sum never passes what the
// run allocates.
RunSize RunBytes(int alleles, long long wide) {
  const double N = NUMINDS, L = NUMLOCI, K = MAXPOPS, A = alleles, rows = N * PLOIDY;
  const double nla = L * K * A, nk = N * K, la = L * A, d = sizeof(double), i = sizeof(int);
  long long lo = RecodedMissingFor(alleles), hi = MAXPOPS - 1;
  if (alleles - 1 > hi) hi = alleles - 1;
  if (lo > hi) hi = lo;
  const double width = CellWidth(lo < -9 ? lo : -9, hi);
  double data = 0, model = 0, reader = 0, sweep = 0;
  data += rows * (double)((NUMLOCI - wide + 3) / 4);  // the narrow loci's cells, 2 bits a copy
  data += rows * (double)wide * width;                // the wide loci's cells
  data += N * sizeof(IndRecord);                      // individual records
  reader += L * sizeof(std::vector<int>);  // AlleleLists: vals (their values not counted)
  reader += L * 2 * i;                     // two
  reader += L * i;                         // count
  model += la * i;      // Translation
  model += L * i;       // LocusAlleles
  model += nk * d;      // Q
  model += nla * d;     // P
  model += la * d;      // FreqPrior
  model += L * d;       // CorrFactor
  model += nla * d;     // SumP
  model += nk * d;      // SumQ
  model += L * d;       // SumCorr
  model += L * i;       // MissLoc
  model += N * i;       // MissInd
  if (PLOIDY != 2) model += N * i;  // Copies
  if (ANCESTDIST) model += nk * (NUMBOXES > 0 ? NUMBOXES : 0) * i;  // AncestDist
  if (USEPOPINFO) model += nk * (GENSBACK + 1.0) * d;                // GeogProbSum
  if (DRIFT) model += 2 * la * d + 2 * K * d;  // Ancest, SumAncest, Drift, SumDrift
  // The threads' own tables are not counted: how many threads a run gets depends on its
  // observed copies, and a thread's tables on its share of them.
  if ((long long)BURNIN + NUMREPS > 0) {
    const int t = 1;
    sweep += nla * i;                  // Sampler::nloc
    sweep += nk * i;                   // Sampler::nind
    sweep += nla * d;                  // Sampler::pt, P by allele
    // Sampler::rows and vals hold the largest scratch of the updates of sweep 0: UpdateP's
    // and the ancestry update's.
    double rows = std::max(nla, nk), vals = 5 * nla;
    int kind = QUpdateKind(0);
    vals = std::max(vals, kind == QUPDATE_ADMIX ? 5 * nk : kind == QUPDATE_METRO ? 2 * N : N + t * K);
    if (USEPOPINFO) rows = std::max(rows, nk * (GENSBACK + 1.0));
    sweep += (rows + vals) * d;
    // Every heated copy's state: Q, P, the correlation factors, the copies by origin, the
    // drift model's state, the prior populations' hypothesis sums.
    double copy = nk * d + nla * d + L * d + nla * i + nk * i;
    if (DRIFT) copy += la * d + K * d;
    if (USEPOPINFO) copy += nk * (GENSBACK + 1.0) * d;
    sweep += (HEATED > 1 ? HEATED - 1 : 0) * copy;
  }
  return RunSize{data, reader, model, sweep};
}

// The peak: the reader's lists are gone when the sweeps start.
double RunSize::Peak() const { return data + model + std::max(reader, sweep); }

// What keeps a run of need bytes from being had: 0 nothing, 1 the physical memory, 2 the
// limit of the address space (of which used bytes are taken already); a size that is not
// known is given as 0. *have is the bytes of the limit that falls short.
int MemoryShort(double need, double physical, double aslimit, double used, double *have) {
  if (physical > 0 && need > physical) {
    *have = physical;
    return 1;
  }
  if (aslimit > 0 && need + used > aslimit) {
    *have = aslimit;
    return 2;
  }
  return 0;
}

static void PrintBytes(double b) {
  if (b >= 1e9) printf("%.1f GB", b / 1e9);
  else if (b >= 1e6) printf("%.1f MB", b / 1e6);
  else printf("%.0f KB", b < 1e3 ? 1.0 : b / 1e3);
}

// The fatal stop with the allocation message when a run of need bytes cannot be had on this
// machine, checked before the arrays are allocated; held of them are allocated already (and
// so in the address space in use).
void NeedMemory(double need, double held) {
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  double physical = pages > 0 && page > 0 ? (double)pages * page : 0, aslimit = 0, used = 0;
  struct rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) aslimit = (double)rl.rlim_cur;
  if (FILE *f = fopen("/proc/self/statm", "r")) {
    long size;
    if (fscanf(f, "%ld", &size) == 1 && page > 0) used = (double)size * page;
    fclose(f);
  }
  double have;
  int why = MemoryShort(need, physical, aslimit, used - held, &have);
  if (!why) return;
  printf("Error in assigning memory (not enough space?)\n");
  printf("The run needs at least ");
  PrintBytes(need);
  printf(why == 1 ? " of memory, and this machine has " : " of memory, and its address space is limited to ");
  PrintBytes(have);
  printf(why == 1 ? ".\n" : " (ulimit -v).\n");
  Kill();
}

// A warning when there are more clusters than individuals, and the stop when the run cannot
// fit in memory even with the fewest alleles the data can hold; before anything is allocated.
void CheckRunSize() {
  if (MAXPOPS > NUMINDS)
    printf("WARNING: MAXPOPS=%d is larger than NUMINDS=%d: more clusters than individuals\n",
           MAXPOPS, NUMINDS);
  NeedMemory(RunBytes(0, 0).Peak(), 0);
}

static void Release(void *p, int n) {
  if (p) free(p);
  else printf("free error %d\n", n);
}

void FreeAll(Model &m) {
  Release(m.Geno, 1);
  Release(m.Ind, 2);
  Release(m.Translation, 3);
  Release(m.LocusAlleles, 4);
  // 5 was the stored origins, which a run no longer keeps.
  Release(m.Q, 6);
  Release(m.P, 7);
  Release(m.FreqPrior, 8);
  Release(m.CorrFactor, 9);
  Release(m.SumP, 11);
  Release(m.SumQ, 12);
  Release(m.SumCorr, 13);
  if (ANCESTDIST) Release(m.AncestDist, 14);
  if (USEPOPINFO) Release(m.GeogProbSum, 15);
  if (DRIFT) {
    Release(m.Ancest, 16);
    Release(m.Drift, 17);
    Release(m.SumAncest, 18);
    Release(m.SumDrift, 19);
  }
  free(m.MissLoc);
  free(m.MissInd);
  free(m.Copies);
  m.Copies = nullptr;
  free(m.Narrow);
  free(m.Runs);
  free(m.CellOf);
  m.Narrow = nullptr, m.Runs = m.CellOf = nullptr;
  FreeReadCells(m);
  delete m.Found;
  m.Found = nullptr;
  delete m.Names;
  m.Names = nullptr;
}

int ComputeSaveInterval() {
  if (INTERMEDSAVE < 1) return 0;
  long long parts = (long long)INTERMEDSAVE + 1;
  long long si = NUMREPS / parts;
  if (si * parts < NUMREPS) si++;
  return (int)si;
}

// Which ancestry update sweep rep uses for the individuals without a prior population.
int QUpdateKind(int rep) {
  if (NOADMIX) return (rep > NOADMBURN || rep > BURNIN) ? QUPDATE_NOADMIX : QUPDATE_ADMIX;
  return (METROFREQ > 0 && rep % METROFREQ == 0) ? QUPDATE_METRO : QUPDATE_ADMIX;
}

// Under the no-admixture model alpha stops moving once the admixture burn-in is over.
int AlphaFrozen(int rep) { return NOADMIX && (rep >= NOADMBURN || rep > BURNIN); }

// Whether an intermediate results file follows sweep n (1-based).
int IntermedDue(int n, int saveinterval) {
  return saveinterval != 0 && n > BURNIN && (n - BURNIN) % saveinterval == 0 &&
         (long long)n != (long long)BURNIN + NUMREPS;
}

// Whether anything after sweep n reads the log likelihood: the collected sweeps and the
// progress lines with COMPUTEPROB, every sweep with PRINTLIKES or TRACE.
int LikeDue(int n) {
  if (PRINTLIKES || TRACE) return 1;
  return COMPUTEPROB && (n > BURNIN || n % UPDATEFREQ == 0 || (long long)n == (long long)BURNIN + NUMREPS);
}

// A thread with less than a block of work to do costs more than it gives.
void StartThreadsOn(Sampler &s, const Model &m, int threads, long long blockcopies, int units) {
  long long t = threads, work = WorkBlocks(ObservedCopies(m), blockcopies);
  if (t > work) t = work;
  s.threads = t < 1 ? 1 : (int)t;
  s.plan.keep = LikeKeep(m, s.threads);
  s.pool = s.threads > 1 ? StartPool(s.threads, LikePiece, &s) : nullptr;
  MakePlan(s, m, blockcopies, units);
  s.likes = StartLikes(s);
}

long long LikeKeep(const Model &m, int threads) {
  long long cells = Extent(NUMINDS, PLOIDY) * (m.NarrowBytes + (long long)m.WideLoci * m.Width);
  long long keep = cells / 16 > (4LL << 20) ? cells / 16 : 4LL << 20;
  if (threads < 2 || KeptSweeps(keep) >= 1) return keep;
  // Not even one earlier sweep's Q and P fit: the run may grow with its threads by a quarter of
  // its one-thread peak or 0.05 bytes a copy, the larger (on loci of at most two alleles, to no
  // more than 0.38 bytes a copy in all), less the threads' count tables of a byte a value.
  const double copies = (double)NUMINDS * PLOIDY * NUMLOCI, values = (double)NUMLOCI * MAXPOPS * MAXALLELES;
  const double peak = RunBytes(MAXALLELES, m.WideLoci).Peak();
  double grow = std::max(0.25 * peak, 0.05 * copies);
  if (MAXALLELES <= 2) grow = std::min(grow, 0.38 * copies - peak);
  grow -= (threads - 1) * values;
  // Half for the ring, half for the Q and P of up to three sweeps; none when not one fits.
  const double sweep = 8.0 * ((double)NUMINDS * MAXPOPS + values);
  double want = std::min(grow, 6 * sweep);
  return want / 2 >= sweep ? std::max(keep, (long long)want) : keep;
}

// With THREADS 0 and a pool of at least four threads, a run of at least 20 sweeps measures
// which count of them pays (ChooseThreads).
void StartSampler(Sampler &s, const Model &m) {
  StartThreadsOn(s, m, ThreadCount(), BLOCKCOPIES);
  s.choice = ThreadChoice{};
  s.choice.on = THREADS == 0 && s.threads >= 4 && (long long)BURNIN + NUMREPS >= 20;
}

void StopThreads(Sampler &s) {
  if (s.pool) StopPool(s.pool);
  s.pool = nullptr;
  StopLikes(s.likes);
  s.likes = nullptr;
}

int LikePiece(void *sampler, int) {
  Sampler *s = (Sampler *)sampler;
  return s->likes ? LikeWork(s->likes) : 0;
}

void StopSampler(Sampler &s) {
  StopThreads(s);
  StopHeated(s);
  free(s.nloc);
  free(s.nind);
  s.nloc = s.nind = nullptr;
}

// Seeds the source: from the clock with RANDOMIZE, else from SEED when one was set.
void SeedSource(Sampler &s) {
  if (RANDOMIZE) SEED = (int)Randomize(s.ran);
  else if (SEED != SEED_DEFAULT) SeedRandom(s.ran, (unsigned)SEED);
}

// Missing copies per locus and per individual, in one pass over the recoded genotypes, and the
// allele copies of every individual (Model::Copies): the surplus rows of an individual of lower
// ploidy, missing at every locus, are no copies of it and not counted.
template <class T>
static void CountMissingCells(Model &m, const Cells<T> &Geno) {
  const T miss = (T)MISSING;
  int missrow[PLOIDYMAX];
  unsigned char surplus[PLOIDYMAX];
  long long surplusrows = 0;
  // Every locus narrow: the missing copies of four cells at once from their byte (codes 2
  // and 3 are missing), the byte's cells looked at only where it has one.
  static const auto MISSOF = [] {
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 256; b++)
      for (int i = 0; i < 4; i++) t[b] += ((b >> (2 * i)) & 3) >= 2;
    return t;
  }();
  const bool packed = m.WideLoci == 0 && m.Narrow && NUMLOCI % 4 == 0;
  for (int loc = 0; loc < NUMLOCI; loc++) m.MissLoc[loc] = 0;
  for (int ind = 0; ind < NUMINDS; ind++) {
    int n = 0;
    for (int line = 0; line < PLOIDY; line++) {
      long long r = (long long)PLOIDY * ind + line;
      int here = 0;
      if (packed) {
        const uint8_t *nb = m.Narrow + r * m.NarrowBytes;
        for (long long i = 0; i < m.NarrowBytes; i++) {
          if (!MISSOF[nb[i]]) continue;
          here += MISSOF[nb[i]];
          for (int j = 0; j < 4; j++) m.MissLoc[4 * i + j] += ((nb[i] >> (2 * j)) & 3) >= 2;
        }
      } else {
        const T *g = Geno.Row(r, RowBuf<T>(0));
        for (int loc = 0; loc < NUMLOCI; loc++)
          if (g[loc] == miss) m.MissLoc[loc]++, here++;
      }
      missrow[line] = here;
      n += here;
    }
    int copies = IndCopies(missrow, surplus);
    if (m.Copies) m.Copies[ind] = copies;
    n -= (PLOIDY - copies) * NUMLOCI;
    surplusrows += PLOIDY - copies;
    m.MissInd[ind] = n;
  }
  if (surplusrows > 0)  // a surplus row is missing at every locus
    for (int loc = 0; loc < NUMLOCI; loc++) m.MissLoc[loc] -= (int)surplusrows;
}

void CountMissing(Model &m) {
  WithCells(m, [&](const auto &g) { CountMissingCells(m, g); });
}

void Initialization(Model &m, Chain &c, Sampler &s) {
  NOALPHA = 0;
  c.CurrentAlpha = ALPHA;
  c.AlphaSum = c.LogLikeSum = c.LogLikeSqSum = 0.0;
  c.CurrentLogLike = 0.0;
  c.SaveInterval = ComputeSaveInterval();
  CountAlleles(m);
  CountMissing(m);
  StartSampler(s, m);
  StartMixing(s);
  ShowMixing(s);
  WithCells(m, [&](const auto &G) {
    if (STARTATPOPINFO) InitFromGeogPop(s, G, m.Ind, 1);
    else InitializeZ(s, G, m.Ind);
    InitFreqPriors(m.FreqPrior, m.CorrFactor, G, m.LocusAlleles);
    if (DRIFT) InitDrift(m.Ancest, m.Drift, m.SumAncest, m.SumDrift, G, m.LocusAlleles);
    InitializeSums(m.SumP, m.SumQ, m.SumCorr, m.LocusAlleles, m.AncestDist, m.GeogProbSum);
    if (USEPOPINFO) {
      CheckPopPriors(m.Ind);
      InitFromGeogPop(s, G, m.Ind, 0);
    }
  });
  SetPanelFrequencies(m);  // with PROJECT, P is the panel's from the start
  if (!RESUMING) StartFromEM(m, c, s);  // a resumed chain takes its state from the checkpoint
  StartHeated(m, c, s);
}

// One sweep with 0-based index rep: the updates, then what is due after them.
// mark, when given, is told the end of each step (for a benchmark's timing).
// The updates of one sweep with 0-based index rep; the origin update forms the sweep's
// likelihood when like is set; the prior-population update adds to geog.
template <class T>
static void SweepSteps(Model &m, Chain &c, Sampler &s, int rep, const Cells<T> &G, int like,
                       double *geog, void (*mark)(int)) {
  if (!PROJECT[0]) {  // a projection's frequencies are the panel's throughout
    if (MIXING) MixFrequencyModel(s, m, rep);
    UpdateP(s, m.P, m.FreqPrior, m.CorrFactor, m.LocusAlleles, m.Ancest, m.Drift);
  }
  if (mark) mark(0);
  if (MIXING && INFERALPHA && !AlphaFrozen(rep) && QUpdateKind(rep) == QUPDATE_ADMIX)
    c.CurrentAlpha = MixAlpha(s, m, c.CurrentAlpha, rep);
  UpdateQ(s, G, m.Q, m.P, c.CurrentAlpha, rep, m.Ind, geog);
  if (MIXING) MixRows(s, m, G, c.CurrentAlpha, rep);
  if (MIXING && INFERALPHA && !AlphaFrozen(rep)) c.CurrentAlpha = MixShares(s, m, G, c.CurrentAlpha, rep);
  if (mark) mark(1);
  UpdateZ(s, m.Q, m.P, G, like);
  if (mark) mark(2);
  if (INFERALPHA) c.CurrentAlpha = UpdateAlpha(s, m.Q, c.CurrentAlpha, m.Ind, rep);
  if (mark) mark(3);
  if (FREQSCORR) UpdateFreqPriors(s, m.FreqPrior, m.CorrFactor, m.P, m.LocusAlleles);
  if (DRIFT) UpdateDriftModel(s, m.Drift, m.Ancest, m.P, m.LocusAlleles);
  if (mark) mark(4);
}

void StateSweep(Model &m, Chain &c, Sampler &s, int rep, double *geog) {
  WithCells(m, [&](const auto &G) { SweepSteps(m, c, s, rep, G, 0, geog, nullptr); });
}

template <class T>
static void SweepCells(Model &m, Chain &c, Sampler &s, int rep, const Cells<T> &G,
                       void (*mark)(int)) {
  int n = rep + 1;
  s.sweep = n;
  SweepSteps(m, c, s, rep, G, s.copy ? 0 : LikeDue(n), m.GeogProbSum, mark);
  if (s.copy) return;  // a heated copy is not collected and shows nothing
  NameForSums(m, s, n);
  if (n > BURNIN) {
    DataCollection(m.Q, m.SumQ, m.P, m.SumP, m.CorrFactor, m.SumCorr, m.LocusAlleles, m.AncestDist,
                   c.CurrentAlpha, &c.AlphaSum);
    if (DRIFT) CollectDrift(m.SumAncest, m.SumDrift, m.Ancest, m.Drift, m.LocusAlleles);
    if (COMPUTEPROB) {
      Chain *cp = &c;  // the sums take the sweeps' likelihoods in sweep order
      AfterLike(s, n, [cp](double like) {
        CollectLike(like, &cp->CurrentLogLike, &cp->LogLikeSum, &cp->LogLikeSqSum);
      });
    }
  }
  if (s.trace) {  // the sweep's row now, its likelihood when it is there
    KeepTraceRow(s.trace, n, c.CurrentAlpha, m.Drift, m.CorrFactor, SwapRate(s));
    Trace *t = s.trace;
    AfterLike(s, n, [t, n](double like) { TraceLike(t, n, like); });
  }
  if (mark) mark(5);
  if (IntermedDue(n, c.SaveInterval)) {
    SettleLikes(s, c, 0);
    WriteResults(m, c, n, 0);
  }
  if (PRINTLIKES) AfterLike(s, n, [](double like) { PrintLike(like); });
  if (n % UPDATEFREQ == 0) ShowProgress(m, c, s, n);
  SettleLikes(s, c, -1);  // the output whose likelihoods are there
  if (mark) mark(6);
}

void Sweep(Model &m, Chain &c, Sampler &s, int rep, void (*mark)(int)) {
  WithCells(m, [&](const auto &G) { SweepCells(m, c, s, rep, G, mark); });
  if (s.copy == 0 && s.choice.on) ChooseThreads(s);
}

// The progress line of sweep n (0: before any sweep), printed once its likelihood is there;
// a likelihood is shown only with COMPUTEPROB. The rest of the line is the state of sweep n.
void ShowProgress(Model &m, Chain &c, Sampler &s, int n) {
  if (n == 0 && COMPUTEPROB) LikeKnown(s, 0, CalcLike(s, m));
  UpdateLine u = UpdateLineOf(n, c.CurrentAlpha, m.CorrFactor, m.P, m.LocusAlleles, m.Drift);
  Chain *cp = &c;
  AfterLike(s, COMPUTEPROB ? n : -1, [u, cp](double like) {
    PrintUpdateLine(u, like, cp->LogLikeSum, cp->LogLikeSqSum);
  });
}

// The end of a run of n sweeps: the last sweep's progress line when it had none, then, with
// every likelihood in, the final results.
// With STEPSTONE the stones run from the state the run ended in, before the final results
// that report them.
void FinishRun(Model &m, Chain &c, Sampler &s, int n) {
  if (n % UPDATEFREQ != 0) ShowProgress(m, c, s, n);  // the last sweep always has its line
  SettleLikes(s, c, 0);
  EndTrace(s.trace, 1);  // complete before the results that mark the run done
  s.trace = nullptr;
  if (STEPSTONE) RunStones(m, c, s);
  WriteResults(m, c, n, 1);
}

void WriteResults(Model &m, Chain &c, int n, int final) {
  OutPutResults(m.MissLoc, m.MissInd, n, c.SaveInterval, m.Ind, m.SumP, m.SumQ, m.SumCorr,
                m.AncestDist, m.GeogProbSum, c.LogLikeSum, c.LogLikeSqSum, c.AlphaSum,
                m.LocusAlleles, m.Translation, final, m.SumAncest, m.SumDrift, m.Copies);
  if (final && PRINTMEANS) PrintMeans(n, m.SumQ, m.SumP, m.LocusAlleles, m.Translation, m.Names);
}

template <class T>
void UpdateQ(Sampler &s, const Cells<T> &Geno, double *Q, double *P, double alpha, int rep,
             IndRecord *Ind, double *GeogProbSum) {
  if (USEPOPINFO) UpdateQWithPops(s, Geno, Q, P, rep, Ind, GeogProbSum);
  switch (QUpdateKind(rep)) {
    case QUPDATE_NOADMIX: UpdateQNoAdmix(s, Geno, Q, P, Ind); break;
    case QUPDATE_METRO: UpdateQMetro(s, Geno, Q, P, alpha, rep, Ind); break;
    default: UpdateQAdmixture(s, Q, alpha, Ind); break;
  }
}

// ---------------------------------------------------------------------------
// Copies by origin

// The count tables of the sampler, and one per thread, for the current dimensions.
static void NeedCounts(Sampler &s, const char *step, int width) {
  long long nl = Extent(NUMLOCI, MAXPOPS, MAXALLELES), ni = Extent(NUMINDS, MAXPOPS);
  if (!s.nloc) s.nloc = (int *)SafeCalloc(nl, sizeof(int));
  if (!s.nind) s.nind = (int *)SafeCalloc(ni, sizeof(int));
  int ok = s.nloc && s.nind;
  try {
    if (s.pool && s.plan.nloc.size() != (size_t)s.threads) {
      s.plan.nloc.assign(s.threads, std::vector<uint8_t>((size_t)nl, 0));
      s.plan.rows.assign(s.threads, 0);
    }
    // The caller's row of origins takes a whole row, the other threads' a piece.
    size_t rows = s.pool ? (size_t)s.threads : 1, words = ((size_t)NUMLOCI * width + 3) / 4;
    size_t piece = ((size_t)std::min(NUMLOCI, PIECELOCI) * width + 3) / 4;
    if (s.plan.zrow.size() != rows || s.plan.zrow[0].size() != words) {
      s.plan.zrow.assign(rows, std::vector<int32_t>(piece));
      s.plan.zrow[0].resize(words);
    }
    if (s.plan.cnt.size() != rows) s.plan.cnt.assign(rows, std::vector<int>());
  } catch (...) {
    ok = 0;
  }
  if (!ok) {
    char msg[128];
    snprintf(msg, sizeof msg, "WARNING: unable to allocate array space in %s\n", step);
    StopInSweeps(s, msg);
  }
}

double *ScratchOf(Sampler &s, std::vector<double> &v, long long n, const char *msg) {
  try {
    v.resize((size_t)n);
  } catch (...) {
    StopInSweeps(s, msg);
  }
  return v.data();
}

// The sampler's two scratch rows at the given lengths; 0 when memory is short or a length is
// negative (a product of dimensions past Extent's bound).
static int Room(Sampler &s, long long rows, long long vals) {
  if (rows < 0 || vals < 0) return 0;
  try {
    s.rows.resize((size_t)rows);
    s.vals.resize((size_t)vals);
  } catch (...) {
    return 0;
  }
  return 1;
}

// The threads' tables added to the sampler's, each left zero for the next count.
static void SumCounts(Sampler &s) {
  long long n = Extent(NUMLOCI, MAXPOPS, MAXALLELES);
  InRanges(s, n, [&](long long i0, long long i1, int) {
    for (long long i = i0; i < i1; i++) {
      int v = 0;
      for (auto &t : s.plan.nloc) v += t[i], t[i] = 0;
      s.nloc[i] += v;
    }
  });
  for (int &r : s.plan.rows) r = 0;
}

static std::mutex EMPTYING;  // one thread at a time empties its table into Sampler::nloc

// Thread t's table of counts, emptied into the sampler's first when one more row could make
// an entry pass 255 (a row adds at most 1 to each).
static uint8_t *CountTable(Sampler &s, int t) {
  Plan &p = s.plan;
  uint8_t *c = p.nloc[t].data();
  if (p.rows[t]++ < 255) return c;
  long long n = Extent(NUMLOCI, MAXPOPS, MAXALLELES);
  std::lock_guard<std::mutex> lk(EMPTYING);
  for (long long i = 0; i < n; i++) s.nloc[i] += c[i];
  memset(c, 0, (size_t)n);
  p.rows[t] = 1;
  return c;
}

// The table a row is counted into: the sampler's own with one thread (C int), thread t's
// bytes with many.
template <class C>
static C *RowTable(Sampler &s, int t) {
  if constexpr (sizeof(C) == 1) return CountTable(s, t);
  else return s.nloc;
}


// Counts the copies of loci loc0..loc1-1 of one row by locus, cluster and allele into nloc and
// by cluster into cnt; g and z hold their values and origins from locus loc0 on (an origin is
// read only where the genotype is observed). A pass of its
// own: the draws leave the clusters in z, and a count whose address waits for the draw would
// hold back the loads of the copies after it. With KK clusters known, the row's counts gather
// in the bytes of one word, emptied every 255 copies.
template <class T, int KK, class C>
static void CountRow(const T *__restrict g, const T *__restrict z, C *__restrict nrow, int *cnt,
                     int loc0, int loc1) {
  const int K = KK ? KK : MAXPOPS, A = MAXALLELES;
  const long long stride = (long long)A * K;
  const T miss = (T)MISSING;
  uint64_t acc = 0;
  int run = 0;
  nrow += loc0 * stride;
  for (int i = 0, n = loc1 - loc0; i < n; i++, nrow += stride) {
    const int a = g[i];
    if (a == miss) continue;
    const int k = z[i];
    nrow[k * A + a]++;
    if (KK && KK <= 8) {
      acc += 1ULL << (8 * k);
      if (++run == 255) {
        for (int m = 0; m < K; m++) cnt[m] += (int)((acc >> (8 * m)) & 255);
        acc = 0, run = 0;
      }
    } else {
      cnt[k]++;
    }
  }
  if (KK && KK <= 8)
    for (int m = 0; m < K; m++) cnt[m] += (int)((acc >> (8 * m)) & 255);
}

// Counts the origins z of loci loc0..loc1-1 of row r: by locus into thread t's table, and by
// cluster into the row's individual, whose rows other threads may count at the same time.
template <class T, int KK, class C>
static void CountPiece(Sampler &s, int t, long long r, const T *g, const T *z, int loc0, int loc1) {
  const int K = KK ? KK : MAXPOPS;
  int local[KK ? KK : 1], *cnt = local;
  std::vector<int> &many = s.plan.cnt[t];
  if (!KK) many.assign(K, 0), cnt = many.data();
  else
    for (int k = 0; k < K; k++) cnt[k] = 0;
  CountRow<T, KK>(g, z, RowTable<C>(s, t), cnt, loc0, loc1);
  int *ni = s.nind + QPos(r / PLOIDY, 0);
  for (int k = 0; k < K; k++)
    if (cnt[k]) std::atomic_ref<int>(ni[k]).fetch_add(cnt[k], std::memory_order_relaxed);
}

// Thread t's row of origins: NUMLOCI cells of the genotypes' type, which holds every cluster.
template <class T>
static T *OriginRow(Sampler &s, int t) {
  return (T *)s.plan.zrow[t].data();
}

// ---------------------------------------------------------------------------
// Initial state


// The counts of the sampler (and of each thread) made empty for a new count of every copy.
static void ClearCounts(Sampler &s, const char *step, int width) {
  NeedCounts(s, step, width);
  memset(s.nloc, 0, sizeof(int) * Extent(NUMLOCI, MAXPOPS, MAXALLELES));
  memset(s.nind, 0, sizeof(int) * Extent(NUMINDS, MAXPOPS));
}

// Random origins for the observed copies of cells c0..c1-1, drawn in the order of the copies
// and counted piece by piece.
template <class T, int KK, class C>
static void RandomOriginsWith(const Cells<T> &Geno, long long c0, long long c1, RanState &rs,
                              Sampler &s, int t, T *z) {
  const T miss = (T)MISSING;
  const double K = MAXPOPS;
  Stream st;
  OpenStream(st, rs);
  ForPieces(c0, c1, [&](long long r, int a, int b) {
    ForRow(Geno, r, a, b, [&](const T *g, int loc0, int loc1) {
      for (int i = 0; i < loc1 - loc0; i++)  // RandomInteger(0, MAXPOPS - 1) of each copy
        if (g[i] != miss) z[i] = (T)(0 + (int)(Draw15(st) * SCALE15 * K));
      CountPiece<T, KK, C>(s, t, r, g, z, loc0, loc1);
    });
  });
  CloseStream(st, rs);
}

template <class T, class C>
static void RandomOrigins(const Cells<T> &Geno, long long c0, long long c1, RanState &rs,
                          Sampler &s, int t, T *z) {
  switch (MAXPOPS) {
    case 2: RandomOriginsWith<T, 2, C>(Geno, c0, c1, rs, s, t, z); break;
    case 3: RandomOriginsWith<T, 3, C>(Geno, c0, c1, rs, s, t, z); break;
    case 4: RandomOriginsWith<T, 4, C>(Geno, c0, c1, rs, s, t, z); break;
    case 5: RandomOriginsWith<T, 5, C>(Geno, c0, c1, rs, s, t, z); break;
    default: RandomOriginsWith<T, 0, C>(Geno, c0, c1, rs, s, t, z); break;
  }
}

template <class T>
struct OriginJob {
  Sampler *s;
  const Cells<T> &Geno;
  RanState base;
};

template <class T>
void InitializeZ(Sampler &s, const Cells<T> &Geno, IndRecord *) {
  ClearCounts(s, "InitializeZ", sizeof(T));
  if (!s.pool) {
    // Counted into a table of bytes, as a thread of many counts, and summed at the end: a
    // quarter of the bytes of the counts to go through for every row.
    Plan &p = s.plan;
    try {
      p.nloc.assign(1, std::vector<uint8_t>((size_t)Extent(NUMLOCI, MAXPOPS, MAXALLELES), 0));
      p.rows.assign(1, 0);
    } catch (...) {
      StopInSweeps(s, "WARNING: unable to allocate array space in InitializeZ\n");
    }
    RandomOrigins<T, uint8_t>(Geno, 0, Extent(NUMINDS, PLOIDY, NUMLOCI), s.ran, s, 0, OriginRow<T>(s, 0));
    SumCounts(s);
    std::vector<std::vector<uint8_t>>().swap(p.nloc);
    p.rows.clear();
  } else {
    OriginJob<T> j{&s, Geno, s.ran};
    BlockWork w{[](void *c, int b, int t, double *) {
                  auto &j = *(OriginJob<T> *)c;
                  Plan &p = j.s->plan;
                  RanState rs = j.base;
                  Jump(rs, p.jump[b]);
                  RandomOrigins<T, uint8_t>(j.Geno, p.first[b], p.first[b + 1], rs, *j.s, t,
                                            OriginRow<T>(*j.s, t));
                },
                nullptr, &j};
    RunBlocks(s, w);
    Jump(s.ran, s.plan.jump[s.plan.nblocks]);
    SumCounts(s);
  }
  s.counted = 1;
}

template <class T>
void InitFromGeogPop(Sampler &s, const Cells<T> &Geno, IndRecord *Ind, int messages) {
  if (!POPDATA) {
    InitializeZ(s, Geno, Ind);
    if (messages) printf("Starting from a random configuration because POP=0\n");
    return;
  }
  ClearCounts(s, "InitFromGeogPop", sizeof(T));
  const T miss = (T)MISSING;
  T *z = OriginRow<T>(s, 0);
  int atrandom = 0;
  for (int ind = 0; ind < NUMINDS; ind++) {
    int pop = Ind[ind].pop, valid = pop >= 1 && pop <= MAXPOPS, counted = 0;
    int *ni = s.nind + QPos(ind, 0);
    for (int line = 0; line < PLOIDY; line++) {
      const T *g = Geno.Row((long long)PLOIDY * ind + line, RowBuf<T>(0));
      for (int loc = 0; loc < NUMLOCI; loc++) {
        if (g[loc] == miss) continue;
        if (valid) {
          z[loc] = (T)(pop - 1);
        } else {
          z[loc] = (T)RandomInteger(s.ran, 0, MAXPOPS - 1);
          if (!counted) atrandom++;
          counted = 1;
        }
      }
      CountRow<T, 0>(g, z, s.nloc, ni, 0, NUMLOCI);
    }
  }
  s.counted = 1;
  if (!messages) return;
  printf("USING GIVEN POPULATION INFO TO SET INITIAL CONDITION\n");
  if (atrandom > 0) {
    printf("WARNING: unable to initialize %d individuals to the predefined\n", atrandom);
    printf("populations because their population names were not in the range\n");
    printf("{1..%d}.  These individuals were initialized at random.\n", MAXPOPS);
  }
}

// Adds the observed copies of every allele (count, by TransPos) and of every locus (n) in one
// pass over the data, in the order of the copies; a value that is no allele index is warned of
// in step's name and counted only in n.
template <class T>
void SampleCounts(const Cells<T> &Geno, const int *LocusAlleles, int *count, int *n, const char *step) {
  const T miss = (T)MISSING;
  for (int ind = 0; ind < NUMINDS; ind++)
    for (int line = 0; line < PLOIDY; line++) {
      const T *g = Geno.Row((long long)PLOIDY * ind + line, RowBuf<T>(0));
      for (int loc = 0; loc < NUMLOCI; loc++) {
        int a = g[loc];
        if (a == miss) continue;
        n[loc]++;
        if (a >= 0 && a < LocusAlleles[loc]) count[TransPos(loc, a)]++;
        else printf("WARNING: expected allele value, %s: loc %d, allele %d\n", step, loc, a);
      }
    }
}

template <class T>
void InitFreqPriors(double *FreqPrior, double *CorrFactor, const Cells<T> &Geno, int *LocusAlleles) {
  if (!FREQSCORR) {
    for (int loc = 0; loc < NUMLOCI; loc++) {
      for (int a = 0; a < LocusAlleles[loc]; a++) FreqPrior[TransPos(loc, a)] = EPSILON;
      CorrFactor[loc] = 1.0;
    }
    return;
  }
  int *count = (int *)SafeCalloc(Extent(NUMLOCI, MAXALLELES), sizeof(int));
  int *n = (int *)SafeCalloc(NUMLOCI, sizeof(int));
  if (!count || !n) {
    printf("Error in assigning memory, InitFreqPriors\n");
    Kill();
  }
  SampleCounts(Geno, LocusAlleles, count, n, "InitFreqPriors");
  for (int loc = 0; loc < NUMLOCI; loc++) {
    int na = LocusAlleles[loc];
    for (int a = 0; a < na; a++)
      FreqPrior[TransPos(loc, a)] = (double)na * count[TransPos(loc, a)] / n[loc];
  }
  for (int loc = 0; loc < NUMLOCI; loc++) CorrFactor[loc] = CORRA * CORRB;
  free(count);
  free(n);
}

void InitializeSums(double *SumP, double *SumQ, double *SumCorr, int *LocusAlleles, int *AncestDist,
                    double *GeogProbSum) {
  for (int loc = 0; loc < NUMLOCI; loc++)
    for (int k = 0; k < MAXPOPS; k++)
      for (int a = 0; a < LocusAlleles[loc]; a++) SumP[PPos(loc, k, a)] = 0.0;
  for (long long i = 0; i < QPos(NUMINDS, 0); i++) SumQ[i] = 0.0;
  for (int loc = 0; loc < NUMLOCI; loc++) SumCorr[loc] = 0.0;
  if (ANCESTDIST)
    for (long long i = 0; i < AncestDistPos(NUMINDS, 0, 0); i++) AncestDist[i] = 0;
  if (USEPOPINFO)
    for (long long i = 0; i < GeogPos(NUMINDS, 0, 0); i++) GeogProbSum[i] = 0.0;
}

void CheckPopPriors(IndRecord *Ind) {
  if (MIGRPRIOR < 0.0 || MIGRPRIOR > 1.0) {
    printf("MIGRPRIOR (which is currently set to %1.3f) must be in the range [0.0, 1.0]\n", MIGRPRIOR);
    Kill();
  }
  if (!POPDATA) {
    printf("Can't apply USEPOPINFO because no POPDATA in input data file\n");
    Kill();
  }
  if (!POPFLAG)
    for (int ind = 0; ind < NUMINDS; ind++) Ind[ind].popflag = 1;
  for (int ind = 0; ind < NUMINDS; ind++) {
    IndRecord &rec = Ind[ind];
    if (!rec.popflag || (rec.pop >= 1 && rec.pop <= MAXPOPS)) continue;
    printf("Warning: population prior for individual %d is %d, which is not\n", ind + 1, rec.pop);
    printf("  in the range 1..%d.  Population prior for this individual will\n", MAXPOPS);
    printf("  be ignored\n");
    rec.popflag = 0;
  }
  if (INFERALPHA && !NOADMIX) {
    int free_inds = 0;
    for (int ind = 0; ind < NUMINDS; ind++) free_inds += Ind[ind].popflag == 0;
    if (free_inds == 0) {
      NOALPHA = 1;
      INFERALPHA = 0;
    }
  }
}

// ---------------------------------------------------------------------------
// Allele frequencies

// RGamma's constants for n shapes, 5 each, formed on the threads: a Dirichlet update then
// only draws, and the divisions of its shapes do not wait one after the other.
static void ShapeConsts(Sampler &s, const double *shape, long long n, double *c) {
  InRanges(s, n, [&](long long i0, long long i1, int) {
    for (long long i = i0; i < i1; i++)
      if (shape[i] > 1) GammaConsts(shape[i], c + 5 * i);
  });
}

// The Dirichlet parameters and gamma constants of the frequency update come a piece of loci
// at a time (about PPIECE values) into a ring of PSLOTS pieces, so that the scratch stays small
// however many loci there are. With threads, up to PHELPERS other threads prepare the pieces
// ahead while this one draws, so that the draws, which go in locus order throughout, wait for
// nothing; a piece no helper took in time this thread prepares itself.
#define PPIECE 4096
#define PSLOTS 16
#define PHELPERS 2

struct FreqPieces {
  long long span, pieces, per;  // loci a piece, pieces, values a locus
  double *lambda, *consts;      // the ring: PSLOTS pieces of span * per values
  std::atomic<long long> claimed{0}, drawn{0};
  std::atomic<long long> ready[PSLOTS];  // in each slot, the piece prepared there, plus 1
};

// The parameters of piece i, laid out as P, and their gamma constants, into its slot.
template <class F>
static void PreparePiece(FreqPieces &fp, long long i, F &shapes) {
  long long l0 = i * fp.span, l1 = std::min(l0 + fp.span, (long long)NUMLOCI);
  double *lam = fp.lambda + (i % PSLOTS) * fp.span * fp.per, *c = fp.consts + 5 * (lam - fp.lambda);
  shapes(l0, l1, lam);
  long long n = (l1 - l0) * fp.per;
  for (long long v = 0; v < n; v++)
    if (lam[v] > 1) GammaConsts(lam[v], c + 5 * v);
  fp.ready[i % PSLOTS].store(i + 1, std::memory_order_release);
}

// Takes the next piece to prepare when its slot is free; -1 when none is left or the slot is
// still drawn from.
static long long ClaimPiece(FreqPieces &fp) {
  long long c = fp.claimed.load(std::memory_order_acquire);
  if (c >= fp.pieces || c >= fp.drawn.load(std::memory_order_acquire) + PSLOTS) return -1;
  return fp.claimed.compare_exchange_strong(c, c + 1, std::memory_order_acq_rel) ? c : -1;
}

// The draws of piece i, in locus order: loci of every allele slot used have their rows side
// by side and are drawn as one run.
static void DrawPiece(FreqPieces &fp, long long i, Stream &st, double *P, const int *LocusAlleles) {
  const int K = MAXPOPS, A = MAXALLELES;
  long long l0 = i * fp.span, l1 = std::min(l0 + fp.span, (long long)NUMLOCI);
  const double *lambda = fp.lambda + (i % PSLOTS) * fp.span * fp.per, *consts = fp.consts + 5 * (lambda - fp.lambda);
  const long long base = PPos(l0, 0, 0);
  for (long long loc = l0; loc < l1;) {
    long long end = loc;
    while (end < l1 && LocusAlleles[end] == A) end++;
    if (end > loc) {
      long long at = PPos(loc, 0, 0);
      DirichletRows(st, lambda + (at - base), consts + 5 * (at - base), (end - loc) * K, A, P + at);
      loc = end;
      continue;
    }
    int na = LocusAlleles[loc];
    for (int k = 0; k < K; k++) {
      long long at = PPos(loc, k, 0);
      DirichletWith(st, lambda + (at - base), consts + 5 * (at - base), na, P + at);
    }
    loc++;
  }
}

void UpdateP(Sampler &s, double *P, double *FreqPrior, double *CorrFactor, int *LocusAlleles,
             const double *Ancest, const double *Drift) {
  const int K = MAXPOPS, A = MAXALLELES;
  const long long per = Extent(K, A), n = Extent(NUMLOCI, K, A);
  const long long span = std::min(per > 0 && PPIECE / per > 1 ? PPIECE / per : 1, (long long)NUMLOCI);
  const long long pieces = span > 0 ? (NUMLOCI + span - 1) / span : 0;  // span: loci of a piece
  const long long room = per * span * std::min(pieces, (long long)PSLOTS);
  if (n < 0 || !Room(s, room, 5 * room)) {
    StopInSweeps(s, "WARNING: unable to allocate array space in UpdateP\n");
  }
  s.liked = 0;
  const double beta = s.beta;
  // The Dirichlet parameters of loci l0..l1-1 and every cluster, laid out as P from lambda on.
  auto shapes = [&](long long l0, long long l1, double *lambda) {
    for (long long loc = l0; loc < l1; loc++) {
      int na = LocusAlleles[loc];
      for (int k = 0; k < K; k++) {
        const int *cnt = s.nloc + PPos(loc, k, 0);
        double *lam = lambda + (PPos(loc, k, 0) - PPos(l0, 0, 0));
        if (Ancest) DriftPrior(lam, Ancest + TransPos(loc, 0), Drift[k], cnt, na, beta);
        else if (beta == 1.0)
          for (int a = 0; a < na; a++) lam[a] = FreqPrior[TransPos(loc, a)] * CorrFactor[loc] + cnt[a];
        else  // the tempered chain: the counts weigh beta each
          for (int a = 0; a < na; a++)
            lam[a] = FreqPrior[TransPos(loc, a)] * CorrFactor[loc] + beta * cnt[a];
      }
    }
  };
  FreqPieces fp;
  fp.span = span, fp.per = per, fp.pieces = pieces;
  fp.lambda = s.rows.data(), fp.consts = s.vals.data();
  for (auto &r : fp.ready) r.store(0, std::memory_order_relaxed);
  auto draws = [&] {
    Stream st;
    OpenStream(st, s.ran);
    for (long long i = 0; i < fp.pieces; i++) {
      while (fp.ready[i % PSLOTS].load(std::memory_order_acquire) != i + 1) {
        long long c = ClaimPiece(fp);
        if (c >= 0) PreparePiece(fp, c, shapes);
        else Pause();
      }
      DrawPiece(fp, i, st, P, LocusAlleles);
      fp.drawn.store(i + 1, std::memory_order_release);
    }
    CloseStream(st, s.ran);
  };
  if (!s.pool) {
    draws();
    return;
  }
  auto each = [&](int t) {
    if (t == 0) draws();
    else if (t <= PHELPERS)
      while (fp.claimed.load(std::memory_order_acquire) < fp.pieces) {
        long long c = ClaimPiece(fp);
        if (c >= 0) PreparePiece(fp, c, shapes);
        else Pause();
      }
  };
  OnEveryThread(s.pool, each);
}

// P by locus, allele and cluster into pt: the K frequencies of one allele side by side.
void AlleleMajorInto(Sampler &s, const double *P, double *pt) {
  const int K = MAXPOPS, A = MAXALLELES;
  InRanges(s, NUMLOCI, [&](long long l0, long long l1, int) {
    for (long long loc = l0; loc < l1; loc++)
      for (int k = 0; k < K; k++)
        for (int a = 0; a < A; a++) pt[(loc * A + a) * K + k] = P[(loc * K + k) * A + a];
  });
}

// P by locus, allele and cluster in the sampler's scratch.
static const double *AlleleMajor(Sampler &s, const double *P) {
  s.pt.resize((size_t)Extent(NUMLOCI, MAXPOPS, MAXALLELES));
  AlleleMajorInto(s, P, s.pt.data());
  return s.pt.data();
}

// Under a power beta of the likelihood every factor p of a copy becomes p^beta: the origins,
// the assignments, the Metropolis and hypothesis steps of Q and the moves on the rows then
// stay the steps of the posterior, given these frequencies.
const double *TemperedP(Sampler &s, const double *P) {
  if (s.beta == 1.0) return P;
  const int K = MAXPOPS, A = MAXALLELES;
  s.ptemp.resize((size_t)Extent(NUMLOCI, K, A));
  double *t = s.ptemp.data();
  const double beta = s.beta;
  InRanges(s, NUMLOCI, [&](long long l0, long long l1, int) {
    for (long long i = PPos(l0, 0, 0); i < PPos(l1, 0, 0); i++) t[i] = pow(P[i], beta);
  });
  return t;
}

// ---------------------------------------------------------------------------
// Allele origins

// What the loops of one UpdateZ read and where they leave the likelihood.
template <class T>
struct ZJob {
  Sampler *s;
  const Cells<T> &Geno;
  const double *Q, *pt;
  RanState base;
  double like, product;  // the rescaled running product of the copies' totals
};

// The total of one observed copy's K weights q[k] p[k], summed in cluster order: the factor of
// the copy in the likelihood, the same number PickOrigin forms.
template <int KK>
static inline double CopyTotal(const double *__restrict q, const double *__restrict p, int K) {
  double t = 0.0;
#pragma GCC unroll 8
  for (int k = 0; k < K; k++) t += q[k] * p[k];
  return t;
}

// The origin of one observed copy: its K weights and their running total, one draw, the
// pick. c holds the running sums; with finite weights they rise, so the first k with
// r <= c[k] is the number of sums below r. PickFromWeights' rule covers the rest.
template <int KK>
static inline int PickOrigin(Stream &rs, const double *__restrict q, const double *__restrict p,
                             double *__restrict c, int K, double &total) {
  double t = 0.0;
#pragma GCC unroll 8
  for (int k = 0; k < K; k++) {
    t += q[k] * p[k];
    c[k] = t;
  }
  total = t;
  double r = UniformBelow(rs, t);
  int k = 0;
  if (t < INFINITY) {
#pragma GCC unroll 8
    for (int m = 0; m < K - 1; m++) k += c[m] < r;
    return k;
  }
  double cum = 0.0;
  for (int m = 0; m < K; m++)
    if (r <= (cum += q[m] * p[m])) return m;
  for (int m = K - 1; m >= 0; m--)
    if (q[m] * p[m] > 0) return m;
  return K - 1;
}

// Redraws the origins of the observed copies of cells c0..c1-1 from state, piece of row by
// piece into the row buffer z, and counts them (CountPiece); the origins themselves are not
// kept. LIKE 1 folds each copy's total into the running product on the way, LIKE 2 leaves the
// totals in tot, in the order of the copies. KK is the number of clusters when known at
// compile time, 0 otherwise. Everything the loop reads or updates is held in locals and
// restrict pointers, since a store to a one-byte cell may otherwise alias anything.
template <class T, int KK, int LIKE, class C>
static void DrawOrigins(ZJob<T> &j, long long c0, long long c1, RanState &state, int t,
                        double *__restrict tot, double *scratch, T *__restrict z) {
  const int K = KK ? KK : MAXPOPS, A = MAXALLELES;
  const long long stride = (long long)A * K;
  const T miss = (T)MISSING;
  // Only a pass that folds reads the running product: others leave it to the fold.
  double like = LIKE == 1 ? j.like : 0.0, product = LIKE == 1 ? j.product : 1.0;
  Stream rs;
  OpenStream(rs, state);
  double cbuf[KK ? KK : 1], qbuf[KK ? KK : 1];
  ForPieces(c0, c1, [&](long long r, int a, int b) {
    const double *__restrict q = j.Q + QPos(r / PLOIDY, 0);
    double *__restrict c = scratch;
    if (KK) {
      for (int k = 0; k < KK; k++) qbuf[k] = q[k];
      q = qbuf, c = cbuf;
    }
    ForRow(j.Geno, r, a, b, [&](const T *__restrict g, int loc0, int loc1) {
      const double *__restrict prow = j.pt + loc0 * stride;
      for (int i = 0, n = loc1 - loc0; i < n; i++, prow += stride) {
        const int al = g[i];
        if (al == miss) continue;
        double total;
        int k = PickOrigin<KK>(rs, q, prow + (long long)al * K, c, K, total);
        if (LIKE == 1) Fold(like, product, total);
        if (LIKE == 2) *tot++ = total;
        z[i] = (T)k;
      }
      CountPiece<T, KK, C>(*j.s, t, r, g, z, loc0, loc1);
    });
  });
  CloseStream(rs, state);
  if (LIKE == 1) j.like = like, j.product = product;
}

// The totals of the observed copies of cells c0..c1-1 under Q and P by locus, allele and
// cluster pt, in the order of the copies, exactly as DrawOrigins forms them.
template <class T, int KK>
static long long FormTotals(const LikeSource &src, const double *Q, const double *pt, long long c0,
                            long long c1, double *out) {
  double *start = out;
  Cells<T> G;
  G.wide = (const T *)src.wide, G.narrow = src.narrow, G.wstride = src.wstride;
  G.nstride = src.nstride, G.runs = src.runs, G.nruns = src.nruns;
  const int K = KK ? KK : MAXPOPS, A = MAXALLELES;
  const long long stride = (long long)A * K;
  const T miss = (T)MISSING;
  double qbuf[KK ? KK : 1];
  ForPieces(c0, c1, [&](long long r, int a, int b) {
    const double *q = Q + QPos(r / PLOIDY, 0);
    if (KK) {  // in registers: the stores of the totals may not alias it
      for (int k = 0; k < KK; k++) qbuf[k] = q[k];
      q = qbuf;
    }
    ForRow(G, r, a, b, [&](const T *__restrict g, int loc0, int loc1) {
      const double *__restrict prow = pt + loc0 * stride;
      double *__restrict o = out;
      for (int i = 0, n = loc1 - loc0; i < n; i++, prow += stride)
        if (g[i] != miss) *o++ = CopyTotal<KK>(q, prow + (long long)g[i] * K, K);
      out = o;
    });
  });
  return out - start;
}

// Block b of the plan on thread t; with a likelihood job, a unit of the block at a time, its
// totals left in the slot the job gives it, when there is one.
template <class T, int KK>
static void DrawBlock(ZJob<T> &j, int b, int t, LikeJob *job) {
  Sampler &s = *j.s;
  Plan &p = s.plan;
  RanState rs = j.base;
  Jump(rs, p.jump[b]);
  double scratch[KK ? 1 : 1024];
  std::vector<double> big(KK || MAXPOPS <= 1024 ? 0 : MAXPOPS);
  double *sc = big.empty() ? scratch : big.data();
  T *z = OriginRow<T>(s, t);
  if (!job) {
    DrawOrigins<T, KK, 0, uint8_t>(j, p.first[b], p.first[b + 1], rs, t, nullptr, sc, z);
    return;
  }
  for (int u = b * p.unit, end = std::min(u + p.unit, p.units); u < end; u++) {
    double *slot = LikeSlot(s, job, u);
    if (slot) DrawOrigins<T, KK, 2, uint8_t>(j, p.ufirst[u], p.ufirst[u + 1], rs, t, slot, sc, z);
    else DrawOrigins<T, KK, 0, uint8_t>(j, p.ufirst[u], p.ufirst[u + 1], rs, t, nullptr, sc, z);
    LikeDrawn(s, job, u, slot);
  }
}

template <class T, int KK>
static void UpdateZWith(Sampler &s, ZJob<T> &j, int like) {
  if (!s.pool) {
    std::vector<double> scratch(KK ? 1 : MAXPOPS);
    T *z = OriginRow<T>(s, 0);
    long long end = Extent(NUMINDS, PLOIDY, NUMLOCI);
    if (like) DrawOrigins<T, KK, 1, int>(j, 0, end, s.ran, 0, nullptr, scratch.data(), z);
    else DrawOrigins<T, KK, 0, int>(j, 0, end, s.ran, 0, nullptr, scratch.data(), z);
    return;
  }
  if (like) {
    const Cells<T> &G = j.Geno;
    LikeSource src{FormTotals<T, KK>, G.wide, G.narrow, G.wstride, G.nstride, G.runs, G.nruns};
    LikeJob *job = BeginLike(s, src, j.Q);
    std::atomic<int> next{0};
    auto each = [&](int t) {
      for (int b; (b = next.fetch_add(1, std::memory_order_relaxed)) < s.plan.nblocks;)
        DrawBlock<T, KK>(j, b, t, job);
    };
    OnEveryThread(s.pool, each);
    EndLike(s, job);
  } else {
    BlockWork w{[](void *c, int b, int t, double *) { DrawBlock<T, KK>(*(ZJob<T> *)c, b, t, (LikeJob *)nullptr); },
                nullptr, &j};
    RunBlocks(s, w);
  }
  Jump(s.ran, s.plan.jump[s.plan.nblocks]);
  SumCounts(s);
}

template <class T>
void UpdateZ(Sampler &s, const double *Q, const double *P, const Cells<T> &Geno, int like) {
  ClearCounts(s, "UpdateZ", sizeof(T));
  // A tempered chain's totals are of p^beta: the likelihood of the data is formed afresh.
  const int tempered = s.beta != 1.0, formed = like;
  if (tempered) like = 0;
  ZJob<T> j{&s, Geno, Q, AlleleMajor(s, TemperedP(s, P)), s.ran, 0.0, 1.0};
  switch (MAXPOPS) {
    case 1: UpdateZWith<T, 1>(s, j, like); break;
    case 2: UpdateZWith<T, 2>(s, j, like); break;
    case 3: UpdateZWith<T, 3>(s, j, like); break;
    case 4: UpdateZWith<T, 4>(s, j, like); break;
    case 5: UpdateZWith<T, 5>(s, j, like); break;
    case 6: UpdateZWith<T, 6>(s, j, like); break;
    case 7: UpdateZWith<T, 7>(s, j, like); break;
    case 8: UpdateZWith<T, 8>(s, j, like); break;
    default: UpdateZWith<T, 0>(s, j, like); break;
  }
  s.counted = 1;
  s.liked = like;
  s.likeq = Q, s.likep = P;
  if (!s.pool) {
    s.like = j.like + log(j.product);
    if (like) LikeKnown(s, s.sweep, s.like);
  }
  if (tempered && formed) LikeKnown(s, s.sweep, CalcLikeCells(s, Geno, Q, P));
}

// ---------------------------------------------------------------------------
// The no-admixture assignment

// The weights of the clusters for individual ind, exp(L[k] - max L), into w; returns their sum.
template <class T>
static double NoAdmixWeights(const Cells<T> &Geno, const double *pt, int ind, double *w, double *r) {
  const int K = MAXPOPS, A = MAXALLELES;
  const T miss = (T)MISSING;
  // The K running products advance side by side; each keeps its own order of factors.
  for (int k = 0; k < K; k++) w[k] = 0.0, r[k] = 1.0;
  for (int line = 0; line < PLOIDY; line++)
    ForRow(Geno, (long long)PLOIDY * ind + line, 0, NUMLOCI, [&](const T *g, int loc0, int loc1) {
      for (int loc = loc0; loc < loc1; loc++) {
        int a = g[loc - loc0];
        if (a == miss) continue;
        const double *p = pt + ((long long)loc * A + a) * K;
        for (int k = 0; k < K; k++) {
          r[k] *= p[k];
          if (r[k] < 1e-100) {
            w[k] += log(r[k]);
            r[k] = 1.0;
          }
        }
      }
    });
  for (int k = 0; k < K; k++) w[k] += log(r[k]);
  double m = w[0], total = 0.0;
  for (int k = 1; k < K; k++)
    if (w[k] > m) m = w[k];
  // When no cluster can have produced the genotype every weight is undefined:
  // the individual then goes to a cluster drawn uniformly.
  int none = !(m > -INFINITY);
  for (int k = 0; k < K; k++) {
    w[k] = none ? 1.0 : exp(w[k] - m);
    total += w[k];
  }
  return total;
}

template <class T>
void UpdateQNoAdmix(Sampler &s, const Cells<T> &Geno, double *Q, double *P, IndRecord *Ind) {
  const int K = MAXPOPS;
  if (!Room(s, Extent(NUMINDS, K), NUMINDS + (long long)s.threads * K)) {
    StopInSweeps(s, "WARNING: unable to allocate array space in UpdateQNoAdmix\n");
  }
  s.liked = 0;
  const double *pt = AlleleMajor(s, TemperedP(s, P));
  double *w = s.rows.data(), *total = s.vals.data(), *r = total + NUMINDS;
  InRanges(s, NUMINDS, [&](long long i0, long long i1, int t) {
    for (long long ind = i0; ind < i1; ind++)
      if (Governed(Ind[ind])) total[ind] = NoAdmixWeights(Geno, pt, (int)ind, w + ind * K, r + t * K);
  });
  for (int ind = 0; ind < NUMINDS; ind++) {
    if (!Governed(Ind[ind])) continue;
    double *q = Q + QPos(ind, 0);
    for (int k = 0; k < K; k++) q[k] = 0.0;
    q[PickAnOption(s.ran, K, total[ind], w + (long long)ind * K)] = 1.0;
  }
}

// ---------------------------------------------------------------------------
// Ancestry proportions under the admixture model

void UpdateQAdmixture(Sampler &s, double *Q, double alpha, IndRecord *Ind) {
  const int K = MAXPOPS;
  const long long n = Extent(NUMINDS, K);
  if (!Room(s, n, 5 * n)) {
    StopInSweeps(s, "WARNING: unable to allocate array space in UpdateQAdmixture\n");
  }
  s.liked = 0;
  double *lambda = s.rows.data(), *consts = s.vals.data();
  for (int ind = 0; ind < NUMINDS; ind++) {
    if (!Governed(Ind[ind])) continue;
    const int *c = s.nind + QPos(ind, 0);
    for (int k = 0; k < K; k++) lambda[QPos(ind, k)] = alpha + c[k];
  }
  // Few shapes: their constants on this thread, which would otherwise wait for the others.
  if (n <= PPIECE * PSLOTS)
    for (long long i = 0; i < n; i++) {
      if (lambda[i] > 1) GammaConsts(lambda[i], consts + 5 * i);
    }
  else
    ShapeConsts(s, lambda, n, consts);
  Stream st;
  OpenStream(st, s.ran);
  for (int ind = 0; ind < NUMINDS;) {  // each run of governed individuals in one
    int end = ind;
    while (end < NUMINDS && Governed(Ind[end])) end++;
    if (end > ind) DirichletRows(st, lambda + QPos(ind, 0), consts + 5 * QPos(ind, 0), end - ind, K, Q + QPos(ind, 0));
    ind = end + 1;
  }
  CloseStream(st, s.ran);
}

// One factor of a floored running product: r is multiplied by t (at least FLOOR) and
// folded into the log sum s whenever it falls below FLOOR.
static inline void FlooredTimes(double &r, double &s, double t) {
  r *= t > FLOOR ? t : FLOOR;
  if (r < FLOOR) {
    s += log(r);
    r = 1.0;
  }
}

template <class T>
double CalcLikeInd(const Cells<T> &Geno, const double *q, const double *P, int ind) {
  const T miss = (T)MISSING;
  double s = 0.0, r = 1.0;
  for (int line = 0; line < PLOIDY; line++)
    ForRow(Geno, (long long)PLOIDY * ind + line, 0, NUMLOCI, [&](const T *g, int loc0, int loc1) {
      const int K = MAXPOPS, A = MAXALLELES;
      const double *pl = P + PPos(loc0, 0, 0);
      for (int i = 0, n = loc1 - loc0; i < n; i++, pl += (long long)K * A) {
        int a = g[i];
        if (a == miss) continue;
        double t = 0.0;
        for (int k = 0; k < K; k++) t += q[k] * pl[(long long)k * A + a];
        FlooredTimes(r, s, t);
      }
    });
  return s + log(r);
}

// The proposals and uniforms of every individual are drawn first, in the order of the
// stream; the likelihood ratios are formed on the threads; the decisions go in order.
template <class T>
void UpdateQMetro(Sampler &s, const Cells<T> &Geno, double *Q, double *P, double alpha, int rep,
                  IndRecord *Ind) {
  const int K = MAXPOPS;
  double *prior = (double *)SafeCalloc(K, sizeof(double));
  if (!prior || !Room(s, Extent(NUMINDS, K), 2LL * NUMINDS)) {
    StopInSweeps(s, "WARNING: error in assigning memory in function UpdateQMetro\n");
  }
  s.liked = 0;
  for (int k = 0; k < K; k++) prior[k] = alpha;
  double *prop = s.rows.data(), *u = s.vals.data(), *d = u + NUMINDS;
  for (int ind = 0; ind < NUMINDS; ind++) {
    if (!Governed(Ind[ind])) continue;
    RDirichlet(s.ran, prior, K, prop + (long long)ind * K);
    if (rep == 0 && !EMITERATIONS)  // Q holds nothing yet, unless the EM start gave it
      for (int k = 0; k < K; k++) Q[QPos(ind, k)] = 1.0 / K;
    u[ind] = RandomReal(s.ran, 0.0, 1.0);
  }
  const double *Pb = TemperedP(s, P);
  InRanges(s, NUMINDS, [&](long long i0, long long i1, int) {
    for (long long ind = i0; ind < i1; ind++)
      if (Governed(Ind[ind]))
        d[ind] = CalcLikeInd(Geno, prop + ind * K, Pb, (int)ind) -
                 CalcLikeInd(Geno, Q + QPos(ind, 0), Pb, (int)ind);
  });
  int accepted = 0;
  for (int ind = 0; ind < NUMINDS; ind++) {
    if (!Governed(Ind[ind]) || !(u[ind] < exp(d[ind]))) continue;
    for (int k = 0; k < K; k++) Q[QPos(ind, k)] = prop[(long long)ind * K + k];
    accepted++;
  }
  if (REPORTHITRATE && (rep - METROFREQ) / UPDATEFREQ < rep / UPDATEFREQ) {
    char line[64];
    snprintf(line, sizeof line, "Acceptance rate in UpdateQMetro %1.3f\n", (double)accepted / NUMINDS);
    Say(s, line);
  }
  free(prior);
}

// ---------------------------------------------------------------------------
// Prior-population model

// Prior weight of a migrant ancestor g generations back from one other cluster.
void GenerationWeights(double *gw) {
  double v = 1.0, S = 0.0;
  for (int g = 0; g <= GENSBACK; g++) {
    S += v * (MAXPOPS - 1);
    v = v + v;
  }
  v = 1.0;
  for (int g = 0; g <= GENSBACK; g++) {
    gw[g] = S > 0.0 ? (MIGRPRIOR * v) / S : 0.0;
    v = v + v;
  }
}

// Likelihood factor of one locus under hypothesis (k, g) for an individual of cluster h.
static double HypothesisTerm(const double *Pk, const double *Ph, int a1, int a2, int g, double w) {
  int m1 = a1 == MISSING, m2 = a2 == MISSING;
  if (m1 && m2) return 1.0;
  if (m1 || m2) {
    int a = m1 ? a2 : a1;
    // With no migrant ancestry (g = 0) a lone copy is from cluster k itself.
    return g == 0 ? Pk[a] : w * Pk[a] + (1 - w) * Ph[a];
  }
  if (g == 0) return Pk[a1] * Pk[a2];
  return (((w * 0.5) * Pk[a1]) * Ph[a2] + ((w * 0.5) * Ph[a1]) * Pk[a2]) + ((1 - w) * Ph[a1]) * Ph[a2];
}

// The same at any ploidy, for the n observed copies a[0..n-1] of one locus: with weight w one
// of them, each as likely, is from cluster k and the others from h; else all are from h. The
// observed copies stand for the individual, as the lone copy does above.
static double HypothesisTermOf(const double *Pk, const double *Ph, const int *a, int n, int g, double w) {
  if (n == 0) return 1.0;
  double t = 1.0;
  if (g == 0) {
    for (int i = 0; i < n; i++) t *= Pk[a[i]];
    return t;
  }
  double one = 0.0;
  for (int i = 0; i < n; i++) {
    double f = Pk[a[i]];
    for (int j = 0; j < n; j++)
      if (j != i) f *= Ph[a[j]];
    one += f;
    t *= Ph[a[i]];
  }
  return (w / n) * one + (1 - w) * t;
}

// The PLOIDY rows of individual ind, decoded into this thread's buffer where they are narrow.
template <class T>
static void IndRows(const Cells<T> &G, long long ind, const T **rows) {
  T *buf = RowBuf<T>(1, (long long)PLOIDY * NUMLOCI);
  for (int i = 0; i < PLOIDY; i++) rows[i] = G.Row((long long)PLOIDY * ind + i, buf + (long long)i * NUMLOCI);
}

// rows[i] is the individual's row i: PLOIDY of them.
template <class T>
static double HypothesisLogLike(const T *const *rows, const double *P, int h, int k, int g) {
  double w = g >= 1 ? exp((g - 1) * log(0.5)) : 0.0, s = 0.0, r = 1.0;
  if (PLOIDY == 2) {
    const T *g0 = rows[0], *g1 = rows[1];
    for (int loc = 0; loc < NUMLOCI; loc++)
      FlooredTimes(r, s, HypothesisTerm(P + PPos(loc, k, 0), P + PPos(loc, h, 0), g0[loc], g1[loc], g, w));
    return s + log(r);
  }
  int a[PLOIDYMAX];
  for (int loc = 0; loc < NUMLOCI; loc++) {
    int n = 0;
    for (int i = 0; i < PLOIDY; i++)
      if (rows[i][loc] != MISSING) a[n++] = rows[i][loc];
    FlooredTimes(r, s, HypothesisTermOf(P + PPos(loc, k, 0), P + PPos(loc, h, 0), a, n, g, w));
  }
  return s + log(r);
}

// Posterior weights of the hypotheses (k, g) of one individual, times the prior; returns T.
static double HypothesisWeights(double *tab, const double *gw, int h) {
  int G = GENSBACK + 1;
  double m = tab[0], T = 0.0;
  for (int g = 0; g < G; g++)
    for (int k = 0; k < MAXPOPS; k++)
      if (tab[k * G + g] > m) m = tab[k * G + g];
  for (int g = 0; g < G; g++)
    for (int k = 0; k < MAXPOPS; k++) tab[k * G + g] = exp(tab[k * G + g] - m);
  for (int g = 0; g < G; g++)
    for (int k = 0; k < MAXPOPS; k++) {
      double &e = tab[k * G + g];
      if (k == h && g == 0) e *= 1 - MIGRPRIOR;
      else if (k == h) e = 0.0;
      else e *= gw[g];
      if (k != h || g == 0) T += e;
    }
  return T;
}

// When every hypothesis with prior weight underflows against the best one, the
// posterior is undefined: the prior probabilities take its place, as the weights of
// hypotheses that are all equally likely.
static double PriorWeights(double *tab, const double *gw, int h) {
  for (int i = 0; i < MAXPOPS * (GENSBACK + 1); i++) tab[i] = 0.0;
  return HypothesisWeights(tab, gw, h);
}

// The hypothesis drawn by u in [0, T): the first entry, scanning g outer and k inner, at
// which u falls below the running sum of the weights; -1 when there is none.
static int PickHypothesis(const double *tab, double u) {
  int G = GENSBACK + 1;
  double cum = 0.0;
  for (int g = 0; g < G; g++)
    for (int k = 0; k < MAXPOPS; k++) {
      cum += tab[k * G + g];
      if (u < cum) return k * G + g;
    }
  return -1;
}

// The hypothesis tables of the flagged individuals are formed on the threads; the one
// draw of each individual goes in individual order.
template <class T>
void UpdateQWithPops(Sampler &s, const Cells<T> &Geno, double *Q, double *P, int rep, IndRecord *Ind,
                     double *GeogProbSum) {
  const int G = GENSBACK + 1;
  const long long KG = Extent(MAXPOPS, G);
  double *gw = (double *)SafeCalloc(G, sizeof(double));
  if (!gw || !Room(s, Extent(NUMINDS, KG), NUMINDS)) {
    StopInSweeps(s, "Warning!! Error in assigning memory in UpdateQWithPops\n");
  }
  s.liked = 0;
  GenerationWeights(gw);
  const double *Pb = TemperedP(s, P);
  double *tabs = s.rows.data(), *total = s.vals.data();
  InRanges(s, NUMINDS, [&](long long i0, long long i1, int) {
    for (long long ind = i0; ind < i1; ind++) {
      if (!Ind[ind].popflag) continue;
      int h = Ind[ind].pop - 1;
      double *tab = tabs + ind * KG;
      const T *rows[PLOIDYMAX];
      IndRows(Geno, ind, rows);
      for (int g = 0; g < G; g++)
        for (int k = 0; k < MAXPOPS; k++) tab[k * G + g] = HypothesisLogLike(rows, Pb, h, k, g);
      double sum = HypothesisWeights(tab, gw, h);
      if (!(sum > 0.0) || !(sum < INFINITY)) sum = PriorWeights(tab, gw, h);
      total[ind] = sum;
    }
  });
  for (int ind = 0; ind < NUMINDS; ind++) {
    if (!Ind[ind].popflag) continue;
    int h = Ind[ind].pop - 1;
    const double *tab = tabs + (long long)ind * KG;
    double sum = total[ind];
    if (rep >= BURNIN)
      for (int g = 0; g < G; g++)
        for (int k = 0; k < MAXPOPS; k++) GeogProbSum[GeogPos(ind, k, g)] += tab[k * G + g] / sum;
    int e = PickHypothesis(tab, RandomReal(s.ran, 0.0, sum));
    if (e < 0) continue;  // no hypothesis drawn: the row stays as it was
    int k = e / G, g = e % G;
    double *q = Q + QPos(ind, 0);
    for (int j = 0; j < MAXPOPS; j++) q[j] = 0.0;
    q[k] = exp(g * log(0.5));
    q[h] += 1 - q[k];
  }
  free(gw);
}

// ---------------------------------------------------------------------------
// Alpha

double AlphaPriorDiff(double newalpha, double oldalpha) {
  return (ALPHAPRIORA - 1) * log(newalpha / oldalpha) + (oldalpha - newalpha) / ALPHAPRIORB;
}

double LogProbQ(double *Q, double alpha, IndRecord *Ind) {
  double c = 1.0, s = 0.0;
  int n = 0;
  for (int ind = 0; ind < NUMINDS; ind++) {
    if (!Governed(Ind[ind])) continue;
    n++;
    for (int k = 0; k < MAXPOPS; k++) {
      double q = Q[QPos(ind, k)];
      c *= q > FLOOR ? q : FLOOR;
      if (c < FLOOR) {
        s += (alpha - 1) * log(c);
        c = 1.0;
      }
    }
  }
  double K = MAXPOPS;
  return s + (alpha - 1) * log(c) + (lgamma(K * alpha) - K * lgamma(alpha)) * n;
}

double UpdateAlpha(Sampler &s, double *Q, double alpha, IndRecord *Ind, int rep) {
  if (AlphaFrozen(rep)) return alpha;
  double proposal = RNormal(s.ran, alpha, ALPHAPROPSD);
  if (!(proposal > 0.0) || !(proposal < ALPHAMAX)) return alpha;
  double p = UNIFPRIORALPHA ? 0.0 : AlphaPriorDiff(proposal, alpha);
  double r = (p + LogProbQ(Q, proposal, Ind)) - LogProbQ(Q, alpha, Ind);
  return rnd(s.ran) < exp(r) ? proposal : alpha;
}

// ---------------------------------------------------------------------------
// Frequency correlation

double FPriorDiff(double newf, double oldf) {
  return (CORRA - 1) * log(newf / oldf) + (oldf - newf) / CORRB;
}

double FlikeFreqs(double f, double *FreqPrior, double *P, int *LocusAlleles, int loc) {
  int na = LocusAlleles[loc];
  const double *fp = FreqPrior + TransPos(loc, 0);
  double S = 0.0;
  for (int a = 0; a < na; a++) S += fp[a];
  double r = (double)MAXPOPS * lgamma(f * S);
  for (int k = 0; k < MAXPOPS; k++)
    for (int a = 0; a < na; a++)
      r = (r - lgamma(f * fp[a])) + (f * fp[a] - 1) * log(P[PPos(loc, k, a)]);
  return r;
}

void UpdateFreqPriors(Sampler &s, double *FreqPrior, double *CorrFactor, double *P,
                      int *LocusAlleles) {
  for (int loc = 0; loc < NUMLOCI; loc++) {
    double old = CorrFactor[loc], proposal = RNormal(s.ran, old, FPROPSD);
    // Beyond SHAPEMAX / NUMINDS a frequency prior could pass SHAPEMAX (see CheckLimits).
    if (!(proposal > 0.0) || proposal * NUMINDS > SHAPEMAX) continue;
    double d = (FPriorDiff(proposal, old) + FlikeFreqs(proposal, FreqPrior, P, LocusAlleles, loc)) -
               FlikeFreqs(old, FreqPrior, P, LocusAlleles, loc);
    if (d >= 0.0 || rnd(s.ran) < exp(d)) CorrFactor[loc] = proposal;
  }
}

// ---------------------------------------------------------------------------
// The per-copy templates for every cell type

#define INSTANTIATE(T)                                                                             \
  template void UpdateQ(Sampler &, const Cells<T> &, double *, double *, double, int, IndRecord *, \
                        double *);                                                                 \
  template void InitializeZ(Sampler &, const Cells<T> &, IndRecord *);                             \
  template void InitFromGeogPop(Sampler &, const Cells<T> &, IndRecord *, int);                    \
  template void SampleCounts(const Cells<T> &, const int *, int *, int *, const char *);           \
  template void InitFreqPriors(double *, double *, const Cells<T> &, int *);                       \
  template void UpdateZ(Sampler &, const double *, const double *, const Cells<T> &, int);         \
  template void UpdateQNoAdmix(Sampler &, const Cells<T> &, double *, double *, IndRecord *);      \
  template void UpdateQMetro(Sampler &, const Cells<T> &, double *, double *, double, int,         \
                             IndRecord *);                                                         \
  template double CalcLikeInd(const Cells<T> &, const double *, const double *, int);              \
  template void UpdateQWithPops(Sampler &, const Cells<T> &, double *, double *, int, IndRecord *, \
                                double *);
FOR_CELLS(INSTANTIATE)
#undef INSTANTIATE

// ---------------------------------------------------------------------------
// The run

// The data arrays, or the fatal stop with the allocation message.
void AllocDataOrStop(Model &m) {
  if (AllocData(m)) return;
  printf("Error in assigning memory (not enough space?)\n");
  Kill();
}

// The other model arrays, or the allocation message, the release lines of the arrays that
// are missing and the fatal stop; nothing is left to release after it.
void AllocModelOrStop(Model &m) {
  RunSize size = RunBytes(MAXALLELES, WideLociOf(m));
  NeedMemory(size.Peak(), size.data + size.reader);
  if (AllocModel(m)) return;
  printf("Error in assigning memory (not enough space?)\n");
  FreeAll(m);
  m = Model{};
  Kill();
}

// The data file read into the data arrays, and the largest allele count it gives; with
// holdout, the held-out genotypes are drawn (and listed) first.
void LoadData(Model &m, int holdout) {
  CheckRunSize();
  AllocDataOrStop(m);
  ReadInputFile(m);
  MatchPanel(m);
  if (holdout && HOLDOUT > 0.0) HoldOutGenotypes(m);
  MAXALLELES = FindMaxAlleles(m);
}

// The copies that the data file gives as missing, before the recoding, and in copies the
// allele copies of the individuals (the surplus rows of lower ploidy are none of them).
static long long MissingCells(const Model &m, long long &copies) {
  const int32_t miss = ReadMissing();
  std::vector<int32_t> row(NUMLOCI);
  int missrow[PLOIDYMAX];
  unsigned char surplus[PLOIDYMAX];
  long long c = 0;
  copies = 0;
  for (int ind = 0; ind < NUMINDS; ind++) {
    for (int line = 0; line < PLOIDY; line++) {
      ReadRowCells(m, (long long)PLOIDY * ind + line, row.data());
      missrow[line] = 0;
      for (int loc = 0; loc < NUMLOCI; loc++) missrow[line] += row[loc] == miss;
    }
    int own = IndCopies(missrow, surplus);
    for (int line = 0; line < PLOIDY; line++) c += surplus[line] ? 0 : missrow[line];
    copies += (long long)own * NUMLOCI;
  }
  return c;
}

// --check, once the data are read: the checks a run makes before its first sweep that need
// no model array (the memory the arrays take, the prior populations), then the summary.
// Nothing is written but standard output.
int CheckRun(Model &m) {
  RunSize size = RunBytes(MAXALLELES, WideLociOf(m));
  NeedMemory(size.Peak(), size.data + size.reader);
  if (USEPOPINFO) CheckPopPriors(m.Ind);
  long long copies, missing = MissingCells(m, copies);
  printf("\nCheck passed: \"%s\" holds the %d individuals and %d loci of the parameter files,\n",
         DATAFILE, NUMINDS, NUMLOCI);
  printf("%lld of %lld allele copies missing (%.1f%%); MAXPOPS %d, %d + %d sweeps; the run needs\n",
         missing, copies, 100.0 * (double)missing / (double)copies, MAXPOPS, BURNIN, NUMREPS);
  printf("at least ");
  PrintBytes(size.Peak());
  printf(" of memory.\n");
  FreeReadCells(m);
  free(m.Ind);
  delete m.Found;
  delete m.Names;
  m = Model{};
  return fflush(stdout) != 0 || ferror(stdout) ? 1 : 0;
}

// The model arrays and the seeded source, and the chain's starting state with the threads.
void StartRun(Model &m, Chain &c, Sampler &s) {
  AllocModelOrStop(m);
  SeedSource(s);
  Initialization(m, c, s);
}

#ifndef QUORVEL_NO_MAIN
// The run, or with --check the run up to its first sweep.
static int Run(int mode) {
  Model m = {};
  Chain c = {};
  Sampler s = {};
  s.ran = InitialSource();
  Welcome(stdout);
  StageStarts();
  GetParams();
  int found = 0;
  if (mode != MODE_CHECK) {  // a check writes no file and is no run to stop or resume
    CheckResultsFolder();
    CatchCheckpointSignals();
    NoteSettings();
    // A resume that is refused is refused before the data are read and anything is written.
    if (CHECKPOINT > 0 || RESUME) NoteDataFile();
    found = RESUME && CheckResume(s);
  }
  LoadData(m, mode != MODE_CHECK);
  if (mode == MODE_CHECK) return CheckRun(m);
  int resume = RESUME && ResumeAfterData(s, found);
  StartRun(m, c, s);

  printf("\n\n--------------------------------------\n\n");
  printf("Finished initialization; starting MCMC \n");
  printf("%d iterations + %d burnin\n\n", NUMREPS, BURNIN);
  StageStarts();
  long long sweeps = (long long)BURNIN + NUMREPS;
  int start = StartSweeps(m, c, s, resume), stopped = 0;
  for (int rep = start; rep < sweeps && !stopped; rep++) {
    HeatedSweeps(m, c, s, rep);
    Sweep(m, c, s, rep);
    stopped = AtSweepEnd(m, c, s, rep + 1);
  }
  ReleaseCheckpointSignals();

  if (!stopped) FinishRun(m, c, s, sweeps > 0 ? (int)sweeps : 0);
  EndTrace(s.trace, 0);  // a run stopped at a checkpoint keeps its trace for the resume
  s.trace = nullptr;
  FreeAll(m);
  StopSampler(s);
  if (stopped) return fflush(stdout) != 0 ? 1 : stopped;
  // Results or messages that could not be written are a failed run, not a complete one.
  return fflush(stdout) != 0 || ferror(stdout) || FinalFilesFailed() ? 1 : 0;
}

int main(int argc, char **argv) {
  int mode = ReadCommandLine(argc, argv);
  if (mode == MODE_PRINTPARAMS) return PrintParams();
  // A log file that is followed shows each line when it is printed; the bytes are the same.
  if (!isatty(STDOUT_FILENO)) setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  KeepStopMessages();
  ProtectResults();
  try {
    return Run(mode);
  } catch (const std::bad_alloc &) {  // a container of the reader or the set-up
    printf("Error in assigning memory (not enough space?)\n");
    Kill();
  }
}
#endif
