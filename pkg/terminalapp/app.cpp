#include "drivekit/vault/jsonbackend.hpp"
#include "pkg/terminalapp/app.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "pkg/base/log.hpp"
#include "pkg/filetypes/open.hpp"
#include "pkg/terminalapp/transfer/names.hpp"
#include "pkg/terminal/net/pty.hpp"
#include "pkg/terminal/net/websocket.hpp"
#include "pkg/ui/gfx/displaylost.hpp"
#include "pkg/ui/gfx/layout.hpp"
#include "pkg/ui/gfx/window.hpp"
#include "pkg/ui/nativedrop/nativedrop.hpp"
#include "pkg/ui/theme/colors.hpp"

namespace terminalapp {
namespace {

std::atomic<uint64_t> nextTabId{1};

}  // namespace

std::function<std::pair<std::string, base::Error>()> homeDir = []() -> std::pair<std::string, base::Error> {
  if (const char* h = std::getenv("HOME"); h && *h) return {h, {}};
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return {pw->pw_dir, {}};
  return {".", base::Error::New("the home folder can't be found")};
};

std::function<base::Result<TransportPtr>(const std::vector<std::string>&, const std::string&, int, int)> spawnPTY =
    [](const std::vector<std::string>& argv, const std::string& dir, int cols,
       int rows) -> base::Result<TransportPtr> {
  auto p = terminal::net::StartPTY(argv, dir, cols, rows);
  if (!p) return std::unexpected(p.error());
  return TransportPtr(std::move(*p));
};

App::App() = default;

std::unique_ptr<App> App::New() {
  std::unique_ptr<App> a(new App());
  a->th = theme::NewDarkTheme();
  a->savedPath = savedStorePath();
  a->dial = [](const base::Deadline& dl, const std::string& addr, const std::string& term, int cols, int rows,
               const terminal::net::TelnetOptions& o) { return terminal::net::DialTelnetWith(dl, addr, term, cols, rows, o); };
  a->dialWS = [](const base::Deadline& dl, const std::string& url) { return terminal::net::DialWebSocket(dl, url); };
  a->bar.OnAction = [p = a.get()](const std::string& act) { p->menuAction(act); };
  a->openURL = filetypes::OpenURL;
  App* raw = a.get();
  auto post = [raw](std::function<void()> f) { raw->post(std::move(f)); };
  a->panels = std::make_unique<Panels>(post, [raw](const std::string& t, const std::string& m, const std::string& init,
                                                   std::function<void(const std::string&)> answer) {
    raw->dlg.ask(t, m, init, std::move(answer));
    raw->invalidate();
  });
  a->panels->Install();
  DropActions acts;
  acts.show = [raw](const std::string& t, const std::string& m) { raw->dlg.show(t, m, {}); };
  acts.invalidate = [raw] { raw->invalidate(); };
  acts.dropShared = [raw](const std::vector<std::string>& paths) { return raw->dropShared(paths); };
  acts.toDialog = [raw](const std::vector<localFile>& files) { return raw->xfers && raw->xfers->dropToDialog(files); };
  acts.offerSend = [raw](const std::vector<localFile>& files, int folders) {
    if (raw->xfers) raw->xfers->offerSend(raw->tabs[raw->active]->id, files, folders);
  };
  a->drops = std::make_unique<Drops>(post, [raw] { return raw->scene(); }, std::move(acts));
  a->xfers = std::make_unique<Transfers>(a->transferHooks());
  a->saving = std::make_unique<Saves>(a->transferHooks(), *a->xfers);
  a->saving->saveAs = [q = std::weak_ptr<PostQueue>(a->posts_)](const std::string& name,
                                                                std::function<void(std::string)> answer) {
    if (!saveAsPicker) return answer("");
    // The panel answers off the UI thread.
    saveAsPicker(name, [q, answer](std::string path) {
      if (auto p = q.lock()) p->post([answer, path] { answer(path); });
    });
  };
  a->teles = std::make_unique<Downloads>(a->transferHooks(), *a->xfers, *a->saving);
  a->newTab();
  return a;
}

bool App::connStore() {
  if (savedPath.empty()) return false;
  if (storeErr && !base::Is(storeErr, vault::ErrLockHeld)) return false;
  if (!stores) {
    std::weak_ptr<PostQueue> q = posts_;
    stores = std::make_unique<StoreThread>(
        savedPath, [this, q](std::vector<savedConn> l, base::Error err, std::vector<UnreadableConn> bad) {
          if (auto p = q.lock())
            p->post([this, l = std::move(l), err, bad = std::move(bad)]() mutable {
              savedListed(std::move(l), err, std::move(bad));
            });
        });
    // `this` is used only by what is posted back, on the UI thread.
    storeJob([this](StoreThread::Slot& s) -> std::function<void()> {
      auto l = s.list();
      return [this, l = l ? std::move(*l) : std::vector<savedConn>{}, err = s.err(), bad = s.bad()]() mutable {
        savedListed(std::move(l), err, std::move(bad));
      };
    });
  }
  return true;
}

void App::storeJob(std::function<std::function<void()>(StoreThread::Slot&)> job) {
  if (!connStore()) return;
  stores->run([q = std::weak_ptr<PostQueue>(posts_), job = std::move(job)](StoreThread::Slot& s) {
    std::function<void()> back = job(s);
    if (auto p = q.lock(); p && back) p->post(std::move(back));
  });
}

void App::savedListed(std::vector<savedConn> l, base::Error openErr, std::vector<UnreadableConn> bad) {
  storeLoaded = true;
  storeErr = openErr;
  conns = std::move(l);
  unreadable = std::move(bad);
  invalidate();
}

TransferSeam App::transferHooks() {
  TransferSeam s;
  std::weak_ptr<PostQueue> q = posts_;
  s.post = [q](std::function<void()> f) {
    if (auto p = q.lock()) p->post(std::move(f));
  };
  s.invalidate = [q] {
    if (auto p = q.lock()) p->invalidate();
  };
  auto actions = [](TransferSeam::Actions in) {
    std::vector<dialogAction> out;
    for (auto& a : in) out.push_back({std::move(a.Label), std::move(a.Run)});
    return out;
  };
  s.show = [this, actions](std::string title, std::string message, TransferSeam::Actions a) {
    dlg.show(std::move(title), std::move(message), actions(std::move(a)));
  };
  s.ask = [this](std::string title, std::string message, std::string initial,
                 std::function<void(const std::string&)> answer) {
    dlg.ask(std::move(title), std::move(message), std::move(initial), std::move(answer));
  };
  s.settingsPath = [] {
    const char* x = std::getenv("XDG_CONFIG_HOME");
    std::string config = x && x[0] == '/' ? x : "";
    if (config.empty()) {
      auto [home, err] = homeDir();
      if (err) return std::string();
      config = home + "/.config";
    }
    return config + "/quindle/terminal-app-transfers.json";
  };
  s.downloadDir = [] { return defaultDownloadDir(); };
  if (hasFolderPicker) {
    s.pickFolder = [q](const std::string& start, std::function<void(std::string)> answer) {
      if (!folderPicker) return answer("");
      // The panel answers off the UI thread.
      folderPicker(start, [q, answer](std::string path) {
        if (auto p = q.lock()) p->post([answer, path] { answer(path); });
      });
    };
  }
  s.reveal = [](const std::string& path) { return filetypes::RevealFile(path); };
  if (hasFilesPicker) {
    s.pickFiles = [q](std::function<void(std::vector<std::string>)> answer) {
      if (!filesPicker) return answer({});
      // The panel answers off the UI thread.
      filesPicker([q, answer](std::vector<std::string> paths) {
        if (auto p = q.lock()) p->post([answer, paths] { answer(paths); });
      });
    };
  }
  s.showing = [this](const std::string& title, const std::string& message) {
    return dlg.open && !dlg.asking && dlg.title == title && dlg.message == message;
  };
  s.tabName = [this](uint64_t id) {
    const tab* t = findTab(id);
    return t ? title(*t) : std::string();
  };
  return s;
}

DropScene App::scene() {
  DropScene s;
  const tab& t = *tabs[std::clamp(active, 0, int(tabs.size()) - 1)];
  s.page = !t.view;
  s.live = t.view && t.view->Term && !t.view->Term->Exited().Exited;
  s.local = t.tgt.Local.has_value();
  s.downloader = t.view && t.dl;
  if (s.live) s.paste = [term = t.view->Term](const std::string& x) { term->Paste(x); };
  s.transfer = xfers && xfers->running(t.id);
  return s;
}

App::~App() {
  // Running transfers are cancelled and waited for, so every partial file
  // is kept or deleted, never left open; saves still running are waited for.
  teles.reset();
  saving.reset();
  xfers.reset();
  // A chooser still open is stopped; its answer would find no App.
  panels.reset();
  drops.reset();
  forgetMenuApp(this);
  // Connection attempts end within their deadline; their results are posted
  // into the shared queue, which nobody drains any more.
  tasks_.clear();
  closeAll();
  posts_->discard();
}

tab* App::findTab(uint64_t id) {
  for (auto& t : tabs)
    if (t->id == id) return t.get();
  return nullptr;
}

void App::newTab() {
  auto t = std::make_unique<tab>();
  t->id = nextTabId.fetch_add(1);
  uint64_t id = t->id;
  t->page = std::make_unique<connectPage>([this, id](const target& tg) { connect(id, tg); });
  t->page->localAllowed = [this] { return localAllowed(); };
  t->page->allowLocal = [this] { allowLocal(); };
  t->page->onUnusedKey = [this](const gfx::KeyEvent& k) {
    if (!dlg.open) windowKey(k);
  };
  t->page->saved.host = std::make_unique<tabSaved>(this, id);
  tabs.push_back(std::move(t));
  active = int(tabs.size()) - 1;
  invalidate();
}

void App::closeTab(uint64_t id) {
  auto it = std::find_if(tabs.begin(), tabs.end(), [id](const auto& t) { return t->id == id; });
  if (it == tabs.end()) return;
  int idx = int(it - tabs.begin());
  // The transfer's port closes before the session does: a feed waiting on a
  // full port holds the line lock that the release takes.
  if (xfers) xfers->closeTab(id);
  // The session ends off the UI thread: its end may wait seconds for a
  // program that ignores the hang-up.
  if ((*it)->view && (*it)->view->Term) terminal::Term::Finish((*it)->view->Term);
  // The close may come from inside the tab's own view or page while it lays
  // out: the tab is released by the next frame's posts, not here.
  post([gone = std::shared_ptr<tab>(std::move(*it))] {});
  tabs.erase(it);
  if (active >= int(tabs.size()) || idx < active) active = std::max(0, active - 1);
  if (tabs.empty()) newTab();
  invalidate();
}

void App::requestCloseTab() {
  tab& t = *tabs[active];
  if (t.view && t.view->OnClose) {
    t.view->OnClose(!t.view->Term->Exited().Exited);
    return;
  }
  closeTab(t.id);
}

void App::moveTab(int from, int to) {
  int n = int(tabs.size());
  if (from < 0 || from >= n || to < 0 || to >= n || from == to) return;
  uint64_t shown = tabs[active]->id;
  auto moved = std::move(tabs[from]);
  tabs.erase(tabs.begin() + from);
  tabs.insert(tabs.begin() + to, std::move(moved));
  for (int i = 0; i < n; ++i)
    if (tabs[i]->id == shown) active = i;
  invalidate();
}

void App::selectTab(int i) {
  if (i < 0 || i >= int(tabs.size())) return;
  active = i;
  // The keys typed next go to the session shown, not to the one that had
  // the keyboard before.
  if (tabs[size_t(i)]->view) tabs[size_t(i)]->view->AskFocus();
  invalidate();
}

bool App::windowKey(const gfx::KeyEvent& e) {
  if (e.State == gfx::KeyState::Release) return false;
  bool cmd = gfx::IsShortcut(e.Modifiers);
  int n = int(tabs.size());
  if (e.Code == 'T' && cmd) {
    newTab();
  } else if (e.Code == 'W' && cmd) {
    requestCloseTab();
  } else if (e.Code == gfx::KeyTab && (e.Modifiers & gfx::ModCtrl)) {
    selectTab((e.Modifiers & gfx::ModShift) ? (active - 1 + n) % n : (active + 1) % n);
  } else if (e.Code >= '1' && e.Code <= '8' && cmd) {
    selectTab(int(e.Code - '1'));
  } else if (e.Code == '9' && cmd) {
    selectTab(n - 1);
  } else if (cmd && bar.keyEquivalent(e)) {
    // The menu's other key equivalents (Quit, Minimize).
  } else {
    return false;
  }
  invalidate();
  return true;
}

bool App::terminalAppKey(const gfx::KeyEvent& e) {
  if (!gfx::IsShortcut(e.Modifiers)) return false;
  return windowKey(e);
}

std::string App::title(const tab& t) const {
  if (!t.view) return "New connection";
  if (const std::string& s = t.view->SessionTitle(); !s.empty()) return s;
  if (t.tgt.Local) return t.tgt.Local->Label;
  return t.tgt.Host;
}

void App::menuAction(const std::string& action) {
  if (action == "terminate:") {
    if (window_) window_->Close();
    invalidate();
  } else if (action == "performMiniaturize:") {
    if (minimizeWindow) minimizeWindow();
  } else if (action == "performZoom:") {
    if (zoomWindow) zoomWindow();
  } else if (action == "arrangeInFront:") {
    if (raiseWindow) raiseWindow();
  }
}

void App::closeAll() {
  for (auto& t : tabs)
    if (t->view && t->view->Term) t->view->Term->Close();
}

gfx::Dimensions App::Layout(const gfx::Context& ctx) {
  runPosts();
  input = inputTracker.Update(ctx);
  dlg.input = input;
  if (!dlg.open && !aboutCard.IsOpen()) {
    // Keys typed while nothing holds the keyboard focus reach the window.
    for (gfx::Event& ev : ctx.Events(gfx::Tag{}))
      if (auto* k = std::get_if<gfx::KeyEvent>(&ev)) windowKey(*k);
  }
  reapTasks();

  // Hidden tabs ask for frames rarely, and their sessions give way to typing
  // in the shown one.
  for (size_t i = 0; i < tabs.size(); i++) {
    tabs[i]->wake->shown = int(i) == active;
    if (tabs[i]->view) tabs[i]->view->Term->SetShown(int(i) == active);
  }
  strip.Tabs.clear();
  for (auto& t : tabs) strip.Tabs.push_back(tabstrip::TabInfo{title(*t), t->view && !t->view->Term->Exited().Exited});
  strip.Active = active;
  strip.InputMode = input;
  strip.OnSelect = [this](int i) { selectTab(i); };
  strip.OnClose = [this](int i) {
    if (i < 0 || i >= int(tabs.size())) return;
    selectTab(i);
    requestCloseTab();
  };
  strip.OnNew = [this] { newTab(); };
  strip.OnMove = [this](int from, int to) { moveTab(from, to); };
  strip.OnDragOut = [](int, gfx::Point) {};
  strip.OnAbout = nullptr;

  // The strip's callbacks may change the tab list, so the content is chosen
  // after the strip has been laid out.
  gfx::Context full = ctx;
  full.Constraints.Min = full.Constraints.Max;
  bool session = bool(tabs[active]->view);
  auto dims = gfx::Stack{}.Layout(
      full,
      {gfx::Expanded([session](gfx::Context b) {
         theme::FillRoundedBox(b, session ? theme::TerminalBg : theme::Bg, 0);
         return gfx::Dimensions{b.Constraints.Min};
       }),
       gfx::Stacked([&](gfx::Context c) {
         c.Constraints.Min = c.Constraints.Max;
         return gfx::Flex{gfx::Axis::Vertical}.Layout(
             c, {gfx::Rigid([&](gfx::Context s) { return bar.Layout(*th, input, s); }),
                 gfx::Rigid([&](gfx::Context s) { return strip.Layout(*th, s); }), gfx::Flexed(1, [&](gfx::Context s) {
                   s.Constraints.Min = s.Constraints.Max;
                   tab& t = *tabs[std::clamp(active, 0, int(tabs.size()) - 1)];
                   if (t.view) {
                     t.view->InputMode = input;
                     return t.view->Layout(*th, s);
                   }
                   return t.page->Layout(*th, input, s);
                 })});
       }),
       // The open menu lies over the page, under the dialog and the card.
       gfx::Expanded([&](gfx::Context d) { return bar.LayoutPopup(*th, input, d); }),
       gfx::Expanded([&](gfx::Context d) { return dlg.Layout(*th, d); }),
       gfx::Expanded([&](gfx::Context d) { return aboutCard.Layout(*th, d, about::Get()); })});
  inputTracker.Add(ctx);
  restoreFocus(ctx);
  writeClip(ctx);
  drops->Note();
  // A typed-path question closed without an answer answers empty now.
  if (!dlg.open) dlg.onAnswer = nullptr;
  return dims;
}

void App::restoreFocus(const gfx::Context& ctx) {
  if (dlg.open && !dlgWasOpen && ctx.Queue) focusBeforeDlg = ctx.Queue->Focused();
  if (!dlg.open && dlgWasOpen) {
    tab& t = *tabs[std::clamp(active, 0, int(tabs.size()) - 1)];
    if (t.view) {
      t.view->AskFocus();
    } else {
      ctx.Focus(focusBeforeDlg);
    }
    invalidate();
  }
  dlgWasOpen = dlg.open;
}

void App::reapTasks() {
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
}

void App::closeForEnd() {
  closeAll();
  // Transfers end with their lines; each keeps or deletes its partial file.
  if (xfers) xfers->settle(std::chrono::seconds(2));
}

base::Error App::Run() {
  // A display lost at any moment ends the program: its sessions close as at
  // a normal quit, before the step added at start says why and the program
  // leaves. Nothing touches the dead window.
  int lostStep = gfx::AddDisplayLost([this](const std::string&) {
    posts_->setWindow(nullptr);
    closeForEnd();
  });
  struct RemoveStep {
    int id;
    ~RemoveStep() { gfx::RemoveDisplayLost(id); }
  } removeLost{lostStep};
  gfx::WindowOptions o;
  o.Title = kWindowTitle;
  o.Width = 1000;
  o.Height = 760;
  o.MinWidth = 480;
  o.MinHeight = 400;
  o.Hidden = hiddenWindow;
  o.Background = theme::Bg;
  auto w = gfx::Window::Open(o);
  if (!w) {
    // Sessions the App was given before its window close as at a quit.
    closeForEnd();
    return w.error();
  }
  window_ = w->get();
  offscreen = [win = w->get()](const gfx::Ops& ops, gfx::Point size) {
    return win->DrawToImage(ops, size, gfx::NRGBA{0, 0, 0, 0});
  };
  posts_->setWindow((*w)->Invalidator());
  installMenu(*this);
  // Drops on the window reach the App through the drag-and-drop bridge.
  viewRef = nativedrop::CurrentView();
  nativedrop::Handle(nativedrop::NativeViewEvent(viewRef), drops->Target());
  // Posts made before the window existed asked for no frame; the first
  // frame runs them.
  auto r = (*w)->Run([this](gfx::Context ctx) { Layout(ctx); });
  posts_->setWindow(nullptr);
  closeForEnd();
  // Views hold the window's renderer: they go before the window.
  for (auto& t : tabs) t->view.reset();
  offscreen = nullptr;
  viewRef = 0;
  window_ = nullptr;
  w->reset();
  if (!r) return r.error();
  return {};
}

}  // namespace terminalapp
