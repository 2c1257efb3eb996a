// A shell behind inetutils telnetd and socat on loopback, reached by a real
// session (the xterm over telnet) whose view has the transfer hooks, with a
// seam that records the dialogs and lets a test press their buttons. The
// test thread is the UI thread: it runs what the transfers post.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/terminal/net/telnet.hpp"
#include "pkg/terminal/registry/registry.hpp"
#include "pkg/terminalapp/testsupport/e2e.hpp"
#include "pkg/terminalapp/transfer/testsupport/recorded.hpp"
#include "pkg/terminalapp/transfer/transfers.hpp"

namespace terminalapp::hosttest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
inline void put(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// Every byte value, then seeded random bytes.
inline std::string fileOf(size_t n, unsigned seed) {
  std::string s;
  for (int i = 0; i < 256 && s.size() < n; i++) s.push_back(char(i));
  std::mt19937 rng(seed);
  while (s.size() < n) s.push_back(char(rng()));
  return s;
}

// telnetd behind socat on loopback with a shell in the host's folder.
struct Host : e2e::Telnetd {
  explicit Host(const fs::path& dir) : e2e::Telnetd(script(dir)) {
    for (const char* tool : {"/usr/bin/sb", "/usr/bin/rz", "/usr/bin/kermit"})
      if (::access(tool, X_OK) != 0) ok = false;
  }
  // socat splits EXEC's words, so the shell's folder goes in a script.
  static std::string script(const fs::path& dir) {
    fs::path script = dir / "host-shell.sh";
    put(script, fmt::format("#!/bin/sh\ncd '{}' || exit 1\nexec /bin/sh\n", (dir / "files").string()));
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }
};

class HostSession : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "qd-receive-XXXXXX").string();
    home = mkdtemp(t.data());
    fs::create_directories(home / "files");
    host = std::make_unique<Host>(home);
    if (!host->ok) GTEST_SKIP() << "telnetd, socat, lrzsz or ckermit missing";

    TransferSeam seam;
    seam.post = [this](std::function<void()> f) {
      {
        std::lock_guard lk(mu);
        posted.push_back(std::move(f));
      }
      cond.notify_all();
    };
    seam.invalidate = [] {};
    seam.show = [this](std::string title, std::string message, TransferSeam::Actions actions) {
      dlg = {title, message, std::move(actions), nullptr};
      dialogs.push_back(title);
    };
    seam.showing = [this](const std::string& title, const std::string& message) {
      return !dlg.answer && dlg.title == title && dlg.message == message;
    };
    seam.tabName = [this](uint64_t tab) { return tabNames.contains(tab) ? tabNames[tab] : std::string(); };
    seam.ask = [this](std::string title, std::string message, std::string initial,
                      std::function<void(const std::string&)> answer) {
      dlg = {title, message, {}, std::move(answer)};
      dialogs.push_back(title);
    };
    seam.settingsPath = [this] { return (home / ".config/quindle/terminal-app-transfers.json").string(); };
    seam.downloadDir = [this] { return std::pair{(home / "Downloads").string(), base::Error{}}; };
    seam.reveal = [this](const std::string& p) {
      revealed = p;
      return base::Error{};
    };
    xfers = std::make_unique<Transfers>(std::move(seam));

    tabNames[kTab] = "host";
    ASSERT_NO_FATAL_FAILURE(Connect(*host, kTab, term, view));
  }
  // A session to host in tab, with the transfer hooks on its view, once its
  // shell answers.
  void Connect(Host& to, uint64_t tab, std::shared_ptr<terminal::Term>& t,
               std::unique_ptr<terminalview::View>& v) {
    auto tr = terminal::net::DialTelnetWith(base::Deadline::After(10s), fmt::format("127.0.0.1:{}", to.port),
                                            "xterm", 80, 24, terminal::net::TelnetOptions{});
    ASSERT_TRUE(tr) << tr.error().Text();
    auto emu = terminal::registry::NewEmulation("xterm", 80, 24);
    ASSERT_TRUE(emu);
    t = terminal::Term::NewWith(*emu, std::shared_ptr<terminal::Transport>(std::move(*tr)), [this] {
      {
        std::lock_guard lk(mu);
        changes++;
      }
      cond.notify_all();
    });
    v = terminalview::View::New(t, "host");
    xfers->setLine(tab, *v);
    t->Text("echo READY$((40+2))\r");
    ASSERT_TRUE(Pump([&] { return Screen(*t).find("READY42") != std::string::npos; }, 20s)) << Screen(*t);
  }
  void TearDown() override {
    xfers.reset();
    if (term) term->Close();
    view.reset();
    term.reset();
    host.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  // Runs what was posted until pred holds or the time is up.
  bool Pump(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      std::deque<std::function<void()>> run;
      int seen;
      {
        std::lock_guard lk(mu);
        run.swap(posted);
        seen = changes;
      }
      for (auto& f : run) f();
      if (pred()) return true;
      std::unique_lock lk(mu);
      if (std::chrono::steady_clock::now() >= end) return false;
      cond.wait_until(lk, std::min(end, std::chrono::steady_clock::now() + 100ms),
                      [&] { return !posted.empty() || changes != seen; });
    }
  }
  bool Dialog(const std::string& title, std::chrono::milliseconds limit = 60s) {
    return Pump([&] { return dlg.title == title; }, limit);
  }
  // Presses a button of the open dialog (the dialog closes first).
  void Click(const std::string& label) { dlg.click(label); }
  void Answer(const std::string& text) { dlg.reply(text); }
  void Type(const std::string& s) { term->Text(s); }
  // Starts a command on the host and waits until the shell has read it (its
  // echo is on the screen), as a user starts the sender before receiving.
  void Run(const std::string& cmd) {
    int before = Count(cmd);
    Type(cmd + "\r");
    ASSERT_TRUE(Pump([&] { return Count(cmd) > before; }, 20s)) << Screen();
  }
  // How many times s stands on the screen and in its scrollback.
  int Count(const std::string& s) {
    std::string text = Screen();
    int n = 0;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) n++;
    return n;
  }
  std::string Screen() { return Screen(*term); }
  static std::string Screen(terminal::Term& t) {
    std::string out;
    int n = t.Lines();
    for (int i = 0; i < n; i++) {
      auto line = t.Line(i);
      if (!line) continue;
      out += line->RowText(0);
      out += '\n';
    }
    return out;
  }
  // The shell answers again after a transfer (an empty line first: a stray
  // byte of the last exchange may still sit in its input). The transfer
  // ends on our side as soon as the last block is in, while the sender on
  // the host may still be running: lrzsz flushes its terminal's input as it
  // exits, so what is typed before then is thrown away, as it would be for
  // a user. The line is typed again while no answer comes; only a new
  // answer counts, not one an earlier call left on the screen.
  void ShellAnswers() {
    const int before = Count("AGAIN23");
    bool answered = false;
    for (int i = 0; i < 5 && !answered; i++) {
      Type("\r");
      Type("echo AGAIN$((20+3))\r");
      answered = Pump([&] { return Count("AGAIN23") > before; }, 5s);
    }
    EXPECT_TRUE(answered) << Screen();
  }
  // The host's ZMODEM offer answered with "Receive…" into the Downloads
  // folder.
  void AcceptOffer() {
    ASSERT_TRUE(Dialog("ZMODEM transfer offered", 20s)) << dlg.title;
    Click("Receive\u2026");
    ASSERT_TRUE(Dialog("Where should the files go?"));
    Click("Receive here");
  }
  void KillSz() {
    pid_t pid = std::atoi(slurp(home / "files/sz.pid").c_str());
    ASSERT_GT(pid, 1);
    // SIGTERM: sz cancels the transfer and gives its terminal back.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
  }
  std::vector<std::string> Hidden() {
    std::vector<std::string> out;
    if (!fs::exists(home / "Downloads")) return out;
    for (auto& e : fs::directory_iterator(home / "Downloads"))
      if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
    return out;
  }

  static constexpr uint64_t kTab = 7;
  fs::path home;
  std::unique_ptr<Host> host;
  std::unique_ptr<Transfers> xfers;
  std::shared_ptr<terminal::Term> term;
  std::unique_ptr<terminalview::View> view;
  std::mutex mu;
  std::condition_variable cond;
  std::deque<std::function<void()>> posted;
  int changes = 0;
  RecordedDialog dlg;
  std::vector<std::string> dialogs;
  std::map<uint64_t, std::string> tabNames;
  std::string revealed;
};

}  // namespace terminalapp::hosttest
