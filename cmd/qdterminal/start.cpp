/*
 * Turns the command line into a Start, which says either to leave at once with a status or to run
 * the UI with a target. parseCommandLine answers help, errors and version requests first; only
 * past those does it set the log level, record the About data and classify the remaining argument.
 * It appends its text to out and err and prints nothing itself. runUI then maps the task's error
 * text to an exit status.
 */
#include "cmd/qdterminal/start.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

#include "cmd/qdterminal/flags.hpp"
#include "pkg/about/about.hpp"
#include "pkg/base/log.hpp"
#include "pkg/base/text.hpp"
#include "stampkit/buildinfo/buildinfo.hpp"
#include "stampkit/buildinfo/version.hpp"

namespace qdterminal {

std::string versionText(bool verbose) {
  buildinfo::Info info = buildinfo::Read(kProgram, buildinfo::kVersion);
  return verbose ? buildinfo::Verbose(info) : buildinfo::Line(info) + "\n";
}

void initLogging(const std::string& level) {
  std::string text = level;
  // The flag wins; the environment is read only when the flag is absent or empty.
  if (text.empty()) {
    const char* env = std::getenv("QUINDLE_LOG_LEVEL");
    if (env) text = env;
  }
  base::log::SetLevel(base::log::ParseLevel(text));
}

Target classifyArgument(const std::vector<std::string>& rest) {
  Target t;
  // An empty first argument counts as none, and arguments after the first are ignored.
  if (rest.empty() || rest.front().empty()) return t;
  const std::string& a = rest.front();
  if (base::HasPrefixFoldASCII(a, "local:")) {
    t.kind = Target::Kind::Local;
    // 6 is the length of "local:", so "LOCAL:zsh" gives "zsh" and "local:" gives an empty text.
    t.text = a.substr(6);
  } else {
    t.kind = Target::Kind::Open;
    t.text = a;
  }
  return t;
}

Start parseCommandLine(const std::vector<std::string>& args, std::string& out, std::string& err) {
  FlagSet fs(kProgram);
  // These pointers belong to fs and end with it, so their values are used before returning.
  std::string* level = fs.String("log-level", "", "Log level: debug, info, warn, error (env: QUINDLE_LOG_LEVEL)");
  bool* version = fs.Bool("version", false, "Say the version, the commit and the build time");
  bool* verbose = fs.Bool("verbose-version", false, "The same, with the libraries in this build");
  auto usage = [&] { return std::string(kUsage) + "\n" + fs.Defaults(); };

  Start s;
  switch (fs.Parse(args)) {
    case FlagSet::Outcome::Help:
      err += usage();
      s.exit = true;
      return s;
    case FlagSet::Outcome::Error:
      err += fs.ErrorText() + "\n" + usage();
      s.exit = true;
      s.status = 2;
      return s;
    case FlagSet::Outcome::Ok:
      break;
  }
  if (*version || *verbose) {
    out += versionText(*verbose);
    s.exit = true;
    return s;
  }
  initLogging(*level);
  about::Info a = about::FromBuild(kDisplayName, kProgram, buildinfo::kVersion);
  about::Set(a.Name, a.Version, a.Verbose, a.Details);
  s.target = classifyArgument(fs.Args());
  return s;
}

int runUI(const Target& target, const UITask& ui) {
  std::string failure = ui(target);
  if (failure.empty()) return 0;
  return windowFailed(failure);
}

int windowFailed(const std::string& failure) {
  base::log::Info(fmt::format("{}: {}", kDisplayName, failure));
  return 1;
}

}  // namespace qdterminal
