// The order of groups and populations, the names under the bar plots, the axes of the line
// plots and the long table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "scratch.h"
#include "summary.h"

namespace fs = std::filesystem;

namespace {

// The font caches that measuring text fills are released when the tests end.
struct Fonts : testing::Environment {
  void TearDown() override { ReleaseFonts(); }
};
// GoogleTest takes ownership of the new Fonts and deletes it after the run. The constant only
// makes the registration happen during static initialisation, before the tests start.
const auto* FONTS = testing::AddGlobalTestEnvironment(new Fonts);

// Individuals of populations 1..names.size(), sizes[p] of population p + 1, named.
Inds Populations(const std::vector<std::string>& names, const std::vector<int>& sizes) {
  Inds inds;
  for (size_t p = 0; p < names.size(); p++) {
    inds.popname[(int)p + 1] = names[p];
    // Individuals come out grouped by population and numbered from 1 across all of them: sizes {1,
    // 2} give pop {1, 2, 2} and index {1, 2, 3}.
    for (int i = 0; i < sizes[p]; i++) inds.pop.push_back((int)p + 1), inds.index.push_back(inds.n++ + 1);
  }
  return inds;
}

// Reads poporder, so SettleOrder must have run first. A population with a group reads
// "Coast/South", one without just "Plain".
std::vector<std::string> Names(const Inds& inds) {
  std::vector<std::string> v;
  for (int p : inds.poporder) v.push_back(inds.PopText(p) + (inds.GroupOf(p).empty() ? "" : "/" + inds.GroupOf(p)));
  return v;
}

}  // namespace

TEST(Order, GroupsThenPopulations) {
  Scratch s;
  // Populations are given by name and, for Dune, by number 5. Plain is in no group and therefore
  // comes last; Nowhere is not among the runs and must be passed over without an error.
  std::string groups = s.File("groups.tsv", "population\tgroup\nCoast\tSouth\nHills\tNorth\n5\tNorth\nDelta\tSouth\n"
                                             "Nowhere\tSouth\n");
  // An empty groups means that ReadGroups is not called. In the order "Dune,South,Delta" the named
  // group South goes first although Dune of North is named before it; inside South the named Delta
  // precedes Coast, and inside North Dune precedes Hills.
  struct Case {
    std::string groups, order;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", {"Hills", "Coast", "Delta", "Plain", "Dune"}},  // by number, as without groups
      {groups, "", {"Coast/South", "Delta/South", "Hills/North", "Dune/North", "Plain"}},  // groups in table order
      {groups, "North", {"Hills/North", "Dune/North", "Coast/South", "Delta/South", "Plain"}},
      {groups, "Dune,South,Delta", {"Delta/South", "Coast/South", "Dune/North", "Hills/North", "Plain"}},
      {"", "Plain, 3", {"Plain", "Delta", "Hills", "Coast", "Dune"}},  // populations by name or number
      {"", s.File("order.txt", "Dune\n\nCoast \n"), {"Dune", "Coast", "Hills", "Delta", "Plain"}},  // a file
  };
  for (auto& c : cases) {
    Inds inds = Populations({"Hills", "Coast", "Delta", "Plain", "Dune"}, {1, 2, 1, 1, 1});
    if (!c.groups.empty()) ReadGroups(inds, c.groups);
    SettleOrder(inds, c.order);
    EXPECT_EQ(Names(inds), c.want) << c.order;
    EXPECT_EQ(inds.ordered, !c.groups.empty() || !c.order.empty());
    // The tables list the individuals population by population in that order.
    std::vector<int> rows = TableOrder(inds);
    // Individuals of one population share a rank, so neighbouring rows may be equal but never
    // fall.
    for (size_t i = 1; i < rows.size(); i++)
      EXPECT_LE(inds.Rank(inds.pop[rows[i - 1]]), inds.Rank(inds.pop[rows[i]])) << c.order;
  }
}

TEST(Order, TablesThatCannotBeUsed) {
  Scratch s;
  Inds inds = Populations({"Hills", "Coast"}, {1, 1});
  std::string blanks = s.File("three.tsv", "pop name\nHills North Hills 15\n");
  // EXPECT_EXIT runs the call in a child process, so its exit does not end the test and inds stays
  // ungrouped for the next check. The expected text is a regular expression, hence the escaped
  // brackets. The line number counts the header.
  EXPECT_EXIT(ReadGroups(inds, blanks), testing::ExitedWithCode(1),
              "three.tsv line 2: expected two columns, found 4 \\(separate the columns by a tab to keep blanks in a "
              "name\\)");
  EXPECT_EXIT(ReadGroups(inds, s.File("two.tsv", "Hills\tNorth\nCoast\tSouth\nHills\tSouth\n")),
              testing::ExitedWithCode(1), "two.tsv: population Hills is in two groups, North and South");
  EXPECT_EXIT(SettleOrder(inds, "Coast,Hils"), testing::ExitedWithCode(1),
              "error: --order: Hils is neither a group nor a population of the runs");
}

