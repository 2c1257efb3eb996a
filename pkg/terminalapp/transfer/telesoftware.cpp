/*
 * A videotex downloader is tied to a terminal view, a dialog and the transfer settings. Its state
 * changes are posted as tasks, and downloadChanged then acts on the state it finds: a finished
 * file goes to the save offer, a failure to a message. The menu and progress callbacks ask the
 * downloader for its status each time they run, so no copy of the state is kept here. The view's
 * callbacks and the dialog buttons hold a plain pointer to this object and must not run after it
 * is gone.
 */
#include "pkg/terminalapp/transfer/telesoftware.hpp"

#include <fmt/format.h>

#include "pkg/terminalapp/transfer/names.hpp"

namespace terminalapp {

using terminal::videotex::DownloadState;

EolChoice eolFor(const std::string& stored) {
  if (stored == "lf") return {"\n", "LF (Unix, macOS)"};
  if (stored == "crlf") return {"\r\n", "CR LF (Windows, DOS)"};
  // The text completes the sentence in askDownload about how line ends are written, hence no full
  // stop here.
  return {"\r", "CR (the BBC Micro's)"};
}

Downloads::Downloads(TransferSeam seam, Transfers& x, Saves& s) : seam_(std::move(seam)), transfers_(x), saves_(s) {}

// Tasks already posted may run later; they look at this flag before touching the object.
Downloads::~Downloads() { alive_->store(false); }

void Downloads::setDownloads(terminalview::View& view, const DownloaderPtr& dl) {
  // The callback is stored inside the downloader itself, so a shared pointer here would keep it
  // alive forever.
  std::weak_ptr<terminal::videotex::Downloader> weak = dl;
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  // From whichever task changed the state, outside every lock: only post.
  dl->OnChange = [this, weak, alive, post = seam_.post] {
    // Uses its own copy of post, so the calling task does not read seam_ from an object that may
    // be gone.
    post([this, weak, alive] {
      auto a = alive.lock();
      // Must come before any use of this: a missing flag or a false one both mean the object has
      // been destroyed.
      if (!a || !*a) return;
      if (auto d = weak.lock()) downloadChanged(d);
    });
  };
  view.Actions = [this, dl] { return std::vector<terminalview::Action>{downloadAction(dl)}; };
  view.OnMenu = [this, dl](gfx::Point, std::vector<terminalview::Action> entries) {
    // A lone entry runs straight away, except during a download: then it is the cancel entry, and
    // the dialog asks for a second step before frames are lost.
    if (entries.size() == 1 && dl->Status().State != DownloadState::Running) {
      auto run = entries.front().Run;
      if (run) run();
      return;
    }
    std::vector<terminalview::Action> acts = std::move(entries);
    seam_.show("Transfer", "Files from this service.", std::move(acts));
    seam_.invalidate();
  };
  view.Progress = [dl] {
    auto st = dl->Status();
    if (st.State != DownloadState::Running) return terminalview::ProgressState{};
    return terminalview::ProgressState{fmt::format("Downloading telesoftware: {} frames", st.Frames), -1, true};
  };
  view.OnCancelProgress = [this, dl] {
    dl->Cancel();
    seam_.invalidate();
  };
}

terminalview::Action Downloads::downloadAction(const DownloaderPtr& dl) {
  auto st = dl->Status();
  if (st.State == DownloadState::Running) {
    return {fmt::format("Cancel the download ({} frames so far)", st.Frames), [this, dl] {
              dl->Cancel();
              seam_.invalidate();
            }};
  }
  return {"Download telesoftware\u2026", [this, dl] { askDownload(dl); }};
}

void Downloads::askDownload(const DownloaderPtr& dl) {
  // Read afresh at each showing, so coming back from askEOL names the choice just made. Start uses
  // the bytes captured here, which match the text shown.
  EolChoice eol = eolFor(transfers_.settings().TelesoftwareEOL);
  seam_.show("Download telesoftware?",
             "Show the first frame of the file (the header frame, with the file name) first. The terminal then asks "
             "the service for the frames, one after another. Nothing is saved until you say where.\n\nLine ends in "
             "the file are written as " +
                 eol.text + ".",
             {{"Start",
               [this, dl, bytes = eol.bytes] {
                 // Set before Start so that the download begins with these line ends.
                 dl->Options.EOL = bytes;
                 if (base::Error err = dl->Start()) seam_.show("Couldn't start the download", err.Text(), {});
                 seam_.invalidate();
               }},
              {"Line ends\u2026", [this, dl] { askEOL([this, dl] { askDownload(dl); }); }}});
  seam_.invalidate();
}

void Downloads::askEOL(std::function<void()> then) {
  // Builds one button's action. The value and the follow-up are captured by copy because askEOL
  // has returned by the time a button is pressed.
  auto choose = [this, then](std::string value) {
    return [this, then, value] {
      // Stored before the follow-up runs, since askDownload reads the setting again. CR is stored
      // as an empty string, which encodeSettings leaves out of the file.
      transfers_.settings().TelesoftwareEOL = value;
      transfers_.saveSettings();
      then();
    };
  };
  seam_.show("Line ends",
             "What a telesoftware file's ends of line are written as. Programs for the BBC Micro want CR; text to "
             "read on this computer wants LF or CR LF.",
             {{"CR (BBC Micro)", choose("")}, {"LF", choose("lf")}, {"CR LF", choose("crlf")}});
  seam_.invalidate();
}

void Downloads::downloadChanged(const DownloaderPtr& dl) {
  // This is the state now, not at the time of the change, as more may have happened before the
  // posted task ran. The copy also keeps the error text usable after Cancel below.
  auto st = dl->Status();
  if (st.State == DownloadState::Done) {
    if (auto f = dl->Take()) offerSave(*f);
  } else if (st.State == DownloadState::Failed) {
    dl->Cancel();
    seam_.show("The download failed",
               st.Err.Text() + "\n\nShow the file's first frame (its header frame) and try again.", {});
  }
  seam_.invalidate();
}

void Downloads::offerSave(const terminal::videotex::telesoftware::File& f) {
  // The name comes from the downloaded file, so it is made safe before it is shown or suggested
  // for saving.
  std::string name = safeName(f.Name);
  std::string msg = fmt::format("{}: {} bytes in {} frames.", name, f.Data.size(), f.Frames);
  if (!f.Warnings.empty()) {
    msg += "\n";
    for (const std::string& w : f.Warnings) msg += "\n" + w;
  }
  msg += "\n\nClosing this without saving discards the download.";
  // The bytes are copied into shared storage because f belongs to downloadChanged and ends with
  // it, while the offer can stay open longer.
  saves_.offerSaveData("Save the download?", msg, name, std::make_shared<const std::vector<uint8_t>>(f.Data));
}

}  // namespace terminalapp
