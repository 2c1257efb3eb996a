/*
 * Checks that a panel request gets one answer in the right form, whether it comes from the portal,
 * zenity, kdialog or a typed path. The fixture builds a throwaway home and a PATH of shell scripts
 * that play the chooser programs. A test sets a script's mode, starts requests and then pumps the
 * queue, because an answer is a closure that runs only when the test's own thread takes it out.
 * The mode has to be written before the request, as the script reads it once when it starts. The
 * recorded arguments and process ids then show which program ran, with what, and whether it was
 * reaped. Argument building and URI parsing are checked without the fixture, and the portal is a
 * scripted service on a private bus.
 */
#include "pkg/terminalapp/panels.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/filetypes/testsupport/fakebus.hpp"

namespace terminalapp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Paths = std::vector<std::string>;

// The UI thread's queue as the tests see it: answers arrive only through it.
class UiQueue {
 public:
  // Called from the request threads while the test's thread pumps, so it only queues and wakes the
  // waiter; running f here would put the answer on the wrong thread.
  void post(std::function<void()> f) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(f));
    cv_.notify_all();
  }
  // Runs posted closures until pred holds (false after 30 s).
  bool runUntil(const std::function<bool()>& pred) {
    // One deadline covers the whole wait, so a steady stream of posts cannot extend it. It runs on
    // the steady clock, which changes to the system time do not move.
    auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      if (pred()) return true;
      std::vector<std::function<void()>> run;
      {
        std::unique_lock lk(mu_);
        // pred may also wait on a request's thread finishing, which posts
        // nothing: look again every few milliseconds.
        if (std::chrono::steady_clock::now() >= until) return pred();
        // A timeout here is not a failure: run stays empty, and the loop goes round to test pred
        // again.
        cv_.wait_for(lk, 5ms, [&] { return !q_.empty(); });
        // Taking the whole batch by swap lets the closures run after the lock is released. A
        // closure that posts again, or starts a request that posts, would otherwise block on mu_.
        run.swap(q_);
      }
      for (auto& f : run) f();
    }
  }
  // Runs what waits now.
  void drain() {
    // Makes a single pass without waiting: a closure posted while this batch runs stays queued for
    // the next call.
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lk(mu_);
      run.swap(q_);
    }
    for (auto& f : run) f();
  }
  // Counts closures queued but not yet run, which is how a test sees a surplus answer that was
  // posted without being delivered.
  size_t pending() {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  // Guards q_, and is never held while a closure runs.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> q_;
};

