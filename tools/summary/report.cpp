// Report: the TSV tables and report.html, one page that holds the tables and the plots.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "summary.h"


// Writes at most ten significant digits and no trailing zeros, so 0.25 gives "0.25" and
// 1234567.8912 gives "1234567.891". NaN is this program's mark for a missing value and becomes
// "NA", the word the tables use for it.
std::string Fmt(double x) {
  if (std::isnan(x)) return "NA";
  char b[40];
  std::snprintf(b, sizeof b, "%.10g", x);
  return b;
}

// x with d decimals; d < 0: three significant digits below 10, one decimal above.
std::string Fixed(double x, int d) {
  // NaN has to be caught before printing, as printf would write it as "nan" or "-nan".
  if (std::isnan(x)) return "NA";
  char b[40];
  // With d = 2, 3.14159 gives "3.14". With d = -1, 3.14159 gives "3.14" by way of three
  // significant digits, while 123.456 takes the one-decimal form and gives "123.5".
  if (d >= 0)
    std::snprintf(b, sizeof b, "%.*f", d, x);
  else
    std::snprintf(b, sizeof b, std::fabs(x) < 10 ? "%.3g" : "%.1f", x);
  std::string s = b;
  // A small negative value can round to a zero that still carries its minus sign. When the text
  // holds nothing but zeros, dots and minus signs, the comparison s[0] == '-' is 1 for a sign and
  // substr drops that one character: -0.04 with d = 1 prints as "-0.0" and comes out as "0.0".
  return s == "-0" || s.find_first_not_of("-0.") == std::string::npos ? s.substr(s[0] == '-') : s;
}

// A count, NA when there is none.
static std::string Count(int n, bool known) { return known ? std::to_string(n) : "NA"; }

// Full precision for the TSV files; for the page, ln P(D) and its kin to one decimal, H' to three.
static Table RunsRows(const std::vector<Run>& runs, bool round) {
  // One row builder serves the TSV file and the page. With round set, F applies the decimals named
  // at each call; without it, that number is ignored and Fmt is used.
  auto F = [round](double x, int d) { return round ? Fixed(x, d) : Fmt(x); };
  // The cells pushed for each run below follow this header by position alone, so a new column has
  // to go in at the same place in both lists.
  Table t = {{"K", "rep", "seed", "lnpd", "mean_lnlike", "var_lnlike", "mean_alpha", "h_ref", "other_mode",
              "reference", "clusters", "path", "mode", "cross_entropy", "heldout_copies", "floor_copies",
              "smallest_share", "empty_clusters"}};
  // Whether the optional columns exist is settled once for the whole table, not per run. Header
  // and rows test the same two flags in the same order, which keeps every row as long as the
  // header.
  bool marginal = AnyMarginal(runs), swaps = AnySwaps(runs);
  if (marginal) t[0].push_back("lnml"), t[0].push_back("se_lnml");
  if (swaps) t[0].push_back("swaps_accepted");
  for (auto& r : runs) {
    // Cluster numbers in perm count from 0 and are shown from 1, so {1, 0, 2} is written "2,1,3".
    // The numbers in empty are written as they stand, without adding 1.
    std::string perm, empty;
    for (int c : r.perm) perm += (perm.empty() ? "" : ",") + std::to_string(c + 1);
    for (int c : r.empty) empty += (empty.empty() ? "" : ",") + std::to_string(c);
    // The two counts from the held-out genotypes are whole numbers and cannot be NaN themselves,
    // so a NaN cross-entropy is what turns them into "NA".
    t.push_back({std::to_string(r.k), std::to_string(r.rep), r.seed, F(r.lnpd, 1), F(r.meanll, 1), F(r.varll, 1),
                 F(r.alpha, 4), F(r.href, 3), r.other ? "1" : "0", r.ref ? "1" : "0", perm, r.path,
                 std::to_string(r.mode), F(r.held.ce, 4), Count(r.held.copies, !std::isnan(r.held.ce)),
                 Count(r.held.floored, !std::isnan(r.held.ce)), round ? Fixed(r.smallest, 3) : Fmt(r.smallest),
                 empty.empty() ? "NA" : empty});
    if (marginal) t.back().push_back(F(r.lnml, 2)), t.back().push_back(F(r.se_lnml, 2));
    if (swaps) {
      std::string s;
      for (double x : r.swaps) s += (s.empty() ? "" : ",") + (round ? Fixed(x, 1) : Fmt(x));
      // A run without swap figures still gets a cell, since a missing one would leave its row
      // shorter than the header.
      t.back().push_back(s.empty() ? "NA" : s);
    }
  }
  return t;
}

