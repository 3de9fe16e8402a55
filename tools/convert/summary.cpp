// The closing summary: samples, variants read, kept and dropped, what was written.
#include "convert.h"

// s as one word of a POSIX shell: as it is when it holds only characters that need no
// quoting, else in single quotes (a quote inside as '\'').
std::string ShellQuoted(const std::string &s) {
  // An empty string must not return here: it falls through and comes out as '', since a bare empty
  // word would vanish from the command line.
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789_./-+=:,@%") == std::string::npos)
    return s;
  std::string q = "'";
  // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
  // added and the string reopened: a'b becomes 'a'\''b'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Joins the non-zero drop counters in a fixed order; the result is empty when all are zero, which
// PrintSummary tests to leave out the parentheses.
std::string DropReasons(const Options &o, const Loci &loci) {
  std::string s;
  auto add = [&s](long long n, const std::string &why) {
    if (n) s += (s.empty() ? "" : ", ") + std::to_string(n) + " " + why;
  };
  char share[64];
  add(loci.notinpanel, "not among the loci of " + o.lociof);
  add(loci.outside, "outside the region");
  add(loci.multi, "multi-allelic");
  add(loci.nogt, "without genotypes (no GT)");
  // The buffer is reused for the next reason: add has already copied its text into s by then.
  snprintf(share, sizeof share, "with a missing share over %g", o.maxmissing);
  add(loci.highmissing, share);
  snprintf(share, sizeof share, "with a minor allele frequency below %g", o.minmaf);
  add(loci.rare, share);
  add(loci.thinned, "thinned to one per " + std::to_string(o.thin) + " bp");
  return s;
}

// Needs labels parallel to kept, since labels[i] is read for every index of kept.
void PrintSummary(const Options &o, size_t nall, const std::vector<std::string> &kept,
                  const std::vector<std::string> &labels, const PopMap &pm, const Loci &loci,
                  const std::string &dataname, int maxpops) {
  size_t nloc = loci.info.size(), renamed = 0;
  for (size_t i = 0; i < kept.size(); i++) renamed += labels[i] != kept[i];
  double copies = 0;  // the own copies of the samples: a sample of lower ploidy has fewer
  // A sample with no own count, or a count of 0, is taken at the full ploidy: at ploidy 4, own
  // counts 4, 2 and 0 give 4 + 2 + 4 = 10 copies per locus.
  for (size_t j = 0; j < kept.size(); j++)
    copies += j < loci.own.size() && loci.own[j] > 0 ? loci.own[j] : loci.ploidy;
  copies *= (double)nloc;
  Note("samples: %zu kept of %zu in the input", kept.size(), nall);
  std::string why = DropReasons(o, loci);
  // nloc is unsigned, so the cast keeps the subtraction signed, as %lld expects.
  Note("variants: %lld read, %zu kept, %lld dropped%s", loci.read, nloc, loci.read - (long long)nloc,
       why.empty() ? "" : (" (" + why + ")").c_str());
  Note("missing: %lld of %.0f allele copies (%.1f%%)", loci.missing, copies, 100.0 * loci.missing / copies);
  if (renamed) Note("labels: %zu shortened or made unique, see labels.tsv", renamed);
  if (o.locusnames)
    Note("locus names: the first line of %s (LOCUSNAMES 1), %lld named CHR:POS:REF:ALT for an ID used before",
         dataname.c_str(), loci.renamed);
  if (!o.lociof.empty())
    Note("panel %s: %zu of its %zu loci kept", o.lociof.c_str(), nloc, loci.panel.size());
  if (!pm.popnames.empty()) Note("populations: %zu, numbered in populations.tsv", pm.popnames.size());
  std::string ploidy = loci.ploidy != 2 ? ", PLOIDY " + std::to_string(loci.ploidy) : "";
  Note("wrote %s: %s (%zu individuals x %zu loci), mainparams (MAXPOPS %d%s), extraparams, labels.tsv%s, loci.tsv",
       o.outdir.c_str(), dataname.c_str(), kept.size(), nloc, maxpops, ploidy.c_str(),
       pm.popnames.empty() ? "" : ", populations.tsv");
  // Quoted so that the line can be pasted into a shell: a directory named my run prints as cd 'my
  // run' && quorvel.
  Note("next: cd %s && quorvel", ShellQuoted(o.outdir).c_str());
}
