/*
 * Runs file transfers over a terminal session's line, at most one per tab, and shows the dialogs
 * that start, configure and report them. An offer from the host or a menu choice leads through the
 * folder dialogs to receive, which packs the protocol call into a run step and the report into a
 * done step. runLine takes the session's line, routes its bytes into a port, runs the step on a
 * thread of its own and posts the outcome back to the UI thread. The per-tab maps belong to the UI
 * side, so worker and reader threads reach them only through posted steps. Progress crosses
 * threads under the mutex in lineXfer.
 */
#include "pkg/terminalapp/transfer/transfers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "pkg/base/text.hpp"
#include "pkg/filexfer/errors.hpp"
#include "pkg/filexfer/kermit.hpp"
#include "pkg/filexfer/xymodem.hpp"
#include "pkg/filexfer/zmodem.hpp"
#include "pkg/terminalapp/transfer/common.hpp"
#include "pkg/terminalapp/transfer/sink.hpp"

namespace terminalapp {
using namespace xferdetail;

namespace {
// How long further offers from a tab are dropped after one was handled, so that a host repeating
// its start sequence doesn't open dialog after dialog.
constexpr auto kOfferQuiet = std::chrono::seconds(30);
const char* const kBusyTitle = "A transfer is already going on";
const char* const kCantStart = "Couldn't start the transfer";

// stat follows links, so a link to a folder counts as one. An empty, absent or unreachable path is
// simply not a folder.
bool isFolder(const std::string& p) {
  struct stat st {};
  return !p.empty() && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Both Kermit ways of receiving share a name, as they differ only in who asks for the file. A
// number outside the list still gives a printable text, such as "protocol 42".
std::string protoName(int p) {
  switch (p) {
    case protoXModem: return "XMODEM";
    case protoXModem1K: return "XMODEM-1K";
    case protoYModem: return "YMODEM";
    case protoYModemG: return "YMODEM-G";
    case protoZModem: return "ZMODEM";
    case protoKermit:
    case protoKermitGet: return "Kermit";
  }
  return fmt::format("protocol {}", p);
}

// ---- lineXfer

void lineXfer::progress(const filexfer::Progress& p) {
  bool draw = false;
  {
    std::lock_guard lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    // Must compare before the next line stores the name, or a new file would never count as new.
    if (!p.Name.empty() && p.Name != name_) draw = true;
    if (!p.Name.empty()) name_ = p.Name;
    done_ = p.Done;
    total_ = p.Total;
    if (now - drawn_ >= kRedraw) draw = true;
    // A draw for a new file restarts the interval as well, so the next timed one comes a full
    // kRedraw later.
    if (draw) drawn_ = now;
  }
  if (draw && redraw) redraw();
}

// Shows the bytes already there before the first report arrives. The total stays as it was and
// nothing is drawn. As the name is now set, a first report under the same name doesn't force a
// draw and waits for the interval.
void lineXfer::resumed(const std::string& name, int64_t have) {
  std::lock_guard lk(mu_);
  name_ = name;
  done_ = have;
}

std::string lineXfer::label() {
  std::lock_guard lk(mu_);
  std::string s = "Cancel the transfer";
  // A total of 0 or less means unknown, and then only the bytes so far are given.
  if (!name_.empty() && total_ > 0) return s + fmt::format(" ({}, {} of {} bytes)", name_, done_, total_);
  if (!name_.empty()) return s + fmt::format(" ({}, {} bytes)", name_, done_);
  if (done_ > 0) return s + fmt::format(" ({} bytes)", done_);
  return s;
}

// Returns the text and the fraction done, or -1 without a known total, which also keeps a total of
// 0 out of the division. For example, 12288 of 49152 bytes gives "12.0 KB of 48.0 KB" and 0.25.
std::pair<std::string, double> lineXfer::strip() {
  std::lock_guard lk(mu_);
  std::string v = name_.empty() ? verb : verb + " " + name_;
  if (total_ > 0) return {fmt::format("{}: {} of {}", v, sizeText(done_), sizeText(total_)), double(done_) / double(total_)};
  if (done_ > 0) return {fmt::format("{}: {}", v, sizeText(done_)), -1};
  return {v + "\u2026", -1};
}

// ---- transfers

Transfers::Transfers(TransferSeam seam) : seam_(std::move(seam)) {}

Transfers::~Transfers() {
  // Cleared before the threads are joined, so that a step they still post finds the flag down and
  // returns without touching this object.
  alive_->store(false);
  shutdown();
}

// Connects a tab's view to the transfers. The callbacks look the transfer up by tab each time they
// run, so they suit whichever one is going on. They hold a plain this, so the view must not call
// them once this object is gone.
void Transfers::setLine(uint64_t tab, terminalview::View& view) {
  terms_[tab] = view.Term;
  view.Actions = [this, tab] { return lineActions(tab); };
  view.OnMenu = [this](gfx::Point, std::vector<terminalview::Action> entries) { menuDialog(std::move(entries)); };
  view.Progress = [this, tab] {
    auto x = transferOf(tab);
    if (!x) return terminalview::ProgressState{};
    auto [text, fraction] = x->strip();
    return terminalview::ProgressState{text, fraction, true};
  };
  view.OnCancelProgress = [this, tab] {
    if (auto x = transferOf(tab)) {
      x->ctx.Cancel();
      seam_.invalidate();
    }
  };
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  // Copied so that the session's reader thread can post without reading this object, which may be
  // on its way out.
  auto post = seam_.post;
  view.Term->SetTransferHandler([this, tab, alive, post](terminal::TransferStart kind, std::vector<uint8_t> bytes) {
    // On the session's transport reader: only hand it over.
    post([this, tab, alive, kind, bytes = std::move(bytes)]() mutable {
      // Tested when the posted step runs, not when it was posted, as the object can go away in
      // between. The lock fails once the flag itself is gone.
      if (auto a = alive.lock(); a && *a) transferStarted(tab, kind, std::move(bytes));
    });
  });
}

// The transfer's entry in lines_ stays until its own done step removes it; x is shared, so it
// lives as long as the worker needs it.
void Transfers::closeTab(uint64_t tab) {
  if (auto x = transferOf(tab)) {
    x->ctx.Cancel();
    // A Feed waiting on a full port holds the session's line lock.
    x->port->Close();
  }
  terms_.erase(tab);
  ignored_.erase(tab);
  reap(false);
}

void Transfers::shutdown() {
  // Cancels all of them before joining any, so that they wind down side by side instead of one
  // after another.
  for (Task& t : tasks_) t.x->ctx.Cancel();
  reap(true);
  // The done steps that would normally remove these entries may not run any more.
  lines_.clear();
}

// Waits up to limit for the running transfers, looking every 10 ms. A task sets its flag after
// posting its done step, so on an early return those steps are queued but have not necessarily
// run.
void Transfers::settle(std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  auto running = [this] {
    return std::any_of(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.done->load(); });
  };
  while (running() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  reap(false);
}

void Transfers::reap(bool all) {
  joinTasks(tasks_, all);
}

// Returns a shared pointer, null without a transfer, so the caller's copy stays valid even if the
// entry is erased meanwhile.
std::shared_ptr<lineXfer> Transfers::transferOf(uint64_t tab) const {
  auto it = lines_.find(tab);
  return it == lines_.end() ? nullptr : it->second;
}

// A duration of zero or less lifts the quiet period. Otherwise offers are dropped until now() + d;
// one arriving exactly at that moment is heard again.
void Transfers::ignoreOffers(uint64_t tab, Clock::duration d) {
  if (d > Clock::duration::zero()) {
    ignored_[tab] = now() + d;
  } else {
    ignored_.erase(tab);
  }
}

void Transfers::transferStarted(uint64_t tab, terminal::TransferStart kind, std::vector<uint8_t> pending) {
  // Relies on the order of the enum, with HostSendsZmodem as its first valid value and
  // HostReceivesKermit as its last.
  if (kind < terminal::HostSendsZmodem || kind > terminal::HostReceivesKermit) return;
  if (auto it = ignored_.find(tab); it != ignored_.end() && now() < it->second) return;
  // Set before the busy check, so the busy message isn't repeated for every offer either. Offers
  // dropped by the line above don't extend the period.
  ignoreOffers(tab, kOfferQuiet);
  if (running(tab)) {
    seam_.show(kBusyTitle,
               "The other end offered a transfer, but this tab is already transferring. Wait for that one, or "
               "cancel it from the Transfer menu, then start the new one again from the other end." +
                   tabLine(tab),
               {});
    seam_.invalidate();
    return;
  }
  bool kermit = kind == terminal::HostSendsKermit || kind == terminal::HostReceivesKermit;
  int p = kermit ? protoKermit : protoZModem;
  // The host wants files from here, so this goes to the sending side, along with the bytes already
  // read from the line.
  if (kind == terminal::HostReceivesZmodem || kind == terminal::HostReceivesKermit) {
    hostReceives(tab, p, std::move(pending));
    return;
  }
  std::string n = protoName(p);
  seam_.show(n + " transfer offered",
             "The other end wants to send files with " + n +
                 ". Receive them? You choose the folder; a file's name is only what the sender says it is, a "
                 "suggestion, and never replaces a file that is there." +
                 tabLine(tab),
             {{"Receive\u2026", [this, tab, p, pending = std::move(pending)] {
                 // pending is copied, not moved, because the captures of these callbacks are const
                 // and the dialog's action may be chosen more than once.
                 chooseFolder([this, tab, p, pending](std::string folder) {
                   // The offer has been answered, so the next one from this tab should be heard at
                   // once.
                   ignoreOffers(tab, {});
                   receive(tab, std::move(folder), p, "", pending);
                 });
               }}});
  seam_.invalidate();
}

// Common path of transfers on a line: checks that the tab is free and has a session, takes the
// line, publishes the transfer and starts its thread. On each early return a dialog gives the
// reason and done is not called.
void Transfers::runLine(uint64_t tab, std::string verb, std::vector<uint8_t> pending, RunStep run,
                        std::function<void(base::Error)> done) {
  reap(false);
  if (running(tab)) {
    seam_.show(kBusyTitle, "Wait for it, or cancel it from the Transfer menu.", {});
    seam_.invalidate();
    return;
  }
  auto term = terms_.find(tab);
  if (term == terms_.end() || !term->second) {
    seam_.show(kCantStart, "The session has ended.", {});
    seam_.invalidate();
    return;
  }
  // Shared by the line's callbacks, the transfer record and the thread, which let go of it at
  // different times.
  auto port = std::make_shared<filexfer::FeedPort>();
  // The offer's bytes go in before the line is taken, so that host bytes
  // arriving meanwhile can never get ahead of them.
  if (!pending.empty()) port->Feed(pending);
  // The first callback receives the session's bytes while the line is taken. The second closes the
  // port, so that a protocol waiting for input ends instead of waiting for its timeout.
  auto lease = term->second->TakeLine([port](std::vector<uint8_t> b) { port->Feed(b); }, [port] { port->Close(); });
  if (!lease) {
    port->Close();
    seam_.show(kCantStart, lease.error().Text(), {});
    seam_.invalidate();
    return;
  }
  // Send reports only an error, but the port wants a byte count, so success counts as the whole
  // span.
  port->SetOutput([send = lease->Send](std::span<const uint8_t> d) -> base::Result<size_t> {
    if (base::Error e = send(d)) return base::Fail(e);
    return d.size();
  });
  // Filled in completely before it goes into lines_ and before the thread starts. verb, port and
  // redraw are read without the mutex held for writing them, so they must not change later.
  auto x = std::make_shared<lineXfer>();
  x->verb = std::move(verb);
  x->port = port;
  x->redraw = seam_.invalidate;
  // From here on the tab is busy, and its menu offers only the cancel entry.
  lines_[tab] = x;
  seam_.invalidate();

  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  auto post = seam_.post;
  std::thread th([this, tab, x, port, release = lease->Release, run = std::move(run), done = std::move(done), finished,
                  alive, post]() mutable {
    base::Error err = run(x->ctx, *port, *x);
    // End of input is turned into words for the user, as the error's text goes into the dialog.
    if (err.Is(base::ErrEOF)) err = base::Error::New("the connection closed");
    // The port first: a Feed waiting on a full port holds the line lock
    // that the release takes.
    port->Close();
    release();
    // Comes after err has been settled, so it can't make a finished transfer look cancelled.
    x->ctx.Cancel();
    post([this, tab, x, err, done = std::move(done), alive] {
      auto a = alive.lock();
      if (!a || !*a) return;
      // Removes the entry only if it is still this transfer's, since a later one may have taken
      // the tab. It happens before done, so done finds the tab free.
      if (auto it = lines_.find(tab); it != lines_.end() && it->second == x) lines_.erase(it);
      if (done) done(err);
      seam_.invalidate();
    });
    // Last of all, because settle takes the flag to mean that the done step is already posted.
    finished->store(true);
  });
  // The task keeps x so that shutdown can cancel it even when lines_ no longer lists it.
  tasks_.push_back({finished, x, std::move(th)});
}

// ---- settings

xferSettings& Transfers::settings() {
  if (!settings_) settings_ = loadSettings(seam_.settingsPath ? seam_.settingsPath() : "");
  return *settings_;
}

void Transfers::saveSettings() {
  // A settings file that cannot be written leaves the change for this run.
  (void)terminalapp::saveSettings(seam_.settingsPath ? seam_.settingsPath() : "", settings());
}

filexfer::Options Transfers::options() { return optionsFrom(settings()); }

// ---- the menu and the option dialogs

std::vector<terminalview::Action> Transfers::lineActions(uint64_t tab) {
  if (auto x = transferOf(tab)) {
    // Holds this very transfer, not the tab: choosing a stale entry cancels the old one and can't
    // hit a newer one.
    return {{x->label(), [this, x] {
               x->ctx.Cancel();
               seam_.invalidate();
             }}};
  }
  return {
      {"Send files\u2026", [this, tab] { askSend(tab); }},
      {"Receive files\u2026", [this, tab] { askReceive(tab); }},
      {fmt::format("Transfer timeout: {} s\u2026", settings().TimeoutSeconds), [this] { askTimeout(); }},
      {"ZMODEM options\u2026", [this] { askZModem(); }},
      {"Kermit options\u2026", [this] { askKermit(); }},
      {"Kermit server\u2026", [this, tab] { askKermitServer(tab); }},
  };
}

void Transfers::menuDialog(std::vector<terminalview::Action> entries) {
  seam_.show("Transfer", "Send files to the other end, or receive them from it.", std::move(entries));
  seam_.invalidate();
}

// receive copies the options when it starts, so a new timeout applies from the next receive on and
// not to a running one.
void Transfers::askTimeout() {
  TransferSeam::Actions actions;
  for (int v : {5, 10, 30, 60, 120}) {
    actions.push_back({fmt::format("{} s", v), [this, v] {
                         settings().TimeoutSeconds = v;
                         saveSettings();
                         seam_.invalidate();
                       }});
  }
  seam_.show("Transfer timeout",
             fmt::format("How long a transfer waits for the other end's next byte before it asks again (now {} s). "
                         "A slow line or a busy BBS needs longer.",
                         settings().TimeoutSeconds),
             std::move(actions));
  seam_.invalidate();
}

void Transfers::askZModem() {
  // An unset window shows the same 32768 that optionsFrom uses. The "No window" button stores 0
  // instead of clearing the value, since clearing would bring that default back. Sizes appear as
  // sizeText gives them: 8192 as "8192 bytes", 32768 as "32.0 KB".
  int64_t w = settings().ZModemWindow.value_or(32768);
  std::string wt = w <= 0 ? "no limit" : sizeText(w);
  // Wraps a change in the steps that each button needs after it: save and redraw. The returned
  // action owns a copy of f, because set is gone by the time a button is pressed.
  auto set = [this](std::function<void(xferSettings&)> f) {
    return [this, f] {
      f(settings());
      saveSettings();
      seam_.invalidate();
    };
  };
  seam_.show("ZMODEM options",
             fmt::format("Window: how much the sender may have out before this end says it arrived (now {}). A "
                         "smaller window loses less when a block is damaged and suits a slow or long line. "
                         "Compression (now {}) is ZMODEM's Lempel-Ziv option, used only when both ends offer it; "
                         "most programs, lrzsz included, don't.",
                         wt, settings().ZModemCompress ? "on" : "off"),
             {
                 {"No window", set([](xferSettings& s) { s.ZModemWindow = 0; })},
                 {"8 KB", set([](xferSettings& s) { s.ZModemWindow = 8192; })},
                 {"32 KB", set([](xferSettings& s) { s.ZModemWindow = 32768; })},
                 {"128 KB", set([](xferSettings& s) { s.ZModemWindow = 131072; })},
                 {"Compression on", set([](xferSettings& s) { s.ZModemCompress = true; })},
                 {"Compression off", set([](xferSettings& s) { s.ZModemCompress = false; })},
             });
  seam_.invalidate();
}

// ---- receiving

std::pair<std::string, std::string> Transfers::receiveTarget() {
  const std::string& last = settings().LastReceiveDir;
  if (!last.empty() && isFolder(last)) return {last, "the last folder you used"};
  auto [dl, err] = seam_.downloadDir();
  if (err) return {"", ""};
  return {dl, "the downloads folder"};
}

void Transfers::rememberFolder(const std::string& folder) {
  auto [dl, err] = seam_.downloadDir();
  // The downloads folder is stored as an empty string, so the suggestion keeps following it if it
  // moves. An unchanged value returns before the file is written.
  std::string value = !err && dl == folder ? "" : folder;
  if (settings().LastReceiveDir == value) return;
  settings().LastReceiveDir = value;
  saveSettings();
}

// then runs once a folder is settled, possibly several dialogs later, and not at all if the user
// gives up. It is therefore copied into each action.
void Transfers::chooseFolder(std::function<void(std::string)> then) {
  auto [folder, reason] = receiveTarget();
  if (folder.empty()) {
    seam_.show(kCantStart, "There is no downloads folder here.", {});
  } else {
    seam_.show("Where should the files go?", fmt::format("Into {}, {}.", folder, reason),
               {{"Receive here",
                 [this, folder, then] {
                   rememberFolder(folder);
                   then(folder);
                 }},
                {"Choose folder\u2026", [this, folder, then] { askFolder(folder, then); }}});
  }
  seam_.invalidate();
}

void Transfers::askFolder(const std::string& start, std::function<void(std::string)> then) {
  auto picked = [this, then](const std::string& path) {
    rememberFolder(path);
    then(path);
    seam_.invalidate();
  };
  // Uses the platform's folder picker where the seam provides one, and otherwise a typed path.
  if (seam_.pickFolder) {
    seam_.pickFolder(start, [this, then, picked](std::string path) {
      if (path.empty()) {
        // An empty path means the picker was dismissed, so the user returns to the previous
        // question.
        chooseFolder(then);
      } else {
        picked(path);
      }
    });
    return;
  }
  seam_.ask("Choose folder", "The folder to put the files in:", start, [this, picked](const std::string& answer) {
    // Spaces around a typed path are dropped before it is tested; one that isn't a folder is shown
    // quoted and the receive ends there.
    std::string path(base::TrimSpace(answer));
    if (isFolder(path)) {
      picked(path);
    } else {
      seam_.show("Not a folder", fmt::format("{:?} isn't a folder here.", path), {});
      seam_.invalidate();
    }
  });
}

void Transfers::askReceive(uint64_t tab) {
  // Makes the handler of one protocol button: the folder comes first, then the start. Only XMODEM
  // needs another question in between, as it sends no file name. No bytes are pending, because
  // nothing was offered.
  auto start = [this, tab](int p) {
    return [this, tab, p] {
      chooseFolder([this, tab, p](std::string folder) {
        if (p != protoXModem) {
          receive(tab, std::move(folder), p, "", {});
          return;
        }
        seam_.ask("Name the file", "XMODEM doesn't send a name. Save the file as:", "xmodem.bin",
                  [this, tab, folder](const std::string& answer) {
                    // The typed name is cleaned like a sent one. If nothing is left, the transfer
                    // isn't started and the line isn't taken.
                    std::string name = filexfer::CleanName(base::TrimSpace(answer));
                    if (name.empty()) {
                      seam_.show(kCantStart, "That is not a file name.", {});
                    } else {
                      receive(tab, folder, protoXModem, name, {});
                    }
                    seam_.invalidate();
                  });
        seam_.invalidate();
      });
    };
  };
  seam_.show("Receive with which protocol?",
             "You then choose the folder the files go in. Start the send (the download) on the other end first; the "
             "transfer waits a minute for it.",
             {{"ZMODEM", start(protoZModem)},
              {"Kermit", start(protoKermit)},
              {"YMODEM", start(protoYModem)},
              {"YMODEM-G", start(protoYModemG)},
              {"XMODEM", start(protoXModem)}});
  seam_.invalidate();
}

namespace {
// What one receive collected, shared between the transfer task (the sinks'
// onClose) and the done step on the UI thread.
struct ReceiveRecord {
  std::mutex mu;
  std::vector<std::string> saved;
  std::vector<std::string> kept;

  // Called as a sink closes. A final path means the file was saved; without one, kept bytes mean a
  // partial to continue later. A file with neither was discarded and leaves no entry.
  void closed(localSink& s) {
    std::lock_guard lk(mu);
    if (!s.path().empty()) {
      saved.push_back(s.path());
    } else if (s.kept() > 0) {
      kept.push_back(fmt::format("{} ({})", s.name(), sizeText(s.kept())));
    }
  }
};
}  // namespace

// Prepares the two halves of a receive and hands them to runLine. The run step works on another
// thread after this function has returned, so it holds copies and shares only the record with the
// done step.
void Transfers::receive(uint64_t tab, std::string folder, int p, std::string name, std::vector<uint8_t> pending) {
  auto rec = std::make_shared<ReceiveRecord>();
  filexfer::Options opt = options();
  // The only difference between the two YMODEM variants, which share the default branch below.
  opt.Streaming = p == protoYModemG;
  // True exactly when runLine puts the offer's first bytes into the port before the protocol
  // starts.
  opt.KeepInput = !pending.empty();
  auto fileNow = this->fileNow;
  auto run = [rec, folder, p, name, opt, fileNow](base::Deadline ctx, filexfer::FeedPort& port,
                                                   lineXfer& x) mutable -> base::Error {
    // The reference is good for the whole run, as runLine's thread holds the transfer until the
    // step has returned.
    opt.Progress = [&x](const filexfer::Progress& pr) { x.progress(pr); };
    filexfer::OpenFunc open = [&](const std::string& sent, int64_t size, std::optional<filexfer::TimePoint>,
                                  uint32_t) -> base::Result<std::shared_ptr<filexfer::Sink>> {
      // Resuming is asked for with ZMODEM only, so the other protocols start each file from
      // nothing and leave no partial to continue.
      auto s = newLocalSink(ctx, folder, sent, p == protoZModem, size, fileNow);
      if (!s) return base::Fail(s.error());
      if ((*s)->have() > 0) x.resumed(sent, (*s)->have());
      (*s)->onClose = [rec](localSink& sink) { rec->closed(sink); };
      return std::shared_ptr<filexfer::Sink>(*s);
    };
    switch (p) {
      case protoXModem: {
        // XMODEM announces neither name nor size, so the name is the user's and the size is -1.
        // The sink is opened up front because no file header will arrive to trigger open.
        auto s = newLocalSink(ctx, folder, name, false, -1, fileNow);
        if (!s) return s.error();
        (*s)->onClose = [rec](localSink& sink) { rec->closed(sink); };
        auto [n, err] = filexfer::ReceiveXModem(ctx, port, **s, opt);
        // Closed here because this branch opened the sink itself. The file gets its final name
        // only if the protocol succeeded, and a protocol error takes precedence over one from
        // closing.
        base::Error cerr = (*s)->Close(!err);
        return err ? err : cerr;
      }
      case protoZModem: {
        auto [n, err] = filexfer::ReceiveZModem(ctx, port, open, opt);
        return err;
      }
      case protoKermit: {
        auto [n, err] = filexfer::ReceiveKermit(ctx, port, open, opt);
        return err;
      }
      case protoKermitGet: {
        // Here name is the file to ask the other end for, not the one to save as.
        auto [n, err] = filexfer::GetKermit(ctx, port, name, open, opt);
        return err;
      }
      default: {
        auto [n, err] = filexfer::ReceiveYModem(ctx, port, open, opt);
        return err;
      }
    }
  };
  auto done = [this, rec, folder, p](base::Error err) {
    std::vector<std::string> saved;
    std::string kept;
    {
      // Copies the lists under the lock and reports after releasing it, so no dialog opens while
      // the mutex is held.
      std::lock_guard lk(rec->mu);
      saved = rec->saved;
      for (size_t i = 0; i < rec->kept.size(); i++) kept += (i ? ", " : "") + rec->kept[i];
    }
    received(folder, p, saved, kept, err);
  };
  runLine(tab, "Receiving", std::move(pending), std::move(run), std::move(done));
}

// Turns the outcome into one dialog. The order of the cases matters: success is split by whether
// files came, a cancel is tested before the failures, and kept partials go before the general
// failure text.
void Transfers::received(const std::string& folder, int p, const std::vector<std::string>& saved,
                         const std::string& kept, const base::Error& err) {
  std::string names;
  for (size_t i = 0; i < saved.size(); i++) {
    names += (i ? ", " : "") + std::filesystem::path(saved[i]).filename().string();
  }
  if (!err && saved.empty()) {
    seam_.show("Nothing received", "The other end sent no files.", {});
  } else if (!err) {
    // Taken by value for the button, which outlives this call. With several files, the first one
    // is revealed.
    std::string first = saved.front();
    seam_.show("Received", fmt::format("{}\n\nSaved in {} with {}.", names, folder, protoName(p)),
               {{"Show in folder", [this, first] {
                   if (base::Error e = seam_.reveal(first)) {
                     seam_.show("Couldn't show the file", e.Text(), {});
                     seam_.invalidate();
                   }
                 }}});
  } else if (cancelled(err)) {
    seam_.show("Cancelled", "The transfer was cancelled; the file being received was discarded.", {});
  } else if (!kept.empty()) {
    seam_.show("The transfer failed", err.Text() + "\n\nKept in " + folder + " to continue later: " + kept +
                                          ". Receive the same file again with ZMODEM and it carries on from there.",
               {});
  } else {
    std::string msg = err.Text() + "\n\nThe file being received was discarded.";
    // Files finished before the failure stay saved, so their names are given to show that only the
    // last one was lost.
    if (!saved.empty()) msg += " Received before it stopped: " + names + ".";
    seam_.show("The transfer failed", msg, {});
  }
  seam_.invalidate();
}

}  // namespace terminalapp
