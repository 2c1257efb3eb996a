/*
 * Turns messages into single key=value lines and sends them to a sink, or to stderr when none is
 * set. Log drops records below the level, then FormatRecord redacts the message and the values and
 * quotes them where needed; only the output step holds g_mu. Redact scans left to right for
 * whichever comes first, "://" or "=", passing addresses to AppendAddress and checking keys with
 * SecretKey.
 */
#include "pkg/base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace base::log {

namespace {

// Atomic so that Enabled can turn a record away without taking g_mu.
std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::mutex g_mu;  // guards g_sink and orders whole lines
std::function<void(std::string_view)> g_sink;

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  // Unsigned, so bytes from 0x80 up, such as UTF-8 text, do not count as below the space.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view s) {
  if (!NeedsQuoting(s)) {
    out.append(s);
    return;
  }
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out.append(fmt::format("\\x{:02x}", c));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

bool AddressByte(unsigned char c) { return c > ' ' && c != '"' && c != '\'' && c != '<' && c != '>' && c != 0x7f; }

bool SchemeByte(unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }

// Keys whose values are secrets wherever they appear as key=value.
bool SecretKey(std::string_view k) {
  // Folded to lower case and compared whole: "Token" matches, "tokens" does not.
  std::string l;
  for (char c : k) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (std::string_view s : {"token", "access_token", "password", "passwd", "pass", "pwd", "secret", "apikey",
                             "api_key", "auth", "key", "sig", "signature"})
    if (l == s) return true;
  return false;
}

constexpr std::string_view kRedacted = "[redacted]";

// One address starting at the scheme: its password and query go.
void AppendAddress(std::string& out, std::string_view a) {
  size_t rest = a.find("://") + 3;
  size_t end = a.find_first_of("/?#", rest);
  std::string_view auth = a.substr(rest, end == std::string_view::npos ? std::string_view::npos : end - rest);
  out.append(a.substr(0, rest));
  // The last "@" ends the user part, so a password holding an "@" is hidden whole.
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view user = auth.substr(0, at);
    size_t colon = user.find(':');
    out.append(user.substr(0, colon));
    if (colon != std::string_view::npos) out.append(":").append(kRedacted);
    out.append(auth.substr(at));
  } else {
    out.append(auth);
  }
  if (end == std::string_view::npos) return;
  std::string_view tail = a.substr(end);
  size_t q = tail.find('?');
  out.append(tail.substr(0, q));
  // Everything after the "?" goes, a fragment included.
  if (q != std::string_view::npos) out.append("?").append(kRedacted);
}

}  // namespace

std::string Redact(std::string_view s) {
  // Both kinds of secret need one of these marks, so text without them is copied unchanged.
  if (s.find("://") == std::string_view::npos && s.find('=') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t sep = s.find("://", i);
    size_t eq = s.find('=', i);
    // When "://" is nearer, the address is taken whole, so a "=" in its query is not read as a key
    // of its own.
    if (sep != std::string_view::npos && (eq == std::string_view::npos || sep < eq)) {
      size_t start = sep;
      while (start > i && SchemeByte(static_cast<unsigned char>(s[start - 1]))) --start;
      size_t end = sep + 3;
      for (;;) {
        while (end < s.size() && AddressByte(static_cast<unsigned char>(s[end]))) ++end;
        // A long address shown broken into lines (a dialog's link) goes on
        // at a line break followed by a line without spaces.
        if (end + 1 >= s.size() || s[end] != '\n' || !AddressByte(static_cast<unsigned char>(s[end + 1]))) break;
        size_t next = end + 1;
        while (next < s.size() && AddressByte(static_cast<unsigned char>(s[next]))) ++next;
        if (next < s.size() && s[next] != '\n') break;
        end = next;
      }
      out.append(s.substr(i, start - i));
      if (start == sep) {
        out.append(s.substr(sep, end - sep));  // no scheme: not an address
      } else {
        AppendAddress(out, s.substr(start, end - start));
      }
      i = end;
      continue;
    }
    if (eq == std::string_view::npos) break;
    // The key is the run of letters, digits and "_" before the "=", so "my-token=x" is checked as
    // "token". The walk stops at i because the text before it is already copied.
    size_t k = eq;
    while (k > i && (std::isalnum(static_cast<unsigned char>(s[k - 1])) || s[k - 1] == '_')) --k;
    out.append(s.substr(i, eq + 1 - i));
    i = eq + 1;
    if (SecretKey(s.substr(k, eq - k))) {
      // Stops at "&" so the next pair is read on its own: "token=abc&x=1" becomes
      // "token=[redacted]&x=1".
      size_t end = i;
      while (end < s.size() && AddressByte(static_cast<unsigned char>(s[end])) && s[end] != '&') ++end;
      if (end > i) out.append(kRedacted);
      i = end;
    }
  }
  out.append(s.substr(i));
  return out;
}

Level ParseLevel(std::string_view text) {
  std::string t;
  for (char c : text) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (t == "debug") return Level::Debug;
  if (t == "warn" || t == "warning") return Level::Warn;
  if (t == "error") return Level::Error;
  // Unknown or empty text means Info, not an error.
  return Level::Info;
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void SetLevel(Level l) { g_level.store(static_cast<int>(l)); }
Level GetLevel() { return static_cast<Level>(g_level.load()); }
// Compares the numeric values, so Level must be declared in order of rising severity.
bool Enabled(Level l) { return static_cast<int>(l) >= g_level.load(); }

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(g_mu);
  g_sink = std::move(sink);
}

std::string FormatRecord(std::chrono::system_clock::time_point when, Level l, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(when);
  auto ms = duration_cast<milliseconds>(when - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  // UTC to match the "Z", and the reentrant form because Log calls this without the lock.
  gmtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  std::string out;
  out.reserve(64 + msg.size());
  out.append("time=").append(stamp).append(" level=").append(LevelName(l)).append(" msg=");
  // Redacted before quoting: escaping would turn a line break into "\n" and hide it from the
  // search for addresses that span lines.
  AppendValue(out, Redact(msg));
  for (const Attr& a : attrs) {
    out.push_back(' ');
    out.append(a.key).push_back('=');
    AppendValue(out, Redact(a.value));
  }
  out.push_back('\n');
  return out;
}

void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(l)) return;
  std::string line = FormatRecord(std::chrono::system_clock::now(), l, msg, attrs);
  std::lock_guard lk(g_mu);
  // The sink runs with g_mu held, so it must not call Log or SetSink, which would lock the same
  // mutex again.
  if (g_sink) {
    g_sink(line);
    return;
  }
  // One write per line so that lines from several processes do not mix.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // A failing write gives up on the rest of the line instead of retrying forever.
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Log writes past stdio, so this affects only text printed through the stderr stream.
void Flush() { std::fflush(stderr); }

}  // namespace base::log
