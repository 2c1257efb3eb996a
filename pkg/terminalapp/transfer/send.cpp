// Sending: choosing files, the protocol choice, the send itself and its
// result; a host's offer to receive; the Kermit server dialog; the Kermit
// options dialog.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/base/text.hpp"
#include "pkg/filexfer/kermit.hpp"
#include "pkg/filexfer/xymodem.hpp"
#include "pkg/filexfer/zmodem.hpp"
#include "pkg/terminalapp/transfer/common.hpp"
#include "pkg/terminalapp/transfer/transfers.hpp"

namespace terminalapp {
using namespace xferdetail;

namespace {

// A file opened for sending; closed with the object.
class FileReader final : public filexfer::Reader, public filexfer::Seeker, public filexfer::ReaderAt {
 public:
  // Takes ownership of fd, which must be open: the destructor closes it without a check.
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { ::close(fd_); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    return result([&] { return ::read(fd_, buf.data(), buf.size()); });
  }
  base::Error Seek(int64_t offset) override {
    if (::lseek(fd_, offset, SEEK_SET) < 0) return base::Error::New(fmt::format("seek: {}", std::strerror(errno)));
    return {};
  }
  // pread takes its own offset and leaves the descriptor's position alone, so ReadAt can be mixed
  // with Read and Seek without disturbing where the next Read starts.
  base::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    return result([&] { return ::pread(fd_, buf.data(), buf.size(), offset); });
  }

 private:
  // Runs one system call for both Read and ReadAt and turns its return value into a Result. A
  // count above zero is passed on as it is, even when it is less than the buffer holds, so callers
  // must expect short reads.
  template <class Call>
  static base::Result<size_t> result(Call call) {
    ssize_t n;
    // A signal that arrives before any data makes the call fail with EINTR. That is no fault of
    // the file, so the same call is made again.
    do n = call();
    while (n < 0 && errno == EINTR);
    if (n < 0) return base::Fail(base::Error::New(fmt::format("read: {}", std::strerror(errno))));
    // A count of zero becomes ErrEOF, so a successful result is at least 1 and the end of the file
    // reaches the caller as an error value.
    if (n == 0) return base::Fail(base::ErrEOF);
    return size_t(n);
  }
  int fd_;
};

base::Result<std::shared_ptr<FileReader>> openFile(const localFile& f) {
  // O_CLOEXEC keeps the descriptor out of programs that this process starts while a send is
  // running.
  int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::New(fmt::format("open {}: {}", f.path, std::strerror(errno))));
  return std::make_shared<FileReader>(fd);
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string s;
  for (size_t i = 0; i < names.size(); i++) s += (i ? ", " : "") + names[i];
  return s;
}

// What one send learned of its files, written by the transfer task and read
// by the done step after the task posted it.
struct SendRecord {
  // Guards fates, which the task and the done step reach through a shared pointer.
  std::mutex mu;
  std::vector<SendFate> fates;
};

}  // namespace

// Builds the title and message of the closing dialog. An error decides the result alone; the fates
// are looked at only when err is empty. Files and fates are matched by index, so both must be in
// the order of the batch.
std::pair<std::string, std::string> sendResult(int p, const std::vector<localFile>& files,
                                               const std::vector<SendFate>& fates, const base::Error& err) {
  // Has to come before the general error case, or a cancelled transfer would be shown as a failed
  // one.
  if (err && cancelled(err)) return {"Cancelled", "The transfer was cancelled."};
  if (err) return {"The transfer failed", err.Text()};
  std::vector<std::string> skipped, refused, interrupted;
  size_t sent = 0;
  for (size_t i = 0; i < files.size(); i++) {
    // A file with no recorded fate counts as sent, so a list of fates shorter than files is
    // allowed.
    SendFate f = i < fates.size() ? fates[i] : SendFate::sent;
    switch (f) {
      case SendFate::sent: sent++; break;
      case SendFate::refused: refused.push_back(files[i].name); break;
      case SendFate::interrupted: interrupted.push_back(files[i].name); break;
      // Takes skipped as well as notSent: a file that was never reached is also listed as skipped.
      default: skipped.push_back(files[i].name); break;
    }
  }
  std::string n = protoName(p);
  if (sent == files.size()) return {"Sent", fmt::format("{} file(s) sent with {}.", files.size(), n)};
  // The other end did not take every file: say which, never "all sent".
  std::vector<std::string> parts;
  if (!skipped.empty()) parts.push_back("skipped " + joinNames(skipped));
  if (!refused.empty()) parts.push_back("refused " + joinNames(refused));
  if (!interrupted.empty()) parts.push_back("stopped " + joinNames(interrupted) + " part way");
  std::string why;
  // Joins the parts with commas and puts "and" before the last. Three parts give "skipped a,
  // refused b and stopped c part way"; two give "skipped a and refused b".
  for (size_t i = 0; i < parts.size(); i++) why += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  // With files a, b, c and fates sent, skipped, refused, the title is "Sent" and the text reads "1
  // of 3 file(s) sent with ...; the other end skipped b and refused c."
  return {sent ? "Sent" : "Nothing sent",
          fmt::format("{} of {} file(s) sent with {}; the other end {}.", sent, files.size(), n, why)};
}