// A temporary folder with fake zenity and kdialog programs first on PATH,
// a HOME with a Downloads folder, and no session bus (so no portal). The
// fakes record their arguments in calls.<pid> and act as the file "mode"
// says.
class PanelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the real name over the six X characters, so the template must be a modifiable
    // string, and dir is taken from it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "qd-panels-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "home/Downloads");
    // Both programs share this script and find their own mode file by basename. The arguments are
    // recorded before the mode is acted on, so cancelled and broken runs leave a record too. Octal
    // 037 is the 0x1f separator that zenity is asked to use. The sleep mode naps in 0.05 s steps
    // because a shell runs its TERM trap only between commands, so a stop takes effect quickly.
    const char* script =
        "#!/bin/sh\n"
        "d=$(dirname \"$0\")/..\n"
        "{ echo \"prog=$(basename \"$0\")\"; for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; } > \"$d/calls.$$\"\n"
        "mode=$(cat \"$d/mode.$(basename \"$0\")\")\n"
        "case \"$mode\" in\n"
        "  cancel) exit 1 ;;\n"
        "  broken) exit 3 ;;\n"
        "  files) printf '/a/one\\037/b/two words\\037/c/new\\nline\\n'; exit 0 ;;\n"
        "  lines) printf '/k/one\\n/k/two\\n'; exit 0 ;;\n"
        "  one) printf '/s/home.qdterminal\\n'; exit 0 ;;\n"
        "  echo) for a in \"$@\"; do case \"$a\" in --filename=*) printf '%s\\n' \"${a#--filename=}\";; esac; done; "
        "exit 0 ;;\n"
        "  sleep) trap 'exit 143' TERM; while :; do sleep 0.05; done ;;\n"
        "esac\n"
        "exit 2\n";
    for (const char* prog : {"zenity", "kdialog"}) {
      // The temporary stream closes at the end of this statement, so the script is complete before
      // it is made executable and run.
      std::ofstream(dir / "bin" / prog) << script;
      ::chmod((dir / "bin" / prog).c_str(), 0755);
    }
    // Cancel is the default for both, so a test that forgets to set a mode gets an empty answer
    // rather than a path.
    setMode("zenity", "cancel");
    setMode("kdialog", "cancel");
    // The system folders stay on PATH because the script itself needs dirname, basename, cat and
    // sleep. The fakes come first, so they hide a real zenity or kdialog installed there.
    save("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    save("HOME", (dir / "home").string());
    save("XDG_CONFIG_HOME", (dir / "config").string());
    // No socket exists at this path, so connecting to the session bus fails and the requests move
    // on to the programs.
    save("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  }
  void TearDown() override {
    // A variable that was unset before the test is removed again rather than left as an empty
    // string, which programs can treat differently.
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    // With an error code, remove_all reports a failure instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void save(const std::string& k, const std::string& v) {
    // Only the first value seen is kept. A test that changes PATH a second time, after SetUp,
    // therefore still gets the original PATH back at the end.
    if (!saved_.contains(k)) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  // The stream is a temporary, so the mode is flushed and closed before the next statement can
  // start a chooser.
  void setMode(const std::string& prog, const std::string& mode) { std::ofstream(dir / ("mode." + prog)) << mode; }
  // The closure refers to this fixture's queue, so the Panels must go before the fixture does; the
  // tests hold it in a local variable for that reason. Without ask there is no typed-path question
  // to fall back on.
  std::unique_ptr<Panels> panels(Panels::AskPath ask = nullptr) {
    return std::make_unique<Panels>([this](std::function<void()> f) { ui.post(std::move(f)); }, std::move(ask));
  }
  // Each call of a fake: its process id and its lines (prog=..., arg=...).
  std::map<pid_t, std::vector<std::string>> calls() {
    // The map is ordered by process id, which need not be the order of the calls. Tests with
    // several calls therefore look at the lines to tell them apart.
    std::map<pid_t, std::vector<std::string>> out;
    for (auto& e : fs::directory_iterator(dir)) {
      std::string n = e.path().filename().string();
      if (!n.starts_with("calls.")) continue;
      std::ifstream in(e.path());
      std::vector<std::string> lines;
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      // The six characters of "calls." are skipped, so "calls.4711" gives the key 4711.
      out[pid_t(std::stol(n.substr(6)))] = lines;
    }
    return out;
  }
  std::string downloads() { return (dir / "home/Downloads").string(); }

  // Root of the temporary tree: the programs, their mode and call files, and the home folder.
  fs::path dir;
  UiQueue ui;
  // Values from before the test, with nullopt for a variable that was not set.
  std::map<std::string, std::optional<std::string>> saved_;
};

// A process that has exited keeps its /proc entry until its parent waits for it. A true result
// therefore means the child was reaped, not merely that it ended.
bool gone(pid_t pid) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST_F(PanelsTest, ZenityFilesArriveAsOneListInOrder) {
  setMode("zenity", "files");
  auto p = panels();
  std::vector<Paths> answers;
  p->pickFiles([&](Paths got) { answers.push_back(got); });
  // Waiting for running() to reach 0 as well as for the answer means the request's thread has
  // finished, so the checks on the process and the queue below are not made too early.
  ASSERT_TRUE(ui.runUntil([&] { return !answers.empty() && p->running() == 0; }));
  // The fake's output ends in a line feed, which is dropped, while the one inside the third path
  // is kept. Splitting on lines instead of 0x1f would give four entries.
  EXPECT_EQ(answers, (std::vector<Paths>{{"/a/one", "/b/two words", "/c/new\nline"}}));
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c.begin()->second, (std::vector<std::string>{"prog=zenity", "arg=--file-selection",
                                                          "arg=--title=Choose files to send", "arg=--multiple",
                                                          "arg=--separator=\x1f"}));
  EXPECT_TRUE(gone(c.begin()->first)) << "zenity left a zombie";
  // A second answer to the same request would still be waiting here, since the pump stopped as
  // soon as its condition held.
  EXPECT_EQ(ui.pending(), 0u);
}

// Import asks for one connection file under a title of its own, never the
// "send" chooser's.
TEST_F(PanelsTest, ImportAsksForOneConnectionFile) {
  for (const char* prog : {"zenity", "kdialog"}) {
    SCOPED_TRACE(prog);
    // The first round's records go before the second starts; otherwise zenity's title from round
    // one could satisfy the check meant for round two.
    for (auto& [pid, lines] : calls()) fs::remove(dir / ("calls." + std::to_string(pid)));
    // In the second round zenity exits with 3, which counts as not available, so the same request
    // reaches kdialog.
    setMode("zenity", std::string(prog) == "zenity" ? "one" : "broken");
    setMode("kdialog", "one");
    auto p = panels();
    std::vector<std::string> got;
    p->pickShare([&](std::string f) { got.push_back(f); });
    ASSERT_TRUE(ui.runUntil([&] { return !got.empty() && p->running() == 0; }));
    EXPECT_EQ(got, std::vector<std::string>{"/s/home.qdterminal"});
    bool titled = false, multiple = false;
    for (auto& [pid, lines] : calls())
      for (auto& l : lines) {
        // zenity takes the title joined to its option, kdialog as an argument of its own, so
        // either form counts.
        titled |= l == "arg=--title=Choose a connection file to import" || l == "arg=Choose a connection file to import";
        multiple |= l == "arg=--multiple";
      }
    EXPECT_TRUE(titled);
    EXPECT_FALSE(multiple);
  }
}

TEST_F(PanelsTest, CancelGivesTheEmptyAnswerOnce) {
  setMode("zenity", "cancel");
  auto p = panels();
  std::vector<Paths> files;
  std::vector<std::string> folder, saved;
  p->pickFiles([&](Paths got) { files.push_back(got); });
  p->pickFolder("/srv/in", [&](std::string got) { folder.push_back(got); });
  p->savePanel("shot.png", [&](std::string got) { saved.push_back(got); });
  // The three requests run side by side and may finish in any order, so the wait is on the sum of
  // their answers.
  ASSERT_TRUE(ui.runUntil([&] { return files.size() + folder.size() + saved.size() == 3 && p->running() == 0; }));
  // One element that is itself an empty list: the callback ran once, with nothing chosen.
  EXPECT_EQ(files, std::vector<Paths>{Paths{}});
  EXPECT_EQ(folder, std::vector<std::string>{""});
  EXPECT_EQ(saved, std::vector<std::string>{""});
  // Three calls for three requests show that exit status 1 is taken as the user's cancel. Had it
  // counted as a missing chooser, kdialog would have run as well and made six.
  EXPECT_EQ(calls().size(), 3u);
  for (auto& [pid, lines] : calls()) EXPECT_TRUE(gone(pid));
  // Nothing more arrives: every request is over, and what waits is run.
  ui.drain();
  EXPECT_EQ(files.size() + folder.size() + saved.size(), 3u);
}

TEST_F(PanelsTest, TwoRequestsEachAnswerTheirOwnCallback) {
  // The echo mode prints back the path given in --filename, so each answer carries the name from
  // its own request and a mix-up would show.
  setMode("zenity", "echo");
  auto p = panels();
  std::vector<std::string> one, two;
  p->savePanel("one file.txt", [&](std::string got) { one.push_back(got); });
  // Quotes, spaces, a semicolon and a tilde would be split or expanded by a shell; coming back
  // unchanged shows that none was involved.
  p->savePanel("it's \"two\"; rm -rf ~.txt", [&](std::string got) { two.push_back(got); });
  ASSERT_TRUE(ui.runUntil([&] { return one.size() + two.size() == 2 && p->running() == 0; }));
  EXPECT_EQ(one, std::vector<std::string>{downloads() + "/one file.txt"});
  EXPECT_EQ(two, std::vector<std::string>{downloads() + "/it's \"two\"; rm -rf ~.txt"});
  // The name reached zenity as one argument of its own.
  bool found = false;
  for (auto& [pid, lines] : calls())
    for (auto& l : lines) found |= l == "arg=--filename=" + downloads() + "/it's \"two\"; rm -rf ~.txt";
  EXPECT_TRUE(found);
}

// Without a Downloads folder the save panel proposes the name in the home
// folder, never as a bare name (which would land in whatever folder the
// program was started from).
TEST_F(PanelsTest, WithoutDownloadsTheSavePanelStartsAtHome) {
  fs::remove_all(dir / "home/Downloads");
  setMode("zenity", "echo");
  auto p = panels();
  std::vector<std::string> got;
  p->savePanel("shot.png", [&](std::string s) { got.push_back(s); });
  ASSERT_TRUE(ui.runUntil([&] { return !got.empty() && p->running() == 0; }));
  // The fake returns exactly what it was given, so a bare name would come back as "shot.png" with
  // no folder.
  EXPECT_EQ(got, std::vector<std::string>{(dir / "home/shot.png").string()});
}

TEST_F(PanelsTest, FolderStartsInTheGivenFolder) {
  setMode("zenity", "echo");
  auto p = panels();
  std::vector<std::string> got;
  p->pickFolder("/srv/in", [&](std::string f) { got.push_back(f); });
  ASSERT_TRUE(ui.runUntil([&] { return !got.empty() && p->running() == 0; }));
  // "/srv/in" was asked for, and the slash is added so that zenity opens the folder itself instead
  // of selecting "in" inside /srv. The answer keeps the slash because the fake echoes it.
  EXPECT_EQ(got, std::vector<std::string>{"/srv/in/"});
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  auto& lines = c.begin()->second;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "arg=--directory"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "arg=--filename=/srv/in/"), lines.end());
}

