// quorvel-summary: turns a directory of quorvel runs into tables, plots and a report.
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "summary.h"

// Parses the command line, finds the usable runs below a directory and turns them into tables,
// plots and a report. Control passes from main through ParseOptions and Summarise to
// SummariseSetting, once for each model setting, which computes the statistics and then hands over
// to WriteAll. These steps share the vector of runs and the list of KGroup, which the calls fill
// in one after another, so their order matters. Files go below the path that BeginOutput returns,
// and FinishOutput is called once the last one is written.
static const char* USAGE =
    "usage: quorvel-summary RUNS_DIR -o OUT [options]\n"
    "Reads every quorvel results file (*_f) below RUNS_DIR with its _q file, run.log, trace and\n"
    "held-out genotypes, and writes runs.tsv, k.tsv, diagnostics.tsv, the aligned Q tables, plots/\n"
    "and report.html into OUT.\n"
    "options:\n"
    "  -o OUT            directory to write into (made when missing)\n"
    "  --threshold H     similarity H' within which replicates form one mode, in (0, 1] (0.9)\n"
    "  --pops FILE       population names: number and name, one pair a line\n"
    "                    (default: populations.tsv beside the runs' data file)\n"
    "  --labels FILE     sample names: label and sample, one pair a line\n"
    "                    (default: labels.tsv beside the runs' data file)\n"
    "  --groups FILE     groups of populations (e.g. regions): population and group, one\n"
    "                    pair a line; the bars are grouped by them, with their names below\n"
    "  --order LIST|FILE the order of groups and populations: names separated by commas,\n"
    "                    or one a line in a file of that name\n"
    "  --by-setting      runs of different model settings each get a summary of their own in\n"
    "                    a subfolder of OUT (without it they are refused)\n"
    "  --allow-skipped   exit 0 even when runs had to be left out\n"
    "  --max-rhat R      a run converged when, for every traced variable, the R-hat of\n"
    "                    four pieces of its chain is at most R (1.01) or within the limit\n"
    "                    that its Monte Carlo error allows\n"
    "  --min-ess N       ... and its bulk effective sample size is at least N (100)\n"
    "  --keep-unconverged\n"
    "                    keep the runs that did not converge in ln P(D), delta K, the\n"
    "                    cross-entropy and the choice of the alignment reference\n"
    "  -h, --help        this text\n"
    "  -V, --version     the version\n";

// An empty string means the option was not given. ParseOptions insists on dir and out; empty pops
// or labels make MakeInds look beside the runs' data files instead.
struct Options {
  std::string dir, out, pops, labels, groups, order;
  double threshold = 0.9;
  bool allow = false, bysetting = false;
  Limits limits;
};

// Bad usage: the reason and where the help is, exit status 2.
[[noreturn]] static void BadUsage(const std::string& msg) {
  std::cerr << "quorvel-summary: error: " << msg << "\nTry 'quorvel-summary --help'.\n";
  std::exit(2);
}

static Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Captures i by reference, so taking a value also moves the loop past it. The next argument is
    // taken whatever it looks like, even with a leading '-'.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) BadUsage(a + " needs a value");
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::cout << USAGE;
      std::exit(0);
    } else if (a == "-V" || a == "--version") {
      std::cout << "quorvel-summary " QUORVEL_VERSION "\n";
      std::exit(0);
    } else if (a == "-o") {
      o.out = value();
    } else if (a == "--threshold") {
      std::string v = value();
      char* end = nullptr;
      o.threshold = std::strtod(v.c_str(), &end);
      // strtod leaves end at the terminator for an empty string, hence the separate test for it;
      // *end catches trailing text as in "0.9x". The range is tested by a negated condition so
      // that "nan", for which every comparison is false, is refused too.
      if (v.empty() || *end || !(o.threshold > 0 && o.threshold <= 1))
        BadUsage("--threshold needs a number in (0, 1], not '" + v + "'");
    } else if (a == "--pops") {
      o.pops = value();
    } else if (a == "--labels") {
      o.labels = value();
    } else if (a == "--groups") {
      o.groups = value();
    } else if (a == "--order") {
      o.order = value();
    } else if (a == "--by-setting") {
      o.bysetting = true;
    } else if (a == "--allow-skipped") {
      o.allow = true;
    } else if (a == "--max-rhat" || a == "--min-ess") {
      std::string v = value();
      char* end = nullptr;
      double x = std::strtod(v.c_str(), &end);
      bool rhat = a == "--max-rhat";
      // The upper bound keeps out "inf". So 0.99 is refused for --max-rhat, while 0 is accepted
      // for --min-ess.
      if (v.empty() || *end || !(rhat ? x >= 1 && x < INFINITY : x >= 0 && x < INFINITY))
        BadUsage(a + (rhat ? " needs a number of 1 or more" : " needs a number of 0 or more") + ", not '" + v + "'");
      (rhat ? o.limits.max_rhat : o.limits.min_ess) = x;
    } else if (a == "--keep-unconverged") {
      o.limits.keep = true;
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" does not get here, as an option needs more than one character; it counts as the
      // runs directory.
      BadUsage("unknown option '" + a + "'");
    } else if (!o.dir.empty()) {
      BadUsage("one runs directory only, not also '" + a + "'");
    } else {
      o.dir = a;
    }
  }
  if (o.dir.empty()) BadUsage("give the runs directory");
  if (o.out.empty()) BadUsage("give the output directory with -o OUT");
  return o;
}

static void WriteAll(const std::vector<Run>& runs, const std::vector<Run>& skipped, const std::vector<KGroup>& ks,
                     const Inds& inds, const Options& o, const std::string& out) {
  MakeDir(out + "/plots");
  WriteRunsTable(runs, out + "/runs.tsv");
  WriteKTable(runs, ks, out + "/k.tsv");
  // A cluster number has the same colour at every K, so the list for the last K also serves the
  // smaller ones.
  WriteColours(ks.back().k, out + "/colours.tsv");
  if (AnyTraced(runs)) WriteDiagnostics(runs, out + "/diagnostics.tsv");
  for (auto& g : ks) {
    std::string k = std::to_string(g.k);
    WriteQTable(inds, g.q, g.k, out + "/q_aligned_K" + k + ".tsv");
    for (size_t m = 0; m < g.modes.size(); m++)
      WriteQTable(inds, g.modes[m].q, g.k, out + "/q_aligned_K" + k + "_mode" + std::to_string(m + 1) + ".tsv");
    // A run's q keeps its own cluster order; perm is applied only to the copy written here. Within
    // one K only rep tells the file names apart, so two runs sharing it would write to the same
    // file.
    for (int i : g.runs)
      WriteQTable(inds, Permute(runs[i].q, inds.n, g.k, runs[i].perm), g.k,
                  out + "/q_rep_K" + k + "_r" + std::to_string(runs[i].rep) + ".tsv");
    WritePopTable(inds, g, out + "/pop_q_K" + k + ".tsv");
  }
  // The canvases are kept after saving because the report takes them as well.
  Plots plots = DrawPlots(runs, ks, inds);
  for (auto& [name, canvas] : plots.list) SavePlot(canvas, out + "/plots/" + name);
  WriteQLong(runs, ks, inds, out + "/q_long.tsv");
  WriteLnPLong(runs, ks, out + "/lnpd_long.tsv");
  WriteReport(runs, skipped, ks, inds, plots, o.threshold, o.limits, out);
}

