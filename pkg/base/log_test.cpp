/*
 * Checks the log package on strings it returns or hands to a sink. The format and redaction tests
 * call their functions directly with fixed times, while the filter test swaps the program-wide
 * sink and level and resets both before its assertions.
 */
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
  // 1781600700 s is 20620 whole days plus 32700 s, which gives 2026-06-16 09:05:00 UTC; the 7 ms
  // must come out zero-padded as .007.
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1781600700)) + std::chrono::milliseconds(7);
  // Error::New reaches the class base::Error although base::log has a function named Error,
  // because lookup of a name before :: ignores functions.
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
  // Level and sink outlive this test and the sink refers to the local vector, so both are reset
  // before ASSERT_EQ, which leaves the function when it fails.
  SetLevel(Level::Info);
  SetSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=WARN msg=shown"), std::string::npos);
  EXPECT_NE(lines[1].find("err=boom"), std::string::npos);
}

}  // namespace
// No log line carries what an address may hold as a secret: its password,
// its query (tokens ride there), or a secret key's value.
TEST(Log, RedactTakesSecretsOutOfAddresses) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"wss://h.example/v?token=SECRET", "wss://h.example/v?[redacted]"},
      {"ws://h/?emulation=minitel&token=SECRET#frag", "ws://h/?[redacted]"},
      {"Address: wss://u:SECRET@h:8443/x and more", "Address: wss://u:[redacted]@h:8443/x and more"},
      {"telnet://h:23", "telnet://h:23"},
      {"link quindle-terminal://connect?v=1&ws=wss%3A%2F%2Fh%2F%3Ftoken%3DSECRET\n",
       "link quindle-terminal://connect?[redacted]\n"},
      {"\"ws://h?token=SECRET\": bad", "\"ws://h?[redacted]\": bad"},
      {"token=SECRET&x=1 password=SECRET", "token=[redacted]&x=1 password=[redacted]"},
      {"count=3 name=x", "count=3 name=x"},
      {"://odd?q=1", "://odd?q=1"},
      {"link:\n\nquindle-terminal://connect?v=1\n&ws=wss%3A%2F%2Fh\n%3Ftoken%3DSECRET",
       "link:\n\nquindle-terminal://connect?[redacted]"},
      {"ws://h/?token=SECRET\nName: x", "ws://h/?[redacted]\nName: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
  // The secret stands once in the message and once in a value, so either one left unredacted fails
  // the test.
  std::string line = FormatRecord(std::chrono::system_clock::time_point{}, Level::Debug, "open wss://h/?token=SECRET",
                                  {{"message", "Address: ws://h/?token=SECRET"}});
  EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

}  // namespace base::log
