// Data input: the genotype data file reader with its checks, diagnosis and
// echo, the allele recoding, and the program-wide fatal stop.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quorvel.h"

FILE *INPUT;

#ifdef QUORVEL_FUZZ
// The fuzz build ends one input instead of the process; the harness sets the jump.
#include <csetjmp>
jmp_buf KILLJUMP;
int KILLARMED;
#endif

void Kill() {
  printf("\nAborting the program due to error(s) listed above.\n\n");
  fflush(stdout);
#ifdef QUORVEL_FUZZ
  if (KILLARMED) longjmp(KILLJUMP, 1);
#endif
  abort();
}

void OpenData() {
  INPUT = OpenInputFile(DATAFILE);
  if (INPUT == nullptr) {
    printf("Unable to open the file %s.\n", DATAFILE);
    Kill();
  }
}

// 1 when every character of token is a digit or one of extra; else the warning, which
// names the kind of value that was expected, and 0.
static int CheckToken(const char *token, int ind, const char *extra, const char *kind) {
  for (const char *c = token; *c; c++)
    if ((*c < '0' || *c > '9') && !strchr(extra, *c)) {
      printf("\nWARNING! Possible error in the input file.  %s in an unexpected place: "
             "encountered %s while reading\n", kind, token);
      printf("the data for individual %d\n", ind + 1);
      return 0;
    }
  return 1;
}

int CheckIfValidInt(const char *token, int ind) {
  return CheckToken(token, ind, "-", "Non-integer \nvalue");
}

int CheckIfValidDouble(const char *token, int ind) {
  return CheckToken(token, ind, "-.", "Non-Real \nnumber");
}

void Mismatch(int ind, const char *field) {
  printf("\nWARNING! Possible error in the input file. The value of %s\n", field);
  printf("does not agree across lines for individual %d\n", ind + 1);
}

void WarnEOF(int ind) {
  printf("\n\nWARNING:  Unexpected end of input file.  The details of the\n");
  printf("input file are set in mainparams.  I ran out of data while reading\n");
  printf("the data for individual %d.\n\n", ind + 1);
  CountLineLens();
  Kill();
}

void ExtraData() {
  printf("\n\nWARNING:  There may be more data in the input file\n");
  printf("than indicated by the program constants.  Check the values\n");
  printf("entered for NUMLOCI and NUMINDS, etc, in the program constants.\n\n\n");
}

static void ReopenData() {
  if (INPUT) fclose(INPUT);
  OpenData();
}

// Entries per line: an entry starts where a non-separator follows a separator
// or the start of the file.
static std::vector<int> EntriesPerLine() {
  ReopenData();
  long long lines = 1;
  int c;
  while ((c = getc(INPUT)) != EOF)
    if (c == '\n') lines++;
  std::vector<int> count;
  try {
    count.assign((size_t)lines, 0);
  } catch (...) {
    return count;
  }
  ReopenData();
  size_t line = 0;
  int prevsep = 1;
  while ((c = getc(INPUT)) != EOF && line < count.size()) {
    if (!Whitespace(c) && prevsep) count[line]++;
    prevsep = Whitespace(c);
    if (c == '\n') line++;
  }
  return count;
}

// One row of the listing: lines[b..e) are the lines with v entries, in line order;
// consecutive line numbers form runs.
static void PrintLinesWithCount(const std::vector<int> &lines, size_t b, size_t e, int v) {
  printf("     %4d:   ", v);
  for (size_t i = b; i < e;) {
    size_t j = i;
    while (j + 1 < e && lines[j + 1] == lines[j] + 1) j++;
    printf(i == b ? "%d" : ", %d", lines[i] + 1);
    if (j == i + 1) printf(", %d", lines[j] + 1);
    else if (j > i + 1) printf("--%d", lines[j] + 1);
    i = j + 1;
  }
  printf("\n");
}

