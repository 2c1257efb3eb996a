// Receiving through the transfer hooks with no window: a real session (the
// xterm over telnet) to inetutils telnetd behind socat running a shell, the
// host's lrzsz senders, and a seam that records the dialogs and lets the
// test press their buttons. The test thread is the UI thread: it runs what
// the transfers post.
#include "pkg/terminalapp/transfer/testsupport/host.hpp"

namespace terminalapp {
namespace {

using namespace hosttest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Receive : public HostSession {};

TEST_F(Receive, YModemBatchFromTheMenu) {
  std::string a = fileOf(300 * 1024 + 17, 1), b = "short\n";
  put(home / "files/a.bin", a);
  put(home / "files/b.txt", b);
  put(home / "files/empty", "");
  for (const char* p : {"YMODEM", "YMODEM-G"}) {
    SCOPED_TRACE(p);
    fs::remove_all(home / "Downloads");
    Run(std::string("sb -q -k ") + (std::getenv("QD_ORDER") ? std::getenv("QD_ORDER") : "a.bin b.txt empty"));
    auto menu = view->Actions();
    ASSERT_EQ(menu.size(), 6u);
    EXPECT_EQ(menu[1].Label, "Receive files\u2026");
    menu[1].Run();
    ASSERT_TRUE(Dialog("Receive with which protocol?"));
    Click(p);
    ASSERT_TRUE(Dialog("Where should the files go?"));
    EXPECT_EQ(dlg.message, "Into " + (home / "Downloads").string() + ", the downloads folder.");
    Click("Receive here");
    EXPECT_TRUE(view->Progress().Shown);
    EXPECT_EQ(view->Actions().size(), 1u);  // the cancel entry alone
    ASSERT_TRUE(Dialog("Received")) << dlg.title << ": " << dlg.message << " progress " << view->Progress().Label;
    EXPECT_EQ(dlg.message, "a.bin, b.txt, empty\n\nSaved in " + (home / "Downloads").string() + " with " + p + ".");
    EXPECT_EQ(slurp(home / "Downloads/a.bin"), a);
    EXPECT_EQ(slurp(home / "Downloads/b.txt"), b);
    EXPECT_TRUE(fs::exists(home / "Downloads/empty"));
    EXPECT_EQ(fs::file_size(home / "Downloads/empty"), 0u);
    EXPECT_TRUE(Hidden().empty());
    EXPECT_FALSE(view->Progress().Shown);
    Click("Show in folder");
    EXPECT_EQ(revealed, (home / "Downloads/a.bin").string());
    ShellAnswers();
  }
}

TEST_F(Receive, XModemAsksForAName) {
  std::string f = fileOf(5000, 2);
  put(home / "files/f.bin", f);
  Run("sx -q -k f.bin");
  xfers->askReceive(kTab);
  ASSERT_TRUE(Dialog("Receive with which protocol?"));
  Click("XMODEM");
  ASSERT_TRUE(Dialog("Where should the files go?"));
  Click("Receive here");
  ASSERT_TRUE(Dialog("Name the file"));
  EXPECT_EQ(dlg.message, "XMODEM doesn't send a name. Save the file as:");
  Answer("  ../got.bin ");
  ASSERT_TRUE(Dialog("Received")) << dlg.message;
  std::string got = slurp(home / "Downloads/got.bin");
  // XMODEM pads the last block with SUB.
  ASSERT_GE(got.size(), f.size());
  EXPECT_EQ(got.substr(0, f.size()), f);
  EXPECT_EQ(got.substr(f.size()), std::string(got.size() - f.size(), '\x1a'));
  EXPECT_EQ(got.size() % 128, 0u);
  ShellAnswers();
}

TEST_F(Receive, CancelFromTheStripDiscardsThePartial) {
  put(home / "files/big.bin", fileOf(16 << 20, 3));
  Run("sb -q big.bin");
  xfers->askReceive(kTab);
  ASSERT_TRUE(Dialog("Receive with which protocol?"));
  Click("YMODEM");
  ASSERT_TRUE(Dialog("Where should the files go?"));
  Click("Receive here");
  ASSERT_TRUE(Pump([&] { return xfers->running(kTab) && view->Progress().Fraction > 0; }, 60s))
      << view->Progress().Label;
  // A second start on the busy tab is refused.
  xfers->askReceive(kTab);
  Click("YMODEM");
  Click("Receive here");
  EXPECT_EQ(dlg.title, "A transfer is already going on");
  view->OnCancelProgress();
  ASSERT_TRUE(Dialog("Cancelled", 30s)) << dlg.title << ": " << dlg.message;
  EXPECT_EQ(dlg.message, "The transfer was cancelled; the file being received was discarded.");
  EXPECT_TRUE(Hidden().empty());
  EXPECT_FALSE(fs::exists(home / "Downloads/big.bin"));
  ShellAnswers();
}

// The first transfer a user sees: the host runs sz, the window offers it.
TEST_F(Receive, ZModemOfferFromTheHost) {
  std::string all = fileOf(1 << 20, 4);
  put(home / "files/all.bin", all);
  Run("sz -q all.bin");
  ASSERT_TRUE(Dialog("ZMODEM transfer offered", 20s));
  EXPECT_EQ(dlg.message,
            "The other end wants to send files with ZMODEM. Receive them? You choose the folder; a file's name is only "
            "what the sender says it is, a suggestion, and never replaces a file that is there.\n\nThe offer comes from "
            "the tab \u201chost\u201d.");
  Click("Receive\u2026");
  ASSERT_TRUE(Dialog("Where should the files go?"));
  Click("Receive here");
  ASSERT_TRUE(Dialog("Received")) << dlg.title << ": " << dlg.message;
  EXPECT_EQ(dlg.message, "all.bin\n\nSaved in " + (home / "Downloads").string() + " with ZMODEM.");
  EXPECT_TRUE(slurp(home / "Downloads/all.bin") == all);
  EXPECT_TRUE(Hidden().empty());
  ShellAnswers();

  // The same name again lands beside it, never over it.
  Run("sz -q all.bin");
  AcceptOffer();
  ASSERT_TRUE(Dialog("Received")) << dlg.message;
  EXPECT_TRUE(slurp(home / "Downloads/all (2).bin") == all);
  ShellAnswers();
}

// sz that leaves its process id behind, so that the test stops this one
// and no other.
constexpr const char* kSzWithPid = "sh -c 'echo $$ > sz.pid; exec sz -q big.bin'";

// A ZMODEM file cut off by the sender is kept, and the next receive of it carries on
// from where it stopped; a changed source starts again from nothing.
TEST_F(Receive, ZModemResumesAKeptPartial) {
  std::string big = fileOf(24 << 20, 5);
  put(home / "files/big.bin", big);
  xfers->settings().TimeoutSeconds = 2;
  Run(kSzWithPid);
  AcceptOffer();
  ASSERT_TRUE(Pump([&] { return view->Progress().Fraction > 0.1; }, 60s)) << view->Progress().Label;
  KillSz();
  ASSERT_TRUE(Dialog("The transfer failed", 120s)) << dlg.title << ": " << dlg.message;
  EXPECT_NE(dlg.message.find("\n\nKept in " + (home / "Downloads").string() + " to continue later: big.bin ("),
            std::string::npos)
      << dlg.message;
  auto kept = Hidden();
  ASSERT_EQ(kept.size(), 1u);
  auto keptSize = fs::file_size(home / "Downloads" / kept[0]);
  EXPECT_GT(keptSize, 0u);
  struct stat keptStat {};
  ASSERT_EQ(::stat((home / "Downloads" / kept[0]).c_str(), &keptStat), 0);
  ShellAnswers();

  // Later (the partial is older than ten seconds by the file clock).
  xfers->fileNow = [] { return std::chrono::system_clock::now() + 11s; };
  Run("sz -q big.bin");
  AcceptOffer();
  ASSERT_TRUE(Dialog("Received")) << dlg.message;
  EXPECT_TRUE(slurp(home / "Downloads/big.bin") == big);
  // The kept partial was continued (and renamed), not written again.
  struct stat whole {};
  ASSERT_EQ(::stat((home / "Downloads/big.bin").c_str(), &whole), 0);
  EXPECT_EQ(whole.st_ino, keptStat.st_ino);
  EXPECT_TRUE(Hidden().empty());
  ShellAnswers();

  // A kept partial of a file that has changed since: started again.
  fs::remove(home / "Downloads/big.bin");
  Run(kSzWithPid);
  AcceptOffer();
  ASSERT_TRUE(Pump([&] { return view->Progress().Fraction > 0.1; }, 60s));
  KillSz();
  ASSERT_TRUE(Dialog("The transfer failed", 120s));
  ShellAnswers();
  big[0] = char(big[0] ^ 0xFF);
  put(home / "files/big.bin", big);
  Run("sz -q big.bin");
  AcceptOffer();
  ASSERT_TRUE(Dialog("Received")) << dlg.message;
  EXPECT_TRUE(slurp(home / "Downloads/big.bin") == big);
  EXPECT_TRUE(Hidden().empty());
  ShellAnswers();
}

TEST_F(Receive, FolderChoiceIsRemembered) {
  fs::create_directories(home / "elsewhere");
  bool got = false;
  std::string chosen;
  xfers->chooseFolder([&](std::string f) { got = true, chosen = f; });
  ASSERT_EQ(dlg.title, "Where should the files go?");
  Click("Choose folder\u2026");  // no folder panel here: the typed question
  ASSERT_EQ(dlg.title, "Choose folder");
  Answer((home / "nowhere").string());
  EXPECT_EQ(dlg.title, "Not a folder");
  EXPECT_FALSE(got);
  xfers->askFolder((home / "Downloads").string(), [&](std::string f) { got = true, chosen = f; });
  Answer((home / "elsewhere").string());
  EXPECT_TRUE(got);
  EXPECT_EQ(chosen, (home / "elsewhere").string());
  std::string settings = (home / ".config/quindle/terminal-app-transfers.json").string();
  EXPECT_NE(slurp(settings).find("\"last_receive_dir\": \"" + (home / "elsewhere").string() + "\""), std::string::npos);
  EXPECT_EQ(xfers->receiveTarget(), (std::pair{(home / "elsewhere").string(), std::string("the last folder you used")}));
  // Gone: back to the downloads folder, the setting as it was.
  fs::remove(home / "elsewhere");
  EXPECT_EQ(xfers->receiveTarget().second, "the downloads folder");
  // Choosing the downloads folder clears the setting; again writes nothing.
  xfers->rememberFolder((home / "Downloads").string());
  EXPECT_EQ(slurp(settings), "{\n  \"timeout_seconds\": 10\n}");
  auto before = fs::last_write_time(settings);
  xfers->rememberFolder((home / "Downloads").string());
  EXPECT_EQ(fs::last_write_time(settings), before);
}

TEST_F(Receive, OptionDialogsWriteTheSettings) {
  std::string settings = (home / ".config/quindle/terminal-app-transfers.json").string();
  xfers->askZModem();
  EXPECT_NE(dlg.message.find("(now 32.0 KB)"), std::string::npos);
  Click("8 KB");
  EXPECT_EQ(slurp(settings), "{\n  \"timeout_seconds\": 10,\n  \"zmodem_window\": 8192\n}");
  xfers->askZModem();
  EXPECT_NE(dlg.message.find("(now 8192 bytes)"), std::string::npos);
  Click("No window");
  xfers->askZModem();
  EXPECT_NE(dlg.message.find("(now no limit)"), std::string::npos);
  EXPECT_EQ(xfers->options().Window, 0);
  xfers->askTimeout();
  Click("30 s");
  EXPECT_EQ(view->Actions()[2].Label, "Transfer timeout: 30 s\u2026");
  EXPECT_EQ(slurp(settings), "{\n  \"timeout_seconds\": 30,\n  \"zmodem_window\": 0\n}");
}

}  // namespace
}  // namespace terminalapp
