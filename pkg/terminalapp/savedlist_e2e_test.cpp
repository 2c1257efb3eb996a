// Saved connections end to end: the real qdterminal on an X server of its
// own, with HOME and XDG_CONFIG_HOME in a scratch folder, driven by xdotool.
// A connection to inetutils telnetd behind socat is added through the form,
// is still listed after a restart (the store file holds it), opens with a
// double click, and is gone after Delete and another restart. Controls are
// found by their colours on pictures of the window (kept in
// terminalapp-shots/).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>

#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "drivekit/trust/testsupport/pki.hpp"
#include "drivekit/trust/testsupport/tlspeer.hpp"
#include "pkg/terminalapp/testsupport/e2e.hpp"
#include "pkg/terminalapp/testsupport/framecount.hpp"
#include "pkg/terminalapp/saved/saved.hpp"

namespace {

using namespace e2e;

constexpr uint32_t kTerminalBg = 0x0E1116, kButton = 0x252D3D, kRowBg = 0x0F1217, kSave = 0x3FB950, kDanger = 0xF85149;

// Another program holding the store's lock (flock(1) on "<store>.lock")
// until release(), or until it is destroyed.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& store) : lock_(store.string() + ".lock"), free_(store.string() + ".free") {
    fs::remove(free_);
    std::string wait = fmt::format("while [ ! -e '{}' ]; do sleep 0.05; done", free_.string());
    const char* argv[] = {"flock", "-x", lock_.c_str(), "/bin/sh", "-c", wait.c_str(), nullptr};
    if (posix_spawn(&pid_, "/usr/bin/flock", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    if (!pid_) return;
    // Held once a try of our own fails.
    int fd = -1;
    held_ = waitFor([&] {
      if (fd < 0) fd = ::open(lock_.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) return false;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return true;
      ::flock(fd, LOCK_UN);
      return false;
    });
    if (fd >= 0) ::close(fd);
    since_ = std::chrono::steady_clock::now();
  }
  ~LockHolder() { release(); }
  bool held() const { return held_; }
  std::chrono::steady_clock::duration heldFor() const { return std::chrono::steady_clock::now() - since_; }
  // Lets the holder go, and waits until it has (the lock is free then).
  void release() {
    if (!pid_) return;
    std::ofstream(free_) << "";
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  std::string lock_;
  fs::path free_;
  pid_t pid_ = 0;
  bool held_ = false;
  std::chrono::steady_clock::time_point since_;
};

class SavedE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    x = std::make_unique<XServer>();
    if (x->display.empty()) GTEST_SKIP() << "Xvfb could not be started";
    home = fs::temp_directory_path() / fmt::format("qdt-saved-e2e-{}", ::getpid());
    fs::remove_all(home);
    fs::create_directories(home / "config");
    shots = fs::path(QD_SHOTS_DIR);
    fs::create_directories(shots);
  }
  void TearDown() override {
    prog.reset();
    x.reset();
    if (!home.empty()) fs::remove_all(home);
  }

  fs::path store() const { return home / "config/quindle/terminal-connections.json"; }

