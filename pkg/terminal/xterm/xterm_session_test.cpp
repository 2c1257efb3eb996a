// The xterm emulation inside a real session (Term): image decoding outside
// the screen lock, snapshots taken on several threads at once, and a flood
// of text and graphics while others type, resize and draw (ThreadSanitizer
// checks it under `make test SANITIZE=thread`).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "pkg/terminal/graphics/testsupport/kittyrig.hpp"
#include "pkg/terminal/term.hpp"
#include "pkg/terminal/testsupport/fakes.hpp"
#include "pkg/terminal/xterm/xterm.hpp"

namespace terminal::xterm {
namespace {

using namespace terminal::testing;
using kittytest::b64;
using kittytest::rgbaOf;

// A solid 2 x 6 sixel image (one band) of colour register 1.
constexpr std::string_view kSixel = "\x1bPq#1;2;100;0;0#1~~\x1b\\";

// A kitty transmission of a solid w x h image with id, then a placement.
std::string kittyImage(uint32_t id, int w, int h) {
  const std::string data = b64(rgbaOf(w, h, [](int, int) { return NRGBA{0, 128, 255, 255}; }));
  return "\x1b_Ga=t,q=2,f=32,s=" + std::to_string(w) + ",v=" + std::to_string(h) + ",i=" + std::to_string(id) + ";" +
         data + "\x1b\\";
}

TEST(XtermSession, ImagesDecodeOutsideTheScreenLock) {
  struct ImageCase {
    const char* name;
    std::string image;
  };
  const ImageCase cases[] = {
      {"sixel", std::string(kSixel)},
      {"kitty", "\x1b_Ga=T,q=2,f=32,s=8,v=16,i=7;" + b64(rgbaOf(8, 16, [](int, int) { return NRGBA{9, 9, 9, 255}; })) +
                    "\x1b\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = makeXterm(80, 24, false);
    auto tr = std::make_shared<SockTransport>();
    auto t = Term::NewWith(x, tr, [] {});
    decodeWatch watch;
    watch.attach(*x, t);
    WritePeer(tr->Peer(), "before" + c.image + "after");
    ASSERT_TRUE(waitUntil([&] { return t->Snapshot(0).Graphics.size() == 1; })) << "the image was never placed";
    watch.join();
    EXPECT_EQ(watch.decodes.load(), 1);
    EXPECT_TRUE(watch.drawnDuringDecode) << "a frame waited for the decode";
    // The image lies where the cursor was after "before".
    auto snap = t->Snapshot(0);
    EXPECT_EQ(snap.Graphics[0].Col, 6);
    EXPECT_EQ(snap.Graphics[0].Line, 0);
    EXPECT_EQ(snap.CellAt(0, 0).Text, "b");
    t->Close();
    ASSERT_TRUE(t->Done().WaitFor(kWait));
  }
}

TEST(XtermSession, WriteWithoutASessionPlacesTheImageInOrder) {
  auto x = makeXterm(80, 24, false);
  std::string s = "ab" + std::string(kSixel) + "cd";
  ASSERT_EQ(*x->Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())), s.size());
  auto g = x->Graphics();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Col, 2);
  EXPECT_EQ(x->Cell(0, 0).Text, "a");
  x->Close();
}