// The runs with a cluster of (nearly) no ancestry, by K, and what to try; empty when none has one.
static std::string EmptyNote(const std::vector<Run>& runs, const std::vector<KGroup>& ks) {
  std::string list;
  for (auto& g : ks) {
    std::string reps;
    int n = 0;
    // NaN stands for "no run seen yet". Every comparison with NaN is false, so the isnan test
    // below has to let the first value in before smaller ones can replace it.
    double least = NA;
    for (int i : g.runs) {
      const Run& r = runs[i];
      if (r.empty.empty()) continue;
      // The old value of n picks the separator and the increment counts the run, so replicates 2
      // and 5 give "2, 5" and leave n at 2.
      reps += (n++ ? ", " : "") + std::to_string(r.rep);
      if (std::isnan(least) || r.smallest < least) least = r.smallest;
    }
    // A K with no such run adds no list item. If that holds for every K, the list stays empty and
    // the whole note is dropped.
    if (!n) continue;
    list += "<li>K = " + std::to_string(g.k) + ": " + (n == 1 ? "rep " : "reps ") + reps + " (" + std::to_string(n) +
            " of " + std::to_string(g.runs.size()) + " runs), a cluster's mean Q down to " + Fixed(least, 3) + ": K = " + std::to_string(g.k) + " fits like K = " +
            std::to_string(g.k - 1) + "</li>\n";
  }
  if (list.empty()) return "";
  // EMPTY_SHARE is a fraction and is shown as a whole percentage, hence the factor of 100 and no
  // decimals.
  return "<div class=\"note\"><p><b>Empty clusters.</b> In these runs a cluster holds less than " + Fixed(100 * EMPTY_SHARE, 0) +
         " % of the ancestry (mean Q over the individuals; the runs table's smallest_share and empty_clusters):</p>\n<ul>\n" +
         list +
         "</ul>\n<p>Such a K adds nothing to the one below it, whatever its ln P(D). Try another frequency model "
         "(FREQSCORR 1 for correlated frequencies, or 0 for independent ones; DRIFT 1), and a longer BURNIN and more "
         "NUMREPS; a cluster that stays empty says the data hold no more clusters.</p></div>\n";
}

// Row j + 1 of the result belongs to ks[j], after the header in row 0. The loop for the marginal
// likelihood below and KTable both add cells by that offset, so no group may be skipped or
// reordered here.
static Table KRows(const std::vector<Run>& runs, const std::vector<KGroup>& ks, bool round) {
  auto F = [round](double x, int d) { return round ? Fixed(x, d) : Fmt(x); };
  Table t = {{"K", "runs", "mean_lnpd", "sd_lnpd", "l_prime", "abs_l_double_prime", "delta_k", "mean_h",
              "reference_rep", "runs_in_mode", "modes", "rhat_lnlike", "converged_runs", "cross_entropy",
              "sd_cross_entropy"}};
  // Delta K is the one value given -1 decimals, as its size varies widely: on the page 3.456
  // becomes "3.46" and 1234.56 becomes "1234.6". A negative converged count means it is not known
  // and is shown as "NA".
  for (auto& g : ks)
    t.push_back({std::to_string(g.k), std::to_string(g.runs.size()), F(g.mean, 1), F(g.sd, 1), F(g.lprime, 1),
                 F(g.l2, 1), F(g.deltak, -1), F(g.hmean, 3), std::to_string(runs[g.ref].rep),
                 std::to_string(g.inmode), std::to_string(g.modes.size()), F(g.rhat_ll, 3),
                 Count(g.converged, g.converged >= 0), F(g.ce, 4), F(g.ce_sd, 4)});
  if (AnyMarginal(runs)) {
    t[0].push_back("lnml"), t[0].push_back("se_lnml");
    for (size_t j = 0; j < ks.size(); j++) t[j + 1].push_back(F(ks[j].lnml, 2)), t[j + 1].push_back(F(ks[j].se_lnml, 2));
  }
  return t;
}

// Cells are joined by tabs, and the last cell of a row is followed by the line break instead.
// Nothing is quoted or escaped, so a cell must not hold a tab or a line break itself.
static std::string Tsv(const Table& t) {
  std::string s;
  for (auto& row : t)
    for (size_t c = 0; c < row.size(); c++) s += row[c] + (c + 1 < row.size() ? '\t' : '\n');
  return s;
}

void WriteRunsTable(const std::vector<Run>& runs, const std::string& file) { SaveFile(file, Tsv(RunsRows(runs, false))); }

void WriteKTable(const std::vector<Run>& runs, const std::vector<KGroup>& ks, const std::string& file) {
  SaveFile(file, Tsv(KRows(runs, ks, false)));
}

// The group of population p in the tables; NA for a population without one.
std::string GroupText(const Inds& inds, int p) {
  std::string g = inds.GroupOf(p);
  return g.empty() ? "NA" : g;
}

// Always prints six decimals, so 0.25 becomes "0.250000", where Fmt would drop the zeros.
std::string Share(double x) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6f", x);
  return b;
}

// index, label, [sample], pop, [population], [group], then the K clusters; names and groups
// only when known, the individuals in the order of the tables.
void WriteQTable(const Inds& inds, const std::vector<double>& q, int k, const std::string& file) {
  // These three flags decide both the header and the cells of each row. The order of the tests in
  // the loop has to stay that of the header lines.
  bool names = !inds.sample.empty(), pops = !inds.popname.empty(), groups = !inds.group.empty();
  Table t = {{"index", "label"}};
  if (names) t[0].push_back("sample");
  t[0].push_back("pop");
  if (pops) t[0].push_back("population");
  if (groups) t[0].push_back("group");
  for (int c = 0; c < k; c++) t[0].push_back("cluster" + std::to_string(c + 1));
  // TableOrder changes only the order of the rows. Each i it gives is still the individual's own
  // position, which is why it indexes the names, the populations and q alike.
  for (int i : TableOrder(inds)) {
    t.push_back({std::to_string(inds.index[i]), inds.label.empty() ? "NA" : inds.label[i]});
    if (names) t.back().push_back(inds.sample[i]);
    t.back().push_back(inds.pop.empty() ? "NA" : std::to_string(inds.pop[i]));
    if (pops) t.back().push_back(inds.pop.empty() ? "NA" : inds.PopText(inds.pop[i]));
    if (groups) t.back().push_back(GroupText(inds, inds.pop[i]));
    // The proportions lie individual by individual, k values each. With k = 3, cluster c = 1 of
    // individual i = 2 is at 2 * 3 + 1 = 7.
    for (int c = 0; c < k; c++) t.back().push_back(Share(q[i * k + c]));
  }
  SaveFile(file, Tsv(t));
}

