// Summaries and output: running sums and likelihood, the progress display,
// the results files and the ancestry tables.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "quorvel.h"

// ---------------------------------------------------------------------------
// Running sums and likelihood

void UpdateSums(double *Q, double *SumQ, double *P, double *SumP, double *CorrFactor, double *SumCorr,
                int *LocusAlleles, int *AncestDist) {
  // QPos(NUMINDS, 0) is the position just past the last individual's row, so this runs over the
  // whole Q table as one flat array.
  for (long long i = 0; i < QPos(NUMINDS, 0); i++) SumQ[i] += Q[i];
  // Only the first LocusAlleles[loc] entries of a locus and cluster are summed, so code that reads
  // SumP must stop at the same allele count.
  for (int loc = 0; loc < NUMLOCI; loc++)
    for (int k = 0; k < MAXPOPS; k++)
      for (int a = 0; a < LocusAlleles[loc]; a++) SumP[PPos(loc, k, a)] += P[PPos(loc, k, a)];
  if (FREQSCORR)
    for (int loc = 0; loc < NUMLOCI; loc++) SumCorr[loc] += CorrFactor[loc];
  if (ANCESTDIST)
    for (int ind = 0; ind < NUMINDS; ind++)
      for (int k = 0; k < MAXPOPS; k++) {
        // Scales a proportion in 0..1 to a box index. With 100 boxes, Q = 0.25 gives 25.0 and box
        // 25.
        double b = Q[QPos(ind, k)] * NUMBOXES;
        if (!(b >= 0.0 && b <= NUMBOXES)) continue;  // not a proportion (NaN): no box
        int box = (int)b;
        // A proportion of exactly 1 would index one past the end: with 100 boxes it gives box 100,
        // which is moved into box 99. The last box is therefore closed at both ends.
        if (box == NUMBOXES) box = NUMBOXES - 1;
        AncestDist[AncestDistPos(ind, k, box)]++;
      }
}

// What a likelihood pass reads, and its rescaled running product.
template <class T>
struct LikePass {
  // Block tasks reach the plan of cell ranges through this pointer; the serial pass uses only the
  // fields below it.
  Sampler *s;
  const Cells<T> &Geno;
  const double *Q, *P;
  // The log-likelihood so far is like + log(product). Fold moves factors from product into like,
  // so neither field means anything without the other.
  double like, product;
};

// The factor of every observed copy of cells c0..c1-1, in the order of the copies: folded
// into the running product, or left in out when it is given.
template <class T>
static void LikeFactors(LikePass<T> &j, long long c0, long long c1, double *out) {
  // The missing code is cast to the cell type, so that the comparison below is made between values
  // of the same width.
  const T miss = (T)MISSING;
  // Only a pass that folds reads the running product: others leave it to the fold.
  double total = out ? 0.0 : j.like, product = out ? 1.0 : j.product;
  // Row r holds one allele copy of an individual, and PLOIDY successive rows belong to the same
  // one. With PLOIDY 2, rows 6 and 7 both read the Q row of individual 3.
  ForPieces(c0, c1, [&](long long r, int a0, int b0) {
    const double *q = j.Q + QPos(r / PLOIDY, 0);
    ForRow(j.Geno, r, a0, b0, [&](const T *g, int loc0, int loc1) {
      for (int loc = loc0; loc < loc1; loc++) {
        // g points at the cell of loc0, not at the start of the row, so the locus has to be made
        // relative before indexing.
        int a = g[loc - loc0];
        if (a == miss) continue;
        // The probability of the observed allele is the sum over clusters of membership times
        // allele frequency. Memberships of 0.25 and 0.75 with frequencies 0.4 and 0.8 give 0.1 +
        // 0.6 = 0.7.
        double t = 0.0;
        for (int k = 0; k < MAXPOPS; k++)
          if (q[k] != 0.0) t += q[k] * j.P[PPos(loc, k, a)];
        // Missing cells leave no gap in out, so the number of values written is the number of
        // observed copies in the range. The fold of a block relies on that count.
        if (out) *out++ = t;
        else Fold(total, product, t);
      }
    });
  });
  // The running values are kept in locals during the loops and stored back once. A pass that fills
  // out must not touch j, which it shares with the other blocks.
  if (!out) j.like = total, j.product = product;
}

// Gives the log-likelihood of the observed cells under Q and P. Without a pool one pass folds
// every factor directly; with one, blocks compute their factors into slots and a second step folds
// those slots into the shared pass state.
template <class T>
double CalcLikeCells(Sampler &s, const Cells<T> &Geno, const double *Q, const double *P) {
  // When a likelihood is already under way or done for these same tables, its result is taken
  // instead of a new pass. The test compares addresses and not contents, so s.liked must not stay
  // set once Q or P has been changed in place.
  if (s.liked && s.likeq == Q && s.likep == P && Q && P) return WaitLike(s);
  LikePass<T> j{&s, Geno, Q, P, 0.0, 1.0};
  if (!s.pool) {
    LikeFactors(j, 0, Extent(NUMINDS, PLOIDY, NUMLOCI), nullptr);
  } else {
    // The first function computes the factors of block b into its slot and leaves the shared
    // totals alone; the second one alone updates them. Handing over single factors rather than
    // partial products lets the fold work on the same values as the serial pass. The totals depend
    // on folding order through rounding.
    BlockWork w{[](void *c, int b, int, double *slot) {
                  auto &j = *(LikePass<T> *)c;
                  LikeFactors(j, j.s->plan.first[b], j.s->plan.first[b + 1], slot);
                },
                [](void *c, int b, const double *slot) {
                  auto &j = *(LikePass<T> *)c;
                  const Plan &p = j.s->plan;
                  // The difference of the two jump counts is the number of factors taken from the
                  // slot. It has to equal what LikeFactors wrote for this block, that is, its
                  // cells without the missing ones.
                  FoldSlot(j.like, j.product, slot, p.jump[b + 1].n - p.jump[b].n);
                },
                &j};
    RunBlocks(s, w);
  }
  // The product still holds factors not yet moved into like, so its logarithm is added at the end.
  return j.like + log(j.product);
}