TEST_F(PanelsTest, BrokenZenityFallsBackToKdialog) {
  setMode("zenity", "broken");
  setMode("kdialog", "lines");
  auto p = panels();
  std::vector<Paths> got;
  p->pickFiles([&](Paths f) { got.push_back(f); });
  ASSERT_TRUE(ui.runUntil([&] { return !got.empty() && p->running() == 0; }));
  // kdialog's answer is split at line feeds, in contrast to zenity's 0x1f, which is why its
  // arguments include --separate-output.
  EXPECT_EQ(got, (std::vector<Paths>{{"/k/one", "/k/two"}}));
  std::vector<std::string> kd;
  // zenity ran first and left a record too, so kdialog's is picked out by its first line.
  for (auto& [pid, lines] : calls())
    if (lines[0] == "prog=kdialog") kd = lines;
  EXPECT_EQ(kd, (std::vector<std::string>{"prog=kdialog", "arg=--title", "arg=Choose files to send", "arg=--multiple",
                                          "arg=--separate-output", "arg=--getopenfilename"}));
}

TEST_F(PanelsTest, NoChooserAsksForATypedPath) {
  // This folder is never created, so neither program can be found, and with no bus either the
  // request runs out of choosers.
  save("PATH", (dir / "empty").string());
  struct Asked {
    std::string title, message, initial;
  };
  std::vector<Asked> questions;
  // Keeping the answer functions instead of calling them at once imitates a dialog that stays
  // open, and lets the test answer twice or not at all.
  std::vector<std::function<void(const std::string&)>> answerFns;
  auto p = panels([&](const std::string& t, const std::string& m, const std::string& i,
                      std::function<void(const std::string&)> a) {
    questions.push_back({t, m, i});
    answerFns.push_back(std::move(a));
  });
  std::vector<Paths> files;
  std::vector<std::string> saved;
  p->pickFiles([&](Paths f) { files.push_back(f); });
  // The question itself travels through the queue, so it appears only while the test pumps.
  ASSERT_TRUE(ui.runUntil([&] { return questions.size() == 1; }));
  EXPECT_EQ(questions[0].title, "Choose files to send");
  answerFns[0]("/typed/file one");
  answerFns[0]("/typed/again");  // a second answer is not passed on
  ASSERT_TRUE(ui.runUntil([&] { return files.size() == 1; }));
  EXPECT_EQ(files[0], Paths{"/typed/file one"});

  p->savePanel("x.txt", [&](std::string s) { saved.push_back(s); });
  ASSERT_TRUE(ui.runUntil([&] { return questions.size() == 2; }));
  // The typed-path dialog starts from the full proposed path, the same one zenity gets in
  // --filename.
  EXPECT_EQ(questions[1].initial, downloads() + "/x.txt");
  answerFns[1]("");
  ASSERT_TRUE(ui.runUntil([&] { return saved.size() == 1; }));
  EXPECT_EQ(saved[0], "");

  // A question the dialog drops without answering (replaced by another)
  // still gets its one, empty, answer.
  p->pickFiles([&](Paths f) { files.push_back(f); });
  ASSERT_TRUE(ui.runUntil([&] { return questions.size() == 3; }));
  // This destroys all three stored functions. The first two have already answered and must stay
  // silent, so files grows from 1 to 2 through the third alone.
  answerFns.clear();
  ASSERT_TRUE(ui.runUntil([&] { return files.size() == 2; }));
  EXPECT_EQ(files[1], Paths{});
  EXPECT_EQ(p->running(), 0u);
}