TEST(Order, TwoColumnTables) {
  Scratch s;
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> rows;
    std::string err;
  } cases[] = {
      {"pop\tpopulation\n1\tBantu Kenya\r\n2\t Yoruba \n\n", {{"1", "Bantu Kenya"}, {"2", "Yoruba"}}, ""},
      {"1 North\n2   South  \n", {{"1", "North"}, {"2", "South"}}, ""},
      {"1\tOrcadian\tEUROPE\n", {}, "t.tsv line 1: expected two columns, found 3"},
      {"1 Orcadian EUROPE 15\n", {}, "t.tsv line 1: expected two columns, found 4 (separate the columns by a tab"},
      {"1\n", {}, "t.tsv line 1: expected two columns, found 1"},
  };
  for (auto& c : cases) {
    std::string err;
    // A first row starting with "pop" is taken as a header and dropped. With a tab in the line,
    // blanks stay inside a name and are trimmed only at its ends; without one, runs of blanks
    // separate the columns.
    auto rows = ReadPairs(s.File("t.tsv", c.text), {"pop"}, err);
    EXPECT_EQ(rows, c.rows) << c.text;
    EXPECT_EQ(err.empty(), c.err.empty()) << err;
    // For the cases without an error c.err is empty and is found in any string; there the check
    // above does the work.
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
  }
}

// Populations of 1 to 40 individuals with names of 2 to 60 characters, in three groups.
TEST(Layout, NamesAcrossWhereTheyFitUprightOneByOne) {
  std::string longest(60, 'x');
  Inds inds = Populations({"Yoruba", "A rather long population name", "Han", longest, "Ka"}, {1, 40, 3, 2, 30});
  inds.group = {{1, "North"}, {2, "North"}, {3, "South"}, {4, "South"}, {5, "Far Islands of the West"}};
  inds.grouporder = {"North", "South", "Far Islands of the West"};
  // The groups are set by hand here, not by ReadGroups, but the order of populations still has to
  // be settled before the layout.
  SettleOrder(inds, "");
  std::vector<int> order(inds.n);
  for (int i = 0; i < inds.n; i++) order[i] = i;
  BarLayout b = LayOutBars(inds, order);
  double asc, desc;
  TextExtent(10, asc, desc);
  ASSERT_EQ(b.pops.size(), 5u);
  // Spans: population p runs from the cut before it to the cut after it.
  std::vector<double> cuts = {0};
  // Four inner cuts between 0 and the full width give the six edges of five populations.
  cuts.insert(cuts.end(), b.popcuts.begin(), b.popcuts.end());
  cuts.push_back(b.width);
  for (size_t p = 0; p < 5; p++) {
    const BarLabel& l = b.pops[p];
    double span = cuts[p + 1] - cuts[p], w = TextWidth(l.text, 10);
    EXPECT_GE(span, asc + desc) << p;  // room for an upright name
    // The whole name is measured, not l.text, which may be shortened. With 4 units to spare, a
    // name 50 wide stands upright in a span of 53 and lies across in one of 54.
    EXPECT_EQ(l.upright, TextWidth(inds.PopText((int)p + 1), 10) + 4 > span) << p;  // upright only when too wide
    EXPECT_GE(l.box[0], cuts[p]) << p;  // within its own span, so neighbours never meet
    EXPECT_LE(l.box[2], cuts[p + 1]) << p;
    // A turned name takes up the height of a text line across the page, whatever its length.
    EXPECT_NEAR(l.box[2] - l.box[0], l.upright ? asc + desc : w, 1e-9) << p;
    if (l.upright) {
      EXPECT_LE(w, 120) << p;
    }
  }
  EXPECT_FALSE(b.pops[1].upright);
  EXPECT_TRUE(b.pops[0].upright);
  EXPECT_EQ(b.pops[3].title, longest);  // shortened, whole on hover
  EXPECT_EQ(b.pops[3].text.substr(0, 10), longest.substr(0, 10));
  // The ellipsis is three bytes in UTF-8.
  EXPECT_EQ(b.pops[3].text.substr(b.pops[3].text.size() - 3), "\u2026");
  EXPECT_EQ(b.pops[1].title, "");
  // Bars of one population are equally wide; the one-individual population is widened.
  EXPECT_DOUBLE_EQ(b.w[1], b.w[40]);
  EXPECT_GT(b.w[0], b.w[1]);
  // The group names in their order below every population name, centred on their groups.
  ASSERT_EQ(b.groups.size(), 3u);
  // The groups hold populations 1 and 2, 3 and 4, and 5, so they part after the second and the
  // fourth.
  EXPECT_EQ(b.groupcuts, (std::vector<double>{cuts[2], cuts[4]}));
  double below = 0;
  for (auto& l : b.pops) below = std::max(below, l.box[3]);
  for (size_t g = 0; g < 3; g++) {
    EXPECT_GT(b.groups[g].box[1], below);
    double lo = g ? b.groupcuts[g - 1] : 0, hi = g < 2 ? b.groupcuts[g] : b.width;
    EXPECT_NEAR((b.groups[g].box[0] + b.groups[g].box[2]) / 2, (lo + hi) / 2, 1e-9);
    EXPECT_EQ(b.groups[g].title.empty() ? b.groups[g].text : b.groups[g].title, inds.grouporder[g]);
  }
  // The same layout without a population column: no names, one width for every bar.
  Inds plain;
  plain.n = 3, plain.index = {1, 2, 3};
  BarLayout p = LayOutBars(plain, {0, 1, 2});
  EXPECT_TRUE(p.pops.empty());
  EXPECT_EQ(p.w, (std::vector<double>{24, 24, 24}));
}

