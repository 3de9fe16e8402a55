// VCF and BCF input through htslib: samples, then the diploid calls of every site.
#include <cerrno>
#include <cstring>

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
    // errno is saved first, since the next call may change it.
    int err = errno;
    DropLibraryMessages();  // the reason is errno's
    Fail("cannot open %s: %s", path.c_str(), strerror(err));
  }
  bcf_hdr_t *hdr = bcf_hdr_read(f);
  if (!hdr) Fail("cannot read a VCF/BCF header from %s", path.c_str());
  std::vector<std::string> names;
  // The position in this list is the sample's index in the header, which is what keep holds later
  // on.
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

// The two copies of one sample's call; "." alone reads as both copies missing. An allele
// beyond the site's list is refused.
static void DiploidCall(const int32_t *g, int per, const char *sample, const bcf_hdr_t *hdr,
                        bcf1_t *rec, int16_t *out) {
  // per is the longest call at the site; shorter ones are padded with the vector end, which marks
  // the true ploidy.
  int ploidy = 0;
  while (ploidy < per && g[ploidy] != bcf_int32_vector_end) ploidy++;
  // n_allele includes the reference: with 2 alleles, code 1 passes and 2 fails.
  for (int c = 0; c < ploidy; c++)
    if (CopyCode(g[c]) >= rec->n_allele)
      Fail("sample %s calls allele %d at %s, which has %d alternative allele%s", sample, CopyCode(g[c]),
           SiteName(hdr, rec).c_str(), rec->n_allele - 1, rec->n_allele == 2 ? "" : "s");
  bool allmissing = true;
  for (int c = 0; c < ploidy; c++) allmissing = allmissing && CopyCode(g[c]) == MISSINGCODE;
  // A half-missing call such as ./1 keeps its known copy. A lone dot becomes two missing copies,
  // while a lone 1 goes on to the failure below.
  if (ploidy == 2 || (ploidy < 2 && allmissing)) {
    out[0] = ploidy == 2 ? CopyCode(g[0]) : MISSINGCODE;
    out[1] = ploidy == 2 ? CopyCode(g[1]) : MISSINGCODE;
    return;
  }
  Fail("sample %s has a %s genotype at %s: only diploid calls can be converted", sample,
       ploidy == 1 ? "haploid" : (std::to_string(ploidy) + "-copy").c_str(),
       SiteName(hdr, rec).c_str());
}

// One site: dropped and counted, or its calls offered to the filters.
static void ReadSite(const Options &o, const bcf_hdr_t *hdr, bcf1_t *rec, const std::vector<int> &keep,
                     int32_t *&gt, int &ngt, std::vector<int16_t> &codes, Loci &loci) {
  if (o.biallelic && rec->n_allele > 2) {
    loci.multi++;
    return;
  }
  // Fills in the ID and alleles that SiteName and SiteInfo read from rec->d.
  bcf_unpack(rec, BCF_UN_STR);
  // htslib enlarges gt as needed and records its size in ngt; both are passed by reference so that
  // one buffer serves all sites.
  int n = bcf_get_genotypes(hdr, rec, &gt, &ngt);
  if (n <= 0) {
    loci.nogt++;
    return;
  }
  // n covers all samples of the file, not just the kept ones: 6 values for 3 samples make 2 each.
  int per = n / bcf_hdr_nsamples(hdr);
  if (rec->n_allele > INT16_MAX) Fail("too many alleles at %s", SiteName(hdr, rec).c_str());
  // Input is found by the sample's index in the file, output by its place in keep, so kept sample
  // j fills codes 2j and 2j + 1.
  for (size_t j = 0; j < keep.size(); j++)
    DiploidCall(gt + keep[j] * per, per, hdr->samples[keep[j]], hdr, rec, &codes[2 * j]);
  OfferLocus(o, loci, codes.data(), bcf_seqname(hdr, rec), rec->pos + 1, SiteInfo(hdr, rec));
}

// Every site in input order, or through the index those of the region.
void ReadVcf(const Options &o, const std::vector<int> &keep, Loci &loci) {
  loci.nsamp = (int)keep.size();
  std::vector<int16_t> codes(2 * keep.size());
  int32_t *gt = nullptr;
  int ngt = 0;
  if (o.region.set) {
    // The indexed reader opens the path anew, so the first handle is done with. The indices in
    // keep still fit, as it is the same input.
    bcf_hdr_destroy(HDR);
    hts_close(IN);
    bcf_srs_t *sr = OpenReader(o);
    const bcf_hdr_t *hdr = bcf_sr_get_header(sr, 0);
    while (bcf_sr_next_line(sr)) {
      ReadSite(o, hdr, bcf_sr_get_line(sr, 0), keep, gt, ngt, codes, loci);
      CountRead(loci);
    }
    // The loop ends the same way at the end of the region and on an error; errnum tells them
    // apart.
    if (sr->errnum) Fail("cannot read %s: %s", o.input.c_str(), bcf_sr_strerror(sr->errnum));
    bcf_sr_destroy(sr);
  } else {
    bcf1_t *rec = bcf_init();
    int ret;
    while ((ret = bcf_read(IN, HDR, rec)) == 0) {
      ReadSite(o, HDR, rec, keep, gt, ngt, codes, loci);
      CountRead(loci);
    }
    // bcf_read gives -1 at a normal end and less on an error.
    if (ret < -1) Fail("cannot read %s: a damaged record after %lld variants", o.input.c_str(), loci.read);
    bcf_destroy(rec);
    bcf_hdr_destroy(HDR);
    hts_close(IN);
  }
  free(gt);
  ReleaseLibraryMessages();
}
