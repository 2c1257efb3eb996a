// A local session end to end: the xterm emulation joined to a program on a
// pseudo-terminal by Term; what the program prints shows in Snapshot, and
// its exit status is the session's.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "pkg/terminal/net/pty.hpp"
#include "pkg/terminal/term.hpp"
#include "pkg/terminal/xterm/xterm.hpp"

namespace terminal::xterm {
namespace {

using namespace std::chrono_literals;
using namespace terminal::net;  // the transports are the test's peer line

std::string RowText(const ScreenSnapshot& s, int row) {
  std::string out;
  out = s.RowText(row);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

class Session {
 public:
  explicit Session(std::vector<std::string> argv) {
    auto p = StartPTY(argv, "", 80, 24);
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return;
    term = Term::NewWith(NewXterm(80, 24), std::shared_ptr<Transport>(std::move(*p)), [this] {
      std::lock_guard lk(mu_);
      ++changes_;
      cv_.notify_all();
    });
  }
  // The session goes first: its threads call the change callback, which
  // uses the members below.
  ~Session() {
    if (!term) return;
    term->Close();
    term->Done().WaitFor(20s);
    term.reset();
  }
  // Waits until row `row` of the screen reads `want`.
  bool WaitRow(int row, const std::string& want) {
    auto until = std::chrono::steady_clock::now() + 20s;
    std::unique_lock lk(mu_);
    for (;;) {
      // The count is read before the snapshot, so a change made while it is
      // taken is never missed.
      uint64_t seen = changes_;
      lk.unlock();
      auto snap = term->Snapshot(0);
      lk.lock();
      if (RowText(snap, row) == want) return true;
      if (!cv_.wait_until(lk, until, [&] { return changes_ != seen; })) return false;
    }
  }

  std::shared_ptr<Term> term;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t changes_ = 0;
};

TEST(LocalSession, PrintfShowsInSnapshot) {
  Session s({"/bin/sh", "-c", "printf 'hello \\033[1mworld\\033[0m\\n%s\\n' \"$TERM\"; exec sleep 60"});
  ASSERT_TRUE(s.term);
  ASSERT_TRUE(s.WaitRow(0, "hello world"));
  EXPECT_TRUE(s.WaitRow(1, "xterm-256color"));
  auto snap = s.term->Snapshot(0);
  EXPECT_EQ(snap.Cols, 80);
  EXPECT_EQ(snap.Rows, 24);
  EXPECT_FALSE(snap.CellAt(0, 0).Bold);
  EXPECT_TRUE(snap.CellAt(6, 0).Bold);
  EXPECT_EQ(snap.CursorY, 2);
  // Closing hangs the program up; the session reports how it ended.
  s.term->Close();
  ASSERT_TRUE(s.term->Done().WaitFor(20s));
  auto st = s.term->Exited();
  EXPECT_TRUE(st.Exited);
  EXPECT_EQ(st.Code, 129);
}

TEST(LocalSession, TypedTextReachesTheProgramAndItsExitEndsTheSession) {
  Session s({"/bin/sh", "-c", "read line; printf 'got %s\\n' \"$line\"; exit 3"});
  ASSERT_TRUE(s.term);
  s.term->Text("abc");
  s.term->Key(KeyEnter, 0);
  EXPECT_TRUE(s.WaitRow(1, "got abc"));
  ASSERT_TRUE(s.term->Done().WaitFor(20s));
  auto st = s.term->Exited();
  EXPECT_TRUE(st.Exited);
  EXPECT_EQ(st.Code, 3);
  EXPECT_FALSE(st.Err);
}

TEST(LocalSession, ResizeReachesTheProgram) {
  Session s({"/bin/sh", "-c", "read x; stty size; exec sleep 60"});
  ASSERT_TRUE(s.term);
  s.term->Resize(100, 30);
  s.term->Key(KeyEnter, 0);
  EXPECT_TRUE(s.WaitRow(1, "30 100"));
}

}  // namespace
}  // namespace terminal::xterm
