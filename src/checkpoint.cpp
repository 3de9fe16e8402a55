// Checkpoints (CHECKPOINT) and the resume of a run from one (--resume).
//
// A checkpoint is taken at a sweep boundary, once the likelihoods still being formed in the
// background are settled and the trace is flushed. It holds what the rest of the run depends
// on and nothing that the set-up rebuilds from the files: the random source, the number of
// sweeps completed, the copies by origin that the next sweep starts from, Q, P, alpha, the
// state of the frequency model, every running sum, the length of the trace, the seed the
// results list, and with heated chains every heated copy's source and state. A fingerprint of the settings (the key table of --print-params without THREADS,
// CHECKPOINT and NUMREPS) and of the data file comes first, so that a checkpoint is used only by
// the run it belongs to; a hash of every byte comes last. Numbers are little-endian.
//
// The file is written under OUTFILE.ckpt.tmp and renamed over OUTFILE.ckpt, so a checkpoint
// under its name is always whole. A resumed run reads the files and builds its start exactly
// as a new run does, then takes the chain's state from the checkpoint; every output is then
// the bytes of the run that was never stopped, on any number of threads.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "quorvel.h"

int RESUME, RESUMING;

#define CKPT_FORMAT 1u
static const char MAGIC[12] = {'q', 'u', 'o', 'r', 'v', 'e', 'l', ' ', 'c', 'k', 'p', '\n'};

// ---------------------------------------------------------------------------
// The hash of the data file and of a checkpoint's bytes: 64-bit words folded by multiplies
// and rotations, the tail and the length mixed in at the end.

#define H1 0x9E3779B185EBCA87ull
#define H2 0xC2B2AE3D27D4EB4Full
#define H3 0x165667B19E3779F9ull

struct Hasher {
  uint64_t h = H3;
  uint64_t tail = 0;
  int ntail = 0;
  uint64_t length = 0;
};

static inline uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
static inline void HashWord(Hasher &hs, uint64_t w) { hs.h = Rotl(hs.h ^ (w * H2), 31) * H1; }

static void HashBytes(Hasher &hs, const void *data, size_t n) {
  const unsigned char *p = (const unsigned char *)data;
  hs.length += n;
  while (n && hs.ntail) {  // finish the word begun by the last call
    hs.tail |= (uint64_t)*p++ << (8 * hs.ntail);
    n--;
    if (++hs.ntail == 8) HashWord(hs, hs.tail), hs.tail = 0, hs.ntail = 0;
  }
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t w = 0;
    for (int i = 0; i < 8; i++) w |= (uint64_t)p[i] << (8 * i);
    HashWord(hs, w);
  }
  for (; n; n--) hs.tail |= (uint64_t)*p++ << (8 * hs.ntail++);
}

static uint64_t HashEnd(Hasher hs) {
  HashWord(hs, hs.tail ^ ((uint64_t)hs.ntail << 56));
  uint64_t h = hs.h ^ hs.length;
  h ^= h >> 33;
  h *= H2;
  h ^= h >> 29;
  h *= H3;
  return h ^ (h >> 32);
}

// ---------------------------------------------------------------------------
// What a checkpoint must match: the settings and the data file.

static std::string SETTINGS;     // the key table without the keys a resume may change
static uint64_t DATASIZE, DATAHASH;

// The lines of a key table, without their newlines.
static std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> v;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    v.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return v;
}

// The keys a resume may change: the stones run after the sweeps, from the state they end in.
static int Unfingerprinted(const std::string &line) {
  for (const char *key : {"THREADS\t", "CHECKPOINT\t", "NUMREPS\t", "STEPSTONE\t", "STEPSWEEPS\t"})
    if (line.compare(0, strlen(key), key) == 0) return 1;
  return 0;
}

static int HashFile(const char *path, uint64_t &size, uint64_t &hash);

