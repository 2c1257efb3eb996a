// The xterm emulation against real programs on a real pseudo-terminal:
// vttest's menus 1 (cursor movements), 2 (screen features) and 6 (terminal
// reports) driven by the same keys in a session of ours and in tmux, screen
// by screen; vim with mouse=a receiving SGR mouse reports.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/testsupport/command.hpp"
#include "pkg/base/text.hpp"
#include "pkg/terminal/net/pty.hpp"
#include "pkg/terminal/term.hpp"
#include "pkg/terminal/xterm/xterm.hpp"
#include "pkg/vt/charset.hpp"

namespace terminal::xterm {
namespace {

using namespace std::chrono_literals;
using namespace terminal::net;  // the transports are the test's peer line
using Screen = std::vector<std::string>;

constexpr int kCols = 80, kRows = 24;

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}

std::string show(const Screen& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) out += (i < 10 ? " " : "") + std::to_string(i) + "|" + s[i] + "\n";
  return out;
}

bool contains(const Screen& s, std::string_view what) {
  for (const auto& l : s)
    if (l.find(what) != std::string::npos) return true;
  return false;
}

// Whether the program, or the program a shell started and waits for, sits in
// read(2): a program that reads its terminal there has written everything it
// had to and waits for a key (or for the terminal's answer to a query).
bool waitsInRead(pid_t pid) {
  for (int depth = 0; depth < 3 && pid > 0; depth++) {
    std::ifstream sc("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    if (!(sc >> nr)) return false;
    if (nr == SYS_read) return true;
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    if (!(children >> child)) return false;
    pid = child;
  }
  return false;
}

// Bytes read so far by the program and the programs it waits for (up to the
// depth waitsInRead looks): /proc's rchar, which grows when the program
// takes a key from its terminal.
uint64_t bytesReadBy(pid_t pid) {
  uint64_t total = 0;
  for (int depth = 0; depth < 3 && pid > 0; depth++) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
      if (key == "rchar:") total += value;
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    if (!(children >> child)) break;
    pid = child;
  }
  return total;
}

// Polls screen() until it holds one of the markers while the program waits
// (vttest draws in bursts and then reads), the screen taken again after
// seeing it wait being the same; or 15 s pass.
template <class F, class W>
Screen settle(F&& screen, W&& waiting, std::initializer_list<std::string_view> markers) {
  auto deadline = std::chrono::steady_clock::now() + 15s;
  Screen last = screen();
  while (std::chrono::steady_clock::now() < deadline) {
    bool marked = false;
    for (auto m : markers) marked = marked || contains(last, m);
    if (marked && waiting()) {
      Screen again = screen();
      if (again == last) return last;
      last = std::move(again);
      continue;
    }
    std::this_thread::sleep_for(20ms);
    last = screen();
  }
  std::printf("[ settle ] no marker after 15 s:\n%s", show(last).c_str());
  return last;
}

// A transport that records what the session writes to the program.
class RecordingPTY final : public Transport {
 public:
  explicit RecordingPTY(std::unique_ptr<PTY> p) : p_(std::move(p)) {}
  base::Error Close() override { return p_->Close(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return p_->Read(buf); }
  base::Error Resize(int cols, int rows) override { return p_->Resize(cols, rows); }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    {
      std::lock_guard l(mu_);
      sent_.append(data.begin(), data.end());
    }
    return p_->Write(data);
  }
  std::pair<int, base::Error> Wait() override { return p_->Wait(); }
  pid_t pid() const { return p_->Pid(); }
  std::string sent() {
    std::lock_guard l(mu_);
    return sent_;
  }

 private:
  std::unique_ptr<PTY> p_;
  std::mutex mu_;
  std::string sent_;
};