void CountLineLens() {
  long long per = (LABEL != 0) + (POPDATA != 0) + (POPFLAG != 0) + (PHENOTYPE != 0) +
                  (long long)EXTRACOLS + NUMLOCI;
  printf("----------------------------------\n");
  printf("There were errors in the input file (listed above). According to \n");
  printf("\"mainparams\" the input file should contain %lld rows with %lld entries\n",
         2LL * NUMINDS, per);
  printf("in each row.\n\n");
  std::vector<int> count = EntriesPerLine();
  if (count.empty()) {
    printf("Warning: error assigning memory in CountLineLens\n");
    printf("----------------------------------\n");
    return;
  }
  size_t n = 0;
  int rows = 0;
  long long total = 0;
  for (size_t i = 0; i < count.size(); i++)
    if (count[i] > 0) n = i + 1;
  for (size_t i = 0; i < n; i++) {
    if (count[i] == 0) continue;
    rows++;
    total += count[i];
  }
  // A file without entries has no average; print 0 rather than 0/0.
  printf("There are %d rows of data in the input file, with an average of %1.2f\n", rows,
         rows ? (double)total / rows : 0.0);
  printf("entries per line.  The following shows the number of entries in each\n");
  printf("line of the input file:\n\n");
  printf("# Entries:   Line numbers\n");
  // Rows by increasing count, 0 first: lines sorted by count, in line order within a count.
  std::vector<int> order(n);
  for (size_t i = 0; i < n; i++) order[i] = (int)i;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return count[a] < count[b]; });
  for (size_t b = 0, e; b < n; b = e) {
    for (e = b; e < n && count[order[e]] == count[order[b]]; e++) {}
    PrintLinesWithCount(order, b, e, count[order[b]]);
  }
  printf("----------------------------------\n");
}

// Reads one checked integer column; clears ok when the token is not an integer.
// A NUL byte (a binary or UTF-16 file) shows as '?' so that the check sees it.
static int ReadIntToken(int ind, int *ok) {
  char tok[10];
  int n = ReadString(tok, 10, INPUT);
  if (!n) WarnEOF(ind);
  for (int i = 0; i < n - 1; i++)
    if (tok[i] == '\0') tok[i] = '?';
  if (!CheckIfValidInt(tok, ind)) *ok = 0;
  return atoi(tok);
}

void ReadData(int *Geno, IndRecord *Ind) {
  int ok = 1;
  char label[LABELLEN], skip[10];
  for (int ind = 0; ind < NUMINDS; ind++) {
    IndRecord &rec = Ind[ind];
    for (int line = 0; line < 2; line++) {
      int pop = 0, flag = 0, phen = 0;
      if (LABEL && !ReadString(label, LABELLEN, INPUT)) WarnEOF(ind);
      if (POPDATA) pop = ReadIntToken(ind, &ok);
      if (POPFLAG) flag = ReadIntToken(ind, &ok);
      if (PHENOTYPE) phen = ReadIntToken(ind, &ok);
      // At the end of the file the next required token reports it.
      for (int i = 0; i < EXTRACOLS; i++)
        if (!ReadString(skip, 10, INPUT)) break;
      if (line == 0) {
        if (LABEL) strcpy(rec.label, label);
        if (POPDATA) rec.pop = pop;
        if (POPFLAG) rec.popflag = flag;
        if (PHENOTYPE) rec.phenotype = phen;
      } else {
        const char *bad[4];
        int nbad = 0;
        if (LABEL && strcmp(rec.label, label) != 0) bad[nbad++] = "label";
        if (POPDATA && rec.pop != pop) bad[nbad++] = "pop";
        if (POPFLAG && rec.popflag != flag) bad[nbad++] = "popflag";
        if (PHENOTYPE && rec.phenotype != phen) bad[nbad++] = "phenotype";
        for (int i = 0; i < nbad; i++) Mismatch(ind, bad[i]);
        if (nbad) ok = 0;
      }
      for (int loc = 0; loc < NUMLOCI; loc++) Geno[GenPos(ind, line, loc)] = ReadIntToken(ind, &ok);
    }
  }
  int c;
  while ((c = getc(INPUT)) != EOF)
    if (!Whitespace(c)) {
      ExtraData();
      ok = 0;
      break;
    }
  if (!ok) {
    CountLineLens();
    Kill();
  }
}

static void PrintEchoRow(int *Geno, IndRecord *Ind, int ind, int line, int ncols, FILE *out) {
  const IndRecord &rec = Ind[ind];
  fprintf(out, "%3d: ", ind + 1);
  if (LABEL) fprintf(out, "%5s ", rec.label);
  if (POPDATA) fprintf(out, "%4d ", rec.pop);
  if (POPFLAG) fprintf(out, "%4d ", rec.popflag);
  if (PHENOTYPE) fprintf(out, "%4d ", rec.phenotype);
  if (ncols >= 2) fprintf(out, " :");
  int shown = NUMLOCI < 9 - ncols ? NUMLOCI : 9 - ncols;
  for (int loc = 0; loc < shown; loc++) fprintf(out, "%3d ", Geno[GenPos(ind, line, loc)]);
  if (shown < NUMLOCI) fprintf(out, " . . . . %3d\n", Geno[GenPos(ind, line, NUMLOCI - 1)]);
  else fprintf(out, "\n");
}

