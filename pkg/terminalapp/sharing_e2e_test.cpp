// Sharing and importing end to end: the real qdterminal on an X server of
// its own, with HOME, XDG_CONFIG_HOME and TMPDIR in a scratch folder, driven
// by xdotool. A fake zenity first on PATH answers the save panel, a fake
// xdg-open records what the file manager is asked to show, and xclip reads
// the clipboard. What each dialog said is read back from the program's log
// (QUINDLE_LOG_LEVEL=debug); buttons are found by their colours on pictures
// of the window (kept in terminalapp-shots/).
//
// Also: a share link and a share file given on the command line (Yes stores
// the connection, No leaves the store as it was), and the desktop entry and
// MIME package installed into a private XDG_DATA_HOME routing the link
// scheme and the file type to the program through xdg-open.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pkg/terminalapp/testsupport/e2e.hpp"
#include "pkg/terminalapp/saved/saved.hpp"
#include "pkg/terminalapp/saved/sharing.hpp"

namespace {

using namespace e2e;

constexpr uint32_t kButton = 0x252D3D, kRowBg = 0x0F1217, kAccent = 0x58A6FF, kCardBg = 0x1E232E;

const std::string kShareFile =
    R"([{"id":"shared-1","display_name":"My BBS","provider":"telnet","endpoint":{"host":"bbs.example"},"auth":{"method":"none"}}])";
const std::string kOfferLines =
    "Name: My BBS\nAddress: bbs.example:23\nEmulation: xterm\n\nSomeone gave you this connection. Add it only if you "
    "know where it came from.";

// The buttons of fill c lying side by side in box b, left to right: runs of
// c along a line just below the box's top edge (above the labels).
std::vector<Box> buttonsIn(const Picture& p, uint32_t c, const Box& b) {
  std::vector<Box> out;
  if (b.empty()) return out;
  int y = b.y0 + 3;
  for (int x = b.x0; x <= b.x1; ++x) {
    if (p.at(x, y) != c) continue;
    int end = x;
    while (end + 1 <= b.x1 && p.at(end + 1, y) == c) ++end;
    if (end - x > 8) out.push_back(Box{x, b.y0, end, b.y1});
    x = end;
  }
  return out;
}

// The dialog's card (its fill, which nothing else on a connect page
// uses), empty when no dialog is open.
Box cardOf(const Picture& p) { return boxOf(p, kCardBg, 0); }

// The dialog's action buttons, left to right (the accent fill inside the
// card; the tab strip's accent mark lies above it).
std::vector<Box> dialogActions(const Picture& p) {
  Box c = cardOf(p);
  if (c.empty()) return {};
  return buttonsIn(p, kAccent, boxIn(p, kAccent, c.y0, c.y1 + 1, c.x0));
}

// One "terminal: dialog" record of the log: what the user was shown.
struct Shown {
  std::string title, message;
  bool operator==(const Shown&) const = default;
};

// The value of key in one log line (quoted values unescaped), or nothing.
std::optional<std::string> logValue(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + key.size() + 2;
  std::string v;
  if (i >= line.size() || line[i] != '"') {
    size_t end = line.find(' ', i);
    return line.substr(i, end == std::string::npos ? std::string::npos : end - i);
  }
  for (++i; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] != '\\' || i + 1 >= line.size()) {
      v += line[i];
      continue;
    }
    char e = line[++i];
    v += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
  }
  return v;
}

std::vector<Shown> dialogsIn(const std::string& log) {
  std::vector<Shown> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (logValue(line, "msg") != "terminal: dialog") continue;
    out.push_back({logValue(line, "title").value_or(""), logValue(line, "message").value_or("")});
  }
  return out;
}

std::string fileMode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "missing";
  return fmt::format("{:o}", st.st_mode & 0777);
}

