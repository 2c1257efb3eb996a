/*
 * Tests the registry, the size limits, the decode budget and the capped file read without a real
 * codec. Stub formats fail to decode with "reached" and their own name, so the error text tells
 * which entry the generic decoder chose. Registrations last for the whole process, so the stubs
 * carry names starting with "stub" to stay clear of real records. Tests that change MaxPixels or
 * MaxDecodeBytes put the value back at their end, because other tests read the same globals.
 */
#include "rasterkit/format/format.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace rasterkit::format {
namespace {

// One case for CheckSize. The name becomes part of the test's name, so it may hold only letters,
// digits and underscores; text is not read for Pass rows.
struct SizeRow {
  std::string name;
  int64_t w, h;
  enum { Pass, NoPixels, TooLarge } want;
  std::string text;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of SizeRow.
// Without it a failure would print the raw bytes of the row.
void PrintTo(const SizeRow& r, std::ostream* os) { *os << r.name; }

class CheckSizeTable : public testing::TestWithParam<SizeRow> {};

TEST_P(CheckSizeTable, Limits) {
  const SizeRow& row = GetParam();
  base::Error err = CheckSize(row.w, row.h);
  switch (row.want) {
    case SizeRow::Pass: EXPECT_FALSE(err) << err.Text(); break;
    case SizeRow::NoPixels:
      ASSERT_TRUE(err);
      // An image with no pixels must not pass for one that is too large, since callers tell the
      // two apart by the sentinel.
      EXPECT_FALSE(base::Is(err, ErrTooLarge));
      EXPECT_EQ(err.Text(), row.text);
      break;
    case SizeRow::TooLarge:
      ASSERT_TRUE(err);
      EXPECT_TRUE(base::Is(err, ErrTooLarge));
      EXPECT_EQ(err.Text(), row.text);
      break;
  }
}

// The limit is inclusive: 10000 × 10000 = 100000000 passes and 10001 × 10000 = 100010000 does not.
// The wide and tall rows each break the limit with a single side. The last row would overflow
// int64_t if the sides were not compared before the multiplication.
INSTANTIATE_TEST_SUITE_P(
    DefaultMaxPixels, CheckSizeTable,
    testing::Values(
        SizeRow{"zero_width", 0, 5, SizeRow::NoPixels, "the image is 0 \u00d7 5 pixels: it has no pixels"},
        SizeRow{"negative_height", 3, -1, SizeRow::NoPixels, "the image is 3 \u00d7 -1 pixels: it has no pixels"},
        SizeRow{"exactly_the_limit", 10000, 10000, SizeRow::Pass, ""},
        SizeRow{"one_row_over", 10001, 10000, SizeRow::TooLarge,
                "the image is too large to show: 10001 \u00d7 10000 pixels"},
        SizeRow{"wide", 100000001, 1, SizeRow::TooLarge, "the image is too large to show: 100000001 \u00d7 1 pixels"},
        SizeRow{"tall", 1, 100000001, SizeRow::TooLarge, "the image is too large to show: 1 \u00d7 100000001 pixels"},
        SizeRow{"product_would_overflow", INT64_MAX, INT64_MAX, SizeRow::TooLarge,
                "the image is too large to show: 9223372036854775807 \u00d7 9223372036854775807 pixels"}),
    [](const testing::TestParamInfo<SizeRow>& info) { return info.param.name; });

TEST(CheckSize, ReadsTheLimitOnEveryCall) {
  MaxPixels = 100;
  // 11 × 10 = 110 exceeds the new limit of 100, while 10 × 10 meets it exactly.
  EXPECT_TRUE(base::Is(CheckSize(11, 10), ErrTooLarge));
  EXPECT_FALSE(CheckSize(10, 10));
  MaxPixels = 100'000'000;
}

// A stub format that says which decoder the generic decoder reached.
Format stub(std::string name, std::string magic, bool builtin = false) {
  // Encode stays unset, so a stub can be read but not written.
  Format f;
  f.Name = name;
  f.Description = name;
  f.Magic = std::move(magic);
  f.Builtin = builtin;
  // Captures the name by value, because the function lives on in the registry after stub has
  // returned.
  f.Decode = [name](std::span<const uint8_t>) -> base::Result<std::shared_ptr<image::Image>> {
    return base::Fail("reached " + name);
  };
  f.DecodeConfig = [name](std::span<const uint8_t>) -> base::Result<image::Config> {
    image::Config c;
    // The width is the length of the name, 8 for "stub-bmp", so the configuration succeeds without
    // looking at the data.
    c.Width = int(name.size());
    c.Height = 1;
    return c;
  };
  return f;
}

TEST(Register, EdgeCases) {
  // Registering a name twice keeps only the second record.
  Format first = stub("stubpng", "");
  first.Description = "first";
  Register(first);
  Format second = stub("stubpng", "");
  second.Description = "second";
  Register(second);
  ASSERT_TRUE(Lookup("stubpng"));
  EXPECT_EQ(Lookup("stubpng")->Description, "second");

  // Builtin, no DecodeConfig, or no magic: in the registry, not in the generic decoder.
  Register(stub("stubbuiltin", "QQB1", true));
  Format noConfig = stub("stubnoconfig", "QQC1");
  // CanRead needs both Decode and DecodeConfig, so clearing one is enough to keep the format out
  // of the generic decoder.
  noConfig.DecodeConfig = nullptr;
  Register(noConfig);
  Register(stub("stubnomagic", ""));
  for (const char* name : {"stubbuiltin", "stubnoconfig", "stubnomagic"}) EXPECT_TRUE(Lookup(name)) << name;
  // Exactly the magics of two of the stubs: ErrFormat below means that no generic entry was made
  // for them.
  const uint8_t b1[] = {'Q', 'Q', 'B', '1'}, c1[] = {'Q', 'Q', 'C', '1'};
  EXPECT_TRUE(base::Is(image::Decode(b1).error(), image::ErrFormat));
  EXPECT_TRUE(base::Is(image::Decode(c1).error(), image::ErrFormat));
  EXPECT_FALSE(noConfig.CanRead());
  EXPECT_FALSE(noConfig.CanWrite());
}

TEST(RegisterDeathTest, AFormatWithNoNameStopsTheProgram) {
  // The statement runs in a child process whose stderr is matched against the text, so the abort
  // does not end the test run.
  EXPECT_DEATH(Register(Format{}), "format: a format with no name");
}

// An empty want means that no entry may match.
struct RouteRow {
  std::string name;
  std::vector<uint8_t> data;
  std::string want;  // entry name reached
};
void PrintTo(const RouteRow& r, std::ostream* os) { *os << r.name; }

class GenericRoutes : public testing::TestWithParam<RouteRow> {
 protected:
  // Runs once before the rows of this suite, not once per row.
  static void SetUpTestSuite() {
    // Stand-ins for the BMP, ILBM and DICOM codecs, registered as those
    // packages do (a second magic straight into the generic decoder).
    Format bmp = stub("stub-bmp", "BM");
    Register(bmp);
    // A Format holds a single Magic, so a second one goes directly to the generic decoder under
    // the same name and with the same functions.
    image::RegisterFormat("stub-bmp", "BA", bmp.Decode, bmp.DecodeConfig);
    Format ilbm = stub("stub-ilbm", "FORM????ILBM");
    Register(ilbm);
    image::RegisterFormat("stub-ilbm", "FORM????PBM ", ilbm.Decode, ilbm.DecodeConfig);
    // 128 wildcards and then "DICM": the pattern ignores the preamble but needs at least 132 bytes
    // of data.
    Register(stub("stub-dicom", std::string(128, '?') + "DICM"));
  }
};

// A literal becomes a string_view up to its first NUL, so "BM\x28\0\0\0" yields three bytes,
// enough for the two-byte magic.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST_P(GenericRoutes, MagicReachesItsDecoder) {
  const RouteRow& row = GetParam();
  auto r = image::Decode(row.data);
  ASSERT_FALSE(r);
  if (row.want.empty()) {
    EXPECT_TRUE(base::Is(r.error(), image::ErrFormat)) << r.error().Text();
    return;
  }
  EXPECT_EQ(r.error().Text(), "reached " + row.want);
  // The stub's DecodeConfig succeeds, so here the entry is known by the reported format name
  // instead of an error text.
  auto c = image::DecodeConfig(row.data);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Format, row.want);
}