// The template body lives in this source file, so the cell widths used elsewhere need explicit
// instantiations to link. A new cell type needs its own line here.
template double CalcLikeCells(Sampler &, const Cells<int8_t> &, const double *, const double *);
template double CalcLikeCells(Sampler &, const Cells<int16_t> &, const double *, const double *);
template double CalcLikeCells(Sampler &, const Cells<int32_t> &, const double *, const double *);

// WithCells hands the lambda the genotype table in its actual cell type, which selects the
// matching CalcLikeCells. The result comes out through the captured variable.
double CalcLike(Sampler &s, const Model &m) {
  double like = 0.0;
  WithCells(m, [&](const auto &G) { like = CalcLikeCells(s, G, m.Q, m.P); });
  return like;
}

// Adds one sweep to the sums. The printing functions later divide by r - BURNIN, so this must run
// once for each sweep after the burn-in, or the printed means are off.
void DataCollection(double *Q, double *SumQ, double *P, double *SumP, double *CorrFactor,
                    double *SumCorr, int *LocusAlleles, int *AncestDist, double alpha,
                    double *AlphaSum) {
  UpdateSums(Q, SumQ, P, SumP, CorrFactor, SumCorr, LocusAlleles, AncestDist);
  if (!NOADMIX && !NOALPHA) *AlphaSum += alpha;
}

// Keeps the sum and the sum of squares, from which EstLogProb gets mean and variance without
// storing the single values.
void CollectLike(double like, double *CurrentLogLike, double *LogLikeSum, double *LogLikeSqSum) {
  *CurrentLogLike = like;
  *LogLikeSum += like;
  *LogLikeSqSum += like * like;
}

void PrintLike(double value) { printf("%6.0f\n", value); }

// The estimate is the mean log-likelihood minus half its variance: a mean of -102 with variance 4
// gives -104. Both callers here require more than two collected values.
double EstLogProb(double sum, double sumsq, int m) {
  double mean = sum / m;
  return mean - 0.5 * SampleVar(sumsq, sum, m);
}

double AveF(double *CorrFactor) {
  double s = 0.0;
  for (int loc = 0; loc < NUMLOCI; loc++) s += CorrFactor[loc];
  return s / NUMLOCI;
}

// ---------------------------------------------------------------------------
// Progress display

// Integer part of log10(v), truncated toward zero; 0 for v <= 0.
static int Digits(double v) { return v > 0.0 ? (int)log10(v) : 0; }

// Pads a heading when the number below it outgrows its column. For r = 250000 and c = 4, Digits
// gives 5 and one space is written, which is what a six-digit number needs beyond the %5d of the
// progress line.
static void Fill(FILE *out, double v, int c) {
  if (v <= 0.0) return;
  for (int i = Digits(v) - c; i > 0; i--) fputc(' ', out);
}

// Divergence of cluster i from cluster j, averaged over loci; it is not symmetric in i and j. The
// table may hold sums over count sweeps.
double KLDiv(int i, int j, double *freqs, int *LocusAlleles, int count) {
  double s = 0.0;
  for (int loc = 0; loc < NUMLOCI; loc++)
    for (int a = 0; a < LocusAlleles[loc]; a++) {
      double x = freqs[PPos(loc, i, a)], y = freqs[PPos(loc, j, a)];
      // Only the weight is divided by count, since it cancels in the ratio. With count 10 and sums
      // 6 and 3, the term is 0.6 * log(2).
      s += (x / (double)count) * log(x / y);
    }
  return s / NUMLOCI;
}

