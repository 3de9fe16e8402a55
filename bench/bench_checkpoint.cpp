// bench_checkpoint: the time to write a checkpoint and to resume from it, and its size.
// Run: bench_checkpoint [--threads N] [--writes W] DIR
// DIR holds mainparams, extraparams and the data file of one case. The case is read and set up
// as a run does, two sweeps run, then the checkpoint is written W times (default 5) into a
// temporary folder inside DIR and read back once as --resume reads it; prints the best and the
// median write, the read, and the size.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quorvel.h"

static double Now() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int main(int argc, char **argv) {
  int threads = 1, writes = 5;
  const char *dir = nullptr;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--threads") && i + 1 < argc) threads = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--writes") && i + 1 < argc) writes = atoi(argv[++i]);
    else dir = argv[i];
  }
  if (!dir || writes < 1 || chdir(dir) != 0) {
    fprintf(stderr, "usage: bench_checkpoint [--threads N] [--writes W] DIR\n");
    return 2;
  }
  if (!freopen("/dev/null", "w", stdout)) return 1;  // the program's messages
  Model m = {};
  Chain c = {};
  Sampler s = {};
  s.ran = InitialSource();
  GetParams();
  BURNIN = 1, NUMREPS = 1, THREADS = threads;
  char tmp[] = "checkpoint-XXXXXX";  // in the case folder, removed at the end
  if (!mkdtemp(tmp)) return 1;
  LoadData(m);
  StartRun(m, c, s);
  for (int rep = 0; rep < 2; rep++) Sweep(m, c, s, rep);
  snprintf(OUTFILE, NAMELEN, "%s/c", tmp);
  NoteSettings();
  NoteDataFile();
  std::vector<double> ms;
  for (int i = 0; i < writes; i++) {
    double t0 = Now();
    if (!WriteCheckpoint(m, c, s, 2)) return 1;
    ms.push_back(Now() - t0);
  }
  std::sort(ms.begin(), ms.end());
  char name[NAMELEN + 16];
  snprintf(name, sizeof name, "%s.ckpt", OUTFILE);
  struct stat st;
  stat(name, &st);
  RESUME = 1;
  double t0 = Now();
  if (!CheckResume(s) || !ResumeAfterData(s, 1) || ResumeRun(m, c, s) != 2) return 1;
  double read = Now() - t0;
  unlink(name);
  rmdir(tmp);
  fprintf(stderr, "%d individuals x %d loci, K = %d: checkpoint %.2f MB, write best %.1f ms, median %.1f ms "
          "(%d writes), read %.1f ms\n", NUMINDS, NUMLOCI, MAXPOPS, st.st_size / 1e6, ms[0], ms[ms.size() / 2],
          writes, read);
  FreeAll(m);
  StopSampler(s);
  return 0;
}
