// Saving from memory: the save offer and its actions through a recording
// seam, the files they write, screenshots as PNG (read back with libpng and
// pngcheck), plots of a real xterm session, and a write that fails
// part-way in a child process with a small file-size limit.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <png.h>

#include "pkg/terminal/testsupport/changes.hpp"
#include "pkg/terminal/registry/registry.hpp"
#include "pkg/terminal/term.hpp"
#include "pkg/terminal/testsupport/fakes.hpp"
#include "pkg/terminalapp/transfer/names.hpp"
#include "pkg/terminalapp/transfer/saving.hpp"
#include "pkg/terminalapp/transfer/testsupport/seamrig.hpp"

namespace terminalapp {
namespace {

namespace fs = std::filesystem;
using testing::SeamRig;
using testing::slurp;
using testing::TempDir;
using namespace std::chrono_literals;

Saves::Bytes bytesOf(const std::string& s) { return std::make_shared<const std::vector<uint8_t>>(s.begin(), s.end()); }
std::span<const uint8_t> span(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Local time is UTC in these tests, so names are predictable.
struct UTC {
  UTC() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
} utc;

std::chrono::system_clock::time_point at(int64_t unixSeconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds));
}

TEST(SaveNames, StampedNames) {
  struct {
    int64_t t;
    const char *prefix, *ext, *want;
  } cases[] = {
      {1797282930, "terminal-", ".png", "terminal-20261214-211530.png"},  // 21:15:30
      {1798761599, "plot-", ".svg", "plot-20261231-235959.svg"},          // the last second of a year
      {1798761600, "plot-", ".svg", "plot-20270101-000000.svg"},          // midnight: hour 00
  };
  for (auto& c : cases) EXPECT_EQ(stampedName(c.prefix, at(c.t), c.ext), c.want);
  EXPECT_EQ(savedText("linux", "/home/u/Downloads/a.png", "/home/u/Downloads"), "/home/u/Downloads/a.png");
}

class SaveOffer : public ::testing::Test {
 protected:
  SeamRig rig;
  std::unique_ptr<Transfers> x = std::make_unique<Transfers>(rig.seam());
  std::unique_ptr<Saves> s = std::make_unique<Saves>(rig.seam(), *x);
  // The save panel's answers, in order; the panel is asked with these names.
  std::deque<std::string> panelAnswers;
  std::vector<std::string> panelNames;

  void SetUp() override {
    s->saveAs = [this](const std::string& name, std::function<void(std::string)> answer) {
      panelNames.push_back(name);
      std::string a = panelAnswers.empty() ? "" : panelAnswers.front();
      if (!panelAnswers.empty()) panelAnswers.pop_front();
      // The panel answers on another thread; the answer is posted.
      rig.seam().post([answer, a] { answer(a); });
    };
  }

