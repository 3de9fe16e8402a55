// quorvel-convert: turns VCF/BCF or PLINK genotypes into a directory that quorvel runs in.
#include "convert.h"

// Runs the whole conversion in one pass: options, sample and population selection, loci, output,
// summary. Each stage ends the program itself when it fails, so reaching the return means success.
// The command line, the data file name and the output directory are checked before the input is
// opened, so a mistake there costs no reading.
int main(int argc, char **argv) {
  CatchSignals();
  Options o = ParseOptions(argc, argv);
  std::string dataname = DataFileName(o);
  std::string err = DataNameError(dataname);
  if (!err.empty()) Fail("%s", err.c_str());
  CheckOutDir(o.outdir);

  std::vector<std::string> names = o.plink ? PlinkSamples(o.input) : VcfSamples(o.input);
  std::vector<int> keep = SelectSamples(names, o.samples);
  std::vector<std::string> kept;
  for (int i : keep) kept.push_back(names[i]);
  PopMap pm = ReadPopMap(o.pops, names, keep);
  // labels runs parallel to kept: entry i of both belongs to sample keep[i].
  std::vector<std::string> labels = MakeLabels(kept);

  Loci loci;
  // Must come before the reader: OfferLocus looks each locus up in this panel and drops those not
  // in it.
  if (!o.lociof.empty()) ReadPanelNames(o.lociof, loci);
  if (o.plink) ReadPlink(o, keep, loci);
  else ReadVcf(o, keep, loci);
  if (loci.info.empty())
    Fail("no variant left to convert: %lld read%s", loci.read,
         loci.read ? (", dropped " + DropReasons(o, loci)).c_str() : (o.region.set ? " in the region" : ""));

  // A map of three populations gives 3; no map, or a map of one population, gives 2.
  int maxpops = o.maxpops ? (int)o.maxpops : pm.popnames.size() >= 2 ? (int)pm.popnames.size() : 2;
  WriteOutput(o, dataname, kept, labels, pm, loci, maxpops);
  PrintSummary(o, names.size(), kept, labels, pm, loci, dataname, maxpops);
  return 0;
}
