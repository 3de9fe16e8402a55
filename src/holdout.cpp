// Held-out genotypes: the fraction HOLDOUT of the observed genotypes (an individual's copies
// at a locus, every one read; the surplus rows of lower ploidy are none of its copies) is made
// missing for the whole run, whole, so that the fit can be
// judged on genotypes it never saw. The choice comes from a generator of its own, seeded by
// HOLDOUTSEED alone: it takes nothing from the run's source, and one HOLDOUTSEED holds out
// the same genotypes at every K and SEED. They are listed in OUTFILE_holdout.tsv as they are
// drawn, and nothing keeps them after that.
//
// The mask works on the cells the reader filled, before the allele count and the recoding,
// and leaves the reader's allele lists as the reader would have made them from a data file
// in which those genotypes are missing: the run is that file's run, byte for byte.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "quorvel.h"

double HOLDOUT;
int HOLDOUTSEED, PRINTMEANS;

void PresetHoldout() {
  HOLDOUT = 0.0;
  HOLDOUTSEED = 1;
  PRINTMEANS = 0;
}

int CheckHoldout() {
  return Need(!(HOLDOUT >= 0.0 && HOLDOUT < 1.0),
              "Need to set HOLDOUT>=0 and HOLDOUT<1 in the file extraparams\n");
}

// The keys in the parameter listing, each only when set away from its default.
void PrintHoldoutParams(FILE *out) {
  if (HOLDOUT != 0.0) {
    char buf[32];
    ShortestReal(buf, sizeof buf, HOLDOUT);
    fprintf(out, "HOLDOUT=%s,\t", buf);
  }
  if (HOLDOUTSEED != 1) fprintf(out, "HOLDOUTSEED=%d,\t", HOLDOUTSEED);
  if (PRINTMEANS != 0) fprintf(out, "PRINTMEANS=%d,\t", PRINTMEANS);
}

// A whole number uniform on 0 .. n-1, for n from 1 to 2^60: four 15-bit draws give 60 bits,
// and a word of the incomplete top range is drawn again, so that no number is favoured.
static uint64_t UniformIndex(Stream &st, uint64_t n) {
  const uint64_t span = 1ULL << 60, limit = span - span % n;
  for (;;) {
    uint64_t w = 0;
    for (int i = 0; i < 4; i++) w = w << 15 | (uint64_t)Draw15(st);
    if (w < limit) return w % n;
  }
}

// The PLOIDY rows of individual ind as the reader's allele indices (ReadMissing() where
// missing), row i at g + i NUMLOCI, and its surplus rows.
static void ReadRows(const Model &m, int ind, int32_t *g, unsigned char *surplus) {
  const int32_t miss = ReadMissing();
  int missrow[PLOIDYMAX];
  for (int i = 0; i < PLOIDY; i++) {
    int32_t *row = g + (long long)i * NUMLOCI;
    ReadRowCells(m, (long long)PLOIDY * ind + i, row);
    missrow[i] = (int)std::count(row, row + NUMLOCI, miss);
  }
  IndCopies(missrow, surplus);
}

// Whether the genotype at loc of the rows g is observed: every copy of the individual read.
static int Observed(const int32_t *g, const unsigned char *surplus, int loc) {
  const int32_t miss = ReadMissing();
  for (int i = 0; i < PLOIDY; i++)
    if (!surplus[i] && g[(long long)i * NUMLOCI + loc] == miss) return 0;
  return 1;
}

static long long CountObserved(const Model &m) {
  std::vector<int32_t> g((size_t)PLOIDY * NUMLOCI);
  unsigned char surplus[PLOIDYMAX];
  long long n = 0;
  for (int ind = 0; ind < NUMINDS; ind++) {
    ReadRows(m, ind, g.data(), surplus);
    for (int loc = 0; loc < NUMLOCI; loc++) n += Observed(g.data(), surplus, loc);
  }
  return n;
}