// ---- the dialog that holds files

std::string Transfers::tabLine(uint64_t tab) const {
  // Returns text to append to a message, with its own blank line in front. Without a tabName hook,
  // or with an unnamed tab, it is empty and the message stays as it was.
  if (!seam_.tabName) return "";
  std::string name = seam_.tabName(tab);
  if (name.empty()) return "";
  return fmt::format("\n\nThe offer comes from the tab \u201c{}\u201d.", name);
}

// Shows a dialog and remembers what belongs to it. The title and message are kept because they are
// how holding and dropToDialog later recognise that this dialog is still the one on screen. An
// empty files list means there is nothing to offer a host; a null onDrop means the dialog takes no
// drops.
void Transfers::showHolding(uint64_t tab, std::string title, std::string message, TransferSeam::Actions actions,
                            std::vector<localFile> files, std::function<void(std::vector<localFile>)> onDrop) {
  // The dialog gets its strings first, since the next statement moves them into held_.
  seam_.show(title, message, std::move(actions));
  held_ = Holder{tab, std::move(title), std::move(message), std::move(files), std::move(onDrop)};
  seam_.invalidate();
}

// held_ can outlive its dialog, as nothing here clears it when the user closes the dialog. The
// seam is therefore asked whether that title and message are still showing before the files are
// treated as chosen.
bool Transfers::holding(uint64_t tab) const {
  return held_ && held_->tab == tab && !held_->files.empty() && seam_.showing &&
         seam_.showing(held_->title, held_->message);
}

bool Transfers::dropToDialog(const std::vector<localFile>& files) {
  // False tells the caller that the drop was not used here. That includes the protocol choice of
  // offerSend, which holds files but passes a null onDrop.
  if (!held_ || !held_->onDrop || !seam_.showing || !seam_.showing(held_->title, held_->message)) return false;
  // The callback is moved out before held_ is reset, because the reset destroys the Holder it
  // lives in. Resetting before the call also leaves any holder that the callback sets up
  // untouched.
  auto onDrop = std::move(held_->onDrop);
  held_.reset();
  onDrop(files);
  return true;
}

// ---- choosing files and the protocol

void Transfers::askSend(uint64_t tab) {
  chooseFiles([this, tab](std::vector<localFile> files, int folders) { offerSend(tab, std::move(files), folders); });
}

// Gets paths from the file picker if the seam has one, otherwise from a typed line, and calls then
// only when at least one file was found. An error or a choice of folders alone ends in a message
// instead, and an empty choice shows nothing.
void Transfers::chooseFiles(std::function<void(std::vector<localFile>, int)> then) {
  // Captures then by value, so that it can still be called after chooseFiles has returned.
  auto looked = [this, then](const std::vector<std::string>& paths) {
    StatResult st = statFiles(paths);
    if (st.err) {
      seam_.show("Couldn't read the file", st.err.Text(), {});
    } else if (!st.files.empty()) {
      then(std::move(st.files), st.folders);
    } else if (st.folders > 0) {
      seam_.show("Nothing to send", "Folders can't be sent: choose the files in them instead.", {});
    }
    seam_.invalidate();
  };
  if (seam_.pickFiles) {
    seam_.pickFiles(looked);
    return;
  }
  seam_.ask("Send files", "The path of the file to send (several, separated by :):", "",
            [looked](const std::string& answer) {
              std::vector<std::string> paths;
              size_t from = 0;
              // The bound includes answer.size(), so an empty last piece is visited too, which is
              // harmless as empty pieces are dropped. For "a.txt: b.txt" the pieces are 0 to 5 and
              // 6 to 12; the second loses its leading space, and from = 13 then ends the loop.
              while (from <= answer.size()) {
                size_t to = answer.find(':', from);
                if (to == std::string::npos) to = answer.size();
                if (std::string p(base::TrimSpace(std::string_view(answer).substr(from, to - from))); !p.empty())
                  paths.push_back(std::move(p));
                from = to + 1;
              }
              looked(paths);
            });
  seam_.invalidate();
}

