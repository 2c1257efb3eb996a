// vtreplay: feeds files of recorded host output to the VT engine and prints
// the final screen, one line per row with trailing blanks trimmed; with
// --scrollback the scrollback lines come first. A test tool of the project:
// the differential tests and benchmarks compare its output with other
// terminals'. With --emulation NAME the bytes go through that emulation of
// the registry instead (vtreplay_emulation.cpp); --engine, the default,
// keeps the engine alone.
//
//   vtreplay [--cols N] [--rows N] [--scrollback] [--engine | --emulation NAME] FILE...
//   ("-" reads standard input)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/text.hpp"
#include "pkg/vt/engine.hpp"
#include "tools/replayfeed.hpp"

namespace {

struct Options {
  int cols = 80;
  int rows = 24;
  bool scrollback = false;
  std::string emulation;  // empty: the engine alone
  std::vector<std::string> files;
};

void Usage() {
  std::fputs("usage: vtreplay [--cols N] [--rows N] [--scrollback] [--engine | --emulation NAME] FILE...\n", stderr);
}

std::optional<int> Number(std::string_view s, int lo, int hi) {
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

std::optional<Options> Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
      if (a.starts_with(std::string(name) + "=")) return a.substr(name.size() + 1);
      if (a == name && i + 1 < argc) return std::string_view(argv[++i]);
      return std::nullopt;
    };
    if (a == "--scrollback") {
      o.scrollback = true;
    } else if (a == "--engine") {
      o.emulation.clear();
    } else if (a.starts_with("--emulation")) {
      auto v = value("--emulation");
      if (!v) return std::nullopt;
      o.emulation = std::string(*v);
    } else if (a.starts_with("--cols")) {
      auto v = value("--cols");
      auto n = v ? Number(*v, 1, vt::kMaxColumns) : std::nullopt;
      if (!n) return std::nullopt;
      o.cols = *n;
    } else if (a.starts_with("--rows")) {
      auto v = value("--rows");
      auto n = v ? Number(*v, 1, vt::kMaxRows) : std::nullopt;
      if (!n) return std::nullopt;
      o.rows = *n;
    } else if (a.starts_with("--") && a != "--") {
      return std::nullopt;
    } else {
      o.files.emplace_back(a);
    }
  }
  if (o.files.empty()) return std::nullopt;
  return o;
}

// Feeds one file in chunks of 4096 bytes, as a session does.
bool Feed(vt::Engine& e, const std::string& path) {
  return vtreplay::FeedFile(path, [&](std::span<const std::uint8_t> p) { e.Write(p); });
}

}  // namespace

int ReplayEmulation(const std::string& name, int cols, int rows, bool scrollback,
                    const std::vector<std::string>& files);

int main(int argc, char** argv) {
  auto opts = Parse(argc, argv);
  if (!opts) {
    Usage();
    return 2;
  }
  if (!opts->emulation.empty())
    return ReplayEmulation(opts->emulation, opts->cols, opts->rows, opts->scrollback, opts->files);
  vt::Engine e(opts->cols, opts->rows);
  // Nobody answers the host here: replies are dropped instead of waiting.
  e.Close();
  for (const auto& f : opts->files)
    if (!Feed(e, f)) return 1;

  std::string out;
  if (opts->scrollback) {
    for (std::size_t i = 0; i < e.ScrollbackLen(); ++i) {
      std::string line;
      for (int x = 0; x < e.ScrollbackWidth(i); ++x) {
        auto c = e.ScrollbackCell(x, i);
        if (c->width == 0) continue;
        line += c->text.empty() ? " " : c->text;
      }
      out += base::TrimRight(line, " ");
      out += '\n';
    }
  }
  for (int y = 0; y < e.Rows(); ++y) {
    std::string line;
    for (int x = 0; x < e.Cols(); ++x) {
      auto c = e.GetCell(x, y);
      if (c->width == 0) continue;
      line += c->text.empty() ? " " : c->text;
    }
    out += base::TrimRight(line, " ");
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
