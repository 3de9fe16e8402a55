// The store of kept loci, its size limit and the progress line.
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

void KeepLocus(Loci &loci, const int16_t *codes, const std::string &info) {
  std::string err = CapacityError(loci.nsamp, (long long)loci.info.size() + 1);
  if (!err.empty()) Fail("%s", err.c_str());
  for (int i = 0; i < 2 * loci.nsamp; i++) loci.missing += codes[i] == MISSINGCODE;
  loci.codes.insert(loci.codes.end(), codes, codes + 2 * loci.nsamp);
  loci.info.push_back(info);
}
