// VCF and BCF input through htslib: samples, then the calls of every site, of any ploidy: a
// sample's ploidy is the most copies its calls list, the data file's the largest of those, and
// the copies a sample lacks at a site (a haploid call of a diploid, a sample of lower ploidy)
// are missing. --ploidy forces one, and a call of other ploidy stops the conversion.
#include <cerrno>
#include <cstring>

#include <htslib/kseq.h>
#include <htslib/synced_bcf_reader.h>
#include <htslib/vcf.h>

#include "convert.h"

// The input as read without a region, kept open from the header on, so that standard
// input is read once.
static htsFile *IN = nullptr;
// VcfSamples sets both and ReadVcf destroys both, so each runs once, in that order.
static bcf_hdr_t *HDR = nullptr;

std::vector<std::string> VcfSamples(const std::string &path) {
  HoldLibraryMessages();  // until the input is read
  htsFile *f = hts_open(path.c_str(), "r");
  if (!f) {
    int err = errno;
    DropLibraryMessages();  // the reason is errno's
    if (err == ENOEXEC)  // htslib knows no format of these bytes
      Fail("%s is not a VCF or BCF file: it begins neither with a VCF header (##fileformat=VCF...) nor as BCF, "
           "plain or compressed", path.c_str());
    Fail("cannot open %s: %s", path.c_str(), strerror(err));
  }
  const htsFormat *kind = hts_get_format(f);
  if (kind->category != variant_data) {
    char *what = hts_format_description(kind);
    DropLibraryMessages();
    std::string text = what ? what : "an unknown format";
    free(what);
    Fail("%s is not a VCF or BCF file: it reads as %s, without the VCF header line ##fileformat=VCF...",
         path.c_str(), text.c_str());
  }
  bcf_hdr_t *hdr = bcf_hdr_read(f);
  if (!hdr) Fail("cannot read a VCF/BCF header from %s", path.c_str());
  std::vector<std::string> names;
  for (int i = 0; i < bcf_hdr_nsamples(hdr); i++) names.push_back(hdr->samples[i]);
  IN = f, HDR = hdr;
  if (names.empty()) Fail("%s has no sample columns", path.c_str());
  return names;
}

// Looks only at the two gzip magic bytes, which bgzip files have as well. It can tell plain gzip
// from no compression because it is asked only after htslib has said the file is not bgzip. A file
// that cannot be read counts as not gzip.
static bool PlainGzip(const char *path) {
  unsigned char magic[2] = {0, 0};
  FILE *f = fopen(path, "rb");
  bool gz = f && fread(magic, 1, 2, f) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
  if (f) fclose(f);
  return gz;
}

// The commands that give a file without an index one, by how it is compressed.
[[noreturn]] static void NoIndex(const char *p) {
  std::string s = p;
  if (!PlainGzip(p))
    Fail("--region needs an indexed file, and %s is not compressed with bgzip, so it has no index:"
         " run 'bgzip %s' and 'bcftools index %s.gz'", p, p, p);
  // gunzip turns x.vcf.gz into x.vcf and bgzip makes x.vcf.gz again, so the index command names
  // the original path.
  if (s.size() > 3 && s.compare(s.size() - 3, 3, ".gz") == 0)
    Fail("--region needs an indexed file, and %s is compressed with plain gzip, not bgzip, so it cannot have"
         " an index: run 'gunzip %s', 'bgzip %s' and 'bcftools index %s'", p, p, s.substr(0, s.size() - 3).c_str(), p);
  // Without the .gz ending there is no name for gunzip to restore, so the advice pipes into a new
  // file.
  Fail("--region needs an indexed file, and %s is compressed with plain gzip, not bgzip, so it cannot have"
       " an index: run 'gzip -dc %s | bgzip > %s.gz' and 'bcftools index %s.gz'", p, p, p, p);
}

static bcf_srs_t *OpenReader(const Options &o) {
  bcf_srs_t *sr = bcf_sr_init();
  const char *p = o.input.c_str();
  // htslib wants the regions before the first reader is added. The 0 says that the text is a
  // region, not the name of a file of regions.
  if (bcf_sr_set_regions(sr, o.regiontext.c_str(), 0) < 0) Fail("cannot use the region %s", o.regiontext.c_str());
  bcf_sr_set_opt(sr, BCF_SR_REQUIRE_IDX);
  htsLogLevel level = hts_get_log_level();
  hts_set_log_level(HTS_LOG_OFF);  // the messages below say it better
  int ok = bcf_sr_add_reader(sr, p);
  // The level is put back before any of the failures below, so the silence covers this one call.
  hts_set_log_level(level);
  if (ok) return sr;
  if (sr->errnum == not_bgzf) NoIndex(p);
  if (sr->errnum == idx_load_failed)
    Fail("--region needs an indexed file, and %s has no index: make one with 'bcftools index %s'", p, p);
  Fail("cannot read %s: %s", p, bcf_sr_strerror(sr->errnum));
}