// The one-pass snapshot gives what the per-cell queries give, for every
// kind of cell and window position.
TEST(XtermSession, SnapshotEqualsTheCellQueries) {
  auto x = makeXterm(30, 6, false);
  auto tr = std::make_shared<SockTransport>();
  auto t = Term::NewWith(x, tr, [] {});
  std::string host = "\x1b]2;the title\x07\x1b]22;pointer\x07";
  for (int i = 0; i < 12; i++) {
    host += "\x1b[1;3" + std::to_string(i % 8) + ";48;5;" + std::to_string(100 + i) + "mline " + std::to_string(i) +
            "\x1b[m \xe4\xb8\xad\xe6\x96\x87 e\xcc\x81 \x1b]8;;http://x/" + std::to_string(i) +
            "\x1b\\link\x1b]8;;\x1b\\ \xf4\x8e\xbb\xae\xcc\x85\r\n";
  }
  host += "\x1b[38;2;1;2;3;4;7;9mlast";
  (void)x->Write(std::span(reinterpret_cast<const uint8_t*>(host.data()), host.size()));
  // The view takes its snapshots into the last frame's storage: what the
  // last position left in it must not show through.
  terminal::ScreenSnapshot reused;
  for (int scroll : {-3, 0, 2, 7, 100, 0}) {
    SCOPED_TRACE("scroll " + std::to_string(scroll));
    auto snap = t->Snapshot(scroll);
    t->Snapshot(scroll, reused);
    EXPECT_TRUE(reused.CellsEqual(snap));
    const int S = x->ScrollbackLen();
    ASSERT_EQ(snap.Rows, 6);
    ASSERT_EQ(snap.Cols, 30);
    EXPECT_EQ(snap.ScrollbackLen, S);
    EXPECT_EQ(snap.TopLine, t->TopLine(scroll));
    EXPECT_EQ(snap.Title, "the title");
    EXPECT_EQ(snap.PointerShape, "pointer");
    for (int r = 0; r < snap.Rows; r++) {
      const int line = snap.TopLine + r;
      for (int c = 0; c < snap.Cols; c++) {
        const terminal::Cell want = line < S ? x->ScrollbackCell(c, line) : x->Cell(c, line - S);
        ASSERT_EQ(snap.CellAt(c, r), want) << "line " << line << " column " << c;
      }
    }
    auto [cx, cy] = x->Cursor();
    EXPECT_EQ(snap.CursorX, cx);
    EXPECT_EQ(snap.CursorY, cy + (snap.TopLine == S ? 0 : S - snap.TopLine));
  }
  t->Close();
  ASSERT_TRUE(t->Done().WaitFor(kWait));
}

// The xterm asked cell by cell (Cell, ScrollbackCell), as an emulation
// without a one-pass fill is.
class CellByCell : public WrappedEmulator {
 public:
  using WrappedEmulator::WrappedEmulator;
  void FillSnapshot(ScreenSnapshot& s, int scroll) override { Emulator::FillSnapshot(s, scroll); }
  void FillLines(CellGrid& g, int first) override { Emulator::FillLines(g, first); }
};

