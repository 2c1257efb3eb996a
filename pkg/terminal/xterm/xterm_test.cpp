#include "pkg/terminal/xterm/xterm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/terminal/emuoptions.hpp"
#include "pkg/terminal/term.hpp"
#include "pkg/terminal/xterm/testsupport/randomstream.hpp"
#include "pkg/vt/testsupport/screen.hpp"

namespace terminal::xterm {
namespace {

using namespace std::chrono_literals;

// Drains the emulation's host-bound stream on a thread of its own, as the
// session's emulator reader does.
class HostReader {
 public:
  explicit HostReader(Emulator& e) : e_(e), t_([this] { run(); }) {}
  ~HostReader() {
    e_.Close();
    t_.join();
  }
  // Waits until the bytes read so far end with want (or 10 s pass), then
  // takes everything read.
  std::string waitFor(std::string_view want) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 10s, [&] { return got_.find(want) != std::string::npos; });
    return std::exchange(got_, {});
  }
  // Everything sent to the host before now (for "nothing is sent"): a
  // status report asked for now marks the end, as what the emulation sent
  // earlier reaches the host before its reply.
  std::string beforeFence() {
    const std::string_view dsr = "\x1b[5n", ok = "\x1b[0n";
    (void)e_.Write(std::span(reinterpret_cast<const uint8_t*>(dsr.data()), dsr.size()));
    std::string got = waitFor(ok);
    if (!got.ends_with(ok)) return got + " (no reply to the status report)";
    got.resize(got.size() - ok.size());
    return got;
  }

 private:
  void run() {
    uint8_t buf[4096];
    for (;;) {
      auto n = e_.Read(buf);
      if (!n) return;
      std::lock_guard l(mu_);
      got_.append(reinterpret_cast<char*>(buf), *n);
      cv_.notify_all();
    }
  }
  Emulator& e_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string got_;
  std::thread t_;
};

void write(Emulator& e, std::string_view s) {
  auto r = e.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, s.size());
}

