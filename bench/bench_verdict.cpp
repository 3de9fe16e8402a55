// The convergence verdict of quorvel-summary on chains given as trace files (a header of
// sweep, phase, lnlike, alpha, F1 ... FK or r, then one row per sweep, every row of phase
// collect): one line per file, "file, converged, split R-hat and
// bulk ESS of lnlike (R's posterior package's: what an lnlike-only rule at fixed limits
// would judge), reason" separated by tabs, then with --vars every variable judged as
// name:bulk ESS:R-hat of the pieces:its limit:ESS within the pieces. bench/verdict.py writes the
// chains and counts the lines; --max-rhat and --min-ess as quorvel-summary takes them.
#include <cstdlib>
#include <iostream>
#include <string>

#include "summary.h"

int main(int argc, char** argv) {
  Limits lim;
  bool vars = false;
  for (int a = 1; a < argc; a++) {
    std::string arg = argv[a];
    if ((arg == "--max-rhat" || arg == "--min-ess") && a + 1 < argc) {
      (arg == "--max-rhat" ? lim.max_rhat : lim.min_ess) = std::atof(argv[++a]);
      continue;
    }
    if (arg == "--vars") {
      vars = true;
      continue;
    }
    Run r;
    r.path = arg;
    ReadTraceFile(arg, r);
    CheckRun(r, lim);
    std::cout << arg << '\t' << r.check.converged << '\t' << Fmt(r.check.rhat_ll) << '\t' << Fmt(r.check.ess_bulk_ll)
              << '\t' << (r.check.reason.empty() ? "NA" : r.check.reason);
    for (auto& v : r.check.vars)
      if (vars) std::cout << '\t' << v.name << ':' << Fmt(v.ess) << ':' << Fmt(v.rhat) << ':' << Fmt(v.limit) << ':' << Fmt(v.within);
    std::cout << '\n';
  }
  return 0;
}
