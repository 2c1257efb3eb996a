/*
 * Asks the user for files, a folder or a save path without blocking the caller, and returns the
 * result through the post function given to Panels. A request gets its own thread, which tries the
 * choosers in order and, if none is available, asks for a typed path through the window's dialog.
 * AnswerOnce posts the first answer and drops later ones; an empty list means nothing was chosen.
 * Threads and queued questions share a Core that can outlive the Panels, and its alive flag stops
 * further posting once destruction begins. The global picker hooks lead here after Install.
 */
#include "pkg/terminalapp/panels.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace terminalapp {

bool hasFilesPicker = true;
bool hasFolderPicker = true;
// The hooks are empty until Install fills them, and ~Panels empties them again, so test one before
// calling it. The three single-path hooks pass "" when nothing was chosen.
std::function<void(std::function<void(std::vector<std::string>)>)> filesPicker;
std::function<void(const std::string&, std::function<void(std::string)>)> folderPicker;
std::function<void(const std::string&, std::function<void(std::string)>)> saveAsPicker;
std::function<void(const std::string&, std::function<void(std::string)>)> shareSavePicker;

// What a request's answer needs after the Panels may be gone: the way to the
// UI thread and whether it is still open.
struct Panels::Core {
  Post post;
  AskPath askPath;
  std::mutex mu;  // guards alive; held while posting so the post never outlives the Panels
  // Cleared first thing in ~Panels. A queued typed-path question checks it again when it runs,
  // since the Panels may have gone while it waited.
  bool alive = true;
};

