// Sending through the transfer hooks with no window, to lrzsz's receivers
// and C-Kermit on a shell behind telnetd: every send button, the host's
// offers to receive, files the other end skips, a Kermit server, and two
// tabs whose offers must not mix up their files.
#include "pkg/terminalapp/transfer/testsupport/host.hpp"

#include <sys/time.h>

#include "pkg/terminalapp/drops.hpp"

namespace terminalapp {
namespace {

using namespace hosttest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SendTo : public HostSession {
 protected:
  void SetUp() override {
    HostSession::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(home / "local");
    // Three local files with times the receivers can keep.
    contents = {fileOf(70000, 11), "alpha\n", fileOf(3000, 12)};
    const char* names[] = {"a.txt", "b.txt", "c.bin"};
    std::vector<std::string> paths;
    for (int i = 0; i < 3; i++) {
      fs::path p = home / "local" / names[i];
      put(p, contents[i]);
      timeval tv[2] = {{1500000000 + i * 1000, 0}, {1500000000 + i * 1000, 0}};
      ASSERT_EQ(::utimes(p.c_str(), tv), 0);
      paths.push_back(p.string());
    }
    StatResult st = statFiles(paths);
    ASSERT_FALSE(st.err);
    files = st.files;
  }
  // The host's copy of a local file.
  std::string Got(const std::string& name) { return slurp(home / "files" / name); }
  int64_t MTime(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? int64_t(st.st_mtime) : -1;
  }
  void ExpectAllThree(bool times) {
    const char* names[] = {"a.txt", "b.txt", "c.bin"};
    for (int i = 0; i < 3; i++) {
      SCOPED_TRACE(names[i]);
      EXPECT_TRUE(Got(names[i]) == contents[i]) << Got(names[i]).size();
      if (times) {
        EXPECT_EQ(MTime(home / "files" / names[i]), 1500000000 + i * 1000);
      }
    }
  }
  void Clean() {
    for (const char* n : {"a.txt", "b.txt", "c.bin"}) fs::remove(home / "files" / n);
  }
  // Waits for the result of the running transfer.
  void Result(const std::string& title, const std::string& message) {
    ASSERT_TRUE(Pump([&] { return !xfers->running(kTab) && !dlg.title.empty() && dlg.title != "Send with which protocol?"; }, 120s))
        << dlg.title << ": " << dlg.message;
    EXPECT_EQ(dlg.title, title) << dlg.message;
    EXPECT_EQ(dlg.message, message);
  }
  // The send dialog's button, pressed once the host's receiver runs.
  void SendWith(const std::string& button) {
    xfers->offerSend(kTab, files, 0);
    ASSERT_EQ(dlg.title, "Send with which protocol?");
    Click(button);
    ASSERT_TRUE(xfers->running(kTab)) << dlg.title << ": " << dlg.message;
  }

  // The shell answers again after a receiver on the host ended. When the
  // line leaves binary mode telnetd turns on 7-bit input and output
  // processing in the host's terminal settings as it finds them, which can
  // be the receiver's raw ones (no CR to NL); a stray XOFF stops output; and
  // a piped receiver's cat swallows what is typed until it ends. So: an XON
  // and lines ended with LF, stty, and a fresh answer awaited, typed again
  // while none comes.
  void ShellAnswersAfterSend() {
    const std::string want = fmt::format("AGAIN{}", ++answers);
    bool answered = false;
    for (int i = 0; i < 5 && !answered; i++) {
      Type("\x11\n");
      Type("stty sane\n");
      Type(fmt::format("echo AGAIN$((0+{}))\n", answers));
      answered = Pump([&] { return Screen().find(want) != std::string::npos; }, 10s);
    }
    EXPECT_TRUE(answered) << Screen();
  }
  // The shell's prompt shows on a line below text.
  bool PromptAfter(const std::string& text) { return TextAfter(text, "\n#"); }
  // The last line showing text is followed by what.
  bool TextAfter(const std::string& text, const std::string& what) {
    std::string s = Screen();
    size_t at = s.rfind(text);
    return at != std::string::npos && s.find(what, at + text.size()) != std::string::npos;
  }

  std::vector<std::string> contents;
  std::vector<localFile> files;
  int answers = 0;
};

// lrzsz's rb and rx run on the host with their input through a pipe. On a
// terminal they flush its input right after every ACK, 'C' or NAK they send
// (a block that is already there is lost and costs a 5 s timeout), and on
// exit they flush its output too, which can take their last ACK with it
// before telnetd has read it: the sender then repeats its EOT or its last
// header into the shell. Through the pipe those flushes touch nothing;
// cat ends at the first line typed after the transfer.
std::string piped(const std::string& receiver) { return "stty raw -echo; cat | " + receiver + "; stty sane"; }

// The host's rz raises an offer to receive; with the send dialog open its
// files go.
TEST_F(SendTo, ZModemThroughTheHostsOffer) {
  xfers->offerSend(kTab, files, 0);
  Run("rz -q");
  ASSERT_TRUE(Dialog("ZMODEM transfer offered", 30s));
  EXPECT_EQ(dlg.message,
            "The other end is ready to receive files with ZMODEM. Send the 3 file(s) chosen, starting with a.txt?"
            "\n\nThe offer comes from the tab \u201chost\u201d.");
  Click("Send");
  Result("Sent", "3 file(s) sent with ZMODEM.");
  ExpectAllThree(true);
  ShellAnswersAfterSend();

  // Again: rz skips the file it has.
  fs::remove(home / "files/b.txt");
  fs::remove(home / "files/c.bin");
  Run("rz -q");
  ASSERT_TRUE(Dialog("ZMODEM transfer offered", 30s));
  dlg = {};  // dismissed: the menu's send is used instead
  SendWith("ZMODEM");
  Result("Sent", "2 of 3 file(s) sent with ZMODEM; the other end skipped a.txt.");
  ExpectAllThree(true);
  ShellAnswersAfterSend();
}

// The other send buttons, each against its receiver on the host.
TEST_F(SendTo, EachOtherButton) {
  struct {
    const char* button;
    const char* receiver;
    const char* result;
    int files;   // sent whole to the host
    bool times;  // the receiver keeps the time
  } cases[] = {
      {"YMODEM", "rb -q", "3 file(s) sent with YMODEM.", 3, true},
      // The receiver decides: rb asks for plain YMODEM.
      {"YMODEM-G", "rb -q", "3 file(s) sent with YMODEM-G.", 3, true},
      {"Kermit", "kermit -Y -q -i -r", "3 file(s) sent with Kermit.", 3, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.button);
    Clean();
    xfers->ignoreOffers(kTab, {});
    Run(std::string(c.button) == "Kermit" ? std::string(c.receiver) : piped(c.receiver));
    if (std::string(c.button) == "Kermit") {
      // kermit -r asks at once: its offer shows, and is set aside here.
      ASSERT_TRUE(Dialog("Kermit transfer offered", 30s));
      dlg = {};
    } else {
      // rb has set up its terminal once it asks with 'C'.
      ASSERT_TRUE(Pump([&] { return TextAfter(c.receiver, "C"); }, 30s)) << Screen();
    }
    SendWith(c.button);
    Result("Sent", c.result);
    ExpectAllThree(c.times);
    ShellAnswersAfterSend();
  }
}

// XMODEM sends the first file only, in the block size of its button.
TEST_F(SendTo, XModemSendsTheFirstFileOnly) {
  struct {
    const char* button;
    const char* receiver;
    const char* result;
    size_t block;
  } cases[] = {
      {"XMODEM-1K (first file)", "rx -q -c got1k", "1 file(s) sent with XMODEM-1K.", 1024},
      // rx asks with NAK: 128-byte blocks with checksums.
      {"XMODEM (first file)", "rx -q got128", "1 file(s) sent with XMODEM.", 128},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.button);
    Run(piped(c.receiver));
    if (c.block == 1024) {
      ASSERT_TRUE(Pump([&] { return TextAfter(c.receiver, "C"); }, 30s)) << Screen();
    }
    SendWith(c.button);
    Result("Sent", c.result);
    std::string got = Got(std::string(c.receiver).substr(std::string(c.receiver).rfind(' ') + 1));
    ASSERT_GE(got.size(), contents[0].size());
    EXPECT_TRUE(got.substr(0, contents[0].size()) == contents[0]);
    // Padding fills the last block only.
    EXPECT_LT(got.size() - contents[0].size(), c.block);
    EXPECT_FALSE(fs::exists(home / "files/b.txt"));
    ShellAnswersAfterSend();
  }
}

// Files and a folder dropped on the session, through the target that the
// drag-and-drop bridge is given: the protocol choice counts the folder, and
// its YMODEM button sends the files to rb.
TEST_F(SendTo, ADropOfFilesAndAFolder) {
  fs::create_directories(home / "local/sub");
  DropActions acts;
  acts.show = [this](const std::string& title, const std::string& message) { dlg = {title, message, {}, nullptr}; };
  acts.toDialog = [this](const std::vector<localFile>& f) { return xfers->dropToDialog(f); };
  acts.offerSend = [this](const std::vector<localFile>& f, int folders) { xfers->offerSend(kTab, f, folders); };
  acts.invalidate = [] {};
  auto post = [this](std::function<void()> f) {
    {
      std::lock_guard lk(mu);
      posted.push_back(std::move(f));
    }
    cond.notify_all();
  };
  Drops drops(post, [this] {
    DropScene s;
    s.live = true;
    s.transfer = xfers->running(kTab);
    return s;
  }, std::move(acts));
  drops.Note();
  std::shared_ptr<nativedrop::Target> target = drops.Target();
  ASSERT_TRUE(target->Accepts(true));

  Clean();
  Run(piped("rb -q"));
  ASSERT_TRUE(Pump([&] { return TextAfter("rb -q", "C"); }, 30s)) << Screen();
  target->DropFiles({files[0].path, (home / "local/sub").string(), files[1].path, files[2].path});
  ASSERT_TRUE(Dialog("Send with which protocol?", 20s)) << dlg.title << ": " << dlg.message;
  EXPECT_EQ(dlg.message,
            "3 file(s), 71.3 KB, starting with a.txt. The 1 chosen folder(s) are not sent.\n\nStart the receive (the "
            "upload) on the other end first; the transfer waits a minute for it to ask.");
  Click("YMODEM");
  ASSERT_TRUE(xfers->running(kTab));
  // While it runs, files are no longer taken.
  drops.Note();
  EXPECT_FALSE(target->Accepts(true));
  Result("Sent", "3 file(s) sent with YMODEM.");
  ExpectAllThree(true);
  ShellAnswersAfterSend();
}

// A Kermit that sends: the offer, then the receive answers the Send-Init
// that is already waiting.
TEST_F(SendTo, KermitSendOffer) {
  put(home / "files/k.bin", contents[0]);
  Run("kermit -Y -q -i -s k.bin");
  ASSERT_TRUE(Dialog("Kermit transfer offered", 30s));
  Click("Receive\u2026");
  ASSERT_TRUE(Dialog("Where should the files go?"));
  Click("Receive here");
  ASSERT_TRUE(Dialog("Received")) << dlg.title << ": " << dlg.message;
  EXPECT_TRUE(slurp(home / "Downloads/k.bin") == contents[0]);
  // kermit has ended: its shell's prompt is back.
  EXPECT_TRUE(Pump([&] { return PromptAfter("kermit -Y -q -i -s k.bin"); }, 20s)) << Screen();
}

// The second file can't be opened: nothing goes, and the first is closed.
TEST_F(SendTo, AFileThatCannotBeOpenedStopsTheSendFirst) {
  auto openFds = [] {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec).string().find("/local/") != std::string::npos) n++;
    }
    return n;
  };
  std::vector<localFile> two = {files[0], files[1]};
  // Gone since it was chosen.
  fs::remove(two[1].path);
  Run("rz -q");
  ASSERT_TRUE(Dialog("ZMODEM transfer offered", 30s));
  xfers->sendFiles(kTab, two, protoZModem, {});
  Result("The transfer failed", "open " + two[1].path + ": No such file or directory");
  EXPECT_EQ(openFds(), 0);
  EXPECT_FALSE(fs::exists(home / "files/a.txt"));
}

