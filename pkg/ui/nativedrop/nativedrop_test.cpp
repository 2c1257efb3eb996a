/*
 * Drives the drop bridge with hand-made SDL events and no window, and compares what a recording
 * target was asked and given. SDL runs its event watches inside SDL_PushEvent, so a drop has been
 * gathered and delivered by the time its last push returns. Draining the queue afterwards only
 * clears the events and frees their strings. A second test calls the handle registry directly,
 * with replaced and unknown handles and with empty input.
 */
#include "pkg/ui/nativedrop/nativedrop.hpp"

#include <gtest/gtest.h>

#include <SDL.h>

namespace nativedrop {
namespace {

// Logs the questions as well as the deliveries, so a test can tell a refused drop from one the
// target was never asked about.
class Recorder : public Target {
 public:
  bool files = true, text = true;
  std::vector<std::string> log;
  bool Accepts(bool f) override {
    log.push_back(f ? "accepts files" : "accepts text");
    return f ? files : text;
  }
  void DropFiles(std::vector<std::string> paths) override {
    std::string s = "files";
    for (auto& p : paths) s += " " + p;
    log.push_back(s);
  }
  void DropText(std::string t) override { log.push_back("text " + t); }
};

class SDLEvents : public ::testing::Test {
 protected:
  // The event subsystem is enough here, so the tests run without a display.
  void SetUp() override { ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0) << SDL_GetError(); }
  void TearDown() override {
    // The queued events still own their strings, so they are emptied out before SDL stops.
    drain();
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
  }
  // Pushes a drop event as SDL's own video back end does.
  static void push(uint32_t type, uint32_t window, const char* s = nullptr) {
    SDL_Event e{};
    e.type = type;
    e.drop.windowID = window;
    // The copy comes from SDL's allocator because drain releases it with SDL_free.
    e.drop.file = s ? SDL_strdup(s) : nullptr;
    SDL_PushEvent(&e);
  }
  static void drain() {
    SDL_Event e;
    while (SDL_PollEvent(&e))
      if ((e.type == SDL_DROPFILE || e.type == SDL_DROPTEXT) && e.drop.file) SDL_free(e.drop.file);
  }
};

TEST_F(SDLEvents, OneDropGatheredFromBeginToComplete) {
  struct {
    const char* name;
    bool filesOK, textOK;
    // The events are pushed in this order; want is the complete log, so an unexpected extra
    // question fails the case too.
    std::vector<std::pair<uint32_t, const char*>> events;
    std::vector<std::string> want;
  } cases[] = {
      {"two files, in order, in one call",
       true, true,
       {{SDL_DROPBEGIN, nullptr}, {SDL_DROPFILE, "/tmp/b"}, {SDL_DROPFILE, "/tmp/a"}, {SDL_DROPCOMPLETE, nullptr}},
       {"accepts files", "files /tmp/b /tmp/a"}},
      {"files and text: files only",
       true, true,
       {{SDL_DROPBEGIN, nullptr}, {SDL_DROPTEXT, "hello"}, {SDL_DROPFILE, "/tmp/a"}, {SDL_DROPCOMPLETE, nullptr}},
       {"accepts files", "files /tmp/a"}},
      {"text lines joined back",
       true, true,
       {{SDL_DROPBEGIN, nullptr}, {SDL_DROPTEXT, "one"}, {SDL_DROPTEXT, "two"}, {SDL_DROPCOMPLETE, nullptr}},
       {"accepts text", "text one\ntwo"}},
      {"refused text is not delivered",
       true, false,
       {{SDL_DROPBEGIN, nullptr}, {SDL_DROPTEXT, "x"}, {SDL_DROPCOMPLETE, nullptr}},
       {"accepts text"}},
      {"refused files are not delivered, text beside them neither",
       false, true,
       {{SDL_DROPBEGIN, nullptr}, {SDL_DROPFILE, "/tmp/a"}, {SDL_DROPTEXT, "x"}, {SDL_DROPCOMPLETE, nullptr}},
       {"accepts files"}},
      {"empty text is refused without asking",
       true, true,
       {{SDL_DROPBEGIN, nullptr}, {SDL_DROPTEXT, ""}, {SDL_DROPCOMPLETE, nullptr}},
       {}},
      {"a file without begin is a drop of its own",
       true, true,
       {{SDL_DROPFILE, "/tmp/solo"}},
       {"accepts files", "files /tmp/solo"}},
  };
  // Each case takes the next id, starting at 101, so a target registered by an earlier case hears
  // nothing of the later ones.
  uint32_t window = 100;
  for (auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    rec->files = c.filesOK;
    rec->text = c.textOK;
    ASSERT_TRUE(Handle(NativeViewEvent(++window), rec));
    for (auto& [type, s] : c.events) push(type, window, s);
    // Another window's drop never reaches this target.
    push(SDL_DROPFILE, 9999, "/tmp/elsewhere");
    drain();
    EXPECT_EQ(rec->log, c.want) << c.name;
  }
}

TEST_F(SDLEvents, HandleAndRegistry) {
  auto rec = std::make_shared<Recorder>();
  EXPECT_FALSE(Handle(Event{}, rec));
  EXPECT_TRUE(Handle(NativeViewEvent(0), rec)) << "a native-view event without a view";
  // View 0 was accepted above but not registered, so the watch finds no handle for this event.
  push(SDL_DROPFILE, 0, "/tmp/x");
  drain();
  EXPECT_TRUE(rec->log.empty());

  uint64_t h1 = registerTarget(rec);
  EXPECT_NE(h1, 0u);
  EXPECT_EQ(nativeDropAccepts(h1, 1), 1);
  auto second = std::make_shared<Recorder>();
  uint64_t h2 = registerTarget(second);
  nd_register(555, h1);
  // Pointing the same view at h2 releases h1, although rec itself is still alive.
  nd_register(555, h2);
  EXPECT_EQ(nativeDropAccepts(h1, 1), 0) << "the replaced handle is released";
  push(SDL_DROPFILE, 555, "/tmp/y");
  drain();
  EXPECT_EQ(second->log, (std::vector<std::string>{"accepts files", "files /tmp/y"}));

  // Unknown handles and empty input do nothing.
  const char* paths[] = {"/a"};
  nativeDropFiles(424242, paths, 1);
  nativeDropFiles(h2, paths, 0);
  nativeDropText(h2, nullptr);
  // Still the two entries from the drop on 555: a count of 0 and a null text did not reach the
  // target.
  EXPECT_EQ(second->log.size(), 2u);
  EXPECT_EQ(nativeDropAccepts(424242, 0), 0);
}

}  // namespace
}  // namespace nativedrop
