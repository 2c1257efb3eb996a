// The telesoftware menu of a Prestel session: one menu entry that starts or
// cancels a download, the line-end question, the progress strip while
// frames come in, and the save offer for a finished file. The session's
// Downloader does the download; this connects it to the view, the dialog
// and the transfer settings.
//
// Threads: everything runs on the UI thread; the Downloader's change
// callback only posts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "pkg/terminal/videotex/downloader.hpp"
#include "pkg/terminalapp/transfer/saving.hpp"
#include "pkg/terminalapp/transfer/transfers.hpp"
#include "pkg/ui/terminalview/view.hpp"

namespace terminalapp {

// What a stored telesoftware_eol value writes for each line end, and how
// the start question names it: "lf" LF, "crlf" CR LF, anything else CR.
struct EolChoice {
  std::string bytes;
  std::string text;
};
EolChoice eolFor(const std::string& stored);

class Downloads {
 public:
  using DownloaderPtr = std::shared_ptr<terminal::videotex::Downloader>;

  // x keeps the settings and s saves the files; both must outlive this.
  Downloads(TransferSeam seam, Transfers& x, Saves& s);
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // Installs the menu, the progress strip and the change callback of a
  // Prestel session's view around its downloader.
  void setDownloads(terminalview::View& view, const DownloaderPtr& dl);

  // The one menu entry for the downloader's state now.
  terminalview::Action downloadAction(const DownloaderPtr& dl);
  // The start question, naming the line ends that will be written.
  void askDownload(const DownloaderPtr& dl);
  // The line-end question; stores the choice, then runs then.
  void askEOL(std::function<void()> then);
  // After a change of the downloader's state.
  void downloadChanged(const DownloaderPtr& dl);
  // The save offer of a finished file.
  void offerSave(const terminal::videotex::telesoftware::File& f);

 private:
  TransferSeam seam_;
  Transfers& transfers_;
  Saves& saves_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace terminalapp
