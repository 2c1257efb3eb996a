// The telesoftware menu over a real Downloader around a Prestel emulation,
// driven through its states with pages from the loopback host's encoder
// written straight into it, and a recording seam for the dialogs.
#include <gtest/gtest.h>

#include "pkg/terminal/registry/registry.hpp"
#include "pkg/terminal/videotex/testsupport/manualclock.hpp"
#include "pkg/terminal/videotex/testsupport/viewdatahost.hpp"
#include "pkg/terminalapp/transfer/saving.hpp"
#include "pkg/terminalapp/transfer/testsupport/seamrig.hpp"
#include "pkg/terminalapp/transfer/telesoftware.hpp"

namespace terminalapp {
namespace {

using terminal::videotex::DownloadState;
using testing::SeamRig;
using testing::slurp;
using namespace std::chrono_literals;
namespace testhost = terminal::videotex::testhost;

// The match is exact: only the lower-case "lf" and "crlf" leave the default, while "LF", " lf"
// with its leading space and even "cr" all fall to CR. A mistyped settings file therefore still
// gives a usable line end.
TEST(TelesoftwareMenu, LineEndMapping) {
  struct {
    const char* stored;
    const char* bytes;
    const char* text;
  } cases[] = {
      {"lf", "\n", "LF (Unix, macOS)"},
      {"crlf", "\r\n", "CR LF (Windows, DOS)"},
      {"", "\r", "CR (the BBC Micro's)"},
      {"LF", "\r", "CR (the BBC Micro's)"},
      {"CRLF", "\r", "CR (the BBC Micro's)"},
      {"cr", "\r", "CR (the BBC Micro's)"},
      {" lf", "\r", "CR (the BBC Micro's)"},
  };
  for (auto& c : cases) {
    EolChoice e = eolFor(c.stored);
    EXPECT_EQ(e.bytes, c.bytes) << '"' << c.stored << '"';
    EXPECT_EQ(e.text, c.text) << '"' << c.stored << '"';
  }
}

// Wires the menu hooks to a real Downloader and a view without a session. Members are built in
// order and destroyed in reverse: x, s and d take the seam or each other in their constructors, so
// moving one up would use something not yet built.
class Telesoftware : public ::testing::Test {
 protected:
  // Stays first so that it is destroyed last: the seam's callbacks hold a pointer to this rig.
  SeamRig rig;
  std::unique_ptr<Transfers> x = std::make_unique<Transfers>(rig.seam());
  std::unique_ptr<Saves> s = std::make_unique<Saves>(rig.seam(), *x);
  std::unique_ptr<Downloads> d = std::make_unique<Downloads>(rig.seam(), *x, *s);
  // The downloader's timers fire when a test moves this on (host, fail).
  terminal::videotex::testing::manualClock clock;
  std::shared_ptr<terminal::videotex::Downloader> dl;
  std::unique_ptr<terminalview::View> view = terminalview::View::New(nullptr, "Prestel");

  void SetUp() override {
    auto emu = terminal::registry::NewEmulation("prestel", 40, 24);
    ASSERT_TRUE(emu);
    dl = terminal::videotex::NewDownloader(*emu);
    // Measured on the manual clock, so its length costs no real waiting; host() steps by exactly
    // this much to end a frame.
    dl->IdleTimeout = 100ms;
    dl->After = clock.after();
    d->setDownloads(*view, dl);
  }
  // A test that stops early on a failed assertion can leave a download running, so it is ended
  // before the members go.
  void TearDown() override { dl->Cancel(); }

