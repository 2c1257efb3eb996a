// The session against real file-transfer peers on a pseudo-terminal: lrzsz's
// sz and rz and C-Kermit start transfers, the session reports the right kind
// of start, lends the line, and reports the peer's exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/terminal/net/pty.hpp"
#include "pkg/terminal/term.hpp"
#include "pkg/terminal/testsupport/fakes.hpp"

namespace terminal::net {
namespace {

using namespace terminal::testing;

bool Have(const char* prog) {
  std::string cmd = std::string("command -v ") + prog + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct PeerSession {
  std::filesystem::path dir;
  std::shared_ptr<FakeEmu> emu = std::make_shared<FakeEmu>(80, 24);
  std::shared_ptr<Term> t;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<TransferStart, std::string>> starts;

  // cmd runs under sh once the session's transfer handler is in place (its
  // first line of input), so its first start sequence is not missed.
  explicit PeerSession(const std::string& cmd) {
    char tmpl[] = "/tmp/qd-peer-XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir / "hello.txt") << "hello from the host\n";
    auto pty = StartPTY({"sh", "-c", "read go; exec " + cmd}, dir.string(), 80, 24);
    if (!pty) {
      ADD_FAILURE() << pty.error().Text();
      return;
    }
    t = Term::NewWith(emu, std::shared_ptr<PTY>(std::move(*pty)), nullptr);
    t->SetTransferHandler([this](TransferStart k, std::vector<uint8_t> b) {
      {
        std::lock_guard lk(m);
        starts.emplace_back(k, std::string(b.begin(), b.end()));
      }
      cv.notify_all();
    });
    t->Text("\n");
  }
  ~PeerSession() {
    if (t) {
      t->Close();
      t.reset();
    }
    std::filesystem::remove_all(dir);
  }
  bool WaitStart() {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 30s, [&] { return !starts.empty(); });
  }
};

TEST(TermPeers, StartsOfRealPeersAreRecognised) {
  struct Case {
    const char* prog;
    std::string cmd;
    TransferStart kind;
  } cases[] = {
      {"sz", "sz hello.txt", HostSendsZmodem},
      {"rz", "rz", HostReceivesZmodem},
      // C-Kermit runs under script, which gives it a terminal of its own.
      {"kermit", "script -qc 'kermit -Y -q -s hello.txt' /dev/null", HostSendsKermit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prog);
    if (!Have(c.prog)) {
      ADD_FAILURE() << c.prog << " is not installed (scripts/install-deps)";
      continue;
    }
    PeerSession s(c.cmd);
    ASSERT_TRUE(s.t);
    ASSERT_TRUE(s.WaitStart());
    std::lock_guard lk(s.m);
    EXPECT_EQ(s.starts[0].first, c.kind);
  }
}

// rz waits for a sender; the transfer takes the line, cancels with the
// ZMODEM abort sequence (CAN x 8, then backspaces) and rz gives up: the
// transfer learns the end through onEnd and the session reports rz's exit.
TEST(TermPeers, TransferTakesTheLineAndCancelsRz) {
  if (!Have("rz")) GTEST_SKIP() << "rz is not installed";
  PeerSession s("rz");
  ASSERT_TRUE(s.t);
  ASSERT_TRUE(s.WaitStart());
  std::mutex fm;
  std::string fed;
  base::Event ended;
  auto lease = s.t->TakeLine(
      [&](std::vector<uint8_t> b) {
        std::lock_guard lk(fm);
        fed.append(b.begin(), b.end());
      },
      [&] { ended.Fire(); });
  ASSERT_TRUE(lease);
  std::string abort(8, '\x18');
  abort.append(10, '\x08');
  EXPECT_FALSE(lease->Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(abort.data()), abort.size())));
  ASSERT_TRUE(ended.WaitFor(30s)) << "rz did not end";
  ASSERT_TRUE(s.t->Done().WaitFor(30s));
  auto e = s.t->Exited();
  EXPECT_TRUE(e.Exited);
  EXPECT_NE(e.Code, 0) << "rz reports a cancelled transfer as a failure";
  lease->Release();
}

}  // namespace
}  // namespace terminal::net
