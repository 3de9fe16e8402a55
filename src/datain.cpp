// Data input: the genotype data file reader with its checks, diagnosis and
// echo, the allele recoding, and the program-wide fatal stop.
//
// The file is read in large blocks and every genotype is recoded as it is read: each locus
// keeps its distinct values in order of first appearance (the scan order of the recoding,
// individual by individual, row 0 before row 1), so Genotypes holds allele indices from the
// start, in the narrow type of the run, and the file's integers are never held in full.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorvel.h"

FILE *INPUT;

#ifdef QUORVEL_FUZZ
// The fuzz build ends one input instead of the process: Kill throws KillStop while the
// harness has armed it, so the stopped run's locals are destroyed on the way out.
int KILLARMED;
#endif

// The lines of a stage kept for Kill: with standard output in a file or a pipe and standard
// error on a terminal, `quorvel > run.log` would show the user nothing of why the run stopped.
// Standard output then goes through a stream that writes every byte as before and keeps the
// first and the last KEEPBYTES bytes printed since the stage began.
#define KEEPBYTES 8192
static struct {
  int on, headfull;
  std::string head, tail;
  long long dropped;  // lines between head and tail
} KEPT;

// Whole lines of the last KEEPBYTES bytes in the tail; the lines before them are counted.
static void TrimTail() {
  if (KEPT.tail.size() <= KEEPBYTES) return;
  size_t cut = KEPT.tail.find('\n', KEPT.tail.size() - KEEPBYTES);
  cut = cut == std::string::npos ? KEPT.tail.size() - KEEPBYTES : cut + 1;
  KEPT.dropped += std::count(KEPT.tail.begin(), KEPT.tail.begin() + cut, '\n');
  KEPT.tail.erase(0, cut);
}

static void KeepLines(const char *buf, size_t n) {
  if (!KEPT.headfull) {
    size_t take = std::min(n, KEEPBYTES - KEPT.head.size());
    KEPT.head.append(buf, take);
    buf += take, n -= take;
    if (KEPT.head.size() == KEEPBYTES) {  // whole lines in the head, the rest goes on
      size_t end = KEPT.head.rfind('\n');
      end = end == std::string::npos ? 0 : end + 1;
      KEPT.tail.assign(KEPT.head, end, std::string::npos);
      KEPT.head.resize(end);
      KEPT.headfull = 1;
    }
  }
  KEPT.tail.append(buf, n);
  if (KEPT.tail.size() > 2 * KEEPBYTES) TrimTail();
}

