// The transfer rules without a line: settings, byte counts, the progress
// texts, file names, and the partial files of received files (with an
// injected clock).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include <gtest/gtest.h>
#include <zlib.h>

#include "pkg/filexfer/errors.hpp"
#include "pkg/terminalapp/transfer/names.hpp"
#include "pkg/terminalapp/transfer/settings.hpp"
#include "pkg/terminalapp/transfer/sink.hpp"
#include "pkg/terminalapp/transfer/transfers.hpp"

namespace terminalapp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A throwaway directory for one test: mkdtemp puts a unique ending on its name, and the destructor
// removes the directory with everything in it. The removal takes an error_code so that a failed
// clean-up can't throw out of the destructor.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "qd-xfer-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // An empty rel gives the bare directory. Joining an empty path would add a trailing slash, and
  // the Partials tests build names by appending "/" themselves.
  std::string str(const std::string& rel = "") const { return rel.empty() ? path.string() : (path / rel).string(); }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
// The span borrows the string's memory. A temporary argument lives to the end of the full
// expression, so Write(bytes(std::string(400, 'q'))) is fine, but a span kept from a temporary
// would dangle.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Sets a file's modification time to `ago` before now.
void age(const std::string& path, std::chrono::seconds ago) {
  // File times count from the system clock's epoch, so this can't use steady_clock. Cutting to
  // whole seconds can only make the file look up to a second older than asked.
  auto t = std::chrono::system_clock::now() - ago;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  timeval tv[2] = {{s, 0}, {s, 0}};
  // lutimes changes a link itself rather than its target. An ASSERT in a helper returns from the
  // helper only; the calling test goes on.
  ASSERT_EQ(lutimes(path.c_str(), tv), 0);
}

TEST(TransferSettings, SizeTextAndOptions) {
  struct {
    int64_t n;
    const char* want;
  } sizes[] = {{0, "0 bytes"},        {10239, "10239 bytes"},      {10240, "10.0 KB"},
               {10485759, "10240.0 KB"}, {10485760, "10.0 MB"}, {12288, "12.0 KB"}};
  // Texts change unit at ten of the next one: 10239 stays in bytes, and 10240 / 1024 gives 10.0
  // KB. One byte short of 10 MB is still in KB, and 10485759 / 1024 rounds up to 10240.0.
  for (auto& c : sizes) EXPECT_EQ(sizeText(c.n), c.want) << c.n;

  xferSettings s;
  s.TimeoutSeconds = 5;
  filexfer::Options o = optionsFrom(s);
  EXPECT_EQ(o.Timeout, 5s);
  // The start timeout follows the timeout but not below a minute here: 5 s gives 60 s, while 30 s
  // further down gives 180 s.
  EXPECT_EQ(o.StartTimeout, 60s);
  EXPECT_EQ(o.Window, 32768);
  // A window of 0 is a setting of its own and must reach the options as 0. Only an unset window
  // turns into 32768.
  s.TimeoutSeconds = 30, s.ZModemWindow = 0, s.KermitShort = true, s.KermitNoWindow = true;
  o = optionsFrom(s);
  EXPECT_EQ(o.StartTimeout, 180s);
  EXPECT_EQ(o.Window, 0);
  EXPECT_EQ(o.Kermit.Packet, 90);
  EXPECT_EQ(o.Kermit.Window, 1);
}

TEST(TransferSettings, FileReadsAndWritesAsDescribed) {
  TempDir d;
  // The quindle folder doesn't exist yet, so saving has to create it too.
  std::string path = d.str("quindle/terminal-app-transfers.json");
  xferSettings s = loadSettings(path);  // missing: defaults
  EXPECT_EQ(s, xferSettings{});
  s.ZModemWindow = 8192;
  // base::Error tests true when something went wrong, so ASSERT_FALSE on a save or a Close means
  // it succeeded.
  ASSERT_FALSE(saveSettings(path, s));
  // The timeout is written even at its default of 10, but the compression and Kermit members don't
  // appear while they are unset.
  EXPECT_EQ(slurp(path), "{\n  \"timeout_seconds\": 10,\n  \"zmodem_window\": 8192\n}");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(loadSettings(path), s);

  struct {
    const char* name;
    std::string text;
    int64_t timeout;
    int window;
  } cases[] = {
      {"no window member", "{\"timeout_seconds\": 30}", 30, 32768},
      {"window 0 means none", "{\"zmodem_window\": 0}", 10, 0},
      {"negative timeout", "{\"timeout_seconds\": -3}", 10, 32768},
      {"names in any case", "{\"TIMEOUT_SECONDS\": 60, \"Zmodem_Window\": 131072}", 60, 131072},
      {"malformed", "{\"timeout_seconds\": 60,", 10, 32768},
      {"wrong kind", "{\"timeout_seconds\": \"60\"}", 10, 32768},
      {"not JSON", "timeout=60", 10, 32768},
  };
  // Text that can't be parsed gives the defaults for everything: the malformed case contains a
  // timeout of 60 and still reads as 10. The window is compared through optionsFrom, so an absent
  // member (32768) and a stored 0 can be told apart.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(path, c.text);
    xferSettings r = loadSettings(path);
    EXPECT_EQ(r.TimeoutSeconds, c.timeout);
    EXPECT_EQ(optionsFrom(r).Window, c.window);
  }
  // A timeout read as -3 is written back as 10.
  put(path, "{\"timeout_seconds\": -3}");
  ASSERT_FALSE(saveSettings(path, loadSettings(path)));
  EXPECT_EQ(slurp(path), "{\n  \"timeout_seconds\": 10\n}");
}

