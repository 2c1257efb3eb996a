// Kermit against C-Kermit (`kermit`) on a pty slave that is its controlling
// terminal (it will not run on a socketpair), through a relay that counts
// the bytes and can drop or flip some. Its settings go in a command file
// given first on its command line.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "pkg/filexfer/kermit.hpp"
#include "pkg/filexfer/testsupport/memline.hpp"
#include "pkg/filexfer/testsupport/peerline.hpp"
#include "pkg/filexfer/testsupport/rig.hpp"

namespace filexfer {
namespace {

using namespace std::chrono_literals;
using namespace filexfer::testing;

// C-Kermit in its own folder on a pty, joined to our FeedPort. Its settings
// go in cfg.ksc, given first on its command line.
class CKermit : public PeerLine {
 public:
  // settings: lines of the command file after "set delay 0".
  void start(const std::vector<std::string>& settings, const std::vector<std::string>& args,
             rig::Relay::Damage fromPeer = {}, rig::Relay::Damage toPeer = {}) {
    std::vector<std::string> argv{"kermit", "cfg.ksc"};
    argv.insert(argv.end(), args.begin(), args.end());
    launch(settings, argv, std::move(fromPeer), std::move(toPeer));
  }
  // As a server under a shell, so that the hangup it sends its parent on a
  // logout hits the shell, never us; its exit status goes to "status".
  void startServer(const std::vector<std::string>& settings) {
    launch(settings, {"sh", "-c", "kermit cfg.ksc -Y -x; echo $? > status"}, {}, {});
  }
  std::string status() const {
    auto s = rig::ReadFile(path("status"));
    return std::string(s.begin(), s.end());
  }
  std::string log() const { return peer ? peer->Stderr() : ""; }

