// XMODEM and YMODEM against lrzsz (sx, rx, sb, rb), on a socketpair and on a
// pty slave that is the peer's controlling terminal, through a relay that
// counts the bytes and can drop or flip some.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "pkg/filexfer/fdline.hpp"
#include "pkg/filexfer/testsupport/memline.hpp"
#include "pkg/filexfer/testsupport/peerline.hpp"
#include "pkg/filexfer/testsupport/rig.hpp"
#include "pkg/filexfer/xymodem.hpp"

namespace filexfer {
namespace {

using namespace std::chrono_literals;
using namespace filexfer::testing;
using rig::Line;

constexpr uint8_t SUB = 0x1A;

class Lrzsz : public ::testing::TestWithParam<Line> {
 protected:
  // Files move slowly through a pty: keep them small there.
  size_t size(size_t socketSize) const { return GetParam() == Line::Pty ? std::min<size_t>(socketSize, 20000) : socketSize; }
};

// On a pty, rx, rb and a streaming sb write their last answer or block and
// then flush their terminal's queues (a drain does not wait on a pty), so
// that last piece can be lost and the engine would wait it out, retry after
// retry, with every file already whole. There the peer's exit ends the wait:
// ctx is cancelled a moment after it (time for the relay to pass what the
// peer wrote last), and a cancel is then as good as no error. The engine
// keeps its usual timeouts, so a peer that a busy machine holds up for a few
// seconds mid-transfer is waited for. The files are checked either way.
class EndWatch {
 public:
  base::Deadline ctx;

  EndWatch(PeerLine& pl, Line line) : lossy_(line == Line::Pty) {
    if (!lossy_) return;
    watcher_ = std::thread([this, peer = pl.peer.get()] {
      while (!stop_.load()) {
        if (peer->WaitFor(50ms) < 0) continue;
        for (int i = 0; i < 20 && !stop_.load(); i++) std::this_thread::sleep_for(50ms);
        ctx.Cancel();
        return;
      }
    });
  }
  ~EndWatch() { stop(); }
  // Joins the watcher: call before PeerLine::finish.
  void stop() {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
  }
  bool acceptable(const base::Error& err) const { return !err || (lossy_ && base::Is(err, ErrCancelled)); }
  bool lossy() const { return lossy_; }

