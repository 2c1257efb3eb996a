// The App: the application's one window, its tabs, its modal dialog and
// every other piece of UI state, and the window loop that runs them.
//
// Threads: one UI thread runs Run, every frame and every posted closure, and
// alone touches tabs, pages, views and the dialog. Other threads (connection
// attempts, sessions' readers) only call post and invalidate. A connection
// attempt names its tab by the tab's stable id, never by its address, so a
// result that arrives after its tab closed can never land on a newer tab.
#pragma once

#include <atomic>
#include <chrono>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/deadline.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"
#include "pkg/terminal/net/telnet.hpp"
#include "pkg/terminal/transport.hpp"
#include "pkg/terminalapp/address.hpp"
#include "pkg/terminalapp/connect.hpp"
#include "pkg/terminalapp/dialog.hpp"
#include "pkg/terminalapp/drops.hpp"
#include "pkg/terminalapp/menubar.hpp"
#include "pkg/terminalapp/panels.hpp"
#include "pkg/terminalapp/post.hpp"
#include "pkg/telnetrec/shared.hpp"
#include "pkg/terminalapp/saved/saved.hpp"
#include "pkg/terminalapp/saved/storethread.hpp"
#include "pkg/terminalapp/transfer/saving.hpp"
#include "pkg/terminalapp/transfer/telesoftware.hpp"
#include "pkg/terminalapp/transfer/transfers.hpp"
#include "pkg/ui/aboutview/aboutview.hpp"
#include "pkg/ui/gfx/context.hpp"
#include "pkg/ui/responsive/input.hpp"
#include "pkg/ui/tabstrip/tabstrip.hpp"
#include "pkg/ui/terminalview/view.hpp"
#include "pkg/ui/theme/theme.hpp"

namespace gfx {
class Window;
}

namespace terminalapp {

inline constexpr const char* kWindowTitle = "Quindle - Terminal";
// The grid asked of emulations that do not fix their own.
inline constexpr int kDefaultCols = 100, kDefaultRows = 30;
// How long a connection attempt may take.
inline constexpr std::chrono::seconds kDialTimeout{15};

using TransportPtr = std::unique_ptr<terminal::Transport>;

// Package-level hooks: what the App calls instead of the platform.
// The user's home folder, or "." with the error.
extern std::function<std::pair<std::string, base::Error>()> homeDir;
// Starts a program on a pseudo-terminal.
extern std::function<base::Result<TransportPtr>(const std::vector<std::string>& argv, const std::string& dir,
                                                int cols, int rows)>
    spawnPTY;

// How a tab's session asks for frames: the shown tab at once (paced by the
// window), a hidden one at most every kHiddenWake, since its output shows
// only in the strip (title, live state). Shared with the session's change
// callback, which runs on the session's reader thread.
struct TabWake {
  static constexpr std::chrono::milliseconds kHiddenWake{250};
  std::atomic<bool> shown{true};
  std::atomic<int64_t> last{0};  // steady-clock nanoseconds of the last hidden wake
  bool due() {
    if (shown.load(std::memory_order_relaxed)) return true;
    int64_t now = std::chrono::steady_clock::now().time_since_epoch().count(), was = last.load();
    if (now - was < std::chrono::nanoseconds(kHiddenWake).count()) return false;
    return last.compare_exchange_strong(was, now);
  }
};

struct tab {
  uint64_t id = 0;  // stable: never reused in the process
  std::shared_ptr<TabWake> wake = std::make_shared<TabWake>();
  std::unique_ptr<connectPage> page;
  std::unique_ptr<terminalview::View> view;  // none while the page is shown
  target tgt;
  // A Prestel session's telesoftware downloader; none for other sessions.
  std::shared_ptr<terminal::videotex::Downloader> dl;
};

class App {
 public:
  using Dialer = std::function<base::Result<TransportPtr>(const base::Deadline&, const std::string& addr,
                                                          const std::string& term, int cols, int rows,
                                                          const terminal::net::TelnetOptions&)>;
  using WSDialer = std::function<base::Result<TransportPtr>(const base::Deadline&, const std::string& url)>;

  // The theme, the dialers and one tab on its connect page; no window yet.
  static std::unique_ptr<App> New();
  ~App();

  // The window loop; returns when the window is closed (no error) or fails.
  base::Error Run();
  // A command-line argument or an open-URL request: an address to connect to.
  void Open(const std::string& text);
  // The local shell of that name ("" for the first) in a tab.
  void OpenLocal(const std::string& name);

  // ---- any thread
  void post(std::function<void()> f) { posts_->post(std::move(f)); }
  void invalidate() { posts_->invalidate(); }