// The steps build on each other. Replicates are numbered before grouping because the groups hold
// indices into runs; the means need the aligned replicates, and DeltaK needs the mean and SD of
// each K from LnPStats. Do not reorder runs afterwards.
static std::vector<::Run> Summarised(std::vector<KGroup>& ks) {
  std::vector<::Run> found = FindRuns(std::string(SUMMARY_DATA) + "/runs"), skipped;
  std::vector<::Run> runs = SelectRuns(found, skipped);
  NumberReplicates(runs);
  ks = GroupByK(runs);
  for (auto& g : ks) AlignReplicates(runs, g, 0.9), LnPStats(runs, g), MeanQ(runs, g);
  DeltaK(ks);
  AlignAcrossK(runs, ks);
  return runs;
}

TEST(Layout, AxisTitlesClearOfTheTickLabels) {
  std::vector<KGroup> ks;
  std::vector<::Run> runs = Summarised(ks);
  for (double base : {-2.678e6, -850.0, 0.0}) {
    ::Run& r = runs[ks[1].runs[0]];  // K2 rep1 has a trace
    // Values are set afresh from base, so nothing carries over between rounds: at base -850 the
    // fourth point is -739.
    for (size_t i = 0; i < r.trace.size(); i++) r.trace[i] = base + 37 * (double)i;
    Inds inds = MakeInds(runs, "", "");
    Plots plots = DrawPlots(runs, ks, inds);
    for (std::string name : {"trace_K2", "lnpd"}) {
      const Canvas* c = plots.Find(name);
      ASSERT_NE(c, nullptr);
      // Starting at -1 makes the test fail if no upright title is found.
      double asc, desc, titleright = -1, tickleft = 1e9;
      TextExtent(11, asc, desc);
      for (auto& t : c->shapes) {
        if (t.kind != 't') continue;
        EXPECT_EQ(t.text.find("e+"), std::string::npos) << name << ": " << t.text;
        // Anchor 1 text ends at its x position, so its left edge is x less its width; the minimum
        // belongs to the label reaching furthest left.
        if (t.anchor == 1 && t.angle == 0) tickleft = std::min(tickleft, t.v[0] - TextWidth(t.text, t.size));
        if (t.angle != -90) continue;
        titleright = t.v[0] + desc;  // the glyphs reach right by the descent
        EXPECT_GE(t.v[0] - asc, 0) << name;  // inside the figure
      }
      EXPECT_GT(titleright, 0) << name;
      EXPECT_LE(titleright + 4, tickleft) << name << " at " << base;
    }
  }
}

TEST(Layout, OneKHasNoDeltaKPlot) {
  std::vector<KGroup> ks;
  std::vector<::Run> runs = Summarised(ks);
  Inds inds = MakeInds(runs, "", "");
  EXPECT_NE(DrawPlots(runs, ks, inds).Find("deltak"), nullptr);
  std::vector<KGroup> one = {ks[2]};
  // The copied group still carries the delta K worked out with its neighbours, so it is computed
  // again for this K alone.
  DeltaK(one);
  Plots plots = DrawPlots(runs, one, inds);
  EXPECT_EQ(plots.Find("deltak"), nullptr);
  EXPECT_EQ(KRange(one), "K = 3");
  EXPECT_EQ(KRange(ks), "K = 1 to 4");
  EXPECT_EQ(plots.Find("barplot_all")->shapes[0].text, "ancestry proportions, K = 3");
}

