// Opening and closing sessions: from a connect page to a live session in a
// tab and back.
#include <fmt/format.h>

#include "drivekit/trust/options.hpp"
#include "pkg/base/log.hpp"
#include "pkg/terminal/registry/registry.hpp"
#include "pkg/terminal/term.hpp"
#include "pkg/terminalapp/app.hpp"
#include "pkg/terminalapp/field.hpp"

namespace terminalapp {
namespace {

std::string joinArgv(const std::vector<std::string>& argv) {
  std::string s;
  for (const std::string& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// What a connection attempt makes of its private copy of the target.
base::Result<TransportPtr> dialTarget(const target& t, const App::Dialer& dial, const App::WSDialer& dialWS) {
  auto [cols, rows] = terminal::registry::EmulationGrid(t.Emulation, kDefaultCols, kDefaultRows);
  if (t.Local) return spawnPTY(t.Local->Argv, homeDir().first, cols, rows);
  base::Deadline dl = base::Deadline::After(kDialTimeout);
  if (!t.WebSocket.empty()) return dialWS(dl, t.WebSocket);
  terminal::net::TelnetOptions o;
  o.SuppressGoAhead = t.FullSpeed;
  o.Raw = terminal::registry::EmulationOwnsTelnet(t.Emulation);
  if (t.TLS) {
    trust::Options to;
    to.SkipVerify = t.TLSSkipVerify;
    if (!t.TLSCAFile.empty()) to.CAFiles.push_back(t.TLSCAFile);
    to.ClientCertFile = t.TLSClientCert;
    to.ClientKeyFile = t.TLSClientKey;
    auto cfg = to.Build(t.Host);
    if (!cfg) return std::unexpected(cfg.error());
    o.TLS = std::move(*cfg);
  }
  return dial(dl, t.addr(), t.Term, cols, rows, o);
}

}  // namespace

tab& App::pageTab() {
  if (tabs[active]->view) newTab();
  return *tabs[active];
}

void App::Open(const std::string& text) {
  // Share links and share files are offered for import; anything else is
  // an address.
  if (openShared(text)) return;
  tab& t = pageTab();
  setText(t.page->address, text);
  setText(t.page->port, "");
  t.page->submit();
  invalidate();
}

void App::OpenLocal(const std::string& name) {
  tab& t = pageTab();
  auto tg = localTarget(name);
  if (!tg) {
    t.page->err = tg.error().Text();
    invalidate();
    return;
  }
  t.page->local = true;
  connect(t.id, *tg);
}

void App::connect(uint64_t tabId, const target& tg) {
  tab* t = findTab(tabId);
  if (!t) return;
  t->page->busy = true;
  t->page->err.clear();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The task holds the queue, the dialers and its own copy of the target,
  // never the App or the tab.
  std::jthread th([q = posts_, dial = dial, dialWS = dialWS, tg, tabId, done, this] {
    auto r = dialTarget(tg, dial, dialWS);
    auto shared = std::make_shared<base::Result<TransportPtr>>(std::move(r));
    q->post([this, tabId, shared, tg] { connected(tabId, std::move(*shared), tg); });
    done->store(true);
  });
  tasks_.push_back({done, std::move(th)});
  invalidate();
}

void App::connected(uint64_t tabId, base::Result<TransportPtr> r, const target& tg) {
  tab* t = findTab(tabId);
  if (!t) {
    // The tab closed meanwhile: nothing to show, and nobody to own the line.
    if (r && *r) (*r)->Close();
    return;
  }
  t->page->busy = false;
  if (!r) {
    if (tg.Local)
      t->page->err = fmt::format("Couldn't start {} ({}): {}.", tg.Local->Label, joinArgv(tg.Local->Argv),
                                 r.error().Text());
    else
      t->page->err = fmt::format("Couldn't connect to {}: {}. Check the server name and port.",
                                 tg.WebSocket.empty() ? tg.addr() : tg.WebSocket, r.error().Text());
    invalidate();
    return;
  }
  showTerminal(tabId, std::move(*r), tg);
}

void App::showTerminal(uint64_t tabId, TransportPtr tr, const target& tg) {
  tab* t = findTab(tabId);
  if (!t) return;
  auto emu = terminal::registry::NewEmulation(tg.Emulation, kDefaultCols, kDefaultRows);
  if (!emu) {
    tr->Close();
    t->page->err = fmt::format("Couldn't open {}: {}.", tg.label(), emu.error().Text());
    invalidate();
    return;
  }
  // Prestel, named exactly so, downloads telesoftware through a Downloader
  // around the emulation.
  std::shared_ptr<terminal::videotex::Downloader> dl;
  if (tg.Emulation == "prestel" || tg.Emulation == "prestelplus") {
    dl = terminal::videotex::NewDownloader(*emu);
    *emu = dl;
  }
  std::string title = tg.Local ? "Command prompt: " + joinArgv(tg.Local->Argv)
                               : tg.label() + (tg.encrypted() ? " — encrypted" : " — not encrypted");
  // The session's callbacks hold the queue weakly: a closure waiting in the
  // queue may hold this very session.
  std::weak_ptr<PostQueue> q = posts_;
  auto wake = [q, w = t->wake] {
    if (!w->due()) return;
    if (auto p = q.lock()) p->invalidate();
  };
  auto term = terminal::Term::NewWith(*emu, std::shared_ptr<terminal::Transport>(std::move(tr)), wake);
  auto view = terminalview::View::New(term, title);
  view->Title = title;
  view->Layer = tg.Emulation;
  view->URL = tg.url();
  view->Wake = wake;
  view->Offscreen = offscreen;
  view->AppKey = [this](const gfx::KeyEvent& e) { return terminalAppKey(e); };
  view->OnClose = [this, tabId](bool running) { closePrompt(tabId, running); };
  if (!tg.Local) view->OnReconnect = [this, tabId] { reconnect(tabId); };
  view->OnOpenLink = [this](const std::string& link) { linkPrompt(link); };
  view->OnScreenshot = [this](std::optional<gfx::Image> img, base::Error err) {
    saving->offerSaveScreenshot(std::move(img), std::move(err));
  };
  t->view = std::move(view);
  t->tgt = tg;
  // Network sessions get the Transfer menu and the watch for transfer
  // offers; Prestel sessions the telesoftware menu; local shells and
  // Minitel neither.
  t->dl = dl;
  std::string emuName = terminal::registry::ParseEmulation(tg.Emulation).first;
  if (dl) {
    teles->setDownloads(*t->view, dl);
  } else if (!tg.Local && emuName != "minitel" && emuName != "prestel" && emuName != "prestelplus") {
    xfers->setLine(tabId, *t->view);
    saving->plotEntry(*t->view);
  }
  invalidate();
}

void App::closePrompt(uint64_t tabId, bool running) {
  tab* t = findTab(tabId);
  if (!t) return;
  if (!running) {
    closeTab(tabId);
    return;
  }
  auto yes = [this, tabId] { closeTab(tabId); };
  if (t->tgt.Local)
    dlg.show("Do you want to close it?",
             t->tgt.Local->Label + " is still running.\nClosing the tab ends it, and the programs it started.",
             {{"Yes", yes}});
  else
    dlg.show("Do you want to disconnect?", t->tgt.label() + " is still connected.\nClosing the tab ends the connection.",
             {{"Yes", yes}});
  dlg.cancelLabel = "No";
  dlg.warning = true;
  invalidate();
}

void App::linkPrompt(const std::string& link) {
  dlg.show("Open this link?", link, {{"Open", [this, link] {
                                        if (auto err = openURL ? openURL(link) : base::Error::New("no browser can be started here"))
                                          dlg.show("Couldn't open the link", err.Text(), {});
                                        invalidate();
                                      }}});
  invalidate();
}

void App::reconnect(uint64_t tabId) {
  tab* t = findTab(tabId);
  if (!t || !t->view) return;
  t->view->Term->Close();
  // The view goes after this frame's Layout has returned: reconnect is
  // called from inside the view's own layout.
  auto old = std::shared_ptr<terminalview::View>(std::move(t->view));
  post([old] {});
  connect(tabId, t->tgt);
}

}  // namespace terminalapp