static std::string SiteName(const bcf_hdr_t *hdr, bcf1_t *rec) {
  // htslib counts positions from 0, VCF text from 1.
  std::string s = std::string(bcf_seqname(hdr, rec)) + ":" + std::to_string(rec->pos + 1);
  if (strcmp(rec->d.id, ".") != 0) s += std::string(" (") + rec->d.id + ")";
  return s;
}

// Chromosome, position, ID, reference and alternatives, tab-separated: alleles A, C, T end the
// line with A, a tab and C,T. A site without alternatives gets a dot.
static std::string SiteInfo(const bcf_hdr_t *hdr, bcf1_t *rec) {
  std::string alt;
  for (int a = 1; a < rec->n_allele; a++) alt += std::string(a > 1 ? "," : "") + rec->d.allele[a];
  return std::string(bcf_seqname(hdr, rec)) + "\t" + std::to_string(rec->pos + 1) + "\t" +
         rec->d.id + "\t" + (rec->n_allele ? rec->d.allele[0] : ".") + "\t" +
         (alt.empty() ? "." : alt);
}

// BCF stores an allele as (allele + 1) * 2 plus a phase bit, so 0/1 arrives as 2 and 4 and gives 0
// and 1. The special values must be tested first, as they would decode to meaningless numbers.
static int16_t CopyCode(int32_t v) {
  if (v == bcf_int32_missing || v == bcf_int32_vector_end || bcf_gt_is_missing(v)) return MISSINGCODE;
  return (int16_t)bcf_gt_allele(v);
}

// The lines of the header of a VCF file read from its start, where one is found again by its
// number: -1 for a BCF file, standard input or a file that cannot be read again.
static long long HeaderLines(const std::string &path) {
  if (path == "-") return -1;
  htsFile *f = hts_open(path.c_str(), "r");
  if (!f) return -1;
  long long n = -1;
  if (hts_get_format(f)->format == vcf) {
    kstring_t s = {0, 0, nullptr};
    n = 0;
    while (hts_getline(f, KS_SEP_LINE, &s) >= 0 && s.l > 0 && s.s[0] == '#') n++;
    free(s.s);
  }
  hts_close(f);
  return n;
}

// Where a record is: its line in a VCF file read whole, else its number among the records.
static std::string RecordPlace(const Options &o, long long record) {
  long long head = o.region.set ? -1 : HeaderLines(o.input);
  return head >= 0 ? "line " + std::to_string(head + record) : "record " + std::to_string(record);
}

static std::string PloidyName(int n) {
  return n == 1 ? "haploid" : n == 2 ? "diploid" : std::to_string(n) + "-copy";
}

// The copies of one sample's call into out[0..], returned: their number, 0 for a call with no
// copy called ("." alone, "./.": a missing genotype of the sample's own ploidy). An allele beyond the site's list is refused, and with --ploidy a
// call of other ploidy.
static int Call(const Options &o, const int32_t *g, int per, const char *sample, const bcf_hdr_t *hdr,
                bcf1_t *rec, long long record, int16_t *out) {
  int ploidy = 0;
  while (ploidy < per && g[ploidy] != bcf_int32_vector_end) ploidy++;
  for (int c = 0; c < ploidy; c++)
    if (CopyCode(g[c]) >= rec->n_allele)
      Fail("sample %s calls allele %d at %s, which has %d alternative allele%s", sample, CopyCode(g[c]),
           SiteName(hdr, rec).c_str(), rec->n_allele - 1, rec->n_allele == 2 ? "" : "s");
  bool allmissing = true;
  for (int c = 0; c < ploidy; c++) allmissing = allmissing && CopyCode(g[c]) == MISSINGCODE;
  if (allmissing) return 0;
  if (o.ploidy && ploidy != o.ploidy)
    Fail("sample %s has a %s genotype at %s (%s), and --ploidy is %d", sample, PloidyName(ploidy).c_str(),
         SiteName(hdr, rec).c_str(), RecordPlace(o, record).c_str(), o.ploidy);
  if (ploidy > 255) Fail("sample %s has a call of %d copies at %s", sample, ploidy, SiteName(hdr, rec).c_str());
  for (int c = 0; c < ploidy; c++) out[c] = CopyCode(g[c]);
  return ploidy;
}

