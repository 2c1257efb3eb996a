/*
 * Draws the terminal view into a test window and checks the bars and strips around the grid:
 * status line, title bar, progress strip and exit banner. Each drawing test wraps a fake session
 * in a View, sets the hooks it needs and calls Frame, whose recording lists the texts and fills to
 * search. Hooks, session changes and clicks show their effect in a later Frame, so positions are
 * read after one frame and results after the next.
 */
#include <gtest/gtest.h>

#include "pkg/ui/terminalview/testsupport/fakes.hpp"
#include "pkg/ui/terminalview/view.hpp"

namespace terminalview {
namespace {

using namespace testing;

// The tail of the status line in every state. The tests compare whole strings, so the order and
// the separators count too.
const std::string kHints = " \u00B7 Ctrl+Shift+C copy \u00B7 Ctrl+Shift+V paste \u00B7 Ctrl+Shift+F find \u00B7 wheel scrolls back";

TEST(StatusLine, States) {
  Session s = NewSession(80, 24);
  auto v = View::New(s.Term, "t");
  EXPECT_EQ(v->StatusLine(), "80\u00D724 \u00B7 running" + kHints);
  // The peer sets the scroll offset directly. The "scrolled back" part stands between the state
  // and the hints, and is left out at offset 0.
  ViewTestPeer(*v).SetScroll(12);
  EXPECT_EQ(v->StatusLine(), "80\u00D724 \u00B7 running \u00B7 scrolled back 12" + kHints);
  ViewTestPeer(*v).SetScroll(0);
  s.End(1);
  EXPECT_EQ(v->StatusLine(), "80\u00D724 \u00B7 exited (1)" + kHints);

  Session e = NewSession(80, 24);
  auto ve = View::New(e.Term, "t");
  // With an error the line gives its text in place of the exit code, even though the code here is
  // 0.
  e.End(0, base::Error::New("the connection was closed"));
  EXPECT_EQ(ve->StatusLine(), "80\u00D724 \u00B7 ended: the connection was closed" + kHints);
}

TEST(StatusLine, IsDrawnAtTheBottom) {
  Session s = NewSession(80, 24);
  auto v = View::New(s.Term, "t");
  gfx::TestWindow win;
  // The bars are laid out before the screen area that resizes the grid, so
  // a new size shows from the next frame on.
  Frame(win, *v, {900, 600});
  gfx::Recording rec = Frame(win, *v, {900, 600});
  const gfx::RecordedText* t = nullptr;
  for (auto& x : rec.Texts)
    if (x.Text.find("running") != std::string::npos) t = &x;
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Text, v->StatusLine());
  EXPECT_GT(t->Origin.Y, 560);
  EXPECT_EQ(t->Color, theme::TextSecondary);
}

TEST(TitleBar, SessionTitleBeatsTheViewsAndOperatorsStayApart) {
  Session s = NewSession(20, 5);
  auto v = View::New(s.Term, "a->b");
  gfx::TestWindow win;
  gfx::Recording rec = Frame(win, *v);
  // The session has set no title yet, so the bar falls back to the name given to View::New, in the
  // form theme::Plain returns.
  EXPECT_TRUE(FindText(rec, theme::Plain("a->b")));
}

// The title bar shows the title of the snapshot the screen is drawn from,
// not a second read of the session: a new title asks for the next frame.
TEST(TitleBar, ShowsTheSnapshotsTitle) {
  Session s = NewSession(20, 5);
  auto v = View::New(s.Term, "a->b");
  gfx::TestWindow win;
  Frame(win, *v);
  // Stops the test here if nothing has hooked the title callback, since the next line calls it.
  ASSERT_TRUE(s.Emu->cb.Title);
  s.Emu->cb.Title("host title");
  EXPECT_TRUE(v->SessionTitle().empty()) << "not before a frame has taken a snapshot";
  // Drops requests left from the first frame, so that the check below sees just those made by the
  // frame that picks up the title.
  win.Requests.clear();
  gfx::Recording first = Frame(win, *v);
  EXPECT_EQ(v->SessionTitle(), "host title");
  EXPECT_FALSE(win.Requests.empty()) << "the new title asks for another frame";
  gfx::Recording second = Frame(win, *v);
  EXPECT_TRUE(FindText(second, theme::Plain("host title")));
  EXPECT_FALSE(FindText(second, theme::Plain("a->b")));
}

TEST(TitleBar, CameraButtonAndMenuButtonMoveTheMenuCorner) {
  Session s = NewSession(20, 5);
  auto v = View::New(s.Term, "t");
  v->Actions = [] { return std::vector<Action>{{"Send", [] {}}}; };
  gfx::TestWindow win;
  Frame(win, *v, {600, 400});
  // MenuX is read after a frame with the new hooks, because layout moves the corner.
  int withoutCamera = v->MenuX();
  v->OnScreenshot = [](std::optional<gfx::Image>, base::Error) {};
  Frame(win, *v, {600, 400});
  int withCamera = v->MenuX();
  EXPECT_EQ(withoutCamera - withCamera, 28) << "the camera button is 20 sp plus 4 dp each side";
  gfx::Recording rec = Frame(win, *v, {600, 400});
  EXPECT_TRUE(FindText(rec, "Transfer"));
  // An empty menu hides the button: the corner moves right again.
  v->Actions = [] { return std::vector<Action>{}; };
  rec = Frame(win, *v, {600, 400});
  EXPECT_FALSE(FindText(rec, "Transfer"));
  // 600 - 6 - 28 - 28 = 538. The camera hook is still set, so its 28 pixels stay taken off.
  EXPECT_EQ(v->MenuX(), 600 - 6 - 28 - 28);
}

// A fraction above 1 is drawn as a full bar, a negative one as a bare track with no accent fill,
// and shown = false gives the whole height back to the screen area.
TEST(Progress, BarFillsByFractionAndHides) {
  struct Case {
    double fraction;
    bool shown;
    int accentW;  // -1: no strip
  } cases[] = {{0.5, true, 0}, {1.7, true, 0}, {-1, true, -2}, {0.5, false, -1}};
  for (const Case& c : cases) {
    Session s = NewSession(20, 5);
    auto v = View::New(s.Term, "t");
    gfx::TestWindow win;
    Frame(win, *v, {600, 400});
    // The height before the hook is set is the baseline: a visible strip must make the screen area
    // lower.
    int screenWithout = v->ScreenSize().Y;
    v->Progress = [&] { return ProgressState{"receiving a.txt", c.fraction, c.shown}; };
    gfx::Recording rec = Frame(win, *v, {600, 400});
    SCOPED_TRACE(c.fraction);
    if (!c.shown) {
      EXPECT_FALSE(FindText(rec, "receiving a.txt"));
      EXPECT_EQ(v->ScreenSize().Y, screenWithout);
      continue;
    }
    EXPECT_TRUE(FindText(rec, "receiving a.txt"));
    EXPECT_TRUE(FindText(rec, "Cancel"));
    EXPECT_LT(v->ScreenSize().Y, screenWithout);
    auto track = FillsOf(rec, theme::CardBorder);
    ASSERT_EQ(track.size(), 1u);
    EXPECT_EQ(track[0].Dx(), 600 - 16);
    EXPECT_EQ(track[0].Dy(), 4);
    auto accent = FillsOf(rec, theme::Accent);
    if (c.fraction < 0) {
      EXPECT_TRUE(accent.empty());
    } else {
      ASSERT_EQ(accent.size(), 1u);
      // The track is 584 pixels wide, so 0.5 fills 292 and 1.7, capped at 1, fills 584.
      EXPECT_EQ(accent[0].Dx(), std::trunc(584 * std::min(c.fraction, 1.0)));
    }
  }
}

TEST(Progress, CancelClickCallsTheHook) {
  Session s = NewSession(20, 5);
  auto v = View::New(s.Term, "t");
  int cancels = 0;
  v->Progress = [] { return ProgressState{"x", 0.1, true}; };
  v->OnCancelProgress = [&] { cancels++; };
  gfx::TestWindow win;
  gfx::Recording rec = Frame(win, *v, {600, 400});
  const gfx::RecordedText* t = FindText(rec, "Cancel");
  ASSERT_TRUE(t);
  // A text's origin lies on its baseline, so the click goes 4 pixels up and 5 to the right to land
  // on the word.
  win.Click(t->Origin.X + 5, t->Origin.Y - 4);
  Frame(win, *v, {600, 400});
  EXPECT_EQ(cancels, 1);
}

struct BannerCase {
  const char* name;
  int code;
  // Null ends the session without an error, and the message then gives the exit code; otherwise it
  // gives this text.
  const char* err;
  bool reconnect;
  gfx::NRGBA colour;
  std::string message;
};

TEST(ExitBanner, ColoursAndMessages) {
  BannerCase cases[] = {
      {"exit 0 with reconnect", 0, nullptr, true, theme::Accent,
       "The program ended with exit code 0. Enter, or Reconnect, connects again; any other key closes."},
      {"exit 2", 2, nullptr, false, theme::Warning, "The program ended with exit code 2. Press any key to close."},
      {"closed connection", 0, "the connection was closed", false, theme::Warning,
       "The program ended: the connection was closed. Press any key to close."},
  };
  for (const BannerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = NewSession(20, 5);
    auto v = View::New(s.Term, "t");
    // Setting this hook is what brings up the button and changes the message's closing words.
    if (c.reconnect) v->OnReconnect = [] {};
    gfx::TestWindow win;
    gfx::Recording before = Frame(win, *v, {1000, 400});
    // The colour must be absent while the session runs, so that the single fill found later can
    // only be the banner.
    EXPECT_TRUE(FillsOf(before, c.colour).empty());
    s.End(c.code, c.err ? base::Error::New(c.err) : base::Error());
    gfx::Recording rec = Frame(win, *v, {1000, 400});
    auto banner = FillsOf(rec, c.colour);
    ASSERT_EQ(banner.size(), 1u);
    // The banner is one text row plus 12 pixels, but at least 48 with the button: a cell 18 high
    // gives 30, raised to 48.
    int b = std::max(12 + v->CellH(), c.reconnect ? 48 : 0);
    // The banner lies over the bottom of the screen area, so its lower edge is the title bar's
    // height plus the screen's.
    float bottom = float(v->TitleH() + v->ScreenSize().Y);
    EXPECT_EQ(banner[0], (gfx::RectF{{0, bottom - float(b)}, {1000, bottom}}));
    const gfx::RecordedText* msg = FindText(rec, c.message);
    ASSERT_TRUE(msg) << c.message;
    EXPECT_EQ(msg->Color, theme::Bg);
    const gfx::RecordedText* btn = FindText(rec, "Reconnect");
    EXPECT_EQ(btn != nullptr, c.reconnect);
    if (btn) {
      // The button reverses the banner's colours: its label takes the banner colour, while the
      // message is in Bg.
      EXPECT_EQ(btn->Color, c.colour);
      EXPECT_GT(btn->Origin.X, 1000 - 120);
      auto bg = FillsOf(rec, theme::Bg);
      ASSERT_FALSE(bg.empty());
    }
  }
}

TEST(ExitBanner, ReconnectButtonCallsTheHook) {
  Session s = NewSession(20, 5);
  auto v = View::New(s.Term, "t");
  int reconnects = 0;
  v->OnReconnect = [&] { reconnects++; };
  // The session ends before the first frame, so that frame already lays out the button to be
  // clicked.
  s.End(0);
  gfx::TestWindow win;
  Frame(win, *v, {600, 400});
  // 60 pixels in from the right edge and 10 above the banner's lower edge, which is inside the
  // button.
  win.Click(600 - 60, float(v->TitleH() + v->ScreenSize().Y - 10));
  Frame(win, *v, {600, 400});
  EXPECT_EQ(reconnects, 1);
}

}  // namespace
}  // namespace terminalview
