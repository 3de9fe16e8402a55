// Data input: the genotype data file reader with its checks, diagnosis and
// echo, the allele recoding, and the program-wide fatal stop.
//
// The file is read in large blocks and every genotype is recoded as it is read: each locus
// keeps its distinct values in order of first appearance (the scan order of the recoding,
// individual by individual, row 0 before row 1), so the cells hold allele indices from the
// start, and the file's integers are never held in full. A locus takes 2 bits a copy while it
// has at most two values and a cell of the reader's width from the row that brings its
// third; the recoding then lays the cells out for the sweeps, 2 bits for the loci with at most
// two alleles and one type of cell for the others.
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "quorvel.h"

FILE *INPUT;

#ifdef QUORVEL_FUZZ
// The fuzz build ends one input instead of the process: Kill throws KillStop while the
// harness has armed it, so the stopped run's locals are destroyed on the way out.
int KILLARMED;
#endif

void (*KILLHOOK)();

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
  if (KILLHOOK) KILLHOOK();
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
  if (INPUT) INPUT = Decompressed(INPUT, DATAFILE);  // a gzip file is read as it is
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
  if (n == 2) al.turned.push_back(loc);  // a third value: the locus is wide from this row on
  vals.push_back(value);
  al.count[loc] = (int)n + 1;
  if ((int)n + 1 > al.most) al.most = (int)n + 1;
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

// ---------------------------------------------------------------------------
// The cells as the reader fills them

#define CHUNKBYTES (8LL << 20)  // the wide cells of the rows read go into chunks of this size

// Every row keeps its loci that have at most two values so far in 2 bits at the locus's place
// in a plane of every locus (ceil(NUMLOCI / 4) bytes a row), and the others, in locus order, in
// cells of the width the reader had reached, appended to chunks. A locus turns wide in the row
// that brings its third value and stays so; a row with every locus wide writes nothing into
// the plane, whose pages then take no memory.
struct ReadCells {
  uint8_t *plane = nullptr;
  long long rowbytes = 0;  // a row of the plane
  std::vector<int> turn;   // per locus: the first row in which it is wide, INT_MAX while never
  int nwide = 0;           // loci wide so far
  int width = 1;           // bytes of the wide cells of the rows read from now on
  struct Row {
    uint8_t *wide;
    int nwide, width, chunk;
  };
  std::vector<Row> rows;
  std::vector<uint8_t *> chunks;
  long long used = 0, size = 0;  // of the last chunk
  ~ReadCells() {
    free(plane);
    for (uint8_t *c : chunks) free(c);
  }
};

int NewReadCells(Model &m) {
  ReadCells *rc = new ReadCells;
  m.Read = rc;
  rc->rowbytes = ((long long)NUMLOCI + 3) / 4;
  long long rows = Extent(NUMINDS, PLOIDY);
  rc->plane = (uint8_t *)SafeCalloc(Extent(rows, rc->rowbytes), 1);
  if (!rc->plane) return 0;
  try {
    rc->turn.assign((size_t)NUMLOCI, INT_MAX);
    rc->rows.resize((size_t)rows);
  } catch (...) {
    return 0;
  }
  return 1;
}

void FreeReadCells(Model &m) {
  delete m.Read;
  m.Read = nullptr;
}

static inline int GetWide(const uint8_t *p, int width, long long i) {
  if (width == 1) return ((const int8_t *)p)[i];
  if (width == 2) return ((const int16_t *)p)[i];
  return ((const int32_t *)p)[i];
}

static inline void PutWide(uint8_t *p, int width, long long i, int v) {
  if (width == 1) ((int8_t *)p)[i] = (int8_t)v;
  else if (width == 2) ((int16_t *)p)[i] = (int16_t)v;
  else ((int32_t *)p)[i] = v;
}

// The 2-bit code of a value of a locus with at most two alleles: the allele, or 2 (missing).
static inline int NarrowCode(int v, int miss) { return v == miss ? 2 : v; }

