/*
 * Test helpers that swap output and directories at process level, build small models from rows of
 * numbers, and measure random draws. Sizes and optional columns come from the global parameters,
 * so SetDefaults and any changes to them go before TestModel::Load. Load passes the rows through a
 * temporary data file and the reader, keeps the recoded result in vectors and sets up the sampler
 * on them. Threads, Sweep and the origin helpers then work on those vectors and on the sampler's
 * counts.
 */
#include "testutil.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

// Swaps descriptor 1 itself, so output that bypasses stdio is caught too. The first flush keeps
// text buffered earlier out of the capture; the second pushes out what f printed before the
// descriptor is restored.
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
  // Opening by name gives a fresh offset at the start, while fd stands at the end of what was
  // written.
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

// Goes back to the old directory first, so the one being removed is no longer the working
// directory. A failed removal is ignored.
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

// The column switches are cleared after the presets, so a row holds genotypes only unless a test
// sets some again before building its data.
void SetDefaults(int numinds, int numloci, int maxpops) {
  PresetValues();
  strcpy(DATAFILE, "data");
  NUMINDS = numinds;
  NUMLOCI = numloci;
  MAXPOPS = maxpops;
  LABEL = POPDATA = POPFLAG = PHENOTYPE = EXTRACOLS = 0;
  NOALPHA = 0;
}

// With LABEL 1, EXTRACOLS 2 and the other columns off, the row {1, 3} becomes "x 0 0 1 3 ".
std::string DataFile(const std::vector<std::vector<int>> &rows) {
  std::string text;
  for (const auto &row : rows) {
    if (LABEL) text += "x ";
    if (POPDATA) text += "0 ";
    if (POPFLAG) text += "0 ";
    if (PHENOTYPE) text += "0 ";
    for (int i = 0; i < EXTRACOLS; i++) text += "0 ";
    for (int v : row) text += std::to_string(v) + " ";
    text += "\n";
  }
  return text;
}

void Missing(const std::vector<int> &geno, std::vector<int> &perind, std::vector<int> &perloc,
             std::vector<int> *copies) {
  perind.assign(NUMINDS, 0);
  perloc.assign(NUMLOCI, 0);
  Model v = {};
  // The comma keeps both assignments under the if; without copies, v.Copies stays null.
  if (copies) copies->assign(NUMINDS, PLOIDY), v.Copies = copies->data();
  v.Width = 4, v.WideLoci = NUMLOCI;
  v.Geno = (void *)geno.data();
  v.MissInd = perind.data(), v.MissLoc = perloc.data();
  CountMissing(v);
}

// The model borrows the vectors' storage: resizing one of them leaves its pointer dangling.
Model ModelOf(std::vector<int> &geno, std::vector<double> &q, std::vector<double> &p,
              std::vector<double> &corr, std::vector<int> &alleles) {
  Model v = {};
  v.Width = 4, v.WideLoci = NUMLOCI;
  v.Geno = geno.data();
  v.Q = q.data(), v.P = p.data(), v.CorrFactor = corr.data(), v.LocusAlleles = alleles.data();
  return v;
}

TestModel::TestModel() : s() { s.ran = InitialSource(); }

TestModel::~TestModel() { StopSampler(s); }

void TestModel::Load(const std::vector<std::vector<int>> &rows) {
  size_t n = (size_t)NUMINDS * PLOIDY * NUMLOCI;
  char name[] = "/tmp/qvt-XXXXXX";
  int fd = mkstemp(name);
  std::string text = DataFile(rows);
  if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size()) abort();
  close(fd);
  char given[NAMELEN];
  // ReadInputFile takes no file name, so DATAFILE points at the temporary file for the read and is
  // put back afterwards.
  strcpy(given, DATAFILE);
  strcpy(DATAFILE, name);
  // The reader, the allele count and the recoding of a run; their messages are not needed.
  Model m = {};
  MAXALLELES = 0;
  Capture([&] {
    if (!AllocData(m)) abort();
    ReadInputFile(m);
    MAXALLELES = FindMaxAlleles(m);
    if (!AllocModel(m)) abort();
    CountAlleles(m);
  });
  unlink(name);
  strcpy(DATAFILE, given);
  // At least 1, so the per-allele arrays are not empty when no allele was found.
  int A = MAXALLELES > 0 ? MAXALLELES : 1;
  geno.assign(n, 0);
  // i splits into row and locus: with 3 loci and PLOIDY 2, i = 10 is row 3, locus 1, the second
  // copy of individual 1.
  for (size_t i = 0; i < n; i++) geno[i] = CellAt(m, (long long)i / NUMLOCI, (int)(i % NUMLOCI));
  ind.assign(m.Ind, m.Ind + NUMINDS);
  trans.assign(m.Translation, m.Translation + (size_t)NUMLOCI * A);
  locusalleles.assign(m.LocusAlleles, m.LocusAlleles + NUMLOCI);
  // Everything needed has been copied into the vectors by now.
  FreeAll(m);
  q.assign((size_t)NUMINDS * MAXPOPS, 0.0);
  sumq = q;
  p.assign((size_t)NUMLOCI * MAXPOPS * A, 0.0);
  sump = p;
  freqprior.assign((size_t)NUMLOCI * A, 0.0);
  corr.assign(NUMLOCI, 0.0);
  sumcorr = corr;
  Missing(geno, missind, missloc, &copies);
  if (ANCESTDIST) ancestdist.assign((size_t)NUMINDS * MAXPOPS * NUMBOXES, 0);
  if (USEPOPINFO) geog.assign((size_t)NUMINDS * MAXPOPS * (GENSBACK + 1), 0.0);
  s.threads = 1;
  InitializeZ(s, Cells<int>(geno.data()), ind.data());
  InitFreqPriors(freqprior.data(), corr.data(), Cells<int>(geno.data()), locusalleles.data());
}

