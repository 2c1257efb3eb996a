// The parser fed whole and in every split, malformed UTF-8, and hostile input:
// nothing crashes, hangs or grows without bound.
#include <gtest/gtest.h>

#include <random>

#include "pkg/base/text.hpp"
#include "pkg/vt/engine.hpp"
#include "pkg/vt/testsupport/screen.hpp"

namespace vt {
namespace {

using testing::Screen;

// A stream that touches most families at once.
const std::string kMixed =
    "\x1b[1;31mred\x1b[0m pl\xc3\xa9in \xe4\xb8\xad\xe6\x96\x87 e\xcc\x81\r\n"
    "\x1b]2;title\x07\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\ \x1b[38:2::1:2:3mrgb\x1b[m\r\n"
    "\x1b[2;3r\x1b[3;1Hscroll\n\n\x1b[r\x1b[4;2H\x1b[2@ins\x1b[1P\x1b[K\t|\x1b(0lqk\x1b(B"
    "\x1bP1$r\x1b\\\x1b_apc\x1b\\\x1b[?25l\x1b[?25h\xf0\x9f\x98\x80!";

std::vector<std::string> Feed(const std::vector<std::string>& parts) {
  Engine e(20, 6);
  for (const auto& p : parts) e.Write(p);
  auto s = Screen(e);
  s.push_back(std::to_string(e.Cursor().col) + "," + std::to_string(e.Cursor().row));
  return s;
}

TEST(Parser, EverySplitGivesTheSameScreen) {
  const auto whole = Feed({kMixed});
  // Note: a grapheme cluster ends with each write, so the splits here never
  // separate a mark from its base.
  const std::size_t mark = kMixed.find("e\xcc\x81");
  for (std::size_t i = 1; i < kMixed.size(); ++i) {
    if (i == mark + 1) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(Feed({kMixed.substr(0, i), kMixed.substr(i)}), whole);
  }
}

// Pieces handed over with WritePart are one write: a split between a mark
// and its base keeps them in one cell, where two writes would not.
TEST(Parser, WritePartsJoinAsOneWrite) {
  const auto whole = Feed({kMixed});
  for (std::size_t i = 1; i < kMixed.size(); ++i) {
    SCOPED_TRACE(i);
    Engine e(20, 6);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(kMixed.data());
    e.WritePart(std::span(bytes, i));
    e.WritePart(std::span(bytes + i, kMixed.size() - i));
    e.EndWrite();
    auto s = Screen(e);
    s.push_back(std::to_string(e.Cursor().col) + "," + std::to_string(e.Cursor().row));
    EXPECT_EQ(s, whole);
  }
}

TEST(Parser, ByteByByteGivesTheSameScreenWithoutMarks) {
  std::string s = kMixed;
  s.replace(s.find("e\xcc\x81"), 3, "e");
  const auto whole = Feed({s});
  std::vector<std::string> bytes;
  for (char c : s) bytes.emplace_back(1, c);
  EXPECT_EQ(Feed(bytes), whole);
}

TEST(Parser, MalformedUtf8) {
  struct Case {
    const char* name;
    std::string input, row;
  };
  const Case cases[] = {
      {"lone continuation", "a\x80" "b", "a\xef\xbf\xbd" "b"},
      {"truncated then ASCII", "\xe4\xb8x", "\xef\xbf\xbdx"},
      {"overlong", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"ESC inside a sequence", "\xe4\x1b[Cx", "\xef\xbf\xbd x"},
      {"C1 as UTF-8 is not printed", "a\xc2\x9b" "b", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(20, 2);
    e.Write(c.input);
    EXPECT_EQ(testing::RowText(e, 0), c.row);
  }
}

TEST(Parser, Utf8SplitAcrossWrites) {
  Engine e(10, 2);
  e.Write("\xe4");
  e.Write("\xb8");
  e.Write("\xad" "x");
  EXPECT_EQ(testing::RowText(e, 0), "\xe4\xb8\xadx");
}

// Everything a test can see of the engine's state after some text: the
// cells, the cursor and its pending wrap, which rows wrapped, the scrollback,
// and what REP and a following mark do with the last character.
struct TextState {
  std::vector<Cell> cells;
  int col = 0, row = 0;
  bool pending = false;
  std::vector<bool> wrapped;
  std::vector<std::string> scrollback;
  friend bool operator==(const TextState&, const TextState&) = default;
};

TextState StateOf(Engine& e) {
  TextState s;
  for (int y = 0; y < e.Rows(); ++y) {
    for (int x = 0; x < e.Cols(); ++x) s.cells.push_back(*e.GetCell(x, y));
    s.wrapped.push_back(e.RowWrapped(y));
  }
  s.col = e.Cursor().col;
  s.row = e.Cursor().row;
  s.pending = e.WrapPending();
  for (std::size_t i = 0; i < e.ScrollbackLen(); ++i) s.scrollback.push_back(testing::ScrollbackText(e, i));
  return s;
}

// Text of every kind between controls that move the cursor, wrap or not,
// insert, and change the character set: decoded whole, it goes to the
// engine in runs placed a line's stretch at a time; fed byte by byte (one
// write in pieces, so clusters still join) it takes the character path.
// Both must leave the same state, marks and joiners after any character
// included.
TEST(Parser, TextRunsGiveTheSameCellsAsCharacterByCharacter) {
  const std::vector<std::string> pieces = {
      "a", "word ", "x y", "  ", "\xc3\xa9", "\xc3\x9f", "\xce\xb1\xce\xb2", "\xd0\xb6",  // Latin, Greek, Cyrillic
      "\xe4\xb8\xad", "\xe6\x96\x87", "\xe3\x81\x82",                                      // CJK, kana
      "\xf0\x9f\x98\x80", "\xf0\x9f\x9a\x80",                                             // emoji, wide
      "\xc2\xa9", "\xe2\x9d\xa4",                                                          // narrow pictographs
      "\xef\xb8\x8f", "\xe2\x80\x8d", "\xcc\x81", "\xf0\x9f\x8f\xbd",                      // VS16, ZWJ, mark, skin tone
      "\xf0\x9f\x87\xa9", "\xea\xb0\x80", "\xe1\x84\x80", "\xe1\x85\xa1",                 // RI, Hangul LV, L, V
      "\xd8\x80", "\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\x95",                                  // Prepend, Devanagari
      "\xc2\xad", "\xe2\x80\x8b", "\xcd\xb8", "\xee\x80\x80", "\xf0\xa0\x80\x80",          // SHY, ZWSP, unassigned, PUA, plane 2
      "\xf4\x8e\xbb\xae", "\xc2\x9b", "\xe4\xb8", "\x80", "\xff",                          // placeholder, C1, cut, malformed
      "\r\n", "\r", "\n", "\b", "\t", "\x1b[3b",                                           // controls, REP
      "\x1b[1;7H", "\x1b[2;6H", "\x1b[4;1H", "\x1b[3;5H",                                 // moves, last columns included
      "\x1b[?7l", "\x1b[?7h", "\x1b[4h", "\x1b[4l",                                        // autowrap, insert
      "\x1b(0", "\x1b(B", "\x1b(K", "\x1b*0\x1bN", "\x1b[31m", "\x1b[m",                   // sets, single shift, SGR
      "\x1b[?69h\x1b[2;6s", "\x1b[?69l", "\x1b[2;3r", "\x1b[r",                            // margins
  };
  std::mt19937 rng(65);
  for (int round = 0; round < 400; ++round) {
    std::string s;
    const int n = 20 + int(rng() % 300);
    // Mostly text, so that long runs occur, some longer than one batch.
    for (int i = 0; i < n; ++i) s += pieces[rng() % 4 == 0 ? rng() % pieces.size() : rng() % 33];
    if (round % 10 == 0)
      for (int i = 0; i < 300; ++i) s += pieces[4 + rng() % 15];
    SCOPED_TRACE(::testing::Message() << "round " << round << ": " << ::testing::PrintToString(s));
    Engine whole(7 + round % 5, 4), bytes(7 + round % 5, 4);
    whole.Close();
    bytes.Close();
    whole.Write(s);
    for (char c : s) bytes.WritePart(std::span(reinterpret_cast<const std::uint8_t*>(&c), 1));
    bytes.EndWrite();
    ASSERT_EQ(Screen(whole), Screen(bytes));
    ASSERT_TRUE(StateOf(whole) == StateOf(bytes));
  }
}

TEST(Parser, ControlsInsideSequences) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> screen;
  };
  const Case cases[] = {
      {"CR inside CSI acts at once", "abc\x1b[\r2Cx", {"abx"}},
      {"CAN cancels a CSI", "ab\x1b[3\x18" "Cx", {"abCx"}},
      {"SUB cancels an OSC", "\x1b]2;t\x1axy", {"xy"}},
      {"ESC restarts a CSI", "\x1b[5\x1b[2Cx", {"  x"}},
      {"too many intermediates drop the sequence", "\x1b[1 !\"Cx", {"x"}},
      {"parameter after an intermediate is ignored", "\x1b[ 1Cx", {"x"}},
      {"private marker in the middle is ignored", "\x1b[1?Cx", {"x"}},
      {"DEL inside CSI is ignored", "\x1b[2\x7f" "Cx", {"  x"}},
      {"unterminated OSC swallows text until ST", "\x1b]0;abc\x1b\\x", {"x"}},
      {"ESC inside OSC ends it unfinished", "\x1b]0;abc\x1b[Cx", {" x"}},
      {"SOS PM APC DCS are swallowed", "\x1bXa\x1b\\\x1b^b\x1b\\\x1b_c\x1b\\\x1bPd\x1b\\x", {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(10, 2);
    e.Write(c.input);
    auto want = c.screen;
    want.resize(2);
    EXPECT_EQ(Screen(e), want);
  }
}

TEST(BadInput, HugeParameterCountsAndValues) {
  Engine e(20, 5);
  std::string many = "\x1b[";
  for (int i = 0; i < 1000000; ++i) many += "1;";
  many += "31mx";
  e.Write(many);  // a million parameters: the first 32 count
  EXPECT_EQ(e.GetCell(0, 0)->text, "x");
  EXPECT_TRUE(e.GetCell(0, 0)->style.has(kBold));

  e.Write("\x1b[99999999999999999999999999999;99999999999999999999H");  // saturates
  EXPECT_EQ(e.Cursor().col, 19);
  EXPECT_EQ(e.Cursor().row, 4);
  e.Write("\x1b[H\x1b[4000000000@\x1b[4000000000L\x1b[4000000000P\x1b[4000000000X");
  e.Write("\x1b[4000000000S\x1b[4000000000T\x1b[4000000000I\x1b[4000000000Z");
  e.Write("y\x1b[999999999999b");  // REP saturates at 65535 characters
  // SU pushed the 5 screen lines; 65536 characters fill 3277 lines of 20,
  // of which all but the 5 on the screen scrolled off.
  EXPECT_EQ(e.ScrollbackLen(), std::size_t(5 + 3277 - 5));
}

// Parameter values as DECRQM echoes them: read whole and in every split,
// with leading zeros, and saturating at kMaxParamValue rather than wrapping.
TEST(Parser, ParameterValuesInEverySplit) {
  struct Case {
    std::string input, reply;
  };
  const Case cases[] = {
      {"\x1b[99$p", "\x1b[99;0$y"},
      {"\x1b[0000099$p", "\x1b[99;0$y"},
      {"\x1b[65534$p", "\x1b[65534;0$y"},
      {"\x1b[65535$p", "\x1b[65535;0$y"},
      {"\x1b[65536$p", "\x1b[65535;0$y"},
      {"\x1b[6553699999999999999$p", "\x1b[65535;0$y"},
      {"\x1b[?65536;7$p", "\x1b[?65535;0$y"},  // the first parameter only
      {"\x1b[4h\x1b[;4$p", "\x1b[0;0$y"},     // an empty first parameter
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut < c.input.size(); ++cut) {
      SCOPED_TRACE(c.input.substr(2) + " cut at " + std::to_string(cut));
      Engine e(20, 2);
      testing::Replies r(e);
      if (cut) e.Write(c.input.substr(0, cut));
      e.Write(c.input.substr(cut));
      EXPECT_EQ(r.Take(), c.reply);
    }
  }
}

// Every call the parser makes, as text; printed characters are collected
// into one entry per stretch, so that runs cut differently compare equal.
struct CallLog {
  std::vector<std::string> calls;
  std::string text;
  void Flush() {
    if (!text.empty()) calls.push_back("text:" + text);
    text.clear();
  }
  void PrintAscii(const std::uint8_t* p, std::size_t n) { text.append(reinterpret_cast<const char*>(p), n); }
  void PrintCodepoint(char32_t cp) { base::AppendUTF8(text, cp); }
  const std::uint8_t* PrintUTF8(const std::uint8_t* p, const std::uint8_t* end) {
    while (p < end) {
      char32_t cp = *p;
      std::size_t len = 1;
      if (cp < 0x80) {
        if (cp < 0x20 || cp > 0x7E) break;
      } else if ((len = DecodeWholeUTF8(p, end, cp)) == 0) {
        break;
      }
      base::AppendUTF8(text, cp);
      p += len;
    }
    return p;
  }
  void Execute(std::uint8_t c) {
    Flush();
    calls.push_back("exec:" + std::to_string(c));
  }
  static std::string Seq(const char* kind, const Sequence& s) {
    std::string r = std::string(kind) + ":" + std::to_string(s.prefix) + "/";
    for (int i = 0; i < s.ninter; ++i) r += char(s.inter[i]);
    r += "/" + std::to_string(s.nparams) + ":";
    for (int i = 0; i < s.nparams; ++i) r += std::to_string(s.params[i]) + (s.IsSub(i) ? ":" : ";");
    return r + "/" + char(s.final);
  }
  void EscDispatch(const Sequence& s) {
    Flush();
    calls.push_back(Seq("esc", s));
  }
  void CsiDispatch(const Sequence& s) {
    Flush();
    calls.push_back(Seq("csi", s));
  }
  void OscDispatch(std::string_view b) {
    Flush();
    calls.push_back("osc:" + std::string(b));
  }
  void DcsDispatch(std::string_view b) {
    Flush();
    calls.push_back("dcs:" + std::string(b));
  }
};

// Control sequences read whole within a feed take a shorter path than those
// read byte by byte (every sequence cut by a feed's end): random sequences
// of every shape, fed whole, cut at random places and byte by byte, must
// give the same calls, parameters, markers and sub-parameter bits included.
TEST(Parser, WholeControlSequencesAsByteByByte) {
  const std::vector<std::string> bits = {
      "0", "1", "7", "38", "65535", "65536", "99999999999", ";", ";", ":", "::", "?", ">", "<", "=",
      " ", "$", "!", "\x7f", "\r", "\x18", "\x1b", "\xc3\xa9", "\x80", "x",
  };
  const std::string finals = "mHJKhlr@`~pqsu";
  std::mt19937 rng(6565);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    for (int k = int(rng() % 6); k >= 0; --k) {
      if (rng() % 3 == 0) s += "ab\xe4\xb8\xad";
      s += "\x1b[";
      const int n = rng() % 8 == 0 ? 40 + int(rng() % 200) : int(rng() % 12);
      const bool plain = rng() % 2 == 0;  // digits and separators only
      for (int i = 0; i < n; ++i) {
        // Mostly digits and separators; now and then any of the others.
        const std::size_t pick = !plain && rng() % 4 == 0 ? rng() % bits.size() : rng() % 9;
        s += bits[pick];
      }
      if (rng() % 10) s += finals[rng() % finals.size()];
    }
    SCOPED_TRACE(::testing::PrintToString(s));
    const auto* b = reinterpret_cast<const std::uint8_t*>(s.data());
    CallLog whole, cut, bytes;
    Parser<CallLog> pw, pc, pb;
    pw.Feed(b, s.size(), whole);
    whole.Flush();
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t n = std::min(s.size() - i, 1 + std::size_t(rng() % 24));
      pc.Feed(b + i, n, cut);
      i += n;
    }
    cut.Flush();
    for (std::size_t i = 0; i < s.size(); ++i) pb.Feed(b + i, 1, bytes);
    bytes.Flush();
    ASSERT_EQ(whole.calls, bytes.calls);
    ASSERT_EQ(cut.calls, bytes.calls);
  }
}