// Two layouts share this function: with tofile 0, a bare row of values for the progress line, one
// for each pair of clusters; otherwise a titled square table for the results file.
void PrintKLD(FILE *out, double *freqs, int *LocusAlleles, int count, int tofile) {
  if (!tofile) {
    if (MAXPOPS <= 1) return;
    for (int i = 0; i < MAXPOPS - 1; i++)
      for (int j = i + 1; j < MAXPOPS; j++) {
        // The progress line has one column for a pair, so the two directions are averaged. The
        // table further down keeps them apart, with row i and column j showing KLDiv(i, j).
        double v = KLDiv(i, j, freqs, LocusAlleles, count) * 0.5 +
                   KLDiv(j, i, freqs, LocusAlleles, count) * 0.5;
        fprintf(out, "%1.3f ", v);
        // Widens the column for long pair headings. Indices i = 10 and j = 120 give 1 + 2 - 2 = 1
        // extra space.
        if (i >= 1)
          for (int s = Digits(i) + Digits(j) - 2; s > 0; s--) fputc(' ', out);
      }
    return;
  }
  fprintf(out, "\nAllele-freq. divergence among pops (Kullback-Leibler distance)");
  if (count > 1) fprintf(out, ",\ncomputed using point estimates of P");
  fprintf(out, ".\n\n");
  fprintf(out, "     ");
  for (int k = 0; k < MAXPOPS; k++) fprintf(out, "%2d    ", k + 1);
  fprintf(out, "\n");
  for (int i = 0; i < MAXPOPS; i++) {
    fprintf(out, "%2d  ", i + 1);
    for (int j = 0; j < MAXPOPS; j++) {
      if (j == i) fprintf(out, "  -   ");
      else fprintf(out, "%2.2f  ", KLDiv(i, j, freqs, LocusAlleles, count));
    }
    fprintf(out, "\n");
  }
}

// The conditions and order of the columns have to match PrintUpdateLine, or headings and values
// drift apart. A new column needs a change in both.
void PrintBanner(int r, double alpha, double f) {
  printf("\n\n");
  Fill(stdout, r, 4);
  printf(" Rep#:   ");
  if (!NOADMIX && !NOALPHA) {
    printf(" Alpha   ");
    Fill(stdout, alpha, 7);
  }
  if (FREQSCORR) {
    printf(" Corr  ");
    Fill(stdout, f, 6);
  }
  if (DRIFT) printf(" Mean F   ");
  printf("  ");
  if (PRINTKLD)
    for (int a = 1; a < MAXPOPS; a++)
      for (int b = a + 1; b <= MAXPOPS; b++) printf(" D%d,%d ", a, b);
  if (COMPUTEPROB) {
    printf("  Ln Like ");
    Fill(stdout, r, 8);
    // The heading starts at BURNIN, two sweeps before an estimate is possible, because the banner
    // printed at that sweep also heads the lines that follow.
    if (r >= BURNIN) printf(" Est Ln P(D)");
  }
  printf("\n");
}

// Whether the progress line of sweep r has a column header before it.
static int HeaderDue(int r) {
  // The last sweep gets no header. The sum is taken in long long because BURNIN + NUMREPS may
  // exceed an int.
  if ((long long)r == (long long)BURNIN + NUMREPS) return 0;
  long long every = 10LL * UPDATEFREQ;
  // One header on the first line and then one every ten updates, counted afresh after the burn-in.
  // With UPDATEFREQ 100 and BURNIN 5000 they come at 100, 1000, 2000, 3000, 4000, then 6000, 7000
  // and so on. Sweep 5000 is left out because PrintUpdateLine prints a banner after that line.
  return r == UPDATEFREQ || (r < BURNIN && r % every == 0) || (r > BURNIN && (r - BURNIN) % every == 0);
}

// Gathers what the line needs from the parameter tables as plain values and text. PrintUpdateLine
// can then run later, once the likelihood is known, even if the tables have moved on.
UpdateLine UpdateLineOf(int r, double alpha, double *CorrFactor, double *P, int *LocusAlleles,
                        const double *Drift) {
  UpdateLine u;
  // A drift of -1 marks the column as absent; PrintUpdateLine prints it only when it is at least
  // 0.
  u.r = r, u.alpha = alpha, u.f = AveF(CorrFactor), u.drift = DRIFT && Drift ? MeanDrift(Drift) : -1;
  if (PRINTKLD) {
    char *text = nullptr;
    size_t len = 0;
    // The divergences go through a memory stream so that PrintKLD serves both uses. The buffer and
    // its length are settled only by fclose, so the text is copied after it, and the buffer must
    // then be freed here.
    FILE *out = open_memstream(&text, &len);
    if (out) {
      PrintKLD(out, P, LocusAlleles, 1, 0);
      fclose(out);
      u.kld.assign(text, len);
    }
    free(text);
  }
  return u;
}

void PrintUpdateLine(const UpdateLine &u, double lnlike, double sum, double sumsq) {
  int r = u.r;
  double alpha = u.alpha, f = u.f;
  if (BURNIN < r && (long long)r < (long long)BURNIN + UPDATEFREQ) printf("\nBURNIN completed");
  if (NOADMIX && NOADMBURN > 0 && NOADMBURN <= r && (long long)r < (long long)NOADMBURN + UPDATEFREQ)
    printf("\nAdmixture Burnin complete.  Current alpha = %1.3f\n\n", alpha);
  double est = 0.0;
  // At least three collected sweeps are required, the same limit as m > 2 in PrintSums.
  int estimated = COMPUTEPROB && r > (long long)BURNIN + 2;
  if (estimated) est = EstLogProb(sum, sumsq, r - BURNIN);
  if (HeaderDue(r)) PrintBanner(r, alpha, f);
  printf("%5d:    ", r);
  if (!NOADMIX && !NOALPHA) printf("%1.3f    ", alpha);
  if (FREQSCORR) printf("%2.1f    ", f);
  if (u.drift >= 0) printf("%1.4f    ", u.drift);
  // Makes up for the missing digit of %2.1f: 9.5 takes three characters and 12.5 takes four.
  if (f < 10.0) printf(" ");
  if (PRINTKLD) fputs(u.kld.c_str(), stdout);
  if (COMPUTEPROB) {
    printf("  %.0f  ", lnlike);
    if (estimated) printf("  %.0f ", est);
  }
  printf("\n");
  // The burn-in ends with this line, so the note and a fresh banner follow it and head the sweeps
  // that are collected.
  if (r == BURNIN) {
    printf("\nBURNIN completed");
    PrintBanner(r, alpha, f);
  }
}

