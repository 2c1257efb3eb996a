#include "drivekit/trust/loaders.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "drivekit/trust/ossl.hpp"
#include "drivekit/trust/quote.hpp"
#include "pkg/base/text.hpp"

namespace trust {

namespace {

std::string homeDir() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && *h != '\0') return h;
  struct passwd pw{};
  struct passwd* res = nullptr;
  std::array<char, 4096> buf{};
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr && res->pw_dir != nullptr) {
    return res->pw_dir;
  }
  return "";
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool isCAFile(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::LowerASCII(base.substr(dot));
  return ext == ".pem" || ext == ".crt" || ext == ".cer" || ext == ".ca-bundle";
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// The names in a folder, sorted bytewise, without "." and "..".
base::Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", dir, errnoText(errno)));
  std::unique_ptr<DIR, DirCloser> d(fdopendir(fd));
  if (!d) {
    int e = errno;
    ::close(fd);
    return base::Fail(fmt::format("open {}: {}", dir, errnoText(e)));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* ent = readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) return base::Fail(fmt::format("readdirent {}: {}", dir, errnoText(errno)));
      break;
    }
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One entry of the walk: folders are descended into, anything else is a
// candidate file. isRoot follows a symbolic link (the folder the user named
// may be one); entries below are looked at without following links, so a
// link back up the tree cannot make the walk endless.
base::Error walk(CertPool& pool, const std::string& path, bool isRoot, int& count) {
  struct stat st{};
  int rc = isRoot ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return base::Error::New(fmt::format("lstat {}: {}", path, errnoText(errno)));
  if (S_ISDIR(st.st_mode)) {
    auto names = readDirNames(path);
    if (!names) return names.error();
    for (const std::string& n : *names) {
      if (base::Error err = walk(pool, joinPath(path, n), false, count)) return err;
    }
    return {};
  }
  if (!isCAFile(path)) return {};
  auto text = ReadFileCapped(path);
  if (!text) return base::Error::WithCause(fmt::format("reading the certificate file {}: {}", Quote(path), text.error().Text()), text.error());
  if (pool.AppendCertsFromPEM(*text)) ++count;
  return {};
}

}  // namespace

std::string ExpandPath(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  std::string home = homeDir();
  if (home.empty()) return std::string(path);
  if (path == "~") return home;
  return joinPath(home, std::string(path.substr(2)));
}

base::Error LoadCertFile(CertPool& pool, std::string_view path) {
  auto text = ReadFileCapped(ExpandPath(path));
  if (!text) {
    return base::Error::WithCause(
        fmt::format("reading the CA certificate file {}: {}", Quote(path), text.error().Text()), text.error());
  }
  if (!pool.AppendCertsFromPEM(*text)) {
    return base::Error::New(
        fmt::format("no PEM certificates in {}: give a file of -----BEGIN CERTIFICATE----- blocks", Quote(path)));
  }
  return {};
}

base::Result<int> LoadCertsFromDir(CertPool& pool, std::string_view dir) {
  int count = 0;
  if (base::Error err = walk(pool, ExpandPath(dir), true, count)) {
    return base::Fail(base::Error::WithCause(fmt::format("reading the CA folder {}: {}", Quote(dir), err.Text()), err));
  }
  return count;
}

std::string ResolveKeychain(std::string_view name) {
  std::string key = base::LowerASCII(name);
  std::string path;
  if (key == "system") {
    path = "/Library/Keychains/System.keychain";
  } else if (key == "roots") {
    path = "/System/Library/Keychains/SystemRootCertificates.keychain";
  } else if (key == "login") {
    std::string home = homeDir();
    path = home.empty() ? std::string(name) : joinPath(home, "Library/Keychains/login.keychain-db");
  } else {
    path = std::string(name);
  }
  return ExpandPath(path);
}

base::Error LoadDarwinKeychain(CertPool& /*pool*/, std::string_view name) {
  return base::Error::New(
      fmt::format("failed to read macOS keychain {}: keychains are only on macOS", Quote(ResolveKeychain(name))));
}

base::Error LoadWindowsCertStore(CertPool& /*pool*/, std::string_view name, bool /*machine*/) {
  return base::Error::New(fmt::format("Windows certificate store {}: certificate stores are only on Windows", name));
}

}  // namespace trust