  void start() {
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "PATH=/usr/bin:/bin", "DISPLAY=" + x->display, "LIBGL_ALWAYS_SOFTWARE=1"};
    prog = std::make_unique<Program>(std::vector<std::string>{QDTERMINAL_BINARY}, env);
    ASSERT_NE(prog->pid(), 0);
    win = windowOf(x->display, prog->pid());
    ASSERT_FALSE(win.empty()) << "no window";
    xdo("windowfocus --sync " + win);
  }
  // The store as another program sees it: no keychain behind it.
  static base::Result<std::unique_ptr<terminalapp::savedStore>> openDirectly(const fs::path& file) {
    terminalapp::savedKeychain = []() -> base::Result<std::shared_ptr<vault::Backend>> {
      return base::Fail("not in this test");
    };
    return terminalapp::openSavedStore(file.string());
  }
  // Saves c straight into the store file, before or beside the program.
  void saveDirectly(const terminalapp::savedConn& c) {
    auto s = openDirectly(store());
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE((*s)->save(base::Deadline(), c));
  }
  // The saved connections as the store file holds them now, "name@host"
  // a line.
  std::string saved() {
    auto s = openDirectly(store());
    if (!s) return "(store: " + s.error().Text() + ")";
    auto l = (*s)->list(base::Deadline());
    if (!l) return "(list: " + l.error().Text() + ")";
    std::string out;
    for (const auto& c : *l) out += (out.empty() ? "" : "\n") + c.Name + "@" + c.Host;
    return out;
  }

  // start() with the program's log (at debug level) in the file log.
  void startLogged(const fs::path& log) {
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "PATH=/usr/bin:/bin", "DISPLAY=" + x->display, "LIBGL_ALWAYS_SOFTWARE=1",
                                    "QUINDLE_LOG_LEVEL=debug"};
    prog = std::make_unique<Program>(
        std::vector<std::string>{"/bin/sh", "-c", fmt::format("exec '{}' 2>'{}'", QDTERMINAL_BINARY, log.string())},
        env);
    ASSERT_NE(prog->pid(), 0);
    win = windowOf(x->display, prog->pid());
    ASSERT_FALSE(win.empty()) << "no window";
    xdo("windowfocus --sync " + win);
  }
  void stop() { EXPECT_EQ(prog->Stop(), 0); }

  std::optional<std::string> xdo(const std::string& args) { return sh("DISPLAY=" + x->display + " xdotool " + args); }
  void clickAt(int cx, int cy, int times = 1) {
    xdo(fmt::format("mousemove --window {} {} {} click --repeat {} --delay 80 1", win, cx, cy, times));
  }
  void click(const Box& b, int times = 1) { clickAt((b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2, times); }
  // Double-clicks b until done() holds. On a busy machine a frame drawn
  // between the two presses can part them by more than the double-click
  // time, so a pair that opened nothing is sent again.
  bool doubleClickUntil(const Box& b, const std::function<bool()>& done) {
    return waitFor([&] {
      click(b, 2);
      return waitFor(done, 8s);
    });
  }
  // The pointer over the middle of b, without a click.
  void clickless(const Box& b) { xdo(fmt::format("mousemove --window {} {} {}", win, (b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2)); }

  // The window as it is now; checks poll it (waitFor) until the frame that
  // shows a change has been drawn.
  Picture shot(const std::string& name) { return windowPicture(x->display, win, shots / (name + ".png")); }
  // Clicks the Edit button at the left of a row's button band until the
  // edit form shows (a click lost on a busy machine is repeated; on the
  // form it lands in the name field): the form's green Save, with no list
  // header buttons (Connect, on the page, is green too); empty if none came.
  Box openEdit(const Box& band, const std::string& name) {
    Box save;
    waitFor([&] {
      clickAt(band.x0 + 12, (band.y0 + band.y1) / 2);
      Picture form = shot(name);
      save = boxIn(form, kSave, 60, form.h);
      return !save.empty() && boxIn(form, kButton, 55, 125).empty();
    });
    return save;
  }

  // The first saved row: the topmost box of the row colour (the address
  // field, of the same colour, lies below the list).
  Box firstRow(const Picture& p) {
    int y = firstRowOf(p, kRowBg);
    if (y < 0) return {};
    return boxIn(p, kRowBg, y, y + 36);
  }

  // The first saved row once the list shows it (a picture kept as name).
  // While the list is still being read, the topmost box of the row colour
  // is the address field, so a row counts only with its Edit, Share and
  // Delete buttons beside it.
  Box waitRow(const std::string& name, Picture& p) {
    Box row;
    waitFor([&] {
      p = shot(name);
      row = firstRow(p);
      return !row.empty() && row.y1 - row.y0 > 20 && !boxIn(p, kButton, row.y0, row.y1 + 1, row.x1 + 1).empty();
    });
    return row;
  }

  fs::path home, shots;
  std::unique_ptr<XServer> x;
  std::unique_ptr<Program> prog;
  std::string win;
};

TEST_F(SavedE2E, AddRestartOpenDeleteAgainstTelnetd) {
  fs::path seen = home / "seen", hostProg = home / "host.sh";
  std::ofstream(hostProg) << "#!/bin/sh\n"
                          << "echo \"TERM=$TERM\" > '" << seen.string() << "'\n"
                          << "PS1='saved-host$ ' exec /bin/sh -i\n";
  fs::permissions(hostProg, fs::perms::owner_all);
  Telnetd d(hostProg.string());
  if (!d.ok) GTEST_SKIP() << "telnetd or socat missing";
  const std::string host = fmt::format("127.0.0.1:{}", d.port);

  // Add: the address typed on the page, "Add a connection", then Save.
  start();
  // Typed once the page is drawn (its list header has its buttons).
  Picture list;
  Box header;
  ASSERT_TRUE(waitFor([&] {
    header = boxIn(shot("saved-0-page"), kButton, 55, 125);
    return !header.empty();
  })) << "no Add a connection button";
  xdo("type --delay 20 -- 'telnet://" + host + "?emulation=xterm'");
  list = shot("saved-1-list");
  header = boxIn(list, kButton, 55, 125);
  ASSERT_FALSE(header.empty()) << "no Add a connection button";
  // "Import…" and "Add a connection": Add is the rightmost.
  Box add = boxIn(list, kButton, header.y0, header.y1 + 1, header.x1 - 20);
  click(add);
  // The form's green Save once the form is drawn: the page's Connect, which
  // an address typed in makes green too, shows until then, with the list
  // header's buttons above it.
  Box save;
  ASSERT_TRUE(waitFor([&] {
    Picture form = shot("saved-2-form");
    save = boxIn(form, kSave, 60, form.h);
    return !save.empty() && boxIn(form, kButton, 55, 125).empty();
  })) << "no Save button";
  click(save);
  ASSERT_TRUE(waitFor([&] { return readFile(store()).find("\"/connections/") != std::string::npos; }))
      << "the store file holds no connection: " << readFile(store());
  shot("saved-2b-saved");
  stop();

  // Restart: still listed; a double click opens the session.
  start();
  Picture again;
  Box row = waitRow("saved-3-restarted", again);
  ASSERT_FALSE(row.empty());
  ASSERT_LT(row.y0, boxIn(again, kSave, 60, again.h).y0) << "the row is not above the form";
  ASSERT_TRUE(doubleClickUntil(row, [&] { return readFile(seen).find("TERM=") != std::string::npos; }))
      << "no session";
  std::string s = readFile(seen);
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(s.substr(0, 19), "term=xterm-256color");
  shot("saved-4-session");
  stop();

  // Delete, confirmed; after another restart the connection is gone.
  start();
  Picture listed;
  Box del;
  // The row and its buttons in one picture (a busy machine may show a frame
  // drawn only in part).
  ASSERT_TRUE(waitFor([&] {
    row = waitRow("saved-5-listed", listed);
    del = row.empty() ? Box{} : boxIn(listed, kButton, row.y0, row.y1 + 1, row.x1 + 1);
    return !del.empty();
  })) << "no row with its buttons";
  // Edit and Delete share the band: Delete is the rightmost of them.
  Box last = boxIn(listed, kButton, row.y0, row.y1 + 1, del.x1 - 20);
  click(last);
  Box yes;
  ASSERT_TRUE(waitFor([&] {
    yes = boxIn(shot("saved-6-confirm"), kDanger, row.y0, row.y1 + 1);
    return !yes.empty();
  })) << "no confirming Delete";
  click(yes);
  ASSERT_TRUE(waitFor([&] { return readFile(store()).find("\"/connections/") == std::string::npos; }));
  stop();
  start();
  // Once the page is drawn (its list header has its buttons).
  Picture gone;
  ASSERT_TRUE(waitFor([&] {
    gone = shot("saved-7-gone");
    return !boxIn(gone, kButton, 55, 125).empty();
  })) << "no page";
  Box r2 = firstRow(gone);
  // The only box of the row colour left is the address field, under the
  // "New Connection" heading and its mode buttons.
  EXPECT_TRUE(r2.empty() || r2.y0 > 200) << r2.y0;
  EXPECT_EQ(readFile(store()).find("\"/connections/"), std::string::npos);
  stop();
}

// A saved TLS connection whose CA file is the test PKI's reaches openssl
// s_server on 127.0.0.1 and shows the session.
TEST_F(SavedE2E, TLSConnectionWithItsCAFile) {
  trust::testing::PKI pki;
  auto made = trust::testing::MakePKI(pki);
  if (!made) GTEST_SKIP() << "no test PKI: " << made.error().Text();
  trust::testing::SServer server;
  auto started = server.Start(pki.dir, pki.serverCert, pki.serverKey);
  ASSERT_TRUE(started) << started.error().Text();
  saveDirectly({.Name = "secure", .Host = "127.0.0.1", .Port = server.port(), .Emulation = "xterm", .TLS = true,
                .TLSCAFile = pki.caCert});
  if (HasFatalFailure()) return;
  start();
  Picture p;
  Box row = waitRow("saved-tls-1-list", p);
  ASSERT_FALSE(row.empty());
  EXPECT_TRUE(doubleClickUntil(row, [&] {
    p = shot("saved-tls-2-session");
    return p.count(kTerminalBg) > p.w * p.h / 2;
  })) << "the session is not shown; server log: " << server.Log();
  EXPECT_EQ(boxIn(p, kDanger, 60, p.h).empty(), true) << "a failure sentence is shown";
  stop();
}

// Two windows of the program on one store file, each with its store: A's
// edit form for "one" is open when B deletes "one". A's Save then tells the
// user instead of writing: the file keeps B's delete, and A does not report
// a save that did not happen.
TEST_F(SavedE2E, TwoWindowsDeleteInOneSaveInTheOther) {
  saveDirectly({.Name = "one", .Host = "one.example", .Port = 23, .Emulation = "xterm"});
  if (HasFatalFailure()) return;
  struct Window {
    std::unique_ptr<Program> prog;
    std::string id;
    fs::path log;
  };
  std::set<std::string> taken;
  auto open = [&](const std::string& name) {
    Window w;
    w.log = home / (name + ".log");
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "PATH=/usr/bin:/bin", "DISPLAY=" + x->display, "LIBGL_ALWAYS_SOFTWARE=1",
                                    "QUINDLE_LOG_LEVEL=debug"};
    w.prog = std::make_unique<Program>(
        std::vector<std::string>{"/bin/sh", "-c", fmt::format("exec '{}' 2>'{}'", QDTERMINAL_BINARY, w.log.string())},
        env);
    // The new window is the one of that title not seen before.
    waitFor([&] {
      auto ids = sh(fmt::format("DISPLAY={} xdotool search --name '^Quindle - Terminal$'", x->display)).value_or("");
      std::istringstream in(ids);
      for (std::string id; std::getline(in, id);)
        if (!id.empty() && !taken.contains(id)) w.id = id;
      return !w.id.empty();
    });
    taken.insert(w.id);
    return w;
  };
  // Focused, and made to draw again (by the pointer moving over it): what
  // the other window covered before they were placed side by side.
  auto use = [&](const Window& w) {
    win = w.id;
    xdo("windowfocus --sync " + win);
    xdo(fmt::format("mousemove --window {} 300 690 mousemove --window {} 310 700", win, win));
  };
  // The first row once the window draws at its new size: a busy machine may
  // show a frame laid out for the old, wider one, whose buttons lie past the
  // window's edge.
  auto fitted = [&](const std::string& name, Picture& p) {
    Box row;
    waitFor([&] {
      row = waitRow(name, p);
      return !row.empty() && row.x1 < p.w - 2;
    });
    return row;
  };
  Window a = open("a");
  ASSERT_FALSE(a.id.empty()) << "no window A";
  Window b = open("b");
  ASSERT_FALSE(b.id.empty()) << "no window B";
  // Side by side: without a window manager they would lie on one another,
  // and the hidden one's picture would be black.
  for (auto [w, x0] : {std::pair{&a, 0}, std::pair{&b, 640}}) {
    xdo(fmt::format("windowsize --sync {} 630 720", w->id));
    xdo(fmt::format("windowmove --sync {} {} 0", w->id, x0));
  }

  // A: Edit of "one", the leftmost button of the row's band.
  use(a);
  Picture p;
  Box row = fitted("two-a-1-list", p);
  ASSERT_FALSE(row.empty());
  Box band = boxIn(p, kButton, row.y0, row.y1 + 1, row.x1 + 1);
  ASSERT_FALSE(band.empty()) << xdo("getwindowgeometry " + a.id).value_or("") << xdo("getwindowgeometry " + b.id).value_or("");
  Box save = openEdit(band, "two-a-2-form");
  ASSERT_FALSE(save.empty()) << "no form in A";

  // B: Delete, confirmed.
  use(b);
  row = fitted("two-b-1-list", p);
  ASSERT_FALSE(row.empty());
  band = boxIn(p, kButton, row.y0, row.y1 + 1, row.x1 + 1);
  click(boxIn(p, kButton, row.y0, row.y1 + 1, band.x1 - 20));
  Box yes;
  ASSERT_TRUE(waitFor([&] {
    yes = boxIn(shot("two-b-2-confirm"), kDanger, row.y0, row.y1 + 1);
    return !yes.empty();
  })) << "no confirming Delete in B";
  click(yes);
  ASSERT_TRUE(waitFor([&] { return readFile(store()).find("one.example") == std::string::npos; }))
      << "B's delete did not reach the file";

  // A: Save from the form filled before the delete.
  use(a);
  click(save);
  EXPECT_TRUE(waitFor([&] { return readFile(a.log).find("title=\"Another window deleted one\"") != std::string::npos; }))
      << readFile(a.log);
  shot("two-a-3-told");
  EXPECT_EQ(readFile(store()).find("one.example"), std::string::npos) << "A wrote over B's delete";
  EXPECT_EQ(readFile(a.log).find("Couldn't save"), std::string::npos) << readFile(a.log);
  EXPECT_EQ(a.prog->Stop(), 0);
  EXPECT_EQ(b.prog->Stop(), 0);
}