void PrintUpdate(int r, double alpha, double *CorrFactor, double *P, int *LocusAlleles, double lnlike,
                 double sum, double sumsq, const double *Drift) {
  PrintUpdateLine(UpdateLineOf(r, alpha, CorrFactor, P, LocusAlleles, Drift), lnlike, sum, sumsq);
}

// ---------------------------------------------------------------------------
// Results file

void PrintMainParams(FILE *out, int r) {
  fprintf(out, "\n");
  fprintf(out, "Input File:    %s\n", DATAFILE);
  if (out == stdout) fprintf(out, "Output File:   %s_f\n", OUTFILE);
  fprintf(out, "\n");
  fprintf(out, "Run parameters:\n");
  fprintf(out, "   %d individuals\n", NUMINDS);
  fprintf(out, "   %d loci\n", NUMLOCI);
  PrintPloidyRun(out);
  fprintf(out, "   %d populations assumed\n", MAXPOPS);
  fprintf(out, "   %d Burn-in period\n", BURNIN);
  // This counts the sweeps done since the burn-in, so an intermediate file shows fewer than
  // NUMREPS.
  fprintf(out, "   %d Reps\n", r - BURNIN);
  if (USEPOPINFO) {
    fprintf(out, "USEPOPINFO turned on\n");
    fprintf(out, "MIGRPRIOR = %1.4f\n", MIGRPRIOR);
  }
  if (NOADMIX) fprintf(out, "NO ADMIXTURE model assumed\n");
  if (DRIFT) fprintf(out, "DRIFT model assumed%s\n", ONEDRIFT ? " (one F for all clusters)" : "");
  if (STARTATPOPINFO) fprintf(out, "STARTATPOPINFO turned on\n");
  if (RANDOMIZE == 0) fprintf(out, "RANDOMIZE turned off\n");
  if (STARTEM > 0) fprintf(out, "Started from %d EM iterations\n", EMITERATIONS);
  PrintEMClimbs(out);
  PrintMixingMoves(out);
  PrintHeatedRun(out);
  PrintProjectRun(out);
  fprintf(out, "\n");
}

void PrintMembership(FILE *out, double *SumQ, IndRecord *Ind) {
  // The memory must come zeroed: the branch without populations adds into v without clearing it
  // first.
  double *v = (double *)SafeCalloc(MAXPOPS, sizeof(double));
  if (!v) {
    fprintf(out, "Error assigning memory in function PrintMembership\n");
    return;
  }
  fprintf(out, "\n--------------------------------------------\n");
  if (POPDATA) {
    // Rows go by increasing population number; numbers that no individual carries have
    // none, so only the distinct numbers present are visited.
    std::vector<int> pops(NUMINDS);
    // For populations 3, 1, 3, 7 the sorted distinct list is 1, 3, 7, which gives three rows.
    for (int ind = 0; ind < NUMINDS; ind++) pops[ind] = Ind[ind].pop;
    std::sort(pops.begin(), pops.end());
    pops.erase(std::unique(pops.begin(), pops.end()), pops.end());
    fprintf(out, "Proportion of membership of each pre-defined\n");
    fprintf(out, " population in each of the %d clusters\n\n", MAXPOPS);
    fprintf(out, "Given    Inferred Clusters\n");
    fprintf(out, " Pop    ");
    for (int k = 0; k < MAXPOPS; k++) fprintf(out, "  %2d   ", k + 1);
    fprintf(out, "\n\n");
    for (int p : pops) {
      for (int k = 0; k < MAXPOPS; k++) v[k] = 0.0;
      for (int ind = 0; ind < NUMINDS; ind++)
        if (Ind[ind].pop == p)
          for (int k = 0; k < MAXPOPS; k++) v[k] += SumQ[QPos(ind, k)];
      double s = 0.0;
      for (int k = 0; k < MAXPOPS; k++) s += v[k];
      // Avoids dividing by zero; written this way it also skips a sum that is NaN.
      if (!(s > 0.0)) continue;
      fprintf(out, "%3d:     ", p);
      // Dividing by the row total removes both the number of sweeps and the population size. Sums
      // of 30 and 10 print as 0.750 and 0.250.
      for (int k = 0; k < MAXPOPS; k++) fprintf(out, "%1.3f  ", v[k] / s);
      fprintf(out, "\n");
    }
  } else {
    for (int ind = 0; ind < NUMINDS; ind++)
      for (int k = 0; k < MAXPOPS; k++) v[k] += SumQ[QPos(ind, k)];
    double s = 0.0;
    for (int k = 0; k < MAXPOPS; k++) s += v[k];
    fprintf(out, "Overall proportion of membership of the\n");
    fprintf(out, "sample in each of the %d clusters\n\n", MAXPOPS);
    fprintf(out, "Inferred Clusters\n");
    for (int k = 0; k < MAXPOPS; k++) fprintf(out, " %2d    ", k + 1);
    fprintf(out, "\n");
    for (int k = 0; k < MAXPOPS; k++) fprintf(out, "%1.3f  ", v[k] / s);
    fprintf(out, "\n\n");
  }
  free(v);
  fprintf(out, "\n");
}