  // ---- UI thread
  void runPosts() { posts_->runPosts(); }
  void newTab();
  void closeTab(uint64_t id);
  void requestCloseTab();
  void moveTab(int from, int to);
  void selectTab(int i);
  bool windowKey(const gfx::KeyEvent& e);
  bool terminalAppKey(const gfx::KeyEvent& e);
  void connect(uint64_t tabId, const target& t);
  std::string title(const tab& t) const;
  void closeAll();
  gfx::Dimensions Layout(const gfx::Context& ctx);
  bool localAllowed() const { return true; }
  void allowLocal() { invalidate(); }
  tab* findTab(uint64_t id);
  // A standard action of the menu bar ("terminate:", "performMiniaturize:",
  // "performZoom:", "arrangeInFront:"): the App answers as the window.
  void menuAction(const std::string& action);

  std::shared_ptr<theme::Theme> th;
  std::vector<std::unique_ptr<tab>> tabs;  // never empty
  int active = 0;
  tabstrip::TabStrip strip;
  // Drawn above the strip once installMenu has run.
  MenuBar bar;
  dialog dlg;
  // The dialog was open at the end of the last frame, and who held the
  // keyboard when it opened: a closed dialog gives the keyboard back (its
  // text field may have taken it), never leaving it with nobody.
  bool dlgWasOpen = false;
  gfx::Tag focusBeforeDlg;
  // Opened by the menu's About item; laid out every frame.
  aboutview::Card aboutCard;
  responsive::InputTracker inputTracker;
  responsive::Input input = responsive::Input::Pointer;
  Dialer dial;
  WSDialer dialWS;
  // Draws off screen with the window's own context (screenshots); set by Run.
  terminalview::Renderer offscreen;
  // Tests: the window is opened hidden.
  bool hiddenWindow = false;
  // Opens a web link in the user's browser (tests replace it).
  std::function<base::Error(const std::string&)> openURL;
  // The desktop's file chooser (or a typed path) and the window's drops.
  std::unique_ptr<Panels> panels;
  std::unique_ptr<Drops> drops;
  // File transfers over network sessions' lines.
  std::unique_ptr<Transfers> xfers;
  // Saving screenshots, plots and downloads; the telesoftware menus.
  std::unique_ptr<Saves> saving;
  std::unique_ptr<Downloads> teles;

  // ---- saved connections (UI thread only)
  // The store lives on its own thread (StoreThread): opening it, saving,
  // deleting and listing never wait on the UI thread. On first need this
  // starts the thread and asks for the first list; false when there is no
  // configuration folder or the opening failed for good (storeErr: the
  // file needs repair). An opening that gave up on another program's lock
  // is tried again, and does not make this false.
  bool connStore();
  // Runs job on the store thread and posts what it returns back here.
  void storeJob(std::function<std::function<void()>(StoreThread::Slot&)> job);
  // A list read on the store thread, with the opening's error.
  void savedListed(std::vector<savedConn> l, base::Error openErr, std::vector<UnreadableConn> bad);
  std::string savedPath;  // from savedStorePath when the App is made; empty: nowhere to keep them
  bool storeLoaded = false;  // the first list (or the opening's failure) has arrived
  base::Error storeErr;
  std::vector<savedConn> conns;  // the cached list, in list order
  std::vector<UnreadableConn> unreadable;  // records of the store it could not read
  // Last of the saved-connection fields, so it goes (finishing its job in
  // hand) before what its posts would touch.
  std::unique_ptr<StoreThread> stores;

  // ---- sharing and importing (UI thread; sharing.cpp)
  void shareSaved(const savedConn& c);
  // Writes the file into the share folder and shows it in the file manager.
  void shareFile(const std::string& name, const std::string& data);
  void saveSharedFile(const std::string& name, const std::string& data);
  // A share link or a share file's path (a file:// address too) is offered
  // for import: true. Anything else: false.
  bool openShared(const std::string& text);
  void importFile(const std::string& path);
  void importPicked();
  bool dropShared(const std::vector<std::string>& paths);
  void offerShared(const base::Error& err, const telnetrec::Shared& s);
  // Hands clip to the clipboard at the end of a frame, then empties it.
  void writeClip(const gfx::Context& ctx);
  std::string clip;
  // The window's native view (the SDL window id); 0 until Run opens the
  // window and again once it is gone. "Share…" is offered only with one.
  uint64_t viewRef = 0;

 private:
  App();
  void showTerminal(uint64_t tabId, TransportPtr tr, const target& t);
  void connected(uint64_t tabId, base::Result<TransportPtr> r, const target& t);
  void closePrompt(uint64_t tabId, bool running);
  void reconnect(uint64_t tabId);
  void linkPrompt(const std::string& link);
  DropScene scene();
  TransferSeam transferHooks();
  tab& pageTab();  // the active tab, or a new one when it shows a session
  void reapTasks();
  // The sessions closed at the program's end, and their transfers given a
  // moment to end with their lines.
  void closeForEnd();
  // After each frame: the keyboard back to the session (or its holder before
  // the dialog) once the dialog has closed.
  void restoreFocus(const gfx::Context& ctx);

  std::shared_ptr<PostQueue> posts_ = std::make_shared<PostQueue>();
  // One per connection attempt; joined when done and when the App goes.
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Task> tasks_;
  gfx::Window* window_ = nullptr;
};

}  // namespace terminalapp
