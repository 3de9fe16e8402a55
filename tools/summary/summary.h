// quorvel-summary: shared types and the functions of its units
// (read, names, align, stats, canvas, plots, report, files).
#ifndef QUORVEL_SUMMARY_H
#define QUORVEL_SUMMARY_H

#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

constexpr double NA = std::numeric_limits<double>::quiet_NaN();

// The verdict on one traced variable of a run: its bulk ESS, and the R-hat of its pieces
// with the limit that Monte Carlo error at the ESS within the pieces allows (bulk or folded,
// whichever is nearer its limit).
struct VarCheck {
  std::string name;
  double ess = NA;                            // bulk ESS, as R's posterior package forms it
  double rhat = NA, limit = NA, within = NA;  // R-hat of the pieces, its limit, the ESS within them
  double excess = NA;  // how far R-hat lies beyond what the ESS explains: 1 at the limit
  bool folded = false;
};

// What the trace file (OUTFILE_trace.tsv) of a run gives, and what is judged from it.
struct RunCheck {
  bool traced = false;        // a trace file that matches the results file was read
  std::string file;           // the trace file, when there is one
  std::vector<double> ll;     // ln likelihood of the collected sweeps
  std::vector<std::vector<double>> alpha;  // every alpha column over the collected sweeps
  std::vector<std::string> alpha_name;     // their names ("alpha" when not given)
  std::vector<std::vector<double>> other;  // the F and r columns (drift and correlation models)
  std::vector<std::string> other_name;
  double ess_bulk_ll = NA, ess_tail_ll = NA, rhat_ll = NA, ess_bulk_alpha = NA, rhat_alpha = NA;
  std::vector<VarCheck> vars;  // the verdict on every variable judged, lnlike first
  int converged = -1;         // 1 or 0; -1: not checked
  std::string reason;         // why not converged, or why not checked
  bool left_out = false;      // not converged and left out of the statistics of its K
};

// The held-out genotypes of a run (OUTFILE_holdout.tsv) and their cross-entropy.
struct HeldOut {
  double ce = NA;    // minus the mean ln probability of a held-out allele copy
  int copies = 0;    // allele copies counted
  int floored = 0;   // copies of probability 0, counted with the floor probability
  bool full = false;  // Q and P from the full-precision mean files, not the printed ones
};

// The posterior mean allele frequencies of a run: for locus l the alleles start[l] to
// start[l + 1] - 1, each with its code as written in the data file and k frequencies.
struct Freqs {
  std::vector<size_t> start = {0};
  std::vector<int> code;
  std::vector<double> p;  // code.size() x k
};

// One run found below the runs directory.
struct Run {
  std::string path;  // results file, relative to the runs directory
  std::string dir;   // the run's directory, as found
  std::string log;   // progress log, full path; empty when there is none
  std::string problem;  // why the run cannot be used; empty when it can
  int k = 0, rep = 0;
  int nind = 0, loci = 0, burnin = -1;  // from the run parameters
  std::string seed = "NA";
  std::string panel;  // a projection: the panel file its frequencies were fixed from; else empty
  int chunks = 0;     // a projection joined from chunks: their number; else 0
  double lnpd = NA, meanll = NA, varll = NA, alpha = NA;
  double lnml = NA, se_lnml = NA;  // the stepping-stone ln marginal likelihood and its SE; NA: none
  std::vector<double> swaps;       // % of the swaps accepted of every pair of heated chains; empty: none
  std::map<std::string, double> values;                   // summary values by their names
  std::vector<std::pair<std::string, std::string>> params;  // the parameter listing, in order
  int n = 0;                       // individuals
  std::vector<int> index, pop;     // pop is empty when the run has no population column
  std::vector<std::string> label;  // empty when the run has no labels
  std::vector<double> q;           // n x k, row-major, in the run's own cluster order
  bool keepfreq = false;           // keep the allele frequencies while reading (for the cross-entropy)
  Freqs freq;
  std::vector<int> sweep;          // ln-likelihood trace for the plot: from the trace file, else the log
  std::vector<double> trace;
  // What the results file shows of the data: per locus its alleles and missing share, per
  // individual its missing share; runs of one data set agree in both.
  std::vector<std::string> locus;
  std::vector<int> miss;
  std::vector<double> drift;  // posterior mean F per cluster in the run's own order; empty: no drift model
  std::string numbered;       // how the replicate number came about when no rep<R> folder gave it
  RunCheck check;                  // the run's convergence diagnostics (from its trace file)
  HeldOut held;                    // the cross-entropy of its held-out genotypes
  // Set by the alignment: perm[c] is the run's cluster shown as cluster c.
  std::vector<int> perm;
  double href = NA;  // similarity H' to the reference replicate
  // The smallest mean Q of a cluster and the clusters (in the shown order, from 1) whose mean
  // Q is below EMPTY_SHARE: an empty cluster makes the run one of K - 1 clusters.
  double smallest = NA;
  std::vector<int> empty;
  bool ref = false, other = false;
  int mode = 0;  // 1-based mode of its K
};

