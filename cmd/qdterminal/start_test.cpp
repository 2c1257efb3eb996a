/*
 * Tests the start sequence from flag parsing to the exit status of the UI task. Most tests call
 * the functions in process and compare the returned Start and the collected out and err texts; the
 * last one runs the built binary. The log level, the log sink and QUINDLE_LOG_LEVEL are shared by
 * the whole process, so the tests that change them put them back at their end.
 */
#include "cmd/qdterminal/start.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "cmd/qdterminal/flags.hpp"
#include "pkg/base/log.hpp"

namespace qdterminal {
namespace {

// Each row gives the arguments and the expected result. A bool flag takes a value only after "=",
// so {"-version", "false"} sets version to true and leaves "false" as the first remaining
// argument. A lone "-" is an ordinary argument and stops parsing, while "--" stops it too but is
// itself dropped.
TEST(Flags, ParseTable) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string level;
    bool version;
    std::vector<std::string> rest;
    std::string error;
  } cases[] = {
      {{}, FlagSet::Outcome::Ok, "", false, {}, ""},
      {{"-log-level=warn"}, FlagSet::Outcome::Ok, "warn", false, {}, ""},
      {{"-log-level", "warn", "host"}, FlagSet::Outcome::Ok, "warn", false, {"host"}, ""},
      {{"--log-level", "debug"}, FlagSet::Outcome::Ok, "debug", false, {}, ""},
      {{"--version"}, FlagSet::Outcome::Ok, "", true, {}, ""},
      {{"-version=false", "x"}, FlagSet::Outcome::Ok, "", false, {"x"}, ""},
      {{"-version", "false"}, FlagSet::Outcome::Ok, "", true, {"false"}, ""},
      {{"host", "-version"}, FlagSet::Outcome::Ok, "", false, {"host", "-version"}, ""},
      {{"--", "-version"}, FlagSet::Outcome::Ok, "", false, {"-version"}, ""},
      {{"-", "x"}, FlagSet::Outcome::Ok, "", false, {"-", "x"}, ""},
      {{"-h"}, FlagSet::Outcome::Help, "", false, {}, ""},
      {{"--help"}, FlagSet::Outcome::Help, "", false, {}, ""},
      {{"-nope"}, FlagSet::Outcome::Error, "", false, {}, "flag provided but not defined: -nope"},
      {{"-log-level"}, FlagSet::Outcome::Error, "", false, {}, "flag needs an argument: -log-level"},
      {{"-version=maybe"}, FlagSet::Outcome::Error, "", false, {},
       "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---x"}, FlagSet::Outcome::Error, "", false, {}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    // A fresh set for each row, so no value or error carries over from the row before.
    FlagSet fs("t");
    std::string* level = fs.String("log-level", "", "l");
    bool* version = fs.Bool("version", false, "v");
    std::string what = c.args.empty() ? "(none)" : c.args.front();
    ASSERT_EQ(fs.Parse(c.args), c.outcome) << what;
    EXPECT_EQ(fs.ErrorText(), c.error) << what;
    // Flag values and remaining arguments are compared only after a successful parse; the rows for
    // Help and Error leave those columns at their defaults.
    if (c.outcome != FlagSet::Outcome::Ok) continue;
    EXPECT_EQ(*level, c.level) << what;
    EXPECT_EQ(*version, c.version) << what;
    EXPECT_EQ(fs.Args(), c.rest) << what;
  }
}

// Asking for help is not a failure: the status stays 0, though the text goes to err. The listing
// is sorted by name, so "verbose-version" comes before "version" ('b' sorts before 's').
TEST(Start, UsageListsTheFlags) {
  std::string out, err;
  Start s = parseCommandLine({"-h"}, out, err);
  EXPECT_TRUE(s.exit);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err,
            "Usage: qdterminal [flags] [telnet://host:port?emulation=prestel | local:[shell]]\n"
            "  -log-level string\n"
            "    \tLog level: debug, info, warn, error (env: QUINDLE_LOG_LEVEL)\n"
            "  -verbose-version\n"
            "    \tThe same, with the libraries in this build\n"
            "  -version\n"
            "    \tSay the version, the commit and the build time\n");
}

TEST(Start, BadFlagExitsTwoWithComplaintAndUsage) {
  std::string out, err;
  Start s = parseCommandLine({"-bogus"}, out, err);
  EXPECT_TRUE(s.exit);
  EXPECT_EQ(s.status, 2);
  // The complaint must stand on its own line ahead of the usage text.
  EXPECT_TRUE(err.starts_with("flag provided but not defined: -bogus\nUsage: qdterminal"));
}