// Files chosen in one tab are never offered to another tab's host.
TEST_F(SendTo, TwoTabsKeepTheirFiles) {
  constexpr uint64_t kOther = 9;
  tabNames[kOther] = "other";
  std::shared_ptr<terminal::Term> term2;
  std::unique_ptr<terminalview::View> view2;
  ASSERT_NO_FATAL_FAILURE(Connect(*host, kOther, term2, view2));
  xfers->offerSend(kTab, files, 0);  // chosen in the first tab
  term2->Text("rz -q\r");
  ASSERT_TRUE(Dialog("ZMODEM transfer offered", 30s));
  EXPECT_EQ(dlg.message,
            "The other end is ready to receive files with ZMODEM. Choose the files to send, or drop them on the "
            "window.\n\nThe offer comes from the tab \u201cother\u201d.");
  // Files dropped now go to the other tab's host.
  ASSERT_TRUE(xfers->dropToDialog({files[1]}));
  ASSERT_TRUE(Pump([&] { return dlg.title == "Sent"; }, 120s)) << dlg.title << ": " << dlg.message;
  EXPECT_EQ(dlg.message, "1 file(s) sent with ZMODEM.");
  EXPECT_EQ(Got("b.txt"), contents[1]);
  EXPECT_FALSE(fs::exists(home / "files/a.txt"));
  xfers->closeTab(kOther);
  term2->Close();
}

