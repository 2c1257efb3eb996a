/*
 * Gathers what is known about a build into an Info and prints it as one line or as an aligned
 * listing. Read hands the build's settings to From, which fills the application's entry and one
 * entry per listed dependency. From leans on parseStamp for working copies and on pseudo for
 * versioned modules; both end in the time parsers here. Input that can't be parsed leaves a field
 * empty or keeps the version text as it is, with no error reported. Line and Verbose then only
 * read the finished Info.
 */
#include "stampkit/buildinfo/buildinfo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "stampkit/buildinfo/settings.hpp"

namespace buildinfo {

namespace {

// False for an empty string, so a missing number is not taken for zero.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Yields 0 when no number can be read, so callers check that the text is all digits first.
int Num(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Checks the fields before converting, because sys_days would roll an invalid day such as 30
// February into March. Second 60 is let through for leap seconds and carries over: 23:59:60
// becomes 00:00:00 of the next day.
std::optional<Timestamp> MakeTime(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

// A 14-digit yyyymmddhhmmss stamp, UTC.
std::optional<Timestamp> ParseStampTime(std::string_view s) {
  if (s.size() != 14 || !AllDigits(s)) return std::nullopt;
  return MakeTime(Num(s.substr(0, 4)), Num(s.substr(4, 2)), Num(s.substr(6, 2)), Num(s.substr(8, 2)),
                  Num(s.substr(10, 2)), Num(s.substr(12, 2)));
}

// A plain text prefix match, so "stampkit" also covers the paths below it.
bool InHouse(std::string_view path) {
  for (auto p : kInHousePrefixes) {
    if (path.starts_with(p)) return true;
  }
  return false;
}

// A commit shorter than seven characters is kept whole, since substr stops at the end.
std::string Commit7(std::string_view c) { return std::string(c.substr(0, 7)); }

}  // namespace

std::optional<Timestamp> ParseRFC3339(std::string_view s) {
  // yyyy-mm-ddThh:mm:ss[.frac](Z|±hh:mm)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  // With these positions known to be digits, Num can't fail on the slices below.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  auto t = MakeTime(Num(s.substr(0, 4)), Num(s.substr(5, 2)), Num(s.substr(8, 2)), Num(s.substr(11, 2)),
                    Num(s.substr(14, 2)), Num(s.substr(17, 2)));
  if (!t) return std::nullopt;
  // The fixed part takes 19 characters; an optional fraction and the zone follow. The fraction is
  // checked for at least one digit and then dropped, so 59.999 counts as 59.
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z") return t;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
      !AllDigits(zone.substr(1, 2)) || !AllDigits(zone.substr(4, 2))) {
    return std::nullopt;
  }
  int h = Num(zone.substr(1, 2)), m = Num(zone.substr(4, 2));
  if (h > 23 || m > 59) return std::nullopt;
  auto off = std::chrono::hours{h} + std::chrono::minutes{m};
  // A positive offset means local time is ahead of UTC, so it is subtracted: 10:05+01:00 is 09:05
  // UTC.
  return zone[0] == '+' ? *t - off : *t + off;
}

// Drops the seconds without rounding. floor, unlike a truncating cast, also gives the right day
// for times before 1970.
std::string FormatTime(Timestamp t) {
  using namespace std::chrono;
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  hh_mm_ss hms{t - days};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count());
}

// Reads items of the form path=commit@time, separated by ';', with a '+' at the end for a modified
// working copy. A malformed item is skipped without affecting the others, and a later item for the
// same path replaces the earlier one.
std::map<std::string, local> parseStamp(std::string_view stamp) {
  std::map<std::string, local> out;
  while (true) {
    size_t semi = stamp.find(';');
    std::string_view item = stamp.substr(0, semi);
    // Runs once; a break leaves just this item and still reaches the step to the next one below.
    do {
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) break;
      std::string_view path = item.substr(0, eq), rest = item.substr(eq + 1);
      size_t at = rest.find('@');
      if (at == std::string_view::npos) break;
      std::string_view commit = rest.substr(0, at), when = rest.substr(at + 1);
      if (commit.empty()) break;
      bool modified = false;
      // The mark has to come off before parsing, as ParseRFC3339 rejects anything after the zone.
      if (when.ends_with('+')) {
        modified = true;
        when.remove_suffix(1);
      }
      auto t = ParseRFC3339(when);
      if (!t) break;
      out[std::string(path)] = local{Commit7(commit), *t, modified};
    } while (false);
    if (semi == std::string_view::npos) break;
    stamp.remove_prefix(semi + 1);
  }
  return out;
}

// Lowers the last numeric part by one: "1.2.4" gives "1.2.3". Text without a lower neighbour, such
// as "1.2.0", "1.2.x" or "7", comes back unchanged, which pseudo uses as its test. The limit of 18
// digits keeps the number within long long.
std::string previous(std::string_view v) {
  size_t dot = v.rfind('.');
  if (dot == std::string_view::npos) return std::string(v);
  std::string_view tail = v.substr(dot + 1);
  if (!AllDigits(tail) || tail.size() > 18) return std::string(v);
  long long n = 0;
  std::from_chars(tail.data(), tail.data() + tail.size(), n);
  if (n == 0) return std::string(v);
  return fmt::format("{}.{}", v.substr(0, dot), n - 1);
}