// The line of PROJECT with the panel's size and hash beside its name, so that a resume with
// other frequencies under the same name is refused; any other line as it is.
static std::string PanelFingerprint(const std::string &line) {
  uint64_t size, hash;
  if (!PROJECT[0] || line.compare(0, 8, "PROJECT\t") != 0 || !HashFile(PROJECT, size, hash)) return line;
  char buf[80];
  snprintf(buf, sizeof buf, " (a file of %llu bytes, hash %016llx)", (unsigned long long)size, (unsigned long long)hash);
  size_t tab = line.find('\t', 8);
  return line.substr(0, tab) + buf + line.substr(tab);
}

void NoteSettings() {
  char *text = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&text, &len);
  if (!f) {
    printf("Error in assigning memory (not enough space?)\n");
    Kill();
  }
  PrintParamTable(f);
  fclose(f);
  SETTINGS.clear();
  for (const std::string &line : Lines(std::string(text, len)))
    if (!Unfingerprinted(line)) SETTINGS += PanelFingerprint(line) + "\n";
  free(text);
}

// The size and hash of a file as it is now; 0 when it cannot be read.
static int HashFile(const char *path, uint64_t &size, uint64_t &hash) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return 0;
  Hasher hs;
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0) HashBytes(hs, buf.data(), (size_t)n);
  close(fd);
  if (n < 0) return 0;
  size = hs.length;
  hash = HashEnd(hs);
  return 1;
}

void NoteDataFile() {
  if (!HashFile(DATAFILE, DATASIZE, DATAHASH)) DATASIZE = DATAHASH = 0;
}

// ---------------------------------------------------------------------------
// Writing and reading the numbers, little-endian, through the hash.

struct CkptIO {
  FILE *f;
  Hasher hs;
  int failed;
};

static void PutBytes(CkptIO &io, const void *p, size_t n) {
  HashBytes(io.hs, p, n);
  if (fwrite(p, 1, n, io.f) != n) io.failed = 1;
}

static void GetBytes(CkptIO &io, void *p, size_t n) {
  if (io.failed || fread(p, 1, n, io.f) != n) {
    io.failed = 1;
    memset(p, 0, n);
    return;
  }
  HashBytes(io.hs, p, n);
}

template <class T>
static void SwapOrder(T *v, long long n) {
  for (long long i = 0; i < n; i++) {
    unsigned char *b = (unsigned char *)(v + i);
    for (size_t j = 0; j < sizeof(T) / 2; j++) std::swap(b[j], b[sizeof(T) - 1 - j]);
  }
}

#define CHUNK 8192  // elements gathered before a write

template <class T>
static void PutArray(CkptIO &io, const T *v, long long n) {
  if constexpr (std::endian::native == std::endian::little) {
    PutBytes(io, v, sizeof(T) * (size_t)n);
  } else {
    T buf[CHUNK];
    for (long long i = 0; i < n; i += CHUNK) {
      long long c = n - i < CHUNK ? n - i : CHUNK;
      memcpy(buf, v + i, sizeof(T) * (size_t)c);
      SwapOrder(buf, c);
      PutBytes(io, buf, sizeof(T) * (size_t)c);
    }
  }
}

template <class T>
static void GetArray(CkptIO &io, T *v, long long n) {
  GetBytes(io, v, sizeof(T) * (size_t)n);
  if constexpr (std::endian::native != std::endian::little) SwapOrder(v, n);
}

template <class T>
static void Put(CkptIO &io, T v) {
  PutArray(io, &v, 1);
}

template <class T>
static T Get(CkptIO &io) {
  T v{};
  GetArray(io, &v, 1);
  return v;
}

// An array laid out by locus, cluster and allele index (as P), of which only the alleles
// a locus has are kept: clusters is 1 for an array by locus and allele (as FreqPrior).
template <class T>
static void PutByAllele(CkptIO &io, const T *v, const int *LocusAlleles, int clusters) {
  std::vector<T> buf;
  buf.reserve(CHUNK + MAXALLELES);
  for (int loc = 0; loc < NUMLOCI; loc++)
    for (int k = 0; k < clusters; k++) {
      const T *row = v + ((long long)loc * clusters + k) * MAXALLELES;
      buf.insert(buf.end(), row, row + LocusAlleles[loc]);
      if (buf.size() >= CHUNK) PutArray(io, buf.data(), (long long)buf.size()), buf.clear();
    }
  PutArray(io, buf.data(), (long long)buf.size());
}

