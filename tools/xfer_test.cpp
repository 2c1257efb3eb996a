// The xfer tool's command line: --help, and flags with their value after
// "=" or as the next argument, the second form checked by a real transfer.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "pkg/base/testsupport/command.hpp"
#include "pkg/filexfer/testsupport/memline.hpp"
#include "pkg/filexfer/testsupport/peerline.hpp"
#include "pkg/filexfer/testsupport/rig.hpp"
#include "pkg/filexfer/zmodem.hpp"

namespace filexfer {
namespace {

using namespace std::chrono_literals;
using namespace filexfer::testing;

struct Ran {
  int status = -1;
  std::string out;  // standard output and standard error, in that order
};

Ran run(const std::string& args) {
  qdtest::CommandRun c = qdtest::RunCommand(std::string(XFER_PATH) + " " + args + " 2>/dev/null");
  Ran r;
  r.out = std::move(c.out);
  if (c.status != -1) r.status = WIFEXITED(c.status) ? WEXITSTATUS(c.status) : -1;
  return r;
}

TEST(XferTool, HelpPrintsTheUsageOnStandardOutput) {
  for (const char* flag : {"--help", "-h", "--timeout 5 --help"}) {
    SCOPED_TRACE(flag);
    auto r = run(flag);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("usage: xfer [flags] send PROTO FILE...")) << r.out;
  }
  // Mistakes print it on standard error and fail.
  for (const char* bad : {"--no-such-flag send zmodem F", "send zmodem F --timeout", "--window abc send zmodem F"}) {
    SCOPED_TRACE(bad);
    auto r = run(bad);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
  }
}

// Our end of the line, with what we sent kept.
class RecordingPort : public Port {
 public:
  explicit RecordingPort(FeedPort& p) : port_(p) {}
  void Purge() override { port_.Purge(); }
  base::Result<uint8_t> ReadTimeout(Duration d) override { return port_.ReadTimeout(d); }
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    sent.append(d.begin(), d.end());
    return port_.Write(d);
  }
  std::string sent;

 private:
  FeedPort& port_;
};

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

// "--window 32768" and "--timeout=5" side by side: xfer sends a file to our
// receiver, with its window in force (acknowledgement requests in the data).
TEST(XferTool, FlagValuesAfterASpaceOrAnEqualsSign) {
  auto data = rig::RandomBytes(200000, 31);
  PeerLine pl;
  rig::WriteFile(pl.path("F"), data);
  pl.start({XFER_PATH, "--window", "32768", "--timeout=5", "--zblock", "8192", "send", "zmodem", "F"}, rig::Line::Socketpair);
  Received got;
  RecordingPort port(pl.port);
  auto [n, err] = ReceiveZModem(base::Deadline(), port, got.open(), Options{});
  ASSERT_FALSE(err) << err.Text() << pl.peer->Stderr();
  EXPECT_EQ(pl.finish(), 0) << pl.peer->Stderr();
  EXPECT_EQ(n, 1);
  ASSERT_EQ(got.files.size(), 1u);
  EXPECT_TRUE(got.files[0].data == data);
  // Without a window xfer streams one frame that asks for no ZACK; with it,
  // a ZACK (hex header type 03) answers every half window.
  EXPECT_GE(count(port.sent, "**\x18" "B03"), 10u);
}

}  // namespace
}  // namespace filexfer
