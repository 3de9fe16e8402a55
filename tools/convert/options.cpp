// The command line: the input kind, the input, the options, the output directory.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "convert.h"

// Turns the command line into an Options value, or ends the program. ParseOptions first walks the
// arguments, checking each number as it is met, and then makes the checks that depend on several
// options, so the order in which options are given does not matter there. Every refusal goes
// through BadUsage, while help and version print and leave with status 0. The region helpers are
// shared: ParseRegion reads the text once here, and InRegion tests a position against the result.
static const char *USAGE =
    "usage: quorvel-convert vcf IN.vcf[.gz]|IN.bcf|- [options] -o OUTDIR\n"
    "       quorvel-convert plink PREFIX [options] -o OUTDIR\n"
    "options:\n"
    "  --pops FILE        population map: sample and population name, one pair a line\n"
    "  --samples FILE     keep only the samples listed, one a line\n"
    "  --region CHR:FROM-TO  keep only the variants there (VCF/BCF: needs an index)\n"
    "  --biallelic-only   drop sites with more than one alternative allele\n"
    "  --max-missing F    drop variants with more than the share F of missing copies\n"
    "  --min-maf F        drop variants whose minor allele frequency is below F\n"
    "  --thin BP          keep at most one variant, the first, in each BP window of a chromosome\n"
    "  --ploidy P         every sample has P copies; a VCF call of other ploidy stops the\n"
    "                     conversion (default: each sample's from its calls; PLINK is diploid)\n"
    "  --maxpops K        MAXPOPS of the parameter files (default: the number of\n"
    "                     populations in the map, else 2)\n"
    "  --data-name NAME   name of the data file (default: the input's name with .txt;\n"
    "                     data.txt for standard input, -)\n"
    "  --locus-names      begin the data file with a line naming the loci (the ID, or\n"
    "                     CHR:POS:REF:ALT where it is '.'), LOCUSNAMES 1\n"
    "  --loci-of FILE     keep only the loci that the panel FILE (an OUTFILE_meanp.tsv with\n"
    "                     locus names) names; implies --locus-names\n"
    "  -o OUTDIR          new (or empty) directory to write into\n"
    "  -h, --help         this text\n"
    "  -V, --version      the version\n";

// A command line that cannot be followed: the reason and where the help is, exit status 2.
[[noreturn]] static void BadUsage(const std::string &msg) {
  // Written straight to standard error and not through Fail: no output directory has been made
  // yet, so there is nothing to remove.
  fprintf(stderr, "quorvel-convert: error: %s\nTry 'quorvel-convert --help'.\n", msg.c_str());
  exit(2);
}

// Digits only, so a sign, a space, a decimal point or an empty string is refused. Twelve digits at
// most keep the value well inside long long. v is left as it was on failure.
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
  // Split at the last colon, so a chromosome name may itself hold colons: "a:b:5-9" is chromosome
  // "a:b", 5 to 9.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    r.chrom = text;
    return !text.empty();
  }
  r.chrom = text.substr(0, colon);
  std::string span = text.substr(colon + 1);
  size_t dash = span.find('-');
  // Without a dash, substr(0, npos) is the whole span. "chr1:-500" has an empty start and is
  // refused.
  if (r.chrom.empty() || !ParseCount(span.substr(0, dash), r.from) || r.from < 1) return false;
  if (dash == std::string::npos) {
    // A single position is a region of one base: "chr1:500" gives from = to = 500.
    r.to = r.from;
    return true;
  }
  std::string to = span.substr(dash + 1);
  // "chr1:500-" leaves to at its default -1, which InRegion takes as no upper end.
  if (to.empty()) return true;
  return ParseCount(to, r.to) && r.to >= r.from;
}

bool InRegion(const Region &r, const std::string &chrom, long long pos) {
  // Without --region every position is inside, so callers need not test r.set first.
  if (!r.set) return true;
  return chrom == r.chrom && pos >= r.from && (r.to < 0 || pos <= r.to);
}

static const char *NextArg(int argc, char **argv, int &i) {
  if (i + 1 >= argc) BadUsage(std::string(argv[i]) + " needs a value");
  // i is a reference: moving it on makes the loop in ParseOptions skip the value. The value is
  // taken whatever it looks like, so one that starts with '-' is not mistaken for an option.
  return argv[++i];
}