class ShareE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // New files get the modes the program asks for.
    ::umask(022);
    x = std::make_unique<XServer>();
    if (x->display.empty()) GTEST_SKIP() << "Xvfb could not be started";
    home = fs::temp_directory_path() / fmt::format("qdt-share-e2e-{}", ::getpid());
    fs::remove_all(home);
    for (const char* d : {"config", "tmp", "bin", "work"}) fs::create_directories(home / d);
    shots = fs::path(QD_SHOTS_DIR);
    fs::create_directories(shots);
    script("zenity", fmt::format("printf '%s\\n' \"$@\" > '{}'\ncat '{}'\n", (home / "zenity-args").string(),
                                 (home / "zenity-answer").string()));
    script("xdg-open", fmt::format("printf '%s\\n' \"$@\" >> '{}'\n", (home / "opened").string()));
    terminalapp::savedKeychain = []() -> base::Result<std::shared_ptr<vault::Backend>> {
      return base::Fail("not in this test");
    };
  }
  void TearDown() override {
    prog.reset();
    x.reset();
    if (!home.empty()) fs::remove_all(home);
  }

  void script(const std::string& name, const std::string& body) {
    fs::path p = home / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
  }

  fs::path store() const { return home / "config/quindle/terminal-connections.json"; }
  fs::path logFile() const { return home / "qdterminal.log"; }
  std::string log() const { return readFile(logFile()); }

  std::vector<std::string> env() const {
    return {"HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "TMPDIR=" + (home / "tmp").string(),
            "PATH=" + (home / "bin").string() + ":/usr/bin:/bin",
            "DISPLAY=" + x->display,
            "LIBGL_ALWAYS_SOFTWARE=1",
            "QUINDLE_LOG_LEVEL=debug"};
  }

  // The hosts of the saved connections, in list order (the program not
  // running).
  std::vector<std::string> savedHosts() {
    std::vector<std::string> out;
    auto s = terminalapp::openSavedStore(store().string());
    if (!s) return {"(store: " + s.error().Text() + ")"};
    auto l = (*s)->list(base::Deadline());
    if (!l) return {"(list: " + l.error().Text() + ")"};
    for (const auto& c : *l) out.push_back(c.Host);
    return out;
  }

  // Saves c in the store before the program starts.
  void saveFirst(const terminalapp::savedConn& c) {
    auto s = terminalapp::openSavedStore(store().string());
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE((*s)->save(base::Deadline(), c));
  }

  // Starts qdterminal in cwd with args, its standard error appended to the
  // log; waits for its window.
  void start(const std::vector<std::string>& args = {}, const fs::path& cwd = {}) {
    std::string cmd = fmt::format("cd '{}' && exec \"$0\" \"$@\" 2>>'{}'", (cwd.empty() ? home : cwd).string(),
                                  logFile().string());
    std::vector<std::string> argv{"/bin/sh", "-c", cmd, QDTERMINAL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    prog = std::make_unique<Program>(argv, env());
    ASSERT_NE(prog->pid(), 0);
    ASSERT_NO_FATAL_FAILURE(findWindow(prog->pid()));
  }
  void findWindow(pid_t pid) {
    auto id = sh(fmt::format("DISPLAY={} timeout 60 xdotool search --sync --onlyvisible --pid {} --name '^Quindle - Terminal$' | head -n1",
                             x->display, pid));
    if (!id || id->empty()) {
      // Says what there was instead: the program's windows, mapped or not,
      // and its log.
      auto all = sh(fmt::format(
          "DISPLAY={0} timeout 20 xdotool search --pid {1} 2>&1; DISPLAY={0} timeout 20 xdotool search --name Quindle 2>&1;"
          " echo '-- every window:'; command -v xwininfo >/dev/null && DISPLAY={0} timeout 20 xwininfo -root -tree 2>&1 | head -n 40;"
          " true",
          x->display, pid));
      // And where it is, if it is still there.
      auto where = sh(fmt::format("timeout 60 gdb -batch -p {} -ex 'thread apply all bt' 2>&1 | grep -E '^(Thread|#)'", pid));
      FAIL() << "no window of " << pid << " (alive: " << (::kill(pid, 0) == 0) << "); windows by pid, then by name:\n"
             << all.value_or("?") << "\nlog:\n"
             << log() << "\nthreads:\n"
             << where.value_or("?");
    }
    win = id->substr(0, id->find('\n'));
    xdo("windowfocus --sync " + win);
  }
  void stop() { EXPECT_EQ(prog->Stop(), 0); }

  std::optional<std::string> xdo(const std::string& args) { return sh("DISPLAY=" + x->display + " xdotool " + args); }
  void click(const Box& b) {
    xdo(fmt::format("mousemove --window {} {} {} click 1", win, (b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2));
    // Away again, so that no button is drawn in its hover shade.
    xdo(fmt::format("mousemove --window {} 3 3", win));
  }
  Picture shot(const std::string& name) { return keptPicture(x->display, win, shots / (name + ".ppm")); }

  // The open dialog's action buttons (left to right) once there are n of
  // them.
  std::vector<Box> waitActions(const std::string& name, size_t n) {
    std::vector<Box> acts;
    waitFor([&] {
      Picture p = shot(name);
      acts = dialogActions(p);
      return acts.size() == n;
    });
    return acts;
  }
  // The dialog's cancel button ("Close", "No"): the one undimmed button
  // fill in the card (the page's buttons lie dimmed under it), once a frame
  // shows the dialog with its n actions. The log names a dialog before a
  // busy machine has drawn it, and until then the window may still show
  // the dialog before it, whose Close lies elsewhere: a card counts only
  // with the actions of the one looked for.
  Box cancelButton(const std::string& name, size_t actions) {
    Box b;
    waitFor([&] {
      Picture p = shot(name);
      Box c = cardOf(p);
      if (c.empty() || dialogActions(p).size() != actions) return false;
      b = boxIn(p, kButton, c.y0, c.y1 + 1, c.x0);
      return !b.empty();
    });
    return b;
  }
  bool dialogGone(const std::string& name) {
    return waitFor([&] { return cardOf(shot(name)).empty(); });
  }
  // The dialogs shown so far hold one with this title (its message kept).
  bool waitDialog(const std::string& title, std::string* message = nullptr) {
    return waitFor([&] {
      for (const Shown& d : dialogsIn(log()))
        if (d.title == title) {
          if (message) *message = d.message;
          return true;
        }
      return false;
    });
  }
  // The first saved row's Share button (Edit, Share, Delete right of it).
  Box rowShare(const std::string& name) {
    Box share;
    waitFor([&] {
      Picture p = shot(name);
      int y = firstRowOf(p, kRowBg);
      if (y < 0) return false;
      Box row = boxIn(p, kRowBg, y, y + 36);
      if (row.y1 - row.y0 < 20) return false;
      auto btns = buttonsIn(p, kButton, boxIn(p, kButton, row.y0, row.y1 + 1, row.x1 + 1));
      if (btns.size() != 3) return false;
      share = btns[1];
      return true;
    });
    return share;
  }

  fs::path home, shots;
  std::unique_ptr<XServer> x;
  std::unique_ptr<Program> prog;
  std::string win;
};

TEST_F(ShareE2E, ShareDialogCopyLinkShareAndSaveFile) {
  const terminalapp::savedConn conn{.Name = "My BBS", .Host = "bbs.example", .Port = 23, .Emulation = "xterm"};
  saveFirst(conn);
  const std::string link = terminalapp::sharedOf(conn).Link();
  ASSERT_NO_FATAL_FAILURE(start());

  // Copy link: the clipboard holds the link, written once.
  Box share = rowShare("share-1-list");
  ASSERT_FALSE(share.empty()) << "no Share button on the saved row";
  click(share);
  auto acts = waitActions("share-2-dialog", 3);
  ASSERT_EQ(acts.size(), 3u) << "Share…, Save file… and Copy link";
  std::string message;
  ASSERT_TRUE(waitDialog("Share My BBS", &message));
  // The log has the dialog without the link's query (it may carry a token):
  // the link itself is checked on the clipboard below.
  EXPECT_NE(message.find("Address: bbs.example:23"), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with("\n\nquindle-terminal://connect?[redacted]")) << message;
  click(acts[2]);
  auto clipboard = [&] {
    return sh(fmt::format("DISPLAY={} timeout 10 xclip -o -selection clipboard", x->display)).value_or("");
  };
  EXPECT_TRUE(waitFor([&] { return clipboard() == link; })) << clipboard();
  ASSERT_TRUE(dialogGone("share-3-copied"));
  // xclip serves the one read below, then leaves.
  sh(fmt::format("printf other | DISPLAY={} xclip -loops 1 -selection clipboard -i >/dev/null 2>&1", x->display));
  // Frames after the copy leave the clipboard alone.
  for (int i = 0; i < 5; ++i) xdo(fmt::format("mousemove --window {} {} 200", win, 100 + 40 * i));
  shot("share-4-frames");
  EXPECT_EQ(clipboard(), "other");

  // Share…: the file in the share folder at 0600, its folder shown, the
  // file named.
  click(rowShare("share-5-list"));
  acts = waitActions("share-6-dialog", 3);
  ASSERT_EQ(acts.size(), 3u);
  click(acts[0]);
  fs::path folder = home / "tmp/quindle-terminal-share", shared = folder / "My BBS.qdterminal";
  EXPECT_TRUE(waitFor([&] { return readFile(home / "opened") == folder.string() + "\n"; }))
      << readFile(home / "opened");
  EXPECT_EQ(fileMode(shared), "600");
  EXPECT_EQ(fileMode(folder), "700");
  auto back = telnetrec::ParseSharedFile(readFile(shared));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Host, "bbs.example");
  // The dialog names the file it wrote, whole (in pieces that fit).
  ASSERT_TRUE(waitDialog("Shared as a file", &message)) << log();
  const std::string head = "The connection was written to this file:\n";
  ASSERT_TRUE(message.starts_with(head)) << message;
  std::string named;
  for (char ch : message.substr(head.size(), message.find("\n\n") - head.size()))
    if (ch != '\n') named += ch;
  EXPECT_EQ(named, shared.string()) << message;
  // "Shared as a file" has one action, Copy path.
  Box closeShared = cancelButton("share-6b-shared", 1);
  ASSERT_FALSE(closeShared.empty()) << "no Close on the Shared dialog";
  click(closeShared);
  ASSERT_TRUE(dialogGone("share-6c-closed"));

  // Save file…: zenity proposes the name; the user types another in
  // another folder; the file is there at 0644 and "Saved" names both.
  fs::path chosen = home / "work/picked folder", typed = chosen / "typed name.qdterminal";
  fs::create_directories(chosen);
  std::ofstream(home / "zenity-answer") << typed.string() << "\n";
  click(rowShare("share-7-list"));
  acts = waitActions("share-8-dialog", 3);
  ASSERT_EQ(acts.size(), 3u);
  click(acts[1]);
  ASSERT_TRUE(waitDialog("Saved", &message)) << log();
  EXPECT_EQ(message, "typed name.qdterminal is in " + chosen.string() + ".");
  EXPECT_EQ(fileMode(typed), "644");
  auto saved = telnetrec::ParseSharedFile(readFile(typed));
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->Name, "My BBS");
  EXPECT_EQ(saved->Host, "bbs.example");
  std::string args = readFile(home / "zenity-args");
  EXPECT_NE(args.find("--save\n"), std::string::npos) << args;
  EXPECT_NE(args.find("My BBS.qdterminal\n"), std::string::npos) << args;

  // A FIFO chosen as the target is refused at once with its own dialog.
  fs::path fifo = chosen / "pipe.qdterminal";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(home / "zenity-answer") << fifo.string() << "\n";
  // "Saved" has none.
  Box close = cancelButton("share-10-saved", 0);
  ASSERT_FALSE(close.empty()) << "no Close on the Saved dialog";
  click(close);
  ASSERT_TRUE(dialogGone("share-11-closed"));
  click(rowShare("share-12-list"));
  acts = waitActions("share-13-dialog", 3);
  ASSERT_EQ(acts.size(), 3u);
  click(acts[1]);
  ASSERT_TRUE(waitDialog("Couldn't save the file", &message)) << log();
  EXPECT_NE(message.find(fifo.string()), std::string::npos) << message;
  shot("share-14-refused");
  stop();
}

