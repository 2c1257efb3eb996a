// ANSI-BBS inside a real session (Term): its images decode outside the
// screen lock, as the xterm's do, and what follows an image still shows in
// order; its snapshot carries the fixed grid.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "pkg/terminal/bbs/ansibbs.hpp"
#include "pkg/terminal/term.hpp"
#include "pkg/terminal/testsupport/fakes.hpp"

namespace terminal::bbs {
namespace {

using namespace terminal::testing;

TEST(AnsiBBSSession, ImagesDecodeOutsideTheScreenLock) {
  // A solid 2 x 6 sixel image of colour register 1.
  const std::string sixel = "\x1bPq#1;2;100;0;0#1~~\x1b\\";
  auto a = NewAnsiBBS({});
  auto tr = std::make_shared<SockTransport>();
  auto t = Term::NewWith(a, tr, [] {});
  decodeWatch watch;
  watch.attach(*a, t);
  // Code page 437 on both sides of the image: the filter's output goes on
  // after it.
  WritePeer(tr->Peer(), "before\xC9" + sixel + "after\xBB");
  ASSERT_TRUE(waitUntil([&] { return t->Snapshot(0).CellAt(6, 0).Text == "\u2554"; }));
  ASSERT_TRUE(waitUntil([&] { return t->Snapshot(0).Graphics.size() == 1; })) << "the image was never placed";
  watch.join();
  EXPECT_EQ(watch.decodes.load(), 1);
  EXPECT_TRUE(watch.drawnDuringDecode) << "a frame waited for the decode";
  ASSERT_TRUE(waitUntil([&] {
    auto s = t->Snapshot(0);
    return s.CellAt(7, 0).Text == "a" || s.CellAt(0, 1).Text == "a";
  })) << "the text after the image never showed";
  auto snap = t->Snapshot(0);
  EXPECT_EQ(snap.Graphics[0].Col, 7);
  EXPECT_EQ(snap.Graphics[0].Line, 0);
  ASSERT_TRUE(snap.Grid);
  EXPECT_EQ(snap.Grid->Cols, bbsCols);
  EXPECT_EQ(snap.Grid->Rows, bbsRows);
  t->Close();
  ASSERT_TRUE(t->Done().WaitFor(kWait));
}

}  // namespace
}  // namespace terminal::bbs
