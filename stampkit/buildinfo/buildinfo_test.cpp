/*
 * Tests the parsers through tables of input and expected text, then the path from a build record
 * through From to the printed output. Most cases pass made-up values and so give the same result
 * in any build. The last test calls Read and depends on the settings of the build it runs in.
 */
#include "stampkit/buildinfo/buildinfo.hpp"

#include <gtest/gtest.h>

namespace buildinfo {
namespace {

// Turns a failed parse into "-", so good and bad inputs fit in one table. FormatTime drops
// seconds, so times are compared to the minute.
std::string Fmt(const std::optional<Timestamp>& t) { return t ? FormatTime(*t) : "-"; }

// The offset rows check the sign in both directions, one of them across a year's end. The row
// without a zone has 19 characters, one below the minimum length.
TEST(BuildInfo, ParseRFC3339Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2026-12-16T09:05:00Z", "2026-12-16 09:05"},
      {"2026-12-16T09:05:59.999Z", "2026-12-16 09:05"},
      {"2026-12-16T10:05:00+01:00", "2026-12-16 09:05"},
      {"2026-12-31T23:30:00-01:00", "2027-01-01 00:30"},
      {"2026-12-16 09:05:00Z", "-"},
      {"2026-02-30T09:05:00Z", "-"},
      {"2026-12-16T09:05:00", "-"},
      {"yesterday", "-"},
      {"", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fmt(ParseRFC3339(c.in)), c.want) << c.in;
}

// "0.10" gives "0.9", which shows that the last part is lowered as a number and not as text.
TEST(BuildInfo, PreviousTable) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"1.2.4", "1.2.3"}, {"1.2.0", "1.2.0"}, {"1.2.x", "1.2.x"}, {"7", "7"}, {"0.10", "0.9"}};
  for (const auto& c : cases) EXPECT_EQ(previous(c.in), c.want) << c.in;
}

// The first three rows cover the three accepted forms. "v1.2.0-0.…" looks like the second, but
// 1.2.0 has no predecessor; the search for ".0." then finds nothing and the text is kept whole.
TEST(BuildInfo, PseudoVersionTable) {
  struct Case {
    const char* in;
    const char* version;
    const char* commit;
    const char* time;
  } cases[] = {
      {"v0.0.0-20260102150405-abcdef012345", "untagged", "abcdef0", "2026-01-02 15:04"},
      {"v1.2.4-0.20260102150405-abcdef012345", "1.2.3+", "abcdef0", "2026-01-02 15:04"},
      {"v1.2.3-pre.0.20260102150405-abcdef012345", "1.2.3-pre+", "abcdef0", "2026-01-02 15:04"},
      {"v2.0.0+incompatible", "2.0.0", "", "-"},
      {"v1.5.0", "1.5.0", "", "-"},
      {"v1.2.3-rc1-abcdef012345", "1.2.3-rc1-abcdef012345", "", "-"},    // no ".0." in the stamp
      {"v0.0.0-20261302150405-abcdef012345", "0.0.0-20261302150405-abcdef012345", "", "-"},  // month 13
      {"v1.2.0-0.20260102150405-abcdef012345", "1.2.0-0.20260102150405-abcdef012345", "", "-"},
      {"v0.0.0-20260102150405-abcdef01", "0.0.0-20260102150405-abcdef01", "", "-"},  // short commit
  };
  for (const auto& c : cases) {
    Pseudo p = pseudo(c.in);
    EXPECT_EQ(p.Version, c.version) << c.in;
    EXPECT_EQ(p.Commit, c.commit) << c.in;
    EXPECT_EQ(Fmt(p.Time), c.time) << c.in;
  }
}

// Each bad item breaks a different check: no '@', an empty commit, an unreadable time, no '='.
// Good items stand on both sides of them, so stopping early would fail the test.
TEST(BuildInfo, ParseStampSkipsBadItems) {
  auto m = parseStamp(
      "a=1234567890@2026-01-02T03:04:05Z;"
      "b=abc@2026-01-02T03:04:05Z+;"
      "noat=abc;"
      "empty=@2026-01-02T03:04:05Z;"
      "badtime=abc@noon;"
      "noequals;"
      "a=fedcba9@2026-02-02T03:04:05Z");
  // Has to stop the test on a mismatch, because operator[] below would add a missing key instead
  // of failing.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["a"].Commit, "fedcba9");  // a later item replaces an earlier one
  EXPECT_EQ(FormatTime(m["a"].Time), "2026-02-02 03:04");
  EXPECT_FALSE(m["a"].Modified);
  EXPECT_EQ(m["b"].Commit, "abc");
  EXPECT_TRUE(m["b"].Modified);
}

