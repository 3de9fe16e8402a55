// The store of kept loci, the filters a locus passes on its way in, the size limit and the
// progress line.
#include <algorithm>
#include <climits>

#include "convert.h"

// quorvel holds NUMINDS x 2 x NUMLOCI genotype entries in one int-indexed array.
std::string CapacityError(long long ninds, long long nloci) {
  if (ninds * 2 * nloci <= INT_MAX) return "";
  return "too much data for quorvel: " + std::to_string(ninds) + " individuals x 2 x " +
         std::to_string(nloci) + " loci is more than " + std::to_string(INT_MAX) +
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

// One variant from a reader, with the two codes of every sample: they are put smaller code
// first (so that the copy order does not depend on the input's phase or notation), then the
// variant passes the filters or is counted under the first that drops it.
void OfferLocus(const Options &o, Loci &loci, int16_t *codes, const std::string &chrom, long long pos,
                const std::string &info) {
  int n = 2 * loci.nsamp, missing = 0;
  for (int i = 0; i < n; i += 2)
    if (codes[i] > codes[i + 1]) std::swap(codes[i], codes[i + 1]);
  for (int i = 0; i < n; i++) missing += codes[i] == MISSINGCODE;
  if (o.maxmissing >= 0 && (double)missing / n > o.maxmissing) {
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
  std::string err = CapacityError(loci.nsamp, (long long)loci.info.size() + 1);
  if (!err.empty()) Fail("%s", err.c_str());
  loci.missing += missing;
  loci.codes.insert(loci.codes.end(), codes, codes + n);
  loci.info.push_back(info);
}