std::vector<uint8_t> dicom(char junk) {
  std::vector<uint8_t> d(128, uint8_t(junk));
  for (char c : std::string("DICM\x02\x00")) d.push_back(uint8_t(c));
  return d;
}

// The rows cover both magics of a format, wildcard bytes with different contents, a mismatch in
// the last magic byte ("PBMX" for "PBM "), and data shorter than the pattern ("DICM" alone).
INSTANTIATE_TEST_SUITE_P(
    Stubs, GenericRoutes,
    testing::Values(RouteRow{"BA_array", bytes("BA\x28\0\0\0"), "stub-bmp"},
                    RouteRow{"BM", bytes("BM\x28\0\0\0"), "stub-bmp"},
                    RouteRow{"PBM", bytes("FORM\x01\x02\x03\x04PBM BMHD"), "stub-ilbm"},
                    RouteRow{"ILBM", bytes("FORMabcdILBM"), "stub-ilbm"},
                    RouteRow{"PBM_without_space", bytes("FORMabcdPBMX"), ""},
                    RouteRow{"DICM_after_zeros", dicom(0), "stub-dicom"},
                    RouteRow{"DICM_after_junk", dicom('\xff'), "stub-dicom"},
                    RouteRow{"DICM_too_early", bytes("DICM"), ""}),
    [](const testing::TestParamInfo<RouteRow>& info) { return info.param.name; });

