// A flood of host output shown by the view in a real window, whose frames
// are paced and whose rows are replayed from the last frame where they did
// not change: nothing the host sent is lost or reordered. For every kind of
// stream the benchmarks pour (mixed moves and colours, a dense alternate
// screen, a scrolling log, scrolling UTF-8 with wide characters) and for
// the test's own seeded stream, the text the last frame drew equals
// vtreplay's screen of the same bytes, and a stream that ends with a
// visible marker shows it without any further event.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <fmt/format.h>

#include "pkg/base/testsupport/command.hpp"
#include "pkg/ui/terminalview/testsupport/fakes.hpp"
#include "pkg/ui/terminalview/testsupport/guiwindow.hpp"
#include "pkg/ui/terminalview/testsupport/ptysession.hpp"

namespace terminalview {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr std::string_view kMarker = "FLOOD-END-MARKER";

// Seeded host output for a grid of cols x rows: cursor moves, colours,
// short words and line ends (scrolling), about size bytes, then the marker
// at the top left.
std::string floodOf(int cols, int rows, size_t size) {
  std::mt19937 rnd(39);
  auto pick = [&](int n) { return int(rnd() % uint32_t(n)); };
  std::string out;
  while (out.size() < size) {
    int k = pick(100);
    if (k < 18) {
      out += fmt::format("\x1b[{};{}H", 1 + pick(rows), 1 + pick(cols));
    } else if (k < 30) {
      out += fmt::format("\x1b[{}m", 30 + pick(8));
    } else if (k < 36) {
      out += fmt::format("\x1b[48;5;{}m", pick(256));
    } else if (k < 38) {
      out += "\x1b[0m";
    } else if (k < 42) {
      out += "\r\n";
    } else {
      int n = 2 + pick(8);
      for (int i = 0; i < n; i++) out += char('a' + pick(26));
      out += ' ';
    }
  }
  out += fmt::format("\x1b[0m\x1b[1;1H{}", kMarker);
  return out;
}

// The text that a frame drew into the grid, one string per row with
// trailing blanks trimmed, as vtreplay prints a screen. A run of printable
// ASCII takes a column per byte; any other text is one cell's. The cells
// right of wide characters (width 0 in snap) are left out, as vtreplay
// leaves them out.
std::vector<std::string> drawnText(const gfx::Ops& ops, const View& v, const terminal::ScreenSnapshot& snap, int cols,
                                   int rows) {
  std::vector<std::vector<std::string>> cells(size_t(rows), std::vector<std::string>(size_t(cols), " "));
  float left = float(v.Origin().X), top = float(v.TitleH() + v.Origin().Y);
  for (const gfx::Ops::Flat& f : ops.Flatten()) {
    auto* t = std::get_if<gfx::TextOp>(f.Op);
    if (!t) continue;
    float x = f.T.Sx * t->Origin.X + f.T.Tx, y = f.T.Sy * t->Origin.Y + f.T.Ty;
    int r = int(std::floor((y - top) / float(v.CellH())));
    int c = int(std::lround((x - left) / v.CellW()));
    if (r < 0 || r >= rows || c < 0 || c >= cols) continue;  // chrome, not the grid
    auto& row = cells[size_t(r)];
    const bool ascii = std::all_of(t->Text.begin(), t->Text.end(), [](char ch) { return ch >= 0x20 && ch <= 0x7E; });
    if (!ascii) {
      row[size_t(c)] = t->Text;
      continue;
    }
    for (size_t i = 0; i < t->Text.size() && c + int(i) < cols; i++) row[size_t(c) + i] = std::string(1, t->Text[i]);
  }
  std::vector<std::string> grid(static_cast<size_t>(rows));
  for (int r = 0; r < rows; r++) {
    for (int c = 0; c < cols; c++) {
      const bool behindWide = r < snap.Rows && c < snap.Cols && snap.At(c, r).Width == 0;
      if (!behindWide) grid[size_t(r)] += cells[size_t(r)][size_t(c)];
    }
    grid[size_t(r)].erase(grid[size_t(r)].find_last_not_of(' ') + 1);
  }
  return grid;
}

std::vector<std::string> linesOf(const std::string& s) {
  std::vector<std::string> out;
  size_t a = 0;
  while (a < s.size()) {
    size_t b = s.find('\n', a);
    if (b == std::string::npos) b = s.size();
    out.push_back(s.substr(a, b - a));
    a = b + 1;
  }
  return out;
}

// The stream of one kind for a grid of cols x rows, about size bytes, then
// the marker at the top left: the test's own seeded stream ("seeded"), or
// one of the benchmarks' streams made by bench/e2e_flood_stream.py.
std::optional<std::string> streamOf(const std::string& kind, int cols, int rows, const fs::path& dir) {
  if (kind == "seeded") return floodOf(cols, rows, 3'000'000);
#ifndef QD_FLOOD_SCRIPT
  return std::nullopt;
#else
  const fs::path out = dir / ("stream-" + kind);
  if (!qdtest::CommandOutput(
          fmt::format("python3 '{}' '{}' 2000000 39 {} {} {}", QD_FLOOD_SCRIPT, out.string(), kind, cols, rows)))
    return std::nullopt;
  std::ifstream in(out, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s + fmt::format("\x1b[0m\x1b[1;1H{}", kMarker);
#endif
}

class Flood : public GuiWindow, public ::testing::WithParamInterface<std::string> {
 protected:
  void TearDown() override {
    EndSession(term, view);
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
    GuiWindow::TearDown();
  }
  std::shared_ptr<terminal::Term> term;
  std::unique_ptr<View> view;
  fs::path dir;
};

TEST_P(Flood, LastFrameShowsWhatVtreplayShowsAndTheFinalMarker) {
#ifndef VTREPLAY_PATH
  GTEST_SKIP() << "vtreplay is not built";
#else
  dir = fs::temp_directory_path() / fmt::format("qd-flood-{}", ::getpid());
  fs::create_directories(dir);
  fs::path stream = dir / "flood.bin", go = dir / "go";
  // The shell waits until the test has written the stream for the grid the
  // view chose, then pours it out and stays (no end-of-session redraw).
  term = StartShell(fmt::format("while [ ! -e '{}' ]; do sleep 0.05; done; cat '{}'; exec sleep 600", go.string(),
                                stream.string()),
                    [inv = win->Invalidator()] { inv->Invalidate(); });
  ASSERT_TRUE(term);
  view = View::New(term, "flood");
  UseWindowRenderer(*view);

  int frames = 0, cols = 0, rows = 0;
  std::vector<std::string> drawn;
  bool marker = false, made = true;
  run([&](gfx::Context ctx) {
    view->Layout(Th(), ctx);
    if (++frames == 3) {
      // The grid the window gives is settled: the stream is made for it.
      std::tie(cols, rows) = term->Size();
      auto bytes = streamOf(GetParam(), cols, rows, dir);
      made = bytes.has_value();
      if (!made) return false;
      std::ofstream(stream, std::ios::binary) << *bytes;
      std::ofstream(go) << "go";
    }
    if (frames <= 3) {
      ctx.Invalidate();
      return true;
    }
    drawn = drawnText(*ctx.Ops, *view, term->Snapshot(0), cols, rows);
    marker = !drawn.empty() && drawn[0].starts_with(kMarker);
    return !marker;
  });
  ASSERT_TRUE(made) << "the " << GetParam() << " stream could not be made (python3?)";
  ASSERT_TRUE(marker) << "the final marker never showed; row 0: " << (drawn.empty() ? "" : drawn[0]);

  auto want =
      qdtest::CommandOutput(fmt::format("'{}' --cols {} --rows {} '{}'", VTREPLAY_PATH, cols, rows, stream.string()));
  ASSERT_TRUE(want) << "vtreplay failed";
  std::vector<std::string> lines = linesOf(*want);
  lines.resize(size_t(rows));
  for (int r = 0; r < rows; r++) EXPECT_EQ(drawn[size_t(r)], lines[size_t(r)]) << "row " << r;
#endif
}

INSTANTIATE_TEST_SUITE_P(Streams, Flood, ::testing::Values("seeded", "mixed", "dense", "log", "utf8"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace terminalview
