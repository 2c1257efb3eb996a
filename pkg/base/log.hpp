// Structured text logging to standard error.
//
// Each record is one line of key=value pairs:
//   time=2026-12-16T09:05:00.123Z level=INFO msg="window loop failed" err="boom"
// Values are quoted when they are empty or hold spaces, '=', '"' or control
// characters. Records below the program-wide level are dropped. Safe to call
// from any thread; lines are never interleaved.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "pkg/base/error.hpp"

namespace base::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug" -> Debug; "warn"/"warning" -> Warn; "error" -> Error; anything
// else (also "" and "info") -> Info. Case-insensitive.
Level ParseLevel(std::string_view text);
std::string_view LevelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

struct Attr {
  std::string key;
  std::string value;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const base::Error& e) : key(std::move(k)), value(e ? e.Text() : "<nil>") {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <class N>
    requires(std::is_arithmetic_v<N> && !std::is_same_v<N, bool>)
  Attr(std::string k, N v) : key(std::move(k)), value(fmt::to_string(v)) {}
};

void SetLevel(Level l);
Level GetLevel();
bool Enabled(Level l);

// Replaces where lines go (standard error by default); for tests. The sink
// receives whole lines, each ending in '\n'. An empty function restores stderr.
void SetSink(std::function<void(std::string_view)> sink);

// The text with what an address may carry as a secret taken out, so that no
// log line holds one: the password and the query of every scheme://
// address, and the values of key=value pairs whose key names a secret
// (token, password, key and the like). Every record's message and values
// pass through it.
std::string Redact(std::string_view s);

// Formats one record; `when` in UTC with milliseconds.
std::string FormatRecord(std::chrono::system_clock::time_point when, Level l, std::string_view msg,
                         std::initializer_list<Attr> attrs);

void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Debug, msg, attrs); }
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Info, msg, attrs); }
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Warn, msg, attrs); }
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Error, msg, attrs); }

// Writes any pending output (before the process leaves with _exit).
void Flush();

}  // namespace base::log
