/*
 * Tests the file-system value types and path helpers, mostly with tables of an input and its exact
 * expected text. The tests share no state and touch no real files, so each can run alone.
 */
#include <gtest/gtest.h>

#include "drivekit/fstypes/fileinfo.hpp"
#include "drivekit/fstypes/path.hpp"
#include "drivekit/fstypes/timeval.hpp"

namespace fstypes {
namespace {

// A drive prefix needs a letter, so "1:/x" keeps its first element. ".." at the root is dropped,
// and a backslash is an ordinary character.
TEST(NormalizePath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"}, {".", "/"}, {"/", "/"}, {"connections/a/../b/", "/connections/b"}, {"D:/keys", "/keys"},
      {"c:", "/"}, {"//a//b", "/a/b"}, {"../../x", "/x"}, {"a\\b", "/a\\b"}, {"1:/x", "/1:/x"},
      {"connections//a/./b", "/connections/a/b"}, {"/a/b/..", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizePath(c.in), c.want) << c.in;
}

TEST(BaseName, Table) {
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(BaseName("///"), "/");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("x"), "x");
}

// Special bits show in upper case where the execute bit is missing: 0644 with all three gives
// "rwSr-Sr-T". In the row with 01777, the extra octal 01000 is a bit that String does not read;
// the 't' comes from Sticky.
TEST(FileMode, String) {
  struct Case {
    uint32_t bits;
    const char* want;
  } cases[] = {
      {0600, "-rw-------"},
      {FileMode::Dir | 0700, "drwx------"},
      {FileMode::Symlink | 0777, "lrwxrwxrwx"},
      {FileMode::SetUID | 0755, "-rwsr-xr-x"},
      {FileMode::SetUID | FileMode::SetGID | FileMode::Sticky | 0644, "-rwSr-Sr-T"},
      {FileMode::Sticky | FileMode::Dir | 01777 , "drwxrwxrwt"},
      {FileMode::NamedPipe, "p---------"},
      {FileMode::CharDevice | FileMode::Device, "b---------"},
      {FileMode::Socket, "s---------"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileMode{c.bits}.String(), c.want) << c.bits;
}

TEST(WinFileAttributes, String) {
  EXPECT_EQ(WinFileAttributes{0}.String(), "0x00000000");
  EXPECT_EQ(WinFileAttributes{0x8}.String(), "0x00000008");
  // 0x411 is 0x400 + 0x10 + 0x1, named from the lowest bit up.
  EXPECT_EQ(WinFileAttributes{0x411}.String(), "0x00000411 [READONLY, DIRECTORY, REPARSE]");
  Stat st;
  st.WinAttrs.bits = 0x10;
  // The directory attribute alone is enough; Mode is still zero here.
  EXPECT_TRUE(st.IsDir());
}

TEST(Stat, JSONMembersInFieldOrder) {
  Stat st;
  st.Name = "record";
  st.Size = st.AllocSize = 5;
  st.Mode.bits = 0600;
  st.Mtime = Time::Epoch();
  std::string j = StatJSON(st);
  const char* names[] = {"name", "size", "alloc_size", "file_id", "volume_dev", "rdev", "mode", "win_attrs",
                         "btime", "mtime", "atime", "ctime", "uid", "gid", "owner", "group", "link_target",
                         "reparse_tag", "size_unknown"};
  size_t at = 0;
  for (const char* n : names) {
    // Each search starts at the previous match, so a member written too early is not found and the
    // order is checked too.
    size_t next = j.find(std::string("\"") + n + "\":", at);
    ASSERT_NE(next, std::string::npos) << n << " in " << j;
    at = next;
  }
  // Octal 0600 is 384 in decimal.
  EXPECT_NE(j.find("\"mode\": 384"), std::string::npos) << j;
  EXPECT_NE(j.find("\"mtime\": \"1970-01-01T00:00:00Z\""), std::string::npos) << j;
}

// Truncate changes a file even when opened for reading, so Writes is true while CanWrite is false.
// Access value 3 is neither WriteOnly nor ReadWrite and gives no write access.
TEST(OpenMode, WritesAndCanWrite) {
  EXPECT_FALSE(OpenMode{0}.Writes());
  EXPECT_TRUE(OpenMode{OpenMode::Truncate}.Writes());
  EXPECT_FALSE(OpenMode{OpenMode::Truncate}.CanWrite());
  EXPECT_TRUE(OpenMode{OpenMode::ReadWrite}.CanWrite());
  EXPECT_FALSE(OpenMode{3}.CanWrite());
}

// Accepted forms must format back to the same text, with offset and fraction kept. The refused
// ones include a space for 'T', a missing zone, February 30, hour 24, ten fraction digits and an
// offset without its colon.
TEST(Time, RFC3339RoundTripsAndRefusesLooseForms) {
  for (const char* s : {"2024-03-01T10:00:00.5+05:30", "2023-12-31T23:59:59.123456789-08:00", "2024-01-01T00:00:00Z",
                        "0001-01-01T00:00:00Z"}) {
    auto t = ParseRFC3339(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(FormatRFC3339(*t), s);
  }
  // The first instant of year 1 parses successfully but yields a Time marked as not set.
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00Z")->set);
  EXPECT_EQ(ParseRFC3339("2024-01-01T00:00:00.000+00:00").value().offset, 0);
  for (const char* s : {"2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "2024-13-01T00:00:00Z",
                        "2024-02-30T00:00:00Z", "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00.1234567890Z",
                        "2024-01-01T24:00:00Z", "2024-01-01T00:00:00+0530", "2024-01-01T00:00:00Zx",
                        "1500-01-01T00:00:00Z", "9999-12-31T23:59:59Z"})
    EXPECT_FALSE(ParseRFC3339(s)) << s;
}

}  // namespace
}  // namespace fstypes
