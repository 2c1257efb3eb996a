// IBM 5250 sessions end to end: the real qdterminal, on an X server of its
// own, opens 'telnet://127.0.0.1:PORT?emulation=ibm-3179-2' against a
// scripted TN5250 host of this test (Debian has none). The host negotiates,
// writes a display with a numeric input field while the keyboard stays
// locked, and unlocks it with a second Write To Display (control characters
// 00 08) and a Read MDT Fields when the test says so. A picture of the
// window is probed cell by cell: "3179-2" and "X SYSTEM" on the status row
// until the unlock, the 5250 soft keys; digits typed into the field reach
// the host in the read reply after Enter. The pictures are kept as
// terminalapp-shots/ibm5250-*.ppm in the build folder.
#include <poll.h>

#include <atomic>
#include <mutex>
#include <stop_token>

#include "pkg/terminal/ibm/tn5250/testsupport/recordbuilder.hpp"
#include "pkg/terminalapp/testsupport/ibm_e2e.hpp"

namespace {

using namespace ibme2e;
using tn5250::testbuild::Bytes;
using tn5250::testbuild::Cmds;
using tn5250::testbuild::gds;
using tn5250::testbuild::telnetFrame;

// One connection on a loopback port: the start of negotiation and a locked
// display at once, the unlock when asked; everything the terminal sends is
// kept.
class Host {
 public:
  Host() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (lfd_ < 0 || ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 1) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~Host() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (lfd_ >= 0) ::close(lfd_);
  }
  void Unlock() { unlock_ = true; }
  Bytes Received() {
    std::lock_guard lk(mu_);
    return got_;
  }
  int port = 0;

 private:
  void send(int fd, const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += size_t(n);
    }
  }
  void serve(std::stop_token st) {
    int fd = -1;
    while (!st.stop_requested() && fd < 0) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) return;
    // DO TTYPE, SEND, then EOR and BINARY both ways.
    send(fd, {0xFF, 0xFD, 0x18, 0xFF, 0xFA, 0x18, 0x01, 0xFF, 0xF0, 0xFF, 0xFD, 0x19, 0xFF, 0xFB, 0x19, 0xFF, 0xFD,
              0x00, 0xFF, 0xFB, 0x00});
    // "NUMBER" and a numeric-only field of 6 on row 2; the keyboard stays
    // locked (no 08 in the second control character).
    send(fd, telnetFrame(gds(0x00, 0x00,
                        Cmds().clearUnit().wtd(0x00, 0x00).sba(1, 2).raw({0x22}).text("NUMBER").sba(2, 1).sf(
                            0x4300, 0x24, 6))));
    bool unlocked = false;
    while (!st.stop_requested()) {
      if (unlock_ && !unlocked) {
        send(fd, telnetFrame(gds(0x00, 0x00, Cmds().wtd(0x00, 0x08).read(0x52, 0x00, 0x00))));
        unlocked = true;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      uint8_t buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lk(mu_);
      got_.insert(got_.end(), buf, buf + n);
    }
    ::close(fd);
  }
  int lfd_ = -1;
  std::atomic<bool> unlock_{false};
  std::mutex mu_;
  Bytes got_;
  std::jthread thread_;
};

TEST_F(IBME2E, IBM5250LockedUntilTheHostUnlocksThenTypedDigitsReachIt) {
  Host host;
  ASSERT_NE(host.port, 0);
  launch(fmt::format("telnet://127.0.0.1:{}?emulation=ibm-3179-2", host.port));
  if (HasFatalFailure()) return;

  // The cursor sits in the numeric field (row 1, column 1) in turquoise.
  Grid g;
  Picture p = shootUntil("ibm5250-locked.ppm", g, kIBMTurquoise, 1, 1, [&](const Picture& p) {
    return g.Ink(p, 0, 24, kIBMBlue) > 0 && g.Ink(p, 9, 24, kIBMYellow) > 0;
  });
  ASSERT_TRUE(g.ok) << "no cursor block in the numeric field";
  expectText(p, g, 0, 24, "3179-2", kIBMBlue);
  expectText(p, g, 9, 24, "X SYSTEM", kIBMYellow);
  expectText(p, g, 2, 0, "NUMBER", kIBMWhite);
  expectText(p, g, 48, 24, "NUMERIC", kIBMBlue);
  expectText(p, g, 72, 24, "002/002", kIBMBlue);
  EXPECT_GE(softKeys(p, g, 25), 10) << "the 5250 soft keys";

  // The host's unlock clears "X SYSTEM".
  host.Unlock();
  p = shootUntil("ibm5250-unlocked.ppm", g, kIBMTurquoise, 1, 1,
                 [&](const Picture& p) { return g.Lit(p, 9, 24) == 0; });
  for (int c = 9; c <= 16; ++c) EXPECT_EQ(g.Lit(p, c, 24), 0) << "status column " << c;

  // Digits typed into the field reach the host in the read reply.
  ASSERT_TRUE(sh(fmt::format("DISPLAY={} xdotool windowfocus --sync {}", x->display, win)).has_value());
  ASSERT_TRUE(sh(fmt::format("DISPLAY={} xdotool type 4711", x->display)).has_value());
  p = shootUntil("ibm5250-typed.ppm", g, kIBMTurquoise, 1, 1,
                 [&](const Picture& p) { return g.Lit(p, 4, 1) > 0; });
  ASSERT_TRUE(sh(fmt::format("DISPLAY={} xdotool key Return", x->display)).has_value());
  // Row 2 column 6 (after four digits), Enter, then the field at row 2
  // column 2 with its digits.
  const Bytes reply = telnetFrame(gds(0x00, 0x03, {0x02, 0x06, 0xF1, 0x11, 0x02, 0x02, 0xF4, 0xF7, 0xF1, 0xF1}));
  EXPECT_TRUE(waitFor([&] {
    Bytes got = host.Received();
    return std::search(got.begin(), got.end(), reply.begin(), reply.end()) != got.end();
  })) << "the read reply did not arrive; the host got " << testing::PrintToString(host.Received());
  p = shootUntil("ibm5250-sent.ppm", g, kIBMTurquoise, 1, 1,
                 [&](const Picture& p) { return g.Ink(p, 9, 24, kIBMYellow) > 0; });
  expectText(p, g, 9, 24, "X SYSTEM", kIBMYellow);
}

}  // namespace
