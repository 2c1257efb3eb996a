// Saving what the application holds in memory (a finished telesoftware
// download, a screenshot, a Tektronix plot) into a file the user agrees to:
// the save offer with its folder and "Save as…" actions, the background
// writes, and the result dialog.
//
// Threads: everything runs on the UI thread except the writes, which run on
// a task each and hand their result back through the seam's post.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"
#include "pkg/terminalapp/transfer/transfers.hpp"
#include "pkg/ui/gfx/image.hpp"
#include "pkg/ui/terminalview/view.hpp"

namespace terminalapp {

// prefix + the local time as YYYYMMDD-HHMMSS + ext: "terminal-20261216-211530.png".
std::string stampedName(std::string_view prefix, std::chrono::system_clock::time_point t, std::string_view ext);

// The text shown after a save on the named system: the saved path.
std::string savedText(std::string_view os, const std::string& path, const std::string& downloads);

// Writes data at exactly path without ever leaving it half-written: the
// bytes go into a temporary file beside it, which is renamed over it once
// whole. A new file gets mode 0644, a replaced one keeps its mode; a link
// is followed, so the file it names is the one replaced.
base::Error replaceFile(const std::string& path, std::span<const uint8_t> data);

// The picture as a PNG file in memory (default compression).
base::Result<std::vector<uint8_t>> encodePNG(const gfx::Image& img);

class Saves {
 public:
  using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

  // x gives the folder to offer and remembers the folder chosen; it must
  // outlive this object.
  Saves(TransferSeam seam, Transfers& x);
  // Waits for the writes still running.
  ~Saves();
  Saves(const Saves&) = delete;
  Saves& operator=(const Saves&) = delete;

  // The save panel with a name proposed; answer runs on the UI thread with
  // the path chosen, "" when the panel was cancelled.
  std::function<void(const std::string& name, std::function<void(std::string)> answer)> saveAs;
  // The local time that names screenshots and plots (tests replace it).
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

  // The save offer: "Save in FOLDER" when there is a folder to offer, and
  // "Save as…"; a cancelled panel brings the same offer back.
  void offerSaveData(std::string title, std::string message, std::string name, Bytes data);
  // Under a free name in folder, on a task of its own.
  void saveIn(std::string folder, std::string name, Bytes data);
  // At exactly path, on a task of its own.
  void saveAt(std::string path, Bytes data);
  // The result dialog of a save.
  void saved(const std::string& path, const base::Error& err);

  // The view's screenshot callback.
  void offerSaveScreenshot(std::optional<gfx::Image> img, base::Error err);
  // The session's plot as SVG.
  void offerSavePlot(terminalview::View& view);
  void offerSavePlot(const std::shared_ptr<terminal::Term>& term);
  // Adds "Save plot as SVG…" to the end of the view's menu while its
  // session holds a plot.
  void plotEntry(terminalview::View& view);

  // Tests: waits for every write started so far.
  void wait();

 private:
  void reap(bool all);

  TransferSeam seam_;
  Transfers& transfers_;
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::vector<Task> tasks_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace terminalapp