// Another program holds the store's lock for 12 s while the real window
// saves. The window keeps presenting frames (counted by the X server) as
// the pointer moves over it, the form shows it is saving, the save fails
// with the lock's message once the 10 s wait is over, and the next Save,
// once the lock is free, goes through.
TEST_F(SavedE2E, LockHeldTwelveSecondsWhileSaving) {
  saveDirectly({.Name = "one", .Host = "one.example", .Port = 23, .Emulation = "xterm"});
  if (HasFatalFailure()) return;
  const fs::path log = home / "qdterminal.log";
  startLogged(log);
  FrameCounter frames(x->display, win);
  ASSERT_TRUE(frames.ok()) << "no DAMAGE extension";

  // Edit of "one", renamed in the form. The row and its buttons are looked
  // for in one picture (a busy machine may show a frame drawn only in part).
  Picture p;
  Box row, band;
  ASSERT_TRUE(waitFor([&] {
    row = waitRow("lock-1-list", p);
    band = row.empty() ? Box{} : boxIn(p, kButton, row.y0, row.y1 + 1, row.x1 + 1);
    return !band.empty();
  })) << "no row with its Edit button";
  Box save = openEdit(band, "lock-2-form");
  ASSERT_FALSE(save.empty()) << "no form";
  // The name field: the form's first field (the address field has the
  // same colour, below it).
  Box name = firstRow(shot("lock-2b-form"));
  ASSERT_FALSE(name.empty()) << "no name field";
  click(name);
  xdo("key --delay 40 ctrl+a");
  xdo("type --delay 40 Renamed");

  LockHolder holder(store());
  ASSERT_TRUE(holder.held()) << "flock(1) did not take the lock";
  const std::string before = readFile(store());
  click(save);
  const int atClick = frames.frames();
  // The pointer goes on and off the Save button: each move that changes
  // its hover colour is a new frame, if the window can draw one.
  bool shownSaving = false;
  int i = 0, atFailure = -1;
  const std::string failed = "terminal: the connection was not saved";
  while (holder.heldFor() < 12s || atFailure < 0) {
    ASSERT_LT(holder.heldFor(), 60s) << "the save neither failed nor ended: " << readFile(log);
    if (atFailure < 0 && readFile(log).find(failed) != std::string::npos) atFailure = frames.frames();
    if (i++ % 2) {
      clickless(save);
    } else {
      xdo(fmt::format("mousemove --window {} {} {}", win, save.x0 - 40, save.y1 + 30));
    }
    if (!shownSaving && i % 10 == 5) {
      Picture now = shot("lock-3-saving");
      // Greyed while saving: no green Save in the form.
      shownSaving = now.w > 0 && boxIn(now, kSave, 60, now.h).empty() && atFailure < 0 &&
                    readFile(log).find(failed) == std::string::npos;
    }
    std::this_thread::sleep_for(100ms);
  }
  const int whileHeld = frames.frames() - atClick;
  EXPECT_EQ(readFile(store()), before) << "written while another program held the lock";
  // A frozen window presents no frame between the click and the failure.
  EXPECT_GE(atFailure - atClick, 20) << "frames from the click to the failure";
  EXPECT_GE(whileHeld, 30) << "frames in the 12 s";
  EXPECT_TRUE(shownSaving) << "the form never showed that it was saving";
  std::string l = readFile(log);
  size_t at = l.find(failed);
  ASSERT_NE(at, std::string::npos) << l;
  std::string line = l.substr(at, l.find('\n', at) - at);
  const std::string want = "failed to lock json store file: " + store().string() + ".lock: another program held the lock for ";
  size_t msAt = line.find(want);
  ASSERT_NE(msAt, std::string::npos) << line;
  EXPECT_GE(std::stol(line.substr(msAt + want.size())), 10000) << line;
  fmt::print("frames presented: {} from the click to the failure, {} while the lock was held\n",
             atFailure - atClick, whileHeld);
  EXPECT_EQ(saved(), "one@one.example");
  shot("lock-4-failed");

  // Free again: the same form saves at once.
  holder.release();
  ASSERT_TRUE(waitFor([&] {
    Picture form = shot("lock-5-form");
    save = boxIn(form, kSave, 60, form.h);
    return !save.empty();
  })) << "no Save after the failure";
  click(save);
  EXPECT_TRUE(waitFor([&] { return saved() == "Renamed@one.example"; }, 20s)) << saved() << "\n" << readFile(log);
  stop();
}