// A fraction of -1 means that the total is unknown, and a total of 0 or less counts as unknown.
// With 5120 of 20480 bytes the fraction is 0.25. The strip shortens sizes, while the label gives
// exact byte counts.
TEST(TransferProgress, StripAndLabel) {
  lineXfer x;
  x.verb = "Receiving";
  EXPECT_EQ(x.strip(), (std::pair<std::string, double>{"Receiving\u2026", -1}));
  EXPECT_EQ(x.label(), "Cancel the transfer");
  x.progress({"", 300, 0});
  EXPECT_EQ(x.strip().first, "Receiving: 300 bytes");
  EXPECT_EQ(x.label(), "Cancel the transfer (300 bytes)");
  x.progress({"x.bin", 5120, 20480});
  EXPECT_EQ(x.strip(), (std::pair<std::string, double>{"Receiving x.bin: 5120 bytes of 20.0 KB", 0.25}));
  EXPECT_EQ(x.label(), "Cancel the transfer (x.bin, 5120 of 20480 bytes)");
  x.progress({"", 6000, -1});  // no name in this report: the last one stays
  EXPECT_EQ(x.label(), "Cancel the transfer (x.bin, 6000 bytes)");
  // The total was -1 after the previous report and resumed doesn't touch it, so the strip shows
  // only the count.
  x.resumed("data.bin", 600);
  EXPECT_EQ(x.strip().first, "Receiving data.bin: 600 bytes");
}

// The strip is redrawn as the transfer moves, but not for every block: at
// most once per kRedraw, and at once for each new file.
TEST(TransferProgress, RedrawsAreThrottled) {
  lineXfer x;
  int draws = 0;
  x.redraw = [&] { draws++; };
  const auto t0 = std::chrono::steady_clock::now();
  // The first block brings a new name and draws at once, as does b.bin afterwards, which makes the
  // lower bound of 2. Every other draw needs a full kRedraw since the last one, so the elapsed
  // time bounds their number however slow the machine is.
  for (int i = 0; i < 10000; ++i) x.progress({"a.bin", i * 1024, 10000 * 1024});
  x.progress({"b.bin", 0, 10});
  const auto spent = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(draws, 2);
  EXPECT_LE(draws, 2 + int(spent / lineXfer::kRedraw)) << "a redraw for every block";
}