std::string row(Emulator& e, int y) {
  std::string s;
  auto [cols, rows] = e.Size();
  for (int x = 0; x < cols; x++) {
    auto c = e.Cell(x, y);
    if (c.Width == 0) continue;
    s += c.Text;
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(Xterm, WriteAnswersFullLengthInChunks) {
  auto x = makeXterm(80, 24, false);
  std::string big(10000, 'x');
  write(*x, big);
  EXPECT_EQ(x->chunksFed(), 3u);  // 4096, 4096 and 1808
  EXPECT_EQ(x->largestChunk(), xtermChunk);
  EXPECT_EQ(row(*x, 0), std::string(80, 'x'));
  x->Close();
}

// A stream that touches every family of the filter and the engine.
std::string mixedStream() {
  std::string s;
  s += "\x1b]2;title\x07\x1b[1;31mred\x1b[m \x1b(Kgerman [\\]\x1b(B\r\n";
  s += "\x1b)0\x0elqk\x0f \x1b#8\x1b[H\x1b[2J\x1b[3;10r\x1b[5;1Hin region\x1b[2L\x1b[6n";
  s += "\x1b[4hins\x1b[4l\x1b[20h\n\x1b[20l\x1b[5n\x1b[c\x1b[18t\x1b[?1;1S";
  s += "中文 e\xcc\x81 \xf0\x9f\x98\x80\x1b[?2l\x1bY%*vt52\x1bZ\x1b<\x1b[>1u\x1b[?u";
  s += "\x1b]22;?__current__\x1b\\\x1b" "7\x1b(0q\x1b" "8q\x1b[!p\x1b[?1049hon alt\x1b[?1049l";
  for (int i = 0; i < 40; i++) s += "line " + std::to_string(i) + "\r\n";
  return s;
}

TEST(Xterm, ByteByByteGivesTheSameScreenAndReplies) {
  const std::string s = mixedStream();
  auto whole = makeXterm(30, 12, false);
  auto bytes = makeXterm(30, 12, false);
  HostReader rw(*whole), rb(*bytes);
  write(*whole, s);
  for (char c : s) write(*bytes, std::string_view(&c, 1));
  const std::string last = "\x1b]22;default\x1b\\";
  EXPECT_EQ(rw.waitFor(last), rb.waitFor(last));
  for (int y = 0; y < 12; y++) {
    for (int c = 0; c < 30; c++) EXPECT_EQ(whole->Cell(c, y), bytes->Cell(c, y)) << c << "," << y;
  }
  EXPECT_EQ(whole->Cursor(), bytes->Cursor());
  ASSERT_EQ(whole->ScrollbackLen(), bytes->ScrollbackLen());
  for (int i = 0; i < whole->ScrollbackLen(); i++) {
    for (int c = 0; c < 30; c++) EXPECT_EQ(whole->ScrollbackCell(c, i), bytes->ScrollbackCell(c, i));
  }
}

// Host output with every kind of place a read may end: inside UTF-8
// characters (a mark after its base among them), control sequences passed on
// and acted on, OSC and DCS strings; text runs long enough to reach the
// engine as spans of their own (two of them around a sequence the filter
// consumes, between a base and its mark); malformed UTF-8 before a control
// and ESC.
std::string cutStream() {
  std::string s;
  const std::string longRun(90, 'r');
  s += longRun + "e\xcc\x81 \xe4\xb8\xad\xf0\x9f\x98\x80\x1b[1;38;5;200mcol\x1b[m\r\n";
  s += longRun + "a\x1b[?80l\xcc\x88\x1b[5n" + longRun.substr(0, 20) + "\xe2\x80\x8d\r\n";
  s += "\x1b]2;a title \xe6\x96\x87\x07\x1b]0;st\x1b\\\x1bP$qm\x1b\\\x1b[6n\x1b[2K";
  s += "bad \xc3\n\xe4\xb8\x1b[4mu\x1b[m \x80x \xf0\x9f\r\n";
  s += "\x1b[8;5H\x1b[?25l\x1b[2 q\x1b[?25h" + longRun + "\xcc\x81\r\n";
  for (int i = 0; i < 3; i++) s += "line " + std::to_string(i) + " \xc3\xa9t\xc3\xa9\r\n";
  return s;
}

struct ScreenState {
  std::vector<terminal::Cell> cells;
  std::pair<int, int> cursor;
  int scrollback = 0;
  bool operator==(const ScreenState&) const = default;
};

ScreenState stateOf(Emulator& e) {
  ScreenState st;
  auto [cols, rows] = e.Size();
  for (int y = 0; y < rows; y++)
    for (int x = 0; x < cols; x++) st.cells.push_back(e.Cell(x, y));
  st.scrollback = e.ScrollbackLen();
  for (int i = 0; i < st.scrollback; i++)
    for (int x = 0; x < cols; x++) st.cells.push_back(e.ScrollbackCell(x, i));
  st.cursor = e.Cursor();
  return st;
}

// The filter hands the engine spans of the input and holds back only a
// character cut by the end of a read: wherever the stream is cut in two, and
// byte by byte, the screen and the replies are those of one write.
TEST(Xterm, EveryCutGivesTheSameScreenAndReplies) {
  const std::string s = cutStream();
  // The window size report, which the stream never asks for, comes last.
  const std::string fence = "\x1b[18t", last = "\x1b[8;8;40t";
  auto run = [&](const std::vector<std::string_view>& parts) {
    auto x = makeXterm(40, 8, false);
    HostReader r(*x);
    for (auto p : parts) write(*x, p);
    write(*x, fence);
    std::string replies = r.waitFor(last);
    return std::pair{stateOf(*x), replies};
  };
  const auto whole = run({s});
  EXPECT_EQ(whole.second, "\x1b[0n\x1bP1$r0m\x1b\\\x1b[7;1R\x1b[8;8;40t");
  for (size_t k = 1; k < s.size(); k++) {
    SCOPED_TRACE(k);
    const auto cut = run({std::string_view(s).substr(0, k), std::string_view(s).substr(k)});
    EXPECT_EQ(cut.second, whole.second);
    EXPECT_TRUE(cut.first == whole.first);
  }
  std::vector<std::string_view> bytes;
  for (size_t k = 0; k < s.size(); k++) bytes.push_back(std::string_view(s).substr(k, 1));
  const auto byByte = run(bytes);
  EXPECT_EQ(byByte.second, whole.second);
  EXPECT_TRUE(byByte.first == whole.first);
  // The marks joined their bases, the one after a consumed sequence too.
  auto has = [&](std::string_view text) {
    return std::any_of(whole.first.cells.begin(), whole.first.cells.end(),
                       [&](const terminal::Cell& c) { return c.Text == text; });
  };
  EXPECT_TRUE(has("e\xcc\x81"));
  EXPECT_TRUE(has("a\xcc\x88"));
}

// In ground the engine reads the escapes itself and stops at the first one
// the filter must see (a final the filter acts on, any other escape, a
// string, a sequence the engine does not read whole); fed whole, the
// engine's path takes most sequences, fed byte by byte every ESC reaches the
// filter. Random text and sequences (finals the filter answers, rewrites or
// passes, markers, intermediates, long bodies, controls inside, strings,
// UTF-8 and marks after their bases) give the same screen, scrollback,
// cursor and replies fed whole, cut at random and byte by byte. (A mark
// right after a sequence is another matter: at the start of a write it is
// offered to the cell before; so the marks' bases here are not ASCII, which
// an unfinished sequence could take for its final.)
TEST(Xterm, RandomSequencesAsByteByByte) {
  const xtermtest::StreamWords words{
      .body = {"0", "1", "3", "6", "12", "14", "18", "65535", ";", ";", ":", "?", ">", " ", "$", "!", "\r", "\x7f"},
      .commonBody = 9,
      .finals = "mHABCDhlnJKLMr@cStxXPpqsuT",
      .text = {"a", "text ", "\xc3\xa9", "\xe4\xb8\xad", "\xc3\xa9\xcc\x81", "\r\n", "\x1b" "7", "\x1b(0q\x1b(B",
               std::string(40, 'x'), "\x1b]2;t\x07", "\x1b", "\x1b\x1b[m", "\x1bP$qm\x1b\\", "\xe4\xb8", "\x1b" "c"},
      .maxSequences = 12,
      .maxShortBody = 8,
      .maxLongExtra = 50};
  std::mt19937 rng(6566);
  for (int round = 0; round < 300; ++round) {
    const std::string s = xtermtest::RandomStream(rng, words);
    SCOPED_TRACE(::testing::PrintToString(s));
    auto run = [&](auto&& feed) {
      auto x = makeXterm(20, 6, false);
      HostReader r(*x);
      feed(*x);
      std::string replies = r.beforeFence();
      return std::pair{stateOf(*x), replies};
    };
    const auto whole = run([&](Emulator& x) { write(x, s); });
    const auto cut = run([&](Emulator& x) {
      for (size_t i = 0; i < s.size();) {
        const size_t n = std::min(s.size() - i, 1 + size_t(rng() % 30));
        write(x, std::string_view(s).substr(i, n));
        i += n;
      }
    });
    const auto bytes = run([&](Emulator& x) {
      for (char c : s) write(x, std::string_view(&c, 1));
    });
    ASSERT_EQ(whole.second, bytes.second);
    ASSERT_TRUE(whole.first == bytes.first);
    ASSERT_EQ(cut.second, bytes.second);
    ASSERT_TRUE(cut.first == bytes.first);
  }
}

TEST(Xterm, NationalSetsAndDecGraphicsReachTheScreen) {
  auto x = makeXterm(20, 3, false);
  write(*x, "\x1b(K[\\]\x1b(B[\r\n\x1b(0lqk\x1b(Bq");
  EXPECT_EQ(row(*x, 0), "ÄÖÜ[");
  EXPECT_EQ(row(*x, 1), "┌─┐q");
}

TEST(Xterm, InsertModeShiftsTheLine) {
  auto x = makeXterm(20, 3, false);
  write(*x, "world\r\x1b[4hhello \x1b[4l");
  EXPECT_EQ(row(*x, 0), "hello world");
}

// A mark in a write of its own joins the character printed last, as it does
// written together with it: wide, waiting on a wrap in the last column, or
// at the right margin with autowrap off; a last column filled earlier is no
// base when the cursor stands before it. So do the other parts of a cluster
// cut from it: a presentation selector that widens, a joined emoji, the
// second half of a flag.
TEST(Xterm, CombiningMarkInALaterWriteJoinsItsBase) {
  const std::string line(20, '.');
  const std::string mark = "\xcc\x81";
  struct Case {
    std::string before, after;
    int col;
    std::string text;
    std::pair<int, int> cursor;
  } cases[] = {
      {"e", mark, 0, "e" + mark, {1, 0}},
      {std::string(19, '.') + "a", mark, 19, "a" + mark, {19, 0}},
      {"\xe4\xb8\xad", mark, 0, "\xe4\xb8\xad" + mark, {2, 0}},
      {std::string(18, '.') + "\xe4\xb8\xad", mark, 18, "\xe4\xb8\xad" + mark, {19, 0}},
      {line + "\r" + std::string(18, '.') + "\xc3\xa9", mark, 18, "\xc3\xa9" + mark, {19, 0}},
      {"\x1b[?7l" + line + "\r" + std::string(18, '.') + "\xc3\xa9", mark, 18, "\xc3\xa9" + mark, {19, 0}},
      {"\x1b[?7l" + line + "\xc3\xa9", mark, 19, "\xc3\xa9" + mark, {19, 0}},
      {"\x1b[?7l\x1b[?69h\x1b[1;12s" + line + "\xc3\xa9", mark, 11, "\xc3\xa9" + mark, {11, 0}},
      {"ab\xe2\x9d\xa4", "\xef\xb8\x8f", 2, "\xe2\x9d\xa4\xef\xb8\x8f", {4, 0}},
      {"ab\xf0\x9f\x91\xa9\xe2\x80\x8d", "\xf0\x9f\x92\xbb", 2, "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb", {4, 0}},
      {"ab\xf0\x9f\x91\xa9", "\xe2\x80\x8d\xf0\x9f\x92\xbb", 2, "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb", {4, 0}},
      {"a\xf0\x9f\x87\xa9", "\xf0\x9f\x87\xaa", 1, "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", {3, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.before + c.after));
    auto apart = makeXterm(20, 3, false);
    write(*apart, c.before);
    write(*apart, c.after);
    EXPECT_EQ(apart->Cell(c.col, 0).Text, c.text);
    EXPECT_EQ(apart->Cursor(), c.cursor);
    auto together = makeXterm(20, 3, false);
    write(*together, c.before + c.after);
    EXPECT_TRUE(stateOf(*apart) == stateOf(*together));
  }
  // A wide character with no room and no wrap is dropped, its mark with it.
  const std::string dropped = "\x1b[?7l" + std::string(18, '.') + "\xc3\xa9\n\xe4\xb8\xad";
  auto apart = makeXterm(20, 3, false);
  write(*apart, dropped);
  write(*apart, mark);
  auto together = makeXterm(20, 3, false);
  write(*together, dropped + mark);
  EXPECT_EQ(row(*together, 1), "");
  EXPECT_EQ(together->Cell(18, 0).Text, "\xc3\xa9");
  EXPECT_TRUE(stateOf(*apart) == stateOf(*together));
}

TEST(Xterm, CellConversionAndPalettes) {
  auto x = makeXterm(20, 3, false);
  write(*x, "\x1b[38;5;196;48;5;244mA\x1b[0;1;3;5;7;8;9;4mB\x1b[38;2;1;2;3mC\x1b[m");
  auto a = x->Cell(0, 0);
  EXPECT_EQ(a.Fg, (NRGBA{0xFF, 0, 0, 0xFF}));
  EXPECT_EQ(a.Bg, (NRGBA{0x80, 0x80, 0x80, 0xFF}));
  EXPECT_FALSE(a.FgDefault);
  auto b = x->Cell(1, 0);
  EXPECT_TRUE(b.FgDefault && b.BgDefault);
  EXPECT_TRUE(b.Bold && b.Italic && b.Blink && b.Reverse && b.Conceal && b.Strike && b.Underline);
  EXPECT_FALSE(b.Faint);
  EXPECT_EQ(x->Cell(2, 0).Fg, (NRGBA{1, 2, 3, 0xFF}));
  auto out = x->Cell(500, 500);
  EXPECT_EQ(out.Text, " ");
  EXPECT_EQ(out.Width, 1);
  EXPECT_TRUE(out.FgDefault && out.BgDefault);
  EXPECT_FALSE(x->DefaultColours().has_value());

  Options o;
  o.Palette = "vga";
  EXPECT_TRUE(SetOptions(o).empty());
  auto v = makeXterm(20, 3, false);
  write(*v, "\x1b[31mA\x1b[38;5;196mB");
  EXPECT_EQ(v->Cell(0, 0).Fg, (NRGBA{0xAA, 0, 0, 0xFF}));
  EXPECT_EQ(v->Cell(1, 0).Fg, (NRGBA{0xFF, 0, 0, 0xFF}));
  ASSERT_TRUE(v->DefaultColours().has_value());
  EXPECT_EQ(v->DefaultColours()->Bg, (NRGBA{0, 0, 0, 0xFF}));
  // The older emulation keeps the palette it was built with.
  write(*x, "\r\x1b[31mA");
  EXPECT_EQ(x->Cell(0, 0).Fg, (NRGBA{0xCD, 0, 0, 0xFF}));
  SetOptions(Options{});
}

TEST(Xterm, KittyPlaceholderShowsBlank) {
  auto x = makeXterm(20, 3, false);
  write(*x, "\xf4\x8e\xbb\xae\xcc\x85\xcc\x85x");
  EXPECT_EQ(x->Cell(0, 0).Text, " ");
  EXPECT_EQ(x->Cell(0, 0).Width, 1);
  EXPECT_EQ(x->Cell(1, 0).Text, "x");
}

TEST(Xterm, RepliesGoThroughThePumpInOrder) {
  auto x = makeXterm(80, 24, false);
  HostReader r(*x);
  write(*x, "\x1b[5n\x1b[c\x1b[18t\x1b]22;?__current__,pointer,bogus\x1b\\");
  EXPECT_EQ(r.waitFor("\x1b]22;default,1,0\x1b\\"),
            "\x1b[0n\x1b[?62;1;4;6;22c\x1b[8;24;80t\x1b]22;default,1,0\x1b\\");
}

TEST(Xterm, ReplyQueueBoundedWhileNobodyReads) {
  auto x = makeXterm(80, 24, false);
  std::string many;
  for (int i = 0; i < 400; i++) many += "\x1b[5n";
  write(*x, many);
  // The pump holds one reply while it waits for a reader; 256 wait behind it.
  EXPECT_LE(x->pendingReplies(), xtermMaxReplies);
  EXPECT_GE(x->pendingReplies(), xtermMaxReplies - 1);
  HostReader r(*x);
  // Once the queue has drained, a cursor report marks the end of what was
  // kept (replies reach the host in order).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (x->pendingReplies() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  write(*x, "\x1b[6n");
  std::string got = r.waitFor("\x1b[1;1R");
  ASSERT_TRUE(got.ends_with("\x1b[1;1R"));
  got.resize(got.size() - 6);
  EXPECT_LE(got.size(), 4 * (xtermMaxReplies + 1));
  EXPECT_GE(got.size(), 4 * xtermMaxReplies);
}

TEST(Xterm, EngineRepliesNeverBlockWrite) {
  auto x = makeXterm(80, 24, false);
  // Nothing reads the host-bound stream: the engine's own replies (DA2,
  // DECRQM, OSC 10-12 queries) must queue like the filter's, not wait.
  std::string many;
  for (int i = 0; i < 300; i++) many += "\x1b[>c\x1b[?1$p\x1b]10;?\x07";
  auto done = std::async(std::launch::async, [&] { write(*x, many); });
  const auto st = done.wait_for(30s);
  EXPECT_LE(x->pendingReplies(), xtermMaxReplies);
  x->Close();  // wakes a Write that waits for a reader
  ASSERT_EQ(st, std::future_status::ready) << "Write waited for a reader";
}

TEST(Xterm, EngineAndFilterRepliesKeepTheirOrder) {
  auto x = makeXterm(80, 24, false);
  HostReader r(*x);
  write(*x, "\x1b[>c\x1b[5n\x1b[?1$p\x1b[6n");
  EXPECT_EQ(r.waitFor("R"), "\x1b[>1;10;0c\x1b[0n\x1b[?1;2$y\x1b[1;1R");
}

TEST(Xterm, FullResetEndsMouseTrackingAndFocusReports) {
  auto x = makeXterm(80, 24, false);
  HostReader r(*x);
  write(*x, "\x1b[?1000;1006;1004h");
  ASSERT_TRUE(x->MouseTracking());
  // Leaving the alternate screen keeps them.
  write(*x, "\x1b[?1049h\x1b[?1049l");
  EXPECT_TRUE(x->MouseTracking());
  // The window's Reset command sends these bytes.
  write(*x, "\x1b" "c\x1b[H\x1b[2J\x1b[3J");
  EXPECT_FALSE(x->MouseTracking());
  MouseEvent ev;
  x->Mouse(ev);
  x->Focus(true);
  x->Text("z");
  EXPECT_EQ(r.waitFor("z"), "z");
}

TEST(Xterm, CursorReportsFollowTheEnginesOriginModeAndRegion) {
  auto x = makeXterm(80, 24, false);
  HostReader r(*x);
  struct Step {
    const char* host;
    const char* report;
  };
  const Step steps[] = {
      {"\x1b[5;20r\x1b[?6h\x1b[2;1H", "\x1b[2;1R"},  // row index 5, region from index 4
      {"\x1b[!p", "\x1b[6;1R"},                       // DECSTR: origin mode off, region gone
      {"\x1b[5;20r\x1b[?6h\x1b[?6l\x1b[6;1H", "\x1b[6;1R"},  // DECOM off homes; then absolute
      {"\x1b[?6h\x1b[3;1H\x1b[2;3r", "\x1b[1;1R"},     // a new region homes the cursor into it
      {"\x1b" "c\x1b[4;1H", "\x1b[4;1R"},                // RIS
  };
  for (const auto& s : steps) {
    write(*x, s.host);
    write(*x, "\x1b[6n");
    EXPECT_EQ(r.waitFor("R"), s.report) << s.host + 1;
  }
  // After a resize the engine's region is the whole screen again.
  write(*x, "\x1b[5;20r\x1b[?6h");
  x->Resize(100, 30);
  write(*x, "\x1b[7;1H\x1b[6n");
  EXPECT_EQ(r.waitFor("R"), "\x1b[7;1R");
}

TEST(Xterm, HostColoursAreDrawn) {
  auto x = makeXterm(80, 24, false);
  EXPECT_FALSE(x->DefaultColours()) << "the xterm scheme leaves the theme's colours";
  EXPECT_FALSE(x->CursorColour());
  write(*x, "\x1b]11;#102030\x07");
  auto c = x->DefaultColours();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Bg, (NRGBA{0x10, 0x20, 0x30, 0xFF}));
  EXPECT_EQ(c->Fg, (NRGBA{0xFF, 0xFF, 0xFF, 0xFF})) << "what the engine reports for an unset foreground";
  write(*x, "\x1b]10;rgb:ff/80/00\x07\x1b]12;#00ff00\x07");
  c = x->DefaultColours();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Fg, (NRGBA{0xFF, 0x80, 0x00, 0xFF}));
  EXPECT_EQ(x->CursorColour(), (NRGBA{0, 0xFF, 0, 0xFF}));
  // The view draws the cursor in the colour its snapshot carries.
  ScreenSnapshot snap;
  x->FillSnapshot(snap, 0);
  EXPECT_TRUE(snap.HasCursorColour);
  EXPECT_EQ(snap.CursorColour, (NRGBA{0, 0xFF, 0, 0xFF}));
  write(*x, "\x1b]110\x07\x1b]111\x07\x1b]112\x07");
  EXPECT_FALSE(x->DefaultColours());
  EXPECT_FALSE(x->CursorColour());
  write(*x, "\x1b]11;#000080\x07\x1b" "c");
  EXPECT_FALSE(x->DefaultColours()) << "a full reset forgets them";
}