// Splits a pseudo-version into a readable version, a short commit and a time. Anything that
// doesn't fit one of the three forms below is returned whole, less the leading "v" and
// "+incompatible", with no commit or time.
Pseudo pseudo(std::string_view version) {
  std::string_view v = version;
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.ends_with("+incompatible")) v.remove_suffix(std::string_view("+incompatible").size());
  Pseudo cleaned{std::string(v), "", std::nullopt};

  std::vector<std::string_view> parts;
  for (std::string_view rest = v;;) {
    size_t dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (parts.size() < 3 || parts.back().size() != 12) return cleaned;
  // The last two parts are the stamp and the commit; whatever precedes them is joined again with
  // its dashes.
  std::string base;
  for (size_t i = 0; i + 2 < parts.size(); ++i) {
    if (i) base.push_back('-');
    base.append(parts[i]);
  }
  std::string_view stamp = parts[parts.size() - 2];
  std::string_view commit = parts.back();

  std::string out;
  // Each branch names the version the commit follows and leaves the bare time in stamp. A
  // 14-character stamp has no earlier tag; "1.2.4-0.<time>" follows 1.2.3, hence "1.2.3+";
  // "1.2.3-pre.0.<time>" follows the pre-release, hence "1.2.3-pre+".
  if (stamp.size() == 14) {
    out = "untagged";
  } else if (stamp.size() == 16 && stamp.starts_with("0.") && previous(base) != base) {
    out = previous(base) + "+";
    stamp.remove_prefix(2);
  } else {
    size_t split = stamp.rfind(".0.");
    if (split == std::string_view::npos) return cleaned;
    out = fmt::format("{}-{}+", base, stamp.substr(0, split));
    stamp.remove_prefix(split + 3);
  }
  // Only lengths and separators have been checked so far, so a stamp with letters or with month 13
  // is turned away here.
  auto t = ParseStampTime(stamp);
  if (!t) return cleaned;
  return Pseudo{out, Commit7(commit), t};
}

Info From(const std::optional<Recorded>& rec, std::string_view name, std::string_view version,
          std::string_view built, std::string_view stamp) {
  Info info;
  info.App.Name = std::string(name);
  info.App.Version = std::string(version);
  info.Built = ParseRFC3339(built);
  // Without a record there is no main path to look up, so the stamp goes unused.
  if (!rec) return info;

  info.App.Path = rec->MainPath;
  if (auto it = rec->Settings.find("vcs.time"); it != rec->Settings.end()) info.App.Time = ParseRFC3339(it->second);
  if (auto it = rec->Settings.find("vcs.modified"); it != rec->Settings.end()) info.App.Modified = it->second == "true";
  if (auto it = rec->Settings.find("vcs.revision"); it != rec->Settings.end()) info.App.Commit = Commit7(it->second);

  auto stamps = parseStamp(stamp);
  // The stamp is a fallback for when the vcs settings gave no commit. Commit, time and mark are
  // taken together so that they describe the same source state.
  if (auto it = stamps.find(rec->MainPath); it != stamps.end() && info.App.Commit.empty()) {
    info.App.Commit = it->second.Commit;
    info.App.Time = it->second.Time;
    info.App.Modified = it->second.Modified;
  }

  for (const auto& d : rec->Deps) {
    if (!InHouse(d.Path)) continue;
    Module m;
    m.Path = d.Path;
    size_t slash = d.Path.rfind('/');
    m.Name = slash == std::string::npos ? d.Path : d.Path.substr(slash + 1);
    // A replacement's version wins even when it is empty, which then marks the module as local.
    std::string v = d.ReplaceVersion ? *d.ReplaceVersion : d.Version;
    if (v.empty() || v == "(devel)") {
      m.Local = true;
      if (auto it = stamps.find(d.Path); it != stamps.end()) {
        m.Commit = it->second.Commit;
        m.Time = it->second.Time;
        m.Modified = it->second.Modified;
      }
    } else {
      // Plain release versions pass through here too and come back with no commit or time.
      Pseudo p = pseudo(v);
      m.Version = p.Version;
      m.Commit = p.Commit;
      m.Time = p.Time;
    }
    info.Deps.push_back(std::move(m));
  }
  return info;
}

// The '+' for uncommitted changes is attached to the commit, so it doesn't appear when the commit
// is unknown.
std::string Line(const Info& info) {
  std::string out = fmt::format("{} version: {}", info.App.Name, info.App.Version.empty() ? "unknown" : info.App.Version);
  if (!info.App.Commit.empty()) out += fmt::format(" ({}{})", info.App.Commit, info.App.Modified ? "+" : "");
  if (info.Built) out += " built: " + FormatTime(*info.Built);
  return out;
}

// w is the longest name's length; the extra column holds the colon, so padding falls after it.
// With w = 10, "SDL2:" is filled to 11 characters.
std::string row(size_t w, const Module& m) {
  std::string out = fmt::format("  {:<{}} ", m.Name + ":", w + 1);
  out += m.Local ? "(workspace)" : (m.Version.empty() ? "unknown" : m.Version);
  if (!m.Commit.empty()) out += fmt::format(" ({}{})", m.Commit, m.Modified ? "+" : "");
  if (m.Time) out += " " + FormatTime(*m.Time);
  return out;
}

std::string Verbose(const Info& info) {
  size_t w = info.App.Name.size();
  // The application's name counts towards the width too, so both sections line up.
  for (const auto& d : info.Deps) w = std::max(w, d.Name.size());
  std::string out = "Application:\n" + row(w, info.App);
  if (info.Built) out += ", built " + FormatTime(*info.Built);
  out += "\n";
  if (!info.Deps.empty()) {
    out += "Dependencies:\n";
    for (const auto& d : info.Deps) out += row(w, d) + "\n";
  }
  return out;
}

// From takes these same values as arguments, so it can be run on made-up records.
Info Read(std::string_view name, std::string_view version) {
  return From(settings::Recorded(), name, version, settings::kBuildTime, settings::kStamp);
}

}  // namespace buildinfo
