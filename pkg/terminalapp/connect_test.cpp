// The connect page laid out into a window stand-in: typed addresses, the
// Port field, the TLS box and its rows, WebSocket addresses, Command prompt
// mode, and whole connection attempts of the App against real loopback
// sockets (a listener, and a port that nobody listens on).
#include "pkg/terminalapp/connect.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/terminal/net/testsupport/loopback.hpp"
#include "pkg/terminalapp/app.hpp"
#include "pkg/terminalapp/field.hpp"
#include "pkg/ui/gfx/record.hpp"
#include "pkg/ui/gfx/testsupport/testwindow.hpp"
#include "pkg/ui/theme/colors.hpp"

namespace terminalapp {
namespace {

using namespace std::chrono_literals;
using terminal::net::testutil::Listener;

constexpr gfx::Point kSize{1000, 760};

// One page in a window stand-in.
struct PageRig {
  std::shared_ptr<theme::Theme> th = theme::NewDarkTheme();
  std::vector<target> submitted;
  connectPage page{[this](const target& t) { submitted.push_back(t); }};
  gfx::TestWindow w;

  void frame() {
    auto ctx = w.Begin(kSize);
    page.Layout(*th, responsive::Input::Pointer, ctx);
    w.End();
  }
  bool shown(gfx::Tag t) const {
    for (auto& a : w.Router.Areas())
      if (a.Tag == t) return true;
    return false;
  }
  void click(gfx::Tag t) {
    for (auto& a : w.Router.Areas())
      if (a.Tag == t) {
        w.Click((a.Bounds.Min.X + a.Bounds.Max.X) / 2, (a.Bounds.Min.Y + a.Bounds.Max.Y) / 2);
        return;
      }
    ADD_FAILURE() << "no such area on the page";
  }
  // The texts drawn in the last frame in colour c.
  std::vector<std::string> texts(gfx::NRGBA c) const {
    std::vector<std::string> out;
    for (auto& t : gfx::Record(w.Ops).Texts)
      if (t.Color == c) out.push_back(t.Text);
    return out;
  }
  bool drawn(std::string_view s) const {
    for (auto& t : gfx::Record(w.Ops).Texts)
      if (t.Text.find(s) != std::string::npos) return true;
    return false;
  }
  bool drawnExactly(std::string_view s) const {
    for (auto& t : gfx::Record(w.Ops).Texts)
      if (t.Text == s) return true;
    return false;
  }
};

TEST(Connect, NewPageShowsTelnetWithPrestelAndTheCaretInTheAddress) {
  PageRig r;
  r.frame();
  EXPECT_FALSE(r.page.local);
  EXPECT_EQ(r.page.emulation, "prestel");
  EXPECT_TRUE(r.w.Router.Focused() == r.page.address.Target());
  EXPECT_TRUE(r.drawnExactly("23"));  // the Port hint
  EXPECT_FALSE(r.drawnExactly("992"));
  EXPECT_TRUE(r.drawn("Telnet is not encrypted"));
  EXPECT_FALSE(r.shown(r.page.tlsCA.Target()));
  EXPECT_TRUE(r.drawn("Connect"));
  EXPECT_TRUE(r.texts(theme::Danger).empty());  // no error row
}

// The buttons offer every emulation but Prestel Plus, the wider 3270
// models and the wide 5250.
TEST(Connect, EmulationButtons) {
  PageRig r;
  r.frame();
  std::vector<std::string> want = {"xterm",  "VT52",    "PC ANSI",  "PC ANSI iCE",
                                   "Prestel", "Minitel", "IBM 3270", "IBM 5250"};
  ASSERT_EQ(r.page.emuBtns.size(), want.size());
  for (auto& label : want) EXPECT_TRUE(r.drawn(label)) << label;
  EXPECT_FALSE(r.drawn("Prestel Plus"));
  EXPECT_FALSE(r.drawn("model"));
  r.click(r.page.emuBtns[0].Target());
  r.frame();
  EXPECT_EQ(r.page.emulation, "xterm");
  // The choice survives a trip to Command prompt mode and back.
  if (!r.page.shells.empty()) {
    r.click(r.page.modeBtns[1].Target());
    r.frame();
    r.click(r.page.modeBtns[0].Target());
    r.frame();
  }
  EXPECT_EQ(r.page.emulation, "xterm");
}

TEST(Connect, PortFieldRefusesLetters) {
  struct {
    std::string typed, want;
  } cases[] = {
      {"2323", "2323"}, {"23a23", "2323"}, {"abc", ""}, {"99-2", "992"}, {" 8 0 ", "80"}, {"١٢3", "3"},
  };
  for (auto& c : cases) {
    PageRig r;
    r.frame();
    r.click(r.page.port.Target());
    r.frame();
    r.w.Type(c.typed);
    r.frame();
    EXPECT_EQ(r.page.port.Text(), c.want) << c.typed;
    EXPECT_EQ(r.page.port.Caret(), c.want.size()) << c.typed;
  }
  // A paste into the middle keeps its digits and the caret after them.
  PageRig r;
  setText(r.page.port, "1234");
  r.frame();
  r.click(r.page.port.Target());
  r.frame();
  r.page.port.SetCaret(2, 2);
  r.w.Type("x5y");
  r.frame();
  EXPECT_EQ(r.page.port.Text(), "12534");
  EXPECT_EQ(r.page.port.Caret(), 3u);
}

// "telnets://" ticks the box for the next frame, and its removal unticks
// it, unless the user toggled the box in between; with the prefix there,
// unticking has no effect.
TEST(Connect, TLSBoxFollowsTheTelnetsPrefix) {
  PageRig r;
  r.frame();
  setText(r.page.address, "telnets://bbs.example.net");
  r.frame();
  EXPECT_TRUE(r.page.tlsOn.Value);
  EXPECT_TRUE(r.page.tlsAuto);
  r.frame();  // the rows follow the box in the frame after the tick
  EXPECT_TRUE(r.shown(r.page.tlsCA.Target()));
  EXPECT_TRUE(r.shown(r.page.tlsCert.Target()));
  EXPECT_TRUE(r.shown(r.page.tlsKey.Target()));
  EXPECT_TRUE(r.drawnExactly("992"));
  EXPECT_FALSE(r.drawnExactly("23"));
  EXPECT_FALSE(r.drawn("Telnet is not encrypted"));

  r.click(r.page.tlsOn.Click.Target());  // untick while the prefix is there
  r.frame();
  EXPECT_TRUE(r.page.tlsOn.Value);

  setText(r.page.address, "bbs.example.net");
  r.frame();
  EXPECT_FALSE(r.page.tlsOn.Value);
  EXPECT_FALSE(r.page.tlsAuto);
  r.frame();
  EXPECT_FALSE(r.shown(r.page.tlsCA.Target()));
  EXPECT_TRUE(r.drawn("Telnet is not encrypted"));

  // Ticked by the user: stays ticked without a prefix, and a prefix that
  // comes and goes leaves it ticked.
  r.click(r.page.tlsOn.Click.Target());
  r.frame();
  EXPECT_TRUE(r.page.tlsOn.Value);
  EXPECT_FALSE(r.page.tlsAuto);
  setText(r.page.address, "telnets://x");
  r.frame();
  setText(r.page.address, "x");
  r.frame();
  EXPECT_TRUE(r.page.tlsOn.Value);
  r.frame();
  EXPECT_TRUE(r.shown(r.page.tlsCA.Target()));

  // A ws:// address hides the rows even with the box ticked.
  setText(r.page.address, "ws://x/y");
  r.frame();
  r.frame();
  EXPECT_TRUE(r.page.tlsOn.Value);
  EXPECT_FALSE(r.shown(r.page.tlsCA.Target()));
  EXPECT_TRUE(r.drawnExactly("23"));
}

TEST(Connect, SkipVerificationWarnsWhileTicked) {
  PageRig r;
  r.page.tlsOn.Value = true;
  r.frame();
  EXPECT_FALSE(r.drawn("anyone on the way"));
  r.click(r.page.tlsSkip.Click.Target());
  r.frame();
  r.frame();
  EXPECT_TRUE(r.page.tlsSkip.Value);
  EXPECT_TRUE(r.drawn("anyone on the way"));
  r.click(r.page.tlsSkip.Click.Target());
  r.frame();
  r.frame();
  EXPECT_FALSE(r.drawn("anyone on the way"));
}

// With a finger every button and check box of the page is at least 44 dp
// high.
TEST(Connect, TouchModeGrowsTheControls) {
  PageRig r;
  r.page.tlsOn.Value = true;
  auto ctx = r.w.Begin({1400, 2400}, {2, 2});
  r.page.Layout(*r.th, responsive::Input::Touch, ctx);
  r.w.End();
  std::vector<gfx::Tag> tags = {r.page.tlsOn.Click.Target(), r.page.tlsSkip.Click.Target(),
                                r.page.fullSpeed.Click.Target(), r.page.connect.Target(), r.page.emuBtns[0].Target(),
                                r.page.modeBtns[1].Target()};
  for (gfx::Tag t : tags) {
    bool found = false;
    for (auto& a : r.w.Router.Areas())
      if (a.Tag == t) {
        found = true;
        EXPECT_GE(a.Bounds.Max.Y - a.Bounds.Min.Y, 88);
      }
    EXPECT_TRUE(found);
  }
}

TEST(Connect, AsTelnets) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"host", "telnets://host"},
      {" host:2323 ", "telnets://host:2323"},
      {"telnet://host", "telnets://host"},
      {"TELNET://Host:23", "telnets://Host:23"},
      {"telnet://", "telnets://"},
      {"telnets://host", "telnets://host"},
      {"ws://host", "ws://host"},
      {"ftp://host", "ftp://host"},
  };
  for (auto& c : cases) EXPECT_EQ(asTelnets(c.in), c.want) << c.in;
}