  // Asks the view afresh on each call, so the labels follow the download's present state.
  std::vector<std::string> menu() {
    std::vector<std::string> l;
    for (auto& a : view->Actions()) l.push_back(a.Label);
    return l;
  }
  void pressMenu() { view->OnMenu({0, 0}, view->Actions()); }
  // One page from the host, then the quiet that ends its frame.
  void host(const std::string& page) {
    // A failed assertion here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(dl->Write({reinterpret_cast<const uint8_t*>(page.data()), page.size()}));
    clock.advance(dl->IdleTimeout);
  }
  // Serves the pages one frame at a time, waiting for each to be judged.
  void serve(const std::vector<std::string>& pages) {
    // Page 0 is the header frame and already counts, so the wait after page i is for i + 1 frames.
    // The last page has no such wait: it ends the download, and the dialog that follows is awaited
    // instead.
    for (size_t i = 0; i < pages.size(); i++) {
      host(pages[i]);
      if (i + 1 < pages.size()) {
        ASSERT_TRUE(rig.runUntil([&] { return dl->Status().Frames == int(i + 1); })) << "frame " << i;
      }
    }
    // Needs the start question to be the last dialog shown when serve() is called, otherwise this
    // returns too soon. A failure dialog ends the wait as well, so callers check the title
    // themselves.
    ASSERT_TRUE(rig.runUntil([&] { return rig.last().title != "Download telesoftware?"; }));
  }
  // Works only from Idle, where the menu button leads straight to the question. Start takes effect
  // within the click, so the state is checked without running posted work.
  void start() {
    pressMenu();
    ASSERT_EQ(rig.last().title, "Download telesoftware?");
    rig.click("Start");
    ASSERT_EQ(dl->Status().State, DownloadState::Running);
  }
};

TEST_F(Telesoftware, AFreshSettingsFileMeansCR) {
  EXPECT_EQ(menu(), std::vector<std::string>{"Download telesoftware\u2026"});
  EXPECT_FALSE(view->Progress().Shown);
  // Idle: the menu button opens the start question at once.
  pressMenu();
  EXPECT_EQ(rig.last().title, "Download telesoftware?");
  EXPECT_EQ(rig.last().message,
            "Show the first frame of the file (the header frame, with the file name) first. The terminal then asks the "
            "service for the frames, one after another. Nothing is saved until you say where.\n\nLine ends in the "
            "file are written as CR (the BBC Micro's).");
  EXPECT_EQ(rig.last().labels(), (std::vector<std::string>{"Start", "Line ends\u2026"}));
  rig.click("Start");
  serve(testhost::EncodeFile("LINES.TXT", "one\ntwo\n", 100));
  EXPECT_EQ(rig.last().title, "Save the download?");
  rig.click("Save in Downloads");
  // Counting after the click misses nothing, because posted work, which brings the "Saved" dialog,
  // runs only inside runUntil.
  size_t before = rig.shown.size();
  ASSERT_TRUE(rig.runUntil([&] { return rig.shown.size() > before; }));
  EXPECT_EQ(rig.last().title, "Saved");
  // The message of the "Saved" dialog is the path of the written file, so it can be read back
  // directly.
  EXPECT_EQ(slurp(rig.last().message), "one\rtwo\r");
}

TEST_F(Telesoftware, ChoosingLFStoresItAndReopensTheQuestion) {
  pressMenu();
  rig.click("Line ends\u2026");
  EXPECT_EQ(rig.last().title, "Line ends");
  EXPECT_EQ(rig.last().message,
            "What a telesoftware file's ends of line are written as. Programs for the BBC Micro want CR; text to read "
            "on this computer wants LF or CR LF.");
  EXPECT_EQ(rig.last().labels(), (std::vector<std::string>{"CR (BBC Micro)", "LF", "CR LF"}));
  rig.click("LF");
  EXPECT_EQ(x->settings().TelesoftwareEOL, "lf");
  EXPECT_NE(slurp(rig.home.str("config/terminal-app-transfers.json")).find("\"telesoftware_eol\": \"lf\""),
            std::string::npos);
  EXPECT_EQ(rig.last().title, "Download telesoftware?");
  EXPECT_TRUE(rig.last().message.ends_with("written as LF (Unix, macOS).")) << rig.last().message;
  rig.click("Start");
  // With 4 as the frame size the eight bytes do not fit one data frame, so the line ends are also
  // checked across a frame border.
  serve(testhost::EncodeFile("LINES.TXT", "one\ntwo\n", 4));
  rig.click("Save in Downloads");
  size_t before = rig.shown.size();
  ASSERT_TRUE(rig.runUntil([&] { return rig.shown.size() > before; }));
  EXPECT_EQ(slurp(rig.last().message), "one\ntwo\n");

  // CR LF, and back to CR.
  pressMenu();
  rig.click("Line ends\u2026");
  rig.click("CR LF");
  EXPECT_TRUE(rig.last().message.ends_with("written as CR LF (Windows, DOS).")) << rig.last().message;
  // No menu press is needed: each choice reopens the start question, which carries this button.
  rig.click("Line ends\u2026");
  rig.click("CR (BBC Micro)");
  EXPECT_EQ(x->settings().TelesoftwareEOL, "");
  EXPECT_TRUE(rig.last().message.ends_with("written as CR (the BBC Micro's).")) << rig.last().message;
}

TEST_F(Telesoftware, WhileRunning) {
  start();
  EXPECT_EQ(menu(), std::vector<std::string>{"Cancel the download (0 frames so far)"});
  auto p = view->Progress();
  EXPECT_TRUE(p.Shown);
  EXPECT_EQ(p.Label, "Downloading telesoftware: 0 frames");
  // No frame is in yet, so there is no share of a total to show and the fraction is negative.
  EXPECT_LT(p.Fraction, 0);

  // 300 bytes at 100 a frame need several data frames, so the download is still running after the
  // header.
  auto pages = testhost::EncodeFile("GAME.BAS", std::string(300, 'x'), 100);
  host(pages[0]);
  ASSERT_TRUE(rig.runUntil([&] { return dl->Status().Frames == 1; }));
  EXPECT_EQ(view->Progress().Label, "Downloading telesoftware: 1 frames");
  // Running: the menu button shows the "Transfer" dialog with the entry.
  pressMenu();
  EXPECT_EQ(rig.last().title, "Transfer");
  EXPECT_EQ(rig.last().message, "Files from this service.");
  EXPECT_EQ(rig.last().labels(), std::vector<std::string>{"Cancel the download (1 frames so far)"});

  // A start while one runs.
  d->askDownload(dl);
  // The question was opened directly because the menu offers only the cancel entry now. The
  // refusal comes at Start, and the running download goes on undisturbed.
  rig.click("Start");
  EXPECT_EQ(rig.last().title, "Couldn't start the download");
  EXPECT_EQ(rig.last().message, "a download is already going on");
  EXPECT_EQ(dl->Status().State, DownloadState::Running);

  // The strip's cancel button, then the menu's cancel entry.
  view->OnCancelProgress();
  EXPECT_EQ(dl->Status().State, DownloadState::Idle);
  EXPECT_FALSE(view->Progress().Shown);
  start();
  view->Actions().front().Run();
  EXPECT_EQ(dl->Status().State, DownloadState::Idle);
  size_t before = rig.shown.size();
  // runUntil tries its condition only when the queue is empty, so one that is always true drains
  // whatever the cancels posted.
  rig.runUntil([] { return true; });
  EXPECT_EQ(rig.shown.size(), before) << "a cancel shows nothing";
}

TEST_F(Telesoftware, AFailedDownload) {
  // Set before start() so that the first wait for an answer already uses it.
  dl->ResponseTimeout = 20ms;
  start();
  // Each step is one full ResponseTimeout, so every resend begins its own wait before the clock
  // moves again; the fourth silence, at 80 ms, ends the download.
  for (int i = 0; i < 4; ++i) clock.advance(20ms);  // the first ask and three resends unanswered
  ASSERT_TRUE(rig.runUntil([&] { return rig.last().title == "The download failed"; }));
  EXPECT_EQ(rig.last().message,
            "the host did not send the frame\n\nShow the file's first frame (its header frame) and try again.");
  EXPECT_TRUE(rig.last().actions.empty());
  EXPECT_EQ(dl->Status().State, DownloadState::Idle) << "back to idle for a new start";
  EXPECT_EQ(menu(), std::vector<std::string>{"Download telesoftware\u2026"});
}

TEST_F(Telesoftware, SaveOffers) {
  struct {
    std::string name;
    std::vector<std::string> pages;
    std::string want;
  } cases[] = {
      {"plain", testhost::EncodeFile("GAME.BAS", "10 PRINT\n", 100),
       "GAME.BAS: 9 bytes in 1 frames.\n\nClosing this without saving discards the download."},
      {"no usable name", testhost::EncodeFile(" .. ", "abc", 100),
       "telesoftware.bin: 3 bytes in 1 frames.\n\nClosing this without saving discards the download."},
      // The header of a one-frame file before a data frame without the end
      // marker: the file is complete, with a warning.
      {"warnings",
       {testhost::EncodeFile("WARN.TXT", "hello", 100)[0], testhost::EncodeFile("WARN.TXT", "hello world", 5)[1]},
       "WARN.TXT: 5 bytes in 1 frames.\n\nthe declared frames are in but no end of file marker\n\nClosing this "
       "without saving discards the download."},
  };
  // The cases share one downloader. Leaving each offer unanswered is fine, since the file has been
  // taken by then and the next start() finds it Idle.
  for (auto& c : cases) {
    // Failures inside start() and serve() report the helper's line, so the trace tells which case
    // was running.
    SCOPED_TRACE(c.name);
    start();
    serve(c.pages);
    EXPECT_EQ(rig.last().title, "Save the download?");
    // The offer counts data frames only: the "warnings" case sends a header and one data frame and
    // reads "5 bytes in 1 frames".
    EXPECT_EQ(rig.last().message, c.want + "\n\nIt would go in " + rig.downloads + ".");
    EXPECT_EQ(dl->Status().State, DownloadState::Idle) << "the file was taken";
  }
}

}  // namespace
}  // namespace terminalapp
