// The command line: the input kind, the input, the options, the output directory.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "convert.h"

static const char *USAGE =
    "usage: quorvel-convert vcf IN.vcf[.gz]|IN.bcf [options] -o OUTDIR\n"
    "       quorvel-convert plink PREFIX [options] -o OUTDIR\n"
    "options:\n"
    "  --pops FILE        population map: sample and population name, one pair a line\n"
    "  --samples FILE     keep only the samples listed, one a line\n"
    "  --region CHR:FROM-TO  keep only the variants there (VCF/BCF: needs an index)\n"
    "  --biallelic-only   drop sites with more than one alternative allele\n"
    "  --maxpops K        MAXPOPS of the parameter files (default: the number of\n"
    "                     populations in the map, else 2)\n"
    "  --data-name NAME   name of the data file (default: the input's name with .txt)\n"
    "  -o OUTDIR          new (or empty) directory to write into\n";

static bool ParseCount(const std::string &s, long long &v) {
  if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  v = atoll(s.c_str());
  return true;
}

// CHR, CHR:POS, CHR:FROM- or CHR:FROM-TO, positions 1-based and inclusive.
bool ParseRegion(const std::string &text, Region &r) {
  r = Region();
  r.set = true;
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    r.chrom = text;
    return !text.empty();
  }
  r.chrom = text.substr(0, colon);
  std::string span = text.substr(colon + 1);
  size_t dash = span.find('-');
  if (r.chrom.empty() || !ParseCount(span.substr(0, dash), r.from) || r.from < 1) return false;
  if (dash == std::string::npos) {
    r.to = r.from;
    return true;
  }
  std::string to = span.substr(dash + 1);
  if (to.empty()) return true;
  return ParseCount(to, r.to) && r.to >= r.from;
}

bool InRegion(const Region &r, const std::string &chrom, long long pos) {
  if (!r.set) return true;
  return chrom == r.chrom && pos >= r.from && (r.to < 0 || pos <= r.to);
}

static const char *NextArg(int argc, char **argv, int &i) {
  if (i + 1 >= argc) Fail("%s needs a value\n%s", argv[i], USAGE);
  return argv[++i];
}

Options ParseOptions(int argc, char **argv) {
  Options o;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      printf("%s", USAGE);
      exit(0);
    } else if (a == "-o") o.outdir = NextArg(argc, argv, i);
    else if (a == "--pops") o.pops = NextArg(argc, argv, i);
    else if (a == "--samples") o.samples = NextArg(argc, argv, i);
    else if (a == "--region") o.regiontext = NextArg(argc, argv, i);
    else if (a == "--data-name") o.dataname = NextArg(argc, argv, i);
    else if (a == "--biallelic-only") o.biallelic = true;
    else if (a == "--maxpops") {
      long long k;
      const char *v = NextArg(argc, argv, i);
      if (!ParseCount(v, k) || k < 1 || k > 1000000) Fail("--maxpops needs a whole number >= 1, not '%s'", v);
      o.maxpops = (int)k;
    } else if (a.size() > 1 && a[0] == '-') Fail("unknown option %s\n%s", a.c_str(), USAGE);
    else pos.push_back(a);
  }
  if (pos.size() != 2 || (pos[0] != "vcf" && pos[0] != "plink"))
    Fail("give the input kind (vcf or plink) and one input\n%s", USAGE);
  if (o.outdir.empty()) Fail("give the output directory with -o OUTDIR\n%s", USAGE);
  o.plink = pos[0] == "plink";
  o.input = pos[1];
  for (const char *ext : {".bed", ".bim", ".fam"})  // a PLINK file name stands for its prefix
    if (o.plink && o.input.size() > 4 && o.input.compare(o.input.size() - 4, 4, ext) == 0)
      o.input.resize(o.input.size() - 4);
  if (!o.regiontext.empty() && !ParseRegion(o.regiontext, o.region))
    Fail("cannot read the region '%s': write CHR, CHR:POS or CHR:FROM-TO", o.regiontext.c_str());
  return o;
}
