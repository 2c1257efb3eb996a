// Sending and receiving through the Transfer menu by clicks in the real
// qdterminal: an X server of its own, a telnet session (xterm) to inetutils
// telnetd behind socat running a shell. With no file chooser on the machine
// the panels ask for a typed path in the window's dialog, which the test
// types. Each send button runs against its receiver on the host (lrzsz,
// C-Kermit; rb and rx read through a pipe, as in send_peer_test.cpp);
// "Receive files…" → "Kermit" takes a file from `kermit -s`. Files and a
// folder dropped by the drag-and-drop protocol (XDND) of X, from a window
// of the test's own, open the protocol choice.
// Pictures of every step are kept in terminalapp-shots/send-*.ppm.
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/terminalapp/transfer/testsupport/hostwindow.hpp"

// Last: its macros (None, Status, True) would rename names of the above.
#include <X11/Xlib.h>

namespace {

using namespace e2e;

constexpr uint32_t kTerminalBg = 0x0E1116, kAccent = 0x58A6FF, kButton = 0x252D3D;

// Every byte value, then seeded random bytes; n is a multiple of 1024, so
// XMODEM adds no padding, and the last byte is not XMODEM's pad byte.
std::string fileOf(size_t n, unsigned seed) {
  std::string s;
  for (int i = 0; i < 256 && s.size() < n; i++) s.push_back(char(i));
  std::mt19937 rng(seed);
  while (s.size() < n) s.push_back(char(rng()));
  s.back() = 'z';
  return s;
}

// Drops the files on window target as a file manager does, by the XDND
// protocol (version 5) from a window of the test's own: enter and position
// until the target accepts, drop, the list (text/uri-list) when the target
// asks for the selection, until it reports it finished. False when a step
// does not come within the time.
bool xdndDrop(const std::string& display, unsigned long target, const std::vector<std::string>& paths) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  auto atom = [&](const char* n) { return XInternAtom(d, n, False); };
  const Atom enter = atom("XdndEnter"), position = atom("XdndPosition"), status = atom("XdndStatus"),
             drop = atom("XdndDrop"), finished = atom("XdndFinished"), selection = atom("XdndSelection"),
             copy = atom("XdndActionCopy"), uriList = atom("text/uri-list");
  const Window root = DefaultRootWindow(d);
  const Window src = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, selection, src, CurrentTime);
  std::string uris;
  for (const std::string& p : paths) uris += "file://" + p + "\r\n";
  auto send = [&](Atom type, long l1, long l2, long l3, long l4) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = d;
    e.xclient.window = target;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(src);
    e.xclient.data.l[1] = l1, e.xclient.data.l[2] = l2, e.xclient.data.l[3] = l3, e.xclient.data.l[4] = l4;
    XSendEvent(d, target, False, NoEventMask, &e);
    XFlush(d);
  };
  XWindowAttributes wa{};
  XGetWindowAttributes(d, target, &wa);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, target, root, wa.width / 2, wa.height / 2, &x, &y, &child);
  send(enter, 5L << 24, long(uriList), 0, 0);
  send(position, 0, long(x) << 16 | long(y), CurrentTime, long(copy));
  bool dropped = false, done = false;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (!done && std::chrono::steady_clock::now() < end) {
    if (!XPending(d)) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, 200);
      if (!XPending(d) && !dropped) send(position, 0, long(x) << 16 | long(y), CurrentTime, long(copy));
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == ClientMessage && e.xclient.message_type == status && !dropped && (e.xclient.data.l[1] & 1)) {
      send(drop, 0, CurrentTime, 0, 0);
      dropped = true;
    } else if (e.type == ClientMessage && e.xclient.message_type == finished) {
      done = dropped;
    } else if (e.type == SelectionRequest) {
      XSelectionRequestEvent& r = e.xselectionrequest;
      XEvent n{};
      n.xselection.type = SelectionNotify;
      n.xselection.display = d;
      n.xselection.requestor = r.requestor;
      n.xselection.selection = r.selection;
      n.xselection.target = r.target;
      n.xselection.time = r.time;
      n.xselection.property = None;
      if (r.target == uriList) {
        XChangeProperty(d, r.requestor, r.property, uriList, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(uris.data()), int(uris.size()));
        n.xselection.property = r.property;
      }
      XSendEvent(d, r.requestor, False, NoEventMask, &n);
      XFlush(d);
    }
  }
  XDestroyWindow(d, src);
  XCloseDisplay(d);
  return done;
}

