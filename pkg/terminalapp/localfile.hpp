// Files chosen or dropped for sending: each path looked up once, folders
// counted and skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"

namespace terminalapp {

struct localFile {
  std::string path;  // as given
  std::string name;  // the last element of the path
  int64_t size = 0;
  std::filesystem::file_time_type mod;
};

struct StatResult {
  std::vector<localFile> files;  // in the order of the paths
  int folders = 0;
  base::Error err;  // the first failure; files and folders stop there
};

// Looks each path up in order; the first failure ends the lookup with
// "stat PATH: reason". Symbolic links are followed.
StatResult statFiles(const std::vector<std::string>& paths);

}  // namespace terminalapp