TEST(Start, VersionFlags) {
  std::string out, err;
  Start s = parseCommandLine({"-version"}, out, err);
  EXPECT_TRUE(s.exit);
  EXPECT_EQ(s.status, 0);
  EXPECT_TRUE(out.starts_with("qdterminal version: 0.4.0.2131")) << out;
  // The first line break is also the last character, so the text is exactly one line.
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  EXPECT_EQ(out, versionText(false));

  std::string vout;
  // With both version flags given, the verbose text is the one printed.
  parseCommandLine({"-version", "-verbose-version"}, vout, err);
  EXPECT_EQ(vout, versionText(true));
  EXPECT_TRUE(vout.starts_with("Application:\n  qdterminal: 0.4.0.2131")) << vout;
  EXPECT_NE(vout.find("Dependencies:\n"), std::string::npos);
  // err was passed to both calls, so this covers the short and the verbose form.
  EXPECT_EQ(err, "");
}

// The rows show that level names ignore case, that an unknown name such as "verbose" gives Info,
// and that the flag beats the environment: "debug" with "error" set gives Debug.
TEST(Start, LogLevelFromFlagOrEnvironment) {
  struct Case {
    const char* flag;
    const char* env;
    base::log::Level want;
  } cases[] = {
      {"WARNING", nullptr, base::log::Level::Warn}, {"", "warn", base::log::Level::Warn},
      {"verbose", nullptr, base::log::Level::Info}, {"debug", "error", base::log::Level::Debug},
      {"", nullptr, base::log::Level::Info},        {"", "ERROR", base::log::Level::Error},
  };
  for (const auto& c : cases) {
    if (c.env) {
      setenv("QUINDLE_LOG_LEVEL", c.env, 1);
    } else {
      // Removes the value a previous row may have set, so that a null env really means no
      // variable.
      unsetenv("QUINDLE_LOG_LEVEL");
    }
    initLogging(c.flag);
    EXPECT_EQ(base::log::GetLevel(), c.want) << c.flag << "/" << (c.env ? c.env : "-");
  }
  // Leaves the environment and the level as later tests in this process expect them.
  unsetenv("QUINDLE_LOG_LEVEL");
  base::log::SetLevel(base::log::Level::Info);
}

// The prefix needs its colon: "local" is a text to open, while "local:" is a local target with no
// shell name. The prefix matches in either case, and the last row shows a second argument being
// ignored.
TEST(Start, TargetArgumentTable) {
  struct Case {
    std::vector<std::string> rest;
    Target::Kind kind;
    std::string text;
  } cases[] = {
      {{}, Target::Kind::None, ""},
      {{""}, Target::Kind::None, ""},
      {{"LOCAL:zsh"}, Target::Kind::Local, "zsh"},
      {{"local:"}, Target::Kind::Local, ""},
      {{"loc"}, Target::Kind::Open, "loc"},
      {{"local"}, Target::Kind::Open, "local"},
      {{"telnet://h:23?emulation=prestel", "ignored"}, Target::Kind::Open, "telnet://h:23?emulation=prestel"},
  };
  for (const auto& c : cases) {
    Target t = classifyArgument(c.rest);
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.text, c.text);
  }
}

TEST(Start, WindowLoopFailureIsAnInformationRecord) {
  std::vector<std::string> lines;
  // The sink holds a reference to the local vector, so it has to be removed before this test
  // returns.
  base::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  base::log::SetLevel(base::log::Level::Info);
  EXPECT_EQ(runUI({}, [](const Target&) { return std::string("no display"); }), 1);
  // Stops here on a wrong count, since the next line reads the first element.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=INFO msg=\"Quindle - Terminal: no display\""), std::string::npos) << lines[0];

  lines.clear();
  // At Warn the information record is filtered out, yet the status is still 1: the exit status
  // does not depend on the log level.
  base::log::SetLevel(base::log::Level::Warn);
  EXPECT_EQ(runUI({}, [](const Target&) { return std::string("no display"); }), 1);
  EXPECT_TRUE(lines.empty());
  // An empty error text means the window was closed normally.
  EXPECT_EQ(runUI({}, [](const Target&) { return std::string(); }), 0);
  base::log::SetLevel(base::log::Level::Info);
  base::log::SetSink(nullptr);
}

// The real binary answers -version without a display and without a window.
TEST(Start, BinaryPrintsVersionWithoutDisplay) {
  // Both display variables are removed for the child only, and its error output is discarded so
  // that the pipe carries standard output alone.
  std::string cmd = std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") + QDTERMINAL_BINARY + " -version 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 256> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // pclose returns a wait status, not an exit code, so it is decoded with the wait macros below.
  int st = pclose(p);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_TRUE(out.starts_with("qdterminal version: 0.4.0.2131")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

}  // namespace
}  // namespace qdterminal