TEST(Xterm, CloseWakesReadAndActsOnce) {
  auto x = makeXterm(80, 24, false);
  std::thread t([&] {
    uint8_t b[16];
    auto n = x->Read(b);
    EXPECT_FALSE(n.has_value());
  });
  // Close only once the read waits, so that it is the close that wakes it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (x->waitingReaders() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(x->waitingReaders(), 1u);
  EXPECT_FALSE(x->Close());
  EXPECT_FALSE(x->Close());
  t.join();
}

struct KeyCase {
  const char* setup;
  Key k;
  Mod m;
  std::string want;
};

TEST(Xterm, KeyEncodings) {
  const std::vector<KeyCase> cases = {
      {"", KeyUp, ModShift, "\x1b[1;2A"},
      {"", KeyDelete, ModCtrl, "\x1b[3;5~"},
      {"", KeyF3, ModShift, "\x1b[13;2~"},
      {"", KeyBackspace, ModCtrl, "\x08"},
      {"", KeyBackspace, ModAlt, "\x1b\x7f"},
      {"", 'a', ModShift, "a"},
      {"", 'c', ModCtrl, "\x03"},
      {"", KeyTab, ModShift, "\x1b[Z"},
      {"", KeyEnter, ModShift, ""},
      {"", KeyEnter, 0, "\r"},
      {"\x1b[20h", KeyEnter, 0, "\r\n"},
      {"\x1b[20h", KeyEnter, ModCtrl, ""},
      {"", KeyUp, 0, "\x1b[A"},
      {"\x1b[?1h", KeyUp, 0, "\x1bOA"},
      {"", KeyF1, 0, "\x1bOP"},
      {"", KeyF12, 0, "\x1b[24~"},
      {"", KeySpace, ModCtrl, std::string(1, '\0')},
      {"", 0x110FFF, 0, ""},
      {"\x1b[?2l", KeyUp, 0, "\x1b" "A"},
      {"\x1b[?2l", KeyF1, 0, "\x1bP"},
      {"\x1b[?2l", KeyUp, ModShift, ""},
      {"\x1b[?2l", KeyF4, 0, "\x1bOS"},
      // The key encoding reads the engine's modes: a reset or leaving VT52
      // mode changes what the keys send.
      {"\x1b[20h\x1b" "c", KeyEnter, 0, "\r"},
      {"\x1b[?2l\x1b<", KeyUp, 0, "\x1b[A"},
      {"\x1b[>1u", KeyEscape, 0, "\x1b[27u"},
      {"\x1b[>1u", 'a', ModCtrl, "\x1b[97;5u"},
      {"\x1b[>1u", KeyEnter, 0, "\r"},
  };
  for (const auto& c : cases) {
    auto x = makeXterm(80, 24, false);
    HostReader r(*x);
    write(*x, c.setup);
    x->Key(c.k, c.m);
    x->Key('z', 0);  // a marker: everything before it belongs to the key
    std::string got = r.waitFor("z");
    EXPECT_EQ(got, c.want + "z") << "setup " << (c.setup[0] ? c.setup + 1 : "") << " key " << std::hex << c.k
                                 << " mods " << int(c.m);
  }
}

