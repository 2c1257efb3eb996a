// The App without a window: tab operations, window keys, the posted results
// of connection attempts, the close prompt and the dialog, laid out into a
// TestWindow.
#include "pkg/terminalapp/app.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/base/event.hpp"
#include "pkg/ui/gfx/testsupport/testwindow.hpp"

namespace terminalapp {
namespace {

using namespace std::chrono_literals;

// A transport that holds until closed.
class FakeTransport final : public terminal::Transport {
 public:
  FakeTransport() = default;
  explicit FakeTransport(base::Event e) : closed(std::move(e)) {}
  base::Error Close() override {
    closed.Fire();
    return {};
  }
  base::Result<size_t> Read(std::span<uint8_t>) override {
    closed.Wait();
    return std::unexpected(base::ErrEOF);
  }
  base::Error Resize(int, int) override { return {}; }
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
  base::Event closed;
};

// Runs frames until cond holds or 20 s pass.
template <class F>
bool frameUntil(App& a, F cond) {
  gfx::TestWindow w;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    auto ctx = w.Begin({1000, 760});
    a.Layout(ctx);
    w.End();
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::vector<uint64_t> ids(const App& a) {
  std::vector<uint64_t> v;
  for (auto& t : a.tabs) v.push_back(t->id);
  return v;
}

TEST(App, NewHasOneTabOnItsConnectPage) {
  auto a = App::New();
  ASSERT_EQ(a->tabs.size(), 1u);
  EXPECT_EQ(a->active, 0);
  EXPECT_FALSE(a->tabs[0]->view);
  EXPECT_EQ(a->title(*a->tabs[0]), "New connection");
  EXPECT_EQ(a->tabs[0]->page->emulation, "prestel");
}

TEST(App, ClosingTabsKeepsTheRightOneShown) {
  auto a = App::New();
  a->closeTab(a->tabs[0]->id);
  ASSERT_EQ(a->tabs.size(), 1u);  // the last tab closed: a new one
  EXPECT_EQ(a->active, 0);

  a->newTab();
  a->newTab();
  auto t = ids(*a);
  a->selectTab(1);
  a->closeTab(t[0]);  // before the shown one
  EXPECT_EQ(a->tabs[a->active]->id, t[1]);
  EXPECT_EQ(a->active, 0);

  a->newTab();
  t = ids(*a);  // three again: shown is the new last
  a->selectTab(1);
  a->closeTab(t[1]);  // the shown one: the next is shown
  EXPECT_EQ(a->tabs[a->active]->id, t[2]);

  a->newTab();
  t = ids(*a);
  a->selectTab(2);
  a->closeTab(t[2]);  // the shown last one: the one before is shown
  EXPECT_EQ(a->tabs[a->active]->id, t[1]);

  a->closeTab(987654321);  // not there: ignored
  EXPECT_EQ(ids(*a).size(), 2u);
}

TEST(App, MoveAndSelectIgnoreBadIndexes) {
  auto a = App::New();
  a->newTab();
  a->newTab();
  auto t = ids(*a);
  a->selectTab(0);
  a->moveTab(0, 2);
  EXPECT_EQ(ids(*a), (std::vector<uint64_t>{t[1], t[2], t[0]}));
  EXPECT_EQ(a->active, 2);  // the shown tab moved with it
  a->moveTab(1, 1);
  a->moveTab(-1, 0);
  a->moveTab(0, 3);
  EXPECT_EQ(ids(*a), (std::vector<uint64_t>{t[1], t[2], t[0]}));
  a->selectTab(3);
  a->selectTab(-1);
  EXPECT_EQ(a->active, 2);
}

TEST(App, WindowKeys) {
  auto a = App::New();
  const uint32_t cmd = gfx::ModCtrl | gfx::ModShift;
  EXPECT_TRUE(a->windowKey(gfx::NamedKey("T", cmd)));
  EXPECT_TRUE(a->windowKey(gfx::NamedKey("T", gfx::ModSuper)));
  ASSERT_EQ(a->tabs.size(), 3u);
  EXPECT_EQ(a->active, 2);
  EXPECT_FALSE(a->windowKey(gfx::NamedKey("T", cmd, gfx::KeyState::Release)));
  EXPECT_FALSE(a->windowKey(gfx::NamedKey("T", gfx::ModCtrl)));
  EXPECT_EQ(a->tabs.size(), 3u);

  EXPECT_TRUE(a->windowKey(gfx::NamedKey("Tab", gfx::ModCtrl)));  // last -> first
  EXPECT_EQ(a->active, 0);
  EXPECT_TRUE(a->windowKey(gfx::NamedKey("Tab", gfx::ModCtrl | gfx::ModShift)));  // first -> last
  EXPECT_EQ(a->active, 2);
  EXPECT_TRUE(a->windowKey(gfx::NamedKey("1", cmd)));
  EXPECT_EQ(a->active, 0);
  EXPECT_TRUE(a->windowKey(gfx::NamedKey("5", cmd)));  // no fifth tab: handled, nothing selected
  EXPECT_EQ(a->active, 0);
  EXPECT_TRUE(a->windowKey(gfx::NamedKey("9", cmd)));
  EXPECT_EQ(a->active, 2);
  EXPECT_FALSE(a->windowKey(gfx::NamedKey("X", cmd)));
  EXPECT_TRUE(a->windowKey(gfx::NamedKey("W", cmd)));  // a page: closed at once
  EXPECT_EQ(a->tabs.size(), 2u);

  // In a session, only shortcuts are the App's.
  EXPECT_FALSE(a->terminalAppKey(gfx::NamedKey("T", gfx::ModCtrl)));
  EXPECT_TRUE(a->terminalAppKey(gfx::NamedKey("T", cmd)));
}

TEST(App, FailedConnectionLeavesTheSentence) {
  auto a = App::New();
  a->dial = [](const base::Deadline&, const std::string&, const std::string&, int, int,
               const terminal::net::TelnetOptions&) -> base::Result<TransportPtr> {
    return std::unexpected(base::Error::New("dial tcp 127.0.0.1:9: connect: connection refused"));
  };
  a->Open("telnet://127.0.0.1:9?emulation=xterm");
  connectPage& p = *a->tabs[0]->page;
  EXPECT_TRUE(p.busy);
  ASSERT_TRUE(frameUntil(*a, [&] { return !p.busy; }));
  EXPECT_EQ(p.err,
            "Couldn't connect to 127.0.0.1:9: dial tcp 127.0.0.1:9: connect: connection refused. Check the server "
            "name and port.");
  EXPECT_FALSE(a->tabs[0]->view);
}

TEST(App, FailedLocalStartNamesTheShell) {
  auto a = App::New();
  auto saved = spawnPTY;
  spawnPTY = [](const std::vector<std::string>&, const std::string&, int, int) -> base::Result<TransportPtr> {
    return std::unexpected(base::Error::New("no such program"));
  };
  target t;
  t.Local = shellChoice{"zsh", {"/bin/zsh", "-l"}};
  t.Emulation = "xterm";
  a->connect(a->tabs[0]->id, t);
  connectPage& p = *a->tabs[0]->page;
  ASSERT_TRUE(frameUntil(*a, [&] { return !p.busy; }));
  spawnPTY = saved;
  EXPECT_EQ(p.err, "Couldn't start zsh (/bin/zsh -l): no such program.");
}

TEST(App, OpenLocalUnknownNameStaysOnThePage) {
  auto a = App::New();
  a->OpenLocal("nosuchshell");
  EXPECT_TRUE(a->tabs[0]->page->err.starts_with("there is no command prompt nosuchshell here: choose "));
  EXPECT_FALSE(a->tabs[0]->page->busy);
}

// A result that arrives after its tab closed must not land on the tab that
// took its place, and its transport must be closed.
TEST(App, LateResultForAClosedTabClosesItsTransport) {
  auto a = App::New();
  base::Event release, dialled, closed;
  a->dial = [&](const base::Deadline&, const std::string&, const std::string&, int, int,
                const terminal::net::TelnetOptions&) -> base::Result<TransportPtr> {
    release.Wait();
    dialled.Fire();
    return TransportPtr(std::make_unique<FakeTransport>(closed));
  };
  a->Open("telnet://127.0.0.1:2323?emulation=xterm");
  uint64_t first = a->tabs[0]->id;
  a->closeTab(first);  // the last tab: a new one takes its place
  ASSERT_EQ(a->tabs.size(), 1u);
  EXPECT_NE(a->tabs[0]->id, first);
  release.Fire();
  ASSERT_TRUE(frameUntil(*a, [&] { return closed.Fired(); }));
  EXPECT_TRUE(dialled.Fired());
  EXPECT_FALSE(a->tabs[0]->view);
  EXPECT_EQ(a->tabs[0]->page->err, "");
  EXPECT_FALSE(a->tabs[0]->page->busy);
}

TEST(App, SessionShowsAndClosePromptAsksFirst) {
  auto a = App::New();
  a->dial = [](const base::Deadline&, const std::string& addr, const std::string& term, int cols, int rows,
               const terminal::net::TelnetOptions& o) -> base::Result<TransportPtr> {
    EXPECT_EQ(addr, "127.0.0.1:2323");
    EXPECT_EQ(term, "XTERM-256COLOR");
    EXPECT_EQ(cols, 100);
    EXPECT_EQ(rows, 30);
    EXPECT_TRUE(o.SuppressGoAhead);
    EXPECT_FALSE(o.Raw);
    return TransportPtr(std::make_unique<FakeTransport>());
  };
  a->Open("telnet://127.0.0.1:2323?emulation=xterm&fullspeed=1");
  tab& t = *a->tabs[0];
  ASSERT_TRUE(frameUntil(*a, [&] { return bool(t.view); }));
  EXPECT_EQ(t.view->Title, "telnet 127.0.0.1:2323 — not encrypted");
  EXPECT_EQ(t.view->URL, "telnet://127.0.0.1:2323?fullspeed=1");
  EXPECT_TRUE(t.view->OnReconnect);
  EXPECT_EQ(a->title(t), "127.0.0.1");

  a->requestCloseTab();
  ASSERT_TRUE(a->dlg.open);
  EXPECT_EQ(a->dlg.title, "Do you want to disconnect?");
  EXPECT_EQ(a->dlg.message, "telnet 127.0.0.1:2323 is still connected.\nClosing the tab ends the connection.");
  EXPECT_EQ(a->dlg.cancelLabel, "No");
  EXPECT_TRUE(a->dlg.warning);
  // While the dialog is open the window keys are not read.
  gfx::TestWindow w;
  auto ctx = w.Begin({1000, 760});
  a->Layout(ctx);
  w.End();
  w.Key("T", gfx::ModCtrl | gfx::ModShift);
  ctx = w.Begin({1000, 760});
  a->Layout(ctx);
  w.End();
  EXPECT_EQ(a->tabs.size(), 1u);
  // "Yes" runs the close.
  a->dlg.actions[0].Run();
  EXPECT_EQ(a->tabs.size(), 1u);
  EXPECT_FALSE(a->tabs[0]->view);
}

// Only the shown tab's session is on screen; the others give way to typing
// in it, until they are shown in turn.
TEST(App, OnlyTheShownTabsSessionIsShown) {
  auto a = App::New();
  a->dial = [](const base::Deadline&, const std::string&, const std::string&, int, int,
               const terminal::net::TelnetOptions&) -> base::Result<TransportPtr> {
    return TransportPtr(std::make_unique<FakeTransport>());
  };
  a->Open("telnet://127.0.0.1:2323?emulation=xterm");
  a->newTab();
  a->Open("telnet://127.0.0.1:2324?emulation=xterm");
  ASSERT_EQ(a->tabs.size(), 2u);
  tab& first = *a->tabs[0];
  tab& second = *a->tabs[1];
  ASSERT_TRUE(frameUntil(*a, [&] { return first.view && second.view; }));
  EXPECT_FALSE(first.view->Term->Shown());
  EXPECT_TRUE(second.view->Term->Shown());
  a->selectTab(0);
  ASSERT_TRUE(frameUntil(*a, [&] { return first.view->Term->Shown(); }));
  EXPECT_FALSE(second.view->Term->Shown());
}

TEST(App, LinkPromptOpensAfterAskingAndReportsAFailure) {
  auto a = App::New();
  a->dial = [](const base::Deadline&, const std::string&, const std::string&, int, int,
               const terminal::net::TelnetOptions&) -> base::Result<TransportPtr> {
    return TransportPtr(std::make_unique<FakeTransport>());
  };
  std::vector<std::string> opened;
  base::Error fail;
  a->openURL = [&](const std::string& link) {
    opened.push_back(link);
    return fail;
  };
  a->Open("telnet://127.0.0.1:2323?emulation=xterm");
  tab& t = *a->tabs[0];
  ASSERT_TRUE(frameUntil(*a, [&] { return bool(t.view); }));
  ASSERT_TRUE(t.view->OnOpenLink);
  t.view->OnOpenLink("https://example.com/a b");
  ASSERT_TRUE(a->dlg.open);
  EXPECT_EQ(a->dlg.title, "Open this link?");
  EXPECT_EQ(a->dlg.message, "https://example.com/a b");
  ASSERT_EQ(a->dlg.actions.size(), 1u);
  EXPECT_EQ(a->dlg.actions[0].Label, "Open");
  EXPECT_TRUE(opened.empty()) << "nothing opens before the user says so";
  // As the dialog does: the action may replace the dialog's actions.
  auto open = a->dlg.actions[0].Run;
  open();
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/a b"});

  fail = base::Error::New("no browser");
  t.view->OnOpenLink("https://example.com/");
  open = a->dlg.actions[0].Run;
  open();
  EXPECT_TRUE(a->dlg.open);
  EXPECT_EQ(a->dlg.title, "Couldn't open the link");
  EXPECT_EQ(a->dlg.message, "no browser");
  EXPECT_TRUE(a->dlg.actions.empty());
}

// Whether a process still runs: neither ended nor a zombie.
bool running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(f, stat);
  const auto close = stat.rfind(')');
  return f && close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A program that ignores the hang-up (and SIGTERM) ends only at the close's
// last step, seconds later: closing its tab must not hold the window's thread
// that long. The tab goes at once and the program is ended behind it.
TEST(App, ClosingATabNeverWaitsForAProgramThatIgnoresTheHangUp) {
  const std::string pidFile = ::testing::TempDir() + "/app_hup_" + std::to_string(::getpid());
  std::remove(pidFile.c_str());
  auto a = App::New();
  target t;
  t.Local = shellChoice{"sh", {"/bin/sh", "-c", "trap '' HUP TERM; echo $$ > '" + pidFile + "'; exec sleep 600"}};
  t.Emulation = "xterm";
  const uint64_t id = a->tabs[0]->id;
  a->connect(id, t);
  pid_t pid = 0;
  ASSERT_TRUE(frameUntil(*a, [&] {
    std::ifstream in(pidFile);
    return bool(a->tabs[0]->view) && (in >> pid) && pid > 0 && running(pid);
  })) << "the program did not start";
  a->closeTab(id);
  // The frame that releases the closed tab.
  ASSERT_TRUE(frameUntil(*a, [] { return true; }));
  EXPECT_TRUE(running(pid)) << "the window waited for the program's end";
  EXPECT_NE(a->tabs[0]->id, id);
  // The session ends it off the window's thread (the close's last step).
  auto until = std::chrono::steady_clock::now() + 60s;
  while (running(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running(pid)) << "the program was never ended";
  std::remove(pidFile.c_str());
}

TEST(App, ClosureBeforeTheWindowRunsInTheFirstFrame) {
  auto a = App::New();
  bool ran = false;
  a->post([&] { ran = true; });
  EXPECT_FALSE(ran);
  ASSERT_TRUE(frameUntil(*a, [&] { return ran; }));
}

TEST(Dialog, ActionsCancelAndAsk) {
  auto th = theme::NewDarkTheme();
  dialog d;
  std::vector<std::string> log;
  d.show("Title", "Message", {{"A", [&] { log.push_back("A"); }}, {"B", [&] { log.push_back("B"); }}});
  gfx::TestWindow w;
  auto frame = [&] {
    auto ctx = w.Begin({800, 600});
    d.Layout(*th, ctx);
    w.End();
  };
  frame();
  ASSERT_EQ(d.clicks.size(), 2u);
  // Click both action buttons before the next frame: only the first runs.
  auto centre = [&](gfx::Tag t) {
    for (auto& ar : w.Router.Areas())
      if (ar.Tag == t) return gfx::PointF{(ar.Bounds.Min.X + ar.Bounds.Max.X) / 2, (ar.Bounds.Min.Y + ar.Bounds.Max.Y) / 2};
    ADD_FAILURE() << "no area";
    return gfx::PointF{};
  };
  auto b = centre(d.clicks[1].Target());
  auto a = centre(d.clicks[0].Target());
  w.Click(b.X, b.Y);
  w.Click(a.X, a.Y);
  frame();
  EXPECT_EQ(log, (std::vector<std::string>{"A"}));
  EXPECT_FALSE(d.open);

  std::string answered;
  d.ask("Name", "Give a name.", "first", [&](const std::string& s) { answered = s; });
  frame();
  frame();  // the field has the focus now
  w.Type("X");
  w.Key("⏎");
  frame();
  EXPECT_EQ(answered, "firstX");
  EXPECT_FALSE(d.open);

  answered.clear();
  d.ask("Name", "Give a name.", "y", [&](const std::string& s) { answered = s; });
  frame();
  auto c = centre(d.cancel.Target());
  w.Click(c.X, c.Y);
  frame();
  EXPECT_FALSE(d.open);
  EXPECT_EQ(answered, "");

  // A Run that shows another dialog leaves that one open.
  d.show("One", "m", {{"Next", [&] { d.show("Two", "m", {}); }}});
  frame();
  auto n = centre(d.clicks[0].Target());
  w.Click(n.X, n.Y);
  frame();
  EXPECT_TRUE(d.open);
  EXPECT_EQ(d.title, "Two");
}

TEST(Dialog, WarningWidensForALongLine) {
  auto th = theme::NewDarkTheme();
  dialog d;
  gfx::TestWindow w;
  auto ctx = w.Begin({2000, 600});
  d.show("T", "short\nlines", {});
  d.warning = true;
  EXPECT_EQ(d.cardWidth(*th, ctx), kDialogWidth);
  d.message = "short\n" + std::string(120, 'm');
  EXPECT_GT(d.cardWidth(*th, ctx), kDialogWidth);
  d.warning = false;
  EXPECT_EQ(d.cardWidth(*th, ctx), kDialogWidth);
}

}  // namespace
}  // namespace terminalapp
