/*
 * Turns instants into RFC 3339 text and back, carrying a zone offset beside the nanosecond count.
 * Formatting shifts the instant by its offset and splits the result into calendar fields with
 * integer arithmetic; parsing reads the same fields at fixed positions, then takes the offset off
 * again. The unset time has one text of its own, handled apart in both directions.
 */
#include "drivekit/fstypes/timeval.hpp"

#include <ctime>

#include <fmt/format.h>

namespace fstypes {

namespace {

using namespace std::chrono;

int32_t localOffset(time_t secs) {
  struct tm tm {};
  if (!localtime_r(&secs, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Tests the length before it reads, and writes out only when all n characters are digits.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Time::NowUTC() { return At(time_point_cast<nanoseconds>(system_clock::now())); }

Time Time::NowLocal() { return InLocal(time_point_cast<nanoseconds>(system_clock::now())); }

Time Time::InLocal(Instant i) {
  // Rounds down, so half a second before 1970 gives second -1; a plain cast would give 0.
  time_t secs = static_cast<time_t>(floor<seconds>(i).time_since_epoch().count());
  return At(i, localOffset(secs));
}

bool Time::Before(const Time& o) const {
  if (!set) return o.set;
  if (!o.set) return false;
  return instant < o.instant;
}

void AppendRFC3339(const Time& t, std::string& out) {
  if (!t.set) {
    out += "0001-01-01T00:00:00Z";
    return;
  }
  // The wall clock of the time's own zone.
  auto wall = t.instant + seconds(t.offset);
  // Rounding down keeps the time of day non-negative before 1970 too: -1 ns falls on 1969-12-31
  // with tod 86399999999999.
  auto day = floor<days>(wall);
  year_month_day ymd{day};
  int64_t tod = (wall - day).count();
  int64_t secs = tod / 1000000000, ns = tod % 1000000000;
  char buf[40];
  char* o = buf;
  auto put = [&](int64_t v, int width) {
    for (int i = width - 1; i >= 0; i--, v /= 10) o[i] = static_cast<char>('0' + v % 10);
    o += width;
  };
  put(static_cast<int>(ymd.year()), 4);
  *o++ = '-';
  put(static_cast<unsigned>(ymd.month()), 2);
  *o++ = '-';
  put(static_cast<unsigned>(ymd.day()), 2);
  *o++ = 'T';
  put(secs / 3600, 2);
  *o++ = ':';
  put(secs / 60 % 60, 2);
  *o++ = ':';
  put(secs % 60, 2);
  if (ns != 0) {
    *o++ = '.';
    // Each dropped zero narrows the field by one, which keeps the leading zeros: 50000000 ns
    // becomes 5 with width 2, written .05.
    int width = 9;
    while (ns % 10 == 0) ns /= 10, width--;
    put(ns, width);
  }
  if (t.offset == 0) {
    *o++ = 'Z';
  } else {
    int off = t.offset < 0 ? -t.offset : t.offset;
    *o++ = t.offset < 0 ? '-' : '+';
    put(off / 3600, 2);
    *o++ = ':';
    put(off / 60 % 60, 2);
  }
  out.append(buf, o);
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  AppendRFC3339(t, out);
  return out;
}

base::Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return base::Fail("parsing time: not an RFC 3339 date-time"); };
  int Y, M, D, h, m, sec;
  // The size test comes before the direct indexing; 20 is the shortest form, 19 characters of date
  // and time plus the Z.
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return bad();
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // Refuses days the month lacks, such as 02-30, and a leap second written as :60.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return bad();
  size_t pos = 19;
  int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n == 9) return bad();
      ns = ns * 10 + (s[pos] - '0');
      pos++, n++;
    }
    if (n == 0) return bad();
    while (n++ < 9) ns *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The zero time, as written for an unset one.
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0 && ns == 0 && offset == 0) return Time{};
  // Nanosecond instants span the years 1678 to 2261.
  if (Y < 1679 || Y > 2260) return base::Fail("parsing time: year out of range");
  auto wall = sys_days{ymd} + hours{h} + minutes{m} + seconds{sec} + nanoseconds{ns};
  // The fields read are wall time, so 12:00:00+02:00 becomes the instant 10:00:00 UTC.
  return Time::At(wall - seconds(offset), offset);
}

}  // namespace fstypes