  // Waits for the result dialog of a save.
  const SeamRig::Shown& result() {
    size_t before = rig.shown.size();
    EXPECT_TRUE(rig.runUntil([&] { return rig.shown.size() > before; }));
    return rig.last();
  }
};

TEST_F(SaveOffer, SaveInDownloadsWithNoLastFolder) {
  s->offerSaveData("Save the plot?", "plot.svg: the plot as it is, 5 bytes of SVG.", "plot.svg", bytesOf("<svg>"));
  EXPECT_EQ(rig.last().title, "Save the plot?");
  EXPECT_EQ(rig.last().message, "plot.svg: the plot as it is, 5 bytes of SVG.\n\nIt would go in " + rig.downloads + ".");
  EXPECT_EQ(rig.last().labels(), (std::vector<std::string>{"Save in Downloads", "Save as\u2026"}));

  // The same name twice into one folder: the name, then " (2)".
  for (std::string want : {"plot.svg", "plot (2).svg"}) {
    rig.click("Save in Downloads");
    auto& r = result();
    EXPECT_EQ(r.title, "Saved");
    EXPECT_EQ(r.message, rig.downloads + "/" + want);
    EXPECT_EQ(slurp(r.message), "<svg>");
    EXPECT_EQ(r.labels(), std::vector<std::string>{"Show in folder"});
    s->offerSaveData("Save the plot?", "again", "plot.svg", bytesOf("<svg>"));
  }
  // The Downloads folder itself is remembered as "no last folder".
  EXPECT_EQ(x->settings().LastReceiveDir, "");

  rig.shown.pop_back();
  rig.click("Show in folder");
  EXPECT_EQ(rig.revealed, std::vector<std::string>{rig.downloads + "/plot (2).svg"});
  rig.revealErr = base::Error::New("no file manager answered");
  rig.click("Show in folder");
  EXPECT_EQ(rig.last().title, "Couldn't show the file");
  EXPECT_EQ(rig.last().message, "no file manager answered");
}

TEST_F(SaveOffer, ACancelledPanelBringsTheSameOfferBack) {
  s->offerSaveData("Save the download?", "game.bas: 10 bytes in 2 frames.", "game.bas", bytesOf("10 PRINT 1"));
  SeamRig::Shown first = rig.last();
  for (int i = 0; i < 2; i++) {
    rig.click("Save as\u2026");
    ASSERT_TRUE(rig.runUntil([&] { return rig.shown.size() == size_t(2 + i); }));
    EXPECT_EQ(rig.last().title, first.title);
    EXPECT_EQ(rig.last().message, first.message) << "the folder sentence once";
    EXPECT_EQ(rig.last().labels(), first.labels());
  }
  EXPECT_EQ(panelNames, (std::vector<std::string>{"game.bas", "game.bas"}));
}

TEST_F(SaveOffer, SaveAsWritesThatPathAndTheNextOfferNamesItsFolder) {
  std::string other = rig.home.str("elsewhere");
  fs::create_directories(other);
  std::string path = other + "/chosen.png";
  std::ofstream(path) << "an older file the user chose to replace";
  ::chmod(path.c_str(), 0600);
  panelAnswers.push_back(path);
  s->offerSaveData("Save the screenshot?", "m", "terminal-1.png", bytesOf("PNGDATA"));
  rig.click("Save as\u2026");
  auto& r = result();
  EXPECT_EQ(r.title, "Saved");
  EXPECT_EQ(r.message, path);
  EXPECT_EQ(slurp(path), "PNGDATA");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a replaced file keeps its mode";

  s->offerSaveData("Save the screenshot?", "m", "terminal-2.png", bytesOf("PNG2"));
  EXPECT_EQ(rig.last().labels(), (std::vector<std::string>{"Save in elsewhere", "Save as\u2026"}));
  EXPECT_EQ(rig.last().message, "m\n\nIt would go in " + other + ".");
  rig.click("Save in elsewhere");
  EXPECT_EQ(result().message, other + "/terminal-2.png");
}

TEST_F(SaveOffer, NoFolderToOfferLeavesOnlySaveAs) {
  rig.noDownloads = true;
  s->offerSaveData("Save the plot?", "just this", "p.svg", bytesOf("x"));
  EXPECT_EQ(rig.last().message, "just this");
  EXPECT_EQ(rig.last().labels(), std::vector<std::string>{"Save as\u2026"});
}

TEST_F(SaveOffer, FailuresSayWhatWentWrong) {
  // A folder that can't be made: a file stands where it should be.
  std::string blocked = rig.home.str("blocked");
  std::ofstream(blocked) << "x";
  s->saveIn(blocked + "/sub", "a.bin", bytesOf("data"));
  auto& r = result();
  EXPECT_EQ(r.title, "Couldn't save the file");
  EXPECT_TRUE(r.message.starts_with("make the folder: ")) << r.message;
  EXPECT_TRUE(r.message.ends_with("\n\nCheck that the folder exists and that you may write to it.")) << r.message;
  EXPECT_TRUE(r.actions.empty());

  s->saveAt(rig.home.str("missing/folder/a.bin"), bytesOf("data"));
  auto& r2 = result();
  EXPECT_EQ(r2.title, "Couldn't save the file");
  EXPECT_TRUE(r2.message.starts_with("create a file in " + rig.home.str("missing/folder") + ": ")) << r2.message;
}

TEST_F(SaveOffer, Screenshots) {
  s->now = [] { return at(1797282930); };
  s->offerSaveScreenshot(std::nullopt, base::Error::New("the terminal hasn't been drawn yet"));
  EXPECT_EQ(rig.last().title, "Couldn't take the screenshot");
  EXPECT_EQ(rig.last().message, "the terminal hasn't been drawn yet");
  EXPECT_TRUE(rig.last().actions.empty());

  gfx::Image img(1000, 760);
  img.Fill({10, 20, 30, 255});
  img.Set(999, 759, {200, 100, 50, 128});
  s->offerSaveScreenshot(img, {});
  auto png = encodePNG(img);
  ASSERT_TRUE(png);
  EXPECT_EQ(rig.last().title, "Save the screenshot?");
  EXPECT_EQ(rig.last().message, "terminal-20261214-211530.png: 1000\u00d7760 pixels, " + std::to_string(png->size()) +
                                    " bytes.\n\nIt would go in " + rig.downloads + ".");
  rig.click("Save in Downloads");
  std::string path = result().message;
  EXPECT_EQ(path, rig.downloads + "/terminal-20261214-211530.png");

  // Read back: libpng, then pngcheck as a second reader.
  std::string data = slurp(path);
  ASSERT_EQ(data.size(), png->size());
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&pi, data.data(), data.size()));
  pi.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pix(PNG_IMAGE_SIZE(pi));
  ASSERT_TRUE(png_image_finish_read(&pi, nullptr, pix.data(), 0, nullptr));
  EXPECT_EQ(pi.width, 1000u);
  EXPECT_EQ(pi.height, 760u);
  EXPECT_EQ(pix, img.Pix()) << "straight alpha, unchanged";
  EXPECT_EQ(std::system(("pngcheck -q '" + path + "' >/dev/null").c_str()), 0);
}