// The command line: a share link or a share file's path shows the offer;
// No leaves the store as it was, Yes stores the connection.
struct ArgCase {
  std::string name, arg;
  bool file;  // arg names a share file in the working folder
};
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

class ShareArgE2E : public ShareE2E, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(ShareArgE2E, OfferThenNoThenYes) {
  const ArgCase& c = GetParam();
  if (c.file) std::ofstream(home / "work" / c.arg) << kShareFile;
  // A store made beforehand, so that No can be checked on its bytes.
  saveFirst({.Name = "other", .Host = "other.example", .Port = 23, .Emulation = "xterm"});
  std::string before = readFile(store());

  ASSERT_NO_FATAL_FAILURE(start({c.arg}, home / "work"));
  std::string message;
  ASSERT_TRUE(waitDialog("Add this connection?", &message)) << log();
  EXPECT_EQ(message, kOfferLines);
  ASSERT_EQ(waitActions(c.name + "-1-offer", 1).size(), 1u) << "Yes";
  Box no = cancelButton(c.name + "-2-offer", 1);
  ASSERT_FALSE(no.empty()) << "no No button";
  click(no);
  ASSERT_TRUE(dialogGone(c.name + "-3-no"));
  stop();
  EXPECT_EQ(readFile(store()), before);

  ASSERT_NO_FATAL_FAILURE(start({c.arg}, home / "work"));
  auto yes = waitActions(c.name + "-4-offer", 1);
  ASSERT_EQ(yes.size(), 1u);
  click(yes[0]);
  // The list on the page shows the new row once the store holds it.
  EXPECT_TRUE(waitFor([&] { return readFile(store()) != before; }));
  ASSERT_TRUE(dialogGone(c.name + "-5-added"));
  stop();
  EXPECT_EQ(savedHosts(), (std::vector<std::string>{"bbs.example", "other.example"}));
}