TEST(BadInput, HugeStringsAreDropped) {
  Engine e(20, 2);
  std::vector<std::string> titles;
  e.SetTitleCallback([&](const std::string& t) { titles.push_back(t); });
  std::string osc = "\x1b]2;" + std::string(kMaxOscBytes + 10, 'a') + "\x07";
  e.Write(osc);
  EXPECT_TRUE(titles.empty());
  std::string dcs = "\x1bP" + std::string(10 << 20, 'q') + "\x1b\\ok";
  e.Write(dcs);
  EXPECT_EQ(testing::RowText(e, 0), "ok");
}

TEST(BadInput, RandomBytesInEverySize) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    Engine e(1 + int(rng() % 120), 1 + int(rng() % 50));
    e.Close();  // replies are dropped, so writes never wait
    std::string s(std::size_t(rng() % 20000), '\0');
    for (auto& c : s) {
      // Bias towards ESC, CSI bytes and digits so sequences really occur.
      unsigned r = rng() % 16;
      c = r == 0 ? '\x1b' : r == 1 ? '[' : r < 4 ? char('0' + rng() % 10) : r == 4 ? ';' : char(rng());
    }
    e.Write(s);
    e.Resize(1 + int(rng() % 120), 1 + int(rng() % 50));
    e.Write(s);
    auto c = e.Cursor();
    EXPECT_LT(c.col, e.Cols());
    EXPECT_LT(c.row, e.Rows());
    for (int y = 0; y < e.Rows(); ++y)
      for (int x = 0; x < e.Cols(); ++x) ASSERT_TRUE(e.GetCell(x, y));
  }
}

}  // namespace
}  // namespace vt
