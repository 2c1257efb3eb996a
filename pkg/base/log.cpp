#include "pkg/base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace base::log {

namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::mutex g_mu;  // guards g_sink and orders whole lines
std::function<void(std::string_view)> g_sink;

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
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

}  // namespace

Level ParseLevel(std::string_view text) {
  std::string t;
  for (char c : text) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (t == "debug") return Level::Debug;
  if (t == "warn" || t == "warning") return Level::Warn;
  if (t == "error") return Level::Error;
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
  gmtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  std::string out;
  out.reserve(64 + msg.size());
  out.append("time=").append(stamp).append(" level=").append(LevelName(l)).append(" msg=");
  AppendValue(out, msg);
  for (const Attr& a : attrs) {
    out.push_back(' ');
    out.append(a.key).push_back('=');
    AppendValue(out, a.value);
  }
  out.push_back('\n');
  return out;
}

void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(l)) return;
  std::string line = FormatRecord(std::chrono::system_clock::now(), l, msg, attrs);
  std::lock_guard lk(g_mu);
  if (g_sink) {
    g_sink(line);
    return;
  }
  // One write per line so that lines from several processes do not mix.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Flush() { std::fflush(stderr); }

}  // namespace base::log
