// The pure sharing helpers: tables of what is given away and what an
// accepted share becomes, and the share folder and share file reading on a
// real file system (links, FIFOs, a folder of another user).
#include "pkg/terminalapp/saved/sharing.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "pkg/terminalapp/saved/testsupport/scratch.hpp"

namespace terminalapp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct NameCase {
  std::string name, connName, host, want;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of its bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class ShareFileNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ShareFileNameTest, Name) {
  savedConn c{.Name = GetParam().connName, .Host = GetParam().host};
  EXPECT_EQ(shareFileName(c), GetParam().want);
}

// "Controls" goes through each step: " x\ty|z " is trimmed to "x\ty|z", then the tab and the bar
// become dashes. "ThreeStops" has a name, so the host isn't used even though trimming leaves
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Names, ShareFileNameTest,
    ::testing::Values(NameCase{"Unsafe", "a/b: c?", "h", "a-b- c-.qdterminal"},
                      NameCase{"ThreeStops", "...", "h.example", "connection.qdterminal"},
                      NameCase{"NoName", "", "bbs.example", "bbs.example.qdterminal"},
                      NameCase{"Controls", " x\ty|z ", "h", "x-y-z.qdterminal"},
                      NameCase{"DotsAndSpacesTrimmed", ". My BBS .", "h", "My BBS.qdterminal"}),
    [](const auto& info) { return info.param.name; });

struct SharedCase {
  std::string name;
  savedConn conn;
  telnetrec::Shared want;
};
void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.name; }

class SharedOfTest : public ::testing::TestWithParam<SharedCase> {};

// Compares the whole Shared, so a value that should have been dropped fails the case as well as a
// wrong one.
TEST_P(SharedOfTest, Shared) { EXPECT_EQ(sharedOf(GetParam().conn), GetParam().want); }

// The two TLS cases differ by port: 992 is the default and becomes 0, while 23 is kept. The
// WebSocket case keeps xterm, which the telnet case drops. The CA file and the skip-verify flag
// are set on the input and have no counterpart in the expected value.
INSTANTIATE_TEST_SUITE_P(
    Conns, SharedOfTest,
    ::testing::Values(
        SharedCase{"WebSocketDropsTLS",
                   {.Name = "w", .Host = "m", .Port = 80, .Emulation = "xterm", .WebSocket = "wss://m/x", .TLS = true,
                    .TLSCAFile = "/ca.pem"},
                   {.Name = "w", .Host = "m", .Port = 80, .Emulation = "xterm", .WebSocket = "wss://m/x"}},
        SharedCase{"TLS992", {.Host = "h", .Port = 992, .Emulation = "prestel", .TLS = true, .TLSSkipVerify = true},
                   {.Host = "h", .Port = 0, .Emulation = "prestel", .TLS = true}},
        SharedCase{"TLS23", {.Host = "h", .Port = 23, .Emulation = "minitel", .TLS = true},
                   {.Host = "h", .Port = 23, .Emulation = "minitel", .TLS = true}},
        SharedCase{"XtermTelnet", {.Host = "h", .Port = 23, .Emulation = "xterm", .FullSpeed = true},
                   {.Host = "h", .Port = 0, .Emulation = "", .FullSpeed = true}}),
    [](const auto& info) { return info.param.name; });

struct DetailsCase {
  std::string name;
  telnetrec::Shared s;
  std::string want;
};
void PrintTo(const DetailsCase& c, std::ostream* os) { *os << c.name; }

class SharedDetailsTest : public ::testing::TestWithParam<DetailsCase> {};

// The exact comparison also pins down that absent fields leave no line and that the text ends
// without a line feed.
TEST_P(SharedDetailsTest, Lines) { EXPECT_EQ(sharedDetails(GetParam().s), GetParam().want); }