template <class T>
static void GetByAllele(CkptIO &io, T *v, const int *LocusAlleles, int clusters) {
  for (int loc = 0; loc < NUMLOCI; loc++)
    for (int k = 0; k < clusters; k++)
      GetArray(io, v + ((long long)loc * clusters + k) * MAXALLELES, LocusAlleles[loc]);
}

// ---------------------------------------------------------------------------
// The state: one routine for both ways, so that writing and reading cannot drift apart.

struct Header {
  int32_t sweeps, seed, maxalleles;
  int64_t alleles;  // the alleles of every locus
  int64_t tracebytes;
  int32_t em;  // the EM iterations the chain started from, for the results file
};

template <bool OUT, class T>
static void Numbers(CkptIO &io, T *v, long long n) {
  if constexpr (OUT) PutArray(io, v, n);
  else GetArray(io, v, n);
}

template <bool OUT, class T>
static void ByAllele(CkptIO &io, T *v, const int *LocusAlleles, int clusters) {
  if constexpr (OUT) PutByAllele(io, v, LocusAlleles, clusters);
  else GetByAllele(io, v, LocusAlleles, clusters);
}

template <bool OUT>
static void Source(CkptIO &io, RanState &ran) {
  Numbers<OUT>(io, ran.r, 31);
  int32_t fb[2] = {ran.f, ran.b};
  Numbers<OUT>(io, fb, 2);
  ran.f = fb[0], ran.b = fb[1];
}

// Every heated copy: the swaps of every pair, then each slot's source, state and step sizes.
template <bool OUT>
static void HeatedState(CkptIO &io, Model &m, Heat &h) {
  const long long N = NUMINDS, K = MAXPOPS;
  Numbers<OUT>(io, h.tried.data(), h.n - 1);
  Numbers<OUT>(io, h.taken.data(), h.n - 1);
  double step[4] = {h.step, h.wtried, h.wtaken, h.batches};
  Numbers<OUT>(io, step, 4);
  h.step = step[0], h.wtried = step[1], h.wtaken = step[2], h.batches = step[3];
  for (int j = 1; j < h.n; j++) {
    HeatSlot &sl = h.slot[j];
    HeatState &st = sl.st;
    Source<OUT>(io, sl.ran);
    Numbers<OUT>(io, &st.alpha, 1);
    ByAllele<OUT>(io, st.nloc, m.LocusAlleles, MAXPOPS);
    Numbers<OUT>(io, st.nind, N * K);
    Numbers<OUT>(io, st.Q, N * K);
    ByAllele<OUT>(io, st.P, m.LocusAlleles, MAXPOPS);
    if (FREQSCORR) Numbers<OUT>(io, st.CorrFactor, NUMLOCI);
    if (DRIFT) {
      ByAllele<OUT>(io, st.Ancest, m.LocusAlleles, 1);
      Numbers<OUT>(io, st.Drift, K);
    }
    if (MIXING) Numbers<OUT>(io, sl.mix.data(), MixingNumbers());
    st.counted = 1;
  }
}