// Shows the protocol choice for files already looked up. The dialog holds the files, so if the
// host of the same tab offers to receive while it is open, hostReceives can use them instead of
// asking again.
void Transfers::offerSend(uint64_t tab, std::vector<localFile> files, int folders) {
  if (files.empty()) return;
  int64_t total = 0;
  for (const localFile& f : files) total += f.size;
  std::string msg = fmt::format("{} file(s), {}, starting with {}.", files.size(), sizeText(total), files[0].name);
  if (folders > 0) msg += fmt::format(" The {} chosen folder(s) are not sent.", folders);
  msg += "\n\nStart the receive (the upload) on the other end first; the transfer waits a minute for it to ask.";
  // Makes the action for one button. Each action carries its own copy of the list, so files can
  // still be moved into the holder below. firstOnly cuts the copy to one file for XMODEM, which
  // has no way to send several.
  auto send = [this, tab, files](int p, bool firstOnly) {
    return [this, tab, p, files = firstOnly ? std::vector<localFile>{files[0]} : files] {
      sendFiles(tab, files, p, {});
    };
  };
  TransferSeam::Actions actions = {
      {"ZMODEM", send(protoZModem, false)},
      {"Kermit", send(protoKermit, false)},
      {"YMODEM", send(protoYModem, false)},
      {"YMODEM-G", send(protoYModemG, false)},
      {"XMODEM-1K (first file)", send(protoXModem1K, true)},
      {"XMODEM (first file)", send(protoXModem, true)},
  };
  showHolding(tab, "Send with which protocol?", std::move(msg), std::move(actions), std::move(files), nullptr);
}

// ---- the send