// "Plain" and "NamedTLS" give no port and must show the derived 23 and 992; "Port" must show its
// own 6502.
INSTANTIATE_TEST_SUITE_P(
    Shares, SharedDetailsTest,
    ::testing::Values(
        DetailsCase{"Plain", {.Host = "bbs.example"}, "Address: bbs.example:23\nEmulation: xterm"},
        DetailsCase{"NamedTLS", {.Name = "My BBS", .Host = "::1", .Emulation = "prestel", .FullSpeed = true, .TLS = true},
                    "Name: My BBS\nAddress: telnets://::1:992 (over TLS)\nEmulation: Prestel\nFull speed: yes"},
        DetailsCase{"WebSocket", {.Host = "m", .Port = 0, .Emulation = "minitel", .WebSocket = "ws://m/?a=1"},
                    "Address: ws://m/?a=1\nEmulation: Minitel"},
        DetailsCase{"Port", {.Host = "h", .Port = 6502, .Emulation = "ansi-bbs"}, "Address: h:6502\nEmulation: PC ANSI"}),
    [](const auto& info) { return info.param.name; });

// port and emulation are the expected results after the defaults are filled in, not what the share
// holds.
struct AddCase {
  std::string name;
  telnetrec::Shared s;
  int64_t port;
  std::string emulation;
};
void PrintTo(const AddCase& c, std::ostream* os) { *os << c.name; }

class AddSharedTest : public ::testing::TestWithParam<AddCase> {};

TEST_P(AddSharedTest, Adds) {
  savedConn c = savedFromShared(GetParam().s);
  // The identifier and the CA file must stay empty: the result is a new connection, and a share
  // carries neither.
  EXPECT_TRUE(c.ID.empty());
  EXPECT_EQ(c.Port, GetParam().port);
  EXPECT_EQ(c.Emulation, GetParam().emulation);
  EXPECT_TRUE(c.TLSCAFile.empty());
  EXPECT_EQ(c.WebSocket, GetParam().s.WebSocket);
}

// The WebSocket cases leave the share's emulation empty, so it comes from the address: cept4 is
// kept as spelled there, and an address without one gives minitel rather than xterm. Port 23 is
// filled in for them too, since the default depends on TLS alone.
INSTANTIATE_TEST_SUITE_P(
    Shares, AddSharedTest,
    ::testing::Values(AddCase{"PrestelPlusBecomesXterm", {.Host = "h", .Emulation = "prestelplus"}, 23, "xterm"},
                      AddCase{"MinitelStays", {.Host = "h", .Emulation = "minitel"}, 23, "minitel"},
                      AddCase{"AliasFromWebSocketStays", {.Host = "h", .WebSocket = "ws://h/?emu=cept4"}, 23, "cept4"},
                      AddCase{"WebSocketDefault", {.Host = "h", .WebSocket = "ws://h/"}, 23, "minitel"},
                      AddCase{"TLSWithoutPort", {.Host = "h", .TLS = true}, 992, "xterm"},
                      AddCase{"NoTLSWithoutPort", {.Host = "h"}, 23, "xterm"}),
    [](const auto& info) { return info.param.name; });

// ---- files

TEST(ShareFiles, ReadIsBoundedAndRefusesWhatIsNotAFile) {
  qdtest::Scratch d;
  std::string big = d.path + "/big.qdterminal";
  // The temporary stream is destroyed at the end of this statement, so the 70000 bytes are flushed
  // before the file is read.
  std::ofstream(big) << std::string(70000, ' ');
  auto b = readShareFile(big);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), kShareReadLimit);
  // The bounded read hands over one byte more than a share file may have, and the parser has to
  // refuse it rather than accept a cut file.
  auto parsed = telnetrec::ParseSharedFile(*b);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(base::Is(parsed.error(), telnetrec::ErrNotShared)) << parsed.error().Text();

  std::string fifo = d.path + "/x.qdterminal";
  // Nothing writes to this FIFO, so a blocking open would hang here; the time check shows that the
  // call came back by itself.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  auto f = readShareFile(fifo);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().Text().find("not a regular file"), std::string::npos);

  EXPECT_FALSE(readShareFile(d.path + "/missing.qdterminal"));
  // This device never reaches an end of file; it has to be refused by its type, before the first
  // read.
  EXPECT_FALSE(readShareFile("/dev/zero"));
}