template <bool OUT>
static void State(CkptIO &io, Model &m, Chain &c, Sampler &s) {
  const long long N = NUMINDS, K = MAXPOPS, L = NUMLOCI;
  Source<OUT>(io, s.ran);
  double chain[5] = {c.CurrentAlpha, c.AlphaSum, c.CurrentLogLike, c.LogLikeSum, c.LogLikeSqSum};
  Numbers<OUT>(io, chain, 5);
  c.CurrentAlpha = chain[0], c.AlphaSum = chain[1], c.CurrentLogLike = chain[2];
  c.LogLikeSum = chain[3], c.LogLikeSqSum = chain[4];
  ByAllele<OUT>(io, s.nloc, m.LocusAlleles, MAXPOPS);
  Numbers<OUT>(io, s.nind, N * K);
  Numbers<OUT>(io, m.Q, N * K);
  ByAllele<OUT>(io, m.P, m.LocusAlleles, MAXPOPS);
  Numbers<OUT>(io, m.SumQ, N * K);
  ByAllele<OUT>(io, m.SumP, m.LocusAlleles, MAXPOPS);
  if (FREQSCORR) {
    Numbers<OUT>(io, m.CorrFactor, L);
    Numbers<OUT>(io, m.SumCorr, L);
  }
  if (ANCESTDIST) Numbers<OUT>(io, m.AncestDist, N * K * NUMBOXES);
  if (USEPOPINFO) Numbers<OUT>(io, m.GeogProbSum, N * K * (GENSBACK + 1LL));
  if (DRIFT) {
    ByAllele<OUT>(io, m.Ancest, m.LocusAlleles, 1);
    ByAllele<OUT>(io, m.SumAncest, m.LocusAlleles, 1);
    Numbers<OUT>(io, m.Drift, K);
    Numbers<OUT>(io, m.SumDrift, K);
  }
  if (MIXING) Numbers<OUT>(io, s.mix.data(), MixingNumbers());
  if (STARTEM > 0 && EMSTARTS > 1) {  // the climbs, for the results file
    EMLIKES.resize(EMSTARTS);
    int32_t taken = EMTAKEN;
    Numbers<OUT>(io, &taken, 1);
    Numbers<OUT>(io, EMLIKES.data(), EMSTARTS);
    EMTAKEN = taken;
  }
  if (s.heat) HeatedState<OUT>(io, m, *s.heat);
}

static long long AllAlleles(const int *LocusAlleles) {
  long long n = 0;
  for (int loc = 0; loc < NUMLOCI; loc++) n += LocusAlleles[loc];
  return n;
}

// The lock of the checkpoint this process resumed from or wrote last: while it is held, a
// second process that resumes from the same checkpoint is refused at once. It is a lock on
// the file under its name; a new checkpoint is locked before it is renamed over the old one.
static int LOCKFD = -1;

static void CheckpointNames(char *name, char *tmp, size_t size) {
  snprintf(name, size, "%s.ckpt", OUTFILE);
  snprintf(tmp, size, "%s.ckpt.tmp", OUTFILE);
}

// Writes the checkpoint after sweep n; 1 when it is in place.
int WriteCheckpoint(Model &m, Chain &c, Sampler &s, int n) {
  char name[NAMELEN + 16], tmp[NAMELEN + 16];
  CheckpointNames(name, tmp, sizeof name);
  SettleLikes(s, c, 0);  // nothing pending: every collected likelihood is in the sums
  long long tracebytes = s.trace ? FlushTrace(s.trace) : 0;
  unlink(tmp);
  int fd = tracebytes < 0 ? -1 : open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  CkptIO io{fd < 0 ? nullptr : fdopen(fd, "w"), Hasher{}, 0};
  if (!io.f) {
    if (fd >= 0) close(fd);
    printf("WARNING: Unable to write checkpoint file %s.\n", name);
    return 0;
  }
  // Locked before it takes the checkpoint's name, so that the name is never free of the lock.
  int lock = dup(fd);
  if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) != 0) close(lock), lock = -1;
  std::vector<char> buf(1 << 20);
  setvbuf(io.f, buf.data(), _IOFBF, buf.size());
  PutBytes(io, MAGIC, sizeof MAGIC);
  Put<uint32_t>(io, CKPT_FORMAT);
  Put<uint64_t>(io, DATASIZE);
  Put<uint64_t>(io, DATAHASH);
  Put<uint64_t>(io, SETTINGS.size());
  PutBytes(io, SETTINGS.data(), SETTINGS.size());
  Header h{n, SEED, MAXALLELES, AllAlleles(m.LocusAlleles), s.trace ? tracebytes : -1, EMITERATIONS};
  Put(io, h.sweeps), Put(io, h.seed), Put(io, h.maxalleles), Put(io, h.alleles), Put(io, h.tracebytes);
  Put(io, h.em);
  State<true>(io, m, c, s);
  Put<uint64_t>(io, HashEnd(io.hs));
  int failed = io.failed || fflush(io.f) != 0 || ferror(io.f) || fsync(fd) != 0;
  failed |= fclose(io.f) != 0;
  if (!failed) failed = rename(tmp, name) != 0;
  if (failed) {
    unlink(tmp);
    printf("WARNING: Unable to write checkpoint file %s.\n", name);
    if (lock >= 0) close(lock);
  } else if (lock >= 0) {
    if (LOCKFD >= 0) close(LOCKFD);
    LOCKFD = lock;
  }
  return !failed;
}

