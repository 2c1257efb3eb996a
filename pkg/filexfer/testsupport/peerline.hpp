// A peer program (lrzsz and the like) joined to our FeedPort through a
// counting, damaging relay, for the engine tests against real peers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/filexfer/fdline.hpp"
#include "pkg/filexfer/feedport.hpp"
#include "pkg/filexfer/testsupport/rig.hpp"

namespace filexfer {
namespace rig {
// Test names and messages say the line by name.
inline void PrintTo(Line l, std::ostream* os) { *os << lineName(l); }
}  // namespace rig

namespace testing {

inline std::string lineName(const ::testing::TestParamInfo<rig::Line>& i) { return rig::lineName(i.param); }


using namespace std::chrono_literals;

// One peer joined to our FeedPort through a relay. The peer is the relay's
// side a: aToB is the peer's output.
class PeerLine {
 public:
  rig::TempDir dir;
  std::unique_ptr<rig::Peer> peer;
  FeedPort port;

  void start(const std::vector<std::string>& argv, rig::Line kind, rig::Relay::Damage fromPeer = {},
             rig::Relay::Damage toPeer = {}) {
    auto p = rig::Peer::Start(argv, dir.Path(), kind, 60s);
    ASSERT_TRUE(p) << p.error().Text();
    peer = std::move(*p);
    auto sp = rig::SocketPair();
    ASSERT_TRUE(sp);
    ours_ = sp->first;
    relayEnd_ = sp->second;
    relay_ = std::make_unique<rig::Relay>(peer->Fd(), relayEnd_, std::move(fromPeer), std::move(toPeer));
    line_ = std::make_unique<FdLine>(ours_, ours_, port);
  }
  // Waits for the peer's exit (the relay still carries our last answers),
  // then takes everything down; the peer's exit status.
  int finish() {
    int st = peer->Wait();
    // Let the relay pass what the peer wrote last before we stop reading.
    relay_->Stop();
    line_->Stop();
    return st;
  }
  uint64_t fromPeer() const { return relay_->AToB(); }
  uint64_t toPeer() const { return relay_->BToA(); }
  std::string path(const std::string& name) const { return dir.Path() + "/" + name; }
  ~PeerLine() {
    if (relay_) relay_->Stop();
    if (line_) line_->Stop();
    if (ours_ >= 0) ::close(ours_);
    if (relayEnd_ >= 0) ::close(relayEnd_);
  }

 private:
  int ours_ = -1, relayEnd_ = -1;
  std::unique_ptr<rig::Relay> relay_;
  std::unique_ptr<FdLine> line_;
};

}  // namespace testing
}  // namespace filexfer
