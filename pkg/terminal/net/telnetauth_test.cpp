// The AUTHENTICATION exchange against a scripted host: exact bytes on the
// wire and what the login hooks are told.
#include "pkg/terminal/net/telnetauth.hpp"

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "pkg/terminal/net/telnet.hpp"
#include "pkg/terminal/net/testsupport/telnethost.hpp"

namespace terminal::net {
namespace {

using namespace std::chrono_literals;
using namespace telnetproto;
using namespace telnetauth;
using testutil::Bytes;

// IAC SB AUTHENTICATION payload IAC SE, with 255 doubled inside.
Bytes Sub(const Bytes& payload) {
  // Frames and escapes on its own rather than through the transport's code, so a mistake there
  // shows up as a byte mismatch.
  Bytes b = {IAC, SB, AUTHENTICATION};
  for (uint8_t x : payload) {
    b.push_back(x);
    if (x == IAC) b.push_back(IAC);
  }
  b.push_back(IAC);
  b.push_back(SE);
  return b;
}

// The answer expected when no login can start: type 0 and modifiers 0, with no AUTH byte or data
// after them.
const Bytes kNullIS = Sub({kIS, kTypeNull, 0});

// What the hooks saw, filled on the transport's reader thread.
struct Hooks {
  // Guards the three recorded lists, which the reader thread fills and the test thread reads. The
  // settings below are read by the hooks too, so tests change them before the transport is made.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::array<uint8_t, 2>, bool>> requests;
  std::vector<Bytes> responses;
  std::vector<base::Error> done;
  bool failRequest = false;
  bool failFinish = false;
  // Holds a 255 so that each expected IS built from it also checks the doubling.
  Bytes data = {'A', 'P', IAC, 'Q'};