// ---------------------------------------------------------------------------
// Resume

static std::string TraceGone() {
  return std::string("the trace ") + OUTFILE + "_trace.tsv.tmp (or " + OUTFILE +
         "_trace.tsv) is missing or shorter than when the checkpoint was made";
}

[[noreturn]] static void Refuse(const char *name, const std::string &why) {
  printf("Cannot resume from %s: %s\n", name, why.c_str());
  fflush(stdout);
  exit(2);
}

// The first key whose value differs between the checkpoint's table and this run's.
static std::string FirstDifference(const std::string &was, const std::string &now) {
  auto field = [](const std::string &line, int i) {
    size_t a = 0;
    for (int j = 0; j < i; j++) a = line.find('\t', a) + 1;
    return line.substr(a, line.find('\t', a) - a);
  };
  std::vector<std::string> a = Lines(was), b = Lines(now);
  for (size_t i = 0; i < a.size() || i < b.size(); i++) {
    if (i < a.size() && i < b.size() && a[i] == b[i]) continue;
    if (i >= a.size()) return "it has no key " + field(b[i], 0) + ", which this run sets";
    if (i >= b.size() || field(a[i], 0) != field(b[i], 0))
      return "it was made with the key " + field(a[i], 0) + ", which this run does not know";
    std::string key = field(a[i], 0);
    return "it was made with " + key + " " + field(a[i], 1) + ", and this run has " + key + " " +
           field(b[i], 1);
  }
  return "";
}

// The stored hash against the bytes before it: a file cut short or changed is refused.
static int Intact(const char *name) {
  FILE *f = fopen(name, "r");
  if (!f) return 0;
  Hasher hs;
  std::vector<unsigned char> buf(1 << 20);
  unsigned char last[8];
  size_t held = 0, n;
  // The last 8 bytes read are held back: at the end of the file they are the stored hash.
  while ((n = fread(buf.data() + held, 1, buf.size() - held, f)) > 0) {
    size_t have = held + n;
    if (have > 8) {
      HashBytes(hs, buf.data(), have - 8);
      memmove(buf.data(), buf.data() + have - 8, 8);
      held = 8;
    } else {
      held = have;
    }
  }
  int bad = ferror(f);
  fclose(f);
  if (bad || held < 8) return 0;
  memcpy(last, buf.data(), 8);
  uint64_t stored = 0;
  for (int i = 0; i < 8; i++) stored |= (uint64_t)last[i] << (8 * i);
  return stored == HashEnd(hs);
}

// Reads a checkpoint up to its state: the fingerprint, then the header. The file is known
// to be whole.
static void ReadHead(CkptIO &io, std::string &settings, uint64_t &datasize, uint64_t &datahash,
                     Header &h) {
  char magic[sizeof MAGIC];
  GetBytes(io, magic, sizeof magic);
  Get<uint32_t>(io);
  datasize = Get<uint64_t>(io), datahash = Get<uint64_t>(io);
  uint64_t len = Get<uint64_t>(io);
  settings.assign(len < (1u << 24) ? len : 0, '\0');
  GetBytes(io, settings.data(), settings.size());
  h.sweeps = Get<int32_t>(io), h.seed = Get<int32_t>(io), h.maxalleles = Get<int32_t>(io);
  h.alleles = Get<int64_t>(io), h.tracebytes = Get<int64_t>(io);
  h.em = Get<int32_t>(io);
}