// A Kermit server started from the shell: list, change folder, get, finish.
TEST_F(SendTo, KermitServer) {
  fs::create_directories(home / "files/sub");
  put(home / "files/one.txt", "one\n");
  put(home / "files/two.txt", contents[2]);
  put(home / "files/three.bin", "3");
  put(home / "files/cfg.ksc", "set transfer display none\nset transfer mode manual\nset file type binary\n");
  fs::create_directories(home / "got");
  Run("sh -c 'kermit cfg.ksc -Y -x; true'");

  auto command = [&](const std::string& button, const std::string& answer) {
    xfers->askKermitServer(kTab);
    Click(button);
    if (!answer.empty() || dlg.answer) Answer(answer);
  };
  command("List files\u2026", "");
  ASSERT_TRUE(Dialog("Files on the server", 60s)) << dlg.title << ": " << dlg.message;
  EXPECT_NE(dlg.message.find("one.txt"), std::string::npos) << dlg.message;
  EXPECT_NE(dlg.message.find("three.bin"), std::string::npos) << dlg.message;

  command("Change folder\u2026", "sub");
  ASSERT_TRUE(Dialog("Server folder", 60s)) << dlg.title << ": " << dlg.message;
  command("Change folder\u2026", "..");
  ASSERT_TRUE(Dialog("Server folder", 60s)) << dlg.title << ": " << dlg.message;

  command("Get files\u2026", "*.txt");
  ASSERT_TRUE(Dialog("Where should the files go?"));
  Click("Choose folder\u2026");
  Answer((home / "got").string());
  ASSERT_TRUE(Dialog("Received", 60s)) << dlg.title << ": " << dlg.message;
  EXPECT_EQ(slurp(home / "got/one.txt"), "one\n");
  EXPECT_TRUE(slurp(home / "got/two.txt") == contents[2]);
  EXPECT_FALSE(fs::exists(home / "got/three.bin"));

  xfers->askKermitServer(kTab);
  Click("Finish the server");
  ASSERT_TRUE(Dialog("Server", 60s)) << dlg.title << ": " << dlg.message;
  ASSERT_TRUE(Pump([&] { return PromptAfter("C-Kermit server done"); }, 20s)) << Screen();
  // Nothing of the packets is left on the screen.
  EXPECT_EQ(Screen().find('\x01'), std::string::npos);
}

}  // namespace
}  // namespace terminalapp
