#include "pkg/terminal/xterm/vtfilter.hpp"

#include "pkg/vt/engine.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pkg/terminal/graphics/placement.hpp"
#include "pkg/terminal/xterm/testsupport/randomstream.hpp"

namespace terminal::xterm {
namespace {

// Records what the filter hands to the xterm.
struct FakeSink : graphicsSink {
  std::vector<std::string> calls;
  bool takeAPC = false;
  std::string tekEnd;  // tekByte answers true at this byte

  bool apc(std::string_view body) override {
    calls.push_back("apc(" + std::string(body) + ")");
    return takeAPC;
  }
  void erase(uint8_t kind, int n) override {
    calls.push_back("erase(" + std::to_string(kind) + "," + std::to_string(n) + ")");
  }
  void pointerShape(std::string_view text) override { calls.push_back("pointer(" + std::string(text) + ")"); }
  void sixel(std::span<const uint8_t> d, bool sdm, int regs) override {
    calls.push_back("sixel(" + std::string(d.begin(), d.end()) + "," + std::to_string(sdm) + "," +
                    std::to_string(regs) + ")");
  }
  void tek(bool on) override { calls.push_back("tek(" + std::to_string(on) + ")"); }
  bool tekByte(uint8_t b) override {
    calls.push_back(std::string("tb:") + char(b));
    return !tekEnd.empty() && b == uint8_t(tekEnd[0]);
  }
};

// The filter's output is kept and also applied to an engine, whose modes
// the filter's reports read and which takes the bytes itself in VT52 mode;
// the cursor is the test's.
struct Harness {
  std::string engine;
  int writes = 0;  // calls into the engine
  std::vector<std::string> replies;
  std::vector<std::string> engineReplies;
  FakeSink sink;
  std::pair<int, int> cur{0, 0};
  vt::Engine eng;
  vtFilter f;

