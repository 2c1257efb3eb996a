// Open and save panels: choosing files to send, a folder to receive into, a
// name to save under, a share file to import.
//
// The desktop's own file chooser answers when there is one: the XDG desktop
// portal's org.freedesktop.portal.FileChooser on the session bus, else
// zenity or kdialog run as child programs with an argument list (no shell),
// else a path typed into the window's dialog. A request never blocks the
// caller: it runs on a thread of its own, and its answer is posted to the UI
// thread. Each request is answered exactly once; cancelling gives the empty
// answer (an empty list, or ""). Paths travel as lists, never joined into
// one text, so a path holding a line feed arrives whole.
//
// Threads: the request functions and the package hooks are called on the UI
// thread; the answers run there too (through post). A Panels must outlive
// nothing but its own requests: destroying it ends the choosers still open
// (their programs are stopped and reaped) and drops their answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/deadline.hpp"

namespace terminalapp {

// Bytes read from a chooser program's output, and paths taken from one
// answer; the rest is dropped.
inline constexpr size_t kMaxPanelOutput = 1 << 20;
inline constexpr size_t kMaxPanelPaths = 4096;

// Share: one connection file to import.
enum class PanelKind { Files, Folder, Save, Share };

struct PanelRequest {
  PanelKind kind = PanelKind::Files;
  std::string startFolder;  // Folder (may be empty)
  std::string name;         // Save: the proposed file name
  std::string downloads;    // Save: the folder the panel starts in, "" for the chooser's choice
};

enum class Chooser { Portal, Zenity, Kdialog };

// One chooser's attempt: available is false when the chooser is not there
// (the next one is tried); otherwise paths is its answer, empty on cancel.
struct ChooserAnswer {
  bool available = false;
  std::vector<std::string> paths;
};

// The panels' texts.
std::string panelTitle(PanelKind k);
std::string panelAcceptLabel(PanelKind k);  // "" for the chooser's own

// The argument list of a chooser program for a request.
std::vector<std::string> chooserArgv(Chooser c, const PanelRequest& r);
// The paths in a chooser program's output.
std::vector<std::string> chooserPaths(Chooser c, PanelKind k, const std::string& out);
// Runs zenity or kdialog; closing ends it early (the program is stopped).
ChooserAnswer execChooser(Chooser c, const PanelRequest& r, const base::Deadline& closing);
// Asks the portal on the session bus; closing ends the request.
ChooserAnswer portalChooser(const PanelRequest& r, const base::Deadline& closing);

// The folder XDG_DOWNLOAD_DIR of config/user-dirs.dirs names ($HOME read as
// home), or "" when it names none.
std::string xdgDownloadDir(const std::string& home, const std::string& config);
// The user's Downloads folder when it exists (XDG_DOWNLOAD_DIR of
// user-dirs.dirs, else ~/Downloads), else "".
std::string downloadsFolder();

// The path of a file: URI ("file:///a%20b" gives "/a b"); "" for another URI.
std::string pathFromURI(const std::string& uri);

class Panels {
 public:
  using Post = std::function<void(std::function<void()>)>;
  // Asks for a path in the window's dialog (UI thread); answer gets the
  // typed text, "" when the user cancels.
  using AskPath = std::function<void(const std::string& title, const std::string& message,
                                     const std::string& initial, std::function<void(const std::string&)> answer)>;

  // post hands a closure to the UI thread (App::post) and must queue it,
  // never run it at once; askPath may be unset
  // (then a request with no chooser answers empty).
  Panels(Post post, AskPath askPath);
  ~Panels();
  Panels(const Panels&) = delete;
  Panels& operator=(const Panels&) = delete;

  // folder: one folder ("Receive Here"), else several files ("Send").
  // onPicked gets the chosen paths in the chooser's order, empty on cancel.
  void openPanel(bool folder, const std::string& startFolder,
                 std::function<void(std::vector<std::string>)> onPicked);
  void pickFiles(std::function<void(std::vector<std::string>)> onPicked);
  // One connection file to import ("Import"); onPicked gets its path, ""
  // on cancel.
  void pickShare(std::function<void(std::string)> onPicked);
  // onPicked gets the first path, "" on cancel.
  void pickFolder(const std::string& startFolder, std::function<void(std::string)> onPicked);
  // Starts in Downloads with the name proposed; onChosen gets the path, ""
  // on cancel. Nothing is written or created.
  void savePanel(const std::string& name, std::function<void(std::string)> onChosen);

  // Points the package hooks below at this Panels (until it is destroyed).
  void Install();

  // The choosers tried, in order.
  std::vector<Chooser> choosers{Chooser::Portal, Chooser::Zenity, Chooser::Kdialog};
  // Requests still running (tests).
  size_t running();

  struct Core;

 private:
  void request(PanelRequest r, std::function<void(std::vector<std::string>)> answer);
  void reap();

  std::shared_ptr<Core> core_;
  bool installed_ = false;
  base::Deadline closing_;
  std::mutex mu_;  // guards tasks_
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Task> tasks_;
};

// Package-level hooks through which file transfers and saved connections ask
// for panels (unset until a Panels is installed). The switches choose
// between panels and typed-path questions.
extern bool hasFilesPicker;
extern bool hasFolderPicker;
extern std::function<void(std::function<void(std::vector<std::string>)>)> filesPicker;
extern std::function<void(const std::string& startFolder, std::function<void(std::string)>)> folderPicker;
extern std::function<void(const std::string& name, std::function<void(std::string)>)> saveAsPicker;
extern std::function<void(const std::string& name, std::function<void(std::string)>)> shareSavePicker;

}  // namespace terminalapp
