// Saving end to end, in the real qdterminal on an X server of its own:
// - a telesoftware download: 'telnet://127.0.0.1:PORT?emulation=prestel'
//   against the loopback Viewdata host, which serves a file; the title
//   bar's menu button opens the start question, "Start" runs the download,
//   and "Save in Downloads" writes the file with the line ends of the
//   settings file;
// - an xterm session behind telnetd in which graph draws a Tektronix plot:
//   the menu's "Save plot as SVG…" and the camera button save into
//   Downloads, and rsvg-convert, pngcheck and identify read the files.
// Pictures are kept in terminalapp-shots/ of the build folder.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "pkg/terminal/videotex/testsupport/viewdatahost.hpp"
#include "pkg/terminalapp/testsupport/e2e.hpp"

namespace {

using namespace e2e;
namespace testhost = terminal::videotex::testhost;

constexpr uint32_t kAccent = 0x58A6FF, kButton = 0x252D3D;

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

// The rightmost button of the lowest row of the dialog's actions.
std::pair<int, int> lastAction(const Picture& p) {
  auto [x, y] = firstAction(p);
  if (x < 0) return {-1, -1};
  int top = y;
  while (top > 0 && p.at(x, top - 1) == kAccent) --top;
  int yy = top + 2;
  int right = -1, start = -1;
  for (int i = 0; i < p.w; ++i)
    if (p.at(i, yy) == kAccent) {
      if (i == 0 || p.at(i - 1, yy) != kAccent) start = i;
      right = i;
    }
  return right < 0 ? std::pair(-1, -1) : std::pair((start + right) / 2, y);
}

std::pair<int, int> menuButton(const Picture& p, int y0, int y1) { return titleMark(p, y0, y1, 3); }

class SavingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    x = std::make_unique<XServer>();
    if (x->display.empty()) GTEST_SKIP() << "Xvfb could not be started";
    home = fs::temp_directory_path() / fmt::format("qdt-saving-{}", ::getpid());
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
  // The program with the address, in its own home folder; win is its window.
  void start(const std::string& url) {
    prog = std::make_unique<Program>(std::vector<std::string>{QDTERMINAL_BINARY, url},
                                     std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                                              "DISPLAY=" + x->display, "LIBGL_ALWAYS_SOFTWARE=1"});
    win = windowOf(x->display, prog->pid());
    ASSERT_FALSE(win.empty()) << "no window";
  }
  void click(std::pair<int, int> at) {
    sh(fmt::format("DISPLAY={} xdotool mousemove --window {} {} {} click 1", x->display, win, at.first, at.second));
  }

  std::unique_ptr<XServer> x;
  std::unique_ptr<Program> prog;
  fs::path home;
  std::string win;
};