class SendE2E : public HostWindow {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/rz", "/usr/bin/kermit"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << "lrzsz or ckermit missing";
    SetUpHost("send-e2e");
    if (IsSkipped()) return;
    fs::create_directories(home / "local");
  }
  // The program, once its session and the Transfer menu button show.
  void start() {
    HostWindow::start();
    if (HasFatalFailure()) return;
    Picture plain;
    ASSERT_TRUE(waitFor([&] {
      plain = shot("0-session");
      return plain.count(kTerminalBg) > plain.w * plain.h / 2 && menuButton(plain).first > 0;
    })) << "the session is not shown";
  }
  Picture shot(const std::string& name) { return keptPicture(x->display, win, shots / ("send-" + name + ".ppm")); }
  // The Transfer menu's button in the title bar, below the menu bar and the
  // tab strip.
  static std::pair<int, int> menuButton(const Picture& p) { return titleMark(p, 62, 88, 3); }
  // Types a line into the session, clicked first as a person would (a
  // closed dialog gives the keyboard back by itself: see
  // KeysReachTheSessionAfterADialogCloses).
  void typeLine(const std::string& text, const char* end = "Return") {
    click(300, 400);
    xdo(fmt::format("type --delay 20 -- \"{}\"", text));
    xdo(fmt::format("key {}", end));
  }

  // Waits for a dialog with n action buttons (and its Close button) and
  // presses action i; the picture is kept as name.
  ::testing::AssertionResult press(const std::string& name, size_t n, size_t i) {
    std::vector<Box> acts;
    bool shown = waitFor([&] {
      Picture p = shot(name);
      acts = buttonsOf(p, kAccent);
      return acts.size() == n && !buttonsOf(p, kButton).empty();
    });
    if (!shown) return ::testing::AssertionFailure() << "no dialog with " << n << " actions (" << name << ")";
    click(acts[i]);
    return ::testing::AssertionSuccess();
  }
  // Waits for a dialog without actions (a result) or with n actions (an
  // offer) and closes it with its Close button.
  ::testing::AssertionResult closeDialog(const std::string& name, size_t n) {
    std::vector<Box> close;
    bool shown = waitFor([&] {
      Picture p = shot(name);
      close = buttonsOf(p, kButton);
      return close.size() == 1 && buttonsOf(p, kAccent).size() == n;
    }, 120s);
    if (!shown) return ::testing::AssertionFailure() << "no dialog to close (" << name << ")";
    click(close[0]);
    // Gone: the window shows the session again.
    if (!waitFor([&] { return buttonsOf(shot(name + "-closed"), kButton).empty(); }))
      return ::testing::AssertionFailure() << "the dialog stays (" << name << ")";
    return ::testing::AssertionSuccess();
  }
  // The Transfer menu, then its entry i.
  ::testing::AssertionResult menuEntry(const std::string& name, size_t i) {
    std::pair<int, int> menu{-1, -1};
    if (!waitFor([&] { return (menu = menuButton(shot(name + "-session"))).first > 0; }))
      return ::testing::AssertionFailure() << "no Transfer menu button";
    click(menu.first, menu.second);
    // "Send files…", "Receive files…", the timeout, ZMODEM options, Kermit
    // options, "Kermit server…".
    return press(name + "-menu", 6, i);
  }
  // The shell on the host reads typed lines again: output may have been
  // stopped by a stray XOFF of the transfer, and telnetd changes the
  // terminal settings when the line leaves binary mode.
  // So: an XON and lines ended with LF, typed again while no answer comes
  // (a piped receiver's cat swallows what comes before it ends).
  void shellAnswers(const std::string& tag) {
    const fs::path answer = home / "files" / ("after-" + tag + ".txt");
    bool answered = false;
    for (int i = 0; i < 5 && !answered; i++) {
      click(300, 400);
      xdo("key ctrl+q ctrl+j");
      typeLine("stty sane", "ctrl+j");
      typeLine(fmt::format("echo ok > after-{}.txt", tag), "ctrl+j");
      answered = waitFor([&] { return fs::exists(answer); }, 10s);
    }
    EXPECT_TRUE(answered) << "the shell does not answer after " << tag;
  }
};

