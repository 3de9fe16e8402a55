// Unit tests of the converter's pure parts: labels, regions, size limit, data file name.
#include <climits>

#include <gtest/gtest.h>

#include "convert.h"

// MakeLabels gets the whole list at once because a label depends on the other names: a clash
// changes all the names that share a cut form. Labels come back in the order of the names.
TEST(Labels, CutAndMadeUnique) {
  struct Case {
    std::vector<std::string> names, labels;
  } cases[] = {
      {{"a", "bb", "ccc"}, {"a", "bb", "ccc"}},
      {{"exactly_11c", "twelve_chars"}, {"exactly_11c", "twelve_char"}},
      // cut forms clash: all get a suffix
      {{"population_A1", "population_A2", "x"}, {"populatio_1", "populatio_2", "x"}},
      // a suffixed candidate already taken by a plain label is skipped
      {{"populatio_1", "population_A1", "population_A2"}, {"populatio_1", "populatio_2", "populatio_3"}},
      // white space becomes '_' and may clash with a real '_'
      {{"a b", "a_b", "tab\tname"}, {"a_b_1", "a_b_2", "tab_name"}},
  };
  for (const Case &c : cases) EXPECT_EQ(MakeLabels(c.names), c.labels) << c.names[0];
}

// The limit counts bytes, not characters. Three 3-byte characters take 9 bytes and a fourth would
// need 12, so the label stops at 9. In the clashing pair the suffix takes 2 of the 11 bytes, and
// the 9 left hold four 2-byte characters.
TEST(Labels, CutNeverSplitsAUtf8Character) {
  struct Case {
    std::vector<std::string> names, labels;
  } cases[] = {
      {{"abcdefghij\u00e9"}, {"abcdefghij"}},                     // 2-byte character at bytes 10-11
      {{"abcdefghi\u00e9x"}, {"abcdefghi\u00e9"}},                // it ends at byte 11: kept whole
      {{"\u65e5\u672c\u8a9e\u306e\u540d\u524d"}, {"\u65e5\u672c\u8a9e"}},  // 3-byte characters
      {{"ab\U0001F600\U0001F600\U0001F600"}, {"ab\U0001F600\U0001F600"}},    // 4-byte characters
      // clashing cut forms make room for the suffix without splitting one either
      {{"\u00e9\u00e9\u00e9\u00e9\u00e9_A", "\u00e9\u00e9\u00e9\u00e9\u00e9_B"},
       {"\u00e9\u00e9\u00e9\u00e9_1", "\u00e9\u00e9\u00e9\u00e9_2"}},
  };
  for (const Case &c : cases) EXPECT_EQ(MakeLabels(c.names), c.labels) << c.names[0];
}

// The 150 names are only two different strings, 100 ending in 0 and 50 in 1, and both cut to
// sample_from, so all clash. The stem gives way as the number grows: 9 bytes before _1, 8 before
// _99 and 7 before _150, 11 in total each time.
TEST(Labels, ManyClashesStayUniqueAndShort) {
  std::vector<std::string> names;
  for (int i = 0; i < 150; i++) names.push_back("sample_from_site_" + std::to_string(i / 100));
  std::vector<std::string> labels = MakeLabels(names);
  std::set<std::string> seen(labels.begin(), labels.end());
  EXPECT_EQ(seen.size(), names.size());
  for (const std::string &l : labels) EXPECT_LE(l.size(), (size_t)MAXLABEL) << l;
  EXPECT_EQ(labels[0], "sample_fr_1");
  EXPECT_EQ(labels[98], "sample_f_99");
  EXPECT_EQ(labels[149], "sample__150");
}

// A to of -1 means an open end, and a single position gives from equal to to. Positions start at
// 1, so 0 is refused. HLA:A:3-4 shows that the last colon ends the chromosome name, which may hold
// colons itself.
TEST(Region, ParseAndMatch) {
  struct Case {
    const char *text;
    bool ok;
    const char *chrom;
    long long from, to;
  } cases[] = {
      {"chr1", true, "chr1", 1, -1},        {"chr1:100", true, "chr1", 100, 100},
      {"chr1:100-", true, "chr1", 100, -1}, {"2:5-90", true, "2", 5, 90},
      {"HLA:A:3-4", true, "HLA:A", 3, 4},   {"1:9-2", false, "", 0, 0},
      {"1:a-2", false, "", 0, 0},           {":1-2", false, "", 0, 0},
      {"1:0-5", false, "", 0, 0},           {"1:1,000-2,000", false, "", 0, 0},
  };
  for (const Case &c : cases) {
    Region r;
    ASSERT_EQ(ParseRegion(c.text, r), c.ok) << c.text;
    // The remaining columns of a refused text are fillers, and r is not looked at.
    if (!c.ok) continue;
    EXPECT_EQ(r.chrom, c.chrom) << c.text;
    EXPECT_EQ(r.from, c.from) << c.text;
    EXPECT_EQ(r.to, c.to) << c.text;
  }
  Region r;
  ASSERT_TRUE(ParseRegion("2:5-90", r));
  // Both ends belong to the region: 5 and 90 are in, 4 and 91 are out.
  EXPECT_TRUE(InRegion(r, "2", 5));
  EXPECT_TRUE(InRegion(r, "2", 90));
  EXPECT_FALSE(InRegion(r, "2", 4));
  EXPECT_FALSE(InRegion(r, "2", 91));
  EXPECT_FALSE(InRegion(r, "1", 50));
  // A Region left at its defaults restricts nothing.
  EXPECT_TRUE(InRegion(Region(), "anything", 1));
}

// The array holds individuals x 2 x loci entries. 1073741823 x 2 is 2147483646, which fits an int;
// one individual more gives 2147483648, one above INT_MAX.
TEST(Capacity, IntRangeOfTheGenotypeArray) {
  EXPECT_EQ(CapacityError(1000, 1000), "");
  EXPECT_EQ(CapacityError(1, INT_MAX / 2), "");
  EXPECT_EQ(CapacityError(1073741823, 1), "");
  EXPECT_NE(CapacityError(1073741824, 1), "");
  std::string err = CapacityError(2000, 536871);  // 2,147,484,000 entries
  EXPECT_NE(err.find("2000 individuals x 2 x 536871 loci"), std::string::npos) << err;
  EXPECT_NE(err.find("--region or --samples"), std::string::npos) << err;
}

// Without a given name, the directory and the VCF or BCF endings go and .txt is added; a given
// name is taken as it stands.
TEST(DataName, DerivedFromInputAndChecked) {
  struct Case {
    const char *input, *dataname, *want;
  } names[] = {
      {"dir/cohort.vcf.gz", "", "cohort.txt"}, {"cohort.vcf", "", "cohort.txt"},
      {"a/b/cohort.bcf", "", "cohort.txt"},     {"x.vcf.bgz", "", "x.txt"},
      {"plinkprefix", "", "plinkprefix.txt"},   {"cohort.vcf.gz", "geno", "geno"},
  };
  for (const Case &c : names) {
    Options o;
    o.input = c.input;
    o.dataname = c.dataname;
    EXPECT_EQ(DataFileName(o), c.want) << c.input;
  }
  EXPECT_EQ(DataNameError(std::string(29, 'a')), "");
  EXPECT_NE(DataNameError(std::string(30, 'a')).find("longer than 29"), std::string::npos);
  // Besides the empty name, blanks, slashes and control characters, this covers names of files the
  // converter writes itself, which the data file would collide with.
  for (const char *bad : {"", "a b", "a/b", "mainparams", "labels.tsv", "cr\r"})
    EXPECT_NE(DataNameError(bad), "") << bad;
}