TEST_F(SavingE2E, DownloadAndSaveWithTheChosenLineEnds) {
  std::string text = "10 PRINT \"HELLO\"\n20 GOTO 10\n";
  for (int i = 30; i < 300; i += 10) text += fmt::format("{} REM LINE {}\n", i, i);
  auto pages = testhost::EncodeFile("HELLO.BAS", text, 200);
  ASSERT_GT(pages.size(), 3u);
  auto host = testhost::ViewdataHost::Listen({pages});
  ASSERT_TRUE(host) << host.error().Text();
  std::ofstream(home / ".config/quindle/terminal-app-transfers.json") << "{\n  \"telesoftware_eol\": \"crlf\"\n}";

  std::string url = fmt::format("telnet://127.0.0.1:{}?emulation=prestel", (*host)->Port());
  ASSERT_NO_FATAL_FAILURE(start(url));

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

namespace {

// The files in home/Downloads whose names start with prefix.
std::vector<fs::path> downloads(const fs::path& home, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(home / "Downloads", ec))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

TEST_F(SavingE2E, PlotAsSVGAndScreenshotAsPNG) {
  for (const char* tool : {"graph", "rsvg-convert", "pngcheck", "identify"})
    if (!sh(fmt::format("command -v {} >/dev/null", tool))) GTEST_SKIP() << tool << " is needed (scripts/install-deps)";
  // graph ends Tektronix mode with ESC ETX, held back so the plot stays.
  fs::path script = home / "plot.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '0 0\\n1 1\\n' | TERM=xterm graph -T tek -x 0 1 -y 0 1 | head -c -2\n"
                           "exec sleep 300\n";
  fs::permissions(script, fs::perms::owner_all);
  Telnetd telnetd(script.string());
  if (!telnetd.ok) GTEST_SKIP() << "telnetd behind socat could not be started";
  std::string url = fmt::format("telnet://127.0.0.1:{}?emulation=xterm", telnetd.port);
  ASSERT_NO_FATAL_FAILURE(start(url));

  // The plot's lines, bright on the dark screen.
  std::pair<int, int> menu{-1, -1};
  ASSERT_TRUE(waitFor([&] {
    Picture p = shot("plot-1-session");
    menu = menuButton(p, 62, 88);
    int lit = 0;
    for (int y = 100; y < p.h - 40; ++y)
      for (int x = 0; x < p.w; ++x) lit += (p.at(x, y) >> 8 & 0xFF) > 120;
    return menu.first > 0 && lit > 300;
  })) << "no plot";
  click(menu);
  // The Transfer menu as a dialog: "Save plot as SVG…" comes last.
  std::pair<int, int> plotEntry{-1, -1};
  ASSERT_TRUE(waitFor([&] {
    plotEntry = lastAction(shot("plot-2-menu"));
    return plotEntry.first > 0;
  })) << "no menu";
  click(plotEntry);
  std::pair<int, int> saveIn{-1, -1};
  ASSERT_TRUE(waitFor([&] {
    Picture p = shot("plot-3-offer");
    saveIn = firstAction(p);
    return saveIn.first > 0 && saveIn != plotEntry;
  })) << "no save offer";
  click(saveIn);
  std::vector<fs::path> svg;
  ASSERT_TRUE(waitFor([&] { return (svg = downloads(home, "plot-")).size() == 1 && fs::file_size(svg[0]) > 0; }))
      << "no plot saved";
  std::string name = svg[0].filename().string();
  EXPECT_EQ(name.size(), std::string("plot-20261216-214500.svg").size()) << name;
  EXPECT_TRUE(name.ends_with(".svg")) << name;
  EXPECT_TRUE(sh(fmt::format("rsvg-convert '{}' -o '{}'", svg[0].string(), (home / "plot.png").string())))
      << "rsvg-convert could not render " << name;
  EXPECT_GT(fs::file_size(home / "plot.png"), 0u);
  // The "Saved" dialog's Close button: the dark button left of its one
  // action, on the same line. The file can be there before a busy machine
  // has drawn the dialog: a frame that still shows the offer (two actions,
  // its Close lower down) is passed over.
  std::pair<int, int> shown{-1, -1};
  ASSERT_TRUE(waitFor([&] {
    Picture p = shot("plot-4-saved");
    shown = firstAction(p);
    if (shown.first < 0 || buttonsOf(p, kAccent).size() != 1) return false;
    for (int x0 = 0; x0 < shown.first; ++x0)
      if (p.at(x0, shown.second) == kButton) {
        click({x0 + 10, shown.second});
        return true;
      }
    return false;
  })) << "no Saved dialog";
  std::pair<int, int> camera{-1, -1};
  ASSERT_TRUE(waitFor([&] {
    Picture p = shot("shot-1-session");
    camera = titleMark(p, 62, 88, 2);
    return camera.first > 0 && firstAction(p).first < 0;
  })) << "the dialog stays";
  click(camera);
  std::pair<int, int> saveShot{-1, -1};
  ASSERT_TRUE(waitFor([&] {
    saveShot = firstAction(shot("shot-2-offer"));
    return saveShot.first > 0;
  })) << "no screenshot offer";
  click(saveShot);
  std::vector<fs::path> png;
  ASSERT_TRUE(waitFor([&] { return (png = downloads(home, "terminal-")).size() == 1 && fs::file_size(png[0]) > 0; }))
      << "no screenshot saved";
  EXPECT_TRUE(png[0].filename().string().ends_with(".png"));
  EXPECT_TRUE(sh(fmt::format("pngcheck -q '{}'", png[0].string()))) << "pngcheck refuses " << png[0];
  auto size = sh(fmt::format("identify -format '%w %h' '{}'", png[0].string()));
  ASSERT_TRUE(size);
  int w = 0, h = 0;
  ASSERT_EQ(std::sscanf(size->c_str(), "%d %d", &w, &h), 2) << *size;
  // The screen area of a 1000 x 760 window, under the bar, strip and title.
  EXPECT_GT(w, 500);
  EXPECT_LE(w, 1000);
  EXPECT_GT(h, 300);
  EXPECT_LE(h, 760);
  EXPECT_EQ(prog->Stop(), 0);
}

}  // namespace