TEST(ShareFiles, SavedWhereTheUserChose) {
  qdtest::Scratch d;
  // The mode of a created file depends on the process's umask, so it is fixed for the check of
  // 0644 and put back afterwards.
  mode_t old = ::umask(022);
  std::string p = d.path + "/typed.qdterminal";
  // An error that tests true is a failure, so ASSERT_FALSE means the write succeeded. The second
  // text is shorter on purpose: without the truncation the file would hold "[short]er one]".
  ASSERT_FALSE(writeSavedShare(p, "[a longer one]"));
  ASSERT_FALSE(writeSavedShare(p, "[short]"));  // emptied, then written
  EXPECT_EQ(qdtest::readFile(p), "[short]");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::umask(old);

  // A FIFO without a reader, a folder and a device are refused at once;
  // the device is opened but never written.
  std::string fifo = d.path + "/x.qdterminal";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  // The three fail at different steps: the FIFO has no reader and the folder can't be opened for
  // writing, so both fail in open, while the device opens and is stopped by the regular-file
  // check.
  for (const std::string& bad : {fifo, d.path, std::string("/dev/null")}) EXPECT_TRUE(writeSavedShare(bad, "[x]")) << bad;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_NE(writeSavedShare("/dev/null", "[x]").Text().find("not a regular file"), std::string::npos);
}

TEST(ShareFiles, WriteIntoTheShareFolder) {
  qdtest::Scratch d;
  // Two levels are missing here, so the parent loop and the mkdir of the folder itself both have
  // work to do.
  std::string dir = d.path + "/tmp/" + std::string(kShareFolder);
  auto p = writeShareFile(dir, "a.qdterminal", "[one]");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(qdtest::readFile(*p), "[one]");
  struct stat st {};
  ASSERT_EQ(::stat(p->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The missing temporary folder was made as the share folder is.
  ASSERT_EQ(::stat((d.path + "/tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted under the file's name is replaced, never written through.
  std::string victim = d.path + "/victim";
  std::ofstream(victim) << "mine";
  // create_symlink fails when the name exists, so the file from the first write has to go first.
  fs::remove(*p);
  fs::create_symlink(victim, *p);
  // The rename replaces the directory entry itself, so the link goes and the file it pointed to
  // keeps its text.
  ASSERT_TRUE(writeShareFile(dir, "a.qdterminal", "[two]"));
  EXPECT_EQ(qdtest::readFile(victim), "mine");
  EXPECT_EQ(qdtest::readFile(*p), "[two]");
  EXPECT_FALSE(fs::is_symlink(*p));
  // No temporary file is left behind.
  int files = 0;
  // Adds 1 for a regular file and 0 otherwise; a leftover ".tmp-" file would make the count 2.
  for (auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST(ShareFiles, TakenOverFolderIsRefused) {
  qdtest::Scratch d;
  std::string other = d.path + "/other";
  fs::create_directories(other);
  std::string dir = d.path + "/" + std::string(kShareFolder);
  // The link is the last component of the path, the one O_NOFOLLOW covers, and it leads to a
  // folder of the same user, so the owner check alone would let it pass.
  fs::create_directory_symlink(other, dir);
  auto p = writeShareFile(dir, "a.qdterminal", "[x]");
  ASSERT_FALSE(p);
  // The message has to name the folder, so that the user can tell which one to look at.
  EXPECT_NE(p.error().Text().find(dir), std::string::npos) << p.error().Text();
  EXPECT_TRUE(fs::is_empty(other));

  // Root may write into another user's folder, so here the refusal has to come from the owner
  // check and not from file permissions.
  if (::geteuid() == 0) {
    // A folder of another user (only root can plant one in a test).
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_TRUE(nobody);
    std::string owned = d.path + "/owned/" + std::string(kShareFolder);
    fs::create_directories(owned);
    // Changes the owner of the share folder alone; its parent stays root's, which shows that the
    // folder itself is checked.
    ASSERT_EQ(::chown(owned.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    auto q = writeShareFile(owned, "a.qdterminal", "[x]");
    ASSERT_FALSE(q);
    EXPECT_NE(q.error().Text().find("another user"), std::string::npos);
    // The owner is checked before the temporary file is created, so not even that may be left
    // here.
    EXPECT_TRUE(fs::is_empty(owned));
  }
}

TEST(ShareFiles, FolderFromTMPDIR) {
  {
    // The folder need not exist, since shareFolder just builds the path. The inner scope restores
    // TMPDIR before the next override begins.
    qdtest::EnvVar t("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(shareFolder(), "/var/tmp/x/quindle-terminal-share");
  }
  qdtest::EnvVar t("TMPDIR", "");
  EXPECT_EQ(shareFolder(), "/tmp/quindle-terminal-share");
}

}  // namespace
}  // namespace terminalapp
