/*
 * Turns bytes held in memory into files in three stages: an offer, a write on a thread of its own,
 * and a result dialog. Screenshots are encoded as PNG and plots fetched as SVG, and both then go
 * through offerSaveData, whose actions lead to saveIn or saveAt. The writing thread shows no
 * dialog itself: it posts its result, and saved reports it on the UI thread. The alive_ flag
 * guards that last step, so a result that arrives after the Saves object is gone is dropped.
 */
#include "pkg/terminalapp/transfer/saving.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <png.h>

#include "pkg/terminalapp/transfer/names.hpp"

namespace terminalapp {

namespace fs = std::filesystem;

std::string stampedName(std::string_view prefix, std::chrono::system_clock::time_point t, std::string_view ext) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 202612. The zero padding
  // keeps the stamp at a fixed width.
  return fmt::format("{}{:04}{:02}{:02}-{:02}{:02}{:02}{}", prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ext);
}

std::string savedText(std::string_view, const std::string& path, const std::string&) { return path; }

base::Error replaceFile(const std::string& path, std::span<const uint8_t> data) {
  std::string target = path;
  // A link stays a link: the file it names is the one replaced.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  struct stat st {};
  // The mask drops the file type and keeps the permission bits: 0100600 becomes 0600.
  mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  fs::path t(target);
  // The temporary file must share the target's folder, since rename can't cross file systems. A
  // bare name such as "a.svg" has no parent, hence ".".
  std::string dir = t.has_parent_path() ? t.parent_path().string() : ".";
  std::string tmp = dir + "/." + t.filename().string() + ".qd-save-XXXXXX";
  // mkostemp fills in the X's inside tmp itself, so tmp names the real file from here on.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::Error::New(fmt::format("create a file in {}: {}", dir, std::strerror(errno)));
  // The file starts out as 0600; fchmod sets the exact mode, which the umask doesn't alter. From
  // here err holds the first failure, and later steps are skipped once it is set.
  int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
  if (!err) err = writeAll(fd, data);
  // The bytes must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete data.
  if (!err && ::fsync(fd) != 0) err = errno;
  // Closing happens even after a failure, to release the descriptor, but its error doesn't hide an
  // earlier one.
  if (::close(fd) != 0 && !err) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return base::Error::New(fmt::format("write {}: {}", path, std::strerror(err)));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Keep errno now, because unlink may overwrite it.
    err = errno;
    ::unlink(tmp.c_str());
    return base::Error::New(fmt::format("write {}: {}", path, std::strerror(err)));
  }
  return {};
}

base::Result<std::vector<uint8_t>> encodePNG(const gfx::Image& img) {
  if (img.Width() <= 0 || img.Height() <= 0) return base::Fail("the picture is empty");
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = png_uint_32(img.Width());
  pi.height = png_uint_32(img.Height());
  pi.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer libpng only works out the size needed. The row stride of 0 means rows packed
  // without gaps: 4000 bytes for a width of 1000.
  if (!png_image_write_to_memory(&pi, nullptr, &size, 0, img.Pix().data(), 0, nullptr)) {
    std::string why = pi.message;
    png_image_free(&pi);
    return base::Fail("encode the PNG: " + why);
  }
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&pi, out.data(), &size, 0, img.Pix().data(), 0, nullptr)) {
    std::string why = pi.message;
    png_image_free(&pi);
    return base::Fail("encode the PNG: " + why);
  }
  // The second call sets size to the bytes really written, so any excess is cut off.
  out.resize(size);
  return out;
}

// ---- saves

Saves::Saves(TransferSeam seam, Transfers& x) : seam_(std::move(seam)), transfers_(x) {}

Saves::~Saves() {
  // Cleared before the join, so results still waiting in the UI queue won't call saved on a
  // destroyed object.
  alive_->store(false);
  reap(true);
}

void Saves::reap(bool all) {
  joinTasks(tasks_, all);
}

// The writes are finished after this, but their result dialogs may still be waiting for the UI
// thread.
void Saves::wait() { reap(true); }

void Saves::offerSaveData(std::string title, std::string message, std::string name, Bytes data) {
  TransferSeam::Actions actions;
  // The folder sentence goes into a copy: a cancelled panel offers message again, and would
  // otherwise repeat the sentence.
  std::string shown = message;
  auto [folder, reason] = transfers_.receiveTarget();
  if (!folder.empty()) {
    shown += "\n\nIt would go in " + folder + ".";
    fs::path f(folder);
    std::string last = f.filename().string();
    // A trailing slash leaves the last part empty: "/home/u/Downloads/" gives "Downloads" only
    // through its parent path.
    if (last.empty()) last = f.parent_path().filename().string();
    actions.push_back({"Save in " + last, [this, folder, name, data] {
                         transfers_.rememberFolder(folder);
                         saveIn(folder, name, data);
                       }});
  }
  actions.push_back({"Save as\u2026", [this, title, message, name, data] {
                       auto answer = [this, title, message, name, data](std::string path) {
                         if (path.empty()) {
                           offerSaveData(title, message, name, data);
                           return;
                         }
                         fs::path p(path);
                         transfers_.rememberFolder(p.has_parent_path() ? p.parent_path().string() : ".");
                         saveAt(path, data);
                         seam_.invalidate();
                       };
                       if (saveAs) {
                         saveAs(name, answer);
                       } else {
                         // With no panel set, this acts like a cancelled one and the offer
                         // returns.
                         answer("");
                       }
                     }});
  seam_.show(std::move(title), std::move(shown), std::move(actions));
  seam_.invalidate();
}

