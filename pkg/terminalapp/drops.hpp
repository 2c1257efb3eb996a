// Files and text dropped on the window from other applications.
//
// The drag-and-drop bridge (package nativedrop) gathers SDL's drop events
// (begin, files, text lines, complete) into one drop and hands it to the
// Target that Drops gives it. What a drop does depends on what the active
// tab shows: a shared connection's file dropped on the connect page is
// imported; text dropped on a live session is pasted; files dropped on a
// live network session are offered for sending, or go to the open dialog
// when it takes files.
//
// Threads: the Target's calls come on the thread that pumps SDL's events;
// they read the accepted kinds (an atomic word) and post. Everything else
// runs on the UI thread, which recomputes the accepted kinds after every
// frame (Note). Between a drag and its posted drop the tab may change, so
// the drop decides again from the state it finds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/terminalapp/localfile.hpp"
#include "pkg/ui/nativedrop/nativedrop.hpp"

namespace terminalapp {

// Bits of the accepted drop kinds.
inline constexpr uint32_t kDropText = 1;
inline constexpr uint32_t kDropFiles = 2;

// The active tab as a drop sees it.
struct DropScene {
  bool page = false;        // it shows its connect page
  bool live = false;        // it shows a session that has not ended
  bool local = false;       // the session's target is a local shell
  bool downloader = false;  // a Prestel session with its telesoftware downloader
  bool transfer = false;    // a file transfer runs on the session
  // Pastes into the session (the emulation decides how pasted text is sent).
  std::function<void(const std::string&)> paste;
};

// The drop kinds a scene accepts: files on the connect page; text on a live
// session, and files too on a network session without a downloader or a
// running transfer; nothing on an ended session.
uint32_t dropKinds(const DropScene& s);

// What a drop may do in the App (UI thread). Unset parts do nothing.
struct DropActions {
  // Shows the dialog with a title, a message and no actions.
  std::function<void(const std::string& title, const std::string& message)> show;
  // Imports the first shared connection's file (".qdterminal", any case)
  // among the paths; false when there is none.
  std::function<bool(const std::vector<std::string>& paths)> dropShared;
  // Gives the files to the open dialog when it takes dropped files (the
  // host's offer to receive); false when it does not.
  std::function<bool(const std::vector<localFile>& files)> toDialog;
  // Offers the files for sending over the session's line.
  std::function<void(const std::vector<localFile>& files, int folders)> offerSend;
  std::function<void()> invalidate;
};

// The drop's dialogs.
inline constexpr const char* kNothingToAdd = "Nothing to add";
inline constexpr const char* kNothingToAddMessage = "Drop a shared connection's file (.qdterminal) here to add it.";
inline constexpr const char* kTransferGoingOn = "A transfer is going on";
inline constexpr const char* kTransferGoingOnMessage =
    "Wait for it to end, or cancel it from the Transfer menu, then drop the files again.";
inline constexpr const char* kCouldNotRead = "Couldn't read what was dropped";
inline constexpr const char* kNothingToSend = "Nothing to send";
inline constexpr const char* kNothingToSendMessage =
    "Folders can't be sent over a terminal: drop the files in them instead.";

// UI thread.
void dropText(const DropScene& s, const std::string& text, const DropActions& a);
void dropFiles(const DropScene& s, const std::vector<std::string>& paths, const DropActions& a);

// The App's side of the bridge.
class Drops {
 public:
  using Post = std::function<void(std::function<void()>)>;

  // post hands a closure to the UI thread (App::post); scene describes the
  // active tab now (UI thread).
  Drops(Post post, std::function<DropScene()> scene, DropActions actions);
  ~Drops();
  Drops(const Drops&) = delete;
  Drops& operator=(const Drops&) = delete;

  // The Target to give nativedrop::Handle with the window's native view.
  std::shared_ptr<nativedrop::Target> Target();
  // Recomputes the accepted kinds (dropKinds); at the end of every frame.
  // Files are refused where no action could take them (no dropShared on
  // the connect page, no offerSend or toDialog on a session).
  void Note();
  uint32_t Accepted() const { return accepted_->load(); }

  // The posted halves of a drop (UI thread).
  void Text(const std::string& text);
  void Files(const std::vector<std::string>& paths);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<std::atomic<uint32_t>> accepted_ = std::make_shared<std::atomic<uint32_t>>(0);
  std::function<DropScene()> scene_;
  DropActions actions_;
};

}  // namespace terminalapp