// The file-size limit makes the kernel refuse the write part-way (EFBIG,
// with SIGXFSZ ignored), in a child so that the test's own files are free.
int writeLimited(std::function<base::Error()> write) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit rl{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &rl);
    base::Error e = write();
    _exit(!e ? 0 : e.Text().find("File too large") != std::string::npos ? 3 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SaveFiles, AWriteThatFailsPartWayLeavesNoDamage) {
  TempDir d;
  std::string big(64 * 1024, 'n');
  // Save as… over a file the user chose: the old file stays as it was.
  std::string chosen = d.str("chosen.txt");
  std::ofstream(chosen) << "the old contents";
  EXPECT_EQ(writeLimited([&] { return replaceFile(chosen, span(big)); }), 3);
  EXPECT_EQ(slurp(chosen), "the old contents");
  // A free name: the half-written file is deleted.
  EXPECT_EQ(writeLimited([&] { auto r = saveNew(d.str(), "new.txt", span(big));
    return r ? base::Error() : r.error();
  }), 3);
  EXPECT_FALSE(fs::exists(d.str("new.txt")));
  // Nothing else was left behind, temporary files included.
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(d.path)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"chosen.txt"});
  // Within the limit both work.
  EXPECT_EQ(writeLimited([&] { return replaceFile(chosen, span("short")); }), 0);
  EXPECT_EQ(slurp(chosen), "short");
}

TEST(SaveFiles, ReplaceFileModesAndLinks) {
  TempDir d;
  ::umask(022);
  struct {
    std::string name;
    int oldMode;  // -1: no file there before
    mode_t want;
  } cases[] = {{"new.bin", -1, 0644}, {"private.bin", 0600, 0600}, {"shared.bin", 0664, 0664}};
  for (auto& c : cases) {
    std::string p = d.str(c.name);
    if (c.oldMode >= 0) {
      std::ofstream(p) << "old";
      ::chmod(p.c_str(), mode_t(c.oldMode));
    }
    ASSERT_FALSE(replaceFile(p, span("new"))) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.want) << c.name;
    EXPECT_EQ(slurp(p), "new");
  }
  // A link the user picked stays a link; the file it names gets the bytes.
  fs::create_symlink(d.str("private.bin"), d.str("link.bin"));
  ASSERT_FALSE(replaceFile(d.str("link.bin"), span("via link")));
  EXPECT_TRUE(fs::is_symlink(d.str("link.bin")));
  EXPECT_EQ(slurp(d.str("private.bin")), "via link");
}

// A real xterm session over a socket pair: with and without a Tektronix plot.
TEST_F(SaveOffer, PlotsOfARealSession) {
  s->now = [] { return at(1798761599); };
  auto emu = terminal::registry::NewEmulation("xterm", 80, 24);
  ASSERT_TRUE(emu);
  auto tr = std::make_shared<terminal::testing::SockTransport>();
  terminal::testing::Changes changes;
  auto term = terminal::Term::NewWith(*emu, tr, [&] { changes.Add(); });
  auto view = terminalview::View::New(term, "plot");
  view->Actions = [] { return std::vector<terminalview::Action>{{"Receive files\u2026", nullptr}}; };
  s->plotEntry(*view);

  auto labels = [&] {
    std::vector<std::string> l;
    for (auto& a : view->Actions()) l.push_back(a.Label);
    return l;
  };
  EXPECT_EQ(labels(), std::vector<std::string>{"Receive files\u2026"});
  s->offerSavePlot(*view);
  EXPECT_EQ(rig.last().title, "Nothing to save");
  EXPECT_EQ(rig.last().message, "The program hasn't drawn a plot.");
  EXPECT_TRUE(rig.last().actions.empty());

  std::string tek = "\x1b[?38h\x1d \x60 \x40\x3f\x7f\x3f\x5f\x1f";
  ASSERT_EQ(::write(tr->Peer(), tek.data(), tek.size()), ssize_t(tek.size()));
  ASSERT_TRUE(changes.WaitFor([&] { return term->HasPlot(); }, 20s));
  EXPECT_EQ(labels(), (std::vector<std::string>{"Receive files\u2026", "Save plot as SVG\u2026"}));
  view->Actions().back().Run();
  auto svg = term->PlotSVG();
  ASSERT_TRUE(svg);
  EXPECT_EQ(rig.last().title, "Save the plot?");
  EXPECT_EQ(rig.last().message, "plot-20261231-235959.svg: the plot as it is, " + std::to_string(svg->size()) +
                                    " bytes of SVG.\n\nIt would go in " + rig.downloads + ".");
  rig.click("Save in Downloads");
  EXPECT_EQ(slurp(result().message), *svg);
  term->Close();
}

}  // namespace
}  // namespace terminalapp
