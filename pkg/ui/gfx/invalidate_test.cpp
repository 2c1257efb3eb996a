// The coalesced wake-up that other threads use to ask the UI loop for a frame.
#include <thread>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>

#include "pkg/ui/gfx/window.hpp"

namespace gfx {
namespace {

int pendingOf(uint32_t type) { return SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, type, type); }

TEST(Invalidator, ManyThreadsLeaveAtMostOneWakeupPending) {
  ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
  auto inv = Invalidator::New();
  SDL_PumpEvents();
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; t++)
      ts.emplace_back([&] {
        for (int i = 0; i < 100000; i++) inv->Invalidate();
      });
  }
  EXPECT_EQ(pendingOf(inv->EventType()), 1);
  EXPECT_EQ(inv->Pushed(), 1u);
  // The loop takes it; the next invalidation wakes it again, once.
  SDL_Event e;
  ASSERT_EQ(SDL_PeepEvents(&e, 1, SDL_GETEVENT, inv->EventType(), inv->EventType()), 1);
  inv->Consumed();
  inv->Invalidate();
  inv->Invalidate();
  EXPECT_EQ(pendingOf(inv->EventType()), 1);
  // After Close nothing more is pushed.
  SDL_FlushEvent(inv->EventType());
  inv->Consumed();
  inv->Close();
  inv->Invalidate();
  EXPECT_EQ(pendingOf(inv->EventType()), 0);
  SDL_Quit();
}

}  // namespace
}  // namespace gfx