void ReadRowCells(const Model &m, long long r, int32_t *out) {
  const ReadCells &rc = *m.Read;
  const ReadCells::Row &w = rc.rows[r];
  const uint8_t *pl = rc.plane + r * rc.rowbytes;
  const int miss = ReadMissing(), L = NUMLOCI;
  if (w.nwide == L) {
    for (int loc = 0; loc < L; loc++) out[loc] = GetWide(w.wide, w.width, loc);
    return;
  }
  const int32_t code[4] = {0, 1, miss, miss};
  long long wi = 0;
  for (int loc = 0; loc < L; loc++)
    out[loc] = w.nwide && rc.turn[loc] <= r ? GetWide(w.wide, w.width, wi++)
                                            : code[(pl[loc >> 2] >> (2 * (loc & 3))) & 3];
}

void WriteRowCells(Model &m, long long r, const int32_t *in) {
  ReadCells &rc = *m.Read;
  const ReadCells::Row &w = rc.rows[r];
  uint8_t *pl = rc.plane + r * rc.rowbytes;
  const int miss = ReadMissing(), L = NUMLOCI;
  if (w.nwide == L) {
    for (int loc = 0; loc < L; loc++) PutWide(w.wide, w.width, loc, in[loc]);
    return;
  }
  if (w.nwide == 0) {  // every locus narrow: four codes to a byte
    int loc0 = 0;
    for (; loc0 + 4 <= L; loc0 += 4)
      pl[loc0 >> 2] = (uint8_t)(NarrowCode(in[loc0], miss) | NarrowCode(in[loc0 + 1], miss) << 2 |
                                NarrowCode(in[loc0 + 2], miss) << 4 | NarrowCode(in[loc0 + 3], miss) << 6);
    int b = 0;
    for (int loc = loc0; loc < L; loc++) b |= NarrowCode(in[loc], miss) << (2 * (loc - loc0));
    if (loc0 < L) pl[loc0 >> 2] = (uint8_t)b;
    return;
  }
  long long wi = 0;
  for (int loc0 = 0; loc0 < L; loc0 += 4) {
    int b = 0;
    for (int loc = loc0; loc < loc0 + 4 && loc < L; loc++) {
      if (w.nwide && rc.turn[loc] <= r) PutWide(w.wide, w.width, wi++, in[loc]);
      else b |= NarrowCode(in[loc], miss) << (2 * (loc - loc0));
    }
    pl[loc0 >> 2] = (uint8_t)b;
  }
}

[[noreturn]] static void NoRoom() {
  printf("Error in assigning memory (not enough space?)\n");
  Kill();
}

// Row r, just read as allele indices, kept: the loci that turned wide with it first.
static void AppendRow(Model &m, long long r, const int32_t *row) {
  ReadCells &rc = *m.Read;
  AlleleLists &al = *m.Found;
  for (int loc : al.turned) rc.turn[loc] = (int)r, rc.nwide++;  // rows stay below INT_MAX
  al.turned.clear();
  rc.width = CellWidth(std::min(ReadMissing(), -9), al.most - 1);
  ReadCells::Row &w = rc.rows[r];
  w.nwide = rc.nwide, w.width = rc.width, w.wide = nullptr, w.chunk = (int)rc.chunks.size() - 1;
  long long bytes = (long long)rc.nwide * rc.width;
  if (bytes > 0) {
    rc.used = (rc.used + 3) & ~3LL;  // every row's cells aligned to their width
    if (rc.used + bytes > rc.size) {
      long long size = std::max(bytes, CHUNKBYTES);
      uint8_t *c = (uint8_t *)malloc((size_t)size);
      if (!c) NoRoom();
      try {
        rc.chunks.push_back(c);
      } catch (...) {
        free(c);
        NoRoom();
      }
      rc.used = 0, rc.size = size;
    }
    w.chunk = (int)rc.chunks.size() - 1;
    w.wide = rc.chunks.back() + rc.used;
    rc.used += bytes;
  }
  WriteRowCells(m, r, row);
}

// The allele index of value at locus loc (ReadMissing() for a missing copy): one of the
// locus's first two values, or looked up.
static inline int IndexOf(AlleleLists &al, const int *two, const int *count, int miss, int stored,
                          int loc, int value) {
  if (value == miss) return stored;
  if (count[loc] > 0 && two[2 * (size_t)loc] == value) return 0;
  if (count[loc] > 1 && two[2 * (size_t)loc + 1] == value) return 1;
  return NewAllele(al, loc, value);
}