// The summary of runs of one setting into the folder out; returns the line that says so.
static std::string SummariseSetting(std::vector<Run> runs, const std::vector<Run>& skipped, const Options& o,
                                    const std::string& out, const std::string& shown) {
  // runs is this function's own copy, so what the calls below change does not reach the caller's
  // list.
  NumberReplicates(runs);
  for (auto& r : runs)
    if (!r.numbered.empty() && r.numbered != "in no rep<R> folder")
      Warn(r.path + ": " + r.numbered + ", numbered " + std::to_string(r.rep));
  CheckRuns(runs, o.limits);
  // Each group refers to its runs by their index in runs, so from here on the vector must not be
  // reordered or shortened.
  std::vector<KGroup> ks = GroupByK(runs);
  for (auto& g : ks) {
    AlignReplicates(runs, g, o.threshold);
    LnPStats(runs, g);
    MeanQ(runs, g);
    CompareReplicates(runs, g);
    CrossEntropyStats(runs, g);
    MarginalStats(runs, g);
  }
  // These calls take all K together and therefore wait until the loop has dealt with every group.
  ApartByHeldOut(runs, ks);
  DeltaK(ks);
  AlignAcrossK(runs, ks);
  EmptyClusters(runs);
  // The individuals, their populations and labels are taken from the first run, so all runs here
  // must have the same individuals in the same order.
  Inds inds = MakeInds(runs, o.pops, o.labels, o.groups, o.order);
  MakeDir(out);
  WriteDriftTable(o.dir, runs, out + "/drift.tsv");
  WriteAll(runs, skipped, ks, inds, o, out);
  // Names the folder the user asked for, since out is the path being written to for now.
  return std::to_string(runs.size()) + " runs, " + KRange(ks) + "; written to " + shown;
}

static int Summarise(const Options& o) {
  if (!std::filesystem::exists(o.dir)) Fail(o.dir + ": no such directory");
  if (!std::filesystem::is_directory(o.dir)) Fail(o.dir + ": not a directory");
  std::vector<Run> found = FindRuns(o.dir), skipped;
  if (found.empty()) Fail("no results files (*_f) below " + o.dir);
  std::vector<Run> runs = SelectRuns(found, skipped);
  for (auto& r : skipped) std::cerr << "quorvel-summary: skipped " << r.path << ": " << r.problem << "\n";
  if (runs.empty()) Fail("no run below " + o.dir + " can be used (" + std::to_string(skipped.size()) + " skipped)");
  std::vector<Setting> settings = SplitBySetting(runs);
  // Checked before BeginOutput, so a refusal comes before any output is started.
  if (settings.size() > 1 && !o.bysetting) Fail(SettingConflict(settings));
  std::string tmp = BeginOutput(o.out, o.dir);
  std::vector<std::string> said;
  if (settings.size() == 1) {
    said.push_back(SummariseSetting(runs, skipped, o, tmp, o.out));
  } else {
    // The header takes its columns from the first setting and each row from its own, so differs
    // must list the same keys in the same order in all settings. With two keys a row has four
    // columns.
    std::string t = "folder\truns";
    for (auto& kv : settings[0].differs) t += "\t" + kv.first;
    t += "\n";
    for (auto& g : settings) {
      std::string sub = "/" + g.name;
      // Every setting gets the whole list of skipped runs, not just those of its own.
      said.push_back(g.name + ": " + SummariseSetting(g.runs, skipped, o, tmp + sub, o.out + sub));
      t += g.name + "\t" + std::to_string(g.runs.size());
      for (auto& kv : g.differs) t += "\t" + kv.second;
      t += "\n";
    }
    SaveFile(tmp + "/settings.tsv", t);
  }
  ReleaseFonts();
  FinishOutput();
  // Held back until FinishOutput has returned, so that no line reports a summary that was not
  // completed.
  for (auto& line : said) std::cout << line << "\n";
  if (!std::cout.flush()) Fail("cannot write to standard output");
  // Comes last on purpose: the summary of the remaining runs is already finished, and only the
  // outcome of the command changes.
  if (!skipped.empty() && !o.allow)
    Fail(std::to_string(skipped.size()) + " run(s) skipped (listed above), the summary is of the others; "
         "give --allow-skipped to accept that");
  return 0;
}

int main(int argc, char** argv) {
  std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit then fails the write, which is reported
  Options o = ParseOptions(argc, argv);
  // Exceptions from the library, such as a filesystem error, end as an ordinary error message
  // instead of terminating the program.
  try {
    return Summarise(o);
  } catch (const std::exception& e) {
    Fail(e.what());
  }
}