void PrintSomeData(int *Geno, IndRecord *Ind, FILE *out) {
  int ncols = (LABEL != 0) + (POPDATA != 0) + (POPFLAG != 0) + (PHENOTYPE != 0);
  fprintf(out, "\n\nData file \"%s\" (truncated) --\n\n", DATAFILE);
  fprintf(out, "Ind:   ");
  if (LABEL) fprintf(out, "%5s ", "Label");
  if (POPDATA) fprintf(out, "Pop ");
  if (POPFLAG) fprintf(out, "Flag ");
  if (PHENOTYPE) fprintf(out, "Phen ");
  if (ncols >= 2) fprintf(out, ": ");
  fprintf(out, "Genotype_data . . . .\n");
  for (int ind = 0; ind < NUMINDS; ind++) {
    PrintEchoRow(Geno, Ind, ind, 0, ncols, out);
    PrintEchoRow(Geno, Ind, ind, 1, ncols, out);
    if (ind == 3 && NUMINDS > 6) {
      fprintf(out, "\n      *******   \n\n");
      ind = NUMINDS - 3;
    }
  }
  fprintf(out, "\n");
}

void ReadInputFile(int *Geno, IndRecord *Ind) {
  OpenData();
  printf("Reading file \"%s\".\n", DATAFILE);
  ReadData(Geno, Ind);
  fclose(INPUT);
  INPUT = nullptr;
  if (ECHODATA) PrintSomeData(Geno, Ind, stdout);
}

int FindMaxAlleles(int *Geno) {
  std::vector<int> seen;
  try {
    seen.reserve(2 * (size_t)NUMINDS);
  } catch (...) {
    printf("Error in assigning memory (not enough space?)\n");
    Kill();
  }
  int min = 2 * NUMINDS, max = 0;
  long long sum = 0;
  for (int loc = 0; loc < NUMLOCI; loc++) {
    seen.clear();
    for (int ind = 0; ind < NUMINDS; ind++)
      for (int line = 0; line < 2; line++) {
        int v = Geno[GenPos(ind, line, loc)];
        if (v == MISSING) continue;
        size_t i = 0;
        while (i < seen.size() && seen[i] != v) i++;
        if (i == seen.size()) seen.push_back(v);
      }
    int k = (int)seen.size();
    if (k < min) min = k;
    if (k > max) max = k;
    sum += k;
  }
  printf("Number of alleles per locus: min=%2d; ave=%2.1f; max=%2d\n", min,
         (double)sum / NUMLOCI, max);
  return max;
}

static int RecodedMissing() { return (MISSING < 0 || MISSING >= MAXALLELES) ? MISSING : -9; }

void CountAlleles(int *Geno, int *LocusAlleles, int *Translation) {
  ORIGMISSING = MISSING;
  int recoded = RecodedMissing();
  for (int loc = 0; loc < NUMLOCI; loc++) {
    int *trans = Translation + TransPos(loc, 0), k = 0;
    for (int ind = 0; ind < NUMINDS; ind++)
      for (int line = 0; line < 2; line++) {
        int &g = Geno[GenPos(ind, line, loc)];
        if (g == MISSING) {
          g = recoded;
          continue;
        }
        int c = 0;
        while (c < k && trans[c] != g) c++;
        if (c == k) {
          if (k == MAXALLELES) {  // never store past the row
            printf("maxk = %d, MAXALLELES = %d\n", k + 1, MAXALLELES);
            printf("Program error in function CountAlleles\n");
            Kill();
          }
          trans[k++] = g;
        }
        g = c;
      }
    LocusAlleles[loc] = k;
  }
  MISSING = recoded;
}

void PrintTranslation(int *Translation, int *LocusAlleles) {
  printf("Translation matrix:\n");
  for (int loc = 0; loc < NUMLOCI; loc++) {
    for (int a = 0; a < LocusAlleles[loc]; a++) printf("%2d ", Translation[TransPos(loc, a)]);
    printf("\n");
  }
  printf("\n");
  for (int loc = 0; loc < NUMLOCI; loc++) printf("%d ", LocusAlleles[loc]);
  printf("\n");
}