namespace {

// stat follows symbolic links, so a link to a folder counts as one; a path that cannot be read
// counts as none.
bool isFolder(const std::string& p) {
  struct stat st{};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Answers one request once. Copies share the state; when the last copy goes
// without an answer (a typed-path question that the dialog dropped), the
// empty answer is given then.
class AnswerOnce {
 public:
  AnswerOnce(std::shared_ptr<Panels::Core> c, std::function<void(std::vector<std::string>)> fn)
      : state_(std::make_shared<State>(std::move(c), std::move(fn))) {}
  void operator()(std::vector<std::string> paths) const { state_->give(std::move(paths)); }

 private:
  struct State {
    State(std::shared_ptr<Panels::Core> c, std::function<void(std::vector<std::string>)> f)
        : core(std::move(c)), fn(std::move(f)) {}
    // After a real answer this does nothing, because done is already set.
    ~State() { give({}); }
    void give(std::vector<std::string> paths) {
      // The exchange lets one caller through even if two threads answer at once, which also means
      // fn is moved from a single time.
      if (done.exchange(true)) return;
      if (paths.size() > kMaxPanelPaths) paths.resize(kMaxPanelPaths);
      // post is called with mu held, so it must queue the function and not run it inline: a
      // callback that came back here for the same Core would deadlock.
      std::lock_guard lk(core->mu);
      if (!core->alive || !core->post) return;
      core->post([fn = std::move(fn), paths = std::move(paths)] {
        if (fn) fn(paths);
      });
    }
    std::shared_ptr<Panels::Core> core;
    std::function<void(std::vector<std::string>)> fn;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

std::string typedMessage(PanelKind k) {
  switch (k) {
    case PanelKind::Files: return "No file chooser is available here. Type the path of the file to send.";
    case PanelKind::Folder: return "No file chooser is available here. Type the path of the folder to receive into.";
    case PanelKind::Save: return "No file chooser is available here. Type the path to save under.";
    case PanelKind::Share: return "No file chooser is available here. Type the path of the connection file to import.";
  }
  return "";
}

}  // namespace

std::string panelTitle(PanelKind k) {
  switch (k) {
    case PanelKind::Files: return "Choose files to send";
    case PanelKind::Folder: return "Choose a folder to receive into";
    case PanelKind::Save: return "Save as";
    case PanelKind::Share: return "Choose a connection file to import";
  }
  return "";
}

std::string panelAcceptLabel(PanelKind k) {
  switch (k) {
    case PanelKind::Files: return "Send";
    case PanelKind::Folder: return "Receive Here";
    case PanelKind::Save: return "";
    case PanelKind::Share: return "Import";
  }
  return "";
}

// Returns the first absolute XDG_DOWNLOAD_DIR, or "" if the file is missing or has none. Only a
// leading $HOME is expanded; a relative value is skipped and the search goes on.
std::string xdgDownloadDir(const std::string& home, const std::string& config) {
  if (config.empty()) return "";
  // user-dirs.dirs holds shell-style lines: XDG_DOWNLOAD_DIR="$HOME/Downloads".
  std::ifstream in(config + "/user-dirs.dirs");
  for (std::string line; std::getline(in, line);) {
    const std::string key = "XDG_DOWNLOAD_DIR=\"";
    // The size test keeps the opening quote from passing as the closing one: the bare 18-character
    // key ends in a quote too, but a valid line has at least 19 characters.
    if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') continue;
    std::string v = line.substr(key.size(), line.size() - key.size() - 1);
    if (v.starts_with("$HOME")) v = home + v.substr(5);
    if (v.starts_with("/")) return v;
  }
  return "";
}

// Tries the configured folder, then Downloads in the home folder, then the home folder itself.
// Each must exist, so a stale setting falls through to the next.
std::string downloadsFolder() {
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  std::string config = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  if (config.empty() && !home.empty()) config = home + "/.config";
  if (std::string v = xdgDownloadDir(home, config); !v.empty() && isFolder(v)) return v;
  if (!home.empty() && isFolder(home + "/Downloads")) return home + "/Downloads";
  // Never "": a bare name would be saved in whatever folder the program was
  // started from, where the user would not look for it.
  if (!home.empty() && isFolder(home)) return home;
  return "";
}

std::string pathFromURI(const std::string& uri) {
  const std::string prefix = "file://";
  if (uri.size() < prefix.size() || uri.compare(0, prefix.size(), prefix) != 0) return "";
  std::string rest = uri.substr(prefix.size());
  // file://localhost/path and file:///path (RFC 8089).
  if (rest.starts_with("localhost/")) rest = rest.substr(9);
  if (!rest.starts_with("/")) return "";
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < rest.size(); i++) {
    // A % without two hex digits after it is kept as it stands rather than rejected.
    if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
      out += char(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
      i += 2;
    } else {
      out += rest[i];
    }
  }
  // A path cannot hold NUL: such a URI names no file.
  if (out.find('\0') != std::string::npos) return "";
  return out;
}

Panels::Panels(Post post, AskPath askPath) : core_(std::make_shared<Core>()) {
  core_->post = std::move(post);
  core_->askPath = std::move(askPath);
}

Panels::~Panels() {
  {
    std::lock_guard lk(core_->mu);
    core_->alive = false;
  }
  // Cancelling comes before the join, so that choosers still waiting for the user can stop.
  // core_->mu is already released here, because a worker may need it to finish.
  closing_.Cancel();
  std::vector<Task> tasks;
  {
    std::lock_guard lk(mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins: every chooser has stopped and its program is reaped
  // The hooks point at this Panels once Install ran: they go with it.
  if (installed_) {
    filesPicker = nullptr;
    folderPicker = nullptr;
    saveAsPicker = nullptr;
    shareSavePicker = nullptr;
  }
}

// Erasing a task joins its thread. Workers set done as their last step and do not take mu_, so
// joining under the lock is brief and cannot deadlock.
void Panels::reap() {
  std::lock_guard lk(mu_);
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
}

// Counts chooser threads, not open questions: a worker ends once it has queued the typed-path
// dialog.
size_t Panels::running() {
  reap();
  std::lock_guard lk(mu_);
  return tasks_.size();
}

void Panels::request(PanelRequest r, std::function<void(std::vector<std::string>)> fn) {
  reap();
  AnswerOnce answer(core_, std::move(fn));
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Copied on the calling thread, so the worker has its own list to walk.
  std::vector<Chooser> order = choosers;
  std::jthread t([r = std::move(r), answer, done, order, closing = closing_, c = core_] {
    for (Chooser ch : order) {
      if (closing.Done()) break;
      ChooserAnswer a = ch == Chooser::Portal ? portalChooser(r, closing) : execChooser(ch, r, closing);
      // An available chooser ends the search even with no paths, so a cancelled one does not bring
      // up the next.
      if (a.available) {
        answer(std::move(a.paths));
        done->store(true);
        return;
      }
    }
    if (!closing.Done()) {
      // No chooser: the window's dialog asks for a typed path.
      std::lock_guard lk(c->mu);
      if (c->alive && c->post && c->askPath) {
        std::string initial = r.kind == PanelKind::Folder ? r.startFolder
                              : r.kind == PanelKind::Save  ? (r.downloads.empty() ? r.name : r.downloads + "/" + r.name)
                                                           : "";
        c->post([c, r, answer, initial] {
          {
            std::lock_guard lk(c->mu);
            if (!c->alive) return;
          }
          // mu is released before this call because the dialog's answer locks it again in give.
          c->askPath(panelTitle(r.kind), typedMessage(r.kind), initial, [answer](const std::string& typed) {
            answer(typed.empty() ? std::vector<std::string>{} : std::vector<std::string>{typed});
          });
        });
        done->store(true);
        return;
      }
    }
    // Reached when the Panels is closing or there is no way to ask. If the Core is no longer
    // alive, give drops the answer.
    answer({});
    done->store(true);
  });
  std::lock_guard lk(mu_);
  tasks_.push_back({std::move(done), std::move(t)});
}

void Panels::openPanel(bool folder, const std::string& startFolder,
                       std::function<void(std::vector<std::string>)> onPicked) {
  PanelRequest r;
  r.kind = folder ? PanelKind::Folder : PanelKind::Files;
  // A start folder applies to folder requests alone and is discarded for files.
  r.startFolder = folder ? startFolder : "";
  request(std::move(r), std::move(onPicked));
}

void Panels::pickFiles(std::function<void(std::vector<std::string>)> onPicked) {
  openPanel(false, "", std::move(onPicked));
}

void Panels::pickShare(std::function<void(std::string)> onPicked) {
  PanelRequest r;
  r.kind = PanelKind::Share;
  request(std::move(r), [onPicked = std::move(onPicked)](const std::vector<std::string>& paths) {
    if (onPicked) onPicked(paths.empty() ? "" : paths.front());
  });
}

void Panels::pickFolder(const std::string& startFolder, std::function<void(std::string)> onPicked) {
  openPanel(true, startFolder, [onPicked = std::move(onPicked)](const std::vector<std::string>& paths) {
    if (onPicked) onPicked(paths.empty() ? "" : paths.front());
  });
}

void Panels::savePanel(const std::string& name, std::function<void(std::string)> onChosen) {
  PanelRequest r;
  r.kind = PanelKind::Save;
  r.name = name;
  // Looked up before the request starts, so the typed-path question can propose a full path:
  // "/home/u/Downloads" and "a.txt" give "/home/u/Downloads/a.txt".
  r.downloads = downloadsFolder();
  request(std::move(r), [onChosen = std::move(onChosen)](const std::vector<std::string>& paths) {
    if (onChosen) onChosen(paths.empty() ? "" : paths.front());
  });
}

// The hooks capture this, so the Panels must stay at its address while they are set; installed_
// tells the destructor to clear them.
void Panels::Install() {
  installed_ = true;
  filesPicker = [this](std::function<void(std::vector<std::string>)> f) { pickFiles(std::move(f)); };
  folderPicker = [this](const std::string& start, std::function<void(std::string)> f) {
    pickFolder(start, std::move(f));
  };
  saveAsPicker = [this](const std::string& name, std::function<void(std::string)> f) {
    savePanel(name, std::move(f));
  };
  // A copy, so saveAsPicker has to be assigned first.
  shareSavePicker = saveAsPicker;
}

}  // namespace terminalapp
