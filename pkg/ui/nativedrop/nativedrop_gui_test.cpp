// The drop bridge beside a real window (xvfb-run): the window's native view
// is found from its GL context, and drops that SDL reports for that window
// reach the target while the window's own loop runs.
#include <cstdlib>

#include <SDL.h>
#include <gtest/gtest.h>

#include "pkg/ui/gfx/window.hpp"
#include "pkg/ui/nativedrop/nativedrop.hpp"

namespace nativedrop {
namespace {

class Recorder : public Target {
 public:
  std::vector<std::string> log;
  bool Accepts(bool files) override { return files; }  // files only, like a connect page
  void DropFiles(std::vector<std::string> paths) override {
    for (auto& p : paths) log.push_back(p);
  }
  void DropText(std::string t) override { log.push_back("text " + t); }
};

void push(uint32_t type, uint32_t window, const char* s = nullptr) {
  SDL_Event e{};
  e.type = type;
  e.drop.windowID = window;
  e.drop.file = s ? SDL_strdup(s) : nullptr;
  SDL_PushEvent(&e);
}

TEST(DropGUI, DropsForTheWindowReachItsTarget) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display: run under xvfb-run";
  auto w = gfx::Window::Open({"drop test", 300, 200, 100, 100, true});
  ASSERT_TRUE(w) << w.error().Text();
  auto win = std::move(*w);
  uint64_t view = CurrentView();
  ASSERT_NE(view, 0u);
  auto rec = std::make_shared<Recorder>();
  ASSERT_TRUE(Handle(NativeViewEvent(view), rec));
  int frames = 0;
  auto r = win->Run([&](gfx::Context) {
    if (++frames == 1) {
      uint32_t id = uint32_t(view);
      push(SDL_DROPBEGIN, id);
      push(SDL_DROPTEXT, id, "refused");
      push(SDL_DROPCOMPLETE, id);
      push(SDL_DROPBEGIN, id);
      push(SDL_DROPFILE, id, "/tmp/one");
      push(SDL_DROPFILE, id, "/tmp/two");
      push(SDL_DROPCOMPLETE, id);
      win->Invalidator()->Invalidate();
      return;
    }
    if (rec->log.size() >= 2 || frames > 1000) win->Close();
    else win->Invalidator()->Invalidate();
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(rec->log, (std::vector<std::string>{"/tmp/one", "/tmp/two"}));
}

}  // namespace
}  // namespace nativedrop