TEST(Tidy, EveryValueOfEveryRunOnce) {
  Scratch s;
  std::vector<KGroup> ks;
  std::vector<::Run> runs = Summarised(ks);
  Inds inds = MakeInds(runs, std::string(SUMMARY_DATA) + "/populations.tsv", std::string(SUMMARY_DATA) + "/labels.tsv");
  WriteQLong(runs, ks, inds, s.dir + "/q_long.tsv");
  std::ifstream in(s.dir + "/q_long.tsv");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "sample\tpopulation\tgroup\tK\trep\tmode\tcluster\tq\taligned");
  std::map<std::string, double> sums;  // per run and sample
  size_t rows = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream t(line);
    for (std::string x; std::getline(t, x, '\t');) f.push_back(x);
    ASSERT_EQ(f.size(), 9u) << line;
    int k = std::stoi(f[3]), rep = std::stoi(f[4]), c = std::stoi(f[6]) - 1;
    const ::Run* r = nullptr;
    // K and replicate number together identify one run, since NumberReplicates leaves no repeats
    // within a K.
    for (auto& x : runs) r = x.k == k && x.rep == rep ? &x : r;
    ASSERT_NE(r, nullptr) << line;
    int i = (int)(std::find(inds.sample.begin(), inds.sample.end(), f[0]) - inds.sample.begin());
    // An unknown sample name gives the position past the end, which this stops before it is used
    // as an index.
    ASSERT_LT(i, inds.n) << line;
    EXPECT_EQ(f[1], inds.PopText(inds.pop[i]));
    EXPECT_EQ(f[2], "NA");
    EXPECT_EQ(f[5], std::to_string(r->mode));
    // q is stored individual by individual. For K = 3, individual index 2 and perm {2, 0, 1}, the
    // first aligned cluster is q[2 * 3 + 2], the run's own third column.
    EXPECT_NEAR(std::stod(f[7]), r->q[i * k + r->perm[c]], 1e-6) << line;  // the aligned cluster
    const KGroup& g = *std::find_if(ks.begin(), ks.end(), [&](const KGroup& x) { return x.k == k; });
    // Modes are numbered from 1 in the runs but refmode counts from 0.
    EXPECT_EQ(f[8], r->mode == g.refmode + 1 ? "1" : "0") << line;
    sums[f[3] + "." + f[4] + " " + f[0]] += std::stod(f[7]);
    rows++;
  }
  size_t values = 0;
  for (auto& r : runs) values += (size_t)r.n * r.k;
  // Each run gives n times K rows. The matching total, one key per run and sample, and sums of 1
  // together show that no value is missing or repeated.
  EXPECT_EQ(rows, values);
  EXPECT_EQ(sums.size(), runs.size() * 6);
  for (auto& [who, sum] : sums) EXPECT_NEAR(sum, 1, 1e-3) << who;

  WriteLnPLong(runs, ks, s.dir + "/lnpd_long.tsv");
  std::ifstream l(s.dir + "/lnpd_long.tsv");
  std::getline(l, line);
  EXPECT_EQ(line, "K\trep\tmode\tlnpd");
  std::getline(l, line);
  EXPECT_EQ(line, "1\t1\t1\t-1000");
}

// The width and height of a PNG file, from its header.
static std::pair<int, int> PngSize(const std::string& png) {
  auto at = [&](size_t i) { return (int)((unsigned char)png[i] << 24 | (unsigned char)png[i + 1] << 16 |
                                         (unsigned char)png[i + 2] << 8 | (unsigned char)png[i + 3]); };
  return png.size() > 24 ? std::make_pair(at(16), at(20)) : std::make_pair(0, 0);
}

// A plot of 100,000 bars is wider than cairo's largest image at two pixels a unit: its PNG is
// drawn at the largest width cairo makes, and a plot of the usual size keeps two pixels a unit.
TEST(Layout, PngOfVeryWidePlotsWithinCairosLimit) {
  Scratch s;
  for (int w : {300, 40000, 200000}) {
    Canvas c;
    c.w = w, c.h = 200;
    Box(c, 0, 0, w / 2.0, 100, 0x0072b2);
    std::string base = s.dir + "/wide" + std::to_string(w);
    SavePlot(c, base);
    std::pair<int, int> size = PngSize(s.Read("wide" + std::to_string(w) + ".png"));
    if (w == 300) {
      EXPECT_EQ(size, std::make_pair(600, 400));
    } else {
      EXPECT_EQ(size.first, 32767) << w;
      EXPECT_EQ(size.second, (int)(200 * 32767.0 / w)) << w;
    }
  }
}