void PrintSums(FILE *out, int r, double sum, double sumsq, double *SumCorr, double alphasum) {
  // OutPutResults calls this only with m of at least 1, which the divisions below need.
  int m = r - BURNIN;
  fprintf(out, "--------------------------------------------\n");
  if (COMPUTEPROB) {
    if (m > 2) {
      fprintf(out, "Estimated Ln Prob of Data   = %1.1f\n", EstLogProb(sum, sumsq, m));
      fprintf(out, "Mean value of ln likelihood = %1.1f\n", sum / m);
      fprintf(out, "Variance of ln likelihood   = %1.1f\n", SampleVar(sumsq, sum, m));
    } else {
      fprintf(out, "Mean value of ln likelihood = %1.1f\n", sum / m);
    }
  }
  PrintStoneLine(out);
  if (!NOADMIX && !NOALPHA) fprintf(out, "Mean value of alpha         = %1.4f\n", alphasum / m);
  if (FREQSCORR) {
    double s = 0.0;
    for (int loc = 0; loc < NUMLOCI; loc++) s += SumCorr[loc];
    // SumCorr holds one sum over sweeps for each locus, hence the division by both sweeps and
    // loci.
    fprintf(out, "Mean value of allele freq corr = %1.4f\n", (s / m) / NUMLOCI);
  } else if (!DRIFT) {
    fprintf(out, "Allele frequencies uncorrelated\n");
  }
}

void PrintP(FILE *out, int r, const int *MissLoc, double *SumP, double *SumCorr, int *Translation,
            int *LocusAlleles, const double *SumAncest, const int *Copies) {
  int m = r - BURNIN;
  // The copies of every locus: PLOIDY an individual, but for the surplus rows of lower ploidy.
  double copies = (double)PLOIDY * NUMINDS;
  // With Copies given, the missing percentage is taken over the copies individuals really have.
  // Two individuals with 2 and 1 copies make 3, not 4, so one missing copy is 33.3%.
  if (Copies) {
    long long c = 0;
    for (int ind = 0; ind < NUMINDS; ind++) c += Copies[ind];
    copies = (double)c;
  }
  fprintf(out, "\n\nEstimated Allele Frequencies in each population\n\n");
  if (SumAncest) fprintf(out, "(ancestral frequency in parentheses, then one column per cluster)\n\n");
  for (int loc = 0; loc < NUMLOCI; loc++) {
    fprintf(out, "Locus %d\n", loc + 1);
    fprintf(out, "%d alleles\n", LocusAlleles[loc]);
    if (FREQSCORR) fprintf(out, "Average correlation factor = %2.1f\n", SumCorr[loc] / m);
    fprintf(out, "%2.1f%c missing data\n", (MissLoc[loc] * 100.0) / copies, '%');
    for (int a = 0; a < LocusAlleles[loc]; a++) {
      // Alleles are numbered from 0 inside the program; Translation gives back the code to print
      // for them.
      fprintf(out, "%4d   ", Translation[TransPos(loc, a)]);
      if (SumAncest) fprintf(out, "(%1.3f) ", SumAncest[TransPos(loc, a)] / m);
      for (int k = 0; k < MAXPOPS; k++) fprintf(out, "%1.3f ", SumP[PPos(loc, k, a)] / m);
      fprintf(out, "\n");
    }
    fprintf(out, "\n");
  }
}

// Run parameters and a note in place of the means when no sweep was collected.
static void PrintNoSweeps(FILE *out, int r) {
  PrintMainParams(out, r);
  fprintf(out, "--------------------------------------------\n");
  fprintf(out, "No sweep was collected (NUMREPS = %d): posterior means are undefined\n", NUMREPS);
  fprintf(out, "and no ancestry, membership, divergence or frequency estimate is reported.\n\n");
  PrintStoneLine(out);  // the stones need no collected sweep
}

// A results file is written under a temporary name beside its final one and renamed over
// it only once complete, so that no cut file ever has the final name. Two can be open at
// once (the final results and the ancestry file), and the trace is written under its own
// temporary name for the whole run; a signal that ends the run removes them.
#define TMPSLOTS 3
// OpenResults is used here with slots 0 and 1, so the trace can keep this one for the whole run
// without its name being overwritten.
#define TRACESLOT 2
// A final name takes at most NAMELEN + 15 characters here, and the process id, counter and suffix
// add up to about 18 more, so 48 leaves room for the terminator.
static char TMPNAME[TMPSLOTS][NAMELEN + 48];
// The signal handler reads these flags while the main code may be changing them, which is what
// volatile sig_atomic_t allows.
static volatile sig_atomic_t TMPLIVE[TMPSLOTS];
static int FINALFAILED;  // a final results file (results, ancestry, trace) was not written

int FinalFilesFailed() { return FINALFAILED; }
void FinalFileFailed() { FINALFAILED = 1; }

