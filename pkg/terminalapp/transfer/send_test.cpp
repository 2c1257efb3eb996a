// The send side of the Transfer menu without a line: the menu, the protocol
// choice, the result texts, the host's offers to receive (which files they
// offer, and for which tab), the Kermit server questions and the option
// dialogs, through a seam that records the dialogs.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/filexfer/errors.hpp"
#include "pkg/terminalapp/transfer/testsupport/recorded.hpp"
#include "pkg/terminalapp/transfer/transfers.hpp"

namespace terminalapp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file byte for byte. A file that can't be opened gives an empty string, so a
// comparison with the expected text fails instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Nothing is created under /somewhere: the name and size are enough for the dialog texts, and a
// test that gets as far as starting a send expects it to fail.
localFile fileNamed(const std::string& name, int64_t size) { return {"/somewhere/" + name, name, size, {}}; }

// Fixture with a Transfers whose surroundings are replaced by a TransferSeam. What it would show
// lands in dlg, its time comes from clock, and its settings and download paths lie in a fresh
// temporary folder. A test calls a menu method, checks dlg, presses a button or answers, and
// checks the dialog that follows.
class Send : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "qd-send-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer; the folder
    // it made gives each test its own settings file.
    home = mkdtemp(t.data());
    TransferSeam seam;
    // Posted functions are kept and no test here runs them, so what is checked has to happen
    // within the call itself.
    seam.post = [this](std::function<void()> f) { posted.push_back(std::move(f)); };
    seam.invalidate = [] {};
    // A new dialog overwrites the one before it. The null answer marks it as a dialog with
    // buttons, which seam.showing relies on.
    seam.show = [this](std::string title, std::string message, TransferSeam::Actions actions) {
      dlg = {title, message, std::move(actions), nullptr};
    };
    // A question has an answer callback and no buttons. The third string is not recorded, so no
    // test can check it.
    seam.ask = [this](std::string title, std::string message, std::string,
                      std::function<void(const std::string&)> answer) { dlg = {title, message, {}, std::move(answer)}; };
    // Tells whether that very dialog is still open, by comparing title and message. Setting dlg to
    // {} makes this false, which is how the tests dismiss a dialog without pressing anything.
    seam.showing = [this](const std::string& title, const std::string& message) {
      return !dlg.answer && dlg.title == title && dlg.message == message;
    };
    seam.tabName = [](uint64_t tab) { return tab == kA ? std::string("alpha") : std::string("beta"); };
    // The quindle folder does not exist yet, so each test starts from the default options and the
    // first save has to create it.
    seam.settingsPath = [this] { return (home / "quindle/terminal-app-transfers.json").string(); };
    seam.downloadDir = [this] { return std::pair{(home / "Downloads").string(), base::Error{}}; };
    xfers = std::make_unique<Transfers>(std::move(seam));
    // Time stands still until a test moves clock, so the quiet time after an offer can be tested
    // to the second without waiting.
    xfers->now = [this] { return clock; };
  }
  void TearDown() override {
    // Transfers goes first because its callbacks use dlg, posted and clock. Those are declared
    // after xfers, so they would otherwise be destroyed before it.
    xfers.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  std::vector<std::string> Buttons() {
    std::vector<std::string> out;
    for (auto& a : dlg.actions) out.push_back(a.Label);
    return out;
  }
  void Click(const std::string& label) { dlg.click(label); }
  void Answer(const std::string& text) { dlg.reply(text); }

  static constexpr uint64_t kA = 1, kB = 2;
  fs::path home;
  std::unique_ptr<Transfers> xfers;
  // Offers made one after another without moving this carry the same time, so a second one for the
  // same tab falls into the quiet time of the first.
  Transfers::Clock::time_point clock{std::chrono::hours(1000)};
  std::vector<std::function<void()>> posted;
  // The latest dialog only. An empty title means that none is open.
  RecordedDialog dlg;
  // The sizes add up to 25600 bytes, which the protocol choice shows as 25.0 KB (25600 / 1024).
  const std::vector<localFile> three = {fileNamed("a.txt", 10240), fileNamed("b.txt", 10240),
                                        fileNamed("c.bin", 5120)};
};