TEST(Xterm, KittyRepeatAndRelease) {
  auto x = makeXterm(80, 24, false);
  HostReader r(*x);
  write(*x, "\x1b[>3u");
  x->Key(KeyUp, 0);
  x->Key(KeyUp, 0);
  x->KeyRelease(KeyUp, 0);
  x->KeyRelease('a', 0);
  x->Key(KeyUp, 0);
  EXPECT_EQ(r.waitFor("\x1b[1;1:3A\x1b[A"), "\x1b[A\x1b[1;1:2A\x1b[1;1:3A\x1b[A");
  write(*x, "\x1b[<u\x1b[>1u");
  x->Key(KeyUp, 0);
  x->KeyRelease(KeyUp, 0);
  x->Key('z', 0);
  EXPECT_EQ(r.waitFor("z"), "\x1b[Az");
}

TEST(Xterm, TextPasteMouseFocus) {
  auto x = makeXterm(80, 24, false);
  HostReader r(*x);
  x->Text("héllo");
  EXPECT_EQ(r.waitFor("llo"), "héllo");
  write(*x, "\x1b[>8u");
  x->Text("A");
  EXPECT_EQ(r.waitFor("u"), "\x1b[97;2u");
  write(*x, "\x1b[<u\x1b[?2004h");
  x->Paste("p\x1b[201~q");
  EXPECT_EQ(r.waitFor("\x1b[201~"), "\x1b[200~pq\x1b[201~");
  MouseEvent ev;
  ev.X = 9;
  ev.Y = 4;
  x->Mouse(ev);
  x->Focus(true);
  EXPECT_EQ(r.beforeFence(), "");
  EXPECT_FALSE(x->MouseTracking());
  write(*x, "\x1b[?1002;1006;1004h");
  EXPECT_TRUE(x->MouseTracking());
  EXPECT_TRUE(x->MotionTracking());
  x->Mouse(ev);
  x->Focus(true);
  x->Focus(false);
  EXPECT_EQ(r.waitFor("\x1b[O"), "\x1b[<0;10;5M\x1b[I\x1b[O");
  x->SetCellPixels(10, 20);
  write(*x, "\x1b[?1016h\x1b[14t");
  EXPECT_EQ(r.waitFor("t"), "\x1b[4;480;800t");
  x->Mouse(ev);
  EXPECT_EQ(r.waitFor("M"), "\x1b[<0;91;81M");
}

