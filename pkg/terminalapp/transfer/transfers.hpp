// File transfers over a session's line, as the window offers them: the
// transfer hooks of a network session's view, the answers to host offers,
// one protocol engine at a time per tab on a task of its own, the running
// transfer's progress, the transfer settings, and receiving into a folder
// the user agrees to.
//
// The App reaches this through a transfers object and fills its seam (post,
// invalidate, the dialog, the settings path, the Downloads folder, the
// folder panel, revealing a file), so nothing here knows the App or its
// dialog class, and the path from a host's offer to a file on disk runs in
// tests with a real session and a recording seam.
//
// Tabs are named by their stable id, never by a view's address: a transfer
// can outlive its tab's view.
//
// Threads: everything but the run steps runs on the UI thread. Each run
// step runs on its transfer's own task and reports back through post.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/deadline.hpp"
#include "pkg/filexfer/feedport.hpp"
#include "pkg/terminal/term.hpp"
#include "pkg/terminalapp/localfile.hpp"
#include "pkg/terminalapp/transfer/settings.hpp"
#include "pkg/ui/terminalview/view.hpp"

namespace terminalapp {

// A protocol, as the transfer dialogs name it.
enum proto : int {
  protoXModem = 0,
  protoXModem1K = 1,
  protoYModem = 2,
  protoYModemG = 3,
  protoZModem = 4,
  protoKermit = 5,
  protoKermitGet = 6,
};
std::string protoName(int p);

// What the transfers need of the App.
struct TransferSeam {
  using Actions = std::vector<terminalview::Action>;
  // Runs f on the UI thread later; any thread.
  std::function<void(std::function<void()>)> post;
  // Asks the window for a frame; any thread.
  std::function<void()> invalidate;
  // The window's dialog: a new one replaces whatever was open.
  std::function<void(std::string title, std::string message, Actions actions)> show;
  std::function<void(std::string title, std::string message, std::string initial,
                     std::function<void(const std::string&)> answer)>
      ask;
  // The transfer settings file; "" when there is no configuration folder.
  std::function<std::string()> settingsPath;
  // The Downloads folder, or the reason there is none.
  std::function<std::pair<std::string, base::Error>()> downloadDir;
  // The folder panel starting at a folder; answer runs on the UI thread
  // with the folder picked, "" when the panel was cancelled.
  std::function<void(const std::string& start, std::function<void(std::string)> answer)> pickFolder;
  // Shows a file in the file manager.
  std::function<base::Error(const std::string& path)> reveal;
  // The open panel for files; answer runs on the UI thread with the paths
  // picked, none when the panel was cancelled. Unset: a typed question.
  std::function<void(std::function<void(std::vector<std::string>)> answer)> pickFiles;
  // Whether the dialog is open and still shows this title and message (it
  // was not answered, dismissed or replaced since).
  std::function<bool(const std::string& title, const std::string& message)> showing;
  // The tab's name as its tab strip shows it.
  std::function<std::string(uint64_t tab)> tabName;
};

// What became of one file handed to a send.
enum class SendFate { sent, notSent, skipped, refused, interrupted };

// The result dialog of a send: (title, message). files are the files handed
// to the send; fates has one entry each (missing entries count as sent when
// err is empty).
std::pair<std::string, std::string> sendResult(int p, const std::vector<localFile>& files,
                                               const std::vector<SendFate>& fates, const base::Error& err);

// The running transfer of one tab.
struct lineXfer {
  base::Deadline ctx;
  std::string verb;  // "Receiving", "Sending", "Asking the Kermit server"
  std::shared_ptr<filexfer::FeedPort> port;
  // Asks the window for a frame, so the strip follows the transfer: the
  // line is taken, so nothing else redraws the view meanwhile. Called at
  // most every kRedraw from the engine's task, and for every new file.
  std::function<void()> redraw;
  static constexpr std::chrono::milliseconds kRedraw{100};

  void progress(const filexfer::Progress& p);
  void resumed(const std::string& name, int64_t have);
  std::string label();
  std::pair<std::string, double> strip();

 private:
  std::mutex mu_;
  std::string name_;
  int64_t done_ = 0, total_ = 0;
  std::chrono::steady_clock::time_point drawn_{};
};

// Joins the tasks (anything with a `done` flag and a `thread`) whose work
// has ended, or every one when all is set, and drops them from the list.
template <class Tasks>
void joinTasks(Tasks& tasks, bool all) {
  for (auto it = tasks.begin(); it != tasks.end();) {
    if (all || it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = tasks.erase(it);
    } else {
      ++it;
    }
  }
}

class Transfers {
 public:
  using Clock = std::chrono::steady_clock;
  using RunStep = std::function<base::Error(base::Deadline ctx, filexfer::FeedPort& port, lineXfer& x)>;

