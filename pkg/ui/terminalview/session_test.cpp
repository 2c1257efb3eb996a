// The exit banner over real programs: sh on a pseudo-terminal behind the
// xterm emulation, drawn by the recording back end.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/terminal/net/pty.hpp"
#include "pkg/terminal/registry/registry.hpp"
#include "pkg/ui/terminalview/testsupport/fakes.hpp"

namespace terminalview {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Each program has ended before its view exists, so a single frame is enough to see the banner.
// Checking for the other colour as well catches a banner drawn in both or in the wrong one.
TEST(RealShell, ExitStatusChoosesTheBanner) {
  struct Case {
    const char* cmd;
    int code;
    gfx::NRGBA banner, other;
  } cases[] = {
      {"exit 2", 2, theme::Warning, theme::Accent},
      {"exit 0", 0, theme::Accent, theme::Warning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto emu = terminal::registry::NewEmulation("xterm", 100, 30);
    ASSERT_TRUE(emu) << emu.error().Text();
    auto pty = terminal::net::StartPTY({"sh", "-c", c.cmd}, "", 100, 30);
    ASSERT_TRUE(pty) << pty.error().Text();
    auto term = terminal::Term::NewWith(*emu, std::shared_ptr<terminal::Transport>(std::move(*pty)), [] {});
    // Without this wait the frame could be drawn while sh still runs, with no exit code to choose
    // a colour by.
    ASSERT_TRUE(term->Done().WaitFor(20s));
    auto v = View::New(term, "sh");
    gfx::TestWindow win;
    gfx::Recording rec = Frame(win, *v, {1000, 500});
    EXPECT_EQ(term->Exited().Code, c.code);
    auto fills = FillsOf(rec, c.banner);
    ASSERT_EQ(fills.size(), 1u);
    // Fills are in window pixels, so the title height is added to the screen area's height to get
    // the banner's bottom edge.
    EXPECT_EQ(fills[0].Max.Y, float(v->TitleH() + v->ScreenSize().Y));
    EXPECT_EQ(fills[0].Dx(), 1000);
    EXPECT_TRUE(FillsOf(rec, c.other).empty());
    std::string msg = fmt::format("The program ended with exit code {}. Press any key to close.", c.code);
    EXPECT_TRUE(FindText(rec, msg)) << msg;
    EXPECT_NE(v->StatusLine().find(fmt::format("exited ({})", c.code)), std::string::npos) << v->StatusLine();
    term->Close();
  }
}

}  // namespace
}  // namespace terminalview

namespace terminalview {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(RealShell, CursorHiddenByTheHostIsNotDrawn) {
  struct Case {
    const char* printf;
    // Strokes expected in the frame; 1 also means that the wait below expects a visible cursor, 0
    // a hidden one.
    size_t outlines;
  } cases[] = {{"printf 'x'; read x", 1}, {"printf 'x\\033[?25l'; read x", 0}};
  // The trailing read keeps sh alive, so the cursor is judged on a running session. The doubled
  // backslash leaves \033 for the shell's printf to turn into ESC.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printf);
    auto emu = terminal::registry::NewEmulation("xterm", 100, 30);
    ASSERT_TRUE(emu);
    auto pty = terminal::net::StartPTY({"sh", "-c", c.printf}, "", 100, 30);
    ASSERT_TRUE(pty) << pty.error().Text();
    auto term = terminal::Term::NewWith(*emu, std::shared_ptr<terminal::Transport>(std::move(*pty)), [] {});
    auto v = View::New(term, "sh");
    // Waits for the output, and for the cursor flag to say what the host asked.
    auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      terminal::ScreenSnapshot snap = term->Snapshot(0);
      // The text alone is not enough: in the second case "x" may be on screen before the hide
      // sequence is processed, while CursorVisible is still true.
      if (snap.CellAt(0, 0).Text == "x" && snap.CursorVisible == (c.outlines == 1)) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(10ms);
    }
    gfx::TestWindow win;
    EXPECT_EQ(Frame(win, *v, {600, 300}).Strokes.size(), c.outlines);
    // sh is still blocked in read, so the session has to be closed before its end can be awaited.
    term->Close();
    term->Done().WaitFor(20s);
  }
}

}  // namespace
}  // namespace terminalview