// The lock is held when the window starts on a new store (which must be
// written, so its opening waits for the lock). The window draws from the
// start and keeps drawing; once the lock is free the store is made, and a
// connection added through the form is saved: the held lock delayed the
// first load, it did not disable saving for the run.
TEST_F(SavedE2E, LockHeldAtStartDelaysTheFirstLoadOnly) {
  fs::create_directories(store().parent_path());
  LockHolder holder(store());
  ASSERT_TRUE(holder.held()) << "flock(1) did not take the lock";
  const fs::path log = home / "qdterminal.log";
  startLogged(log);
  FrameCounter frames(x->display, win);
  ASSERT_TRUE(frames.ok()) << "no DAMAGE extension";
  Box header;
  ASSERT_TRUE(waitFor([&] {
    header = boxIn(shot("start-1-page"), kButton, 55, 125);
    return !header.empty();
  })) << "no page while the lock is held";
  const int first = frames.frames();
  for (int i = 0; holder.heldFor() < 12s; ++i) {
    if (i % 2)
      clickless(header);
    else
      xdo(fmt::format("mousemove --window {} {} {}", win, header.x0 - 60, header.y1 + 200));
    EXPECT_FALSE(fs::exists(store())) << "the store was written while another program held the lock";
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(frames.frames() - first, 20) << "frames while the lock was held";
  fmt::print("frames presented while the lock was held at start: {}\n", frames.frames() - first);
  shot("start-2-held");
  holder.release();
  ASSERT_TRUE(waitFor([&] { return fs::exists(store()); })) << "the store was not made once the lock was free"
                                                           << readFile(log);

  // A connection added through the form is saved. (The pointer off the
  // buttons first: one under it is drawn in its hover shade.)
  xdo(fmt::format("mousemove --window {} 900 700", win));
  xdo("type --delay 20 -- 'telnet://after.example:2323?emulation=xterm'");
  Picture list = shot("start-3-typed");
  header = boxIn(list, kButton, 55, 125);
  ASSERT_FALSE(header.empty());
  click(boxIn(list, kButton, header.y0, header.y1 + 1, header.x1 - 20));
  Box save;
  ASSERT_TRUE(waitFor([&] {
    Picture form = shot("start-4-form");
    save = boxIn(form, kSave, 60, form.h);
    return !save.empty() && boxIn(form, kButton, 55, 125).empty();
  })) << "no form";
  click(save);
  EXPECT_TRUE(waitFor([&] { return saved() == "@after.example"; }, 20s)) << saved() << "\n" << readFile(log);
  stop();
}

}  // namespace