// The genotypes of one row into g, as allele indices (ReadMissing() for a missing copy). A
// token of the usual short form is taken straight from the block; anything else goes through
// the general token reader.
static void ReadGenotypes(Scan &s, AlleleLists &al, int32_t *__restrict g, int ind, int *ok) {
  const int miss = MISSING, L = NUMLOCI;
  const int32_t stored = ReadMissing();
  const int *two = al.two.data(), *count = al.count.data();
  // The place in the block in locals, written back around every call that moves it.
  const char *buf = s.buf.data();
  size_t pos = s.pos, end = s.end;
  for (int loc = 0; loc < L; loc++) {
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
    // Four one-digit tokens, each ended by one space, the most usual run: all eight bytes
    // checked at once (digits at the even ones, spaces at the odd ones, in 16-bit lanes that
    // carry into nothing).
    if (loc + 4 <= L && e - p >= 8) {
      uint64_t w;
      memcpy(&w, p, sizeof w);
      const uint64_t lanes = 0x0001000100010001ull, d = w & (0xffull * lanes);
      const uint64_t low = ((d | 0x100 * lanes) - 0x30 * lanes) & (0x100 * lanes);
      const uint64_t high = (d + 0x46 * lanes) & (0x180 * lanes);
      if ((w & (0xff00ull * lanes)) == 0x2000 * lanes && low == 0x100 * lanes && high == 0) {
        for (int i = 0; i < 4; i++)
          g[loc + i] = IndexOf(al, two, count, miss, stored, loc + i, (int)((w >> (16 * i)) & 0xff) - '0');
        pos += 8;
        loc += 3;
        continue;
      }
    }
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
    g[loc] = IndexOf(al, two, count, miss, stored, loc, value);
  }
  s.pos = pos;
}

// One row's genotypes, read and kept in the reader's cells.
static void ReadRow(Scan &s, Model &m, int ind, int line, int *ok) {
  int32_t *row = RowBuf<int32_t>(0);
  ReadGenotypes(s, *m.Found, row, ind, ok);
  AppendRow(m, (long long)PLOIDY * ind + line, row);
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
         (long long)PLOIDY * NUMINDS, per);
  printf("in each row.\n\n");
  if (LOCUSNAMES) printf("(LOCUSNAMES 1: a first line of %d locus names before them.)\n\n", NUMLOCI);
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

#define LOCUSNAMEMAX 1024  // the longest locus name, in characters

// LOCUSNAMES 1: the NUMLOCI names that begin the data file, each once.
static void ReadLocusNames(Scan &s, Model &m) {
  if (!m.Names) m.Names = new std::vector<std::string>;
  std::vector<std::string> &names = *m.Names;
  names.assign((size_t)NUMLOCI, std::string());
  std::unordered_set<std::string> seen;
  std::vector<char> buf(LOCUSNAMEMAX + 2);
  for (int loc = 0; loc < NUMLOCI; loc++) {
    int n = ScanToken(s, buf.data(), LOCUSNAMEMAX + 2);
    if (!n) {
      printf("The data file ends within its first line, the names of the loci (LOCUSNAMES 1): "
             "%d names of %d\n", loc, NUMLOCI);
      Kill();
    }
    if (n - 1 > LOCUSNAMEMAX) {
      printf("Locus name %d of the data file is longer than %d characters\n", loc + 1, LOCUSNAMEMAX);
      Kill();
    }
    names[loc].assign(buf.data(), (size_t)n - 1);
    if (!seen.insert(names[loc]).second) {
      printf("The data file gives the locus name %s to loci %d and %d\n", names[loc].c_str(), (int)(std::find(names.begin(), names.end(), names[loc]) - names.begin()) + 1,
             loc + 1);
      Kill();
    }
  }
}

