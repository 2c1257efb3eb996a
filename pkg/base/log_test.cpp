#include "pkg/base/log.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace base::log {
namespace {

TEST(Log, ParseLevelTable) {
  struct Case {
    const char* in;
    Level want;
  } cases[] = {
      {"debug", Level::Debug}, {"DEBUG", Level::Debug}, {"info", Level::Info}, {"", Level::Info},
      {"verbose", Level::Info}, {"warn", Level::Warn},  {"WARNING", Level::Warn}, {"Warn", Level::Warn},
      {"error", Level::Error}, {"ERROR", Level::Error}, {"fatal", Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.in), c.want) << c.in;
}

TEST(Log, RecordFormatQuotesWhereNeeded) {
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1781600700)) + std::chrono::milliseconds(7);
  std::string line = FormatRecord(when, Level::Warn, "display wait",
                                  {{"reason", "screen locked"}, {"n", 3}, {"ok", true}, {"path", "/tmp/a=b"},
                                   {"empty", ""}, {"err", Error::New("say \"hi\"\n")}});
  EXPECT_EQ(line,
            "time=2026-06-16T09:05:00.007Z level=WARN msg=\"display wait\" reason=\"screen locked\" n=3 ok=true "
            "path=\"/tmp/a=b\" empty=\"\" err=\"say \\\"hi\\\"\\n\"\n");
}

TEST(Log, LevelFiltersRecords) {
  std::vector<std::string> lines;
  SetSink([&](std::string_view l) { lines.emplace_back(l); });
  SetLevel(Level::Warn);
  Info("hidden");
  Warn("shown");
  Error("also shown", {{"err", base::Error::New("boom")}});
  SetLevel(Level::Info);
  SetSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=WARN msg=shown"), std::string::npos);
  EXPECT_NE(lines[1].find("err=boom"), std::string::npos);
}

}  // namespace
}  // namespace base::log