// One site: dropped and counted, or its calls offered to the filters.
static void ReadSite(const Options &o, const bcf_hdr_t *hdr, bcf1_t *rec, const std::vector<int> &keep,
                     int32_t *&gt, int &ngt, std::vector<int16_t> &codes, std::vector<uint8_t> &listed,
                     Loci &loci) {
  // A record of a file with samples that ends before its sample columns (htslib reads it as
  // one without genotypes): the file is cut short, or the line damaged.
  if (rec->n_sample == 0 && bcf_hdr_nsamples(hdr) > 0)
    Fail("cannot read %s: variant %lld (%s:%lld) ends within its first nine columns, before the sample "
         "columns: the file is cut short or damaged", o.input == "-" ? "standard input" : o.input.c_str(),
         loci.read + 1, bcf_seqname(hdr, rec), (long long)rec->pos + 1);
  if (o.biallelic && rec->n_allele > 2) {
    loci.multi++;
    return;
  }
  bcf_unpack(rec, BCF_UN_STR);
  int n = bcf_get_genotypes(hdr, rec, &gt, &ngt);
  if (n <= 0) {
    loci.nogt++;
    return;
  }
  int per = n / bcf_hdr_nsamples(hdr);
  if (rec->n_allele > INT16_MAX) Fail("too many alleles at %s", SiteName(hdr, rec).c_str());
  std::vector<int16_t> call(per > 0 ? per : 1);
  // Every call first, so that the site's codes take the ploidy its calls need.
  int most = loci.ploidy;
  std::vector<std::vector<int16_t>> calls(keep.size());
  for (size_t j = 0; j < keep.size(); j++) {
    listed[j] = (uint8_t)Call(o, gt + keep[j] * per, per, hdr->samples[keep[j]], hdr, rec, loci.read + 1, call.data());
    calls[j].assign(call.begin(), call.begin() + listed[j]);
    if (listed[j] > loci.own[j]) loci.own[j] = listed[j];
    if (listed[j] > most) most = listed[j];
  }
  if (most > loci.ploidy) MoreCopies(loci, most);
  int P = loci.ploidy;
  codes.assign((size_t)P * keep.size(), MISSINGCODE);
  for (size_t j = 0; j < keep.size(); j++) std::copy(calls[j].begin(), calls[j].end(), &codes[j * P]);
  OfferLocus(o, loci, codes.data(), listed.data(), bcf_seqname(hdr, rec), rec->pos + 1, SiteInfo(hdr, rec));
}

// Every site in input order, or through the index those of the region.
void ReadVcf(const Options &o, const std::vector<int> &keep, Loci &loci) {
  loci.nsamp = (int)keep.size();
  loci.ploidy = o.ploidy ? o.ploidy : 1;
  loci.own.assign(keep.size(), 0);
  std::vector<int16_t> codes;
  std::vector<uint8_t> listed(keep.size());
  int32_t *gt = nullptr;
  int ngt = 0;
  if (o.region.set) {
    bcf_hdr_destroy(HDR);
    hts_close(IN);
    bcf_srs_t *sr = OpenReader(o);
    const bcf_hdr_t *hdr = bcf_sr_get_header(sr, 0);
    while (bcf_sr_next_line(sr)) {
      ReadSite(o, hdr, bcf_sr_get_line(sr, 0), keep, gt, ngt, codes, listed, loci);
      CountRead(loci);
    }
    if (sr->errnum) Fail("cannot read %s: %s", o.input.c_str(), bcf_sr_strerror(sr->errnum));
    bcf_sr_destroy(sr);
  } else {
    bcf1_t *rec = bcf_init();
    int ret;
    while ((ret = bcf_read(IN, HDR, rec)) == 0) {
      ReadSite(o, HDR, rec, keep, gt, ngt, codes, listed, loci);
      CountRead(loci);
    }
    if (ret < -1) Fail("cannot read %s: a damaged record after %lld variants", o.input.c_str(), loci.read);
    bcf_destroy(rec);
    bcf_hdr_destroy(HDR);
    hts_close(IN);
  }
  free(gt);
  CountMissing(loci);
  ReleaseLibraryMessages();
}
