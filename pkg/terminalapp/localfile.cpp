/*
 * Turns paths into file entries with name, size and modification time, counting folders and
 * stopping at the first path that stat rejects.
 */
#include "pkg/terminalapp/localfile.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace terminalapp {

StatResult statFiles(const std::vector<std::string>& paths) {
  StatResult r;
  for (const auto& p : paths) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) {
      r.err = base::Error::New(fmt::format("stat {}: {}", p, std::strerror(errno)));
      return r;
    }
    if (S_ISDIR(st.st_mode)) {
      r.folders++;
      continue;
    }
    localFile f;
    f.path = p;
    size_t slash = p.find_last_of('/');
    f.name = slash == std::string::npos ? p : p.substr(slash + 1);
    f.size = int64_t(st.st_size);
    // The error_code overload does not throw, so a file that vanishes after stat cannot raise an
    // exception here.
    std::error_code ec;
    f.mod = std::filesystem::last_write_time(p, ec);
    r.files.push_back(std::move(f));
  }
  return r;
}

}  // namespace terminalapp
