// quorvel-summary: turns a directory of quorvel runs into tables, plots and a report.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "summary.h"

static int Usage() {
  std::cerr << "usage: quorvel-summary RUNS_DIR -o OUT [--threshold H]\n"
               "  reads every results file (*_f) below RUNS_DIR with its _q file and run.log, and writes\n"
               "  runs.tsv, k.tsv, q_aligned_K<K>.tsv, plots/ and report.html into OUT.\n"
               "  H: similarity to the reference below which a replicate is another mode (0.9).\n";
  return 2;
}

int main(int argc, char** argv) {
  std::string dir, out;
  double threshold = 0.9;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "-o") && i + 1 < argc)
      out = argv[++i];
    else if (!std::strcmp(argv[i], "--threshold") && i + 1 < argc)
      threshold = std::atof(argv[++i]);
    else if (argv[i][0] == '-' || !dir.empty())
      return Usage();
    else
      dir = argv[i];
  }
  if (dir.empty() || out.empty()) return Usage();
  if (!std::filesystem::is_directory(dir)) {
    std::cerr << "quorvel-summary: " << dir << ": not a directory\n";
    return 1;
  }

  std::vector<Run> runs = FindRuns(dir);
  if (runs.empty()) {
    std::cerr << "quorvel-summary: no results files (*_f) below " << dir << "\n";
    return 1;
  }
  std::vector<KGroup> ks = GroupByK(runs);
  for (auto& g : ks) {
    AlignReplicates(runs, g, threshold);
    LnPStats(runs, g);
    MeanQ(runs, g);
  }
  DeltaK(ks);
  AlignAcrossK(runs, ks);

  std::filesystem::create_directories(out);
  WriteRunsTable(runs, out + "/runs.tsv");
  WriteDriftTable(dir, runs, out + "/drift.tsv");
  WriteKTable(runs, ks, out + "/k.tsv");
  for (auto& g : ks) WriteQTable(runs[g.ref], g, out + "/q_aligned_K" + std::to_string(g.k) + ".tsv");
  DrawPlots(runs, ks, out + "/plots");
  WriteReport(runs, ks, threshold, out);
  std::cout << runs.size() << " runs, K = " << ks.front().k << " to " << ks.back().k << "; written to " << out
            << "\n";
  return 0;
}