// Only calls permitted inside a signal handler are used. Restoring the default action and raising
// the signal again makes the process end by that signal, so its parent sees the true cause.
void StopBySignal(int sig) {
  for (int i = 0; i < TMPSLOTS; i++)
    if (TMPLIVE[i]) unlink(TMPNAME[i]);
  signal(sig, SIG_DFL);
  raise(sig);
}

void RemovedOnSignal(const char *name) {
  // The flag is cleared before the name is rewritten and set after it, so the handler does not
  // unlink a half-written name. A null name just withdraws the trace file from removal.
  TMPLIVE[TRACESLOT] = 0;
  if (!name) return;
  snprintf(TMPNAME[TRACESLOT], sizeof TMPNAME[TRACESLOT], "%s", name);
  TMPLIVE[TRACESLOT] = 1;
}

// SIGUSR1 asks for a checkpoint; a run without checkpoints goes on and says so.
static void NoCheckpointToTake(int) {
  static const char note[] = "quorvel: SIGUSR1 ignored: this run takes no checkpoints (CHECKPOINT 0)\n";
  // The handler may interrupt code that is about to read errno, and write can change it.
  int err = errno;
  // write may be called from a signal handler; the stdio functions may not.
  ssize_t w = write(STDERR_FILENO, note, sizeof note - 1);
  (void)w;  // nothing to do when standard error is gone
  errno = err;
}

void ProtectResults() {
  // Beyond a file-size limit a write fails (and is reported) instead of killing the run.
  signal(SIGXFSZ, SIG_IGN);
  // A signal the run was started with ignored stays ignored.
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGUSR1}) {
    struct sigaction old;
    // Under nohup, for example, SIGHUP arrives ignored, and installing a handler would let it end
    // the run again.
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    if (sig != SIGUSR1) {
      signal(sig, StopBySignal);
      continue;
    }
    struct sigaction sa = {};
    sa.sa_handler = NoCheckpointToTake;
    sigemptyset(&sa.sa_mask);
    // Lets interrupted reads and writes resume, so that the note does not make ordinary file
    // output fail.
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
  }
}

// What fopen(name, "w") could not have opened stays refused: a directory, or a file
// without write permission.
static int Replaceable(const char *name) {
  // rename needs permission on the folder only and would replace a write-protected file, so the
  // target is checked here. A name that does not exist yet passes, and trouble with its folder
  // shows up when the temporary file is created.
  struct stat st;
  if (stat(name, &st) != 0) return 1;
  return !S_ISDIR(st.st_mode) && access(name, W_OK) == 0;
}

// The temporary file is created and marked live with the ending signals held back, so that
// a signal never finds it on disk and not yet known to the handler.
static int CreateLive(int slot) {
  sigset_t ending, old;
  sigemptyset(&ending);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) sigaddset(&ending, sig);
  sigprocmask(SIG_BLOCK, &ending, &old);
  // O_EXCL refuses a name that already exists, so another file is not overwritten and the caller
  // sees EEXIST.
  int fd = open(TMPNAME[slot], O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd >= 0) TMPLIVE[slot] = 1;
  // CreateTmp decides on errno whether to try another name, so it is kept across the call that
  // restores the signal mask.
  int err = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return fd;
}

static FILE *CreateTmp(const char *name, int slot) {
  // Only a name already taken leads to another try, with the next counter; any other error gives
  // up at once. TMPNAME[slot] then holds the name that CloseResults renames.
  for (int i = 0; i < 100; i++) {
    snprintf(TMPNAME[slot], sizeof TMPNAME[slot], "%s.%d.%d.tmp", name, (int)getpid(), i);
    int fd = CreateLive(slot);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return nullptr;
    FILE *out = fdopen(fd, "w");
    if (!out) {
      close(fd);
      unlink(TMPNAME[slot]);
      TMPLIVE[slot] = 0;
    }
    return out;
  }
  return nullptr;
}

// Creates a results file in its slot; one that cannot be created is reported (and is a
// failed run when final).
FILE *OpenResults(const char *name, int slot, int final) {
  FILE *out = Replaceable(name) ? CreateTmp(name, slot) : nullptr;
  if (!out) {
    printf("WARNING: Unable to open output file %s.\n", name);
    // The flag is only ever added to, so a later success does not hide an earlier failure.
    FINALFAILED |= final;
  }
  return out;
}

// Before the sweeps: a temporary file created and removed beside the final results file
// shows that the results can be written there; when it cannot be created the run stops at
// once, with the warning the final results would give.
void CheckResultsFolder() {
  char name[NAMELEN + 16];
  snprintf(name, sizeof name, "%s_f", OUTFILE);
  FILE *out = Replaceable(name) ? CreateTmp(name, 0) : nullptr;
  if (!out) {
    printf("WARNING: Unable to open output file %s.\n", name);
    exit(1);
  }
  fclose(out);
  // The file is removed before its flag is cleared; in the other order, a signal in between would
  // leave it behind.
  unlink(TMPNAME[0]);
  TMPLIVE[0] = 0;
}