TEST(Xterm, PointerShapes) {
  auto x = makeXterm(80, 24, false);
  std::vector<std::string> told;
  Callbacks cb;
  cb.PointerShape = [&](const std::string& s) { told.push_back(s); };
  x->SetCallbacks(cb);
  write(*x, "\x1b]22;=bogus,hand\x07");
  EXPECT_EQ(x->pointerShapeName(), "hand");
  write(*x, "\x1b]22;=bogus\x07");
  EXPECT_EQ(x->pointerShapeName(), "hand");
  write(*x, "\x1b]22;=\x07");
  EXPECT_EQ(x->pointerShapeName(), "");
  for (int i = 0; i < 17; i++) write(*x, "\x1b]22;>text\x07");
  EXPECT_EQ(x->shapeDepth(), xtermMaxShapeStack);
  write(*x, "\x1b]22;<\x07");
  EXPECT_EQ(x->pointerShapeName(), "text");
  auto x2 = makeXterm(80, 24, false);
  x2->SetCallbacks(cb);
  told.clear();
  write(*x2, "\x1b]22;<\x1b\\");
  EXPECT_EQ(told, std::vector<std::string>{""});
  // A reset leaves the shape.
  write(*x2, "\x1b]22;wait\x07\x1b" "c");
  EXPECT_EQ(x2->pointerShapeName(), "wait");
}