static ssize_t KeepingWrite(void *, const char *buf, size_t n) {
  for (size_t done = 0; done < n;) {
    ssize_t w = write(STDOUT_FILENO, buf + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return done ? (ssize_t)done : -1;
    done += (size_t)w;
  }
  KeepLines(buf, n);
  return (ssize_t)n;
}

void KeepStopMessages() {
  if (isatty(STDOUT_FILENO) || !isatty(STDERR_FILENO)) return;
  cookie_io_functions_t io = {nullptr, KeepingWrite, nullptr, nullptr};
  FILE *out = fopencookie(nullptr, "w", io);
  if (!out) return;
  fflush(stdout);
  setvbuf(out, nullptr, _IOLBF, BUFSIZ);
  stdout = out;
  KEPT.on = 1;
}

void StageStarts() {
  fflush(stdout);
  KEPT.head.clear();
  KEPT.tail.clear();
  KEPT.dropped = KEPT.headfull = 0;
}

static void WriteAll(int fd, const std::string &s) {
  for (size_t done = 0; done < s.size();) {
    ssize_t w = write(fd, s.data() + done, s.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += (size_t)w;
  }
}

void Kill() {
  printf("\nAborting the program due to error(s) listed above.\n\n");
  fflush(stdout);
#ifdef QUORVEL_FUZZ
  if (KILLARMED) throw KillStop{};
#endif
  if (KEPT.on) {
    TrimTail();
    WriteAll(STDERR_FILENO, KEPT.head);
    if (KEPT.dropped)
      WriteAll(STDERR_FILENO, "[" + std::to_string(KEPT.dropped) + " more lines in standard output]\n");
    WriteAll(STDERR_FILENO, KEPT.tail);
  }
  // A stop on bad input is no crash: no core file.
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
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

// ---------------------------------------------------------------------------
// The file in blocks

#define SCANBLOCK (1 << 22)
#define LOOKAHEAD 64  // bytes kept ahead of a token start, so that short tokens need no refill

// The reader's block: kept between reads, so that a fatal stop in the middle of a read
// leaves nothing unreleased behind.
static std::vector<char> BLOCK;

struct Scan {
  std::vector<char> &buf;
  size_t pos, end;
  int eof;
};

static void Refill(Scan &s) {
  if (s.eof) return;
  size_t rest = s.end - s.pos;
  if (s.buf.empty()) s.buf.resize(SCANBLOCK);
  memmove(s.buf.data(), s.buf.data() + s.pos, rest);
  s.pos = 0;
  s.end = rest;
  while (!s.eof && s.end < s.buf.size()) {
    size_t got = fread(s.buf.data() + s.end, 1, s.buf.size() - s.end, INPUT);
    s.end += got;
    if (got == 0) s.eof = 1;
  }
}

static inline int ScanByte(Scan &s) {
  if (s.pos == s.end) {
    Refill(s);
    if (s.pos == s.end) return EOF;
  }
  return (unsigned char)s.buf[s.pos++];
}

// ReadString on the block reader: skip separators, keep at most limit - 1 characters of the
// token, drop the rest of it and the separator that ends it; 0 at the end of the file.
static int ScanToken(Scan &s, char *buf, int limit) {
  int c, n = 0;
  do c = ScanByte(s);
  while (c != EOF && Whitespace(c));
  while (c != EOF && !Whitespace(c)) {
    buf[n++] = (char)c;
    if (n == limit - 1) break;
    c = ScanByte(s);
  }
  if (n == 0) return 0;
  buf[n] = '\0';
  if (n == limit - 1) {
    do c = ScanByte(s);
    while (c != EOF && !Whitespace(c));
  }
  return n + 1;
}

// A checked integer token of at most 9 characters, as ReadString and atoi take it: the
// warning when it holds anything but digits and '-', and the value of its leading number.
// A NUL byte (a binary or UTF-16 file) shows as '?' so that the check sees it.
static int IntToken(char *tok, int n, int ind, int *ok) {
  for (int i = 0; i < n; i++)
    if (tok[i] == '\0') tok[i] = '?';
  if (!CheckIfValidInt(tok, ind)) *ok = 0;
  return atoi(tok);
}

static int ReadIntToken(Scan &s, int ind, int *ok) {
  char tok[10];
  int n = ScanToken(s, tok, 10);
  if (!n) WarnEOF(ind);
  return IntToken(tok, n - 1, ind, ok);
}

// The reader's own record of every locus's values: the index of value at loc, a new value
// taking the next one. The first two values of a locus (a SNP's both) are also kept side by
// side in one flat array, which the common case reads alone.
static int NewAllele(AlleleLists &al, int loc, int value) {
  std::vector<int> &vals = al.vals[loc];
  size_t n = vals.size();
  for (size_t i = 0; i < n; i++)
    if (vals[i] == value) return (int)i;
  if (n < 2) al.two[2 * (size_t)loc + n] = value;
  vals.push_back(value);
  al.count[loc] = (int)n + 1;
  return (int)n;
}

// The value that marks a missing copy while the data are read: the recoded marker when it
// is known already (MISSING negative), else -9 until CountAlleles knows MAXALLELES.
int ReadMissing() { return MISSING < 0 ? MISSING : -9; }

int CellWidth(long long lo, long long hi) {
  if (lo >= INT8_MIN && hi <= INT8_MAX) return 1;
  if (lo >= INT16_MIN && hi <= INT16_MAX) return 2;
  return 4;
}

template <class T>
static long long CellMax() {
  return sizeof(T) == 1 ? INT8_MAX : sizeof(T) == 2 ? INT16_MAX : INT32_MAX;
}

template <class A, class B>
static void CopyCells(const A *from, B *to, long long n) {
  for (long long i = 0; i < n; i++) to[i] = (B)from[i];
}

// Genotypes in a wider type: 1 when the new array could be had (the old one is released).
int WidenCells(void **cells, int from, int to, long long n) {
  if (to <= from) return 1;
  void *wide = SafeCalloc(n, to);
  if (!wide) return 0;
  if (from == 1 && to == 2) CopyCells((int8_t *)*cells, (int16_t *)wide, n);
  else if (from == 1) CopyCells((int8_t *)*cells, (int32_t *)wide, n);
  else CopyCells((int16_t *)*cells, (int32_t *)wide, n);
  free(*cells);
  *cells = wide;
  return 1;
}

// The genotypes of one row from locus loc on, into g. A token of the usual short form is
// taken straight from the block; anything else goes through the general token reader.
// Returns NUMLOCI, or the locus whose new allele index does not fit T (its index in *pending).
template <class T>
static int ReadGenotypes(Scan &s, AlleleLists &al, T *__restrict g, int loc, int ind, int *ok,
                         int *pending) {
  const int miss = MISSING, L = NUMLOCI;
  const T stored = (T)ReadMissing();
  const int *__restrict two = al.two.data(), *__restrict count = al.count.data();
  // The place in the block in locals, written back around every call that moves it.
  const char *buf = s.buf.data();
  size_t pos = s.pos, end = s.end;
  for (; loc < L; loc++) {
    if (end - pos < LOOKAHEAD && !s.eof) {
      s.pos = pos;
      Refill(s);
      buf = s.buf.data(), pos = s.pos, end = s.end;
    }
    if (pos == end || Whitespace(buf[pos])) {  // separators beyond the one that ended a token
      s.pos = pos;
      for (;;) {
        while (s.pos < s.end && Whitespace(s.buf[s.pos])) s.pos++;
        if (s.pos < s.end || s.eof) break;
        Refill(s);
      }
      if (s.end - s.pos < LOOKAHEAD) Refill(s);
      if (s.pos == s.end) WarnEOF(ind);
      buf = s.buf.data(), pos = s.pos, end = s.end;
    }
    const char *p = buf + pos, *e = buf + end;
    int value;
    // One digit, the usual token.
    if ((unsigned)(p[0] - '0') < 10 && p + 1 < e && Whitespace(p[1])) {
      value = p[0] - '0';
      pos += 2;
    } else {
      // At most 9 characters: digits, optionally after one leading '-'.
      int neg = *p == '-', n;
      const char *d = p + neg;
      value = 0;
      while (d < e && d - p < 9 && *d >= '0' && *d <= '9') value = value * 10 + (*d++ - '0');
      n = (int)(d - p);
      if (d < e && Whitespace(*d) && n > neg) {
        pos += n + 1;  // the token and the separator that ends it
        if (neg) value = -value;
      } else {
        char tok[10];
        s.pos = pos;
        int len = ScanToken(s, tok, 10);
        if (!len) WarnEOF(ind);
        value = IntToken(tok, len - 1, ind, ok);
        buf = s.buf.data(), pos = s.pos, end = s.end;
      }
    }
    int idx;
    if (value == miss) idx = stored;
    else if (count[loc] > 0 && two[2 * (size_t)loc] == value) idx = 0;
    else if (count[loc] > 1 && two[2 * (size_t)loc + 1] == value) idx = 1;
    else idx = NewAllele(al, loc, value);
    if (idx > CellMax<T>()) {
      *pending = idx;
      s.pos = pos;
      return loc;
    }
    g[loc] = (T)idx;
  }
  s.pos = pos;
  return L;
}

// One row's genotypes, widening Genotypes whenever a locus outgrows its type.
static void ReadRow(Scan &s, Model &m, int ind, int line, int *ok) {
  long long base = GenPos(ind, line, 0), n = GenPos(NUMINDS, 0, 0);
  for (int loc = 0, pending = 0;;) {
    switch (m.Width) {
      case 1: loc = ReadGenotypes(s, *m.Found, (int8_t *)m.Geno + base, loc, ind, ok, &pending); break;
      case 2: loc = ReadGenotypes(s, *m.Found, (int16_t *)m.Geno + base, loc, ind, ok, &pending); break;
      default: loc = ReadGenotypes(s, *m.Found, (int32_t *)m.Geno + base, loc, ind, ok, &pending);
    }
    if (loc == NUMLOCI) return;
    int wide = CellWidth(std::min(ReadMissing(), -9), std::max(MAXPOPS - 1, pending));
    if (!WidenCells(&m.Geno, m.Width, wide, n)) {
      printf("Error in assigning memory (not enough space?)\n");
      Kill();
    }
    m.Width = wide;
    if (wide == 2) ((int16_t *)m.Geno)[base + loc] = (int16_t)pending;
    else ((int32_t *)m.Geno)[base + loc] = pending;
    loc++;
  }
}

// ---------------------------------------------------------------------------
// The diagnosis

static void ReopenData() {
  if (INPUT) fclose(INPUT);
  OpenData();
}

// Entries per line: an entry starts where a non-separator follows a separator
// or the start of the file.
static std::vector<int> EntriesPerLine() {
  std::vector<char> &buf = BLOCK;
  buf.resize(SCANBLOCK);
  ReopenData();
  long long lines = 1;
  size_t got;
  while ((got = fread(buf.data(), 1, buf.size(), INPUT)) > 0)
    lines += std::count(buf.data(), buf.data() + got, '\n');
  std::vector<int> count;
  try {
    count.assign((size_t)lines, 0);
  } catch (...) {
    return count;
  }
  ReopenData();
  size_t line = 0;
  int prevsep = 1;
  while ((got = fread(buf.data(), 1, buf.size(), INPUT)) > 0 && line < count.size())
    for (size_t i = 0; i < got && line < count.size(); i++) {
      char c = buf[i];
      int sep = Whitespace(c);
      if (!sep && prevsep) count[line]++;
      prevsep = sep;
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

// ---------------------------------------------------------------------------
// Reading

void ReadData(Model &m) {
  int ok = 1;
  char label[LABELLEN], skip[10];
  Scan s{BLOCK, 0, 0, 0};
  if (!m.Found) m.Found = new AlleleLists;
  m.Found->vals.assign(NUMLOCI, std::vector<int>());
  m.Found->two.assign(2 * (size_t)NUMLOCI, 0);
  m.Found->count.assign(NUMLOCI, 0);
  for (int ind = 0; ind < NUMINDS; ind++) {
    IndRecord &rec = m.Ind[ind];
    for (int line = 0; line < 2; line++) {
      int pop = 0, flag = 0, phen = 0;
      if (LABEL && !ScanToken(s, label, LABELLEN)) WarnEOF(ind);
      if (POPDATA) pop = ReadIntToken(s, ind, &ok);
      if (POPFLAG) flag = ReadIntToken(s, ind, &ok);
      if (PHENOTYPE) phen = ReadIntToken(s, ind, &ok);
      // At the end of the file the next required token reports it.
      for (int i = 0; i < EXTRACOLS; i++)
        if (!ScanToken(s, skip, 10)) break;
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
      ReadRow(s, m, ind, line, &ok);
    }
  }
  int c;
  while ((c = ScanByte(s)) != EOF)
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

// The value that the data file held for the copy at pos of locus loc, before the recoding.
static int FileValue(const Model &m, long long pos, int loc) {
  int v = m.Width == 1 ? ((int8_t *)m.Geno)[pos]
          : m.Width == 2 ? ((int16_t *)m.Geno)[pos] : ((int32_t *)m.Geno)[pos];
  return v == ReadMissing() ? MISSING : m.Found->vals[loc][v];
}

static void PrintEchoRow(const Model &m, int ind, int line, int ncols, FILE *out) {
  const IndRecord &rec = m.Ind[ind];
  fprintf(out, "%3d: ", ind + 1);
  if (LABEL) fprintf(out, "%5s ", rec.label);
  if (POPDATA) fprintf(out, "%4d ", rec.pop);
  if (POPFLAG) fprintf(out, "%4d ", rec.popflag);
  if (PHENOTYPE) fprintf(out, "%4d ", rec.phenotype);
  if (ncols >= 2) fprintf(out, " :");
  int shown = NUMLOCI < 9 - ncols ? NUMLOCI : 9 - ncols;
  for (int loc = 0; loc < shown; loc++) fprintf(out, "%3d ", FileValue(m, GenPos(ind, line, loc), loc));
  if (shown < NUMLOCI)
    fprintf(out, " . . . . %3d\n", FileValue(m, GenPos(ind, line, NUMLOCI - 1), NUMLOCI - 1));
  else fprintf(out, "\n");
}

void PrintSomeData(const Model &m, FILE *out) {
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
    PrintEchoRow(m, ind, 0, ncols, out);
    PrintEchoRow(m, ind, 1, ncols, out);
    if (ind == 3 && NUMINDS > 6) {
      fprintf(out, "\n      *******   \n\n");
      ind = NUMINDS - 3;
    }
  }
  fprintf(out, "\n");
}

void ReadInputFile(Model &m) {
  OpenData();
  printf("Reading file \"%s\".\n", DATAFILE);
  ReadData(m);
  fclose(INPUT);
  INPUT = nullptr;
  if (ECHODATA) PrintSomeData(m, stdout);
}

// ---------------------------------------------------------------------------
// Allele recoding

int FindMaxAlleles(const Model &m) {
  int min = 2 * NUMINDS, max = 0;
  long long sum = 0;
  for (int loc = 0; loc < NUMLOCI; loc++) {
    int k = (int)m.Found->vals[loc].size();
    if (k < min) min = k;
    if (k > max) max = k;
    sum += k;
  }
  printf("Number of alleles per locus: min=%2d; ave=%2.1f; max=%2d\n", min,
         (double)sum / NUMLOCI, max);
  return max;
}

int RecodedMissingFor(int alleles) { return (MISSING < 0 || MISSING >= alleles) ? MISSING : -9; }

int RecodedMissing() { return RecodedMissingFor(MAXALLELES); }

template <class T>
static void ReplaceCells(T *g, long long n, int from, int to) {
  for (long long i = 0; i < n; i++)
    if (g[i] == (T)from) g[i] = (T)to;
}

void CountAlleles(Model &m) {
  ORIGMISSING = MISSING;
  int recoded = RecodedMissing(), maxk = 0;
  for (int loc = 0; loc < NUMLOCI; loc++) {
    const std::vector<int> &v = m.Found->vals[loc];
    int k = (int)v.size();
    if (k > maxk) maxk = k;
    for (int a = 0; a < k && a < MAXALLELES; a++) m.Translation[TransPos(loc, a)] = v[a];
    m.LocusAlleles[loc] = k;
  }
  if (maxk > MAXALLELES) {
    printf("maxk = %d, MAXALLELES = %d\n", maxk, MAXALLELES);
    printf("Program error in function CountAlleles\n");
    Kill();
  }
  // Missing copies carry the recoded marker; they were read with -9 only while it was unknown.
  if (recoded != ReadMissing()) {
    long long n = GenPos(NUMINDS, 0, 0);
    WithCells(m, [&](auto *g) { ReplaceCells(g, n, ReadMissing(), recoded); });
  }
  MISSING = recoded;
  delete m.Found;
  m.Found = nullptr;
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