void Saves::saveIn(std::string folder, std::string name, Bytes data) {
  reap(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  // The thread gets its own copy of post and shares ownership of data, so the bytes live until the
  // write ends.
  std::thread th([this, folder = std::move(folder), name = std::move(name), data, done, alive, post = seam_.post] {
    auto r = saveNew(folder, name, *data);
    std::string path = r ? *r : "";
    base::Error err = r ? base::Error() : r.error();
    post([this, path, err, alive] {
      // This check and the destructor both run on the UI thread, so the object can't vanish
      // between the check and the call.
      if (auto a = alive.lock(); a && *a) saved(path, err);
    });
    // Set last, after the result is posted, so a task marked done has nothing left to do but
    // return.
    done->store(true);
  });
  tasks_.push_back({done, std::move(th)});
}

void Saves::saveAt(std::string path, Bytes data) {
  reap(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  std::thread th([this, path = std::move(path), data, done, alive, post = seam_.post] {
    // Unlike saveIn, which picks a free name, this replaces a file already at path.
    base::Error err = replaceFile(path, *data);
    post([this, path, err, alive] {
      if (auto a = alive.lock(); a && *a) saved(path, err);
    });
    done->store(true);
  });
  tasks_.push_back({done, std::move(th)});
}

void Saves::saved(const std::string& path, const base::Error& err) {
  if (err) {
    seam_.show("Couldn't save the file", err.Text() + "\n\nCheck that the folder exists and that you may write to it.",
               {});
  } else {
    std::string downloads = seam_.downloadDir ? seam_.downloadDir().first : "";
    seam_.show("Saved", savedText("linux", path, downloads), {{"Show in folder", [this, path] {
                                                                 base::Error e = seam_.reveal
                                                                                     ? seam_.reveal(path)
                                                                                     : base::Error::New("no file manager here");
                                                                 if (e) seam_.show("Couldn't show the file", e.Text(), {});
                                                                 seam_.invalidate();
                                                               }}});
  }
  seam_.invalidate();
}

void Saves::offerSaveScreenshot(std::optional<gfx::Image> img, base::Error err) {
  // Starts as a failure, so a missing picture that came without an error still has a message to
  // show.
  base::Result<std::vector<uint8_t>> png = base::Fail("no picture was taken");
  if (!err && img) png = encodePNG(*img);
  if (err || !png) {
    seam_.show("Couldn't take the screenshot", err ? err.Text() : png.error().Text(), {});
    seam_.invalidate();
    return;
  }
  std::string name = stampedName("terminal-", now(), ".png");
  std::string msg = fmt::format("{}: {}\u00d7{} pixels, {} bytes.", name, img->Width(), img->Height(), png->size());
  // msg already holds the size, which the move would otherwise have emptied.
  offerSaveData("Save the screenshot?", msg, name, std::make_shared<const std::vector<uint8_t>>(std::move(*png)));
}

void Saves::offerSavePlot(terminalview::View& view) { offerSavePlot(view.Term); }

void Saves::offerSavePlot(const std::shared_ptr<terminal::Term>& term) {
  std::optional<std::string> svg = term ? term->PlotSVG() : std::nullopt;
  if (!svg) {
    seam_.show("Nothing to save", "The program hasn't drawn a plot.", {});
    seam_.invalidate();
    return;
  }
  std::string name = stampedName("plot-", now(), ".svg");
  std::string msg = fmt::format("{}: the plot as it is, {} bytes of SVG.", name, svg->size());
  offerSaveData("Save the plot?", msg, name, std::make_shared<const std::vector<uint8_t>>(svg->begin(), svg->end()));
}

void Saves::plotEntry(terminalview::View& view) {
  // The earlier callback is copied and called first, so its entries stay ahead of the plot's. Set
  // the view's own menu before calling this, as a later assignment would drop the entry.
  auto inner = view.Actions;
  // The entry holds the session, not the view: the menu dialog may outlive
  // the tab.
  view.Actions = [this, inner, term = view.Term] {
    std::vector<terminalview::Action> acts = inner ? inner() : std::vector<terminalview::Action>{};
    // HasPlot is asked whenever the menu is built, and offerSavePlot fetches the plot anew on the
    // click, so one that has gone meanwhile gives "Nothing to save".
    if (term && term->HasPlot()) acts.push_back({"Save plot as SVG\u2026", [this, term] { offerSavePlot(term); }});
    return acts;
  };
}

}  // namespace terminalapp