void ReadData(Model &m) {
  int ok = 1;
  char label[LABELLEN], skip[10];
  Scan s{BLOCK, 0, 0, 0};
  if (!m.Found) m.Found = new AlleleLists;
  m.Found->vals.assign(NUMLOCI, std::vector<int>());
  m.Found->two.assign(2 * (size_t)NUMLOCI, 0);
  m.Found->count.assign(NUMLOCI, 0);
  m.Found->turned.clear();
  m.Found->most = 0;
  if (LOCUSNAMES) ReadLocusNames(s, m);
  for (int ind = 0; ind < NUMINDS; ind++) {
    IndRecord &rec = m.Ind[ind];
    for (int line = 0; line < PLOIDY; line++) {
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

// The value that the data file held for a copy of locus loc, from its allele index v.
static int FileValue(const Model &m, int v, int loc) {
  return v == ReadMissing() ? MISSING : m.Found->vals[loc][v];
}

static void PrintEchoRow(const Model &m, int ind, int line, int ncols, FILE *out) {
  int32_t *row = RowBuf<int32_t>(0);
  ReadRowCells(m, (long long)PLOIDY * ind + line, row);
  const IndRecord &rec = m.Ind[ind];
  fprintf(out, "%3d: ", ind + 1);
  if (LABEL) fprintf(out, "%5s ", rec.label);
  if (POPDATA) fprintf(out, "%4d ", rec.pop);
  if (POPFLAG) fprintf(out, "%4d ", rec.popflag);
  if (PHENOTYPE) fprintf(out, "%4d ", rec.phenotype);
  if (ncols >= 2) fprintf(out, " :");
  int shown = NUMLOCI < 9 - ncols ? NUMLOCI : 9 - ncols;
  for (int loc = 0; loc < shown; loc++) fprintf(out, "%3d ", FileValue(m, row[loc], loc));
  if (shown < NUMLOCI)
    fprintf(out, " . . . . %3d\n", FileValue(m, row[NUMLOCI - 1], NUMLOCI - 1));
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
    for (int line = 0; line < PLOIDY; line++) PrintEchoRow(m, ind, line, ncols, out);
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
  std::vector<char>().swap(BLOCK);  // the reader's block is done with
  if (ECHODATA) PrintSomeData(m, stdout);
}

// ---------------------------------------------------------------------------
// Allele recoding

int FindMaxAlleles(const Model &m) {
  int min = INT_MAX, max = 0;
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

// The narrow cells' codes as values of each cell type: one byte of four codes to four values.
static int8_t QUAD8[256][4];
static int16_t QUAD16[256][4];
static int32_t QUAD32[256][4];

template <class T>
static const T (*Quads())[4] {
  if constexpr (sizeof(T) == 1) return QUAD8;
  else if constexpr (sizeof(T) == 2) return QUAD16;
  else return QUAD32;
}

static void SetNarrowCodes(int miss) {
  const int code[4] = {0, 1, miss, miss};
  for (int b = 0; b < 256; b++)
    for (int j = 0; j < 4; j++) {
      int v = code[(b >> (2 * j)) & 3];
      QUAD8[b][j] = (int8_t)v, QUAD16[b][j] = (int16_t)v, QUAD32[b][j] = v;
    }
}

// len narrow cells from narrow index ni of the row's bytes nb into out: four at a time, by
// table, with no branch per copy.
template <class T>
static void DecodeNarrow(const uint8_t *nb, long long ni, int len, T *out) {
  const T(*q)[4] = Quads<T>();
  for (; len > 0 && (ni & 3); len--, ni++) *out++ = q[nb[ni >> 2]][ni & 3];
  const uint8_t *b = nb + (ni >> 2);
  for (; len >= 4; len -= 4, out += 4) memcpy(out, q[*b++], 4 * sizeof(T));
  for (int j = 0; j < len; j++) out[j] = q[*b][j];
}

template <class T>
void DecodeRow(const Cells<T> &c, long long r, T *out, int loc0, int loc1) {
  const uint8_t *nb = c.narrow + r * c.nstride;
  const T *wb = c.wide + r * c.wstride;
  long long ni = 0, wi = 0;  // the places of the run's first locus in the rows of each kind
  for (int i = 0, loc = 0; i < c.nruns && loc < loc1; loc += c.runs[i], i++) {
    int len = c.runs[i], a = std::max(loc, loc0), b = std::min(loc + len, loc1);
    if (a < b) {
      if (i % 2 == 0) DecodeNarrow(nb, ni + (a - loc), b - a, out + (a - loc0));
      else memcpy(out + (a - loc0), wb + wi + (a - loc), (size_t)(b - a) * sizeof(T));
    }
    (i % 2 == 0 ? ni : wi) += len;
  }
}

template void DecodeRow(const Cells<int8_t> &, long long, int8_t *, int, int);
template void DecodeRow(const Cells<int16_t> &, long long, int16_t *, int, int);
template void DecodeRow(const Cells<int32_t> &, long long, int32_t *, int, int);

int CellAt(const Model &m, long long r, int loc) {
  int c = m.CellOf[loc];
  if (c >= 0) return GetWide((const uint8_t *)m.Geno, m.Width, r * m.WideLoci + c);
  long long ni = -1 - c;
  int code = (m.Narrow[r * m.NarrowBytes + (ni >> 2)] >> (2 * (ni & 3))) & 3;
  return code < 2 ? code : MISSING;
}

// The layout of the cells for the sweeps: a locus with at most two values narrow, the others
// wide; the runs of each kind and every locus's place in a row of its kind.
int LayOutCells(Model &m) {
  const std::vector<int> &count = m.Found->count;
  m.NarrowLoci = 0;
  int runs = 0, prev = -1;
  for (int loc = 0; loc < NUMLOCI; loc++) {
    int narrow = count[loc] <= 2;
    m.NarrowLoci += narrow;
    if (narrow != prev) runs++, prev = narrow;
  }
  m.WideLoci = NUMLOCI - m.NarrowLoci;
  m.NarrowBytes = ((long long)m.NarrowLoci + 3) / 4;
  m.Runs = (int *)SafeCalloc(runs + 1, sizeof(int));
  m.CellOf = (int *)SafeCalloc(NUMLOCI, sizeof(int));
  if (!m.Runs || !m.CellOf) return 0;
  int nr = 0, ni = 0, wi = 0;
  prev = 1;  // the runs start with a narrow one, maybe empty
  for (int loc = 0; loc < NUMLOCI; loc++) {
    int narrow = count[loc] <= 2;
    if (narrow != prev) nr++, prev = narrow;
    m.Runs[nr]++;
    m.CellOf[loc] = narrow ? -1 - ni++ : wi++;
  }
  m.NRuns = NUMLOCI > 0 ? nr + 1 : 0;
  return 1;
}

// The reader's cells into the layout of the sweeps: the wide loci's into Geno (the reader's
// missing marker becoming miss), the narrow loci's packed within the plane itself, row after
// row, while the reader's chunks are released as soon as their rows are done.
template <class T>
static void PackCells(Model &m, int miss) {
  ReadCells &rc = *m.Read;
  SetNarrowCodes(miss);
  if (m.WideLoci == 0 && rc.chunks.empty()) {  // every locus narrow throughout: as it stands
    m.Narrow = rc.plane;
    rc.plane = nullptr;
    return;
  }
  const int rmiss = ReadMissing(), L = NUMLOCI;
  int32_t *row = RowBuf<int32_t>(0);
  T *wide = (T *)m.Geno;
  long long rows = Extent(NUMINDS, PLOIDY);
  size_t freed = 0;
  for (long long r = 0; r < rows; r++) {
    ReadRowCells(m, r, row);
    T *w = wide + r * m.WideLoci;
    uint8_t *nb = rc.plane + r * m.NarrowBytes;  // never past row r's own bytes of the plane
    int b = 0, ni = 0;
    for (int loc = 0; loc < L; loc++) {
      int c = m.CellOf[loc], v = row[loc];
      if (c >= 0) {
        w[c] = (T)(v == rmiss ? miss : v);
        continue;
      }
      b |= NarrowCode(v, rmiss) << (2 * (ni & 3));
      if ((++ni & 3) == 0) nb[(ni >> 2) - 1] = (uint8_t)b, b = 0;
    }
    if (ni & 3) nb[ni >> 2] = (uint8_t)b;
    // The chunks before the next row's are done with.
    size_t next = r + 1 < rows && rc.rows[r + 1].chunk >= 0 ? (size_t)rc.rows[r + 1].chunk : freed;
    if (r + 1 == rows) next = rc.chunks.size();
    for (; freed < next; freed++) free(rc.chunks[freed]), rc.chunks[freed] = nullptr;
  }
  if (m.NarrowLoci == 0) return;
  uint8_t *kept = (uint8_t *)realloc(rc.plane, (size_t)Extent(rows, m.NarrowBytes) + 1);
  m.Narrow = kept ? kept : rc.plane;
  rc.plane = nullptr;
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
  // Missing copies carry the recoded marker from here on.
  switch (m.Width) {
    case 1: PackCells<int8_t>(m, recoded); break;
    case 2: PackCells<int16_t>(m, recoded); break;
    default: PackCells<int32_t>(m, recoded); break;
  }
  FreeReadCells(m);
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