// What the Telnet form makes of its fields.
TEST(Connect, FormTarget) {
  struct Want {
    std::string Host;
    int Port;
    std::string Emulation, WebSocket;
    bool TLS, FullSpeed;
    std::string CA, Cert, Key;
    bool Skip;
  };
  struct {
    std::string name, address, port, emulation;
    bool tlsOn, fullSpeed;
    std::string ca, cert, key;
    bool skip;
    Want w;
  } cases[] = {
      {"bare host gets telnets in front", "bbs.example.net:2323", "", "prestel", true, false, " /ca.pem ",
       "/c.pem", " /k.pem", true, {"bbs.example.net", 2323, "prestel", "", true, false, "/ca.pem", "/c.pem", "/k.pem", true}},
      {"telnet scheme becomes telnets", "telnet://h", "", "xterm", true, false, "", "", "", false,
       {"h", 992, "xterm", "", true, false, "", "", "", false}},
      {"the Port field wins", "telnet://h", "2000", "xterm", true, false, "", "", "", false,
       {"h", 2000, "xterm", "", true, false, "", "", "", false}},
      {"without the box the TLS fields stay out", "h", "", "vt52", false, true, "/ca.pem", "/c", "/k", true,
       {"h", 23, "vt52", "", false, true, "", "", "", false}},
      {"a CA field of spaces is empty", "h", "", "prestel", true, false, "   ", "", "", false,
       {"h", 992, "prestel", "", true, false, "", "", "", false}},
      {"ws ignores emulation, full speed and TLS", "ws://h/path", "", "ansi-bbs", true, true, "/ca.pem", "/c", "/k",
       true, {"h", 80, "minitel", "ws://h/path", false, false, "", "", "", false}},
      {"wss takes its own emulation", "WSS://h:8443/x?emu=vt52&a=1", "", "prestel", true, false, "/ca", "", "",
       false, {"h", 8443, "vt52", "wss://h:8443/x?a=1", false, false, "", "", "", false}},
      {"the address's emulation overrides the page's", "telnet://h?emulation=minitel", "", "xterm", false, false, "",
       "", "", false, {"h", 23, "minitel", "", false, false, "", "", "", false}},
  };
  for (auto& c : cases) {
    PageRig r;
    setText(r.page.address, c.address);
    setText(r.page.port, c.port);
    r.page.emulation = c.emulation;
    r.page.tlsOn.Value = c.tlsOn;
    r.page.fullSpeed.Value = c.fullSpeed;
    r.page.setTLS(c.ca, c.skip, c.cert, c.key);
    auto t = r.page.formTarget();
    ASSERT_TRUE(t) << c.name << ": " << t.error().Text();
    EXPECT_EQ(t->Host, c.w.Host) << c.name;
    EXPECT_EQ(t->Port, c.w.Port) << c.name;
    EXPECT_EQ(t->Emulation, c.w.Emulation) << c.name;
    EXPECT_EQ(t->WebSocket, c.w.WebSocket) << c.name;
    EXPECT_EQ(t->TLS, c.w.TLS) << c.name;
    EXPECT_EQ(t->FullSpeed, c.w.FullSpeed) << c.name;
    EXPECT_EQ(t->TLSCAFile, c.w.CA) << c.name;
    EXPECT_EQ(t->TLSClientCert, c.w.Cert) << c.name;
    EXPECT_EQ(t->TLSClientKey, c.w.Key) << c.name;
    EXPECT_EQ(t->TLSSkipVerify, c.w.Skip) << c.name;
  }
}

