/*
 * Holds the helpers under the certificate loaders: reading a file of bounded size, taking
 * OpenSSL's error as text, wrapping text in a BIO and turning unique handles into shared ones.
 * Errors from the operating system carry the action, the path and the reason, and callers build
 * their longer messages on top.
 */
#include "drivekit/trust/ossl.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/err.h>

namespace trust {

// The deleter has to be passed along with the released pointer; without it shared_ptr would call
// delete on an object OpenSSL allocated.
std::shared_ptr<X509> ShareX509(X509Ptr x) { return std::shared_ptr<X509>(x.release(), X509Free{}); }

std::shared_ptr<EVP_PKEY> SharePKey(PKeyPtr k) {
  return std::shared_ptr<EVP_PKEY>(k.release(), PKeyFree{});
}

namespace {

// strerror's text with its first letter lower-cased, as error sentences here
// are ("no such file or directory").
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Result<std::string> ReadFileCapped(const std::string& path) {
  Fd f;
  // O_NOCTTY keeps a terminal device given as path from becoming the process's controlling
  // terminal.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) return base::Fail(fmt::format("open {}: {}", path, errnoText(errno)));
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return base::Fail(fmt::format("stat {}: {}", path, errnoText(errno)));
  if (S_ISDIR(st.st_mode)) return base::Fail(fmt::format("read {}: is a directory", path));
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    // Refuses a large regular file before reading any of it. The loop checks again, as a file can
    // grow meanwhile and devices and pipes report no useful size.
    if (static_cast<unsigned long long>(st.st_size) > kMaxPEMFileSize) {
      return base::Fail(fmt::format("read {}: larger than {} MiB", path, kMaxPEMFileSize >> 20));
    }
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A FIFO or device with nothing to read yet is taken as empty.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return base::Fail(fmt::format("read {}: {}", path, errnoText(errno)));
    }
    if (n == 0) break;
    // Tested before appending, so the result never exceeds 16 MiB; a file of exactly that size is
    // accepted.
    if (out.size() + static_cast<std::size_t>(n) > kMaxPEMFileSize) {
      return base::Fail(fmt::format("read {}: larger than {} MiB", path, kMaxPEMFileSize >> 20));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string ErrorText() {
  unsigned long e = ERR_get_error();
  std::string text;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    text = reason ? reason : fmt::format("openssl error {:#x}", e);
  }
  ERR_clear_error();
  return text;
}

BIOPtr MemBIO(std::string_view text) {
  // The length is passed explicitly, so the text need not end in a zero byte.
  return BIOPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace trust
