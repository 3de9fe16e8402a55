// The long ("tidy") tables, one value a row, as R's data frames and pandas take them.
#include "summary.h"

// The name of individual i in the long tables: its sample name, else its label, else its number.
static std::string SampleText(const Inds& inds, int i) {
  if (!inds.sample.empty()) return inds.sample[i];
  return inds.label.empty() ? std::to_string(inds.index[i]) : inds.label[i];
}

// q_long.tsv: sample, population, group, K, rep, mode, cluster, q, aligned; every Q value of
// every run, its cluster numbered as in the aligned tables and the plots. aligned is 1 for
// the runs of the reference's mode, whose clusters are those of the mean Q cluster for
// cluster, 0 for runs of another mode, whose numbers are only the closest match.
void WriteQLong(const std::vector<Run>& runs, const std::vector<KGroup>& ks, const Inds& inds, const std::string& file) {
  OutFile out(file);
  out.Put("sample\tpopulation\tgroup\tK\trep\tmode\tcluster\tq\taligned\n");
  std::vector<int> order = TableOrder(inds);
  std::vector<std::string> head(inds.n);  // sample, population and group of every individual
  for (int i = 0; i < inds.n; i++)
    head[i] = SampleText(inds, i) + "\t" + (inds.pop.empty() ? "NA" : inds.PopText(inds.pop[i])) + "\t" +
              (inds.pop.empty() ? "NA" : GroupText(inds, inds.pop[i])) + "\t";
  for (auto& g : ks)
    for (int r : g.runs) {
      const Run& run = runs[r];
      std::string tail = std::to_string(g.k) + "\t" + std::to_string(run.rep) + "\t" + std::to_string(run.mode) + "\t";
      std::string aligned = run.mode == g.refmode + 1 ? "\t1\n" : "\t0\n", rows;
      for (int i : order) {
        for (int c = 0; c < g.k; c++)
          rows += head[i] + tail + std::to_string(c + 1) + "\t" + Share(run.q[i * g.k + run.perm[c]]) + aligned;
        if (rows.size() > (1 << 20)) out.Put(rows), rows.clear();
      }
      out.Put(rows);
    }
  out.Close();
}

// lnpd_long.tsv: K, rep, mode, lnpd; one row per run.
void WriteLnPLong(const std::vector<Run>& runs, const std::vector<KGroup>& ks, const std::string& file) {
  std::string t = "K\trep\tmode\tlnpd\n";
  for (auto& g : ks)
    for (int r : g.runs)
      t += std::to_string(g.k) + "\t" + std::to_string(runs[r].rep) + "\t" + std::to_string(runs[r].mode) + "\t" +
           Fmt(runs[r].lnpd) + "\n";
  SaveFile(file, t);
}
