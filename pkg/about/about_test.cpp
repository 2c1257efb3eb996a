/*
 * Builds records from hand-made build data and compares the exact texts, then checks that a stored
 * record comes back from Get.
 */
#include "pkg/about/about.hpp"

#include <gtest/gtest.h>

namespace about {
namespace {

TEST(About, FromInfoSplitsTheVersionLineAndWritesDetails) {
  buildinfo::Recorded r;
  r.MainPath = "quindle/qdterminal";
  r.Settings = {{"vcs.revision", "1a2b3c4d5e"}, {"vcs.time", "2026-12-15T20:00:00Z"}, {"vcs.modified", "false"}};
  // The "(devel)" entry comes out as "(workspace)", and "lib/zlib" is shown as just "zlib".
  r.Deps = {{"stampkit", "(devel)", std::nullopt}, {"lib/zlib", "1.2.13", std::nullopt}};
  auto bi = buildinfo::From(r, "qdterminal", "0.4.0.2131", "2026-12-16T09:05:00Z", "");
  Info a = fromInfo("Quindle - Terminal", bi);
  EXPECT_EQ(a.Name, "Quindle - Terminal");
  EXPECT_EQ(a.Version, "0.4.0.2131 (1a2b3c4) built: 2026-12-16 09:05");
  EXPECT_EQ(a.Verbose, buildinfo::Verbose(bi));
  EXPECT_EQ(a.Details,
            "qdterminal\n  0.4.0.2131 (1a2b3c4) 2026-12-15 20:00\n  built 2026-12-16 09:05\n"
            "\nLibraries:\n"
            "stampkit\n  (workspace)\n"
            "zlib\n  1.2.13\n");
}

TEST(About, DetailsWithoutDependenciesOrBuildTime) {
  // With nothing recorded and no build time, the built line and the library heading are both left
  // out.
  auto bi = buildinfo::From(std::nullopt, "qdterminal", "", "", "");
  EXPECT_EQ(details(bi), "qdterminal\n  unknown\n");
  EXPECT_EQ(fromInfo("Q", bi).Version, "unknown");
}

TEST(About, SetAndGet) {
  // Needs a process in which Set has not run yet, so no earlier test may call it.
  EXPECT_EQ(Get().Name, "");
  Set("Quindle - Terminal", "1", "v", "d");
  Info got = Get();
  EXPECT_EQ(got.Name, "Quindle - Terminal");
  EXPECT_EQ(got.Details, "d");
}

}  // namespace
}  // namespace about
