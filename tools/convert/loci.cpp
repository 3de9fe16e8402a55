// The store of kept loci, the filters a locus passes on its way in, the size limit and the
// progress line.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

#include "convert.h"

// quorvel holds NUMINDS x PLOIDY x NUMLOCI genotype entries in one int-indexed array.
std::string CapacityError(long long ninds, long long nloci, int ploidy) {
  if (ninds * ploidy * nloci <= INT_MAX) return "";
  return "too much data for quorvel: " + std::to_string(ninds) + " individuals x " + std::to_string(ploidy) +
         " x " + std::to_string(nloci) + " loci is more than " + std::to_string(INT_MAX) +
         " genotype entries; keep fewer with --region or --samples";
}

void CountRead(Loci &loci) {
  if (++loci.read % PROGRESSEVERY == 0)
    Note("%lld variants read, %zu kept", loci.read, loci.info.size());
}

// The share of the called copies that are not the most common allele: for a biallelic site
// the minor allele frequency; 0 when no copy is called.
double MinorShare(const int16_t *codes, int ncopies) {
  std::vector<int> count;
  int called = 0;
  for (int i = 0; i < ncopies; i++) {
    if (codes[i] == MISSINGCODE) continue;
    if (codes[i] >= (int)count.size()) count.resize(codes[i] + 1);
    count[codes[i]]++;
    called++;
  }
  if (!called) return 0;
  return (double)(called - *std::max_element(count.begin(), count.end())) / called;
}

// One variant from a reader, with the ploidy codes of every sample: the copies its call lists
// are put smaller code first (so that the copy order does not depend on the input's phase or
// notation), then the variant passes the filters or is counted under the first that drops it.
// The missing share is that of the listed copies; a lone missing call counts as missing copies
// of the sample's ploidy as far as read (the largest so far before its first call).
static std::vector<std::string> Tabbed(const std::string &line) {
  std::vector<std::string> f;
  size_t a = 0, b;
  while ((b = line.find('\t', a)) != std::string::npos) f.push_back(line.substr(a, b - a)), a = b + 1;
  f.push_back(line.substr(a));
  return f;
}

void ReadPanelNames(const std::string &path, Loci &loci) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read the panel %s: %s", path.c_str(), strerror(errno));
  std::string line;
  if (!std::getline(in, line) || Tabbed(line).size() < 4 || Tabbed(line)[0] != "locus" || Tabbed(line).back() != "name")
    Fail("%s is no panel file: its first line is not the header locus, allele, P1 ... PK, name of an "
         "OUTFILE_meanp.tsv of a run with LOCUSNAMES 1", path.c_str());
  size_t fields = Tabbed(line).size();
  for (long long n = 2; std::getline(in, line); n++) {
    std::vector<std::string> f = Tabbed(line);
    if (f.size() != fields || f.back().empty()) Fail("%s line %lld: not a row of the panel's header", path.c_str(), n);
    loci.panel.insert(f.back());
  }
  if (loci.panel.empty()) Fail("%s names no locus", path.c_str());
}

// The 64-bit FNV-1a hash of s, in hex: a short stable stand-in for a long text.
static std::string Hashed(const std::string &s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  char buf[20];
  snprintf(buf, sizeof buf, "%016llx", (unsigned long long)h);
  return buf;
}

// A locus's name from its chrom, pos, id, ref and alt: the ID; CHR:POS:REF:ALT when the ID is
// '.', longer than quorvel reads or already the name of a kept locus; CHR:POS and a hash of
// REF:ALT when that is too long too.
static std::string LocusName(const Loci &loci, const std::string &info) {
  std::vector<std::string> f = Tabbed(info);
  const std::string &id = f[2];
  if (id != "." && id.size() <= LOCUSNAMEMAX && !loci.used.count(id)) return id;
  std::string site = f[0] + ":" + f[1] + ":" + f[3] + ":" + f[4];
  if (site.size() > LOCUSNAMEMAX) site = f[0] + ":" + f[1] + ":" + Hashed(f[3] + ":" + f[4]);
  return site;
}

void OfferLocus(const Options &o, Loci &loci, int16_t *codes, const uint8_t *listed, const std::string &chrom,
                long long pos, const std::string &info) {
  std::string name;
  if (o.locusnames) {
    name = LocusName(loci, info);
    if (!o.lociof.empty() && !loci.panel.count(name)) {
      loci.notinpanel++;
      return;
    }
  }
  int P = loci.ploidy, n = P * loci.nsamp, missing = 0, copies = 0;
  for (int j = 0; j < loci.nsamp; j++) {
    int16_t *c = codes + (long long)j * P;
    int m = listed && listed[j] ? listed[j] : P;
    std::sort(c, c + m);  // the missing code, negative, first
    if (listed && !listed[j]) {
      int k = loci.own[j] > 0 ? loci.own[j] : P;
      missing += k, copies += k;
      continue;
    }
    for (int i = 0; i < m; i++) missing += c[i] == MISSINGCODE;
    copies += m;
  }
  if (o.maxmissing >= 0 && (double)missing / copies > o.maxmissing) {
    loci.highmissing++;
    return;
  }
  if (o.minmaf >= 0 && MinorShare(codes, n) < o.minmaf) {
    loci.rare++;
    return;
  }
  if (o.thin > 0 && !loci.windows.insert({chrom, (pos - 1) / o.thin}).second) {
    loci.thinned++;
    return;
  }
  std::string err = CapacityError(loci.nsamp, (long long)loci.info.size() + 1, P);
  if (!err.empty()) Fail("%s", err.c_str());
  loci.missing += missing;
  loci.codes.insert(loci.codes.end(), codes, codes + n);
  loci.info.push_back(info);
  if (o.locusnames) {
    if (!loci.used.insert(name).second) Fail("two kept loci have the name %s (%s)", name.c_str(), info.c_str());
    std::string id = Tabbed(info)[2];
    loci.renamed += id != "." && id != name;
    loci.names.push_back(name);
  }
}

void MoreCopies(Loci &loci, int ploidy) {
  int P = loci.ploidy;
  size_t nloc = loci.info.size(), n = loci.nsamp;
  std::vector<int16_t> wider(nloc * n * ploidy, MISSINGCODE);
  for (size_t l = 0; l < nloc; l++)
    for (size_t j = 0; j < n; j++)
      std::copy_n(&loci.codes[(l * n + j) * P], P, &wider[(l * n + j) * ploidy]);
  loci.codes.swap(wider);
  loci.ploidy = ploidy;
  std::string err = CapacityError(loci.nsamp, (long long)nloc, ploidy);
  if (!err.empty()) Fail("%s", err.c_str());
}

void CountMissing(Loci &loci) {
  long long surplus = 0;
  for (int own : loci.own) surplus += own > 0 ? loci.ploidy - own : 0;
  loci.missing = (long long)std::count(loci.codes.begin(), loci.codes.end(), (int16_t)MISSINGCODE) -
                 surplus * (long long)loci.info.size();
}