TEST(BuildInfo, WithoutRecordedInformation) {
  Info info = From(std::nullopt, "qdterminal", "0.4.0.2131", "2026-12-16T09:05:00Z", "");
  EXPECT_EQ(Line(info), "qdterminal version: 0.4.0.2131 built: 2026-12-16 09:05");
  EXPECT_EQ(Verbose(info), "Application:\n  qdterminal: 0.4.0.2131, built 2026-12-16 09:05\n");
  // An empty version prints as "unknown", and an unreadable build time drops the "built:" part.
  Info bare = From(std::nullopt, "qdterminal", "", "not a time", "");
  EXPECT_EQ(Line(bare), "qdterminal version: unknown");
}

// Each dependency takes a different path through From: "(devel)" and an empty version both mean a
// working copy, a replacement overrides v1.0.0, an outside path is left out, and a "lib/" path is
// listed by its last element.
Recorded SampleRecord() {
  Recorded r;
  r.MainPath = "quindle/qdterminal";
  r.Settings = {{"vcs.revision", "1a2b3c4d5e6f"}, {"vcs.time", "2026-12-15T20:00:00Z"}, {"vcs.modified", "true"}};
  r.Deps = {
      {"stampkit", "(devel)", std::nullopt},
      {"drivekit", "", std::nullopt},
      {"rasterkit", "v1.0.0", std::string("v0.0.0-20260102150405-abcdef012345")},
      {"example.org/other", "v1.0.0", std::nullopt},
      {"lib/SDL2", "2.26.5", std::nullopt},
  };
  return r;
}

// The stamp also carries an entry for the main module, with a different commit and time, to show
// that it is ignored here.
TEST(BuildInfo, FromRecordedInformation) {
  Info info = From(SampleRecord(), "qdterminal", "0.4.0.2131", "2026-12-16T09:05:00Z",
                   "stampkit=9999999aaaa@2026-12-14T10:00:00Z+;quindle/qdterminal=0000000@2020-01-01T00:00:00Z");
  EXPECT_EQ(info.App.Commit, "1a2b3c4");  // vcs settings win over the stamp
  EXPECT_TRUE(info.App.Modified);
  EXPECT_EQ(Line(info), "qdterminal version: 0.4.0.2131 (1a2b3c4+) built: 2026-12-16 09:05");
  ASSERT_EQ(info.Deps.size(), 4u);  // the outside module is not listed
  // "qdterminal" sets the width at 10, so names with their colon fill 11 columns and one space
  // follows. drivekit has no stamp entry and shows neither commit nor time.
  EXPECT_EQ(Verbose(info),
            "Application:\n"
            "  qdterminal: 0.4.0.2131 (1a2b3c4+) 2026-12-15 20:00, built 2026-12-16 09:05\n"
            "Dependencies:\n"
            "  stampkit:   (workspace) (9999999+) 2026-12-14 10:00\n"
            "  drivekit:   (workspace)\n"
            "  rasterkit:  untagged (abcdef0) 2026-01-02 15:04\n"
            "  SDL2:       2.26.5\n");
}

TEST(BuildInfo, StampGivesTheMainCommitWithoutVcsSettings) {
  Recorded r = SampleRecord();
  // With no vcs.revision the commit stays empty, which is the condition for using the stamp's
  // entry.
  r.Settings.clear();
  Info info = From(r, "qdterminal", "0.4.0.2131", "", "quindle/qdterminal=abcdef0123@2026-12-01T08:00:00Z+");
  EXPECT_EQ(Line(info), "qdterminal version: 0.4.0.2131 (abcdef0+)");
}

// Passes only in a build whose record lists stampkit first, as a local working copy, and whose
// build time can be parsed.
TEST(BuildInfo, ReadUsesThisBuild) {
  Info info = Read("qdterminal", "0.4.0.2131");
  EXPECT_EQ(info.App.Name, "qdterminal");
  EXPECT_TRUE(info.Built.has_value());
  // Guards the front() calls below, which are undefined on an empty vector.
  ASSERT_FALSE(info.Deps.empty());
  EXPECT_EQ(info.Deps.front().Name, "stampkit");
  EXPECT_TRUE(info.Deps.front().Local);
}

}  // namespace
}  // namespace buildinfo