// Mean Q of the reference's mode per population: pop, [population], [group], individuals, clusters.
static Table PopRows(const Inds& inds, const KGroup& g, bool round) {
  std::vector<int> pops, sizes;
  // PopMeans also fills pops and sizes. Entry r of both goes with the g.k means that start at m[r
  // * g.k], so the three must be read in step.
  std::vector<double> m = PopMeans(inds, g.q, g.k, pops, sizes);
  bool named = !inds.popname.empty(), groups = !inds.group.empty();
  Table t = {{"pop"}};
  if (named) t[0].push_back("population");
  if (groups) t[0].push_back("group");
  t[0].push_back("individuals");
  for (int c = 0; c < g.k; c++) t[0].push_back("cluster" + std::to_string(c + 1));
  for (size_t r = 0; r < pops.size(); r++) {
    // Without populations in the data the row is labelled "all" in place of a population number or
    // name.
    bool all = inds.pop.empty();
    t.push_back({all ? "all" : std::to_string(pops[r])});
    if (named) t.back().push_back(all ? "all" : inds.PopText(pops[r]));
    if (groups) t.back().push_back(GroupText(inds, pops[r]));
    t.back().push_back(std::to_string(sizes[r]));
    for (int c = 0; c < g.k; c++) t.back().push_back(round ? Fixed(m[r * g.k + c], 3) : Share(m[r * g.k + c]));
  }
  return t;
}

// Mean Q of the reference's mode per group of populations (--groups): group, populations,
// individuals, clusters; the groups in the order of the figures (populations without a group
// as NA). Empty when no groups are given.
static Table GroupRows(const Inds& inds, const KGroup& g) {
  // The result here has not even a header row. The caller must test for that before passing it to
  // Html, which reads t[0] unconditionally.
  if (inds.group.empty() || inds.pop.empty()) return {};
  std::vector<std::string> order;
  // Groups are listed at their first appearance in poporder: populations of groups B, A, B give
  // the order B, A. A sorted container would lose that order, hence the search through a vector.
  for (int p : inds.poporder) {
    std::string grp = GroupText(inds, p);
    if (std::find(order.begin(), order.end(), grp) == order.end()) order.push_back(grp);
  }
  // Sums run over individuals, not over population means, so a large population weighs more. One
  // individual at 0.9 and three of another population at 0.1 give (0.9 + 0.3) / 4 = 0.3, not 0.5.
  std::map<std::string, std::vector<double>> sum;
  std::map<std::string, int> size;
  std::map<std::string, std::set<int>> pops;
  for (int i = 0; i < inds.n; i++) {
    std::string grp = GroupText(inds, inds.pop[i]);
    auto& m = sum[grp];
    // The first individual of a group finds an empty vector and gets g.k zeros; for later ones the
    // size is right already and resize changes nothing.
    m.resize(g.k, 0.0);
    for (int c = 0; c < g.k; c++) m[c] += g.q[i * g.k + c];
    size[grp]++;
    // A set counts a population once, however many of its individuals are in the group.
    pops[grp].insert(inds.pop[i]);
  }
  Table t = {{"group", "populations", "individuals"}};
  for (int c = 0; c < g.k; c++) t[0].push_back("cluster" + std::to_string(c + 1));
  for (auto& grp : order) {
    // A group can be named in poporder and yet have no individual here. Skipping it avoids a
    // division by zero and reading sums that were never made.
    if (!size.count(grp)) continue;
    t.push_back({grp, std::to_string(pops[grp].size()), std::to_string(size[grp])});
    for (int c = 0; c < g.k; c++) t.back().push_back(Fixed(sum[grp][c] / size[grp], 3));
  }
  return t;
}

void WritePopTable(const Inds& inds, const KGroup& g, const std::string& file) {
  SaveFile(file, Tsv(PopRows(inds, g, false)));
}

// Each input character is replaced once, so the ampersand of an inserted "&lt;" is not escaped
// again. Text that has been through here must not be passed through a second time. Quotes are left
// alone, so the result suits text between tags, not attribute values.
std::string Esc(const std::string& s) {
  std::string o;
  for (char c : s) o += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
  return o;
}

// An HTML table; row r (from 1) gets the class cls[r - 1] when that is given.
std::string Html(const Table& t, const std::vector<std::string>& cls) {
  // Every cell is escaped here, so callers hand over plain text; markup in a cell would show up
  // literally. The table needs at least its header row.
  std::string h = "<table>\n<tr>";
  for (auto& c : t[0]) h += "<th>" + Esc(c) + "</th>";
  h += "</tr>\n";
  for (size_t r = 1; r < t.size(); r++) {
    // cls may be shorter than the table or empty. The bounds test comes first, and rows beyond its
    // end get a plain tag.
    h += r - 1 < cls.size() && !cls[r - 1].empty() ? "<tr class=\"" + cls[r - 1] + "\">" : "<tr>";
    for (auto& c : t[r]) h += "<td>" + Esc(c) + "</td>";
    h += "</tr>\n";
  }
  return h + "</table>\n";
}

