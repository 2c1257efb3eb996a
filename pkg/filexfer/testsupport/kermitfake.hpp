// A scripted Kermit peer for the engine tests: every packet our engine
// writes is parsed with a mirror `kermit` state and handed to a policy that
// queues the answers, so a script's timeouts cost no time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/filexfer/kermitpkt.hpp"
#include "pkg/filexfer/testsupport/memline.hpp"

namespace filexfer::testing {

inline std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string str(std::span<const uint8_t> d) { return {d.begin(), d.end()}; }

// One packet as the fake saw it, its data decoded ("?" when it did not decode).
struct Seen {
  uint8_t typ = 0;
  int seq = 0;
  std::vector<uint8_t> raw;
  std::string data;
};

class FakePeer {
 public:
  ScriptPort port;
  ScriptPort wire;  // what our engine wrote, parsed by `mirror`
  kermit mirror{base::Deadline(), wire, Options{}};
  std::vector<Seen> seen;
  // The peer's Send-Init field (its answer to ours, or its own offer).
  std::string init = "~/ @-#Y3~^>J)0___";
  // Answers to one packet; the default acknowledges everything.
  std::function<void(FakePeer&, const Seen&)> policy;

  FakePeer() {
    port.onWrite = [this](ScriptPort&, std::span<const uint8_t> d) {
      wire.push(d);
      for (;;) {
        auto pk = mirror.recvPkt(Duration::zero());
        if (!pk) break;
        Seen s{pk->typ, pk->seq, pk->data, ""};
        auto dec = mirror.decode(pk->data);
        s.data = dec ? str(*dec) : "?";
        seen.push_back(s);
        if (policy) {
          policy(*this, s);
        } else {
          ack(s);
        }
      }
    };
  }

  // Answers a Send-Init with `init` and takes on the settled values, else
  // acknowledges with data.
  void ack(const Seen& s, std::string_view data = "") {
    if (s.typ == 'S') {
      auto mine = bytes(init);
      push(s.seq, 'Y', mine, 1);
      mirror.settle(parseParams(mine), parseParams(s.raw));
      return;
    }
    push(s.seq, 'Y', bytes(data));
  }
  void push(int seq, uint8_t type, std::span<const uint8_t> data, int check = 0) {
    port.push(mirror.build(seq, type, data, check == 0 ? mirror.chk : check));
  }
  std::string types() const {
    std::string t;
    for (const auto& s : seen) t.push_back(static_cast<char>(s.typ));
    return t;
  }
};

}  // namespace filexfer::testing