// Replicates of one K that agree with each other: each within the threshold of the lead.
struct Mode {
  std::vector<int> runs;  // indices into the run list
  int lead = -1;          // the member with the highest ln P(D)
  std::vector<double> q;  // mean aligned Q, n x k, in plot-colour order
};

// The runs of one K and what is computed from them.
struct KGroup {
  int k = 0;
  std::vector<int> runs;  // indices into the run list, by replicate
  int ref = -1;           // index of the reference run
  int inmode = 0;         // runs averaged into q (the reference's mode)
  int refmode = 0;        // index of the reference's mode in modes
  double mean = NA, sd = NA, lprime = NA, l2 = NA, deltak = NA, hmean = NA;
  std::string panel;  // every run a projection onto this one panel: its clusters, not aligned
  std::vector<double> q;   // mean aligned Q of the reference's mode, n x k, in plot-colour order
  std::vector<Mode> modes;  // the major mode (most runs) first
  // Across the replicates used (with a trace, not left out), cut to the shortest: R-hat of
  // ln likelihood and alpha, of the K and of every mode; the runs found converged (-1: none
  // was checked); the cross-entropy's mean and SD over the replicates that have one.
  double rhat_ll = NA, rhat_alpha = NA;
  std::vector<double> mode_rhat_ll, mode_rhat_alpha;
  int converged = -1, checked = 0;
  double ce = NA, ce_sd = NA;
  double lnml = NA, se_lnml = NA;  // the stepping-stone ln marginal likelihood: mean over the replicates, SE
};

// The individuals of the runs, with the names of samples and populations when known.
struct Inds {
  int n = 0;
  std::vector<int> index, pop;     // pop empty: no population column
  std::vector<std::string> label;  // empty: no labels
  std::vector<std::string> sample;  // empty: no sample names
  std::map<int, std::string> popname;
  std::map<int, std::string> group;     // the group of each population (--groups); empty: none
  std::vector<std::string> grouporder;  // the groups in the order of the groups table
  std::vector<int> poporder;  // the population numbers in the order of every figure and table
  std::map<int, int> rank;    // the place of every population in poporder
  bool ordered = false;       // groups or an order given: the tables follow poporder too
  std::string popfile, labelfile, groupfile;  // where the names and groups came from
  std::string PopText(int p) const;  // the name of population p, else its number
  std::string GroupOf(int p) const;  // the group of population p; empty: none
  int Rank(int p) const;             // the place of population p in poporder
};

// Runs of one model-defining setting; differs holds the keys in which the groups of a
// summary differ, with this group's values, and name its folder under --by-setting.
struct Setting {
  std::vector<Run> runs;
  std::vector<std::pair<std::string, std::string>> differs;
  std::string name;
};

// files.cpp
[[noreturn]] void Fail(const std::string& msg);
void Warn(const std::string& msg);
void SaveFile(const std::string& path, const std::string& bytes);
struct OutFile {  // a file written piece by piece, every write checked
  explicit OutFile(const std::string& path);
  void Put(const std::string& bytes);
  void Close();
  std::string path;
  FILE* f;
};
void MakeDir(const std::string& path);
std::string BeginOutput(const std::string& out, const std::string& runsdir);
void FinishOutput();

// read.cpp
std::vector<Run> FindRuns(const std::string& dir);
bool ReadResults(const std::string& file, Run& r);
bool ReadQFile(const std::string& file, Run& r);
void ReadTrace(const std::string& file, Run& r);
void NumberReplicates(std::vector<Run>& runs);
std::vector<Run> SelectRuns(std::vector<Run>& found, std::vector<Run>& skipped);
std::vector<KGroup> GroupByK(std::vector<Run>& runs);
std::string Param(const Run& r, const std::string& key);

// settings.cpp
std::vector<std::string> ModelKeys(const std::vector<Run>& runs);
std::vector<Setting> SplitBySetting(const std::vector<Run>& runs);
std::string SettingConflict(const std::vector<Setting>& groups);

// names.cpp
std::vector<std::pair<std::string, std::string>> ReadPairs(const std::string& file,
                                                           const std::vector<std::string>& heads, std::string& err);
