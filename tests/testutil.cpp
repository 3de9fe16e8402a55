#include "testutil.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

std::string CaptureStdout(void (*f)(void *), void *arg) {
  fflush(stdout);
  char name[] = "/tmp/quorvel-out-XXXXXX";
  int fd = mkstemp(name);
  int saved = dup(1);
  dup2(fd, 1);
  f(arg);
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  close(fd);
  unlink(name);
  return ss.str();
}

ScratchDir::ScratchDir() {
  char tmpl[] = "/tmp/quorvel-test-XXXXXX";
  path = mkdtemp(tmpl);
  char buf[4096];
  old = getcwd(buf, sizeof buf) ? buf : ".";
  if (chdir(path.c_str()) != 0) abort();
}

ScratchDir::~ScratchDir() {
  if (chdir(old.c_str()) != 0) abort();
  std::string cmd = "rm -rf '" + path + "'";
  if (system(cmd.c_str()) != 0) {}
}

void ScratchDir::Write(const std::string &name, const std::string &text) const {
  std::ofstream(path + "/" + name, std::ios::binary) << text;
}

std::string ScratchDir::Read(const std::string &name) const {
  std::ifstream in(path + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void SetDefaults(int numinds, int numloci, int maxpops) {
  PresetValues();
  strcpy(DATAFILE, "data");
  NUMINDS = numinds;
  NUMLOCI = numloci;
  MAXPOPS = maxpops;
  LABEL = POPDATA = POPFLAG = PHENOTYPE = EXTRACOLS = 0;
  NOALPHA = 0;
}

void TestModel::Load(const std::vector<std::vector<int>> &rows) {
  size_t n = (size_t)NUMINDS * 2 * NUMLOCI;
  geno.assign(n, 0);
  for (int ind = 0; ind < NUMINDS; ind++)
    for (int line = 0; line < 2; line++)
      for (int loc = 0; loc < NUMLOCI; loc++) geno[GenPos(ind, line, loc)] = rows[2 * ind + line][loc];
  ind.resize(NUMINDS);
  // FindMaxAlleles prints its summary line; the tests do not need it.
  MAXALLELES = 0;
  Capture([&] { MAXALLELES = FindMaxAlleles(geno.data()); });
  int A = MAXALLELES > 0 ? MAXALLELES : 1;
  z.assign(n, 0);
  trans.assign((size_t)NUMLOCI * A, 0);
  locusalleles.assign(NUMLOCI, 0);
  q.assign((size_t)NUMINDS * MAXPOPS, 0.0);
  sumq = q;
  p.assign((size_t)NUMLOCI * MAXPOPS * A, 0.0);
  sump = p;
  freqprior.assign((size_t)NUMLOCI * A, 0.0);
  corr.assign(NUMLOCI, 0.0);
  sumcorr = corr;
  if (ANCESTDIST) ancestdist.assign((size_t)NUMINDS * MAXPOPS * NUMBOXES, 0);
  if (USEPOPINFO) geog.assign((size_t)NUMINDS * MAXPOPS * (GENSBACK + 1), 0.0);
  CountAlleles(geno.data(), locusalleles.data(), trans.data());
  InitializeZ(geno.data(), ind.data(), z.data());
  InitFreqPriors(freqprior.data(), corr.data(), geno.data(), locusalleles.data());
}

void TestModel::Sweep(int rep, double alpha) {
  UpdateP(p.data(), freqprior.data(), corr.data(), locusalleles.data(), geno.data(), z.data());
  UpdateQ(geno.data(), q.data(), p.data(), z.data(), alpha, rep, ind.data(),
          geog.empty() ? nullptr : geog.data());
  UpdateZ(z.data(), q.data(), p.data(), geno.data());
}

long DrawsBetween(RanState a, const RanState &b, long limit) {
  for (long n = 0; n <= limit; n++) {
    if (memcmp(a.r, b.r, sizeof a.r) == 0 && a.f == b.f && a.b == b.b) return n;
    RanState save = RAN;
    RAN = a;
    Rand15();
    a = RAN;
    RAN = save;
  }
  return -1;
}