// Errors reach the row word for word; the fields keep what was typed, and
// a corrected address clears the row.
TEST(Connect, ErrorsStayUnderTheFields) {
  struct {
    std::string address, port, err;
  } cases[] = {
      {"", "", "type a server name, such as bbs.example.net:6512"},
      {"h", "0", "port \"0\" isn't a number from 1 to 65535"},
      {"h:65536", "", "port \"65536\" isn't a number from 1 to 65535"},
      {"telnet://h?emu=cept4", "",
       "Prestel Plus isn't offered yet: choose one of xterm, vt52, ansi-bbs, ansi-bbs-ice, prestel, minitel, "
       "ibm-3278-2, ibm-3179-2"},
  };
  for (auto& c : cases) {
    PageRig r;
    setText(r.page.address, c.address);
    setText(r.page.port, c.port);
    r.frame();
    r.click(r.page.connect.Target());
    r.frame();
    r.frame();
    EXPECT_EQ(r.page.err, c.err);
    EXPECT_TRUE(r.submitted.empty());
    EXPECT_EQ(r.page.address.Text(), c.address);
    EXPECT_FALSE(r.texts(theme::Danger).empty()) << "no error row for " << c.address;
    setText(r.page.address, "bbs.example.net");
    setText(r.page.port, "");
    r.click(r.page.connect.Target());
    r.frame();
    r.frame();
    EXPECT_EQ(r.page.err, "");
    EXPECT_EQ(r.submitted.size(), 1u);
    EXPECT_TRUE(r.texts(theme::Danger).empty());
  }
}

