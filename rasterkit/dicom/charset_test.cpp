/*
 * Checks character set decoding in three ways: a table of byte strings run through decodeText, a
 * few values put through charsetTerm, and the Patient's Names of a directory of real files
 * compared with what pydicom prints for them. The table needs nothing outside this source, while
 * the last test needs the test files and a Python with pydicom. That test goes through parse and
 * dataset::text, so it also covers element reading and the trimming of values.
 */
#include "rasterkit/dicom/charset.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "rasterkit/dicom/dataset.hpp"
#include "rasterkit/dicom/testsupport/files.hpp"
#include "rasterkit/format/format.hpp"
#include "rasterkit/testsupport/peer.hpp"

namespace rasterkit::dicom {
namespace {

// One decoding case: bytes as stored in the element, charset as the split values of (0008,0005),
// and want in UTF-8.
struct Vector {
  std::string name;
  std::string bytes;
  std::vector<std::string> charset;
  std::string want;
};
// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes,
// which are often not valid UTF-8.
void PrintTo(const Vector& v, std::ostream* os) { *os << v.name; }

class DicomDecode : public testing::TestWithParam<Vector> {};

TEST_P(DicomDecode, Text) { EXPECT_EQ(decodeText(GetParam().bytes, GetParam().charset), GetParam().want); }

// The names become test names, so they must be unique and hold only letters, digits and
// underscores. A hex escape takes in every hex digit after it, so a case whose next character is
// 0-9 or a-f needs its literal split in two.
INSTANTIATE_TEST_SUITE_P(
    Charsets, DicomDecode,
    testing::Values(
        Vector{"latin1", "\xe9", {"ISO_IR 100"}, "é"},
        Vector{"fallbackLatin1", "\xe9", {}, "é"},
        Vector{"fallbackUTF8", "J\xc3\xa9r", {}, "Jér"},
        Vector{"emptyTermFallback", "\xe9", {"  "}, "é"},
        Vector{"kanjiThenBackslashResets", "\x1b$B;3\x1b(B\\\x1b$B;3", {"", "ISO 2022 IR 87"}, "山\\山"},
        // A backslash inside a JIS X 0208 run is half of a character, not a delimiter.
        Vector{"jisPairWithBackslashByte", "\x1b$B\x30\x5c", {"", "ISO 2022 IR 87"}, "移"},
        Vector{"katakanaG1", "\xd4\xcf", {"ISO 2022 IR 13", "ISO 2022 IR 87"}, "ﾔﾏ"},
        Vector{"romanOverlineUntilDelimiter", "\x1b(J~\\~", {"ISO 2022 IR 13"}, "‾\\~"},
        Vector{"jisX0212", "\x1b$(D\x22\x2f", {"", "ISO 2022 IR 159"}, "˘"},
        Vector{"korean", "\x1b$)C\xb1\xe8", {"", "ISO 2022 IR 149"}, "김"},
        Vector{"gb2312", "\x1b$)A\xcd\xf5", {"", "ISO 2022 IR 58"}, "王"},
        Vector{"gb18030", "\xcd\xf5", {"GB18030"}, "王"},
        Vector{"gbk", "\xcd\xf5", {"GBK"}, "王"},
        Vector{"utf8Repairs", "a\xff", {"ISO_IR 192"}, "a\xef\xbf\xbd"},
        Vector{"greekG1Switch", "a\x1b-F\xe1", {"ISO 2022 IR 100", "ISO 2022 IR 126"}, "aα"},
        Vector{"noSetForHighBytes", "\xe9", {"ISO_IR 6"}, "\xef\xbf\xbd"},
        Vector{"thai", "\xa1", {"ISO_IR 166"}, "ก"},
        Vector{"unknownEscapeDropped", "a\x1bZZZb", {"ISO 2022 IR 100"}, "ab"},
        Vector{"truncatedEscape", "a\x1b$", {"ISO 2022 IR 100"}, "a"},
        Vector{"newlineResetsG1", "\x1b-F\xe1\n\xe1", {"ISO 2022 IR 100", "ISO 2022 IR 126"}, "α\ná"}),
    [](const auto& info) { return info.param.name; });

// The second value shows that outer spaces are dropped before the prefix is removed.
TEST(DicomCharset, Terms) {
  EXPECT_EQ(charsetTerm("ISO_IR 100"), "IR 100");
  EXPECT_EQ(charsetTerm(" ISO 2022 IR 100 "), "IR 100");
  EXPECT_EQ(charsetTerm(""), "");
}

// Every Patient's Name of pydicom's character-set files, against pydicom's
// own decoding of the file.
TEST(DicomCharset, PatientNamesAsPydicom) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(testfiles::charsetFile("")))
    if (e.path().extension() == ".dcm") names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // Guards against a missing or nearly empty directory, with which the loop below would compare
  // little or nothing.
  ASSERT_GE(names.size(), 15u);
  std::string list;
  for (const auto& n : names) list += " '" + testfiles::charsetFile(n) + "'";
  auto out = peer::run("/usr/bin/python3 -c 'import pydicom,sys\n"
                       "for p in sys.argv[1:]:\n"
                       "  ds = pydicom.dcmread(p)\n"
                       "  sys.stdout.write(str(ds.get(\"PatientName\", \"-\")) + \"\\n\")' " + list);
  // Line k of the output belongs to names[k], because the script prints one line per argument in
  // the order given; "-" marks a file without a Patient's Name.
  std::istringstream lines(std::string(out.begin(), out.end()));
  int compared = 0;
  for (const auto& n : names) {
    std::string want;
    std::getline(lines, want);
    auto bytes = format::ReadFile(testfiles::charsetFile(n));
    ASSERT_TRUE(bytes);
    // Header-only, because a full parse fails on a file without pixel data.
    auto ds = parse(*bytes, true);
    ASSERT_TRUE(ds) << n << ": " << ds.error().Text();
    if (want == "-") continue;
    // pydicom leaves out empty trailing component groups ("A=B=" prints as "A=B").
    std::string got = ds->text(0x00100010, ds->strs(SpecificCharacterSetTag));
    while (got.ends_with("=")) got.pop_back();
    EXPECT_EQ(got, want) << n;
    ++compared;
  }
  // Files that print "-" are skipped, so this makes sure that enough names were really compared.
  EXPECT_GE(compared, 14);
}

}  // namespace
}  // namespace rasterkit::dicom