// A table in a box that scrolls sideways when it is wider than the page, as the bar plots do.
static std::string Scroll(const std::string& table) { return "<div class=\"scroll\">" + table + "</div>\n"; }

// A plot drawn into the page itself, so that the page needs no other file. A bar plot keeps
// its size, so that its names stay readable, in a box that scrolls sideways when it is wider
// than the page.
std::string Figure(const Plots& plots, const std::string& name, const std::string& caption) {
  // A plot that was not drawn gives an empty string and not an error. The report therefore asks
  // for every figure it might have, and those without data simply do not appear.
  const Canvas* c = plots.Find(name);
  if (!c) return "";
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test: "barplot_all" and "barplot_K3_mode1" are wide, "lnpd" is not. A new bar plot needs the
  // same prefix to get the scrolling box.
  bool wide = name.rfind("barplot", 0) == 0;
  return std::string(wide ? "<figure class=\"wide\"><div class=\"scroll\">" : "<figure>") + Svg(*c, false) +
         (wide ? "</div>" : "") + (caption.empty() ? "" : "<figcaption>" + Esc(caption) + "</figcaption>") +
         "</figure>\n";
}

// What the runs have for one setting: "100", or "100 (4 runs), 200 (2 runs)" when they differ.
template <class F>
static std::string Over(const std::vector<Run>& runs, F value) {
  // Values keep the order in which the runs first show them, which a map would replace by
  // alphabetical order.
  std::vector<std::pair<std::string, int>> seen;
  for (auto& r : runs) {
    std::string v = value(r);
    size_t j = 0;
    while (j < seen.size() && seen[j].first != v) j++;
    // When the search ran off the end, the new pair lands exactly at index j, so the increment
    // that follows is right for old and new values alike.
    if (j == seen.size()) seen.push_back({v, 0});
    seen[j].second++;
  }
  // A value shared by all runs is shown without a count. With no runs at all, the loop below adds
  // nothing and the result is empty.
  if (seen.size() == 1) return seen[0].first;
  std::string s;
  for (auto& [v, n] : seen) s += (s.empty() ? "" : ", ") + v + " (" + std::to_string(n) + (n == 1 ? " run)" : " runs)");
  return s;
}

// Seeds 5, 5 and 9 and one run without a listed seed give "5 to 9, only 2 different for 3 runs; 1
// run from the clock, seed not listed".
static std::string Seeds(const std::vector<Run>& runs) {
  std::set<long long> seeds;
  int clock = 0;
  for (auto& r : runs) {
    if (r.seed == "NA") {
      clock++;
      continue;
    }
    // Any seed other than "NA" has to start with a number, as stoll throws otherwise. The wide
    // type holds seeds beyond the range of an int.
    seeds.insert(std::stoll(r.seed));
  }
  int listed = (int)runs.size() - clock;
  std::string s;
  // The set is sorted, so its two ends are the lowest and highest seed. They may be read only when
  // at least one seed was listed, since an empty set has no first element.
  if (listed)
    s = std::to_string(*seeds.begin()) + " to " + std::to_string(*seeds.rbegin()) + ", " +
        ((int)seeds.size() == listed ? std::string("all different")
                                      : "only " + std::to_string(seeds.size()) + " different for " + std::to_string(listed) + " runs");
  if (clock) s += (s.empty() ? "" : "; ") + std::to_string(clock) + (clock == 1 ? " run" : " runs") + " from the clock, seed not listed";
  return s;
}

static std::string Settings(const std::vector<Run>& runs) {
  // P turns a parameter name into a function that Over can call on each run. It keeps only the
  // pointer to the name, so the text must outlive the call. A parameter that a run does not list
  // is shown as "NA".
  auto P = [](const char* key) { return [key](const Run& r) { return Param(r, key).empty() ? "NA" : Param(r, key); }; };
  Table t = {{"setting", "value"}};
  t.push_back({"data file", Over(runs, P("DATAFILE"))});
  t.push_back({"loci", Over(runs, [](const Run& r) { return std::to_string(r.loci); })});
  t.push_back({"burn-in sweeps (BURNIN)", Over(runs, P("BURNIN"))});
  t.push_back({"collected sweeps (NUMREPS)", Over(runs, P("NUMREPS"))});
  // NOADMIX is tested first because alpha is not reported for that model. INFERALPHA counts as on
  // unless it is exactly "0", so a run that does not list it is described as inferring alpha.
  t.push_back({"model", Over(runs, [](const Run& r) {
                 if (Param(r, "NOADMIX") == "1") return std::string("no admixture (NOADMIX)");
                 bool infer = Param(r, "INFERALPHA") != "0";
                 return "admixture, alpha " + std::string(infer ? "inferred from " : "fixed at ") + Param(r, "ALPHA");
               })});
  // DRIFT takes precedence: a run with DRIFT and FREQSCORR both at 1 is shown as drift.
  t.push_back({"allele frequencies", Over(runs, [](const Run& r) {
                 if (Param(r, "DRIFT") == "1") return std::string("drift (DRIFT)");
                 return std::string(Param(r, "FREQSCORR") == "1" ? "correlated (FREQSCORR)" : "independent");
               })});
  t.push_back({"prior populations (USEPOPINFO)", Over(runs, [](const Run& r) {
                 return Param(r, "USEPOPINFO") == "1" ? "used, MIGRPRIOR " + Param(r, "MIGRPRIOR") : std::string("not used");
               })});
  t.push_back({"seeds", Seeds(runs)});
  // The keys are gathered from all runs, not just the first, so a parameter listed by only some of
  // them still gets a row, with "NA" and a count for the others.
  std::vector<std::string> keys;
  for (auto& r : runs)
    for (auto& kv : r.params)
      if (std::find(keys.begin(), keys.end(), kv.first) == keys.end()) keys.push_back(kv.first);
  Table all = {{"parameter", "value"}};
  for (auto& key : keys) all.push_back({key, Over(runs, P(key.c_str()))});
  return Html(t) + "<details><summary>Every parameter of the runs</summary>\n" + Html(all) + "</details>\n";
}

