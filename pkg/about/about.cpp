/*
 * Keeps one About record for the process and builds such records from build information. FromBuild
 * reads the build data and hands it to fromInfo, which cuts the version out of the one-line
 * summary and takes the longer texts from buildinfo::Verbose and details. FromBuild only returns
 * its record; its fields must be passed to Set before Get can see them.
 */
#include "pkg/about/about.hpp"

#include <mutex>

namespace about {

namespace {
std::mutex g_mu;
Info g_info;

// Local wins over a recorded version, and the "+" for a modified tree shows only beside a commit.
std::string EntryText(const buildinfo::Module& m) {
  std::string out = m.Local ? "(workspace)" : (m.Version.empty() ? "unknown" : m.Version);
  if (!m.Commit.empty()) out += " (" + m.Commit + (m.Modified ? "+" : "") + ")";
  if (m.Time) out += " " + buildinfo::FormatTime(*m.Time);
  return out;
}
}  // namespace

void Set(std::string name, std::string version, std::string verbose, std::string details) {
  std::lock_guard lk(g_mu);
  g_info = Info{std::move(name), std::move(version), std::move(verbose), std::move(details)};
}

Info Get() {
  std::lock_guard lk(g_mu);
  return g_info;
}

std::string details(const buildinfo::Info& info) {
  std::string out = info.App.Name + "\n  " + EntryText(info.App) + "\n";
  if (info.Built) out += "  built " + buildinfo::FormatTime(*info.Built) + "\n";
  for (size_t i = 0; i < info.Deps.size(); ++i) {
    if (i == 0) out += "\nLibraries:\n";
    out += info.Deps[i].Name + "\n  " + EntryText(info.Deps[i]) + "\n";
  }
  return out;
}

Info fromInfo(std::string_view displayName, const buildinfo::Info& info) {
  std::string line = buildinfo::Line(info);
  // For "app version: 1.2" only "1.2" is kept; a line without the separator is kept whole.
  constexpr std::string_view kSep = " version: ";
  size_t at = line.find(kSep);
  std::string version = at == std::string::npos ? line : line.substr(at + kSep.size());
  return Info{std::string(displayName), version, buildinfo::Verbose(info), details(info)};
}

Info FromBuild(std::string_view displayName, std::string_view programName, std::string_view version) {
  return fromInfo(displayName, buildinfo::Read(programName, version));
}

}  // namespace about
