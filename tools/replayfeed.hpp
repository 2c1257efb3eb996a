// What both halves of vtreplay share: reading a recording ("-" is standard
// input) in chunks of 4096 bytes, as a session receives host output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

namespace vtreplay {

// Calls write with each chunk of the file; false (with the reason on
// standard error) when it cannot be opened or read.
template <typename Write>
bool FeedFile(const std::string& path, Write write) {
  int fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "vtreplay: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::uint8_t buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "vtreplay: %s: %s\n", path.c_str(), std::strerror(errno));
      ok = false;
      break;
    }
    if (n == 0) break;
    write(std::span<const std::uint8_t>(buf, std::size_t(n)));
  }
  if (fd != 0) ::close(fd);
  return ok;
}

}  // namespace vtreplay
