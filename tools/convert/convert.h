// quorvel-convert: shared declarations of the converter's units.
#ifndef QUORVEL_CONVERT_H
#define QUORVEL_CONVERT_H

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#define MAXLABEL 11     // label characters the data reader keeps
#define MAXFILENAME 29  // characters of a name the parameter reader keeps
#define MISSINGCODE -9
#define PROGRESSEVERY 10000

struct Region {
  bool set = false;
  std::string chrom;
  long long from = 1, to = -1;  // to < 0: to the end of the chromosome
};

struct Options {
  bool plink = false;
  std::string input, outdir, pops, samples, dataname;
  Region region;
  std::string regiontext;
  bool biallelic = false;
  double maxmissing = -1, minmaf = -1;  // below 0: no filter
  long long thin = 0;                   // 0: no thinning
  long long maxpops = 0;                // 0: the number of populations, or 2 without a map
};

// The kept loci: 2 codes per kept sample and locus, locus-major.
struct Loci {
  std::vector<int16_t> codes;
  std::vector<std::string> info;  // chrom, pos, id, ref, alt joined by tabs
  int nsamp = 0;
  long long read = 0, outside = 0, multi = 0, nogt = 0, highmissing = 0, rare = 0, thinned = 0;
  long long missing = 0;  // missing copies among the kept loci
  std::set<std::pair<std::string, long long>> windows;  // --thin: chromosome and window of each kept locus
};

struct PopMap {
  std::vector<int> pop;               // 1-based number of every kept sample
  std::vector<std::string> popnames;  // popnames[n-1] is population n
};

// fail
[[noreturn]] void Fail(const char *fmt, ...);
void Note(const char *fmt, ...);
void CatchSignals();
bool MakeRemovableDir(std::string &dir, const std::vector<std::string> &files);
void KeepDir();
void HoldLibraryMessages();
void DropLibraryMessages();
void ReleaseLibraryMessages();
std::string ShellQuoted(const std::string &s);

// options
Options ParseOptions(int argc, char **argv);
bool ParseRegion(const std::string &text, Region &r);
bool InRegion(const Region &r, const std::string &chrom, long long pos);

// samples
std::vector<int> SelectSamples(const std::vector<std::string> &names, const std::string &file);
PopMap ReadPopMap(const std::string &file, const std::vector<std::string> &names,
                  const std::vector<int> &keep);
std::string ListNames(const std::vector<std::string> &names);

// labels
std::string CutUtf8(const std::string &s, size_t n);
std::vector<std::string> MakeLabels(const std::vector<std::string> &names);

// loci
std::string CapacityError(long long ninds, long long nloci);
void CountRead(Loci &loci);
double MinorShare(const int16_t *codes, int ncopies);
void OfferLocus(const Options &o, Loci &loci, int16_t *codes, const std::string &chrom, long long pos,
                const std::string &info);

// vcf
std::vector<std::string> VcfSamples(const std::string &path);
void ReadVcf(const Options &o, const std::vector<int> &keep, Loci &loci);

// plink
std::vector<std::string> PlinkSamples(const std::string &prefix);
void ReadPlink(const Options &o, const std::vector<int> &keep, Loci &loci);

// output
std::string DataFileName(const Options &o);
std::string DataNameError(const std::string &name);
void CheckOutDir(const std::string &dir);
FILE *CreateFile(const std::string &path);
void CloseFile(FILE *f, const std::string &path);
void WriteOutput(const Options &o, const std::string &dataname, const std::vector<std::string> &names,
                 const std::vector<std::string> &labels, const PopMap &pm, const Loci &loci, int maxpops);

// summary
std::string DropReasons(const Options &o, const Loci &loci);
void PrintSummary(const Options &o, size_t nall, const std::vector<std::string> &kept,
                  const std::vector<std::string> &labels, const PopMap &pm, const Loci &loci,
                  const std::string &dataname, int maxpops);

// check
void CheckParams(const std::string &dir, const std::vector<std::pair<std::string, std::string>> &want);

// paramfiles
void WriteParams(const std::string &dir, const std::string &dataname, int ninds, int nloci,
                 bool popdata, int maxpops);

#endif