TEST(Xterm, TitleAndCursorCallbacks) {
  auto x = makeXterm(80, 24, false);
  std::string title;
  bool visible = true;
  Callbacks cb;
  cb.Title = [&](const std::string& t) { title = t; };
  cb.CursorVisible = [&](bool v) { visible = v; };
  x->SetCallbacks(cb);
  write(*x, "\x1b]2;hello\x07\x1b[?25l");
  EXPECT_EQ(title, "hello");
  EXPECT_FALSE(visible);
}

TEST(Xterm, TektronixModeGrid) {
  auto x = makeXterm(80, 24, false);
  HostReader r(*x);
  write(*x, "\x1b[?1000h\x1b[?38h");
  EXPECT_EQ(x->Size(), std::pair(tekCols, tekRows));
  EXPECT_EQ(x->Cursor(), std::pair(tekCols, tekRows));
  EXPECT_TRUE(x->AltScreen());
  auto g = x->FixedGrid();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Cols, 74);
  EXPECT_EQ(g->Rows, 35);
  EXPECT_FLOAT_EQ(g->Aspect, 0.62092865f);
  EXPECT_FALSE(g->Font);
  EXPECT_EQ(x->Cell(0, 0), BlankCell());
  EXPECT_FALSE(x->MouseTracking());
  EXPECT_FALSE(x->MotionTracking());
  // A vector and graphic input.
  write(*x, "\x1d \x60 \x40\x3f\x7f\x3f\x5f\x1f");
  EXPECT_TRUE(x->HasPlot());
  auto svg = x->PlotSVG();
  ASSERT_TRUE(svg.has_value());
  EXPECT_NE(svg->find("<svg"), std::string::npos);
  write(*x, "\x1b\x1a");
  EXPECT_TRUE(x->GIN());
  x->Pointer(0.5f, 0.5f, MousePress, 2);
  EXPECT_EQ(r.waitFor("\r"), "r0 ,&\r");
  EXPECT_FALSE(x->GIN());
}

