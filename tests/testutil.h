// Helpers of the unit tests: captured standard output, a scratch working
// directory, a small model built in memory, and counting of random draws.
#ifndef QUORVEL_TESTUTIL_H
#define QUORVEL_TESTUTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "quorvel.h"

// Runs f with standard output sent to a string, which it returns.
std::string CaptureStdout(void (*f)(void *), void *arg);
template <class F>
std::string Capture(F f) {
  return CaptureStdout([](void *p) { (*(F *)p)(); }, &f);
}

// A fresh temporary directory, made the working directory until destruction.
struct ScratchDir {
  std::string path, old;
  ScratchDir();
  ~ScratchDir();
  void Write(const std::string &name, const std::string &text) const;
  std::string Read(const std::string &name) const;
};

// Parameter defaults plus the settings that describe a data set.
void SetDefaults(int numinds, int numloci, int maxpops);

// A model held in vectors, with every array sized as the driver sizes it, its cells ints,
// and the sampler state it is updated with (s.ran is the tests' random source).
struct TestModel {
  std::vector<int> geno, trans, locusalleles, ancestdist, missloc, missind, copies;
  std::vector<IndRecord> ind;
  std::vector<double> q, p, freqprior, corr, sump, sumq, sumcorr, geog;
  Sampler s;
  TestModel();
  ~TestModel();
  // Genotypes as data-file values, ind-major, PLOIDY rows each: written to a data file with
  // the columns the parameters ask for, read, recoded and initialised as a run does.
  void Load(const std::vector<std::vector<int>> &rows);
  // The per-copy steps from now on on n threads; the counted origins stay.
  void Threads(int n);
  void Sweep(int rep, double alpha);
  // The origins the origin update draws from ran, one per copy (ORIGIN_MISSING where the
  // genotype is missing), drawn as the single-threaded update states it.
  std::vector<int> ReferenceOrigins(RanState &ran) const;
  // The counts by locus, cluster and allele and by individual and cluster of the origins z.
  void CountsOf(const std::vector<int> &z, std::vector<int> &nloc, std::vector<int> &nind) const;
  // The sampler's counts made those of the origins z.
  void SetOrigins(const std::vector<int> &z);
  std::vector<int> Nloc() const;  // the sampler's counts, as vectors
  std::vector<int> Nind() const;
};

// A fatal stop: death by SIGABRT, with standard output (where the messages go) matched.
#define EXPECT_KILL(stmt, regex) \
  EXPECT_EXIT({ dup2(2, 1); stmt; }, ::testing::KilledBySignal(SIGABRT), regex)

// Number of 15-bit draws that lead from state a to state b (-1 beyond limit).
long DrawsBetween(RanState a, const RanState &b, long limit = 1000000);

// Missing copies per individual and per locus of int cells, as CountMissing counts them, and
// the copies of every individual (given copies; Model::Copies).
void Missing(const std::vector<int> &geno, std::vector<int> &perind, std::vector<int> &perloc,
             std::vector<int> *copies = nullptr);

// A model whose arrays are the given vectors, cells ints (arrays not given stay null).
Model ModelOf(std::vector<int> &geno, std::vector<double> &q, std::vector<double> &p,
              std::vector<double> &corr, std::vector<int> &alleles);

// The rows of a data file with the columns the parameters ask for (placeholders 0 and "x").
std::string DataFile(const std::vector<std::vector<int>> &rows);

// The mean of x and its Monte Carlo standard error from batch means (50 batches).
void MeanAndError(const std::vector<double> &x, double *mean, double *se);

#endif