Inds MakeInds(const std::vector<Run>& runs, const std::string& popfile, const std::string& labelfile,
              const std::string& groupfile = "", const std::string& order = "");

// groups.cpp
void ReadGroups(Inds& inds, const std::string& file);
void SettleOrder(Inds& inds, const std::string& order);
std::vector<int> TableOrder(const Inds& inds);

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
std::vector<double> PopMeans(const Inds& inds, const std::vector<double>& q, int k, std::vector<int>& pops,
                             std::vector<int>& sizes);
constexpr double EMPTY_SHARE = 0.01;
void EmptyClusters(std::vector<Run>& runs);
int BestDeltaK(const std::vector<KGroup>& ks);
int BestMeanLnP(const std::vector<KGroup>& ks);

// canvas.cpp: a drawing kept as a list of shapes, written as SVG by hand and as PDF and PNG by cairo
struct Shape {
  char kind;  // 'r' filled rectangle, 'f' frame, 'l' polyline, 'c' dot, 't' text
  std::vector<double> v;  // r, f: x y w h; l: x0 y0 x1 y1 ...; c: x y radius; t: x y
  unsigned rgb = 0;
  double width = 1, anchor = 0, angle = 0, size = 11;  // line width; text anchor, angle (degrees), size
  bool dash = false;
  std::string text, title;  // title: shown on hover in the SVG
};
struct Canvas {
  int w = 0, h = 0;
  std::vector<Shape> shapes;
};
void Box(Canvas& c, double x, double y, double w, double h, unsigned rgb);
void Frame(Canvas& c, double x, double y, double w, double h, unsigned rgb = 0, double width = 1);
void Line(Canvas& c, const std::vector<double>& pts, unsigned rgb = 0, double width = 1, bool dash = false);
void Dot(Canvas& c, double x, double y, double r, unsigned rgb);
void Text(Canvas& c, double x, double y, const std::string& s, double anchor = 0, double angle = 0,
          double size = 11, const std::string& title = "");
double TextWidth(const std::string& s, double size = 11);
void TextExtent(double size, double& ascent, double& descent);
std::string Svg(const Canvas& c, bool standalone);
void SavePlot(const Canvas& c, const std::string& base);
void ReleaseFonts();

// plots.cpp
unsigned ColourOf(int c);
void WriteColours(int k, const std::string& file);
std::vector<int> BarOrder(const Inds& inds, const std::vector<double>& q, int k);
// A name under the bar plots: its anchor, whether it runs upwards, the text shown and, when
// that is shortened, the full name; box is the room it takes (x0, y0, x1, y1).
struct BarLabel {
  double x = 0, y = 0;
  bool upright = false;
  std::string text, title;
  double box[4] = {0, 0, 0, 0};
};
// The layout shared by the bar plots. x of bars, cuts and labels counts from left; y of the
// labels from the bottom edge of the bars.
struct BarLayout {
  double left = 64, top = 28;
  std::vector<double> x, w;  // left edge and width of the bar at every place
  double width = 0;
  std::vector<BarLabel> pops, groups;
  std::vector<double> popcuts, groupcuts;  // where one population, one group ends
  double groupband = 0, band = 0;          // heights: the group names; all under the bars
};
BarLayout LayOutBars(const Inds& inds, const std::vector<int>& order);
std::string KRange(const std::vector<KGroup>& ks);
bool HasTrace(const std::vector<Run>& runs, const KGroup& g);
struct Series {
  std::vector<double> x, y, err;  // err empty: no error bars
  unsigned rgb = 0;
  bool points = true;
  std::string name;  // legend entry; empty: none
};
Canvas Chart(int w, int h, const std::string& title, const std::string& xlab, const std::string& ylab,
             const std::vector<Series>& ss, bool intx, double xlo = NA, double xhi = NA,
             const std::vector<std::pair<double, std::string>>& marks = {});
struct Plots {  // every plot by its file name (without extension)
  std::vector<std::pair<std::string, Canvas>> list;
  const Canvas* Find(const std::string& name) const;
};
Plots DrawPlots(const std::vector<Run>& runs, const std::vector<KGroup>& ks, const Inds& inds);

// drift.cpp
std::vector<double> ReadDrift(const std::string& file, int k);
bool WriteDriftTable(const std::string& dir, const std::vector<Run>& runs, const std::string& file);