static int SameFile(int fd, const char *name) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat(name, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the lock of the checkpoint under name: 1 when held (or when the file system has no
// locks), 0 when another process holds it, -1 with errno when the file cannot be opened. A
// lock taken on a file that was replaced in the meantime is dropped and taken on the new one.
static int LockCheckpoint(const char *name) {
  if (LOCKFD >= 0 && SameFile(LOCKFD, name)) return 1;
  for (;;) {
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int busy = errno == EWOULDBLOCK;
      close(fd);
      if (busy) return 0;
      return 1;
    }
    if (SameFile(fd, name)) {
      if (LOCKFD >= 0) close(LOCKFD);
      LOCKFD = fd;
      return 1;
    }
    close(fd);
  }
}

static Header HEAD;  // the header of the checkpoint that CheckResume accepted

int CheckResume(Sampler &) {
  char name[NAMELEN + 16], tmp[NAMELEN + 16];
  CheckpointNames(name, tmp, sizeof name);
  int locked = LockCheckpoint(name);
  if (locked < 0 && errno == ENOENT) return 0;
  if (locked < 0) Refuse(name, strerror(errno));
  if (locked == 0) Refuse(name, "another quorvel process is running from it");
  FILE *f = fopen(name, "r");
  if (!f) Refuse(name, strerror(errno));
  CkptIO io{f, Hasher{}, 0};
  char magic[sizeof MAGIC];
  GetBytes(io, magic, sizeof magic);
  uint32_t format = Get<uint32_t>(io);
  fclose(f);
  if (io.failed || memcmp(magic, MAGIC, sizeof MAGIC) != 0) Refuse(name, "it is not a quorvel checkpoint");
  if (format != CKPT_FORMAT)
    Refuse(name, "it is a checkpoint of format " + std::to_string(format) +
                     ", and this quorvel reads format " + std::to_string(CKPT_FORMAT));
  if (!Intact(name)) Refuse(name, "the file is incomplete or damaged");
  io = CkptIO{fopen(name, "r"), Hasher{}, 0};
  if (!io.f) Refuse(name, strerror(errno));
  std::string settings;
  uint64_t datasize, datahash;
  Header h;
  ReadHead(io, settings, datasize, datahash, h);
  fclose(io.f);
  std::string differs = FirstDifference(settings, SETTINGS);
  if (!differs.empty()) Refuse(name, differs);
  if (datasize != DATASIZE || datahash != DATAHASH)
    Refuse(name, std::string("the data file ") + DATAFILE + " is not the one it was made with");
  if (io.failed || h.sweeps < 1) Refuse(name, "the file is incomplete or damaged");
  if (h.sweeps > (long long)BURNIN + NUMREPS)
    Refuse(name, "it has completed " + std::to_string(h.sweeps) + " sweeps, more than BURNIN + NUMREPS = " +
                     std::to_string((long long)BURNIN + NUMREPS) + " of this run");
  if (TRACE && !TraceResumable(h.tracebytes)) Refuse(name, TraceGone());
  HEAD = h;
  return 1;
}

int ResumeAfterData(Sampler &s, int found) {
  char name[NAMELEN + 16], tmp[NAMELEN + 16];
  CheckpointNames(name, tmp, sizeof name);
  if (!found) {
    printf("No checkpoint %s: starting from the beginning\n", name);
    return 0;
  }
  // The data file was the checkpoint's a moment ago: only a change since then can fail here.
  if (HEAD.maxalleles != MAXALLELES) Refuse(name, "the file is incomplete or damaged");
  if (TRACE && !(s.trace = ResumeTrace(HEAD.tracebytes))) Refuse(name, TraceGone());
  RESUMING = 1;
  return 1;
}

int ResumeRun(Model &m, Chain &c, Sampler &s) {
  char name[NAMELEN + 16], tmp[NAMELEN + 16];
  CheckpointNames(name, tmp, sizeof name);
  CkptIO io{fopen(name, "r"), Hasher{}, 0};
  std::string settings;
  uint64_t datasize, datahash;
  Header h{};
  if (io.f) ReadHead(io, settings, datasize, datahash, h);
  long long nl = (long long)NUMLOCI * MAXPOPS * MAXALLELES, ni = (long long)NUMINDS * MAXPOPS;
  if (!s.nloc) s.nloc = (int *)SafeCalloc(nl, sizeof(int));
  if (!s.nind) s.nind = (int *)SafeCalloc(ni, sizeof(int));
  if (!s.nloc || !s.nind) {
    printf("Error in assigning memory (not enough space?)\n");
    Kill();
  }
  if (io.f) State<false>(io, m, c, s);
  if (io.f) fclose(io.f);
  // Read a moment ago as a whole file: only a change since then can fail here.
  if (!io.f || io.failed || h.alleles != AllAlleles(m.LocusAlleles)) {
    StopSampler(s);
    Refuse(name, "the file is incomplete or damaged");
  }
  s.counted = 1;  // the copies by origin of the last sweep: the next one starts from them
  s.liked = 0;
  SEED = h.seed;
  EMITERATIONS = h.em;
  printf("Resuming at sweep %d\n", h.sweeps);
  return h.sweeps;
}

// ---------------------------------------------------------------------------
// When: every CHECKPOINT minutes, at the end of the sweeps, and when a signal asks.

static volatile sig_atomic_t ASKED;   // SIGUSR1: a checkpoint, then the run goes on
static volatile sig_atomic_t STOPBY;  // SIGTERM, SIGINT or SIGHUP: a checkpoint, then the run stops

static void AskCheckpoint(int sig) {
  if (sig == SIGUSR1) {
    ASKED = 1;
    return;
  }
  // A second stop does not wait for the sweep to end: as without checkpoints.
  if (STOPBY) StopBySignal(sig);
  STOPBY = sig;
}

static double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + t.tv_nsec * 1e-9;
}

