// quorvel: the run driver, the model state and the sampler updates.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "quorvel.h"

int MAXALLELES;
int NOALPHA;

#define FLOOR 1e-50  // factor floor and rescaling threshold of the running products


// Copies by origin for the Z that UpdateZ last wrote (or that was counted afresh):
// per locus, cluster and allele (allele stride MAXALLELES) and per individual and
// cluster. They serve the frequency and ancestry updates of the next sweep, so that
// no update walks the data again only to count.
static struct {
  const int *z;  // the Z they describe; null when stale
  int inds, loci, pops, alleles;
  int *loc, *ind;
} ORIGINS;

// The log likelihood that UpdateZ formed, for the Geno, Q and P it used.
static struct {
  const int *geno;
  const double *q, *p;
  double value;
} LIKE;

static void ForgetLike() { LIKE.q = LIKE.p = nullptr; }
static void ForgetOrigins() { ORIGINS.z = nullptr; }

int CachedLike(const int *Geno, const double *Q, const double *P, double *value) {
  if (LIKE.geno != Geno || LIKE.q != Q || LIKE.p != P || !Q || !P) return 0;
  *value = LIKE.value;
  return 1;
}

// Whether the count tables exist for the current dimensions.
static int OriginsSized() {
  return ORIGINS.loc && ORIGINS.inds == NUMINDS && ORIGINS.loci == NUMLOCI &&
         ORIGINS.pops == MAXPOPS && ORIGINS.alleles == MAXALLELES;
}

static int OriginsValid(const int *Z) { return ORIGINS.z == Z && OriginsSized(); }

// Sizes the count tables for the current dimensions and clears them.
static void ClearOrigins(const char *step) {
  if (!OriginsSized()) {
    free(ORIGINS.loc);
    free(ORIGINS.ind);
    ORIGINS.loc = (int *)SafeCalloc((long long)NUMLOCI * MAXPOPS * MAXALLELES, sizeof(int));
    ORIGINS.ind = (int *)SafeCalloc((long long)NUMINDS * MAXPOPS, sizeof(int));
    ORIGINS.inds = NUMINDS, ORIGINS.loci = NUMLOCI, ORIGINS.pops = MAXPOPS;
    ORIGINS.alleles = MAXALLELES;
    if (!ORIGINS.loc || !ORIGINS.ind) {
      printf("WARNING: unable to allocate array space in %s\n", step);
      Kill();
    }
  } else {
    memset(ORIGINS.loc, 0, sizeof(int) * NUMLOCI * MAXPOPS * MAXALLELES);
    memset(ORIGINS.ind, 0, sizeof(int) * NUMINDS * MAXPOPS);
  }
  ORIGINS.z = nullptr;
}

// Counts every observed copy with a known origin, in memory order.
static void CountOrigins(const int *Geno, const int *Z, const char *step) {
  ClearOrigins(step);
  for (int ind = 0; ind < NUMINDS; ind++)
    for (int line = 0; line < 2; line++)
      for (int loc = 0; loc < NUMLOCI; loc++) {
        int pos = GenPos(ind, line, loc), a = Geno[pos], z = Z[pos];
        if (a == MISSING || z == ORIGIN_MISSING) continue;
        ORIGINS.loc[PPos(loc, z, a)]++;
        ORIGINS.ind[QPos(ind, z)]++;
      }
  ORIGINS.z = Z;
}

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

// Zero-filled array of count elements, or null when count is negative, when the
// flat index would leave int range, or when memory is short. An empty array
// still gets one element so that a successful allocation is never null.
void *SafeCalloc(long long count, long long size) {
  if (count < 0 || count > INT_MAX || size <= 0) return nullptr;
  return calloc(count > 0 ? (size_t)count : 1, (size_t)size);
}

static long long Extent(long long a, long long b, long long c = 1) {
  if (a < 0 || b < 0 || c < 0) return -1;
  if (a > INT_MAX || b > INT_MAX || c > INT_MAX) return -1;
  long long ab = a * b;
  if (ab > INT_MAX) return -1;
  return ab * c;  // at most INT_MAX squared: fits, and SafeCalloc rejects it
}

// Genotypes and the individual records, the first arrays of a run.
int AllocData(Model &m) {
  m.Geno = (int *)SafeCalloc(Extent(NUMINDS, 2, NUMLOCI), sizeof(int));
  m.Ind = (IndRecord *)SafeCalloc(NUMINDS, sizeof(IndRecord));
  return m.Geno && m.Ind;
}

