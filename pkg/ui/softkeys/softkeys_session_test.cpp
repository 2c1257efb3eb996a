// The soft keys against a real shell: cat -v on a pseudo-terminal shows the
// bytes that the F5 soft key sends through the xterm emulation.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "pkg/terminal/net/pty.hpp"
#include "pkg/terminal/term.hpp"
#include "pkg/terminal/xterm/xterm.hpp"
#include "pkg/ui/gfx/record.hpp"
#include "pkg/ui/gfx/testsupport/testwindow.hpp"
#include "pkg/ui/softkeys/softkeys.hpp"

namespace softkeys {
namespace {

using namespace std::chrono_literals;

// Strips the blanks that pad the row on the right, so it compares equal to bare text; a blank row
// gives an empty string.
std::string rowText(const terminal::ScreenSnapshot& s, int row) {
  std::string out;
  out = s.RowText(row);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

TEST(SoftKeysSession, F5InCatDashVShowsItsSequence) {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t changes = 0;
  // Echo goes off before "ready" is printed, so once that word shows, bytes sent later appear just
  // once, as cat -v prints them.
  auto p = terminal::net::StartPTY({"/bin/sh", "-c", "stty -echo; echo ready; exec cat -v"}, "", 80, 24);
  ASSERT_TRUE(p) << p.error().Text();
  auto term = terminal::Term::NewWith(terminal::xterm::NewXterm(80, 24), std::shared_ptr<terminal::Transport>(std::move(*p)),
                                      [&] {
                                        std::lock_guard lk(mu);
                                        changes++;
                                        cv.notify_all();
                                      });
  // Rereads the row after each reported change until it equals want, against one deadline of 20 s
  // for the whole wait.
  auto waitRow = [&](int row, const std::string& want) {
    auto until = std::chrono::steady_clock::now() + 20s;
    std::unique_lock lk(mu);
    for (;;) {
      // The count is taken before the snapshot: a change that lands during Snapshot makes the wait
      // below return at once, so it is not missed. The lock is released around Snapshot because
      // the change callback takes mu too.
      uint64_t seen = changes;
      lk.unlock();
      auto snap = term->Snapshot(0);
      lk.lock();
      if (rowText(snap, row) == want) return true;
      if (!cv.wait_until(lk, until, [&] { return changes != seen; })) return false;
    }
  };
  ASSERT_TRUE(waitRow(0, "ready"));

  SoftKeys s;
  s.Layer = "xterm";
  s.Out.Key = [&](terminal::Key k, terminal::Mod m) { term->Key(k, m); };
  s.Out.Text = [&](std::string_view t) { term->Text(t); };
  auto th = theme::NewDarkTheme();
  gfx::TestWindow w;
  auto frame = [&] {
    auto ctx = w.Begin({600, 200});
    s.Layout(*th, ctx);
    w.End();
  };
  // Aims slightly right of and above the origin of the drawn label. The click takes effect in the
  // next frame(), whose Layout handles it.
  auto click = [&](const std::string& label) {
    for (auto& t : gfx::Record(w.Ops).Texts)
      if (t.Text == label) {
        w.Click(t.Origin.X + 2, t.Origin.Y - 3);
        return true;
      }
    return false;
  };
  frame();
  ASSERT_TRUE(click("F1\u2013F12"));
  frame();
  ASSERT_TRUE(click("F5"));
  frame();
  term->Key(terminal::KeyEnter, 0);
  // cat -v prints the line once it is complete (echo is off).
  EXPECT_TRUE(waitRow(1, "^[[15~"));
  // The wait lets the session end while mu, cv and changes, which its callback refers to, still
  // exist.
  term->Close();
  term->Done().WaitFor(20s);
}

}  // namespace
}  // namespace softkeys