TEST(Xterm, ScrollbackTrimmedToLimit) {
  Options o;
  o.Scrollback = 100;
  SetOptions(o);
  auto x = makeXterm(10, 5, false);
  SetOptions(Options{});
  std::string lines;
  for (int i = 0; i < 9000; i++) lines += std::to_string(i) + "\r\n";
  write(*x, lines);
  EXPECT_GE(x->ScrollbackLen(), 100);
  EXPECT_LE(x->ScrollbackLen(), 100 + gfxScrollbackSlack);
  // The newest line that left the screen is the last of the scrollback.
  const int n = x->ScrollbackLen();
  std::string last;
  for (int c = 0; c < 10; c++) last += x->ScrollbackCell(c, n - 1).Text;
  EXPECT_EQ(last.substr(0, 4), "8995");
}

TEST(Xterm, GraphicsStringsReachTheirHandlers) {
  auto x = makeXterm(80, 24, false);
  HostReader r(*x);
  // A 2 x 2 sixel image, placed at the cursor.
  write(*x, "\x1bPq#0;2;100;0;0#0~~\x1b\\");
  EXPECT_EQ(x->Graphics().size(), 1u);
  // An APC string that a handler takes never reaches the engine.
  std::vector<std::string> seen;
  x->setAPCHandler([&](std::string_view b) {
    seen.emplace_back(b);
    return b == "mine";
  });
  write(*x, "\x1b_mine\x1b\\");
  EXPECT_EQ(seen, std::vector<std::string>{"mine"});
#ifdef QD_XTERM_KITTY
  // A 1 x 1 RGBA kitty image, transmitted and shown, answered OK.
  write(*x, "\x1b_Ga=T,f=32,s=1,v=1,i=5;AAAA/w==\x1b\\");
  EXPECT_EQ(r.waitFor("\x1b\\"), "\x1b_Gi=5;OK\x1b\\");
  EXPECT_EQ(x->Graphics().size(), 2u);
#endif
}

TEST(Xterm, SoftResetEndsInsertModeAndLineDrawing) {
  // Insert mode and a line-drawing G0 set before DECSTR must not leak into
  // text after it.
  auto x = makeXterm(20, 3, false);
  write(*x, "abc\r\x1b[4h\x1b(0\x1b[!pq");
  EXPECT_EQ(row(*x, 0), "qbc");
}

TEST(Xterm, VT52ModeFromTheHost) {
  auto x = makeXterm(20, 5, false);
  write(*x, "\x1b[?2l\x1bY\"%x\x1b" "Fa\x1bG" + std::string(30, 'w'));
  EXPECT_EQ(x->Cell(5, 2).Text, "x");
  EXPECT_EQ(x->Cell(6, 2).Text, "▒");
  // No wrap in VT52 mode: the rest piles up in the last column.
  EXPECT_EQ(row(*x, 3), "");
  write(*x, "\x1b<\r\n" + std::string(25, 'y'));
  EXPECT_EQ(row(*x, 4), std::string(5, 'y'));
}