// Enter in the Port field and in each TLS field submits like Connect; while
// a connection starts, neither does anything.
TEST(Connect, EnterInAnyFieldSubmitsUnlessBusy) {
  PageRig r;
  setText(r.page.address, "h");
  r.page.tlsOn.Value = true;
  r.frame();
  r.frame();
  size_t n = 0;
  for (gfx::Editor* ed : {&r.page.address, &r.page.port, &r.page.tlsCA, &r.page.tlsCert, &r.page.tlsKey}) {
    r.click(ed->Target());
    r.frame();
    r.w.Key("⏎");
    r.frame();
    EXPECT_EQ(r.submitted.size(), ++n);
  }
  EXPECT_TRUE(r.submitted.back().TLS);
  r.page.busy = true;
  r.frame();
  EXPECT_TRUE(r.drawn("Connecting…"));
  r.w.Key("⏎");
  r.click(r.page.connect.Target());
  r.frame();
  EXPECT_EQ(r.submitted.size(), n);
}

TEST(Connect, CommandPromptModeStartsTheChosenShell) {
  PageRig r;
  r.page.shells = {{"zsh", {"/bin/zsh", "-l"}}, {"bash", {"/bin/bash", "-l"}}};
  r.page.shellBtns = std::vector<gfx::Clickable>(2);
  setText(r.page.address, "ignored:1");
  r.page.emulation = "minitel";
  r.frame();
  r.click(r.page.modeBtns[1].Target());
  r.frame();
  r.frame();
  EXPECT_TRUE(r.page.local);
  EXPECT_TRUE(r.drawn("Run this device's command prompt in a tab."));
  EXPECT_TRUE(r.drawn("Open"));
  EXPECT_TRUE(r.drawn("Shell"));
  EXPECT_TRUE(r.drawn("Runs /bin/zsh -l in "));
  r.click(r.page.shellBtns[1].Target());
  r.frame();
  r.click(r.page.connect.Target());
  r.frame();
  ASSERT_EQ(r.submitted.size(), 1u);
  const target& t = r.submitted[0];
  ASSERT_TRUE(t.Local);
  EXPECT_EQ(t.Local->Label, "bash");
  EXPECT_EQ(t.Term, "XTERM-256COLOR");
  EXPECT_EQ(t.Emulation, "xterm");
  EXPECT_EQ(t.Host, "");
  EXPECT_EQ(t.Port, 0);
  EXPECT_EQ(r.page.emulation, "minitel");

  // Back in Telnet mode the address field has the caret again.
  r.click(r.page.modeBtns[0].Target());
  r.frame();
  r.frame();
  EXPECT_TRUE(r.w.Router.Focused() == r.page.address.Target());

  // One shell: no chooser. No shell: no mode row.
  PageRig one;
  one.page.shells = {{"sh", {"/bin/sh", "-l"}}};
  one.page.shellBtns = std::vector<gfx::Clickable>(1);
  one.page.local = true;
  one.frame();
  EXPECT_FALSE(one.drawn("Shell"));
  PageRig none;
  none.page.shells.clear();
  none.page.shellBtns.clear();
  none.frame();
  EXPECT_FALSE(none.drawn("Command prompt"));
}

