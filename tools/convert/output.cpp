// The output directory: data file, parameter files and the join tables, written
// into a temporary directory beside OUTDIR and renamed into place at the end.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "convert.h"

namespace fs = std::filesystem;

static bool EndsWith(const std::string &s, const std::string &end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

static std::string StripEnd(std::string s, const std::vector<std::string> &ends) {
  // Only the first ending that matches is cut. DataFileName therefore calls this twice, once for
  // the compression and once for the format: "x.vcf.gz" becomes "x.vcf", then "x".
  for (const std::string &e : ends)
    if (EndsWith(s, e)) return s.substr(0, s.size() - e.size());
  return s;
}

// The input's own name without directory and extensions, with ".txt".
std::string DataFileName(const Options &o) {
  // A name from --data-name is used as given, with no ".txt" added; DataNameError still checks it.
  if (!o.dataname.empty()) return o.dataname;
  if (o.input == "-") return "data.txt";
  std::string base = fs::path(o.input).filename().string();
  base = StripEnd(StripEnd(base, {".gz", ".bgz"}), {".vcf", ".bcf"});
  return base + ".txt";
}

std::string DataNameError(const std::string &name) {
  if (name.empty()) return "the data file name is empty";
  // Counted in bytes: 29 pass and 30 are refused, so a UTF-8 name reaches the limit with fewer
  // visible characters.
  if (name.size() > MAXFILENAME)
    return "the data file name " + name + " is longer than " + std::to_string(MAXFILENAME) +
           " characters, more than quorvel reads from its parameter files; choose a shorter one"
           " with --data-name";
  // The cast matters where char is signed: bytes of UTF-8 characters from 0x80 up would otherwise
  // be negative and look like control characters.
  for (char c : name)
    if ((unsigned char)c <= ' ' || c == '/')
      return "the data file name '" + name + "' holds white space or a slash; choose another with --data-name";
  // The names WriteOutput gives its own files in the same directory; a data file of that name
  // would collide with one of them. populations.tsv is refused even without a map.
  for (const char *ours : {"mainparams", "extraparams", "labels.tsv", "populations.tsv", "loci.tsv"})
    if (name == ours) return "the data file cannot be named " + name + "; choose another with --data-name";
  return "";
}

static std::string StripSlash(std::string d) {
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

void CheckOutDir(const std::string &dir) {
  std::error_code ec;
  fs::path p(StripSlash(dir));
  // A path that does not exist is the usual case and passes. An empty directory passes too,
  // because the final rename can replace it.
  if (!fs::exists(p, ec)) return;
  if (!fs::is_directory(p, ec)) Fail("%s exists and is not a directory", dir.c_str());
  if (!fs::is_empty(p, ec)) Fail("%s exists and is not empty; give a new directory", dir.c_str());
}

FILE *CreateFile(const std::string &path) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) Fail("cannot create %s: %s", path.c_str(), strerror(errno));
  return f;
}

void CloseFile(FILE *f, const std::string &path) {
  if (ferror(f) | fclose(f)) Fail("cannot write %s: %s", path.c_str(), strerror(errno));
}

// PLOIDY rows per individual: label, population number when mapped, one code per locus.
// With --locus-names a first line of the loci's names.
static void WriteData(const std::string &path, const std::vector<std::string> &labels,
                      const PopMap &pm, const Loci &loci) {
  FILE *f = CreateFile(path);
  size_t nloc = loci.info.size(), n = labels.size(), P = loci.ploidy;
  std::string row;
  // The first line appears only when the loci are named; WriteParams is told the same from the
  // same test, so data file and parameters agree.
  if (!loci.names.empty()) {
    for (size_t l = 0; l < nloc; l++) row += (l ? " " : "") + loci.names[l];
    row += '\n';
    fwrite(row.data(), 1, row.size(), f);
  }
  for (size_t i = 0; i < n; i++)
    for (size_t copy = 0; copy < P; copy++) {
      row = labels[i];
      if (!pm.pop.empty()) row += " " + std::to_string(pm.pop[i]);
      for (size_t l = 0; l < nloc; l++) {
        row += ' ';
        // The codes are stored locus by locus but written sample by sample. With n = 3 and P = 2,
        // locus 1, sample 2, copy 1 (all from 0) is at 1*2*3 + 2*2 + 1 = 11.
        row += std::to_string(loci.codes[l * P * n + P * i + copy]);
      }
      row += '\n';
      fwrite(row.data(), 1, row.size(), f);
    }
  CloseFile(f, path);
}

