// What is known about this build: the program's version and commit, the
// build time, and the modules and libraries that went into it. Writes the
// one-line text of -version and the longer text of -verbose-version.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace buildinfo {

using Timestamp = std::chrono::sys_seconds;

struct Module {
  std::string Path;
  std::string Name;     // last element of Path (the program's name for the application)
  std::string Version;  // "" when unknown
  std::string Commit;   // first 7 characters, or ""
  std::optional<Timestamp> Time;
  bool Modified = false;  // built from a working copy with uncommitted changes
  bool Local = false;     // built from a local working copy, not a published version
};

struct Info {
  Module App;  // the application's own entry (Local is always false)
  std::optional<Timestamp> Built;
  std::vector<Module> Deps;
};

// The build's record of itself, as the build system writes it: the main
// module's path, its vcs.* settings and the dependency modules in order.
struct Recorded {
  struct Dep {
    std::string Path;
    std::string Version;
    std::optional<std::string> ReplaceVersion;  // set when the dependency is replaced
  };
  std::string MainPath;
  std::map<std::string, std::string> Settings;  // vcs.revision, vcs.time, vcs.modified
  std::vector<Dep> Deps;
};

// A parsed module stamp entry.
struct local {
  std::string Commit;
  Timestamp Time;
  bool Modified = false;
};

// Module-path prefixes of the modules that are listed among the dependencies:
// our own modules, and the system libraries this build links (recorded under
// "lib/").
inline constexpr std::string_view kInHousePrefixes[] = {"stampkit", "drivekit", "rasterkit", "lib/"};

Info Read(std::string_view name, std::string_view version);
Info From(const std::optional<Recorded>& rec, std::string_view name, std::string_view version,
          std::string_view built, std::string_view stamp);

std::string Line(const Info& info);
std::string Verbose(const Info& info);

// Helpers, exposed for tests.
std::string row(size_t w, const Module& m);
struct Pseudo {
  std::string Version;
  std::string Commit;
  std::optional<Timestamp> Time;
};
Pseudo pseudo(std::string_view version);
std::string previous(std::string_view v);
std::map<std::string, local> parseStamp(std::string_view stamp);

// RFC 3339 ("2026-12-16T09:05:00Z", "...T09:05:00.5+01:00") to UTC seconds.
std::optional<Timestamp> ParseRFC3339(std::string_view s);
// "2026-12-16 09:05", UTC.
std::string FormatTime(Timestamp t);

}  // namespace buildinfo