TEST_F(Send, MenuHasSixEntriesInOrder) {
  auto menu = xfers->lineActions(kA);
  std::vector<std::string> labels;
  for (auto& a : menu) labels.push_back(a.Label);
  // The timeout entry carries its current value; 10 s is the default, as no settings file has been
  // written.
  EXPECT_EQ(labels, (std::vector<std::string>{"Send files\u2026", "Receive files\u2026", "Transfer timeout: 10 s\u2026",
                                              "ZMODEM options\u2026", "Kermit options\u2026", "Kermit server\u2026"}));
  xfers->menuDialog(menu);
  EXPECT_EQ(dlg.title, "Transfer");
  EXPECT_EQ(dlg.message, "Send files to the other end, or receive them from it.");
  EXPECT_EQ(Buttons().size(), 6u);
  Click("Receive files\u2026");
  // Receiving has one XMODEM button, where the send choice has two, one for each block size.
  EXPECT_EQ(Buttons(), (std::vector<std::string>{"ZMODEM", "Kermit", "YMODEM", "YMODEM-G", "XMODEM"}));
}

TEST_F(Send, ProtocolChoiceCountsFilesAndFolders) {
  xfers->offerSend(kA, three, 1);
  EXPECT_EQ(dlg.title, "Send with which protocol?");
  EXPECT_EQ(dlg.message,
            "3 file(s), 25.0 KB, starting with a.txt. The 1 chosen folder(s) are not sent.\n\nStart the receive (the "
            "upload) on the other end first; the transfer waits a minute for it to ask.");
  EXPECT_EQ(Buttons(), (std::vector<std::string>{"ZMODEM", "Kermit", "YMODEM", "YMODEM-G", "XMODEM-1K (first file)",
                                                 "XMODEM (first file)"}));
  // A single file of 5120 bytes is shown in bytes, not as 5.0 KB, and with no folders the sentence
  // about them is left out.
  xfers->offerSend(kA, {three[2]}, 0);
  EXPECT_EQ(dlg.message.substr(0, dlg.message.find('\n')), "1 file(s), 5120 bytes, starting with c.bin.");
}

