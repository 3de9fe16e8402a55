// quorvel-summary: shared types and the functions of its units
// (read, align, stats, plots, report).
#ifndef QUORVEL_SUMMARY_H
#define QUORVEL_SUMMARY_H

#include <limits>
#include <string>
#include <vector>

constexpr double NA = std::numeric_limits<double>::quiet_NaN();

// One run found below the runs directory.
struct Run {
  std::string path;  // results file, relative to the runs directory
  std::string log;   // progress log, full path; empty when there is none
  int k = 0, rep = 0;
  std::string seed = "NA";
  double lnpd = NA, meanll = NA, varll = NA, alpha = NA;
  int n = 0;                       // individuals
  std::vector<int> index, pop;     // pop is empty when the run has no population column
  std::vector<std::string> label;  // empty when the run has no labels
  std::vector<double> q;           // n x k, row-major, in the run's own cluster order
  std::vector<int> sweep;          // ln-likelihood trace from the log
  std::vector<double> trace;
  // Set by the alignment: perm[c] is the run's cluster shown as cluster c.
  std::vector<int> perm;
  double href = NA;  // similarity H' to the reference replicate
  bool ref = false, other = false;
};

// The runs of one K and what is computed from them.
struct KGroup {
  int k = 0;
  std::vector<int> runs;  // indices into the run list, by replicate
  int ref = -1;           // index of the reference run
  int inmode = 0;         // runs averaged into q (the reference's mode)
  double mean = NA, sd = NA, lprime = NA, l2 = NA, deltak = NA, hmean = NA;
  std::vector<double> q;  // mean aligned Q, n x k, in plot-colour order
};

// read.cpp
std::vector<Run> FindRuns(const std::string& dir);
bool ReadResults(const std::string& file, Run& r);
bool ReadQFile(const std::string& file, Run& r);
void ReadTrace(const std::string& file, Run& r);
void NumberReplicates(std::vector<Run>& runs);
std::vector<KGroup> GroupByK(std::vector<Run>& runs);

// align.cpp
std::vector<int> Assign(const std::vector<double>& cost, int rows, int cols);
std::vector<int> BestPerm(const std::vector<double>& a, int ka, const std::vector<double>& b,
                          int kb, int n);
std::vector<double> Permute(const std::vector<double>& q, int n, int k, const std::vector<int>& perm);
double Similarity(const std::vector<double>& a, const std::vector<double>& b, int n, int k);
void AlignReplicates(std::vector<Run>& runs, KGroup& g, double threshold);
void AlignAcrossK(std::vector<Run>& runs, std::vector<KGroup>& ks);

// stats.cpp
double Mean(const std::vector<double>& x);
double SD(const std::vector<double>& x);
void LnPStats(const std::vector<Run>& runs, KGroup& g);
void DeltaK(std::vector<KGroup>& ks);
void MeanQ(const std::vector<Run>& runs, KGroup& g);

// plots.cpp
void ColourOf(int c, double rgb[3]);
std::vector<int> BarOrder(const Run& first, const KGroup& g);
bool HasTrace(const std::vector<Run>& runs, const KGroup& g);
void DrawPlots(const std::vector<Run>& runs, const std::vector<KGroup>& ks, const std::string& dir);

// drift.cpp
std::vector<double> ReadDrift(const std::string& file, int k);
bool WriteDriftTable(const std::string& dir, const std::vector<Run>& runs, const std::string& file);

// report.cpp
std::string Fmt(double x);
void WriteRunsTable(const std::vector<Run>& runs, const std::string& file);
void WriteKTable(const std::vector<Run>& runs, const std::vector<KGroup>& ks, const std::string& file);
void WriteQTable(const Run& first, const KGroup& g, const std::string& file);
void WriteReport(const std::vector<Run>& runs, const std::vector<KGroup>& ks, double threshold,
                 const std::string& dir);

#endif