 private:
  bool lossy_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

std::vector<uint8_t> data(size_t n, uint32_t seed) {
  auto d = rig::RandomBytes(n, seed);
  if (!d.empty() && d.back() == SUB) d.back() = 0;
  return d;
}

void setTime(const std::string& path, int64_t secs) {
  timespec ts[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

int64_t fileTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtime;
}

TEST_P(Lrzsz, SxToReceiveXModem) {
  auto f = data(size(5000), 1);
  for (bool trim : {false, true}) {
    SCOPED_TRACE(trim ? "trimmed" : "padded");
    PeerLine pl;
    rig::WriteFile(pl.path("F"), f);
    pl.start({"sx", "-q", "-k", "F"}, GetParam());
    Options o;
    o.TrimPadding = trim;
    BytesWriter w;
    auto [n, err] = ReceiveXModem(base::Deadline(), pl.port, w, o);
    ASSERT_FALSE(err) << err.Text() << pl.peer->Stderr();
    EXPECT_EQ(pl.finish(), 0) << pl.peer->Stderr();
    EXPECT_EQ(n, static_cast<int64_t>(w.data.size()));
    if (trim) {
      EXPECT_EQ(w.data, f);
    } else {
      ASSERT_GE(w.data.size(), f.size());
      EXPECT_EQ(w.data.size() % 128, 0u);
      EXPECT_LT(w.data.size() - f.size(), 128u);
      EXPECT_TRUE(std::equal(f.begin(), f.end(), w.data.begin()));
      EXPECT_TRUE(std::all_of(w.data.begin() + static_cast<long>(f.size()), w.data.end(), [](uint8_t b) { return b == SUB; }));
    }
  }
}

TEST_P(Lrzsz, SendXModemToRx) {
  auto f = data(size(5000), 2);
  size_t blocks1K = (f.size() + 1023) / 1024, blocks128 = (f.size() + 127) / 128;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    uint64_t wire;  // block bytes we send before EOT
  };
  const Case cases[] = {
      {"rx -c gets 1K CRC blocks", {"rx", "-q", "-c", "OUT"}, 0},
      {"rx asks with NAK and gets 128-byte checksum blocks", {"rx", "-q", "OUT"}, blocks128 * 132},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerLine pl;
    pl.start(c.argv, GetParam());
    Options o;
    o.Use1K = true;
    EndWatch end(pl, GetParam());
    BytesReader r(f);
    auto err = SendXModem(end.ctx, pl.port, r, o);
    end.stop();
    ASSERT_TRUE(end.acceptable(err)) << err.Text() << pl.peer->Stderr();
    EXPECT_EQ(pl.finish(), 0) << pl.peer->Stderr();
    auto out = rig::ReadFile(pl.path("OUT"));
    ASSERT_GE(out.size(), f.size());
    EXPECT_TRUE(std::equal(f.begin(), f.end(), out.begin()));
    // Each EOT is one byte; a tail of at most 128 bytes goes in a short block.
    uint64_t want = c.wire;
    if (want == 0) {
      size_t tail = f.size() % 1024;
      want = (tail != 0 && tail <= 128) ? (blocks1K - 1) * 1029 + 133 : blocks1K * 1029;
    }
    EXPECT_GE(pl.toPeer(), want + 1);
    if (!end.lossy()) {
      EXPECT_LE(pl.toPeer(), want + 3);
    }
  }
}

struct BatchFile {
  std::string name;
  std::vector<uint8_t> data;
  int64_t secs;
};

std::vector<BatchFile> batch(size_t big) {
  return {{"a", data(big, 3), 1600000000}, {"empty", {}, 1600000100}, {"b", data(777, 4), 1500000000}};
}

TEST_P(Lrzsz, SbToReceiveYModem) {
  for (bool k : {false, true}) {
    SCOPED_TRACE(k ? "sb -k" : "sb");
    PeerLine pl;
    auto files = batch(size(70000));
    std::vector<std::string> argv{"sb", "-q"};
    if (k) argv.push_back("-k");
    for (const auto& f : files) {
      rig::WriteFile(pl.path(f.name), f.data);
      setTime(pl.path(f.name), f.secs);
      argv.push_back(f.name);
    }
    pl.start(argv, GetParam());
    Received got;
    auto [n, err] = ReceiveYModem(base::Deadline(), pl.port, got.open(), Options{});
    ASSERT_FALSE(err) << err.Text() << pl.peer->Stderr();
    EXPECT_EQ(pl.finish(), 0) << pl.peer->Stderr();
    ASSERT_EQ(n, 3);
    for (size_t i = 0; i < files.size(); i++) {
      EXPECT_EQ(got.files[i].name, files[i].name);
      EXPECT_EQ(got.files[i].size, static_cast<int64_t>(files[i].data.size()));
      EXPECT_EQ(got.files[i].data, files[i].data);
      ASSERT_TRUE(got.files[i].modTime);
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got.files[i].modTime->time_since_epoch()).count(),
                files[i].secs);
      EXPECT_TRUE(got.files[i].ok);
    }
  }
}

TEST_P(Lrzsz, SendYModemToRb) {
  PeerLine pl;
  auto files = batch(size(70000));
  std::vector<SendFile> send;
  for (const auto& f : files) {
    send.push_back(SendFile{"/some/where/" + f.name, static_cast<int64_t>(f.data.size()),
                            TimePoint(std::chrono::seconds(f.secs)), 0, std::make_shared<BytesReader>(f.data)});
  }
  pl.start({"rb", "-q"}, GetParam());
  EndWatch end(pl, GetParam());
  auto err = SendYModem(end.ctx, pl.port, send, Options{});
  end.stop();
  ASSERT_TRUE(end.acceptable(err)) << err.Text() << pl.peer->Stderr();
  EXPECT_EQ(pl.finish(), 0) << pl.peer->Stderr();
  for (const auto& f : files) {
    EXPECT_EQ(rig::ReadFile(pl.path(f.name)), f.data) << f.name;
    EXPECT_EQ(fileTime(pl.path(f.name)), f.secs) << f.name;
  }
}

TEST_P(Lrzsz, YModemGFromSb) {
  auto f = data(size(200000), 5);
  for (bool damage : {false, true}) {
    SCOPED_TRACE(damage ? "a flipped byte" : "clean");
    PeerLine pl;
    rig::WriteFile(pl.path("g"), f);
    rig::Relay::Damage fromPeer;
    if (damage) fromPeer.at[f.size() / 2] = true;
    pl.start({"sb", "-q", "-k", "g"}, GetParam(), fromPeer);
    Options o;
    o.Streaming = true;
    Received got;
    EndWatch end(pl, GetParam());
    auto [n, err] = ReceiveYModem(end.ctx, pl.port, got.open(), o);
    end.stop();
    if (!damage) {
      ASSERT_TRUE(end.acceptable(err)) << err.Text() << pl.peer->Stderr();
      EXPECT_EQ(pl.finish(), 0) << pl.peer->Stderr();
      ASSERT_EQ(n, 1);
      EXPECT_TRUE(got.files[0].ok);
      EXPECT_EQ(got.files[0].data, f);
      // Streaming: nothing from us between the data blocks (G, ACK of the
      // header, G, ACK of the EOT, G and ACK of the batch's end).
      if (!err) {
        EXPECT_LE(pl.toPeer(), 6u);
      }
    } else {
      EXPECT_EQ(err.Text(), "filexfer: protocol error: a damaged block in a streaming transfer");
      // sb streams on and then waits for answers of its own: not ours to wait for.
      ::kill(pl.peer->Pid(), SIGKILL);
      pl.finish();
      ASSERT_EQ(got.files.size(), 1u);
      EXPECT_FALSE(got.files[0].ok);
    }
  }
}

// 300 KiB (block numbers wrap) with bytes dropped by the relay in the data
// direction: the damaged blocks are sent again.
TEST_P(Lrzsz, DropsAreRepaired) {
  // lrzsz obeys XON/XOFF on its terminal while it transfers: across a pty,
  // 300 KiB of random bytes hold enough XOFFs to stall it for its own
  // timeouts, again and again. The socketpair runs cover wrap and repair.
  if (GetParam() == Line::Pty) GTEST_SKIP() << "lrzsz's terminal obeys XOFF in the data";
  auto f = data(300 * 1024, 6);
  rig::Relay::Damage drops;
  drops.at = {{5000, false}, {150000, false}, {290000, false}};
  struct Case {
    const char* name;
    bool weSend, ymodem;
  };
  for (const Case& c : {Case{"sx -k to us", false, false}, Case{"us to rx -c", true, false},
                        Case{"sb -k to us", false, true}, Case{"us to rb", true, true}}) {
    SCOPED_TRACE(c.name);
    PeerLine pl;
    Options o;
    // A dropped byte leaves a short block that waits out a timeout. When we
    // send, that timeout is ours, and the receiver reads what follows as the
    // rest of the block, then drains the line before it answers: a resend
    // every 2 s lands in that drain on a loaded machine, one more error each
    // time, until it gives up. So our resends wait longer than its drain.
    o.Timeout = c.weSend ? 6s : 2s;
    o.Use1K = true;
    o.TrimPadding = true;
    std::vector<uint8_t> got;
    base::Error err;
    if (!c.weSend) {
      rig::WriteFile(pl.path("F"), f);
      pl.start(c.ymodem ? std::vector<std::string>{"sb", "-q", "-k", "F"} : std::vector<std::string>{"sx", "-q", "-k", "F"},
               GetParam(), drops);
      if (c.ymodem) {
        Received r;
        auto res = ReceiveYModem(base::Deadline(), pl.port, r.open(), o);
        err = res.second;
        if (!r.files.empty()) got = r.files[0].data;
      } else {
        BytesWriter w;
        err = ReceiveXModem(base::Deadline(), pl.port, w, o).second;
        got = w.data;
      }
    } else {
      pl.start(c.ymodem ? std::vector<std::string>{"rb", "-q"} : std::vector<std::string>{"rx", "-q", "-c", "F"}, GetParam(),
               {}, drops);
      if (c.ymodem) {
        err = SendYModem(base::Deadline(), pl.port, {SendFile{"F", static_cast<int64_t>(f.size()), std::nullopt, 0,
                                                               std::make_shared<BytesReader>(f)}},
                         o);
      } else {
        BytesReader r(f);
        err = SendXModem(base::Deadline(), pl.port, r, o);
      }
    }
    ASSERT_FALSE(err) << err.Text() << pl.peer->Stderr();
    EXPECT_EQ(pl.finish(), 0) << pl.peer->Stderr();
    if (c.weSend) got = rig::ReadFile(pl.path("F"));
    ASSERT_GE(got.size(), f.size());
    EXPECT_TRUE(std::equal(f.begin(), f.end(), got.begin()));
  }
}

// Our cancel sends the cancel sequence: the peer gives up at once instead of
// waiting out its own timeouts (which take a minute or more).
TEST_P(Lrzsz, PeerStopsSoonAfterOurCancel) {
  auto f = data(size(2 << 20), 7);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool weSend, ymodem;
  };
  const Case cases[] = {
      {"sx", {"sx", "-q", "-k", "F"}, false, false},
      {"rx", {"rx", "-q", "-c", "OUT"}, true, false},
      {"sb", {"sb", "-q", "-k", "F"}, false, true},
      {"rb", {"rb", "-q"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerLine pl;
    if (!c.weSend) rig::WriteFile(pl.path("F"), f);
    pl.start(c.argv, GetParam());
    base::Deadline ctx;
    Options o;
    o.Use1K = true;
    o.Progress = [&](const Progress& p) {
      if (p.Done >= 8192) ctx.Cancel();
    };
    base::Error err;
    if (c.weSend) {
      std::vector<SendFile> files{{"F", static_cast<int64_t>(f.size()), std::nullopt, 0, std::make_shared<BytesReader>(f)}};
      if (c.ymodem) {
        err = SendYModem(ctx, pl.port, files, o);
      } else {
        err = SendXModem(ctx, pl.port, *files[0].R, o);
      }
    } else if (c.ymodem) {
      Received r;
      err = ReceiveYModem(ctx, pl.port, r.open(), o).second;
    } else {
      BytesWriter w;
      err = ReceiveXModem(ctx, pl.port, w, o).second;
    }
    EXPECT_TRUE(base::Is(err, ErrCancelled)) << err.Text();
    auto st = pl.peer->WaitFor(8s);
    EXPECT_GE(st, 0) << "the peer still runs 8 s after our cancel" << pl.peer->Stderr();
    EXPECT_NE(st, 0);
    pl.finish();
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, Lrzsz, ::testing::Values(Line::Socketpair, Line::Pty), lineName);

}  // namespace
}  // namespace filexfer