void Transfers::sendFiles(uint64_t tab, std::vector<localFile> files, int p, std::vector<uint8_t> pending) {
  if (files.empty()) return;
  // Repeated here because hostReceives can pass several files with an XMODEM protocol. It comes
  // before the captures, so the result counts one file too and reads as fully sent.
  if (p == protoXModem || p == protoXModem1K) files.resize(1);
  auto rec = std::make_shared<SendRecord>();
  filexfer::Options opt = options();
  opt.Use1K = p == protoXModem1K;
  // Set only when there are pending bytes to hand over; a send started from the menu passes none.
  opt.KeepInput = !pending.empty();
  // The lambda is mutable because it sets Progress on its own copy of opt. That callback refers to
  // x, so it must not be used after run returns.
  auto run = [rec, files, p, opt](base::Deadline ctx, filexfer::FeedPort& port, lineXfer& x) mutable -> base::Error {
    opt.Progress = [&x](const filexfer::Progress& pr) { x.progress(pr); };
    // Every file is opened before anything goes out; one that can't be
    // opened ends the send, and those already open close with the list.
    std::vector<filexfer::SendFile> batch;
    for (const localFile& f : files) {
      auto r = openFile(f);
      if (!r) return r.error();
      filexfer::SendFile s;
      s.Name = f.name;
      s.Size = f.size;
      // The file clock may have another epoch and resolution than the system clock, hence both a
      // conversion and a cast.
      s.ModTime = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::file_clock::to_sys(f.mod));
      s.R = *r;
      batch.push_back(std::move(s));
    }
    // Starts as all sent because the XMODEM and YMODEM calls report no outcome per file: if they
    // return no error, each file counts as sent. ZMODEM and Kermit overwrite the entries they
    // report on.
    std::vector<SendFate> fates(files.size(), SendFate::sent);
    base::Error err;
    switch (p) {
      case protoXModem:
      case protoXModem1K:
        // SendXModem is given only a reader, without name or size, so the first progress report
        // supplies them from here.
        x.progress({files[0].name, 0, files[0].size});
        err = filexfer::SendXModem(ctx, port, *batch[0].R, opt);
        break;
      case protoZModem: {
        std::vector<filexfer::SendOutcome> out;
        err = filexfer::SendZModem(ctx, port, batch, opt, out);
        for (size_t i = 0; i < out.size() && i < fates.size(); i++)
          fates[i] = out[i] == filexfer::SendOutcome::Sent      ? SendFate::sent
                     : out[i] == filexfer::SendOutcome::Skipped ? SendFate::skipped
                                                                 : SendFate::notSent;
        break;
      }
      case protoKermit: {
        std::vector<filexfer::KermitOutcome> out;
        err = filexfer::SendKermit(ctx, port, batch, opt, &out);
        for (size_t i = 0; i < out.size() && i < fates.size(); i++)
          fates[i] = out[i] == filexfer::KermitOutcome::Sent      ? SendFate::sent
                     : out[i] == filexfer::KermitOutcome::Refused ? SendFate::refused
                     : out[i] == filexfer::KermitOutcome::Interrupted ? SendFate::interrupted
                                                                      : SendFate::notSent;
        break;
      }
      // YMODEM and YMODEM-G make the same call with the same options, because in this protocol the
      // receiver's opening request picks the variant.
      default:
        err = filexfer::SendYModem(ctx, port, batch, opt);
        break;
    }
    // Stored even when err is set. If a file could not be opened, run has already returned and
    // rec->fates stays empty, which is fine as sendResult then shows just the error.
    std::lock_guard lk(rec->mu);
    rec->fates = std::move(fates);
    return err;
  };
  auto done = [this, rec, files, p](base::Error err) {
    std::vector<SendFate> fates;
    {
      std::lock_guard lk(rec->mu);
      fates = rec->fates;
    }
    auto [title, message] = sendResult(p, files, fates, err);
    seam_.show(title, message, {});
  };
  runLine(tab, "Sending", std::move(pending), std::move(run), std::move(done));
}

// ---- the host waits to receive

void Transfers::hostReceives(uint64_t tab, int p, std::vector<uint8_t> pending) {
  std::string n = protoName(p);
  std::string title = n + " transfer offered";
  // Must be asked before anything is shown, since a new dialog replaces the one that holding
  // checks for.
  if (holding(tab)) {
    // The send dialog of this same tab is open: its files are the ones meant.
    std::vector<localFile> files = held_->files;
    std::string msg = fmt::format(
        "The other end is ready to receive files with {}. Send the {} file(s) chosen, starting with {}?", n,
        files.size(), files[0].name);
    // The action keeps copies of files and pending, as held_ is reset right after the dialog is
    // shown.
    seam_.show(title, msg + tabLine(tab), {{"Send", [this, tab, p, files, pending] {
                                             ignoreOffers(tab, {});
                                             sendFiles(tab, files, p, pending);
                                           }}});
    held_.reset();
    seam_.invalidate();
    return;
  }
  std::string msg = "The other end is ready to receive files with " + n +
                    ". Choose the files to send, or drop them on the window." + tabLine(tab);
  // Shared by the button and by a drop on the window, so both ways of choosing files start the
  // same send.
  auto sendThese = [this, tab, p, pending](std::vector<localFile> files) {
    ignoreOffers(tab, {});
    sendFiles(tab, std::move(files), p, pending);
  };
  // Holds no files, so holding stays false for this dialog and a repeated offer asks for files
  // again; sendThese is what lets dropToDialog accept a drop.
  showHolding(tab, title, std::move(msg),
              {{"Send\u2026", [this, sendThese] {
                  chooseFiles([sendThese](std::vector<localFile> files, int) { sendThese(std::move(files)); });
                }}},
              {}, sendThese);
}

// ---- the Kermit server