TEST(Connect, LocalNotAllowedAsksFirst) {
  PageRig r;
  r.page.shells = {{"sh", {"/bin/sh", "-l"}}};
  r.page.shellBtns = std::vector<gfx::Clickable>(1);
  bool allowed = false;
  r.page.localAllowed = [&] { return allowed; };
  r.page.allowLocal = [&] { allowed = true; };
  r.page.local = true;
  r.page.submit();
  EXPECT_EQ(r.page.err, "Turn on the phone's shell first.");
  r.frame();
  ASSERT_TRUE(r.shown(r.page.allowBtn.Target()));
  r.click(r.page.allowBtn.Target());
  r.frame();
  EXPECT_TRUE(allowed);
  EXPECT_EQ(r.page.err, "");
}

// ---- the App's connect pages, end to end through the frames

template <class F>
bool frameUntil(App& a, gfx::TestWindow& w, F cond) {
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    auto ctx = w.Begin(kSize);
    a.Layout(ctx);
    w.End();
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

void frame(App& a, gfx::TestWindow& w) {
  auto ctx = w.Begin(kSize);
  a.Layout(ctx);
  w.End();
}

// The real telnet dialer against a listener on 127.0.0.1.
TEST(Connect, TypingAnAddressAndReturnConnects) {
  Listener l;
  auto a = App::New();
  gfx::TestWindow w;
  frame(*a, w);
  frame(*a, w);  // the address field has the caret
  w.Type("telnet://" + l.Addr() + "?emulation=xterm");
  w.Key("⏎");
  tab& t = *a->tabs[0];
  ASSERT_TRUE(frameUntil(*a, w, [&] { return bool(t.view) || !t.page->err.empty(); }));
  ASSERT_TRUE(t.view) << t.page->err;
  int fd = l.Accept();
  EXPECT_GE(fd, 0);
  EXPECT_EQ(t.view->Title, "telnet " + l.Addr() + " — not encrypted");
  EXPECT_EQ(t.tgt.Emulation, "xterm");
  EXPECT_FALSE(t.page->busy);
  EXPECT_EQ(t.page->err, "");
  if (fd >= 0) ::close(fd);
}

// Typed into the Port field, with a letter among the digits, and Return
// there: the bare host goes to that port as a Prestel session.
TEST(Connect, ReturnInThePortFieldConnects) {
  Listener l;
  auto a = App::New();
  gfx::TestWindow w;
  frame(*a, w);
  frame(*a, w);
  w.Type("127.0.0.1");
  connectPage& p = *a->tabs[0]->page;
  frame(*a, w);
  for (auto& ar : w.Router.Areas())
    if (ar.Tag == p.port.Target()) w.Click((ar.Bounds.Min.X + ar.Bounds.Max.X) / 2, (ar.Bounds.Min.Y + ar.Bounds.Max.Y) / 2);
  frame(*a, w);
  std::string typed = std::to_string(l.port);
  typed.insert(1, "x");
  w.Type(typed);
  frame(*a, w);
  EXPECT_EQ(p.port.Text(), std::to_string(l.port));
  w.Key("⏎");
  tab& t = *a->tabs[0];
  ASSERT_TRUE(frameUntil(*a, w, [&] { return bool(t.view) || !t.page->err.empty(); }));
  ASSERT_TRUE(t.view) << t.page->err;
  EXPECT_EQ(t.tgt.Emulation, "prestel");
  EXPECT_EQ(t.tgt.Port, l.port);
  int fd = l.Accept();
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

// A port nobody listens on: the sentence stays on the page, drawn in the
// error colour, and the fields keep what was typed.
TEST(Connect, RefusedConnectionLeavesItsSentence) {
  int port;
  {
    Listener gone;
    port = gone.port;
  }
  auto a = App::New();
  gfx::TestWindow w;
  frame(*a, w);
  frame(*a, w);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  w.Type(addr);
  w.Key("⏎");
  connectPage& p = *a->tabs[0]->page;
  frame(*a, w);
  EXPECT_TRUE(p.busy);
  ASSERT_TRUE(frameUntil(*a, w, [&] { return !p.busy; }));
  EXPECT_FALSE(a->tabs[0]->view);
  EXPECT_TRUE(p.err.starts_with("Couldn't connect to " + addr + ": ")) << p.err;
  EXPECT_TRUE(p.err.ends_with(". Check the server name and port.")) << p.err;
  EXPECT_NE(p.err.find("refused"), std::string::npos) << p.err;
  frame(*a, w);
  std::string shown;
  for (auto& t : gfx::Record(w.Ops).Texts)
    if (t.Color == theme::Danger) shown += t.Text + " ";
  EXPECT_NE(shown.find("Couldn't connect to"), std::string::npos) << shown;
  EXPECT_EQ(p.address.Text(), addr);
  EXPECT_EQ(p.emulation, "prestel");
}

// A WebSocket address goes to the WebSocket dialer as it stands, with the
// address's emulation; the page's emulation and TLS box play no part.
TEST(Connect, WebSocketAddressIgnoresEmulationAndTLS) {
  auto a = App::New();
  std::string dialled;
  bool telnet = false;
  a->dial = [&](const base::Deadline&, const std::string&, const std::string&, int, int,
                const terminal::net::TelnetOptions&) -> base::Result<TransportPtr> {
    telnet = true;
    return std::unexpected(base::Error::New("not this dialer"));
  };
  a->dialWS = [&](const base::Deadline&, const std::string& url) -> base::Result<TransportPtr> {
    dialled = url;
    return std::unexpected(base::Error::New("the WebSocket handshake with h failed"));
  };
  connectPage& p = *a->tabs[0]->page;
  p.emulation = "ansi-bbs";
  p.tlsOn.Value = true;
  p.fullSpeed.Value = true;
  setText(p.tlsCA, "/nonexistent/ca.pem");
  gfx::TestWindow w;
  frame(*a, w);
  frame(*a, w);
  w.Type("ws://127.0.0.1:9/feed");
  w.Key("⏎");
  // The Return is taken in the first frame; the dialers' writes are seen
  // once the posted result has cleared busy.
  ASSERT_TRUE(frameUntil(*a, w, [&] { return !p.busy; }));
  EXPECT_FALSE(telnet);
  EXPECT_EQ(dialled, "ws://127.0.0.1:9/feed");
  EXPECT_EQ(p.err, "Couldn't connect to ws://127.0.0.1:9/feed: the WebSocket handshake with h failed. Check the "
                   "server name and port.");
  frame(*a, w);
  EXPECT_FALSE(p.isTLS());
  // The target it made: minitel, no TLS settings.
  auto t = p.formTarget();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Emulation, "minitel");
  EXPECT_FALSE(t->TLS);
  EXPECT_EQ(t->TLSCAFile, "");
  EXPECT_FALSE(t->FullSpeed);
}

}  // namespace
}  // namespace terminalapp
