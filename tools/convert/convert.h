// quorvel-convert: shared declarations of the converter's units.
#ifndef QUORVEL_CONVERT_H
#define QUORVEL_CONVERT_H

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <unordered_set>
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
  int ploidy = 0;                       // --ploidy; 0: every sample's from its calls
  bool locusnames = false;              // --locus-names (or --loci-of): the data file names its loci
  std::string lociof;                   // --loci-of: keep only the loci a panel file names
};

#define LOCUSNAMEMAX 1024  // the longest locus name quorvel reads

// The kept loci: ploidy codes per kept sample and locus, locus-major; a sample's own copies
// first (own[j] of them, the most its calls list), the surplus of lower ploidy missing.
struct Loci {
  std::vector<int16_t> codes;
  int ploidy = 2;          // the copies a sample and locus: the largest ploidy of the samples
  std::vector<int> own;    // every kept sample's ploidy (0: never called; VCF)
  std::vector<std::string> info;  // chrom, pos, id, ref, alt joined by tabs
  int nsamp = 0;
  long long read = 0, outside = 0, multi = 0, nogt = 0, highmissing = 0, rare = 0, thinned = 0;
  long long missing = 0;  // missing copies among the kept loci
  std::set<std::pair<std::string, long long>> windows;  // --thin: chromosome and window of each kept locus
  std::vector<std::string> names;          // every kept locus's name (--locus-names)
  std::unordered_set<std::string> used;    // the names given so far
  std::unordered_set<std::string> panel;   // --loci-of: the names of the panel's loci
  long long notinpanel = 0, renamed = 0;   // dropped as not in the panel; repeated IDs renamed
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
std::string CapacityError(long long ninds, long long nloci, int ploidy = 2);
void CountRead(Loci &loci);
double MinorShare(const int16_t *codes, int ncopies);
// listed: the copies every sample's call lists (0: a lone missing call), null for all of them.
void OfferLocus(const Options &o, Loci &loci, int16_t *codes, const uint8_t *listed, const std::string &chrom,
                long long pos, const std::string &info);
void MoreCopies(Loci &loci, int ploidy);  // the stored loci laid out again at ploidy copies
void CountMissing(Loci &loci);           // the missing own copies of the kept loci
// --loci-of: the names of the loci of a panel file (an OUTFILE_meanp.tsv with a name column).
void ReadPanelNames(const std::string &path, Loci &loci);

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
                 bool popdata, int maxpops, int ploidy, bool locusnames = false);

#endif