  explicit Transfers(TransferSeam seam);
  // Cancels every running transfer and waits for them, so each partial file
  // is kept or deleted, never left open.
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Installs the transfer hooks on the view of a network session.
  void setLine(uint64_t tab, terminalview::View& view);
  // The tab closes: its transfer is cancelled (its task still ends as
  // usual) and its offers forgotten.
  void closeTab(uint64_t tab);
  // Cancels every running transfer and joins the tasks.
  void shutdown();
  // The sessions have closed at the program's end: waits up to limit for
  // the transfers to end with their lines, so that each keeps or deletes
  // its partial file as a closed line asks.
  void settle(std::chrono::milliseconds limit);

  // A transfer start found in host output, on the UI thread.
  void transferStarted(uint64_t tab, terminal::TransferStart kind, std::vector<uint8_t> pending);
  // Offers from the tab are dropped for d; 0 or less forgets it.
  void ignoreOffers(uint64_t tab, Clock::duration d);
  // Runs one transfer on the tab's line.
  void runLine(uint64_t tab, std::string verb, std::vector<uint8_t> pending, RunStep run,
               std::function<void(base::Error)> done);
  bool running(uint64_t tab) const { return lines_.contains(tab); }
  std::shared_ptr<lineXfer> transferOf(uint64_t tab) const;

  // Settings: loaded on first use; change fields, then saveSettings.
  xferSettings& settings();
  void saveSettings();
  filexfer::Options options();

  // The Transfer menu of a tab, and the menu as a dialog.
  std::vector<terminalview::Action> lineActions(uint64_t tab);
  void menuDialog(std::vector<terminalview::Action> entries);
  void askTimeout();
  void askZModem();
  void askKermit();

  // Sending.
  void askSend(uint64_t tab);
  void chooseFiles(std::function<void(std::vector<localFile> files, int folders)> then);
  void offerSend(uint64_t tab, std::vector<localFile> files, int folders);
  void sendFiles(uint64_t tab, std::vector<localFile> files, int p, std::vector<uint8_t> pending);
  // Files dropped on the window: taken by the open dialog when it is a
  // host's offer to receive (true), else false.
  bool dropToDialog(const std::vector<localFile>& files);

  // The Kermit server.
  void askKermitServer(uint64_t tab);
  void kermitCommand(uint64_t tab, char command, std::vector<std::string> args, std::string title);

  // Receiving.
  std::pair<std::string, std::string> receiveTarget();
  void rememberFolder(const std::string& folder);
  void chooseFolder(std::function<void(std::string)> then);
  void askFolder(const std::string& start, std::function<void(std::string)> then);
  void askReceive(uint64_t tab);
  void receive(uint64_t tab, std::string folder, int p, std::string name, std::vector<uint8_t> pending);
  void received(const std::string& folder, int p, const std::vector<std::string>& saved, const std::string& kept,
                const base::Error& err);

  // Tests replace the clocks.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<std::chrono::system_clock::time_point()> fileNow = [] { return std::chrono::system_clock::now(); };

 private:
  void reap(bool all);
  void hostReceives(uint64_t tab, int p, std::vector<uint8_t> pending);
  // Shows a dialog that takes files: the send dialog (files chosen) or the
  // host's offer to receive (onDrop), for one tab.
  void showHolding(uint64_t tab, std::string title, std::string message, TransferSeam::Actions actions,
                   std::vector<localFile> files, std::function<void(std::vector<localFile>)> onDrop);
  bool holding(uint64_t tab) const;
  std::string tabLine(uint64_t tab) const;

  TransferSeam seam_;
  std::map<uint64_t, std::shared_ptr<terminal::Term>> terms_;
  std::map<uint64_t, std::shared_ptr<lineXfer>> lines_;
  std::map<uint64_t, Clock::time_point> ignored_;
  std::optional<xferSettings> settings_;
  // The last dialog shown that takes files, while the dialog still shows it.
  struct Holder {
    uint64_t tab = 0;
    std::string title, message;
    std::vector<localFile> files;
    std::function<void(std::vector<localFile>)> onDrop;
  };
  std::optional<Holder> held_;
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<lineXfer> x;
    std::thread thread;
  };
  std::vector<Task> tasks_;
  // Shared with tasks and posted closures: false once this object is gone.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace terminalapp