// Runs of a K that count in its mean ln P(D).
static int Counted(const std::vector<Run>& runs, const KGroup& g) {
  int n = 0;
  // A run counts when it has an ln P(D) and is not left out. NoDeltaK relies on this number to
  // tell whether a standard deviation could exist.
  for (int i : g.runs) n += !std::isnan(runs[i].lnpd) && !LeftOut(runs[i]);
  return n;
}

// The K within the range whose delta K could not be formed, each with why, in a sentence;
// empty when there is none. The ends of the range never have one.
static std::string NoDeltaK(const std::vector<Run>& runs, const std::vector<KGroup>& ks, bool keep) {
  std::string runs_word = keep ? " run" : " converged run";
  std::vector<std::string> items;
  // Only a K with a neighbour on both sides is looked at. Writing j + 1 < size() instead of j <
  // size() - 1 matters for an empty list, where the unsigned subtraction would wrap round to a
  // huge number.
  for (size_t j = 1; j + 1 < ks.size(); j++) {
    const KGroup& g = ks[j];
    if (!std::isnan(g.deltak)) continue;
    std::vector<std::string> why;
    // A neighbour in the list need not be the next K. With K = 2, 3 and 5, the check of K = 3
    // meets 5 where it wants 4 and reports that K = 4 was not run. The pointer comparison tells
    // which side is being looked at.
    for (const KGroup* h : {&ks[j - 1], &ks[j + 1]}) {
      int k = h == &ks[j - 1] ? g.k - 1 : g.k + 1;
      if (h->k != k)
        why.push_back("K = " + std::to_string(k) + " was not run");
      else if (std::isnan(h->mean))
        why.push_back("no" + runs_word + " at K = " + std::to_string(k));
    }
    // Delta K divides by the standard deviation of ln P(D) at this K, which takes at least two
    // counted runs and must not be zero. These reasons are added to those found for the
    // neighbours, so one K can have several.
    int n = Counted(runs, g);
    if (n < 2) why.push_back((n ? "one" : "no") + runs_word + " at K = " + std::to_string(g.k) + ", so no SD");
    else if (!(g.sd > 0)) why.push_back("the SD of its ln P(D) is 0");
    std::string w;
    for (size_t i = 0; i < why.size(); i++) w += (i ? "; " : "") + why[i];
    items.push_back("K = " + std::to_string(g.k) + " (" + w + ")");
  }
  if (items.empty()) return "";
  // Choice cuts the first eight characters, "Delta K ", off this sentence to continue one of its
  // own with "it could not be formed at ...". A change to the opening words has to be matched
  // there.
  std::string s = "Delta K could not be formed at ";
  for (size_t i = 0; i < items.size(); i++)
    s += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return s;
}

// The K of the highest stepping-stone ln marginal likelihood, and the K within two SE of it,
// in a sentence; empty when no run has one.
static std::string MarginalChoice(const std::vector<KGroup>& ks) {
  // A negative index means that no K has a marginal likelihood. The sentence starts with a space
  // because Choice appends it directly to the text before it.
  int b = BestMarginal(ks);
  if (b < 0) return "";
  std::string s = " The stepping-stone ln marginal likelihood is highest at <b>K = " + std::to_string(ks[b].k) + "</b> (" +
                  Fixed(ks[b].lnml, 1) + (std::isnan(ks[b].se_lnml) ? "" : ", SE " + Fixed(ks[b].se_lnml, 1)) + ")";
  std::vector<int> near;
  for (size_t j = 0; j < ks.size(); j++)
    if (NearBestMarginal(ks, (int)j)) near.push_back(ks[j].k);
  if (near.empty()) return s + ".";
  std::string list;
  for (size_t j = 0; j < near.size(); j++)
    list += (j == 0 ? "" : j + 1 == near.size() ? " and " : ", ") + std::to_string(near[j]);
  // With a single K in the list, "them" means that K and the best one; with several, "these"
  // refers to the list.
  return s + "; K = " + list + (near.size() == 1 ? " lies" : " lie") +
         " within two standard errors of it, so the marginal likelihood does not tell " +
         (near.size() == 1 ? "them" : "these") + " apart.";
}