// A share in [lo, hi] for the option a.
static double Share(const char *a, const char *v, double lo, double hi) {
  char *end = nullptr;
  double x = strtod(v, &end);
  // An empty value needs its own test, since strtod stops at once and *end is then 0 as after a
  // good number. *end catches trailing text such as "0.1x". The range is written negated so that
  // NaN, which fails both comparisons, is refused too.
  if (!*v || *end || !(x >= lo && x <= hi)) {
    char msg[200];
    // The value is cut to 40 characters so that a long argument still leaves a readable message in
    // msg.
    snprintf(msg, sizeof msg, "%s needs a number from %g to %g, not '%.40s'", a, lo, hi, v);
    BadUsage(msg);
  }
  return x;
}

Options ParseOptions(int argc, char **argv) {
  Options o;
  // Arguments that are not options, sorted out after the loop: the input kind, then the input.
  std::vector<std::string> pos;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      // Acts as soon as it is met, so help is given even when later arguments are wrong or
      // required ones are absent.
      printf("%s", USAGE);
      exit(0);
    } else if (a == "-V" || a == "--version") {
      printf("quorvel-convert %s\n", QUORVEL_VERSION);
      exit(0);
    } else if (a == "-o") o.outdir = NextArg(argc, argv, i);
    else if (a == "--pops") o.pops = NextArg(argc, argv, i);
    else if (a == "--samples") o.samples = NextArg(argc, argv, i);
    else if (a == "--region") o.regiontext = NextArg(argc, argv, i);
    else if (a == "--data-name") o.dataname = NextArg(argc, argv, i);
    else if (a == "--biallelic-only") o.biallelic = true;
    else if (a == "--locus-names") o.locusnames = true;
    else if (a == "--loci-of") o.lociof = NextArg(argc, argv, i), o.locusnames = true;
    else if (a == "--max-missing") o.maxmissing = Share(a.c_str(), NextArg(argc, argv, i), 0, 1);
    else if (a == "--min-maf") o.minmaf = Share(a.c_str(), NextArg(argc, argv, i), 0, 0.5);
    else if (a == "--ploidy") {
      long long v;
      const char *s = NextArg(argc, argv, i);
      if (!ParseCount(s, v) || v < 1 || v > 64) BadUsage("--ploidy needs a whole number from 1 to 64, not '" + std::string(s) + "'");
      // Stays 0 when the option is absent, which means each sample's ploidy comes from its calls.
      o.ploidy = (int)v;
    } else if (a == "--maxpops" || a == "--thin") {
      long long v;
      const char *s = NextArg(argc, argv, i);
      // The limit of 1000000 on --maxpops lets main cast the value to int without loss.
      long long most = a == "--thin" ? 1000000000000LL : 1000000;
      if (!ParseCount(s, v) || v < 1 || v > most) BadUsage(a + " needs a whole number >= 1, not '" + s + "'");
      (a == "--thin" ? o.thin : o.maxpops) = v;
    } else if (a.size() > 1 && a[0] == '-') BadUsage("unknown option '" + a + "'");
    else pos.push_back(a);
  }
  // A lone "-" is too short to count as an option above, so it arrives here as an input and stands
  // for standard input.
  if (pos.size() != 2 || (pos[0] != "vcf" && pos[0] != "plink"))
    BadUsage("give the input kind (vcf or plink) and one input");
  if (o.outdir.empty()) BadUsage("give the output directory with -o OUTDIR");
  o.plink = pos[0] == "plink";
  o.input = pos[1];
  if (o.input == "-" && o.plink) BadUsage("PLINK input is three files and cannot come from standard input");
  // 0 means the option was not given, so it passes; an explicit 2 is redundant but accepted.
  if (o.plink && o.ploidy && o.ploidy != 2) BadUsage("PLINK genotypes are diploid: --ploidy can only be 2 with plink");
  for (const char *ext : {".bed", ".bim", ".fam"})  // a PLINK file name stands for its prefix
    if (o.plink && o.input.size() > 4 && o.input.compare(o.input.size() - 4, 4, ext) == 0)
      o.input.resize(o.input.size() - 4);
  // Parsed only when some text was given; otherwise o.region.set stays false and no position is
  // filtered.
  if (!o.regiontext.empty() && !ParseRegion(o.regiontext, o.region))
    BadUsage("cannot read the region '" + o.regiontext + "': write CHR, CHR:POS or CHR:FROM-TO");
  if (o.region.set && o.input == "-")
    BadUsage("--region needs an indexed file, and standard input has no index");
  return o;
}