TEST(TransferNames, SafeName) {
  struct {
    std::string in, want;
  } cases[] = {
      {" ..report.txt.. ", "report.txt"},
      {". . .", "telesoftware.bin"},
      {"", "telesoftware.bin"},
      {"con.txt", "_con.txt"},
      {"Nul", "_Nul"},
      {"lpt9.bin", "_lpt9.bin"},
      {"COM0.txt", "COM0.txt"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {std::string(150, 'a'), std::string(100, 'a')},
      // A two-byte character across byte 100 goes whole.
      {std::string(99, 'a') + "\u00e9tude", std::string(99, 'a')},
      {std::string(98, 'a') + "\u00e9tude", std::string(98, 'a') + "\u00e9"},
      // Three- and four-byte characters across the cut go whole too.
      {std::string(98, 'a') + "\u20ac.txt", std::string(98, 'a')},
      {std::string(97, 'a') + "\U0001F600.txt", std::string(97, 'a')},
      {std::string(96, 'a') + "\U0001F600.txt", std::string(96, 'a') + "\U0001F600"},
  };
  // Spaces and dots are stripped from both ends, and a name with nothing left gets the fallback.
  // Windows device names get an underscore in any case and with any extension, but COM0 isn't one
  // of them. The limit is 100 bytes, not characters: 99 letters plus a two-byte character make
  // 101, so that character is dropped, while 98 plus 2 just fits.
  for (auto& c : cases) EXPECT_EQ(safeName(c.in), c.want) << c.in;
}

TEST(TransferNames, SaveNewNeverReplaces) {
  TempDir d;
  std::string dir = d.str("sub/folder");
  // The nested folder doesn't exist before this call; saveNew creates it.
  auto a = saveNew(dir, "archive.tar.gz", bytes("one"));
  auto b = saveNew(dir, "archive.tar.gz", bytes("two"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(fs::path(*a).filename(), "archive.tar.gz");
  // The number goes before the last extension only, so .tar stays with the stem. A name without an
  // extension gets it at the end.
  EXPECT_EQ(fs::path(*b).filename(), "archive.tar (2).gz");
  EXPECT_EQ(slurp(*a), "one");
  EXPECT_EQ(numberedName("plot.svg", 3), "plot (3).svg");
  EXPECT_EQ(numberedName("README", 2), "README (2)");

  // Two saves of one name at the same moment get two names.
  std::set<std::string> names;
  std::vector<std::future<base::Result<std::string>>> fut;
  // launch::async forces real threads, since a deferred call would run in get() one after another
  // and never compete. The lambdas borrow dir, which outlives them because every future is waited
  // for below.
  for (int i = 0; i < 8; i++)
    fut.push_back(std::async(std::launch::async, [&] { return saveNew(dir, "same.txt", bytes("x")); }));
  for (auto& f : fut) {
    auto r = f.get();
    ASSERT_TRUE(r);
    names.insert(*r);
  }
  // The set folds equal names together, so a size of 8 proves that no two saves shared one.
  EXPECT_EQ(names.size(), 8u);

  std::string full = d.str("full");
  fs::create_directories(full);
  // Takes every name saveNew may try. Number 1 has to be the plain x.bin, or that name would still
  // be free and the save would succeed.
  for (int n = 1; n <= 999; n++) put(full + "/" + numberedName("x.bin", n), "");
  auto r = saveNew(full, "x.bin", bytes("data"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no free name for the file in " + full);
}

// Partial files: reuse, age, links, files in use and what Close leaves.
class Partials : public ::testing::Test {
 protected:
  // Must stay declared before dir, which is initialised from it.
  TempDir d;
  std::string dir = d.str();
  // Stays uncancelled in these tests; the one that cancels declares its own.
  base::Deadline ctx;

  // Plants a left-over such as ".data.bin.qd-partial-a", filled with 'p' so that a test can tell
  // old bytes from newly written ones. The age is set last because writing the file would reset
  // its time.
  std::string partial(const std::string& name, const std::string& suffix, size_t size, std::chrono::seconds ago) {
    std::string p = dir + "/." + name + ".qd-partial-" + suffix;
    put(p, std::string(size, 'p'));
    age(p, ago);
    return p;
  }
};

TEST_F(Partials, TheLargestOldEnoughPartialThatFitsIsReused) {
  // With a file of 1000 bytes on offer, c (1200) is too large and d (900) would fit best but is
  // only 5 s old. That leaves the two of 600 bytes.
  std::string a = partial("data.bin", "a", 600, 60s);
  partial("data.bin", "b", 600, 60s);
  partial("data.bin", "c", 1200, 60s);  // larger than the file
  partial("data.bin", "d", 900, 5s);    // still being written, perhaps
  auto s = newLocalSink(ctx, dir, "data.bin", true, 1000);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->partial(), a);
  EXPECT_EQ((*s)->have(), 600);
  EXPECT_EQ((*s)->Offset(), 600);
  // zlib computes the expected value separately over the same 600 bytes, so this checks that the
  // sink really read the prefix it is going to continue.
  uint32_t want = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(std::string(600, 'p').data()), 600));
  EXPECT_EQ((*s)->PrefixCRC().value(), want);

  // A second sink of the same name does not get the one in use.
  auto t = newLocalSink(ctx, dir, "data.bin", true, 1000);
  ASSERT_TRUE(t);
  EXPECT_NE((*t)->partial(), a);
  EXPECT_EQ((*t)->have(), 600);  // the other 600-byte one

  // 600 old bytes plus 400 new ones make the 1000 that were announced. The two letters show that
  // the new data was appended and not written over the start.
  ASSERT_TRUE((*s)->Write(bytes(std::string(400, 'q'))));
  ASSERT_FALSE((*s)->Close(true));
  EXPECT_EQ(fs::path((*s)->path()).filename(), "data.bin");
  EXPECT_EQ(slurp((*s)->path()), std::string(600, 'p') + std::string(400, 'q'));
  // Left-overs of the name go, except the one in use and the young one.
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  // Partial a has become data.bin and c was cleared away. The second sink's file and the young d
  // remain.
  EXPECT_EQ(left, (std::set<std::string>{"data.bin", fs::path((*t)->partial()).filename().string(),
                                          ".data.bin.qd-partial-d"}));
  ASSERT_FALSE((*t)->Close(false));
}

// Another window (another process) receiving the same name, stalled long
// past the reuse age: its partial is locked, so it is neither reused nor
// cleared away by a transfer here.
TEST_F(Partials, APartialLockedElsewhereIsLeftAlone) {
  std::string theirs = partial("data.bin", "them", 600, 30s);
  int fd = ::open(theirs.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // flock locks belong to the open file description, so this separate open conflicts with the
  // sink's just as another process would. LOCK_NB makes a conflict fail the test instead of
  // hanging it.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  auto s = newLocalSink(ctx, dir, "data.bin", true, 1000);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->have(), 0);
  ASSERT_TRUE((*s)->Write(bytes(std::string(1000, 'q'))));
  ASSERT_FALSE((*s)->Close(true));
  // Checked after Close, because the clean-up of left-overs runs there and must spare the locked
  // file too.
  EXPECT_EQ(slurp(theirs), std::string(600, 'p'));
  ::close(fd);
}

TEST_F(Partials, ALinkNamedLikeAPartialIsNeverFollowed) {
  std::string victim = d.str("victim");
  put(victim, std::string(500, 'v'));
  std::string link = dir + "/.data.bin.qd-partial-zz";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  auto s = newLocalSink(ctx, dir, "data.bin", true, 1000);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->have(), 0);
  ASSERT_TRUE((*s)->Write(bytes("new")));
  ASSERT_FALSE((*s)->Close(true));
  EXPECT_EQ(slurp(victim), std::string(500, 'v'));
  // is_symlink looks at the link itself, so this shows that the clean-up didn't remove it, while
  // the check above shows that its target is unchanged.
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(Partials, WhatCloseLeaves) {
  struct {
    const char* name;
    bool resume, cancel;
    std::string data;
    bool keptFile;
  } cases[] = {
      {"failed ZMODEM file with data is kept", true, false, std::string(12288, 'z'), true},
      {"failed ZMODEM file without data goes", true, false, "", false},
      {"cancelled ZMODEM file goes", true, true, "abc", false},
      {"failed YMODEM file goes", false, false, "abc", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that the partial kept by the first one can't be picked up
    // by the next.
    TempDir sub;
    // Hides the fixture's deadline on purpose: a cancelled one would carry over into the following
    // cases.
    base::Deadline ctx;
    auto s = newLocalSink(ctx, sub.str(), "data.bin", c.resume, -1);
    ASSERT_TRUE(s);
    if (!c.data.empty()) {
      ASSERT_TRUE((*s)->Write(bytes(c.data)));
    }
    // The cancel has to come before Close, which gets the same argument in every case and must
    // tell a cancelled transfer from a failed one.
    if (c.cancel) ctx.Cancel();
    ASSERT_FALSE((*s)->Close(false));
    EXPECT_EQ(fs::exists((*s)->partial()), c.keptFile);
    EXPECT_EQ((*s)->kept(), c.keptFile ? int64_t(c.data.size()) : 0);
    EXPECT_EQ((*s)->path(), "");
  }
}

TEST_F(Partials, ACompleteFileWithoutAFinalNameIsKept) {
  for (int n = 1; n <= 999; n++) put(dir + "/" + numberedName("x.bin", n), "");
  // Opening succeeds although every name is taken, since the final name is only settled in Close.
  auto s = newLocalSink(ctx, dir, "x.bin", false, -1);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Write(bytes("precious")));
  base::Error e = (*s)->Close(true);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("no free name for the file in"), std::string::npos);
  // The error must say where the data is, because the partial is then the only copy of a complete
  // file.
  EXPECT_NE(e.Text().find((*s)->partial()), std::string::npos) << e.Text();
  EXPECT_EQ(slurp((*s)->partial()), "precious");
}

TEST_F(Partials, SentNamesAreCleaned) {
  struct {
    const char* sent;
    const char* final;
  } cases[] = {{"..", "received.bin"}, {"/", "received.bin"}, {"\x01\x02", "received.bin"},
               {"con.txt", "_con.txt"}, {"../../etc/passwd", "passwd"}, {"a\\b\\c.txt", "c.txt"}};
  for (auto& c : cases) {
    auto s = newLocalSink(ctx, dir, c.sent, false, -1);
    ASSERT_TRUE(s) << c.sent;
    // Only the last path component counts, with a backslash as a separator too, and a name with
    // nothing usable becomes received.bin. name() stays received.bin in all three such cases,
    // although their saved files must get different numbers.
    EXPECT_EQ((*s)->name(), c.final) << c.sent;
    ASSERT_FALSE((*s)->Close(true));
    EXPECT_EQ(fs::path((*s)->path()).parent_path(), fs::path(dir));
  }
  // A name that exists already gets the next numbered one.
  auto s = newLocalSink(ctx, dir, "passwd", false, -1);
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->Close(true));
  EXPECT_EQ(fs::path((*s)->path()).filename(), "passwd (2)");
}

}  // namespace
}  // namespace terminalapp