// The K chosen by delta K, by the best mean ln P(D), by the smallest mean cross-entropy and by
// the highest marginal likelihood, in a sentence; the K where delta K could not be formed are
// named.
static std::string Choice(const std::vector<Run>& runs, const std::vector<KGroup>& ks, bool keep) {
  // These are positions in ks, not values of K, and a negative one means that the criterion makes
  // no choice.
  int d = BestDeltaK(ks), l = BestMeanLnP(ks), c = BestCrossEntropy(ks);
  std::string s = "<p class=\"choice\">", apart = HeldOutApart(runs), unformed = NoDeltaK(runs, ks, keep);
  // Exactly one of three openings is written. Replicates that cannot be compared come first, since
  // no delta K exists then and explaining single gaps would mislead; next the case without any
  // delta K; last the chosen K, with a remark on those that were passed over.
  if (!apart.empty())
    s += "No mean ln P(D), delta K or R-hat across replicates is formed: " + Esc(apart) +
         ", whose ln P(D) and ln likelihoods cannot be compared. Give every run one HOLDOUTSEED (quorvel-runs "
         "gives all runs of a runs folder the same). ";
  else if (d < 0)
    s += unformed.empty() ? "Delta K is not defined for these runs (it needs three consecutive K with replicates). "
                          : Esc(unformed) + ", so it chooses no K. ";
  else
    s += "Delta K is highest at <b>K = " + std::to_string(ks[d].k) + "</b> (" + Fixed(ks[d].deltak, -1) + ")" +
         (unformed.empty() ? std::string(". ") : "; it " + Esc(unformed.substr(8)) + ", which the choice passes over. ");
  if (l >= 0) s += "The mean ln P(D) is highest at <b>K = " + std::to_string(ks[l].k) + "</b> (" + Fixed(ks[l].mean, 1) + ").";
  if (c >= 0)
    s += " The mean cross-entropy of the held-out genotypes is lowest at <b>K = " + std::to_string(ks[c].k) + "</b> (" +
         Fixed(ks[c].ce, 4) + ").";
  s += MarginalChoice(ks);
  int out = 0;
  for (auto& r : runs) out += LeftOut(r);
  if (out)
    s += " " + std::to_string(out) + (out == 1 ? " run that did not converge is" : " runs that did not converge are") +
         " left out of these.";
  // A K whose every run was left out has no value to be chosen by: say so, lest the choice
  // among the others read as a choice among all.
  std::vector<int> none;
  for (auto& g : ks) {
    // Starting from "has runs" keeps a K with an empty run list from being reported as one whose
    // runs all failed to converge.
    bool all = !g.runs.empty();
    for (int i : g.runs) all = all && LeftOut(runs[i]);
    if (all) none.push_back(g.k);
  }
  if (!none.empty()) {
    std::string list;
    for (size_t j = 0; j < none.size(); j++)
      list += (j == 0 ? "" : j + 1 == none.size() ? " and " : ", ") + std::to_string(none[j]);
    s += std::string(" No run of K = ") + list + " converged, so " + (none.size() == 1 ? "it takes" : "they take") +
         " no part in the choice: run " + (none.size() == 1 ? "it" : "them") + " longer (see <i>Did the runs converge?</i>).";
  }
  return s + "</p>\n";
}

static std::string KTable(const std::vector<Run>& runs, const std::vector<KGroup>& ks) {
  Table t = KRows(runs, ks, true);
  // A criterion without a choice has a negative index, which equals no j below and so marks no
  // row.
  int d = BestDeltaK(ks), l = BestMeanLnP(ks), x = BestCrossEntropy(ks), ml = BestMarginal(ks);
  std::vector<std::string> cls;  // the chosen rows stand out
  t[0].push_back("chosen by");
  // One K can be chosen by several criteria, and their names are then joined, as in "delta K,
  // cross-entropy".
  for (size_t j = 0; j < ks.size(); j++) {
    std::string c = (int)j == d ? "delta K" : "";
    if ((int)j == l) c += c.empty() ? "mean ln P(D)" : ", mean ln P(D)";
    if ((int)j == x) c += c.empty() ? "cross-entropy" : ", cross-entropy";
    if ((int)j == ml) c += c.empty() ? "marginal likelihood" : ", marginal likelihood";
    bool chosen = !c.empty();  // a K within two SE of the best marginal likelihood is named, not marked
    if (NearBestMarginal(ks, (int)j)) c += c.empty() ? "marginal likelihood (within 2 SE)" : ", marginal likelihood (within 2 SE)";
    // Every row gets this cell, even an empty one, to match the added header. cls grows in step,
    // so cls[j] styles table row j + 1 as Html expects.
    t[j + 1].push_back(c);
    cls.push_back(chosen ? "best" : "");
  }
  return Scroll(Html(t, cls));
}

// The posterior mean F of every cluster of a drift-model K, over the runs of the
// reference's mode, in the clusters' shown order; empty when those runs have no F.
static std::string DriftRows(const std::vector<Run>& runs, const KGroup& g) {
  const Mode& m = g.modes[g.refmode];
  std::vector<double> f(g.k, 0.0);
  for (int i : m.runs) {
    // A single run of the mode without one F per cluster drops the whole table, as a mean over
    // only some of the runs would not fit the count given in the caption.
    if ((int)runs[i].drift.size() != g.k) return "";
    // perm[c] is the run's own cluster shown as cluster c. With perm {1, 0} and F values {0.02,
    // 0.10}, shown cluster 1 receives 0.10. Dividing each term by the number of runs makes the sum
    // a mean.
    for (int c = 0; c < g.k; c++) f[c] += runs[i].drift[runs[i].perm[c]] / m.runs.size();
  }
  Table t = {{"cluster", "F"}};
  for (int c = 0; c < g.k; c++) t.push_back({std::to_string(c + 1), Fixed(f[c], 4)});
  size_t n = m.runs.size();
  return "<div><p>Posterior mean F (drift model), mean of " + std::to_string(n) + (n == 1 ? " run" : " runs") +
         ":</p>\n" + Html(t) + "</div>\n";
}