// Closes a results file and gives it its name; returns 1 when every write reached it,
// else reports it and removes what was written.
int CloseResults(FILE *out, const char *name, int slot, int final) {
  // The error state has to be read before fclose, which ends the stream. fclose itself writes out
  // the remaining buffer and can fail, for example on a full disk, so its result counts too.
  int failed = ferror(out);
  failed |= fclose(out) != 0;
  // Only a complete file is renamed, which replaces an older file of that name in one step.
  if (!failed) failed = rename(TMPNAME[slot], name) != 0;
  if (failed) {
    unlink(TMPNAME[slot]);
    printf("WARNING: Unable to write output file %s.\n", name);
    FINALFAILED |= final;
  }
  TMPLIVE[slot] = 0;
  return !failed;
}

void OutPutResults(const int *MissLoc, const int *MissInd, int r, int saveinterval, IndRecord *Ind,
                   double *SumP, double *SumQ, double *SumCorr, int *AncestDist,
                   double *GeogProbSum, double LogLikeSum, double LogLikeSqSum, double AlphaSum,
                   int *LocusAlleles, int *Translation, int final, const double *SumAncest,
                   const double *SumDrift, const int *Copies) {
  char name[NAMELEN + 16];
  int m = r - BURNIN;
  if (final) snprintf(name, sizeof name, "%s_f", OUTFILE);
  else snprintf(name, sizeof name, "%s_%d", OUTFILE, m / saveinterval);
  FILE *out = OpenResults(name, 0, final);
  if (!out) return;
  Welcome(out);
  if (final) printf("\nMCMC completed\n");
  // With no collected sweep the means would divide by zero or less, so a note takes the place of
  // the tables.
  if (m < 1) {
    PrintNoSweeps(out, r);
    if (final) PrintNoSweeps(stdout, r);
  } else {
    PrintMainParams(out, r);
    PrintMembership(out, SumQ, Ind);
    // SumP holds sums over m sweeps, and m is passed so that KLDiv can scale them back to
    // frequencies.
    PrintKLD(out, SumP, LocusAlleles, m, 1);
    PrintSums(out, r, LogLikeSum, LogLikeSqSum, SumCorr, AlphaSum);
    if (SumDrift) PrintDriftSums(out, r, SumDrift);
    PrintQ(out, MissInd, r, SumQ, Ind, AncestDist, GeogProbSum, Copies);
    PrintP(out, r, MissLoc, SumP, SumCorr, Translation, LocusAlleles, SumAncest, Copies);
    if (final) {
      PrintQ(stdout, MissInd, r, SumQ, Ind, AncestDist, GeogProbSum, Copies);
      // This opens a second file while the results file is still being written, which is why
      // PrintQFile uses slot 1.
      if (PRINTQHAT) PrintQFile(r, SumQ, Ind);
      PrintMainParams(stdout, r);
      PrintSums(stdout, r, LogLikeSum, LogLikeSqSum, SumCorr, AlphaSum);
      if (SumDrift) PrintDriftSums(stdout, r, SumDrift);
      PrintMembership(stdout, SumQ, Ind);
    }
  }
  PrintAllParams(out);
  // The closing message is printed only once the file is known to be complete.
  if (CloseResults(out, name, 0, final) && final) printf("Final results printed to file %s\n\n", name);
}

// ---------------------------------------------------------------------------
// Ancestry tables

void PrintGeogQ(FILE *out, int ind, int pop, double *GeogProbSum, int r) {
  // Population numbers start at 1 and clusters at 0, so pop must lie in 1..MAXPOPS for h to be a
  // valid index.
  int h = pop - 1, m = r - BURNIN;
  double gh = GeogProbSum[GeogPos(ind, h, 0)] / m;
  fprintf(out, "%1.3f | ", gh);
  for (int k = 0; k < MAXPOPS; k++) {
    if (k == h) continue;
    fprintf(out, "Pop %d: ", k + 1);
    for (int g = 0; g <= GENSBACK; g++) fprintf(out, "%1.3f ", GeogProbSum[GeogPos(ind, k, g)] / m);
    fprintf(out, " | ");
  }
  fprintf(out, " ");
  // The tests add up: a home probability of 0.05 gets three stars, 0.2 two, 0.4 one, and 0.5 or
  // more none.
  if (gh < 0.1) fprintf(out, "*");
  if (gh < 0.3) fprintf(out, "*");
  if (gh < 0.5) fprintf(out, "*");
}

void PrintAncestDist(FILE *out, int *AncestDist, int ind, int r) {
  double m = r - BURNIN;
  fprintf(out, "    ");
  for (int k = 0; k < MAXPOPS; k++) {
    // The interval leaves equal tails on both sides. With m = 1000 and ANCESTPINT 0.5, lo is 250
    // and hi is 750.
    int lo = (int)(m * (1 - ANCESTPINT) * 0.5);
    double hi = m * (ANCESTPINT + 1) * 0.5;
    long long c = 0;
    int opened = 0;
    for (int b = 0; b < NUMBOXES; b++) {
      c += AncestDist[AncestDistPos(ind, k, b)];
      // The interval opens at the lower edge of the first box where the running count passes lo
      // and closes at the upper edge of the one where it passes hi. With 100 boxes, passing them
      // in boxes 30 and 44 prints (0.300,0.450). This test comes first because both can happen in
      // the same box.
      if (!opened && c > lo) {
        fprintf(out, "(%1.3f,", (double)b / NUMBOXES);
        opened = 1;
      }
      if (c > hi) {
        fprintf(out, "%1.3f) ", (double)(b + 1) / NUMBOXES);
        break;
      }
    }
  }
}