void TestModel::Threads(int n) {
  StopThreads(s);
  Model cells = ModelOf(geno, q, p, corr, locusalleles);
  cells.MissInd = missind.data(), cells.Copies = copies.data();
  // Small blocks, so that a small data set has work for many threads.
  StartThreadsOn(s, cells, n, 64);
  s.liked = 0;
}

// The order matters: Q is updated with the new P, and Z with both.
void TestModel::Sweep(int rep, double alpha) {
  UpdateP(s, p.data(), freqprior.data(), corr.data(), locusalleles.data());
  UpdateQ(s, Cells<int>(geno.data()), q.data(), p.data(), alpha, rep, ind.data(),
          geog.empty() ? nullptr : geog.data());
  UpdateZ(s, q.data(), p.data(), Cells<int>(geno.data()), 1);
}

std::vector<int> TestModel::ReferenceOrigins(RanState &ran) const {
  std::vector<int> z(geno.size(), ORIGIN_MISSING);
  std::vector<double> w(MAXPOPS);
  for (int ind = 0; ind < NUMINDS; ind++)
    for (int line = 0; line < PLOIDY; line++)
      for (int loc = 0; loc < NUMLOCI; loc++) {
        long long pos = GenPos(ind, line, loc);
        int a = geno[pos];
        if (a == MISSING) continue;
        double total = 0.0;
        for (int k = 0; k < MAXPOPS; k++) {
          // Cluster k is picked in proportion to q times p: q of 0.5 and 0.5 with p of 0.2 and 0.6
          // gives weights 0.1 and 0.3, so cluster 1 has probability 3/4.
          w[k] = q[QPos(ind, k)] * p[PPos(loc, k, a)];
          total += w[k];
        }
        z[pos] = PickAnOption(ran, MAXPOPS, total, w.data());
      }
  return z;
}

void TestModel::CountsOf(const std::vector<int> &z, std::vector<int> &nl, std::vector<int> &ni) const {
  nl.assign((size_t)NUMLOCI * MAXPOPS * MAXALLELES, 0);
  ni.assign((size_t)NUMINDS * MAXPOPS, 0);
  for (int ind = 0; ind < NUMINDS; ind++)
    for (int line = 0; line < PLOIDY; line++)
      for (int loc = 0; loc < NUMLOCI; loc++) {
        long long pos = GenPos(ind, line, loc);
        // Missing copies carry ORIGIN_MISSING, which is no cluster index and must not reach PPos
        // or QPos.
        if (geno[pos] == MISSING) continue;
        nl[PPos(loc, z[pos], geno[pos])]++;
        ni[QPos(ind, z[pos])]++;
      }
}

// Overwrites the counts in place, so the sampler's arrays must already exist with the current
// sizes, as after Load.
void TestModel::SetOrigins(const std::vector<int> &z) {
  std::vector<int> nl, ni;
  CountsOf(z, nl, ni);
  std::copy(nl.begin(), nl.end(), s.nloc);
  std::copy(ni.begin(), ni.end(), s.nind);
}

std::vector<int> TestModel::Nloc() const {
  return std::vector<int>(s.nloc, s.nloc + (size_t)NUMLOCI * MAXPOPS * MAXALLELES);
}

std::vector<int> TestModel::Nind() const { return std::vector<int>(s.nind, s.nind + (size_t)NUMINDS * MAXPOPS); }

// Steps its own copy of a and compares before drawing, so equal states give 0 and exactly limit
// draws still count.
long DrawsBetween(RanState a, const RanState &b, long limit) {
  for (long n = 0; n <= limit; n++) {
    if (memcmp(a.r, b.r, sizeof a.r) == 0 && a.f == b.f && a.b == b.b) return n;
    Rand15From(a);
  }
  return -1;
}

// Averaging within batches absorbs the correlation of neighbouring values, which a plain standard
// error would ignore. x needs at least 50 values; a remainder at the end is dropped, so 1030
// values give 50 batches of 20 and leave out the last 30.
void MeanAndError(const std::vector<double> &x, double *mean, double *se) {
  const int B = 50;
  size_t per = x.size() / B;
  double m = 0.0, bm[B];
  for (int b = 0; b < B; b++) {
    double s = 0.0;
    for (size_t i = 0; i < per; i++) s += x[b * per + i];
    bm[b] = s / per;
    m += bm[b] / B;
  }
  double v = 0.0;
  for (int b = 0; b < B; b++) v += (bm[b] - m) * (bm[b] - m) / (B - 1);
  *mean = m;
  *se = sqrt(v / B);
}