// How the replicate numbers came about where no rep<R> folder gave them; empty when every
// run has its folder's number.
static std::string Numbering(const std::vector<Run>& runs) {
  std::string none, repeats;
  int n = 0;
  for (auto& r : runs) {
    if (r.numbered.empty()) continue;
    // The path is escaped before the arrow is added, because the arrow is markup that must reach
    // the page unchanged.
    std::string one = Esc(r.path) + " &rarr; " + std::to_string(r.rep);
    // This text has to equal, letter for letter, the one that NumberReplicates stores. If they
    // differ, such runs are listed as repeated numbers instead. Only runs in no folder are counted
    // in n.
    if (r.numbered == "in no rep<R> folder")
      none += (n++ ? ", " : "") + one;
    else
      repeats += (repeats.empty() ? "" : "; ") + one + " (" + Esc(r.numbered) + ")";
  }
  if (none.empty() && repeats.empty()) return "";
  std::string s = "<p>Replicate numbers are those of the rep&lt;R&gt; folders. ";
  if (!none.empty())
    s += std::string(n == 1 ? "One run is" : std::to_string(n) + " runs are") +
         " in no such folder and took the free numbers of their K in path order: " + none + ". ";
  if (!repeats.empty()) s += "A number taken already by another run of the same K was replaced by a free one: " + repeats + ".";
  return s + "</p>\n";
}

static std::string Ancestry(const std::vector<Run>& runs, const std::vector<KGroup>& ks, const Inds& inds,
                            const Plots& plots) {
  std::string o = "<h2>Ancestry</h2>\n" + Figure(plots, "barplot_all", "every K, the individuals in one order");
  for (auto& g : ks) {
    std::string k = std::to_string(g.k);
    o += "<h3>K = " + k + "</h3>\n";
    // Modes are indexed from 0 but shown, and named in the plots, from 1. The name built here must
    // be the one the plot was stored under, or Figure returns nothing and the mode is missing from
    // the page.
    for (size_t m = 0; m < g.modes.size(); m++) {
      std::string reps;
      for (int i : g.modes[m].runs) reps += (reps.empty() ? "" : ", ") + std::to_string(runs[i].rep);
      std::string cap = "mode " + std::to_string(m + 1) + ": " + std::to_string(g.modes[m].runs.size()) + " of " +
                        std::to_string(g.runs.size()) + " runs (rep " + reps + ")" +
                        ((int)m == g.refmode ? ", with the reference run" : "");
      o += Figure(plots, "barplot_K" + k + "_mode" + std::to_string(m + 1), cap);
    }
    // This piece ends the paragraph that each of the headings below opens, so it has to stay the
    // last part of them.
    std::string mode = " (mode " + std::to_string(g.refmode + 1) + "):</p>\n";
    std::string mean = "<div><p>Mean Q by population" + mode + Scroll(Html(PopRows(inds, g, true))) + "</div>\n";
    Table groups = GroupRows(inds, g);
    // GroupRows returns a table without rows when no groups are given, and the test keeps that
    // from reaching Html.
    if (!groups.empty()) mean += "<div><p>Mean Q by group" + mode + Scroll(Html(groups)) + "</div>\n";
    std::string f = DriftRows(runs, g);
    o += "<div class=\"side\">" + mean + f + "</div>\n";
  }
  return o;
}

// The K whose runs are all projections onto one panel: their clusters are the panel's, in its
// order, so their replicates need no alignment and were not relabelled.
static std::string ProjectedNote(const std::vector<Run>& runs, const std::vector<KGroup>& ks) {
  std::string o;
  for (auto& g : ks) {
    if (g.panel.empty()) continue;
    int chunks = 0;
    // Replicates may be joined from different numbers of chunks, so the largest is reported,
    // worded as "up to". The remark is written only when it exceeds 1.
    for (int i : g.runs) chunks = std::max(chunks, runs[i].chunks);
    o += "<p>The runs of K = " + std::to_string(g.k) + " are projections onto the panel " + Esc(g.panel) +
         ": their clusters are the panel's, in its order, so no alignment is needed across their replicates and "
         "none was made (every replicate keeps the panel's cluster numbers; the modes compare them as they are).";
    if (chunks > 1)
      o += " Each replicate was joined from up to " + std::to_string(chunks) +
           " chunks of individuals run apart (chunks.tsv in its folder).";
    o += "</p>\n";
  }
  return o;
}

