/*
 * Answers the host's AUTHENTICATION subnegotiations. A SEND is searched for a pair to use, the
 * Request hook supplies the login data, and NAME and then IS go out; a later REPLY for that same
 * pair either ends the login or records the server's proof. auth_ carries the pair, the finish
 * check and the proved and over flags from one message to the next. Writes are made under wmu_,
 * while Done is called through authDone after that lock is released.
 */
#include "pkg/terminal/net/telnetauth.hpp"

#include <fmt/format.h>

#include "pkg/terminal/net/telnet.hpp"

namespace terminal::net {

using namespace telnetauth;
using namespace telnetproto;

namespace {

// A pair this side can serve: Kerberos V5, client to server, no telnet
// encryption, no credential forwarding.
bool Usable(uint8_t type, uint8_t mods) {
  // kMutual is left out of the mask, so one-way and mutual pairs both pass: 0x02 & 0x1D is 0,
  // while 0x06 leaves 0x04 and is turned down.
  return type == kTypeKerberosV5 &&
         (mods & (kWhoServerToClient | kEncryptUsingTelopt | kForward | kEncryptAfterExchange)) == 0;
}

}  // namespace

// The caller holds wmu_ and passes the payload unescaped.
void telnet::sendAuthLocked(std::span<const uint8_t> payload) {
  std::vector<uint8_t> msg = {IAC, SB, AUTHENTICATION};
  msg.reserve(payload.size() + 8);
  for (uint8_t b : payload) {
    msg.push_back(b);
    // A single 255 would be read as the start of a command, so 3, 'a', 255 goes out as 3, 'a',
    // 255, 255 before the closing IAC SE.
    if (b == IAC) msg.push_back(IAC);
  }
  msg.push_back(IAC);
  msg.push_back(SE);
  sendLocked(msg);
}

void telnet::authSubnegotiate(std::span<const uint8_t> p) {
  if (!krb_ || p.empty()) return;
  const uint8_t nullIS[] = {kIS, kTypeNull, 0};

  if (p[0] == kSEND) {
    // The first mutual pair wins, else the first one-way pair.
    bool chosen = false;
    std::array<uint8_t, 2> pair{};
    // Pairs start after the command byte; a lone last byte is never read as a type.
    for (size_t i = 1; i + 1 < p.size(); i += 2) {
      if (!Usable(p[i], p[i + 1])) continue;
      bool mutual = p[i + 1] & kMutual;
      if (!chosen || (mutual && !(pair[1] & kMutual))) {
        pair = {p[i], p[i + 1]};
        chosen = true;
      }
    }
    base::Error end;
    {
      // Held across Request and both sends, so no other holder of wmu_ can write between NAME and
      // IS.
      std::lock_guard lk(wmu_);
      if (!chosen) {
        sendAuthLocked(nullIS);
        end = base::Error::New(
            "the server asks for a kind of telnet authentication Quindle doesn't do (only Kerberos V5, client to "
            "server, without telnet encryption)");
      } else {
        base::Result<KerberosRequest> req =
            krb_->Request ? krb_->Request(pair, (pair[1] & kMutual) != 0)
                          : base::Result<KerberosRequest>(std::unexpected(base::Error::New("no Request hook")));
        if (!req) {
          sendAuthLocked(nullIS);
          end = base::Error::Wrap("telnet: log in with Kerberos", req.error());
        } else {
          // Replacing the whole state clears proved and over, which lets a new login report its
          // own end.
          auth_ = authState{pair, std::move(req->finish), false, false};
          std::vector<uint8_t> name = {kNAME};
          name.insert(name.end(), krb_->User.begin(), krb_->User.end());
          sendAuthLocked(name);
          std::vector<uint8_t> is = {kIS, pair[0], pair[1], kAUTH};
          is.insert(is.end(), req->data.begin(), req->data.end());
          sendAuthLocked(is);
          return;
        }
      }
    }
    // The hooks are told outside the lock, so Done may use the transport.
    authDone(end);
    return;
  }

  if (p[0] == kREPLY) {
    // A chosen pair is always Kerberos V5, so before the first login no
    // REPLY matches (not even one for the zero pair).
    if (p.size() < 4 || auth_.pair[0] != kTypeKerberosV5 || p[1] != auth_.pair[0] || p[2] != auth_.pair[1]) return;
    // May be empty: four bytes are enough for a REPLY.
    std::span<const uint8_t> data = p.subspan(4);
    switch (p[3]) {
      case kREJECT: {
        std::string why = data.empty() ? "no reason given" : std::string(data.begin(), data.end());
        authDone(base::Error::New(fmt::format("telnet: the server refused the Kerberos login: {}", why)));
        break;
      }
      case kACCEPT:
        // A set finish marks the login as mutual, so ACCEPT counts only after a RESPONSE has
        // passed the check.
        if (auth_.finish && !auth_.proved) {
          authDone(base::Error::New("telnet: the server accepted the login without proving who it is"));
        } else {
          authDone(base::Error());
        }
        break;
      case kRESPONSE:
        if (!auth_.finish) {
          authDone(base::Error::New("telnet: the server answered a mutual authentication that wasn't asked for"));
        } else if (base::Error e = auth_.finish(data)) {
          authDone(base::Error::Wrap("telnet: the server didn't prove who it is", e));
        } else {
          // Proof alone doesn't end the login; Done waits for ACCEPT.
          auth_.proved = true;
        }
        break;
      default:
        break;
    }
  }
}

void telnet::authDone(const base::Error& err) {
  if (auth_.over) return;
  auth_.over = true;
  if (krb_ && krb_->Done) krb_->Done(err);
}

}  // namespace terminal::net