// Holds out `held` of the `observed` genotypes, every such set equally likely: in order of
// individual and locus, a genotype is taken with the chance (still to take) / (still to
// see). Each taken one is written to out (when there is one) and its cells made missing.
// The cells left are renumbered in the same pass, by first appearance in the reader's order
// (individual by individual, row 0 before row 1 and so on), and the allele lists made to match; the
// new indices are never above the old ones, so every cell keeps to its width.
static void MaskCells(Model &m, long long observed, long long held, FILE *out) {
  AlleleLists &al = *m.Found;
  const int32_t miss = ReadMissing();
  RanState r;
  SeedRandom(r, (unsigned)HOLDOUTSEED);
  Stream st;
  OpenStream(st, r);
  // to[first[loc] + a]: the new index of the reader's allele a of loc, -1 until met.
  std::vector<long long> first(NUMLOCI + 1, 0);
  for (int loc = 0; loc < NUMLOCI; loc++)
    first[loc + 1] = first[loc] + (long long)al.vals[loc].size();
  std::vector<int> to(first[NUMLOCI], -1), count(NUMLOCI, 0);
  auto renumber = [&](int32_t &c, int loc) {
    if (c == miss) return;
    int &t = to[first[loc] + c];
    if (t < 0) t = count[loc]++;
    c = t;
  };
  std::vector<int32_t> g((size_t)PLOIDY * NUMLOCI);
  unsigned char surplus[PLOIDYMAX];
  const long long L = NUMLOCI;
  long long seen = 0, left = held;
  for (int ind = 0; ind < NUMINDS; ind++) {
    ReadRows(m, ind, g.data(), surplus);
    for (int loc = 0; loc < NUMLOCI; loc++) {
      if (left > 0 && Observed(g.data(), surplus, loc)) {
        if ((long long)UniformIndex(st, (uint64_t)(observed - seen)) < left) {
          if (out) {
            fprintf(out, "%d\t%d", ind + 1, loc + 1);
            for (int i = 0; i < PLOIDY; i++) {
              int32_t c = g[i * L + loc];
              fprintf(out, "\t%d", c == miss ? MISSING : al.vals[loc][c]);
            }
            fprintf(out, "\n");
          }
          for (int i = 0; i < PLOIDY; i++) g[i * L + loc] = miss;
          left--;
        }
        seen++;
      }
      for (int i = 0; i < PLOIDY; i++) renumber(g[i * L + loc], loc);
    }
    for (int i = 0; i < PLOIDY; i++) WriteRowCells(m, (long long)PLOIDY * ind + i, g.data() + i * L);
  }
  al.most = 0;
  for (int loc = 0; loc < NUMLOCI; loc++) {
    std::vector<int> vals(count[loc]);
    for (size_t a = 0; a < al.vals[loc].size(); a++)
      if (to[first[loc] + a] >= 0) vals[to[first[loc] + a]] = al.vals[loc][a];
    for (int i = 0; i < 2; i++) al.two[2 * (size_t)loc + i] = i < count[loc] ? vals[i] : 0;
    al.count[loc] = count[loc];
    if (count[loc] > al.most) al.most = count[loc];
    al.vals[loc].swap(vals);
  }
}

void HoldOutGenotypes(Model &m) {
  long long observed = CountObserved(m);
  // Rounded, so that the set is exactly the fraction asked for, whatever the seed.
  long long held = llround(HOLDOUT * (double)observed);
  if (held > observed) held = observed;
  printf("Holding out %lld of the %lld observed genotypes (HOLDOUTSEED %d)\n", held, observed,
         HOLDOUTSEED);
  char name[NAMELEN + 16];
  snprintf(name, sizeof name, "%s_holdout.tsv", OUTFILE);
  FILE *out = OpenResults(name, 0, 1);
  if (out) {
    fprintf(out, "ind\tlocus");
    for (int i = 0; i < PLOIDY; i++) fprintf(out, "\tallele%d", i + 1);
    fprintf(out, "\n");
  }
  MaskCells(m, observed, held, out);
  if (out) CloseResults(out, name, 0, 1);
}