// diagnostics.cpp: the diagnostics of MCMC draws, one vector of draws per chain, all of one length
using Chains = std::vector<std::vector<double>>;
double QNorm(double p);
double Rhat(const Chains& x);
double EssBulk(const Chains& x);
double EssTail(const Chains& x);
struct PieceStat {  // R-hat over the pieces of one chain and the ESS within them; NA when too short
  double rhat = NA, ess = NA;
  size_t len = 0;  // draws in a piece
};
PieceStat PieceRhat(const std::vector<double>& x, int pieces, bool folded);
double QChisq3Upper(double a);

// convergence.cpp: trace files, the judgement of every run and the R-hat across replicates
struct Limits {
  double max_rhat = 1.01, min_ess = 100;  // R-hat is judged against the larger of max_rhat and its limit at the ESS
  bool keep = false;  // keep the runs that did not converge in the statistics
};
std::vector<std::string> TabFields(const std::string& line);
bool FiniteNumber(const std::string& s, double& x);
void ReadTraceFile(const std::string& file, Run& r);
bool AnyTraced(const std::vector<Run>& runs);
bool LeftOut(const Run& r);
void CompareReplicates(const std::vector<Run>& runs, KGroup& g);
void WriteDiagnostics(const std::vector<Run>& runs, const std::string& file);
Canvas TracePanels(const std::vector<Run>& runs, const KGroup& g);
std::string ConvergenceSection(const std::vector<Run>& runs, const std::vector<KGroup>& ks, const Plots& plots,
                               const Limits& lim);

// verdict.cpp: the judgement of a run on every variable of its trace
extern const int PIECES;         // a chain is cut into this many pieces
extern const double FALSE_FLAG;  // the chance a stationary run is flagged by R-hat, by design
double PieceLimit(const PieceStat& p, double tests);
void CheckRun(Run& r, const Limits& lim);
void CheckRuns(std::vector<Run>& runs, const Limits& lim);
std::string Apart(double x, double limit, int digits);

// crossentropy.cpp: held-out genotypes scored under the posterior means of a run
struct HeldCopy {
  int ind, locus, allele;  // individual and locus from 1, the allele as written in the data file
};
HeldOut CrossEntropy(const std::vector<double>& q, int k, const std::vector<int>& index, const Freqs& f,
                     const std::vector<HeldCopy>& copies);
void ReadHeldOut(const std::string& stem, Run& r);
void CrossEntropyStats(const std::vector<Run>& runs, KGroup& g);
int BestCrossEntropy(const std::vector<KGroup>& ks);
std::string HeldOutApart(const std::vector<Run>& runs);
void ApartByHeldOut(const std::vector<Run>& runs, std::vector<KGroup>& ks);
bool AnyHeldOut(const std::vector<Run>& runs);
Canvas CrossEntropyPlot(const std::vector<KGroup>& ks);

// marginal.cpp: the stepping-stone marginal likelihood and the heated chains' swaps
void ReadRunLine(const std::string& line, Run& r);  // either line of a results file, else nothing
bool AnyMarginal(const std::vector<Run>& runs);
bool AnySwaps(const std::vector<Run>& runs);
void MarginalStats(const std::vector<Run>& runs, KGroup& g);
int BestMarginal(const std::vector<KGroup>& ks);  // index of the K of the highest lnml; -1: none
bool NearBestMarginal(const std::vector<KGroup>& ks, int j);
Canvas MarginalPlot(const std::vector<KGroup>& ks);

// report.cpp
using Table = std::vector<std::vector<std::string>>;  // first row: column names
std::string Fmt(double x);
std::string Fixed(double x, int d);
std::string Esc(const std::string& s);
std::string Html(const Table& t, const std::vector<std::string>& cls = {});
std::string Figure(const Plots& plots, const std::string& name, const std::string& caption = "");
void WriteRunsTable(const std::vector<Run>& runs, const std::string& file);
void WriteKTable(const std::vector<Run>& runs, const std::vector<KGroup>& ks, const std::string& file);
void WriteQTable(const Inds& inds, const std::vector<double>& q, int k, const std::string& file);
void WritePopTable(const Inds& inds, const KGroup& g, const std::string& file);
std::string Share(double x);
std::string GroupText(const Inds& inds, int p);

// tidy.cpp: the long tables, one value a row
void WriteQLong(const std::vector<Run>& runs, const std::vector<KGroup>& ks, const Inds& inds, const std::string& file);
void WriteLnPLong(const std::vector<Run>& runs, const std::vector<KGroup>& ks, const std::string& file);
void WriteReport(const std::vector<Run>& runs, const std::vector<Run>& skipped, const std::vector<KGroup>& ks,
                 const Inds& inds, const Plots& plots, double threshold, const Limits& lim, const std::string& dir);

#endif
