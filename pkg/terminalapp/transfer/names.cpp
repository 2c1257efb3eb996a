/*
 * Cleans file names, writes data under the first free one and works out the download folder.
 * saveNew takes its candidates from numberedName and hands the open descriptor to writeAll;
 * safeName and numberedName both find the extension with extAt. saveNew uses the name as given, so
 * cleaning it with safeName is up to the caller.
 */
#include "pkg/terminalapp/transfer/names.hpp"

#include "pkg/base/text.hpp"
#include "pkg/terminalapp/panels.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace terminalapp {

namespace {
// The extension: from the last "." after the last "/", dot included.
size_t extAt(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "a.b/c" has no extension and gives its
  // length, 5, while "x.tar.gz" gives the index of its last dot, also 5.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return name.size();
  return dot;
}
}  // namespace

std::string safeName(std::string_view name) {
  name = base::TrimSpace(name);
  while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  if (name.size() > 100) {
    // If a three-byte character starts at byte 99, byte 100 is a continuation byte and the cut
    // moves back to 99.
    size_t cut = 100;
    // Never split a character: back up over continuation bytes to the lead
    // byte of the character that straddles the cut.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) cut--;
    name = name.substr(0, cut);
  }
  std::string out(name);
  if (out.empty()) return "telesoftware.bin";
  // The extension is left out of the comparison: "con.txt" has the stem CON and becomes
  // "_con.txt", while "com0" and "com10" stay as they are.
  std::string stem = base::UpperASCII(std::string_view(out).substr(0, extAt(out)));
  static const char* const reserved[] = {"CON", "PRN", "AUX", "NUL"};
  bool bad = std::any_of(std::begin(reserved), std::end(reserved), [&](const char* r) { return stem == r; });
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9')
    bad = true;
  return bad ? "_" + out : out;
}

int writeAll(int fd, std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 ? errno : EIO;
    off += size_t(w);
  }
  return 0;
}

std::string numberedName(std::string_view name, int n) {
  if (n <= 1) return std::string(name);
  size_t e = extAt(name);
  return fmt::format("{} ({}){}", name.substr(0, e), n, name.substr(e));
}

base::Result<std::string> saveNew(const std::string& folder, const std::string& name, std::span<const uint8_t> data) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::Fail(base::Error::Wrap("make the folder", base::Error::New(ec.message())));
  for (int n = 1; n <= 999; n++) {
    std::string path = (std::filesystem::path(folder) / numberedName(name, n)).string();
    // O_EXCL makes the check and the creation one step, so a file that appears meanwhile is not
    // overwritten but leads to the next number.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::Fail(fmt::format("create {}: {}", path, std::strerror(errno)));
    }
    int err = writeAll(fd, data);
    // Some file systems report a failed write only at close; an earlier error from writeAll takes
    // precedence.
    if (::close(fd) != 0 && !err) err = errno;
    if (err) {
      ::unlink(path.c_str());
      return base::Fail(fmt::format("write {}: {}", path, std::strerror(err)));
    }
    return path;
  }
  return base::Fail("no free name for the file in " + folder);
}

std::pair<std::string, base::Error> defaultDownloadDir() {
  const char* h = std::getenv("HOME");
  std::string home = h ? h : "";
  if (home.empty()) {
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (home.empty()) return {"", base::Error::New("the home folder is unknown")};
  const char* c = std::getenv("XDG_CONFIG_HOME");
  std::string config = c && c[0] == '/' ? c : home + "/.config";
  // An entry that names the home folder itself counts as none, and home/Downloads is used instead.
  if (std::string v = xdgDownloadDir(home, config); !v.empty() && v != home && v != home + "/") return {v, {}};
  return {home + "/Downloads", {}};
}

}  // namespace terminalapp
