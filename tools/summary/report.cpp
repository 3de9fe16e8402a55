// Report: the TSV tables and report.html, which shows them with the plots.
#include <cmath>
#include <cstdio>
#include <fstream>

#include "summary.h"

using Table = std::vector<std::vector<std::string>>;  // first row: column names

std::string Fmt(double x) {
  if (std::isnan(x)) return "NA";
  char b[40];
  std::snprintf(b, sizeof b, "%.10g", x);
  return b;
}

static Table RunsRows(const std::vector<Run>& runs) {
  Table t = {{"K", "rep", "seed", "lnpd", "mean_lnlike", "var_lnlike", "mean_alpha", "h_ref", "other_mode",
              "reference", "clusters", "path"}};
  for (auto& r : runs) {
    std::string perm;
    for (int c : r.perm) perm += (perm.empty() ? "" : ",") + std::to_string(c + 1);
    t.push_back({std::to_string(r.k), std::to_string(r.rep), r.seed, Fmt(r.lnpd), Fmt(r.meanll), Fmt(r.varll),
                 Fmt(r.alpha), Fmt(r.href), r.other ? "1" : "0", r.ref ? "1" : "0", perm, r.path});
  }
  return t;
}

static Table KRows(const std::vector<Run>& runs, const std::vector<KGroup>& ks) {
  Table t = {{"K", "runs", "mean_lnpd", "sd_lnpd", "l_prime", "abs_l_double_prime", "delta_k", "mean_h",
              "reference_rep", "runs_in_mode"}};
  for (auto& g : ks)
    t.push_back({std::to_string(g.k), std::to_string(g.runs.size()), Fmt(g.mean), Fmt(g.sd), Fmt(g.lprime),
                 Fmt(g.l2), Fmt(g.deltak), Fmt(g.hmean), std::to_string(runs[g.ref].rep),
                 std::to_string(g.inmode)});
  return t;
}

static void WriteTsv(const Table& t, const std::string& file) {
  std::ofstream out(file);
  for (auto& row : t)
    for (size_t c = 0; c < row.size(); c++) out << row[c] << (c + 1 < row.size() ? '\t' : '\n');
}

void WriteRunsTable(const std::vector<Run>& runs, const std::string& file) { WriteTsv(RunsRows(runs), file); }

void WriteKTable(const std::vector<Run>& runs, const std::vector<KGroup>& ks, const std::string& file) {
  WriteTsv(KRows(runs, ks), file);
}

void WriteQTable(const Run& first, const KGroup& g, const std::string& file) {
  Table t = {{"index", "label", "pop"}};
  for (int c = 0; c < g.k; c++) t[0].push_back("cluster" + std::to_string(c + 1));
  for (int i = 0; i < first.n; i++) {
    t.push_back({std::to_string(first.index[i]), first.label.empty() ? "NA" : first.label[i],
                 first.pop.empty() ? "NA" : std::to_string(first.pop[i])});
    for (int c = 0; c < g.k; c++) {
      char b[32];
      std::snprintf(b, sizeof b, "%.6f", g.q[i * g.k + c]);
      t.back().push_back(b);
    }
  }
  WriteTsv(t, file);
}

static std::string Esc(const std::string& s) {
  std::string o;
  for (char c : s) o += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
  return o;
}

// An HTML table; rows whose column mark holds "1" get the class "mark".
static std::string Html(const Table& t, int mark = -1) {
  std::string h = "<table>\n<tr>";
  for (auto& c : t[0]) h += "<th>" + Esc(c) + "</th>";
  h += "</tr>\n";
  for (size_t r = 1; r < t.size(); r++) {
    h += mark >= 0 && t[r][mark] == "1" ? "<tr class=\"mark\">" : "<tr>";
    for (auto& c : t[r]) h += "<td>" + Esc(c) + "</td>";
    h += "</tr>\n";
  }
  return h + "</table>\n";
}

// A plot as its PNG, with links to all three files.
static std::string Figure(const std::string& name) {
  std::string p = "plots/" + name;
  return "<figure><img src=\"" + p + ".png\" alt=\"" + name + "\"><figcaption><a href=\"" + p +
         ".svg\">SVG</a> <a href=\"" + p + ".png\">PNG</a> <a href=\"" + p + ".pdf\">PDF</a></figcaption></figure>\n";
}

void WriteReport(const std::vector<Run>& runs, const std::vector<KGroup>& ks, double threshold,
                 const std::string& dir) {
  std::ofstream out(dir + "/report.html");
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>quorvel-summary</title>\n"
         "<style>body{font-family:sans-serif;margin:1.5em;color:#222}table{border-collapse:collapse;margin:.5em 0}"
         "th,td{border:1px solid #bbb;padding:2px 8px;text-align:right;font-size:90%}th{background:#eee}"
         "tr.mark td{background:#fde2e2}figure{display:inline-block;margin:.5em}img{max-width:100%}"
         "figcaption{font-size:80%}</style>\n</head><body>\n<h1>quorvel-summary</h1>\n";
  out << "<p>" << runs.size() << " runs, " << ks.size() << " values of K (" << ks.front().k << " to "
      << ks.back().k << "), " << runs[0].n << " individuals.</p>\n";
  out << "<p>Within each K the replicates are aligned to a reference, the replicate with the highest "
         "ln P(D), by the cluster permutation that minimises ||Q<sub>i</sub> &minus; Q<sub>ref</sub>||<sub>F</sub>. "
         "H&prime; = 1 &minus; ||Q<sub>i</sub> &minus; Q<sub>j</sub>||<sub>F</sub> / &radic;(2N); a replicate with "
         "H&prime; to the reference below "
      << Fmt(threshold)
      << " is flagged as another mode (shaded) and left out of the mean Q. Clusters of each K are matched "
         "to those of the next smaller K, so a colour means the same cluster across K.</p>\n";
  out << "<h2>Choosing K</h2>\n" << Figure("lnpd") << Figure("deltak") << Html(KRows(runs, ks))
      << "<p><a href=\"k.tsv\">k.tsv</a></p>\n";
  out << "<h2>Ancestry</h2>\n";
  for (auto& g : ks) {
    std::string k = std::to_string(g.k);
    out << "<h3>K = " << k << "</h3>\n"
        << Figure("barplot_K" + k) << "<p><a href=\"q_aligned_K" << k << ".tsv\">q_aligned_K" << k
        << ".tsv</a></p>\n";
  }
  out << "<h2>Runs</h2>\n" << Html(RunsRows(runs), 8) << "<p><a href=\"runs.tsv\">runs.tsv</a></p>\n";
  out << "<h2>Ln-likelihood traces</h2>\n";
  for (auto& g : ks)
    if (HasTrace(runs, g)) out << Figure("trace_K" + std::to_string(g.k));
  out << "</body></html>\n";
}