// The whole page is built in one string and saved by a single call at the end. The plots are
// written into it as SVG, so the page can be moved without the plots folder.
void WriteReport(const std::vector<Run>& runs, const std::vector<Run>& skipped, const std::vector<KGroup>& ks,
                 const Inds& inds, const Plots& plots, double threshold, const Limits& lim, const std::string& dir) {
  // The row classes in this style sheet are tied to the code by name: "best" is set in KTable and
  // "other" further down in this function. A class renamed in one place loses its colour without
  // any error.
  std::string o =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>quorvel-summary</title>\n"
      "<style>body{font-family:sans-serif;margin:1.5em;color:#222}table{border-collapse:collapse;margin:.5em 0}"
      "th,td{border:1px solid #bbb;padding:2px 8px;text-align:right;font-size:90%}th{background:#eee}"
      "td:first-child,th:first-child{text-align:left}"
      "tr.mark td{background:#fde2e2}tr.other td{background:#ececec}tr.best td{background:#e2f0fd;font-weight:bold}"
      "figure{display:inline-block;"
      "margin:.5em;vertical-align:top}svg{max-width:100%;height:auto}figcaption{font-size:80%}"
      "figure.wide{display:block;max-width:100%}.scroll{overflow-x:auto;max-width:100%}.scroll svg{max-width:none}"
      ".scroll table{margin:0}"
      "div.side{display:flex;flex-wrap:wrap;gap:2em;align-items:flex-start}"
      "p.choice{font-size:110%}</style>\n</head><body>\n<h1>quorvel-summary</h1>\n";
  // substr(4) removes the first four characters of the text from KRange, so that text must keep a
  // lead of exactly that length. With a single K the text is used whole.
  o += "<p>" + std::to_string(runs.size()) + " runs, " +
       (ks.size() == 1 ? KRange(ks) : std::to_string(ks.size()) + " values of K (" + KRange(ks).substr(4) + ")") + ", " +
       std::to_string(inds.n) + " individuals. quorvel-summary " QUORVEL_VERSION ".";
  // Only the last part of the path is shown, so the page does not reveal the folders the files
  // came from.
  auto name = [](const std::string& f) { return Esc(std::filesystem::path(f).filename().string()); };
  if (!inds.popfile.empty()) o += " Population names from " + name(inds.popfile) + ".";
  if (!inds.labelfile.empty()) o += " Sample names from " + name(inds.labelfile) + ".";
  if (!inds.groupfile.empty()) o += " Groups from " + name(inds.groupfile) + ".";
  o += "</p>\n" + Choice(runs, ks, lim.keep);
  // Two rows of proportions differ by at most the square root of 2, so the root of 2N is the
  // largest possible distance and H' runs from 0 to 1. For N = 2 and K = 2 with every individual
  // wholly in opposite clusters, the distance is 2, the root of 4 is 2, and H' is 0.
  o += "<p>Within each K the replicates are aligned to a reference, the replicate with the highest "
       "ln P(D), by the cluster permutation that minimises ||Q<sub>i</sub> &minus; Q<sub>ref</sub>||<sub>F</sub>. "
       "H&prime; = 1 &minus; ||Q<sub>i</sub> &minus; Q<sub>j</sub>||<sub>F</sub> / &radic;(2N). Replicates within H&prime; " +
       Fixed(threshold, 3) +
       " of each other form a mode; every mode is shown, the one with most runs first, and a replicate "
       "outside the reference's mode is shaded grey in the runs table (pink marks a run that did not converge). Clusters of each K are matched to those of the "
       "next smaller K, so a colour means the same cluster across K.</p>\n" + ProjectedNote(runs, ks);
  o += "<h2>Settings of the runs</h2>\n" + Settings(runs);
  o += ConvergenceSection(runs, ks, plots, lim);
  o += "<h2>Choosing K</h2>\n" + Figure(plots, "lnpd") + Figure(plots, "deltak") + Figure(plots, "cross_entropy") + Figure(plots, "lnml") +
       KTable(runs, ks) + EmptyNote(runs, ks);
  o += Ancestry(runs, ks, inds, plots);
  std::vector<std::string> other;
  // One entry per run, empty or not, in the order in which RunsRows lists them; leaving out the
  // empty ones would shade the wrong rows.
  for (auto& r : runs) other.push_back(r.other ? "other" : "");
  o += "<h2>Runs</h2>\n" + Numbering(runs) + Scroll(Html(RunsRows(runs, true), other));
  if (!skipped.empty()) {
    Table t = {{"path", "why it was left out"}};
    for (auto& r : skipped) t.push_back({r.path, r.problem});
    o += "<h2>Runs left out</h2>\n" + Scroll(Html(t));
  }
  std::string traces;
  for (auto& g : ks) traces += Figure(plots, "trace_K" + std::to_string(g.k));
  // The section needs at least one drawn trace figure, so no heading stands over nothing. It is
  // also left out as soon as AnyTraced holds for the runs.
  if (!traces.empty() && !AnyTraced(runs)) o += "<h2>Ln-likelihood traces</h2>\n" + traces;
  o += "<p>Written with this page: runs.tsv, k.tsv, colours.tsv (the colour of every cluster), " + std::string(AnyTraced(runs) ? "diagnostics.tsv, " : "") +
       "q_aligned_K*.tsv (per mode: q_aligned_K*_mode*.tsv), q_rep_K*_r*.tsv, pop_q_K*.tsv, the long tables "
       "q_long.tsv and lnpd_long.tsv";
  bool drift = false;
  // One run with F values is enough for drift.tsv to be named among the files. This closing
  // paragraph is plain text and has to be kept in line by hand with what is written beside the
  // page.
  for (auto& r : runs) drift = drift || !r.drift.empty();
  o += std::string(drift ? ", drift.tsv" : "") + " and the plots as SVG, PNG and PDF in plots/.</p>\n";
  SaveFile(dir + "/report.html", o + "</body></html>\n");
}
