/*
 * Runs a table of small environments through the pure check and through the stored switch, so both
 * paths must give the same answer for each row.
 */
#include "pkg/filetypes/debug.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace filetypes {
namespace {

TEST(DebugThumbnails, OnlyTheExactTextOneSetsTheSwitch) {
  struct Case {
    std::map<std::string, std::string> env;
    bool want;
  };
  const Case cases[] = {
      {{}, false},
      {{{"DEBUG_THUMBNAILS", "1"}}, true},
      {{{"QUINDLE_DEBUG_THUMBNAILS", "1"}}, true},
      {{{"LOG_THUMBNAILS", "1"}}, true},
      {{{"DEBUG_THUMBNAILS", "true"}}, false},
      {{{"DEBUG_THUMBNAILS", "yes"}}, false},
      {{{"DEBUG_THUMBNAILS", " 1"}}, false},
      {{{"DEBUG_THUMBNAILS", "01"}}, false},
      {{{"DEBUG_THUMBNAILS", ""}}, false},
      {{{"DEBUG_THUMBNAILS", "0"}, {"LOG_THUMBNAILS", "1"}}, true},
      {{{"OTHER_THUMBNAILS", "1"}}, false},
  };
  for (const auto& c : cases) {
    // A missing name gives a null pointer, which is a different case from a variable set to an
    // empty text.
    EnvLookup env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(debugThumbnailsFrom(env), c.want);
    loadDebugThumbnails(env);
    EXPECT_EQ(DebugThumbnails(), c.want);
  }
  // The switch outlives this test, so an empty environment turns it off again for whatever runs
  // next in the process.
  loadDebugThumbnails([](const char*) -> const char* { return nullptr; });
}

}  // namespace
}  // namespace filetypes