// One of our sessions: an xterm emulation joined to a program on a pty.
class Ours {
 public:
  explicit Ours(const std::vector<std::string>& argv) {
    auto p = StartPTY(argv, "", kCols, kRows);
    if (!p) {
      err_ = p.error().Text();
      return;
    }
    tr_ = std::make_shared<RecordingPTY>(std::move(*p));
    emu_ = makeXterm(kCols, kRows, false);
    term_ = Term::NewWith(emu_, tr_, [this] { changes_++; });
  }
  ~Ours() {
    if (term_) term_->Close();
  }
  const std::string& error() const { return err_; }
  Screen screen() {
    Screen s;
    for (int y = 0; y < kRows; y++) {
      std::string line;
      for (int x = 0; x < kCols; x++) {
        auto c = term_->Cell(x, y);
        if (c.Width == 0) continue;
        line += c.Text;
      }
      s.push_back(trimRight(line));
    }
    return s;
  }
  Term& term() { return *term_; }
  xterm& emu() { return *emu_; }
  std::string sent() { return tr_->sent(); }
  // The program waits for a key.
  bool waiting() const { return waitsInRead(tr_->pid()); }
  uint64_t bytesRead() const { return bytesReadBy(tr_->pid()); }
  // Redraw requests so far: host output has arrived when this moves.
  uint64_t changes() const { return changes_.load(); }
  // Waits (at most 15 s) until host output has arrived since `since`.
  void waitOutput(uint64_t since) {
    for (int i = 0; i < 1500 && changes_.load() == since; i++) std::this_thread::sleep_for(10ms);
  }

 private:
  std::atomic<uint64_t> changes_{0};
  std::string err_;
  std::shared_ptr<RecordingPTY> tr_;
  std::shared_ptr<xterm> emu_;
  std::shared_ptr<Term> term_;
};