 private:
  void launch(const std::vector<std::string>& settings, const std::vector<std::string>& argv,
              rig::Relay::Damage fromPeer, rig::Relay::Damage toPeer) {
    std::ofstream cfg(path("cfg.ksc"));
    cfg << "set delay 0\n";
    for (const auto& s : settings) cfg << s << "\n";
    cfg.close();
    PeerLine::start(argv, rig::Line::Pty, std::move(fromPeer), std::move(toPeer));
  }
};

struct Named {
  std::string name;
  std::vector<uint8_t> data;
};

std::vector<Named> batch() {
  std::vector<uint8_t> mixed = rig::RandomBytes(60000, 11);
  // Runs for the repeat prefix, control and 8-bit bytes in plenty.
  mixed.insert(mixed.end(), 3000, 0);
  mixed.insert(mixed.end(), 200, '~');
  mixed.insert(mixed.end(), 300, 0xFF);
  return {{"mixed.bin", mixed}, {"empty", {}}, {"ReadMe.txt", std::vector<uint8_t>(5000, '#')}};
}

std::vector<SendFile> sendFiles(const std::vector<Named>& b) {
  std::vector<SendFile> out;
  for (const auto& f : b) {
    out.push_back(SendFile{"/somewhere/" + f.name, static_cast<int64_t>(f.data.size()),
                           TimePoint(std::chrono::seconds(1600000000)), 0, std::make_shared<BytesReader>(f.data)});
  }
  return out;
}

int64_t fileSize(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(CKermitReceiver, TakesOurBatch) {
  struct Case {
    const char* name;
    KermitOptions k;
    std::vector<std::string> settings, args;
    rig::Relay::Damage toPeer, fromPeer;
  };
  auto opts = [](int packet, int window, int check) {
    KermitOptions k;
    k.Packet = packet;
    k.Window = window;
    k.Check = check;
    return k;
  };
  KermitOptions eight = opts(0, 0, 0);
  eight.EightBit = true;
  const Case cases[] = {
      {"defaults", {}, {}, {}, {}, {}},
      {"window 1", opts(0, 1, 0), {}, {}, {}, {}},
      {"window 31", opts(0, 31, 0), {}, {"-v", "31"}, {}, {}},
      {"packets of 90", opts(90, 0, 0), {}, {}, {}, {}},
      {"packets of 9024", opts(9024, 0, 0), {}, {"-e", "9024"}, {}, {}},
      {"block check 1", opts(0, 0, 1), {}, {}, {}, {}},
      {"block check 2", opts(0, 0, 2), {}, {}, {}, {}},
      {"8th-bit prefixing on a 7-bit line", eight, {}, {"-p", "space"}, {}, {}},
      {"repeat counts off", {}, {"set repeat counts off"}, {}, {}, {}},
      {"attributes off", {}, {"set attributes off"}, {}, {}, {}},
      {"drops and flips both ways", {}, {}, {}, {{{3000, false}, {9000, true}, {20000, true}}},
       {{{40, true}, {200, false}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CKermit ck;
    std::vector<std::string> args = c.args;
    for (auto a : {"-Y", "-q", "-i", "-r"}) args.emplace_back(a);
    ck.start(c.settings, args, c.fromPeer, c.toPeer);
    Options o;
    o.Kermit = c.k;
    o.Timeout = 2s;
    auto b = batch();
    std::vector<KermitOutcome> out;
    auto err = SendKermit(base::Deadline(), ck.port, sendFiles(b), o, &out);
    ASSERT_FALSE(err) << err.Text() << ck.log();
    EXPECT_EQ(ck.finish(), 0) << ck.log();
    for (size_t i = 0; i < b.size(); i++) {
      EXPECT_EQ(out[i], KermitOutcome::Sent) << b[i].name;
      auto got = rig::ReadFile(ck.path(b[i].name));
      EXPECT_EQ(fileSize(ck.path(b[i].name)), static_cast<int64_t>(b[i].data.size())) << b[i].name;
      EXPECT_TRUE(got == b[i].data) << b[i].name;
    }
  }
}

TEST(CKermitReceiver, CollisionDiscardRefusesOneFile) {
  CKermit ck;
  rig::WriteFile(ck.path("mixed.bin"), {'o', 'l', 'd'});
  ck.start({"set file collision discard"}, {"-Y", "-q", "-i", "-r"});
  auto b = batch();
  std::vector<KermitOutcome> out;
  Options o;
  o.Timeout = 2s;
  auto err = SendKermit(base::Deadline(), ck.port, sendFiles(b), o, &out);
  ASSERT_FALSE(err) << err.Text() << ck.log();
  EXPECT_EQ(ck.finish(), 0) << ck.log();
  EXPECT_EQ(out, (std::vector<KermitOutcome>{KermitOutcome::Refused, KermitOutcome::Sent, KermitOutcome::Sent}));
  EXPECT_EQ(rig::ReadFile(ck.path("mixed.bin")), (std::vector<uint8_t>{'o', 'l', 'd'}));
  EXPECT_EQ(rig::ReadFile(ck.path("ReadMe.txt")), b[2].data);
}

// C-Kermit sending a, ReadMe.txt and an empty file; our ReceiveKermit.
TEST(CKermitSender, OurReceiverTakesTheBatch) {
  struct Case {
    const char* name;
    std::vector<std::string> settings, args;
    const char* readme;  // the name ReadMe.txt arrives under
    rig::Relay::Damage fromPeer, toPeer;
  };
  const Case cases[] = {
      {"defaults: names in capitals come in small", {}, {}, "readme.txt", {}, {}},
      {"-P keeps the name as it is", {}, {"-P"}, "ReadMe.txt", {}, {}},
      {"packets of 94", {}, {"-e", "94"}, "readme.txt", {}, {}},
      {"packets of 9024", {}, {"-e", "9024"}, "readme.txt", {}, {}},
      {"window 1", {}, {"-v", "1"}, "readme.txt", {}, {}},
      {"window 31", {}, {"-v", "31"}, "readme.txt", {}, {}},
      {"block check 1", {"set block-check 1"}, {}, "readme.txt", {}, {}},
      {"block check 2", {"set block-check 2"}, {}, "readme.txt", {}, {}},
      {"repeat counts off", {"set repeat counts off"}, {}, "readme.txt", {}, {}},
      {"attributes off", {"set attributes off"}, {}, "readme.txt", {}, {}},
      {"8th-bit prefixing on a 7-bit line", {}, {"-p", "space"}, "readme.txt", {}, {}},
      {"a reliable line (-I) does not make it stream", {}, {"-I"}, "readme.txt", {}, {}},
      {"drops and flips both ways", {}, {}, "readme.txt", {{{2000, false}, {7000, true}, {30000, true}}},
       {{{60, true}, {150, false}}}},
  };
  auto b = batch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CKermit ck;
    std::vector<std::string> args = c.args;
    for (auto a : {"-Y", "-q", "-i", "-s"}) args.emplace_back(a);
    for (const auto& f : b) {
      rig::WriteFile(ck.path(f.name), f.data);
      args.push_back(f.name);
    }
    ck.start(c.settings, args, c.fromPeer, c.toPeer);
    Options o;
    o.Timeout = 2s;
    Received got;
    auto [n, err] = ReceiveKermit(base::Deadline(), ck.port, got.open(), o);
    ASSERT_FALSE(err) << err.Text() << ck.log();
    EXPECT_EQ(ck.finish(), 0) << ck.log();
    EXPECT_EQ(n, 3);
    ASSERT_EQ(got.files.size(), 3u);
    const std::string names[] = {"mixed.bin", "empty", c.readme};
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(got.files[i].name, names[i]);
      EXPECT_TRUE(got.files[i].ok && got.files[i].closes == 1) << names[i];
      EXPECT_TRUE(got.files[i].data == b[i].data) << names[i];
    }
  }
}

// C-Kermit as a server with its defaults: *.txt files go as text, with CR LF
// line ends and their local size declared, and land with LF line ends.
class CKermitServer : public ::testing::Test {
 protected:
  CKermit ck;
  void SetUp() override {
    rig::WriteFile(ck.path("one.txt"), {'1'});
    rig::WriteFile(ck.path("two.txt"), {'2', '2', '\n'});
    rig::WriteFile(ck.path("other.bin"), {'x'});
  }
  void start(const std::vector<std::string>& settings = {}) {
    ck.startServer(settings);
  }
  static Options opt() {
    Options o;
    o.Timeout = 3s;
    return o;
  }
  std::pair<std::string, base::Error> command(char c, std::vector<std::string> args = {}) {
    return KermitCommand(base::Deadline(), ck.port, c, args, opt());
  }
};

TEST_F(CKermitServer, GetListChangeFolderAndFinish) {
  start();
  Received got;
  auto [n, err] = GetKermit(base::Deadline(), ck.port, "*.txt", got.open(), opt());
  ASSERT_FALSE(err) << err.Text() << ck.log();
  EXPECT_EQ(n, 2);
  std::map<std::string, std::string> files;
  for (const auto& f : got.files) files[f.name] = std::string(f.data.begin(), f.data.end());
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"one.txt", "1"}, {"two.txt", "22\n"}}));