  explicit Harness(int cols = 80, int rows = 24, bool withSink = true)
      : eng(cols, rows),
        f(
            [this](std::span<const uint8_t> b) {
              writes++;
              engine.append(b.begin(), b.end());
              eng.Write(b);
            },
            [this] { return cur; }, [this](std::string_view r) { replies.emplace_back(r); }) {
    eng.Close();
    eng.SetReplyHandler([this](std::string_view r) { engineReplies.emplace_back(r); });
    if (withSink) f.setSink(&sink);
    f.setVT52([this](std::span<const uint8_t> b) {
      const size_t k = eng.WriteVT52(b);
      engine.append(b.begin(), b.begin() + long(k));
      return k;
    });
    f.setEngine([this] {
      const auto [top, bottom] = eng.Margins();
      return vtFilter::EngineState{eng.Mode(6, true), top, bottom, eng.Mode(69, true), eng.Cols(), eng.Rows()};
    });
  }
  void feed(std::string_view s) { f.Feed(s); }
  void feedBytes(std::string_view s) {
    for (char c : s) f.Feed(std::string_view(&c, 1));
  }
};

struct FilterCase {
  const char* name;
  std::string setup;  // fed first; its output is discarded
  std::string in;
  std::string engine;
  std::vector<std::string> replies;
  std::vector<std::string> sink;
  std::pair<int, int> cursor{0, 0};
  int cols = 80, rows = 24;
};

// CTest lists and gtest's failure lines name a case by its name, not its bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

const std::vector<FilterCase>& filterCases() {
  static const std::vector<FilterCase> cases = {
      {"PrivateModesPassedTogether", "", "\x1b[?1049;2004h", "\x1b[?1049;2004h", {}, {}},
      {"ColumnModeErasesAutowrapPassed", "\x1b[2;5r", "\x1b[?3;7l", "\x1b[r\x1b[H\x1b[2J\x1b[?7l", {}, {"erase(1,2)"}},
      {"ColumnModeKeepsScreenUnderNCSM", "\x1b[?95h", "\x1b[?3h\x1b[?3l", "\x1b[r\x1b[H\x1b[r\x1b[H", {}, {}},
      {"ColumnModeErasesAgainAfterNCSMReset", "\x1b[?95h\x1b[?95l", "\x1b[?3h", "\x1b[r\x1b[H\x1b[2J", {},
       {"erase(1,2)"}},
      {"ColumnModeErasesAfterFullReset", "\x1b[?95h\x1b" "c", "\x1b[?3l", "\x1b[r\x1b[H\x1b[2J", {}, {"erase(1,2)"}},
      {"ConformanceLevelResetsInsertMode", "\x1b[4h", "\x1b[61\"pab", "\x1b[61\"pab", {}, {"erase(0,0)"}},
      {"DECSTRPassed", "", "\x1b[!p", "\x1b[!p", {}, {}},
      {"NCSMNeedsLevel5", "\x1b[64\"p\x1b[?95h", "\x1b[?3h", "\x1b[r\x1b[H\x1b[2J", {}, {"erase(1,2)"}},
      {"NCSMPassedOn", "", "\x1b[?95h", "\x1b[?95h", {}, {}},
      {"DECIDAnsweredAsPrimaryDA", "", "\x1bZ", "", {"\x1b[?62;1;4;6;22c"}, {}},
      {"ScreenPixels", "", "\x1b[15t", "", {"\x1b[5;384;640t"}, {}},
      {"AnsiModeSetPassesNothing", "", "\x1b[?2h", "", {}, {}},
      {"SixelDisplayModeConsumed", "", "\x1b[?80h", "", {}, {}},
      {"PrimaryDA", "", "\x1b[c", "", {"\x1b[?62;1;4;6;22c"}, {}},
      {"PrimaryDAZero", "", "\x1b[0c", "", {"\x1b[?62;1;4;6;22c"}, {}},
      {"SecondaryDAPassed", "", "\x1b[>c", "\x1b[>c", {}, {}},
      {"StatusReport", "", "\x1b[5n", "", {"\x1b[0n"}, {}},
      {"CursorReportOriginMode", "\x1b[?6h\x1b[5;20r", "\x1b[6n", "", {"\x1b[6;1R"}, {}, {0, 9}},
      {"CursorReportAbsolute", "", "\x1b[6n", "", {"\x1b[10;4R"}, {}, {3, 9}},
      {"DecReqTParm", "", "\x1b[x", "", {"\x1b[2;1;1;112;112;1;0x"}, {}},
      {"DecReqTParmOne", "", "\x1b[1x", "", {"\x1b[3;1;1;112;112;1;0x"}, {}},
      {"DecReqTParmTwoPassed", "", "\x1b[2x", "\x1b[2x", {}, {}},
      {"WindowPixels", "", "\x1b[14t", "", {"\x1b[4;384;640t"}, {}},
      {"CellPixels", "", "\x1b[16t", "", {"\x1b[6;16;8t"}, {}},
      {"WindowCells", "", "\x1b[18t", "", {"\x1b[8;24;80t"}, {}},
      {"OtherWindowOpPassed", "", "\x1b[22;0t", "\x1b[22;0t", {}, {}},
      {"SixelGeometry", "", "\x1b[?2;1S", "", {"\x1b[?2;0;640;384S"}, {}},
      {"SixelGeometryCapped", "", "\x1b[?2;1S", "", {"\x1b[?2;0;4096;384S"}, {}, {0, 0}, 600, 24},
      {"SixelGeometrySet", "", "\x1b[?2;3;10;10S", "", {"\x1b[?2;3;0S"}, {}},
      {"ColourRegistersTooMany", "", "\x1b[?1;3;2000S\x1b[?1;1S", "", {"\x1b[?1;3;0S", "\x1b[?1;0;256S"}, {}},
      {"ColourRegistersSet", "", "\x1b[?1;3;16S\x1b[?1;1S", "", {"\x1b[?1;0;16S", "\x1b[?1;0;16S"}, {}},
      {"ColourRegistersReset", "\x1b[?1;3;16S", "\x1b[?1;2S\x1b[?1;4S\x1b[?1;9S", "",
       {"\x1b[?1;0;256S", "\x1b[?1;0;1024S", "\x1b[?1;2;0S"}, {}},
      {"XtsmOtherItems", "", "\x1b[?3;1S\x1b[?7;1S\x1b[?S", "", {"\x1b[?3;1;0S", "\x1b[?7;1;0S"}, {}},
      {"OverlongSequenceBecomesText", "", "\x1b[" + std::string(70, '1') + "m", "11111m", {}, {}},
      // Sequences the filter does not act on go on whole, with the text.
      {"ColoursAndMovesPassedWithTheText", "", "ab\x1b[1;31mcd\x1b[12;40Hef\x1b[0m\x1b[38;2;1;2;3mg",
       "ab\x1b[1;31mcd\x1b[12;40Hef\x1b[0m\x1b[38;2;1;2;3mg", {}, {}},
      {"IntermediatesPassedWhole", "", "\x1b[2 qx\x1b[1\"qy\x1b[0$}", "\x1b[2 qx\x1b[1\"qy\x1b[0$}", {}, {}},
      {"PrivateMarkersPassedWhole", "", "\x1b[>4;1m\x1b[?2026$pz\x1b[=5;1H", "\x1b[>4;1m\x1b[?2026$pz\x1b[=5;1H",
       {}, {}},
      {"LongestSequencePassed", "", "\x1b[" + std::string(64, '1') + "m", "\x1b[" + std::string(64, '1') + "m", {}, {}},
      {"OneParameterByteTooManyDropped", "", "\x1b[" + std::string(65, '1') + "mx", "mx", {}, {}},
      {"ActedOnAmongPassed", "", "a\x1b[31mb\x1b[5nc\x1b[2Kd\x1b[0m", "a\x1b[31mbc\x1b[2Kd\x1b[0m", {"\x1b[0n"},
       {"erase(2,2)"}},
      {"EightBitByteInsideSequence", "", "\x1b[1\xc3m", "\x1b[1\xc3m", {}, {}},
      // A character cut short stays before the control or escape that cut it.
      {"CutCharacterKeepsItsPlace", "", "\xc3\nx\xe4\xb8\x1b[1my\xf0\x9f\x1b[5nz\xe2\x1b" "7",
       "\xc3\nx\xe4\xb8\x1b[1my\xf0\x9fz\xe2\x1b" "7", {"\x1b[0n"}, {}},
      {"IntermediateBeforeActedOnFinalPassed", "", "\x1b[1 @", "\x1b[1 @", {}, {}},
      {"BelInsideSequenceActsAtOnce", "", "\x1b[1;3\x07m", "\x07\x1b[1;3m", {}, {}},
      {"CanAbandonsSequence", "", "\x1b[1;3\x18m", "m", {}, {}},
      {"EscAbandonsSequence", "", "\x1b[1;3\x1b" "7", "\x1b" "7", {}, {}},
      {"PointerShapeToSink", "", "\x1b]22;pointer\x07", "", {}, {"pointer(pointer)"}},
      {"TitlePassedWithBel", "", "\x1b]2;title\x07", "\x1b]2;title\x07", {}, {}},
      {"TitlePassedWithST", "", "\x1b]0;name\x1b\\", "\x1b]0;name\x1b\\", {}, {}},
      {"SixelToSink", "", "\x1bP1;1q#0~\x1b\\", "", {}, {"sixel(#0~,0,256)"}},
      {"SixelDisplayModeAndRegisters", "\x1b[?80h\x1b[?1;3;64S", "\x1bPq!\x1b\\", "", {}, {"sixel(!,1,64)"}},
      {"DecrqssPassed", "", "\x1bP$qm\x1b\\", "\x1bP$qm\x1b\\", {}, {}},
      {"BelIsDataInDcs", "", "\x1bP$q\x07m\x1b\\", "\x1bP$q\x07m\x1b\\", {}, {}},
      {"ApcRefusedPassed", "", "\x1b_Gabc\x1b\\", "\x1b_Gabc\x1b\\", {}, {"apc(Gabc)"}},
      {"SosPassedThrough", "", "\x1bXhi\x1b\\x", "\x1bXhi\x1b\\x", {}, {}},
      {"CanAbandonsString", "", "\x1b]2;ti\x18x", "x", {}, {}},
      // Character sets, insert and new-line modes act in the engine.
      {"InsertAndNewLineModesPassed", "", "\x1b[4;20hab\n\x1b[4l", "\x1b[4;20hab\n\x1b[4l", {}, {}},
      {"DesignationsPassedWhole", "", "\x1b(K\x1b-A\x1b(%5[", "\x1b(K\x1b-A\x1b(%5[", {}, {}},
      {"DesignationCutByEscDropped", "", "\x1b(\x1b[1m", "[1m", {}, {}},
      {"ShiftsPassed", "", "\x0e\x0f\x1bN\x1bO\x1bn\x1bo", "\x0e\x0f\x1bN\x1bO\x1bn\x1bo", {}, {}},
      {"CursorSaveAndRestorePassed", "", "\x1b" "7\x1b" "8\x1b[s\x1b[u", "\x1b" "7\x1b" "8\x1b[s\x1b[u", {}, {}},
      {"ScreenAlignment", "\x1b[2;3r", "\x1b#8", "\x1b[r\x1b[1;1HEEE\x1b[2;1HEEE\x1b[1;1H", {}, {}, {0, 0}, 3, 2},
      {"LineAttributesIgnored", "", "\x1b#6x", "x", {}, {}},
      {"InsertLinesInsideRegion", "\x1b[2;10r", "\x1b[2L", "\x1b[2L\x1b[5;1H", {}, {"erase(4,9)"}, {3, 4}},
      {"InsertLinesBelowRegion", "\x1b[2;10r", "\x1b[2L", "\x1b[2L\x1b[16;1H", {}, {}, {3, 15}},
      {"DeleteLinesOriginMode", "\x1b[?6h\x1b[5;20r", "\x1b[M", "\x1b[M\x1b[2;1H", {}, {"erase(4,19)"}, {0, 5}},
      {"EraseEvents", "", "\x1b[K\x1b[2J\x1b[5X\x1b[X\x1b[3P\x1b[@",
       "\x1b[K\x1b[2J\x1b[5X\x1b[X\x1b[3P\x1b[@", {},
       {"erase(2,0)", "erase(1,2)", "erase(3,5)", "erase(3,1)", "erase(3,0)", "erase(3,0)"}},
      {"FullReset", "", "\x1b" "c", "\x1b" "c", {}, {"erase(0,0)"}},
      {"TektronixMode", "", "\x1b[?38hab", "", {}, {"tek(1)", "tb:a", "tb:b"}},
      {"SoftResetReportsFromEngine", "\x1b[4h\x1b(0\x1b[?6h\x1b[5;20r", "\x1b[!pq\x1b[6n", "\x1b[!pq", {"\x1b[10;1R"},
       {}, {0, 9}},
      {"CursorRestoreBringsOriginModeBack", "\x1b[5;20r\x1b[?6h\x1b" "7\x1b[?6l", "\x1b" "8\x1b[6n",
       "\x1b" "8", {"\x1b[6;1R"}, {}, {0, 9}},
      {"KittyFlagsConsumed", "", "\x1b[>1u\x1b[?u", "", {"\x1b[?1u"}, {}},
      // In VT52 mode the engine takes the bytes: nothing is answered here.
      {"EnterVT52", "", "\x1b[?2l", "\x1b[?2l", {}, {}},
      {"VT52BytesGoToEngine", "\x1b[?2l", "\x1bY%*\x1b[5n\x1b[c", "\x1bY%*\x1b[5n\x1b[c", {}, {}},
      {"VT52EnteredMidChunk", "", "\x1b[?2;7l\x1b[5n", "\x1b[?2;7l\x1b[5n", {}, {}},
      {"VT52LeaveHandsBack", "\x1b[?2l", "\x1b<\x1b[5n", "\x1b<", {"\x1b[0n"}, {}},
  };
  return cases;
}

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, WholeAndByteByByte) {
  const FilterCase& c = GetParam();
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "byte by byte" : "whole");
    Harness h(c.cols, c.rows);
    h.feed(c.setup);
    h.engine.clear();
    h.replies.clear();
    h.sink.calls.clear();
    h.cur = c.cursor;
    if (bytewise) h.feedBytes(c.in);
    else h.feed(c.in);
    EXPECT_EQ(h.engine, c.engine);
    EXPECT_EQ(h.replies, c.replies);
    EXPECT_EQ(h.sink.calls, c.sink);
  }
}

