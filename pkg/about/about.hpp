// The About data the program records at start: name, version, the verbose
// build text and the details shown as credits. One process-wide value,
// guarded by a mutex: Set runs once at start, Get from the UI thread.
#pragma once

#include <string>
#include <string_view>

#include "stampkit/buildinfo/buildinfo.hpp"

namespace about {

struct Info {
  std::string Name;     // the application's display name
  std::string Version;  // its version text
  std::string Verbose;  // the verbose build text
  std::string Details;  // the credits text
};

void Set(std::string name, std::string version, std::string verbose, std::string details);
Info Get();

// The About data of this build.
Info FromBuild(std::string_view displayName, std::string_view programName, std::string_view version);
Info fromInfo(std::string_view displayName, const buildinfo::Info& info);
std::string details(const buildinfo::Info& info);

}  // namespace about