// The VT state has one home, the engine: the xterm shows what the engine
// alone makes of the same bytes (character sets, insert and new-line modes,
// saved cursors, the alternate screen, resets and VT52 mode), whole or cut
// at every byte.
TEST(Xterm, ScreenIsTheEnginesOwn) {
  const std::string s =
      "\x1b(K[\x1b)0\x0eq\x0f\x1b*A\x1bN#\r\n"
      "abc\r\x1b[4hX\x1b(0q\x1b(B\x1b[4l\r\n"
      "\x1b[20hlf\nnl\x1b[20l\r\n"
      "\x1b(0\x1b" "7\x1b(B\x1b[?47h\x1b(Kalt[\x1b[?47l\x1b" "8q\r\n"
      "\x1b[4h\x1b(K\x1b[!pab[\r\n"
      "\x1b[?2l\x1bY%\"vt\x1b" "Fa\x1b<\x1b[7;1Hback[";
  auto whole = makeXterm(20, 8, false);
  auto split = makeXterm(20, 8, false);
  vt::Engine e(20, 8);
  e.Close();
  write(*whole, s);
  for (char c : s) write(*split, std::string_view(&c, 1));
  e.Write(s);
  for (int y = 0; y < 8; y++) {
    EXPECT_EQ(row(*whole, y), vt::testing::RowText(e, y)) << "row " << y;
    EXPECT_EQ(row(*split, y), vt::testing::RowText(e, y)) << "row " << y;
  }
  EXPECT_EQ(row(*whole, 0), "Ä─£");
  EXPECT_EQ(row(*whole, 1), "X─abc");
  EXPECT_EQ(row(*whole, 2), "lf");
  EXPECT_EQ(row(*whole, 3), "nl");
  EXPECT_EQ(row(*whole, 4), "─");
  EXPECT_EQ(row(*whole, 5), "abvt▒");
  EXPECT_EQ(row(*whole, 6), "back[");
  EXPECT_EQ(whole->Cursor(), split->Cursor());
}

// The window's Reset (the session's reset bytes) clears the modes where
// they live, so the text, the keys and the mode reports after it agree.
TEST(Xterm, WindowResetClearsTheEnginesModes) {
  auto x = makeXterm(20, 4, false);
  HostReader r(*x);
  write(*x, "\x1b[4h\x1b[20h\x1b(0\x1b)K\x0e\x1b" "N");
  write(*x, terminal::Term::kResetBytes);
  write(*x, "xy\x1b[Hq[\n\x1b[4$p\x1b[20$p");
  EXPECT_EQ(row(*x, 0), "q[");
  EXPECT_EQ(x->Cursor(), std::pair(2, 1)) << "a line feed without a carriage return";
  EXPECT_EQ(r.waitFor("\x1b[20;2$y"), "\x1b[4;2$y\x1b[20;2$y");
  x->Key(KeyEnter, 0);
  x->Key('z', 0);
  EXPECT_EQ(r.waitFor("z"), "\rz");
}

// Insert mode makes room where the engine places a new cell, so the parts
// of a joined cluster (a ZWJ sequence) make room once.
TEST(Xterm, InsertModeMakesRoomOncePerCluster) {
  auto x = makeXterm(20, 3, false);
  write(*x, "xy\r\x1b[4h\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9!");
  EXPECT_EQ(row(*x, 0), "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9!xy");
}

// The reports that tell the host the screen's size in cells and pixels,
// and the alignment test that fills the screen, follow every resize and
// change of the cell size.
TEST(Xterm, SizeReportsFollowResizeAndCellSize) {
  auto x = makeXterm(80, 24, false);
  HostReader r(*x);
  struct SizeCase {
    int cols, rows, cellW, cellH;
  };
  const SizeCase cases[] = {{100, 30, 10, 20}, {40, 10, 7, 15}, {500, 60, 9, 18}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    x->Resize(c.cols, c.rows);
    x->SetCellPixels(c.cellW, c.cellH);
    ASSERT_EQ(x->Size(), std::pair(c.cols, c.rows));
    auto n = [](long v) { return std::to_string(v); };
    write(*x, "\x1b[18t");
    EXPECT_EQ(r.waitFor("t"), "\x1b[8;" + n(c.rows) + ";" + n(c.cols) + "t");
    write(*x, "\x1b[14t");
    EXPECT_EQ(r.waitFor("t"), "\x1b[4;" + n(c.rows * c.cellH) + ";" + n(c.cols * c.cellW) + "t");
    write(*x, "\x1b[16t");
    EXPECT_EQ(r.waitFor("t"), "\x1b[6;" + n(c.cellH) + ";" + n(c.cellW) + "t");
    write(*x, "\x1b[?2;1S");
    EXPECT_EQ(r.waitFor("S"), "\x1b[?2;0;" + n(std::min(c.cols * c.cellW, 4096)) + ";" +
                                  n(std::min(c.rows * c.cellH, 4096)) + "S");
    write(*x, "\x1b#8");
    EXPECT_EQ(row(*x, c.rows - 1), std::string(size_t(c.cols), 'E'));
  }
}

}  // namespace
}  // namespace terminal::xterm

#ifdef QD_XTERM_KITTY
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace terminal::xterm {
namespace {

// chafa's kitty output goes through the whole emulation (filter, APC
// collection, protocol): the image is placed and the cursor moves past it.
TEST(Xterm, ChafaKittyOutputPlacesAnImage) {
  std::string dir = ::testing::TempDir() + "/xterm_chafa_" + std::to_string(getpid());
  std::string png = dir + "/g.png";
  std::string cmd = "mkdir -p " + dir + " && timeout 30 convert -size 40x20 gradient:red-blue -depth 8 " + png +
                    " && timeout 30 chafa -f kitty -s 10x5 " + png;
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ASSERT_EQ(pclose(f), 0) << "convert and chafa are needed";
  ASSERT_NE(out.find("\x1b_G"), std::string::npos);

  auto x = makeXterm(80, 24, false);
  HostReader r(*x);
  write(*x, out);
  auto g = x->Graphics();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_GT(g[0].Cols, 0);
  EXPECT_GT(g[0].Rows, 0);
  EXPECT_NE(x->Cursor(), std::make_pair(0, 0));
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace terminal::xterm
#endif