// The text queries read the xterm's cells in one pass over the engine's
// lines; they answer what reading it cell by cell answers, for every kind of
// cell where the two could part: wide characters, clusters (placeholders
// among them), links, scrollback lines narrower than the screen, wrapped
// lines and blanks at a line's end.
TEST(XtermSession, TextQueriesEqualTheCellByCellPath) {
  struct QueryCase {
    const char* name;
    std::string host;
    std::vector<std::string> finds;
    std::string wantAll;  // the whole line space selected (4 screen rows), when given
    // Then, for each, the grid made that many columns wide and more output.
    std::vector<std::pair<int, std::string>> then = {};
  };
  const std::string placeholder = "\xf4\x8e\xbb\xae";
  const QueryCase cases[] = {
      {"wide characters, one cut by the line end",
       "ab\xe4\xb8\xad\xe6\x96\x87" "cd\r\nabcdefghijk\xe4\xb8\xad" "z",
       {"\xe4\xb8\xad", "\xe6\x96\x87" "c", "k", "\xe4\xb8\xad" "z"},
       ""},
      {"clusters", "e\xcc\x81 a\xcc\x88" "bc \xf0\x9f\x87\xab\xf0\x9f\x87\xb7 x\r\n\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7!",
       {"e\xcc\x81", "\xcc\x88" "b", "E\xcc\x81 A", "\xf0\x9f\x87\xb7 x", "!"},
       "e\xcc\x81 a\xcc\x88" "bc \xf0\x9f\x87\xab\xf0\x9f\x87\xb7 x\n\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7!\n\n"},
      {"kitty placeholders show as blanks", "a" + placeholder + "\xcc\x85" "b" + placeholder + "c", {"a b", "b c"}, "a b c\n\n\n"},
      {"links set by the host and in the text",
       "\x1b]8;;http://cell.example/\x1b\\cell\x1b]8;;\x1b\\ x\r\nhttp://text.example/path, y",
       {"cell", "path", "http"},
       ""},
      {"scrollback, wrapped lines",
       [] {
         std::string h;
         for (int i = 0; i < 20; i++) h += "line " + std::to_string(i) + " wraps here\r\n";
         return h + "end";
       }(),
       {"line 3 ", "wraps", "end", "LINE 19"},
       ""},
      {"blanks at a line's end",
       "abc   \r\n   \r\nx \xc2\xa0\r\n\x1b[41m\x1b[Kred\x1b[m\r\nfull line!!!next",
       {"c  ", "x \xc2\xa0", "red", "!!!"},
       "abc\n\nx \xc2\xa0\nred\nfull line!!!next"},
      {"scrollback lines narrower and wider than the screen",
       "one two\r\nthree four five six seven\r\n",
       {"four", "six", "wide", "n3", "last"},
       "",
       {{20, "a wide line of text\r\n1\r\n2\r\n3\r\n"}, {8, "n1\r\nn2\r\nn3\r\nn4\r\nn5\r\n"}, {16, "the last line"}}},
      {"malformed bytes", "a\xc3(b \xed\xa0\x80 c\xff", {"(b", "c"}, ""},
      {"the Tektronix mode hides the screen, not the scrollback",
       "s1\r\ns2\r\ns3\r\ns4\r\ns5\r\nscreen\x1b[?38h", {"s1", "s2"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same output into an xterm the session reads in one pass, and into
    // one it reads cell by cell.
    auto x = makeXterm(12, 4, false);
    auto y = makeXterm(12, 4, false);
    auto t = Term::NewWith(x, std::make_shared<SockTransport>(), [] {});
    auto u = Term::NewWith(std::make_shared<CellByCell>(y), std::make_shared<SockTransport>(), [] {});
    auto write = [&](const std::string& host) {
      for (auto& e : {x, y}) (void)e->Write(std::span(reinterpret_cast<const uint8_t*>(host.data()), host.size()));
    };
    write(c.host);
    for (const auto& [cols, host] : c.then) {
      x->Resize(cols, 4);
      y->Resize(cols, 4);
      write(host);
    }
    const int lines = t->Lines();
    ASSERT_EQ(u->Lines(), lines);
    ASSERT_GT(lines, 0);
    const int cols = t->Size().first;
    for (int i = -1; i <= lines; i++) {
      SCOPED_TRACE("line " + std::to_string(i));
      auto a = t->Line(i), b = u->Line(i);
      ASSERT_EQ(a.has_value(), b.has_value());
      if (!a) continue;
      ASSERT_EQ(a->Cols, cols);
      EXPECT_TRUE(a->CellsEqual(*b));
      for (int col = 0; col < cols; col++) {
        ASSERT_EQ(a->CellAt(col, 0), b->CellAt(col, 0)) << "column " << col;
        EXPECT_EQ(t->WordAt({i, col}), u->WordAt({i, col})) << "column " << col;
        EXPECT_EQ(t->LinkAt({i, col}), u->LinkAt({i, col})) << "column " << col;
      }
      EXPECT_EQ(t->SelectedText({i, 0}, {i + 1, cols - 1}), u->SelectedText({i, 0}, {i + 1, cols - 1}));
      EXPECT_EQ(t->SelectedText({i, 3}, {i, 1}), u->SelectedText({i, 3}, {i, 1}));
    }
    const std::string all = t->SelectedText({0, 0}, {lines - 1, cols - 1});
    EXPECT_EQ(all, u->SelectedText({0, 0}, {lines - 1, cols - 1}));
    if (!c.wantAll.empty()) {
      EXPECT_EQ(all, c.wantAll);
    }
    for (const auto& q : c.finds) {
      for (int from : {0, lines / 2, lines - 1})
        for (bool backward : {false, true}) {
          SCOPED_TRACE("find " + q + " from line " + std::to_string(from) + (backward ? " backward" : ""));
          auto r = t->Find(q, {from, 1}, backward), want = u->Find(q, {from, 1}, backward);
          EXPECT_TRUE(r.Found);
          EXPECT_EQ(r.Found, want.Found);
          EXPECT_EQ(r.Start, want.Start);
          EXPECT_EQ(r.End, want.End);
        }
    }
    t->Close();
    u->Close();
    ASSERT_TRUE(t->Done().WaitFor(kWait));
    ASSERT_TRUE(u->Done().WaitFor(kWait));
  }
}

// Host output of text, sixel and kitty images (relative placements
// included, whose origins Graphics computes) while other threads type,
// resize and take snapshots at once.
TEST(XtermSession, FloodWithGraphicsWhileTypingResizingAndSnapshotting) {
  auto x = makeXterm(80, 24, false);
  auto tr = std::make_shared<SockTransport>();
  auto t = Term::NewWith(x, tr, [] {});

  std::string flood = kittyImage(1, 16, 32) + kittyImage(2, 8, 16);
  std::mt19937 rng(11);
  for (int i = 0; i < 300; i++) {
    for (int k = 0; k < 40; k++) flood.push_back(char('a' + rng() % 26));
    flood += "\r\n";
    switch (i % 6) {
      case 0: flood += kSixel; break;
      case 1: flood += "\x1b_Ga=p,i=1,p=1,q=2\x1b\\"; break;
      case 2: flood += "\x1b_Ga=p,i=2,P=1,Q=1,H=1,V=1,q=2\x1b\\"; break;
      case 3: flood += "\x1b[>c\x1b[?1000h\x1b[5n"; break;
      case 4: flood += "\x1b[?1049h\x1b[2J\x1b[?1049l"; break;
      default: flood += "\x1b[3;5H\x1b[2K"; break;
    }
  }
  const std::string keys(500, 'k');

  std::atomic<bool> stop{false};
  // The host reads everything (keys and replies) so that nothing stalls.
  std::atomic<long> keysRead{0};
  auto hostReader = std::async(std::launch::async, [&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(tr->Peer(), buf, sizeof buf)) > 0;) keysRead += std::count(buf, buf + n, 'k');
  });
  // The flood starts once both viewers draw, so that they draw during it
  // even when a loaded machine starts their threads late.
  std::atomic<int> viewing{0};
  auto host = std::async(std::launch::async, [&] {
    EXPECT_TRUE(waitUntil([&] { return viewing.load() == 2; })) << "the viewers never drew";
    for (size_t off = 0; off < flood.size();) {
      size_t n = std::min<size_t>(1 + rng() % 3000, flood.size() - off);
      WritePeer(tr->Peer(), std::string_view(flood).substr(off, n));
      off += n;
    }
  });
  auto typist = std::async(std::launch::async, [&] {
    for (char k : keys) t->Key(k, 0);
  });
  auto resizer = std::async(std::launch::async, [&] {
    for (int i = 0; !stop; i++) {
      t->Resize(i % 2 ? 100 : 80, i % 2 ? 30 : 24);
      t->SetCellPixels(8 + i % 2, 16);
      std::this_thread::yield();
    }
  });
  auto viewer = [&] {
    int frames = 0;
    for (; !stop; frames++) {
      auto snap = t->Snapshot(frames % 40);
      EXPECT_EQ(int(snap.Cells.size()), snap.Rows * snap.Cols);
      (void)t->MouseTracking();
      (void)t->Animating();
      (void)t->SelectedText({0, 0}, {3, 10});
      if (frames == 0) viewing++;
    }
    return frames;
  };
  auto viewer1 = std::async(std::launch::async, viewer);
  auto viewer2 = std::async(std::launch::async, viewer);

  ASSERT_EQ(host.wait_for(120s), std::future_status::ready) << "host output stuck";
  ASSERT_EQ(typist.wait_for(120s), std::future_status::ready) << "typing stuck";
  // Wait until the last line of the flood has been shown.
  ASSERT_TRUE(waitUntil([&] { return keysRead.load() >= long(keys.size()) && x->pendingReplies() == 0; }))
      << "keys lost";
  stop = true;
  ASSERT_EQ(resizer.wait_for(60s), std::future_status::ready);
  EXPECT_GT(viewer1.get(), 0);
  EXPECT_GT(viewer2.get(), 0);
  t->Close();
  ASSERT_TRUE(t->Done().WaitFor(kWait));
  hostReader.get();
  EXPECT_EQ(keysRead.load(), long(keys.size()));
}

}  // namespace
}  // namespace terminal::xterm