INSTANTIATE_TEST_SUITE_P(Args, ShareArgE2E,
                         ::testing::Values(ArgCase{"Link", "QUINDLE-TERMINAL://connect?host=bbs.example&name=My+BBS", false},
                                           ArgCase{"File", "x y.QDTERMINAL", true}),
                         [](const auto& info) { return info.param.name; });

// The desktop entry and MIME package installed into a private data folder,
// the entry's Exec pointed at the built program: xdg-mime names the entry
// for the link scheme, and xdg-open hands the program its argument whole.
TEST_F(ShareE2E, DesktopEntryRoutesLinksAndFilesToTheProgram) {
  // The install refreshes the data folder's MIME and desktop databases.
  fs::path data = home / "prefix/share";
  auto r = sh(fmt::format("cmake --install '{}' --component desktop --prefix '{}' 2>&1", QD_BUILD_DIR,
                          (home / "prefix").string()));
  ASSERT_TRUE(r) << "cmake --install failed";
  fs::path entry = data / "applications/qdterminal.desktop";
  std::string text = readFile(entry);
  size_t at = text.find("Exec=qdterminal %u");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 18, std::string("Exec=") + QDTERMINAL_BINARY + " %u");
  std::ofstream(entry) << text;

  // A plain desktop (xdg-utils' generic path), with only our data folder
  // and the system's; xdg-open is the real one here.
  fs::remove(home / "bin/xdg-open");
  std::string vars = fmt::format(
      "HOME='{}' XDG_CONFIG_HOME='{}' XDG_DATA_HOME='{}' XDG_DATA_DIRS=/usr/share XDG_CURRENT_DESKTOP=X-Generic "
      "DISPLAY={} TMPDIR='{}' PATH='{}:/usr/bin:/bin' LIBGL_ALWAYS_SOFTWARE=1 QUINDLE_LOG_LEVEL=debug",
      home.string(), (home / "config").string(), data.string(), x->display, (home / "tmp").string(),
      (home / "bin").string());
  auto q = sh("env -i " + vars + " xdg-mime query default x-scheme-handler/quindle-terminal");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, "qdterminal.desktop\n");
  auto ft = sh("cd '" + (home / "work").string() + "' && touch 'x y.QDTERMINAL' && env -i " + vars +
               " xdg-mime query filetype 'x y.QDTERMINAL'");
  ASSERT_TRUE(ft);
  EXPECT_EQ(*ft, "application/x-qdterminal\n");
  std::ofstream(home / "work/x y.QDTERMINAL") << kShareFile;

  struct Opened {
    std::string name, arg, lines;
  };
  for (const Opened& o : {Opened{"desktop-link", "quindle-terminal://connect?host=h&name=Desk+Top",
                                 "Name: Desk Top\nAddress: h:23\nEmulation: xterm"},
                          Opened{"desktop-file", "x y.QDTERMINAL", "Name: My BBS\nAddress: bbs.example:23\nEmulation: xterm"}}) {
    SCOPED_TRACE(o.name);
    fs::remove(logFile());
    // xdg-open waits for the program; the program is its child.
    std::string cmd = fmt::format("cd '{}' && exec env -i {} xdg-open \"$0\" 2>>'{}'", (home / "work").string(), vars,
                                  logFile().string());
    Program opener({"/bin/sh", "-c", cmd, o.arg}, env());
    ASSERT_NE(opener.pid(), 0);
    std::string message;
    ASSERT_TRUE(waitDialog("Add this connection?", &message)) << log();
    EXPECT_TRUE(message.starts_with(o.lines + "\n\n")) << message;
    // The program is xdg-open's child.
    auto pid = sh(fmt::format("pgrep -P {} -x qdterminal", opener.pid()));
    ASSERT_TRUE(pid && !pid->empty()) << "xdg-open started no qdterminal";
    pid_t qd = pid_t(std::atoi(pid->c_str()));
    ASSERT_NO_FATAL_FAILURE(findWindow(qd));
    shot(o.name);
    // Once xdg-open has reaped it, it is gone for kill(0).
    ::kill(qd, SIGTERM);
    EXPECT_TRUE(waitFor([&] { return ::kill(qd, 0) != 0; }));
  }
}

}  // namespace