// Every other model array; returns 0 when one of them could not be had.
int AllocModel(Model &m) {
  m.Translation = (int *)SafeCalloc(Extent(NUMLOCI, MAXALLELES), sizeof(int));
  m.LocusAlleles = (int *)SafeCalloc(NUMLOCI, sizeof(int));
  m.Z = (int *)SafeCalloc(Extent(NUMINDS, 2, NUMLOCI), sizeof(int));
  m.Q = (double *)SafeCalloc(Extent(NUMINDS, MAXPOPS), sizeof(double));
  m.P = (double *)SafeCalloc(Extent(Extent(NUMLOCI, MAXPOPS), MAXALLELES), sizeof(double));
  m.FreqPrior = (double *)SafeCalloc(Extent(NUMLOCI, MAXALLELES), sizeof(double));
  m.CorrFactor = (double *)SafeCalloc(NUMLOCI, sizeof(double));
  m.SumP = (double *)SafeCalloc(Extent(Extent(NUMLOCI, MAXPOPS), MAXALLELES), sizeof(double));
  m.SumQ = (double *)SafeCalloc(Extent(NUMINDS, MAXPOPS), sizeof(double));
  m.SumCorr = (double *)SafeCalloc(NUMLOCI, sizeof(double));
  m.AncestDist = nullptr;
  m.GeogProbSum = nullptr;
  m.Ancest = m.Drift = m.SumAncest = m.SumDrift = nullptr;
  // A histogram needs at least one box and the hypotheses at least generation 0.
  if (ANCESTDIST)
    m.AncestDist = (int *)SafeCalloc(NUMBOXES < 1 ? -1 : Extent(Extent(NUMINDS, MAXPOPS), NUMBOXES),
                                     sizeof(int));
  if (USEPOPINFO)
    m.GeogProbSum = (double *)SafeCalloc(
        GENSBACK < 0 ? -1 : Extent(Extent(NUMINDS, MAXPOPS), (long long)GENSBACK + 1), sizeof(double));
  if (DRIFT) {
    m.Ancest = (double *)SafeCalloc(Extent(NUMLOCI, MAXALLELES), sizeof(double));
    m.Drift = (double *)SafeCalloc(MAXPOPS, sizeof(double));
    m.SumAncest = (double *)SafeCalloc(Extent(NUMLOCI, MAXALLELES), sizeof(double));
    m.SumDrift = (double *)SafeCalloc(MAXPOPS, sizeof(double));
  }
  return m.Translation && m.LocusAlleles && m.Z && m.Q && m.P && m.FreqPrior && m.CorrFactor &&
         m.SumP && m.SumQ && m.SumCorr && (!ANCESTDIST || m.AncestDist) &&
         (!USEPOPINFO || m.GeogProbSum) &&
         (!DRIFT || (m.Ancest && m.Drift && m.SumAncest && m.SumDrift));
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
  Release(m.Z, 5);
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

// Seeds the source: from the clock with RANDOMIZE, else from SEED when one was set.
void SeedSource() {
  if (RANDOMIZE) SEED = (int)Randomize();
  else if (SEED != SEED_DEFAULT) SeedRandom((unsigned)SEED);
}

void Initialization(Model &m, Chain &c) {
  NOALPHA = 0;
  c.CurrentAlpha = ALPHA;
  c.AlphaSum = c.LogLikeSum = c.LogLikeSqSum = 0.0;
  c.CurrentLogLike = 0.0;
  c.SaveInterval = ComputeSaveInterval();
  CountAlleles(m.Geno, m.LocusAlleles, m.Translation);
  if (STARTATPOPINFO) InitFromGeogPop(m.Geno, m.Ind, m.Z, 1);
  else InitializeZ(m.Geno, m.Ind, m.Z);
  InitFreqPriors(m.FreqPrior, m.CorrFactor, m.Geno, m.LocusAlleles);
  if (DRIFT) InitDrift(m.Ancest, m.Drift, m.SumAncest, m.SumDrift, m.Geno, m.LocusAlleles);
  InitializeSums(m.SumP, m.SumQ, m.SumCorr, m.LocusAlleles, m.AncestDist, m.GeogProbSum);
  if (USEPOPINFO) {
    CheckPopPriors(m.Ind);
    InitFromGeogPop(m.Geno, m.Ind, m.Z, 0);
  }
}

// One sweep with 0-based index rep: the updates, then what is due after them.
void Sweep(Model &m, Chain &c, int rep) {
  int n = rep + 1;
  UpdateP(m.P, m.FreqPrior, m.CorrFactor, m.LocusAlleles, m.Geno, m.Z, m.Ancest, m.Drift);
  UpdateQ(m.Geno, m.Q, m.P, m.Z, c.CurrentAlpha, rep, m.Ind, m.GeogProbSum);
  UpdateZ(m.Z, m.Q, m.P, m.Geno);
  if (INFERALPHA) c.CurrentAlpha = UpdateAlpha(m.Q, c.CurrentAlpha, m.Ind, rep);
  if (FREQSCORR) UpdateFreqPriors(m.FreqPrior, m.CorrFactor, m.P, m.LocusAlleles);
  if (DRIFT) UpdateDriftModel(m.Drift, m.Ancest, m.P, m.LocusAlleles);
  if (n > BURNIN)
    DataCollection(m.Geno, m.Q, m.SumQ, m.P, m.SumP, m.CorrFactor, m.SumCorr, m.LocusAlleles,
                   m.AncestDist, c.CurrentAlpha, &c.AlphaSum, &c.CurrentLogLike, &c.LogLikeSum,
                   &c.LogLikeSqSum);
  if (DRIFT && n > BURNIN) CollectDrift(m.SumAncest, m.SumDrift, m.Ancest, m.Drift, m.LocusAlleles);
  if (IntermedDue(n, c.SaveInterval)) WriteResults(m, c, n, 0);
  if (PRINTLIKES) PrintLike(c.CurrentLogLike, rep, m.Geno, m.Q, m.P);
  if (n % UPDATEFREQ == 0) ShowProgress(m, c, n);
}

void ShowProgress(Model &m, Chain &c, int n) {
  PrintUpdate(n, m.Geno, c.CurrentAlpha, m.CorrFactor, m.P, m.Q, c.CurrentLogLike, c.LogLikeSum,
              c.LogLikeSqSum, m.LocusAlleles, m.Drift);
}

void WriteResults(Model &m, Chain &c, int n, int final) {
  OutPutResults(m.Geno, n, c.SaveInterval, m.Ind, m.SumP, m.SumQ, m.SumCorr, m.AncestDist,
                m.GeogProbSum, c.LogLikeSum, c.LogLikeSqSum, c.AlphaSum, m.LocusAlleles,
                m.Translation, final, m.SumAncest, m.SumDrift);
}

void UpdateQ(int *Geno, double *Q, double *P, int *Z, double alpha, int rep, IndRecord *Ind,
             double *GeogProbSum) {
  if (USEPOPINFO) UpdateQWithPops(Geno, Q, P, rep, Ind, GeogProbSum);
  switch (QUpdateKind(rep)) {
    case QUPDATE_NOADMIX: UpdateQNoAdmix(Geno, Q, P, Ind); break;
    case QUPDATE_METRO: UpdateQMetro(Geno, Q, P, alpha, rep, Ind); break;
    default: UpdateQAdmixture(Q, Z, alpha, Ind); break;
  }
}

// ---------------------------------------------------------------------------
// Initial state

static int Governed(const IndRecord &rec) { return !(USEPOPINFO && rec.popflag); }

void InitializeZ(int *Geno, IndRecord *, int *Z) {
  ForgetOrigins();
  long long n = (long long)NUMINDS * 2 * NUMLOCI;
  for (long long i = 0; i < n; i++)
    Z[i] = Geno[i] == MISSING ? ORIGIN_MISSING : RandomInteger(0, MAXPOPS - 1);
}

void InitFromGeogPop(int *Geno, IndRecord *Ind, int *Z, int messages) {
  ForgetOrigins();
  if (!POPDATA) {
    InitializeZ(Geno, Ind, Z);
    if (messages) printf("Starting from a random configuration because POP=0\n");
    return;
  }
  int atrandom = 0;
  for (int ind = 0; ind < NUMINDS; ind++) {
    int pop = Ind[ind].pop, valid = pop >= 1 && pop <= MAXPOPS, counted = 0;
    for (int line = 0; line < 2; line++)
      for (int loc = 0; loc < NUMLOCI; loc++) {
        int pos = GenPos(ind, line, loc);
        if (Geno[pos] == MISSING) Z[pos] = ORIGIN_MISSING;
        else if (valid) Z[pos] = pop - 1;
        else {
          Z[pos] = RandomInteger(0, MAXPOPS - 1);
          if (!counted) atrandom++;
          counted = 1;
        }
      }
  }
  if (!messages) return;
  printf("USING GIVEN POPULATION INFO TO SET INITIAL CONDITION\n");
  if (atrandom > 0) {
    printf("WARNING: unable to initialize %d individuals to the predefined\n", atrandom);
    printf("populations because their population names were not in the range\n");
    printf("{1..%d}.  These individuals were initialized at random.\n", MAXPOPS);
  }
}

void InitFreqPriors(double *FreqPrior, double *CorrFactor, int *Geno, int *LocusAlleles) {
  if (!FREQSCORR) {
    for (int loc = 0; loc < NUMLOCI; loc++) {
      for (int a = 0; a < LocusAlleles[loc]; a++) FreqPrior[TransPos(loc, a)] = EPSILON;
      CorrFactor[loc] = 1.0;
    }
    return;
  }
  int *count = (int *)SafeCalloc(MAXALLELES, sizeof(int));
  if (!count) {
    printf("Error in assigning memory, InitFreqPriors\n");
    Kill();
  }
  for (int loc = 0; loc < NUMLOCI; loc++) {
    int na = LocusAlleles[loc], n = 0;
    for (int a = 0; a < na; a++) count[a] = 0;
    for (int ind = 0; ind < NUMINDS; ind++)
      for (int line = 0; line < 2; line++) {
        int g = Geno[GenPos(ind, line, loc)];
        if (g == MISSING) continue;
        n++;
        if (g >= 0 && g < na) count[g]++;
        else printf("WARNING: expected allele value, InitFreqPriors: loc %d, allele %d\n", loc, g);
      }
    for (int a = 0; a < na; a++) FreqPrior[TransPos(loc, a)] = (double)na * count[a] / n;
  }
  for (int loc = 0; loc < NUMLOCI; loc++) CorrFactor[loc] = CORRA * CORRB;
  free(count);
}

void InitializeSums(double *SumP, double *SumQ, double *SumCorr, int *LocusAlleles, int *AncestDist,
                    double *GeogProbSum) {
  for (int loc = 0; loc < NUMLOCI; loc++)
    for (int k = 0; k < MAXPOPS; k++)
      for (int a = 0; a < LocusAlleles[loc]; a++) SumP[PPos(loc, k, a)] = 0.0;
  for (int i = 0; i < NUMINDS * MAXPOPS; i++) SumQ[i] = 0.0;
  for (int loc = 0; loc < NUMLOCI; loc++) SumCorr[loc] = 0.0;
  if (ANCESTDIST)
    for (int i = 0; i < NUMINDS * MAXPOPS * NUMBOXES; i++) AncestDist[i] = 0;
  if (USEPOPINFO)
    for (int i = 0; i < NUMINDS * MAXPOPS * (GENSBACK + 1); i++) GeogProbSum[i] = 0.0;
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

int *GetNumFromPop(int *counts, int *Geno, int *Z, int loc, int numalleles) {
  for (int i = 0; i < MAXPOPS * numalleles; i++) counts[i] = 0;
  for (int ind = 0; ind < NUMINDS; ind++)
    for (int line = 0; line < 2; line++) {
      int pos = GenPos(ind, line, loc), a = Geno[pos], z = Z[pos];
      if (a == MISSING || z == ORIGIN_MISSING) continue;
      counts[z * numalleles + a]++;
    }
  return counts;
}

void UpdateP(double *P, double *FreqPrior, double *CorrFactor, int *LocusAlleles, int *Geno, int *Z,
             const double *Ancest, const double *Drift) {
  double *lambda = (double *)SafeCalloc(MAXALLELES, sizeof(double));
  if (!lambda) {
    printf("WARNING: unable to allocate array space in UpdateP\n");
    Kill();
  }
  ForgetLike();
  if (!OriginsValid(Z)) CountOrigins(Geno, Z, "UpdateP");
  for (int loc = 0; loc < NUMLOCI; loc++) {
    int na = LocusAlleles[loc];
    for (int k = 0; k < MAXPOPS; k++) {
      const int *n = ORIGINS.loc + PPos(loc, k, 0);
      if (Ancest) DriftPrior(lambda, Ancest + TransPos(loc, 0), Drift[k], n, na);
      else
        for (int a = 0; a < na; a++) lambda[a] = FreqPrior[TransPos(loc, a)] * CorrFactor[loc] + n[a];
      RDirichlet(lambda, na, P + PPos(loc, k, 0));
    }
  }
  free(lambda);
}

// ---------------------------------------------------------------------------
// Allele origins and the no-admixture assignment

void UpdateZ(int *Z, double *Q, double *P, int *Geno) {
  double *w = (double *)SafeCalloc(2LL * MAXPOPS, sizeof(double)), *c = w + MAXPOPS;
  if (!w) {
    printf("WARNING: unable to allocate array space in UpdateZ\n");
    Kill();
  }
  ClearOrigins("UpdateZ");
  const int K = MAXPOPS, A = MAXALLELES, L = NUMLOCI, miss = MISSING;
  int *nloc = ORIGINS.loc;
  double like = 0.0, product = 1.0;  // the log likelihood, rescaled as CalcLike forms it
  RanState rs = RAN;
  for (int ind = 0; ind < NUMINDS; ind++) {
    const double *q = Q + QPos(ind, 0);
    const int *g = Geno + GenPos(ind, 0, 0);
    int *z = Z + GenPos(ind, 0, 0), *nind = ORIGINS.ind + QPos(ind, 0);
    double top = 0.0;
    for (int k = 0; k < K; k++) top = q[k] > top ? q[k] : top;
    int peaked = top > 0.95;
    for (int line = 0; line < 2; line++, g += L, z += L)
      for (int loc = 0; loc < L; loc++) {
        int a = g[loc];
        if (a == miss) {
          z[loc] = ORIGIN_MISSING;
          continue;
        }
        const double *p = P + PPos(loc, 0, a);
        double total = 0.0;
        for (int k = 0; k < K; k++) {
          w[k] = q[k] * p[k * A];
          total += w[k];
          c[k] = total;
        }
        product *= total;
        if (product < 1e-100) {
          like += log(product);
          product = 1.0;
        }
        // With finite weights the cumulative sums rise, so the first k with r <= c[k] is
        // also the number of sums below r. A row of Q with one dominant cluster makes the
        // walk predictable; otherwise the sums are counted without a branch per cluster.
        int k = 0;
        if (total < INFINITY) {
          double r = UniformBelow(rs, total);
          if (peaked)
            while (k < K - 1 && !(r <= c[k])) k++;
          else
            for (int j = 0; j < K - 1; j++) k += c[j] < r;
        } else {
          k = PickFromWeights(rs, K, total, w);
        }
        z[loc] = k;
        nloc[PPos(loc, k, a)]++;
        nind[k]++;
      }
  }
  RAN = rs;
  ORIGINS.z = Z;
  LIKE.geno = Geno, LIKE.q = Q, LIKE.p = P, LIKE.value = like + log(product);
  free(w);
}

void UpdateQNoAdmix(int *Geno, double *Q, double *P, IndRecord *Ind) {
  double *L = (double *)SafeCalloc(MAXPOPS, sizeof(double));
  double *r = (double *)SafeCalloc(MAXPOPS, sizeof(double));
  if (!L || !r) {
    printf("WARNING: unable to allocate array space in UpdateQNoAdmix\n");
    Kill();
  }
  ForgetLike();
  const int K = MAXPOPS, A = MAXALLELES;
  for (int ind = 0; ind < NUMINDS; ind++) {
    if (!Governed(Ind[ind])) continue;
    // The K running products advance side by side; each keeps its own order of factors.
    for (int k = 0; k < K; k++) L[k] = 0.0, r[k] = 1.0;
    for (int line = 0; line < 2; line++)
      for (int loc = 0; loc < NUMLOCI; loc++) {
        int a = Geno[GenPos(ind, line, loc)];
        if (a == MISSING) continue;
        const double *p = P + PPos(loc, 0, a);
        for (int k = 0; k < K; k++) {
          r[k] *= p[k * A];
          if (r[k] < 1e-100) {
            L[k] += log(r[k]);
            r[k] = 1.0;
          }
        }
      }
    for (int k = 0; k < K; k++) L[k] += log(r[k]);
    double m = L[0], total = 0.0;
    for (int k = 1; k < K; k++)
      if (L[k] > m) m = L[k];
    // When no cluster can have produced the genotype every weight is undefined:
    // the individual then goes to a cluster drawn uniformly.
    int none = !(m > -INFINITY);
    for (int k = 0; k < K; k++) {
      L[k] = none ? 1.0 : exp(L[k] - m);
      total += L[k];
    }
    double *q = Q + QPos(ind, 0);
    for (int k = 0; k < K; k++) q[k] = 0.0;
    q[PickAnOption(K, total, L)] = 1.0;
  }
  free(L);
  free(r);
}

// ---------------------------------------------------------------------------
// Ancestry proportions under the admixture model

void GetNumLociPop(int *counts, int *Z, int ind) {
  for (int k = 0; k < MAXPOPS; k++) counts[k] = 0;
  const int *z = Z + GenPos(ind, 0, 0);
  for (int i = 0; i < 2 * NUMLOCI; i++)
    if (z[i] != ORIGIN_MISSING) counts[z[i]]++;
}

void UpdateQAdmixture(double *Q, int *Z, double alpha, IndRecord *Ind) {
  int *counts = (int *)SafeCalloc(MAXPOPS, sizeof(int));
  double *lambda = (double *)SafeCalloc(MAXPOPS, sizeof(double));
  if (!counts || !lambda) {
    printf("WARNING: unable to allocate array space in UpdateQAdmixture\n");
    Kill();
  }
  ForgetLike();
  int counted = OriginsValid(Z);
  for (int ind = 0; ind < NUMINDS; ind++) {
    if (!Governed(Ind[ind])) continue;
    const int *n = counts;
    if (counted) n = ORIGINS.ind + QPos(ind, 0);
    else GetNumLociPop(counts, Z, ind);
    for (int k = 0; k < MAXPOPS; k++) lambda[k] = alpha + n[k];
    RDirichlet(lambda, MAXPOPS, Q + QPos(ind, 0));
  }
  free(counts);
  free(lambda);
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

double CalcLikeInd(int *Geno, double *q, double *P, int ind) {
  double s = 0.0, r = 1.0;
  for (int line = 0; line < 2; line++)
    for (int loc = 0; loc < NUMLOCI; loc++) {
      int a = Geno[GenPos(ind, line, loc)];
      if (a == MISSING) continue;
      double t = 0.0;
      for (int k = 0; k < MAXPOPS; k++) t += q[k] * P[PPos(loc, k, a)];
      FlooredTimes(r, s, t);
    }
  return s + log(r);
}

void UpdateQMetro(int *Geno, double *Q, double *P, double alpha, int rep, IndRecord *Ind) {
  double *prior = (double *)SafeCalloc(MAXPOPS, sizeof(double));
  double *cur = (double *)SafeCalloc(MAXPOPS, sizeof(double));
  double *prop = (double *)SafeCalloc(MAXPOPS, sizeof(double));
  if (!prior || !cur || !prop) {
    printf("WARNING: error in assigning memory in function UpdateQMetro\n");
    Kill();
  }
  ForgetLike();
  for (int k = 0; k < MAXPOPS; k++) prior[k] = alpha;
  int accepted = 0;
  for (int ind = 0; ind < NUMINDS; ind++) {
    if (!Governed(Ind[ind])) continue;
    double *q = Q + QPos(ind, 0);
    RDirichlet(prior, MAXPOPS, prop);
    if (rep == 0)
      for (int k = 0; k < MAXPOPS; k++) q[k] = 1.0 / MAXPOPS;
    for (int k = 0; k < MAXPOPS; k++) cur[k] = q[k];
    double d = CalcLikeInd(Geno, prop, P, ind) - CalcLikeInd(Geno, cur, P, ind);
    if (RandomReal(0.0, 1.0) < exp(d)) {
      for (int k = 0; k < MAXPOPS; k++) q[k] = prop[k];
      accepted++;
    }
  }
  if (REPORTHITRATE && (rep - METROFREQ) / UPDATEFREQ < rep / UPDATEFREQ)
    printf("Acceptance rate in UpdateQMetro %1.3f\n", (double)accepted / NUMINDS);
  free(prior);
  free(cur);
  free(prop);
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

static double HypothesisLogLike(int *Geno, double *P, int ind, int h, int k, int g) {
  double w = g >= 1 ? exp((g - 1) * log(0.5)) : 0.0, s = 0.0, r = 1.0;
  for (int loc = 0; loc < NUMLOCI; loc++) {
    FlooredTimes(r, s,
                 HypothesisTerm(P + PPos(loc, k, 0), P + PPos(loc, h, 0), Geno[GenPos(ind, 0, loc)],
                                Geno[GenPos(ind, 1, loc)], g, w));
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

void UpdateQWithPops(int *Geno, double *Q, double *P, int rep, IndRecord *Ind, double *GeogProbSum) {
  int G = GENSBACK + 1;
  double *tab = (double *)SafeCalloc(Extent(MAXPOPS, G), sizeof(double));
  double *gw = (double *)SafeCalloc(G, sizeof(double));
  if (!tab || !gw) {
    printf("Warning!! Error in assigning memory in UpdateQWithPops\n");
    Kill();
  }
  ForgetLike();
  GenerationWeights(gw);
  for (int ind = 0; ind < NUMINDS; ind++) {
    if (!Ind[ind].popflag) continue;
    int h = Ind[ind].pop - 1;
    for (int g = 0; g < G; g++)
      for (int k = 0; k < MAXPOPS; k++) tab[k * G + g] = HypothesisLogLike(Geno, P, ind, h, k, g);
    double T = HypothesisWeights(tab, gw, h);
    if (!(T > 0.0) || !(T < INFINITY)) T = PriorWeights(tab, gw, h);
    if (rep >= BURNIN)
      for (int g = 0; g < G; g++)
        for (int k = 0; k < MAXPOPS; k++) GeogProbSum[GeogPos(ind, k, g)] += tab[k * G + g] / T;
    int e = PickHypothesis(tab, RandomReal(0.0, T));
    if (e < 0) continue;  // no hypothesis drawn: the row stays as it was
    int k = e / G, g = e % G;
    double *q = Q + QPos(ind, 0);
    for (int j = 0; j < MAXPOPS; j++) q[j] = 0.0;
    q[k] = exp(g * log(0.5));
    q[h] += 1 - q[k];
  }
  free(tab);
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

double UpdateAlpha(double *Q, double alpha, IndRecord *Ind, int rep) {
  if (AlphaFrozen(rep)) return alpha;
  double proposal = RNormal(alpha, ALPHAPROPSD);
  if (!(proposal > 0.0) || !(proposal < ALPHAMAX)) return alpha;
  double p = UNIFPRIORALPHA ? 0.0 : AlphaPriorDiff(proposal, alpha);
  double r = (p + LogProbQ(Q, proposal, Ind)) - LogProbQ(Q, alpha, Ind);
  return rnd() < exp(r) ? proposal : alpha;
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

void UpdateFreqPriors(double *FreqPrior, double *CorrFactor, double *P, int *LocusAlleles) {
  for (int loc = 0; loc < NUMLOCI; loc++) {
    double old = CorrFactor[loc], proposal = RNormal(old, FPROPSD);
    if (!(proposal > 0.0)) continue;
    double d = (FPriorDiff(proposal, old) + FlikeFreqs(proposal, FreqPrior, P, LocusAlleles, loc)) -
               FlikeFreqs(old, FreqPrior, P, LocusAlleles, loc);
    if (d >= 0.0 || rnd() < exp(d)) CorrFactor[loc] = proposal;
  }
}

// ---------------------------------------------------------------------------
// The run

#ifndef QUORVEL_NO_MAIN
int main() {
  Model m = {};
  Chain c = {};
  Welcome(stdout);
  GetParams();
  if (!AllocData(m)) {
    printf("Error in assigning memory (not enough space?)\n");
    Kill();
  }
  ReadInputFile(m.Geno, m.Ind);
  MAXALLELES = FindMaxAlleles(m.Geno);
  if (!AllocModel(m)) {
    printf("Error in assigning memory (not enough space?)\n");
    FreeAll(m);
    Kill();
  }
  SeedSource();
  Initialization(m, c);

  printf("\n\n--------------------------------------\n\n");
  printf("Finished initialization; starting MCMC \n");
  printf("%d iterations + %d burnin\n\n", NUMREPS, BURNIN);
  long long sweeps = (long long)BURNIN + NUMREPS;
  for (int rep = 0; rep < sweeps; rep++) Sweep(m, c, rep);

  int n = sweeps > 0 ? (int)sweeps : 0;
  if (n % UPDATEFREQ != 0) ShowProgress(m, c, n);  // the last sweep always has its line
  WriteResults(m, c, n, 1);
  FreeAll(m);
  // Messages that could not be written are a failed run, not a complete one.
  return fflush(stdout) != 0 || ferror(stdout) ? 1 : 0;
}
#endif