  // The hooks capture this, so the Hooks object has to outlive the transport. The tests declare it
  // before their Pair, which is therefore destroyed first.
  std::shared_ptr<TelnetKerberos> Make(std::string user) {
    auto k = std::make_shared<TelnetKerberos>();
    k->User = std::move(user);
    k->Request = [this](std::array<uint8_t, 2> pair, bool mutual) -> base::Result<KerberosRequest> {
      std::lock_guard lk(mu);
      requests.emplace_back(pair, mutual);
      if (failRequest) return base::Fail("no ticket");
      // finish stays null for a one-way login; the transport takes its presence as the sign of a
      // mutual one.
      KerberosRequest r{data, nullptr};
      if (mutual) {
        r.finish = [this](std::span<const uint8_t> resp) -> base::Error {
          // Request has returned and let go of mu by the time a RESPONSE arrives, so locking again
          // here can't deadlock.
          std::lock_guard lk2(mu);
          responses.emplace_back(resp.begin(), resp.end());
          return failFinish ? base::Error::New("wrong key") : base::Error();
        };
      }
      return r;
    };
    k->Done = [this](base::Error e) {
      std::lock_guard lk(mu);
      done.push_back(e);
      cv.notify_all();
    };
    return k;
  }
  // Waits until Done has been told n times; then the texts.
  std::vector<std::string> Done(size_t n) {
    std::unique_lock lk(mu);
    // The result of the wait is not checked: after 20 seconds the shorter list is returned and the
    // caller's comparison fails. With n already reached it returns at once.
    cv.wait_for(lk, 20s, [&] { return done.size() >= n; });
    std::vector<std::string> out;
    // An error converts to true when it is set, so an empty one, meaning the server accepted,
    // becomes "ok".
    for (auto& e : done) out.push_back(e ? e.Text() : "ok");
    return out;
  }
};

// A telnet transport to a scripted host with the login hooks k.
struct Pair : testutil::Pair {
  // The hooks have to be in the options before the base is built, hence the static helper, which
  // needs no finished object.
  explicit Pair(std::shared_ptr<TelnetKerberos> k) : testutil::Pair(withKerberos(std::move(k))) {}
  static TelnetOptions withKerberos(std::shared_ptr<TelnetKerberos> k) {
    TelnetOptions o;
    o.Kerberos = std::move(k);
    return o;
  }
};

// With null hooks the option is refused, and a SEND that comes anyway is dropped before its pairs
// are looked at, so not even a null IS goes out.
TEST(TelnetAuth, RefusedAndIgnoredWithoutHooks) {
  Pair p(nullptr);
  p.host->Send({IAC, DO, AUTHENTICATION});
  p.host->Expect({IAC, WONT, AUTHENTICATION});
  p.host->Send(Sub({kSEND, kTypeKerberosV5, 0}));
  p.host->ExpectNothingMore();
}

TEST(TelnetAuth, AcceptedWithHooksThenOneWayLogin) {
  Hooks h;
  Pair p(h.Make("alice"));
  p.host->Send({IAC, DO, AUTHENTICATION});
  p.host->Expect({IAC, WILL, AUTHENTICATION});
  p.host->Send({IAC, DO, AUTHENTICATION});  // already on: no answer
  p.host->ExpectNothingMore();

  p.host->Send(Sub({kSEND, kTypeKerberosV5, 0}));
  p.host->Expect(Sub({kNAME, 'a', 'l', 'i', 'c', 'e'}));
  p.host->Expect(Sub({kIS, kTypeKerberosV5, 0, kAUTH, 'A', 'P', IAC, 'Q'}));
  // A REPLY for another pair is ignored; ACCEPT for ours ends the login.
  p.host->Send(Sub({kREPLY, kTypeKerberosV5, kMutual, kACCEPT}));
  p.host->Send(Sub({kREPLY, kTypeKerberosV5, 0, kACCEPT}));
  EXPECT_EQ(h.Done(1), (std::vector<std::string>{"ok"}));
  // Told once: a second ACCEPT says nothing new.
  p.host->Send(Sub({kREPLY, kTypeKerberosV5, 0, kACCEPT}));
  p.host->ExpectNothingMore();
  // Done(1) hands back the whole list and not just its first entry, so a second report already
  // made would show here as size 2.
  EXPECT_EQ(h.Done(1).size(), 1u);
  std::lock_guard lk(h.mu);
  ASSERT_EQ(h.requests.size(), 1u);
  EXPECT_EQ(h.requests[0].first, (std::array<uint8_t, 2>{kTypeKerberosV5, 0}));
  EXPECT_FALSE(h.requests[0].second);
}

TEST(TelnetAuth, PairChoice) {
  struct Case {
    const char* name;
    Bytes offer;
    std::array<uint8_t, 2> chosen;
  };
  // In the last row 0x06, 0x03, 0x0A and 0x12 each carry one barred modifier bit, type 5 is not
  // Kerberos V5, and the final 7 has no partner, which leaves only 2, 0x02.
  const Case cases[] = {
      {"later mutual replaces one-way", {kSEND, 2, 0x00, 2, 0x02}, {2, 0x02}},
      {"first mutual stays", {kSEND, 2, 0x02, 2, 0x00, 2, 0x02}, {2, 0x02}},
      {"first one-way when no mutual", {kSEND, 0, 0, 2, 0x00, 2, 0x00}, {2, 0x00}},
      {"unusable pairs skipped", {kSEND, 2, 0x06, 2, 0x03, 2, 0x0A, 2, 0x12, 5, 0, 2, 0x02, 7}, {2, 0x02}},
  };
  for (const auto& c : cases) {
    Hooks h;
    Pair p(h.Make(""));
    p.host->Send(Sub(c.offer));
    // An empty user still sends NAME, with no name bytes.
    p.host->Expect({IAC, SB, AUTHENTICATION, kNAME, IAC, SE});
    p.host->Expect(Sub({kIS, c.chosen[0], c.chosen[1], kAUTH, 'A', 'P', IAC, 'Q'}));
    // No waiting is needed: Request runs before the IS is written, so once the host has read the
    // IS the request is on record.
    std::lock_guard lk(h.mu);
    ASSERT_EQ(h.requests.size(), 1u) << c.name;
    EXPECT_EQ(h.requests[0].first, c.chosen) << c.name;
    EXPECT_EQ(h.requests[0].second, (c.chosen[1] & kMutual) != 0) << c.name;
  }
}

TEST(TelnetAuth, NoUsablePairSendsNullIS) {
  Hooks h;
  Pair p(h.Make("bob"));
  // The modifiers are 0x02 | 0x04 = 0x06; being mutual doesn't make up for the encryption bit.
  p.host->Send(Sub({kSEND, kTypeKerberosV5, kMutual | kEncryptUsingTelopt}));
  p.host->Expect(kNullIS);
  EXPECT_EQ(h.Done(1), (std::vector<std::string>{
                           "the server asks for a kind of telnet authentication Quindle doesn't do (only Kerberos V5, "
                           "client to server, without telnet encryption)"}));
  // A lone last byte is no pair.
  p.host->Send(Sub({kSEND, kTypeKerberosV5}));
  // The payload is two bytes long, so the pair loop never runs and the null IS is sent just as for
  // an unusable pair.
  p.host->Expect(kNullIS);
  std::lock_guard lk(h.mu);
  EXPECT_TRUE(h.requests.empty());
}

TEST(TelnetAuth, FailingRequestSendsNullIS) {
  Hooks h;
  // The hook still records the call and then fails, so neither NAME nor an IS with data is
  // expected, only the null IS.
  h.failRequest = true;
  Pair p(h.Make("bob"));
  p.host->Send(Sub({kSEND, kTypeKerberosV5, 0}));
  p.host->Expect(kNullIS);
  EXPECT_EQ(h.Done(1), (std::vector<std::string>{"telnet: log in with Kerberos: no ticket"}));
}

TEST(TelnetAuth, MutualLoginOutcomes) {
  struct Case {
    const char* name;
    std::vector<Bytes> replies;  // payloads after the login started
    bool failFinish;
    std::string done;
  };
  const Case cases[] = {
      {"proved then accepted", {{kREPLY, 2, 2, kRESPONSE, 'o', 'k'}, {kREPLY, 2, 2, kACCEPT}}, false, "ok"},
      {"accepted before proof", {{kREPLY, 2, 2, kACCEPT}}, false,
       "telnet: the server accepted the login without proving who it is"},
      {"proof fails", {{kREPLY, 2, 2, kRESPONSE, 'x'}}, true, "telnet: the server didn't prove who it is: wrong key"},
      {"rejected without reason", {{kREPLY, 2, 2, kREJECT}}, false,
       "telnet: the server refused the Kerberos login: no reason given"},
      {"rejected with reason", {{kREPLY, 2, 2, kREJECT, 'n', 'o', 'p', 'e'}}, false,
       "telnet: the server refused the Kerberos login: nope"},
      {"short reply and unknown sub-command ignored", {{kREPLY, 2, 2}, {kREPLY, 2, 2, 9}, {kREPLY, 2, 2, kREJECT}}, false,
       "telnet: the server refused the Kerberos login: no reason given"},
  };
  // Each case gets its own hooks and transport, so no login state carries over from the case
  // before.
  for (const auto& c : cases) {
    Hooks h;
    h.failFinish = c.failFinish;
    Pair p(h.Make("u"));
    p.host->Send(Sub({kSEND, 2, 2}));
    p.host->Expect(Sub({kNAME, 'u'}));
    p.host->Expect(Sub({kIS, 2, 2, kAUTH, 'A', 'P', IAC, 'Q'}));
    // The replies go out without waiting in between. In the ignored case the three-byte reply is
    // too short and sub-command 9 falls to the default branch, so only the REJECT after them ends
    // the login.
    for (const auto& r : c.replies) p.host->Send(Sub(r));
    EXPECT_EQ(h.Done(1), (std::vector<std::string>{c.done})) << c.name;
  }
}

// With modifiers 0 there is no finish to call, so the RESPONSE ends the login with an error and
// its data byte is never looked at.
TEST(TelnetAuth, ResponseToOneWayLoginIsAFault) {
  Hooks h;
  Pair p(h.Make("u"));
  p.host->Send(Sub({kSEND, 2, 0}));
  p.host->Expect(Sub({kNAME, 'u'}));
  p.host->Expect(Sub({kIS, 2, 0, kAUTH, 'A', 'P', IAC, 'Q'}));
  p.host->Send(Sub({kREPLY, 2, 0, kRESPONSE, 1}));
  EXPECT_EQ(h.Done(1),
            (std::vector<std::string>{"telnet: the server answered a mutual authentication that wasn't asked for"}));
}

// The stored pair starts as 0, 0, so the first REPLY equals it and is stopped only by the check
// for the Kerberos V5 type; the second differs from it in the type.
TEST(TelnetAuth, ReplyBeforeAnyLoginIsIgnored) {
  Hooks h;
  Pair p(h.Make("u"));
  p.host->Send(Sub({kREPLY, 0, 0, kACCEPT}));
  p.host->Send(Sub({kREPLY, 2, 0, kACCEPT}));
  p.host->ExpectNothingMore();
  std::lock_guard lk(h.mu);
  EXPECT_TRUE(h.done.empty());
}

TEST(TelnetAuth, NameAndDataWith255AreDoubled) {
  Hooks h;
  h.data = {IAC, IAC};
  // The length is given explicitly: the name is the two bytes 'a' and 255, not text.
  Pair p(h.Make(std::string("a\xff", 2)));
  p.host->Send(Sub({kSEND, 2, 0}));
  p.host->Expect({IAC, SB, AUTHENTICATION, kNAME, 'a', IAC, IAC, IAC, SE});
  // Written out by hand instead of with Sub, so the helper's own doubling isn't relied on. The two
  // data bytes become four, and the closing IAC makes five in a row before SE.
  p.host->Expect({IAC, SB, AUTHENTICATION, kIS, 2, 0, kAUTH, IAC, IAC, IAC, IAC, IAC, SE});
}

TEST(TelnetAuth, NewLoginAfterTheFirstEnded) {
  Hooks h;
  Pair p(h.Make("u"));
  p.host->Send(Sub({kSEND, 2, 0}));
  // Only the length matters here, as other tests check these bytes: 7 for NAME and 14 for IS,
  // whose 255 is doubled, so 21 in all.
  p.host->Take(Sub({kNAME, 'u'}).size() + Sub({kIS, 2, 0, kAUTH, 'A', 'P', IAC, 'Q'}).size());
  p.host->Send(Sub({kREPLY, 2, 0, kREJECT}));
  // The first login has to be over before the next SEND, since that SEND replaces the state the
  // REJECT is matched against.
  ASSERT_EQ(h.Done(1).size(), 1u);
  p.host->Send(Sub({kSEND, 2, 0}));
  p.host->Take(Sub({kNAME, 'u'}).size() + Sub({kIS, 2, 0, kAUTH, 'A', 'P', IAC, 'Q'}).size());
  p.host->Send(Sub({kREPLY, 2, 0, kACCEPT}));
  // Two entries in order show that the second SEND cleared the over flag; otherwise its ACCEPT
  // would have gone unreported.
  EXPECT_EQ(h.Done(2),
            (std::vector<std::string>{"telnet: the server refused the Kerberos login: no reason given", "ok"}));
}

}  // namespace
}  // namespace terminal::net
