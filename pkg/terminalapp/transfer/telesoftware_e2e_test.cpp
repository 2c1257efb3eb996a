// A telesoftware download end to end: the real qdterminal on an X server of
// its own opens 'telnet://127.0.0.1:PORT?emulation=prestel' against the
// loopback Viewdata host, which serves a file; the title bar's menu button
// opens the start question, "Start" runs the download, and "Save in
// Downloads" writes the file with the line ends of the settings file.
// Pictures are kept in terminalapp-shots/ of the build folder.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "pkg/terminal/videotex/viewdatahost.hpp"
#include "pkg/terminalapp/e2e_testutil.hpp"

namespace {

using namespace e2e;
namespace testhost = terminal::videotex::testhost;

constexpr uint32_t kAccent = 0x58A6FF;

// The leftmost accent-coloured button of the lowest row of accent buttons
// (the dialog's actions): its centre, or (-1, -1).
std::pair<int, int> firstAction(const Picture& p) {
  // Buttons are at least 16 rows tall; the tab strip's accent line is not.
  int row = -1, top = -1;
  for (int y = p.h - 1; y >= 0 && row < 0; --y) {
    if (p.count(kAccent, 0, y, p.w, y + 1) <= 20) continue;
    int t = y;
    while (t > 0 && p.count(kAccent, 0, t - 1, p.w, t) > 20) --t;
    if (y - t >= 16) row = y, top = t;
    y = t;
  }
  if (row < 0) return {-1, -1};
  // Above the labels the buttons are plain accent runs.
  int y = top + (row - top) / 6;
  for (int x = 0; x < p.w; ++x) {
    if (p.at(x, y) != kAccent) continue;
    int end = x;
    while (end < p.w && p.at(end, y) == kAccent) ++end;
    if (end - x > 20) return {(x + end) / 2, (top + row) / 2};
    x = end;
  }
  return {-1, -1};
}

// The menu button of the title bar: from the right, the title bar's light
// marks are the close icon, the camera icon, then the menu's arrow.
std::pair<int, int> menuButton(const Picture& p, int y0, int y1) {
  std::vector<bool> lit(size_t(p.w), false);
  for (int x = 0; x < p.w; ++x)
    for (int y = y0; y < y1; ++y) {
      uint32_t c = p.at(x, y);
      if ((c >> 16 & 0xFF) > 150 && (c >> 8 & 0xFF) > 150 && (c & 0xFF) > 150) lit[size_t(x)] = true;
    }
  int cluster = 0;
  for (int x = p.w - 1; x >= 0;) {
    if (!lit[size_t(x)]) {
      --x;
      continue;
    }
    int end = x;
    while (x >= 0 && lit[size_t(x)]) --x;
    if (++cluster == 3) return {(x + end) / 2, (y0 + y1) / 2};
    // Marks less than 4 pixels apart belong together.
    while (x >= 0 && !lit[size_t(x)] && end - x < 4) --x;
  }
  return {-1, -1};
}

class TelesoftwareE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    x = std::make_unique<XServer>();
    if (x->display.empty()) GTEST_SKIP() << "Xvfb could not be started";
    home = fs::temp_directory_path() / fmt::format("qdt-telesoftware-{}", ::getpid());
    fs::create_directories(home / ".config/quindle");
  }
  void TearDown() override {
    prog.reset();
    x.reset();
    if (!home.empty()) fs::remove_all(home);
  }
  Picture shot(const std::string& name) {
    return keptPicture(x->display, win, fs::path(QD_SHOTS_DIR) / ("telesoftware-" + name + ".ppm"));
  }
  void click(std::pair<int, int> at) {
    sh(fmt::format("DISPLAY={} xdotool mousemove --window {} {} {} click 1", x->display, win, at.first, at.second));
  }

  std::unique_ptr<XServer> x;
  std::unique_ptr<Program> prog;
  fs::path home;
  std::string win;
};

TEST_F(TelesoftwareE2E, DownloadAndSaveWithTheChosenLineEnds) {
  std::string text = "10 PRINT \"HELLO\"\n20 GOTO 10\n";
  for (int i = 30; i < 300; i += 10) text += fmt::format("{} REM LINE {}\n", i, i);
  auto pages = testhost::EncodeFile("HELLO.BAS", text, 200);
  ASSERT_GT(pages.size(), 3u);
  auto host = testhost::ViewdataHost::Listen({pages});
  ASSERT_TRUE(host) << host.error().Text();
  std::ofstream(home / ".config/quindle/terminal-app-transfers.json") << "{\n  \"telesoftware_eol\": \"crlf\"\n}";

  std::string url = fmt::format("telnet://127.0.0.1:{}?emulation=prestel", (*host)->Port());
  prog = std::make_unique<Program>(std::vector<std::string>{QDTERMINAL_BINARY, url},
                                   std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                                            "DISPLAY=" + x->display, "LIBGL_ALWAYS_SOFTWARE=1"});
  auto id = sh(fmt::format("DISPLAY={} timeout 30 xdotool search --sync --pid {} --name '^Quindle - Terminal$' | head -n1",
                           x->display, prog->pid()));
  ASSERT_TRUE(id && !id->empty()) << "no window";
  win = id->substr(0, id->find('\n'));

  // The title bar sits under the menu bar and the tab strip.
  std::pair<int, int> menu{-1, -1};
  ASSERT_TRUE(waitFor([&] {
    Picture p = shot("1-session");
    menu = menuButton(p, 62, 88);
    return menu.first > 0 && p.count(0x000000) > p.w * p.h / 4;
  })) << "no session with a menu button";
  // Idle: the button opens the start question at once.
  click(menu);
  std::pair<int, int> start{-1, -1};
  ASSERT_TRUE(waitFor([&] {
    start = firstAction(shot("2-question"));
    return start.first > 0;
  })) << "no start question";
  click(start);
  shot("2b-started");

  // The host serves the frames as the terminal asks for them; then the
  // save offer comes.
  ASSERT_TRUE(waitFor([&] { return (*host)->Current() == int(pages.size()) - 1; }, 60s)) << "keys: " << (*host)->Keys() << " current " << (*host)->Current();
  std::pair<int, int> save{-1, -1};
  ASSERT_TRUE(waitFor([&] {
    save = firstAction(shot("3-offer"));
    return save.first > 0;
  })) << "no save offer";
  click(save);
  fs::path saved = home / "Downloads/HELLO.BAS";
  ASSERT_TRUE(waitFor([&] { return fs::exists(saved) && fs::file_size(saved) > 0; })) << "nothing saved";
  shot("4-saved");
  std::string want;
  for (char c : text) want += c == '\n' ? std::string("\r\n") : std::string(1, c);
  fs::path expected = home / "expected.bas";
  std::ofstream(expected, std::ios::binary) << want;
  EXPECT_TRUE(sh(fmt::format("cmp '{}' '{}'", expected.string(), saved.string()))) << "the saved file differs";
  EXPECT_TRUE((*host)->Complaints().empty());
  EXPECT_EQ(prog->Stop(), 0);
}

}  // namespace
