/*
 * Drives the kitty animation code through command strings and checks the replies, the stored
 * frames, the memory count and the drawn pixels. Time comes from the rig's settable clock, so
 * playback is checked to the millisecond without waiting. A typical test stores an image, adds
 * frames with a=f, starts or alters playback with a=a, then asks which frame is due. Commands
 * count frames from 1, while the frames vector and the expected indexes count from 0. Commands
 * sent with q=2 leave no reply behind, so a later take() sees just the reply under test.
 */
#include <gtest/gtest.h>

#include "pkg/terminal/graphics/kitty.hpp"
#include "pkg/terminal/graphics/testsupport/kittyrig.hpp"

namespace terminal::graphics {
namespace {

using namespace kittytest;
using std::chrono::milliseconds;

const NRGBA red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255}, grey{9, 9, 9, 255};

std::string solid(int w, int h, NRGBA c) {
  return b64(rgbaOf(w, h, [&](int, int) { return c; }));
}

// Image 1 (1 x 1) with frames red, green, blue and the given gaps, placed.
void threeFrames(Rig& r, int g1, int g2, int g3) {
  storeSolid(r, 1, 1, 1, red);
  // The stored image is itself frame 1, so a=f adds only frames 2 and 3. Frame 1 gets its gap
  // afterwards through a=a with r=1.
  r.cmd("a=f,i=1,q=2,f=32,s=1,v=1,z=" + std::to_string(g2), solid(1, 1, green));
  r.cmd("a=f,i=1,q=2,f=32,s=1,v=1,z=" + std::to_string(g3), solid(1, 1, blue));
  r.cmd("a=a,i=1,q=2,r=1,z=" + std::to_string(g1));
  r.cmd("a=p,i=1,q=2");
  // A failed ASSERT returns from this helper only; the calling test runs on.
  ASSERT_EQ(r.image(1)->frames.size(), 3u);
}

// The rig's clock at the start of each test.
const KittyClock::time_point t0 = KittyClock::time_point(std::chrono::hours(1000));

void setTime(Rig& r, int ms) { r.t = t0 + milliseconds(ms); }
// Asks for the frame at a given time without moving the rig's clock. The remainder is cut to whole
// milliseconds.
std::pair<size_t, int64_t> frameAt(Rig& r, int ms) {
  auto [f, rem] = r.image(1)->at(t0 + milliseconds(ms));
  return {f, std::chrono::duration_cast<milliseconds>(rem).count()};
}
// Expects exactly one graphic on screen. With none, the check fails and a transparent pixel is
// returned, so g[0] is not read from an empty list.
NRGBA drawn(Rig& r) {
  auto g = r.layer.Graphics();
  EXPECT_EQ(g.size(), 1u);
  return g.empty() ? NRGBA{} : pixel(*g[0].Image, 0, 0);
}

TEST(KittyAnim, TimingOnAFakeClock) {
  struct Step {
    int ms;
    size_t frame;
    // Milliseconds until the next frame is due; 0 when playback rests.
    int64_t remaining;
  };
  struct Case {
    std::string name, start;
    std::vector<Step> steps;
  };
  // The gaps 100, 0 and 200 make a loop of 300 ms in which index 1 is never shown. At 150 the last
  // frame has run 50 of its 200 ms, leaving 150. With v=3, 650 is 50 ms into the third play, and
  // playback rests from 900.
  const Case cases[] = {
      {"loop skips zero gaps", "s=3", {{0, 0, 100}, {50, 0, 50}, {150, 2, 150}, {299, 2, 1}, {350, 0, 50}, {3050, 0, 50}}},
      {"loading mode rests on the last frame", "s=2", {{50, 0, 50}, {299, 2, 1}, {300, 2, 0}, {5000, 2, 0}}},
      {"three plays", "s=3,v=3", {{650, 0, 50}, {850, 2, 50}, {900, 2, 0}, {9000, 2, 0}}},
      {"v=1 plays without end", "s=3,v=1", {{30050, 0, 50}}},
      {"stopped shows frame 1", "s=1", {{150, 0, 0}}},
  };
  for (const auto& c : cases) {
    Rig r;
    threeFrames(r, 100, 0, 200);
    // The clock must be at 0 before the start command, since the steps are measured from there.
    setTime(r, 0);
    r.cmd("a=a,i=1,q=2," + c.start);
    for (const auto& s : c.steps) {
      EXPECT_EQ(frameAt(r, s.ms), (std::pair<size_t, int64_t>{s.frame, s.remaining})) << c.name << " at " << s.ms;
    }
  }
}

TEST(KittyAnim, GraphicsAndAnimatingFollowTheClock) {
  Rig r;
  threeFrames(r, 100, 0, 200);
  setTime(r, 0);
  EXPECT_EQ(r.k.Animating(), std::chrono::nanoseconds(0));  // not running yet
  r.cmd("a=a,i=1,q=2,s=2");
  setTime(r, 50);
  EXPECT_EQ(drawn(r), red);
  // Animating() gives the time to the next change: frame 1 lasts until 100, so 50 ms remain.
  EXPECT_EQ(r.k.Animating(), milliseconds(50));
  setTime(r, 150);
  EXPECT_EQ(drawn(r), blue);
  EXPECT_EQ(r.k.Animating(), milliseconds(150));
  setTime(r, 300);
  EXPECT_EQ(drawn(r), blue);
  EXPECT_EQ(r.k.Animating(), std::chrono::nanoseconds(0));  // resting: nothing to redraw
}

TEST(KittyAnim, StopFreezesAndRestartBegins) {
  Rig r;
  threeFrames(r, 100, 0, 200);
  setTime(r, 0);
  r.cmd("a=a,i=1,q=2,s=3");
  setTime(r, 150);
  r.cmd("a=a,i=1,q=2,s=1");
  // Stopped at 150, the animation holds index 2 however late it is asked.
  EXPECT_EQ(frameAt(r, 1000).first, 2u);
  setTime(r, 1000);
  EXPECT_EQ(drawn(r), blue);
  r.cmd("a=a,i=1,q=2,s=3");
  // The restart at 1000 begins with frame 1 instead of resuming index 2, so at 1050 half of its
  // 100 ms remain.
  EXPECT_EQ(frameAt(r, 1050), (std::pair<size_t, int64_t>{0, 50}));
}

TEST(KittyAnim, JumpToFrameKeepsPlaying) {
  Rig r;
  threeFrames(r, 100, 100, 100);
  setTime(r, 0);
  r.cmd("a=a,i=1,q=2,s=3");
  setTime(r, 50);
  // The jump gives frame 2 its full gap from now, 50 to 150. At 160 the next frame has therefore
  // run 10 ms and has 90 left.
  r.cmd("a=a,i=1,c=2");
  EXPECT_EQ(r.take(), "\x1b_Gi=1;OK\x1b\\");
  EXPECT_EQ(frameAt(r, 50), (std::pair<size_t, int64_t>{1, 100}));
  EXPECT_EQ(frameAt(r, 160), (std::pair<size_t, int64_t>{2, 90}));
  r.cmd("a=a,i=1,c=4");
  EXPECT_EQ(r.take(), "\x1b_Gi=1;ENOENT:no such frame\x1b\\");
  r.cmd("a=a,i=9,s=3");
  EXPECT_EQ(r.take(), "\x1b_Gi=9;ENOENT:no such image\x1b\\");
}

TEST(KittyAnim, FrameCountLimit) {
  Rig r;
  storeSolid(r, 1, 1, 1, red);
  // The stored image counts as a frame, so 1023 additions reach the limit of 1024.
  for (int i = 0; i < 1023; i++) r.cmd("a=f,i=1,q=2,f=32,s=1,v=1", solid(1, 1, green));
  EXPECT_EQ(r.image(1)->frames.size(), 1024u);
  r.cmd("a=f,i=1,f=32,s=1,v=1", solid(1, 1, green));
  EXPECT_EQ(r.take(), "\x1b_Gi=1;ENOSPC:too many frames\x1b\\");
  r.cmd("a=f,i=1,r=5,f=32,s=1,v=1", solid(1, 1, blue));  // editing still works
  EXPECT_EQ(r.take(), "\x1b_Gi=1;OK\x1b\\");
  EXPECT_EQ(r.image(1)->frames[4].img.At(0, 0), blue);
  // One RGBA pixel per frame: the edit replaced pixels in place, and the refused frame added
  // nothing.
  EXPECT_EQ(r.k.state().memory, 1024 * 4);
}

// The image being edited is never evicted, so its own frames must fit the
// quota: otherwise one image could hold 1024 frames of 16 Mi pixels.
TEST(KittyAnim, FramesOfOneImageStayWithinTheQuota) {
  Rig r;
  // Room for three 10 x 10 RGBA pictures of 400 bytes. Images 1 and 2 take two, and the first
  // added frame takes the third.
  r.quota = 3 * 10 * 10 * 4;
  storeSolid(r, 2, 10, 10);
  storeSolid(r, 1, 10, 10);
  r.cmd("a=f,i=1,f=32,s=10,v=10", solid(10, 10, green));
  EXPECT_EQ(r.take(), "\x1b_Gi=1;OK\x1b\\");
  EXPECT_NE(r.image(2), nullptr);
  r.cmd("a=f,i=1,f=32,s=10,v=10", solid(10, 10, green));
  EXPECT_EQ(r.take(), "\x1b_Gi=1;OK\x1b\\");
  EXPECT_EQ(r.image(2), nullptr);  // another image made room
  // Image 1 now fills the quota alone with three frames and nothing else is left to evict, so the
  // frame is refused and the count stays.
  r.cmd("a=f,i=1,f=32,s=10,v=10", solid(10, 10, green));
  EXPECT_EQ(r.take(), "\x1b_Gi=1;ENOSPC:too many frames\x1b\\");
  EXPECT_EQ(r.image(1)->frames.size(), 3u);
  EXPECT_EQ(r.k.state().memory, 3 * 10 * 10 * 4);
}

TEST(KittyAnim, FrameDataPlacementAndBlending) {
  Rig r;
  storeSolid(r, 1, 4, 2, grey);
  struct Case {
    std::string keys, want;
  };
  const Case cases[] = {
      {"x=3,s=2,v=1", "\x1b_Gi=1;EINVAL:the frame's data is outside the image\x1b\\"},
      {"x=2,s=2,v=1", "\x1b_Gi=1;OK\x1b\\"},
      {"y=1,s=1,v=2", "\x1b_Gi=1;EINVAL:the frame's data is outside the image\x1b\\"},
      {"r=3,s=1,v=1", "\x1b_Gi=1;ENOENT:no such frame\x1b\\"},
      {"c=5,s=1,v=1", "\x1b_Gi=1;ENOENT:no such frame\x1b\\"},
  };
  // The cases share one image and only the second succeeds, so r=3 is tried while two frames
  // exist. The payload's 16 bytes exceed the 4 or 8 needed; surplus data is accepted.
  for (const auto& c : cases) {
    r.cmd("a=f,i=1,f=32," + c.keys, b64(rgbaOf(2, 2, [](int, int) { return red; })));
    EXPECT_EQ(r.take(), c.want) << c.keys;
  }
  r.cmd("a=f,i=7,f=32,s=1,v=1", solid(1, 1, red));
  EXPECT_EQ(r.take(), "\x1b_Gi=7;ENOENT:no such image\x1b\\");
  r.cmd("a=f,i=1,f=32,s=1,v=1", "*");
  EXPECT_EQ(r.take(), "\x1b_Gi=1;EINVAL:the data isn't base64\x1b\\");

  // Frame 2 came from a transparent background with red at (2..3, 0).
  const kimage& im = *r.image(1);
  ASSERT_EQ(im.frames.size(), 2u);
  EXPECT_EQ(im.frames[1].img.At(0, 0), (NRGBA{}));
  EXPECT_EQ(im.frames[1].img.At(3, 0), red);

  // A new frame from frame 1 with half-transparent blue blended, and one
  // with it replacing the pixels; a background colour for a plain frame.
  const NRGBA half{0, 0, 255, 128};
  r.cmd("a=f,i=1,q=2,c=1,f=32,s=1,v=1", b64(rgbaOf(1, 1, [&](int, int) { return half; })));
  r.cmd("a=f,i=1,q=2,c=1,X=1,f=32,s=1,v=1", b64(rgbaOf(1, 1, [&](int, int) { return half; })));
  r.cmd("a=f,i=1,q=2,Y=4278190335,f=32,s=1,v=1", b64(rgbaOf(1, 1, [&](int, int) { return NRGBA{}; })));
  const kimage& im2 = *r.image(1);
  ASSERT_EQ(im2.frames.size(), 5u);
  const NRGBA blended = im2.frames[2].img.At(0, 0);
  EXPECT_NEAR(blended.B, 132, 1);  // 255 x 128/255 + 9 x 127/255
  EXPECT_NEAR(blended.R, 4, 1);
  EXPECT_EQ(blended.A, 255);
  // Pixels outside the 1 x 1 data come from the base frame named by c=1.
  EXPECT_EQ(im2.frames[2].img.At(1, 0), grey);
  EXPECT_EQ(im2.frames[3].img.At(0, 0), half);
  EXPECT_EQ(im2.frames[4].img.At(1, 1), (NRGBA{255, 0, 0, 255}));  // Y = 0xFF0000FF
  // Editing frame 1 changes the image itself.
  r.cmd("a=f,i=1,q=2,r=1,X=1,f=32,s=1,v=1", solid(1, 1, blue));
  EXPECT_EQ(r.image(1)->img.At(0, 0), blue);
  // The image and its first frame share one pixel buffer, so an edit shows in both.
  EXPECT_TRUE(r.image(1)->img.SharesPixels(r.image(1)->frames[0].img));
}

TEST(KittyAnim, Compose) {
  struct Case {
    std::string keys, want;
  };
  // X and Y place the source rectangle, x and y the destination. On the 4 x 4 image, x=2 puts the
  // copy in columns 2 and 3, beside source columns 0 and 1, while x=1,y=1 shares pixel (1, 1).
  // With x=3 and w=2 it would need column 4, which doesn't exist.
  const Case cases[] = {
      {"r=1,c=1,w=2,h=2,X=0,Y=0,x=2,y=2", "\x1b_Gi=1;OK\x1b\\"},       // disjoint within a frame
      {"r=1,c=1,w=2,h=2,X=0,Y=0,x=2,y=0", "\x1b_Gi=1;OK\x1b\\"},       // touching
      {"r=1,c=1,w=2,h=2,X=0,Y=0,x=1,y=1", "\x1b_Gi=1;EINVAL:the rectangles overlap\x1b\\"},
      {"r=1,c=2,w=2,h=2,X=0,Y=0,x=1,y=1", "\x1b_Gi=1;OK\x1b\\"},       // other frame: may overlap
      {"r=1,c=2,w=2,h=2,x=3", "\x1b_Gi=1;EINVAL:the rectangle is outside the image\x1b\\"},
      {"r=1,c=2,X=1", "\x1b_Gi=1;EINVAL:the rectangle is outside the image\x1b\\"},  // full width from 1
      {"r=1,c=3", "\x1b_Gi=1;ENOENT:no such frame\x1b\\"},
      {"r=0,c=1", "\x1b_Gi=1;ENOENT:no such frame\x1b\\"},
  };
  for (const auto& c : cases) {
    Rig r;
    storeSolid(r, 1, 4, 4, grey);
    r.cmd("a=f,i=1,q=2,f=32,s=1,v=1", solid(1, 1, red));  // frame 2: red at (0, 0)
    r.cmd("a=f,i=1,q=2,r=1,X=1,f=32,s=1,v=1", solid(1, 1, blue));
    const int64_t mem = r.k.state().memory;
    r.cmd("a=c,i=1," + c.keys);
    EXPECT_EQ(r.take(), c.want) << c.keys;
    // Composing writes into existing frames, so memory stays the same on success and on failure.
    EXPECT_EQ(r.k.state().memory, mem);
  }
  Rig r;
  storeSolid(r, 1, 4, 4, grey);
  r.cmd("a=f,i=1,q=2,r=1,X=1,f=32,s=1,v=1", solid(1, 1, blue));
  r.cmd("a=c,i=1,q=2,r=1,c=1,w=1,h=1,x=3,y=3,C=1");
  EXPECT_EQ(r.image(1)->img.At(3, 3), blue);
  EXPECT_EQ(r.image(1)->img.At(2, 3), grey);
}

TEST(KittyAnim, DeleteFramesReturnsMemory) {
  Rig r;
  storeSolid(r, 1, 10, 10, red);
  for (int i = 0; i < 3; i++) r.cmd("a=f,i=1,q=2,f=32,s=10,v=10", solid(10, 10, green));
  r.cmd("a=p,i=1,q=2");
  r.cmd("a=a,i=1,q=2,s=3,r=1,z=10");
  EXPECT_EQ(r.k.state().memory, 4 * 400);
  // In remove(), d=f returns right after deleteFrames(), before placements are swept, so the image
  // stays on screen.
  r.cmd("a=d,d=f,i=1");
  EXPECT_EQ(r.take(), "");
  EXPECT_EQ(r.k.state().memory, 400);
  // Back to a still image, the frame list is empty rather than holding one entry; the pixels
  // remain in img.
  EXPECT_TRUE(r.image(1)->frames.empty());
  EXPECT_EQ(r.image(1)->anim.mode, 0);
  EXPECT_EQ(drawn(r), red);
  EXPECT_EQ(r.k.Animating(), std::chrono::nanoseconds(0));
}

TEST(KittyAnim, AnimatingCountsOnlyShownImages) {
  Rig r;
  threeFrames(r, 100, 0, 200);
  // The lowercase selector takes the placements away but keeps the image data; only uppercase
  // selectors free it.
  r.cmd("a=d,d=i,i=1");  // stored, not shown
  setTime(r, 0);
  r.cmd("a=a,i=1,q=2,s=3");
  setTime(r, 30);
  EXPECT_EQ(r.k.Animating(), std::chrono::nanoseconds(0));
  // Shown only through a virtual placement and its placeholder cells.
  r.cmd("a=p,i=1,U=1,c=1,r=1,q=2");
  // The foreground colour of a placeholder cell carries the image id, here 1.
  r.feed("\x1b[38;5;1m" + placeholder({0, 0}) + "\x1b[39m");
  // The animation has run since 0 although nothing showed it, so at 30 frame 1 has 70 of its 100
  // ms left.
  EXPECT_EQ(r.k.Animating(), milliseconds(70));
  EXPECT_EQ(r.layer.Graphics().size(), 1u);
}

}  // namespace
}  // namespace terminal::graphics
