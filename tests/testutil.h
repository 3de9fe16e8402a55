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

// A model held in vectors, with every array sized as the driver sizes it.
struct TestModel {
  std::vector<int> geno, z, trans, locusalleles, ancestdist;
  std::vector<IndRecord> ind;
  std::vector<double> q, p, freqprior, corr, sump, sumq, sumcorr, geog;
  // Genotypes as data-file values, ind-major, two rows each; recodes and initialises.
  void Load(const std::vector<std::vector<int>> &rows);
  void Sweep(int rep, double alpha);
};

// A fatal stop: death by SIGABRT, with standard output (where the messages go) matched.
#define EXPECT_KILL(stmt, regex) \
  EXPECT_EXIT({ dup2(2, 1); stmt; }, ::testing::KilledBySignal(SIGABRT), regex)

// Number of 15-bit draws that lead from state a to state b (-1 beyond limit).
long DrawsBetween(RanState a, const RanState &b, long limit = 1000000);

// Runs f with the random source in state s; returns the state f leaves, RAN untouched.
template <class F>
RanState Replay(RanState s, F f) {
  RanState save = RAN;
  RAN = s;
  f();
  s = RAN;
  RAN = save;
  return s;
}

#endif
