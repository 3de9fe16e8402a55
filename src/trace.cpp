// The per-sweep trace (TRACE): OUTFILE_trace.tsv, one tab-separated row per sweep, burn-in
// included, with the log likelihood of the data at that sweep, alpha and the state of the
// frequency model, and with heated chains the share of the swaps accepted of all those proposed
// up to that sweep, every value in a form that reads back to the same double.
//
// A sweep's row is kept when the sweep ends and written once its log likelihood is settled,
// which with many threads happens some sweeps later; the likelihoods settle in sweep order,
// so the rows go out in that order on every thread count. The file is written as the run
// goes under OUTFILE_trace.tsv.tmp and renamed when the run ends. A checkpoint records the
// bytes written so far; a resumed run cuts the file back to them and goes on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "quorvel.h"

#define TRACEBUF (1 << 16)

struct Trace {
  FILE *out;
  char name[NAMELEN + 16], tmp[NAMELEN + 24];
  long long bytes;  // written to out so far
  int failed;       // a write did not reach the file
  std::deque<std::vector<double>> rows;  // sweep, alpha, then F1..FK or r: awaiting their likelihood
};

static Trace *NewTrace() {
  Trace *t = new Trace;
  t->out = nullptr;
  t->bytes = 0;
  t->failed = 0;
  snprintf(t->name, sizeof t->name, "%s_trace.tsv", OUTFILE);
  snprintf(t->tmp, sizeof t->tmp, "%s.tmp", t->name);
  return t;
}

static void Put(Trace *t, const std::string &text) {
  if (!t->out) return;
  if (fwrite(text.data(), 1, text.size(), t->out) != text.size()) t->failed = 1;
  t->bytes += (long long)text.size();
}

// The file under its temporary name, made afresh (no link or earlier file followed).
static FILE *CreateTraceFile(Trace *t) {
  unlink(t->tmp);
  int fd = open(t->tmp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  return fd < 0 ? nullptr : fdopen(fd, "w");
}

static void Buffered(Trace *t) {
  setvbuf(t->out, nullptr, _IOFBF, TRACEBUF);
  // Without checkpoints nothing can go on from the file: a signal that ends the run removes it.
  if (!(CHECKPOINT > 0) && !RESUME) RemovedOnSignal(t->tmp);
}

Trace *StartTrace() {
  Trace *t = NewTrace();
  t->out = CreateTraceFile(t);
  if (!t->out) {
    printf("WARNING: Unable to open output file %s.\n", t->name);
    FinalFileFailed();
    return t;
  }
  Buffered(t);
  std::string head = "sweep\tphase\tlnlike\talpha";
  if (DRIFT)
    for (int k = 0; k < MAXPOPS; k++) head += "\tF" + std::to_string(k + 1);
  if (FREQSCORR) head += "\tr";
  if (HEATED > 1) head += "\tswaps";
  Put(t, head + "\n");
  return t;
}

static int HasBytes(const char *name, long long keep) {
  struct stat st;
  return stat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= keep;
}

int TraceResumable(long long keep) {
  Trace *t = NewTrace();
  int ok = HasBytes(t->tmp, keep) || HasBytes(t->name, keep);
  delete t;
  return ok;
}

// The trace of a run that goes on from a checkpoint: its first keep bytes, from the file
// under its temporary name, or from the finished trace when the run is extended (a copy that
// fails is removed).
Trace *ResumeTrace(long long keep) {
  Trace *t = NewTrace();
  struct stat st;
  int fd = -1;
  if (stat(t->tmp, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= keep) {
    fd = open(t->tmp, O_WRONLY);
    if (fd >= 0 && ftruncate(fd, keep) != 0) close(fd), fd = -1;
  } else if (stat(t->name, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= keep) {
    FILE *in = fopen(t->name, "r"), *out = CreateTraceFile(t);
    std::vector<char> buf(TRACEBUF);
    long long left = keep;
    while (in && out && left > 0) {
      size_t n = fread(buf.data(), 1, (size_t)(left < TRACEBUF ? left : TRACEBUF), in);
      if (n == 0 || fwrite(buf.data(), 1, n, out) != n) break;
      left -= (long long)n;
    }
    if (in) fclose(in);
    if (out && (fclose(out) != 0 || left > 0)) left = 1;
    if (out && left == 0) fd = open(t->tmp, O_WRONLY);
    if (out && fd < 0) unlink(t->tmp);
  }
  if (fd < 0 || lseek(fd, keep, SEEK_SET) != keep || !(t->out = fdopen(fd, "w"))) {
    if (fd >= 0) close(fd);
    delete t;
    return nullptr;
  }
  t->bytes = keep;
  Buffered(t);
  return t;
}

const char *TraceFileName(const Trace *t) { return t->tmp; }

static void Value(std::string &row, double v) {
  char buf[32];
  snprintf(buf, sizeof buf, "\t%.17g", v);
  row += buf;
}

void KeepTraceRow(Trace *t, int n, double alpha, const double *Drift, const double *CorrFactor,
                  double swaps) {
  std::vector<double> row{(double)n, alpha};
  if (DRIFT)
    for (int k = 0; k < MAXPOPS; k++) row.push_back(Drift[k]);
  if (FREQSCORR) row.push_back(AveF((double *)CorrFactor));
  if (HEATED > 1) row.push_back(swaps);
  t->rows.push_back(std::move(row));
}

void TraceLike(Trace *t, int n, double like) {
  if (t->rows.empty()) return;
  const std::vector<double> &r = t->rows.front();
  std::string row = std::to_string(n) + (n <= BURNIN ? "\tburnin" : "\tcollect");
  Value(row, like);
  for (size_t i = 1; i < r.size(); i++) Value(row, r[i]);
  Put(t, row + "\n");
  t->rows.pop_front();
  // Whoever follows the file sees it reach every progress line.
  if (t->out && n % UPDATEFREQ == 0 && fflush(t->out) != 0) t->failed = 1;
}

long long FlushTrace(Trace *t) {
  if (t->out && fflush(t->out) != 0) t->failed = 1;
  return t->failed ? -1 : t->bytes;
}

// Closes the file; when final, gives it its name (else it stays for a resumed run).
void EndTrace(Trace *t, int final) {
  if (!t) return;
  if (t->out) {
    int failed = t->failed | ferror(t->out);
    failed |= fclose(t->out) != 0;
    RemovedOnSignal(nullptr);
    if (final && !failed) failed = rename(t->tmp, t->name) != 0;
    if (final && failed) {
      unlink(t->tmp);
      printf("WARNING: Unable to write output file %s.\n", t->name);
      FinalFileFailed();
    }
  }
  delete t;
}