TEST_F(Send, ResultTexts) {
  auto err = base::Error::New("filexfer: too many errors");
  struct {
    const char* name;
    int p;
    size_t files;
    // One fate for each file, in the order of the files; empty means that no file was singled out
    // and all count as sent. Only SendFate::sent adds to the count, so refused, sent, interrupted
    // gives "1 of 3". In the message notSent is listed together with skipped, and a count of 0
    // changes the title to "Nothing sent".
    std::vector<SendFate> fates;
    // An error decides the result whatever the fates are in these rows. The two cancel errors,
    // from filexfer and from base, must read the same to the user; another error shows its own
    // text.
    base::Error err;
    const char* title;
    const char* message;
  } cases[] = {
      {"all sent", protoZModem, 3, {}, {}, "Sent", "3 file(s) sent with ZMODEM."},
      {"first file only", protoXModem, 1, {}, {}, "Sent", "1 file(s) sent with XMODEM."},
      {"rz skipped one",
       protoZModem,
       3,
       {SendFate::skipped, SendFate::sent, SendFate::sent},
       {},
       "Sent",
       "2 of 3 file(s) sent with ZMODEM; the other end skipped a.txt."},
      {"Kermit refused and interrupted",
       protoKermit,
       3,
       {SendFate::refused, SendFate::sent, SendFate::interrupted},
       {},
       "Sent",
       "1 of 3 file(s) sent with Kermit; the other end refused a.txt and stopped c.bin part way."},
      {"nothing taken",
       protoZModem,
       2,
       {SendFate::skipped, SendFate::notSent},
       {},
       "Nothing sent",
       "0 of 2 file(s) sent with ZMODEM; the other end skipped a.txt, b.txt."},
      {"cancelled here", protoYModem, 3, {}, filexfer::ErrCancelled, "Cancelled", "The transfer was cancelled."},
      {"deadline cancelled", protoYModem, 3, {}, base::ErrCanceled, "Cancelled", "The transfer was cancelled."},
      {"failed", protoKermit, 3, {}, err, "The transfer failed", "filexfer: too many errors"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the first c.files entries of three, so files may not exceed 3, and a.txt is the file
    // that fates[0] speaks of.
    std::vector<localFile> files(three.begin(), three.begin() + c.files);
    auto [title, message] = sendResult(c.p, files, c.fates, c.err);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(message, c.message);
  }
}

// A host waiting to receive is offered the files of the send dialog only
// when that dialog is still open for the same tab; every offer names its tab.
TEST_F(Send, HostReceivesOfferUsesOnlyThisTabsChosenFiles) {
  struct {
    const char* name;
    bool dialogOpen;
    // The tab for which the send dialog was opened; the offer itself comes from kA in every row.
    // The dialog's text doesn't name its tab, so comparing the text alone could not keep kB's
    // files away from kA's host.
    uint64_t dialogTab;
    terminal::TransferStart kind;
    const char* want;
  } cases[] = {
      {"same tab, ZMODEM", true, kA, terminal::HostReceivesZmodem,
       "The other end is ready to receive files with ZMODEM. Send the 3 file(s) chosen, starting with a.txt?"},
      {"same tab, Kermit", true, kA, terminal::HostReceivesKermit,
       "The other end is ready to receive files with Kermit. Send the 3 file(s) chosen, starting with a.txt?"},
      {"another tab's files", true, kB, terminal::HostReceivesZmodem,
       "The other end is ready to receive files with ZMODEM. Choose the files to send, or drop them on the window."},
      {"dialog dismissed", false, kA, terminal::HostReceivesZmodem,
       "The other end is ready to receive files with ZMODEM. Choose the files to send, or drop them on the window."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the quiet time that the previous row's offer began. The clock doesn't move between
    // rows, so without this the offers after the first would be dropped.
    xfers->ignoreOffers(kA, {});
    xfers->offerSend(c.dialogTab, three, 0);
    // The choice was made but its dialog is gone, so seam.showing is false and the three files
    // must not be offered.
    if (!c.dialogOpen) dlg = {};
    xfers->transferStarted(kA, c.kind, {});
    EXPECT_EQ(dlg.title, std::string(c.kind == terminal::HostReceivesKermit ? "Kermit" : "ZMODEM") +
                             " transfer offered");
    EXPECT_EQ(dlg.message, std::string(c.want) + "\n\nThe offer comes from the tab \u201calpha\u201d.");
    // One button either way: the offer leads to sending the chosen files or to choosing some.
    EXPECT_EQ(Buttons().size(), 1u);
  }
}

TEST_F(Send, OffersAreQuietForThirtySecondsUnlessAnswered) {
  xfers->transferStarted(kA, terminal::HostSendsKermit, {'x'});
  EXPECT_EQ(dlg.title, "Kermit transfer offered");
  EXPECT_EQ(Buttons(), std::vector<std::string>{"Receive\u2026"});
  EXPECT_NE(dlg.message.find("The other end wants to send files with Kermit."), std::string::npos);
  dlg = {};
  // 29 s after the first offer, still inside its quiet time. The kind of offer makes no
  // difference: a ZMODEM one is dropped after a Kermit one.
  clock += 29s;
  xfers->transferStarted(kA, terminal::HostReceivesZmodem, {});
  EXPECT_EQ(dlg.title, "");  // dropped
  xfers->transferStarted(kB, terminal::HostReceivesZmodem, {});
  EXPECT_EQ(dlg.title, "ZMODEM transfer offered");  // another tab's own quiet time
  EXPECT_NE(dlg.message.find("\u201cbeta\u201d"), std::string::npos);
  // Now 31 s after tab alpha's first offer but only 2 s after the dropped one. That this offer
  // shows proves that a dropped offer doesn't start the quiet time again.
  clock += 2s;
  xfers->transferStarted(kA, terminal::HostReceivesZmodem, {});
  EXPECT_NE(dlg.message.find("\u201calpha\u201d"), std::string::npos);
  // Answered (here by a drop): the next offer shows at once.
  ASSERT_TRUE(xfers->dropToDialog({three[0]}));
  EXPECT_EQ(dlg.title, "Couldn't start the transfer");  // no session in this test: the send was tried
  // The clock has not moved since the last offer, so this one shows only because the drop counted
  // as an answer, even though the send it started failed.
  xfers->transferStarted(kA, terminal::HostReceivesKermit, {});
  EXPECT_EQ(dlg.title, "Kermit transfer offered");
}

TEST_F(Send, DropsGoToTheOfferOnlyWhileItIsOpen) {
  EXPECT_FALSE(xfers->dropToDialog(three));  // no dialog
  xfers->offerSend(kA, three, 0);
  EXPECT_FALSE(xfers->dropToDialog(three));  // the send dialog takes no drops
  xfers->transferStarted(kA, terminal::HostReceivesZmodem, {});
  // The offer is still the last one made, but its dialog is closed, so a drop must not be sent to
  // a host the user turned away from.
  dlg = {};  // dismissed
  EXPECT_FALSE(xfers->dropToDialog(three));
  // Without this the second offer would fall into the quiet time of the first, and the drop below
  // would find no dialog.
  xfers->ignoreOffers(kA, {});
  xfers->transferStarted(kA, terminal::HostReceivesZmodem, {});
  EXPECT_TRUE(xfers->dropToDialog(three));
  // The first drop used the offer up, so the same files can't be sent twice by dropping them
  // again.
  EXPECT_FALSE(xfers->dropToDialog(three));  // once
}

TEST_F(Send, ChoosingFilesByTypedPaths) {
  fs::create_directories(home / "dir");
  std::ofstream(home / "a.txt") << "hello";
  std::ofstream(home / "b.txt") << "hi";
  struct {
    const char* name;
    std::string typed;
    // What the callback is expected to report. For a lone folder both stay 0: "Nothing to send" is
    // shown and the folder is not passed on.
    int files, folders;
    // The dialog open after the answer; empty means that the answer opened no other. The first row
    // splits at ':' into a.txt, a blank piece, dir and b.txt; spaces around a piece are cut off
    // and the blank one is ignored, which leaves two files and one folder.
    const char* title;
  } cases[] = {
      {"two files and a folder, spaced", " " + (home / "a.txt").string() + " :: " + (home / "dir").string() + ":" +
                                             (home / "b.txt").string() + " ",
       2, 1, ""},
      {"only a folder", (home / "dir").string(), 0, 0, "Nothing to send"},
      {"missing", (home / "nope").string(), 0, 0, "Couldn't read the file"},
      {"nothing typed", "", 0, 0, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set to 0 for each row, so a callback that is never called shows as no files and no folders.
    int gotFiles = 0, gotFolders = 0;
    std::vector<std::string> names;
    xfers->chooseFiles([&](std::vector<localFile> files, int folders) {
      gotFiles = int(files.size()), gotFolders = folders;
      for (auto& f : files) names.push_back(f.name);
    });
    EXPECT_EQ(dlg.title, "Send files");
    EXPECT_EQ(dlg.message, "The path of the file to send (several, separated by :):");
    Answer(c.typed);
    EXPECT_EQ(gotFiles, c.files);
    EXPECT_EQ(gotFolders, c.folders);
    EXPECT_EQ(dlg.title, c.title);
    if (c.files == 2) {
      // The files keep the order in which they were typed, and the folder between them is not
      // among the names.
      EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
    }
    dlg = {};
  }
  // The table compares titles only; this checks that the message names the call, the path and the
  // system's reason.
  xfers->chooseFiles([](auto, int) {});
  Answer((home / "nope").string());
  EXPECT_EQ(dlg.message, "stat " + (home / "nope").string() + ": No such file or directory");
}

TEST_F(Send, KermitServerQuestions) {
  struct {
    const char* button;
    const char* title;
    const char* message;
    // Spaces around the answer are ignored. An answer of blanks alone ends "Get files" and "Change
    // folder" without a command, while an empty one is valid for "List files" and means all of
    // them.
    const char* answer;
    // A get asks for the destination before it tries the server, so it reaches "Where should the
    // files go?" even without a session. The list and the folder change go straight to the server
    // and fail here.
    const char* then;  // the dialog after the answer
  } cases[] = {
      {"Get files\u2026", "Get files", "Ask the server for (a name, or a pattern such as *.txt):", "  ", ""},
      {"Get files\u2026", "Get files", "Ask the server for (a name, or a pattern such as *.txt):", " *.txt ",
       "Where should the files go?"},
      {"Change folder\u2026", "Change folder", "Change the server's folder to:", " ", ""},
      // No session here: the command was tried.
      {"Change folder\u2026", "Change folder", "Change the server's folder to:", "sub", "Couldn't start the transfer"},
      {"List files\u2026", "List files", "List (a pattern, or empty for all):", "", "Couldn't start the transfer"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.button) + " '" + c.answer + "'");
    xfers->askKermitServer(kA);
    EXPECT_EQ(dlg.title, "Kermit server");
    EXPECT_EQ(Buttons(), (std::vector<std::string>{"Get files\u2026", "List files\u2026", "Change folder\u2026",
                                                   "Finish the server", "Log out"}));
    Click(c.button);
    EXPECT_EQ(dlg.title, c.title);
    EXPECT_EQ(dlg.message, c.message);
    Answer(c.answer);
    EXPECT_EQ(dlg.title, c.then);
    dlg = {};
  }
}

TEST_F(Send, OptionDialogsRewriteTheSettingsFile) {
  fs::path file = home / "quindle/terminal-app-transfers.json";
  xfers->askZModem();
  Click("8 KB");
  // The comparison is exact, with two spaces of indentation and no newline at the end. The
  // button's 8 KB is stored as 8192 bytes, and the Kermit keys are absent while they have their
  // default values.
  EXPECT_EQ(slurp(file), "{\n  \"timeout_seconds\": 10,\n  \"zmodem_window\": 8192\n}");
  xfers->askZModem();
  EXPECT_NE(dlg.message.find("(now 8192 bytes)"), std::string::npos);
  // No window is stored as 0 rather than by removing the key, and the dialog reads that 0 back as
  // "no limit".
  Click("No window");
  xfers->askZModem();
  EXPECT_NE(dlg.message.find("(now no limit)"), std::string::npos);
  EXPECT_EQ(slurp(file), "{\n  \"timeout_seconds\": 10,\n  \"zmodem_window\": 0\n}");

  xfers->askKermit();
  EXPECT_EQ(dlg.title, "Kermit options");
  EXPECT_EQ(dlg.message,
            "8th-bit prefixing (now off) is for a line that doesn't carry 8 bits, such as a 7-bit modem line; it makes "
            "a transfer slower. Short packets (now off) turn long packets off, and windows (now on) the sliding "
            "window, for a Kermit that has trouble with either.");
  EXPECT_EQ(Buttons(), (std::vector<std::string>{"8th-bit prefixing on", "8th-bit prefixing off", "Short packets on",
                                                 "Short packets off", "Windows on", "Windows off"}));
  // The dialog is opened again for each button, as a click answers it. Each save must keep the
  // options set before, so the file ends with all three and the ZMODEM window.
  for (const char* b : {"8th-bit prefixing on", "Short packets on", "Windows off"}) {
    xfers->askKermit();
    Click(b);
  }
  // Windows are on by default, so turning them off is saved as kermit_no_window true.
  EXPECT_EQ(slurp(file),
            "{\n  \"timeout_seconds\": 10,\n  \"zmodem_window\": 0,\n  \"kermit_eight_bit\": true,\n  "
            "\"kermit_short_packets\": true,\n  \"kermit_no_window\": true\n}");
  // The saved switches turn into numbers for the transfer: short packets give a packet length of
  // 90, and no windows gives a window of 1, one packet at a time.
  filexfer::Options o = xfers->options();
  EXPECT_EQ(o.Kermit.Packet, 90);
  EXPECT_EQ(o.Kermit.Window, 1);
  EXPECT_TRUE(o.Kermit.EightBit);
  xfers->askKermit();
  // "(now on)" alone could match another option's state; the words after it tie the check to
  // 8th-bit prefixing.
  EXPECT_NE(dlg.message.find("(now on) is for"), std::string::npos);
  EXPECT_NE(dlg.message.find("windows (now off)"), std::string::npos);

  xfers->askTimeout();
  Click("60 s");
  // Index 2 is the timeout entry, third in the menu. The menu is built again by this call, so its
  // label has the new value.
  EXPECT_EQ(xfers->lineActions(kA)[2].Label, "Transfer timeout: 60 s\u2026");
}

}  // namespace
}  // namespace terminalapp