void Transfers::askKermitServer(uint64_t tab) {
  // Returns a button action that opens a second dialog with a text field and passes the trimmed
  // answer to then. Blank input arrives as an empty string, and each command below decides what
  // that means.
  auto question = [this](std::string title, std::string message, std::function<void(std::string)> then) {
    return [this, title, message, then] {
      seam_.ask(title, message, "", [then](const std::string& answer) { then(std::string(base::TrimSpace(answer))); });
      seam_.invalidate();
    };
  };
  seam_.show(
      "Kermit server",
      "The other end must be a Kermit in server mode. Nothing is sent or received until you choose, and a file you "
      "get goes in a folder you choose.",
      {
          {"Get files\u2026", question("Get files", "Ask the server for (a name, or a pattern such as *.txt):",
                                       [this, tab](std::string what) {
                                         // An empty name has nothing to ask for, so the command is
                                         // dropped before a folder is chosen.
                                         if (what.empty()) return;
                                         chooseFolder([this, tab, what](std::string folder) {
                                           receive(tab, std::move(folder), protoKermitGet, what, {});
                                         });
                                       })},
          {"List files\u2026", question("List files", "List (a pattern, or empty for all):",
                                        [this, tab](std::string what) {
                                          std::vector<std::string> args;
                                          // An empty pattern is sent as no argument at all, not as
                                          // an empty one, to list everything.
                                          if (!what.empty()) args.push_back(what);
                                          kermitCommand(tab, 'D', std::move(args), "Files on the server");
                                        })},
          {"Change folder\u2026", question("Change folder", "Change the server's folder to:",
                                           [this, tab](std::string what) {
                                             if (what.empty()) return;
                                             kermitCommand(tab, 'C', {what}, "Server folder");
                                           })},
          {"Finish the server", [this, tab] { kermitCommand(tab, 'F', {}, "Server"); }},
          {"Log out", [this, tab] { kermitCommand(tab, 'L', {}, "Server"); }},
      });
  seam_.invalidate();
}

// Sends one server command over the tab's line and shows the reply under title. The text travels
// from run to done in a shared string, since done receives only the error.
void Transfers::kermitCommand(uint64_t tab, char command, std::vector<std::string> args, std::string title) {
  auto reply = std::make_shared<std::string>();
  filexfer::Options opt = options();
  auto run = [reply, command, args, opt](base::Deadline ctx, filexfer::FeedPort& port, lineXfer&) -> base::Error {
    auto [text, err] = filexfer::KermitCommand(ctx, port, command, args, opt);
    *reply = std::move(text);
    return err;
  };
  auto done = [this, reply, title](base::Error err) {
    if (!err) {
      // Some commands succeed without any text, so an empty reply is shown as "Done."
      seam_.show(title, reply->empty() ? "Done." : *reply, {});
    } else if (cancelled(err)) {
      seam_.show("Cancelled", "The command was cancelled.", {});
    } else {
      seam_.show("The server said no", err.Text(), {});
    }
  };
  runLine(tab, "Asking the Kermit server", {}, std::move(run), std::move(done));
}

// ---- Kermit options

void Transfers::askKermit() {
  auto onOff = [](bool b) { return b ? "on" : "off"; };
  // Wraps one change to the settings into a button action. settings() is called when the button is
  // pressed, and the change is saved at once.
  auto set = [this](std::function<void(xferSettings&)> f) {
    return [this, f] {
      f(settings());
      saveSettings();
      seam_.invalidate();
    };
  };
  const xferSettings& s = settings();
  seam_.show("Kermit options",
             fmt::format("8th-bit prefixing (now {}) is for a line that doesn't carry 8 bits, such as a 7-bit modem "
                         "line; it makes a transfer slower. Short packets (now {}) turn long packets off, and windows "
                         "(now {}) the sliding window, for a Kermit that has trouble with either.",
                         onOff(s.KermitEightBit), onOff(s.KermitShort), onOff(!s.KermitNoWindow)),
             {
                 {"8th-bit prefixing on", set([](xferSettings& x) { x.KermitEightBit = true; })},
                 {"8th-bit prefixing off", set([](xferSettings& x) { x.KermitEightBit = false; })},
                 {"Short packets on", set([](xferSettings& x) { x.KermitShort = true; })},
                 {"Short packets off", set([](xferSettings& x) { x.KermitShort = false; })},
                 {"Windows on", set([](xferSettings& x) { x.KermitNoWindow = false; })},
                 {"Windows off", set([](xferSettings& x) { x.KermitNoWindow = true; })},
             });
  seam_.invalidate();
}

}  // namespace terminalapp