TEST_F(PanelsTest, ClosingStopsAnOpenChooserAndReapsIt) {
  // This fake never exits by itself, so its end can only come from being stopped.
  setMode("zenity", "sleep");
  auto p = panels();
  int answers = 0;
  p->pickFiles([&](Paths) { answers++; });
  // Wait until the fake runs.
  for (auto until = std::chrono::steady_clock::now() + 20s; calls().empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  auto start = std::chrono::steady_clock::now();
  // Destruction has to stop the program and finish the request's thread before it returns; the
  // checks that follow rely on nothing running afterwards.
  p.reset();
  // The limit is generous for a loaded machine, yet would catch a destructor that waits for the
  // user to close the chooser.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(gone(c.begin()->first));
  // The App is closing: nothing is posted for it any more.
  EXPECT_EQ(ui.pending(), 0u);
  ui.drain();
  EXPECT_EQ(answers, 0);
}

TEST(PanelsPure, ChooserArguments) {
  PanelRequest save;
  save.kind = PanelKind::Save;
  // A name that starts with a dash is the hard case: zenity gets it joined to --filename=, where
  // it cannot read as an option, while kdialog needs "./" in front.
  save.name = "-rf report.txt";
  PanelRequest folder;
  folder.kind = PanelKind::Folder;
  folder.startFolder = "--help";
  struct Row {
    Chooser c;
    PanelRequest r;
    std::vector<std::string> want;
  };
  for (const Row& r : std::vector<Row>{
           {Chooser::Zenity, save,
            {"zenity", "--file-selection", "--title=Save as", "--save", "--filename=-rf report.txt"}},
           // kdialog takes paths as arguments of their own: one that starts
           // with "-" must not read as an option.
           {Chooser::Kdialog, save, {"kdialog", "--title", "Save as", "--getsavefilename", "./-rf report.txt"}},
           {Chooser::Kdialog, folder,
            {"kdialog", "--title", "Choose a folder to receive into", "--getexistingdirectory", "./--help"}},
           {Chooser::Zenity, folder,
            {"zenity", "--file-selection", "--title=Choose a folder to receive into", "--directory",
             "--filename=--help/"}},
           // No start folder: where the chooser likes.
           {Chooser::Zenity, PanelRequest{PanelKind::Folder, "", "", ""},
            {"zenity", "--file-selection", "--title=Choose a folder to receive into", "--directory"}},
           {Chooser::Kdialog, PanelRequest{PanelKind::Folder, "", "", ""},
            {"kdialog", "--title", "Choose a folder to receive into", "--getexistingdirectory"}},
       })
    EXPECT_EQ(chooserArgv(r.c, r.r), r.want);
}

TEST(PanelsPure, PathFromURI) {
  // %20 becomes a space and %0A a real line feed, so such a path survives as one entry.
  EXPECT_EQ(pathFromURI("file:///home/me/a%20b%0Ac.txt"), "/home/me/a b\nc.txt");
  EXPECT_EQ(pathFromURI("file://localhost/etc/x"), "/etc/x");
  // "zz" is not a pair of hex digits, so the percent sign is kept as it stands instead of the URI
  // being refused.
  EXPECT_EQ(pathFromURI("file:///bad%zz"), "/bad%zz");
  // A path cannot contain a zero byte: decoding it would cut the name short at "/nul", so the
  // whole URI is refused.
  EXPECT_EQ(pathFromURI("file:///nul%00x"), "");
  EXPECT_EQ(pathFromURI("https://example.com/x"), "");
  // A named host other than localhost means a file on another machine, which has no local path.
  EXPECT_EQ(pathFromURI("file://otherhost/x"), "");
}

// ---- the desktop portal, scripted on a private session bus

std::string optionsText(sd_bus_message* m) {
  // Flattens the options into "key=value;" pieces in the order sent, so a test can compare a whole
  // request with one string. The message must be positioned at the options array; "?" marks a
  // message that has none there.
  std::string out;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return "?";
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    char type = 0;
    const char* contents = nullptr;
    // The variant's content signature has to be known before the variant can be entered, and it
    // also selects the branch below.
    sd_bus_message_peek_type(m, &type, &contents);
    std::string k = key ? key : "";
    // The token's value is the caller's choice and not predictable here, so only its presence is
    // recorded. This path never enters the variant, so it leaves just the dictionary entry before
    // continuing.
    if (k == "handle_token") {
      sd_bus_message_skip(m, "v");
      sd_bus_message_exit_container(m);
      out += k + ";";
      continue;
    }
    sd_bus_message_enter_container(m, 'v', contents);
    if (std::string(contents) == "s") {
      const char* s = nullptr;
      sd_bus_message_read(m, "s", &s);
      out += k + "=" + s + ";";
    } else if (std::string(contents) == "b") {
      // sd-bus stores a D-Bus boolean in an int; a C++ bool would be too small for what it writes.
      int b = 0;
      sd_bus_message_read(m, "b", &b);
      out += k + "=" + (b ? "true" : "false") + ";";
    } else if (std::string(contents) == "ay") {
      const void* p = nullptr;
      size_t n = 0;
      sd_bus_message_read_array(m, 'y', &p, &n);
      // The portal passes folders as bytes with a closing zero, which is dropped: 8 bytes for
      // "/srv/in" give 7 characters. An empty array is guarded, since n - 1 would wrap around.
      out += k + "=" + std::string(static_cast<const char*>(p), n > 0 ? n - 1 : 0) + ";";
    } else {
      sd_bus_message_skip(m, contents);
    }
    // Two levels are open here, the variant and then its dictionary entry; both must be left
    // before the next entry can be read.
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  return out;
}

TEST_F(PanelsTest, PortalAnswersBeforeZenity) {
  qdtest::FakeBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon did not start";
  // zenity is set to succeed, so if the portal were passed over its paths would turn up in the
  // answer.
  setMode("zenity", "files");
  std::mutex mu;
  std::vector<std::string> seen;  // method, title, options
  auto respond = [&](bool save) {
    // save is captured by value because the handler outlives the call to respond that made it; the
    // rest refers to the test's locals.
    return [&, save](sd_bus* b, sd_bus_message* m) {
      const char* parent = nullptr;
      const char* title = nullptr;
      sd_bus_message_read(m, "ss", &parent, &title);
      std::string opts = optionsText(m);
      {
        std::lock_guard lk(mu);
        seen.push_back(std::string(save ? "SaveFile" : "OpenFile") + "|" + title + "|" + opts);
      }
      // The request's object path is built from the caller's unique bus name without its colon and
      // with dots replaced: ":1.42" becomes "1_42".
      std::string sender = sd_bus_message_get_sender(m) + 1;
      for (char& c : sender)
        if (c == '.') c = '_';
      // The handle_token the caller chose: the fake reads it again.
      std::string handle;
      {
        // optionsText has already read the message to its end, so it is rewound completely, and
        // the two leading strings are skipped to reach the options again.
        sd_bus_message_rewind(m, 1);
        sd_bus_message_skip(m, "ss");
        sd_bus_message_enter_container(m, 'a', "{sv}");
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
          const char* key = nullptr;
          sd_bus_message_read(m, "s", &key);
          if (std::string(key) == "handle_token") {
            const char* t = nullptr;
            sd_bus_message_read(m, "v", "s", &t);
            handle = std::string("/org/freedesktop/portal/desktop/request/") + sender + "/" + t;
          } else {
            sd_bus_message_skip(m, "v");
          }
          sd_bus_message_exit_container(m);
        }
      }
      // The reply with the handle goes out before the signal on the same connection, so the caller
      // learns the request's path before its Response arrives.
      int r = sd_bus_reply_method_return(m, "o", handle.c_str());
      // Code 1 with an empty result map means cancelled. Code 0 carries two URIs whose escapes
      // decode to a space and a line feed.
      if (save)  // the user cancels the save panel
        sd_bus_emit_signal(b, handle.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}", 1u, 0);
      else
        sd_bus_emit_signal(b, handle.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}", 0u, 1, "uris",
                           "as", 2, "file:///home/me/a%20b.txt", "file:///home/me/line%0Afeed");
      return r;
    };
  };
  qdtest::FakeService portal(bus.address(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                             "org.freedesktop.portal.FileChooser",
                             {{"OpenFile", {"ssa{sv}", "o", respond(false)}}, {"SaveFile", {"ssa{sv}", "o", respond(true)}}});
  ASSERT_TRUE(portal.ok());

  auto p = panels();
  std::vector<Paths> files;
  std::vector<std::string> saved;
  p->pickFiles([&](Paths f) { files.push_back(f); });
  ASSERT_TRUE(ui.runUntil([&] { return files.size() == 1; }));
  EXPECT_EQ(files[0], (Paths{"/home/me/a b.txt", "/home/me/line\nfeed"}));
  p->savePanel("shot.png", [&](std::string s) { saved.push_back(s); });
  ASSERT_TRUE(ui.runUntil([&] { return saved.size() == 1 && p->running() == 0; }));
  EXPECT_EQ(saved[0], "");
  std::vector<std::string> folder;
  p->pickFolder("/srv/in", [&](std::string f) { folder.push_back(f); });
  ASSERT_TRUE(ui.runUntil([&] { return folder.size() == 1 && p->running() == 0; }));
  EXPECT_EQ(folder[0], "/home/me/a b.txt");  // the first of what the portal gave
  std::lock_guard lk(mu);
  // The save request has no accept_label, as the chooser's own text is used there, and "multiple"
  // is sent only for the files request.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "OpenFile|Choose files to send|handle_token;accept_label=Send;modal=false;multiple=true;",
                      "SaveFile|Save as|handle_token;modal=false;current_name=shot.png;current_folder=" + downloads() +
                          ";",
                      "OpenFile|Choose a folder to receive into|handle_token;accept_label=Receive Here;modal=false;"
                      "directory=true;current_folder=/srv/in;"}));
  // This also covers the cancelled save: a cancel from the portal is a final answer and must not
  // open a second chooser.
  EXPECT_TRUE(calls().empty()) << "zenity ran although the portal answered";
}

}  // namespace
}  // namespace terminalapp