TEST(Budget, CountsHeldBytesAgainstTheLimit) {
  uint64_t saved = MaxDecodeBytes;
  MaxDecodeBytes = 1000;
  Budget b("bmp");
  // 400 elements of 2 bytes: the budget counts bytes, not elements.
  auto v = b.Vector<uint16_t>(400);
  ASSERT_TRUE(v);
  EXPECT_EQ(b.Held(), 800u);
  // 10 × 10 pixels of 4 bytes would bring the total to 1200, over 1000. The refusal leaves Held at
  // 800.
  auto img = b.Image<image::RGBA>(image::Rect(0, 0, 10, 10));  // 400 more
  ASSERT_FALSE(img);
  EXPECT_TRUE(base::Is(img.error(), ErrTooLarge));
  EXPECT_EQ(img.error().Text().rfind("bmp: the image is too large", 0), 0u) << img.error().Text();
  // v is still alive: Budget knows only what it is told, so the caller must match each Release to
  // a buffer really freed.
  b.Release(800);
  EXPECT_TRUE(b.Image<image::RGBA>(image::Rect(0, 0, 10, 10)));
  EXPECT_TRUE(b.Paletted(image::Rect(0, 0, 10, 10), {{0, 0, 0, 255}}));
  // The RGBA and paletted images hold 400 + 100 = 500 bytes. A 20 × 20 picture at 4:2:0 needs 400
  // + 2 × 100 = 600 more, which is over the limit.
  EXPECT_FALSE(b.YCbCr(image::Rect(0, 0, 20, 20), image::SubsampleRatio::R420));
  // Sizes that overflow are refused, never wrapped round.
  auto huge = b.Vector<uint64_t>(SIZE_MAX / 4);
  // SIZE_MAX / 4 elements of 8 bytes do not fit in size_t; Vector compares n with SIZE_MAX /
  // sizeof(T) before it multiplies.
  ASSERT_FALSE(huge);
  EXPECT_TRUE(base::Is(huge.error(), ErrTooLarge));
  MaxDecodeBytes = saved;
}

TEST(Budget, OutOfMemoryIsAnErrorNotAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer stops on an impossible allocation instead of throwing";
#endif
  // Above what the machine can give but below the limit: bad_alloc becomes ErrTooLarge.
  uint64_t saved = MaxDecodeBytes;
  // Lifts the limit so that Reserve passes and the allocation itself has to fail.
  MaxDecodeBytes = UINT64_MAX;
  Budget b("gif");
  // 2^62 bytes is still below the vector's max_size on a 64-bit platform, so the allocator is
  // asked and throws bad_alloc, which Vector catches.
  auto v = b.Vector<uint8_t>(size_t(1) << 62);
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Is(v.error(), ErrTooLarge));
  MaxDecodeBytes = saved;
}

TEST(ReadFile, RefusesFilesOverTheCap) {
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/rasterkit_readfile_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string data(5000, 'x');
  ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
  close(fd);
  // A file of exactly the limit is accepted.
  auto ok = ReadFile(path, 5000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 5000u);
  // One byte over: the size from fstat already refuses the file, before the first read.
  auto over = ReadFile(path, 4999);
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrTooLarge));
  EXPECT_NE(over.error().Text().find("larger than 4999 bytes"), std::string::npos);
  unlink(path);
  EXPECT_FALSE(ReadFile("/nonexistent/file"));
  // Cap returns a view of the first 10 bytes and copies nothing.
  EXPECT_EQ(Cap(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 10).size(), 10u);
}

}  // namespace
}  // namespace rasterkit::format
