/*
 * Draws random bytes from the kernel, writes 128 of those bits as a decimal string, and splits a
 * time into local calendar fields.
 */
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rasterkit/platform/services.hpp"

namespace rasterkit::platform {

base::Error SecureRandom(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::New(std::string("getrandom: ") + std::strerror(errno));
    }
    // getrandom may deliver less than was asked, so the next round continues behind the bytes
    // already filled.
    done += size_t(n);
  }
  return {};
}

base::Result<std::string> RandomDecimal128(const RandomSource& source) {
  uint8_t b[16];
  if (auto err = source(b)) return base::Fail(err);
  unsigned __int128 v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  // The digit loop would leave zero as an empty string.
  if (v == 0) return std::string("0");
  std::string s;
  while (v > 0) {
    s.push_back(char('0' + int(v % 10)));
    v /= 10;
  }
  // Division yields the lowest digit first: 120 is collected as 021.
  std::reverse(s.begin(), s.end());
  return s;
}

base::Result<std::tm> LocalTime(std::time_t t) {
  std::tm out{};
  if (!::localtime_r(&t, &out)) return base::Fail("localtime: the time cannot be represented");
  return out;
}

}  // namespace rasterkit::platform