// Each button of "Send with which protocol?" against its receiver, the file
// chosen by a path typed into the window's dialog; then "Receive files…" →
// "Kermit" from a Kermit that sends.
TEST_F(SendE2E, EachProtocolThroughTheMenu) {
  const std::string data = fileOf(20480, 21);
  const fs::path local = home / "local/a.bin";
  std::ofstream(local, std::ios::binary) << data;

  start();
  if (HasFatalFailure()) return;

  struct {
    const char* tag;
    size_t button;         // in "Send with which protocol?"
    const char* receiver;  // typed on the host
    const char* got;       // the file it writes
    bool offers;           // the receiver's start raises an offer, closed first
  } cases[] = {
      {"zmodem", 0, "rz -q", "a.bin", true},
      {"kermit", 1, "kermit -Y -q -i -r", "a.bin", true},
      {"ymodem", 2, "stty raw -echo; cat | rb -q; stty sane", "a.bin", false},
      // rb asks for plain YMODEM: the receiver decides.
      {"ymodem-g", 3, "stty raw -echo; cat | rb -q; stty sane", "a.bin", false},
      {"xmodem-1k", 4, "stty raw -echo; cat | rx -q -c x1k.bin; stty sane", "x1k.bin", false},
      {"xmodem", 5, "stty raw -echo; cat | rx -q x128.bin; stty sane", "x128.bin", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string tag = c.tag;
    fs::remove(home / "files" / c.got);
    typeLine(c.receiver);
    if (c.offers) {
      ASSERT_TRUE(closeDialog(tag + "-1-offer", 1));
    }
    ASSERT_TRUE(menuEntry(tag + "-2", 0));
    // No chooser here: the panel asks for the path, with an OK button.
    std::vector<Box> ok;
    ASSERT_TRUE(waitFor([&] { return (ok = buttonsOf(shot(tag + "-3-path"), kAccent)).size() == 1; }))
        << "no path question";
    typeLine(local.string());
    ASSERT_TRUE(press(tag + "-4-protocol", 6, c.button));
    const fs::path got = home / "files" / c.got;
    EXPECT_TRUE(waitFor([&] { return fs::exists(got) && readFile(got) == data; }, 180s))
        << "the host's copy differs: " << (fs::exists(got) ? fs::file_size(got) : 0) << " bytes";
    // "Sent" with no actions.
    ASSERT_TRUE(closeDialog(tag + "-5-result", 0));
    shellAnswers(tag);
  }

  // A Kermit sends; its offer is set aside and the menu receives instead.
  const std::string back = fileOf(30720, 22);
  std::ofstream(home / "files/k.bin", std::ios::binary) << back;
  typeLine("kermit -Y -q -i -s k.bin");
  ASSERT_TRUE(closeDialog("receive-1-offer", 1));
  ASSERT_TRUE(menuEntry("receive-2", 1));
  // ZMODEM, Kermit, YMODEM, YMODEM-G, XMODEM; then the folder question,
  // whose first action is "Receive here" (Downloads).
  ASSERT_TRUE(press("receive-3-protocol", 5, 1));
  ASSERT_TRUE(press("receive-4-where", 2, 0));
  const fs::path got = home / "Downloads/k.bin";
  EXPECT_TRUE(waitFor([&] { return fs::exists(got) && readFile(got) == back; }, 180s)) << "the file did not arrive";
  // "Received" offers to show the folder.
  ASSERT_TRUE(closeDialog("receive-5-result", 1));
  shellAnswers("receive");
  EXPECT_EQ(prog->Stop(), 0);
}

// A dialog closed with its Close button gives the keyboard back to the
// session: a line typed with no click first reaches the host's shell. The
// path question takes the keyboard for its field; the Transfer menu's
// buttons leave it where it was.
TEST_F(SendE2E, KeysReachTheSessionAfterADialogCloses) {
  start();
  if (HasFatalFailure()) return;
  for (bool path : {false, true}) {
    const std::string tag = path ? "focus-path" : "focus-menu";
    SCOPED_TRACE(tag);
    if (path) {
      ASSERT_TRUE(menuEntry(tag + "-1", 0));
      ASSERT_TRUE(waitFor([&] { return buttonsOf(shot(tag + "-2-path"), kAccent).size() == 1; })) << "no path question";
      xdo("type --delay 20 -- 'typed into the field'");
      ASSERT_TRUE(closeDialog(tag + "-3", 1));
    } else {
      std::pair<int, int> menu{-1, -1};
      ASSERT_TRUE(waitFor([&] { return (menu = menuButton(shot(tag + "-1-session"))).first > 0; }));
      click(menu.first, menu.second);
      ASSERT_TRUE(closeDialog(tag + "-2-menu", 6));
    }
    const fs::path typed = home / "files" / (tag + ".txt");
    xdo(fmt::format("type --delay 20 -- 'echo ok > {}.txt'", tag));
    xdo("key Return");
    EXPECT_TRUE(waitFor([&] { return fs::exists(typed); })) << "the typed line did not reach the session";
  }
  EXPECT_EQ(prog->Stop(), 0);
}

// Two files and a folder dropped on the session by XDND: the protocol
// choice (it names the folder that is not sent), and its YMODEM button
// sends both files to rb.
TEST_F(SendE2E, ADropOfFilesAndAFolder) {
  const std::string a = fileOf(10240, 23), b = fileOf(4096, 24);
  std::ofstream(home / "local/a.bin", std::ios::binary) << a;
  std::ofstream(home / "local/b.bin", std::ios::binary) << b;
  fs::create_directories(home / "local/sub");
  start();
  if (HasFatalFailure()) return;
  typeLine("stty raw -echo; cat | rb -q; stty sane");
  ASSERT_TRUE(xdndDrop(x->display, std::stoul(win),
                       {(home / "local/a.bin").string(), (home / "local/sub").string(), (home / "local/b.bin").string()}))
      << "the window did not take the drop";
  ASSERT_TRUE(press("drop-1-protocol", 6, 2));
  EXPECT_TRUE(waitFor([&] {
    return readFile(home / "files/a.bin") == a && readFile(home / "files/b.bin") == b;
  }, 180s)) << "the host's copies differ";
  ASSERT_TRUE(closeDialog("drop-2-result", 0));
  shellAnswers("drop");
  EXPECT_EQ(prog->Stop(), 0);
}

}  // namespace