static void WriteTable(const std::string &path, const char *header, const std::vector<std::string> &rows) {
  FILE *f = CreateFile(path);
  fprintf(f, "%s\n", header);
  for (const std::string &r : rows) fprintf(f, "%s\n", r.c_str());
  CloseFile(f, path);
}

void WriteOutput(const Options &o, const std::string &dataname, const std::vector<std::string> &names,
                 const std::vector<std::string> &labels, const PopMap &pm, const Loci &loci, int maxpops) {
  std::string dir = StripSlash(o.outdir), tmp = dir + ".partXXXXXX";
  // Replaces the X's in tmp, so the paths below hold the real name. The list must name every file
  // written below: the signal handler unlinks just these, and its rmdir fails if another file
  // remains.
  if (!MakeRemovableDir(tmp, {dataname, "mainparams", "extraparams", "labels.tsv", "populations.tsv", "loci.tsv"}))
    Fail("cannot create a directory beside %s: %s", dir.c_str(), strerror(errno));
  // umask can only be read by setting it, so it is set to 0 and put back at once. A mask of 022
  // then gives the directory mode 0755.
  mode_t mask = umask(0);
  umask(mask);
  chmod(tmp.c_str(), 0777 & ~mask);  // mkdtemp makes it private

  WriteData(tmp + "/" + dataname, labels, pm, loci);
  WriteParams(tmp, dataname, (int)labels.size(), (int)loci.info.size(), !pm.pop.empty(), maxpops, loci.ploidy,
              !loci.names.empty());
  std::vector<std::string> rows;
  // names and labels are parallel, one entry per kept sample, so the table leads from each label,
  // possibly shortened, back to the sample's full name.
  for (size_t i = 0; i < labels.size(); i++) rows.push_back(labels[i] + "\t" + names[i]);
  WriteTable(tmp + "/labels.tsv", "label\tsample", rows);
  if (!pm.pop.empty()) {
    rows.clear();
    // Numbers start at 1 to match those in pm.pop, which WriteData puts in the data file.
    for (size_t k = 0; k < pm.popnames.size(); k++) rows.push_back(std::to_string(k + 1) + "\t" + pm.popnames[k]);
    WriteTable(tmp + "/populations.tsv", "pop\tpopulation", rows);
  }
  rows.clear();
  bool named = !loci.names.empty();  // the name column only then, so that other tables keep their bytes
  // loci.info[l] already holds five columns joined by tabs, so the row has six with the number in
  // front, and seven with the name.
  for (size_t l = 0; l < loci.info.size(); l++)
    rows.push_back(std::to_string(l + 1) + "\t" + loci.info[l] + (named ? "\t" + loci.names[l] : ""));
  WriteTable(tmp + "/loci.tsv", named ? "locus\tchrom\tpos\tid\tref\talt\tname" : "locus\tchrom\tpos\tid\tref\talt", rows);

  // The temporary directory lies beside OUTDIR, so the finished output appears under its final
  // name in one step. A failure up to here leaves OUTDIR untouched, and Fail removes the temporary
  // directory.
  if (rename(tmp.c_str(), dir.c_str()) != 0) Fail("cannot rename %s to %s: %s", tmp.c_str(), dir.c_str(), strerror(errno));
  // Only after the rename: called earlier, it would give up the cleanup while the output is still
  // under its temporary name.
  KeepDir();
}
