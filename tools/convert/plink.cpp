// PLINK 1 binary input: .fam samples, .bim variants, SNP-major .bed genotypes.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "convert.h"

static std::ifstream OpenText(const std::string &path) {
  std::ifstream in(path);
  if (!in) Fail("cannot open %s: %s", path.c_str(), strerror(errno));
  return in;
}

// Sample names are the IIDs, or FID_IID for all when an IID repeats across families.
std::vector<std::string> PlinkSamples(const std::string &prefix) {
  std::string path = prefix + ".fam";
  std::ifstream in = OpenText(path);
  std::vector<std::string> fid, iid;
  std::string line;
  for (int n = 1; std::getline(in, line); n++) {
    std::istringstream ss(line);
    std::string f, i;
    if (!(ss >> f)) continue;
    if (!(ss >> i)) Fail("%s line %d: no individual ID", path.c_str(), n);
    fid.push_back(f);
    iid.push_back(i);
  }
  if (iid.empty()) Fail("%s lists no sample", path.c_str());
  std::map<std::string, int> seen;
  bool clash = false;
  for (const std::string &i : iid) clash = clash || seen[i]++;
  if (!clash) return iid;
  std::vector<std::string> names;
  seen.clear();
  for (size_t k = 0; k < iid.size(); k++) {
    names.push_back(fid[k] + "_" + iid[k]);
    if (seen[names.back()]++) Fail("%s lists the sample %s twice", path.c_str(), names.back().c_str());
  }
  return names;
}

struct BimRow {
  std::string chrom, id, a1, a2;
  long long bp;
};

static std::vector<BimRow> ReadBim(const std::string &path) {
  std::ifstream in = OpenText(path);
  std::vector<BimRow> rows;
  std::string line, cm;
  for (int n = 1; std::getline(in, line); n++) {
    std::istringstream ss(line);
    BimRow r;
    if (!(ss >> r.chrom)) continue;
    if (!(ss >> r.id >> cm >> r.bp >> r.a1 >> r.a2))
      Fail("%s line %d: expected chromosome, ID, cM, position, A1 and A2", path.c_str(), n);
    rows.push_back(r);
  }
  return rows;
}

// The 2-bit .bed codes as two copies, A2 (the reference) = 0 and A1 = 1.
static const int16_t BEDCOPIES[4][2] = {{1, 1}, {MISSINGCODE, MISSINGCODE}, {0, 1}, {0, 0}};

// The last byte of a variant holds the last samples and, after them, padding bits that read as
// homozygous A1. When the .fam lists more samples than the .bed was written for, but no more
// bytes' worth, the extra samples are those bits: homozygous A1 at every variant. Say so for
// the samples at the end of the .fam that are.
static void PaddingWarning(const std::string &prefix, long long nall, long long per, size_t nvar,
                           const std::vector<bool> &allA1) {
  long long first = nall;
  while (nvar && first > 4 * (per - 1) && allA1[first - 1]) first--;
  if (first == nall) return;
  std::vector<std::string> names = PlinkSamples(prefix), last(names.begin() + first, names.end());
  Note("warning: the last %lld sample(s) of %s.fam (%s) are homozygous for A1 at every variant, as padding bits"
       " of the .bed read: if the .bed was written for fewer samples than the .fam lists, they are not real"
       " samples; check the .fam", nall - first, prefix.c_str(), ListNames(last).c_str());
}

void ReadPlink(const Options &o, const std::vector<int> &keep, Loci &loci) {
  std::vector<BimRow> bim = ReadBim(o.input + ".bim");
  long long nall = (long long)PlinkSamples(o.input).size();
  std::string path = o.input + ".bed";
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) Fail("cannot open %s: %s", path.c_str(), strerror(errno));
  unsigned char magic[3] = {0, 0, 0};
  if (fread(magic, 1, 3, f) != 3 || magic[0] != 0x6c || magic[1] != 0x1b)
    Fail("%s is not a PLINK .bed file (its first bytes are not 0x6c 0x1b)", path.c_str());
  if (magic[2] != 0x01)
    Fail("%s is in individual-major mode; rewrite it SNP-major with 'plink2 --bfile PREFIX --make-bed'",
         path.c_str());
  long long per = (nall + 3) / 4;
  fseek(f, 0, SEEK_END);
  long long size = ftell(f);
  if (size != 3 + per * (long long)bim.size())
    Fail("%s has %lld bytes, but %zu variants of %lld samples need %lld", path.c_str(), size,
         bim.size(), nall, 3 + per * (long long)bim.size());
  fseek(f, 3, SEEK_SET);
  loci.nsamp = (int)keep.size();
  std::vector<unsigned char> bytes(per);
  std::vector<int16_t> codes(2 * keep.size());
  std::vector<bool> allA1(nall, true);  // samples of the last byte: homozygous A1 so far
  // The bits after the last sample of a variant are 0; others are a sample the .fam lacks.
  const int padding = nall % 4 ? (0xff << (2 * (nall % 4))) & 0xff : 0;
  long long variant = 0;
  for (const BimRow &r : bim) {
    if (fread(bytes.data(), 1, per, f) != (size_t)per) Fail("cannot read %s", path.c_str());
    variant++;
    if (bytes[per - 1] & padding)
      Fail("%s has genotypes after the last of the %lld samples of %s.fam (variant %lld, %s): the .bed was"
           " written for more samples than the .fam lists; use the .fam written with the .bed",
           path.c_str(), nall, o.input.c_str(), variant, r.id.c_str());
    for (long long s = 4 * (per - 1); s < nall; s++) allA1[s] = allA1[s] && ((bytes[s / 4] >> (2 * (s % 4))) & 3) == 0;
    if (InRegion(o.region, r.chrom, r.bp)) {
      for (size_t j = 0; j < keep.size(); j++) {
        int s = keep[j], v = (bytes[s / 4] >> (2 * (s % 4))) & 3;
        codes[2 * j] = BEDCOPIES[v][0];
        codes[2 * j + 1] = BEDCOPIES[v][1];
      }
      OfferLocus(o, loci, codes.data(), nullptr, r.chrom, r.bp,
                 r.chrom + "\t" + std::to_string(r.bp) + "\t" + r.id + "\t" + r.a2 + "\t" + r.a1);
    } else {
      loci.outside++;
    }
    CountRead(loci);
  }
  fclose(f);
  PaddingWarning(o.input, nall, per, bim.size(), allA1);
}
