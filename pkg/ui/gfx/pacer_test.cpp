// The frame pacer's rules on an invented clock: when the frame that host
// output asks for is due.
#include "pkg/ui/gfx/pacer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gfx {
namespace {

using namespace std::chrono_literals;
using TimePoint = FramePacer::Clock::time_point;

TimePoint at(std::chrono::microseconds us) { return TimePoint(us); }

// A script of events (times in microseconds) and the due time asked at the
// end, relative to the last output.
struct Case {
  std::string name;
  struct Step {
    char kind;  // 'o' output, 'i' input, 'd' frame drawn, 'c' it took us
    int us;
  };
  std::vector<Step> steps;
  int lastOutputUs;
  int wantDueUs;  // -1: nothing due
};

// Output right after every frame, one frame per refresh, from..to (µs).
std::vector<Case::Step> flood(int from, int to, std::vector<Case::Step> then = {}) {
  std::vector<Case::Step> s;
  for (int t = from; t < to; t += 16000) s.insert(s.end(), {{'o', t}, {'d', t + 3000}});
  s.insert(s.end(), then.begin(), then.end());
  return s;
}

class PacerCase : public ::testing::TestWithParam<Case> {};

TEST_P(PacerCase, FrameIsDueWhenTheRulesSay) {
  const Case& c = GetParam();
  FramePacer p({16000us, 3000us, 250000us});
  for (auto s : c.steps) {
    switch (s.kind) {
      case 'o': p.Output(at(std::chrono::microseconds(s.us))); break;
      case 'i': p.Input(at(std::chrono::microseconds(s.us))); break;
      case 'd': p.Drawn(at(std::chrono::microseconds(s.us))); break;
      case 'c': p.Took(std::chrono::microseconds(s.us)); break;
    }
  }
  TimePoint due = p.Due(at(std::chrono::microseconds(c.lastOutputUs)));
  if (c.wantDueUs < 0) {
    EXPECT_EQ(due, TimePoint::max());
  } else {
    EXPECT_EQ(due, at(std::chrono::microseconds(c.wantDueUs)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PacerCase,
    ::testing::Values(
        Case{"NothingPendingNothingDue", {}, 0, -1},
        Case{"AfterADrawnFrameNothingIsDue", {{'o', 1000}, {'d', 5000}}, 1000, -1},
        // The first output of a quiet window: drawn after the repaint delay.
        Case{"OneChunkWaitsTheDelay", {{'o', 100000}}, 100000, 103000},
        // Output that keeps coming restarts the delay...
        Case{"FurtherOutputRestartsTheDelay", {{'o', 100000}}, 108000, 111000},
        // ...but the frame is never held past one refresh.
        Case{"TheHoldEndsAfterARefresh", {{'o', 100000}}, 115000, 116000},
        // Frames caused by output come at most once per refresh (and the
        // first output after the first frame is no flood).
        Case{"AtMostOneFramePerRefresh", {{'d', 100000}, {'o', 101000}}, 101000, 116000},
        Case{"AQuietGapNeedsNoWait", {{'d', 100000}, {'o', 200000}}, 200000, 203000},
        // The echo of a key is drawn at once, even right after a frame.
        Case{"TheEchoOfInputIsDrawnAtOnce", {{'d', 100000}, {'i', 100500}, {'d', 100500}, {'o', 101000}}, 101000,
             101000},
        // Only the first output frame after the input skips the wait.
        Case{"OnlyTheFirstOutputAfterInputSkipsTheWait",
             {{'i', 100000}, {'d', 100000}, {'o', 101000}, {'d', 101000}, {'o', 102000}},
             102000,
             117000},
        // Output that was waiting before the key is not its echo: the key's
        // own frame draws it, and the echo that follows is still at once.
        Case{"OutputWaitingBeforeTheKeyIsNotItsEcho",
             {{'o', 99000}, {'i', 100000}, {'d', 100000}, {'o', 101000}},
             101000,
             101000},
        // Output long after the input is no echo.
        Case{"LateOutputIsNoEcho", {{'i', 100000}, {'d', 100000}, {'o', 900000}}, 900000, 903000},
        // Output that has kept coming for a while (50 ms) is a flood:
        // drawn once per FloodEvery (50 ms) instead of once per refresh...
        Case{"AFloodIsDrawnLessOften", flood(100000, 420000, {{'o', 420000}}), 420000, 407000 + 50000},
        Case{"AFloodBeginsAfterItsLength", flood(100000, 150000, {{'o', 152000}}), 152000, 151000 + 50000},
        // ...but not before it has lasted a while...
        Case{"AShortBurstIsNotAFlood", flood(100000, 140000, {{'o', 140000}}), 140000, 135000 + 16000},
        // ...and the echo of a key is still drawn at once,
        Case{"TheEchoIsDrawnAtOnceDuringAFlood",
             flood(100000, 400000, {{'i', 395000}, {'d', 395000}, {'o', 396000}}),
             396000,
             396000},
        // and a pause ends it.
        Case{"APauseEndsAFlood", flood(100000, 420000, {{'o', 600000}}), 600000, 603000},
        // A frame that was slow to draw is followed by output's next frame
        // only after five times its cost...
        Case{"ASlowFrameSpacesOutputsNextFrame", {{'d', 100000}, {'c', 10000}, {'o', 101000}}, 101000, 150000},
        // ...and during a flood after twenty times its cost, within the same
        // bound...
        Case{"ASlowFrameSpacesAFloodsFrames", flood(100000, 420000, {{'c', 20000}, {'o', 420000}}), 420000,
             407000 + 400000},
        Case{"ASlowFloodFramesWaitHasABound", flood(100000, 420000, {{'c', 30000}, {'o', 420000}}), 420000,
             407000 + 500000},
        Case{"ASlowFramesWaitHasABound", {{'d', 100000}, {'c', 300000}, {'o', 101000}}, 101000, 600000},
        // ...a quick one keeps the refresh's pace...
        Case{"AQuickFrameKeepsTheRefreshPace", {{'d', 100000}, {'c', 2000}, {'o', 101000}}, 101000, 116000},
        // ...and the echo of a key is still drawn at once,
        Case{"TheEchoIsDrawnAtOnceAfterASlowFrame",
             {{'d', 100000}, {'c', 30000}, {'i', 100500}, {'d', 100500}, {'o', 101000}},
             101000,
             101000},
        // as is a quiet window's first output after a pause.
        Case{"OutputAfterAPauseIsNotHeldBackByASlowFrame", {{'d', 100000}, {'c', 10000}, {'o', 400000}}, 400000,
             403000}),
    [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
}  // namespace gfx