  auto [n2, err2] = GetKermit(base::Deadline(), ck.port, "nosuch", got.open(), opt());
  EXPECT_EQ(err2.Text(), "filexfer: transfer cancelled by the other end: File not found");
  EXPECT_EQ(n2, 0);

  auto [listing, err3] = command('D');
  ASSERT_FALSE(err3) << err3.Text();
  EXPECT_NE(listing.find("one.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("other.bin"), std::string::npos) << listing;

  // The server says its CD reply twice; the second must be drained, so the
  // next command's answer is its own.
  auto [cd, err4] = command('C', {"/tmp"});
  ASSERT_FALSE(err4) << err4.Text();
  EXPECT_EQ(cd, "/tmp");
  auto [cd2, err5] = command('C', {ck.dir.Path() + "/no-such-folder"});
  EXPECT_EQ(err5.Text(), "filexfer: transfer cancelled by the other end: Can't change directory");
  EXPECT_EQ(cd2, "");

  auto [fin, err6] = command('F');
  EXPECT_FALSE(err6) << err6.Text();
  ck.finish();
  // An earlier command was refused: 8.
  EXPECT_EQ(ck.status(), "8\n");
}

// A text file of many packets comes back as it was on the server's disk,
// whichever packet its line ends fall in; a lone CR is no line end. A
// binary file's CR LF pairs are its data.
TEST_F(CKermitServer, TextFilesGetLocalLineEndsBinaryFilesAsSent) {
  std::string text;
  for (int i = 0; i < 3000; i++) text += fmt::format("line {}{}\n", i, i == 1500 ? "\rlone" : "");
  text += "ends in a CR\r";
  const std::vector<uint8_t> lines(text.begin(), text.end());
  const std::vector<uint8_t> bin{'a', '\r', '\n', 'b', '\r', '\n', '\r'};
  rig::WriteFile(ck.path("lines.txt"), lines);
  rig::WriteFile(ck.path("crlf.bin"), bin);
  start();
  for (const auto& [name, want] : {std::pair{"lines.txt", lines}, std::pair{"crlf.bin", bin}}) {
    SCOPED_TRACE(name);
    Received got;
    auto [n, err] = GetKermit(base::Deadline(), ck.port, name, got.open(), opt());
    ASSERT_FALSE(err) << err.Text() << ck.log();
    ASSERT_EQ(n, 1);
    EXPECT_TRUE(got.files[0].data == want) << std::string(got.files[0].data.begin(), got.files[0].data.end()).substr(0, 200);
  }
}

TEST_F(CKermitServer, FinishAfterSuccessExitsZero) {
  start();
  auto [cd, err] = command('C', {"/tmp"});
  ASSERT_FALSE(err) << err.Text() << ck.log();
  auto [fin, err2] = command('F');
  EXPECT_FALSE(err2) << err2.Text();
  ck.finish();
  EXPECT_EQ(ck.status(), "0\n");
}

TEST_F(CKermitServer, DisabledChangeOfFolder) {
  start({"disable cd"});
  auto [cd, err] = command('C', {"/tmp"});
  EXPECT_EQ(err.Text(), "filexfer: transfer cancelled by the other end: REMOTE CD disabled") << ck.log();
  command('F');
  ck.finish();
}

TEST_F(CKermitServer, LogoutIsAcknowledged) {
  start();
  auto [reply, err] = command('L');
  EXPECT_FALSE(err) << err.Text() << ck.log();
  ck.finish();
}

}  // namespace
}  // namespace filexfer