// The same program in tmux on a private server socket.
class TmuxPeer {
 public:
  explicit TmuxPeer(const std::string& command) {
    dir_ = std::filesystem::temp_directory_path() / ("qd-xterm-tmux-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    sock_ = (dir_ / "sock").string();
    ok_ = run("new-session -d -x " + std::to_string(kCols) + " -y " + std::to_string(kRows) + " '" + command + "'");
  }
  ~TmuxPeer() {
    run("kill-server");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  bool run(const std::string& args) {
    std::string cmd = "tmux -S '" + sock_ + "' -f /dev/null " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  void text(const std::string& t) { run("send-keys -t 0 -l '" + t + "'"); }
  // The pane's program waits for a key.
  bool waiting() { return waitsInRead(panePid()); }
  uint64_t bytesRead() { return bytesReadBy(panePid()); }
  void enter() { run("send-keys -t 0 Enter"); }
  // The pane's text. With -e tmux marks line-drawing cells with SO and SI
  // (and adds SGR sequences, dropped here), so they can be shown as the
  // DEC Special Graphics characters they are.
  Screen screen() {
    std::string cmd = "tmux -S '" + sock_ + "' capture-pane -p -e -t 0 2>/dev/null";
    Screen s;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return s;
    char buf[8192];
    while (std::fgets(buf, sizeof buf, f)) s.push_back(trimRight(plain(buf)));
    ::pclose(f);
    s.resize(kRows);
    return s;
  }
  static std::string plain(std::string_view in) {
    std::string out;
    bool graphics = false;
    for (size_t i = 0; i < in.size(); i++) {
      const auto b = uint8_t(in[i]);
      if (b == 0x1B && i + 1 < in.size() && in[i + 1] == '[') {
        i += 2;
        while (i < in.size() && !(in[i] >= 0x40 && in[i] <= 0x7E)) i++;
        continue;
      }
      if (b == 0x0E || b == 0x0F) {
        graphics = b == 0x0E;
        continue;
      }
      if (graphics && b >= 0x5F && b <= 0x7E) {
        base::AppendUTF8(out, vt::DecGraphic(b));
        continue;
      }
      out += char(b);
    }
    return out;
  }

 private:
  pid_t panePid() {
    if (pid_ <= 0) {
      FILE* f = ::popen(("tmux -S '" + sock_ + "' display -p -t 0 '#{pane_pid}' 2>/dev/null").c_str(), "r");
      if (!f) return 0;
      if (std::fscanf(f, "%d", &pid_) != 1) pid_ = 0;
      ::pclose(f);
    }
    return pid_;
  }

  std::filesystem::path dir_;
  std::string sock_;
  bool ok_ = false;
  pid_t pid_ = 0;  // the pane's program, once asked
};

bool have(const char* prog) {
  std::string cmd = std::string("command -v ") + prog + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class VttestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("vttest") || !have("tmux")) GTEST_SKIP() << "vttest or tmux is not installed (scripts/install-deps)";
    us_ = std::make_unique<Ours>(std::vector<std::string>{"vttest"});
    ASSERT_EQ(us_->error(), "");
    them_ = std::make_unique<TmuxPeer>("vttest");
    ASSERT_TRUE(them_->ok());
    compare("main menu", {"Enter choice number"});
  }

  // Both screens once settled; they must be equal. Where tmux itself fails
  // one of vttest's checks (listed in tmuxDivergences) our screen must pass
  // that check instead.
  Screen compare(const std::string& what, std::initializer_list<std::string_view> markers) {
    // A screen counts once the program has read the keys sent since the
    // last one (the terminal's echo of a key, or a loaded machine that has
    // not yet run the program, leaves the old screen with its marker
    // showing while the program still sits in the read that takes the key)
    // and our session has had output since. Neither says when the program
    // has finished answering a key: vttest reads a report's first byte and
    // then sits in read(2) a while longer for the rest, with its answer not
    // yet written. So screens that still differ (or, where tmux is known to
    // differ, ours that still fails vttest's check) are taken again until
    // they agree, within the same bound.
    if (sentAt_) us_->waitOutput(*sentAt_);
    sentAt_.reset();
    const auto mark = readAt_;
    readAt_.reset();
    auto usTook = [&] { return !mark || us_->bytesRead() > mark->first; };
    auto themTook = [&] { return !mark || them_->bytesRead() > mark->second; };
    Screen a = settle([&] { return us_->screen(); }, [&] { return usTook() && us_->waiting(); }, markers);
    Screen b = settle([&] { return them_->screen(); }, [&] { return themTook() && them_->waiting(); }, markers);
    auto d = tmuxDivergences().find(what);
    const bool known = d != tmuxDivergences().end();
    auto agree = [&] { return a == b || (known && d->second(a)); };
    for (auto until = std::chrono::steady_clock::now() + 15s; !agree() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
      a = us_->screen();
      b = them_->screen();
    }
    if (a == b) return a;
    if (known) {
      EXPECT_TRUE(d->second(a)) << what << ": our screen fails the check tmux fails too\nours:\n" << show(a);
      std::printf("[ diverges ] %s: tmux differs; our screen passes vttest's check\n", what.c_str());
      return a;
    }
    ADD_FAILURE() << what << "\nours:\n" << show(a) << "tmux:\n" << show(b);
    return a;
  }

  // Screens where tmux 3.3 does not do what a DEC terminal (and xterm) does,
  // with the check our screen must pass there.
  using Verdict = std::function<bool(const Screen&)>;
  static const std::map<std::string, Verdict>& tmuxDivergences() {
    // The autowrap test: rows 2 to 19 hold "I".."Z" in column 0 and "i".."z"
    // in column 79 (tmux moves BS from a pending wrap to the last column
    // instead of the one before it).
    static const Verdict autowrap = [](const Screen& s) {
      for (int k = 0; k < 18; k++) {
        std::string want = std::string(1, char('I' + k)) + std::string(78, ' ') + char('i' + k);
        if (s[size_t(2 + k)] != want) return false;
      }
      return true;
    };
    static const std::map<std::string, Verdict> m = {
        // The 132-column frame drawn into 80 columns: the same BS case puts
        // the right-hand '+' in column 78 instead of under the '*'.
        {"menu 1 step 1",
         [](const Screen& s) {
           return s[0] == std::string(80, '*') && s[2].starts_with("*+") && s[2].ends_with("+*") &&
                  contains(s, "Push <RETURN>");
         }},
        {"menu 1 step 2", autowrap},
        {"menu 1 step 3", autowrap},
        // Origin mode: the line belongs in the last row (tmux puts it in row 1).
        {"menu 2 step 10",
         [](const Screen& s) {
           return s[23] == "Origin mode test. This line should be at the bottom of the screen." &&
                  s[22].starts_with("This line should be the one above the bottom of the screen.");
         }},
        // New-line mode: RETURN sends CR LF while it is set (tmux sends CR).
        {"menu 6.2 step 1", [](const Screen& s) { return s[3] == " <13> <10>  -- OK"; }},
        {"menu 6.2 step 2",
         [](const Screen& s) { return s[3] == " <13> <10>  -- OK" && s[6] == " <13>  -- OK"; }},
        // The cursor report in origin mode is relative to the region (tmux
        // ignores origin mode there).
        {"menu 6.3 step 0",
         [](const Screen& s) {
           return s[1] == "Report is: <27> [ 0 n  -- means \"TERMINAL OK\"" && s[4] == "Report is: <27> [ 5 ; 1 R  -- OK" &&
                  s[7] == "Report is: <27> [ 5 ; 1 R  -- OK";
         }},
    };
    return m;
  }

  void text(const std::string& t) {
    if (!sentAt_) sentAt_ = us_->changes();
    if (!readAt_) readAt_ = {us_->bytesRead(), them_->bytesRead()};
    us_->term().Text(t);
    them_->text(t);
  }
  void enter() {
    if (!sentAt_) sentAt_ = us_->changes();
    if (!readAt_) readAt_ = {us_->bytesRead(), them_->bytesRead()};
    us_->term().Key(KeyEnter, 0);
    them_->enter();
  }
  // Chooses an item and steps through its screens with RETURN until the
  // menu comes back.
  void runMenu(const std::string& item, std::string_view menuMarker) {
    text(item);
    enter();
    for (int step = 0; step < 60; step++) {
      Screen s = compare("menu " + item + " step " + std::to_string(step), {"Push <RETURN>", menuMarker});
      if (contains(s, menuMarker)) return;
      enter();
    }
    ADD_FAILURE() << "menu " << item << " did not come back";
  }

  std::unique_ptr<Ours> us_;
  std::unique_ptr<TmuxPeer> them_;
  std::optional<uint64_t> sentAt_;  // our change count when the last keys went
  // What both programs had read when the first key since the last compared
  // screen went.
  std::optional<std::pair<uint64_t, uint64_t>> readAt_;
};

TEST_F(VttestTest, CursorMovements) { runMenu("1", "Enter choice number (0 - 12)"); }

TEST_F(VttestTest, ScreenFeatures) { runMenu("2", "Enter choice number (0 - 12)"); }

TEST_F(VttestTest, TerminalReports) {
  text("6");
  enter();
  compare("menu 6", {"Enter choice number (0 - 7)"});
  // Answerback, new-line mode and the status and cursor reports read the
  // same in both terminals.
  for (const char* item : {"1", "2", "3"}) {
    text(item);
    enter();
    for (int step = 0; step < 10; step++) {
      Screen s = compare(std::string("menu 6.") + item + " step " + std::to_string(step),
                         {"Push <RETURN>", "Enter choice number (0 - 7)", "Push the RETURN key", "Finish this test with RETURN"});
      if (contains(s, "Enter choice number (0 - 7)")) break;
      enter();
    }
  }
  // The device attributes and DECREQTPARM are this emulation's own: vttest
  // must show exactly the replies the byte filter gives.
  struct Report {
    const char* item;
    const char* shown;
  };
  for (const Report& r : {Report{"4", "<27> [ ? 6 2 ; 1 ; 4 ; 6 ; 2 2 c"}, Report{"7", "<27> [ 2 ; 1 ; 1 ; 1 1 2 ; 1 1 2 ; 1 ; 0 x"}}) {
    us_->term().Text(r.item);
    us_->term().Key(KeyEnter, 0);
    Screen s = settle([&] { return us_->screen(); }, [&] { return us_->waiting(); }, {"Push <RETURN>"});
    EXPECT_TRUE(contains(s, r.shown)) << "item " << r.item << "\n" << show(s);
    us_->term().Key(KeyEnter, 0);
    settle([&] { return us_->screen(); }, [&] { return us_->waiting(); }, {"Enter choice number (0 - 7)"});
  }
}

TEST(XtermPeer, VimReceivesSgrMouseReports) {
  if (!have("vim")) GTEST_SKIP() << "vim is not installed (scripts/install-deps)";
  auto dir = std::filesystem::temp_directory_path() / ("qd-xterm-vim-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "lines.txt";
  {
    std::ofstream f(file);
    for (int i = 0; i < 10; i++) f << "line number " << i << "\n";
  }
  Ours o({"vim", "-u", "NONE", "-i", "NONE", "-n", "-c", "set mouse=a ttymouse=sgr", file.string()});
  ASSERT_EQ(o.error(), "");
  // vim waits for keys in select(2), not read(2): the file's last line shown
  // is enough here, since the mode below is waited for.
  settle([&] { return o.screen(); }, [] { return true; }, {"line number 9"});
  // vim switches mouse tracking on; wait for the mode to reach us.
  for (int i = 0; i < 200 && !o.term().MouseTracking(); i++) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(o.term().MouseTracking());
  MouseEvent ev;
  ev.X = 7;
  ev.Y = 4;
  ev.Kind = MousePress;
  o.term().Mouse(ev);
  ev.Kind = MouseRelease;
  o.term().Mouse(ev);
  // The click moves vim's cursor to the cell.
  bool moved = false;
  for (int i = 0; i < 200 && !moved; i++) {
    std::this_thread::sleep_for(25ms);
    moved = o.emu().Cursor() == std::pair(7, 4);
  }
  EXPECT_TRUE(moved) << "cursor at " << o.emu().Cursor().first << "," << o.emu().Cursor().second;
  std::string sent = o.sent();
  EXPECT_NE(sent.find("\x1b[<0;8;5M\x1b[<0;8;5m"), std::string::npos);
  o.term().Text(":qa!\r");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::string runCapture(const std::string& cmd) { return qdtest::RunCommand(cmd).out; }

// The recorded shell, vim and less sessions (and the synthetic editing
// stream) show the same through the emulation as through the engine alone:
// nothing in them is the filter's to change.
TEST(XtermPeer, VtreplayEmulationMatchesEngineOnRecordings) {
  for (const char* name : {"shell", "vim", "less", "edits"}) {
    const std::string file = std::string(VT_TESTDATA) + "/" + name + ".bin";
    const std::string base = std::string(VTREPLAY_PATH) + " --cols 100 --rows 30 --scrollback ";
    std::string engine = runCapture(base + "--engine '" + file + "'");
    std::string emulation = runCapture(base + "--emulation xterm '" + file + "'");
    ASSERT_FALSE(engine.empty()) << name;
    EXPECT_EQ(emulation, engine) << name;
  }
  // Every emulation of the registry is built: the 5250 shows its own
  // screen (in NVT mode before any negotiation), not the xterm's.
  std::string ibm = runCapture(std::string(VTREPLAY_PATH) + " --emulation 5250 /dev/null 2>&1; echo rc=$?");
  EXPECT_NE(ibm.find("NVT"), std::string::npos) << ibm;
  EXPECT_NE(ibm.find("rc=0"), std::string::npos) << ibm;
}

}  // namespace
}  // namespace terminal::xterm