void CatchCheckpointSignals() {
  if (!(CHECKPOINT > 0)) return;
  // A signal the run was started with ignored (a background job's SIGINT, nohup's SIGHUP)
  // stays ignored.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa = {};
    sa.sa_handler = AskCheckpoint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
  }
}

void ReleaseCheckpointSignals() {
  if (!(CHECKPOINT > 0)) return;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != AskCheckpoint) continue;
    signal(sig, sig == SIGUSR1 ? SIG_IGN : StopBySignal);
  }
}

static void StartCheckpointClock(Sampler &s) { s.nextcheckpoint = Now() + CHECKPOINT * 60.0; }

int StartSweeps(Model &m, Chain &c, Sampler &s, int resume) {
  int start = resume ? ResumeRun(m, c, s) : 0;
  if (start > 0 && start < (long long)BURNIN + NUMREPS) PrintBanner(start, c.CurrentAlpha, AveF(m.CorrFactor));
  if (TRACE && !s.trace) s.trace = StartTrace();
  StartCheckpointClock(s);
  return start;
}

// After sweep n: a checkpoint when one is due. Returns the exit status of a run that a
// signal stops (128 + the signal), else 0.
int AtSweepEnd(Model &m, Chain &c, Sampler &s, int n) {
  if (!(CHECKPOINT > 0)) return 0;
  int stop = STOPBY, asked = ASKED;
  if (!stop && !asked && (long long)n != (long long)BURNIN + NUMREPS && Now() < s.nextcheckpoint)
    return 0;
  ASKED = 0;
  int ok = WriteCheckpoint(m, c, s, n);
  StartCheckpointClock(s);
  if (ok && (stop || asked)) printf("Checkpoint %s.ckpt written after sweep %d\n", OUTFILE, n);
  if (!stop) return 0;
  printf("Stopped by %s; quorvel --resume goes on from the checkpoint\n",
         stop == SIGINT ? "SIGINT" : stop == SIGHUP ? "SIGHUP" : "SIGTERM");
  return 128 + stop;
}
