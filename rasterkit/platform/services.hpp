// Services the codecs take from the platform: character-set conversion into
// UTF-8, UTF-8 repair, 128-bit random numbers in decimal, local time, a
// cancellation context and a worker pool.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"

namespace rasterkit::platform {

// Character sets the codecs read text in.
enum class Charset {
  ISO8859_1, ISO8859_2, ISO8859_3, ISO8859_4, ISO8859_5, ISO8859_6, ISO8859_7, ISO8859_8, ISO8859_9,
  ISO8859_15,
  Windows874,
  ISO2022JP,  // with JIS X 0201, JIS X 0208 and JIS X 0212 (iconv's ISO-2022-JP-2)
  EUCKR,      // KS X 1001
  GBK,        // also for GB 2312
  GB18030,
};
// The iconv name used for a character set.
std::string_view CharsetName(Charset cs);

// Text in cs converted into UTF-8. A byte sequence that is not valid in cs
// becomes U+FFFD and conversion goes on; only a missing converter is an error.
base::Result<std::string> ToUTF8(Charset cs, std::string_view text);

bool ValidUTF8(std::string_view s);
// s with every run of bytes that is not valid UTF-8 replaced by one U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Fills buf with random bytes or returns an error (errno-style), as getrandom(2).
using RandomSource = std::function<base::Error(std::span<uint8_t> buf)>;
// getrandom(2), retried on EINTR and short reads.
base::Error SecureRandom(std::span<uint8_t> buf);
// A uniform random integer below 2^128 in decimal (no leading zeros, at most
// 39 digits); a failing source is an error.
base::Result<std::string> RandomDecimal128(const RandomSource& source = SecureRandom);

// The local date and time of t (localtime_r).
base::Result<std::tm> LocalTime(std::time_t t);

// The error of a context cancelled without a reason of its own.
inline const base::Error ErrCanceled = base::Error::Sentinel("context canceled");

// A cancellation context: a stop token and the error that cancelled it.
// Copies share one state; Cancel may be called from any thread, and the
// first reason wins.
class Context {
 public:
  Context();
  void Cancel(base::Error why = ErrCanceled);
  // No error until cancelled; then the reason.
  base::Error Err() const;
  std::stop_token Token() const;

 private:
  struct State {
    std::stop_source src;
    mutable std::mutex mu;
    base::Error why;
  };
  std::shared_ptr<State> state_;
};

// Worker tasks for one processor each (at least one).
unsigned DefaultWorkers();
// The number of workers the codecs' pools use: 0 (the default) means
// DefaultWorkers; a tool may set it (rkconvert --threads).
inline std::atomic<unsigned> Workers{0};
inline unsigned PoolWorkers() {
  unsigned n = Workers.load(std::memory_order_relaxed);
  return n == 0 ? DefaultWorkers() : n;
}

}  // namespace rasterkit::platform