void PrintQ(FILE *out, const int *MissInd, int r, double *SumQ, IndRecord *Ind, int *AncestDist,
            double *GeogProbSum, const int *Copies) {
  int m = r - BURNIN;
  fprintf(out, "\n");
  fprintf(out, "Inferred ancestry of individuals:\n");
  if (USEPOPINFO) fprintf(out, "Probability of being from assumed population | prob of other pops\n");
  fprintf(out, "    ");
  if (LABEL) fprintf(out, " %8s", "Label");
  fprintf(out, " (%%Miss) ");
  if (POPDATA) fprintf(out, "Pop");
  if (!USEPOPINFO) {
    fprintf(out, ":  Inferred clusters");
    if (ANCESTDIST) fprintf(out, " (and %d%c probability intervals)", (int)(ANCESTPINT * 100.0), '%');
  }
  fprintf(out, "\n");
  for (int ind = 0; ind < NUMINDS; ind++) {
    long long copies = (long long)(Copies ? Copies[ind] : PLOIDY) * NUMLOCI;
    // The percentage is cut to a whole number: 7 missing among 600 copies give 700 / 600 = 1. The
    // product is formed in long long so that it does not overflow an int.
    int pct = (int)(((long long)MissInd[ind] * 100) / copies);
    fprintf(out, "%3d ", ind + 1);
    if (LABEL) fprintf(out, "%8s ", Ind[ind].label);
    if (pct <= 9) fprintf(out, " ");
    fprintf(out, "  (%d) ", pct);
    fprintf(out, "  ");
    if (POPDATA) fprintf(out, "%2d ", Ind[ind].pop);
    fprintf(out, ":  ");
    // Individuals flagged as of known population get the probabilities by generation instead of
    // cluster means, and no intervals.
    if (USEPOPINFO && Ind[ind].popflag) {
      PrintGeogQ(out, ind, Ind[ind].pop, GeogProbSum, r);
    } else {
      for (int k = 0; k < MAXPOPS; k++) fprintf(out, "%1.3f ", SumQ[QPos(ind, k)] / m);
      if (ANCESTDIST) PrintAncestDist(out, AncestDist, ind, r);
    }
    fprintf(out, "\n");
  }
}

void PrintQFile(int r, double *SumQ, IndRecord *Ind) {
  char name[NAMELEN + 8];
  int m = r - BURNIN;
  snprintf(name, sizeof name, "%s_q", OUTFILE);
  FILE *out = OpenResults(name, 1, 1);
  if (!out) return;
  for (int ind = 0; ind < NUMINDS; ind++) {
    if (LABEL) fprintf(out, "%12s ", Ind[ind].label);
    else fprintf(out, "%4d ", ind + 1);
    if (POPDATA) fprintf(out, "%2d ", Ind[ind].pop);
    for (int k = 0; k < MAXPOPS; k++) fprintf(out, "%1.4f ", SumQ[QPos(ind, k)] / m);
    fprintf(out, "\n");
  }
  CloseResults(out, name, 1, 1);
}

// ---------------------------------------------------------------------------
// Posterior means at full precision

void PrintMeans(int r, const double *SumQ, const double *SumP, const int *LocusAlleles,
                const int *Translation, const std::vector<std::string> *names) {
  int m = r - BURNIN;
  // Without a collected sweep there is no mean, so neither file is created.
  if (m < 1) return;
  char name[NAMELEN + 16];
  snprintf(name, sizeof name, "%s_meanq.tsv", OUTFILE);
  if (FILE *out = OpenResults(name, 0, 1)) {
    fprintf(out, "ind");
    for (int k = 0; k < MAXPOPS; k++) fprintf(out, "\tQ%d", k + 1);
    fprintf(out, "\n");
    for (int ind = 0; ind < NUMINDS; ind++) {
      fprintf(out, "%d", ind + 1);
      // Seventeen significant digits let a double be read back unchanged.
      for (int k = 0; k < MAXPOPS; k++) fprintf(out, "\t%.17g", SumQ[QPos(ind, k)] / m);
      fprintf(out, "\n");
    }
    // Both tables use slot 0, so the first must be closed before the second is opened.
    CloseResults(out, name, 0, 1);
  }
  snprintf(name, sizeof name, "%s_meanp.tsv", OUTFILE);
  if (FILE *out = OpenResults(name, 0, 1)) {
    fprintf(out, "locus\tallele");
    for (int k = 0; k < MAXPOPS; k++) fprintf(out, "\tP%d", k + 1);
    // The name column is present only when names are given; the rows below test the same pointer,
    // so header and rows keep the same number of columns.
    fprintf(out, names ? "\tname\n" : "\n");
    for (int loc = 0; loc < NUMLOCI; loc++)
      for (int a = 0; a < LocusAlleles[loc]; a++) {
        fprintf(out, "%d\t%d", loc + 1, Translation[TransPos(loc, a)]);
        for (int k = 0; k < MAXPOPS; k++) fprintf(out, "\t%.17g", SumP[PPos(loc, k, a)] / m);
        if (names) fprintf(out, "\t%s", (*names)[loc].c_str());
        fprintf(out, "\n");
      }
    CloseResults(out, name, 0, 1);
  }
}