INSTANTIATE_TEST_SUITE_P(Edges, FilterTable, ::testing::ValuesIn(filterCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A sequence cut by the end of a feed is finished by the next one with the
// same result, wherever the cut falls; a feed of text and passed sequences
// reaches the engine in one write.
TEST(VTFilter, PassedSequencesSplitAnywhere) {
  const std::string in = "ab\x1b[1;31mcd\x1b[12;40H\x1b[?25l\x1b[2 q\x1b[5nef\x1b[0m\xc3\xa9\x1b[38;5;200mg";
  Harness whole;
  whole.feed(in);
  EXPECT_EQ(whole.replies, std::vector<std::string>{"\x1b[0n"});
  for (size_t k = 1; k < in.size(); k++) {
    SCOPED_TRACE(k);
    Harness h;
    h.feed(std::string_view(in).substr(0, k));
    h.feed(std::string_view(in).substr(k));
    EXPECT_EQ(h.engine, whole.engine);
    EXPECT_EQ(h.replies, whole.replies);
  }
  Harness plain;
  plain.feed("ab\x1b[1;31mcd\x1b[12;40Hef\x1b[0m\r\n\x1b[38;2;1;2;3m\xe2\x94\x80g");
  EXPECT_EQ(plain.writes, 1);
}

// The ground scan passes whole sequences it need not read, found sixteen
// bytes at a time; a feed of one byte never takes that path. Random text and
// sequences (finals the filter acts on or not, long bodies, controls and
// intermediates inside, strings, UTF-8) give the engine the same bytes and
// the host the same replies fed whole, cut anywhere, and byte by byte.
TEST(VTFilter, GroundScanAsByteByByte) {
  const xtermtest::StreamWords words{
      .body = {"0", "1", "12", "65535", ";", ":", "?", ">", " ", "$", "!", "\"", "\r", "\x7f"},
      .commonBody = 6,
      .finals = "mHABCDhlnJKr@qpcStxu",
      .text = {"a", "text ", "\xc3\xa9", "\xe4\xb8\xad", "\r\n", "\x1b" "7", "\x1b(0q\x1b(B", std::string(40, 'x'),
               "\x1b]2;t\x07", "\x1b", "\x1b\x1b[m"},
      .maxSequences = 10,
      .maxShortBody = 20,
      .maxLongExtra = 70};
  std::mt19937 rng(65);
  for (int round = 0; round < 1500; ++round) {
    const std::string s = xtermtest::RandomStream(rng, words);
    SCOPED_TRACE(::testing::PrintToString(s));
    Harness whole, cut, bytes;
    whole.feed(s);
    for (size_t i = 0; i < s.size();) {
      const size_t n = std::min(s.size() - i, 1 + size_t(rng() % 40));
      cut.feed(std::string_view(s).substr(i, n));
      i += n;
    }
    bytes.feedBytes(s);
    ASSERT_EQ(whole.engine, bytes.engine);
    ASSERT_EQ(whole.replies, bytes.replies);
    ASSERT_EQ(whole.sink.calls, bytes.sink.calls);
    ASSERT_EQ(cut.engine, bytes.engine);
    ASSERT_EQ(cut.replies, bytes.replies);
    ASSERT_EQ(cut.sink.calls, bytes.sink.calls);
  }
}

// The engine's answers and the filter's keep the order of their requests:
// the bytes before a query the filter answers reach the engine first, the
// kitty flags query's too.
TEST(VTFilter, AnswersInTheOrderOfTheirRequests) {
  Harness h;
  h.eng.SetReplyHandler([&](std::string_view r) { h.replies.emplace_back(r); });
  h.feed("\x1b[>c\x1b[?u\x1b[>c\x1b[5n\x1b[>c\x1b[c");
  EXPECT_EQ(h.replies, (std::vector<std::string>{"\x1b[>1;10;0c", "\x1b[?0u", "\x1b[>1;10;0c", "\x1b[0n",
                                                 "\x1b[>1;10;0c", "\x1b[?62;1;4;6;22c"}));
}

TEST(VTFilter, KittyStackFollowsScreen) {
  Harness h;
  h.feed("\x1b[?1049h");
  EXPECT_EQ(h.f.kbdScreen(), 1);
  h.feed("\x1b[?1049l");
  EXPECT_EQ(h.f.kbdScreen(), 0);
}

// The identify answer of VT52 mode is the engine's, and the ANSI answers
// come back once the engine has left the mode, within one chunk.
TEST(VTFilter, VT52AnswersFromEngine) {
  Harness h;
  h.feed("\x1b[?2l\x1bZ\x1b[5n\x1b<\x1b[5n");
  EXPECT_EQ(h.engineReplies, std::vector<std::string>{"\x1b/Z"});
  EXPECT_EQ(h.replies, std::vector<std::string>{"\x1b[0n"});
  EXPECT_FALSE(h.eng.VT52());
}

TEST(VTFilter, Utf8SplitAcrossFeeds) {
  Harness h;
  h.feed("a\xe4\xb8");
  EXPECT_EQ(h.engine, "a");
  h.feed("\xad" "b");
  EXPECT_EQ(h.engine, "a中b");
}

TEST(VTFilter, InvalidUtf8PassedAsItCame) {
  Harness h;
  h.feed("\x80x\xc3(");
  EXPECT_EQ(h.engine, "\x80x\xc3(");
}

TEST(VTFilter, MarkAtStartOfFeedOfferedToAttach) {
  Harness h;
  std::vector<char32_t> offered;
  bool accept = true;
  h.f.setAttach([&](char32_t m) {
    offered.push_back(m);
    return accept;
  });
  h.feed("e");
  h.feed("\xcc\x81");  // U+0301 in a write of its own
  EXPECT_EQ(offered, std::vector<char32_t>{0x301});
  EXPECT_EQ(h.engine, "e");
  h.feed("e\xcc\x81");  // with its base in one chunk: passed on
  EXPECT_EQ(offered.size(), 1u);
  EXPECT_EQ(h.engine, "ee\xcc\x81");
  accept = false;
  h.feed("\xe2\x80\x8d");  // ZWJ refused by attach: passed on
  EXPECT_EQ(offered.size(), 2u);
  EXPECT_EQ(h.engine, "ee\xcc\x81\xe2\x80\x8d");
  h.feed("\xc3\xa9");  // not a mark: never offered
  EXPECT_EQ(offered.size(), 2u);
}

TEST(VTFilter, BBSModePassesShiftsAndNeverTranslates) {
  Harness h;
  h.f.setBBS(true);
  h.feed("\x1b(K[\x0e[\x0f\x1b(0q\x1bN[");
  EXPECT_EQ(h.engine, "[\x0e[\x0fq[");
}

TEST(VTFilter, WithoutSinkStringsAndReportsPass) {
  Harness h(80, 24, false);
  h.feed("\x1b[c\x1b[14t\x1b[?1;1S\x1b]22;hand\x07\x1bPq#\x1b\\\x1b[?38h\x1b[K");
  EXPECT_EQ(h.engine, "\x1b[c\x1b[14t\x1b[?1;1S\x1b]22;hand\x07\x1bPq#\x1b\\\x1b[K");
  EXPECT_TRUE(h.replies.empty());
}

TEST(VTFilter, StringOverflowDroppedWhole) {
  Harness h;
  std::string big = "\x1b]2;" + std::string(vtfMaxString + 1, 'x') + "\x07" + "ok";
  h.feed(big);
  EXPECT_EQ(h.engine, "ok");
  // The filter is still usable and the next string goes through.
  h.engine.clear();
  h.feed("\x1b]2;t\x07");
  EXPECT_EQ(h.engine, "\x1b]2;t\x07");
}

TEST(VTFilter, ApcTakenBySink) {
  Harness h;
  h.sink.takeAPC = true;
  h.feed("a\x1b_Gf=100;AAAA\x1b\\b");
  EXPECT_EQ(h.engine, "ab");
  EXPECT_EQ(h.sink.calls, std::vector<std::string>{"apc(Gf=100;AAAA)"});
}

TEST(VTFilter, TektronixEndsWhenSinkSays) {
  Harness h;
  h.sink.tekEnd = "\x03";
  h.feed("\x1b[?38hA\x03" "B");
  EXPECT_EQ(h.engine, "B");
  EXPECT_FALSE(h.f.inTek());
}

TEST(VTFilter, SinkSeesEngineUpToDate) {
  // Every byte before an erase or a cursor query reaches the engine first.
  Harness h;
  std::string atErase;
  struct OrderSink : FakeSink {
    std::string* engine;
    std::string* seen;
    void erase(uint8_t, int) override { *seen = *engine; }
  } s;
  s.engine = &h.engine;
  s.seen = &atErase;
  h.f.setSink(&s);
  h.feed("hello\x1b[2J");
  EXPECT_EQ(atErase, "hello");
}

}  // namespace
}  // namespace terminal::xterm
