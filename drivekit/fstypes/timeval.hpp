// A point in time that keeps the zone offset it was made or read with, so a
// record's times are written back exactly as they were read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/result.hpp"

namespace fstypes {

struct Time {
  using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

  Instant instant{};
  // Seconds east of UTC; 0 is written "Z".
  int32_t offset = 0;
  // An unset time is distinct from every real one (the store tests for it).
  bool set = false;

  bool IsZero() const { return !set; }
  static Time At(Instant i, int32_t offsetSeconds = 0) { return Time{i, offsetSeconds, true}; }
  static Time NowUTC();
  // Now, with the local zone's offset (tm_gmtoff) at this instant.
  static Time NowLocal();
  // The instant with the local zone's offset at that instant.
  static Time InLocal(Instant i);
  static Time Epoch() { return At(Instant{}); }

  // Orders by instant; unset times sort first.
  bool Before(const Time& o) const;
  bool operator==(const Time&) const = default;
};

// RFC 3339 with up to nine fraction digits, trailing zeros dropped; "Z" for
// a zero offset, else +hh:mm. An unset time is written as the year-1 instant
// "0001-01-01T00:00:00Z", which ParseRFC3339 reads back as unset.
std::string FormatRFC3339(const Time& t);
void AppendRFC3339(const Time& t, std::string& out);
// Strict: "YYYY-MM-DDTHH:MM:SS[.f{1,9}](Z|+hh:mm|-hh:mm)" with fields in range;
// years outside 1679..2260 are refused (the instant counts nanoseconds).
base::Result<Time> ParseRFC3339(std::string_view s);

}  // namespace fstypes
